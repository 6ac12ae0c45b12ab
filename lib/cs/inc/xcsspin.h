// Spin locks and socket waits: the two-word process lock that guards every
// short critical section in shared memory, and the per-thread local sockets
// on which a thread waits for a socket-wait mutex held by another thread.
//
// Everything declared here that lives in shared memory has a fixed byte
// layout (the same in every process and in both library builds).
#pragma once

#include "xcshandles.h"
#include "xcsxiht.h"

// ---------------------------------------------------------------------------
// Spin lock.
//
//   offset 0  u32 LockWord   1 free; held: the holder's process id with the
//                            top bit set (only a compare-exchange takes it)
//          4  i32 OwnerPID   holding process, -1 free; mirrors the word
//
// The holder is a process: two threads of one process exclude each other,
// but a thread cannot tell its own hold from a sibling's.
// ---------------------------------------------------------------------------
struct xllSpinLock {
  u32 LockWord;
  i32 OwnerPID;
};
static_assert(sizeof(xllSpinLock) == 8);
static_assert(offsetof(xllSpinLock, OwnerPID) == 4);

inline constexpr u32 xllSPIN_FREE = 1;
inline constexpr u32 xllSPIN_HELD = 0x80000000u;
// The lock word of a lock held by process pid, and the holder of a word.
inline constexpr u32 xllSPIN_HELD_BY(i32 pid) {
  return xllSPIN_HELD | (static_cast<u32>(pid) & ~xllSPIN_HELD);
}
inline constexpr i32 xllSPIN_HOLDER(u32 word) { return static_cast<i32>(word & ~xllSPIN_HELD); }

// Owner record that follows a spin lock in sets and extents: written by the
// holder after taking the lock, cleared before releasing it, so that the
// next holder can see that a previous one died half way.
//
//   offset 0  i32 ProcessId   0 when clear
//          4  u32 ThreadNumber
struct xllOwnerRecord {
  i32 ProcessId;
  u32 ThreadNumber;
};
static_assert(sizeof(xllOwnerRecord) == 8);

// Wait argument of xllSpinLockRequest: 0 makes one attempt, anything else
// waits until the lock is obtained.
inline constexpr i32 xllSPIN_NO_WAIT = 0;
inline constexpr i32 xllSPIN_WAIT = -1;

XCS_API xcsRC xllSpinLockInit(xllSpinLock* lock);
XCS_API xcsRC xllSpinLockRequest(xllSpinLock* lock, i32 wait);
XCS_API xcsRC xllSpinLockRelease(xllSpinLock* lock);
XCS_API xcsRC xllSpinLockTransferLock(xllSpinLock* lock, i32 pid);

// The operating-system layer under them.  got is set to 1 when the lock
// was obtained.
XCS_API u32 ReadAndClear(u32* word, u32 value);
XCS_API xcsRC xllOSSpinLockInit(xllSpinLock* lock);
XCS_API xcsRC xllOSSpinLockTry(xllSpinLock* lock, i32* got);
XCS_API xcsRC xllOSSpinLockLock(xllSpinLock* lock, i32 wait);
XCS_API xcsRC xllOSSpinLockSlowLock(xllSpinLock* lock, i32 wait);
XCS_API xcsRC xllOSSpinLockWaitLock(xllSpinLock* lock, i32* got);
XCS_API xcsRC xllOSSpinLockRecoverLock(xllSpinLock* lock, i32 deadPid, i32* got);
XCS_API xcsRC xllOSSpinLockLockForFix(void);
XCS_API xcsRC xllOSSpinLockReleaseForFix(void);
XCS_API xcsRC xllOSSpinLockUnlock(xllSpinLock* lock);
XCS_API xcsRC xllOSSpinLockTransferLock(xllSpinLock* lock, i32 pid);

// ---------------------------------------------------------------------------
// Waiter block "XLTW": one quick cell per waiting thread, linked into the
// waiter list of a socket-wait mutex cell.  100 bytes:
//
//   offset  0  char[4] Eyecatcher   "XLTW", "?LTW" once freed
//           4  HQCB    CellBlock    quick-cell block it came from (36)
//          40  HQC     NextWaiter   next block, null at the end (44)
//          84  u32     WaiterPID    0 once the waiter is known gone
//          88  u32     WaiterTID    thread number
//          92  u32     WaiterFlags  xllWF_*
//          96  u32     WaiterState  xllWS_*
// ---------------------------------------------------------------------------
struct xllWaiterBlock {
  char Eyecatcher[4];
  HQCB CellBlock;
  HQC NextWaiter;
  u32 WaiterPID;
  u32 WaiterTID;
  u32 WaiterFlags;
  u32 WaiterState;
};
static_assert(sizeof(xllWaiterBlock) == 100);
static_assert(offsetof(xllWaiterBlock, NextWaiter) == 40);
static_assert(offsetof(xllWaiterBlock, WaiterPID) == 84);

inline constexpr char xllXLTW_EYE[4] = {'X', 'L', 'T', 'W'};
inline constexpr u32 xllWF_RESERVED = 0x1;  // a cell's own block, never freed
inline constexpr u32 xllWF_IN_USE = 0x2;    // the reserved block is in use
inline constexpr u32 xllWS_WAITING = 0;
inline constexpr u32 xllWS_GAVE_UP = 1;     // time-out or failure
inline constexpr u32 xllWS_CLAIMED = 2;     // a waker will connect to it

// ---------------------------------------------------------------------------
// Mutex and event cell "XLSB" (the mutex layer owns its use; the socket
// waits read and write the owner fields and the waiter list under the
// cell's spin lock).  212 bytes:
//
//   offset   0 char[4]  Eyecatcher          "XLSB", blank first once freed
//            4 u32      Kind
//            8 u32      Attributes
//           12 u32      xllSCBOwningPID     0: not owned
//           16 u32      xllSCBOwningTID
//           20 spin     Lock                guards owner fields and waiters
//           28 HQC      Next
//           72 u32[3]   SemKey, SemId, SemNum
//           84 u32      ForeignRelease
//           88 u8       Flags (+3 bytes padding)
//           92 HSUBPOOL Subpool
//          108 u32      LongWait
//          112 HQC      WaiterBlock         the cell's reserved waiter block
//          156 u32      EventState
//          160 HQC      WaiterList          first waiter, null when empty
//          204 u32[2]   LongWaitPID, LongWaitTID
// ---------------------------------------------------------------------------
struct xllSemCell {
  char Eyecatcher[4];
  u32 Kind;
  u32 Attributes;
  u32 xllSCBOwningPID;
  u32 xllSCBOwningTID;
  xllSpinLock Lock;
  HQC Next;
  u32 SemKey;
  u32 SemId;
  u32 SemNum;
  u32 ForeignRelease;
  u8 Flags;
  HSUBPOOL Subpool;
  u32 LongWait;
  HQC WaiterBlock;
  u32 EventState;
  HQC WaiterList;
  u32 LongWaitPID;
  u32 LongWaitTID;
};
static_assert(sizeof(xllSemCell) == 212);
static_assert(offsetof(xllSemCell, Lock) == 20);
static_assert(offsetof(xllSemCell, Subpool) == 92);
static_assert(offsetof(xllSemCell, WaiterList) == 160);

inline constexpr char xllXLSB_EYE[4] = {'X', 'L', 'S', 'B'};
// Flags of a cell.  Owner died: the mutex was taken over from a dead owner
// and the next thread that obtains it has not been told yet.  Bit 1 is
// cleared with it and set by nothing in this library.
inline constexpr u8 xllCELL_OWNER_DIED = 0x01;
inline constexpr u8 xllCELL_FLAG_BIT1 = 0x02;

struct xihSubpoolCtl;

XCS_API xcsRC xllRequestSocketMutex(xllSemCell* cell, i32 timeout);
XCS_API xcsRC xllReleaseSocketMutex(xllSemCell* cell);

XCS_API void xllCreateWaiter(HQC* waiter, xihSubpoolCtl* subpool, xllSemCell* cell);
XCS_API void xllDestroyWaiter(HQC waiter, xllWaiterBlock* block);
XCS_API void xllAddToTail(HQC waiter, HQC* list);
XCS_API void xllRemoveWaiterBlock(HQC waiter, HQC* list);
XCS_API void xllRemoveFromList(HQC waiter, HQC* list);
XCS_API void xllRecoverWaiterList(HQC* list, u32 pid, u32 tid);
XCS_API u32 xllSetWaiterState(u32* state, u32 newState);
XCS_API void xllPrintWaiterList(HQC list);

XCS_API int xllOurSocket(xihSubpoolCtl* subpool);
XCS_API xcsRC xllFitSocketPathname(xihSubpoolCtl* subpool, XIHT* thread, i32 pid, u32 tid);
XCS_API void xllFreeSocketPathname(char** path);
XCS_API xcsRC xllListenSelectAcceptAndClose(int socket, i32 timeout, i32* ready);
XCS_API xcsRC xllSelectAcceptAndClose(int socket, i32 timeout, i32* ready);
