// Pending: the message records' unlink at backout and relink after a
// backed-out get, which are being written beside this unit: refused, so
// that no outcome passes for applied.  Weak, so that the owners' bodies
// replace them as they land.
#include "aql.h"

#define PEND_WEAK __attribute__((weak))

XCS_API PEND_WEAK xcsRC aqqDeQueueMsg(aqipThread* ctx, LQH*, u32, AQHSPC*) {
  return aqNotBuilt(fn04::aqhRollbackAction, ctx);
}
XCS_API PEND_WEAK xcsRC aqqReQueueMsg(aqipThread* ctx, LQH*, AQHSPC*) {
  return aqNotBuilt(fn04::aqhRollbackAction, ctx);
}
