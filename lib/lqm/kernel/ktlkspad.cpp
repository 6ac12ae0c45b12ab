// Kernel verbs: scratch pads.
//
// Pending: the scratch-pad verbs come later; each is unexpected until then
// (a first-failure record, 2/2195) and opens nothing.
#include "kpiint.h"

namespace {

void refused(fn13::Row function, u32* compCode, u32* reason) {
  xcsPDCR(function, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, 0);
  kqiSetCompletion(function.Index, 1, krcE_UNEXPECTED_ERROR, compCode, reason);
}

}  // namespace

XCS_API xcsRC kpiSPICreateScratchPad(KernelCallerContext*, HQC, const char*, u32, u32,
                                     u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPICreateScratchPad);
  refused(fn13::kpiSPICreateScratchPad, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIDeleteScratchPad(KernelCallerContext*, HQC, const char*, u32* compCode,
                                     u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIDeleteScratchPad);
  refused(fn13::kpiSPIDeleteScratchPad, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIOpenScratchPad(KernelCallerContext*, HQC, VKOD*, HQC*, u32* compCode,
                                   u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIOpenScratchPad);
  refused(fn13::kpiSPIOpenScratchPad, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPICloseScratchPad(KernelCallerContext*, HQC, HQC*, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPICloseScratchPad);
  refused(fn13::kpiSPICloseScratchPad, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIQueryScratchPad(KernelCallerContext*, HQC, HQC, u32, u32, void*,
                                    u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIQueryScratchPad);
  refused(fn13::kpiSPIQueryScratchPad, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIUpdateScratchPad(KernelCallerContext*, HQC, HQC, u32, u32, void*,
                                     u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIUpdateScratchPad);
  refused(fn13::kpiSPIUpdateScratchPad, compCode, reason);
  XTR_RETURN(0);
}
