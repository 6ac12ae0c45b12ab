// Subpools: the machine-wide subpools lock, the registry of connections and
// the start-up routines of each subpool type.
// PLACEHOLDER for the shared subpools: only the private and client subpools,
// which need no shared memory, are served.  The shared types, connections
// with a subpool control block, detaching and destroying fail with
// xecI_S_FAIL or xecI_S_INVALID_SCOPE until the shared-memory subpools are
// built; the subpools lock is not taken (no shared subpool exists to guard),
// and a queue manager's exit path is read from qm.ini on demand.
// AccessSubpoolsLock opens the lock's semaphore set, which the spin-lock
// repair already uses (semaphore 1).
#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "xcsint.h"
#include "xcsipc.h"

namespace {

// Recorded as xcsInitialize's "type not served" probe (component 23,
// function 1, probe 4).
xcsRC sharedNotYet(u16 attributes) {
  xcsPDCR(23, 1, 4, xecI_S_FAIL,
          xcsMakeInserts(attributes, attributes & xcsATTR_TYPE_MASK,
                         "Shared subpools are not available in this build"),
          nullptr, 0);
  return xecI_S_FAIL;
}

}  // namespace

xcsRC AccessSubpoolsLock() {
  if (CSCtrl == nullptr) return xecC_E_NOT_INIT;
  const std::string file = std::string(xcsDataRoot()) + "/vks.ini";
  const key_t key = xcsFtok(file.c_str(), xcsFTOK_SEMAPHORE);
  if (key == -1) {
    xcsRecordSystemError(24, 326, 210, errno, "xcsFtok");
    return xecSTOP;
  }
  // Every user of the installation takes this lock, so the set is open to
  // all of them.
  const int id = semget(key, 2, IPC_CREAT | 0666);
  if (id == -1) {
    xcsRecordSystemError(24, 326, 211, errno, "semget");
    return xecSTOP;
  }
  CSCtrl->SubpoolsLockId = id;
  return 0;
}

xcsRC GetSubpoolsLock() { return 0; }
xcsRC ReleaseSubpoolsLock() { return 0; }

// One more connection of the calling thread.  With a control block the
// thread's slot count would also be raised and the process registered with
// the subpool; that needs the shared subpool's connector cells.
xcsRC RegisterConnection(xihSubpoolCtl* subpool) {
  XIHT* t = xihThreadBlock();
  if (CSCtrl == nullptr || t == nullptr) return xecC_E_NOT_INIT;
  if (subpool != nullptr) return sharedNotYet(0);
  CSCtrl->xihAllInitsCount++;
  t->ConnectionCount++;
  return 0;
}

xcsRC UnRegisterConnection(xihSubpoolCtl* subpool, u32* stillConnected) {
  XIHT* t = xihThreadBlock();
  if (CSCtrl == nullptr || CSCtrl->xihAllInitsCount == 0 || t == nullptr ||
      t->ConnectionCount == 0) {
    return xecC_E_NOT_INIT;
  }
  if (subpool != nullptr) return sharedNotYet(0);
  t->ConnectionCount--;
  CSCtrl->xihAllInitsCount--;
  if (t->ConnectionCount == 0) xihRunThreadDestructors(t);
  *stillConnected = 1;
  return 0;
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
// A client process loads its exits from the directories of vks.ini's
// "CLIENTEXITPATH:" stanza; the module loader reads them from CSCtrl.
xcsRC InitClientSubpool(u16, u16, const char*, const char*, xihSubpoolCtl** out) {
  *out = nullptr;
  xcsRC rc = RegisterConnection(nullptr);
  if (rc == 0) {
    CSCtrl->ExitPathFound =
        xcsReadVKSini("CLIENTEXITPATH:", "EXITSDEFAULTPATH", CSCtrl->ExitPath) == 0 ? 1 : 0;
    if (!CSCtrl->ExitPathFound) CSCtrl->ExitPath[0] = '\0';
    CSCtrl->ExitPathRead = 1;
  }
  return rc;
}
xcsRC InitExistingSubpool(xihSubpoolCtl* subpool) {
  if (subpool == nullptr) return xecI_S_NOT_INIT;
  return RegisterConnection(subpool);
}
xcsRC DisconnectFromSharedSubpool(xihSubpoolCtl** subpool) {
  if (*subpool == nullptr) return xecI_S_INVALID_SCOPE;
  *subpool = nullptr;
  return xecI_S_FAIL;
}
xcsRC DestroySharedSubpool(xihSubpoolCtl** subpool) {
  if (*subpool == nullptr) return xecI_S_INVALID_SCOPE;
  *subpool = nullptr;
  return xecI_S_FAIL;
}
HSUBPOOL xihSubpoolHandle(const xihSubpoolCtl*) { return xcsIC_NULL_SUBPOOL; }
const char* xihSubpoolName(const xihSubpoolCtl*) { return ""; }
// The exit path belongs in the subpool control block, read when the subpool
// is set up; without shared subpools it is read from qm.ini on each call.
void xihSubpoolExitPath(const xihSubpoolCtl* subpool, u32* read, u32* found, char* path) {
  *found = 0;
  path[0] = '\0';
  *read = xcsReadQMini(xihSubpoolName(subpool), "EXITPATH:", "EXITSDEFAULTPATH", path, found) == 0
              ? 1
              : 0;
  if (!*found) path[0] = '\0';
}

// Handle to this process's control block: the system subpool from CSCtrl,
// other shared subpools by binary search of the connection list on Shmid.
// A handle that names no subpool of the process gives NULL and 0.
XCS_API xcsRC xihHANDLEtoSUBPOOLFn(HSUBPOOL handle, xihSubpoolCtl** subpool) {
  *subpool = nullptr;
  if (CSCtrl == nullptr) return 0;
  if (handle.Kind == xcsSUBPOOL_KIND_SYSTEM && CSCtrl->SystemSubpool != nullptr) {
    *subpool = static_cast<xihSubpoolCtl*>(CSCtrl->SystemSubpool);
    return 0;
  }
  if (handle.Kind != xcsSUBPOOL_KIND_SYSTEM && handle.Kind != xcsSUBPOOL_KIND_SHARED) {
    return 0;
  }
#if VKM_THREADED
  xcs_lock_global_np();
#endif
  const xcsListHeader& list = CSCtrl->SubpoolConnections;
  const auto* entries = static_cast<const xihSubpoolConn*>(list.Entries);
  u32 lo = 0, hi = list.Count;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    if (entries[mid].Handle.Shmid < handle.Shmid) {
      lo = mid + 1;
    } else if (entries[mid].Handle.Shmid > handle.Shmid) {
      hi = mid;
    } else {
      *subpool = entries[mid].Subpool;
      break;
    }
  }
#if VKM_THREADED
  xcs_unlock_global_np();
#endif
  return 0;
}

// Only unnamed private and client subpools exist until the shared subpools
// are built, so no name is ever connected.
XCS_API xcsRC xihIsSubpoolConn(const char*) { return xecI_E_NO_SUCH_SUBPOOL; }
