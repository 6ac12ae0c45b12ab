// The library's own lock kinds for xcsGuard (inc/xcslockguard.h).  A kind
// whose lock has an owner record in shared memory also notes that record
// in the calling thread's held-lock marker (a field of the thread block)
// for as long as the guard lives, so that a thread that ends or
// disconnects while holding it is reported (xcsReportHeldLocks).  The
// ranks of the locks are in lib/cs/README.md.
#pragma once

#include "ktlxshm.h"
#include "xcslockguard.h"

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

// The process-wide load lock of xcsLoadFunction and its neighbours
// (nothing without threads).
struct xcsLoadLock {
  xcsRC take() {
#if VKM_THREADED
    xcs_lock_load_np();
#endif
    return 0;
  }
  xcsRC give() {
#if VKM_THREADED
    xcs_unlock_load_np();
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
