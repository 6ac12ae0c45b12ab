// The identity of a kernel unit of work (148 bytes): in every log record
// header, the key of the transaction table and the identity of an XA
// branch.
//
//     0 Leading (atmTRANID_LEADING)   4 Kind   8 Key[140]
//
// Kind 1 (a local unit of work) keys on its first 8 bytes, the transaction
// number (high word, then low); kind 2 (an XA branch) on all 140, the XID;
// any other kind has no key and matches on kind alone (0 in a session's
// own identity).
#pragma once

#include <cstddef>

#include "xcs.h"

struct XTranid {
  u32 Leading;
  u32 Kind;
  u8 Key[140];
};
static_assert(sizeof(XTranid) == 148 && offsetof(XTranid, Key) == 8);

inline constexpr u32 atmTRANID_LEADING = 2;
inline constexpr u32 atmKIND_LOCAL = 1;
inline constexpr u32 atmKIND_XA = 2;
