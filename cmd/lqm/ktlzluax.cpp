// The agent's per-process services: the name and authorisation services
// started for this process from the "PLUGSET" that the controller
// publishes (the per-process user-identifier service is not started in an
// agent), and stopped again; and the file-handle limit, which needs nothing
// on this platform.
//
// "PLUGSET" is connected by its name in "@ipcc" and must be the set the
// session anchor names; its header must say "ZFPS".
#include <cstring>

#include "zfp.h"
#include "zla.h"

namespace {

constexpr char kPlugSet[] = "PLUGSET";
constexpr u32 kPlugSetClass = 3;

struct ProcessService {
  const char* Name;
  i32 Version;
  ZFSA* ZFPP::*Slot;
  u32 Data;
};
constexpr ProcessService kServices[] = {
    {zfpNAME_SERVICE, 1, &ZFPP::NameService, zfpDATA_NAME},
    {zfpAUTHORIZATION_SERVICE, 3, &ZFPP::AuthorizationService, zfpDATA_AUTHORIZATION},
};

HSHMEMS plugSet{};
bool plugConnected = false;

}  // namespace

XCS_API xcsRC zlaStartAllPlugServices(HSUBPOOL ipccSubpool, const char*, const char*) {
  XTR_FUNCTION(fn29::zlaStartAllPlugServices);
  LSAB* s = labpSessionAnchor;
  HSHMEMB header{};
  HMTX mutex{};
  xcsRC rc = xcsConnectSharedMem(ipccSubpool, kPlugSet, kPlugSetClass, &plugSet, &header, &mutex);
  if (rc != 0) XTR_RETURN(zlaReport(rc, fn29::zlaStartAllPlugServices, 1));
  plugConnected = true;
  const ZFPS* h = zslBlock<ZFPS>(header);
  if (h == nullptr || memcmp(h->EyeCatcher, "ZFPS", 4) != 0 ||
      plugSet.Shmid != s->PlugSet.Shmid || header.Offset != s->PlugSetHeader.Offset) {
    XTR_RETURN(zlaReport(xecF_E_INVALID_PARAMETER_VALUE, fn29::zlaStartAllPlugServices, 2));
  }
  for (const ProcessService& p : kServices) {
    rc = zfp_ss_start_service_process(ipccSubpool, s->QMgrName, header, p.Name, p.Version,
                                      &(zfpPlugProcess.*p.Slot), h->Data[p.Data]);
    if (rc != 0) XTR_RETURN(rc);
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zlaStopAllPlugServices(HSUBPOOL) {
  XTR_FUNCTION(fn29::zlaStopAllPlugServices);
  xcsRC result = 0;
  const LSAB* s = labpSessionAnchor;
  for (const ProcessService& p : kServices) {
    ZFSA*& slot = zfpPlugProcess.*p.Slot;
    if (slot == nullptr) continue;
    const xcsRC rc = zfp_ss_delete_service_process(s != nullptr ? s->QMgrName : "", &slot);
    slot = nullptr;
    result = zutWorse(result, rc);
  }
  if (plugConnected) {
    plugConnected = false;
    const xcsRC rc = xcsDisconnectSharedMem(plugSet);
    if (xcsRCSeverity(rc) != 0) result = zutWorse(result, rc);
  }
  XTR_RETURN(result);
}

XCS_API xcsRC zluSetMaxFileHandles(u32) { return 0; }
