// The kernel verbs' return codes (rows of lib/cs/names/rc_krc.def), defined
// once for every unit and header that names them: the kernel verbs, and
// the log configuration, the XA configuration and the data-file layer
// below them, which answer some of them.
#pragma once

#include "xcs.h"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_krc.def"
#undef XRC
