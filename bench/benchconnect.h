// For the benchmarks' application workers: a connection made while the
// queue manager may still be starting.
#pragma once

#include <unistd.h>

#include <cstring>

#include "lpi.h"
#include "vkapi.h"
#include "zst.h"

namespace vkmbench {

// VKCONN, tried again for up to a minute while the queue manager is not
// available; false with the reason when it fails.  With fastPath the
// worker connects through the fast path as a trusted component of the
// system (lpi.h), as the system's own programs do.
inline bool connectWaiting(const char* qm, VKHCONN* hconn, VKLONG* reason, bool fastPath = false) {
  VKLONG cc = 0;
  char name[48];
  const size_t n = strlen(qm);
  memset(name, ' ', sizeof name);
  memcpy(name, qm, n > sizeof name ? sizeof name : n);
  for (int tries = 0; tries < 600; ++tries) {
    if (fastPath) {
      LCNO lcno = zstLCNOTemplate;
      lcno.Options |= zstLCNO_TRUSTED;
      VKCNO cno = VKCNO_DEFAULT;
      cno.Options = VKCNO_FASTPATH_BINDING;
      lpiSPIVKConnect(name, &lcno, &cno, hconn, &cc, reason);
    } else {
      VKCONN(qm, hconn, &cc, reason);
    }
    if (cc != VKCC_FAILED || *reason != VKRC_Q_MGR_NOT_AVAILABLE) break;
    usleep(100000);
  }
  return cc != VKCC_FAILED;
}

}  // namespace vkmbench
