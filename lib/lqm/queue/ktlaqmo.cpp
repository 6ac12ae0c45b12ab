// The queue operations layer: the one door into the queue layer.  Each
// entry point checks that the layer is started and that the object is in
// the state the operation needs, builds the operation's context and runs
// the lower steps inside the queue-operation bracket, so that an operation
// cut short by a dying process is repaired by the next one on the queue.
//
// The flags of the queue-layer block are read and written here with plain
// loads and stores: every per-object entry point runs with the object
// entry's mutex held by its caller.  The checkpoint, shutdown and image
// entry points are in ktlaqmc.
#include <cstring>
#include <initializer_list>

#include "alm.h"
#include "aqm.h"
#include "aqmint.h"
#include "aqh.h"

namespace {

// These are two of the DefinitionType values tested below; aqmIdleRelease also tests the value 2,
// which has no name here.
constexpr u32 kDefTypePredefined = 1, kDefTypeTemporary = 3;
// The least header a put accepts. Header bytes past it count as message data: a header of 600
// bytes gives 60 bytes of data ahead of the caller's parts.
constexpr u32 kHeaderMin = aqhKERNEL_PREFIX + vkmd::Length;  // 540
constexpr u32 kDefaultPersistence = 136, kMaxDepth = 268;  // attribute words

using aqmop::attr;
using aqmop::has;

// The check of an entry that needs the object accessed: it accesses it
// first, and a refused access is the entry's code.
aqmAnswer accessedFirst(const aqipThread& ctx, ThreadData* td, LQH* entry,
                        xcsRC (*accessObject)(ThreadData*, LQH*)) {
  // The accessObject passed in is a whole entry point with a context of its own. It sets its marks
  // in the entry's block, so the operation that asked can go on with the object accessed.
  if (has(ctx, aqf::Accessed)) return aqmGoOn;
  const xcsRC rc = accessObject(td, entry);
  return rc != 0 ? aqmAnswer{rc} : aqmGoOn;
}

// The check of an entry on a local queue only.
aqmAnswer localOnly(const aqipThread& ctx) {
  // Unlike accessedFirst, this accesses nothing. The Local mark must already be set, and access()
  // sets it just for a queue whose QType is local.
  return has(ctx, aqf::Local) ? aqmGoOn : aqmAnswer{arcE_BAD_PARAMETER};
}

}  // namespace

// ---------------------------------------------------------------------------
// What every entry point shares (aqmint.h).
// ---------------------------------------------------------------------------

xcsRC aqmClosed(ThreadData* td, LQH* entry, xcsRC rc) {
  // The close runs whatever rc holds, and zutWorse makes one code of the two, so a failed
  // operation still has its file closed.
  return zutWorse(rc, aqmCloseQueue(td, entry));
}

// Null means that the slot's handle leads to no soft-log block. Neither slot nor i is checked
// against a bound here, so the caller must keep both in range.
aqhSLE* aqmSoftLogAt(const ATXN* r, u32 slot, u32 i) {
  const ATXP* h = zslBlock<ATXP>(r->SoftLog[slot]);
  return h == nullptr ? nullptr : reinterpret_cast<aqhSLE*>(atmSoftLogEntry(h, i));
}

// Two things must hold: this process has the global heap bound, and this connection's area is in
// State 1, which aqmInitConnArea sets. A thread that has not been through aqmStartup or
// aqmInitialise fails the second test even when the heap is there.
xcsRC aqmStarted(aqipThread* ctx, fn04::Row fn) {
  if (aqipGData != nullptr && ctx->Conn->State == 1) return 0;
  aqRecord(ctx, fn, 0, arcE_NOT_STARTED, xcsMakeInserts());
  return arcE_NOT_STARTED;
}

// State is 0 while the fields are reset and becomes 1 last, since aqmStarted takes 1 to mean that
// the area can be used. LogSpace is not touched: aqmInitialise fills it and aqmTerminate gives it
// back.
void aqmInitConnArea(aqipThread* ctx) {
  aqmConnArea* a = ctx->Conn;
  a->State = 0;
  aqmNullLSN(a->LastLSN);
  aqmNullLSN(a->EntryLSN);
  a->Connected = NULL_HSHMEMB;
  a->State = 1;
}

// The null LSN is the session's no-transaction LSN, not zeros; the zero pair serves just until
// there is an anchor to copy from. The 8 bytes copied fill both words.
void aqmNullLSN(u32 lsn[2]) {
  const LSAB* sa = aqAnchor();
  if (sa != nullptr) {
    memcpy(lsn, sa->DataLayerArea.NoTranLSN, 8);
  } else {
    lsn[0] = lsn[1] = 0;
  }
}

// Without an anchor the answer is false, so callers need no anchor test of their own.
bool aqmLogStarted() {
  const LSAB* sa = aqAnchor();
  return sa != nullptr && (sa->DataLayerArea.StateFlags & asabSTATE_LOG_STARTED) != 0;
}

// Gives up an idle object's image, at once or through the next checkpoint. It returns 0 and
// changes nothing while the image is still needed: the object in use, a scratchpad open or with a
// slot in use, or a queue with uncommitted messages. The caller must clear InUse first, as unload
// does.
xcsRC aqmIdleRelease(aqipThread* ctx, LQH* e) {
  AQLayerBlock* b = ctx->Block;
  if (b->Flags & (aqf::InUse | aqf::Destroyed)) return 0;
  if (b->Flags & aqf::ScratchPad) {
    if (e->LiveQ.OpenCount != 0 || (b->Flags & aqf::SlotInUse) != 0) return 0;
  } else if (attr(e, aqa::Uncommitted) != 0) {
    return 0;
  }
  // The marks are set before the way is chosen. If the image is not unloaded here, UnwrittenBuffer
  // is what makes aqmCheckPointQueue unload it later; load() clears the mark when the queue is
  // taken into use again before that.
  b->Flags |= aqf::Dirty | aqf::UnwrittenBuffer;
  const u32 defType = attr(e, aqa::DefinitionType);
  // Queues of definition type 2 or 3 are unloaded at once, provided aocCheckGhostPool answers 0. A
  // predefined queue or a scratchpad keeps its image for the checkpoint, so a reopening soon after
  // finds it still there.
  if ((b->Flags & aqf::ScratchPad) == 0 && (defType == 2 || defType == kDefTypeTemporary) &&
      aocCheckGhostPool(e) == 0)
    return aqhUnloadQueue(ctx, e);
  // The checkpoint comes sooner; without a running log there is none.
  if (!aqmLogStarted()) return 0;
  return almAdjustCheckPoint(ctx->Caller, static_cast<u32>(aqTuning(aqtune::LogRecsPerUnloadPhase1)));
}

// ---------------------------------------------------------------------------
// The layer's life.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqmStartup(ThreadData* td) {
  // Makes the global heap, where aqmInitialise binds to one that exists. The test for a second
  // start looks at this process's own pointer, and the connection area is opened for use only once
  // the heap has been made.
  XTR_FUNCTION(fn04::aqmStartup);
  aqipThread ctx;
  aqsInitContext(&ctx, td, nullptr);
  if (aqipGData != nullptr) {
    aqRecord(&ctx, fn04::aqmStartup, 0, arcE_ALREADY_STARTED, xcsMakeInserts());
    XTR_RETURN(arcE_ALREADY_STARTED);
  }
  const LSAB* sa = aqAnchor();
  if (sa == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  const xcsRC rc = aqsInitGlobalHeap(&ctx, sa->DataLayerArea.QueueSet, 0, 9);
  if (rc == 0) aqmInitConnArea(&ctx);
  XTR_RETURN(rc);
}

XCS_API xcsRC aqmShutdown(ThreadData* td, u32) {
  XTR_FUNCTION(fn04::aqmShutdown);
  aqipThread ctx;
  aqsInitContext(&ctx, td, nullptr);
  if (aqipGData == nullptr) {
    aqRecord(&ctx, fn04::aqmShutdown, 0, arcE_NOT_STARTED, xcsMakeInserts());
    ctx.Conn->State = 0;
    XTR_RETURN(arcE_NOT_STARTED);
  }
  // The reset drops the connected-queue handle and the last LSN from the connection area before
  // the heap is released.
  aqmInitConnArea(&ctx);
  XTR_RETURN(aqsReleaseGlobalHeap(&ctx));
}

namespace {

// A process reaches the global queue heap through aqipGData, bound from the
// session area's handle whenever one of its threads starts the layer: the
// heap may have been made by another process, or made again since.
void bindGlobalHeap() {
  // With an anchor the old pointer is always replaced, by null when the handle leads to no block
  // or the block lacks the eye-catcher; aqmInitialise then reports the layer as not started.
  // Without an anchor the pointer stays as it was.
  const LSAB* sa = aqAnchor();
  if (sa == nullptr) return;
  AQMG* g = zslBlock<AQMG>(sa->DataLayerArea.QueueLayerBlock);
  aqipGData = g != nullptr && memcmp(g->EyeCatcher, "AQMG", 4) == 0 ? g : nullptr;
}

}  // namespace

XCS_API xcsRC aqmInitialise(ThreadData* td) {
  XTR_FUNCTION(fn04::aqmInitialise);
  aqipThread ctx;
  aqsInitContext(&ctx, td, nullptr);
  bindGlobalHeap();
  if (aqipGData == nullptr) {
    aqRecord(&ctx, fn04::aqmInitialise, 0, arcE_NOT_STARTED, xcsMakeInserts());
    ctx.Conn->State = 0;
    XTR_RETURN(arcE_NOT_STARTED);
  }
  aqmInitConnArea(&ctx);
  // A thread gets its own log space handle, which the put's log writers pass with their records.
  // Without a running log there is nothing to reserve from, and the thread is initialised all the
  // same.
  if (!aqmLogStarted()) XTR_RETURN(0);
  XTR_RETURN(almAllocateSpaceHdl(td, &ctx.Conn->LogSpace));
}

XCS_API xcsRC aqmTerminate(ThreadData* td) {
  XTR_FUNCTION(fn04::aqmTerminate);
  aqipThread ctx;
  aqsInitContext(&ctx, td, nullptr);
  const xcsRC rc = aqsDetachQueue(&ctx, zslBlock<LQH>(ctx.Conn->Connected));
  // The log space handle is given back only after the detach has succeeded; when the detach fails,
  // the area keeps the handle.
  if (rc == 0 && aqmLogStarted() && !xcsIsNullHQC(ctx.Conn->LogSpace)) {
    const HQC space = ctx.Conn->LogSpace;
    // The field is cleared before the release, so that the connection area never names a handle
    // already given back.
    ctx.Conn->LogSpace = NULL_HQC;
    almReleaseSpaceHdl(td, space);
  }
  // State goes to 0 even after a failed detach, and from then on aqmStarted refuses this
  // connection.
  ctx.Conn->State = 0;
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Files and control blocks.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqmCloseQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmCloseQueue);
  aqipThread ctx;
  aqsInitContext(&ctx, td, entry);
  xcsRC rc = aqpClose(&ctx, entry);
  // What is detached is the queue that the connection area names as connected, which need not be
  // the entry being closed.
  rc = zutWorse(rc, aqsDetachQueue(&ctx, zslBlock<LQH>(ctx.Conn->Connected)));
  // Callers see just the codes listed here. Any other code is recorded with its value and turned
  // into lrcE_UNEXPECTED_ERROR, so a new code from the lower steps must be added to the list to
  // get through.
  switch (rc) {
    case 0: case lrcE_OBJECT_DAMAGED: case xecSTOP: case xecSTOP_ALL:
    case lrcE_STORAGE_NOT_AVAILABLE: case lrcE_RESOURCE_PROBLEM: case lrcE_UNEXPECTED_ERROR:
      XTR_RETURN(rc);
    default:
      aqRecord(&ctx, fn04::aqmCloseQueue, 0, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc));
      XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
}

namespace {

// Create: the caller owns the file; no bracket and no close.
xcsRC create(ThreadData* td, LQH* entry, const void* attributes, const ADHA* file, u32 flags,
             fn04::Row fn, bool scratchPad) {
  aqipThread ctx;
  const xcsRC rc = aqmBegin(&ctx, td, entry, fn);
  if (rc != 0) return rc;
  // The file address and the Logging mark go into the block before the create step runs, because
  // that step already works on the file. A null file keeps the address the block holds.
  if (file != nullptr) ctx.Block->FileAddress = *file;
  if (aqmLogStarted()) ctx.Block->Flags |= aqf::Logging;
  u8* a = static_cast<u8*>(const_cast<void*>(attributes));
  return scratchPad ? aqqCreateScratchPad(&ctx, entry, a, flags)
                    : aqqCreateQueue(&ctx, entry, a, flags);
}

}  // namespace

XCS_API xcsRC aqmCreateQueue(ThreadData* td, LQH* entry, const void* attributes,
                             const ADHA* file, u32 flags) {
  XTR_FUNCTION(fn04::aqmCreateQueue);
  XTR_RETURN(create(td, entry, attributes, file, flags, fn04::aqmCreateQueue, false));
}

XCS_API xcsRC aqmCreateScratchPad(ThreadData* td, LQH* entry, const void* attributes,
                                  const ADHA* file, u32 flags) {
  XTR_FUNCTION(fn04::aqmCreateScratchPad);
  XTR_RETURN(create(td, entry, attributes, file, flags, fn04::aqmCreateScratchPad, true));
}

namespace {

// Access: the control block built from the file, the marks set after; the
// control block freed again when the file cannot be read.
xcsRC access(ThreadData* td, LQH* entry, fn04::Row fn, bool scratchPad) {
  aqipThread ctx;
  // An object already accessed answers 0 here and its control block is not built a second time.
  const auto ready = [&] { return has(ctx, aqf::Accessed) ? aqmAnswer{0} : aqmGoOn; };
  return aqmOperation(&ctx, td, entry, fn, aqmEnd::Close, ready, [&] {
    xcsRC r = aqsInitQCtl(&ctx, entry);
    if (r == 0) r = scratchPad ? aqqAccessScratchPad(&ctx, entry) : aqqAccessQueue(&ctx, entry);
    if (r != 0) {
      // The release's own code is dropped: the caller is told why the access failed, not how the
      // clean-up went.
      aqsReleaseQCtl(&ctx, entry);
      return r;
    }
    // The marks are gathered first and stored together after the last step that can fail. Other
    // entry points take Accessed to mean that a control block stands, so a failed access must
    // leave none of them set.
    u32 marks = aqf::Accessed | (aqmLogStarted() ? aqf::Logging : 0);
    if (scratchPad) {
      marks |= aqf::ScratchPad | aqf::Predefined;
    } else {
      marks |= aqf::NoAttach | aqf::SharedSet;
      // For a local queue the definition type decides the rest: type 1 gets Local, Recoverable and
      // Predefined, type 2 gets Local and Recoverable, type 3 gets Local alone. Any other QType
      // gets none of the three.
      if (attr(entry, aqa::QType) == aqqQTYPE_LOCAL) {
        const u32 defType = attr(entry, aqa::DefinitionType);
        marks |= aqf::Local;
        if (defType != kDefTypeTemporary) marks |= aqf::Recoverable;
        if (defType == kDefTypePredefined) marks |= aqf::Predefined;
      }
    }
    ctx.Block->Flags |= marks;
    return r;
  });
}

}  // namespace

XCS_API xcsRC aqmDoAccessQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmDoAccessQueue);
  XTR_RETURN(access(td, entry, fn04::aqmDoAccessQueue, false));
}

XCS_API xcsRC aqmDoAccessScratchPad(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmDoAccessScratchPad);
  XTR_RETURN(access(td, entry, fn04::aqmDoAccessScratchPad, true));
}

XCS_API xcsRC aqmUpdateQAttrs(ThreadData* td, LQH* entry, const void* attributes) {
  XTR_FUNCTION(fn04::aqmUpdateQAttrs);
  aqipThread ctx;
  XTR_RETURN(aqmOperation(
      &ctx, td, entry, fn04::aqmUpdateQAttrs, aqmEnd::Close,
      [&] { return accessedFirst(ctx, td, entry, aqmDoAccessQueue); },
      [&] { return aqqUpdateQAttrs(&ctx, entry, static_cast<const u8*>(attributes)); }));
}

XCS_API xcsRC aqmReuseQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmReuseQueue);
  aqipThread ctx;
  XTR_RETURN(aqmOperation(&ctx, td, entry, fn04::aqmReuseQueue, aqmEnd::Close, [&] {
    // The sizes are those of the date and time attributes, 12 and 8 bytes, copied whole and
    // without a terminator.
    char date[12], time[8];
    const xcsRC r = xcsQueryDateTime(xcsDATETIME_LOCAL, date, time);
    if (r != 0) {
      aqRecord(&ctx, fn04::aqmReuseQueue, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(r));
      return lrcE_UNEXPECTED_ERROR;
    }
    u8* a = aqEntryAttrs(entry);
    // The reused queue counts as newly made, so its creation and alteration stamps take the same
    // moment.
    for (const u32 at : {aqa::CreationDate, aqa::AlterationDate}) memcpy(a + at, date, 12);
    for (const u32 at : {aqa::CreationTime, aqa::AlterationTime}) memcpy(a + at, time, 8);
    // A temporary queue that is already empty needs nothing more than the new stamps; its file is
    // left alone. Any other queue has its file reused.
    if (attr(entry, aqa::DefinitionType) != kDefTypeTemporary ||
        attr(entry, aqa::CurrentDepth) != 0)
      return aqqReuseQueue(&ctx, entry);
    return xcsRC{0};
  }));
}

namespace {

// Destroy: the destroy-in-progress word set over the bracket and the close
// (the bracket's start lets a damaged entry through then); a file never
// accessed is destroyed without a bracket, and closed all the same.
template <class Work>
xcsRC destroy(ThreadData* td, LQH* entry, fn04::Row fn, xcsRC (*destroyFile)(aqipThread*, LQH*),
              Work&& work) {
  aqipThread ctx;
  xcsRC rc = aqmBegin(&ctx, td, entry, fn);
  if (rc != 0) return rc;
  // The word is set only after aqmBegin has succeeded and is cleared after the close, so no return
  // from this function leaves it set.
  ctx.Conn->DestroyInProgress = 1;
  if (!has(ctx, aqf::Accessed)) {
    rc = destroyFile(&ctx, entry);
  } else {
    rc = aqmBracket(&ctx, entry, [&] { return work(&ctx); });
  }
  rc = aqmClosed(td, entry, rc);
  ctx.Conn->DestroyInProgress = 0;
  return rc;
}

}  // namespace

XCS_API xcsRC aqmDestroyQueue(ThreadData* td, LQH* entry, u32 releaseControlBlock) {
  XTR_FUNCTION(fn04::aqmDestroyQueue);
  XTR_RETURN(destroy(td, entry, fn04::aqmDestroyQueue, aqqDestroyQueue, [&](aqipThread* ctx) {
    AQLayerBlock* b = ctx->Block;
    // A damaged queue loses its InUse mark, so that being loaded cannot stop its destruction.
    if (aqEntryDamaged(entry)) b->Flags &= ~aqf::InUse;
    if (b->Flags & aqf::InUse) return arcE_Q_LOADED;
    // Uncommitted messages hold the destruction back only for a queue that is Recoverable and has
    // an image. The messages of a temporary queue do not, since access() never marks one
    // Recoverable.
    if ((b->Flags & aqf::Recoverable) && (b->Flags & aqf::Image) &&
        attr(entry, aqa::Uncommitted) != 0)
      return lrcE_Q_NOT_EMPTY;
    xcsRC r = 0;
    if (releaseControlBlock == 1) r = aqsReleaseQCtl(ctx, entry);
    // Destroyed is set before the file goes, and it makes aqmIdleRelease leave the queue alone.
    // The file's destruction is tried even when releasing the control block failed, and both codes
    // count in the result.
    b->Flags |= aqf::Destroyed;
    return zutWorse(r, aqqDestroyQueue(ctx, entry));
  }));
}

XCS_API xcsRC aqmDestroyScratchPad(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmDestroyScratchPad);
  XTR_RETURN(
      destroy(td, entry, fn04::aqmDestroyScratchPad, aqqDestroyScratchPad, [&](aqipThread* ctx) {
        // There is no test for a pad in use, and a failed release of the control block does not
        // stop the destruction of the file.
        const xcsRC r = aqsReleaseQCtl(ctx, entry);
        return zutWorse(r, aqqDestroyScratchPad(ctx, entry));
      }));
}

XCS_API xcsRC aqmReleaseQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmReleaseQueue);
  aqipThread ctx;
  xcsRC rc = aqmBegin(&ctx, td, entry, fn04::aqmReleaseQueue);
  // Releasing frees the control block and keeps the file. An object never accessed has no control
  // block, so there is nothing to do and the answer is 0.
  if (rc != 0 || !has(ctx, aqf::Accessed)) XTR_RETURN(rc);
  // Nothing is destroyed here, but the word lets the bracket accept a damaged entry, whose control
  // block must be releasable too.
  ctx.Conn->DestroyInProgress = 1;
  rc = aqmBracket(&ctx, entry, [&] {
    if (has(ctx, aqf::InUse)) return arcE_Q_LOADED;
    // This is stricter than aqmDestroyQueue: uncommitted messages in an image refuse the release
    // whether or not the queue is Recoverable.
    if (has(ctx, aqf::Image) && attr(entry, aqa::Uncommitted) != 0) return lrcE_Q_NOT_EMPTY;
    return aqsReleaseQCtl(&ctx, entry);
  });
  ctx.Conn->DestroyInProgress = 0;
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// The image.
// ---------------------------------------------------------------------------

namespace {

// After a load: a process that works on the common set's image through
// handles only gives up its connection to the queue's own set.
void disconnectAfterLoad(aqipThread* ctx) {
  // access() sets NoAttach and SharedSet together, so a disconnect happens only on a block whose
  // SharedSet mark has since been cleared.
  const AQLayerBlock* b = ctx->Block;
  if ((b->Flags & aqf::NoAttach) && (b->Flags & aqf::SharedSet) == 0 &&
      !xcsIsNullHSHMEMS(b->QueueSet))
    xcsDisconnectSharedMem(b->QueueSet);
}

// Load: an image already in use is left as it is; inside the bracket the
// marks of an earlier unload are cleared before work builds the image.
template <class Work>
xcsRC load(ThreadData* td, LQH* entry, fn04::Row fn, bool queue, Work&& work) {
  aqipThread ctx;
  aqsInitContext(&ctx, td, entry);
  if (queue && !has(ctx, aqf::Local)) return arcE_BAD_PARAMETER;
  // An image in use is a success before anything else is tried, so loading twice costs no bracket.
  // No uses are counted: one unload ends the use however many loads came before it.
  if (has(ctx, aqf::InUse)) return 0;
  xcsRC rc = aqmStarted(&ctx, fn);
  if (rc != 0) return rc;
  rc = aqmBracket(&ctx, entry, [&] {
    // The marks may remain from aqmIdleRelease, when the queue was left for the checkpoint to
    // unload. Were they kept, the next checkpoint would unload an image that has just been taken
    // into use.
    ctx.Block->Flags &= ~(aqf::UnwrittenBuffer | aqf::Rechain);
    return work(&ctx, ctx.Block);
  });
  if (rc == 0) disconnectAfterLoad(&ctx);
  return rc;
}

}  // namespace

XCS_API xcsRC aqmLoadQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmLoadQueue);
  XTR_RETURN(load(td, entry, fn04::aqmLoadQueue, true, [&](aqipThread* ctx, AQLayerBlock* b) {
    // An image can outlast its unload while the checkpoint is still to come or messages are
    // uncommitted. It is then used again as it stands, without reading the file.
    if ((b->Flags & aqf::Image) == 0) {
      xcsRC r = aqsInitQHeap(ctx, entry);
      if (r == 0) r = aqhLoadQueue(ctx, entry);
      if (r != 0) {
        // Whichever of the two steps failed, the heap is released, so a half-built image is not
        // found by a later load.
        aqsReleaseQHeap(ctx, entry);
        return r;
      }
    }
    // InUse is set only when an image stands. The file can then be closed, as the image stays in
    // the queue's heap.
    b->Flags |= aqf::InUse;
    return aqpClose(ctx, entry);
  }));
}

XCS_API xcsRC aqmLoadScratchPad(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmLoadScratchPad);
  XTR_RETURN(load(td, entry, fn04::aqmLoadScratchPad, false, [&](aqipThread* ctx, AQLayerBlock* b) {
    const xcsRC r = (b->Flags & aqf::Image) == 0 ? aqsInitQHeap(ctx, entry) : 0;
    if (r == 0) b->Flags |= aqf::InUse;
    return r;
  }));
}

namespace {

xcsRC unload(ThreadData* td, LQH* entry, fn04::Row fn, bool queue) {
  aqipThread ctx;
  aqsInitContext(&ctx, td, entry);
  if (queue && !has(ctx, aqf::Local)) return arcE_BAD_PARAMETER;
  // A zombie queue is left untouched and answered with 0, as is an object not in use. The zombie
  // test applies to queues and not to scratchpads.
  if (queue && (entry->Detail.Flags & aocFLAG_ZOMBIE) != 0) return 0;
  if (!has(ctx, aqf::InUse)) return 0;
  xcsRC rc = aqmStarted(&ctx, fn);
  if (rc != 0) return rc;
  rc = aqmBracket(&ctx, entry, [&] {
    // InUse must go first: aqmIdleRelease returns at once while it is set, and the image would
    // never be given up.
    ctx.Block->Flags &= ~aqf::InUse;
    return aqmIdleRelease(&ctx, entry);
  });
  return aqmClosed(td, entry, rc);
}

}  // namespace

XCS_API xcsRC aqmUnloadQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmUnloadQueue);
  XTR_RETURN(unload(td, entry, fn04::aqmUnloadQueue, true));
}

XCS_API xcsRC aqmUnloadScratchPad(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmUnloadScratchPad);
  XTR_RETURN(unload(td, entry, fn04::aqmUnloadScratchPad, false));
}

XCS_API xcsRC aqmPurgeQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmPurgeQueue);
  aqipThread ctx;
  XTR_RETURN(aqmOperation(
      &ctx, td, entry, fn04::aqmPurgeQueue, aqmEnd::Close, [&] { return localOnly(ctx); },
      [&] {
        if (has(ctx, aqf::InUse)) return arcE_Q_LOADED;
        // Not being in use is no proof of being free: aqmIdleRelease keeps the image of an
        // unloaded queue while messages in it are uncommitted, and a purge must not take those
        // away.
        if (has(ctx, aqf::Image) && attr(entry, aqa::Uncommitted) != 0) return lrcE_Q_NOT_EMPTY;
        return aqsPurgeQueue(&ctx, entry);
      }));
}

XCS_API xcsRC aqmDoRecoverQueue(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn04::aqmDoRecoverQueue);
  aqipThread ctx;
  // The work is empty on purpose. Entering the bracket is what repairs an operation that was cut
  // short, so running nothing inside it is the whole recovery.
  XTR_RETURN(aqmOperation(&ctx, td, entry, fn04::aqmDoRecoverQueue, aqmEnd::Close,
                          [] { return xcsRC{0}; }));
}

// ---------------------------------------------------------------------------
// Messages.
// ---------------------------------------------------------------------------

// The caller's descriptor is corrected in place (its persistence).
XCS_API xcsRC aqmPutMessage(ThreadData* td, LQH* entry, u32 options, const void* header,
                            u32 headerLength, u32 parts, const void* const* partAddresses,
                            const u32* partLengths, u32 finalWord) {
  XTR_FUNCTION(fn04::aqmPutMessage);
  aqipThread ctx;
  u8* h = static_cast<u8*>(const_cast<void*>(header));
  bool replaced = false;
  u16 priority = 0;
  // The descriptor checked and corrected, and the priority taken, once the
  // layer is known started.
  const auto ready = [&]() -> aqmAnswer {
    // The header length is checked here so that the subtraction of kHeaderMin below cannot wrap.
    // With at most 4 parts and the header's tail, a request has at most 5 data entries.
    if (!has(ctx, aqf::Local) || parts < 1 || parts > 4 || headerLength < kHeaderMin)
      return arcE_BAD_PARAMETER;
    u8* md = h + aqhKERNEL_PREFIX;
    // A persistence above 1 does not refuse the put: it is recorded, and the queue's default is
    // written over it in the caller's own descriptor.
    if (aqWord(md, vkmd::Persistence) > 1) {
      aqRecord(&ctx, fn04::aqmPutMessage, 1, arcE_BAD_PARAMETER, xcsMakeInserts(), "Pers",
               md + vkmd::Persistence, 4);
      aqSetWord(md, vkmd::Persistence, attr(entry, kDefaultPersistence));
    }
    const u32 high = aqipGData->HighPriority;
    // Only the low 16 bits count, read as signed. With a HighPriority of 9, a word of 3 stays 3,
    // 12 becomes 9, and 0xFFFF is read as -1 and becomes 9 as well.
    const i16 given = static_cast<i16>(aqWord(md, vkmd::Priority) & 0xFFFF);
    replaced = given < 0 || static_cast<u32>(given) > high;
    priority = replaced ? static_cast<u16>(high) : static_cast<u16>(given);
    return aqmGoOn;
  };
  XTR_RETURN(aqmOperation(&ctx, td, entry, fn04::aqmPutMessage, aqmEnd::Open, ready, [&] {
    const u32 tail = headerLength - kHeaderMin;
    // The total covers the tail and the parts: a 600-byte header with parts of 100 and 50 bytes
    // gives 60 + 150 = 210.
    u32 total = tail;
    for (u32 i = 0; i < parts; ++i) total += partLengths[i];
    // A depth equal to the maximum is already full. Both words are compared as signed numbers.
    if (static_cast<i32>(attr(entry, aqa::CurrentDepth)) >=
        static_cast<i32>(attr(entry, kMaxDepth)))
      return lrcE_Q_FULL;
    aqhPUTREQ req{};
    req.Options = options;
    req.Priority = priority;
    req.Header = h;
    req.DataLength = total;
    req.Final = finalWord;
    // The header's tail is the first data entry, then the caller's parts.
    if (tail != 0) {
      // Count is the index for both arrays and moves on in the second statement, so the address
      // must be stored before the length.
      req.Address[req.Count] = h + kHeaderMin;
      req.Length[req.Count++] = tail;
    }
    for (u32 i = 0; i < parts; ++i) {
      req.Address[req.Count] = static_cast<const u8*>(partAddresses[i]);
      req.Length[req.Count++] = partLengths[i];
    }
    const xcsRC r = aqhPutMessage(&ctx, entry, &req);
    // The message is on the queue even when the warning is returned: it was put with the highest
    // priority in place of the one given. A failed put keeps its own code.
    return r == 0 && replaced ? lrcW_PRIORITY_EXCEEDS_MAXIMUM : r;
  }));
}

// The ten words: buffer length, options, match options, request flags,
// header, buffer, total-length address, data-buffer address, data-length
// address, and the word the get ignores.
XCS_API xcsRC aqmGetMessage(ThreadData* td, LQH* entry, HQC cursor, uintptr_t w1, uintptr_t w2,
                            uintptr_t w3, uintptr_t w4, uintptr_t w5, uintptr_t w6,
                            uintptr_t w7, uintptr_t w8, uintptr_t w9, uintptr_t w10) {
  XTR_FUNCTION(fn04::aqmGetMessage);
  aqhGETREQ req{};
  // The words do not follow the order of the request's fields: the buffer length comes first, in
  // w1. The numbers are cut to 32 bits, while the addresses keep their full width.
  req.Options = static_cast<u32>(w2);
  req.MatchOptions = static_cast<u32>(w3);
  req.RequestFlags = static_cast<u32>(w4);
  req.BufferLength = static_cast<u32>(w1);
  req.Header = reinterpret_cast<u8*>(w5);
  req.Buffer = reinterpret_cast<u8*>(w6);
  req.TotalLength = reinterpret_cast<u32*>(w7);
  req.DataBuffer = reinterpret_cast<void**>(w8);
  req.DataLength = reinterpret_cast<u32*>(w9);
  const u32 ignored = static_cast<u32>(w10);
  aqipThread ctx;
  XTR_RETURN(aqmOperation(
      &ctx, td, entry, fn04::aqmGetMessage, aqmEnd::Open, [&] { return localOnly(ctx); },
      [&] {
        AQHB* c = nullptr;
        // A null cursor is valid and means a get without one, so c stays null. Any failure of the
        // cursor check is answered as a bad parameter, whereas withCursor passes on the check's
        // own code.
        if (!xcsIsNullHQC(cursor) && aqsCheckBcid(&ctx, entry, &cursor, &c) != 0)
          return arcE_BAD_PARAMETER;
        return aqhGetMessage(&ctx, entry, c, &req, ignored);
      }));
}

// ---------------------------------------------------------------------------
// Browse cursors.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqmBrowseCreate(ThreadData* td, LQH* entry, HQC* cursor) {
  XTR_FUNCTION(fn04::aqmBrowseCreate);
  aqipThread ctx;
  XTR_RETURN(aqmOperation(
      &ctx, td, entry, fn04::aqmBrowseCreate, aqmEnd::Open, [&] { return localOnly(ctx); },
      [&] { return aqsAllocBcid(&ctx, entry, cursor); }));
}

namespace {

// An operation on one of the queue's cursors, checked first.
template <class Work>
xcsRC withCursor(ThreadData* td, LQH* entry, HQC cursor, fn04::Row fn, Work&& work) {
  aqipThread ctx;
  const auto ready = [&] {
    if (const aqmAnswer local = localOnly(ctx)) return local;
    // Destroying a cursor of a zombie queue succeeds without touching the queue; unlocking one
    // still goes through the cursor check.
    const bool gone = fn == fn04::aqmBrowseDestroy && (entry->Detail.Flags & aocFLAG_ZOMBIE) != 0;
    return gone ? aqmAnswer{0} : aqmGoOn;
  };
  return aqmOperation(&ctx, td, entry, fn, aqmEnd::Open, ready, [&] {
    AQHB* c = nullptr;
    // The handle is checked inside the operation, directly before its use, and work runs only with
    // a cursor that passed.
    const xcsRC r = aqsCheckBcid(&ctx, entry, &cursor, &c);
    return r != 0 ? r : work(&ctx, c);
  });
}

// Scratchpad data: the scratchpad accessed first when it is not.
template <class Work>
xcsRC scratchPadData(ThreadData* td, LQH* entry, fn04::Row fn, Work&& work) {
  aqipThread ctx;
  return aqmOperation(
      &ctx, td, entry, fn, aqmEnd::Open,
      [&] { return accessedFirst(ctx, td, entry, aqmDoAccessScratchPad); },
      [&] { return work(&ctx); });
}

}  // namespace

XCS_API xcsRC aqmBrowseDestroy(ThreadData* td, LQH* entry, HQC cursor) {
  XTR_FUNCTION(fn04::aqmBrowseDestroy);
  XTR_RETURN(withCursor(td, entry, cursor, fn04::aqmBrowseDestroy, [&](aqipThread* ctx, AQHB* c) {
    return aqsReleaseBcid(ctx, entry, c);
  }));
}

XCS_API xcsRC aqmBrowseUnlock(ThreadData* td, LQH* entry, HQC cursor) {
  XTR_FUNCTION(fn04::aqmBrowseUnlock);
  XTR_RETURN(withCursor(td, entry, cursor, fn04::aqmBrowseUnlock, [&](aqipThread* ctx, AQHB* c) {
    // A cursor that holds no browse lock gets a warning and nothing is unlocked, so a second
    // unlock does no harm.
    return (c->State & aqcur::BrowseLock) == 0 ? lrcW_NO_MSG_LOCKED
                                                : aqhUnlockBrowseMsg(ctx, entry, c);
  }));
}

// ---------------------------------------------------------------------------
// Scratchpad data.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqmQueryScratchPad(ThreadData* td, LQH* entry, u32 options, u32* length,
                                 void* buffer) {
  XTR_FUNCTION(fn04::aqmQueryScratchPad);
  XTR_RETURN(scratchPadData(td, entry, fn04::aqmQueryScratchPad, [&](aqipThread* ctx) {
    return aqhQueryScratchPad(ctx, entry, options, length, buffer);
  }));
}

XCS_API xcsRC aqmSetScratchPad(ThreadData* td, LQH* entry, u32 options, u32 length,
                               const void* data) {
  XTR_FUNCTION(fn04::aqmSetScratchPad);
  // If the pad has to be accessed first and that fails, the access's code is returned and the
  // caller's data is not used.
  XTR_RETURN(scratchPadData(td, entry, fn04::aqmSetScratchPad, [&](aqipThread* ctx) {
    return aqhSetScratchPad(ctx, entry, options, length, data);
  }));
}
