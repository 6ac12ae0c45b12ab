// Scratchpad data: the contents of a scratchpad's slots, read and written
// inside the caller's unit of work.
//
// Not built yet, with the least behaviour its owner allows: both calls fail
// with a first-failure record, so nothing passes for done.
#include "aqh.h"

XCS_API xcsRC aqhQueryScratchPad(aqipThread* ctx, LQH*, u32, u32*, void*) {
  return aqNotBuilt(fn04::aqmQueryScratchPad, ctx);
}
XCS_API xcsRC aqhSetScratchPad(aqipThread* ctx, LQH*, u32, u32, const void*) {
  return aqNotBuilt(fn04::aqmSetScratchPad, ctx);
}
