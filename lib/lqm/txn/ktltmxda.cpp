// XA transaction manager: the queue manager's own branch (rmid 0) as an XA
// resource manager.  Nine verbs map onto the data layer's resource-manager
// interface (open, close, the syncpoint actions on the branch's XTranid,
// the enquiry of prepared branches), and the data layer's results map back
// to XA codes (tmiXACodeOf, tmx.h).
//
// Open and close change the connection's flag word: while the branch is
// open it is tmxOWN_BRANCH_FLAGS, whose 0x40 hands the kernel's syncpoint
// verbs and disconnect to the transaction manager; the word the connection
// had is kept in its thread anchor and comes back at close.  Open, close,
// start and end record themselves in participant 0's history; prepare,
// commit, rollback and recover are recorded by their wrappers (ktltmixa).
#include "arc.h"
#include "api.h"
#include "atm.h"
#include "tmx.h"
#include "xcs.h"
#include "zutrc.h"

namespace {

constexpr u32 kStart = 1, kEnd = 2, kPrepare = 3, kCommit = 4, kRollback = 5;

void history(KernelCallerContext* connection, xcsRC rc, u32 call) {
  tmiRecordHistory(connection, 0, tmiXACodeOf(rc), call);
}

// The kernel codes of open, close, start and end: the pass-through set
// stays, anything else is recorded and becomes lrcE_UNEXPECTED_ERROR.
xcsRC kernelCode(xcsRC rc, fn21::Row function, u32 probe) {
  return tmiPassThrough(rc, function, probe);
}

int xaVerb(KernelCallerContext* connection, XTranid* tranid, u32 rmid, i32 flags, u32 action) {
  return tmiXACodeOf(apiSyncPoint(connection, tranid, rmid, static_cast<u32>(flags), action));
}

}  // namespace

XCS_API xcsRC tmiDAPXAOpen(KernelCallerContext* connection, char* info, u32 rmid, i32 flags) {
  XTR_FUNCTION(fn21::tmiDAPXAOpen);
  connection->ContextFlags |= tmxOPENING_FLAG;
  xcsRC rc = apiOpenRMI(connection, info != nullptr ? info : "", rmid, static_cast<u32>(flags));
  connection->ContextFlags &= ~tmxOPENING_FLAG;
  history(connection, rc, tmxCALL_OPEN);
  if (rc == 0) {
    if (TMTA* t = tmiThreadAnchor(connection)) t->SavedFlags = connection->ContextFlags;
    connection->ContextFlags = tmxOWN_BRANCH_FLAGS;
  }
  if (rc != lrcE_UOW_IN_PROGRESS) rc = kernelCode(rc, fn21::tmiDAPXAOpen, 1);
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiDAPXAClose(KernelCallerContext* connection, char* info, u32 rmid, i32 flags) {
  XTR_FUNCTION(fn21::tmiDAPXAClose);
  const xcsRC rc =
      apiCloseRMI(connection, info != nullptr ? info : "", rmid, static_cast<u32>(flags));
  history(connection, rc, tmxCALL_CLOSE);
  if (const TMTA* t = tmiThreadAnchor(connection)) connection->ContextFlags = t->SavedFlags;
  XTR_RETURN(kernelCode(rc, fn21::tmiDAPXAClose, 1));
}

XCS_API xcsRC tmiDAPXAStart(KernelCallerContext* connection, XTranid* tranid, u32 rmid,
                            i32 flags) {
  XTR_FUNCTION(fn21::tmiDAPXAStart);
  const xcsRC rc = apiSyncPoint(connection, tranid, rmid, static_cast<u32>(flags), kStart);
  history(connection, rc, tmxCALL_START);
  if (rc == 0) {
    const TMTA* t = tmiThreadAnchor(connection);
    if (t != nullptr && t->Current != nullptr) t->Current->Participants[0].State = txprINVOLVED;
  }
  XTR_RETURN(kernelCode(rc, fn21::tmiDAPXAStart, 1));
}

XCS_API xcsRC tmiDAPXAEnd(KernelCallerContext* connection, XTranid* tranid, u32 rmid, i32 flags) {
  XTR_FUNCTION(fn21::tmiDAPXAEnd);
  const xcsRC rc = apiSyncPoint(connection, tranid, rmid, static_cast<u32>(flags), kEnd);
  history(connection, rc, tmxCALL_END);
  const int xa = tmiXACodeOf(rc);
  // The branch can only be rolled back.
  if (rc != 0 && xa >= tmsXA_RBBASE && xa <= tmsXA_RBEND) XTR_RETURN(trcW_ROLLBACK_TRANSACTION);
  XTR_RETURN(kernelCode(rc, fn21::tmiDAPXAEnd, 1));
}

XCS_API int tmiDAPXAPrepare(KernelCallerContext* connection, XTranid* tranid, u32 rmid,
                            i32 flags) {
  XTR_FUNCTION(fn21::tmiDAPXAPrepare);
  XTR_RETURN(xaVerb(connection, tranid, rmid, flags, kPrepare));
}

XCS_API int tmiDAPXACommit(KernelCallerContext* connection, XTranid* tranid, u32 rmid, i32 flags) {
  XTR_FUNCTION(fn21::tmiDAPXACommit);
  XTR_RETURN(xaVerb(connection, tranid, rmid, flags, kCommit));
}

XCS_API int tmiDAPXARollback(KernelCallerContext* connection, XTranid* tranid, u32 rmid,
                             i32 flags) {
  XTR_FUNCTION(fn21::tmiDAPXARollback);
  XTR_RETURN(xaVerb(connection, tranid, rmid, flags, kRollback));
}

// The queue manager never keeps a heuristic outcome: there is nothing to
// forget.
XCS_API int tmiDAPXAForget(KernelCallerContext* connection, XTranid*, u32 rmid, i32) {
  XTR_FUNCTION(fn21::tmiDAPXAForget);
  tmiRecordState(connection, fn21::tmiDAPXAForget, 1, xecF_E_INVALID_PARAMETER_VALUE,
                 xcsMakeInserts(1, rmid));
  XTR_RETURN(tmsXAER_NOTA);
}

XCS_API int tmiDAPXARecover(KernelCallerContext* connection, XID* xids, i32 count, u32,
                            i32 flags) {
  XTR_FUNCTION(fn21::tmiDAPXARecover);
  if (count < 0) XTR_RETURN(tmsXAER_INVAL);
  // The prepared branches, XIDs only, without header or lengths.
  u32 options = atmENQ_NO_HEADER | atmENQ_XA_ONLY | atmENQ_KEY | atmENQ_NO_LENGTHS;  // 0x40092
  static_assert((atmENQ_NO_HEADER | atmENQ_XA_ONLY | atmENQ_KEY | atmENQ_NO_LENGTHS) == 0x40092);
  if ((flags & static_cast<i32>(tmsTMSTARTRSCAN)) != 0) options |= atmENQ_START;
  if ((flags & static_cast<i32>(tmsTMENDRSCAN)) != 0) options |= atmENQ_END;
  u32 found = 0;
  const xcsRC rc = apiEnquireTransactions(connection, 0, static_cast<u32>(count) * sizeof(XID),
                                          options, xids, &found);
  // The end of the table is the normal end of a scan, not a failure.
  if (rc != 0 && rc != arcW_END_OF_LIST) {
    const int xa = tmiXACodeOf(rc);
    XTR_RETURN(xa < 0 ? xa : tmsXAER_RMERR);
  }
  XTR_RETURN(static_cast<int>(found > static_cast<u32>(count) ? static_cast<u32>(count) : found));
}
