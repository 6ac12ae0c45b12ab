// The controller's health thread: every ECHeartBeatLen seconds it runs the
// supervision pass of the children and agents (ktlzxsup) until the main
// thread posts its event.  A pass that finds the queue manager must stop
// sets the status to 64 and wakes the request loop, which then takes its
// stop path: the loop may be waiting on the request pipe without a limit.
#include "zxc.h"

XCS_API xcsRC zxcStartHealthThread(HSUBPOOL subpool) {
  XTR_FUNCTION(fn34::zxcStartHealthThread);
  ZXEA* ea = pECAnchor;
  xcsRC rc = xcsCreateTypedEventSem(subpool, 3, 0, &ea->HealthEvent);
  if (rc != 0) {
    zxcReport(rc, fn34::zxcStartHealthThread, 1);
    XTR_RETURN(xecSTOP);
  }
  zxcSetState(ea, zxcHEALTH_EVENT);
  u32 thread = 0;
  rc = xcsCreateThread(&thread, 1, zxcHealthThread, &ea->HealthEvent);
  if (rc != 0) {
    zxcReport(rc, fn34::zxcStartHealthThread, 2);
    XTR_RETURN(xecSTOP);
  }
  ea->HealthThread = thread;
  zxcSetState(ea, zxcHEALTH_THREAD);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcStopHealthThread(HSUBPOOL) {
  XTR_FUNCTION(fn34::zxcStopHealthThread);
  ZXEA* ea = pECAnchor;
  if (ea == nullptr) XTR_RETURN(xcsOK);
  if (zxcHasState(ea, zxcHEALTH_EVENT)) {
    const xcsRC rc = xcsPostEventSem(ea->HealthEvent);
    zxcClearState(ea, zxcHEALTH_EVENT);
    if (rc != 0 && rc != xecL_I_ALREADY_POSTED) {
      zxcReport(rc, fn34::zxcStopHealthThread, 1);
      XTR_RETURN(xecSTOP);
    }
  }
  if (zxcHasState(ea, zxcHEALTH_THREAD)) {
    const xcsRC rc = xcsWaitThread(ea->HealthThread);
    zxcClearState(ea, zxcHEALTH_THREAD);
    if (rc != 0) {
      zxcReport(rc, fn34::zxcStopHealthThread, 2);
      XTR_RETURN(xecSTOP);
    }
  }
  XTR_RETURN(xcsOK);
}

XCS_API void* zxcHealthThread(void* event) {
  XTR_FUNCTION(fn34::zxcHealthThread);
  const HEV* wake = static_cast<const HEV*>(event);
  HSUBPOOL subpool = zxcProcess.Subpool;
  xcsRC rc = xcsInitialize(xcsSCOPE_BY_HANDLE, 2, nullptr, nullptr, &subpool);
  if (rc != 0 && rc != xecI_I_ALREADY_INIT) {
    zxcReport(rc, fn34::zxcHealthThread, 1);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(xecSTOP));
  }
  xcsRC result = 0;
  for (;;) {
    const i32 waitMs = zxcTuning(zxcTUNE_EC_HEARTBEAT) * 1000;
    rc = xcsWaitEventSem(*wake, waitMs);
    if (rc == 0) break;
    if (rc != xecL_W_TIMEOUT && rc != xecL_E_INTERRUPT) {
      zxcReport(rc, fn34::zxcHealthThread, 2);
      result = xecSTOP;
      break;
    }
    const xcsRC pass = zxcProcessChildren(pECAnchor, 1);
    if (zutIsStop(pass)) {
      zxcProcess.HealthStop.store(pass, std::memory_order_release);
      u32 status = 0;
      i32 c1 = 0, c2 = 0;
      zxcInquireAndUpdateStatus(zslSTATUS_ANY, zslSTATUS_ENDING_PREEMPTIVE, 0, 0, &status, &c1, &c2);
      // The request loop may wait for a request without a limit: it must
      // see the status now, not at the next request.
      if (zxcProcess.RequestPipe != nullptr) zcpCancelReceive(zxcProcess.RequestPipe, zcpRESPONDER, 0);
      result = pass;
      break;
    }
  }
  xcsTerminate(subpool, xcsTERM_DETACH);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}
