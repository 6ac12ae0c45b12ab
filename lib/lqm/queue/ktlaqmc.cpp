// The queue operations layer's entry points for the catalogue checkpoint,
// the queue manager's shutdown, media images and the transaction
// manager's soft-log images: one object at a time, with its entry held by
// the caller (the soft-log image run takes no queue lock: it only reads
// the QIDs of the entries its soft log names).
#include <cstring>

#include "aqm.h"
#include "aqmint.h"
#include "aqh.h"

namespace {

constexpr u32 kSlotImage = 2052, kScratchPadImage = 2716;
constexpr u32 kChainTable = aqqPRIORITIES * sizeof(AQQLINK);  // 80 bytes at 36

using aqmop::attr;
using aqmop::has;

}  // namespace

XCS_API xcsRC aqmCheckPointQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmCheckPointQueue);
  aqipThread ctx;
  XTR_RETURN(aqmOperation(&ctx, td, entry, fn04::aqmCheckPointQueue, aqmEnd::Close, [&] {
    xcsRC r = has(ctx, aqf::DeferredRecords) ? aqqCopyDeferred(&ctx, entry) : 0;
    if (r == 0) r = aqpCheckPointQ(&ctx, entry, 0);
    if (r == 0 && has(ctx, aqf::UnwrittenBuffer | aqf::Rechain)) {
      r = aqhUnloadQueue(&ctx, entry);
      if (has(ctx, aqf::UnwrittenBuffer | aqf::Rechain)) ctx.Block->Flags |= aqf::Dirty;
    }
    return r;
  }));
}

XCS_API xcsRC aqmTruncateQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmTruncateQueue);
  aqipThread ctx;
  const auto ready = [&] { return has(ctx, aqf::DeferredRecords) ? aqmAnswer{0} : aqmGoOn; };
  XTR_RETURN(aqmOperation(&ctx, td, entry, fn04::aqmTruncateQueue, aqmEnd::Close, ready, [&] {
    xcsRC r = 0;
    if (attr(entry, aqa::CurrentDepth) != 0) {
      AQQLINK none[aqqPRIORITIES];
      memset(none, 0xFF, sizeof none);
      for (AQSCCHAIN& c : ctx.Ctl->Chains) c.FileHead = c.FileHead2 = aqqLINK_NONE;
      r = aqpWriteData(&ctx, entry, aqpFILE, none, aqqCHAIN_OFFSET, kChainTable);
    }
    return r == 0 ? aqpResizeQueue(&ctx, entry, aqqHEADER_LEN) : r;
  }));
}

XCS_API xcsRC aqmShutdownQueue(ThreadData* td, LQH* entry, u32 kind) {
  XTR_FUNCTION(fn04::aqmShutdownQueue);
  const bool forced = kind == 1;
  aqipThread ctx;
  XTR_RETURN(aqmOperation(&ctx, td, entry, fn04::aqmShutdownQueue, aqmEnd::Close, [&] {
    // A shutdown that is not forced leaves a queue with messages of
    // unresolved units of work (or a scratchpad with a slot in use) as it
    // is: recounting, compacting or reusing its file beside them would
    // overwrite what their outcome still needs.
    if (!forced &&
        (((aqEntryObjType(entry) & aocTYPE_ANY_QUEUE) && attr(entry, aqa::Uncommitted) != 0) ||
         has(ctx, aqf::SlotInUse)))
      return lrcE_Q_NOT_EMPTY;
    xcsRC r = 0;
    if (has(ctx, aqf::Local)) {
      const u32 pooled = entry->Detail.Flags & (aocFLAG_TEMPORARY | aocFLAG_REUSABLE);
      if (pooled == 0) {
        r = aqhReCalculateDepth(&ctx, entry, 1);
        if (r == 0 && has(ctx, aqf::DeferredRecords)) r = aqqFlushDeferred(&ctx, entry);
        if (r == 0) r = aqhCompactQueue(&ctx, entry, 1);
      } else if (has(ctx, aqf::Heap)) {
        r = aqqReuseQueue(&ctx, entry);
      }
    }
    if (has(ctx, aqf::ScratchPad)) {
      if (has(ctx, aqf::DeferredRecords)) r = aqqFlushDeferred(&ctx, entry);
    } else if (r == 0) {
      r = aqhTruncateQueue(&ctx, entry);
    }
    if (r == 0) r = aqhShutdownQueue(&ctx, entry);
    if (r == 0 || forced) r = zutWorse(r, aqsReleaseQCtl(&ctx, entry));
    return r;
  }));
}

XCS_API xcsRC aqmImageSize(ThreadData* td, LQH* entry, u32* size) {
  XTR_FUNCTION(fn04::aqmImageSize);
  const u32 type = aqEntryObjType(entry);
  bool loadedHere = false;
  aqipThread ctx;
  // A queue or scratchpad with no image is loaded for the size, and its
  // heap released again inside the bracket.
  const auto ready = [&] {
    if (has(ctx, aqf::Image) || (type != aocTYPE_LOCAL_QUEUE && type != aocTYPE_SCRATCHPAD))
      return aqmAnswer{aqmGoOn};
    const xcsRC rc =
        type == aocTYPE_LOCAL_QUEUE ? aqmLoadQueue(td, entry) : aqmLoadScratchPad(td, entry);
    loadedHere = true;
    if (rc != 0) return aqmAnswer{rc};
    ctx.Block->Flags |= aqf::Rechain;
    return aqmAnswer{aqmGoOn};
  };
  XTR_RETURN(aqmOperation(&ctx, td, entry, fn04::aqmImageSize, aqmEnd::Close, ready, [&] {
    xcsRC r = 0;
    if (type == aocTYPE_LOCAL_QUEUE) {
      r = aqhCompactQueue(&ctx, entry, 0);
      if (r == 0 && has(ctx, aqf::DeferredRecords)) {
        r = aqqResetQDepth(&ctx, entry, -1);
        if (r == 0) r = aqqFlushDeferred(&ctx, entry);
      }
      if (r == 0)
        r = aqhImageSize(&ctx, entry, aqhSIZE_FILE_RANGE | aqhSIZE_PERSISTENT_ONLY, size);
    } else if (type == aocTYPE_SCRATCHPAD) {
      if (has(ctx, aqf::DeferredRecords)) r = aqqFlushDeferred(&ctx, entry);
      *size = (aqEntrySlotCount(entry) - 1) * kSlotImage + kScratchPadImage;
    } else {
      *size = aqqHEADER_LEN;
    }
    if (r == 0 && loadedHere) r = aqsReleaseQHeap(&ctx, entry);
    return r;
  }));
}

XCS_API xcsRC aqmSoftLogImage(ThreadData* td, HSHMEMB transaction, LSN* first, LSN* last) {
  XTR_FUNCTION(fn04::aqmSoftLogImage);
  aqipThread ctx;
  aqsInitContext(&ctx, td, nullptr);
  const xcsRC rc = aqmStarted(&ctx, fn04::aqmSoftLogImage);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(aqhCreateSLImage(&ctx, transaction, first, last));
}
