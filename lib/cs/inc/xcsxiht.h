// Thread control block XIHT.
//
// One heap block per thread, found through the thread-specific key
// xihThreadKey (threaded build) or the single block xihThreadAddress (build
// without threads).  Every traced function of every deliverable reads and
// writes the function stack and history ring of this block inline (see
// xcstrace.h), so the field order is part of the binary interface: append
// new fields only at the end of the base block.
//
// The block holds pointers and is meaningful only inside its process; it is
// never placed in shared memory.
#pragma once

#include <csetjmp>
#include <csignal>
#include "xcsbase.h"

#if VKM_THREADED
#include <pthread.h>
#endif

inline constexpr char xihXIHT_EYE[4] = {'X', 'I', 'H', 'T'};

inline constexpr u32 xihSTACK_SLOTS = 70;       // function stack entries
inline constexpr u32 xihSTACK_UNDERFLOW = 20;   // slots 0..19: underflow area
inline constexpr u32 xihHISTORY_SLOTS = 250;    // history ring entries
inline constexpr u32 xihRECOVERY_POINTS = 9;    // nested recovery points
inline constexpr u32 xihCACHE_SLOTS = 64;       // address cache entries
inline constexpr u32 xihSUBPOOL_SLOTS = 16;     // subpool slots
inline constexpr u32 xihWAIT_SOCKET_SLOTS = 4;  // slots with wait sockets
inline constexpr u32 xihQMNAME_LEN = 100;

// Thread flags (field 8).
inline constexpr u32 xihTF_DEATH_EVENT_INIT = 0x01;
inline constexpr u32 xihTF_END_IN_PROGRESS = 0x02;
inline constexpr u32 xihTF_END_REENTERED = 0x04;
inline constexpr u32 xihTF_DEFUNCT = 0x08;
inline constexpr u32 xihTF_IN_SYNC_HANDLER = 0x10;
inline constexpr u32 xihTF_CORRUPTED = 0x20;
inline constexpr u32 xihTF_INITIALIZE_RUNNING = 0x40;

// Thread state (field 12).
inline constexpr u32 xihTS_NORMAL = 1;
inline constexpr u32 xihTS_PROBING = 2;
inline constexpr u32 xihTS_RECOVERY = 3;
inline constexpr u32 xihTS_NO_SIGNALS = 4;

struct xihAddressCacheEntry {
  void* Address;  // base at which this process attached the extent
  i32 Shmid;      // -2: empty slot
  u32 Size;       // the kernel's size of the segment: offsets are checked against it
};

// A thread's connections to one shared subpool.  The slot counts (field 33)
// add up the connections to every subpool of a slot; these say which
// subpool they are to, so that the process is registered with, and
// unregistered from, the subpool a connection names, and a count left for a
// subpool that has gone (destroyed while the thread held further
// connections to it) is dropped rather than taken for a connection to the
// next subpool of the slot.
struct xihThreadSubpool {
  i32 Shmid;     // the subpool's handle: set id and control-block offset
  u32 Offset;
  u32 Slot;
  u32 Count;     // 0: a free entry
};
inline constexpr u32 xihTHREAD_SUBPOOLS = 16;

struct XIHT {
  char EyeCatcher[4];                              // 1  "XIHT"; '?' once ending
  u32 Length;                                      // 2  whole block
  u32 xihTid;                                      // 3  thread number
  XIHT* Next;                                      // 4  registry list
  XIHT* Prev;                                      // 5
  XIHT* DefunctLink;                               // 6
  XIHT* CorruptedLink;                             // 7
  u32 Flags;                                       // 8  xihTF_*
  u32 ConnectionCount;                             // 9
  u32 LibraryThread;                               // 10
  u32 PoolMember;                                  // 11
  u32 State;                                       // 12 xihTS_*
  u32 ProbeQuiet;                                  // 13
  i32 LastSignal;                                  // 14
  sigjmp_buf ProbeJump;                            // 15
  sigjmp_buf RecoveryJump[xihRECOVERY_POINTS];     // 16
  u32 RecoveryDepth[xihRECOVERY_POINTS];           // 17
  i32 RecoveryIndex;                               // 18 -1: empty
  u32 DumpListOpen;                                // 19
  u32 AsySignalsBlocked;                           // 20
  i32 VerbNesting;                                 // 21
  u32 UniqueTagBase;                               // 22
  u32 UniqueTagNext;                               // 23
#if VKM_THREADED
  pthread_t ThreadId;                              // 24
#endif
  xihAddressCacheEntry AddressCache[xihCACHE_SLOTS];  // 25
  void* DestructorList;                            // 26
#if VKM_THREADED
  pthread_cond_t threadDeathEvent;                 // 27
  sigset_t SavedSignalMask;                        // 28
#endif
  u32 PDCRInProgress;                              // 29
  void* ThreadLockBlocks[xihSUBPOOL_SLOTS];        // 30
  u32 ServiceHookBusy;                             // 31
  u32 ServiceNotified;                             // 32
  u32 SlotConnections[xihSUBPOOL_SLOTS];           // 33
  int WaitSocket[xihWAIT_SOCKET_SLOTS];            // 34 -1: none
  char* WaitSocketPath[xihWAIT_SOCKET_SLOTS];      // 35
  void* HeldSetLock;                               // 36 owner record or null
  void* HeldExtentListLock;                        // 37
  void* HeldExtentLock;                            // 38
  char StartQMName[xihQMNAME_LEN];                 // 39
  char RecordQMName[xihQMNAME_LEN];                // 40
  u32 FunctionStack[xihSTACK_SLOTS];               // 41
  u32 History[xihHISTORY_SLOTS];                   // 42
  u32 TraceFlag;                                   // 43
  u32 TraceFlagCopy;                               // 44
  u32 HistoryIndex;                                // 45
  u32 StackDepth;                                  // 46 20 in a new block
  u32 ReservedHook;                                // 47
  u16 ParmComponent;                               // 48
  u16 ParmFunction;                                // 49
  u32 ParmLevel;                                   // 50
  char* ParmBuffer;                                // 51 4000 bytes
  void* InterfaceConnection;                       // 52
  void* EntryLayerConnection;                      // 53
  void* AuthorityAnchor;                           // 54
  i32 EstablishedTime[2];                          // 55 seconds, microseconds
  xihThreadSubpool Subpools[xihTHREAD_SUBPOOLS];   // connections by subpool
};

// A thread's flags word is changed by the thread itself (initialisation, its
// signal handler) and, under the registry lock, by a thread waiting for its
// end: every change is one atomic read-modify-write, so that neither side's
// bit is lost.
inline u32 xihThreadFlags(const XIHT* t) { return __atomic_load_n(&t->Flags, __ATOMIC_ACQUIRE); }
inline void xihSetThreadFlags(XIHT* t, u32 bits) {
  __atomic_fetch_or(&t->Flags, bits, __ATOMIC_ACQ_REL);
}
inline void xihClearThreadFlags(XIHT* t, u32 bits) {
  __atomic_fetch_and(&t->Flags, ~bits, __ATOMIC_ACQ_REL);
}

#if VKM_THREADED
// Pool extension: blocks made by xcsCreateThread carry these after the base.
struct XIHTPOOL {
  XIHT Base;
  void* (*StartRoutine)(void*);                    // 56
  void* StartArgument;                             // 57
  pthread_mutex_t PoolMutex;                       // 58
  pthread_cond_t poolThreadWakeUp;                 // 59
  u16 poolThreadAttr;                              // 60
  u32 reasonForWakeUp;                             // 61 1 end, 2 work, 3 none
  u8 PoolFlags;                                    // 62
  // Set by the creator of a new thread, under the registry lock, to a flag
  // of its own that the thread sets when it starts: the creator must not
  // read the block itself, which a quick thread may already have freed.
  bool* StartedNote;
};
inline constexpr u8 xihPF_MAY_BE_SLEEPING = 0x01;
inline constexpr u8 xihPF_SCHEDULED_NOT_RUNNING = 0x02;
#endif

#if VKM_THREADED
XCS_DATA pthread_key_t xihThreadKey;
#else
XCS_DATA XIHT* xihThreadAddress;
#endif

#if VKM_THREADED
// A copy of the key's value for the calling thread, kept in initial-exec
// thread-local storage so that the function-stack contract reads it with a
// single load instead of a call.  The key stays the block's home (its
// destructor ends the thread); xihSetThreadBlock changes both together.
XCS_DATA __thread XIHT* xihThreadCurrent __attribute__((tls_model("initial-exec")));

// Stores the calling thread's block (or null) under the key and in the copy.
inline int xihSetThreadBlock(XIHT* t) {
  int rc = pthread_setspecific(xihThreadKey, t);
  if (rc == 0 || t == nullptr) xihThreadCurrent = t;
  return rc;
}
#endif

// The calling thread's block, or null.  No block is created here; use
// xihQueryThreadEntry for that.
inline XIHT* xihThreadBlock() {
#if VKM_THREADED
  return xihThreadCurrent;
#else
  return xihThreadAddress;
#endif
}

// The calling thread's function-stack depth at a recovery point (a
// sigsetjmp handed to xcsErrorRecovery), put back by restore() when a
// synchronous signal jumps there: the jump skips the exits of the functions
// it leaves, and a thread outside any other region is normal again.
struct xihJumpPoint {
  XIHT* const Thread = xihThreadBlock();
  const u32 Depth = Thread != nullptr ? Thread->StackDepth : 0;
  void restore() const {
    if (Thread == nullptr) return;
    Thread->StackDepth = Depth;
    if (Thread->RecoveryIndex < 0) Thread->State = xihTS_NORMAL;
  }
};

XCS_API XIHT* xihQueryThreadEntry(void);
XCS_API xcsRC xppInitialize(void);
XCS_API xcsRC xppTerminate(void);
