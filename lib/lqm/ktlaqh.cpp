// The in-memory queue image.  Not built yet except the browse-cursor list
// of a new heap (in aqhInitialiseQueue), which cursors need: repair fails
// with a first-failure record, space blocks are not given, and the steps
// that have nothing to do while no message is held (reset, group cells,
// browse locks, depth) return 0.
#include <cstring>

#include "aq.h"

xcsRC aqhRecoverQueue(aqipThread* ctx, LQH*) {
  XTR_FUNCTION(fn04::aqhRecoverQueue);
  XTR_RETURN(aqNotBuilt(fn04::aqhRecoverQueue, ctx));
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
  XTR_RETURN(aqNotBuilt(fn04::aqhAllocSpcBlk, ctx));
}
