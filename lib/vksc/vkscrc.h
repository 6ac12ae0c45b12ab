// Return codes of the command language and the command processors (rows of
// lib/cs/names/rc_usc.def and rc_ocm.def), defined once for every unit of
// lib/vksc: the parse reasons, and the storage and unexpected-error codes
// that the parse shares with the commands, and the reasons of command
// responses (rc_vkrccf.def).
#pragma once

#include "xcs.h"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_usc.def"
#include "../cs/names/rc_ocm.def"
#include "../cs/names/rc_vkrccf.def"
#undef XRC
