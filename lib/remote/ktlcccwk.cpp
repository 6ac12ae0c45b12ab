// The channel work structure of a thread (rrx.h): created zeroed with its
// eyecatcher, the calling thread's control block, no connection and the
// system subpool, and freed again.  The owned-memory chain, the process
// chain and the debug options come with the channel code; a structure owns
// nothing but itself here.
#include <cstring>

#include "rrx.h"

XCS_API xcsRC cccAllocWork(RERR* errorBlock, RWRK** work) {
  XTR_FUNCTION(fn20::cccAllocWork);
  *work = nullptr;
  void* block = nullptr;
  const xcsRC rc = xcsGetMem(fn20::cccAllocWork, sizeof(RWRK), 0, &block);
  if (rc != 0 || block == nullptr) {
    if (errorBlock != nullptr)
      rrxError(errorBlock, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    XTR_RETURN(rc != 0 ? rc : xecS_E_NO_MEM);
  }
  RWRK* w = static_cast<RWRK*>(block);
  memset(w, 0, sizeof *w);
  memcpy(w->StrucId, "RWRK", 4);
  w->OwnedBytes = w->OwnedBytesPeak = sizeof(RWRK);
  w->Thread = xihThreadBlock();
  memset(w->QMgrName, ' ', sizeof w->QMgrName);
  memcpy(w->Error.StrucId, "RERR", 4);
  w->Hconn = -1;
  w->Subpool = xcsIC_SYSTEM_SUBPOOL;
  *work = w;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC cccFreeWork(RWRK** work) {
  XTR_FUNCTION(fn20::cccFreeWork);
  if (work == nullptr || *work == nullptr) XTR_RETURN(xcsOK);
  (*work)->StrucId[0] = '?';
  xcsFreeMem(fn20::component, *work);
  *work = nullptr;
  XTR_RETURN(xcsOK);
}
