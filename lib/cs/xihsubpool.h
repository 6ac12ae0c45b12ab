// PLACEHOLDER for the shared subpool control block "XIHQ": only the fields
// that the socket waits read (name, slot, handle, creation attributes, data
// path prefix), in the block's field order, until the subpools build the
// whole block in their "SUBPOOL" set.  It lives in shared memory: fixed
// widths, no addresses.
#pragma once

#include "xcsint.h"

inline constexpr u32 xihSUBPOOL_NAME_LEN = 64;

struct xihSubpoolCtl {
  char EyeCatcher[4];                 // "XIHQ"
  u32 Length;
  char Name[xihSUBPOOL_NAME_LEN];     // directory name under <data path>/qmgrs
  u32 Slot;                           // creation attributes & 0xF
  HSUBPOOL Handle;
  u32 CreationAttributes;             // 0x0100: shared with everybody
  char DataPathPrefix[xcsPATH_LEN];
};
static_assert(sizeof(xihSubpoolCtl) == 4192);

// Creation attribute: the subpool's shared memory is open to everybody.
inline constexpr u32 xihATTR_EVERYBODY = 0x0100;
