// Kernel verbs: attributes set by selector.
//
// Pending: the set verbs come later.  Until then no attribute changes
// under an open handle, so the path check finds the path as it was at the
// open and answers 0.
#include "kpiint.h"

XCS_API xcsRC kqiQPathCheck(KernelCallerContext*, KCON*, KHOB*) {
  XTR_FUNCTION(fn13::kqiQPathCheck);
  XTR_RETURN(0);
}
