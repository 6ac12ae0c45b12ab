// Kernel verbs: event messages.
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
