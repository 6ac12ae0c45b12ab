// Kernel verbs: attaching and detaching a caller's thread.
//
// The kernel's own shared state does not exist yet: a thread attaches only
// to the transaction manager (when its set exists), ending a connection
// ends only that, and no connection block exists to be subject to the
// runaway check.
#include "kpi.h"
#include "tmx.h"
#include "zutrc.h"

XCS_API void kpiInitialise(KernelCallerContext* context, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiInitialise);
  *compCode = 0;
  *reason = 0;
  if (labpSessionAnchor == nullptr || xcsIsNullHSHMEMS(labpSessionAnchor->TranMgrSet)) return;
  const xcsRC rc = tmxInitialise(context);
  if (rc == 0) return;
  *compCode = 2;
  *reason = rc == lrcE_STORAGE_NOT_AVAILABLE ? 2071u : 2195u;
  XTR_SET_RC(rc);
}

XCS_API void kpiTerminate(KernelCallerContext* context, HQC* connection, u32* compCode,
                          u32* reason) {
  XTR_FUNCTION(fn13::kpiTerminate);
  (void)connection;
  *compCode = 0;
  *reason = 0;
  if (tmiThreadAnchor(context) != nullptr) tmxTerminate(context);
}

XCS_API xcsRC kpiRunawayActive(KernelCallerContext*, u32* subject) {
  *subject = 0;
  return 0;
}

// Pending: nothing sets a live queue's intent word before the kernel's
// opens exist, so there is no open-count change to complete.
XCS_API xcsRC kpiRecoverByMagic(KernelCallerContext*, HSHMEMB) { return 0; }
