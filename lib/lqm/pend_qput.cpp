// Calls of the message records and the put into work that is being written
// now in other units, with the least behaviour that lets a put on a queue
// without a recovery log complete; each goes when its owner's code lands.
//
// The image repair (aqhRecoverQueue) knows the steps a put takes: in state
// 1 it applies the operation record's flags to the new message and clears
// the pending link; in state 2 it takes a half-added message out of its
// chain, frees its table entry, group cell and space and restores the
// counters.  Any step of a get, a syncpoint action or a scratchpad update
// fails with a record.  aqhReleaseSpace frees every granule of every run.
// The queue log writers of a put fail with a record (a queue is logged
// only while the recovery log runs).
#include <cstring>

#include "aqh.h"

namespace {

constexpr u32 kRecSpace = 0x80, kRecMessage = 0x100, kRecInserted = 0x400, kRecSoftLog = 0x2000,
              kRecLogged = 0x4000, kRecSoftClear = 0x8000, kRecRegistered = 0x10000,
              kRecJoined = 0x20000, kRecSlot = 0x80000, kRecGroup = 0x200000;
constexpr u32 kOpBits = aqs::GotUncommitted | aqs::PutUncommitted | aqs::Linked |
                        aqs::BrowseLocked | aqs::Deferred;

void unlinkHalfAdded(aqipThread* ctx, AQHSPC* s) {
  AQSCCHAIN& chain = ctx->Ctl->Chains[s->Flags & aqs::Priority];
  if (AQHSPC* newer = s->Newer != 0 ? aqhSpace(ctx, s->Newer) : nullptr) newer->Older = s->Older;
  else chain.Newest = s->Older;
  if (AQHSPC* older = s->Older != 0 ? aqhSpace(ctx, s->Older) : nullptr) older->Newer = s->Newer;
  else chain.Oldest = s->Newer;
  if (chain.Hint == s->Index) chain.Hint = s->Older;
  s->Newer = s->Older = 0;
}

}  // namespace

xcsRC aqhRecoverQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqhRecoverQueue);
  AQLayerBlock* b = ctx->Block;
  AQSC* c = ctx->Ctl;
  u32& f = b->RecoveryFlags;
  xcsRC rc = 0;
  if (f & (kRecMessage | kRecSoftLog | kRecSoftClear | kRecJoined | kRecSlot))
    rc = aqNotBuilt(fn04::aqhRecoverQueue, ctx);
  if (rc == 0 && b->OperationState == aqsSTATE_COMMITTED) {
    f &= ~aqr::LinkPending;
    if (f & kRecSpace) {
      if (AQHSPC* s = aqhSpace(ctx, c->OpIndex)) s->Flags = (s->Flags & ~kOpBits) | c->OpFlags;
      f &= ~(kRecSpace | kRecInserted);
    }
  } else if (rc == 0 && b->OperationState == aqsSTATE_CHANGING) {
    if (f & aqr::LinkPending) rc = aqqRecoverQueue(ctx, entry);
    if (rc == 0 && (f & kRecSpace)) {
      AQHSPC* s = c->OpIndex != 0 ? aqhSpace(ctx, c->OpIndex) : nullptr;
      if (s != nullptr && (f & kRecInserted)) unlinkHalfAdded(ctx, s);
      f &= ~kRecInserted;
      if (s != nullptr) {
        AQHMTE* msg = nullptr;
        const bool cached = (s->Flags & (aqs::Cached | aqs::Head)) == (aqs::Cached | aqs::Head) &&
                            s->TableEntry <= aqhTable(ctx)->Highest;
        if (cached) msg = aqhTableEntry(ctx->MsgTable, s->TableEntry);
        if ((f & kRecGroup) && msg != nullptr) rc = aqhDeleteGroupCell(ctx, msg);
        if (rc == 0 && msg != nullptr) aqhFreeMsg(ctx, msg);
        if (rc == 0) rc = aqhReleaseSpace(ctx, entry, c->OpIndex);
      }
      if (rc == 0) f &= ~kRecSpace;
    }
    if (rc == 0 && (f & aqr::RestoreDepth)) {
      constexpr u32 kCounters[6] = {aqa::CurrentDepth, aqa::Uncommitted, aqa::AboveThreshold,
                                    aqa::Enqueued, aqa::Dequeued, aqa::HighDepth};
      for (u32 i = 0; i < 6; ++i)
        aqSetWord(aqEntryAttrs(entry), kCounters[i], static_cast<u32>(c->DepthCopy[i]));
      f &= ~aqr::RestoreDepth;
    }
  }
  if (rc != 0 && rc != lrcE_OBJECT_DAMAGED && rc != xecSTOP && rc != xecSTOP_ALL) {
    aqRecord(ctx, fn04::aqhRecoverQueue, 0, rc, xcsMakeInserts(rc));
    rc = lrcE_OBJECT_DAMAGED;
  }
  f &= ~(kRecSoftLog | kRecLogged | kRecSoftClear | kRecGroup);
  (void)kRecRegistered;
  XTR_RETURN(rc);
}

XCS_API xcsRC aqhReleaseSpace(aqipThread* ctx, LQH*, u32 index) {
  XTR_FUNCTION(fn04::aqhReleaseSpace);
  XIHT* thread = xihThreadBlock();
  const u32 end = aqhIndexEnd(ctx);
  for (u32 run = index, steps = 0; run != 0 && steps < end; ++steps) {
    AQHSPC* s = aqhSpace(ctx, run);
    if (s == nullptr) break;
    const u32 length = s->RunLength;
    for (u32 i = 0; i < length && run + i < end; ++i) {
      u8* map = nullptr;
      if (aqhIdxToPtrFn(thread, ctx, run + i, &map) == 0 && map != nullptr) *map = aqhMAP_FREE;
      ctx->SummaryMap[(run + i) >> 13] = 0;
    }
    s->RunLength = 0;
    run = s->NextRun;
  }
  XTR_RETURN(0);
}

xcsRC aqlLogPut(aqipThread* ctx, LQH*, AQHMTE*, u32, aqqPUTDESC*) {
  return aqNotBuilt(fn04::aqqWriteMsg, ctx);
}
xcsRC aqlLogPutPart(aqipThread* ctx, LQH*, AQHSPC*, const u8*, aqqPUTDESC*, u32, aqqPARTCURSOR*) {
  return aqNotBuilt(fn04::aqqWriteMsgData, ctx);
}
xcsRC aqlReservePutSpace(aqipThread* ctx, LQH*, AQHMTE*, u32) {
  return aqNotBuilt(fn04::aqqWriteMsgData, ctx);
}
xcsRC aqlLogMigration(aqipThread* ctx, LQH*, u32, u32, const void*, u32, const void*) {
  return aqNotBuilt(fn04::aqqMigrateMessage, ctx);
}
