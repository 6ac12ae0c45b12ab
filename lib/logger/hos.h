// Logger host services: the logger's shared-memory set "HMEMSET", its
// mutexes and wait/post areas, memory, the start of its helper programs
// and operator messages.
//
// Every operation takes the address of the logger's anchor area, the
// caller's part of the set's first block; the host's own header
// (HostAnchorHeader) lies right in front of it.  The operations return 0 or
// an hrc code (hlgint.h).  hosInitialise and hosTerminate are exported for
// the helper programs' mains; the others are the logger's own.
#pragma once

#include <cstddef>

#include "hlgint.h"

// The header in front of the anchor area (136 bytes).
//   offset   0 u32      State      1 once the creator filled it; 0 while the
//                                  owner ends
//            4 HSUBPOOL Subpool    the queue manager subpool of the set
//           20 HSHMEMS  Set        "HMEMSET"
//           48 HMTX     SetMutex   held by the creator until State is 1
//           92 HEV      EndEvent   posted by the last other process to leave
struct HostAnchorHeader {
  u32 State;
  HSUBPOOL Subpool;
  HSHMEMS Set;
  HMTX SetMutex;
  HEV EndEvent;
};
static_assert(sizeof(HostAnchorHeader) == 136);
static_assert(offsetof(HostAnchorHeader, Set) == 20 && offsetof(HostAnchorHeader, EndEvent) == 92);

inline constexpr char hosSET_NAME[] = "HMEMSET";

// hosInitialise and hosTerminate modes: bit 0 creates (and, on the way
// out, destroys) the set.
inline constexpr u32 hosMODE_CREATE = 1;
inline constexpr u32 hosMODE_CONNECT = 2;

// Mutex kinds of hosCreateMutexSem.
inline constexpr u32 hosMUTEX_PLAIN = 2;
inline constexpr u32 hosMUTEX_SPIN = 0x40;
inline constexpr u32 hosMUTEX_NEVER_SPIN = 0x100000;

// A mutex in "HMEMSET" (80 bytes, kept in the caller's anchor): the 2-byte
// block it was allocated with, then the mutex the logger requests and
// releases directly.
struct HostMutex {
  HSHMEMB Block;
  HMTX Mutex;
};
static_assert(sizeof(HostMutex) == 80);

// An event of the subpool and the word its poster leaves for the waiter
// (48 bytes, kept in the caller's anchor).
struct WaitPostArea {
  HEV Event;
  u32 Word;
};
static_assert(sizeof(WaitPostArea) == 48);

XCS_API u32 hosInitialise(const char* subpoolName, const char* subpoolData, u32 mode,
                          u32 anchorSize, void** anchor);
XCS_API u32 hosTerminate(void* anchor, u32 mode);
// The identity of the set an anchor lies in (its shared-memory id), for
// hosForgetUse.
VKL_INTERNAL i32 hosSetId(void* anchor);
// Gives up one of this thread's attachments to a set that another thread
// of the process has destroyed (hosTerminate in create mode), without
// touching the set, and the connection to the subpool the attachment made
// (the one this thread recorded at its attach, not the set's header).
VKL_INTERNAL void hosForgetUse(i32 setId);

VKL_INTERNAL u32 hosAllocateSharedMem(void* anchor, u32 size, u32 ignored, void** address);
VKL_INTERNAL u32 hosFreeSharedMem(void* anchor, void* address);
VKL_INTERNAL u32 hosAllocatePrivateMem(void* anchor, u32 size, void** address);
VKL_INTERNAL u32 hosFreePrivateMem(void* anchor, void* address);
VKL_INTERNAL u32 hosCreateMutexSem(void* anchor, u32 kind, HostMutex* mutex);
VKL_INTERNAL u32 hosDeleteMutexSem(void* anchor, HostMutex* mutex);
// The allocation options a mutex of this kind is made with, after the
// KTL_HOS_SPIN and KTL_HOS_NOSPIN switches.
VKL_INTERNAL u32 hosMutexOptions(u32 kind);
VKL_INTERNAL u32 hosCreateWaitPostArea(void* anchor, WaitPostArea* area);
VKL_INTERNAL u32 hosDeleteWaitPostArea(void* anchor, WaitPostArea* area);
// timeout in ms; negative waits until posted.
VKL_INTERNAL u32 hosWaitWaitPostArea(void* anchor, WaitPostArea* area, i32 timeout, u32* word);
VKL_INTERNAL u32 hosPostWaitPostArea(void* anchor, WaitPostArea* area, u32 word);
VKL_INTERNAL u32 hosResetWaitPostArea(void* anchor, WaitPostArea* area);
VKL_INTERNAL u32 hosDisplayMessage(void* anchor, u32 number, const char* insert1,
                                   const char* insert2);
// arguments: NUL-terminated strings ended by an empty string, or none.
VKL_INTERNAL u32 hosExecProgram(void* anchor, const char* program, const char* arguments,
                                u32 ignored, i32* pid);
// The logger code of a failed program start.
VKL_INTERNAL u32 hosExecFailureCode(xcsRC rc);
