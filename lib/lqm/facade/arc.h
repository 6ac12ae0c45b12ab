// The data layer's return codes (rows of lib/cs/names/rc_arc.def), defined
// once for every unit and header that names them.
#pragma once

#include "xcs.h"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_arc.def"
#undef XRC
