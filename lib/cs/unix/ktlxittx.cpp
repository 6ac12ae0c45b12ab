// The two process-wide locks (global lists, module loading) and the
// conversion of a relative time-out into the absolute deadline that the
// POSIX timed waits take.  No trace: these run inside the trace and loader.
#include "xcsint.h"

#if VKM_THREADED
#include <sys/time.h>

namespace {
// The global lock: guards the process's list of subpool connections and the
// module bookkeeping of load and unload.  Not recursive; taken after
// htmtxCSCtrl when both are needed.
pthread_mutex_t LocalMutex = PTHREAD_MUTEX_INITIALIZER;
// The load lock: guards xcsLoadFunction, xcsUnloadFunction and
// xcsQueryProcAddr, and keeps dlerror paired with the call that failed.
// Not recursive.
pthread_mutex_t LocalLoadMutex = PTHREAD_MUTEX_INITIALIZER;
}  // namespace

XCS_API void xcs_lock_global_np(void) { pthread_mutex_lock(&LocalMutex); }
XCS_API void xcs_unlock_global_np(void) { pthread_mutex_unlock(&LocalMutex); }
XCS_API void xcs_lock_load_np(void) { pthread_mutex_lock(&LocalLoadMutex); }
XCS_API void xcs_unlock_load_np(void) { pthread_mutex_unlock(&LocalLoadMutex); }

// One carry only: the delta's nanoseconds must be below 1,000,000,000.
XCS_API int pthread_get_expiration_np(const struct timespec* delta, struct timespec* abstime) {
  struct timeval now = {};
  int rc = gettimeofday(&now, nullptr);
  abstime->tv_sec = now.tv_sec;
  abstime->tv_nsec = now.tv_usec * 1000;
  if (rc == 0) {
    abstime->tv_sec += delta->tv_sec;
    abstime->tv_nsec += delta->tv_nsec;
    if (abstime->tv_nsec > 999999999) {
      abstime->tv_nsec -= 1000000000;
      abstime->tv_sec += 1;
    }
  }
  return rc;
}
#endif
