// The facade's unit-of-work operations: passed to the local-transaction
// layer with their arguments unchanged.  Before that layer has started, or
// for a thread without a transaction anchor, the questions whether a unit
// of work is active answer no; the calls that need one answer that syncpoint
// is not available.  The thread's own syncpoint (no identity named) hides
// the layer's XA outcomes behind the kernel's codes.
#include "apiint.h"
#include "atm.h"

using namespace aoc;
using api::mapped;

namespace {

bool transactionsStarted(ThreadData* td) {
  return (api::stateFlags() & asabSTATE_TRAN_STARTED) != 0 && apiThreadAnchor(td) != nullptr;
}

}  // namespace

XCS_API xcsRC apiQueryActive(ThreadData* td) {
  XTR_FUNCTION(fn03::apiQueryActive);
  if (!transactionsStarted(td)) XTR_RETURN(0);
  XTR_RETURN(atmQueryActive(td));
}

XCS_API xcsRC apiSyncPoint(ThreadData* td, const XTranid* tranid, u32 rmid, u32 flags,
                           u32 action) {
  XTR_FUNCTION(fn03::apiSyncPoint);
  const xcsRC rc = atmSyncPoint(td, tranid, rmid, flags, action);
  if (tranid != nullptr) XTR_RETURN(rc);
  if (rc == arcE_XAER_NOTA) XTR_RETURN(0);
  if (rc == arcI_XA_RBROLLBACK || rc == arcI_XA_RBTIMEOUT)
    XTR_RETURN(action == 4 ? lrcW_BACKED_OUT : 0);
  XTR_RETURN(mapped(fn03::apiSyncPoint, 1, rc));
}

XCS_API xcsRC apiSyncPointCheck(ThreadData* td) {
  XTR_FUNCTION(fn03::apiSyncPointCheck);
  if ((api::stateFlags() & asabSTATE_TRAN_STARTED) == 0) XTR_RETURN(lrcE_SYNCPOINT_NOT_AVAILABLE);
  XTR_RETURN(atmSyncPointCheck(td));
}

XCS_API xcsRC apiQuerySyncFree(ThreadData* td) {
  XTR_FUNCTION(fn03::apiQuerySyncFree);
  if ((api::stateFlags() & asabSTATE_TRAN_STARTED) == 0) XTR_RETURN(lrcE_SYNCPOINT_NOT_AVAILABLE);
  XTR_RETURN(atmQuerySyncFree(td));
}

XCS_API xcsRC apiMarkForRollback(ThreadData* td) {
  XTR_FUNCTION(fn03::apiMarkForRollback);
  XTR_RETURN(atmMarkForRollback(td));
}

XCS_API xcsRC apiOpenRMI(ThreadData* td, const char* information, u32 rmid, u32 flags) {
  XTR_FUNCTION(fn03::apiOpenRMI);
  XTR_RETURN(atmOpenRMI(td, information, rmid, flags));
}

XCS_API xcsRC apiCloseRMI(ThreadData* td, const char* information, u32 rmid, u32 flags) {
  XTR_FUNCTION(fn03::apiCloseRMI);
  XTR_RETURN(atmCloseRMI(td, information, rmid, flags));
}

XCS_API xcsRC apiEnquireTransactions(ThreadData* td, u32 stateMask, u32 length, u32 options,
                                     void* buffer, u32* count) {
  XTR_FUNCTION(fn03::apiEnquireTransactions);
  XTR_RETURN(atmEnquireTransactions(td, stateMask, length, options, buffer, count));
}

XCS_API xcsRC apiResolveTransaction(ThreadData* td, void* request, u32 action) {
  XTR_FUNCTION(fn03::apiResolveTransaction);
  XTR_RETURN(atmResolveTransaction(td, request, action));
}

XCS_API xcsRC apiRollbackAssociations(ThreadData* td) {
  XTR_FUNCTION(fn03::apiRollbackAssociations);
  if (!transactionsStarted(td)) XTR_RETURN(0);
  XTR_RETURN(atmRollbackAssociations(td));
}
