// The requester's side of the hand-off to the log I/O program: a request
// code is posted in the control block's request area and the requester
// waits, without a time-out, for the answer.  Writes (codes 1 and 9) are
// answered in the write-completion area of the flip index current when the
// request is posted, so that committers of the write in progress and of
// the next one are woken apart; every other request in the reply area,
// which is reset before the post.
//
// One request is out at a time: the caller holds the I/O request lock from
// the post until the answer.  The posted error word, which the log I/O
// program sets for a failed request or when it ends, takes precedence: a
// requester that finds it set takes (reads and clears) it and returns it.
// The stop request at log stop also watches the program: one that has
// died without answering ends the wait instead of holding the queue
// manager's end for ever.
#include <sys/wait.h>

#include <cerrno>

#include "vklpcb.h"

namespace {

constexpr i32 kWatchStepMs = 5000;

u32 takePostedError(VKLPDBCB* cb) {
  const u32 e = cb->PostedError;
  cb->PostedError = 0;
  xtr_parms("posted error %08x", e);
  return e;
}

}  // namespace

VKL_INTERNAL u32 vklpgpst(VKLPDBCB* cb, u32 request) {
  XTR_FUNCTION(fn11::vklpgpst);
  XTR_RETURN(vklpPostWatched(cb, request, 0));
}

VKL_INTERNAL u32 vklpPostWatched(VKLPDBCB* cb, u32 request, i32 program) {
  LoggerGlobalAnchor* a = vklz_krcbp;
  if (cb == nullptr || a == nullptr) return xecSTOP_ALL;
  if (cb->PostedError != 0) return takePostedError(cb);
  WaitPostArea* answer;
  if (request == vklpREQUEST_WRITE || request == vklpREQUEST_WRITE_BATCH) {
    answer = &cb->WriteDone[cb->FlipIndex & 1];
  } else {
    answer = &cb->ReplyArea;
    const u32 rc = hosResetWaitPostArea(a, answer);
    if (rc != 0) return rc;
  }
  u32 rc = hosPostWaitPostArea(a, &cb->RequestArea, request);
  if (rc != 0) return rc;
  u32 word = 0;
  for (;;) {
    rc = hosWaitWaitPostArea(a, answer, program > 0 ? kWatchStepMs : -1, &word);
    if (rc != hrcE_VKLO_SEM_TIMEOUT) break;
    // Reaped first: a dead child not yet reaped still counts as alive.
    while (waitpid(program, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    if (xcsCheckProcess(program) != 0) {
      rc = hrcE_VKLP_BADLOG;
      break;
    }
  }
  if (cb->PostedError != 0) return takePostedError(cb);
  return rc != 0 ? rc : word;
}
