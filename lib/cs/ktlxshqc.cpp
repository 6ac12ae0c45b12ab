// Handles to addresses, the per-thread address cache, and quick cells.
//
// The cache maps an extent's shmid to where this process attached it: an
// extent lives in one of the four slots from its home slot (shmid & 63), so
// a cached conversion costs at most four compares, no lock and no call.
// Quick cells are fixed-size records in chains of cell extents, each a
// block with a free bitmap, handed out under the quick-cell block's spin
// lock inside an error-recovery region.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "ktlxshm.h"
#include "ktlxshqc.h"

namespace {
constexpr u32 kSlots = xihCACHE_SLOTS;
constexpr u32 kWays = 4;

inline u32 home(i32 shmid) { return static_cast<u32>(shmid) & (kSlots - 1); }

// A hit only when the block's header lies inside the segment by the size
// the kernel gave at attach: handles are read from shared memory.
void* probeCache(XIHT* t, const HSHMEMB* b) { return xstProbeAddressCache(t, b); }

// The kernel's size of the extent that holds a block, from the cache or
// the thread's connections; 0 when unknown.
u32 extentSize(XIHT* t, const HSHMEMB* b) {
  if (t != nullptr) {
    const u32 h = home(b->Shmid);
    for (u32 i = 0; i < kWays; i++) {
      const xihAddressCacheEntry& e = t->AddressCache[(h + i) & (kSlots - 1)];
      if (e.Shmid == b->Shmid) return e.Size;
    }
  }
  return xstAttachedExtentSize(b);
}

inline u32 roundUp4(u32 n) { return (n + 3u) & ~3u; }
inline u32 bitmapWords(u32 cells) { return (cells + 31) / 32; }
inline u32* bitmapOf(xstQuickCellExtent* x) { return reinterpret_cast<u32*>(x + 1); }
inline char* slotsOf(xstQuickCellExtent* x) {
  return reinterpret_cast<char*>(x) + sizeof(xstQuickCellExtent) + 4 * bitmapWords(x->Cells);
}

// Per-thread display buffer: the text is consumed at once by trace.
thread_local char displayBuffer[32];

xstQuickCellBlock* headerOf(const HQCB& b) {
  if (xcsIsNullHSHMEMB(b)) return nullptr;
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&b, &p) != 0 || p == nullptr) return nullptr;
  auto* h = static_cast<xstQuickCellBlock*>(p);
  return memcmp(h->EyeCatcher, xstXSQB_EYE, 4) == 0 ? h : nullptr;
}

// The cell block's spin lock, with the dead-holder rule of quick cells:
// the block is treated as damaged.  unlockCells gives it back.
xcsRC lockCells(xstQuickCellBlock* b, fn23::Row fn, u32 probeDied, u32 probeOther) {
  xcsLockRankCheck(csrank::Cells, 0);
  xcsRC rc = xllSpinLockRequest(&b->Lock, xllSPIN_WAIT);
  if (rc == 0) {
    xcsLockRankTaken(csrank::Cells, &b->Lock);
    return 0;
  }
  if (xcsIsStopCode(rc)) return rc;
  if (rc == xecL_W_SEM_OWNER_DIED) {
    xllSpinLockRelease(&b->Lock);
    xcsRecordUnexpectedRC(fn, probeDied, rc);
  } else {
    xcsRecordUnexpectedRC(fn, probeOther, rc);
  }
  return xecSTOP_ALL;
}

void unlockCells(xstQuickCellBlock* b) {
  xcsLockRankGiven(&b->Lock);
  xllSpinLockRelease(&b->Lock);
}

// What a cell operation holds while it runs inside its recovery region:
// the cell block's lock and the blocked signals.  leave() gives back what
// is held, on the normal path and after a fault brought control back to
// the operation's sigsetjmp.  It has no destructor on purpose: a jump back
// into the frame skips destructors, so the holdings are given back by
// name, in one place.
struct CellsHeld {
  xstQuickCellBlock* block;
  u16 fn;
  sigset_t saved;
  volatile bool locked;
  volatile bool blocked;

  void blockSignals() {
    xehBlockSignalsF(fn, &saved);
    blocked = true;
  }
  void leave() {
    if (locked) unlockCells(block);
    if (blocked) xehUnblockSignalsF(fn, &saved);
    locked = false;
    blocked = false;
  }
};

// Ends a recovery region; a failure to end it is a stop.
void endRegion(fn23::Row fn, u32 probe, volatile xcsRC& rc) {
  xcsRC urc = xcsUnsetErrorRecovery();
  if (urc != 0) {
    if (!xcsIsStopCode(urc)) xcsRecordUnexpectedRC(fn, probe, urc);
    rc = xecSTOP;
  }
}

// A change to a cell block's chain made inside a recovery region of its
// own, the block's lock held and signals blocked: a fault while the work
// walks a chain another process broke comes back to the sigsetjmp here,
// which gives both back and answers xecSTOP_ALL.  The jump buffer is in
// this frame, which stays live while the work runs.
template <class Work>
xcsRC underCellLock(xstQuickCellBlock* h, fn23::Row fn, Work&& work) {
  volatile xcsRC rc = lockCells(h, fn, 1, 1);
  if (rc != 0) return rc;
  sigjmp_buf jb;
  CellsHeld held{h, fn, {}, true, false};
  if (sigsetjmp(jb, 0) != 0) {
    held.leave();
    return xecSTOP_ALL;
  }
  if (xcsErrorRecovery(jb) != 0) {
    held.leave();
    xcsRecordUnexpectedRC(fn, 6, xecSTOP);
    return xecSTOP;
  }
  held.blockSignals();
  rc = work();
  endRegion(fn, 5, rc);
  held.leave();
  return rc;
}

// The steps of a walk over a cell block's chain of cell extents, whose
// links are in shared memory.  Every cell extent is a block of the set that
// holds the cell block, so a walk longer than the blocks that set's extents
// can hold has gone round a forged cycle.
class ChainWalk : public xstBoundedWalk {
 public:
  explicit ChainWalk(const HQCB& block) : xstBoundedWalk(block.Shmid, xstBLOCK_OVERHEAD) {}
};

bool passThrough(xcsRC rc) {
  return rc == xecS_E_NOT_CONNECTED || rc == xecS_E_MEM_NOT_ALLOC || rc == xecS_E_NEED_TO_BE_OWNER ||
         rc == xecS_E_NO_MEM || rc == xecS_E_TOO_BIG;
}
}  // namespace

// ---------------------------------------------------------------------------
// Cache.
// ---------------------------------------------------------------------------
XCS_API void xstInvalidateCacheSlot(i32 shmid) {
  XIHT* t = xihThreadBlock();
  if (t == nullptr) return;
  const u32 h = home(shmid);
  for (u32 i = 0; i < kWays; i++) {
    xihAddressCacheEntry& e = t->AddressCache[(h + i) & (kSlots - 1)];
    if (e.Shmid == shmid) {
      e.Shmid = -2;
      e.Address = nullptr;
      e.Size = 0;
    }
  }
}

XCS_API void xstRecordInCache(XIHT* t, i32 shmid, void* base, u32 size) {
  const u32 h = home(shmid);
  auto slot = [&](u32 i) -> xihAddressCacheEntry& { return t->AddressCache[(h + i) & (kSlots - 1)]; };
  for (u32 i = 0; i < kWays; i++) {
    if (slot(i).Shmid == shmid) {
      slot(i).Address = base;
      slot(i).Size = size;
      return;
    }
  }
  for (u32 i = 0; i < kWays; i++) {
    if (slot(i).Shmid == -2) {
      slot(i) = xihAddressCacheEntry{base, shmid, size};
      return;
    }
  }
  // All four taken: the new entry goes home and the ones in front move up,
  // stopping at the first that already sits in the last of its own slots.
  u32 stop = 3;
  for (u32 i = 0; i < 3; i++) {
    const u32 pos = (h + i) & (kSlots - 1);
    if (((home(slot(i).Shmid) + 3) & (kSlots - 1)) == pos) {
      stop = i;
      break;
    }
  }
  for (u32 i = stop; i > 0; i--) slot(i) = slot(i - 1);
  slot(0) = xihAddressCacheEntry{base, shmid, size};
}

XCS_API xcsRC xcsHSHMEMBtoPTRFn(const HSHMEMB* block, void** address) {
  XTR_FUNCTION(fn24::xcsHSHMEMBtoPTRFn);
  XIHT* t = xihThreadBlock();
  if (t != nullptr) {
    if (void* p = probeCache(t, block)) {
      *address = p;
      XTR_RETURN(0);
    }
  }
  *address = nullptr;
  if (xcsIsNullHSHMEMB(*block)) XTR_RETURN(0);
  XTR_RETURN(xcsHSHMEMBtoPTRFnFull(t, block, address));
}

XCS_API void* xcsHSHMEMBtoPTRFn_t(XIHT* thread, const HSHMEMB* block) {
  XTR_FUNCTION(fn24::xcsHSHMEMBtoPTRFn_t);
  if (thread != nullptr) {
    if (void* p = probeCache(thread, block)) return p;
  }
  if (xcsIsNullHSHMEMB(*block)) return nullptr;
  void* p = nullptr;
  xcsHSHMEMBtoPTRFnFull(thread, block, &p);
  return p;
}

namespace {
// The address of a cell, or nullptr when the handle does not name a slot
// of its cell extent: the extent's eyecatcher, the slot the number gives
// (geometry of the extent) and the slot's end inside the segment by the
// kernel's size.  Handles come from shared memory and are never trusted.
void* cellAddress(XIHT* t, const HQC* cell) {
  void* p = xcsHSHMEMBtoPTRFn_t(t, &cell->Extent);
  if (p == nullptr) return nullptr;
  return xstCellInExtent(p, extentSize(t, &cell->Extent), cell);
}
}  // namespace

XCS_API xcsRC xcsHQCtoPTRFn(const HQC* cell, void** address) {
  XTR_FUNCTION(fn24::xcsHQCtoPTRFn);
  *address = cellAddress(xihThreadBlock(), cell);
  XTR_RETURN(*address != nullptr ? 0 : xecS_E_INVALID_HSMB);
}

XCS_API void* xcsHQCtoPTRFn_t(XIHT* thread, const HQC* cell) {
  XTR_FUNCTION(fn24::xcsHQCtoPTRFn_t);
  return cellAddress(thread, cell);
}

XCS_API xcsRC xcsPTRtoHSHMEMB(const void* address, HSHMEMB* block) {
  XTR_FUNCTION(fn24::xcsPTRtoHSHMEMB);
  if (CSCtrl == nullptr || CSCtrl->SetConnections == nullptr) XTR_RETURN(xecI_S_NOT_INIT);
  if (xstLockSetConnections() != 0) XTR_RETURN(xecI_S_NOT_INIT);
  xcsRC rc = xecS_E_NOT_CONNECTED;
  const xcsListHeader* list = CSCtrl->SetConnections;
  auto* const* sets = static_cast<ConnSet* const*>(list->Entries);
  const char* a = static_cast<const char*>(address);
  for (u32 i = 0; i < list->Count && rc != 0; i++) {
    const ConnExtentList* x = sets[i]->Extents;
    for (i32 k = 0; x != nullptr && k < x->ExtentCount; k++) {
      // The kernel's size: the header's is written by every process attached.
      const char* base = static_cast<const char*>(x->Extents[k].Address);
      if (a >= base && a < base + x->Extents[k].Size) {
        *block = NULL_HSHMEMB;
        block->Offset = static_cast<u32>(a - base - xstBLOCK_HEADER);
        block->Shmid = x->Extents[k].ExtentUNIXshmid;
        rc = 0;
        break;
      }
    }
  }
  xstUnlockSetConnections();
  XTR_RETURN(rc);
}

XCS_API const char* xllDisplayHQCasString(HQC cell) {
  XTR_FUNCTION(fn24::xllDisplayHQCasString);
  snprintf(displayBuffer, sizeof displayBuffer, "%lu_%lu",
           static_cast<unsigned long>(static_cast<u32>(cell.Extent.Shmid)),
           static_cast<unsigned long>(cell.Extent.Offset + cell.Offset));
  return displayBuffer;
}

XCS_API const char* xllDisplayHSHMEMBasString(const void* address) {
  XTR_FUNCTION(fn24::xllDisplayHSHMEMBasString);
  HSHMEMB b;
  if (xcsPTRtoHSHMEMB(address, &b) != 0) {
    snprintf(displayBuffer, sizeof displayBuffer, "<BadPtr>");
  } else {
    snprintf(displayBuffer, sizeof displayBuffer, "%lu_%lu",
             static_cast<unsigned long>(static_cast<u32>(b.Shmid)),
             static_cast<unsigned long>(b.Offset));
  }
  return displayBuffer;
}

// ---------------------------------------------------------------------------
// Quick cells.
// ---------------------------------------------------------------------------
XCS_API xcsRC xstAllocateQuickCellExtent(HSHMEMS set, u32 cellSize, u32 cells, HSHMEMB* extent) {
  XTR_FUNCTION(fn23::xstAllocateQuickCellExtent);
  const u64 words = bitmapWords(cells);
  const u64 size64 = (static_cast<u64>(cellSize) + xstQC_SLOT_PREFIX) * cells +
                     sizeof(xstQuickCellExtent) + 4 * words;
  if (size64 > 0xFFFF0000ull) XTR_RETURN(xecS_E_TOO_BIG);
  const u32 size = roundUp4(static_cast<u32>(size64));
  xcsRC rc = xcsAllocateMemBlock(set, size, 0, extent, nullptr);
  if (rc != 0) {
    if (!passThrough(rc) && !xcsIsStopCode(rc)) {
      xcsRecordUnexpectedRC(fn23::xstAllocateQuickCellExtent, 2, rc);
      rc = xecSTOP;
    }
    XTR_RETURN(rc);
  }
  void* p = nullptr;
  xcsHSHMEMBtoPTRFn(extent, &p);
  if (p == nullptr) {
    xcsFreeMemBlock(set, *extent);
    xcsRecordUnexpectedRC(fn23::xstAllocateQuickCellExtent, 2, xecS_E_INVALID_HSMB);
    XTR_RETURN(xecSTOP);
  }
  auto* x = static_cast<xstQuickCellExtent*>(p);
  memcpy(x->EyeCatcher, xstXSQE_EYE, 4);
  x->Cells = cells;
  x->SlotSize = cellSize + xstQC_SLOT_PREFIX;
  x->Next = NULL_HSHMEMB;
  memset(bitmapOf(x), 0xFF, 4 * words);
  XTR_RETURN(0);
}

XCS_API xcsRC xstAllocateCell(HSHMEMB extent, xstQuickCellExtent* x, HQC* cell) {
  XTR_FUNCTION(fn24::xstAllocateCell);
  u32* bits = bitmapOf(x);
  const u32 words = bitmapWords(x->Cells);
  for (u32 w = 0; w < words; w++) {
    if (bits[w] == 0) continue;
    const u32 b = static_cast<u32>(__builtin_ctz(bits[w]));
    const u32 n = 32 * w + b;
    if (n >= x->Cells) XTR_RETURN(xecS_E_NO_MEM);
    bits[w] &= ~(1u << b);
    char* slot = slotsOf(x) + static_cast<size_t>(n) * x->SlotSize;
    memcpy(slot, &extent, sizeof extent);
    const u32 slotOffset = static_cast<u32>(slot - reinterpret_cast<char*>(x));
    *cell = HQC{static_cast<i32>(n), slotOffset + xstQC_SLOT_PREFIX, extent};
    XTR_RETURN(0);
  }
  XTR_RETURN(xecS_E_NO_MEM);
}

XCS_API xcsRC xstFreeCell(xstQuickCellExtent* x, char* slot) {
  XTR_FUNCTION(fn24::xstFreeCell);
  const ptrdiff_t at = slot - slotsOf(x);
  if (at < 0 || x->SlotSize == 0 || at % x->SlotSize != 0) XTR_RETURN(xecS_E_INVALID_HQCB);
  const u32 n = static_cast<u32>(at / x->SlotSize);
  if (n >= x->Cells) XTR_RETURN(xecS_E_INVALID_HQCB);
  u32& word = bitmapOf(x)[n / 32];
  const u32 bit = 1u << (n % 32);
  if (word & bit) {
    // Already free: marking it again would let two owners be handed the
    // same cell once it is allocated again.
    xcsPDCRS(7, xecS_E_INVALID_HQCB, nullptr, slot, x->SlotSize, nullptr);
    XTR_RETURN(xecS_E_INVALID_HQCB);
  }
  word |= bit;
  XTR_RETURN(0);
}

XCS_API xcsRC xcsAllocateQuickCellBlock(HSHMEMS set, u32 cellSize, u32 cellsPerExtent,
                                        HQCB* block) {
  XTR_FUNCTION(fn23::xcsAllocateQuickCellBlock);
  if (cellsPerExtent == 0) XTR_RETURN(xecS_E_INIT_ALLOCATION_ZERO);
  if (cellSize == 0) XTR_RETURN(xecS_E_BLOCKSIZEZERO);
  if (cellSize > 0xFFFF0000u) XTR_RETURN(xecS_E_TOO_BIG);
  const u32 size = roundUp4(cellSize);
  HSHMEMB hb = NULL_HSHMEMB;
  xcsRC rc = xcsAllocateMemBlock(set, sizeof(xstQuickCellBlock), 0, &hb, nullptr);
  if (rc != 0) {
    if (!passThrough(rc)) {
      xcsRecordUnexpectedRC(fn23::xcsAllocateQuickCellBlock, 1, rc);
      rc = xecSTOP;
    }
    XTR_RETURN(rc);
  }
  void* p = nullptr;
  xcsHSHMEMBtoPTRFn(&hb, &p);
  auto* h = static_cast<xstQuickCellBlock*>(p);
  if (h == nullptr) {
    xcsFreeMemBlock(set, hb);
    XTR_RETURN(xecSTOP);
  }
  memcpy(h->EyeCatcher, xstXSQB_EYE, 4);
  h->CellsPerExtent = cellsPerExtent;
  h->CellSize = size;
  h->Set = set;
  h->FirstExtent = NULL_HSHMEMB;
  h->BottleneckReported = 0;
  xllSpinLockInit(&h->Lock);
  HSHMEMB first = NULL_HSHMEMB;
  rc = xstAllocateQuickCellExtent(set, size, cellsPerExtent, &first);
  if (rc != 0) {
    h->EyeCatcher[0] = 'c';
    xcsFreeMemBlock(set, hb);
    XTR_RETURN(rc);
  }
  h->FirstExtent = first;
  *block = hb;
  XTR_PARMS("hsms.Shmid:%ld hsms.Offset:%ld qc_size:%ld num_of_qcells:%ld hQCExtent shmid:%ld "
            "hQCExtent Offset:%lu",
            static_cast<long>(set.Shmid), static_cast<long>(set.Offset), static_cast<long>(size),
            static_cast<long>(cellsPerExtent), static_cast<long>(first.Shmid),
            static_cast<unsigned long>(first.Offset));
  XTR_RETURN(0);
}

namespace {
// The first free cell of a cell block's chain, the block's lock held:
// xecS_E_NO_MEM when every extent of the chain is full.
xcsRC takeFromChain(xstQuickCellBlock* h, const HQCB& block, HQC* cell) {
  u32 full = 0;
  HSHMEMB cur = h->FirstExtent;
  ChainWalk walk(block);
  while (!xcsIsNullHSHMEMB(cur)) {
    if (!walk.step()) {
      xcsRecordUnexpectedRC(fn23::xcsAllocateQuickCell, 9, xecSTOP);
      return xecSTOP_ALL;
    }
    void* p = nullptr;
    xcsHSHMEMBtoPTRFn(&cur, &p);
    if (p == nullptr) return xecS_E_INVALID_HSMB;
    auto* x = static_cast<xstQuickCellExtent*>(p);
    HQC got{};
    const xcsRC arc = xstAllocateCell(cur, x, &got);
    if (arc == 0) {
      *cell = got;
      return 0;
    }
    if (arc != xecS_E_NO_MEM) {
      xcsRecordUnexpectedRC(fn23::xcsAllocateQuickCell, 5, arc);
      return xecSTOP;
    }
    if (++full > 100 && h->BottleneckReported == 0 &&
        static_cast<u64>(h->CellsPerExtent) * h->CellSize <= 9999) {
      h->BottleneckReported = 1;
      xcsRecordUnexpectedRC(fn23::xcsAllocateQuickCell, 4, xecL_W_PERFORMANCE_BOTTLENECK);
    }
    cur = x->Next;
  }
  return xecS_E_NO_MEM;
}
}  // namespace

// A cell is taken under the block's spin lock from the first extent with a
// clear bit in its bitmap.  When every extent is full, a new one is made
// with the lock given back (it takes the set's lock, which comes before the
// cell locks in the lock order), and put at the head of the chain once the
// lock is taken again, unless the chain has a free cell by then (another
// thread freed one or added an extent), when the new extent is freed
// again.  The lock is a spin lock other processes wait on, so the whole
// walk runs with the asynchronous signals blocked and inside a recovery
// region: a fault while walking a chain another process broke comes back
// to the sigsetjmp, which gives the lock back and reports the stop,
// instead of ending the process with the lock held.  Threads that already
// own a recovery region (slot 2 of their connections) run the walk inside
// theirs.
XCS_API xcsRC xcsAllocateQuickCell(HQCB block, HQC* cell) {
  XTR_FUNCTION(fn23::xcsAllocateQuickCell);
  xstQuickCellBlock* h = headerOf(block);
  if (h == nullptr) XTR_RETURN(xecS_E_INVALID_HQCB);
  XIHT* t = xihThreadBlock();
  const volatile bool region = t == nullptr || t->SlotConnections[2] == 0;
  sigjmp_buf jb;
  CellsHeld held{h, fn23::xcsAllocateQuickCell, {}, false, false};
  volatile xcsRC rc = 0;
  // The cell block's set and geometry are set when it is made.
  const HSHMEMS set = h->Set;
  const u32 cellSize = h->CellSize;
  const u32 cellsPerExtent = h->CellsPerExtent;
  HSHMEMB made = NULL_HSHMEMB;
  if (region) {
    if (sigsetjmp(jb, 0) != 0) {
      held.leave();
      XTR_RETURN(xecSTOP_ALL);
    }
    if (xcsErrorRecovery(jb) != 0) {
      xcsRecordUnexpectedRC(fn23::xcsAllocateQuickCell, 1, xecSTOP);
      XTR_RETURN(xecSTOP);
    }
    held.blockSignals();
  }
  rc = lockCells(h, fn23::xcsAllocateQuickCell, 2, 3);
  held.locked = rc == 0;
  if (rc == 0) rc = takeFromChain(h, block, cell);
  if (rc == xecS_E_NO_MEM) {
    unlockCells(h);
    held.locked = false;
    const xcsRC mrc = xstAllocateQuickCellExtent(set, cellSize, cellsPerExtent, &made);
    if (mrc == 0) {
      rc = lockCells(h, fn23::xcsAllocateQuickCell, 2, 3);
      held.locked = rc == 0;
      if (rc == 0) rc = takeFromChain(h, block, cell);
    } else if (passThrough(mrc) || xcsIsStopCode(mrc)) {
      rc = mrc;
    } else {
      xcsRecordUnexpectedRC(fn23::xcsAllocateQuickCell, 7, mrc);
      rc = xecSTOP;
    }
  }
  if (rc == xecS_E_NO_MEM && held.locked && !xcsIsNullHSHMEMB(made)) {
    void* p = nullptr;
    xcsHSHMEMBtoPTRFn(&made, &p);
    auto* x = static_cast<xstQuickCellExtent*>(p);
    HQC got{};
    const xcsRC mrc = x != nullptr ? xstAllocateCell(made, x, &got) : xecS_E_INVALID_HSMB;
    if (mrc == 0) {
      x->Next = h->FirstExtent;
      h->FirstExtent = made;
      made = NULL_HSHMEMB;
      *cell = got;
      rc = 0;
    } else {
      xcsRecordUnexpectedRC(fn23::xcsAllocateQuickCell, 6, mrc);
      rc = xecSTOP;
    }
  }
  if (region) endRegion(fn23::xcsAllocateQuickCell, 8, rc);
  held.leave();
  // An extent made and not put in the chain goes back with no cell lock held.
  if (!xcsIsNullHSHMEMB(made)) xcsFreeMemBlock(set, made);
  if (rc == 0) {
    XTR_PARMS("QCNumber:%ld QC Offset:%ld hQCExtent shmid:%ld hQCExtent Offset:%lu",
              static_cast<long>(cell->QCNumber), static_cast<long>(cell->Offset),
              static_cast<long>(cell->Extent.Shmid), static_cast<unsigned long>(cell->Extent.Offset));
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC xcsFreeQuickCell(HQCB block, HQC cell) {
  XTR_FUNCTION(fn23::xcsFreeQuickCell);
  if (xcsIsNullHSHMEMB(block)) XTR_RETURN(xecS_E_INVALID_HQCB);
  void* hp = nullptr;
  if (xcsHSHMEMBtoPTRFn(&block, &hp) != 0) XTR_RETURN(xecS_E_INVALID_HQCB);
  if (hp == nullptr) XTR_RETURN(0);
  auto* h = static_cast<xstQuickCellBlock*>(hp);
  if (memcmp(h->EyeCatcher, xstXSQB_EYE, 4) != 0) XTR_RETURN(xecS_E_INVALID_HQCB);
  // An extent left with no cell in use is taken out of the chain under the
  // cell lock and freed after it: the set's lock comes first in the order.
  bool unlinked = false;
  const HSHMEMS set = h->Set;
  xcsRC rc = underCellLock(h, fn23::xcsFreeQuickCell, [&]() -> xcsRC {
    xcsRC rc = 0;
    void* xp = nullptr;
    xcsHSHMEMBtoPTRFn(&cell.Extent, &xp);
    if (xp == nullptr) {
      rc = xecS_E_INVALID_HSMB;
    } else {
      auto* x = static_cast<xstQuickCellExtent*>(xp);
      rc = xstFreeCell(x, static_cast<char*>(xp) + cell.Offset - xstQC_SLOT_PREFIX);
      bool allFree = true;
      for (u32 w = 0; w < bitmapWords(x->Cells); w++) allFree = allFree && bitmapOf(x)[w] == ~0u;
      if (rc == 0 && allFree && !xcsSameHSHMEMB(cell.Extent, h->FirstExtent)) {
        HSHMEMB cur = h->FirstExtent;
        xstQuickCellExtent* prev = nullptr;
        ChainWalk walk(block);
        while (!xcsIsNullHSHMEMB(cur) && walk.step()) {
          void* p = nullptr;
          xcsHSHMEMBtoPTRFn(&cur, &p);
          if (p == nullptr) break;
          auto* px = static_cast<xstQuickCellExtent*>(p);
          if (xcsSameHSHMEMB(px->Next, cell.Extent)) {
            prev = px;
            break;
          }
          cur = px->Next;
        }
        if (prev == nullptr) {
          xcsRecordUnexpectedRC(fn23::xcsFreeQuickCell, 4, xecSTOP);
          rc = xecSTOP_ALL;
        } else {
          prev->Next = x->Next;
          unlinked = true;
        }
      }
    }
    return rc;
  });
  if (unlinked) xcsFreeMemBlock(set, cell.Extent);
  XTR_RETURN(rc);
}

XCS_API xcsRC xcsFreeQuickCellBlock(HSHMEMS set, HQCB block) {
  XTR_FUNCTION(fn23::xcsFreeQuickCellBlock);
  xstQuickCellBlock* h = headerOf(block);
  if (h == nullptr) XTR_RETURN(xecS_E_INVALID_HQCB);
  // The chain is walked to its end under the cell lock before anything is
  // freed (a chain that goes round would free its extents twice) and taken
  // off the block; its extents are freed after the lock is given back, the
  // set's lock coming first in the order, by a walk bounded the same way.
  HSHMEMB chain = NULL_HSHMEMB;
  xcsRC rc = underCellLock(h, fn23::xcsFreeQuickCellBlock, [&]() -> xcsRC {
    HSHMEMB cur = h->FirstExtent;
    ChainWalk walk(block);
    while (!xcsIsNullHSHMEMB(cur)) {
      if (!walk.step()) {
        xcsRecordUnexpectedRC(fn23::xcsFreeQuickCellBlock, 7, xecSTOP);
        return xecSTOP_ALL;
      }
      void* p = nullptr;
      xcsHSHMEMBtoPTRFn(&cur, &p);
      if (p == nullptr) break;
      cur = static_cast<xstQuickCellExtent*>(p)->Next;
    }
    chain = h->FirstExtent;
    h->FirstExtent = NULL_HSHMEMB;
    return 0;
  });
  xcsRC frees = 0;
  ChainWalk walk(block);
  for (HSHMEMB cur = chain; rc == 0 && !xcsIsNullHSHMEMB(cur) && walk.step();) {
    void* p = nullptr;
    xcsHSHMEMBtoPTRFn(&cur, &p);
    if (p == nullptr) break;
    const HSHMEMB next = static_cast<xstQuickCellExtent*>(p)->Next;
    const xcsRC frc = xcsFreeMemBlock(set, cur);
    if (frc != 0 && frees == 0) frees = frc;
    cur = next;
  }
  if (rc == 0) rc = frees;
  if (rc == 0) {
    memcpy(h->EyeCatcher, "coal", 4);
    rc = xcsFreeMemBlock(set, block);
  }
  XTR_RETURN(rc);
}
