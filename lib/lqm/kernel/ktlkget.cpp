// Kernel verbs: the get verb.
//
// Pending: only the queue-path check that the put shares is here, and it
// takes the path as the open left it: 0, nothing checked or locked.
#include "kpiint.h"

XCS_API xcsRC kqiQPathCheckAndSet(KernelCallerContext*, KCON*, KHOB*, VKMD*, u32 mode) {
  XTR_FUNCTION(fn13::kqiQPathCheckAndSet);
  XTR_PARMS("Mode:%u", mode);
  XTR_RETURN(0);
}
