// Spin locks in shared memory: the two-word lock {LockWord, OwnerPID} taken
// by a compare-exchange and waited for by spinning, yielding and sleeping.
//
// The holder is a process, and its id is in the lock word itself (free is
// 1, held is the holder's id with the top bit set), so a holder killed at
// any moment leaves a word that names it; OwnerPID only mirrors the word.
// A waiter that finds the holding process gone takes the lock over under
// the fix lock (semaphore 1 of the machine-wide subpools-lock set, taken
// with SEM_UNDO), by a compare-exchange from the very word it found dead,
// so that only one waiter takes over a given dead holder.  The lock is
// taken over without repair: callers that must know about a dead holder
// keep an owner record beside the lock and look at it themselves.
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "xihsubpool.h"
#include "unix/ktlxltux.h"

namespace {

constexpr u32 kFree = xllSPIN_FREE;
constexpr i32 kNoOwner = -1;

// The fix lock is held for a few instructions; a wait for it is bounded.
constexpr long kFixSliceMs = 250;
constexpr long kFixLongWaitMs = 1000;
constexpr long kFixLimitMs = 5000;

constexpr int kSpinReads = 50;

// The words are plain fixed-width fields of a shared layout; every access
// that another process may race with goes through std::atomic_ref.
std::atomic_ref<u32> lockWord(xllSpinLock* l) { return std::atomic_ref<u32>(l->LockWord); }
std::atomic_ref<i32> ownerWord(xllSpinLock* l) { return std::atomic_ref<i32>(l->OwnerPID); }
static_assert(std::atomic_ref<u32>::is_always_lock_free);
static_assert(std::atomic_ref<i32>::is_always_lock_free);

// One semop on the fix lock, repeated when a signal interrupts it.
int fixSemop(sembuf* ops, size_t count) {
  int rc;
  do {
    rc = semop(CSCtrl->SubpoolsLockId, ops, count);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

long long monotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Takes the fix lock within kFixLimitMs: slices of semtimedop, one
// long-wait record when it takes longer than a second, ETIMEDOUT at the
// end.  A set that went away is looked up once more.
int takeFixLock() {
  const long long start = monotonicMs();
  bool reported = false;
  bool lookedUpAgain = false;
  for (;;) {
    sembuf ops[2] = {{1, 0, 0}, {1, 1, SEM_UNDO}};
    timespec slice{0, kFixSliceMs * 1000000L};
    if (semtimedop(CSCtrl->SubpoolsLockId, ops, 2, &slice) == 0) return 0;
    const int err = errno;
    if ((err == EINVAL || err == EIDRM) && !lookedUpAgain) {
      lookedUpAgain = true;
      CSCtrl->SubpoolsLockId = xcsIPC_NONE;
      if (AccessSubpoolsLock() != 0) return err;
      continue;
    }
    if (err != EINTR && err != EAGAIN) return err;
    const long long spent = monotonicMs() - start;
    if (spent >= kFixLimitMs) return ETIMEDOUT;
    if (spent >= kFixLongWaitMs && !reported) {
      reported = true;
      xcsRecordUnexpectedRC(fn24::xllOSSpinLockLockForFix, 1, xecL_W_LONG_LOCK_WAIT);
    }
  }
}

u32 heldBy(i32 pid) { return xllSPIN_HELD_BY(pid); }

// A process outside the installation takes no machine-wide lock: its
// repairs are kept apart within the process, and from other processes by
// the compare-exchange from the very word found dead, which lets one of
// them take a dead holder over.
std::mutex gLocalFix;
thread_local bool tLocalFixHeld = false;

}  // namespace

XCS_API u32 ReadAndClear(u32* word, u32 value) {
  // Acquire: whatever the previous holder wrote before its releasing store
  // is visible to the thread that finds the lock free here.
  return std::atomic_ref<u32>(*word).exchange(value, std::memory_order_acquire);
}

XCS_API xcsRC xllOSSpinLockInit(xllSpinLock* lock) {
  XTR_FUNCTION(fn24::xllOSSpinLockInit);
  ownerWord(lock).store(kNoOwner, std::memory_order_relaxed);
  lockWord(lock).store(kFree, std::memory_order_release);
  XTR_RETURN(0);
}

XCS_API xcsRC xllOSSpinLockTry(xllSpinLock* lock, i32* got) {
  const i32 me = xihSelfPid();
  u32 expected = kFree;
  if (lockWord(lock).compare_exchange_strong(expected, heldBy(me), std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
    (void)XCS_FAULT("spin.taken");
    ownerWord(lock).store(me, std::memory_order_relaxed);
    *got = 1;
  } else {
    *got = 0;
  }
  return 0;
}

XCS_API xcsRC xllOSSpinLockUnlock(xllSpinLock* lock) {
  // The mirror is cleared before the lock word is set free, so that a
  // waiter never sees a free lock word next to a stale holder.
  ownerWord(lock).store(kNoOwner, std::memory_order_relaxed);
  (void)XCS_FAULT("spin.releasing");
  lockWord(lock).store(kFree, std::memory_order_release);
  return 0;
}

XCS_API xcsRC xllOSSpinLockTransferLock(xllSpinLock* lock, i32 pid) {
  lockWord(lock).store(heldBy(pid), std::memory_order_release);
  ownerWord(lock).store(pid, std::memory_order_relaxed);
  return 0;
}

XCS_API xcsRC xllOSSpinLockLockForFix(void) {
  XTR_FUNCTION(fn24::xllOSSpinLockLockForFix);
  if (CSCtrl == nullptr) {
    xcsRecordUnexpectedRC(fn24::xllOSSpinLockLockForFix, 0, xecC_E_NOT_INIT);
    XTR_RETURN(xecSTOP);
  }
  if (!xihInInstallation()) {
    gLocalFix.lock();
    tLocalFixHeld = true;
    XTR_RETURN(0);
  }
  if (CSCtrl->SubpoolsLockId == xcsIPC_NONE) {
    const xcsRC rc = AccessSubpoolsLock();
    if (rc != 0) XTR_RETURN(xecSTOP);
  }
  // Wait until nobody repairs, then mark the repair ours; SEM_UNDO gives the
  // mark back if this process dies while it repairs.  Anybody may raise the
  // machine-wide set, so the wait is bounded and ends in a record.
  const int err = takeFixLock();
  if (err != 0) {
    xcsRecordSystemError(fn24::xllOSSpinLockLockForFix, 0, err, "semtimedop");
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xllOSSpinLockReleaseForFix(void) {
  XTR_FUNCTION(fn24::xllOSSpinLockReleaseForFix);
  if (tLocalFixHeld) {
    tLocalFixHeld = false;
    gLocalFix.unlock();
    XTR_RETURN(0);
  }
  sembuf op = {1, -1, SEM_UNDO};
  if (CSCtrl == nullptr || fixSemop(&op, 1) != 0) {
    xcsRecordSystemError(fn24::xllOSSpinLockReleaseForFix, 0, CSCtrl == nullptr ? EINVAL : errno,
                         "semop");
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xllOSSpinLockRecoverLock(xllSpinLock* lock, i32 deadPid, i32* got) {
  xcsRC rc = xllOSSpinLockLockForFix();
  if (rc != 0) return rc;
  // Looked at again under the fix lock: a second waiter that found the same
  // dead holder sees the first one's id here and goes on waiting.  A word
  // of 0 (held, holder unknown) counts as held by id 0.
  const i32 me = xihSelfPid();
  for (u32 dead : {heldBy(deadPid), deadPid <= 0 ? 0u : heldBy(deadPid)}) {
    u32 expected = dead;
    if (lockWord(lock).compare_exchange_strong(expected, heldBy(me), std::memory_order_acq_rel)) {
      ownerWord(lock).store(me, std::memory_order_relaxed);
      *got = 1;
      break;
    }
  }
  rc = xllOSSpinLockReleaseForFix();
  return rc;
}

XCS_API xcsRC xllOSSpinLockWaitLock(xllSpinLock* lock, i32* got) {
  xcsRC rc = 0;
  *got = 0;
  for (u32 n = 0;; ) {
    xllOSSpinLockTry(lock, got);
    if (*got) break;

    const u32 held = lockWord(lock).load(std::memory_order_acquire);
    const i32 owner = xllSPIN_HOLDER(held);
    if (held != kFree) {
      if (n % 100 == 0) {
        xtrEstablishTraceStatus();
        if (!xihProcess.NoSignalTakeover) xcsTidyZombieChildren();
      }
      // Ids of 0 or less are never alive: kill() would address a group.
      const bool dead = (n % 1000 == 0) ? xcsCheckProcess(owner) != 0
                                        : xcsIsProcessAlive(owner) == 0;
      if (dead) {
        xllOSSpinLockTry(lock, got);
        if (*got) break;
        if (lockWord(lock).load(std::memory_order_acquire) == held) {
          rc = xllOSSpinLockRecoverLock(lock, owner, got);
        }
      }
    }
    if (*got || rc != 0) break;

    n++;
    bool sawFree = false;
    for (int i = 0; i < kSpinReads; i++) {
      if (lockWord(lock).load(std::memory_order_relaxed) == kFree) {
        sawFree = true;
        break;
      }
    }
    if (sawFree) continue;
    if (n % 10 == 0) {
      xcsUSleep(1000);
    } else {
      xcsYield();
    }
  }
  return rc;
}

XCS_API xcsRC xllOSSpinLockLock(xllSpinLock* lock, i32 wait) {
  i32 got = 0;
  if (wait == 0) {
    xllOSSpinLockTry(lock, &got);
    return got ? 0 : xecL_W_TIMEOUT;
  }
  return xllOSSpinLockWaitLock(lock, &got);
}

XCS_API xcsRC xllOSSpinLockSlowLock(xllSpinLock* lock, i32 wait) {
  return xllOSSpinLockLock(lock, wait);
}
