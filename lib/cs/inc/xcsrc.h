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
// Whether a code is an error or severe (severity 2 and above): a failure,
// where information and warnings still let the work count as done.  The
// stop codes are severe.  Only the severity nibble counts: a code of a
// family whose values carry no severity (the interface's reason codes) is
// never one.
constexpr bool xcsRCErrorOrSevere(xcsRC rc) { return xcsRCSeverity(rc) >= 2; }
