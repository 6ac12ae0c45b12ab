// The queue manager kernel's and the control commands' return codes (rows
// of names/rc_lrc.def and names/rc_lpi.def), defined once: the ini layer's
// managed-set reader names some, and every layer above reaches them
// through lib/zu's zutrc.h.
#pragma once

#include "xcsbase.h"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../names/rc_lrc.def"
#include "../names/rc_lpi.def"
#undef XRC
