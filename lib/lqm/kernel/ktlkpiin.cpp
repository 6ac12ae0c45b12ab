// Kernel verbs: a caller's thread attached to and detached from the
// queue manager's kernel.
//
// kpiInitialise attaches the thread to the data layer, the transaction
// manager and KernelSet, each only while that part of the queue manager
// has been started (a process may run the data layer without a started
// kernel, as the checkpoint program of a data layer started on its own
// does); kpiTerminate ends what the thread left open and detaches it
// again, going through every step whatever fails.
#include <cstring>

#include "aoc.h"
#include "api.h"
#include "kpiint.h"
#include "tmx.h"
#include "zfu.h"

namespace {

// This thread attached itself to KernelSet through kpiInitialise.
thread_local bool threadAttached = false;

// The data layer has started and loaded its catalogue.
bool dataLayerRuns() {
  return labpSessionAnchor != nullptr &&
         (labpSessionAnchor->DataLayerArea.StateFlags & asabSTATE_CATALOGUE_LOADED) != 0;
}

}  // namespace

XCS_API void kpiInitialise(KernelCallerContext* context, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiInitialise);
  *compCode = 0;
  *reason = 0;
  LSAB* s = labpSessionAnchor;
  const bool data = dataLayerRuns();
  xcsRC rc = data ? apiInitialise(context) : 0;
  bool transactions = false;
  if (rc == 0 && s != nullptr && !xcsIsNullHSHMEMS(s->TranMgrSet)) {
    rc = tmxInitialise(context);
    transactions = rc == 0;
  }
  bool made = false;
  if (rc == 0 && s != nullptr && !xcsIsNullHSHMEMS(s->KernelSet)) {
    rc = kqiAttachSet(fn13::kpiInitialise, 2, &made);
    if (rc == 0 && made) threadAttached = true;
  }
  if (rc == 0 && s != nullptr) {
    kqiProcess.QMgrEntry = zslBlock<LQH>(s->DataLayerArea.QMgrEntry);
    rc = zfuInitialiseThread(context->Subpool, nullptr);
  }
  if (rc != 0) {
    // Nothing half attached stays behind.
    if (made) {
      threadAttached = false;
      kqiDetachSet(true);
    }
    if (transactions) tmxTerminate(context);
    if (data) apiTerminate(context);
  }
  kqiSetCompletion(fn13::kpiInitialise, 1, rc, compCode, reason);
  XTR_SET_RC(rc);
}

XCS_API void kpiTerminate(KernelCallerContext* context, HQC* connection, u32* compCode,
                          u32* reason) {
  XTR_FUNCTION(fn13::kpiTerminate);
  const bool global = (context->ContextFlags & kqiCTX_GLOBAL_UOW) != 0;
  xcsRC rc = global ? 0 : apiQueryActive(context);
  if (ATAB* t = apiThreadAnchor(context); t != nullptr) {
    // The thread's lock words: whatever it held ends with it.
    t->LockFlags = 0;
    t->QLockCount = 0;
  }
  if ((context->ContextFlags & kqiCTX_KEEP_UOW) == 0) {
    if (global) {
      rc = tmxAbandonTransaction(context);
    } else if (rc == arcE_STILL_ACTIVE) {
      rc = apiSyncPoint(context, nullptr, 0x7fffffff, 0, 5);
    }
  }
  if (connection != nullptr && !xcsIsNullHQC(*connection)) {
    u32 left = 0, cc = 0, r = 0;
    kpiVKDISC(context, connection, 0, &left, &cc, &r);
  }
  zfuTerminateThread();
  if (tmiThreadAnchor(context) != nullptr) tmxTerminate(context);
  rc = kqiCombineCodes(rc, apiRollbackAssociations(context));
  if (threadAttached) {
    threadAttached = false;
    kqiDetachSet(true);
  }
  if (context->DataThreadBlock != nullptr && dataLayerRuns()) {
    rc = kqiCombineCodes(rc, apiTerminate(context));
  }
  kqiSetCompletion(fn13::kpiTerminate, 1, rc, compCode, reason);
  XTR_SET_RC(rc);
}
