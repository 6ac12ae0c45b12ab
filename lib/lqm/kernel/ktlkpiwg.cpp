// Kernel verbs: waiting getters and their wake-up.
//
// Pending: no getter waits on a queue yet, so neither a new message nor a
// damaged queue has anybody to wake.
#include "kpi.h"

XCS_API void kpiTickleOnDamage(KernelCallerContext*, HSHMEMB) {
  XTR_FUNCTION(fn13::kpiTickleOnDamage);
}

XCS_API xcsRC kpiTickle(KernelCallerContext*, HSHMEMB, const u8*, const u8*, const u8*, u32, u32,
                        u32, u32, u32, u32) {
  XTR_FUNCTION(fn13::kpiTickle);
  XTR_RETURN(0);
}
