// Media recovery.  Not built yet: recording a media image, reached only on
// a linear log, fails with a first-failure record.
#include "aq.h"

xcsRC aomRecordMediaImage(KernelCallerContext*, LQH*, u32, u32) {
  aqRecord(nullptr, fn04::aqsPurgeQueue, 20, lrcE_UNEXPECTED_ERROR, xcsMakeInserts());
  return lrcE_UNEXPECTED_ERROR;
}
