// Kernel verbs: the close verb.
//
// Pending: no object handle is opened yet, so nothing is ever closed; a
// call is unexpected (first-failure record, krcE_UNEXPECTED_ERROR).
#include "kpiint.h"

XCS_API xcsRC kqiCloseIt(KernelCallerContext*, KCON*, HQC*, u32 closeOptions, u32*) {
  XTR_FUNCTION(fn13::kqiCloseIt);
  xcsPDCR(13, fn13::kqiCloseIt, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(closeOptions), nullptr, 0);
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}
