// Coordination of outside resource managers as connect, the verbs and
// disconnect call it.  No outside resource manager can be configured yet:
// there is nothing to set up, and every call answers as for a connection
// without any (zrcM_W_NO_RESOURCE_MGRS, which the callers take as
// success).
#include "ztm.h"
#include "zutrc.h"

XCS_API xcsRC ztmInitialise(void) {
  XTR_FUNCTION(fn30::ztmInitialise);
  XTR_RETURN(0);
}

XCS_API xcsRC ztmDissociateParticipants(PCD* /*pcd*/) {
  XTR_FUNCTION(fn30::ztmDissociateParticipants);
  XTR_RETURN(zrcM_W_NO_RESOURCE_MGRS);
}

XCS_API xcsRC ztmTidyUpXASessions(PCD* /*pcd*/) {
  XTR_FUNCTION(fn30::ztmTidyUpXASessions);
  XTR_RETURN(zrcM_W_NO_RESOURCE_MGRS);
}

XCS_API xcsRC ztmMarkTranForLocalRollback(PCD* /*pcd*/) {
  XTR_FUNCTION(fn30::ztmMarkTranForLocalRollback);
  XTR_RETURN(zrcM_W_NO_RESOURCE_MGRS);
}

// Without outside resource managers nothing asks for a rollback in place
// of a commit.
XCS_API xcsRC ztmRollbackInstead(PCD* /*pcd*/, VKLONG* /*compCode*/, VKLONG* /*reason*/) {
  XTR_FUNCTION(fn30::ztmRollbackInstead);
  XTR_RETURN(zrcM_W_NO_RESOURCE_MGRS);
}
