// Kernel verbs: attaching and detaching a caller's thread.
//
// The kernel's own shared state does not exist yet: a thread attaches to
// the data layer (while it runs) and the transaction manager (when its set
// exists), ending a connection ends only those, and no connection block
// exists to be subject to the runaway check.
#include "api.h"
#include "kpi.h"
#include "tmx.h"
#include "zutrc.h"

namespace {

// The data layer has started and loaded its catalogue.
bool dataLayerRuns() {
  return labpSessionAnchor != nullptr &&
         (labpSessionAnchor->DataLayerArea.StateFlags & asabSTATE_CATALOGUE_LOADED) != 0;
}

void refuse(xcsRC rc, u32* compCode, u32* reason) {
  *compCode = 2;
  *reason = rc == lrcE_STORAGE_NOT_AVAILABLE ? 2071u : 2195u;
}

}  // namespace

XCS_API void kpiInitialise(KernelCallerContext* context, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiInitialise);
  *compCode = 0;
  *reason = 0;
  const bool data = dataLayerRuns();
  if (data) {
    const xcsRC rc = apiInitialise(context);
    if (rc != 0) {
      refuse(rc, compCode, reason);
      XTR_SET_RC(rc);
      return;
    }
  }
  if (labpSessionAnchor == nullptr || xcsIsNullHSHMEMS(labpSessionAnchor->TranMgrSet)) return;
  const xcsRC rc = tmxInitialise(context);
  if (rc == 0) return;
  if (data) apiTerminate(context);
  refuse(rc, compCode, reason);
  XTR_SET_RC(rc);
}

XCS_API void kpiTerminate(KernelCallerContext* context, HQC* connection, u32* compCode,
                          u32* reason) {
  XTR_FUNCTION(fn13::kpiTerminate);
  (void)connection;
  *compCode = 0;
  *reason = 0;
  if (tmiThreadAnchor(context) != nullptr) tmxTerminate(context);
  if (context->DataThreadBlock != nullptr && dataLayerRuns()) apiTerminate(context);
}

XCS_API xcsRC kpiRunawayActive(KernelCallerContext*, u32* subject) {
  *subject = 0;
  return 0;
}

// Pending: nothing sets a live queue's intent word before the kernel's
// opens exist, so there is no open-count change to complete.
XCS_API xcsRC kpiRecoverByMagic(KernelCallerContext*, HSHMEMB) { return 0; }
