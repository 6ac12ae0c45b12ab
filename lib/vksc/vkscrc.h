// Return codes of the command language and the command processors (rows of
// lib/cs/names/rc_usc.def and rc_ocm.def), defined once for every unit of
// lib/vksc: the parse reasons, and the storage and unexpected-error codes
// that the parse shares with the commands; the reasons of command
// responses come with xcscfrc.h.
#pragma once

#include "xcs.h"
#include "xcscfrc.h"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_ocm.def"
#include "../cs/names/rc_usc.def"
#undef XRC
