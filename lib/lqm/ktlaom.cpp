// Media recovery.  Not built yet: recording a media image, reached only on
// a linear log, fails with a first-failure record; the oldest media LSN
// is the null LSN, since no object has a media image yet.
#include <cstring>

#include "alm.h"
#include "aq.h"

xcsRC aomRecordMediaImage(KernelCallerContext*, LQH*, u32, u32) {
  aqRecord(nullptr, fn04::aqsPurgeQueue, 20, lrcE_UNEXPECTED_ERROR, xcsMakeInserts());
  return lrcE_UNEXPECTED_ERROR;
}

XCS_API xcsRC aomQueryOldestMediaLSN(KernelCallerContext*, LSN* lsn) {
  memset(lsn, 0, sizeof *lsn);
  return 0;
}
