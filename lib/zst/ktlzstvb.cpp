// The checked verbs' shared front and tail (zstVerbCall), and the checked
// verbs themselves.
//
// No connection can exist yet: connect ends before a descriptor is made,
// so the front refuses every handle (2018) and no binding is reached.  The
// verbs' own checks, widening and slot calls come with connect; until then
// a verb whose front passes (only a descriptor made by hand can pass it)
// answers 2018 as well, never a made-up success.
#include "zst.h"
#include "zutenv.h"
#include "zutrc.h"

namespace {

bool isStop(VKLONG reason) {
  return static_cast<xcsRC>(reason) == xecSTOP || static_cast<xcsRC>(reason) == xecSTOP_ALL;
}

bool breaksConnection(VKLONG reason) {
  return reason == VKRC_UNEXPECTED_ERROR || reason == VKRC_CONNECTION_BROKEN ||
         reason == VKRC_Q_MGR_STOPPING;
}

// Until the verbs' own checking routines: the answer for a handle
// that no binding can serve.
void noBinding(zstVerbCall& call) {
  if (call.ok()) call.fail(VKRC_HCONN_ERROR);
}

}  // namespace

zstVerbCall::zstVerbCall(VKHCONN hconn, VKLONG* compCode, VKLONG* reason, Kind kind)
    : compCode_(compCode), reason_(reason) {
  *compCode_ = VKCC_OK;
  *reason_ = VKRC_NONE;
  xehSaveSigActionsF(&signalsSaved_);
  if (zutCheckEnvironment(1) != 0) {
    fail(VKRC_ENVIRONMENT_ERROR);
    return;
  }
  if (zstVerifyPCD2(hconn, &CLIASAnchor) != 0) {
    fail(VKRC_HCONN_ERROR);
    return;
  }
  pcd_ = zstCurrentPCD(&CLIASAnchor);
  if (pcd_->State & zstPCD_BROKEN) {
    fail(VKRC_CONNECTION_BROKEN);
    return;
  }
  if (kind == Kind::Syncpoint && (pcd_->State & (zstPCD_XA_OPEN | zstPCD_ONE_PHASE)) != 0) {
    fail(VKRC_ENVIRONMENT_ERROR);
    return;
  }
  if (pcd_->ConversionInProgress == 1 || pcd_->CallInProgress == 1) {
    fail(VKRC_CALL_IN_PROGRESS);
    return;
  }
  pcd_->CallInProgress = 1;
  markedInProgress_ = true;
}

zstVerbCall::~zstVerbCall() {
  if (isStop(*reason_)) {
    *compCode_ = VKCC_FAILED;
    *reason_ = VKRC_UNEXPECTED_ERROR;
  }
  // The descriptor may have gone while the call ran (a binding's clear-up):
  // only the thread's live descriptor is touched.
  auto live = [this] { return pcd_ != nullptr && zstCurrentPCD(&CLIASAnchor) == pcd_; };
  if (breaksConnection(*reason_) && live() && pcd_->FunctionTable != nullptr &&
      pcd_->FunctionTable->BreakConnection != nullptr) {
    pcd_->FunctionTable->BreakConnection(pcd_);
  }
  if (markedInProgress_ && live()) pcd_->CallInProgress = 0;
  if (signalsSaved_) xehRestoreSigActionsF();
}

XCS_API void zstVKOPEN(VKHCONN hconn, VKOD* /*od*/, VKLONG /*options*/, VKHOBJ* /*hobj*/,
                       VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKOPEN);
  zstVerbCall call(hconn, compCode, reason);
  noBinding(call);
}

XCS_API void zstVKCLOSE(VKHCONN hconn, VKHOBJ* /*hobj*/, VKLONG /*options*/, VKLONG* compCode,
                        VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKCLOSE);
  zstVerbCall call(hconn, compCode, reason);
  noBinding(call);
}

XCS_API void zstVKGET(VKHCONN hconn, VKHOBJ /*hobj*/, VKMD* /*md*/, VKGMO* /*gmo*/,
                      VKLONG /*bufferLength*/, void* /*buffer*/, VKLONG* /*dataLength*/,
                      VKLONG* /*resultWord*/, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKGET);
  zstVerbCall call(hconn, compCode, reason);
  noBinding(call);
}

XCS_API void zstVKPUT(VKHCONN hconn, VKHOBJ /*hobj*/, VKMD* /*md*/, VKPMO* /*pmo*/,
                      VKLONG /*bufferLength*/, const void* /*buffer*/, VKLONG* compCode,
                      VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKPUT);
  zstVerbCall call(hconn, compCode, reason);
  noBinding(call);
}

XCS_API void zstVKPUT1(VKHCONN hconn, VKOD* /*od*/, VKMD* /*md*/, VKPMO* /*pmo*/,
                       VKLONG /*bufferLength*/, const void* /*buffer*/, VKLONG* compCode,
                       VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKPUT1);
  zstVerbCall call(hconn, compCode, reason);
  noBinding(call);
}

XCS_API void zstVKINQ(VKHCONN hconn, VKHOBJ /*hobj*/, VKLONG /*selectorCount*/,
                      const VKLONG* /*selectors*/, VKLONG /*intAttrCount*/, VKLONG* /*intAttrs*/,
                      VKLONG /*charAttrLength*/, VKCHAR* /*charAttrs*/, VKLONG* compCode,
                      VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKINQ);
  zstVerbCall call(hconn, compCode, reason);
  noBinding(call);
}

XCS_API void zstVKSET(VKHCONN hconn, VKHOBJ /*hobj*/, VKLONG /*selectorCount*/,
                      const VKLONG* /*selectors*/, VKLONG /*intAttrCount*/,
                      const VKLONG* /*intAttrs*/, VKLONG /*charAttrLength*/,
                      const VKCHAR* /*charAttrs*/, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKSET);
  zstVerbCall call(hconn, compCode, reason);
  noBinding(call);
}

XCS_API void zstVKCMIT(VKHCONN hconn, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKCMIT);
  zstVerbCall call(hconn, compCode, reason, zstVerbCall::Kind::Syncpoint);
  noBinding(call);
}

XCS_API void zstVKBACK(VKHCONN hconn, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKBACK);
  zstVerbCall call(hconn, compCode, reason, zstVerbCall::Kind::Syncpoint);
  noBinding(call);
}

XCS_API void zstVKBEGIN(VKHCONN hconn, VKBO* /*bo*/, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::zstVKBEGIN);
  zstVerbCall call(hconn, compCode, reason, zstVerbCall::Kind::Syncpoint);
  noBinding(call);
}
