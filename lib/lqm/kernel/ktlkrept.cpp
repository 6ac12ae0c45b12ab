// Kernel verbs: report messages and dead letters.
//
// Pending: no report is made yet.  The report length is 0, and each report
// put answers 0 with nothing put.
#include "kpiint.h"

XCS_API xcsRC kqiQueryReportLen(KernelCallerContext*, KCON*, VKMD*, u32, u32, const void*,
                                u32* reportLength) {
  XTR_FUNCTION(fn13::kqiQueryReportLen);
  *reportLength = 0;
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetReportMD(KCON*, KernelCallerContext*, VKMD*, VKMD*, u32) {
  XTR_FUNCTION(fn13::kqiSetReportMD);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiPut1Report(KernelCallerContext*, KCON*, KHOB*, const char*, const char*, u8*, u32,
                            u32, u32, const void*, u32) {
  XTR_FUNCTION(fn13::kqiPut1Report);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiPut1ReportList(KernelCallerContext*, KCON*, KHOB*, u32, u32, const void*, VKMD*,
                                u32, u32, u32, const void*) {
  XTR_FUNCTION(fn13::kqiPut1ReportList);
  XTR_RETURN(0);
}
