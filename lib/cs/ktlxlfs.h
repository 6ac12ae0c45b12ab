// Shared cells of the thread-level lock layer: the layer's control block,
// each thread's wait block (SRA) and the mutex and event cells.  They sit in
// the subpool's "xls" set and are seen by every process of the subpool, so
// they hold handles and fixed-width values only; whatever is process-local
// (the thread's timer request, the addresses a thread works with) stays in
// the thread's own memory.
#pragma once

#include <atomic>
#include <cstddef>

#include "xcsint.h"
#include "xcsmutex.h"
#include "xcsshm.h"
#include "xihsubpool.h"

inline constexpr u32 xlsKIND_MUTEX = 0x50100;
inline constexpr u32 xlsKIND_EVENT = 0x50000;

// SRA flags.
inline constexpr u32 xlsSRA_QUEUED = 0x02;
inline constexpr u32 xlsSRA_RECLAIMED = 0x04;
inline constexpr u32 xlsSRA_NO_TOKEN = 0x08;

// Owner word of a mutex cell: 0 free, else the owning thread's kernel id
// (the process id in the build without threads) with two bits beside it.
// Every decision about who owns the mutex reads this word; the owner fields
// only mirror it for records and for the process test.
inline constexpr u32 xlsOW_WAITERS = 0x80000000u;  // queue may be non-empty
inline constexpr u32 xlsOW_HANDOFF = 0x40000000u;  // given to the owner fields' thread
inline constexpr u32 xlsOW_ID = 0x3FFFFFFFu;
inline constexpr u32 xlsOW_POISONED = xlsOW_ID;    // released by a stranger

// Post word of an event cell: the low bit says posted (a post sets it, a
// reset clears it); the bits above it are the post generation, to which
// every post adds 1.  One word, changed by one atomic operation: a waiter
// sees a post whole or not at all.
inline constexpr u32 xlsEV_POSTED = 0x1u;
inline constexpr u32 xlsEV_GENERATION_STEP = 0x2u;
inline constexpr u32 xlsEV_INCARNATION = 0xFFFFu;

// Mutex cell flags.
inline constexpr u32 xlsMTX_LONG_WAIT = 0x01;
inline constexpr u32 xlsMTX_TAKEN_OVER = 0x02;
inline constexpr u32 xlsMTX_HAD_WAITERS = 0x04;

// Control block "xlsG" (160 bytes).
//   0 char[4] eyecatcher  4 HSHMEMS set  32 HQCB wait blocks
//  68 HQCB mutex cells  104 HQCB event cells  140 u8[20] reserved
struct xlsControl {
  char Eyecatcher[4];
  HSHMEMS Set;
  HQCB WaitBlocks;
  HQCB MutexCells;
  HQCB EventCells;
  u8 Reserved[20];
};
static_assert(sizeof(xlsControl) == 160);

// Wait block "xlsT" (208 bytes).  The lock a block waits for is known only
// to its own thread (a process-local address has no place here).
//   0 eyecatcher  4 pid  8 thread  12 post count  16 time-out count
//  20 flags  24 u32 semaphore id (xlsNO_SEM: none yet)  28 u32 semaphore number
//  32 HEV wait event  76 HQC self  120 HQC next  164 HQC previous
// The semaphore id of a wait block that has no semaphore yet.  Set 0 is
// the first set of an IPC namespace, so 0 is an id like any other.
inline constexpr u32 xlsNO_SEM = 0xFFFFFFFFu;
struct xlsSRA {
  char Eyecatcher[4];
  u32 ProcessId;
  u32 ThreadNumber;
  u32 PostCount;
  u32 TimeoutCount;
  u32 Flags;
  u32 SemId;
  u32 SemNum;
  HEV WaitEvent;
  HQC Self;
  HQC Next;
  HQC Previous;
};
static_assert(sizeof(xlsSRA) == 208);
static_assert(offsetof(xlsSRA, WaitEvent) == 32);
static_assert(offsetof(xlsSRA, Previous) == 164);

// Mutex cell "xlsM" (220 bytes).
//   0 eyecatcher  4 kind  8 attributes  12 owner word  16 flags
//  20 control-lock holder pid, thread  28 owner pid, thread
//  36 HQC head  80 HQC tail  124 post count  128 HEV control event
// 172 control semaphore id, number  180 slot  184 HSHMEMB control block
struct xlsMutexCell {
  char Eyecatcher[4];
  u32 Kind;
  u32 Attributes;
  u32 OwnerWord;
  u32 Flags;
  u32 HolderPid;
  u32 HolderTid;
  u32 OwnerPid;
  u32 OwnerTid;
  HQC Head;
  HQC Tail;
  u32 PostCount;
  HEV ControlEvent;
  u32 CtlSemId;
  u32 CtlSemNum;
  u32 Slot;
  HSHMEMB ControlBlock;
};
static_assert(sizeof(xlsMutexCell) == 220);
static_assert(offsetof(xlsMutexCell, Kind) == 4);
static_assert(offsetof(xlsMutexCell, OwnerWord) == 12);
static_assert(offsetof(xlsMutexCell, Flags) == 16);
static_assert(offsetof(xlsMutexCell, OwnerPid) == 28);
static_assert(offsetof(xlsMutexCell, ControlEvent) == 128);

// Event cell "xlsE" (208 bytes).
//   0 eyecatcher  4 kind  8 attributes  12 post word  16 holder pid, thread
//  24 HQC queue head  68 HEV control event  112 control semaphore id, number
// 120 slot  124 HSHMEMB control block  160 HQC private wait block
// 204 sleepers
// Waiters sleep on the post word (a futex in the shared cell): a post
// raises its generation and sets its posted bit in one step, a reset clears
// the bit and leaves the generation, so that a waiter which saw the word
// change was posted while it waited, whatever a reset did by the time it
// runs.  Sleepers counts the threads of every process about to sleep or
// asleep on it; a post makes a system call only when it is not 0.  The
// low 16 bits of the attributes word are the cell's incarnation (1 to
// 65535, the caller's attributes above them): a destroy raises it, then the
// generation, and wakes every sleeper, and a create of the cell keeps it,
// so that a thread still waiting on a destroyed event, whose cell may hold
// a new one by then, finds that it is gone instead of taking the change for
// a post.
struct xlsEventCell {
  char Eyecatcher[4];
  u32 Kind;
  u32 Attributes;
  u32 PostWord;
  u32 HolderPid;
  u32 HolderTid;
  HQC Head;
  HEV ControlEvent;
  u32 CtlSemId;
  u32 CtlSemNum;
  u32 Slot;
  HSHMEMB ControlBlock;
  HQC PrivateWaitBlock;
  u32 Sleepers;
};
static_assert(sizeof(xlsEventCell) == 208);
static_assert(offsetof(xlsEventCell, Kind) == 4);
static_assert(offsetof(xlsEventCell, PostWord) == 12);
static_assert(offsetof(xlsEventCell, Sleepers) == 204);

// Words of shared cells that other threads and processes change without the
// control lock.
inline std::atomic_ref<u32> xlsAtomic(u32& word) { return std::atomic_ref<u32>(word); }
static_assert(std::atomic_ref<u32>::is_always_lock_free);

// The calling thread's id in owner words: its kernel thread id, cached per
// thread (reset in a forked child); the process id without threads.
extern __thread u32 xlsSelfIdCache __attribute__((tls_model("initial-exec")));
u32 xlsSelfIdSlow();
inline u32 xlsSelfId() {
  const u32 v = xlsSelfIdCache;
  return v != 0 ? v : xlsSelfIdSlow();
}

// The calling thread's id as xlsSelfId has it, or 0 when that would take
// a call (the first use in a thread): for the fronts that call nothing.
inline u32 xlsSelfIdCached(bool mayCall) { return mayCall ? xlsSelfId() : xlsSelfIdCache; }

// Uncontended request: the caller's wait block for the slot exists, and
// one compare-exchange 0 -> own id; the owner fields follow.  False sends
// the caller to xlsRequestMutex (which makes the wait block first).  The
// block's wait semaphore is not looked at: xlsRequestMutex too takes a
// free mutex without one, since only a thread that must wait needs it.
// Without mayCall it also answers false where the thread's id is not
// cached yet.
inline bool xlsFastRequest(XIHT* t, xlsMutexCell* m, bool mayCall = true) {
  if (t == nullptr || m->Slot >= xihSUBPOOL_SLOTS) return false;
  if (t->ThreadLockBlocks[m->Slot] == nullptr) return false;
  const u32 self = xlsSelfIdCached(mayCall);
  if (self == 0) return false;
  u32 expected = 0;
  if (!xlsAtomic(m->OwnerWord)
           .compare_exchange_strong(expected, self, std::memory_order_acquire,
                                    std::memory_order_relaxed))
    return false;
  (void)XCS_FAULT("mtx.request.taken");
  xlsAtomic(m->OwnerPid).store(static_cast<u32>(xihProcess.xihPID), std::memory_order_relaxed);
  xlsAtomic(m->OwnerTid).store(t->xihTid, std::memory_order_relaxed);
  return true;
}

// Uncontended release: the word names the caller alone, no long wait needs
// its closing record, and nobody waits.  False sends the caller to
// xlsReleaseMutex, which also judges a release by a stranger (and, without
// mayCall, where the thread's id is not cached yet).
inline bool xlsFastRelease(xlsMutexCell* m, bool mayCall = true) {
  const u32 self = xlsSelfIdCached(mayCall);
  if (self == 0) return false;
  auto word = xlsAtomic(m->OwnerWord);
  if (word.load(std::memory_order_relaxed) != self) return false;
  auto flags = xlsAtomic(m->Flags);
  u32 f = flags.load(std::memory_order_relaxed);
  while (f != 0) {
    if (f & xlsMTX_LONG_WAIT) return false;
    if (flags.compare_exchange_weak(f, 0, std::memory_order_relaxed)) break;
  }
  xlsAtomic(m->OwnerPid).store(0, std::memory_order_relaxed);
  xlsAtomic(m->OwnerTid).store(0, std::memory_order_relaxed);
  (void)XCS_FAULT("mtx.release.cleared");
  u32 expected = self;
  return word.compare_exchange_strong(expected, 0, std::memory_order_release,
                                      std::memory_order_relaxed);
}


// The kernel does not tell a thread sanitizer that a System V semaphore
// orders memory: code that takes and gives back such a lock says so itself,
// naming the lock's cell.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
inline void xlfSyncAcquire(const void* a) { __tsan_acquire(const_cast<void*>(a)); }
inline void xlfSyncRelease(const void* a) { __tsan_release(const_cast<void*>(a)); }
#else
inline void xlfSyncAcquire(const void*) {}
inline void xlfSyncRelease(const void*) {}
#endif

// The semaphore of a type-4 event, for the layer's own locks and waits.
xcsRC xlfEventSemaphore(HEV event, u32* semId, u32* semNum);

// All maskable signals blocked while a shared list is half linked.
class xlfSignalsBlocked {
 public:
  xlfSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~xlfSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  xlfSignalsBlocked(const xlfSignalsBlocked&) = delete;
  xlfSignalsBlocked& operator=(const xlfSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// The address of a cell, or null for a null handle or one that cannot be
// addressed.
template <typename T>
T* xlfCellOf(const HQC& h) {
  if (xcsIsNullHQC(h)) return nullptr;
  void* p = nullptr;
  if (xcsHQCtoPTRFn(&h, &p) != 0) return nullptr;
  return static_cast<T*>(p);
}

// The semaphore layer's anchor of a subpool, or null.
inline XLAB* xlfAnchorOf(xihSubpoolCtl* sp) {
  if (sp == nullptr || xcsIsNullHSHMEMB(sp->SemAnchor)) return nullptr;
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&sp->SemAnchor, &p) != 0) return nullptr;
  return static_cast<XLAB*>(p);
}
