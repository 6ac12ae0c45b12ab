// Kernel verbs: attributes set by selector.
//
// Pending: the set verbs and the set attribute rules come later.  Until
// then no attribute changes under an open handle, so the path check finds
// the path as it was at the open and answers 0; a set is unexpected (a
// first-failure record, 2/2195); a request without selectors changes
// nothing in a record and any with selectors is unexpected; a queue's
// record is stored as it is, with nothing set off, and both locks
// released.
#include "aoc.h"
#include "api.h"
#include "kpiint.h"

namespace {

xcsRC unexpected(fn13::Row function) {
  xcsPDCR(function, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, 0);
  return krcE_UNEXPECTED_ERROR;
}

}  // namespace

XCS_API xcsRC kqiQPathCheck(KernelCallerContext*, KCON*, KHOB*) {
  XTR_FUNCTION(fn13::kqiQPathCheck);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiVKSET(KernelCallerContext*, HQC, HQC, u32, const i32*, u32, const i32*, u32,
                       char*, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiVKSET);
  kqiSetCompletion(fn13::kpiVKSET.Index, 1, unexpected(fn13::kpiVKSET), compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPISet1(KernelCallerContext*, HQC, const LOS*, u32, u32, const i32*, u32,
                         const i32*, u32, char*, u32*, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPISet1);
  kqiSetCompletion(fn13::kpiSPISet1.Index, 1, unexpected(fn13::kpiSPISet1), compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSelectorsToAttrs(KernelCallerContext*, KCON*, u32, u32, u8*, u32 selectorCount,
                                  const i32*, u32, const i32*, u32, char*, u32*) {
  XTR_FUNCTION(fn13::kqiSelectorsToAttrs);
  XTR_RETURN(selectorCount == 0 ? 0 : unexpected(fn13::kqiSelectorsToAttrs));
}

XCS_API xcsRC kqiUpdateQAttrs(KernelCallerContext* context, KCON*, u32, LQH* entry, u8* newImage,
                              u8*, u32) {
  XTR_FUNCTION(fn13::kqiUpdateQAttrs);
  const xcsRC rc = apiUpdateObject(context, entry->OwnHandle, newImage);
  const xcsRC unlocked = apiUnlockQHandle(context, entry->OwnHandle,
                                          apiLOCK_ENTRY | apiLOCK_CATALOGUE);
  XTR_RETURN(kqiCombineCodes(rc, unlocked));
}
