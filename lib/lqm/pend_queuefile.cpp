// Pending bodies: the calls of the queue file and shared-memory layers into
// layers that are not built yet, each with the least behaviour its owner
// allows.  Each goes when its owner lands.
#include <cstring>

#include "aq.h"

namespace {

// A call that must not pass for done: a first-failure record and the
// unexpected error.
xcsRC notYet(u16 fn, aqipThread* ctx) {
  aqRecord(ctx, fn, 0, lrcE_UNEXPECTED_ERROR, xcsMakeInserts());
  return lrcE_UNEXPECTED_ERROR;
}

}  // namespace

// Queue log records: reached only for a logged queue.
xcsRC aqlLogQCreate(aqipThread* ctx, LQH*, const AQQF*) {
  XTR_FUNCTION(fn04::aqlLogQCreate);
  XTR_RETURN(notYet(fn04::aqlLogQCreate, ctx));
}
xcsRC aqlLogMigration(aqipThread* ctx, LQH*, const AQQF*, const void*, u32) {
  XTR_FUNCTION(fn04::aqlLogMigration);
  XTR_RETURN(notYet(fn04::aqlLogMigration, ctx));
}
xcsRC aqlLogQAttrs(aqipThread* ctx, LQH*, u32, const void*, u32) {
  XTR_FUNCTION(fn04::aqlLogQAttrs);
  XTR_RETURN(notYet(fn04::aqlLogQAttrs, ctx));
}
xcsRC aqlLogQDepth(aqipThread* ctx, LQH*, u32, i32) {
  XTR_FUNCTION(fn04::aqlLogQDepth);
  XTR_RETURN(notYet(fn04::aqlLogQDepth, ctx));
}
xcsRC aqlLogPurge(aqipThread* ctx, LQH*, u32, const void*, u32) {
  XTR_FUNCTION(fn04::aqlLogPurge);
  XTR_RETURN(notYet(fn04::aqlLogPurge, ctx));
}

// Queue file repair and deferred links.
xcsRC aqqRecoverQueue(aqipThread* ctx, LQH*) {
  XTR_FUNCTION(fn04::aqqRecoverQueue);
  XTR_RETURN(notYet(fn04::aqqRecoverQueue, ctx));
}
xcsRC aqqFlushDeferred(aqipThread* ctx, LQH*) {
  XTR_FUNCTION(fn04::aqqFlushDeferred);
  XTR_RETURN(notYet(fn04::aqqFlushDeferred, ctx));
}

// The in-memory image.
xcsRC aqhRecoverQueue(aqipThread* ctx, LQH*) {
  XTR_FUNCTION(fn04::aqhRecoverQueue);
  XTR_RETURN(notYet(fn04::aqhRecoverQueue, ctx));
}
xcsRC aqhResetQueue(aqipThread*, LQH*) {
  XTR_FUNCTION(fn04::aqhResetQueue);
  XTR_RETURN(0);
}
// Of a new heap's preparation only the browse-cursor list, which cursors
// need: a header cell from the cursor cells, the list empty.
xcsRC aqhInitialiseQueue(aqipThread* ctx, LQH*) {
  XTR_FUNCTION(fn04::aqhInitialiseQueue);
  HQC cell{};
  const xcsRC rc = xcsAllocateQuickCell(aqipGData->CursorCells, &cell);
  if (rc != 0) XTR_RETURN(aqMapStorage(ctx, fn04::aqhInitialiseQueue, 0, rc));
  ctx->Ctl->CursorAnchor.State = lcsANCHOR_IDLE;
  lcsFNCLinkHeaderInit(&ctx->Ctl->CursorList, cell, offsetof(AQHB, Link));
  XTR_RETURN(0);
}
xcsRC aqhFreeAllGroupCells(aqipThread*, LQH*) {
  XTR_FUNCTION(fn04::aqhFreeAllGroupCells);
  XTR_RETURN(0);
}
xcsRC aqhUnlockBrowseMsg(aqipThread*, LQH*, AQHB*) {
  XTR_FUNCTION(fn04::aqhUnlockBrowseMsg);
  XTR_RETURN(0);
}
xcsRC aqhReCalculateDepth(aqipThread*, LQH*) {
  XTR_FUNCTION(fn04::aqhReCalculateDepth);
  XTR_RETURN(0);
}
xcsRC aqhAllocSpcBlk(aqipThread* ctx, u32, void** entry) {
  XTR_FUNCTION(fn04::aqhAllocSpcBlk);
  *entry = nullptr;
  XTR_RETURN(notYet(fn04::aqhAllocSpcBlk, ctx));
}

// Media images: recorded only on a linear log.
xcsRC aomRecordMediaImage(KernelCallerContext*, LQH*, u32, u32) {
  aqRecord(nullptr, fn04::aqsPurgeQueue, 20, lrcE_UNEXPECTED_ERROR, xcsMakeInserts());
  return lrcE_UNEXPECTED_ERROR;
}

// The unit of work's data mutex: reached only by unit-of-work repairs.
xcsRC atmRecoveryAcquireDataMutex(KernelCallerContext*, HSHMEMB) {
  aqRecord(nullptr, fn04::aqsRecoverQOp, 20, lrcE_UNEXPECTED_ERROR, xcsMakeInserts());
  return lrcE_UNEXPECTED_ERROR;
}
xcsRC atmRecoveryReleaseDataMutex(KernelCallerContext*, HSHMEMB) { return 0; }
