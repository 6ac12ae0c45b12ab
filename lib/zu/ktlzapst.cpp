// The queue manager status word and its two session counters, read and
// changed under the status mutex of this process's session anchor.
//
// An update first copies status and counters into the shadow, sets the
// update flag, changes the values and clears the flag.  A process that dies
// in between leaves the flag set; the next caller, which then obtains the
// mutex from the dead owner, copies the shadow back, so an update is either
// complete or not seen.  The process anchor's counter mirrors are kept the
// same way beside them.
#include "xcs.h"
#include "zsl.h"
#include "zut.h"
#include "zutrc.h"

namespace {

constexpr u32 kProbeRequest = 8;
constexpr u32 kProbeRelease = 2;

// Takes the status mutex: 0 once held (also from a dead owner), else the
// failing code.  A first try without waiting takes over from an owner that
// is already dead at once; a blocked wait notices a death only at the end
// of its wait slice.
xcsRC requestStatusMutex(ZSLStatusBlock& sb) {
  xcsRC rc = xcsRequestMutexSemFn(&sb.StatusMutex, 0);
  while (rc == xecL_W_TIMEOUT || rc == xecL_E_INTERRUPT) {
    rc = xcsRequestMutexSemFn(&sb.StatusMutex, -1);
  }
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

// Undoes the half-done update of a process that died holding the mutex.
void undoAnchor(ZSLStatusBlock& sb) {
  if (sb.UpdateFlag == 0) return;
  sb.Status = sb.SavedStatus;
  sb.Counter1 = sb.SavedCounter1;
  sb.Counter2 = sb.SavedCounter2;
  sb.UpdateFlag = 0;
}

void undoMirrors(ZLAMStatusMirrors* m) {
  if (m == nullptr || m->UpdateFlag == 0) return;
  m->Counter1 = m->SavedCounter1;
  m->Counter2 = m->SavedCounter2;
  m->UpdateFlag = 0;
}

bool isEndValue(u32 status) {
  return status == zslSTATUS_ENDED || status == zslSTATUS_ENDED_IMMEDIATELY ||
         status == zslSTATUS_ENDED_PREEMPTIVE || status == zslSTATUS_ENDED_UNEXPECTEDLY;
}

// 64 is final: only a pure query (no status, no positive delta) passes,
// and the controller's record of how the run ended.
bool refusedAfterPreemptive(u32 newStatus, i32 delta1, i32 delta2) {
  if (delta1 > 0 || delta2 > 0) return true;
  return newStatus != zslSTATUS_KEEP && !isEndValue(newStatus);
}

xcsRC unexpected(xcsRC rc, fn32::Row function, u32 probe) {
  zutDoPDCROnCSError(rc, function, probe, nullptr);
  return zapE_UNEXPECTED_ERROR;
}

}  // namespace

XCS_API xcsRC zapInquireStatus(u32* status) {
  XTR_FUNCTION(fn32::zapInquireStatus);
  LSAB* a = labpSessionAnchor;
  if (a == nullptr) XTR_RETURN(unexpected(xecL_E_INVALID_HANDLE, fn32::zapInquireStatus, kProbeRequest));
  ZSLStatusBlock& sb = a->StatusBlock;
  xcsRC rc = requestStatusMutex(sb);
  if (rc != 0) XTR_RETURN(unexpected(rc, fn32::zapInquireStatus, kProbeRequest));
  undoAnchor(sb);
  *status = sb.Status;
  rc = xcsReleaseMutexSemFn(&sb.StatusMutex);
  if (rc != 0) XTR_RETURN(unexpected(rc, fn32::zapInquireStatus, kProbeRelease));
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zapInquireAndUpdateStatus(u32 mask, u32 newStatus, i32 delta1, i32 delta2,
                                        u32* status, i32* counter1, i32* counter2) {
  XTR_FUNCTION(fn32::zapInquireAndUpdateStatus);
  XTR_PARMS("Mask(%#x) NewStatus(%u) Delta1(%d) Delta2(%d)", mask, newStatus, delta1, delta2);
  LSAB* a = labpSessionAnchor;
  if (a == nullptr) XTR_RETURN(unexpected(xecL_E_INVALID_HANDLE, fn32::zapInquireAndUpdateStatus, kProbeRelease));
  ZSLStatusBlock& sb = a->StatusBlock;
  xcsRC rc = requestStatusMutex(sb);
  if (rc != 0) {
    // Ending after a failure must be seen even when the lock is lost.
    if (newStatus == zslSTATUS_ENDING_PREEMPTIVE) sb.Status = newStatus;
    XTR_RETURN(unexpected(rc, fn32::zapInquireAndUpdateStatus, kProbeRelease));
  }
  ZLAMStatusMirrors* m = zutStatusMirrors();
  undoAnchor(sb);
  undoMirrors(m);

  xcsRC result = 0;
  if ((sb.Status == zslSTATUS_ENDING_PREEMPTIVE &&
       refusedAfterPreemptive(newStatus, delta1, delta2)) ||
      (mask & sb.Status) == 0) {
    result = zapW_FAIL;
  } else {
    sb.SavedStatus = sb.Status;
    sb.SavedCounter1 = sb.Counter1;
    sb.SavedCounter2 = sb.Counter2;
    if (m != nullptr) {
      m->SavedCounter1 = m->Counter1;
      m->SavedCounter2 = m->Counter2;
      m->UpdateFlag = 1;
    }
    sb.UpdateFlag = 1;
    if (newStatus != zslSTATUS_KEEP) sb.Status = newStatus;
    sb.Counter1 += delta1;
    sb.Counter2 += delta2;
    XCS_FAULT("zapStatusUpdate");
    if (m != nullptr) {
      m->Counter1 += delta1;
      m->Counter2 += delta2;
    }
    *status = sb.Status;
    *counter1 = sb.Counter1;
    *counter2 = sb.Counter2;
    sb.UpdateFlag = 0;
    if (m != nullptr) m->UpdateFlag = 0;
  }
  rc = xcsReleaseMutexSemFn(&sb.StatusMutex);
  if (rc != 0) XTR_RETURN(unexpected(rc, fn32::zapInquireAndUpdateStatus, kProbeRelease));
  XTR_RETURN(result);
}
