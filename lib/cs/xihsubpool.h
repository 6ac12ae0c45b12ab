// PLACEHOLDER for the shared subpool control block "XIHQ" and its connector
// cells: only the fields that the socket waits and the semaphore layer read,
// in the block's field order, until the subpools build the whole block in
// their "SUBPOOL" set.  It lives in shared memory: fixed
// widths, no addresses.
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

// Creation attribute: the subpool's shared memory is open to everybody.
inline constexpr u32 xihATTR_EVERYBODY = 0x0100;
