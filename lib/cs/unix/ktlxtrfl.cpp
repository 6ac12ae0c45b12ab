// Trace control area and trace file.
// PLACEHOLDER: no control area and no trace file until this unit is built;
// the status check then always finds trace off for the thread.
#include "xcsint.h"

XCS_API xcsRC xtrEstablishTraceStatus(void) {
  XIHT* t = xihThreadBlock();
  u32 on = xihProcess.ServiceTracePresent ||
           (xihProcess.TraceActive && xihProcess.TraceFd >= 0);
  if (t != nullptr) t->TraceFlag = t->TraceFlagCopy = on;
  return 0;
}
XCS_API xcsRC xtrReleaseCtlMem(void) {
  xihProcess.TraceControlArea = nullptr;
  xihProcess.TraceControlShmid = -1;
  return 0;
}
XCS_API void trchkgt(u32, u32, u32, u32, u32, u32) {}
XCS_API void trcgent(u32, u32, u32, const void*) {}
