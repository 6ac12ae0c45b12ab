// Each unit of work's soft log (the queue layer's list of its uncommitted
// changes: a header "ATXP" and a chain of extents "ATXS"), its data mutex,
// its last LSN and the oldest transaction's LSN that bounds the log head.
//
// The data mutex serialises every change of one unit of work across the
// queue manager's processes; a taker that finds its owner dead gets it with
// the record's taken-over flag set.  The last LSN is written through the
// pending LSN so that a process killed between the steps leaves either the
// old last LSN or a pending one that the next enquiry completes.
//
// Test builds have fault points atmUpdateTranLastLSN.1 to .5 and
// atmEnquireTranLastLSN.completed (between the steps of an update) and
// attSwapSoftLog.swapping (the swap flag set, the swap not done).
#include <algorithm>
#include <atomic>

#include "aqm.h"
#include "atmint.h"
#include "kpi.h"

using namespace atmi;

namespace {

HSHMEMB& currentSlot(ATXN* r) { return r->SoftLog[r->CurrentSlot & 1]; }
HSHMEMB& otherSlot(ATXN* r) { return r->SoftLog[(r->CurrentSlot & 1) ^ 1]; }

xcsRC newExtent(HSHMEMB record, u32 perExtent, HSHMEMB* out) {
  ATXS* x = nullptr;
  const xcsRC rc = newSoftLogBlock("ATXS", perExtent, out, &x);
  if (rc != 0) return rc;
  x->PerExtent = perExtent;
  x->Owner = record;
  x->Next = NULL_HSHMEMB;
  return 0;
}

void flagHeld(KernelCallerContext* ctx, u32 flag, bool on) {
  atmpThreadData* t = atmThreadData(ctx);
  ATAB* a = apiThreadAnchor(ctx);
  if (on) {
    t->DataMutexFlags |= flag;
  } else {
    t->DataMutexFlags &= ~flag;
  }
  if (t->DataMutexFlags & (atmDM_HELD | atmDM_RECOVERY)) {
    a->LockFlags |= atabLOCK_TRAN_DATA;
  } else {
    a->LockFlags &= ~atabLOCK_TRAN_DATA;
  }
}

// The record and the connection's block, for records about its mutex.
void takenOver(KernelCallerContext* ctx, fn05::Row fn, ATXN* r) {
  r->State |= atxnTAKEN_OVER;
  record(fn, 10, 0, r->Number.High, r->Number.Low, "TCB", r, sizeof *r, "ATAB",
         apiThreadAnchor(ctx), sizeof(ATAB));
}

// Steps of an update that a dead process may leave: every store is made in
// program order.
inline void step(const char* name) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  static_cast<void>(XCS_FAULT(name));
}

}  // namespace

XCS_API SoftLogEntry* atmSoftLogEntry(const ATXP* header, u32 index) {
  XTR_FUNCTION(fn05::atmSoftLogEntry);
  if (index < header->Capacity) {
    auto* base = reinterpret_cast<const u8*>(header) + header->EntriesOffset;
    return const_cast<SoftLogEntry*>(reinterpret_cast<const SoftLogEntry*>(base) + index);
  }
  const u32 j = index - header->Boundary;
  u32 extent = j / header->PerExtent;
  HSHMEMB h = header->FirstExtent;
  ATXS* x = zslBlock<ATXS>(h);
  while (x != nullptr && extent-- > 0) x = zslBlock<ATXS>(x->Next);
  if (x == nullptr) return nullptr;
  auto* base = reinterpret_cast<u8*>(x) + x->EntriesOffset;
  return reinterpret_cast<SoftLogEntry*>(base) + j % header->PerExtent;
}

XCS_API xcsRC atmAllocNewSLE(KernelCallerContext* ctx, HSHMEMB h, u32 headroom,
                             SoftLogEntry** out) {
  XTR_FUNCTION(fn05::atmAllocNewSLE);
  ATXN* r = tran(h);
  if (r->State & atxnROLLBACK_ONLY) XTR_RETURN(lrcE_BACKED_OUT);
  const uint64_t bound = static_cast<uint64_t>(r->EntryLimit) + headroom;
  if (r->EntriesUsed >= bound) {
    u32 subject = 0;
    kpiRunawayActive(ctx, &subject);
    if (r->EntriesUsed >= bound && subject != 0) XTR_RETURN(lrcE_SYNCPOINT_LIMIT_REACHED);
  }
  ATXP* p = zslBlock<ATXP>(currentSlot(r));
  const u32 index = r->EntriesUsed;
  if (index >= p->Capacity) {
    // The extents up to the one that must hold the entry; each is made
    // when its first entry is handed out.
    const u32 extent = (index - p->Boundary) / p->PerExtent;
    HSHMEMB* link = &p->FirstExtent;
    for (u32 k = 0; k <= extent; ++k) {
      if (xcsIsNullHSHMEMB(*link)) {
        HSHMEMB e{};
        const xcsRC rc = newExtent(h, p->PerExtent, &e);
        if (rc != 0) XTR_RETURN(mappedStorage(rc, fn05::atmAllocNewSLE, 0));
        *link = e;
      }
      link = &zslBlock<ATXS>(*link)->Next;
    }
  }
  SoftLogEntry* e = atmSoftLogEntry(p, index);
  e->Qid[0] = e->Qid[1] = 0xFFFFFFFF;
  *out = e;
  XTR_RETURN(0);
}

XCS_API xcsRC attDuplicateSoftLog(ATMPair pair, HSHMEMB h) {
  XTR_FUNCTION(fn05::attDuplicateSoftLog);
  ATXN* r = tran(h);
  if (!xcsIsNullHSHMEMB(otherSlot(r))) attReleaseSoftLog(pair, h);
  const ATXP* current = zslBlock<ATXP>(currentSlot(r));
  HSHMEMB header{};
  xcsRC rc = newSoftLogHeader(h, current->Capacity, current->PerExtent, &header);
  if (rc != 0) XTR_RETURN(mappedStorage(rc, fn05::attDuplicateSoftLog, 0));
  ATXP* copy = zslBlock<ATXP>(header);
  copy->EntriesOffset = current->EntriesOffset;
  copy->Boundary = current->Boundary;
  otherSlot(r) = header;
  r->Progress.Dup.NewSlot = (r->CurrentSlot & 1) ^ 1;
  HSHMEMB* link = &copy->FirstExtent;
  for (HSHMEMB e = current->FirstExtent; !xcsIsNullHSHMEMB(e);
       e = zslBlock<ATXS>(e)->Next) {
    rc = newExtent(h, current->PerExtent, link);
    if (rc != 0) {
      *link = NULL_HSHMEMB;
      attReleaseSoftLog(pair, h);
      XTR_RETURN(mappedStorage(rc, fn05::attDuplicateSoftLog, 1));
    }
    link = &zslBlock<ATXS>(*link)->Next;
  }
  XTR_RETURN(0);
}

XCS_API xcsRC attReleaseSoftLog(ATMPair, HSHMEMB h) {
  XTR_FUNCTION(fn05::attReleaseSoftLog);
  ATXN* r = tran(h);
  freeSoftLog(otherSlot(r));
  otherSlot(r) = NULL_HSHMEMB;
  XTR_RETURN(0);
}

XCS_API xcsRC attSwapSoftLog(KernelCallerContext* ctx, const TranNum* number) {
  XTR_FUNCTION(fn05::attSwapSoftLog);
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) {
    record(fn05::attSwapSoftLog, 0, table.rc());
    XTR_RETURN(xecSTOP_ALL);
  }
  SessionData* s = atmSessionData();
  const ATMPair pair = atmPair(ctx);
  s->RecFlags |= attSWAPPING;
  step("attSwapSoftLog.swapping");
  HSHMEMB h{};
  xcsRC rc = attLookupTranNum(pair, number, &h);
  if (rc == arcE_XAER_NOTA) {
    rc = 0;
  } else if (rc == 0) {
    // The data mutex is paired by hand: it goes back only when it was
    // taken, and not after xecSTOP_ALL.
    rc = atmLockDataMutex(ctx, h);
    const bool taken = rc == 0;
    ATXN* r = tran(h);
    if (rc == 0 && r->Progress.Action == atxrDUPLICATION) {
      r->CurrentSlot = r->Progress.Dup.NewSlot & 1;
      attReleaseSoftLog(pair, h);
      r->FirstLSN = r->Progress.Dup.NewFirst;
      r->LastLSN = r->Progress.Dup.NewLast;
      setCode(s, 0);
      rc = attMoveTransaction(pair, h);
      // The duplication is done: a later recovery of the record must not
      // find it half way (it refuses action 1).
      if (rc == 0) {
        r->Progress.Action = 0;
        memset(&r->Progress.Dup, 0, sizeof r->Progress.Dup);
      }
    }
    if (taken && rc != xecSTOP_ALL) rc = zutWorse(rc, atmUnlockDataMutex(ctx, h));
  }
  if (rc == xecSTOP_ALL) s->RecFlags |= attDAMAGED;
  s->RecFlags &= ~attSWAPPING;
  XTR_RETURN(table.release(rc));
}

XCS_API xcsRC atmLockDataMutex(KernelCallerContext* ctx, HSHMEMB h) {
  XTR_FUNCTION(fn05::atmLockDataMutex);
  ATXN* r = tran(h);
  xcsLockRankCheck(krank::Data, 0);
  xcsRC rc = xcsRequestMutexSemFn(&r->DataMutex, -1);
  if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) xcsLockRankTaken(krank::Data, &r->DataMutex);
  if (rc == xecL_W_SEM_OWNER_DIED) {
    takenOver(ctx, fn05::atmLockDataMutex, r);
    rc = 0;
  } else if (!passSet(rc)) {
    record(fn05::atmLockDataMutex, 20, xecF_E_UNEXPECTED_RC, rc);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  flagHeld(ctx, atmDM_HELD, true);
  XTR_RETURN(rc);
}

XCS_API xcsRC atmUnlockDataMutex(KernelCallerContext* ctx, HSHMEMB h) {
  XTR_FUNCTION(fn05::atmUnlockDataMutex);
  ATXN* r = tran(h);
  flagHeld(ctx, atmDM_HELD, false);
  xcsLockRankGiven(&r->DataMutex);
  XTR_RETURN(mapped(xcsReleaseMutexSemFn(&r->DataMutex), fn05::atmUnlockDataMutex, 0));
}

XCS_API xcsRC atmAcquireDataMutexFn(KernelCallerContext* ctx, HSHMEMB h) {
  XTR_FUNCTION(fn05::atmAcquireDataMutexFn);
  const atmpThreadData* t = atmThreadData(ctx);
  if ((t->DataMutexFlags & (atmDM_HELD | atmDM_RECOVERY)) == 0) {
    const ATXN* r = tran(h);
    record(fn05::atmAcquireDataMutexFn, 10, xecSTOP_ALL, 0, 0, "TCB", r, r ? sizeof *r : 0,
           "ATAB", apiThreadAnchor(ctx), sizeof(ATAB));
    XTR_RETURN(xecSTOP_ALL);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC atmRecoveryAcquireDataMutex(KernelCallerContext* ctx, HSHMEMB h) {
  XTR_FUNCTION(fn05::atmRecoveryAcquireDataMutex);
  ATXN* r = tran(h);
  u32 owned = 0;
  xcsRC rc = xcsQueryMutexSem(r->DataMutex, &owned);
  if (rc != 0) {
    record(fn05::atmRecoveryAcquireDataMutex, 0, rc);
    XTR_RETURN(xecSTOP);
  }
  if (owned != 0) XTR_RETURN(0);
  // Taken under an entry mutex, out of rank: the 10-second limit keeps a
  // holder that waits for the entry from hanging both.
  xcsLockRankCheck(krank::Data, xcsRANK_TIMED);
  rc = xcsRequestMutexSemFn(&r->DataMutex, 10000);
  if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) xcsLockRankTaken(krank::Data, &r->DataMutex);
  if (rc == xecL_W_SEM_OWNER_DIED) {
    takenOver(ctx, fn05::atmRecoveryAcquireDataMutex, r);
    rc = 0;
  }
  if (rc != 0) {
    record(fn05::atmRecoveryAcquireDataMutex, 1, rc);
    XTR_RETURN(xecSTOP);
  }
  flagHeld(ctx, atmDM_RECOVERY, true);
  XTR_RETURN(0);
}

XCS_API xcsRC atmRecoveryReleaseDataMutex(KernelCallerContext* ctx, HSHMEMB h) {
  XTR_FUNCTION(fn05::atmRecoveryReleaseDataMutex);
  if ((atmThreadData(ctx)->DataMutexFlags & atmDM_RECOVERY) == 0) XTR_RETURN(0);
  flagHeld(ctx, atmDM_RECOVERY, false);
  xcsLockRankGiven(&tran(h)->DataMutex);
  const xcsRC rc = xcsReleaseMutexSemFn(&tran(h)->DataMutex);
  if (rc != 0) {
    record(fn05::atmRecoveryReleaseDataMutex, 0, rc);
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC atmRecoverDataMutex(KernelCallerContext* ctx, HSHMEMB h, u32 recover) {
  XTR_FUNCTION(fn05::atmRecoverDataMutex);
  ATXN* r = tran(h);
  xcsRC rc = 0;
  if (r->Operation == 1 && recover != 0) {
    LQH* entry = zslBlock<LQH>(r->OperationQueue);
    rc = entry != nullptr ? aocLockQHandle(ctx, entry) : xecSTOP_ALL;
    if (rc == 0) {
      if (entry->QueueBlock.OperationState != 0) {
        rc = aqmDoRecoverQueue(ctx, entry);
        if (rc == arcE_OBJECT_DAMAGED) aocMarkDamagedObject(ctx, entry);
      }
      rc = zutWorse(rc, aocUnlockQHandle(ctx, entry));
    }
    if (rc == 0) {
      rc = xcsRequestMutexSemFn(&r->DataMutex, -1);
      if (rc == xecL_W_SEM_OWNER_DIED) takenOver(ctx, fn05::atmRecoverDataMutex, r);
    }
  }
  if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
    rc = r->Operation == 1 ? xecSTOP_ALL : 0;
  } else if (!passSet(rc)) {
    record(fn05::atmRecoverDataMutex, 1, xecF_E_UNEXPECTED_RC, rc);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC atmEnquireTranLastLSN(KernelCallerContext* ctx, HSHMEMB h, u32 options,
                                    LSN* last) {
  XTR_FUNCTION(fn05::atmEnquireTranLastLSN);
  ATXN* r = tran(h);
  xcsRC rc = 0;
  if ((options & atmLAST_LSN_NO_MUTEX) == 0)
    rc = atmRecoverDataMutex(ctx, h, options & atmLAST_LSN_COMPLETE_OP);
  if (rc == 0) {
    if (r->State & atxnPENDING_LSN) {
      r->LastLSN = r->PendingLSN;
      step("atmEnquireTranLastLSN.completed");
      r->State &= ~atxnPENDING_LSN;
    }
    *last = r->LastLSN;
  } else if (!passSet(rc)) {
    record(fn05::atmEnquireTranLastLSN, 0, xecF_E_UNEXPECTED_RC, rc);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC atmUpdateTranLastLSN(KernelCallerContext*, HSHMEMB h, const LSN* lsn) {
  XTR_FUNCTION(fn05::atmUpdateTranLastLSN);
  ATXN* r = tran(h);
  if (!redoComplete()) {
    r->LastLSN = *lsn;
    XTR_RETURN(0);
  }
  if (r->State & atxnPENDING_LSN) {
    r->LastLSN = r->PendingLSN;
    step("atmUpdateTranLastLSN.1");
    r->State &= ~atxnPENDING_LSN;
  }
  step("atmUpdateTranLastLSN.2");
  r->PendingLSN = *lsn;
  step("atmUpdateTranLastLSN.3");
  r->State |= atxnPENDING_LSN;
  step("atmUpdateTranLastLSN.4");
  r->LastLSN = r->PendingLSN;
  step("atmUpdateTranLastLSN.5");
  r->State &= ~atxnPENDING_LSN;
  // The object entry keeps no mark of its own for the operation: the
  // record's operation word is the one mark.
  if (r->Operation != 0) r->Operation = 0;
  XTR_RETURN(0);
}

XCS_API xcsRC atmUpdateTranReplayLSN(KernelCallerContext*, HSHMEMB h, const LSN* lsn) {
  XTR_FUNCTION(fn05::atmUpdateTranReplayLSN);
  tran(h)->PendingLSN = *lsn;
  XTR_RETURN(0);
}

XCS_API xcsRC atmQueryOldestTranLSN(KernelCallerContext* ctx, LSN* oldest) {
  XTR_FUNCTION(fn05::atmQueryOldestTranLSN);
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) XTR_RETURN(table.rc());
  SessionData* s = atmSessionData();
  *oldest = nullLsn();
  walkOrdered(lists(s), [&](const FNCLink&, const ATXN* r) {
    const bool open = (r->State & atxnHARDENED) && (r->State & atxnENDED) == 0;
    if (open) *oldest = r->FirstLSN;
    return open;
  });
  XTR_RETURN(table.release());
}

XCS_API xcsRC atmSetOldestTranLSN(KernelCallerContext* ctx, const LSN* lsn) {
  XTR_FUNCTION(fn05::atmSetOldestTranLSN);
  if (!redoComplete()) XTR_RETURN(0);
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) XTR_RETURN(table.rc());
  SessionData* s = atmSessionData();
  if (lsn != nullptr && compare(s->HighLSN, *lsn) < 0) s->HighLSN = *lsn;
  LSN oldest = s->HighLSN;
  walkOrdered(lists(s), [&](const FNCLink&, const ATXN* r) {
    if (r->State & atxnENDED) return false;
    XTR_PARMS("OldestHardenedTransaction TranNum(%d:%d)", r->Number.High, r->Number.Low);
    oldest = r->FirstLSN;
    if (compare(s->HighLSN, r->LastLSN) < 0) s->HighLSN = r->LastLSN;
    return true;
  });
  const bool moved = compare(s->LowLSN, oldest) < 0;
  if (moved) s->LowLSN = oldest;
  u16 high[4], low[4];
  memcpy(high, s->HighLSN.Byte, sizeof high);
  memcpy(low, s->LowLSN.Byte, sizeof low);
  XTR_PARMS("HighLSN(%d: %d : %d : %d )\n", high[0], high[1], high[2], high[3]);
  XTR_PARMS("LowLSN(%d: %d : %d : %d )\n", low[0], low[1], low[2], low[3]);
  xcsRC rc = table.release();
  // Without a log there is no restart point to move.
  const bool logging = (labpSessionAnchor->DataLayerArea.StateFlags & asabSTATE_LOG_STARTED) != 0;
  if (rc == 0 && moved && logging) rc = almSetOldestTranLSN(ctx, oldest);
  XTR_RETURN(rc);
}
