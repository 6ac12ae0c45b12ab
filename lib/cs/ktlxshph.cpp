// PLACEHOLDER for the layers under the subpools: mutex semaphores, the
// thread-level lock layer and the managed-set list.  Until they exist a
// subpool has no mutexes: creating one gives a null handle of the subpool
// and succeeds, so that a subpool can be built and used by one process at a
// time; requests are granted at once.  Delete this file when those units
// arrive.
#include "ktlxshm.h"

// A null mutex that still names its subpool, so that callers checking the
// subpool part of a new handle accept it.
XCS_API xcsRC xclCSCreateMutex(xihSubpoolCtl* subpool, i32, HMTX* mutex, u32, u32) {
  XTR_FUNCTION(23, 185);
  *mutex = NULL_HMTX;
  if (subpool != nullptr) mutex->Extent.Set.Subpool = subpool->Handle;
  XTR_RETURN(0);
}
XCS_API xcsRC xclDeleteMutexMem(HMTX) {
  XTR_FUNCTION(23, 186);
  XTR_RETURN(0);
}
XCS_API xcsRC xcsRequestMutexSemFn(HMTX*, i32) {
  XTR_FUNCTION(23, 27);
  XTR_RETURN(0);
}
XCS_API xcsRC xcsQueryMutexSem(HMTX, u32* owned) {
  XTR_FUNCTION(23, 68);
  *owned = 1;
  XTR_RETURN(0);
}

// Thread-level lock layer: nothing to build, join or leave yet.
XCS_API xcsRC xlsGlobalInitialization(xihSubpoolCtl*) {
  XTR_FUNCTION(23, 310);
  XTR_RETURN(0);
}
XCS_API xcsRC xlsGlobalTermination(xihSubpoolCtl*) {
  XTR_FUNCTION(23, 300);
  XTR_RETURN(0);
}
XCS_API xcsRC xlsThreadInitialization(xihSubpoolCtl*) {
  XTR_FUNCTION(23, 301);
  XTR_RETURN(0);
}
XCS_API xcsRC xlsThreadTermination(u32) {
  XTR_FUNCTION(23, 302);
  XTR_RETURN(0);
}

// Managed-set list: sizes are not remembered yet.
XCS_API xcsRC xstUpdateSubpoolManagedSetList(u32, const char*, xihManagedSetTable*) {
  XTR_FUNCTION(24, 171);
  XTR_RETURN(0);
}
