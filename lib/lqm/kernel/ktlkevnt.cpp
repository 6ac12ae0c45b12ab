// Kernel verbs: event messages, and the execution controller's message of
// its own.
//
// Pending: no event message is put yet; the connect-authority event and
// the error event of a failed verb are reported as switched off
// (krcI_EVENT_OFF), which their callers ignore.
#include "kpiint.h"

XCS_API xcsRC kqiConAuthorityEvent(KernelCallerContext*, const u8*, const char*, const u8*, u32,
                                   const char*) {
  XTR_FUNCTION(fn13::kqiConAuthorityEvent);
  XTR_RETURN(krcI_EVENT_OFF);
}

XCS_API xcsRC kqiErrorEvent(KernelCallerContext*, KCON*, KHOB*) {
  XTR_FUNCTION(fn13::kqiErrorEvent);
  XTR_RETURN(krcI_EVENT_OFF);
}

// The controller's start and stop events and its own message.  Pending:
// no event message and no message of the queue manager is put yet; the
// start and stop events answer as events that are switched off, the others
// 0 (the controller does not use the results).
XCS_API xcsRC kpiStartStopEvent(KernelCallerContext*, u32 kind) {
  XTR_FUNCTION(fn13::kpiStartStopEvent);
  XTR_PARMS("Kind(%u)", kind);
  XTR_RETURN(krcI_EVENT_OFF);
}

XCS_API xcsRC kpiStartStopEvent_internal(KernelCallerContext*, HQC, u32 kind) {
  XTR_FUNCTION(fn13::kpiStartStopEvent_internal);
  XTR_PARMS("Kind(%u)", kind);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC kpiPutQmgrMessage(KernelCallerContext*, const char* queue, const char*, const void*,
                                u32 length, u32, u32) {
  XTR_FUNCTION(fn13::kpiPutQmgrMessage);
  XTR_PARMS("Queue(%.48s) Length(%u)", queue, length);
  XTR_RETURN(xcsOK);
}

// Pending: a put's performance events are reported as switched off.
XCS_API xcsRC kqiSetPerformanceEvent(KernelCallerContext*, KCON*, KHOB*, LQH*, u32, xcsRC) {
  XTR_FUNCTION(fn13::kqiSetPerformanceEvent);
  XTR_RETURN(krcI_EVENT_OFF);
}

XCS_API xcsRC kqiPerformanceEvent(KernelCallerContext*, KCON*, KHOB*, u32) {
  XTR_FUNCTION(fn13::kqiPerformanceEvent);
  XTR_RETURN(krcI_EVENT_OFF);
}
