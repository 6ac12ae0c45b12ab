// Kernel verbs: the put to a distribution list.
//
// Pending: a list is not put to yet; the put writes a first-failure record
// and ends with 2/2195.
#include "kpiint.h"

XCS_API xcsRC kqiPutList(KernelCallerContext*, u32, KCON*, KHOB*, u8*, KPMO*, u32, const void*,
                         void*, void*, u32, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kqiPutList);
  xcsPDCR(fn13::kqiPutList, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, 0);
  kqiSetCompletion(fn13::kqiPutList, 2, krcE_UNEXPECTED_ERROR, compCode, reason);
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}
