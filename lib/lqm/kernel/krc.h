// The kernel verbs' return codes (rows of lib/cs/names/rc_krc.def),
// defined once for every kernel unit and header that names them.
#pragma once

#include "xcs.h"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_krc.def"
#undef XRC
