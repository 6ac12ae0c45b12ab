// Subpools: the machine-wide subpools lock and the registry of connections.
// PLACEHOLDER for the shared subpools: only the private and client subpools,
// which need no shared memory, are served; the shared types fail clearly
// until the shared-memory subpools are built.
#include "xcsint.h"

xcsRC GetSubpoolsLock() { return 0; }
xcsRC ReleaseSubpoolsLock() { return 0; }

xcsRC RegisterConnection(xihSubpoolCtl* subpool) {
  XIHT* t = xihThreadBlock();
  CSCtrl->xihAllInitsCount++;
  if (t != nullptr) t->ConnectionCount++;
  (void)subpool;
  return 0;
}

xcsRC UnRegisterConnection(xihSubpoolCtl* subpool, u32* stillConnected) {
  XIHT* t = xihThreadBlock();
  if (CSCtrl == nullptr || CSCtrl->xihAllInitsCount == 0 || t == nullptr ||
      t->ConnectionCount == 0) {
    return xecC_E_NOT_INIT;
  }
  t->ConnectionCount--;
  CSCtrl->xihAllInitsCount--;
  if (t->ConnectionCount == 0) xihRunThreadDestructors(t);
  (void)subpool;
  *stillConnected = 1;
  return 0;
}

static xcsRC sharedNotYet(u16 attributes) {
  xcsPDCR(24, 1, 1, xecI_S_FAIL,
          xcsMakeInserts(attributes, 0, "Shared subpools are not available in this build"),
          nullptr, 0);
  return xecI_S_FAIL;
}

xcsRC InitPersistentSharedSubpool(u16, u16 attributes, const char*, const char*,
                                  xihSubpoolCtl** out) {
  *out = nullptr;
  return sharedNotYet(attributes);
}
xcsRC InitNonPersistentSharedSubpool(u16, u16 attributes, const char*, const char*,
                                     xihSubpoolCtl** out) {
  *out = nullptr;
  return sharedNotYet(attributes);
}
xcsRC InitPrivateSubpool(u16, u16, const char*, const char*, xihSubpoolCtl** out) {
  *out = nullptr;
  return RegisterConnection(nullptr);
}
xcsRC InitClientSubpool(u16, u16, const char*, const char*, xihSubpoolCtl** out) {
  *out = nullptr;
  xcsRC rc = RegisterConnection(nullptr);
  if (rc == 0) CSCtrl->ExitPathRead = 1;
  return rc;
}
xcsRC InitExistingSubpool(xihSubpoolCtl* subpool) {
  if (subpool == nullptr) return xecI_S_NOT_INIT;
  return RegisterConnection(subpool);
}
xcsRC DisconnectFromSharedSubpool(xihSubpoolCtl** subpool) {
  *subpool = nullptr;
  return xecI_S_INVALID_SCOPE;
}
xcsRC DestroySharedSubpool(xihSubpoolCtl** subpool) {
  *subpool = nullptr;
  return xecI_S_INVALID_SCOPE;
}
HSUBPOOL xihSubpoolHandle(const xihSubpoolCtl*) { return xcsIC_NULL_SUBPOOL; }
const char* xihSubpoolName(const xihSubpoolCtl*) { return ""; }

XCS_API xcsRC xihHANDLEtoSUBPOOLFn(HSUBPOOL, xihSubpoolCtl** subpool) {
  *subpool = nullptr;
  return xecI_S_NOT_INIT;
}

// Only unnamed private and client subpools exist until the shared subpools
// are built, so no name is ever connected.
XCS_API xcsRC xihIsSubpoolConn(const char*) { return xecI_E_NO_SUCH_SUBPOOL; }
