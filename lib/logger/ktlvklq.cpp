// The requester's side of the hand-off to the log I/O program: a request
// code is posted in the control block's request area and the requester
// waits for the answer, however long the write takes, but not on a dead
// program (vklpWaitForLogIo, ktlvkli.cpp).  Writes (codes 1 and 9) are
// answered in the write-completion area of the flip index current when the
// request is posted, so that committers of the write in progress and of
// the next one are woken apart; every other request in the reply area,
// which is reset before the post.
//
// One request is out at a time: the caller holds the I/O request lock from
// the post until the answer.  The posted error word, which the log I/O
// program sets for a failed request or when it ends, takes precedence: a
// requester that finds it set takes (reads and clears) it and returns it.
#include "vklpcb.h"
#include "vkltime.h"

namespace {

u32 takePostedError(VKLPDBCB* cb) {
  const u32 e = cb->PostedError;
  cb->PostedError = 0;
  xtr_parms("posted error %08x", e);
  return e;
}

}  // namespace

VKL_INTERNAL u32 vklpgpst(VKLPDBCB* cb, u32 request) {
  XTR_FUNCTION(fn11::vklpgpst);
  VKLT_SCOPE(vkltREQUEST);
  LoggerGlobalAnchor* a = vklz_krcbp;
  if (cb == nullptr || a == nullptr) XTR_RETURN(xecSTOP_ALL);
  if (cb->PostedError != 0) XTR_RETURN(takePostedError(cb));
  WaitPostArea* answer;
  if (request == vklpREQUEST_WRITE || request == vklpREQUEST_WRITE_BATCH) {
    answer = &cb->WriteDone[cb->FlipIndex & 1];
  } else {
    answer = &cb->ReplyArea;
    const u32 rc = hosResetWaitPostArea(a, answer);
    if (rc != 0) XTR_RETURN(rc);
  }
  u32 rc = hosPostWaitPostArea(a, &cb->RequestArea, request);
  if (rc != 0) XTR_RETURN(rc);
  u32 word = 0;
  rc = vklpWaitForLogIo(cb, answer, &word);
  if (cb->PostedError != 0) XTR_RETURN(takePostedError(cb));
  XTR_RETURN(rc != 0 ? rc : word);
}
