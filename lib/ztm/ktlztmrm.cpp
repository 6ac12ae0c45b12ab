// Application-side coordination of outside XA resource managers.
//
// Pending: no resource-manager list is built yet.  The configuration is
// accepted and nothing built from it; a begin finds no resource managers to
// name and no participants to associate, and says so with
// zrcM_W_NO_RESOURCE_MGRS.
#include "ztm.h"

#include "zutrc.h"

XCS_API xcsRC ztmProcessRMConfig(PCD*, const u8*, u32) { return xcsOK; }

XCS_API xcsRC ztmBeginInitialise(PCD*, u32* count, u32*, u32) {
  *count = 0;
  return zrcM_W_NO_RESOURCE_MGRS;
}

XCS_API xcsRC ztmAssociateParticipants(PCD*, const void*, u32, const u32*) {
  return zrcM_W_NO_RESOURCE_MGRS;
}
