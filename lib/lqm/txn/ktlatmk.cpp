// The transaction table's part of a checkpoint, and the reduction of the
// log head that the oldest live unit of work holds back.
//
// atmCheckpoint writes the table checkpoint records (owner 768, type 773)
// that let a restart rebuild the table from the checkpoint instead of from
// start records the log may no longer hold: every live unit of work whose
// start record lies at or before the begin-checkpoint record, with its
// state and the two ends of its chain, at most 91 to a record.
//
// atmReduceLogHead deals with one unit of work: a prepared one has its soft
// log copied forward into image records and a duplicate-soft-log record
// (776), so that its chain begins later; an active one is rolled back.
// Both work under the browse of the table, which holds the unit's data
// mutex between steps; the swap and the re-sort take the table mutex.
#include "aqm.h"
#include "atmint.h"

using namespace atmi;

namespace {

// The body of a table checkpoint record: version, count, then entries.
constexpr u32 kCheckpointVersion = 1;
constexpr u32 kMostPerRecord = 91;
constexpr u32 kBodyHead = 8;
static_assert(sizeof(ALRH) + kBodyHead + kMostPerRecord * sizeof(ATTCheckpointEntry) <=
              almMAX_RECORD);

// The records of one checkpoint, written from one private buffer.
class TableImage {
 public:
  xcsRC open() {
    const xcsRC rc = xcsGetMem(fn05::atmCheckpoint, almMAX_RECORD, 0, &buffer_);
    if (rc != 0) {
      buffer_ = nullptr;
      return mappedStorage(rc, fn05::atmCheckpoint, 1);
    }
    almSessionHeader(header(), almOWNER_TRANSACTION, atxLOG_TABLE_CHECKPOINT);
    const u32 version = kCheckpointVersion;
    memcpy(body(), &version, 4);
    return 0;
  }
  xcsRC close() {
    if (buffer_ == nullptr) return 0;
    const xcsRC rc = xcsFreeMem(fn05::component, buffer_);
    buffer_ = nullptr;
    return rc == 0 ? 0 : mapped(rc, fn05::atmCheckpoint, 2);
  }
  ~TableImage() { close(); }

  bool full() const { return count_ == kMostPerRecord; }
  void add(const ATXN* r) {
    ATTCheckpointEntry e{};
    e.Tranid = r->Tranid;
    e.State = r->State & atxnSTATE_MASK;
    e.EntryLimit = r->EntryLimit;
    e.First = r->FirstLSN;
    e.Last = (r->State & atxnPENDING_LSN) ? r->PendingLSN : r->LastLSN;
    memcpy(body() + kBodyHead + count_ * sizeof e, &e, sizeof e);
    ++count_;
  }
  // Writes what it holds (even nothing) as one record and starts again.
  xcsRC write(KernelCallerContext* ctx) {
    memcpy(body() + 4, &count_, 4);
    const void* parts[] = {body()};
    const u32 lengths[] = {kBodyHead + count_ * static_cast<u32>(sizeof(ATTCheckpointEntry))};
    const xcsRC rc = almLogIt(ctx, header(), 0, 1, parts, lengths, 0, NULL_HQC, &last_);
    count_ = 0;
    if (rc == 0 || rc == arcE_LOGGING_ERROR || passSet(rc)) return rc;
    record(fn05::atmCheckpoint, 3, xecF_E_UNEXPECTED_RC, rc);
    return lrcE_UNEXPECTED_ERROR;
  }
  const LSN& last() const { return last_; }

 private:
  ALRH* header() { return static_cast<ALRH*>(buffer_); }
  u8* body() { return static_cast<u8*>(buffer_) + sizeof(ALRH); }

  void* buffer_ = nullptr;
  u32 count_ = 0;
  LSN last_{};
};

// The connection's own XA interface, opened for one call when it is not
// open already, and closed again at the end of it.
class OwnInterface {
 public:
  explicit OwnInterface(ATMPair pair) : pair_(pair) {}
  xcsRC open() {
    if (pair_.Thread->XAWord & atmXA_OPEN) return 0;
    const xcsRC rc = atxOpen(pair_, "", pair_.Thread->Rmid);
    opened_ = rc == 0;
    return rc;
  }
  xcsRC close() {
    if (!opened_) return 0;
    opened_ = false;
    return atxClose(pair_, "", pair_.Thread->Rmid);
  }

 private:
  ATMPair pair_;
  bool opened_ = false;
};

// An active unit of work rolled back to free the log head is re-sorted by
// its first LSN under the table mutex, if it is still in the table.
xcsRC resortRolledBack(KernelCallerContext* ctx, const TranNum& number) {
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) return table.rc();
  SessionData* s = atmSessionData();
  const ATMPair pair = atmPair(ctx);
  HSHMEMB h{};
  xcsRC rc = attLookupTranNum(pair, &number, &h);
  if (rc == arcE_XAER_NOTA) {
    rc = 0;
  } else if (rc == 0) {
    xcsGuard<atmDataLock> data(ctx, h);
    rc = data.rc();
    if (rc == 0) {
      s->RecFlags |= attSWAPPING;
      setCode(s, attRESORTING);
      rc = attMoveTransaction(pair, h);
      rc = zutWorse(rc, data.release());
      setCode(s, 0);
      s->RecFlags &= ~attSWAPPING;
    }
  }
  return table.release(rc);
}

// Step 4 of a reduction, with the unit's data mutex held by the browse:
// what is to be done once the browse has ended.
enum class After { Nothing, Swap, Resort };

xcsRC reduceOne(ATMPair pair, ATXN* r, const LSN& target, TranNum* number, After* after) {
  KernelCallerContext* ctx = pair.Ctx;
  const HSHMEMB h = r->Self;
  *number = r->OriginalNumber;
  if (r->State & atxnPREPARED) {
    xcsRC rc = attDuplicateSoftLog(pair, h);
    LSN first{}, last{};
    if (rc == 0) rc = aqmSoftLogImage(ctx, h, &first, &last);
    LSN at = last;
    if (rc == 0) rc = atxLogDuplicateSoftLog(pair, h, &first, &at);
    if (rc != 0) {
      attReleaseSoftLog(pair, h);
      return rc;
    }
    // A soft log with no logged change writes no image: the duplicate
    // record itself is where the chain begins now (replay reads a null
    // body LSN the same way).
    if (isNull(first)) r->Progress.Dup.NewFirst = at;
    r->Progress.Action = atxrDUPLICATION;
    *after = After::Swap;
    return 0;
  }
  if (r->State & atxnACTIVE) {
    r->State |= atxnROLLBACK_ONLY | atxnREDUCING;
    *after = After::Resort;
    return atxRollback(pair, h, pair.Thread->Rmid, 0, 0);
  }
  record(fn05::atmReduceLogHead, 1, xecSTOP_ALL, r->State, 0, "LSN", &target, sizeof target,
         "TCB", r, sizeof *r);
  return xecSTOP_ALL;
}

// Ends the browse this thread holds; its result.
xcsRC endBrowse(KernelCallerContext* ctx) {
  ATXN* none = nullptr;
  return attBrowse(ctx, attBROWSE_END, nullptr, nullptr, &none);
}

// Both services work on the table: without it (the layer not started)
// there is nothing they could stand for.
bool haveTable(fn05::Row fn) {
  const SessionData* s = atmSessionData();
  if (s != nullptr && !xcsIsNullHSHMEMB(s->ListBlock)) return true;
  record(fn, 0, lrcE_UNEXPECTED_ERROR);
  return false;
}

}  // namespace

XCS_API xcsRC atmCheckpoint(KernelCallerContext* ctx, LSN* oldest, LSN limit) {
  XTR_FUNCTION(fn05::atmCheckpoint);
  if (!haveTable(fn05::atmCheckpoint)) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  TableImage image;
  xcsRC rc = image.open();
  if (rc != 0) XTR_RETURN(rc);
  bool live = false;
  ATXN* r = nullptr;
  rc = attBrowse(ctx, attBROWSE_START, nullptr, &limit, &r);
  while (rc == 0) {
    if (r->State & atxnTAKEN_OVER) {
      rc = atmRecoverTransaction(ctx, r);
      if (rc != 0) break;
    }
    if ((r->State & atxnENDED) == 0) {
      if (!live) *oldest = r->FirstLSN;
      live = true;
      image.add(r);
      if (image.full()) rc = image.write(ctx);
      if (rc != 0) break;
    }
    rc = attBrowse(ctx, 0, nullptr, &limit, &r);
  }
  if (rc == arcW_END_OF_LIST) {
    rc = image.write(ctx);
  } else {
    // A failure part way ends the browse it leaves open.
    endBrowse(ctx);
  }
  if (rc == 0 && !live) {
    xcsGuard<atmTableLock> table(ctx);
    rc = table.rc();
    if (rc == 0) {
      SessionData* s = atmSessionData();
      if (compare(s->HighLSN, image.last()) < 0) s->HighLSN = image.last();
      *oldest = s->HighLSN;
      rc = table.release();
    }
  }
  XTR_RETURN(zutWorse(rc, image.close()));
}

XCS_API xcsRC atmReduceLogHead(KernelCallerContext* ctx, LSN target) {
  XTR_FUNCTION(fn05::atmReduceLogHead);
  if (!haveTable(fn05::atmReduceLogHead)) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  const ATMPair pair = atmPair(ctx);
  OwnInterface own(pair);
  xcsRC rc = own.open();
  if (rc == 0) {
    ATXN* r = nullptr;
    rc = attBrowse(ctx, attBROWSE_START, nullptr, nullptr, &r);
    if (rc == 0) {
      After after = After::Nothing;
      TranNum number{};
      if (compare(r->FirstLSN, target) < 0) rc = reduceOne(pair, r, target, &number, &after);
      rc = zutWorse(rc, endBrowse(ctx));
      if (rc == 0 && after == After::Swap) rc = attSwapSoftLog(ctx, &number);
      if (rc == 0 && after == After::Resort) rc = resortRolledBack(ctx, number);
    } else if (rc != arcW_END_OF_LIST) {
      endBrowse(ctx);
    }
    if (rc == arcW_END_OF_LIST) rc = 0;
    rc = zutWorse(rc, own.close());
  }
  static_cast<void>(atmSetOldestTranLSN(ctx, nullptr));
  XTR_RETURN(mapped(rc, fn05::atmReduceLogHead, 2));
}
