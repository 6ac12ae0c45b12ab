// Stand-ins that let the facade link until the units that own these calls
// land: each answers lrcE_UNEXPECTED_ERROR, except the start, stop and
// repair calls, which have nothing to do.  Deleted once the owners' code
// is in.
#include "aoc.h"
#include "aqm.h"
#include "atm.h"
#include "zutrc.h"

XCS_API xcsRC aqmStartup(ThreadData*) { return 0; }
XCS_API xcsRC aqmShutdown(ThreadData*, u32) { return 0; }
XCS_API xcsRC aqmInitialise(ThreadData*) { return 0; }
XCS_API xcsRC aqmTerminate(ThreadData*) { return 0; }
XCS_API xcsRC aqmLoadQueue(ThreadData*, LQH*) { return lrcE_UNEXPECTED_ERROR; }
XCS_API xcsRC aqmUnloadQueue(ThreadData*, LQH*) { return lrcE_UNEXPECTED_ERROR; }
XCS_API xcsRC aqmPurgeQueue(ThreadData*, LQH*) { return lrcE_UNEXPECTED_ERROR; }
XCS_API xcsRC aqmPutMessage(ThreadData*, LQH*, u32, const void*, u32, u32, const void* const*,
                            const u32*, u32) {
  return lrcE_UNEXPECTED_ERROR;
}
XCS_API xcsRC aqmGetMessage(ThreadData*, LQH*, HQC, uintptr_t, uintptr_t, uintptr_t, uintptr_t,
                            uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t, uintptr_t) {
  return lrcE_UNEXPECTED_ERROR;
}
XCS_API xcsRC aqmBrowseCreate(ThreadData*, LQH*, HQC*) { return lrcE_UNEXPECTED_ERROR; }
XCS_API xcsRC aqmBrowseDestroy(ThreadData*, LQH*, HQC) { return lrcE_UNEXPECTED_ERROR; }
XCS_API xcsRC aqmBrowseUnlock(ThreadData*, LQH*, HQC) { return lrcE_UNEXPECTED_ERROR; }
XCS_API xcsRC aqmCloseQueue(ThreadData*, LQH*) { return 0; }
XCS_API xcsRC aqmQueryScratchPad(ThreadData*, LQH*, u32, u32*, void*) {
  return lrcE_UNEXPECTED_ERROR;
}
XCS_API xcsRC aqmSetScratchPad(ThreadData*, LQH*, u32, u32, const void*) {
  return lrcE_UNEXPECTED_ERROR;
}
XCS_API xcsRC aqmLoadScratchPad(ThreadData*, LQH*) { return lrcE_UNEXPECTED_ERROR; }
XCS_API xcsRC aqmUnloadScratchPad(ThreadData*, LQH*) { return lrcE_UNEXPECTED_ERROR; }

