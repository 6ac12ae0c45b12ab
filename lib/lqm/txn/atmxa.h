// XA return values inside the kernel.  The kernel carries an XA value in a
// return code of its own: middle bytes 0x80, and in the low 16 bits the XA
// value plus the base of its family.  This table is the one place where
// the families are written down; both directions go through it, the
// transaction actions when they answer and the queue manager's XA switch
// when it turns the answer back into an XA value.
#pragma once

#include "xcsbase.h"

namespace atmxa {

// One family: the severity (top byte) of its codes, the base added to the
// XA value, and the XA values it covers.
struct Family {
  u32 Severity;
  u32 Base;
  int Lowest;
  int Highest;
};

inline constexpr Family kFamilies[] = {
    {0x00, 0x74BC, 100, 107},  // XA_RB*: the branch was rolled back
    {0x10, 0x7500, 1, 9},      // warnings: XA_RDONLY, XA_RETRY, the heuristic outcomes
    {0x20, 0x759A, -9, -2},    // XAER_*
};

inline constexpr u32 kMiddle = 0x00800000;

// The kernel code of an XA value (0 for XA_OK; 0 also for a value no
// family covers, which callers check with isXaValue first).
constexpr xcsRC codeOf(int xa) {
  for (const Family& f : kFamilies)
    if (xa >= f.Lowest && xa <= f.Highest)
      return f.Severity << 24 | kMiddle | static_cast<u32>(static_cast<int>(f.Base) + xa);
  return 0;
}
constexpr bool isXaValue(int xa) {
  if (xa == 0) return true;
  for (const Family& f : kFamilies)
    if (xa >= f.Lowest && xa <= f.Highest) return true;
  return false;
}

// The XA value a kernel code carries: true and the value, or false when
// the code is not one of the families' (0 is XA_OK).
constexpr bool valueOf(xcsRC rc, int* xa) {
  if (rc == 0) {
    *xa = 0;
    return true;
  }
  if ((rc & 0x00FF0000) != kMiddle) return false;
  for (const Family& f : kFamilies) {
    if (rc >> 24 != f.Severity) continue;
    const int v = static_cast<int>(rc & 0xFFFF) - static_cast<int>(f.Base);
    if (v < f.Lowest || v > f.Highest) return false;
    *xa = v;
    return true;
  }
  return false;
}

// The named codes follow the table.
static_assert(codeOf(100) == 0x00807520 && codeOf(106) == 0x00807526);
static_assert(codeOf(3) == 0x10807503 && codeOf(4) == 0x10807504);
static_assert(codeOf(-8) == 0x20807592 && codeOf(-6) == 0x20807594 &&
              codeOf(-5) == 0x20807595 && codeOf(-4) == 0x20807596 &&
              codeOf(-3) == 0x20807597 && codeOf(-7) == 0x20807593);

}  // namespace atmxa
