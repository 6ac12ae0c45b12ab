// A connection's associations with XA branches: the list of cells "ATAR"
// that says which branch the connection works on now (at most one active)
// and which it has suspended, and the XA rules that follow from it: start,
// join and resume only in the right states, end and suspend only of the
// current branch, prepare, commit and rollback only of a branch nobody is
// associated with, and at disconnect the end and rollback of whatever the
// connection still holds.  A connection's bound local unit of work is
// associated without a cell.
//
// The list belongs to one connection and only its thread touches it; each
// change is recorded in the connection's list anchor first and the anchor
// is repaired at the start of the next list operation.  A record's
// associated flag and rmid change under its data mutex, which the
// syncpoint caller holds.
#include "atmint.h"

using namespace atmi;

namespace {

ATAR* cellOf(const HQC& h) { return zslCell<ATAR>(h); }

bool bound(const ATXN* r) { return (r->State & atxnBOUND) != 0; }

// The connection's cell of the record's identity, or a null handle.
HQC findCell(atmpThreadData* t, const ATXN* r) {
  u32 end = 0;
  FNCLink link{};
  lcsFNCLinkFind(&t->Associations, lcsFIND_FIRST, &end, &link);
  while (end == 0) {
    const ATAR* a = cellOf(link);
    if (a != nullptr && sameIdentity(a->Tranid, r->Tranid)) return link;
    lcsFNCLinkFind(&t->Associations, lcsFIND_NEXT, &end, &link);
  }
  return NULL_HQC;
}

void setCurrent(atmpThreadData* t, const ATXN* r, const HQC& c) {
  t->CurrentTran = r->Self;
  t->CurrentAssociation = c;
  t->Flags = atmHAS_TRAN;
}

void clearCurrent(atmpThreadData* t) {
  t->Flags = 0;
  t->CurrentTran = NULL_HSHMEMB;
  t->CurrentAssociation = NULL_HQC;
}

bool isCurrent(const atmpThreadData* t, const ATXN* r) {
  return (t->Flags & atmHAS_TRAN) && xcsSameHSHMEMB(t->CurrentTran, r->Self);
}

// The rmid of a found association must be the caller's: anything else
// means the shared state is not what this connection left.
xcsRC checkRmid(fn05::Row fn, u32 probe, const ATXN* r, u32 rmid) {
  if (r->Rmid == rmid) return 0;
  record(fn, probe, xecSTOP_ALL, r->Rmid, rmid, "TCB", r, sizeof *r);
  return xecSTOP_ALL;
}

xcsRC protocol(fn05::Row fn, u32 probe, const ATXN* r) {
  record(fn, probe, arcE_XAER_PROTO, r->Number.High, r->Number.Low, "TCB", r, sizeof *r);
  return arcE_XAER_PROTO;
}

}  // namespace

XCS_API xcsRC atxAssociationAdd(ATMPair pair, ATXN* r, u32 rmid) {
  XTR_FUNCTION(fn05::atxAssociationAdd);
  atmpThreadData* t = pair.Thread;
  if (bound(r)) {
    t->Flags = atmHAS_TRAN;
    t->AssociationCount = 1;
    t->CurrentTran = r->Self;
    XTR_RETURN(0);
  }
  if (t->AssociationCount != 0) {
    if (t->Flags & atmHAS_TRAN) XTR_RETURN(protocol(fn05::atxAssociationAdd, 0, r));
    lcsFNCLinkRecover(&t->AssociationAnchor);
    if (!xcsIsNullHQC(findCell(t, r))) XTR_RETURN(protocol(fn05::atxAssociationAdd, 1, r));
  }
  HQC c = t->SpareAssociation;
  if (!xcsIsNullHQC(c)) {
    t->SpareAssociation = NULL_HQC;
  } else {
    const xcsRC rc = xcsAllocateQuickCell(atmSessionData()->AssociationCells, &c);
    if (rc != 0) XTR_RETURN(mappedStorage(rc, fn05::atxAssociationAdd, 2));
  }
  ATAR* a = cellOf(c);
  memcpy(a->EyeCatcher, "ATAR", 4);
  a->State = atarIDLE;
  t->AssociationCount += 1;
  lcsFNCLinkAdd(&t->AssociationAnchor, &t->Associations, &c, lcsADD_LAST, nullptr);
  lcsFNCLinkComplete(&t->AssociationAnchor);
  a->Tranid = r->Tranid;
  a->State = atarACTIVE;
  r->Rmid = rmid;
  r->State |= atxnASSOCIATED;
  setCurrent(t, r, c);
  XTR_RETURN(0);
}

XCS_API xcsRC atxAssociationRemove(ATMPair pair, ATXN* r, u32 rmid) {
  XTR_FUNCTION(fn05::atxAssociationRemove);
  atmpThreadData* t = pair.Thread;
  if (bound(r)) {
    clearCurrent(t);
    t->AssociationCount = 0;
    XTR_RETURN(0);
  }
  lcsFNCLinkRecover(&t->AssociationAnchor);
  // Only the connection's own current association is cleared: ending a
  // suspended branch leaves an active one of another branch alone.
  if (isCurrent(t, r)) clearCurrent(t);
  const HQC c = findCell(t, r);
  if (xcsIsNullHQC(c)) {
    XTR_PARMS("Protocol Error for RMID %d", rmid);
    XTR_RETURN(arcE_XAER_PROTO);
  }
  const xcsRC rc = checkRmid(fn05::atxAssociationRemove, 1, r, rmid);
  if (rc != 0) XTR_RETURN(rc);
  r->State &= ~atxnASSOCIATED;
  ATAR* a = cellOf(c);
  a->State = atarIDLE;
  lcsFNCLinkRemove(&t->AssociationAnchor, &t->Associations, &c, lcsANCHOR_PUT_BACK);
  lcsFNCLinkComplete(&t->AssociationAnchor);
  t->AssociationCount -= 1;
  if (xcsIsNullHQC(t->SpareAssociation)) {
    t->SpareAssociation = c;
  } else {
    xcsFreeQuickCell(atmSessionData()->AssociationCells, c);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC atxAssociationSuspend(ATMPair pair, ATXN* r, u32 rmid) {
  XTR_FUNCTION(fn05::atxAssociationSuspend);
  atmpThreadData* t = pair.Thread;
  lcsFNCLinkRecover(&t->AssociationAnchor);
  if (!isCurrent(t, r) || xcsIsNullHQC(t->CurrentAssociation))
    XTR_RETURN(protocol(fn05::atxAssociationSuspend, 0, r));
  const xcsRC rc = checkRmid(fn05::atxAssociationSuspend, 1, r, rmid);
  if (rc != 0) XTR_RETURN(rc);
  cellOf(t->CurrentAssociation)->State = atarSUSPENDED;
  clearCurrent(t);
  XTR_RETURN(0);
}

XCS_API xcsRC atxAssociationResume(ATMPair pair, ATXN* r, u32 rmid) {
  XTR_FUNCTION(fn05::atxAssociationResume);
  atmpThreadData* t = pair.Thread;
  lcsFNCLinkRecover(&t->AssociationAnchor);
  if (t->Flags & atmHAS_TRAN) XTR_RETURN(protocol(fn05::atxAssociationResume, 0, r));
  const HQC c = findCell(t, r);
  if (xcsIsNullHQC(c)) XTR_RETURN(protocol(fn05::atxAssociationResume, 1, r));
  const xcsRC rc = checkRmid(fn05::atxAssociationResume, 2, r, rmid);
  if (rc != 0) XTR_RETURN(rc);
  ATAR* a = cellOf(c);
  a->State = atarIDLE;
  setCurrent(t, r, c);
  a->State = atarACTIVE;
  XTR_RETURN(0);
}

XCS_API xcsRC atxAssociationCheckIdle(ATMPair, ATXN* r, u32 tolerate) {
  XTR_FUNCTION(fn05::atxAssociationCheckIdle);
  if ((r->State & atxnASSOCIATED) == 0) XTR_RETURN(0);
  if (tolerate != 0) XTR_RETURN(lrcE_S_STILL_ACTIVE);
  XTR_RETURN(protocol(fn05::atxAssociationCheckIdle, 0, r));
}

XCS_API xcsRC atxAssociationCheckActive(ATMPair pair) {
  XTR_FUNCTION(fn05::atxAssociationCheckActive);
  XTR_RETURN(pair.Thread->AssociationCount != 0 ? arcE_XAER_PROTO : 0);
}

XCS_API xcsRC atxAssociationRemoveAll(ATMPair pair, u32 rmid) {
  XTR_FUNCTION(fn05::atxAssociationRemoveAll);
  atmpThreadData* t = pair.Thread;
  KernelCallerContext* ctx = pair.Ctx;
  if (t->Flags & atmHAS_TRAN) {
    const ATXN* r = tran(t->CurrentTran);
    if (r != nullptr && bound(r) && (r->State & atxnSTATE_MASK) == atxnACTIVE)
      XTR_RETURN(atmSyncPoint(ctx, nullptr, atmRMID_OWN, 0, atmSP_ROLLBACK));
  }
  lcsFNCLinkRecover(&t->AssociationAnchor);
  const bool keepPrepared = (ctx->ContextFlags & atmCTX_KEEP_PREPARED) != 0;
  xcsRC rc = 0;
  // Every pass ends the first cell's association (which takes the cell off
  // the list) or stops.
  while (rc == 0 && t->AssociationCount != 0) {
    u32 end = 0;
    FNCLink link{};
    lcsFNCLinkFind(&t->Associations, lcsFIND_FIRST, &end, &link);
    if (end != 0) break;
    const XTranid id = cellOf(link)->Tranid;
    xcsGuard<atmTableLock> table(ctx);
    if (table.rc() != 0) {
      record(fn05::atxAssociationRemoveAll, 0, table.rc());
      rc = xecSTOP_ALL;
      break;
    }
    HSHMEMB h = NULL_HSHMEMB;
    rc = attLookupTransaction(pair, &id, &h);
    xcsGuard<atmDataLock> data(xcsTAKE_LATER, ctx);
    if (rc == 0) rc = data.take(h);
    rc = table.release(rc);
    if (rc != 0) {
      // The walk stops; a data mutex taken goes back first.
      rc = zutWorse(rc, data.release());
      break;
    }
    ATXN* r = tran(h);
    // A prepared branch that the connection keeps stays committable: only
    // its association ends.
    const bool keep = keepPrepared && (r->State & atxnSTATE_MASK) == atxnPREPARED;
    if (!keep) r->State |= atxnROLLBACK_ONLY;
    rc = atxEnd(pair, h, rmid, atmTMFAIL);
    if (rc == arcI_XA_RBTIMEOUT) rc = 0;
    bool ended = false;
    if (rc == 0 && !keep) {
      rc = atxRollback(pair, h, rmid, 0, 1);
      if (rc == arcI_XA_RBTIMEOUT) rc = 0;
      ended = rc == 0 && (r->State & atxnENDED) != 0;
    }
    if (rc != 0) {
      record(fn05::atxAssociationRemoveAll, 4, rc, r->Number.High, r->Number.Low, "TCB", r,
             sizeof *r);
      rc = xecSTOP_ALL;
    }
    rc = zutWorse(rc, data.release());
    // A rolled-back branch has no coordinator left to release it.
    if (rc == 0 && ended) rc = attReleaseEnded(pair, &id);
  }
  XTR_RETURN(rc);
}
