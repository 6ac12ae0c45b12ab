// Kernel verbs: syncpoints and units of work.
//
// kpiSyncPoint carries out one syncpoint action on the caller's unit of
// work: through the XA transaction manager while a global unit of work
// begun by kpiVKBEGIN is in progress on the thread (context flag 0x40),
// else through the data layer's local units of work.  What the kernel adds
// is the state a unit of work leaves in kernel blocks: the cluster queue
// managers the connection used (their channels started at commit, their
// registrations released), and the group and segment state of every
// handle, which a backout or a failed commit returns to where it stood
// when the unit of work first changed it.  The other verbs hand their
// request to the transaction manager or the data layer and map its code.
//
// Resolving, delivering outcomes and resolving every in-doubt global unit
// of work change other connections' units of work: they need set
// authority on the queue manager object for the caller's connection, or,
// for a caller without one, a process running as root or in the
// installation's group.
#include <grp.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "api.h"
#include "kpiint.h"
#include "tmx.h"
#include "xtranid.h"
#include "zsq.h"

namespace {

// The codes the cluster release accepts silently.
bool quietRelease(xcsRC rc) {
  return rc == 0 || zutAlreadyReported(rc);
}

void releaseClusterUse(KernelCallerContext* context, KCON* c, u32 action) {
  const u32 noted = c->ClusterUseCount;
  if (action == 4) kqiBralenStartChannels(context, c);
  KCONLocal* local = kqiConnectionLocal(c);
  auto* uses = local != nullptr ? static_cast<ClusterUse*>(local->ClusterUseArray) : nullptr;
  if (uses == nullptr) {
    c->ClusterUseCount = 0;
    return;
  }
  const u32 n = std::min(noted, c->ClusterUseCapacity);
  for (u32 i = 0; i < std::min(c->ClusterUseCount, n); ++i) {
    u32 set = uses[i].RegistrationSet;
    const xcsRC rc = rfxDeregister(nullptr, local->ClusterCache, -1, &set);
    if (!quietRelease(rc)) {
      xcsPDCR(fn13::kpiSyncPoint, 50, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    }
  }
  memset(uses, 0, sizeof(ClusterUse) * n);
  c->ClusterUseCount = 0;
}

// Every handle of the connection after a commit or backout: a backout or a
// failed commit puts the saved group states back; the flags are cleared.
void settleHandles(KCON* c, u32 action, xcsRC rc) {
  lcsFNCLinkRecover(&c->HandleListAnchor);
  FNCLink link{};
  u32 atEnd = 0;
  for (lcsFNCLinkFind(&c->HandleList, lcsFIND_FIRST, &atEnd, &link); atEnd == 0;
       lcsFNCLinkFind(&c->HandleList, lcsFIND_NEXT, &atEnd, &link)) {
    KHOB* h = zslCell<KHOB>(link);
    if (h == nullptr || memcmp(h->EyeCatcher, "KHOB", 4) != 0) {
      DumpChain* chain = nullptr;
      if (h != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_START, "pHobj", h, sizeof *h);
      xcsPDCR(fn13::kpiSyncPoint, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), chain, 0);
      return;
    }
    if (action == 5 || rc != 0) {
      if ((h->UowFlags & kqiUOW_GET_SAVED) != 0) {
        memcpy(h->GetState, h->SavedGetState, sizeof h->GetState);
      }
      if ((h->UowFlags & kqiUOW_PUT_SAVED) != 0) {
        memcpy(h->PutState, h->SavedPutState, sizeof h->PutState);
      }
    }
    h->UowFlags = 0;
  }
}

xcsRC finish(fn13::Row function, xcsRC rc, u32* compCode, u32* reason) {
  kqiSetCompletion(function, 1, rc, compCode, reason);
  return rc;
}

}  // namespace

// Whether this process runs as root or in the group "vkm".
XCS_API bool kqiInstallationProcess() {
  if (geteuid() == 0) return true;
  group record{};
  group* found = nullptr;
  std::vector<char> buffer(16384);
  if (xcsGetgrnam("vkm", &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  const gid_t vkm = found->gr_gid;
  if (getegid() == vkm) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<size_t>(i)] == vkm) return true;
  }
  return false;
}

// The authority a verb that changes other connections' units of work
// needs: set authority on the queue manager object for the connection, or
// a process of the installation when there is none.
XCS_API xcsRC kqiMayResolve(KernelCallerContext* context, const KCON* c) {
  if (c == nullptr) return kqiInstallationProcess() ? 0 : lrcE_NOT_AUTHORIZED;
  const xcsRC rc = kqiAuthorityChecks(context, c->UserIdentity, kqiAuthorityFlags(c),
                                      labpSessionAnchor->QMgrName, kqiTYPE_QMGR, c->UserIdentity,
                                      kqiAUTH_SET, 0);
  return rc == lrcE_SECURITY_ERROR ? lrcE_NOT_AUTHORIZED : rc;
}

// The thread's current connection, as its entry-layer record names it.
XCS_API const KCON* kqiCurrentConnection(const KernelCallerContext* context) {
  const ZSQC* pcd = context->EntryConnection;
  if (pcd == nullptr || xcsIsNullHQC(pcd->KernelConnection)) return nullptr;
  return kqiConnection(pcd->KernelConnection);
}


XCS_API xcsRC kpiSyncPoint(KernelCallerContext* context, const HQC* connection,
                           const XTranid* tranid, u32 rmid, u32 xaFlags, u32 action,
                           u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSyncPoint);
  XTR_PARMS("Action:%u Rmid:%x", action, rmid);
  KCON* c = nullptr;
  if (connection != nullptr) {
    c = zslCell<KCON>(*connection);
    if (c == nullptr || memcmp(c->EyeCatcher, "KCON", 4) != 0) {
      DumpChain* chain = nullptr;
      if (c != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_START, "HConn", c, sizeof *c);
      xcsPDCR(fn13::kpiSyncPoint, c == nullptr ? 1 : 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(),
              chain, 0);
      *compCode = 2;
      *reason = xecSTOP;
      XTR_RETURN(xecSTOP);
    }
  }
  const bool global = (context->ContextFlags & kqiCTX_GLOBAL_UOW) != 0;
  const xcsRC rc = global ? tmxSyncPoint(context, static_cast<i32>(action))
                          : apiSyncPoint(context, tranid, rmid, xaFlags, action);
  // A global unit of work ends with its commit or backout.
  if (global && (action == 4 || action == 5) && (rc >> 24) < 0x20) {
    context->ContextFlags &= ~kqiCTX_GLOBAL_UOW;
  }
  if (rc == 0 && c != nullptr && c->ClusterUseCount > 0) releaseClusterUse(context, c, action);
  kqiSetCompletion(fn13::kpiSyncPoint, 1, rc, compCode, reason);
  if ((action == 4 || action == 5) && c != nullptr) settleHandles(c, action, rc);
  XTR_RETURN(rc);
}

XCS_API xcsRC kpiVKBEGIN(KernelCallerContext* context, HQC connection, u32 count,
                         const u32* rmids, XID* xid, u32* joinedCount, u32* joinedRmids,
                         u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiVKBEGIN);
  const KCON* c = kqiConnection(connection);
  if (c == nullptr) {
    XTR_RETURN(finish(fn13::kpiVKBEGIN, kqiUnexpectedCode(fn13::kpiVKBEGIN, 2, xecS_E_INVALID_HQCB),
                      compCode, reason));
  }
  const xcsRC rc = tmxBeginTransaction(context, count, rmids, xid, joinedCount, joinedRmids,
                                       c->ConnectType & 0x1);
  // The thread's syncpoints go to the transaction manager while the unit
  // of work lasts (begun also with a warning).
  if ((rc >> 24) < 0x20) context->ContextFlags |= kqiCTX_GLOBAL_UOW;
  XTR_RETURN(finish(fn13::kpiVKBEGIN, rc, compCode, reason));
}

XCS_API xcsRC kpiEnquireTransactions(KernelCallerContext* context, u32 kindMask, u32 length,
                                     u32 options, void* buffer, u32* count, u32* compCode,
                                     u32* reason) {
  XTR_FUNCTION(fn13::kpiEnquireTransactions);
  XTR_RETURN(finish(fn13::kpiEnquireTransactions,
                    apiEnquireTransactions(context, kindMask, length, options, buffer, count),
                    compCode, reason));
}

XCS_API xcsRC kpiResolveTransaction(KernelCallerContext* context, HQC connection,
                                    void* transaction, u32 action, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiResolveTransaction);
  XTR_PARMS("Action:%u", action);
  const KCON* c = kqiConnection(connection);
  xcsRC rc = kqiMayResolve(context, c);
  if (rc == 0) rc = apiResolveTransaction(context, transaction, action);
  XTR_RETURN(finish(fn13::kpiResolveTransaction, rc, compCode, reason));
}

XCS_API xcsRC kpiInquireResourceMgrs(KernelCallerContext* context, u32 length, void* buffer,
                                     u32* count, u32* needed, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiInquireResourceMgrs);
  XTR_RETURN(finish(fn13::kpiInquireResourceMgrs,
                    tmxInquireResourceMgrs(context, length, buffer, count, needed), compCode,
                    reason));
}

XCS_API xcsRC kpiInquireXATransactions(KernelCallerContext* context, u32 length, void* buffer,
                                       u32 options, i32* rmCount, u32* returned,
                                       u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiInquireXATransactions);
  XTR_RETURN(finish(fn13::kpiInquireXATransactions,
                    tmxInquireXATransactions(context, length, buffer, options, rmCount, returned),
                    compCode, reason));
}

XCS_API xcsRC kpiDeliverOutcome(KernelCallerContext* context, std::uint64_t tranNumber, u32 rmid,
                                u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiDeliverOutcome);
  xcsRC rc = kqiMayResolve(context, kqiCurrentConnection(context));
  if (rc == 0) {
    rc = tmxDeliverOutcome(context, static_cast<u32>(tranNumber >> 32),
                           static_cast<u32>(tranNumber), rmid);
  }
  XTR_RETURN(finish(fn13::kpiDeliverOutcome, rc, compCode, reason));
}

XCS_API xcsRC kpiResolveXATransactions(KernelCallerContext* context, u32* compCode,
                                       u32* reason) {
  XTR_FUNCTION(fn13::kpiResolveXATransactions);
  xcsRC rc = kqiMayResolve(context, kqiCurrentConnection(context));
  if (rc == 0) rc = tmxResolveXATransactions(context);
  XTR_RETURN(finish(fn13::kpiResolveXATransactions, rc, compCode, reason));
}

XCS_API xcsRC kpiXAParticipantFailure(KernelCallerContext* context, HQC,
                                      u32 abandon, u32 count, const u32* rmids, u32* compCode,
                                      u32* reason) {
  XTR_FUNCTION(fn13::kpiXAParticipantFailure);
  const xcsRC rc = abandon != 0 ? tmxAbandonTransaction(context)
                                : tmxRemoveParticipants(context, count, rmids);
  XTR_RETURN(finish(fn13::kpiXAParticipantFailure, rc, compCode, reason));
}
