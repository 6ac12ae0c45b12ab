// PLACEHOLDER for the shared-memory block and quick-cell calls, until the
// shared-memory sets are built.
#pragma once

#include "xcsint.h"

#include "xihsubpool.h"

// Shared-memory blocks and quick cells (the calls of their owners).
XCS_API xcsRC xcsAllocateMemBlock(HSHMEMS set, u32 size, u32 options, HSHMEMB* block,
                                  HMTX* mutex);
XCS_API xcsRC xcsFreeMemBlock(HSHMEMS set, HSHMEMB block);
XCS_API xcsRC xcsHSHMEMBtoPTRFn(const HSHMEMB* block, void** address);
XCS_API xcsRC xcsHQCtoPTRFn(const HQC* cell, void** address);
XCS_API xcsRC xcsFreeQuickCell(HQCB block, HQC cell);
XCS_API xcsRC xcsFreeQuickCellBlock(HSHMEMS set, HQCB block);

// Option of xcsAllocateMemBlock: the block is zero-filled.
inline constexpr u32 xcsALLOC_ZERO = 0x1;
// Bytes of block header in front of a block's data.
inline constexpr u32 xcsBLOCK_HEADER = 88;

inline bool xcsIsNullHSHMEMB(const HSHMEMB& b) { return b.Set.Valid == 0; }
inline bool xcsIsNullHQC(const HQC& c) { return c.Extent.Set.Valid == 0; }
