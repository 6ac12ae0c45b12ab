// Pending: the data layer's resource-manager interface that the queue
// manager's own XA branch calls, until the data-abstraction facade and the
// syncpoint of XA branches are in.  Opening, closing and the enquiry go to
// the local-transaction layer as they will.  A syncpoint action on an XA
// branch does the least a branch without queue work does: start and end
// answer 0, prepare finds nothing to apply and answers read-only (the
// branch takes no part in the commit phase), commit and rollback answer 0.
// The connection must have opened the interface first.
#include "api.h"
#include "atm.h"

namespace {
constexpr xcsRC kReadOnly = 0x10807503;  // the branch's XA_RDONLY
constexpr xcsRC kProtocol = 0x20807594;  // XAER_PROTO
constexpr xcsRC kBadAction = 0x20807401;
}  // namespace

XCS_API xcsRC apiSyncPoint(KernelCallerContext* context, XTranid* tranid, u32, u32, u32 action) {
  if (tranid == nullptr) return 0;
  const atmpThreadData* t = atmThreadData(context);
  if (t == nullptr || (t->XAWord & atmXA_OPEN) == 0) return kProtocol;
  switch (action) {
    case 1:
    case 2:
    case 4:
    case 5:
      return 0;
    case 3:
      return kReadOnly;
    default:
      return kBadAction;
  }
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
