// Pending until the data-abstraction facade lands: the data layer's
// resource-manager interface that the queue manager's own XA branch calls,
// passed to the local-transaction layer as the facade will pass it (a
// named branch's code unchanged; the connection's own unit of work with
// "none" and a rollback seen as the facade sees them).
#include "api.h"
#include "atm.h"
#include "zutrc.h"

namespace {
constexpr xcsRC kNoTransaction = 0x20807596;  // arcE_XAER_NOTA
constexpr xcsRC kRolledBack = 0x00807520, kTimedOut = 0x00807526;
}  // namespace

XCS_API xcsRC apiSyncPoint(KernelCallerContext* context, const XTranid* tranid, u32 rmid,
                           u32 flags, u32 action) {
  const xcsRC rc = atmSyncPoint(context, tranid, rmid, flags, action);
  if (tranid != nullptr) return rc;
  if (rc == kNoTransaction) return 0;
  if (rc == kRolledBack || rc == kTimedOut) return action == 4 ? lrcW_BACKED_OUT : 0;
  return rc;
}

XCS_API xcsRC apiOpenRMI(KernelCallerContext* context, const char* information, u32 rmid,
                         u32 flags) {
  return atmOpenRMI(context, information, rmid, flags);
}

XCS_API xcsRC apiCloseRMI(KernelCallerContext* context, const char* information, u32 rmid,
                          u32 flags) {
  return atmCloseRMI(context, information, rmid, flags);
}

XCS_API xcsRC apiEnquireTransactions(KernelCallerContext* context, u32 stateMask, u32 length,
                                     u32 options, void* buffer, u32* count) {
  return atmEnquireTransactions(context, stateMask, length, options, buffer, count);
}
