// Common-services return codes.  The values live in names/rc_xec.def, which
// also feeds the return-code name table, so a code and its name are written
// down once.
//
// Layout of a code: top nibble severity (0 information, 1 warning, 2 error,
// 4 severe); bit 0x00800000 set means the code has no catalogue message;
// low 16 bits the message number (KTLnnnn, shown in hexadecimal).
#pragma once

#include "xcsbase.h"

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../names/rc_xec.def"
#undef XRC

inline constexpr xcsRC xcsOK = 0;

// Severity of a code (0, 1, 2 or 4).
constexpr u32 xcsRCSeverity(xcsRC rc) { return rc >> 28; }
