// The restart passes over units of work and the finishing of a dead
// owner's unit of work.
//
// After the redo pass has rebuilt the transaction table, the in-doubt pass
// walks each unit of work's chain of log records backwards from its replay
// point and rebuilds its soft log in the queue layer; the undo pass then
// commits what had decided to commit, rolls back what was still active and
// leaves prepared units of work in doubt.  atmPerformRecovery and
// atmRecoverTransaction finish, by the action its progress record names,
// the unit of work of a process that died holding its data mutex.
//
// The passes run in the restarting process alone and walk the ordered list
// without the table mutex; the undo pass holds each unit's data mutex
// around its decision.
#include <cstring>

#include "atmint.h"
#include "aqm.h"

using namespace atmi;

namespace {

constexpr u32 kBufferLength = almMAX_RECORD;
constexpr u32 kSoftLogEntry = sizeof(SoftLogEntry);

bool sameLsn(const LSN& a, const LSN& b) { return compare(a, b) == 0; }

// Every cell of the ordered list, the next one found before f acts on the
// current one (f may end its unit of work); stops at f's first failure.
template <typename F>
xcsRC eachOrdered(ATTL* l, F f) {
  u32 end = 0;
  FNCLink link{};
  lcsFNCLinkFind(&l->Ordered, lcsFIND_FIRST, &end, &link);
  while (end == 0) {
    ATTS* c = cell(link);
    const HSHMEMB h = c != nullptr ? c->Tran : NULL_HSHMEMB;
    lcsFNCLinkFind(&l->Ordered, lcsFIND_NEXT, &end, &link);
    if (xcsIsNullHSHMEMB(h)) continue;
    const xcsRC rc = f(h);
    if (rc != 0) return rc;
  }
  return 0;
}

bool tableExists(const SessionData* s) { return s != nullptr && lists(s) != nullptr; }

// An object entry whose damage the in-doubt pass may repair from its media
// image: a queue nobody has open, or another object with no media rebuild
// pending.
bool mayRebuild(const LQH* e) {
  if (e->ObjType & aocTYPE_ANY_QUEUE) return e->LiveQ.OpenCount == 0;
  return (e->Detail.Flags & aocFLAG_MEDIA) == 0;
}

// A damaged object met by the in-doubt pass: marked; on a circular log
// the record is passed over, on a linear one the object is rebuilt from
// its media image when that is allowed and the record applied again.
xcsRC damaged(KernelCallerContext* ctx, LQH* e, HSHMEMB h, const ALRH* record) {
  if (e == nullptr) return 0;  // the object is gone: nothing to rebuild it into
  aocMarkDamagedObject(ctx, e);
  if ((labpSessionAnchor->DataLayerArea.StateFlags & asabSTATE_LINEAR_LOG) == 0) return 0;
  if (!mayRebuild(e)) return arcE_OBJECT_DAMAGED;
  const HSHMEMB own = e->OwnHandle;
  const u32 type = e->ObjType;
  xcsRC rc = aocLockQHandle(ctx, e);
  if (rc != 0) return rc;
  rc = apiRebuildObject(ctx, own, type);
  // The rebuild may have given the entry up.
  LQH* still = zslBlock<LQH>(own);
  if (still != nullptr && memcmp(still->StrucId, "LQH ", 4) == 0)
    rc = zutWorse(rc, aocUnlockQHandle(ctx, still));
  else
    still = nullptr;
  if (rc == 0 && still != nullptr) rc = aqmRebuildSoftLog(ctx, still, h, record);
  return rc;
}

// One queue record of a unit of work: its soft-log entry rebuilt.
xcsRC rebuildQueueRecord(KernelCallerContext* ctx, HSHMEMB h, const ALRH* record) {
  if (record->Type == aqlt::SoftLogImage) return aqmRebuildSLImage(ctx, h, record);
  LQH* e = nullptr;
  xcsRC rc = aotLocateEntryByQid(ctx, record->Object.Hash, record->Object.Uid, &e, 0);
  if (rc == arcE_OBJECT_NOT_FOUND) return 0;  // deleted since: nothing to rebuild
  if (rc == 0) rc = aqmRebuildSoftLog(ctx, e, h, record);
  if (rc == arcW_OBJECT_WOUNDED || rc == arcE_OBJECT_DAMAGED) return damaged(ctx, e, h, record);
  return mapped(rc, fn05::atmRecoveryIndoubtPass, 3);
}

// Where the backward walk goes from a record: a compensation record names
// it in its body, every other record in its previous-LSN field.
bool nextBack(const ALRH* record, LSN* next) {
  if (record->Owner == almOWNER_QUEUE && record->Type == aqlt::Compensation) {
    if (record->Length < sizeof(ALRH) + 4 + sizeof(LSN)) return false;
    memcpy(next, reinterpret_cast<const u8*>(record) + sizeof(ALRH) + 4, sizeof *next);
  } else {
    *next = record->PreviousLsn;
  }
  return true;
}

// The backward walk of one unit of work from its replay point.
xcsRC walkBack(KernelCallerContext* ctx, HSHMEMB h, u8* buffer) {
  ATXN* r = tran(h);
  const LSN& none = nullLsn();
  while (!sameLsn(r->PendingLSN, none)) {
    const LSN at = r->PendingLSN;
    xcsRC rc = almRetrieveLog(ctx, at, buffer, static_cast<u16>(kBufferLength));
    const ALRH* record = reinterpret_cast<const ALRH*>(buffer);
    LSN next{};
    if (rc == 0 && record->Owner == almOWNER_QUEUE) rc = rebuildQueueRecord(ctx, h, record);
    // Each step must go back: a record that names itself or a later one
    // would never end the walk.
    if (rc == 0 && (!nextBack(record, &next) ||
                    (!sameLsn(next, none) && compare(next, at) >= 0)))
      rc = lrcE_UNEXPECTED_ERROR;
    if (rc != 0) {
      const u32 length = rc == arcE_LOG_RECD_NOT_FOUND || record->Length > kBufferLength
                             ? static_cast<u32>(sizeof(ALRH))
                             : record->Length;
      atmi::record(fn05::atmRecoveryIndoubtPass, 4, rc, 0, 0,
                   "Log record which broke restart pass 2", buffer, length, "TCB", r,
                   sizeof *r);
      return rc;
    }
    rc = atmUpdateTranReplayLSN(ctx, h, &next);
    if (rc != 0) return rc;
  }
  return 0;
}

// The in-doubt pass's work on one unit of work.
xcsRC indoubtOne(KernelCallerContext* ctx, SessionData* s, HSHMEMB h, u8* buffer) {
  ATXN* r = tran(h);
  if (compare(s->HighLSN, r->LastLSN) < 0) s->HighLSN = r->LastLSN;
  if (xcsIsNullHQC(r->LogSpace)) {
    xcsRC rc = almAllocateSpaceHdl(ctx, &r->LogSpace);
    if (rc == 0) rc = almReserveSpace(ctx, r->LogSpace, atxSTART_RESERVE, almLOG_PRIVILEGED);
    if (rc != 0) return rc;
  }
  return walkBack(ctx, h, buffer);
}

// An outcome of the undo pass, driven when the state allows it.
struct Outcome {
  u32 Allowed[3];  // the states it may be driven from
  xcsRC (*Perform)(ATMPair, HSHMEMB, u32, u32);
  u32 Probe;       // of the refusal
};
constexpr Outcome kCommit{{atxnACTIVE, atxnPREPARED, atxnCOMMITTING}, atxPerformCommit, 1};
constexpr Outcome kRollback{{atxnACTIVE, atxnPREPARED, atxnROLLING_BACK}, atxPerformRollback, 2};

// The undo pass's decision for one unit of work (its data mutex held).
xcsRC undoOne(KernelCallerContext* ctx, HSHMEMB h) {
  ATXN* r = tran(h);
  const ATMPair pair = atmPair(ctx);
  const u32 state = r->State & atxnSTATE_MASK;
  const bool commit = state == atxnCOMMITTING || (r->State & atxnRESTART_2) != 0;
  if (!commit && state == atxnPREPARED && (r->State & atxnRESTART_1) == 0)
    return 0;  // in doubt: its coordinator decides
  const Outcome& o = commit ? kCommit : kRollback;
  r->State &= ~(atxnRESTART_1 | atxnRESTART_2);
  if (state != o.Allowed[0] && state != o.Allowed[1] && state != o.Allowed[2]) {
    record(fn05::atmRecoveryUndoPass, o.Probe, lrcE_UNEXPECTED_ERROR, r->State, 0, "TCB", r,
           sizeof *r);
    return lrcE_UNEXPECTED_ERROR;
  }
  const xcsRC rc = o.Perform(pair, h, pair.Thread->Rmid, 0);
  if (rc != 0) {
    const ATXP* log = zslBlock<ATXP>(r->SoftLog[r->CurrentSlot & 1]);
    const u32 length = log != nullptr ? sizeof(ATXP) + kSoftLogEntry * log->Capacity : 0;
    record(fn05::atmRecoveryUndoPass, 3, rc, r->State, 0, "TCB", r, sizeof *r, "SoftLog", log,
           length > 0xFFFF ? 0xFFFF : length);
  }
  return rc;
}

// The record's action as atmRecoverTransaction finishes it.
xcsRC finishAction(ATMPair pair, HSHMEMB h, ATXN* r) {
  const u32 rmid = pair.Thread->Rmid;
  switch (r->Progress.Action) {
    case 0:
    case atxrOPERATION:
    case atxrROLLBACK:
      r->State |= atxnROLLBACK_ONLY | atxnREDUCING;
      return atxPerformRollback(pair, h, rmid, 0);
    case atxrCOMMIT:
      return atxPerformCommit(pair, h, rmid, 0);
    case atxrPREPARE:
      return atxPerformPrepare(pair, h, rmid, 0);
    default:
      // A soft-log duplication (or anything else) cannot be finished here.
      record(fn05::atmRecoverTransaction, 2, xecSTOP_ALL, r->Progress.Action, 0, "TCB", r,
             sizeof *r);
      return xecSTOP_ALL;
  }
}

// The session's table for a recovery pass, or null (recorded for fn) when
// there is none.
SessionData* passTable(fn05::Row fn) {
  SessionData* s = atmSessionData();
  if (tableExists(s)) return s;
  record(fn, 0, lrcE_UNEXPECTED_ERROR);
  return nullptr;
}

}  // namespace

XCS_API xcsRC atmRecoveryIndoubtPass(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmRecoveryIndoubtPass);
  SessionData* s = passTable(fn05::atmRecoveryIndoubtPass);
  if (s == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  s->LowLSN = nullLsn();
  s->HighLSN = nullLsn();
  xcsRC rc = atmSetOldestTranLSN(ctx, &nullLsn());
  if (rc != 0) {
    record(fn05::atmRecoveryIndoubtPass, 1, rc);
    XTR_RETURN(rc);
  }
  ATTL* l = lists(s);
  u32 end = 0;
  FNCLink first{};
  lcsFNCLinkFind(&l->Ordered, lcsFIND_FIRST, &end, &first);
  if (end != 0) XTR_RETURN(0);
  void* mem = nullptr;
  rc = xcsGetMem(fn05::atmRecoveryIndoubtPass, kBufferLength, 0, &mem);
  if (rc != 0) XTR_RETURN(mappedStorage(rc, fn05::atmRecoveryIndoubtPass, 2));
  u8* buffer = static_cast<u8*>(mem);
  rc = eachOrdered(l, [&](HSHMEMB h) { return indoubtOne(ctx, s, h, buffer); });
  XTR_RETURN(zutWorse(rc, xcsFreeMem(fn05::component, buffer)));
}

XCS_API xcsRC atmRecoveryUndoPass(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmRecoveryUndoPass);
  SessionData* s = passTable(fn05::atmRecoveryUndoPass);
  if (s == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  const xcsRC rc = eachOrdered(lists(s), [&](HSHMEMB h) {
    xcsGuard<atmDataLock> data(ctx, h);
    if (data.rc() != 0) return data.rc();
    xcsRC r = undoOne(ctx, h);
    ATXN* t = tran(h);
    const bool ended = r == 0 && (t->State & atxnENDED) != 0;
    const XTranid id = t->Tranid;
    r = zutWorse(r, data.release());
    // A unit of work the pass ended has nobody else to release it.
    if (r == 0 && ended) r = attReleaseEnded(atmPair(ctx), &id);
    return r;
  });
  XTR_RETURN(rc);
}

XCS_API xcsRC atmPerformRecovery(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmPerformRecovery);
  ATXN* r = nullptr;
  xcsRC rc = attBrowse(ctx, attBROWSE_START, nullptr, nullptr, &r);
  while (rc == 0 && r != nullptr) {
    if (r->State & atxnTAKEN_OVER) rc = atmRecoverTransaction(ctx, r);
    if (rc == 0) rc = attBrowse(ctx, 0, nullptr, nullptr, &r);
  }
  if (rc == arcW_END_OF_LIST) XTR_RETURN(0);
  if (rc != 0) attBrowse(ctx, attBROWSE_END, nullptr, nullptr, &r);
  XTR_RETURN(rc);
}

XCS_API xcsRC atmRecoverTransaction(KernelCallerContext* ctx, ATXN* r) {
  XTR_FUNCTION(fn05::atmRecoverTransaction);
  record(fn05::atmRecoverTransaction, 0, 0, r->Progress.Action, 0, "TCB",
         r, sizeof *r);
  const ATMPair pair = atmPair(ctx);
  atmpThreadData* t = pair.Thread;
  const bool opened = (t->XAWord & atmXA_OPEN) == 0;
  if (opened) {
    const xcsRC rc = atxOpen(pair, "", t->Rmid);
    if (rc != 0) XTR_RETURN(rc);
  }
  const HSHMEMB h = r->Self;
  xcsRC rc = finishAction(pair, h, r);
  if (rc == 0 && r->Progress.Action != 0) {
    record(fn05::atmRecoverTransaction, 1, xecSTOP_ALL, r->Progress.Action, 0, "TCB", r,
           sizeof *r);
    rc = xecSTOP_ALL;
  }
  if (rc == 0) r->State &= ~atxnTAKEN_OVER;
  if (opened) rc = zutWorse(rc, atxClose(pair, "", t->Rmid));
  XTR_RETURN(rc);
}
