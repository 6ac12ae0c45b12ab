// The workload block "ZLWL": the first block of the set "WLMset" that the
// execution controller makes in the "@ipcc" subpool for the cluster
// workload server ktlzlwa0 and the processes that call it.  The controller
// fills it at start; the server writes its process id; the flags say how
// the exit runs and tell the server to stop.  Lock: SetMutex (the first
// block's own mutex) guards Flags and ServerPid.
#pragma once

#include <cstddef>

#include "xcshandles.h"

inline constexpr char zlwSET_NAME[] = "WLMset";
inline constexpr u32 zlwEXIT_NAME_LEN = 128;

// Flags of ZLWL.  The fast exit mode (the exit runs in the calling
// process) is 0x1 and 0x8 together.
inline constexpr u32 zlwFAST = 0x1;
inline constexpr u32 zlwINITIALISED = 0x2;
inline constexpr u32 zlwSTOP = 0x4;  // no exit named, or the server told to stop
inline constexpr u32 zlwFAST_CALLS = 0x8;
inline constexpr u32 zlwDISABLED = 0x10;

//    0 EyeCatcher "ZLWL"   4 SetMutex   48 RequestMutex   92 RequestMutexBlock
//  128 Event  172 ServerPid  176 ServerIdentity  180 CallArea  216 LastWarning
//  224 Subpool  240 Set  268 Flags  272 ExitName[128]  400 Terminator
struct ZLWL {
  char EyeCatcher[4];
  HMTX SetMutex;
  HMTX RequestMutex;
  HSHMEMB RequestMutexBlock;
  HEV Event;
  u32 ServerPid;
  IDHDL ServerIdentity;
  HSHMEMB CallArea;
  u32 LastWarning[2];  // milliseconds since 1970, high word first; 0: none yet
  HSUBPOOL Subpool;
  HSHMEMS Set;
  u32 Flags;
  char ExitName[zlwEXIT_NAME_LEN];
  char Terminator;
  u8 Fill[3];
};
static_assert(sizeof(ZLWL) == 404);
static_assert(offsetof(ZLWL, Event) == 128);
static_assert(offsetof(ZLWL, ServerPid) == 172);
static_assert(offsetof(ZLWL, LastWarning) == 216);
static_assert(offsetof(ZLWL, Set) == 240);
static_assert(offsetof(ZLWL, Flags) == 268);
static_assert(offsetof(ZLWL, ExitName) == 272);
