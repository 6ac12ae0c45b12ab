// Kernel verbs: the kernel's blocks inside shared structures of other
// layers, here the live-queue block of an object entry.
//
// The kernel's shared set and its anchor do not exist yet, so a new block
// takes no live sequence number: it gets its eyecatcher and is zero
// otherwise (the service timer stopped).
#include <cstring>

#include "aoc.h"

XCS_API xcsRC kpiInitLiveQ(HSHMEMB entry) {
  XTR_FUNCTION(fn13::kpiInitLiveQ);
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&entry, &p) != 0 || p == nullptr) XTR_RETURN(0);
  KLQ& q = static_cast<LQH*>(p)->LiveQ;
  memset(&q, 0, sizeof q);
  memcpy(q.EyeCatcher, "KLQ ", 4);
  q.ServiceTimerStart[0] = q.ServiceTimerStart[1] = 0xFFFFFFFF;
  XTR_RETURN(0);
}
