// Kernel verbs: messages for transmission queues.
//
// Pending: no transmission header is built yet.  Each call writes a
// first-failure record and answers krcE_UNEXPECTED_ERROR, so a put through
// a remote definition ends with 2/2195.
#include "kpiint.h"

namespace {
xcsRC pending(fn13::Row function) {
  xcsPDCR(function, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, 0);
  return krcE_UNEXPECTED_ERROR;
}
}  // namespace

XCS_API xcsRC kqiPrepareXmitMsg(KernelCallerContext*, KCON*, KHOB*, u8*, KPMO*) {
  XTR_FUNCTION(fn13::kqiPrepareXmitMsg);
  XTR_RETURN(pending(fn13::kqiPrepareXmitMsg));
}

XCS_API xcsRC kqiTidyUpXmitMsg(KernelCallerContext*, u8*) {
  XTR_FUNCTION(fn13::kqiTidyUpXmitMsg);
  XTR_RETURN(pending(fn13::kqiTidyUpXmitMsg));
}

XCS_API xcsRC kqiCreateDLHWithMDE(KernelCallerContext*, const void*, u32, void** copy) {
  XTR_FUNCTION(fn13::kqiCreateDLHWithMDE);
  *copy = nullptr;
  XTR_RETURN(pending(fn13::kqiCreateDLHWithMDE));
}

XCS_API xcsRC kqiOpenSysClusXQ(KernelCallerContext*, KCON*) {
  XTR_FUNCTION(fn13::kqiOpenSysClusXQ);
  XTR_RETURN(pending(fn13::kqiOpenSysClusXQ));
}
