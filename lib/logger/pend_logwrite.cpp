// Pending bodies: the request hand-off to the log I/O program, the write
// initiation and the group-commit wait, and the extent look-up of an LSN,
// until their own units land.  They follow their contracts plainly: no
// batching, no watch on a dead log I/O program.
#include "vklpcb.h"

namespace {
u32 takePostedError(VKLPDBCB* cb) {
  const u32 rc = cb->PostedError;
  cb->PostedError = 0;
  return rc;
}
}  // namespace

VKL_INTERNAL u32 vklpgpst(VKLPDBCB* cb, u32 request) {
  if (cb->PostedError != 0) return takePostedError(cb);
  WaitPostArea* answer;
  if (request == vklpREQUEST_WRITE || request == vklpREQUEST_WRITE_BATCH) {
    answer = &cb->WriteDone[cb->FlipIndex & 1];
  } else {
    answer = &cb->ReplyArea;
    hosResetWaitPostArea(vklz_krcbp, answer);
  }
  u32 rc = hosPostWaitPostArea(vklz_krcbp, &cb->RequestArea, request);
  u32 word = 0;
  if (rc == 0) rc = hosWaitWaitPostArea(vklz_krcbp, answer, -1, &word);
  if (cb->PostedError != 0) return takePostedError(cb);
  return rc != 0 ? rc : word;
}

VKL_INTERNAL u32 vklpgild(VKLPDBCB* cb, const LSN* lsn, u32* written, u32 mode) {
  *written = 1;
  u32 rc = vklpLock(cb, &cb->LsnStateLock, true);
  if (rc != 0) return rc;
  bool done = vklpclsn(lsn, &cb->Hardened) <= 0;
  vklpUnlock(&cb->LsnStateLock);
  if (done) return 0;
  rc = vklpLock(cb, &cb->IoRequestLock, false);
  if (rc != 0) {
    *written = 0;
    return rc;
  }
  rc = vklpLock(cb, &cb->LsnStateLock, true);
  if (rc == 0) {
    done = vklpclsn(lsn, &cb->Hardened) <= 0;
    if (!done && mode == 1 && vklpclsn(&cb->WriteTarget, lsn) < 0) cb->WriteTarget = *lsn;
    vklpUnlock(&cb->LsnStateLock);
    if (!done && mode == 1) rc = vklpgpst(cb, vklpREQUEST_WRITE);
    if (!done && mode == 0) *written = 0;
  }
  vklpUnlock(&cb->IoRequestLock);
  if (rc != 0) *written = 0;
  return rc;
}

VKL_INTERNAL u32 vklpgrpd(VKLPDBCB* cb, const LSN* lsn) {
  u32 written = 0;
  return vklpgild(cb, lsn, &written, 1);
}

VKL_INTERNAL u32 vklpgchd(VKLPDBCB* cb, u32* offset, u32* page, const LSN* lsn) {
  *offset = *page = 0;
  const HLFH& l = cb->Lfh;
  if (vklpclsn(lsn, &l.Base) <= 0 || l.ExtentCount == 0 || l.ExtentPages == 0) return 0;
  u32 distance = 0;
  vklpslsn(lsn, &l.Base, &distance);
  const u32 bytes = l.ExtentPages * vklpPAGE_SIZE;
  const u32 within = distance % bytes;
  *page = within >> 12;
  *offset = within & 0xfff;
  return distance / bytes;
}
