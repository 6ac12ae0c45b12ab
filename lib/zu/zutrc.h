// Return codes of the kernel's families, written down once in the common
// services' names/rc_*.def files, and the rules the kernel's units share
// for passing codes on.
#pragma once

#include "xcs.h"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_lrc.def"
#include "../cs/names/rc_lpi.def"
#include "../cs/names/rc_zrc.def"
#include "../cs/names/rc_zap.def"
#include "../cs/names/rc_vkrc.def"
#undef XRC

// The already-reported set: a callee that returned one of these has written
// its first-failure record (or the process is stopping), so the caller
// writes none of its own.
constexpr bool zutAlreadyReported(xcsRC rc) {
  return rc == xecSTOP || rc == xecSTOP_ALL || rc == lrcE_STORAGE_NOT_AVAILABLE ||
         rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_UNEXPECTED_ERROR;
}

constexpr bool zutIsStop(xcsRC rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }
