// Pending bodies of steps being written beside the queue operations layer
// (pend_qget.h).  Each does the least its owner allows: what cannot be
// done fails with a first-failure record, never passes for done.
#include "pend_qget.h"

namespace {

xcsRC notYet(aqipThread* ctx, u16 fn) { return aqNotBuilt(fn, ctx); }

}  // namespace

// Only a persistent message has a link on file to change.
XCS_API xcsRC aqqDeQueueMsg(aqipThread* ctx, LQH*, u32, AQHSPC* head) {
  return (head->Flags & aqs::Persistent) == 0 ? 0 : notYet(ctx, fn04::aqhGetMessage);
}
XCS_API xcsRC aqhQueryScratchPad(aqipThread* ctx, LQH*, u32, u32*, void*) {
  return notYet(ctx, fn04::aqmQueryScratchPad);
}
XCS_API xcsRC aqhSetScratchPad(aqipThread* ctx, LQH*, u32, u32, const void*) {
  return notYet(ctx, fn04::aqmSetScratchPad);
}
