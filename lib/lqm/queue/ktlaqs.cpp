// The queue layer's shared memory: the global queue heap AQMG and the
// clamping of the queue tuning values, each queue's control block AQSC and
// heap, browse cursors AQHB, and the queue-operation bracket.
//
// Every change of a queue's shared state is announced first in the
// queue-layer block (operation state 2 and the recovery flags of the
// change), so that the next bracket on the queue, in any process, runs
// aqsRecoverQOp and finishes or undoes what a dead process left.  State 1
// says the change can only be completed.  lib/lqm/queue/README.md has the rules.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "aqh.h"

// Each process has its own copy of this address. It must be set before a control block, a
// shared-set heap or a cursor is made, because those paths take their set and cells from it
// without a test.
XCS_DATA_DEF AQMG* aqipGData = nullptr;

// ---------------------------------------------------------------------------
// The object entry and the session anchor as the queue layer reads them.
// ---------------------------------------------------------------------------


i32 aqTuning(u32 slot) {
  // The result -1 has two sources: no anchor or a slot outside the table, and a key that is still
  // unset, as SetMsgCacheSize can be even after clampTuning.
  const LSAB* sa = aqAnchor();
  return sa != nullptr && slot < zslTUNING_VALUES ? sa->Tuning.Value[slot] : -1;
}

namespace {

// A slot takes 2092 bytes in memory but 2052 in the file, since the 40-byte area is kept in memory
// alone. The image of slot 2 starts at 4184, its record at 4224, and that record is read from file
// offset 664 + 2 * 2052 = 4768.
constexpr u32 kSlotImage = 40 + 2052;  // a slot's area and its file record
constexpr u32 kSlotFileBase = 664;
constexpr u32 kSlotFileSize = 2052;
constexpr u32 kMsgTableHeader = 96, kMsgTableEntry = 116;
constexpr u32 kAqhbCells = 64;
constexpr u32 kCursorLinkOffset = offsetof(AQHB, Link);

bool isStop(xcsRC rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }
// Codes that a bracket hands to its caller unchanged when setting or unsetting error recovery
// fails; others are recorded and become lrcE_UNEXPECTED_ERROR.
bool passSet(xcsRC rc) {
  return isStop(rc) || rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM ||
         rc == lrcE_UNEXPECTED_ERROR;
}
// Results that recovery may return as they are. Others are recorded and turned into
// lrcE_OBJECT_DAMAGED, because a queue that could not be repaired cannot be used.
bool damagedOrStop(xcsRC rc) { return rc == 0 || rc == lrcE_OBJECT_DAMAGED || isStop(rc); }

void* toPtr(const HSHMEMB& h) { return zslBlock<void>(h); }

LQH* entryOf(const HSHMEMB& h) { return static_cast<LQH*>(toPtr(h)); }

// Sizes of a queue's heap blocks from its control words.
struct HeapSizes {
  u32 Buffer, SpaceDirEntries, MsgTable, IndexDirEntries, SummaryMap;
};
// With granularity 512, a 65536-byte buffer has (65536 - 1024) / 512 = 126 units. With 40000 file
// units, s is 0 + 78 + 2 = 80, so one space directory entry is enough; idx is 4, giving 6 index
// entries and 7 summary bytes. A cache of 512 messages needs 96 + 512 * 116 = 59488 bytes.
// aqsReleaseQHeap calls this again to learn how far to walk the directories, so the control words
// must not change while the heap exists.
HeapSizes heapSizes(const AQQCTL& c) {
  const u32 g = c.Granularity == 0 ? 512 : c.Granularity;
  const u32 fileUnits = c.MaxFileSize > aqqHEADER_AREA ? (c.MaxFileSize - aqqHEADER_AREA) / g : 0;
  const u32 bufferUnits = c.BufferSize > 1024 ? (c.BufferSize - 1024) / g : 0;
  const u32 s = bufferUnits / 512 + fileUnits / 512 + 2;
  const u32 idx = bufferUnits / 8192 + fileUnits / 8192;
  return HeapSizes{c.BufferSize, s / 256 + 1, kMsgTableHeader + c.MsgCacheSize * kMsgTableEntry,
                   idx + 2, idx + 3};
}

// Frees a heap block named by handle h to set, nulling the handle first.
void freeBlock(HSHMEMS set, HSHMEMB* h) {
  if (xcsIsNullHSHMEMB(*h)) return;
  // Nulling comes before the free so that a process dying in between loses one block, rather than
  // leaving a handle that recovery would free a second time. The null test above is what lets an
  // interrupted release be repeated from its start.
  const HSHMEMB block = *h;
  *h = NULL_HSHMEMB;
  xcsFreeMemBlock(set, block);  // the release reports nothing
}

// Allocates a zeroed heap block of size bytes and its address.
xcsRC allocBlock(aqipThread* ctx, fn04::Row fn, u32 probe, HSHMEMS set, u32 size, HSHMEMB* h,
                 void** p) {
  // For heap blocks h points into the queue-layer block itself, so the handle is in shared memory
  // as soon as the allocation succeeds. If the address conversion then fails, the handle stays
  // there and aqsReleaseQHeap can still free the block.
  xcsRC rc = xcsAllocateMemBlock(set, size, xcsSHM_CLEAR, h, nullptr);
  if (rc == 0) rc = xcsHSHMEMBtoPTRFn(h, p);
  return aqMapStorage(ctx, fn, probe, rc);
}

// One tuning key's correction: unset becomes the default, then rounding
// down to a multiple of step (towards zero), then the bounds, all signed.
struct TuningRule {
  u32 Slot;
  i32 Default;  // -1: stays unset
  i32 Step;     // 0: none; -1: the corrected granularity
  i32 Min, Max;
};
// The granularity row must stand before the buffer size row, whose step of -1 reads the
// granularity already corrected in the same pass.
constexpr TuningRule kTuningRules[] = {
    {aqtune::DefaultQGranularity, 512, 512, 512, 4096},
    {aqtune::DefaultMsgCacheSize, 512, 4, 100, 64000},
    {aqtune::DefaultQBufferSize, 65536, -1, 32768, 104857600},
    {aqtune::DefaultQFileSize, 2147483647, 0, 20971520, 2147483647},
    {aqtune::LogRecsPerUnloadPhase1, 5, 0, 0, 1000},
    {aqtune::LogRecsPerUnloadPhase2, 20, 0, 0, 1000},
    {aqtune::DefaultQMemSetSize, 300000, 10000, 30000, 3000000},
    {aqtune::SetMsgCacheSize, -1, 4, 100, 64000},
    {aqtune::DefaultQGroupCellCount, 2048, 64, 64, 32768},
};

// Corrects the table in place. A granularity of 1300 becomes 1300 - 276 = 1024; a buffer size of
// 100000 is then rounded by 1024 to 99328. A cache size of 50 is rounded to 48 and raised to 100.
void clampTuning(i32* v) {
  for (const TuningRule& r : kTuningRules) {
    i32& x = v[r.Slot];
    if (x == -1) {
      x = r.Default;
      // A key without a default has to skip the arithmetic: -1 would round to 0 and be raised to
      // the minimum, and would then look like a value that somebody had set.
      if (x == -1) continue;
    }
    const i32 step = r.Step == -1 ? v[aqtune::DefaultQGranularity] : r.Step;
    if (step > 0) x -= x % step;
    if (x < r.Min) x = r.Min;
    if (x > r.Max) x = r.Max;
  }
}

void setState(AQLayerBlock* b, u32 state, u32 flags) {
  // The state goes first. When a change opens, a death between the two stores leaves the earlier
  // flags, and the change itself has not begun. When it closes, an idle state with leftover flags
  // is ignored, because brackets test the state before the flags.
  b->OperationState = state;
  b->RecoveryFlags = flags;
}

// The context forgets the heap's addresses (the control block's stays).
void unbindHeap(aqipThread* ctx) {
  ctx->MsgBuffer = nullptr;
  ctx->SpaceDir = nullptr;
  ctx->IndexDir = nullptr;
  ctx->SummaryMap = nullptr;
  ctx->MsgTable = nullptr;
  ctx->Bound = false;
  aqForgetSpaceCache(ctx);
}

// The heap addresses of the context from the block's handles.
// The heap's handles in the order of the context's BoundFrom.
void heapHandles(const AQLayerBlock* b, HSHMEMB (&h)[6]) {
  // bindHeap reads the array by these positions and stillBound compares it whole, so a handle
  // added here needs its place in BoundFrom and its own conversion in bindHeap.
  h[0] = b->ControlBlock;
  h[1] = b->MessageBuffer;
  h[2] = b->SpaceDirectory;
  h[3] = b->IndexDirectory;
  h[4] = b->SummaryMap;
  h[5] = b->MessageTable;
}

// Copies the handles into BoundFrom before converting them, so that stillBound can later compare
// the same words. A null handle gives a null address; a queue without a heap therefore still ends
// up bound, with null heap pointers.
void bindHeap(aqipThread* ctx) {
  HSHMEMB (&h)[6] = ctx->BoundFrom;
  heapHandles(ctx->Block, h);
  XIHT* t = xihThreadBlock();
  const auto at = [t](const HSHMEMB& handle) {
    return xcsIsNullHSHMEMB(handle) ? nullptr : xcsHSHMEMBtoPTRFn_t(t, &handle);
  };
  ctx->Ctl = static_cast<AQSC*>(at(h[0]));
  ctx->MsgBuffer = static_cast<u8*>(at(h[1]));
  ctx->SpaceDir = static_cast<HSHMEMB*>(at(h[2]));
  ctx->IndexDir = static_cast<HSHMEMB*>(at(h[3]));
  ctx->SummaryMap = static_cast<u8*>(at(h[4]));
  ctx->MsgTable = static_cast<u8*>(at(h[5]));
  ctx->Bound = true;
  aqForgetSpaceCache(ctx);
}

// The context's addresses still follow from the block's words.
bool stillBound(const aqipThread* ctx) {
  // Compares handles, not addresses: once the block's handles differ from the copy, for instance
  // because the heap was released, the context must be bound again before its pointers are used.
  if (!ctx->Bound) return false;
  HSHMEMB h[6];
  heapHandles(ctx->Block, h);
  return memcmp(h, ctx->BoundFrom, sizeof h) == 0;
}

// ---------------------------------------------------------------------------
// The shared words a bracket checks before anything uses them.
// ---------------------------------------------------------------------------

// Bounds of the control words: what a queue file's header may give them
// (and the tuning keys allow).
constexpr u32 kMaxGranularity = 4096, kMaxCacheSize = 65535, kMaxFileSize = 0x7FFFFFFF,
              kMaxBufferSize = 104857600;

// Fields that unsoundField names in its record, one number each.
namespace field {
// The number goes into the inserts of the damage record that aqsDoStartQOp writes, and 0 is kept
// for a sound queue.
constexpr u32 ControlBlock = 1, HeapBlock = 2, Granularity = 3, CacheSize = 4, FileSize = 5,
              BufferSize = 6, Ranges = 7, TableHeader = 8, FreeStack = 9, ChainIndex = 10,
              OpIndex = 11;
}  // namespace field

// Index 0 means no entry and is accepted; end itself is the first index refused. With end 1002,
// the values 0 to 1001 pass.
bool inRange(u32 index, u32 end) { return index == 0 || index < end; }

// The first field of the queue's shared blocks that would take an
// operation outside them, 0 when none.  Every process of the queue
// manager's group can write these words; what the layer allocated it
// sized from the control words, so those are held to their bounds and
// everything that indexes the heap to what they give: the ranges as the
// heap's preparation and a load leave them, the message table's header
// inside the table, the chains' and the operation's indexes inside the
// ranges.  (The common services cannot tell a block's size, so control
// words rewritten within their bounds after the heap was made are not
// caught here.)
u32 unsoundField(const aqipThread* ctx, const AQLayerBlock* b) {
  // Without the control block flag there are no words to check yet. A control block whose handle
  // was stored but whose flag was not set belongs to an unfinished aqsInitQCtl, and recovery
  // releases it.
  if ((b->Flags & aqf::ControlBlock) == 0) return 0;
  const AQSC* c = ctx->Ctl;
  if (c == nullptr || memcmp(c->EyeCatcher, "AQSC", 4) != 0) return field::ControlBlock;
  // A scratch pad's heap is a single message buffer without directories or message table, so its
  // address is all that can be checked.
  if ((b->Flags & aqf::Heap) == 0 || (b->Flags & aqf::ScratchPad) != 0) {
    return (b->Flags & aqf::Heap) != 0 && ctx->MsgBuffer == nullptr ? field::HeapBlock : 0;
  }
  if (ctx->MsgBuffer == nullptr || ctx->SpaceDir == nullptr || ctx->IndexDir == nullptr ||
      ctx->SummaryMap == nullptr || ctx->MsgTable == nullptr)
    return field::HeapBlock;
  const AQQCTL& k = c->Control;
  // Zero needs its own test because 0 % 512 is 0, and the granularity is the divisor a few lines
  // below.
  if (k.Granularity == 0 || k.Granularity % 512 != 0 || k.Granularity > kMaxGranularity)
    return field::Granularity;
  if (k.MsgCacheSize > kMaxCacheSize) return field::CacheSize;
  if (k.MaxFileSize > kMaxFileSize) return field::FileSize;
  if (k.BufferSize > kMaxBufferSize) return field::BufferSize;
  const u32 g = k.Granularity;
  const u32 fileUnits = k.MaxFileSize > aqhFILE_BASE ? (k.MaxFileSize - aqhFILE_BASE) / g : 0;
  u32 bufferUnits = k.BufferSize > aqhBUFFER_BASE ? (k.BufferSize - aqhBUFFER_BASE) / g : 0;
  // The buffer cannot count for more units than the file has. With 100 file units and 126 buffer
  // units, the unsigned fileUnits + 1 - bufferUnits below would wrap to a huge number and refuse a
  // good queue; capped at 100 it gives 1.
  if (bufferUnits > fileUnits) bufferUnits = fileUnits;
  const u32* r = c->SpaceRanges;  // file: base, end, first, limit; then the buffer's
  // Traced with 1000 file units and 126 buffer units: r[3] must be at least 1000 + 1 - 126 = 875.
  // If it is 875, file indexes run from 1 to 875, the buffer's from r[6] = 876, and r[7] = 1002 is
  // the exclusive end of both together.
  const bool ranges = r[0] == aqhFILE_BASE && r[1] == k.MaxFileSize && r[2] == 1 &&
                      r[3] >= fileUnits + 1 - bufferUnits && r[4] == aqhBUFFER_BASE &&
                      (r[5] == k.BufferSize || r[5] == 0) && r[6] == r[3] + 1 &&
                      r[7] == fileUnits + 2 && r[6] <= r[7];
  if (!ranges) return field::Ranges;
  const u32 end = r[7];
  // The message table: header words inside the entries it was made with.
  const auto* t = reinterpret_cast<const AQHMT*>(ctx->MsgTable);
  const u32 highest = t->Highest;
  // Highest is the index of the last entry, so 512 entries give 511, and an empty table gives 0
  // instead of wrapping. FreeCount must be bounded here, before the loop below uses it to read the
  // free stack.
  if (highest != (k.MsgCacheSize == 0 ? 0 : k.MsgCacheSize - 1) ||
      t->FreeCount > aqhHOME_ENTRIES || t->HomeCount > aqhHOME_ENTRIES ||
      t->HomeFirst > t->HomeLast || t->HomeLast > highest || t->Next > highest)
    return field::TableHeader;
  for (u32 i = 0; i < t->FreeCount; ++i) {
    if (t->FreeStack[i] > highest) return field::FreeStack;
  }
  for (const AQSCCHAIN& ch : c->Chains) {
    if (!inRange(ch.Oldest, end) || !inRange(ch.Newest, end) || !inRange(ch.Hint, end))
      return field::ChainIndex;
  }
  if (!inRange(c->OpIndex, end) || !inRange(c->OpMsgIndex, end)) return field::OpIndex;
  return 0;
}

// A heap that is not sound is never used or freed through its words: the
// queue forgets it (its blocks stay in their sets until the sets go) and,
// when the control block itself is not sound, that too.
void forgetHeap(aqipThread* ctx, AQLayerBlock* b, bool control) {
  // The handles are dropped without a free, since the directories and sizes needed for one are the
  // very words found unsound. QueueSet is kept, so a later release can still destroy the queue's
  // own set.
  for (HSHMEMB* h : {&b->SummaryMap, &b->IndexDirectory, &b->MessageTable, &b->MessageBuffer,
                     &b->SpaceDirectory})
    *h = NULL_HSHMEMB;
  b->GroupCellList = NULL_HQC;
  b->Flags &= ~(aqf::Heap | aqf::Image | aqf::InUse | aqf::UnwrittenBuffer | aqf::Rechain |
                aqf::DeferredRecords);
  if (control) {
    b->ControlBlock = NULL_HSHMEMB;
    b->Flags &= ~(aqf::ControlBlock | aqf::Accessed);
    ctx->Ctl = nullptr;
  }
  // A change that was announced is dropped along with the heap; recovering it would mean following
  // the words that failed the check.
  setState(b, aqsSTATE_IDLE, 0);
  unbindHeap(ctx);
}

}  // namespace

xcsRC aqMapStorage(aqipThread* ctx, fn04::Row fn, u32 probe, xcsRC rc) {
  // Stop codes pass through without a record. Other failures are recorded with their original code
  // first, because the mapping below folds several of them into one result.
  if (rc == 0 || isStop(rc)) return rc;
  aqRecord(ctx, fn, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(0, rc));
  switch (rc) {
    case xecS_E_NO_SEG: case xecS_E_NO_MEM: case xecS_E_NONE: return lrcE_STORAGE_NOT_AVAILABLE;
    case xecS_E_UNABLE_TO_EXTEND: return lrcE_RESOURCE_PROBLEM;
    default: return lrcE_UNEXPECTED_ERROR;
  }
}

void aqRecord(aqipThread* ctx, fn04::Row fn, u32 probe, xcsRC code, XMSA inserts, const char* name1,
              const void* area1, u32 len1, const char* name2, const void* area2, u32 len2,
              u16 options) {
  // The option turns from start to append once an area has really been added, so a missing entry
  // or a null area leaves the next one to start the chain. Lengths are cut to 16 bits: an area
  // must be shorter than 65536 bytes to be dumped whole.
  DumpChain* chain = nullptr;
  u16 option = xcsDUMP_START;
  auto add = [&](const char* name, const void* area, u32 length) {
    if (name == nullptr || area == nullptr) return;
    xcsBuildDumpPtr(&chain, option, name, area, static_cast<u16>(length));
    option = xcsDUMP_APPEND;
  };
  if (ctx != nullptr && ctx->Entry != nullptr) add("QHandle", ctx->Entry, sizeof(LQH));
  add(name1, area1, len1);
  add(name2, area2, len2);
  // The inserts stay in the context after the record is written, so that a later caller, such as
  // aqsInterruptedQOp, can report them again.
  if (ctx != nullptr) ctx->Inserts = inserts;
  xcsPDCR(fn, probe, code, inserts, chain, options);
}

XCS_API void aqsInitContext(aqipThread* ctx, KernelCallerContext* caller, LQH* entry) {
  memset(ctx, 0, sizeof *ctx);
  ctx->Caller = caller;
  ctx->Conn = &apiThreadAnchor(caller)->ConnectionArea;
  ctx->Inserts = xcsMakeInserts();
  ctx->Entry = entry;
  if (entry != nullptr) {
    // Block must be set first, as bindHeap reads the handles from it. The first bracket keeps
    // these addresses if the handles are still the same and the connection is already on this
    // queue; otherwise it binds again.
    ctx->Block = aqEntryBlock(entry);
    bindHeap(ctx);
  }
}

// ---------------------------------------------------------------------------
// The global queue heap.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqsInitGlobalHeap(aqipThread* ctx, HSHMEMS set, u32 lowPriority,
                                u32 highPriority) {
  XTR_FUNCTION(fn04::aqsInitGlobalHeap);
  LSAB* sa = aqAnchor();
  if (sa == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  clampTuning(sa->Tuning.Value);
  HSHMEMB h{};
  HMTX mutex{};
  xcsRC rc = xcsAllocateMemBlock(set, sizeof(AQMG), xcsSHM_CLEAR | xcsSHM_MUTEX, &h, &mutex);
  void* p = nullptr;
  if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&h, &p);
  if (rc != 0) XTR_RETURN(aqMapStorage(ctx, fn04::aqsInitGlobalHeap, 0, rc));
  AQMG* g = static_cast<AQMG*>(p);
  HQCB cells{};
  rc = xcsAllocateQuickCellBlock(set, sizeof(AQHB), kAqhbCells, &cells);
  if (rc != 0) {
    // The block is not yet known outside this function, so it has to be given back here; no later
    // release could find it.
    xcsFreeMemBlock(set, h);
    XTR_RETURN(aqMapStorage(ctx, fn04::aqsInitGlobalHeap, 1, rc));
  }
  g->LowPriority = lowPriority;
  g->HighPriority = highPriority;
  g->Mutex = mutex;
  g->Set = set;
  g->CursorCells = cells;
  g->GroupCells = NULL_HQCB;
  g->GetPerf = secure_getenv("VKGETPERF") != nullptr ? 1 : 0;
  // The heap is published last, in three steps: the eye-catcher once the fields are filled, the
  // address for this process, then the handle in the anchor, from which aqsReleaseGlobalHeap
  // starts.
  memcpy(g->EyeCatcher, "AQMG", 4);
  aqipGData = g;
  memset(sa->DataLayerArea.NullQSeqn, 0, sizeof sa->DataLayerArea.NullQSeqn);  // NULL_QSEQN
  sa->DataLayerArea.QueueLayerBlock = h;
  XTR_RETURN(0);
}

XCS_API xcsRC aqsReleaseGlobalHeap(aqipThread*) {
  XTR_FUNCTION(fn04::aqsReleaseGlobalHeap);
  LSAB* sa = aqAnchor();
  if (sa == nullptr) XTR_RETURN(0);
  // The block is found through the anchor's handle and not through aqipGData. The handle is nulled
  // before anything is freed, and the cell blocks go before the block that holds their handles.
  const HSHMEMB h = sa->DataLayerArea.QueueLayerBlock;
  AQMG* g = static_cast<AQMG*>(toPtr(h));
  if (g != nullptr) {
    g->EyeCatcher[0] = '?';
    sa->DataLayerArea.QueueLayerBlock = NULL_HSHMEMB;
    const HSHMEMS set = g->Set;
    xcsFreeQuickCellBlock(set, g->CursorCells);
    if (!xcsIsNullHSHMEMB(g->GroupCells)) {
      xcsFreeQuickCellBlock(set, g->GroupCells);
      g->GroupCells = NULL_HQCB;
    }
    xcsFreeMemBlock(set, h);
  }
  aqipGData = nullptr;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Control block and heap.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqsInitQCtl(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqsInitQCtl);
  AQLayerBlock* b = aqEntryBlock(entry);
  if (b->Flags & aqf::ControlBlock) XTR_RETURN(0);
  b->ControlBlock = NULL_HSHMEMB;
  b->QueueSet = NULL_HSHMEMS;
  b->MessageBuffer = NULL_HSHMEMB;
  HSHMEMB h{};
  void* p = nullptr;
  const xcsRC rc = allocBlock(ctx, fn04::aqsInitQCtl, 1, aqipGData->Set, sizeof(AQSC), &h, &p);
  if (rc != 0) XTR_RETURN(rc);
  // Announced before the handle is stored, so a death from here on makes the next bracket run
  // aqsReleaseQCtl. That frees the block by its handle, whether or not the ControlBlock flag was
  // reached.
  setState(b, aqsSTATE_CHANGING, aqr::ReleaseCtl);
  b->ControlBlock = h;
  ctx->Ctl = static_cast<AQSC*>(p);
  XCS_FAULT("aqsInitQCtl.stored");
  memcpy(ctx->Ctl->EyeCatcher, "AQSC", 4);
  // The block arrives zeroed, and a high water mark of 0 would read as a real value, so it is set
  // to unknown explicitly.
  ctx->Ctl->HighWater = aqqHWM_UNKNOWN;
  b->Flags |= aqf::ControlBlock;
  setState(b, aqsSTATE_IDLE, 0);
  XTR_RETURN(0);
}

XCS_API xcsRC aqsReleaseQCtl(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqsReleaseQCtl);
  AQLayerBlock* b = aqEntryBlock(entry);
  setState(b, aqsSTATE_CHANGING, aqr::ReleaseCtl);
  // The heap must go first: its release takes the directory sizes and the cursor list from the
  // control block, which is freed further down.
  if (b->Flags & aqf::Heap) aqsReleaseQHeap(ctx, entry);
  aqsDetachQueue(ctx, entry);
  // A set can still be here after the heap's release, when its destruction there found it in use;
  // this is the second attempt. With SharedSet the handle may be the global set's own, which other
  // queues use, so it is dropped and not destroyed.
  if (!xcsIsNullHSHMEMS(b->QueueSet)) {
    const HSHMEMS set = b->QueueSet;
    b->QueueSet = NULL_HSHMEMS;
    if ((b->Flags & aqf::SharedSet) == 0) xcsDestroySharedMemSet(set, 1);
  }
  if (!xcsIsNullHSHMEMB(b->ControlBlock)) {
    ctx->Ctl = nullptr;
    // The control block lives in the global set, so destroying the queue's own set above does not
    // touch it and it needs its own free.
    freeBlock(aqipGData->Set, &b->ControlBlock);
  }
  b->Flags &= ~(aqf::ControlBlock | aqf::Heap | aqf::Image | aqf::InUse | aqf::Accessed |
                aqf::UnwrittenBuffer | aqf::Rechain | aqf::DeferredRecords);
  setState(b, aqsSTATE_IDLE, 0);
  XTR_RETURN(0);
}

XCS_API xcsRC aqsInitQHeap(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqsInitQHeap);
  constexpr fn04::Row fn = fn04::aqsInitQHeap;
  AQLayerBlock* b = aqEntryBlock(entry);
  // QueueSet may be left from an earlier release that could not destroy it; it is then used again
  // instead of creating a new one.
  HSHMEMS set = (b->Flags & aqf::SharedSet) ? aqipGData->Set : b->QueueSet;
  if (b->Flags & aqf::Heap) XTR_RETURN(0);
  // The heap's words and addresses change here: the next bracket binds.
  ctx->Bound = false;
  aqForgetSpaceCache(ctx);
  xcsRC rc = 0;
  if (aqEntryObjType(entry) == aocTYPE_SCRATCHPAD) {
    if (xcsIsNullHSHMEMB(b->MessageBuffer)) {
      const u32 slots = aqEntrySlotCount(entry);
      void* p = nullptr;
      rc = allocBlock(ctx, fn, 15, aqipGData->Set, slots * kSlotImage, &b->MessageBuffer, &p);
      if (rc != 0) XTR_RETURN(rc);
      ctx->MsgBuffer = static_cast<u8*>(p);
      for (u32 i = 0; i < slots && rc == 0; ++i) {
        rc = aqpReadData(ctx, entry, aqpFILE, ctx->MsgBuffer + i * kSlotImage + 40,
                         kSlotFileBase + kSlotFileSize * i, kSlotFileSize);
      }
      // No recovery flag was announced for the scratch pad's buffer, so a failed read has to free
      // it on the spot.
      if (rc != 0) {
        ctx->MsgBuffer = nullptr;
        freeBlock(aqipGData->Set, &b->MessageBuffer);
        XTR_RETURN(rc);
      }
      setState(b, aqsSTATE_IDLE, 0);
    }
    b->Flags |= aqf::Heap | aqf::Image;
    XTR_RETURN(0);
  }
  // Old handles are cleared before ReleaseHeap is announced. Recovery frees whatever these fields
  // name, so a stale handle still in place would be freed as if this build had made it.
  for (HSHMEMS* s : {&b->SpaceBlockSet, &b->IndexBlockSet}) *s = NULL_HSHMEMS;
  for (HSHMEMB* h : {&b->SummaryMap, &b->IndexDirectory, &b->MessageTable, &b->MessageBuffer, &b->SpaceDirectory})
    *h = NULL_HSHMEMB;
  b->GroupCellList = NULL_HQC;
  // The flag is added to those already set, which keeps a change that was announced earlier in the
  // same operation.
  setState(b, aqsSTATE_CHANGING, b->RecoveryFlags | aqr::ReleaseHeap);
  ctx->Inserts = xcsMakeInserts();
  if (xcsIsNullHSHMEMS(set)) {
    const u32 size = static_cast<u32>(aqTuning(aqtune::DefaultQMemSetSize));
    rc = xcsCreateSharedMemSet2(ctx->Caller->Subpool, nullptr, nullptr, 1, size, 0, 8, &set,
                                nullptr, nullptr);
    if (rc != 0) XTR_RETURN(aqMapStorage(ctx, fn, 12, rc));
  }
  // Stored before the attach because aqsAttachQueue takes the set from the block, and so that
  // recovery can find a set that was just created.
  b->QueueSet = set;
  rc = aqsAttachQueue(ctx, entry);
  if (rc != 0) XTR_RETURN(rc);
  const HeapSizes z = heapSizes(ctx->Ctl->Control);
  void* p = nullptr;
  rc = allocBlock(ctx, fn, 0, set, z.Buffer, &b->MessageBuffer, &p);
  if (rc == 0) {
    ctx->MsgBuffer = static_cast<u8*>(p);
    memcpy(p, "AQQB", 4);
    aqSetWord(ctx->MsgBuffer, 4, 1);
    rc = allocBlock(ctx, fn, 2, set, z.SpaceDirEntries * sizeof(HSHMEMB), &b->SpaceDirectory, &p);
    ctx->SpaceDir = static_cast<HSHMEMB*>(p);
  }
  if (rc == 0) XCS_FAULT("aqsInitQHeap.partial");
  if (rc == 0) {
    rc = allocBlock(ctx, fn, 4, set, z.MsgTable, &b->MessageTable, &p);
    ctx->MsgTable = static_cast<u8*>(p);
  }
  if (rc == 0) {
    rc = allocBlock(ctx, fn, 9, set, z.IndexDirEntries * sizeof(HSHMEMB), &b->IndexDirectory, &p);
    ctx->IndexDir = static_cast<HSHMEMB*>(p);
  }
  if (rc == 0) {
    rc = allocBlock(ctx, fn, 14, set, z.SummaryMap, &b->SummaryMap, &p);
    ctx->SummaryMap = static_cast<u8*>(p);
  }
  if (rc != 0) XTR_RETURN(rc);  // state 2 and 0x1: the bracket's end releases it
  // HeapPlacement moves the blocks reached through the directories to the global set; the
  // directories themselves stay in the queue's set. Both choices are kept in the block because
  // each free has to name the set the block came from.
  const HSHMEMS blocks = ctx->Ctl->Control.HeapPlacement != 0 ? aqipGData->Set : set;
  b->SpaceBlockSet = blocks;
  b->IndexBlockSet = blocks;
  rc = aqhInitialiseQueue(ctx, entry);
  if (rc != 0) XTR_RETURN(rc);
  // The flag is set when the image is complete. Until the state goes idle on the next line, a
  // death still releases the whole heap, since aqsReleaseQHeap works from the handles and does not
  // ask for this flag.
  b->Flags |= aqf::Heap;
  setState(b, aqsSTATE_IDLE, 0);
  XTR_RETURN(0);
}

XCS_API xcsRC aqsReleaseQHeap(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqsReleaseQHeap);
  AQLayerBlock* b = aqEntryBlock(entry);
  // State and flag are set one by one, not through setState, so that the other recovery flags
  // survive, such as ReleaseCtl when aqsReleaseQCtl is the caller. The state is still CHANGING on
  // return; the caller or the bracket makes it idle.
  b->OperationState = aqsSTATE_CHANGING;
  b->RecoveryFlags |= aqr::ReleaseHeap;
  ctx->Bound = false;
  aqForgetSpaceCache(ctx);
  AQSC* c = ctx->Ctl != nullptr ? ctx->Ctl : static_cast<AQSC*>(toPtr(b->ControlBlock));
  if (c != nullptr && !xcsIsNullHQC(c->CursorList.Master)) {
    const HQC cell = c->CursorList.Master;
    c->CursorList.Master = NULL_HQC;
    xcsFreeQuickCell(aqipGData->CursorCells, cell);
  }
  if (!xcsIsNullHQC(b->GroupCellList)) {
    aqhFreeAllGroupCells(ctx);
    b->GroupCellList = NULL_HQC;
  }
  // Without a control block the sizes are all zero: the directories are freed but their entries
  // are not walked.
  const HeapSizes z = c != nullptr ? heapSizes(c->Control) : HeapSizes{};
  // Blocks are freed from the inside out, because their handles exist nowhere but in the
  // directory. Each handle is nulled as it goes, so a repeated release carries on where the first
  // one stopped.
  if (auto* dir = static_cast<HSHMEMB*>(toPtr(b->IndexDirectory))) {
    for (u32 i = 0; i < z.IndexDirEntries; ++i) freeBlock(b->IndexBlockSet, &dir[i]);
  }
  ctx->IndexDir = nullptr;
  freeBlock(b->QueueSet, &b->IndexDirectory);
  ctx->SummaryMap = nullptr;
  freeBlock(b->QueueSet, &b->SummaryMap);
  ctx->MsgTable = nullptr;
  freeBlock(b->QueueSet, &b->MessageTable);
  // The space directory has two levels, with 256 handles in each page. For s = 80 in heapSizes
  // there is one page, whose unused handles are null and are skipped by freeBlock.
  if (auto* dir = static_cast<HSHMEMB*>(toPtr(b->SpaceDirectory))) {
    for (u32 i = 0; i < z.SpaceDirEntries; ++i) {
      if (auto* page = static_cast<HSHMEMB*>(toPtr(dir[i]))) {
        for (u32 j = 0; j < 256; ++j) freeBlock(b->SpaceBlockSet, &page[j]);
      }
      freeBlock(b->SpaceBlockSet, &dir[i]);
    }
  }
  ctx->SpaceDir = nullptr;
  freeBlock(b->QueueSet, &b->SpaceDirectory);
  ctx->MsgBuffer = nullptr;
  const bool scratchPad = aqEntryObjType(entry) == aocTYPE_SCRATCHPAD;
  freeBlock(scratchPad ? aqipGData->Set : b->QueueSet, &b->MessageBuffer);
  if (!xcsIsNullHSHMEMS(b->QueueSet)) {
    const HSHMEMS set = b->QueueSet;
    if ((b->Flags & aqf::NoAttach) == 0) xcsDisconnectSharedMem(set);
    b->QueueSet = NULL_HSHMEMS;
    // If another process is still connected, the set cannot be destroyed yet. Its handle is put
    // back so that aqsInitQHeap can use the set again or aqsReleaseQCtl can retry.
    if ((b->Flags & aqf::SharedSet) == 0 && xcsDestroySharedMemSet(set, 1) == xecS_E_SEG_IN_USE)
      b->QueueSet = set;
  }
  b->Flags &= ~(aqf::Heap | aqf::Image | aqf::InUse | aqf::UnwrittenBuffer | aqf::Rechain |
                aqf::DeferredRecords);
  b->RecoveryFlags &= ~aqr::ReleaseHeap;
  XTR_RETURN(0);
}

XCS_API xcsRC aqsPurgeQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqsPurgeQueue);
  u8* attrs = aqEntryAttrs(entry);
  // The two depth words hold all ones while the file is being purged and become zero once that has
  // succeeded. After a failed purge they can be taken neither for the old depth nor for an empty
  // queue.
  aqSetWord(attrs, aqa::CurrentDepth, 0xFFFFFFFF);
  aqSetWord(attrs, aqa::AboveThreshold, 0xFFFFFFFF);
  aqSetWord(attrs, aqa::Uncommitted, 0);
  xcsRC rc = aqqPurgeQueue(ctx, entry);
  if (rc != 0) XTR_RETURN(rc);
  for (u32 w : {aqa::CurrentDepth, aqa::AboveThreshold, aqa::Uncommitted}) aqSetWord(attrs, w, 0);
  rc = aqhResetQueue(ctx, entry);
  const LSAB* sa = aqAnchor();
  if (rc == 0 && sa != nullptr && (sa->DataLayerArea.StateFlags & asabSTATE_LINEAR_LOG) != 0)
    rc = aomRecordImageInQOp(ctx->Caller, entry, aocTYPE_LOCAL_QUEUE, aqqHEADER_LEN);
  // A heap with either of these flags is not kept after the reset. Releasing it clears both flags,
  // and aqsInitQHeap builds a new one when it is next called.
  if (rc == 0 && (ctx->Block->Flags & (aqf::UnwrittenBuffer | aqf::Rechain)) != 0)
    rc = aqsReleaseQHeap(ctx, entry);
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Connection to a queue's own set.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqsAttachQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqsAttachQueue);
  AQLayerBlock* b = aqEntryBlock(entry);
  // Returns without setting Connected; for such a queue aqsDoStartQOp sets it itself.
  if (b->Flags & aqf::NoAttach) XTR_RETURN(0);
  xcsRC rc = 0;
  if (!xcsIsNullHSHMEMS(b->QueueSet)) {
    HSHMEMS set = b->QueueSet;
    HSHMEMB first{};
    HMTX mutex{};
    rc = xcsConnectSharedMem(xcsIC_NULL_SUBPOOL, nullptr, 1, &set, &first, &mutex);
    if (rc == xecS_W_ALREADY_CONNECTED) rc = 0;
    if (rc != 0 && !isStop(rc)) {
      aqRecord(ctx, fn04::aqsAttachQueue, 1, rc, xcsMakeInserts(rc));
      rc = lrcE_OBJECT_DAMAGED;
    }
  }
  // A connection records one queue at a time, and the next bracket compares this handle to decide
  // whether to attach. A queue whose set is still null is recorded as well.
  if (rc == 0) ctx->Conn->Connected = aqEntryHandle(entry);
  xtr_parms("%p %lu", static_cast<void*>(entry), static_cast<unsigned long>(rc));
  XTR_RETURN(rc);
}

XCS_API xcsRC aqsDetachQueue(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqsDetachQueue);
  xcsRC rc = 0;
  if (entry != nullptr) {
    AQLayerBlock* b = aqEntryBlock(entry);
    if ((b->Flags & aqf::NoAttach) == 0 && !xcsIsNullHSHMEMS(b->QueueSet)) {
      rc = xcsDisconnectSharedMem(b->QueueSet);
      // Both codes mean that the connection is gone, which is the wanted result, so they count as
      // success.
      if (rc == xecS_I_NO_OTHER_CONNS || rc == xecS_E_NOT_CONNECTED) rc = 0;
      if (rc != 0 && !isStop(rc)) {
        aqRecord(ctx, fn04::aqsDetachQueue, 2, rc, xcsMakeInserts(rc));
        rc = lrcE_OBJECT_DAMAGED;
      }
      ctx->Conn->Connected = NULL_HSHMEMB;
    }
  }
  // Done for a null entry and after a failure too, because heap addresses may no longer be mapped
  // once the set is disconnected. The control block's address stays, as that block is in the
  // global set.
  unbindHeap(ctx);
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Browse cursors.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqsAllocBcid(aqipThread* ctx, LQH* entry, HQC* cursor) {
  XTR_FUNCTION(fn04::aqsAllocBcid);
  AQLayerBlock* b = aqEntryBlock(entry);
  AQSC* c = ctx->Ctl;
  HQC cell{};
  xcsRC rc = xcsAllocateQuickCell(aqipGData->CursorCells, &cell);
  void* p = nullptr;
  if (rc == 0) rc = xcsHQCtoPTRFn(&cell, &p);
  if (rc != 0) XTR_RETURN(aqMapStorage(ctx, fn04::aqsAllocBcid, 0, rc));
  setState(b, aqsSTATE_CHANGING, aqr::CursorList);
  AQHB* h = static_cast<AQHB*>(p);
  memset(h, 0, sizeof *h);
  // Until the list change is committed the cell carries a spoiled eye-catcher, so aqsCheckBcid
  // refuses it.
  h->EyeCatcher[0] = '?';
  h->Own = cell;
  h->Queue = aqEntryHandle(entry);
  h->Priority = static_cast<i16>(aqipGData->HighPriority);
  lcsFNCLinkAdd(&c->CursorAnchor, &c->CursorList, &cell, lcsADD_LAST, nullptr);
  XCS_FAULT("aqsAllocBcid.linked");
  // The turning point: a death before this store makes recovery unlink the cell and free it, a
  // death after it keeps the cursor on the list and just resets the anchor.
  b->OperationState = aqsSTATE_COMMITTED;
  memcpy(h->EyeCatcher, "AQHB", 4);
  c->CursorAnchor.State = lcsANCHOR_IDLE;
  setState(b, aqsSTATE_IDLE, 0);
  *cursor = cell;
  XTR_RETURN(0);
}

XCS_API xcsRC aqsReleaseBcid(aqipThread* ctx, LQH* entry, AQHB* cursor) {
  XTR_FUNCTION(fn04::aqsReleaseBcid);
  AQLayerBlock* b = aqEntryBlock(entry);
  AQSC* c = ctx->Ctl;
  setState(b, aqsSTATE_CHANGING, aqr::CursorList);
  // The result is kept for the caller, but a failed unlock does not stop the release; the cursor
  // is gone in either case.
  const xcsRC rc = aqhUnlockBrowseMsg(ctx, entry, cursor);
  cursor->EyeCatcher[0] = '?';
  // Copied out because the handle is needed after the unlink and for the free, while the original
  // lies in the cell being freed.
  const HQC cell = cursor->Own;
  lcsFNCLinkRemove(&c->CursorAnchor, &c->CursorList, &cell, lcsANCHOR_TAKE_OUT);
  XCS_FAULT("aqsReleaseBcid.unlinked");
  // Must come before the free. In state CHANGING recovery would free the cell itself, and a death
  // just after the free would then release it twice.
  b->OperationState = aqsSTATE_COMMITTED;
  c->CursorAnchor.State = lcsANCHOR_IDLE;
  xcsFreeQuickCell(aqipGData->CursorCells, cell);
  setState(b, aqsSTATE_IDLE, 0);
  XTR_RETURN(rc);
}

XCS_API xcsRC aqsCheckBcid(aqipThread*, LQH* entry, const HQC* handle, AQHB** cursor) {
  XTR_FUNCTION(fn04::aqsCheckBcid);
  *cursor = nullptr;
  void* p = nullptr;
  if (xcsIsNullHQC(*handle) || xcsHQCtoPTRFn(handle, &p) != 0 || p == nullptr)
    XTR_RETURN(arcE_BAD_PARAMETER);
  AQHB* h = static_cast<AQHB*>(p);
  // Handles are compared word by word, leaving out word 1, so two handles that differ there alone
  // name the same cursor. The queue's handle is compared as well, which refuses a cursor that was
  // opened on another queue.
  u32 own[5], given[5], queue[3], mine[3];
  memcpy(own, &h->Own, sizeof own);
  memcpy(given, handle, sizeof given);
  const HSHMEMB self = aqEntryHandle(entry);
  memcpy(queue, &h->Queue, sizeof queue);
  memcpy(mine, &self, sizeof mine);
  const bool ok = memcmp(h->EyeCatcher, "AQHB", 4) == 0 && own[0] == given[0] &&
                  own[2] == given[2] && own[3] == given[3] && own[4] == given[4] &&
                  memcmp(queue, mine, sizeof queue) == 0;
  if (!ok) XTR_RETURN(arcE_BAD_PARAMETER);
  *cursor = h;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// The bracket.
// ---------------------------------------------------------------------------

XCS_API xcsRC aqsDoStartQOp(aqipThread* ctx, LQH* entry, sigjmp_buf recovery) {
  XTR_FUNCTION(fn04::aqsDoStartQOp);
  AQLayerBlock* b = aqEntryBlock(entry);
  // A damaged queue is refused here unless it is being destroyed, since deleting it also has to
  // pass through a bracket.
  if (ctx->Conn->DestroyInProgress != 1 && aqEntryDamaged(entry)) XTR_RETURN(lrcE_OBJECT_DAMAGED);
  // One less than the present depth, because this function has already entered itself in the trace
  // stack. aqsInterruptedQOp goes back to this value after a jump.
  if (XIHT* t = xihThreadBlock()) ctx->StackDepth = t->StackDepth - 1;
  // Set before the shared blocks are used. From here on each failing exit must unset it again; on
  // success it stays in force until aqsCompleteQOp.
  xcsRC rc = xcsErrorRecovery(recovery);
  if (rc != 0) {
    if (passSet(rc)) XTR_RETURN(rc);
    aqRecord(ctx, fn04::aqsStartQOp, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(0, rc));
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  const HSHMEMB self = aqEntryHandle(entry);
  // A bracket keeps the addresses the call bound from the same words
  // (converted once per call), unless it attaches the queue's set now.
  bool bound = ctx->Entry == entry && stillBound(ctx);
  if (!xcsSameHSHMEMB(ctx->Conn->Connected, self) && (b->Flags & aqf::ScratchPad) == 0) {
    if (b->Flags & aqf::NoAttach) {
      ctx->Conn->Connected = self;
    } else {
      bound = false;
      // The connection is still on another queue, so that one is detached first, by the entry its
      // handle names. This also forgets the context's heap addresses, which is why bound was
      // cleared.
      rc = aqsDetachQueue(ctx, entryOf(ctx->Conn->Connected));
      if (rc == 0) rc = aqsAttachQueue(ctx, entry);
      if (rc != 0) {
        xcsUnsetErrorRecovery();
        XTR_RETURN(rc);
      }
    }
  }
  if (!bound) bindHeap(ctx);
  // The blocks reached through the directories, and the file's bytes read
  // ahead, are taken again in each bracket: they hold inside one only.
  aqForgetSpaceCache(ctx);
  ctx->Ahead = 0;
  if (const u32 bad = unsoundField(ctx, b); bad != 0) {
    // Damage, with the words as they were found; nothing is touched
    // through them, not even to repair or release them.
    aqRecord(ctx, fn04::aqsStartQOp, 2, lrcE_OBJECT_DAMAGED, xcsMakeInserts(bad), "QControl",
             ctx->Ctl, ctx->Ctl != nullptr ? sizeof(AQSC) : 0);
    forgetHeap(ctx, b, bad == field::ControlBlock);
    aocMarkDamagedObject(ctx->Caller, entry);
    // During a destroy the bracket goes on with the heap forgotten and the state idle, so the
    // recovery below is skipped and the damaged queue can still be deleted.
    if (ctx->Conn->DestroyInProgress != 1) {
      rc = zutWorse(lrcE_OBJECT_DAMAGED, aqsDetachQueue(ctx, entry));
      xcsUnsetErrorRecovery();
      XTR_RETURN(rc);
    }
  }
  if (b->OperationState != aqsSTATE_IDLE) rc = aqsRecoverQOp(ctx, entry);
  if (ctx->Conn->DestroyInProgress == 1 && rc == lrcE_OBJECT_DAMAGED) {
    aocMarkDamagedObject(ctx->Caller, entry);
    rc = 0;
  }
  if (rc != 0) {
    rc = zutWorse(rc, aqsDetachQueue(ctx, entry));
    xcsUnsetErrorRecovery();
    XTR_RETURN(rc);
  }
  setState(b, aqsSTATE_IDLE, 0);
  XTR_RETURN(0);
}

XCS_API xcsRC aqsInterruptedQOp(aqipThread* ctx, LQH* entry) {
  // The jump skipped the scope guards down to the bracket: the stack is
  // put back to the operation's own depth before anything is traced.
  if (XIHT* t = xihThreadBlock()) {
    t->StackDepth = ctx->StackDepth;
    if (t->RecoveryIndex < 0) t->State = xihTS_NORMAL;
  }
  XTR_FUNCTION(fn04::aqsInterruptedQOp);
  aqRecord(ctx, fn04::aqsStartQOp, 0, xecSTOP_ALL, ctx->Inserts, nullptr, nullptr, 0, nullptr,
           nullptr, 0, 0x2000);
  // Detaching and marking happen whatever their outcome, and the caller gets xecSTOP_ALL. The
  // announced state is left standing, as the interrupted change has been neither finished nor
  // undone.
  aqsDetachQueue(ctx, entry);
  aocMarkDamagedObject(ctx->Caller, entry);
  XTR_RETURN(xecSTOP_ALL);
}

XCS_API xcsRC aqsCompleteQOp(aqipThread* ctx, LQH* entry, xcsRC rc) {
  XTR_FUNCTION(fn04::aqsCompleteQOp);
  AQLayerBlock* b = aqEntryBlock(entry);
  xcsRC recovered = 0;
  // An operation that finished its change has already set the state to idle. Any other state means
  // it stopped halfway, and the same recovery that serves a dead process cleans up after this one.
  if (b->OperationState != aqsSTATE_IDLE) {
    recovered = aqsRecoverQOp(ctx, entry);
    if (!damagedOrStop(recovered)) {
      ctx->Inserts = xcsMakeInserts();
      aqRecord(ctx, fn04::aqsCompleteQOp, 0, recovered, ctx->Inserts);
      recovered = lrcE_OBJECT_DAMAGED;
    }
  }
  // If recovery failed, state and flags are kept, so the announced change is not lost.
  if (recovered == 0) setState(b, aqsSTATE_IDLE, 0);
  xcsRC unset = xcsUnsetErrorRecovery();
  if (unset != 0 && !passSet(unset)) {
    aqRecord(ctx, fn04::aqsCompleteQOp, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(unset));
    unset = lrcE_UNEXPECTED_ERROR;
  }
  // The operation's own result takes part in the comparison, so a successful recovery does not
  // hide the error that made it necessary.
  XTR_RETURN(zutWorse(rc, zutWorse(recovered, unset)));
}

XCS_API xcsRC aqsRecoverQOp(aqipThread* ctx, LQH* entry) {
  XTR_FUNCTION(fn04::aqsRecoverQOp);
  AQLayerBlock* b = aqEntryBlock(entry);
  AQSC* c = ctx->Ctl;
  // Flags beside an idle state are leftovers of a setState that was cut short after its first
  // store, and no change belongs to them.
  if (b->OperationState == aqsSTATE_IDLE) b->RecoveryFlags = 0;
  xcsRC rc = 0;
  // The order is fixed: the file is repaired before the image, and the heap and control block are
  // released last, since the earlier steps read them. Each step needs the ones before it to have
  // succeeded.
  if (b->RecoveryFlags & aqr::RepairFile) rc = aqqRecoverQueue(ctx, entry);
  if (rc == 0 && (b->RecoveryFlags & aqr::CursorList) && c != nullptr) {
    if (b->OperationState == aqsSTATE_COMMITTED) {
      c->CursorAnchor.State = lcsANCHOR_IDLE;
    } else if (c->CursorAnchor.State != lcsANCHOR_IDLE) {
      // The recorded change is undone (an allocation) or completed (a
      // release): either way its cell is off the list, and no caller holds
      // it any more.
      const HQC cell = c->CursorAnchor.Element;
      lcsFNCLinkRecover(&c->CursorAnchor);
      void* p = nullptr;
      if (xcsHQCtoPTRFn(&cell, &p) == 0 && p != nullptr) {
        static_cast<AQHB*>(p)->EyeCatcher[0] = '?';
        xcsFreeQuickCell(aqipGData->CursorCells, cell);
      }
    }
    b->RecoveryFlags &= ~aqr::CursorList;
  }
  if (rc == 0 && (b->RecoveryFlags & aqr::ImageRepair)) {
    const bool mutex = (b->RecoveryFlags & aqr::UnderDataMutex) != 0 && c != nullptr;
    if (mutex) rc = atmRecoveryAcquireDataMutex(ctx->Caller, c->UnitOfWork);
    // Remembers whether the mutex was really acquired, so that a failed acquire is not followed by
    // a release.
    const bool taken = mutex && rc == 0;
    if (rc == 0) rc = aqhRecoverQueue(ctx, entry);
    if (taken) rc = zutWorse(rc, atmRecoveryReleaseDataMutex(ctx->Caller, c->UnitOfWork));
  }
  if (rc == 0 && (b->RecoveryFlags & aqr::FlushDeferred)) rc = aqqFlushDeferred(ctx, entry);
  if (rc == 0 && (b->RecoveryFlags & aqr::RestoreDepth)) {
    // In state COMMITTED the new counters stand and just the flag is cleared. In state CHANGING
    // the six saved values are written back, in the order of DepthCopy, which kCounters must
    // match.
    if (b->OperationState == aqsSTATE_CHANGING && c != nullptr) {
      constexpr u32 kCounters[6] = {aqa::CurrentDepth, aqa::Uncommitted, aqa::AboveThreshold,
                                    aqa::Enqueued, aqa::Dequeued, aqa::HighDepth};
      for (u32 i = 0; i < 6; ++i)
        aqSetWord(aqEntryAttrs(entry), kCounters[i], static_cast<u32>(c->DepthCopy[i]));
    }
    b->RecoveryFlags &= ~aqr::RestoreDepth;
  }
  if (rc == 0 && (b->RecoveryFlags & aqr::PurgeAgain)) rc = aqsPurgeQueue(ctx, entry);
  if (rc == 0 && (b->RecoveryFlags & aqr::ResetImage)) rc = aqhResetQueue(ctx, entry);
  if (rc == 0 && (b->RecoveryFlags & aqr::ReleaseHeap)) rc = aqsReleaseQHeap(ctx, entry);
  // Has to be the last step, because it frees the control block that c points to.
  if (rc == 0 && (b->RecoveryFlags & aqr::ReleaseCtl)) rc = aqsReleaseQCtl(ctx, entry);
  if (!damagedOrStop(rc)) {
    aqRecord(ctx, fn04::aqsRecoverQOp, 0, rc, ctx->Inserts);
    rc = lrcE_OBJECT_DAMAGED;
  }
  XTR_RETURN(rc);
}
