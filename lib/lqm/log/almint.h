// What the log manager's units share and nobody else uses: their return
// codes, the rule by which a lower code is passed on, the queue manager's
// names as this process attached them, the way from a caller's context to
// its attachment, the log's default place and the rules a started log
// follows, and the ALMG mutex held for a scope.
#pragma once

#include <cstring>
#include <string>

#include "alm.h"
#include "arc.h"
#include "hlgint.h"
#include "hlgrank.h"
#include "xcslockguard.h"
#include "krc.h"
#include "zutrc.h"

namespace alm {

// A first-failure record of the log manager with the code as insert.
inline void report(fn02::Row function, u32 probe, xcsRC rc, u32 a1 = 0) {
  xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc, a1), nullptr, 0);
}

// A lower layer's code as the log manager passes it on: 0 and the codes
// already reported stay, anything else is recorded and becomes
// krcE_UNEXPECTED_ERROR.
inline xcsRC unexpected(fn02::Row function, u32 probe, xcsRC rc) {
  if (rc == 0 || zutAlreadyReported(rc)) return rc;
  report(function, probe, rc);
  return krcE_UNEXPECTED_ERROR;
}

// The queue manager's instance strings (directory name and prefix) as this
// process attached its subpool: from the common services' own record, not
// from the session anchor's copies, which any process of the user can
// rewrite.  False when the subpool is not attached.
struct Instance {
  std::string Name;
  std::string Prefix;
  // The queue manager's directory: <prefix>/qmgrs/<name>.
  std::string directory() const { return Prefix + "/qmgrs/" + Name; }
};
bool ownInstance(HSUBPOOL subpool, Instance* out);

// A checkpoint is due (a limit passed, the log full): asked for when it is
// not asked for yet, else the checkpoint program is made sure of
// (superviseCheckPoint).  The caller holds ALMG's mutex.
xcsRC requestOrSupervise(KernelCallerContext* context, ALMG* g);
// Under ALMG's mutex, while a checkpoint is asked for: a checkpoint
// program that is no longer running (its mutex free or left by a dead
// owner; at most one look a second per process, none while a program
// starts or is told to stop) is started again once, with message KTL7474;
// when that fails, or the program started does not take its mutex within
// 30 seconds, message KTL7475 and xecSTOP_ALL end the queue manager.  No
// process id from shared memory is signalled.
xcsRC superviseCheckPoint(KernelCallerContext* context, ALMG* g);
// The process that starts a checkpoint program notes when (STARTING set by
// the caller under ALMG's mutex).
void noteProgramStarted();

// ALMG from the session area's handle; null while the log manager is not
// started.
inline ALMG* sessionGlobal() {
  if (labpSessionAnchor == nullptr) return nullptr;
  ALMG* g = zslBlock<ALMG>(labpSessionAnchor->DataLayerArea.LogManagerBlock);
  return g != nullptr && memcmp(g->EyeCatcher, "ALMG", 4) == 0 ? g : nullptr;
}

// The caller's attachment, or null when the thread has none.
inline ALML* threadBlock(const KernelCallerContext* context) { return almThread(context); }

inline constexpr u32 kPathLength = 4096;

// ownInstance, and the session anchor names the same queue manager: the
// log's paths are built from the anchor's names by the stanza rules.
bool anchorIsOurs(HSUBPOOL subpool, Instance* out);
// "<prefix>/log/<directory>/", or empty when it does not fit a path buffer.
std::string defaultLogPath(const Instance& own);
// More than 63 files in all: the secondary files are cut.
void cutFileCount(HCFG* config);
// The installation's bin directory with a trailing "/" (empty stays
// empty); a value that fills the buffer counts as truncated
// (xecU_W_TRUNCATED), other failures are the common services' code.
xcsRC binDirectory(HSUBPOOL subpool, std::string* out);
// What a started log leaves in ALMG and the session area: the byte limit
// (45 % of the log), the record minimum and limit, the log-file size and
// the linear-log bit.
void noteStartedLog(ALMG* global, ASAB* session, const HCFG& config, u32 recordMinimum,
                    u32 recordLimit);

// ALMG's mutex as a kind of xcsGuard (xcslockguard.h), waited for without
// limit; a dead previous owner counts as success (it held the mutex only
// around counter and flag updates, each complete in itself).  The take's
// code and the release's are mapped with the caller's function and probe
// (the release's with probe + 1).
class GlobalMutex {
 public:
  GlobalMutex(ALMG* global, fn02::Row function, u32 probe)
      : global_(global), function_(function), probe_(probe) {}
  xcsRC take() {
    xcsLockRankCheck(krank::LogManager, 0);
    xcsRC rc = xcsRequestMutexSemFn(&global_->Mutex, -1);
    if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
    if (rc == 0) xcsLockRankTaken(krank::LogManager, &global_->Mutex);
    return unexpected(function_, probe_, rc);
  }
  xcsRC give() {
    xcsLockRankGiven(&global_->Mutex);
    return unexpected(function_, probe_ + 1, xcsReleaseMutexSemFn(&global_->Mutex));
  }

 private:
  ALMG* global_;
  fn02::Row function_;
  u32 probe_;
};

}  // namespace alm
