// Kernel verbs: cluster queue resolution, workload choice and cluster
// requests.
//
// Pending: the queue manager's workload exit is not loaded into a new
// connection yet (no exit, result 0); the cluster cache itself is the empty
// cache of libqmlink_r.  Name resolution's hand-over points do only their
// local steps: a queue is looked up and locked as defined here (an alias
// refused as an alias's base gives 2001), a name not defined here gives
// 2085, and the cluster knows no queue manager (2085), so the default
// transmission queue rules apply.
#include "aoc.h"
#include "api.h"
#include "kpiint.h"

XCS_API xcsRC kqiBralenLoadExit(KernelCallerContext*, KCON*) {
  XTR_FUNCTION(fn13::kqiBralenLoadExit);
  XTR_RETURN(0);
}

namespace {

// The local steps of a queue's look-up: the entry locked; an alias refused
// where it is not allowed (2001 in place of 2085).
xcsRC lockHere(KernelCallerContext* context, const char* name, HSHMEMB* entry,
               bool aliasAllowed) {
  u8 attributes[aocATTR_MAX];
  QHandle h = NULL_HSHMEMB;
  xcsRC rc = apiEnquireObject(context, name, kqiTYPE_QUEUE, attributes, &h, apiLOCK_ENTRY);
  if ((rc == 0 || rc == arcW_OBJECT_WOUNDED) && !aliasAllowed) {
    const LQH* e = zslBlock<LQH>(h);
    if (e != nullptr && aocAttrWord(e->Attributes, kqiQA_TYPE) == kqiQTYPE_ALIAS) {
      const xcsRC u = apiUnlockQHandle(context, h, apiLOCK_ENTRY);
      return u != 0 ? u : lrcE_ALIAS_BASE_Q_TYPE_ERROR;
    }
  }
  if (rc == 0 || rc == arcW_OBJECT_WOUNDED) *entry = h;
  return rc;
}

}  // namespace

XCS_API xcsRC kqiBralenLockQueue(KernelCallerContext* context, KCON*, char* name, u32, VKOD*,
                                 HSHMEMB* entry, KHOB*, u32 aliasAllowed) {
  XTR_FUNCTION(fn13::kqiBralenLockQueue);
  XTR_RETURN(lockHere(context, name, entry, aliasAllowed != 0));
}

XCS_API xcsRC kqiBralenOpenRemote(KernelCallerContext* context, KCON*, char* name, u32, VKOD*,
                                  HSHMEMB* entry, KHOB*) {
  XTR_FUNCTION(fn13::kqiBralenOpenRemote);
  XTR_RETURN(lockHere(context, name, entry, true));
}

XCS_API xcsRC kqiBralenFarNotFound(KernelCallerContext*, KCON*, char*, u32, VKOD*, HSHMEMB*,
                                   KHOB*, u8*) {
  XTR_FUNCTION(fn13::kqiBralenFarNotFound);
  XTR_RETURN(lrcE_UNKNOWN_OBJECT_NAME);
}

XCS_API xcsRC kqiBralenXmitQNotFound(KernelCallerContext*, KCON*, const char*, const char*, u32,
                                     HSHMEMB*, KHOB*, u8*) {
  XTR_FUNCTION(fn13::kqiBralenXmitQNotFound);
  XTR_RETURN(lrcE_UNKNOWN_OBJECT_NAME);
}

// The cluster steps of a put and of a commit.  Pending: no cluster queue
// resolves yet, so no put is routed to one and no connection records a
// cluster queue manager: the channels to start are none (0), and the
// routing steps are never reached (a first-failure record and
// krcE_UNEXPECTED_ERROR if they are).
XCS_API xcsRC kqiBralenStartChannels(KernelCallerContext*, KCON*) {
  XTR_FUNCTION(fn13::kqiBralenStartChannels);
  XTR_RETURN(0);
}

namespace {
xcsRC notRouted(fn13::Row function) {
  xcsPDCR(function, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, 0);
  return krcE_UNEXPECTED_ERROR;
}
}  // namespace

XCS_API xcsRC kqiBralenSetResolvedQ(KernelCallerContext*, KCON*, KHOB*, u32, VKMD*, u32,
                                    const void*) {
  XTR_FUNCTION(fn13::kqiBralenSetResolvedQ);
  XTR_RETURN(notRouted(fn13::kqiBralenSetResolvedQ));
}

XCS_API xcsRC kqiBralenCheckQmgr(KernelCallerContext*, KCON*, const char*) {
  XTR_FUNCTION(fn13::kqiBralenCheckQmgr);
  XTR_RETURN(notRouted(fn13::kqiBralenCheckQmgr));
}

XCS_API xcsRC kqiBralenSetCorrelId(KernelCallerContext*, KCON*, KHOB*, VKMD*) {
  XTR_FUNCTION(fn13::kqiBralenSetCorrelId);
  XTR_RETURN(notRouted(fn13::kqiBralenSetCorrelId));
}

XCS_API xcsRC kqiSetRefreshBit(KernelCallerContext*, KCON*, const char*, u32) {
  XTR_FUNCTION(fn13::kqiSetRefreshBit);
  XTR_RETURN(notRouted(fn13::kqiSetRefreshBit));
}
