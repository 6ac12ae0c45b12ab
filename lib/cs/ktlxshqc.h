// The hit path of handle conversion, inline for the lock fronts: a probe of
// the calling thread's address cache (at most four compares from the
// extent's home slot, no lock, no call) and the checks that make a handle
// read from shared memory an address.  Anything else goes to the
// out-of-line conversion in ktlxshqc.cpp, which fills the cache.
#pragma once

#include <cstring>

#include "ktlxshm.h"

// This thread's cache entry for a segment, or null.
inline const xihAddressCacheEntry* xstCacheEntry(const XIHT* t, i32 shmid) {
  constexpr u32 kSlots = xihCACHE_SLOTS;
  static_assert((kSlots & (kSlots - 1)) == 0);
  const u32 home = static_cast<u32>(shmid) & (kSlots - 1);
  for (u32 i = 0; i < 4; i++) {
    const xihAddressCacheEntry& e = t->AddressCache[(home + i) & (kSlots - 1)];
    if (e.Shmid == shmid) return &e;
  }
  return nullptr;
}

// The block's address through the cache entry of its segment: a hit only
// when the block's header lies inside the segment by the size the kernel
// gave at attach, since handles are read from shared memory.
inline void* xstBlockInEntry(const xihAddressCacheEntry* e, const HSHMEMB* b) {
  if (b->Offset < sizeof(xstExtentHeader) ||
      static_cast<std::uint64_t>(b->Offset) + xstBLOCK_HEADER > e->Size)
    return nullptr;
  return static_cast<char*>(e->Address) + b->Offset + xstBLOCK_HEADER;
}

// The block's address from the cache, or null.
inline void* xstProbeAddressCache(const XIHT* t, const HSHMEMB* b) {
  const xihAddressCacheEntry* e = xstCacheEntry(t, b->Shmid);
  return e != nullptr ? xstBlockInEntry(e, b) : nullptr;
}

// The cell a handle names, given the address of its cell extent's block and
// the kernel's size of the segment (0 when unknown): the extent's
// eyecatcher, the slot the number gives (geometry of the extent) and the
// slot's end inside the segment.  Null when any of them is wrong.
inline void* xstCellInExtent(void* block, u32 size, const HQC* cell) {
  auto* x = static_cast<xstQuickCellExtent*>(block);
  const std::uint64_t extentData = static_cast<std::uint64_t>(cell->Extent.Offset) + xstBLOCK_HEADER;
  if (extentData + sizeof(xstQuickCellExtent) > size ||
      memcmp(x->EyeCatcher, xstXSQE_EYE, 4) != 0 || cell->QCNumber < 0 ||
      static_cast<u32>(cell->QCNumber) >= x->Cells || x->SlotSize <= xstQC_SLOT_PREFIX) {
    return nullptr;
  }
  const std::uint64_t slot = sizeof(xstQuickCellExtent) + 4ull * ((x->Cells + 31) / 32) +
                             static_cast<std::uint64_t>(cell->QCNumber) * x->SlotSize;
  if (cell->Offset != slot + xstQC_SLOT_PREFIX || extentData + slot + x->SlotSize > size) {
    return nullptr;
  }
  return static_cast<char*>(block) + cell->Offset;
}

// The cell a handle names through the cache entry of its segment: the
// checks of xstBlockInEntry and then xstCellInExtent, where the cell
// extent's end inside the segment stands for the block header's end (the
// two compares of the same bound are one).
inline void* xstCellInEntry(const xihAddressCacheEntry* e, const HQC* cell) {
  const std::uint64_t extentData = static_cast<std::uint64_t>(cell->Extent.Offset) + xstBLOCK_HEADER;
  if (cell->Extent.Offset < sizeof(xstExtentHeader) ||
      extentData + sizeof(xstQuickCellExtent) > e->Size)
    return nullptr;
  return xstCellInExtent(static_cast<char*>(e->Address) + extentData, e->Size, cell);
}

// xcsHQCtoPTRFn_t with its hit path inline.
inline void* xstHQCtoPTRInline(XIHT* t, const HQC* cell) {
  if (t != nullptr) {
    if (const xihAddressCacheEntry* e = xstCacheEntry(t, cell->Extent.Shmid)) {
      if (void* p = xstCellInEntry(e, cell)) return p;
    }
  }
  return xcsHQCtoPTRFn_t(t, cell);
}
