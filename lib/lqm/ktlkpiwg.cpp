// Kernel verbs: waiting getters and their wake-up.
//
// Pending: no getter waits on a queue yet, so a damaged queue has nobody
// to wake.
#include "kpi.h"

XCS_API void kpiTickleOnDamage(KernelCallerContext*, HSHMEMB) {
  XTR_FUNCTION(fn13::kpiTickleOnDamage);
}
