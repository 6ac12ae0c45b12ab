// The subpool control block "XIHQ" comes from the shared-memory headers;
// this adds what the socket waits and the semaphore layer also need from a
// subpool: its connector cells and a few constants.  Shared memory: fixed
// widths, no addresses.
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

// Block allocation option of the semaphore layer: a zero-filled block.
inline constexpr u32 xcsALLOC_ZERO = xcsSHM_CLEAR;
