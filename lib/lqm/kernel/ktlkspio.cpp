// Kernel verbs: service-provider object services.
//
// Pending: rebuild, media image, log information, real names, the cache
// refresh and queue statistics come later, as do object lists (no object
// list exists yet).  Each is unexpected until then: a first-failure record
// and krcE_UNEXPECTED_ERROR (2/2195).
#include "kpiint.h"

namespace {

xcsRC unexpected(fn13::Row function) {
  xcsPDCR(function, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, 0);
  return krcE_UNEXPECTED_ERROR;
}

void refused(fn13::Row function, u32* compCode, u32* reason) {
  kqiSetCompletion(function.Index, 1, unexpected(function), compCode, reason);
}

}  // namespace

XCS_API xcsRC kqiInqObjectList(KernelCallerContext*, HQC, const LOS*, u32, const i32*, u32, i32*,
                               u32, char*) {
  XTR_FUNCTION(fn13::kqiInqObjectList);
  XTR_RETURN(unexpected(fn13::kqiInqObjectList));
}

XCS_API xcsRC kqiCreateObjectList(KernelCallerContext*, HQC, const LOS*, u32, const i32*, u32,
                                  const i32*, u32, char*, i32*) {
  XTR_FUNCTION(fn13::kqiCreateObjectList);
  XTR_RETURN(unexpected(fn13::kqiCreateObjectList));
}

XCS_API xcsRC kqiDeleteObjectList(KernelCallerContext*, HQC, const LOS*) {
  XTR_FUNCTION(fn13::kqiDeleteObjectList);
  XTR_RETURN(unexpected(fn13::kqiDeleteObjectList));
}

XCS_API xcsRC kpiSPIRebuildObject(KernelCallerContext*, HQC, const LOS*, u32* compCode,
                                  u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIRebuildObject);
  refused(fn13::kpiSPIRebuildObject, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIRecordImage(KernelCallerContext*, HQC, const LOS*, u32* compCode,
                                u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIRecordImage);
  refused(fn13::kpiSPIRecordImage, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIReportLogInfo(KernelCallerContext*, HQC, char*, u32, u32*, u32*, u32*,
                                  u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIReportLogInfo);
  refused(fn13::kpiSPIReportLogInfo, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIInqRealName(KernelCallerContext*, HQC, const LOS*, char*, u32*, char*, u32*,
                                char*, u32*, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIInqRealName);
  refused(fn13::kpiSPIInqRealName, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiRefreshCache(KernelCallerContext*, HQC, const LOS*, u32, u32* compCode,
                              u32* reason) {
  XTR_FUNCTION(fn13::kpiRefreshCache);
  refused(fn13::kpiRefreshCache, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIPerf1(KernelCallerContext*, HQC, const LOS*, void*, u32* compCode,
                          u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIPerf1);
  refused(fn13::kpiSPIPerf1, compCode, reason);
  XTR_RETURN(0);
}
