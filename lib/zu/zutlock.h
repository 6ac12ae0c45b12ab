// The process's local thread lock (zutLockLocalThreads) held for a scope:
// xcsGuard<zutLocalLock>.
#pragma once

#include "xcslockguard.h"
#include "zut.h"

struct zutLocalLock {
  xcsRC take() {
    u32 locked = 0;
    return zutLockLocalThreads(&locked);
  }
  xcsRC give() { return zutUnlockLocalThreads(); }
};
