// Kernel verbs: waiting getters and their wake-up.
//
// Pending: no getter waits on a queue yet, so neither a new message nor a
// damaged queue has anybody to wake; an open for input or browse makes no
// waiter lists (a queue's waiterListState stays 0) and no close removes any.
#include "kpiint.h"

XCS_API void kpiTickleOnDamage(KernelCallerContext*, HSHMEMB) {
  XTR_FUNCTION(fn13::kpiTickleOnDamage);
}

XCS_API xcsRC kpiTickle(KernelCallerContext*, HSHMEMB, const u8*, const u8*, const u8*, u32, u32,
                        u32, u32, u32, u32) {
  XTR_FUNCTION(fn13::kpiTickle);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiInitWaiters(LQH*) {
  XTR_FUNCTION(fn13::kqiInitWaiters);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiTermWaiters(LQH*) {
  XTR_FUNCTION(fn13::kqiTermWaiters);
  XTR_RETURN(0);
}

// Pending: nobody waits, so a put's message is never handed over and is
// stored on the queue.
XCS_API xcsRC kqiTickleEarly(KernelCallerContext*, HSHMEMB, u32, u32, u8*, u32, const void* const*,
                             const u32*, u32, u32* delivered) {
  XTR_FUNCTION(fn13::kqiTickleEarly);
  *delivered = 0;
  XTR_RETURN(0);
}
