// Kernel verbs: triggering.
//
// Pending: no trigger message is made yet.  The first reader of an
// initiation queue releases the queue's entry lock, as the re-examination
// of the queues it serves will, and nothing more; a close of a triggered
// queue's last reader keeps its lock.  Triggering never fails a verb.
#include "aoc.h"
#include "api.h"
#include "kpiint.h"

XCS_API xcsRC kqiTriggersFromInitQ(KernelCallerContext* context, KCON*, LQH* initQueue) {
  XTR_FUNCTION(fn13::kqiTriggersFromInitQ);
  const xcsRC rc = apiUnlockQHandle(context, initQueue->OwnHandle, apiLOCK_ENTRY);
  if (rc != 0 && !zutAlreadyReported(rc)) {
    xcsPDCR(fn13::kqiTriggersFromInitQ, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiTriggerOnClose(KernelCallerContext*, KCON*, LQH*, u32* unlocked) {
  XTR_FUNCTION(fn13::kqiTriggerOnClose);
  *unlocked = 0;
  XTR_RETURN(0);
}

// Pending: a set makes no trigger message yet; the queue's entry lock is
// released as the re-examination of its conditions will release it.
XCS_API xcsRC kqiCheckChangedTrigger(KernelCallerContext* context, KCON*, u32, LQH* entry,
                                     const u8*, const u8*) {
  XTR_FUNCTION(fn13::kqiCheckChangedTrigger);
  const xcsRC rc = apiUnlockQHandle(context, entry->OwnHandle, apiLOCK_ENTRY);
  if (rc != 0 && !zutAlreadyReported(rc)) {
    xcsPDCR(fn13::kqiCheckChangedTrigger, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr,
            0);
  }
  XTR_RETURN(0);
}

// Pending: a put makes no trigger message yet; the queue's entry lock is
// released as the trigger decision will release it.
XCS_API xcsRC kqiTriggerOnPut(KernelCallerContext* context, KCON*, LQH* entry, u32, u32, u32) {
  XTR_FUNCTION(fn13::kqiTriggerOnPut);
  const xcsRC rc = apiUnlockQHandle(context, entry->OwnHandle, apiLOCK_ENTRY);
  if (rc != 0 && !zutAlreadyReported(rc)) {
    xcsPDCR(fn13::kqiTriggerOnPut, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  }
  XTR_RETURN(0);
}
