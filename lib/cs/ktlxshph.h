// Internal header: the mutex-semaphore and thread-level lock operations
// that the shared-memory and subpool units call.
#pragma once

#include "xihsubpool.h"

// Mutex semaphores.
XCS_API xcsRC xclCSCreateMutex(xihSubpoolCtl* subpool, i32 initialOwner, HMTX* mutex, u32 type,
                               u32 attributes);
XCS_API xcsRC xclDeleteMutexMem(HMTX mutex);
XCS_API xcsRC xcsRequestMutexSemFn(HMTX* mutex, i32 timeout);
XCS_API xcsRC xcsQueryMutexSem(HMTX mutex, u32* owned);

// Thread-level lock layer.
XCS_API xcsRC xlsGlobalInitialization(xihSubpoolCtl* subpool);
XCS_API xcsRC xlsGlobalTermination(xihSubpoolCtl* subpool);
XCS_API xcsRC xlsThreadInitialization(xihSubpoolCtl* subpool);
XCS_API xcsRC xlsThreadTermination(u32 slot);
