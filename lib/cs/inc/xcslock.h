// In-process recursive thread mutexes and the two process-wide locks.
// Threaded build only: the build without threads has none of these.
#pragma once

#include <ctime>
#include "xcsbase.h"

#if VKM_THREADED
struct xgtThreadMutex;

XCS_API xcsRC xcsCreateThreadMutexSem(xgtThreadMutex** handle, i32 initialOwner);
XCS_API xcsRC xcsDestroyThreadMutexSem(xgtThreadMutex** handle);
XCS_API xcsRC xcsRequestThreadMutexSem(xgtThreadMutex* handle, i32 timeout);
XCS_API xcsRC xcsReleaseThreadMutexSem(xgtThreadMutex* handle);
XCS_API xcsRC xcsRelinquishThreadMutexSems(void);
XCS_API void xcs_lock_global_np(void);
XCS_API void xcs_unlock_global_np(void);
XCS_API void xcs_lock_load_np(void);
XCS_API void xcs_unlock_load_np(void);
XCS_API int pthread_get_expiration_np(const struct timespec* delta, struct timespec* abstime);
#endif
