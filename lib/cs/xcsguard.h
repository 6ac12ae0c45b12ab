// The library's own locks held for a scope, as one family of guards.
//
// A lock kind says how its lock is taken and given back; xcsGuard<Kind>
// keeps the code of the take (rc()), gives the lock back when the scope
// ends only if it was taken, and release() gives it back early with the
// code of the release.  A kind whose lock has an owner record in shared
// memory also notes that record in the calling thread's held-lock marker
// (a field of the thread block) for as long as the guard lives, so that a
// thread that ends or disconnects while holding it is reported
// (xcsReportHeldLocks).  The ranks of the locks are in lib/cs/README.md.
//
//   xcsGuard<xcsSetListLock> lock(&subpool->SetList);
//   if (lock.rc() != 0) XTR_RETURN(lock.rc());
//
// A scope that must drop the lock while it waits gives it back with
// release() and takes it again with retake().
#pragma once

#include <utility>

#include "ktlxshm.h"

template <class Kind>
class xcsGuard {
 public:
  template <class... Args>
  explicit xcsGuard(Args&&... args) : kind_(std::forward<Args>(args)...) {
    rc_ = kind_.take();
  }
  ~xcsGuard() {
    if (rc_ == 0) kind_.give();
  }
  xcsGuard(const xcsGuard&) = delete;
  xcsGuard& operator=(const xcsGuard&) = delete;

  xcsRC rc() const { return rc_; }
  // Gives the lock back now; 0 when it was not held.
  xcsRC release() {
    if (rc_ != 0) return 0;
    rc_ = kReleased;
    return kind_.give();
  }
  // Takes the lock again after release(); 0 at once when it is held.
  xcsRC retake() {
    if (rc_ == 0) return 0;
    rc_ = kind_.take();
    return rc_;
  }

 private:
  static constexpr xcsRC kReleased = 1;
  Kind kind_;
  xcsRC rc_ = kReleased;
};

// A set's extent list (spin lock with owner record; marker HeldExtentListLock).
struct xcsExtentListLock {
  explicit xcsExtentListLock(xstExtentList* list)
      : list_(list), held_(&XIHT::HeldExtentListLock, &list->Owner) {}
  xcsRC take() { return xstSerialiseExtentList(list_); }
  xcsRC give() { return xstReleaseSerialisationOnExtentList(list_); }

 private:
  xstExtentList* list_;
  xstHeldField held_;
};

// A subpool's set list.
struct xcsSetListLock {
  explicit xcsSetListLock(xihSubpoolSetList* list) : list_(list) {}
  xcsRC take() { return xstSerialiseSPList(list_); }
  xcsRC give() { return xstReleaseSPListSerialisation(list_); }

 private:
  xihSubpoolSetList* list_;
};

// The process's set connections (recursive; nothing without threads).
struct xcsSetConnectionsLock {
  xcsRC take() { return xstLockSetConnections(); }
  xcsRC give() {
    xstUnlockSetConnections();
    return 0;
  }
};

// The process-wide global lock (nothing without threads).
struct xcsGlobalLock {
  xcsRC take() {
#if VKM_THREADED
    xcs_lock_global_np();
#endif
    return 0;
  }
  xcsRC give() {
#if VKM_THREADED
    xcs_unlock_global_np();
#endif
    return 0;
  }
};

// A spin lock of shared memory, waited for without limit; an owner that
// died leaves it taken by the caller.
struct xcsSpinLock {
  explicit xcsSpinLock(xllSpinLock* lock) : lock_(lock) {}
  xcsRC take() {
    const xcsRC rc = xllSpinLockRequest(lock_, xllSPIN_WAIT);
    return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
  }
  xcsRC give() { return xllSpinLockRelease(lock_); }

 private:
  xllSpinLock* lock_;
};

// Reports, with its owner record, every lock the thread's held-lock markers
// still name (probes 7 set lock, 8 extent lock, 9 extent list), and clears
// the markers: for a thread that disconnects or ends.
void xcsReportHeldLocks(XIHT* t);
