// Sleep in microseconds through select on no descriptors (not usleep, which
// may be built on SIGALRM and would meet the timed waits of the build
// without threads).
#include <sys/select.h>

#include "xcsint.h"

XCS_API int xcsUSleep(u32 microseconds) {
  struct timeval tv;
  tv.tv_sec = microseconds / 1000000;
  tv.tv_usec = microseconds % 1000000;
  return select(0, nullptr, nullptr, nullptr, &tv);
}
