// select that stays responsive on long waits: a wait of 20 seconds or more
// (or without limit) runs in 20-second slices, honouring a pending thread
// cancellation and re-reading the trace settings between slices.  The
// caller's sets are copied for every slice, because select overwrites them.
#include <sys/select.h>

#include <cstring>

#include "xcsint.h"

XCS_API int xcsSelect(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
                      struct timeval* timeout) {
  XTR_FUNCTION(fn23::xcsSelect);
#if VKM_THREADED
  if (timeout != nullptr && timeout->tv_sec < 20) {
    XTR_RETURN(select(count, readSet, writeSet, exceptSet, timeout));
  }
  // Bytes of a set that the descriptor count needs, in whole 4-byte words.
  size_t bytes = count > 0 ? (static_cast<size_t>(count) + 7) / 8 : 0;
  bytes = (bytes + 3) & ~static_cast<size_t>(3);
  if (bytes > sizeof(fd_set)) bytes = sizeof(fd_set);
  fd_set work[3];
  fd_set* given[3] = {readSet, writeSet, exceptSet};
  long remainingSec = timeout != nullptr ? timeout->tv_sec : 0;
  long remainingUsec = timeout != nullptr ? timeout->tv_usec : 0;
  int result = 0;
  for (;;) {
    pthread_testcancel();
    struct timeval slice;
    bool last = false;
    if (timeout == nullptr || remainingSec > 19) {
      slice.tv_sec = 20;
      slice.tv_usec = 0;
    } else {
      slice.tv_sec = remainingSec;
      slice.tv_usec = remainingUsec;
      last = true;
    }
    fd_set* use[3];
    for (int i = 0; i < 3; ++i) {
      use[i] = nullptr;
      if (given[i] != nullptr) {
        FD_ZERO(&work[i]);
        memcpy(&work[i], given[i], bytes);
        use[i] = &work[i];
      }
    }
    result = select(count, use[0], use[1], use[2], &slice);
    xtrEstablishTraceStatus();
    if (last || result != 0) break;
    if (timeout != nullptr) remainingSec -= 20;
  }
  for (int i = 0; i < 3; ++i) {
    if (given[i] != nullptr) memcpy(given[i], &work[i], bytes);
  }
  XTR_RETURN(result);
#else
  XTR_RETURN(select(count, readSet, writeSet, exceptSet, timeout));
#endif
}
