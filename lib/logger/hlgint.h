// What every logger unit shares: the logger's return codes (the hrc
// family, rows of lib/cs/names/rc_hrc.def) and the linkage of its internal
// operations.
//
// The logger lives inside libqmcore_r.  Its host, file and process layers
// (hos, vklo, vklp) are called only by the logger itself, so they keep C
// linkage under their own names but are not exported (VKL_INTERNAL); the
// few entries that other programs call are XCS_API.
#pragma once

#include "xcs.h"

#define VKL_INTERNAL extern "C"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_hrc.def"
#undef XRC

// The logger's trace and first-failure component.
