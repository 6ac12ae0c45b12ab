// Syncpoint: where every unit of work of the kernel ends.  atmSyncPoint is
// the one entry for the five actions (start, end, prepare, commit,
// rollback) on a connection's unit of work, whether the application ends
// its own (no identity given: a local unit of work, whose identity is made
// from the next transaction number) or an XA transaction manager drives the
// queue manager as a resource manager (an identity, rmid and XA flags
// given).  The other entries answer the verbs before and during work under
// syncpoint: open a unit of work on first use, mark it for rollback, give
// its record to the queue layer, harden it before its first persistent
// change, resolve a prepared one at the administrator's request, and say
// whether work outside syncpoint is allowed.
//
// Locks: the table mutex only for the look-up, then the record's data
// mutex across the whole action (the table mutex is released as soon as
// the data mutex is held); start runs under the table mutex.
#include "aqm.h"
#include "atmint.h"

using namespace atmi;

namespace {

bool stopCode(xcsRC rc) { return (rc >> 24) == 0x40; }
u32 stateOf(const ATXN* r) { return r->State & atxnSTATE_MASK; }

bool xaOpen(const atmpThreadData* t) { return (t->XAWord & atmXA_OPEN) != 0; }
bool hasCurrent(const atmpThreadData* t) { return (t->Flags & atmHAS_TRAN) != 0; }
bool isCurrent(const atmpThreadData* t, const HSHMEMB& h) {
  return hasCurrent(t) && xcsSameHSHMEMB(t->CurrentTran, h);
}

// The connection's local identity from the next transaction number (the
// number is drawn when the record is made).  Under the table mutex.
const XTranid& localIdentity(atmpThreadData* t) {
  const TranNum next = atmSessionData()->NextNumber;
  XTranid& id = t->LocalTranid;
  memset(&id, 0, sizeof id);
  id.Leading = atmTRANID_LEADING;
  id.Kind = atmKIND_LOCAL;
  memcpy(id.Key, &next, sizeof next);
  return id;
}

// What one syncpoint call holds, given back in order at the end by
// finish(), which joins each release's code to the call's: the table
// mutex, a record's data mutex (guards that take their mutex when the call
// needs it), and the ended record to release once both are free.
struct Held {
  explicit Held(KernelCallerContext* ctx)
      : Ctx(ctx), Table(xcsTAKE_LATER, ctx), Data(xcsTAKE_LATER, ctx) {}

  KernelCallerContext* Ctx;
  xcsGuard<atmTableLock> Table;
  xcsGuard<atmDataLock> Data;
  bool Release = false;
  XTranid Kept{};

  xcsRC unlockTable(xcsRC rc) { return zutWorse(rc, Table.release(rc)); }
  xcsRC finish(xcsRC rc, fn05::Row fn) {
    rc = unlockTable(rc);
    const xcsRC unlocked = Data.release();
    if (unlocked != 0) record(fn, 40, unlocked);
    rc = zutWorse(rc, unlocked);
    if (Release) {
      // Once the data mutex is free, a browse of the table may release the
      // ended record first; the action's own result stands.
      const xcsRC released = attReleaseEnded(atmPair(Ctx), &Kept);
      if (released != 0) record(fn, 41, released);
      rc = zutWorse(rc, released);
    }
    return rc;
  }
};

// The end a prepare, commit or rollback makes first of the connection's
// own current association: 0 and 0x807526 let the action go on.
bool implicitEnd(ATMPair pair, const HSHMEMB& h, u32 rmid, u32 flags, xcsRC* rc) {
  *rc = atxEnd(pair, h, rmid, flags);
  if (*rc == arcI_XA_RBTIMEOUT) *rc = 0;
  return *rc == 0;
}

xcsRC act(ATMPair pair, Held& held, const XTranid* given, const HSHMEMB& h, u32 rmid, u32 flags,
          u32 action) {
  KernelCallerContext* ctx = pair.Ctx;
  atmpThreadData* t = pair.Thread;
  ATXN* r = tran(h);
  const bool transactional = (ctx->ContextFlags & atmCTX_TRANSACTIONAL) != 0;
  xcsRC rc = 0;
  switch (action) {
    case atmSP_END:
      rc = atxEnd(pair, h, rmid, flags);
      if (rc == arcI_XA_RBTIMEOUT && (r->State & atxnMARKED_ROLLBACK)) {
        rc = atxRollback(pair, h, rmid, 0, 1);
        held.Release = rc == 0 || rc == arcI_XA_RBTIMEOUT;
      }
      return rc;
    case atmSP_PREPARE: {
      if (transactional && given != nullptr && isCurrent(t, h) &&
          !implicitEnd(pair, h, rmid, flags, &rc))
        return rc;
      const xcsRC work = aqmQueryActive(ctx, h);
      if (work == 0) {
        if (transactional && isCurrent(t, h) && !implicitEnd(pair, h, rmid, flags, &rc)) return rc;
        rc = atxCommit(pair, h, rmid, flags | atmTMONEPHASE);
        if (rc != 0) return rc;
        held.Release = true;
        return arcW_XA_RDONLY;
      }
      if (work != lrcE_S_STILL_ACTIVE) return mapped(work, fn05::atmSyncPoint, 10);
      if ((r->State & atxnROLLBACK_ONLY) == 0) {
        rc = atxPrepare(pair, h, rmid, flags);
        if ((r->State & atxnROLLBACK_ONLY) == 0) return rc;
      }
      rc = atxRollback(pair, h, rmid, 0, 1);
      held.Release = rc == 0 || rc == arcI_XA_RBTIMEOUT;
      return rc;
    }
    case atmSP_COMMIT: {
      if (transactional && isCurrent(t, h) && !implicitEnd(pair, h, rmid, flags, &rc)) return rc;
      // A unit of work that was never prepared commits in one phase: the
      // connection's own (no identity given), or one an outside manager
      // coordinates.
      const bool coordinated = (ctx->ContextFlags & atmCTX_COORDINATED) != 0;
      if ((coordinated || given == nullptr) && stateOf(r) != atxnPREPARED) flags |= atmTMONEPHASE;
      if (r->State & atxnROLLBACK_ONLY) {
        if ((flags & atmTMONEPHASE) == 0) {
          record(fn05::atmSyncPoint, 20, arcE_XAER_PROTO, r->State, flags, "TCB", r, sizeof *r);
          return xecSTOP_ALL;
        }
        rc = atxRollback(pair, h, rmid, 0, 1);
        if (rc != 0 && rc != arcI_XA_RBTIMEOUT) return rc;
        held.Release = true;
        return arcI_XA_RBROLLBACK;
      }
      rc = atxCommit(pair, h, rmid, flags);
      held.Release = rc == 0;
      return rc;
    }
    case atmSP_ROLLBACK:
      if (transactional && isCurrent(t, h) && !implicitEnd(pair, h, rmid, flags, &rc)) return rc;
      rc = atxRollback(pair, h, rmid, flags, 1);
      if (rc == arcI_XA_RBTIMEOUT) rc = 0;
      held.Release = rc == 0;
      return rc;
    default:  // refused before the look-up
      return arcE_BAD_PARAMETER;
  }
}

}  // namespace

XCS_API xcsRC atmSyncPoint(KernelCallerContext* ctx, const XTranid* given, u32 rmid, u32 flags,
                           u32 action) {
  XTR_FUNCTION(fn05::atmSyncPoint);
  XTR_PARMS("flags(%X) action(%X)", flags, action);
  atmpThreadData* t = atmThreadData(ctx);
  const ATMPair pair{ctx, t};
  if (!xaOpen(t) && given != nullptr) {
    record(fn05::atmSyncPoint, 0, arcE_XAER_PROTO, 0, 0, "atmpThreadData", t, sizeof *t,
           "SessionData", atmSessionData(), sizeof(SessionData));
    XTR_RETURN(arcE_XAER_PROTO);
  }
  if (action < atmSP_START || action > atmSP_ROLLBACK) {
    record(fn05::atmSyncPoint, 30, arcE_BAD_PARAMETER, action, 0, "Action", &action,
           sizeof action);
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  if (rmid == atmRMID_OWN) rmid = t->Rmid;
  Held held(ctx);
  HSHMEMB h = NULL_HSHMEMB;
  XTranid id{};
  bool lookup = true;
  xcsRC rc = 0;
  if (given != nullptr) {
    id = *given;
  } else if (hasCurrent(t)) {
    h = t->CurrentTran;
    lookup = false;
  } else {
    if ((ctx->ContextFlags & atmCTX_COORDINATED) && action == atmSP_COMMIT)
      XTR_RETURN(arcE_XAER_NOTA);
    rc = held.Table.take();
    if (rc != 0) XTR_RETURN(rc);
    id = localIdentity(t);
  }
  if (lookup) {
    rc = held.Table.take();
    if (rc != 0) XTR_RETURN(rc);
  }
  if (action == atmSP_START) {
    rc = atxStart(pair, id, rmid, flags);
    // A start that waited for its branch and failed to give back or take
    // again the table mutex returns without it.
    if (!holdsTable(ctx)) held.Table.forget();
    XTR_RETURN(held.finish(rc, fn05::atmSyncPoint));
  }
  if (lookup) {
    rc = attLookupTransaction(pair, &id, &h);
    if (rc != 0 && rc != arcE_XAER_NOTA) rc = mapped(rc, fn05::atmSyncPoint, 1);
    if (rc != 0) XTR_RETURN(held.finish(rc, fn05::atmSyncPoint));
  }
  rc = held.Data.take(h);
  if (rc != 0) XTR_RETURN(held.finish(rc, fn05::atmSyncPoint));
  rc = held.unlockTable(0);
  if (rc != 0) XTR_RETURN(held.finish(rc, fn05::atmSyncPoint));
  ATXN* r = tran(h);
  held.Kept = r->Tranid;
  if ((r->State & atxnHARDENED) && (r->State & atxnINSERT_PENDING) == 0) {
    const ATTS* c = cell(r->Cell);
    if (c == nullptr || (c->Flags & attsORDERED) == 0) r->State |= atxnROLLBACK_ONLY;
  }
  rc = act(pair, held, given, h, rmid, flags, action);
  XTR_RETURN(held.finish(rc, fn05::atmSyncPoint));
}

XCS_API xcsRC atmSyncPointCheck(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmSyncPointCheck);
  atmpThreadData* t = atmThreadData(ctx);
  const ATMPair pair{ctx, t};
  xcsRC rc = 0;
  if (!xaOpen(t)) {
    if ((ctx->ContextFlags & atmCTX_RMI_OPENED) == 0) XTR_RETURN(lrcE_SYNCPOINT_NOT_AVAILABLE);
    rc = atxOpen(pair, "", t->Rmid);
    if (rc != 0) {
      record(fn05::atmSyncPointCheck, 0, rc);
      XTR_RETURN(stopCode(rc) ? rc : lrcE_SYNCPOINT_NOT_AVAILABLE);
    }
    t->XAWord |= atmXA_EARLIER_OPEN;
  }
  if (hasCurrent(t)) XTR_RETURN(0);
  if ((ctx->ContextFlags & atmCTX_TRANSACTIONAL) == 0) XTR_RETURN(lrcE_SYNCPOINT_NOT_AVAILABLE);
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) XTR_RETURN(table.rc());
  rc = atxStart(pair, localIdentity(t), t->Rmid, 0);
  if (!holdsTable(ctx)) table.forget();
  rc = zutWorse(rc, table.release(rc));
  if (rc == 0) XTR_RETURN(0);
  if ((rc >> 24) == 0x10) {
    record(fn05::atmSyncPointCheck, 1, rc);
    XTR_RETURN(0);
  }
  record(fn05::atmSyncPointCheck, 2, rc);
  XTR_RETURN(stopCode(rc) ? rc : lrcE_SYNCPOINT_NOT_AVAILABLE);
}

XCS_API xcsRC atmMarkForRollback(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmMarkForRollback);
  atmpThreadData* t = atmThreadData(ctx);
  const SessionData* s = atmSessionData();
  xcsRC rc = 0;
  if (s == nullptr || s->Started == 0 || t->Initialised == 0) {
    record(fn05::atmMarkForRollback, 0, arcE_NOT_STARTED);
    rc = arcE_NOT_STARTED;
  } else if (!xaOpen(t)) {
    rc = arcE_XAER_PROTO;
  }
  if (!hasCurrent(t) || tran(t->CurrentTran) == nullptr) {
    record(fn05::atmMarkForRollback, 1, arcE_XAER_PROTO, t->Flags);
    XTR_RETURN(arcE_XAER_PROTO);
  }
  ATXN* r = tran(t->CurrentTran);
  r->State |= atxnMARKED_ROLLBACK;
  XTR_PARMS("atmMarkForRollback TCB %d:%d", r->Number.High, r->Number.Low);
  XTR_RETURN(rc);
}

XCS_API xcsRC atmGetTranDetails(KernelCallerContext* ctx, HSHMEMB* out) {
  XTR_FUNCTION(fn05::atmGetTranDetails);
  const atmpThreadData* t = atmThreadData(ctx);
  if (!xaOpen(t) || !hasCurrent(t)) {
    record(fn05::atmGetTranDetails, 0, lrcE_SYNCPOINT_NOT_AVAILABLE, t->XAWord, t->Flags);
    XTR_RETURN(lrcE_SYNCPOINT_NOT_AVAILABLE);
  }
  *out = t->CurrentTran;
  const ATXN* r = tran(*out);
  if (stateOf(r) == atxnPREPARED) XTR_RETURN(lrcE_SYNCPOINT_NOT_AVAILABLE);
  if ((r->State & atxnHARDENED) == 0) XTR_RETURN(arcW_SOFT_TRANSACTION);
  XTR_RETURN(0);
}

XCS_API xcsRC atmHardenTransaction(KernelCallerContext* ctx, HSHMEMB h, LSN* first) {
  XTR_FUNCTION(fn05::atmHardenTransaction);
  const atmpThreadData* t = atmThreadData(ctx);
  if (!xaOpen(t)) {
    record(fn05::atmHardenTransaction, 0, lrcE_SYNCPOINT_NOT_AVAILABLE, t->XAWord);
    XTR_RETURN(lrcE_SYNCPOINT_NOT_AVAILABLE);
  }
  const HSHMEMB current = hasCurrent(t) ? t->CurrentTran : NULL_HSHMEMB;
  if (!xcsSameHSHMEMB(current, h) || xcsIsNullHSHMEMB(h)) {
    record(fn05::atmHardenTransaction, 1, lrcE_SYNCPOINT_NOT_AVAILABLE, t->Flags);
    XTR_RETURN(lrcE_SYNCPOINT_NOT_AVAILABLE);
  }
  ATXN* r = tran(h);
  if (r->State & atxnHARDENED) XTR_RETURN(0);
  xcsRC rc = atxHardenStart(atmPair(ctx), h);
  if (rc == arcI_XA_RBROLLBACK) rc = lrcE_BACKED_OUT;
  *first = r->FirstLSN;
  XTR_RETURN(rc);
}

XCS_API xcsRC atmResolveTransaction(KernelCallerContext* ctx, const void* entry, u32 action) {
  XTR_FUNCTION(fn05::atmResolveTransaction);
  atmpThreadData* t = atmThreadData(ctx);
  const ATMPair pair{ctx, t};
  const u8* e = static_cast<const u8*>(entry);
  u32 options = 0;
  if (e != nullptr) memcpy(&options, e + 4, sizeof options);
  if (e == nullptr || memcmp(e, "LIBR", 4) != 0 || (options & atmENQ_NUMBER) == 0)
    XTR_RETURN(arcE_BAD_PARAMETER);
  TranNum number{};
  memcpy(&number, e + ((options & atmENQ_NO_LENGTHS) ? 8 : 12), sizeof number);
  bool opened = false;
  xcsRC rc = 0;
  if (!xaOpen(t)) {
    rc = atxOpen(pair, "", t->Rmid);
    if (rc != 0) XTR_RETURN(rc);
    opened = true;
  }
  Held held(ctx);
  rc = held.Table.take();
  if (rc != 0) {
    record(fn05::atmResolveTransaction, 0, rc);
    rc = xecSTOP_ALL;
  }
  HSHMEMB h = NULL_HSHMEMB;
  if (rc == 0) {
    rc = attLookupTranNum(pair, &number, &h);
    if (rc == arcE_XAER_NOTA) rc = lrcE_S_TRAN_NOT_KNOWN;
  }
  if (rc == 0) rc = held.Data.take(h);
  if (rc == 0) {
    ATXN* r = tran(h);
    held.Kept = r->Tranid;
    if (stateOf(r) != atxnPREPARED) {
      rc = lrcE_S_TRAN_BAD_STATE;
    } else if (action == atmSP_COMMIT) {
      rc = held.unlockTable(0);
      if (rc == 0) rc = atxCommit(pair, h, t->Rmid, 0);
    } else if (action == atmSP_ROLLBACK) {
      rc = held.unlockTable(0);
      if (rc == 0) rc = atxRollback(pair, h, t->Rmid, 0, 1);
      if (rc == arcI_XA_RBTIMEOUT) rc = 0;
    } else {
      record(fn05::atmResolveTransaction, 1, arcE_BAD_PARAMETER, action, 0, "Action", &action,
             sizeof action);
      rc = arcE_BAD_PARAMETER;
    }
    // Resolved: nobody else will release it.
    held.Release = rc == 0 && (r->State & atxnENDED) != 0;
  }
  rc = held.finish(rc, fn05::atmResolveTransaction);
  if (opened) {
    const xcsRC closed = atxClose(pair, "", t->Rmid);
    if (closed != 0) record(fn05::atmResolveTransaction, 2, closed);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC atmQuerySyncFree(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmQuerySyncFree);
  const atmpThreadData* t = atmThreadData(ctx);
  const SessionData* s = atmSessionData();
  if (s != nullptr && s->Started != 0 && t->Initialised != 0 && xaOpen(t)) {
    if (hasCurrent(t)) XTR_RETURN(lrcE_UOW_NOT_AVAILABLE);
    if (ctx->ContextFlags & atmCTX_TRANSACTIONAL) XTR_RETURN(0);
  }
  XTR_RETURN(lrcE_SYNCPOINT_NOT_AVAILABLE);
}
