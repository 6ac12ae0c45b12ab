// Operations of a unit of work, and the repair hooks.  A kernel verb that
// changes queues under syncpoint brackets its work in an operation:
// atmStartOp takes the current transaction's data mutex and marks the
// operation in progress (ATXR action 5), atmCompleteOp clears the mark,
// releases the mutex and then puts a transaction hardened meanwhile on the
// ordered list when its start record was written while the table mutex
// was busy.  atmTherapy repairs the table before a retried entry lock;
// atmReaper is the repair hook of the reaper word, for which nothing sets
// work yet.
//
// An operation is open only while its thread holds the data mutex, so the
// mark outlives that hold only when the process dies; the restart passes
// find action 5 in the record then.
#include "atmint.h"

using namespace atmi;

namespace {

constexpr u32 kRecordLength = sizeof(ATXN);

// Dumps of the connection's block (and the record): how the refusals show
// what they found.
void refuse(fn05::Row fn, u32 probe, xcsRC rc, const atmpThreadData* t, const ATXN* r = nullptr) {
  record(fn, probe, rc, 0, 0, "atmpThreadData", t, sizeof *t, r != nullptr ? "TCB" : nullptr,
         r, r != nullptr ? kRecordLength : 0);
}

}  // namespace

XCS_API xcsRC atmStartOp(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmStartOp);
  atmpThreadData* t = atmThreadData(ctx);
  if ((t->Flags & atmHAS_TRAN) == 0 || xcsIsNullHSHMEMB(t->CurrentTran)) {
    refuse(fn05::atmStartOp, 0, lrcE_UNEXPECTED_ERROR, t);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  const HSHMEMB h = t->CurrentTran;
  xcsRC rc = atmLockDataMutex(ctx, h);
  if (rc != 0) XTR_RETURN(rc);
  ATXN* r = tran(h);
  const bool active = (r->State & atxnSTATE_MASK) == atxnACTIVE || (r->State & atxnREDUCING);
  if (r->Progress.Action == 0 && active) {
    t->DataMutexFlags |= atmDM_OPERATION;
    r->Progress.Action = atxrOPERATION;
    XTR_RETURN(0);
  }
  refuse(fn05::atmStartOp, 1, xecSTOP, t, r);
  atmUnlockDataMutex(ctx, h);
  XTR_RETURN(xecSTOP);
}

XCS_API xcsRC atmCompleteOp(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmCompleteOp);
  atmpThreadData* t = atmThreadData(ctx);
  if ((t->DataMutexFlags & atmDM_OPERATION) == 0) XTR_RETURN(lrcW_OWNER_NOT_SET);
  if ((t->Flags & atmHAS_TRAN) == 0 || xcsIsNullHSHMEMB(t->CurrentTran)) {
    refuse(fn05::atmCompleteOp, 0, lrcE_UNEXPECTED_ERROR, t);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  const HSHMEMB h = t->CurrentTran;
  ATXN* r = tran(h);
  const bool insert = (r->State & atxnINSERT_PENDING) != 0;
  r->State &= ~atxnINSERT_PENDING;
  r->Progress.Action = 0;
  t->DataMutexFlags &= ~atmDM_OPERATION;
  xcsRC rc = atmUnlockDataMutex(ctx, h);
  if (rc != 0 || !insert) XTR_RETURN(rc);
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) XTR_RETURN(table.rc());
  XTR_RETURN(table.release(attInsertTransaction(atmPair(ctx), r)));
}

XCS_API xcsRC atmTherapy(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmTherapy);
  SessionData* s = atmSessionData();
  // Without the layer started there is no table to repair.
  if (s == nullptr || s->Started == 0) XTR_RETURN(0);
  u32 owned = 0;
  xcsRC rc = xcsQueryMutexSem(s->TableMutex, &owned);
  if (rc != 0) XTR_RETURN(mapped(rc, fn05::atmTherapy, 0));
  if (owned != 0) XTR_RETURN(attRecoverTranTable(atmPair(ctx)));
  // Taking the mutex repairs what a dead holder left.
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) XTR_RETURN(table.rc());
  XTR_RETURN(table.release());
}

XCS_API xcsRC atmReaper(KernelCallerContext*) {
  XTR_FUNCTION(fn05::atmReaper);
  SessionData* s = atmSessionData();
  // Nothing below has a destructor: a signal jumps back here.
  XIHT* thread = xihThreadBlock();
  const u32 depth = thread != nullptr ? thread->StackDepth : 0;
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    if (thread != nullptr) {
      thread->StackDepth = depth;
      if (thread->RecoveryIndex < 0) thread->State = xihTS_NORMAL;
    }
    s->ReaperFlags = (s->ReaperFlags | atmREAPER_DAMAGED) & ~atmREAPER_RUNNING;
    record(fn05::atmReaper, 0, xecSTOP_ALL, s->ReaperFlags);
    XTR_RETURN(xecSTOP_ALL);
  }
  xcsRC rc = xcsErrorRecovery(jump);
  if (rc != 0) XTR_RETURN(mapped(rc, fn05::atmReaper, 1));
  if (s->ReaperFlags & atmREAPER_RUNNING) {
    record(fn05::atmReaper, 2, xecSTOP_ALL, s->ReaperFlags, 0, "RecFlags", &s->ReaperFlags, 4);
    xcsUnsetErrorRecovery();
    XTR_RETURN(xecSTOP_ALL);
  }
  s->ReaperFlags |= atmREAPER_RUNNING;
  if (s->ReaperFlags & atmREAPER_WORK) {
    // No repair is known for any work code.
    record(fn05::atmReaper, 3, arcE_OPERATION_FAILED, s->ReaperFlags);
    record(fn05::atmReaper, 5, xecSTOP_ALL, s->ReaperFlags);
    rc = xecSTOP_ALL;
  }
  if (rc == xecSTOP_ALL) {
    s->ReaperFlags |= atmREAPER_DAMAGED;
  } else if (s->ReaperFlags & atmREAPER_WORK) {
    record(fn05::atmReaper, 6, xecSTOP_ALL, s->ReaperFlags);
    s->ReaperFlags |= atmREAPER_DAMAGED;
    rc = xecSTOP_ALL;
  }
  s->ReaperFlags &= ~atmREAPER_RUNNING;
  if (xcsUnsetErrorRecovery() != 0) {
    record(fn05::atmReaper, 7, xecSTOP_ALL);
    rc = xecSTOP_ALL;
  }
  XTR_RETURN(rc);
}
