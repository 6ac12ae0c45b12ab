// The reasons of command responses (rows of names/rc_vkrccf.def), defined
// once: the command processors answer with them, the data conversion of a
// command message and the interface library's command bags report them.
#pragma once

#include "xcsbase.h"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../names/rc_vkrccf.def"
#undef XRC
