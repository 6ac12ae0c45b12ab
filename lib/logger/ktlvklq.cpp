// The requester's side of the hand-off to the log I/O program: a request
// code is posted in the control block's request area and the requester
// waits for the answer in the reply area, which is reset before the post,
// however long the work takes, but not on a dead program
// (vklpWaitForLogIo, ktlvkli.cpp).  A write's answer (codes 1 and 9) is
// posted there first, for the one requester, and then in the
// write-completion area of the write's flip index, which wakes every
// committer that follows the write: the requester, who holds the I/O
// request lock the next write's requester waits for, is not woken last
// behind them all.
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
  WaitPostArea* answer = &cb->ReplyArea;
  u32 rc = hosResetWaitPostArea(a, answer);
  if (rc != 0) XTR_RETURN(rc);
  rc = hosPostWaitPostArea(a, &cb->RequestArea, request);
  if (rc != 0) XTR_RETURN(rc);
  u32 word = 0;
  rc = vklpWaitForLogIo(cb, answer, &word);
  if (cb->PostedError != 0) XTR_RETURN(takePostedError(cb));
  XTR_RETURN(rc != 0 ? rc : word);
}
