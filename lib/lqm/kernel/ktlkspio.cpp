// Kernel verbs: service-provider object services.
//
// Pending: no object list exists yet, so an inquire of one is unexpected:
// a first-failure record and krcE_UNEXPECTED_ERROR.
#include "kpiint.h"

XCS_API xcsRC kqiInqObjectList(KernelCallerContext*, HQC, const LOS*, u32, const i32*, u32, i32*,
                               u32, char*) {
  XTR_FUNCTION(fn13::kqiInqObjectList);
  xcsPDCR(fn13::kqiInqObjectList, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, 0);
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}
