// Kernel verbs: attaching and detaching a caller's thread.
//
// The kernel's shared state does not exist yet, so a connection has no
// kernel state to end: kpiTerminate succeeds without doing anything, and
// no connection block exists to be subject to the runaway check.
#include "kpi.h"

namespace {
}  // namespace

XCS_API void kpiTerminate(KernelCallerContext* context, HQC* connection, u32* compCode,
                          u32* reason) {
  XTR_FUNCTION(fn13::kpiTerminate);
  (void)context;
  (void)connection;
  *compCode = 0;
  *reason = 0;
}

XCS_API xcsRC kpiRunawayActive(KernelCallerContext*, u32* subject) {
  *subject = 0;
  return 0;
}
