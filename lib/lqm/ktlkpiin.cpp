// Kernel verbs: attaching and detaching a caller's thread.
//
// The kernel's shared state does not exist yet, so a connection has no
// kernel state to end: kpiTerminate succeeds without doing anything.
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
