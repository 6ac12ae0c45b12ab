// Replay of the local-transaction records (owner 768) at restart: the
// redo pass hands each one here, through the facade's replay, and the
// transaction table is rebuilt as it stood when the queue manager stopped:
// which units of work existed, in which state, and where their chains of
// records begin and end.  Replay writes nothing to the log.
//
// Between a begin-checkpoint record and the next end-checkpoint record a
// unit of work that a replayed commit or rollback end finishes stays in
// the table with its ended flag (a zombie, its soft logs freed): the table
// checkpoint record of that checkpoint may have been written before the
// end record and still lists it live, and must find it ended instead of
// making it again.  atmReplayComplete removes the zombies.
//
// Every record is replayed under the table mutex; no data mutex is taken.
#include "atmint.h"

using namespace atmi;

namespace {

// 1 from library load and from each begin-checkpoint record until the
// next end-checkpoint record; only the restarting process's one thread
// replays.
u32 KeepZombies = 1;

constexpr u32 kReplayEntryLimit = 10000;
constexpr u32 kMostPerCheckpoint = 91;
constexpr u32 kHeader = sizeof(ALRH);

u32 stateOf(const ATXN* r) { return r->State & atxnSTATE_MASK; }
void setState(ATXN* r, u32 state) { r->State = (r->State & ~atxnSTATE_MASK) | state; }

// The restart decision flags, which replay only tests and clears.
constexpr u32 kDecisionFlags = atxnRESTART_1 | atxnRESTART_2;

const char* bodyOf(const ALRH* h) { return reinterpret_cast<const char*>(h) + kHeader; }

// A record this replay cannot take: unexpected, with the header dumped
// (and the unit of work's record when there is one).
xcsRC badRecord(u32 probe, const ALRH* h, const ATXN* r = nullptr, u32 insert = 0) {
  if (r != nullptr) {
    record(fn05::atmReplayLogRecord, probe, lrcE_UNEXPECTED_ERROR, h->Type, insert, "TCB", r,
           sizeof *r, "ALRH", h, kHeader);
  } else {
    record(fn05::atmReplayLogRecord, probe, lrcE_UNEXPECTED_ERROR, h->Type, insert, "ALRH", h,
           kHeader);
  }
  return lrcE_UNEXPECTED_ERROR;
}

// The body a record of the type must carry, within the length its header
// gives: a table checkpoint's count of entries is never read past it.
bool wellFormed(const ALRH* h) {
  if (h->Length < kHeader || h->Length > almMAX_RECORD) return false;
  const u32 body = h->Length - kHeader;
  switch (h->Type) {
    case atxLOG_TABLE_CHECKPOINT: {
      if (body < 8) return false;
      u32 count = 0;
      memcpy(&count, bodyOf(h) + 4, 4);
      return count <= kMostPerCheckpoint && body >= 8 + count * sizeof(ATTCheckpointEntry);
    }
    case atxLOG_DUPLICATE:
      return body >= 4 + sizeof(LSN);
    case atxLOG_START:
    case atxLOG_PREPARE:
    case atxLOG_ROLLBACK_BEGIN:
    case atxLOG_ROLLBACK_END:
    case atxLOG_COMMIT:
      // Only a unit of work's own identity names a record of it.
      return h->Tranid.Kind == atmKIND_LOCAL || h->Tranid.Kind == atmKIND_XA;
    default:
      return false;
  }
}

// The unit of work the record names, made when the table has none: the
// replayed chain begins at this record.
xcsRC findOrMake(ATMPair pair, const ALRH* h, HSHMEMB* out) {
  SessionData* s = atmSessionData();
  xcsRC rc = attLookupTransaction(pair, &h->Tranid, out);
  if (rc == 0) {
    const ATXN* r = tran(*out);
    return (r->State & atxnENDED) ? badRecord(1, h, r, r->State) : 0;
  }
  if (rc == arcE_XAER_NOTA) {
    rc = attAllocateTransaction(pair, &h->Tranid, kReplayEntryLimit, out);
    if (rc == 0) {
      ATXN* r = tran(*out);
      r->FirstLSN = r->LastLSN = r->PendingLSN = h->RecordLsn;
      r->Reinstated = 1;
      r->State |= atxnHARDENED;
      rc = attAddTransaction(pair, *out);
      if (rc == 0) {
        setCode(s, 0);
        rc = attInsertTransaction(pair, r);
      }
    }
  }
  if (passSet(rc)) return rc;
  record(fn05::atmReplayLogRecord, 2, xecF_E_UNEXPECTED_RC, rc);
  return lrcE_UNEXPECTED_ERROR;
}

// Removes an ended unit of work from the table and frees it, each step
// recorded first.
xcsRC removeEnded(ATMPair pair, ATXN* r) {
  SessionData* s = atmSessionData();
  const HSHMEMB h = r->Self;
  s->Remembered = h;
  setCode(s, attON_CHAIN);
  xcsRC rc = attRemoveTransaction(pair, r);
  if (rc == 0) rc = attDeallocateTransaction(pair, h);
  if (rc == 0) setCode(s, 0);
  return rc;
}

// A unit of work a replayed record ended: gone at once, or kept as a
// zombie with only its soft logs and branch mutex freed.
xcsRC finishEnded(ATMPair pair, ATXN* r) {
  if (KeepZombies == 0) return removeEnded(pair, r);
  for (HSHMEMB& slot : r->SoftLog) {
    freeSoftLog(slot);
    slot = NULL_HSHMEMB;
  }
  if (!xcsIsNullHSHMEMB(r->BranchMutexBlock)) {
    xcsFreeMemBlock(tranSet(), r->BranchMutexBlock);
    r->BranchMutexBlock = NULL_HSHMEMB;
    r->BranchMutex = NULL_HMTX;
  }
  return 0;
}

// The record's effect on its unit of work, by type and state.
xcsRC apply(ATMPair pair, const ALRH* h, ATXN* r) {
  SessionData* s = atmSessionData();
  switch (h->Type) {
    case atxLOG_START:
      return stateOf(r) == atxnACTIVE ? 0 : badRecord(3, h, r, r->State);
    case atxLOG_PREPARE:
      if (stateOf(r) == atxnACTIVE) {
        setState(r, atxnPREPARED);
        return 0;
      }
      if (stateOf(r) == atxnPREPARED && (r->State & kDecisionFlags) == 0) return 0;
      return badRecord(4, h, r, r->State);
    case atxLOG_ROLLBACK_BEGIN:
      r->State &= ~kDecisionFlags;
      setState(r, atxnROLLING_BACK);
      return 0;
    case atxLOG_ROLLBACK_END:
      r->State |= atxnENDED;
      return finishEnded(pair, r);
    case atxLOG_COMMIT:
      if (stateOf(r) == atxnROLLING_BACK) return badRecord(5, h, r, r->State);
      r->State &= ~kDecisionFlags;
      setState(r, atxnCOMMITTING);
      r->State |= atxnENDED;
      return finishEnded(pair, r);
    case atxLOG_DUPLICATE: {
      LSN first{};
      memcpy(&first, bodyOf(h) + 4, sizeof first);
      // A soft log without logged changes wrote no image: its chain
      // begins at the duplicate record itself.
      r->FirstLSN = isNull(first) ? h->RecordLsn : first;
      r->LastLSN = r->PendingLSN = h->RecordLsn;
      s->RecFlags |= attSWAPPING;
      setCode(s, code(s) | attRESORTING);
      const xcsRC rc = attMoveTransaction(pair, r->Self);
      if (rc == 0) {
        setCode(s, 0);
        s->RecFlags &= ~attSWAPPING;
      }
      return rc;
    }
    default:
      return badRecord(6, h, r);
  }
}

}  // namespace

XCS_API xcsRC atmReplayBegin() {
  XTR_FUNCTION(fn05::atmReplayBegin);
  KeepZombies = 1;
  XTR_RETURN(0);
}

XCS_API xcsRC atmReplayLogRecord(KernelCallerContext* ctx, const void* logRecord) {
  XTR_FUNCTION(fn05::atmReplayLogRecord);
  const auto* h = static_cast<const ALRH*>(logRecord);
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) {
    record(fn05::atmReplayLogRecord, 0, xecSTOP_ALL, table.rc());
    XTR_RETURN(xecSTOP_ALL);
  }
  xcsRC rc = 0;
  SessionData* s = atmSessionData();
  const ATMPair pair = atmPair(ctx);
  if (compare(h->RecordLsn, s->HighLSN) > 0) s->HighLSN = h->RecordLsn;
  if (!wellFormed(h)) {
    rc = badRecord(7, h, nullptr, h->Length);
  } else if (h->Type == atxLOG_TABLE_CHECKPOINT) {
    rc = attReinstateTranTable(pair, bodyOf(h));
  } else {
    HSHMEMB t{};
    rc = findOrMake(pair, h, &t);
    if (rc == 0) rc = apply(pair, h, tran(t));
  }
  XTR_RETURN(table.release(rc));
}

XCS_API xcsRC atmReplayComplete(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmReplayComplete);
  KeepZombies = 0;
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) {
    record(fn05::atmReplayComplete, 0, xecSTOP_ALL, table.rc());
    XTR_RETURN(xecSTOP_ALL);
  }
  xcsRC rc = 0;
  const ATMPair pair = atmPair(ctx);
  ATTL* l = lists(atmSessionData());
  u32 end = 0;
  FNCLink link{};
  lcsFNCLinkFind(&l->Ordered, lcsFIND_FIRST, &end, &link);
  while (end == 0 && rc == 0) {
    const FNCLink current = link;
    lcsFNCLinkFind(&l->Ordered, lcsFIND_NEXT, &end, &link);
    const ATTS* c = cell(current);
    ATXN* r = c != nullptr ? tran(c->Tran) : nullptr;
    if (r != nullptr && (r->State & atxnENDED)) rc = removeEnded(pair, r);
  }
  XTR_RETURN(table.release(rc));
}
