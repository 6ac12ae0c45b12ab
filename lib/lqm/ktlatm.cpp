// The local-transaction layer's data mutex as the queue layer's repairs
// take it.  Not built yet: its taking, reached only by repairs of an
// operation under a unit of work, fails with a first-failure record.
#include "aq.h"

xcsRC atmRecoveryAcquireDataMutex(KernelCallerContext*, HSHMEMB) {
  aqRecord(nullptr, fn04::aqsRecoverQOp, 20, lrcE_UNEXPECTED_ERROR, xcsMakeInserts());
  return lrcE_UNEXPECTED_ERROR;
}
xcsRC atmRecoveryReleaseDataMutex(KernelCallerContext*, HSHMEMB) { return 0; }
