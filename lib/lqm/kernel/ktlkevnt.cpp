// Kernel verbs: event messages.
//
// Pending: no event message is put yet; the connect-authority event is
// reported as switched off (krcI_EVENT_OFF), which its caller ignores.
#include "kpiint.h"

XCS_API xcsRC kqiConAuthorityEvent(KernelCallerContext*, const u8*, const char*, const u8*, u32,
                                   const char*) {
  XTR_FUNCTION(fn13::kqiConAuthorityEvent);
  XTR_RETURN(krcI_EVENT_OFF);
}
