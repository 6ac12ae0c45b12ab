// Return codes of the kernel's families, written down once in the common
// services' names/rc_*.def files, and the rules the kernel's units share
// for passing codes on.
#pragma once

#include "xcs.h"
#include "xcslrc.h"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_zrc.def"
#include "../cs/names/rc_zap.def"
// The interface's reason codes: the public header vkapi.h defines them too,
// from the same rows, for a unit that includes it first.
#ifndef VKAPI_REASON_CODES
#define VKAPI_REASON_CODES 1
#include "../cs/names/rc_vkrc.def"
#endif
#undef XRC

// The already-reported set: a callee that returned one of these has written
// its first-failure record (or the process is stopping), so the caller
// writes none of its own.
constexpr bool zutAlreadyReported(xcsRC rc) {
  return rc == xecSTOP || rc == xecSTOP_ALL || rc == lrcE_STORAGE_NOT_AVAILABLE ||
         rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_UNEXPECTED_ERROR;
}

constexpr bool zutIsStop(xcsRC rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }

// The worse of an operation's code and its clean-up's, the one rule every
// layer above the common services uses: the first stays unless it is not
// xecSTOP_ALL and the second is xecSTOP_ALL or has a greater top byte.
constexpr xcsRC zutWorse(xcsRC first, xcsRC second) {
  if (first == xecSTOP_ALL) return first;
  if (second == xecSTOP_ALL || (second >> 24) > (first >> 24)) return second;
  return first;
}

// Storage codes of the common services as the data layer reports them:
// none left, no segment or no memory become lrcE_STORAGE_NOT_AVAILABLE, a
// set that cannot grow lrcE_RESOURCE_PROBLEM; stop codes and codes the data
// layer already speaks pass unchanged; anything else is recorded (the
// caller's function row and probe) and becomes lrcE_UNEXPECTED_ERROR.
template <u16 Component>
inline xcsRC zutMapStorageCode(xcsRC rc, xtrFnRow<Component> function, u32 probe) {
  switch (rc) {
    case 0:
    case xecSTOP:
    case xecSTOP_ALL:
    case lrcE_STORAGE_NOT_AVAILABLE:
    case lrcE_RESOURCE_PROBLEM:
    case lrcE_UNEXPECTED_ERROR:
      return rc;
    case xecS_E_NO_SEG:
    case xecS_E_NO_MEM:
    case xecS_E_NONE:
      return lrcE_STORAGE_NOT_AVAILABLE;
    case xecS_E_UNABLE_TO_EXTEND:
      return lrcE_RESOURCE_PROBLEM;
    default:
      xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      return lrcE_UNEXPECTED_ERROR;
  }
}
