// The channel layer's error block RERR: what a failing channel or cluster
// operation records for the message the system shows for it.  One lives in
// every channel work structure; the command processors point their
// context's error insert at one (their own, zeroed, or the work
// structure's), and the command language takes its inserts as the inserts
// of the message it shows for a failed command.
#pragma once

#include <cstddef>

#include "xcs.h"
#include "xcshandles.h"

// A text insert: its length, up to 255 characters and a terminating zero.
struct RERRText {
  u8 Length;
  char Text[256];
};
static_assert(sizeof(RERRText) == 257);

// Error block "RERR" (792 bytes):
//   0 StrucId "RERR"   4 ReturnCode (the message number)   8 Number1   12 Number2
//  16 Text1 (257)     273 Text2 (257)   530 Text3 (257)   787 (fill)   788 Flags
struct RERR {
  char StrucId[4];
  u32 ReturnCode;
  u32 Number1;
  u32 Number2;
  RERRText Text1;
  RERRText Text2;
  RERRText Text3;
  u8 Fill;
  u32 Flags;
};
static_assert(sizeof(RERR) == 792, "RERR is 792 bytes");
static_assert(offsetof(RERR, Text1) == 16, "RERR.Text1");
static_assert(offsetof(RERR, Flags) == 788, "RERR.Flags");

inline constexpr u32 rrxERR_HELD = 0x1;         // an error is held
inline constexpr u32 rrxERR_INTERRUPTED = 0x2;  // the last receive was interrupted by a signal

// The channel code's return codes (rows of names/rc_rrc.def).
#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_rrc.def"
#undef XRC

#include "vkapi.h"

// Channel work structure "RWRK": one per thread that does channel work,
// zeroed at creation; memory of its process only (native pointers).
struct RWRK {
  char StrucId[4];        // "RWRK"
  RWRK* Next;             // the process chain, newest first
  void* OwnedList;        // the newest owned block; the structure's own is the first
  u32 OwnedBytes;
  u32 OwnedBytesPeak;
  u32 Flags;
  void* Thread;           // the owning thread's control block (XIHT)
  char QMgrName[48];      // blank-padded
  RERR Error;
  void* StatusTable;      // the attachment to the channel status table
  HSHMEMS StatusSet;
  u32 StatusLockCount;
  void* Session;          // the channel session running on the thread, or null
  VKHCONN Hconn;          // -1 while not connected
  HSUBPOOL Subpool;
  void* CommsTrace;
};

// Restoring saved channel status into the channel status table at
// start-up (lib/remote/ktlrrxrs.cpp): the table connected and its mutex
// taken (*locked 1), one saved record restored at a time (the channel
// definition file opened on first use, its handle kept in *definitions),
// and the end of the restore.
XCS_API xcsRC rrxRestore_init(RWRK* work, u32* locked);
XCS_API xcsRC rrxRestoreOneChannelStatus(RWRK* work, const void* record, u32 length,
                                         void** definitions, void* cache);
XCS_API xcsRC rrxRestore_term(RWRK* work, u32 locked, void* definitions);
