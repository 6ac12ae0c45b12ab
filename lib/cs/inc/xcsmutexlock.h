// A cross-process mutex held through xcsGuard: waited for without limit, a
// dead previous owner counting as obtained.
//
//   xcsGuard<xcsMutexLock> lock(&anchor->Mutex);
//   if (lock.rc() != 0) return lock.rc();
#pragma once

#include "xcslockguard.h"
#include "xcsmutex.h"
#include "xcsrc.h"

struct xcsMutexLock {
  explicit xcsMutexLock(HMTX* mutex) : mutex_(mutex) {}
  xcsRC take() {
    const xcsRC rc = xcsRequestMutexSemFn(mutex_, -1);
    return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
  }
  xcsRC give() { return xcsReleaseMutexSemFn(mutex_); }

 private:
  HMTX* mutex_;
};
