// Media recovery.  Not built yet: recording a media image, reached only on
// a linear log, records nothing and answers 0; the oldest media LSN is the
// null LSN, since no object has a media image yet, and the end of a
// checkpoint records no object's media LSN; no object can be
// rebuilt (no image is available); the media records are never written,
// so their replay has nothing to do.
#include <cstring>

#include "alm.h"
#include "aq.h"

xcsRC aomRecordMediaImage(KernelCallerContext*, LQH*, u32, u32) { return 0; }

XCS_API xcsRC aomQueryOldestMediaLSN(KernelCallerContext*, LSN* lsn) {
  memset(lsn, 0, sizeof *lsn);
  return 0;
}

XCS_API xcsRC aomRecordMediaLSNs(KernelCallerContext*, LSN* oldest) {
  memset(oldest, 0, sizeof *oldest);
  return 0;
}

XCS_API xcsRC aomRebuildObject(ThreadData*, LQH*, u32) {
  XTR_FUNCTION(fn03::aomRebuildObject);
  XTR_RETURN(lrcE_S_IMAGE_NOT_AVAILABLE);
}

XCS_API xcsRC aomReplayMediaLSNs(ThreadData*, const void*) {
  XTR_FUNCTION(fn03::aomReplayMediaLSNs);
  XTR_RETURN(0);
}

XCS_API xcsRC aomReplayMediaStatus(ThreadData*, const void*) {
  XTR_FUNCTION(fn03::aomReplayMediaStatus);
  XTR_RETURN(0);
}

XCS_API xcsRC aomReplayLogRecord(ThreadData*, const void*) {
  XTR_FUNCTION(fn03::aomReplayLogRecord);
  XTR_RETURN(0);
}
