// XA transaction manager: global units of work.  Begin enlists the queue
// manager's own branch (participant 0) and the outside resource managers
// the application names; syncpoint commits or backs out; commit is
// two-phase (prepare from the highest rmid down to the queue manager's
// branch, the forced prepared record as the commit point, then commit),
// or one-phase when no outside participant is left after the prepare
// votes; rollback, pending and heuristic outcomes are judged per XA result
// and reported (KTL7605 to KTL7609).  A unit of work whose connection ends
// without syncpoint is abandoned: only the queue manager's branch is
// rolled back here, the outside branches roll back with their connection.
//
// A participant that could not complete a decided outcome (XA_RETRY or
// XAER_RMFAIL on a prepared branch) leaves the transaction pending on the
// in-doubt list and marks its resource manager's entry with flag 0x08: the
// next begin on a thread where that resource manager is open re-drives the
// in-doubt list (ktltmxrc).
//
// Everything here runs on the connection's own thread; its current TXTB is
// private to it until it goes on the in-doubt list.
#include <cstring>

#include "tmx.h"
#include "xcs.h"
#include "xcsfault.h"
#include "zutrc.h"

namespace {

TMTA* anchorOf(KernelCallerContext* connection) { return tmiThreadAnchor(connection); }
TXTB* currentOf(KernelCallerContext* connection) {
  TMTA* t = anchorOf(connection);
  return t != nullptr ? t->Current : nullptr;
}
const TMAB* tmAnchor() { return tmxpProcess.Anchor; }

bool isRollback(int xa) { return xa >= tmsXA_RBBASE && xa <= tmsXA_RBEND; }
bool isHeuristic(int xa) { return xa >= tmsXA_HEURMIX && xa <= tmsXA_HEURHAZ; }

// The RM slot is open on this thread; otherwise the call is taken as
// XAER_RMFAIL without being made.
bool isOpen(KernelCallerContext* connection, u32 rmid) {
  const TMTASlot* s = tmiSlot(connection, rmid);
  return s != nullptr && (s->Flags & tmtaOPEN) != 0;
}

// XAER_RMFAIL from an open slot: the slot stops counting as open, and the
// resource manager is reported unavailable (once).
void lostResourceManager(KernelCallerContext* connection, u32 rmid, bool wasOpen, u32 call) {
  if (!wasOpen) return;
  if (TMTASlot* s = tmiSlot(connection, rmid)) s->Flags &= ~tmtaOPEN;
  tmiProcessUnavailableRM(connection, rmid, call);
}

// A prepared participant whose outcome could not be completed: the
// transaction waits for that resource manager.
void pending(TXTB* t, u32 rmid, xcsRC* result) {
  t->Flags |= txtbOUTCOME_PENDING;
  if (TRME* e = tmiEntry(rmid)) tmiSetEntryFlag(e, trmeRETRY_COMMIT);
  if (*result == 0) *result = lrcW_OUTCOME_PENDING;
}

void unexpected(TXTB* t, xcsRC* result) {
  t->Flags |= txtbRM_ERROR;
  if (*result != lrcE_OUTCOME_MIXED) *result = trcE_UNEXPECTED_RM_ERROR;
}

void traceTransaction(fn21::Row function, const TXTB* t) {
  if (t != nullptr && xtrTestDATA(fn21::component) != 0) xtr_data(function, t, static_cast<u16>(tmAnchor()->CellSize));
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

void tmiXidText(const TXTB* transaction, char (&text)[tmxXID_TEXT_SIZE]) {
  text[0] = '\0';
  if (transaction == nullptr) return;
  const XID& x = transaction->Xid;
  i32 n = 12 + x.gtrid_length + x.bqual_length;
  if (x.gtrid_length < 0 || x.bqual_length < 0 || n > static_cast<i32>(sizeof x)) n = 12;
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto* bytes = reinterpret_cast<const unsigned char*>(&x);
  for (i32 i = 0; i < n; ++i) {
    text[2 * i] = kHex[bytes[i] >> 4];
    text[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  text[2 * n] = '\0';
}

void tmiUnexpectedResult(KernelCallerContext* connection, int xaResult, u32 rmid, u32 call,
                         fn21::Row function, u32 probe) {
  const TRME* e = tmiEntry(rmid);
  char xid[tmxXID_TEXT_SIZE];
  tmiXidText(currentOf(connection), xid);
  xcsDisplayMessageForSubpool(connection->Subpool, trcE_UNEXPECTED_RM_ERROR,
                              xcsMakeInserts(static_cast<u32>(xaResult), rmid,
                                             e != nullptr ? e->Name : "", tmiCallName(call), xid),
                              xcsDEST_LOG_16);
  tmiRecordState(connection, function, probe, trcE_UNEXPECTED_RM_ERROR,
                 xcsMakeInserts(static_cast<u32>(xaResult), rmid));
}

// ---------------------------------------------------------------------------
// Begin
// ---------------------------------------------------------------------------

XCS_API xcsRC tmiBeginInitialise(KernelCallerContext* connection, u32 count, const u32* rmids,
                                 u32 openFlags) {
  XTR_FUNCTION(fn21::tmiBeginInitialise);
  TMTA* t = anchorOf(connection);
  if (t == nullptr || tmAnchor() == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  bool retry = false;
  for (u32 i = 0; i < count; ++i) {
    if (rmids[i] < 1 || rmids[i] > tmAnchor()->HighestRmid) {
      tmiRecord(fn21::tmiBeginInitialise, 1, xecF_E_INVALID_PARAMETER_VALUE,
                xcsMakeInserts(i, rmids[i]), "Open RMs", rmids, count * 4);
      XTR_RETURN(lrcE_UNEXPECTED_ERROR);
    }
    if ((tmiEntry(rmids[i])->Flags & trmeRETRY_COMMIT) != 0) retry = true;
  }
  if (t->Current != nullptr) XTR_RETURN(lrcE_UOW_IN_PROGRESS);
  for (u32 i = 0; i < t->SlotCount; ++i) {
    // A resource manager registered for work of its own.
    if ((t->Slots[i].Flags & tmtaREGISTERED) != 0) XTR_RETURN(lrcE_UOW_IN_PROGRESS);
  }
  xcsRC rc = tmiOpenResourceMgr(connection, 0, openFlags);
  if (rc != lrcE_UOW_IN_PROGRESS) rc = tmiPassThrough(rc, fn21::tmiBeginInitialise, 2);
  if (rc == 0 && retry) tmiRetryCommits(connection);
  XTR_RETURN(rc);
}

XCS_API xcsRC tmxBeginTransaction(KernelCallerContext* connection, u32 count, const u32* rmids,
                                  XID* xid, u32* joinedCount, u32* joinedRmids, u32 openFlags) {
  XTR_FUNCTION(fn21::tmxBeginTransaction);
  *joinedCount = 0;
  xcsRC rc = tmiBeginInitialise(connection, count, rmids, openFlags);
  if (rc != 0) XTR_RETURN(rc);
  TMTA* t = anchorOf(connection);
  rc = tmiCreateTransaction(connection, &t->Current);
  if (rc == 0) {
    rc = tmiDAPXAStart(connection, &t->Current->Tranid, 0, static_cast<i32>(tmsTMNOFLAGS));
    if (rc != 0) tmiDestroyTransaction(connection, &t->Current, 0);
  }
  if (rc != 0) {
    // No unit of work: the queue manager's branch is not left open for it.
    t->Current = nullptr;
    tmiCloseResourceMgr(connection, 0, 0);
    XTR_RETURN(rc);
  }
  TXTB* tx = t->Current;
  tx->State = txtbACTIVE;
  *xid = tx->Xid;
  for (u32 i = 0; i < count; ++i) {
    const u32 rmid = rmids[i];
    // Dynamic registration: the resource manager joins through ax_reg.
    if ((tmiEntry(rmid)->Flags & trmeDYNAMIC) != 0) continue;
    if (!isOpen(connection, rmid) && tmiOpenResourceMgr(connection, rmid, openFlags) != 0) {
      rc = lrcW_PARTICIPANT_NOT_AVAILABLE;
      continue;
    }
    tx->Participants[rmid].State = txprINVOLVED;
    joinedRmids[(*joinedCount)++] = rmid;
  }
  if (rc == 0) {
    if (tmAnchor()->ConfiguredCount == 0) {
      rc = lrcW_NO_EXTERNAL_PARTICIPANTS;
    } else if (count != tmAnchor()->ConfiguredCount || *joinedCount != tmAnchor()->StaticCount) {
      rc = lrcW_PARTICIPANT_NOT_AVAILABLE;
    }
  }
  traceTransaction(fn21::tmxBeginTransaction, tx);
  XTR_RETURN(rc);
}

XCS_API xcsRC tmxRemoveParticipants(KernelCallerContext* connection, u32 count, const u32* rmids) {
  XTR_FUNCTION(fn21::tmxRemoveParticipants);
  TXTB* tx = currentOf(connection);
  if (tx == nullptr) {
    tmiRecord(fn21::tmxRemoveParticipants, 1, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(count),
              "Remove RMs", rmids, count * 4);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  for (u32 i = 0; i < count; ++i) {
    if (rmids[i] < 1 || rmids[i] > tmAnchor()->HighestRmid) {
      tmiRecordDumps(fn21::tmxRemoveParticipants, 2, xecF_E_INVALID_PARAMETER_VALUE,
                     xcsMakeInserts(i, rmids[i]),
                     {{"Remove RMs", rmids, count * 4}, {"Transaction Block", tx, tmAnchor()->CellSize}});
      tmxAbandonTransaction(connection);
      XTR_RETURN(lrcE_UNEXPECTED_ERROR);
    }
    tx->Participants[rmids[i]].State = txprNOT_INVOLVED;
  }
  XTR_RETURN(0u);
}

// ---------------------------------------------------------------------------
// Syncpoint
// ---------------------------------------------------------------------------

XCS_API xcsRC tmxSyncPoint(KernelCallerContext* connection, i32 action) {
  XTR_FUNCTION(fn21::tmxSyncPoint);
  TMTA* t = anchorOf(connection);
  TXTB* tx = t != nullptr ? t->Current : nullptr;
  if (tx == nullptr) {
    tmiRecord(fn21::tmxSyncPoint, 1, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(1),
              "TM Thread Anchor", t, t != nullptr ? t->Length : 0);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  if (action != tmxACTION_COMMIT && action != tmxACTION_BACKOUT) {
    tmiRecord(fn21::tmxSyncPoint, 2, xecF_E_INVALID_PARAMETER_VALUE,
              xcsMakeInserts(2, static_cast<u32>(action)), "Transaction", tx, tmAnchor()->CellSize);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  traceTransaction(fn21::tmxSyncPoint, tx);
  xcsRC rc = tmiDAPXAEnd(connection, &tx->Tranid, 0,
                         static_cast<i32>(action == tmxACTION_COMMIT ? tmsTMSUCCESS : tmsTMFAIL));
  bool rollbackOnly = false;
  if (rc == trcW_ROLLBACK_TRANSACTION) {
    rollbackOnly = true;
    rc = 0;
  }
  // The branch could not be ended: the unit of work stays as it is.
  if (rc != 0) XTR_RETURN(tmiPassThrough(rc, fn21::tmxSyncPoint, 3));
  if (action == tmxACTION_BACKOUT || rollbackOnly) {
    rc = tmiRollbackTransaction(connection);
    // A heuristic outcome of a backout is reported and forgotten as one of
    // a commit is.
    if (rc == lrcE_OUTCOME_MIXED || (tx->Flags & txtbMIXED) != 0) {
      rc = zutWorse(rc, tmiProcessMixedOutcome(connection, rc == lrcE_OUTCOME_MIXED ? 1 : 0));
    }
    if (rc == 0 && action == tmxACTION_COMMIT) rc = lrcW_BACKED_OUT;
  } else {
    rc = tmiCommitTransaction(connection);
  }
  if ((tx->Flags & (txtbOUTCOME_PENDING | txtbRM_ERROR)) == 0) {
    rc = zutWorse(rc, tmiDestroyTransaction(connection, &t->Current, tx->State == txtbPREPARED));
  } else if (tmiLockIndoubtMutex() == 0) {
    tmiAddToIndoubtList(tx);
    tmiUnlockIndoubtMutex();
  }
  t->Current = nullptr;
  const xcsRC closed = tmiCloseResourceMgr(connection, 0, 0);
  if (closed != 0) {
    tmiRecord(fn21::tmxSyncPoint, 4, xecF_E_UNEXPECTED_RC, xcsMakeInserts(closed), nullptr,
              nullptr, 0);
  }
  if (rc == trcE_UNEXPECTED_RM_ERROR) rc = lrcE_UNEXPECTED_ERROR;
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiCommitTransaction(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiCommitTransaction);
  TXTB* tx = currentOf(connection);
  xcsRC rc = 0;
  if (tx->State == txtbACTIVE) rc = tmiPerformPrepare(connection);
  if (tx->State == txtbPREPARED || rc == trcI_ONE_PHASE_COMMIT) {
    // The commit is decided: from here on the outcome is commit.
    if (tx->State == txtbPREPARED) XCS_FAULT("tmx.commit.decided");
    rc = tmiPerformCommit(connection);
  } else {
    const xcsRC prepared = rc == trcW_ROLLBACK_TRANSACTION ? 0 : rc;
    xcsRC rolled = tmiRollbackTransaction(connection);
    if (rolled == 0) rolled = lrcW_BACKED_OUT;
    rc = zutWorse(prepared, rolled);
  }
  if (rc == lrcE_OUTCOME_MIXED || (tx->Flags & txtbMIXED) != 0) {
    rc = zutWorse(rc, tmiProcessMixedOutcome(connection, rc == lrcE_OUTCOME_MIXED ? 1 : 0));
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiPerformPrepare(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiPerformPrepare);
  TXTB* tx = currentOf(connection);
  bool onePhase = true;  // every record passed so far is not (or no longer) involved
  xcsRC rc = 0;
  for (u32 i = tx->ParticipantCount; i-- > 0 && rc == 0;) {
    TXPR& p = tx->Participants[i];
    if (p.State == txprINVOLVED) {
      if (i == 0 && onePhase) {
        tx->Flags |= txtbONE_PHASE;
        XTR_RETURN(trcI_ONE_PHASE_COMMIT);
      }
      const bool open = isOpen(connection, i);
      const int xa = open ? tmiXAPrepare(connection, &tx->Xid, i, static_cast<i32>(tmsTMNOFLAGS))
                          : tmsXAER_RMFAIL;
      if (xa == tmsXA_OK) {
        p.State = txprPREPARED;
      } else if (xa == tmsXA_RDONLY) {
        p.State = txprNOT_INVOLVED;
      } else if (isRollback(xa)) {
        p.State = txprROLLED_BACK;
        rc = trcW_ROLLBACK_TRANSACTION;
      } else if (xa == tmsXAER_RMFAIL) {
        lostResourceManager(connection, i, open, tmxCALL_PREPARE);
        rc = trcW_ROLLBACK_TRANSACTION;
      } else {
        tmiUnexpectedResult(connection, xa, i, tmxCALL_PREPARE, fn21::tmiPerformPrepare, 1);
        rc = trcE_UNEXPECTED_RM_ERROR;
      }
    }
    onePhase = onePhase && p.State == txprNOT_INVOLVED;
  }
  if (rc == 0) {
    XCS_FAULT("tmx.prepare.voted");
    rc = tmiLogPrepared(connection, tx, 1);
    if (rc == 0) {
      tx->State = txtbPREPARED;  // the commit decision
      XTR_RETURN(0u);
    }
  }
  tx->State = txtbROLLBACK;
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiPerformCommit(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiPerformCommit);
  TXTB* tx = currentOf(connection);
  const bool onePhase = (tx->Flags & txtbONE_PHASE) != 0;
  const i32 flags = static_cast<i32>(onePhase ? tmsTMONEPHASE : tmsTMNOFLAGS);
  xcsRC rc = 0;
  for (u32 i = tx->ParticipantCount; i-- > 0;) {
    TXPR& p = tx->Participants[i];
    if (onePhase ? i != 0 : p.State != txprPREPARED) continue;
    const bool open = isOpen(connection, i);
    const int xa = open ? tmiXACommit(connection, &tx->Xid, i, flags) : tmsXAER_RMFAIL;
    if (xa == tmsXA_OK) {
      p.State = txprCOMMITTED;
    } else if (xa == tmsXA_RETRY || xa == tmsXAER_RMFAIL) {
      if (xa == tmsXAER_RMFAIL) lostResourceManager(connection, i, open, tmxCALL_COMMIT);
      pending(tx, i, &rc);  // stays prepared: the commit is retried
    } else if (isHeuristic(xa)) {
      p.State = txprHEURISTIC;
      p.HeuristicCode = xa;
      if (xa == tmsXA_HEURCOM) {
        tmiForgetOutcome(connection, i);  // committed, as decided
        p.State = txprCOMMITTED;
      } else {
        rc = lrcE_OUTCOME_MIXED;
        tx->Flags |= txtbMIXED;
      }
    } else if (isRollback(xa) && onePhase) {
      p.State = txprROLLED_BACK;  // the branch rolled back instead
      rc = lrcW_BACKED_OUT;
    } else {
      tmiUnexpectedResult(connection, xa, i, tmxCALL_COMMIT, fn21::tmiPerformCommit, 1);
      const TMTASlot* s = tmiSlot(connection, i);
      const bool oracle = s != nullptr && (s->Flags & tmtaORACLE) != 0;
      if ((xa == tmsXAER_RMERR && oracle) || (xa != tmsXAER_RMERR && !isRollback(xa))) {
        unexpected(tx, &rc);
      } else {
        // That branch rolled back while the others committed.
        p.State = txprROLLED_BACK;
        rc = lrcE_OUTCOME_MIXED;
      }
    }
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiRollbackTransaction(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiRollbackTransaction);
  TXTB* tx = currentOf(connection);
  tx->State = txtbROLLBACK;
  xcsRC rc = 0;
  for (u32 i = tx->ParticipantCount; i-- > 0;) {
    TXPR& p = tx->Participants[i];
    if (p.State != txprINVOLVED && p.State != txprPREPARED) continue;
    const bool open = isOpen(connection, i);
    const int xa =
        open ? tmiXARollback(connection, &tx->Xid, i, static_cast<i32>(tmsTMNOFLAGS)) : tmsXAER_RMFAIL;
    if (xa == tmsXA_OK || isRollback(xa)) {
      p.State = txprROLLED_BACK;
    } else if (isHeuristic(xa)) {
      p.State = txprHEURISTIC;
      p.HeuristicCode = xa;
      if (xa == tmsXA_HEURRB) {
        tmiForgetOutcome(connection, i);  // rolled back, as decided
        p.State = txprROLLED_BACK;
      } else {
        rc = lrcE_OUTCOME_MIXED;
        tx->Flags |= txtbMIXED;
      }
    } else if (xa == tmsXAER_RMFAIL || xa == tmsXAER_RMERR) {
      if (xa == tmsXAER_RMFAIL) lostResourceManager(connection, i, open, tmxCALL_ROLLBACK);
      if (p.State == txprPREPARED) {
        pending(tx, i, &rc);
      } else {
        p.State = txprROLLED_BACK;  // an unprepared branch rolls back by itself
      }
    } else {
      tmiUnexpectedResult(connection, xa, i, tmxCALL_ROLLBACK, fn21::tmiRollbackTransaction, 1);
      unexpected(tx, &rc);
    }
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiForgetOutcome(KernelCallerContext* connection, u32 rmid) {
  XTR_FUNCTION(fn21::tmiForgetOutcome);
  TXTB* tx = currentOf(connection);
  TXPR& p = tx->Participants[rmid];
  const bool open = isOpen(connection, rmid);
  const int xa = open ? tmiXAForget(connection, &tx->Xid, rmid, static_cast<i32>(tmsTMNOFLAGS))
                      : tmsXAER_RMFAIL;
  if (xa == tmsXA_OK) {
    if (p.HeuristicCode == tmsXA_HEURRB) {
      p.State = txprROLLED_BACK;
    } else if (p.HeuristicCode == tmsXA_HEURCOM) {
      p.State = txprCOMMITTED;
    } else {
      // Mixed or hazard: recorded as the opposite of the decision.
      p.State = tx->State == txtbPREPARED ? txprROLLED_BACK : txprCOMMITTED;
    }
    XTR_RETURN(0u);
  }
  if (xa == tmsXAER_RMFAIL) {
    tx->Flags |= txtbOUTCOME_PENDING;
    lostResourceManager(connection, rmid, open, tmxCALL_FORGET);
    XTR_RETURN(0u);
  }
  if (tx->State == txtbPREPARED) tx->Flags |= txtbRM_ERROR;
  tmiUnexpectedResult(connection, xa, rmid, tmxCALL_FORGET, fn21::tmiForgetOutcome, 1);
  XTR_RETURN(trcE_UNEXPECTED_RM_ERROR);
}

XCS_API xcsRC tmiProcessMixedOutcome(KernelCallerContext* connection, u32 mixed) {
  XTR_FUNCTION(fn21::tmiProcessMixedOutcome);
  TXTB* tx = currentOf(connection);
  const bool committed = tx->State == txtbPREPARED;
  if (mixed != 0) {
    char xid[tmxXID_TEXT_SIZE];
    tmiXidText(tx, xid);
    xcsDisplayMessageForSubpool(
        connection->Subpool, committed ? trcE_MSG_COMMIT_MIXED_TRAN : trcE_MSG_ROLLBACK_MIXED_TRAN,
        xcsMakeInserts(0, 0, xid), xcsDEST_LOG_16);
    for (u32 i = tx->ParticipantCount; i-- > 0;) {
      const TXPR& p = tx->Participants[i];
      if (p.State != txprHEURISTIC) continue;
      const TRME* e = tmiEntry(i);
      xcsDisplayMessageForSubpool(
          connection->Subpool, committed ? trcE_MSG_COMMIT_MIXED_RM : trcE_MSG_ROLLBACK_MIXED_RM,
          xcsMakeInserts(static_cast<u32>(p.HeuristicCode), 0, xid, e != nullptr ? e->Name : ""),
          xcsDEST_LOG_16);
    }
  }
  xcsRC rc = 0;
  if ((tx->Flags & (txtbOUTCOME_PENDING | txtbRM_ERROR)) == 0) {
    for (u32 i = tx->ParticipantCount; i-- > 0;) {
      if (tx->Participants[i].State == txprHEURISTIC) rc = zutWorse(rc, tmiForgetOutcome(connection, i));
    }
  }
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Abandonment
// ---------------------------------------------------------------------------

XCS_API xcsRC tmxAbandonTransaction(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmxAbandonTransaction);
  TMTA* t = anchorOf(connection);
  TXTB* tx = t != nullptr ? t->Current : nullptr;
  xcsRC rc = 0;
  if (tx == nullptr) {
    tmiRecord(fn21::tmxAbandonTransaction, 1, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(1),
              "TM Thread Anchor", t, t != nullptr ? t->Length : 0);
    rc = lrcE_UNEXPECTED_ERROR;
  } else {
    if (tx->Participants[0].State == txprINVOLVED) {
      rc = tmiDAPXAEnd(connection, &tx->Tranid, 0, static_cast<i32>(tmsTMFAIL));
      if (rc == trcW_ROLLBACK_TRANSACTION) rc = 0;
      rc = tmiPassThrough(rc, fn21::tmxAbandonTransaction, 2);
      if (rc == 0) {
        // Only the queue manager's branch: the outside branches are rolled
        // back by their resource managers with the application's
        // connection.
        const int xa = tmiXARollback(connection, &tx->Xid, 0, static_cast<i32>(tmsTMNOFLAGS));
        if (xa != tmsXA_OK && !isRollback(xa)) {
          tmiUnexpectedResult(connection, xa, 0, tmxCALL_ROLLBACK, fn21::tmxAbandonTransaction, 3);
          rc = lrcE_UNEXPECTED_ERROR;
        }
      }
    }
    rc = zutWorse(rc, tmiDestroyTransaction(connection, &t->Current, 0));
    t->Current = nullptr;
  }
  if (isOpen(connection, 0)) {
    const xcsRC closed = tmiCloseResourceMgr(connection, 0, 0);
    if (closed != 0) {
      tmiRecord(fn21::tmxAbandonTransaction, 4, xecF_E_UNEXPECTED_RC, xcsMakeInserts(closed),
                nullptr, nullptr, 0);
    }
  }
  XTR_RETURN(rc);
}
