// The outcome of a unit of work over its queues: the transaction manager's
// four entries into the queue layer for a unit of work's soft log.
//
// aqmSyncPoint applies prepare, commit or backout to every completed
// soft-log entry, one queue-operation bracket per run of entries on the
// same queue; aqmQueryActive says whether the unit of work still has a
// queue change waiting for its outcome, repairing on the way an operation
// a dead process left half done; aqmRebuildSoftLog and aqmRebuildSLImage
// rebuild an in-doubt unit of work's entries at restart from its queue log
// records and from soft-log image records.
//
// The outcome walk runs with every object entry of the unit of work locked
// by the transaction manager and takes no entry lock itself; the query and
// the media rebuild of the image rebuild hold one entry mutex at a time.
#include <csetjmp>
#include <cstdint>
#include <cstring>

#include "api.h"
#include "aql.h"
#include "aqm.h"
#include "aqmint.h"
#include "atm.h"
#include "xcsfault.h"

namespace {

constexpr u32 kPrepare = 3, kBackout = 5, kCommit = 4;

aqhSLE* entryAt(const ATXN* t, u32 i) {
  return t->CurrentSlot <= 1 ? aqmSoftLogAt(t, t->CurrentSlot, i) : nullptr;
}

bool sameQid(const QID& a, const QID& b) { return a.Hash == b.Hash && a.Uid == b.Uid; }

// lrcE_OBJECT_DAMAGED from one queue marks it damaged and lets the walk go
// on.
xcsRC absorbDamage(ThreadData* td, LQH* entry, xcsRC rc) {
  if (rc != lrcE_OBJECT_DAMAGED) return rc;
  aocMarkDamagedObject(td, entry);
  return 0;
}

// The queue the walk has taken: its entry and whether its file was open
// in this process before.
struct Current {
  LQH* Entry = nullptr;
  u32 WasOpen = 0;
};

// One run of completed entries on the current queue, inside its bracket,
// from position *at on in walk order (step +1 or -1 over count entries).
// *at is left at the first position the run did not take; *opened says
// whether the bracket was opened (and so completed).  The bracket's
// recovery point is this frame, live while the entries are applied.
xcsRC applyRun(aqipThread* ctx, ThreadData* td, const ATXN* t, u32 phase, Current* cur, int64_t* at,
               int64_t step, int64_t count, bool* opened) {
  LQH* entry = cur->Entry;
  xcsRC rc;
  sigjmp_buf jump;
  aqsInitContext(ctx, td, entry);
  AQS_START_QOP(rc, ctx, entry, jump);
  // A start that failed, or a signal inside the work (the object is then
  // marked damaged and detached), leaves no bracket to complete.
  if (rc != 0) {
    *opened = false;
    return rc;
  }
  *opened = true;
  rc = adhQueryOpen(td, &ctx->Block->FileAddress, &cur->WasOpen);
  const QID qid = aqEntryQid(entry);
  aqmConnArea* conn = ctx->Conn;
  for (; rc == 0 && *at >= 0 && *at < count; *at += step) {
    aqhSLE* e = (entryAt(t, static_cast<u32>(*at)));
    if (e == nullptr) {
      rc = lrcE_UNEXPECTED_ERROR;
      break;
    }
    if ((e->State & (aqhsl::Completed | aqhsl::Queue)) != (aqhsl::Completed | aqhsl::Queue))
      continue;
    const LQH* q = zslBlock<LQH>(e->Queue);
    if (q == nullptr || !sameQid(aqEntryQid(q), qid)) break;
    conn->LogRecordFlag = 0;
    memcpy(conn->EntryLSN, e->PreviousLSN, sizeof conn->EntryLSN);
    conn->UowState = 1;
    SoftLogEntry* raw = reinterpret_cast<SoftLogEntry*>(e);
    if (phase == kBackout && (ctx->Block->Flags & aqf::Destroyed) == 0)
      rc = absorbDamage(td, entry, aqhRollbackAction(ctx, entry, raw));
    if (rc == 0) rc = absorbDamage(td, entry, aqhSyncPointAction(ctx, entry, raw, phase));
  }
  return aqsCompleteQOp(ctx, entry, rc);
}

// Finishes the current queue after its bracket: the idle-release rule in a
// bracket of its own, damage marked, the file closed when the walk opened
// it.
xcsRC finish(aqipThread* ctx, ThreadData* td, Current* cur, xcsRC rc) {
  LQH* entry = cur->Entry;
  aqsInitContext(ctx, td, entry);
  rc = zutWorse(rc, aqmBracket(ctx, entry, [&] { return aqmIdleRelease(ctx, entry); }));
  rc = absorbDamage(td, entry, rc);
  if (cur->WasOpen == 0) rc = zutWorse(rc, aqmCloseQueue(td, entry));
  cur->Entry = nullptr;
  return rc;
}

// A record named for a rebuild must be the queue layer's, of this unit of
// work; else a record with it and arcE_BAD_PARAMETER.
xcsRC checkRecord(aqipThread* ctx, fn04::Row fn, const ALRH* r, const ATXN* t) {
  if (r->Owner == almOWNER_QUEUE && t != nullptr &&
      memcmp(&r->Tranid, &t->Tranid, sizeof r->Tranid) == 0)
    return 0;
  const u32 length = r->Length <= almMAX_RECORD ? r->Length : sizeof(ALRH);
  aqRecord(ctx, fn, 1, arcE_BAD_PARAMETER, xcsMakeInserts(r->Owner, r->Type), "LogRcd", r,
           length < sizeof(ALRH) ? sizeof(ALRH) : length);
  return arcE_BAD_PARAMETER;
}

// Steps 3 and 4 of a rebuild: the object accessed and its image loaded.
xcsRC accessAndLoad(ThreadData* td, LQH* entry) {
  const AQLayerBlock* b = aqEntryBlock(entry);
  xcsRC rc = 0;
  if ((b->Flags & aqf::Accessed) == 0) {
    rc = aqEntryObjType(entry) == aocTYPE_SCRATCHPAD ? aqmDoAccessScratchPad(td, entry)
                                                  : aqmDoAccessQueue(td, entry);
  }
  if (rc == 0 && (b->Flags & aqf::Image) == 0) {
    rc = (b->Flags & aqf::ScratchPad) ? aqmLoadScratchPad(td, entry) : aqmLoadQueue(td, entry);
  }
  return rc;
}

// An object that the image rebuild found damaged is rebuilt from its media
// image on a linear log, unless it holds uncommitted work.
xcsRC rebuildDamaged(ThreadData* td, LQH* entry, bool linear) {
  aocMarkDamagedObject(td, entry);
  const AQLayerBlock* b = aqEntryBlock(entry);
  const bool busy = (b->Flags & aqf::ScratchPad)
                        ? (b->Flags & aqf::SlotInUse) != 0
                        : aqmop::attr(entry, aqa::Uncommitted) != 0;
  if (busy || !linear) return lrcE_OBJECT_DAMAGED;
  const xcsRC locked = aocLockQHandle(td, entry);
  if (locked != 0) return zutWorse(lrcE_OBJECT_DAMAGED, locked);
  const xcsRC rc = apiRebuildObject(td, aqEntryHandle(entry), aqEntryObjType(entry));
  return zutWorse(rc, aocUnlockQHandle(td, entry));
}

}  // namespace

XCS_API xcsRC aqmSyncPoint(ThreadData* td, HSHMEMB transaction, u32 phase) {
  XTR_FUNCTION(fn04::aqmSyncPoint);
  constexpr fn04::Row fn = fn04::aqmSyncPoint;
  aqipThread ctx;
  aqsInitContext(&ctx, td, nullptr);
  aqmConnArea* conn = ctx.Conn;
  conn->Transaction = transaction;
  LSN last{};
  if (atmEnquireTranLastLSN(td, transaction, atmLAST_LSN_COMPLETE_OP | atmLAST_LSN_NO_MUTEX,
                            &last) == 0)
    memcpy(conn->LastLSN, &last, sizeof conn->LastLSN);
  xcsRC rc = aqmStarted(&ctx, fn);
  const ATXN* t = zslBlock<ATXN>(transaction);
  if (rc == 0 && t == nullptr) rc = lrcE_UNEXPECTED_ERROR;
  if (rc == 0) {
    const int64_t count = t->EntriesUsed;
    const bool rebuilt = t->Reinstated != 0;
    const bool backwards = (phase == kBackout && !rebuilt) || (phase == kCommit && rebuilt);
    const int64_t step = backwards ? -1 : 1;
    int64_t at = backwards ? count - 1 : 0;
    conn->DestroyInProgress = 1;
    Current cur;
    while (rc == 0 && at >= 0 && at < count) {
      aqhSLE* e = (entryAt(t, static_cast<u32>(at)));
      if (e == nullptr) {
        rc = lrcE_UNEXPECTED_ERROR;
        break;
      }
      // Only a completed change of the queue layer waits for the outcome.
      if ((e->State & (aqhsl::Completed | aqhsl::Queue)) != (aqhsl::Completed | aqhsl::Queue)) {
        at += step;
        continue;
      }
      cur.Entry = zslBlock<LQH>(e->Queue);
      if (cur.Entry == nullptr) {
        rc = lrcE_UNEXPECTED_ERROR;
        break;
      }
      XCS_FAULT("aqmSyncPoint.taken");  // a queue becomes current, before its bracket
      bool opened = false;
      rc = applyRun(&ctx, td, t, phase, &cur, &at, step, count, &opened);
      if (!opened) break;
      rc = finish(&ctx, td, &cur, rc);
    }
    conn->DestroyInProgress = 0;
  }
  conn->UowState = 0;
  conn->Transaction = NULL_HSHMEMB;
  if (rc != 0) {
    aqRecord(&ctx, fn, 0, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc, phase));
    rc = xecSTOP_ALL;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aqmQueryActive(ThreadData* td, HSHMEMB transaction) {
  XTR_FUNCTION(fn04::aqmQueryActive);
  const ATXN* t = zslBlock<ATXN>(transaction);
  if (t == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  xcsRC rc = 0;
  bool active = false;
  for (u32 i = 0; rc == 0 && !active && i < t->EntriesUsed; ++i) {
    const aqhSLE* e = (entryAt(t, i));
    if (e == nullptr) {
      rc = lrcE_UNEXPECTED_ERROR;
      break;
    }
    if ((e->State & aqhsl::InUse) == 0) continue;
    if (e->State & aqhsl::Completed) {
      active = true;
      break;
    }
    if ((e->State & aqhsl::Queue) == 0) continue;
    LQH* q = zslBlock<LQH>(e->Queue);
    if (q == nullptr) {
      rc = lrcE_UNEXPECTED_ERROR;
      break;
    }
    rc = aocLockQHandle(td, q);
    if (rc != 0) break;
    if (aqEntryBlock(q)->OperationState != aqsSTATE_IDLE) rc = aqmDoRecoverQueue(td, q);
    rc = zutWorse(rc, aocUnlockQHandle(td, q));
    if (rc == 0 && (e->State & aqhsl::Completed)) active = true;
  }
  XTR_RETURN(rc == 0 && active ? arcE_STILL_ACTIVE : rc);
}

XCS_API xcsRC aqmRebuildSoftLog(ThreadData* td, LQH* entry, HSHMEMB transaction,
                                const void* logRecord) {
  XTR_FUNCTION(fn04::aqmRebuildSoftLog);
  constexpr fn04::Row fn = fn04::aqmRebuildSoftLog;
  const ALRH* r = static_cast<const ALRH*>(logRecord);
  aqipThread ctx;
  // The record checked and the object accessed and loaded; the context is
  // built again for the control block and heap those steps may have made.
  const auto ready = [&] {
    xcsRC rc = checkRecord(&ctx, fn, r, zslBlock<ATXN>(transaction));
    if (rc == 0) rc = accessAndLoad(td, entry);
    if (rc != 0) return aqmAnswer{rc};
    aqsInitContext(&ctx, td, entry);
    return aqmAnswer{aqmGoOn};
  };
  XTR_RETURN(aqmOperation(&ctx, td, entry, fn, aqmEnd::Close, ready,
                          [&] { return aqhRebuildSoftLog(&ctx, entry, transaction, r); }));
}

XCS_API xcsRC aqmRebuildSLImage(ThreadData* td, HSHMEMB transaction, const void* logRecord) {
  XTR_FUNCTION(fn04::aqmRebuildSLImage);
  constexpr fn04::Row fn = fn04::aqmRebuildSLImage;
  const ALRH* r = static_cast<const ALRH*>(logRecord);
  aqipThread ctx;
  xcsRC rc = aqmBegin(&ctx, td, nullptr, fn);
  if (rc == 0) rc = checkRecord(&ctx, fn, r, zslBlock<ATXN>(transaction));
  if (rc != 0) XTR_RETURN(rc);
  // The entries must lie inside the record.
  const u8* body = reinterpret_cast<const u8*>(r) + sizeof(ALRH);
  const u32 length = r->Length;
  const u32 count = length >= sizeof(ALRH) + 8 ? aqWord(body, 4) : 0;
  if (length < sizeof(ALRH) + 8 || length > almMAX_RECORD || count > aqlLIST_MAX ||
      sizeof(ALRH) + 8 + count * sizeof(aqlSLIMAGE) > length) {
    aqRecord(&ctx, fn, 2, arcE_BAD_PARAMETER, xcsMakeInserts(length, count), "LogRcd", r,
             length >= sizeof(ALRH) && length <= almMAX_RECORD ? length : sizeof(ALRH));
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  const aqlSLIMAGE* images = reinterpret_cast<const aqlSLIMAGE*>(body + 8);
  const LSAB* sa = aqAnchor();
  const bool linear = sa != nullptr && (sa->DataLayerArea.StateFlags & asabSTATE_LINEAR_LOG) != 0;
  for (u32 k = count; rc == 0 && k-- > 0;) {
    const aqlSLIMAGE& image = images[k];
    LQH* entry = nullptr;
    rc = aotLocateEntryByQid(td, image.Qid[0], image.Qid[1], &entry, 0);
    bool retried = false;
    for (;;) {
      if ((rc == lrcE_OBJECT_DAMAGED || rc == arcW_OBJECT_WOUNDED) && entry != nullptr) {
        rc = rebuildDamaged(td, entry, linear);
        retried = true;
      } else if (rc == arcW_OBJECT_WOUNDED) {
        rc = lrcE_OBJECT_DAMAGED;
        retried = true;
      }
      if (rc == 0) {
        rc = accessAndLoad(td, entry);
        if (rc == 0) {
          aqsInitContext(&ctx, td, entry);
          rc = aqmBracket(&ctx, entry, [&] {
            return aqhRebuildSLImage(&ctx, entry, transaction, r, &image, k == 0 ? 1 : 0);
          });
          rc = aqmClosed(td, entry, rc);
        }
      }
      if (rc == lrcE_OBJECT_DAMAGED && !retried && entry != nullptr) continue;
      break;
    }
    if (!linear && rc == lrcE_OBJECT_DAMAGED) rc = 0;
  }
  XTR_RETURN(rc);
}
