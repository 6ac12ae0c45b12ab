// Kernel verbs: attributes set by selector.
//
// Pending: the set verbs come later.  Until then no attribute changes
// under an open handle, so the path check finds the path as it was at the
// open and answers 0, and a set that the entry layer lets through is
// unexpected: a first-failure record and krcE_UNEXPECTED_ERROR (2/2195),
// nothing changed.
#include "kpiint.h"

XCS_API xcsRC kqiQPathCheck(KernelCallerContext*, KCON*, KHOB*) {
  XTR_FUNCTION(fn13::kqiQPathCheck);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiVKSET(KernelCallerContext*, HQC, HQC, u32, const i32*, u32, const i32*, u32,
                       const char*, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiVKSET);
  xcsPDCR(fn13::kpiVKSET, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, 0);
  kqiSetCompletion(fn13::kpiVKSET, 2, krcE_UNEXPECTED_ERROR, compCode, reason);
  XTR_RETURN(0);
}
