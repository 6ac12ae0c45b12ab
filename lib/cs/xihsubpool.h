// The shared subpool control block "XIHQ" as the socket waits and the
// semaphore layer read it, and the connector cell of a process registered
// with a subpool.  The block itself is defined with the subpool calls.
#pragma once

#include "ktlxshph.h"
#include "xcsshm.h"

inline constexpr u32 xihSUBPOOL_NAME_LEN = sizeof(xihSubpoolCtl::Name);

// One process registered with the subpool (a 52-byte quick cell).
struct xihConnectorCell {
  HQC Next;
  i32 ProcessId;
  u32 ConnectionCount;
};
static_assert(sizeof(xihConnectorCell) == 52);

// Creation attribute: the subpool's shared memory is open to everybody.
inline constexpr u32 xihATTR_EVERYBODY = 0x0100;

// Option of xcsAllocateMemBlock: the block is zero-filled.
inline constexpr u32 xcsALLOC_ZERO = xcsSHM_CLEAR;
