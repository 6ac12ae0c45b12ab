// The scripted service component of the tests: one module whose every
// component (told apart by its component name) answers as the test's
// script says and notes what it was called with.  The test reaches the
// script through the module's exported "svcScript".
#pragma once

#include <cstddef>

#include "xcsbase.h"

namespace script {

inline constexpr u32 kComponents = 8;
inline constexpr u32 kSlots = 10;

struct Answer {
  i32 Continuation;
  i32 CompCode;
  i32 Reason;
  u32 Authority;    // get: the value handed back
  u32 BlockResult;  // authority calls: left in the block's result field
  bool Trap;        // fault on a page without access
};

struct Component {
  char Name[48];  // as configured (NUL-padded)
  i32 InitCompCode;
  i32 InitReason;
  i32 Version;     // answered at initialisation; 0: the offered one
  bool InitTrap;
  bool TermTrap;
  i32 TermCompCode;
  u32 Slots;       // bit n: fill slot n
  Answer Answers[kSlots];
};

struct Call {
  char Component[49];
  u32 Slot;
  char Entity[13];    // the entity as received: a ZED's name or a 12-character name
  bool EntityIsZed;
  u32 EntityType;
  u32 Authority;
  u32 ServiceType;
  u32 Option;
  u32 CopyFlag;
  char Queue[49];
  char QMName[49];
  char ObjectFile[129];  // the caller's checked object file during a check
  void* Data;
};

struct Init {
  char Component[49];
  u32 Options;
  i32 OfferedVersion;
  u32 DataSize;
  void* Data;
};

struct Script {
  Component Components[kComponents];
  u32 ComponentCount;
  Call Calls[64];
  u32 CallCount;
  Init Inits[16];
  u32 InitCount;
  char Terminated[16][49];
  u32 TermCount;
  char Owner[48];  // name-service lookup: what the component fills in
};

}  // namespace script
