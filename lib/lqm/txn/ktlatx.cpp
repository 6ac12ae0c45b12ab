// The transaction actions: one syncpoint action on one transaction record.
// Start makes the record and associates the connection, harden writes the
// start record before the unit of work's first persistent change, end
// ends or suspends the association; prepare, commit and rollback each have
// a checking front (the XA rules of a resource manager) and a performing
// back that writes the local-transaction log records and has the queue
// layer apply or undo the soft log with the touched queues locked in
// ascending QID order.  Open and close are the connection's XA open and
// close of the queue manager's own resource-manager interface.
//
// The performing backs are also what the restart passes call to finish an
// action that a dead process left half done: each records its progress in
// the record's ATXR before going on and skips what is already done, so a
// record is never written twice.
//
// The caller holds the record's data mutex across each action; start runs
// under the table mutex (and may drop it to wait for a branch mutex).  A
// commit holds nothing but the data mutex across its forced write: the
// table mutex is released before and the queues are locked after it.
//
// Test builds have fault points atxHardenStart.written (the start record
// written, the insertion not yet made), atxPerformPrepare.logged, .lastLSN and
// .applied, atxPerformCommit.logged, .lastLSN and .applied, and
// atxPerformRollback.logged, .lastLSN, .undone and .ended (each just after
// the progress bit is recorded).
#include <atomic>

#include "aqm.h"
#include "hlgrank.h"
#include "atmint.h"
#include "atmxa.h"

using namespace atmi;

static_assert(atmxa::codeOf(100) == arcI_XA_RBROLLBACK && atmxa::codeOf(106) == arcI_XA_RBTIMEOUT &&
              atmxa::codeOf(3) == arcW_XA_RDONLY && atmxa::codeOf(-8) == arcE_XAER_DUPID &&
              atmxa::codeOf(-6) == arcE_XAER_PROTO && atmxa::codeOf(-5) == arcE_XAER_INVAL &&
              atmxa::codeOf(-4) == arcE_XAER_NOTA && atmxa::codeOf(-3) == arcE_XAER_RMERR);

namespace {

// The entry limit of a unit of work when the queue manager object gives
// none: the one replay uses.
constexpr u32 kDefaultEntryLimit = 10000;
// The maximum number of uncommitted messages in the queue manager's
// attribute record "LQMA".
constexpr u32 kQMgrMaxUncommitted = 240;

u8 severity(xcsRC rc) { return static_cast<u8>(rc >> 24); }
bool isStop(xcsRC rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }
u32 stateOf(const ATXN* r) { return r->State & atxnSTATE_MASK; }
void setState(ATXN* r, u32 state) { r->State = (r->State & ~atxnSTATE_MASK) | state; }
bool hardened(const ATXN* r) { return (r->State & atxnHARDENED) != 0; }

void clearProgress(ATXN* r) {
  r->Progress.Action = 0;
  r->Progress.Step.Bits = 0;
  r->Progress.Step.Lsn = LSN{};
}

// A step of an action's progress: recorded, then (test builds) a point
// where a process may be killed.
void progress(ATXN* r, u32 bit, const char* point) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  r->Progress.Step.Bits |= bit;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  static_cast<void>(XCS_FAULT(point));
}

// The checks every end, prepare, commit and rollback makes first: the
// connection XA-open (else a record, dumping the record when given), the
// rmid its own.
xcsRC xaChecks(ATMPair pair, fn05::Row fn, u32 probe, u32 rmid, const ATXN* r = nullptr) {
  const atmpThreadData* t = pair.Thread;
  if ((t->XAWord & atmXA_OPEN) == 0) {
    if (r != nullptr) {
      record(fn, probe, arcE_XAER_PROTO, 0, 0, "TCB", r, sizeof *r, "atmpThreadData", t,
             sizeof *t);
    } else {
      record(fn, probe, arcE_XAER_PROTO, t->XAWord);
    }
    return arcE_XAER_PROTO;
  }
  return t->Rmid == rmid ? 0 : arcE_XAER_INVAL;
}

// One local-transaction log record: the record's identity (the session's
// when there is no record), no object, the previous LSN given.
xcsRC writeRecord(ATMPair pair, const ATXN* r, u32 type, const void* part, u32 length,
                  u32 options, u32 reserve, HQC space, const LSN& previous, LSN* lsn) {
  ALRH header;
  almSessionHeader(&header, almOWNER_TRANSACTION, type);
  if (r != nullptr) header.Tranid = r->Tranid;
  header.PreviousLsn = previous;
  const void* parts[] = {part};
  const u32 lengths[] = {length};
  return almLogIt(pair.Ctx, &header, options, 1, parts, lengths, reserve, space, lsn);
}

// The closing records of an action (770, 771, 772, 774): u32 1, against
// the record's reservation, the record's last LSN as previous.
xcsRC writeClosing(ATMPair pair, ATXN* r, u32 type, u32 options, LSN* lsn) {
  LSN previous{};
  xcsRC rc = atmEnquireTranLastLSN(pair.Ctx, r->Self, atmLAST_LSN_NO_MUTEX, &previous);
  if (rc != 0) return rc;
  const u32 one = 1;
  return writeRecord(pair, r, type, &one, sizeof one, options, 0, r->LogSpace, previous, lsn);
}

// The queues the current soft log names (flag 0x2), each once, in
// ascending QID order (high word first): f(entry) for each; stops at the
// first failure.
uint64_t qidKey(const QID& q) { return static_cast<uint64_t>(q.Hash) << 32 | q.Uid; }
constexpr uint64_t kNullQid = ~uint64_t{0};

template <class F>
xcsRC forEachQueue(const ATXN* r, HSHMEMB* slots, F f) {
  const ATXP* p = zslBlock<ATXP>(slots[r->CurrentSlot & 1]);
  if (p == nullptr) return 0;
  uint64_t last = 0;
  bool first = true;
  for (;;) {
    uint64_t best = kNullQid;
    LQH* chosen = nullptr;
    for (u32 i = 0; i < r->EntriesUsed; ++i) {
      const SoftLogEntry* e = atmSoftLogEntry(p, i);
      LQH* q = e != nullptr && (e->Flags & sleNAMES_QUEUE) ? zslBlock<LQH>(e->Entry) : nullptr;
      if (q == nullptr) continue;
      const uint64_t k = qidKey(q->Detail.Qid);
      if ((first || k > last) && k < best) {
        best = k;
        chosen = q;
      }
    }
    if (chosen == nullptr) return 0;
    const xcsRC rc = f(chosen);
    if (rc != 0) return rc;
    last = best;
    first = false;
  }
}

// Every soft-log entry that names a queue: f(entry, object entry).
template <class F>
void forEachEntry(const ATXN* r, HSHMEMB* slots, F f) {
  ATXP* p = zslBlock<ATXP>(slots[r->CurrentSlot & 1]);
  if (p == nullptr) return;
  for (u32 i = 0; i < r->EntriesUsed; ++i) {
    SoftLogEntry* e = atmSoftLogEntry(p, i);
    if (e != nullptr && (e->Flags & sleNAMES_QUEUE)) f(e);
  }
}

xcsRC lockQueues(ATMPair pair, ATXN* r) {
  return atxLockTranQHandles(pair, r->Self, r->SoftLog);
}
xcsRC unlockQueues(ATMPair pair, ATXN* r) {
  return atxUnlockTranQHandles(pair, r->Self, r->SoftLog);
}

// The failure record of a commit or rollback front: the record and its
// current soft log.
void actionFailed(fn05::Row fn, xcsRC rc, const ATXN* r) {
  const ATXP* p = zslBlock<ATXP>(r->SoftLog[r->CurrentSlot & 1]);
  const u32 softLength =
      p != nullptr ? static_cast<u32>(sizeof *p + p->Capacity * sizeof(SoftLogEntry)) : 0;
  record(fn, 3, rc, r->Number.High, r->Number.Low, "TCB", r, sizeof *r, "SoftLog", p,
         softLength > 0xFFFF ? 0xFFFF : softLength);
}

// Steps 1 and 2 of an action's back: its record written and the last LSN
// moved to it, each once (a unit of work that never hardened has neither).
// A failure of the write itself is also given in *writeFailure.
struct StepPoints {
  const char* Logged;
  const char* Moved;
};
xcsRC closingSteps(ATMPair pair, ATXN* r, u32 type, u32 options, fn05::Row fn,
                   const StepPoints& points, xcsRC* writeFailure) {
  ATXR& p = r->Progress;
  *writeFailure = 0;
  if (!hardened(r)) {
    p.Step.Bits |= atxrLOGGED | atxrLAST_LSN;
    return 0;
  }
  if (p.Step.Bits == 0) {
    const xcsRC rc = writeClosing(pair, r, type, options, &p.Step.Lsn);
    if (rc != 0) {
      record(fn, 0, rc);
      *writeFailure = rc;
      return rc;
    }
    progress(r, atxrLOGGED, points.Logged);
  }
  if (p.Step.Bits < atxrLAST_LSN) {
    const xcsRC rc = atmUpdateTranLastLSN(pair.Ctx, r->Self, &p.Step.Lsn);
    if (rc != 0) {
      record(fn, 1, rc);
      return xecSTOP_ALL;
    }
    progress(r, atxrLAST_LSN, points.Moved);
  }
  return 0;
}

// Step 4 of a commit or rollback: the soft log applied or undone once.  A
// failure marks every queue it names damaged and stops the queue manager.
xcsRC applyStep(ATMPair pair, ATXN* r, u32 action, bool warningsPass, fn05::Row fn,
                const char* point) {
  if (r->Progress.Step.Bits & atxrAPPLIED) return 0;
  const xcsRC rc = aqmSyncPoint(pair.Ctx, r->Self, action);
  if (rc == 0 || (warningsPass && severity(rc) <= 0x10)) {
    progress(r, atxrAPPLIED, point);
    return 0;
  }
  record(fn, 2, rc, r->Number.High, r->Number.Low);
  atxMarkDeadTransaction(pair, r->Self, r->SoftLog);
  return xecSTOP_ALL;
}

// The last step of a commit or rollback: the queues unlocked, and on
// success the record ended with its progress cleared.
xcsRC endAction(ATMPair pair, ATXN* r, xcsRC rc) {
  rc = zutWorse(rc, unlockQueues(pair, r));
  if (rc == 0) {
    setState(r, 0);
    r->State |= atxnENDED;
    clearProgress(r);
  }
  return rc;
}

u32 entryLimit() {
  const LQH* q = zslBlock<LQH>(labpSessionAnchor->DataLayerArea.QMgrEntry);
  if (q == nullptr || q->AttrLength < kQMgrMaxUncommitted + 4 ||
      memcmp(q->Attributes, "LQMA", 4) != 0)
    return kDefaultEntryLimit;
  const u32 v = aocAttrWord(q->Attributes, kQMgrMaxUncommitted);
  return v != 0 ? v : kDefaultEntryLimit;
}

// A branch mutex, noted for the lock-order watch of test builds: a try
// (no wait), as a join makes under the table mutex, is one of the table's
// timed exceptions.
xcsRC requestBranch(ATXN* r, i32 timeout) {
  xcsLockRankCheck(krank::Branch, timeout == 0 ? xcsRANK_TIMED : 0);
  const xcsRC rc = xcsRequestMutexSemFn(&r->BranchMutex, timeout);
  if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) xcsLockRankTaken(krank::Branch, &r->BranchMutex);
  return rc;
}

xcsRC releaseBranch(ATXN* r) {
  xcsLockRankGiven(&r->BranchMutex);
  return xcsReleaseMutexSemFn(&r->BranchMutex);
}

}  // namespace

XCS_API xcsRC atxOpen(ATMPair pair, const char*, u32 rmid) {
  XTR_FUNCTION(fn05::atxOpen);
  atmpThreadData* t = pair.Thread;
  if (t->XAWord & atmXA_OPEN) XTR_RETURN(t->Rmid == rmid ? 0 : arcE_XAER_RMERR);
  t->Rmid = rmid;
  t->XAWord = atmXA_OPEN;
  XTR_RETURN(0);
}

XCS_API xcsRC atxClose(ATMPair pair, const char*, u32 rmid) {
  XTR_FUNCTION(fn05::atxClose);
  atmpThreadData* t = pair.Thread;
  if ((t->XAWord & atmXA_OPEN) == 0) XTR_RETURN(0);
  if (t->Rmid != rmid) XTR_RETURN(arcE_XAER_INVAL);
  if (atxAssociationCheckActive(pair) != 0) {
    record(fn05::atxClose, 0, arcE_XAER_PROTO, t->AssociationCount);
    XTR_RETURN(arcE_XAER_PROTO);
  }
  t->XAWord = atmXA_IDLE;
  XTR_RETURN(0);
}

XCS_API xcsRC atxStart(ATMPair pair, XTranid tranid, u32 rmid, u32 flags) {
  XTR_FUNCTION(fn05::atxStart);
  atmpThreadData* t = pair.Thread;
  KernelCallerContext* ctx = pair.Ctx;
  if ((t->XAWord & atmXA_OPEN) == 0) {
    record(fn05::atxStart, 10, arcE_XAER_PROTO, t->XAWord);
    XTR_RETURN(arcE_XAER_PROTO);
  }
  if (t->Rmid != rmid) XTR_RETURN(arcE_XAER_INVAL);
  if (t->Flags & atmHAS_TRAN) {
    record(fn05::atxStart, 30, arcE_XAER_PROTO, t->Flags);
    XTR_RETURN(arcE_XAER_PROTO);
  }
  const bool join = (flags & atmTMJOIN) != 0, resume = (flags & atmTMRESUME) != 0;
  HSHMEMB h = NULL_HSHMEMB;
  xcsRC rc = attLookupTransaction(pair, &tranid, &h);
  bool heldBranch = false;
  if (rc == 0) {
    if (!join && !resume) XTR_RETURN(arcE_XAER_DUPID);
    ATXN* r = tran(h);
    u32 mine = 0;
    if (join && !xcsIsNullHSHMEMB(r->BranchMutexBlock) &&
        xcsQueryMutexSem(r->BranchMutex, &mine) == 0 && mine != 0) {
      // This thread is associated with it already (a suspended branch is
      // resumed, not joined).
      record(fn05::atxStart, 60, arcE_XAER_PROTO, r->Number.High, r->Number.Low);
      XTR_RETURN(arcE_XAER_PROTO);
    }
    if (join && !xcsIsNullHSHMEMB(r->BranchMutexBlock)) {
      rc = requestBranch(r, 0);
      if (rc == xecL_W_TIMEOUT) {
        // Wait for the branch's holder to end its association with the
        // table free, then look again: the branch may have gone meanwhile.
        const xcsRC released = atmUnlockTTMutex(ctx, 0);
        if (released != 0) XTR_RETURN(released);
        rc = requestBranch(r, -1);
        const xcsRC relocked = atmLockTTMutex(ctx, 1);
        if (relocked != 0) {
          record(fn05::atxStart, 50, relocked);
          if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) releaseBranch(r);
          XTR_RETURN(xecSTOP_ALL);
        }
        HSHMEMB again = NULL_HSHMEMB;
        if ((rc == 0 || rc == xecL_W_SEM_OWNER_DIED) &&
            (attLookupTransaction(pair, &tranid, &again) != 0 || !xcsSameHSHMEMB(again, h))) {
          XTR_RETURN(arcE_XAER_NOTA);
        }
      }
      if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
      if (rc != 0) XTR_RETURN(mapped(rc, fn05::atxStart, 51));
      heldBranch = true;
    }
    if (join && (r->State & atxnASSOCIATED)) {
      if (heldBranch) releaseBranch(r);
      record(fn05::atxStart, 60, arcE_XAER_PROTO, r->Number.High, r->Number.Low);
      XTR_RETURN(arcE_XAER_PROTO);
    }
  } else if (rc == arcE_XAER_NOTA) {
    if (join || resume) XTR_RETURN(arcE_XAER_NOTA);
    rc = atxPerformStart(pair, tranid, rmid, flags, &h);
    if (rc != 0) XTR_RETURN(rc);
    ATXN* r = tran(h);
    if (!xcsIsNullHSHMEMB(r->BranchMutexBlock)) {
      rc = requestBranch(r, 0);
      if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
      if (rc != 0) XTR_RETURN(mapped(rc, fn05::atxStart, 71));
      heldBranch = true;
    }
  } else {
    XTR_RETURN(mapped(rc, fn05::atxStart, 41));
  }
  ATXN* r = tran(h);
  if (r->State & atxnROLLBACK_ONLY) {
    if (heldBranch && !resume) releaseBranch(r);
    XTR_RETURN(arcI_XA_RBTIMEOUT);
  }
  rc = resume ? atxAssociationResume(pair, r, rmid) : atxAssociationAdd(pair, r, rmid);
  if (rc != 0 && heldBranch) releaseBranch(r);
  XTR_RETURN(rc);
}

XCS_API xcsRC atxPerformStart(ATMPair pair, XTranid tranid, u32, u32, HSHMEMB* out) {
  XTR_FUNCTION(fn05::atxPerformStart);
  xcsRC rc = attAllocateTransaction(pair, &tranid, entryLimit(), out);
  if (rc != 0) XTR_RETURN(rc);
  rc = attAddTransaction(pair, *out);
  if (rc != 0) {
    record(fn05::atxPerformStart, 10, rc);
    XTR_RETURN(rc);
  }
  setCode(atmSessionData(), 0);
  XTR_RETURN(0);
}

XCS_API xcsRC atxHardenStart(ATMPair pair, HSHMEMB h) {
  XTR_FUNCTION(fn05::atxHardenStart);
  KernelCallerContext* ctx = pair.Ctx;
  ATXN* r = tran(h);
  SessionData* s = atmSessionData();
  xcsRC rc = 0;
  if (xcsIsNullHQC(r->LogSpace)) {
    rc = almAllocateSpaceHdl(ctx, &r->LogSpace);
    if (rc != 0) XTR_RETURN(rc);
  }
  for (;;) {
    const u32 part[2] = {1, r->EntryLimit};
    const u32 options =
        (s->RecFlags & attREPAIRING) ? almLOG_START_UOW | almLOG_PRIVILEGED : almLOG_START_UOW;
    rc = writeRecord(pair, r, atxLOG_START, part, sizeof part, options, atxSTART_RESERVE,
                     r->LogSpace, nullLsn(), &r->FirstLSN);
    if (rc != 0) XTR_RETURN(rc);
    r->State |= atxnHARDENED;
    r->LastLSN = r->FirstLSN;
    static_cast<void>(XCS_FAULT("atxHardenStart.written"));
    xcsGuard<atmTableLock> table(ctx, 0);
    rc = table.rc();
    if (rc == xecL_W_TIMEOUT) {
      // The operation's completion puts it on the ordered list.
      r->State |= atxnINSERT_PENDING;
      XTR_RETURN(0);
    }
    if (rc != 0) XTR_RETURN(rc);
    rc = table.release(attInsertTransaction(pair, r));
    if (rc != arcI_XA_RBROLLBACK) XTR_RETURN(rc);
    // Behind LowLSN: a new start record with a later LSN.
    r->State &= ~(atxnHARDENED | atxnROLLBACK_ONLY);
  }
}

XCS_API xcsRC atxEnd(ATMPair pair, HSHMEMB h, u32 rmid, u32 flags) {
  XTR_FUNCTION(fn05::atxEnd);
  ATXN* r = tran(h);
  xcsRC rc = xaChecks(pair, fn05::atxEnd, 10, rmid);
  if (rc != 0) XTR_RETURN(rc);
  const bool rollbackOnly = (r->State & atxnROLLBACK_ONLY) != 0;
  if (rollbackOnly) flags = 0;
  if (flags & atmTMSUSPEND) {
    rc = atxAssociationSuspend(pair, r, rmid);
  } else {
    if (!xcsIsNullHSHMEMB(r->BranchMutexBlock)) {
      u32 owned = 0;
      if (xcsQueryMutexSem(r->BranchMutex, &owned) == 0 && owned != 0)
        releaseBranch(r);
    }
    rc = atxAssociationRemove(pair, r, rmid);
  }
  if (rc == 0 && rollbackOnly) rc = arcI_XA_RBTIMEOUT;
  XTR_RETURN(rc);
}

XCS_API xcsRC atxPrepare(ATMPair pair, HSHMEMB h, u32 rmid, u32 flags) {
  XTR_FUNCTION(fn05::atxPrepare);
  ATXN* r = tran(h);
  xcsRC rc = xaChecks(pair, fn05::atxPrepare, 0, rmid);
  if (rc != 0) XTR_RETURN(rc);
  if (r->Tranid.Kind != atmKIND_LOCAL) {
    rc = atxAssociationCheckIdle(pair, r, 0);
    if (rc != 0) XTR_RETURN(rc);
  }
  if (stateOf(r) != atxnACTIVE) {
    record(fn05::atxPrepare, 4, arcE_XAER_PROTO, r->State);
    XTR_RETURN(arcE_XAER_PROTO);
  }
  clearProgress(r);
  XTR_RETURN(atxPerformPrepare(pair, h, rmid, flags));
}

XCS_API xcsRC atxPerformPrepare(ATMPair pair, HSHMEMB h, u32, u32) {
  XTR_FUNCTION(fn05::atxPerformPrepare);
  KernelCallerContext* ctx = pair.Ctx;
  ATXN* r = tran(h);
  ATXR& p = r->Progress;
  p.Action = atxrPREPARE;
  const u32 options = (ctx->ContextFlags & atmCTX_FORCE_AT_COMMIT) ? 0 : almLOG_FORCE;
  xcsRC failed = 0;
  xcsRC rc = closingSteps(pair, r, atxLOG_PREPARE, options, fn05::atxPerformPrepare,
                          {"atxPerformPrepare.logged", "atxPerformPrepare.lastLSN"}, &failed);
  if (failed != 0 && !isStop(failed)) {
    // The branch stays active.
    clearProgress(r);
    XTR_RETURN(arcE_XAER_RMERR);
  }
  if (rc != 0) XTR_RETURN(rc);
  if (lockQueues(pair, r) != 0) XTR_RETURN(xecSTOP_ALL);
  if (p.Step.Bits < atxrAPPLIED) {
    rc = aqmSyncPoint(ctx, h, atmSP_PREPARE);
    if (severity(rc) <= 0x10) {
      rc = 0;
      progress(r, atxrAPPLIED, "atxPerformPrepare.applied");
    } else if (!isStop(rc)) {
      r->State |= atxnROLLBACK_ONLY;
      rc = arcI_XA_RBROLLBACK;
    }
  }
  const xcsRC unlocked = unlockQueues(pair, r);
  if (severity(unlocked) >= 0x40 && rc != xecSTOP_ALL) rc = unlocked;
  if (rc == 0) setState(r, atxnPREPARED);
  if (!isStop(rc)) clearProgress(r);
  XTR_RETURN(rc);
}

XCS_API xcsRC atxCommit(ATMPair pair, HSHMEMB h, u32 rmid, u32 flags) {
  XTR_FUNCTION(fn05::atxCommit);
  ATXN* r = tran(h);
  xcsRC rc = xaChecks(pair, fn05::atxCommit, 0, rmid, r);
  if (rc != 0) XTR_RETURN(rc);
  rc = atxAssociationCheckIdle(pair, r, 0);
  if (rc != 0) XTR_RETURN(rc);
  const bool onePhase = (flags & atmTMONEPHASE) != 0;
  const u32 state = stateOf(r);
  if (!((state == atxnACTIVE && onePhase) || (state == atxnPREPARED && !onePhase))) {
    record(fn05::atxCommit, 5, arcE_XAER_PROTO, r->State, flags);
    XTR_RETURN(arcE_XAER_PROTO);
  }
  clearProgress(r);
  rc = atxPerformCommit(pair, h, rmid, flags);
  if (rc != 0) actionFailed(fn05::atxCommit, rc, r);
  XTR_RETURN(rc);
}

XCS_API xcsRC atxPerformCommit(ATMPair pair, HSHMEMB h, u32, u32) {
  XTR_FUNCTION(fn05::atxPerformCommit);
  KernelCallerContext* ctx = pair.Ctx;
  ATXN* r = tran(h);
  ATXR& p = r->Progress;
  const bool wasPrepared = stateOf(r) == atxnPREPARED;
  p.Action = atxrCOMMIT;
  setState(r, atxnCOMMITTING);
  // Concurrent committers share one forced write; a prepared local unit of
  // work whose prepare record was forced needs no second force.
  const bool unforced = wasPrepared && r->Tranid.Kind == atmKIND_LOCAL &&
                        (ctx->ContextFlags & atmCTX_FORCE_AT_COMMIT) == 0;
  const u32 options = unforced ? almLOG_CHARGE | almLOG_PRIVILEGED
                               : almLOG_COMMIT | almLOG_PRIVILEGED | almLOG_CHARGE | almLOG_FORCE;
  xcsRC failed = 0;
  xcsRC rc = closingSteps(pair, r, atxLOG_COMMIT, options, fn05::atxPerformCommit,
                          {"atxPerformCommit.logged", "atxPerformCommit.lastLSN"}, &failed);
  if (rc != 0) XTR_RETURN(failed != 0 ? xecSTOP_ALL : rc);
  rc = lockQueues(pair, r);
  if (rc != 0) XTR_RETURN(rc);
  rc = applyStep(pair, r, atmSP_COMMIT, false, fn05::atxPerformCommit,
                 "atxPerformCommit.applied");
  XTR_RETURN(endAction(pair, r, rc));
}

XCS_API xcsRC atxRollback(ATMPair pair, HSHMEMB h, u32 rmid, u32 flags, u32 checkIdle) {
  XTR_FUNCTION(fn05::atxRollback);
  ATXN* r = tran(h);
  xcsRC rc = xaChecks(pair, fn05::atxRollback, 0, rmid, r);
  if (rc != 0) XTR_RETURN(rc);
  if (checkIdle != 0 && (r->State & atxnASSOCIATED)) XTR_RETURN(lrcE_S_STILL_ACTIVE);
  if ((r->State & (atxnENDED | atxnACTIVE | atxnPREPARED)) == 0) {
    record(fn05::atxRollback, 5, arcE_XAER_PROTO, r->State);
    XTR_RETURN(arcE_XAER_PROTO);
  }
  clearProgress(r);
  const bool timedOut = (r->State & atxnROLLBACK_ONLY) && checkIdle != 0;
  rc = atxPerformRollback(pair, h, rmid, flags);
  if (rc != 0) {
    actionFailed(fn05::atxRollback, rc, r);
    XTR_RETURN(rc);
  }
  XTR_RETURN(timedOut ? arcI_XA_RBTIMEOUT : 0);
}

XCS_API xcsRC atxPerformRollback(ATMPair pair, HSHMEMB h, u32, u32) {
  XTR_FUNCTION(fn05::atxPerformRollback);
  ATXN* r = tran(h);
  ATXR& p = r->Progress;
  p.Action = atxrROLLBACK;
  setState(r, atxnROLLING_BACK);
  xcsRC failed = 0;
  xcsRC rc = closingSteps(pair, r, atxLOG_ROLLBACK_BEGIN,
                          almLOG_FORCE | almLOG_CHARGE | almLOG_PRIVILEGED,
                          fn05::atxPerformRollback,
                          {"atxPerformRollback.logged", "atxPerformRollback.lastLSN"}, &failed);
  if (rc != 0) XTR_RETURN(failed != 0 ? xecSTOP_ALL : rc);
  if (lockQueues(pair, r) != 0) XTR_RETURN(xecSTOP_ALL);
  rc = applyStep(pair, r, atmSP_ROLLBACK, true, fn05::atxPerformRollback,
                 "atxPerformRollback.undone");
  if (rc == 0 && hardened(r) && p.Step.Bits < atxrENDED) {
    LSN end{};
    rc = writeClosing(pair, r, atxLOG_ROLLBACK_END,
                      almLOG_FORCE | almLOG_CHARGE | almLOG_RELEASE | almLOG_PRIVILEGED, &end);
    if (rc != 0) {
      record(fn05::atxPerformRollback, 3, rc);
      atxMarkDeadTransaction(pair, h, r->SoftLog);
      rc = xecSTOP_ALL;
    } else {
      progress(r, atxrENDED, "atxPerformRollback.ended");
    }
  }
  XTR_RETURN(endAction(pair, r, rc));
}

XCS_API xcsRC atxLogDuplicateSoftLog(ATMPair pair, HSHMEMB h, const LSN* newFirst, LSN* lsn) {
  XTR_FUNCTION(fn05::atxLogDuplicateSoftLog);
  ATXN* r = tran(h);
  struct {
    u32 One;
    LSN First;
  } part{1, *newFirst};
  static_assert(sizeof part == 12);
  const LSN previous = *lsn;
  const xcsRC rc = writeRecord(pair, r, atxLOG_DUPLICATE, &part, sizeof part, 0, 0, NULL_HQC,
                               previous, lsn);
  if (r != nullptr) {
    r->Progress.Dup.NewFirst = *newFirst;
    r->Progress.Dup.NewLast = *lsn;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC atxLockTranQHandles(ATMPair pair, HSHMEMB h, HSHMEMB* slots) {
  XTR_FUNCTION(fn05::atxLockTranQHandles);
  const ATXN* r = tran(h);
  const xcsRC rc = forEachQueue(r, slots, [&](LQH* q) { return aocLockQHandle(pair.Ctx, q); });
  if (rc == 0) XTR_RETURN(0);
  record(fn05::atxLockTranQHandles, 0, rc);
  atxMarkDeadTransaction(pair, h, slots);
  XTR_RETURN(xecSTOP_ALL);
}

XCS_API xcsRC atxUnlockTranQHandles(ATMPair pair, HSHMEMB h, HSHMEMB* slots) {
  XTR_FUNCTION(fn05::atxUnlockTranQHandles);
  ATXN* r = tran(h);
  xcsRC rc = forEachQueue(r, slots, [&](LQH* q) {
    if (q->Detail.Flags & aocFLAG_ZOMBIE) {
      r->State |= atxnZOMBIE_TOUCHED;
      forEachEntry(r, slots, [&](SoftLogEntry* e) {
        if (xcsSameHSHMEMB(e->Entry, q->OwnHandle)) {
          e->Qid[0] = q->Detail.Qid.Hash;
          e->Qid[1] = q->Detail.Qid.Uid;
        }
      });
    }
    return aocUnlockQHandle(pair.Ctx, q);
  });
  if (rc != 0) {
    record(fn05::atxUnlockTranQHandles, 0, rc);
    atxMarkDeadTransaction(pair, h, slots);
    rc = xecSTOP_ALL;
  }
  if ((r->State & atxnZOMBIE_TOUCHED) && !isStop(rc)) rc = atxTryDeleteZombies(pair, h, slots);
  XTR_RETURN(rc);
}

XCS_API xcsRC atxTryDeleteZombies(ATMPair pair, HSHMEMB h, HSHMEMB* slots) {
  XTR_FUNCTION(fn05::atxTryDeleteZombies);
  const ATXN* r = tran(h);
  xcsRC rc = aouLockObjectCatalogue(pair.Ctx, aocLOCK_CHANGE);
  if (rc != 0) XTR_RETURN(rc);
  forEachEntry(r, slots, [&](SoftLogEntry* e) {
    if (e->Qid[0] == 0xFFFFFFFF && e->Qid[1] == 0xFFFFFFFF) return;
    LQH* q = nullptr;
    if (aotLocateEntryByQid(pair.Ctx, e->Qid[0], e->Qid[1], &q, 0) != 0 || q == nullptr) return;
    const u32 mask = aocFLAG_ZOMBIE | aocFLAG_HELD | aocFLAG_BUSY;
    if ((q->Detail.Flags & mask) == aocFLAG_ZOMBIE && q->LiveQ.OpenCount == 0)
      aocDeleteZombie(pair.Ctx, q, nullptr, nullptr);
  });
  rc = aouUnlockObjectCatalogue(pair.Ctx, aocLOCK_CHANGE);
  XTR_RETURN(rc);
}

XCS_API xcsRC atxMarkDeadTransaction(ATMPair pair, HSHMEMB h, HSHMEMB* slots) {
  XTR_FUNCTION(fn05::atxMarkDeadTransaction);
  const ATXN* r = tran(h);
  forEachEntry(r, slots, [&](SoftLogEntry* e) {
    if (LQH* q = zslBlock<LQH>(e->Entry)) aocMarkDamagedObject(pair.Ctx, q);
  });
  XTR_RETURN(0);
}
