// The XA transaction identifier inside the queue manager and the
// published one (tms.h), and the conversions between them at every edge
// where a published XID comes in or goes out (the kernel's wrappers of
// outside resource managers, the interface library's switch entries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tms.h"

// The XA transaction identifier inside the queue manager (140 bytes, as
// logged, keyed, enquired and sent between library and agent).
//    0 formatID  4 gtrid_length  8 bqual_length  12 data[128]
struct XID {
  i32 formatID;
  i32 gtrid_length;
  i32 bqual_length;
  char data[128];
};
static_assert(sizeof(XID) == 140);
static_assert(offsetof(XID, data) == 12);

// The published XID from ours and back.  Lengths outside 0..64, and a
// published format outside 32 bits, are refused: false, nothing copied.
// Data bytes past the two lengths are zero.
inline bool tmiToXAXid(const XID& from, tmsXAXid* to) {
  if (from.gtrid_length < 0 || from.gtrid_length > tmsMAXGTRIDSIZE || from.bqual_length < 0 ||
      from.bqual_length > tmsMAXBQUALSIZE) {
    return false;
  }
  memset(to, 0, sizeof *to);
  to->formatID = from.formatID;
  to->gtrid_length = from.gtrid_length;
  to->bqual_length = from.bqual_length;
  memcpy(to->data, from.data, static_cast<size_t>(from.gtrid_length + from.bqual_length));
  return true;
}

inline bool tmiFromXAXid(const tmsXAXid& from, XID* to) {
  if (from.gtrid_length < 0 || from.gtrid_length > tmsMAXGTRIDSIZE || from.bqual_length < 0 ||
      from.bqual_length > tmsMAXBQUALSIZE || from.formatID < INT32_MIN ||
      from.formatID > INT32_MAX) {
    return false;
  }
  memset(to, 0, sizeof *to);
  to->formatID = static_cast<i32>(from.formatID);
  to->gtrid_length = static_cast<i32>(from.gtrid_length);
  to->bqual_length = static_cast<i32>(from.bqual_length);
  memcpy(to->data, from.data, static_cast<size_t>(from.gtrid_length + from.bqual_length));
  return true;
}
