// Spin locks in shared memory: the two-word lock {LockWord, OwnerPID} taken
// by an atomic exchange and waited for by spinning, yielding and sleeping.
//
// The holder is a process.  A waiter that finds the holding process gone
// takes the lock over under the fix lock (semaphore 1 of the machine-wide
// subpools-lock set, taken with SEM_UNDO), re-checking the holder there so
// that only one waiter takes over a given dead holder.  The lock is taken
// over without repair: callers that must know about a dead holder keep an
// owner record beside the lock and look at it themselves.
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "unix/ktlxltux.h"

namespace {

constexpr u16 kComp = 24;
constexpr u16 kFnInit = 84;
constexpr u16 kFnLockForFix = 190;
constexpr u16 kFnReleaseForFix = 191;

constexpr u32 kFree = 1;
constexpr u32 kHeld = 0;
constexpr i32 kNoOwner = -1;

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

}  // namespace

XCS_API u32 ReadAndClear(u32* word, u32 value) {
  // Acquire: whatever the previous holder wrote before its releasing store
  // is visible to the thread that finds the lock free here.
  return std::atomic_ref<u32>(*word).exchange(value, std::memory_order_acquire);
}

XCS_API xcsRC xllOSSpinLockInit(xllSpinLock* lock) {
  XTR_FUNCTION(kComp, kFnInit);
  ownerWord(lock).store(kNoOwner, std::memory_order_relaxed);
  lockWord(lock).store(kFree, std::memory_order_release);
  XTR_RETURN(0);
}

XCS_API xcsRC xllOSSpinLockTry(xllSpinLock* lock, i32* got) {
  const u32 old = ReadAndClear(&lock->LockWord, kHeld);
  if ((old & 0xFF) == kFree) {
    ownerWord(lock).store(xllSelfPid(), std::memory_order_relaxed);
    *got = 1;
  } else {
    *got = 0;
  }
  return 0;
}

XCS_API xcsRC xllOSSpinLockUnlock(xllSpinLock* lock) {
  // The holder is cleared before the lock word is set free, so that a
  // waiter never sees a free lock word next to a stale holder.
  ownerWord(lock).store(kNoOwner, std::memory_order_release);
  lockWord(lock).store(kFree, std::memory_order_release);
  return 0;
}

XCS_API xcsRC xllOSSpinLockTransferLock(xllSpinLock* lock, i32 pid) {
  ownerWord(lock).store(pid, std::memory_order_release);
  return 0;
}

XCS_API xcsRC xllOSSpinLockLockForFix(void) {
  XTR_FUNCTION(kComp, kFnLockForFix);
  if (CSCtrl == nullptr) {
    xcsRecordUnexpectedRC(kComp, kFnLockForFix, 0, xecC_E_NOT_INIT);
    XTR_RETURN(xecSTOP);
  }
  if (CSCtrl->SubpoolsLockId == 0) {
    const xcsRC rc = AccessSubpoolsLock();
    if (rc != 0) XTR_RETURN(xecSTOP);
  }
  // Wait until nobody repairs, then mark the repair ours; SEM_UNDO gives the
  // mark back if this process dies while it repairs.
  sembuf ops[2] = {{1, 0, 0}, {1, 1, SEM_UNDO}};
  if (fixSemop(ops, 2) != 0) {
    xcsRecordSystemError(kComp, kFnLockForFix, 0, errno, "semop");
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xllOSSpinLockReleaseForFix(void) {
  XTR_FUNCTION(kComp, kFnReleaseForFix);
  sembuf op = {1, -1, SEM_UNDO};
  if (CSCtrl == nullptr || fixSemop(&op, 1) != 0) {
    xcsRecordSystemError(kComp, kFnReleaseForFix, 0, CSCtrl == nullptr ? EINVAL : errno,
                         "semop");
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xllOSSpinLockRecoverLock(xllSpinLock* lock, i32 deadPid, i32* got) {
  xcsRC rc = xllOSSpinLockLockForFix();
  if (rc != 0) return rc;
  // Looked at again under the fix lock: a second waiter that found the same
  // dead holder sees the first one's id here and goes on waiting.
  i32 expected = deadPid;
  if (ownerWord(lock).compare_exchange_strong(expected, xllSelfPid(), std::memory_order_acq_rel)) {
    *got = 1;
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

    const i32 owner = ownerWord(lock).load(std::memory_order_acquire);
    if (owner != kNoOwner) {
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
        if (ownerWord(lock).load(std::memory_order_acquire) == owner) {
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
