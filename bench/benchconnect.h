// For the benchmarks' application workers: a connection made while the
// queue manager may still be starting.
#pragma once

#include <unistd.h>

#include "vkapi.h"

namespace vkmbench {

// VKCONN, tried again for up to a minute while the queue manager is not
// available; false with the reason when it fails.
inline bool connectWaiting(const char* qm, VKHCONN* hconn, VKLONG* reason) {
  VKLONG cc = 0;
  for (int tries = 0; tries < 600; ++tries) {
    VKCONN(qm, hconn, &cc, reason);
    if (cc != VKCC_FAILED || *reason != VKRC_Q_MGR_NOT_AVAILABLE) break;
    usleep(100000);
  }
  return cc != VKCC_FAILED;
}

}  // namespace vkmbench
