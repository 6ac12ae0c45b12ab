// PLACEHOLDER for the shared subpool control block "XIHQ", its connector
// cells and the shared-memory block and quick-cell calls, until the subpools
// and shared-memory sets are built.  The block holds only the fields the
// semaphore layer reads, in the block's field order; it lives in shared
// memory, so widths are fixed and it holds no addresses.
#pragma once

#include "xcsint.h"

inline constexpr u32 xihSUBPOOL_NAME_LEN = 64;

struct xihSubpoolCtl {
  char EyeCatcher[4];              // "XIHQ"
  u32 Length;
  char Name[xihSUBPOOL_NAME_LEN];  // directory name under <data path>/qmgrs
  u32 Slot;
  HSHMEMB OwnHandle;               // its set part is the "SUBPOOL" (control) set
  HSUBPOOL Handle;
  HQCB ConnectorCells;
  HSHMEMB SemAnchor;               // XLAB of the semaphore layer
  u32 CreationAttributes;          // 0x0100: shared with everybody
  i32 Creator;
  u32 Owner;
  HQC Connectors;                  // first connector cell, NULL_HQC when none
  char DataPathPrefix[xcsPATH_LEN];
};

// One process registered with the subpool (a 52-byte quick cell).
struct xihConnectorCell {
  HQC Next;
  i32 ProcessId;
  u32 ConnectionCount;
};
static_assert(sizeof(xihConnectorCell) == 52);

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
