// The checkpoint program's work: its start in helper slot 0 at the end of
// restart, and its loop.  The program attaches to the kernel as an
// ordinary kernel user, holds the checkpoint program's mutex for its whole
// life (so a dead program shows as a dead owner, and almStopCheckPoint
// knows when it has let go), and sleeps on ALMG's checkpoint event.  Each
// cycle takes a catalogue checkpoint when one is asked for or due and,
// when the log is full, moves the log head: a prepared unit of work is
// copied forward, an active one rolled back.
//
// ALMG's flags and counters are changed only under ALMG's mutex, which is
// never held around a logger, catalogue or transaction call.
#include <cstdlib>
#include <cstring>

#include "almint.h"
#include "atm.h"
#include "kpi.h"
#include "vklpcb.h"
#include "xcsfault.h"
#include "zll.h"

using namespace alm;

namespace {

constexpr u32 kWaitLenSlot = 24;  // CheckPointWaitLen (minutes) in the tuning values
constexpr u32 kMsgLogFullOldTran = 0x7465;
constexpr u32 kMsgLogTooSmall = 0x7466;
constexpr u32 kMsgHeadReducedByRollback = 0x7469;


std::string qmName() {
  const LSAB* sa = labpSessionAnchor;
  return std::string(sa->QMgrNameString, strnlen(sa->QMgrNameString, sizeof sa->QMgrNameString - 1));
}

void message(KernelCallerContext* context, u32 number) {
  const std::string qm = qmName();
  xcsDisplayMessageForSubpool(context->Subpool, number, xcsMakeInserts(0, 0, qm.c_str()),
                              xcsDEST_LOG_2);
}

// How long one wait on the checkpoint event lasts.  Test builds may
// shorten it (VKM_TEST_CHECKPOINT_WAIT_MS), so that a test sees a timed-out
// cycle without waiting minutes.
i32 waitMilliseconds() {
#if VKM_FAULT_INJECTION
  if (const char* seam = secure_getenv("VKM_TEST_CHECKPOINT_WAIT_MS")) {
    const long ms = strtol(seam, nullptr, 10);
    if (ms > 0 && ms < 0x7fffffff) return static_cast<i32>(ms);
  }
#endif
  const i32 minutes = labpSessionAnchor->Tuning.Value[kWaitLenSlot];
  return (minutes > 0 ? minutes : 30) * 60000;
}

// Waits on the checkpoint event for up to ms, in slices, so that a
// program whose starter has gone or that was sent a termination signal
// notices within one (zll.h): then *ending, and the time-out's code.
xcsRC waitForEvent(const ALMG* g, i32 ms, bool* ending) {
  for (i32 left = ms;;) {
    const i32 slice = left > zllWATCH_MS ? zllWATCH_MS : left;
    const xcsRC rc = xcsWaitEventSem(g->CheckpointEvent, slice);
    if (rc != xecL_W_TIMEOUT) return rc;
    if (zllEndRequested()) {
      *ending = true;
      return rc;
    }
    if ((left -= slice) <= 0) return rc;
  }
}

// A failure of the loop as the program reports it: the pass-through codes
// stay, anything else is recorded and becomes krcE_UNEXPECTED_ERROR.
xcsRC failure(u32 probe, xcsRC rc) { return unexpected(fn02::alsCheckPointLoop, probe, rc); }

// The log is full when the logger says it is getting full or the log
// manager has marked it full.
bool logFull(const ALMG* g, u32 rc) {
  return rc == hrcW_LOG_GETTING_FULL || (g->Flags & almgLOG_FULL) != 0;
}

// The state of the oldest unit of work that has not ended (0 when there is
// none): an active one is rolled back by a reduction, a prepared one only
// moved.
u32 oldestLiveState(KernelCallerContext* context) {
  ATXN* record = nullptr;
  xcsRC rc = attBrowse(context, attBROWSE_START, nullptr, nullptr, &record);
  while (rc == 0 && record != nullptr && (record->State & atxnENDED)) {
    rc = attBrowse(context, 0, nullptr, nullptr, &record);
  }
  const u32 state = rc == 0 && record != nullptr ? record->State & atxnSTATE_MASK : 0;
  ATXN* none = nullptr;
  if (rc == 0) attBrowse(context, attBROWSE_END, nullptr, nullptr, &none);
  return state;
}

struct Reduction {
  bool Reduced = false;     // the head was moved at least once
  bool RolledBack = false;  // by rolling a unit of work back
};

// Moves the log head while the oldest unit of work holds it back.
xcsRC alsReduceLogHead(KernelCallerContext* context, ALML* thread, Reduction* out) {
  XTR_FUNCTION(fn02::alsReduceLogHead);
  for (;;) {
    LSN oldest{};
    xcsRC rc = atmQueryOldestTranLSN(context, &oldest);
    if (rc != 0) XTR_RETURN(unexpected(fn02::alsReduceLogHead, 1, rc));
    const LSN zero{};
    if (hlgCompareLSNs(&oldest, &zero) == 0) XTR_RETURN(0);
    LSN restart{};
    const u32 hrc = hlgQueryLogRestartLSN(thread->Logger, hlgRESTART_CHECKPOINT, &restart);
    if (hrc != hrcW_LOG_GETTING_FULL) XTR_RETURN(unexpected(fn02::alsReduceLogHead, 2, hrc));
    if (hlgCompareLSNs(&restart, &oldest) <= 0) XTR_RETURN(0);
    const u32 state = oldestLiveState(context);
    rc = atmReduceLogHead(context, restart);
    if (rc == 0) {
      out->Reduced = true;
      if (state == atxnACTIVE) out->RolledBack = true;
      // Test builds: a program that ends here ends before its checkpoint.
      XCS_FAULT("alsReduceLogHead.reduced");
      continue;
    }
    if (rc == lrcE_RESOURCE_PROBLEM) {
      message(context, kMsgLogFullOldTran);
      XTR_RETURN(0);
    }
    if (!zutAlreadyReported(rc)) report(fn02::alsReduceLogHead, 3, rc);
    XTR_RETURN(xecSTOP_ALL);
  }
}

// Whether this cycle should checkpoint: always while the log is not full;
// when it is, only if a checkpoint can move the head.
xcsRC shouldCheckpoint(KernelCallerContext* context, ALMG* g, ALML* thread, bool reduced,
                       bool* take) {
  LSN restart{};
  const u32 hrc = hlgQueryLogRestartLSN(thread->Logger, hlgRESTART_CHECKPOINT, &restart);
  if (hrc != 0 && hrc != hrcW_LOG_GETTING_FULL) return failure(20, hrc);
  if (!logFull(g, hrc)) {
    *take = true;
    return 0;
  }
  LSN next{};
  const u32 nrc = hlgQueryNextLSN(thread->Logger, &next);
  if (nrc != 0) return failure(21, nrc);
  if (hlgCompareExtentLSNs(thread->Logger, &restart, &next) == 0 && !reduced) {
    *take = false;
    return 0;
  }
  LSN oldest{};
  const xcsRC rc = atmQueryOldestTranLSN(context, &oldest);
  if (rc != 0) return failure(22, rc);
  const LSN zero{};
  *take = hlgCompareLSNs(&oldest, &zero) == 0 || hlgCompareLSNs(&restart, &oldest) < 0;
  return 0;
}

bool tolerated(xcsRC rc) {
  return rc == lrcE_STORAGE_NOT_AVAILABLE || rc == arcE_Q_SPACE_NOT_AVAILABLE ||
         rc == lrcE_RESOURCE_PROBLEM;
}

// One cycle after the wait.  remembered: a tolerated checkpoint failure
// still standing; warned: KTL7466 was given in this run.
xcsRC cycle(KernelCallerContext* context, ALMG* g, ALML* thread, xcsRC* remembered,
            bool* warned) {
  {
    xcsGuard<GlobalMutex> lock(g, fn02::alsCheckPointLoop, 30);
    if (lock.rc() != 0) return lock.rc();
    g->Flags |= almgCHECKPOINT_REQUESTED;
  }
  LSN restart{};
  const u32 hrc = hlgQueryLogRestartLSN(thread->Logger, hlgRESTART_CHECKPOINT, &restart);
  if (hrc != 0 && hrc != hrcW_LOG_GETTING_FULL) return failure(32, hrc);
  Reduction reduction;
  xcsRC rc = 0;
  if (logFull(g, hrc) && (rc = alsReduceLogHead(context, thread, &reduction)) != 0) return rc;
  bool take = false;
  rc = shouldCheckpoint(context, g, thread, reduction.Reduced, &take);
  if (rc != 0) return rc;
  bool took = false;
  if (take) {
    rc = aocPerformCheckpoint(context);
    if (rc == 0) {
      *remembered = 0;
      took = true;
    } else if (tolerated(rc)) {
      if (rc != *remembered) report(fn02::alsCheckPointLoop, 33, rc);
      *remembered = rc;
    } else {
      return failure(34, rc);
    }
  } else {
    LSN next{};
    const u32 nrc = hlgQueryNextLSN(thread->Logger, &next);
    if (nrc != 0) return failure(35, nrc);
    atmSetOldestTranLSN(context, &next);
  }
  const u32 again = hlgQueryLogRestartLSN(thread->Logger, hlgRESTART_CHECKPOINT, &restart);
  if (again == hrcW_LOG_GETTING_FULL && (rc = alsReduceLogHead(context, thread, &reduction)) != 0)
    return rc;
  if (reduction.RolledBack) message(context, kMsgHeadReducedByRollback);

  xcsGuard<GlobalMutex> lock(g, fn02::alsCheckPointLoop, 36);
  if (lock.rc() != 0) return lock.rc();
  if ((g->Flags & almgLOG_FULL) && ((took && *remembered == 0) || reduction.Reduced)) {
    g->Flags &= ~almgLOG_FULL;
  }
  if (*remembered != 0) return 0;
  g->RecordCount = 0;
  rc = xcsResetEventSem(g->CheckpointEvent);
  if (rc == 0) g->Flags &= ~almgCHECKPOINT_REQUESTED;
  const bool circular =
      (labpSessionAnchor->DataLayerArea.StateFlags & asabSTATE_LINEAR_LOG) == 0;
  if (!*warned && circular && g->ByteCount >= g->ByteLimit) {
    // A whole checkpoint's worth of log was written while this one ran.
    *warned = true;
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "ALM Global Data", g, sizeof *g);
    // The record's message names the queue manager as KTL7466 does.
    const std::string qm = qmName();
    xcsPDCR(fn02::alsCheckPointLoop, 37, arcW_MSG_LOG_TOO_SMALL, xcsMakeInserts(0, 0, qm.c_str()),
            chain, 0);
    lock.release();
    message(context, kMsgLogTooSmall);
  }
  return failure(38, rc);
}

}  // namespace

XCS_API xcsRC alsInstallCheckPoint(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::alsInstallCheckPoint);
  if (context == nullptr) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  // A stop told the program before this one to end; the new one runs.
  if (ALMG* g = sessionGlobal(); g != nullptr) {
    xcsGuard<GlobalMutex> lock(g, fn02::alsInstallCheckPoint, 2);
    if (lock.rc() != 0) XTR_RETURN(lock.rc());
    g->Flags &= ~almgCHECKPOINT_STOPPING;
    g->Flags |= almgCHECKPOINT_STARTING;
    noteProgramStarted();
  }
  i32 pid = 0;
  const xcsRC rc = zllStartAsyncProcess(context->Subpool, zllSLOT_CHECKPOINT, &pid);
  if (rc != 0) {
    if (ALMG* g = sessionGlobal(); g != nullptr) {
      xcsGuard<GlobalMutex> lock(g, fn02::alsInstallCheckPoint, 4);
      if (lock.rc() == 0) g->Flags &= ~almgCHECKPOINT_STARTING;
    }
  }
  XTR_RETURN(unexpected(fn02::alsInstallCheckPoint, 1, rc));
}

XCS_API xcsRC alsCheckPointLoop(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::alsCheckPointLoop);
  u32 compCode = 0, reason = 0;
  kpiInitialise(context, &compCode, &reason);
  if (compCode != 0) {
    report(fn02::alsCheckPointLoop, 1, reason);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  ALMG* g = sessionGlobal();
  ALML* thread = almThread(context);
  xcsRC rc = 0;
  if (g == nullptr || thread == nullptr || thread->Logger == nullptr) {
    report(fn02::alsCheckPointLoop, 2, arcE_NOT_STARTED);
    rc = arcE_NOT_STARTED;
  }
  bool holding = false;
  if (rc == 0) {
    thread->Cell->Flags |= almlCHECKPOINT_THREAD;
    rc = xcsRequestMutexSemFn(&g->CheckpointMutex, 0);
    if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;  // a dead program before this one
    holding = rc == 0;
    if (holding) xcsLockRankTaken(krank::CheckpointProgram, &g->CheckpointMutex);
    if (rc != 0) {
      report(fn02::alsCheckPointLoop, 3, rc);
      rc = krcE_UNEXPECTED_ERROR;
    }
  }
  if (rc == 0) {
    // The first cycle runs at once.
    xcsGuard<GlobalMutex> lock(g, fn02::alsCheckPointLoop, 4);
    rc = lock.rc();
    if (rc == 0) {
      g->Flags |= almgCHECKPOINT_REQUESTED;
      g->Flags &= ~almgCHECKPOINT_STARTING;  // it holds its mutex: it runs
    }
  }
  // Test builds: a program that holds its mutex, its first cycle asked for.
  if (rc == 0) XCS_FAULT("alsCheckPointLoop.holding");
  xcsRC remembered = 0;
  bool warned = false;
  bool ending = false;
  while (rc == 0) {
    // A stop that came while the last cycle ran saw a checkpoint in hand
    // and posted nothing, and that cycle's end reset the event: the flag
    // is looked at before sleeping as well as after.
    if (g->Flags & almgCHECKPOINT_STOPPING) break;
    // The program's own end: its starter gone, or a termination signal.
    if (zllEndRequested()) {
      ending = true;
      rc = xecSTOP;
      break;
    }
    bool timedOut = false;
    if (!(g->Flags & almgCHECKPOINT_REQUESTED)) {
      rc = waitForEvent(g, waitMilliseconds(), &ending);
      if (ending) {
        rc = xecSTOP;
        break;
      }
      if (rc == xecL_W_TIMEOUT) {
        xcsGuard<GlobalMutex> lock(g, fn02::alsCheckPointLoop, 10);
        rc = lock.rc();
        if (rc == 0) g->ByteCount = 0;
        timedOut = true;
      } else if (rc != 0) {
        report(fn02::alsCheckPointLoop, 12, rc);
        if ((rc >> 24) < 0x20) rc = krcE_UNEXPECTED_ERROR;
      }
      if (rc != 0) break;
    }
    if (g->Flags & almgCHECKPOINT_STOPPING) break;
    if (timedOut && g->RecordCount <= g->RecordMinimum) continue;
    rc = cycle(context, g, thread, &remembered, &warned);
  }
  if (holding) {
    xcsLockRankGiven(&g->CheckpointMutex);
    xcsReleaseMutexSemFn(&g->CheckpointMutex);
  }
  HQC connection = NULL_HQC;
  kpiTerminate(context, &connection, &compCode, &reason);
  if (rc != 0 && !ending) report(fn02::alsCheckPointLoop, 99, rc);
  XTR_RETURN(rc);
}
