// The log I/O program's loop, vklpgasn, the whole work of ktlhasmx.
//
// This body holds only what a started log needs before the loop that
// writes, reads and reclaims is in place: it marks the program running,
// posts the start handshake with 0, ends on the stop request and answers
// every other request with hrcE_VKLP_BADLOG, never with success.  It
// writes no page, so the control file's clean-stop flag that the log was
// started with stays set and the next start is clean.
#include <initializer_list>

#include "vklpcb.h"

namespace {

bool isWrite(u32 request) { return request == vklpREQUEST_WRITE || request == vklpREQUEST_WRITE_BATCH; }

}  // namespace

XCS_API u32 vklpgasn(void) {
  XTR_FUNCTION(fn11::vklpgasn);
  LoggerGlobalAnchor* a = vklz_krcbp;
  VKLPDBCB* cb = a != nullptr ? static_cast<VKLPDBCB*>(vklpResolve(&a->ControlBlock)) : nullptr;
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  for (WaitPostArea* w : {&cb->RequestArea, &cb->ReplyArea, &cb->WriteDone[0], &cb->WriteDone[1]}) {
    hosResetWaitPostArea(a, w);
  }
  cb->LogIoRunning = 1;
  u32 rc = hosPostWaitPostArea(a, &a->StartHandshake, 0);
  u32 request = 0;
  while (rc == 0) {
    rc = hosWaitWaitPostArea(a, &cb->RequestArea, -1, &request);
    if (rc != 0) {
      cb->PostedError = rc;
      break;
    }
    hosResetWaitPostArea(a, &cb->RequestArea);
    if (request == vklpREQUEST_STOP) break;
    const u32 flip = cb->FlipIndex & 1;
    cb->PostedError = hrcE_VKLP_BADLOG;
    rc = hosPostWaitPostArea(a, isWrite(request) ? &cb->WriteDone[flip] : &cb->ReplyArea,
                             hrcE_VKLP_BADLOG);
    if (rc != 0) cb->PostedError = rc;
  }
  // Any end but the stop request leaves the log unusable until restart.
  if (request != vklpREQUEST_STOP) cb->RecoveryState = hrcE_VKLP_BADLOG;
  cb->LogIoRunning = 0;
  hosPostWaitPostArea(a, &cb->ReplyArea, rc);
  XTR_RETURN(rc);
}
