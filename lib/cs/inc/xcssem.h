// Semaphore sets of a subpool, requests and releases of single semaphores,
// the tidy of what ended owners leave behind, and the process's timer thread.
//
// Every set is a System V semaphore set keyed (xcsFtok, 'S') by an empty
// file under <data path>/qmgrs/<subpool>/{isem,esem}.  The anchor block XLAB
// and the number blocks XLSS live in the subpool's control set and are seen
// by every process of the subpool, so they hold handles and fixed-width
// values only.  No operation of this layer uses SEM_UNDO: a holder that dies
// leaves its semaphore held until a tidy or the next owner repairs it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include "xcshandles.h"
#include "xcsspin.h"

struct xihSubpoolCtl;

// ---------------------------------------------------------------------------
// Semaphore anchor block "XLAB", one per shared subpool (448 bytes).
//
//   offset   0 char[4]  Eyecatcher       "XLAB"
//            4 HSHMEMS  SetHandle        set the block (and every XLSS) came from
//           32 HSHMEMB  SelfHandle
//           68 i32      CreateLockKey    key of the isem set, -1 until made
//           72 i32      CreateLockSemId  its id, -1 until made
//           76 spin     MutexListLock    guards the mutex list and its numbers
//           84 HQC      MutexListHead
//          128 HQC      MutexListTail
//          172 HSHMEMB  MutexSetChain    stays null: no mutex takes a number
//          208 HQCB     MutexCellBlock
//          244 spin     EventListLock    guards the event list and the freeing
//                                        of event numbers
//          252 HQC      EventListHead
//          296 HQC      EventListTail
//          340 HSHMEMB  EventSetChain    first XLSS of the esem sets
//          376 HQCB     EventCellBlock
//          412 HQCB     WaiterCellBlock
//
// Lock order: semaphore 1 of the isem set (event-creation lock) before
// EventListLock; the two list locks are never held together.
// ---------------------------------------------------------------------------
struct XLAB {
  char Eyecatcher[4];
  HSHMEMS SetHandle;
  HSHMEMB SelfHandle;
  i32 CreateLockKey;
  i32 CreateLockSemId;
  xllSpinLock MutexListLock;
  HQC MutexListHead;
  HQC MutexListTail;
  HSHMEMB MutexSetChain;
  HQCB MutexCellBlock;
  xllSpinLock EventListLock;
  HQC EventListHead;
  HQC EventListTail;
  HSHMEMB EventSetChain;
  HQCB EventCellBlock;
  HQCB WaiterCellBlock;
};
static_assert(sizeof(XLAB) == 448);
static_assert(offsetof(XLAB, CreateLockKey) == 68);
static_assert(offsetof(XLAB, MutexListLock) == 76);
static_assert(offsetof(XLAB, EventListLock) == 244);
static_assert(offsetof(XLAB, WaiterCellBlock) == 412);

inline constexpr char xllXLAB_EYE[4] = {'X', 'L', 'A', 'B'};

// ---------------------------------------------------------------------------
// Semaphore-number block "XLSS", one per esem set, chained in the order the
// sets were made (100 bytes).  Semaphore n is free when bit (31 - n % 32) of
// FreeMap[n / 32] is 1; words beyond the set's size stay 0.
//
//   offset  0 char[4]  Eyecatcher  "XLSS"
//           4 HSHMEMB  SelfHandle
//          40 HSHMEMB  NextHandle  null at the end
//          76 i32      Key
//          80 i32      SemId
//          84 u32[4]   FreeMap
// ---------------------------------------------------------------------------
struct XLSS {
  char Eyecatcher[4];
  HSHMEMB SelfHandle;
  HSHMEMB NextHandle;
  i32 Key;
  i32 SemId;
  u32 FreeMap[4];
};
static_assert(sizeof(XLSS) == 100);
static_assert(offsetof(XLSS, Key) == 76);
static_assert(offsetof(XLSS, FreeMap) == 84);

inline constexpr char xllXLSS_EYE[4] = {'X', 'L', 'S', 'S'};

// Kinds of the mutex and event cells ("XLSB", xllSemCell).
inline constexpr u32 xllKIND_EVENT_SEMSET = 0x10000;
inline constexpr u32 xllKIND_MUTEX_SEMSET = 0x10100;
inline constexpr u32 xllKIND_MUTEX_SOCKET = 0x20101;
inline constexpr u32 xllKIND_MUTEX_SPIN = 0x30101;

// Creation attribute of a subpool that opens its semaphores to everybody.
inline constexpr u32 xllATTR_WORLD_ACCESS = 0x0100;

// Set sizes: esem sets are asked for with 128 semaphores and accepted down
// to 32; the isem set has the mutex-creation (0) and event-creation (1)
// locks.
inline constexpr i32 xllESEM_SET_SIZE = 128;
inline constexpr i32 xllESEM_MIN_SET_SIZE = 32;
inline constexpr i32 xllISEM_SET_SIZE = 2;
inline constexpr i32 xllMUTEX_CREATE_LOCK = 0;
inline constexpr i32 xllEVENT_CREATE_LOCK = 1;

// ---------------------------------------------------------------------------
// The semaphore layer of a subpool.
// ---------------------------------------------------------------------------
XCS_API xcsRC xllSemsInit(xihSubpoolCtl* subpool);
XCS_API xcsRC xllSemsTerm(xihSubpoolCtl* subpool);
XCS_API xcsRC xllCleanUpSems(xihSubpoolCtl* subpool);
XCS_API xcsRC xllPurgeNames(const char* directory);
// The same through a descriptor of the directory (closed by the call; -1
// records the failed open); directory only names it in records.
xcsRC xllPurgeNamesAt(int dirfd, const char* directory);
// more is cleared when no set (file) was found under the path.
XCS_API xcsRC xllDeleteSemSet(const char* path, i32* more);
XCS_API xcsRC xllDeleteFile(const char* path, i32* more);
// count: semaphores asked for in, made out (halved down to 32 when refused).
XCS_API xcsRC xllGetSemSet(const char* path, i32* key, i32* semId, i32* count,
                           xihSubpoolCtl* subpool);
XCS_API xcsRC xllSemSetVal(i32 semId, i32 semNum, i32 value);
XCS_API xcsRC xllSemGetVal(i32 semId, i32 semNum, i32* value);
XCS_API xcsRC xllSemGetPID(i32 semId, i32 semNum, i32* pid);
// Called with the event-creation lock held; *semNum is -1 unless a number
// was allocated.
XCS_API xcsRC xllAllocSemNum(xihSubpoolCtl* subpool, const char* directory, HSHMEMB* chainHead,
                             i32* key, i32* semId, i32* semNum);
XCS_API xcsRC xllFindSem(u32* freeMap, i32* semNum);
// Called with EventListLock held.
XCS_API xcsRC xllFreeSem(HSHMEMB chainHead, i32 key, i32 semId, i32 semNum);

// Ownership of IPC objects (user "vkm", the application group).
XCS_API int xgrChangeSemOwner(int semId, int mode);
XCS_API int xgrChangeShmOwner(int shmId, u16 mode);

// ---------------------------------------------------------------------------
// Requests and releases of one semaphore.  Time-outs are milliseconds: up
// to 50 is one attempt, negative waits without limit, longer ones wait at
// most that long and end with xecL_W_TIMEOUT.  op is -1 (take) or 0 (wait
// for zero).
// ---------------------------------------------------------------------------
XCS_API xcsRC xllSemReq(i32 semId, i32 semNum, i32 timeout, std::int16_t op);
XCS_API xcsRC xllSemRel(i32 semId, i32 semNum);
XCS_API void xllSignal(int signal);
// The signal a timed request is interrupted with (26).
XCS_DATA i32 SemopSig2Use;
#if !VKM_THREADED
// The SIGALRM action of timed requests has been installed.
XCS_DATA i32 bAHandled;
#endif

// ---------------------------------------------------------------------------
// Tidy after ended owners.  A process id or thread number of 0 means any.
// ---------------------------------------------------------------------------
XCS_API xcsRC xllCloseAllMutex(xihSubpoolCtl* subpool, i32 processId, u32 threadNumber);
XCS_API xcsRC xllReleaseAllMutex(xihSubpoolCtl* subpool, i32 processId, u32 threadNumber);
XCS_API xcsRC xllTidyUpSems(xihSubpoolCtl* subpool, i32 processId, u32 threadNumber);
XCS_API xcsRC xllHousekeepSubpool(xihSubpoolCtl* subpool);

// ---------------------------------------------------------------------------
// Timer thread: calls a routine once after a delay, on a thread of its own
// that exists only while requests are pending.  Threaded build only.  Every
// successful request is ended by exactly one xtmCancelCallback of its
// handle, before or after the routine ran; routines run with the timer lock
// held and must not request or cancel callbacks.
// ---------------------------------------------------------------------------
#if VKM_THREADED
using xtmCallbackFn = void (*)(void* argument);
using xtmHANDLE = void*;
XCS_API xcsRC xtmRequestCallback(i32 delay, xtmCallbackFn routine, void* argument,
                                 xtmHANDLE* handle);
XCS_API xcsRC xtmCancelCallback(xtmHANDLE handle);
XCS_API xcsRC xtmStopTimerThread(void);
#endif
