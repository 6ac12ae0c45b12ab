// Pending bodies: the write initiation and the group-commit wait, until
// their own unit lands.  They follow their contracts plainly: no
// batching, no watch on a dead log I/O program.
#include "vklpcb.h"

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
