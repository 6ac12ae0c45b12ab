// Verb entry layer: the XA entries, the calls of an outside transaction
// manager on the queue manager as a resource manager, and the dynamic
// registration of a resource manager with the queue manager's own.
//
// They take no CompCode or Reason: the kernel verb's or service's return
// code is the result, the stop codes included, which also take their
// effect (xecSTOP_ALL marks the queue manager as ending preemptively).
// The branch calls act for the connection bound to the caller context.
// Start, end and prepare take the 148-byte identity of the branch as the
// fast path passes it; commit and rollback take the caller's XA
// identifier, whose two lengths are checked before it is wrapped into the
// branch identity.
#include <cstring>

#include "api.h"
#include "kpiint.h"
#include "tmx.h"
#include "xtranid.h"
#include "zsq.h"
#include "zut.h"

namespace {

constexpr i32 kXidPartMax = 64;

xcsRC stopped(xcsRC rc) {
  if (rc == xecSTOP || rc == xecSTOP_ALL) {
    u32 cc = 0, reason = 0;
    zutAlors(rc, &cc, &reason);
  }
  return rc;
}

const HQC* boundConnection(const KernelCallerContext* context) {
  const ZSQC* pcd = context->EntryConnection;
  return pcd != nullptr ? &pcd->KernelConnection : nullptr;
}

xcsRC branch(KernelCallerContext* context, const XTranid* tranid, u32 rmid, u32 flags,
             u32 action) {
  u32 cc = 0, reason = 0;
  return stopped(kpiSyncPoint(context, boundConnection(context), tranid, rmid, flags, action,
                              &cc, &reason));
}

xcsRC wrapped(KernelCallerContext* context, const XID* xid, u32 rmid, u32 flags, u32 action) {
  if (xid == nullptr || xid->gtrid_length < 0 || xid->gtrid_length > kXidPartMax ||
      xid->bqual_length < 0 || xid->bqual_length > kXidPartMax) {
    return arcE_XAER_INVAL;
  }
  XTranid tranid;
  tmiTranidOfXid(*xid, &tranid);
  return branch(context, &tranid, rmid, flags, action);
}

}  // namespace

XCS_API xcsRC zsqXAOpen(KernelCallerContext* context, const char* information, u32 rmid,
                        u32 flags) {
  XTR_FUNCTION(fn32::zsqXAOpen);
  XTR_RETURN(stopped(apiOpenRMI(context, information, rmid, flags)));
}

XCS_API xcsRC zsqXAClose(KernelCallerContext* context, const char* information, u32 rmid,
                         u32 flags) {
  XTR_FUNCTION(fn32::zsqXAClose);
  XTR_RETURN(stopped(apiCloseRMI(context, information, rmid, flags)));
}

XCS_API xcsRC zsqXAStart(KernelCallerContext* context, const XTranid* tranid, u32 rmid, u32 flags) {
  XTR_FUNCTION(fn32::zsqXAStart);
  XTR_RETURN(branch(context, tranid, rmid, flags, 1));
}

XCS_API xcsRC zsqXAEnd(KernelCallerContext* context, const XTranid* tranid, u32 rmid, u32 flags) {
  XTR_FUNCTION(fn32::zsqXAEnd);
  XTR_RETURN(branch(context, tranid, rmid, flags, 2));
}

XCS_API xcsRC zsqXAPrepare(KernelCallerContext* context, const XTranid* tranid, u32 rmid,
                           u32 flags) {
  XTR_FUNCTION(fn32::zsqXAPrepare);
  XTR_RETURN(branch(context, tranid, rmid, flags, 3));
}

XCS_API xcsRC zsqXACommit(KernelCallerContext* context, const XID* xid, u32 rmid, u32 flags) {
  XTR_FUNCTION(fn32::zsqXACommit);
  XTR_RETURN(wrapped(context, xid, rmid, flags, 4));
}

XCS_API xcsRC zsqXARollback(KernelCallerContext* context, const XID* xid, u32 rmid, u32 flags) {
  XTR_FUNCTION(fn32::zsqXARollback);
  XTR_RETURN(wrapped(context, xid, rmid, flags, 5));
}

XCS_API xcsRC zsqXARecover(KernelCallerContext* context, void* buffer, u32 length, u32, u32 flags,
                           u32* count) {
  XTR_FUNCTION(fn32::zsqXARecover);
  u32 cc = 0, reason = 0;
  const xcsRC rc = kpiEnquireTransactions(context, 0, length, flags, buffer, count, &cc, &reason);
  XTR_RETURN(rc == arcW_END_OF_LIST ? 0 : stopped(rc));
}

XCS_API xcsRC zsqAXReg(KernelCallerContext* context, u32 hconn, u32 rmid, XID* xid, u32 flags) {
  XTR_FUNCTION(fn32::zsqAXReg);
  ZSQC* pcd = zsqConnectionRecord(hconn);
  if (zsqVerifyPCD(pcd) != 0) XTR_RETURN(trcE_TMER_TMERR);
  const KCON* k = kqiConnection(pcd->KernelConnection);
  const u32 binding = k != nullptr ? k->ConnectType & 0x1 : 0;
  XTR_RETURN(stopped(tmxRegisterRM(context, rmid, flags, xid, binding)));
}

XCS_API xcsRC zsqAXUnreg(KernelCallerContext* context, u32 rmid, u32 flags) {
  XTR_FUNCTION(fn32::zsqAXUnreg);
  XTR_RETURN(stopped(tmxUnregisterRM(context, rmid, flags)));
}
