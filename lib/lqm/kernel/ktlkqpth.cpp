// Kernel verbs: name resolution and queue paths.
//
// Pending: no handle has a queue path yet, so none is deleted; a call is
// unexpected (first-failure record, krcE_UNEXPECTED_ERROR).
#include "kpiint.h"

XCS_API xcsRC kqiDeleteQPath(KernelCallerContext*, KCON*, KHOB*) {
  XTR_FUNCTION(fn13::kqiDeleteQPath);
  xcsPDCR(13, fn13::kqiDeleteQPath, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, 0);
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}
