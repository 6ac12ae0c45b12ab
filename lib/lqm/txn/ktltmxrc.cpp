// XA transaction manager: in-doubt global units of work.  Recovery asks a
// resource manager for its prepared branches (xa_recover, five at a time)
// and compares them with the in-doubt list: a branch of this queue
// manager that nothing here knows is rolled back (presumed abort; branches
// of other transaction managers are left alone), a prepared participant
// the resource manager no longer lists took the decided outcome (presumed
// completion); then every in-doubt transaction's outcome is driven again.
// Recovery runs at start-up over every resource manager and for one
// resource manager whenever it becomes available again.  The administrator
// re-drives the list, declares the outcome of a branch of a resource
// manager that is no longer configured, and lists the in-doubt
// transactions page by page.
//
// The in-doubt mutex is held for a whole resolution or the recovery of
// one resource manager, and the TM mutex only inside it.  A resolving
// thread borrows each transaction as its current one for the commit or
// rollback and gives it back.
#include <cstring>
#include <vector>

#include "tmx.h"
#include "xcs.h"
#include "zutrc.h"

namespace {

const TMAB* tmAnchor() { return tmxpProcess.Anchor; }

// Runs f with t as the connection's current transaction.
template <class F>
auto borrowing(KernelCallerContext* connection, TXTB* t, F&& f) {
  TMTA* a = tmiThreadAnchor(connection);
  TXTB* previous = a->Current;
  a->Current = t;
  auto result = f();
  a->Current = previous;
  return result;
}

bool complete(const TXTB* t) { return (t->Flags & (txtbOUTCOME_PENDING | txtbRM_ERROR)) == 0; }

// A complete transaction leaves the in-doubt list for good: every
// participant must have ended, then its forget record is written.
xcsRC retire(KernelCallerContext* connection, TXTB* t, fn21::Row function) {
  for (u32 i = 0; i < t->ParticipantCount; ++i) {
    const u32 s = t->Participants[i].State;
    if (s != txprNOT_INVOLVED && s != txprCOMMITTED && s != txprROLLED_BACK) {
      tmiRecord(function, 1, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(2, s),
                "Transaction Block", t, tmAnchor()->CellSize);
      return lrcE_UNEXPECTED_ERROR;
    }
  }
  tmiRemoveFromIndoubtList(t);
  return tmiDestroyTransaction(connection, &t, 1);
}

bool ours(const XID& x) {
  const char* name = labpSessionAnchor->QMgrNameString;
  const size_t n = strnlen(name, sizeof labpSessionAnchor->QMgrNameString - 1);
  // The gtrid is exactly the 8-byte tag and this queue manager's name: a
  // queue manager whose name merely begins with ours is another one.
  return x.formatID == tmxFORMAT_ID && x.gtrid_length == static_cast<i32>(8 + n) &&
         x.bqual_length == static_cast<i32>(tmxBQUAL_LENGTH) && memcmp(x.data + 8, name, n) == 0;
}

void message(KernelCallerContext* connection, xcsRC code, XMSA inserts) {
  xcsDisplayMessageForSubpool(connection->Subpool, code, inserts, xcsDEST_LOG_16);
}

}  // namespace

XCS_API xcsRC tmiRecoverAllResourceMgrs(KernelCallerContext* connection, u32 openFlags) {
  XTR_FUNCTION(fn21::tmiRecoverAllResourceMgrs);
  const TMTA* t = tmiThreadAnchor(connection);
  if (t == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  xcsRC worst = 0;
  for (u32 i = 0; i < t->SlotCount; ++i) {
    xcsRC rc = tmiOpenResourceMgr(connection, i, openFlags);
    if (rc == 0) {
      rc = tmiLockIndoubtMutex();
      if (rc == 0) {
        rc = tmiRecoverResourceMgr(connection, i);
        tmiUnlockIndoubtMutex();
      }
    }
    worst = zutWorse(worst, rc);
  }
  XTR_RETURN(zutWorse(worst, tmiCloseAllResourceMgrs(connection, 1)));
}

XCS_API xcsRC tmiRecoverResourceMgr(KernelCallerContext* connection, u32 rmid) {
  XTR_FUNCTION(fn21::tmiRecoverResourceMgr);
  tmiAssumeNotIndoubt(rmid);
  xcsRC rc = 0;
  i32 flags = static_cast<i32>(tmsTMSTARTRSCAN);  // TMENDRSCAN is never passed
  int count = 0;
  do {
    XID xids[tmxRECOVER_BATCH];
    const TMTASlot* s = tmiSlot(connection, rmid);
    const bool open = s != nullptr && (s->Flags & tmtaOPEN) != 0;
    count = open ? tmiXARecover(connection, xids, tmxRECOVER_BATCH, rmid, flags) : tmsXAER_RMFAIL;
    flags = static_cast<i32>(tmsTMNOFLAGS);
    if (count >= 0 && count <= static_cast<int>(tmxRECOVER_BATCH)) {
      for (int i = 0; i < count; ++i) {
        const xcsRC r = tmiProcessRecoveredXID(connection, rmid, &xids[i]);
        if (r != 0 && r != trcW_ALIEN_TRANSACTION && r != trcW_TRAN_IN_PROGRESS &&
            r != trcW_ROLLBACK_ASSUMED && r != lrcE_OUTCOME_MIXED) {
          rc = zutWorse(rc, r);
        }
      }
    } else if (count == tmsXAER_RMFAIL) {
      if (open) {
        tmiSlot(connection, rmid)->Flags &= ~tmtaOPEN;
        tmiProcessUnavailableRM(connection, rmid, tmxCALL_RECOVER);
      }
      rc = trcW_RM_NOT_AVAILABLE;
    } else {
      tmiUnexpectedResult(connection, count, rmid, tmxCALL_RECOVER, fn21::tmiRecoverResourceMgr, 1);
      rc = trcE_UNEXPECTED_RM_ERROR;
    }
  } while (count == static_cast<int>(tmxRECOVER_BATCH) && rc == 0);
  if (rc == 0) rc = tmiPresumeComplete(rmid);
  if (rc == 0) {
    rc = tmiResolveIndoubtList(connection);
    if (rc == zrc_CSPRC_INDOUBTS_REMAIN) rc = 0;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiAssumeNotIndoubt(u32 rmid) {
  XTR_FUNCTION(fn21::tmiAssumeNotIndoubt);
  for (TXTB* m = tmiFirstTransaction(true); m != nullptr; m = tmiNextTransaction(true, m)) {
    if (rmid < m->ParticipantCount) m->Participants[rmid].Flags &= ~txprRECOVERED;
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiProcessRecoveredXID(KernelCallerContext* connection, u32 rmid, const XID* xid) {
  XTR_FUNCTION(fn21::tmiProcessRecoveredXID);
  if (!ours(*xid)) XTR_RETURN(trcW_ALIEN_TRANSACTION);  // another transaction manager's
  TXTB* m = nullptr;
  xcsRC rc = tmiSearchIndoubtList(tmxKEY_XID, xid, &m);
  if (rc == 0) {
    TXPR& p = m->Participants[rmid];
    p.Flags |= txprRECOVERED;
    if (p.State != txprPREPARED) {
      // The resource manager holds a branch in doubt that we think ended:
      // the administrator decides.
      std::vector<TRME> table;
      for (u32 i = 0; i < tmAnchor()->EntryCount; ++i) table.push_back(tmiEntryForDump(tmiEntry(i)));
      tmiRecordDumps(fn21::tmiProcessRecoveredXID, 1, xecF_E_INVALID_PARAMETER_VALUE,
                     xcsMakeInserts(1, rmid),
                     {{"RM Config List", table.data(), static_cast<u32>(table.size() * sizeof(TRME))},
                      {"Transaction Block", m, tmAnchor()->CellSize}});
      m->Flags |= txtbRM_ERROR;
    }
    XTR_RETURN(0u);
  }
  if (rc != trcW_TRAN_NOT_FOUND) XTR_RETURN(tmiPassThrough(rc, fn21::tmiProcessRecoveredXID, 2));
  rc = tmiLockTMMutex();
  if (rc != 0) XTR_RETURN(tmiPassThrough(rc, fn21::tmiProcessRecoveredXID, 3));
  rc = tmiSearchTranList(xid, &m);
  tmiUnlockTMMutex();
  if (rc == 0) XTR_RETURN(trcW_TRAN_IN_PROGRESS);  // still running on some connection
  if (rc != trcW_TRAN_NOT_FOUND) XTR_RETURN(tmiPassThrough(rc, fn21::tmiProcessRecoveredXID, 4));
  // Presumed abort: no record of it here, so its commit was never decided.
  rc = tmiRecoveryRollback(connection, rmid, xid);
  XTR_RETURN(rc == 0 ? trcW_ROLLBACK_ASSUMED : rc);
}

XCS_API xcsRC tmiRecoveryRollback(KernelCallerContext* connection, u32 rmid, const XID* xid) {
  XTR_FUNCTION(fn21::tmiRecoveryRollback);
  // A block of its own for the one participant, never on a list or logged.
  TXTB* t = nullptr;
  xcsRC rc = tmiAllocateBranch(*xid, &t);
  if (rc != 0) XTR_RETURN(rc);
  t->Participants[rmid].State = txprPREPARED;
  t->State = txtbROLLBACK;
  rc = borrowing(connection, t, [&] {
    xcsRC r = tmiRollbackTransaction(connection);
    if (r == lrcE_OUTCOME_MIXED) tmiProcessMixedOutcome(connection, 1);
    return r;
  });
  tmiDeallocateTransaction(t);
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiPresumeComplete(u32 rmid) {
  XTR_FUNCTION(fn21::tmiPresumeComplete);
  xcsRC rc = 0;
  for (TXTB* m = tmiFirstTransaction(true); m != nullptr; m = tmiNextTransaction(true, m)) {
    if ((m->Flags & txtbRM_ERROR) != 0 || rmid >= m->ParticipantCount) continue;
    TXPR& p = m->Participants[rmid];
    if ((p.Flags & txprRECOVERED) != 0) continue;
    if (p.State == txprNOT_INVOLVED || p.State == txprCOMMITTED || p.State == txprROLLED_BACK) {
      continue;
    }
    // Not listed: the resource manager completed the branch as decided.
    if (p.State == txprPREPARED && m->State == txtbPREPARED) {
      p.State = txprCOMMITTED;
    } else if (p.State == txprPREPARED && m->State == txtbROLLBACK) {
      p.State = txprROLLED_BACK;
    } else {
      tmiRecord(fn21::tmiPresumeComplete, 1, xecF_E_INVALID_PARAMETER_VALUE,
                xcsMakeInserts(p.State, m->State), "Transaction Block", m, tmAnchor()->CellSize);
      rc = lrcE_UNEXPECTED_ERROR;
    }
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiResolveIndoubtList(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiResolveIndoubtList);
  xcsRC rc = 0;
  bool remain = false;
  TXTB* next = nullptr;
  for (TXTB* m = tmiFirstTransaction(true); m != nullptr; m = next) {
    next = tmiNextTransaction(true, m);
    if ((m->Flags & txtbRM_ERROR) != 0) {
      remain = true;  // waits for the administrator
      continue;
    }
    m->Flags &= ~txtbOUTCOME_PENDING;
    borrowing(connection, m, [&] { return tmiCommitTransaction(connection); });
    if (complete(m)) {
      const xcsRC r = retire(connection, m, fn21::tmiResolveIndoubtList);
      if (r == lrcE_UNEXPECTED_ERROR) remain = true;
      rc = zutWorse(rc, r);
    } else {
      remain = true;
    }
  }
  if (remain && (rc >> 24) < 0x10) rc = zrc_CSPRC_INDOUBTS_REMAIN;
  XTR_RETURN(rc);
}

XCS_API xcsRC tmxResolveXATransactions(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmxResolveXATransactions);
  xcsRC rc = tmiOpenAllResourceMgrs(connection, 0);
  if (rc == trcW_RM_NOT_AVAILABLE) rc = 0;
  if (rc == 0) {
    rc = tmiLockIndoubtMutex();
    if (rc == 0) {
      rc = tmiResolveIndoubtList(connection);
      tmiUnlockIndoubtMutex();
    }
  }
  tmiCloseAllResourceMgrs(connection, 0);
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiRetryCommits(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiRetryCommits);
  const TMTA* t = tmiThreadAnchor(connection);
  xcsRC rc = tmiLockIndoubtMutex();
  if (rc != 0) XTR_RETURN(rc);
  bool noted = false;
  for (u32 i = 0; i < t->SlotCount; ++i) {
    TRME* e = tmiEntry(i);
    if ((t->Slots[i].Flags & tmtaOPEN) != 0 && e != nullptr && tmiClearEntryFlag(e, trmeRETRY_COMMIT)) {
      noted = true;
    }
  }
  if (noted) {
    rc = tmiResolveIndoubtList(connection);
    if (rc == zrc_CSPRC_INDOUBTS_REMAIN) rc = 0;
  }
  tmiUnlockIndoubtMutex();
  XTR_RETURN(rc);
}

XCS_API xcsRC tmxDeliverOutcome(KernelCallerContext* connection, u32 tranHigh, u32 tranLow,
                                u32 rmid) {
  XTR_FUNCTION(fn21::tmxDeliverOutcome);
  const TRME* e = tmiEntry(rmid);
  if (e == nullptr) XTR_RETURN(lpiRC_RM_NOT_KNOWN);
  // A configured resource manager is resolved by recovery.
  if ((e->Flags & trmeCONFIGURED) != 0) XTR_RETURN(lpiRC_RM_BAD_STATE);
  const TMTA* t = tmiThreadAnchor(connection);
  if (t == nullptr || t->Current != nullptr) {
    tmiRecordState(connection, fn21::tmxDeliverOutcome, 1, xecF_E_INVALID_PARAMETER_VALUE,
                   xcsMakeInserts(1, rmid));
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  xcsRC rc = tmiLockIndoubtMutex();
  if (rc != 0) XTR_RETURN(tmiPassThrough(rc, fn21::tmxDeliverOutcome, 2));
  const u32 number[2] = {tranHigh, tranLow};
  TXTB* m = nullptr;
  if (tmiSearchIndoubtList(tmxKEY_TRAN_NUMBER, number, &m) != 0) {
    rc = lpiRC_TRAN_NOT_KNOWN;
  } else if (rmid >= m->ParticipantCount || m->Participants[rmid].State != txprPREPARED) {
    rc = lpiRC_RM_BAD_STATE;
  } else {
    m->Participants[rmid].State = txprCOMMITTED;
    m->Flags &= ~txtbOUTCOME_PENDING;
    const xcsRC driven = borrowing(connection, m, [&] { return tmiCommitTransaction(connection); });
    if (complete(m)) {
      rc = retire(connection, m, fn21::tmxDeliverOutcome);
    } else {
      // Not complete: the caller learns why, never a success.
      rc = driven == trcE_UNEXPECTED_RM_ERROR || driven == 0 ? lrcE_UNEXPECTED_ERROR : driven;
      if (driven == 0 && (m->Flags & txtbOUTCOME_PENDING) != 0) rc = lrcW_OUTCOME_PENDING;
    }
  }
  tmiUnlockIndoubtMutex();
  XTR_RETURN(rc);
}

XCS_API xcsRC tmiCheckForIndoubts(KernelCallerContext*, u32 rmid, i32* count) {
  XTR_FUNCTION(fn21::tmiCheckForIndoubts);
  xcsRC rc = tmiLockIndoubtMutex();
  if (rc != 0) XTR_RETURN(rc);
  for (TXTB* m = tmiFirstTransaction(true); m != nullptr; m = tmiNextTransaction(true, m)) {
    if (rmid < m->ParticipantCount && m->Participants[rmid].State == txprPREPARED) ++*count;
  }
  XTR_RETURN(tmiUnlockIndoubtMutex());
}

XCS_API xcsRC tmiProcessInactiveRMs(KernelCallerContext* connection) {
  XTR_FUNCTION(fn21::tmiProcessInactiveRMs);
  for (u32 i = 0; i < tmAnchor()->EntryCount; ++i) {
    TRME* e = tmiEntry(i);
    if ((e->Flags & trmeCONFIGURED) != 0) continue;
    i32 count = 0;
    const xcsRC rc = tmiCheckForIndoubts(connection, i, &count);
    if (rc != 0) XTR_RETURN(rc);
    if (count > 0) {
      // The administrator must deliver the outcome, or configure it again.
      message(connection, trcW_MSG_INDOUBT_INACTIVE_RM,
              xcsMakeInserts(static_cast<u32>(count), 0, e->Name));
    } else {
      e->Flags |= trmeINACTIVE_IDLE;
    }
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC tmxInquireXATransactions(KernelCallerContext* connection, u32 bufferLength,
                                       void* buffer, u32 options, i32* entryCount,
                                       u32* returned) {
  XTR_FUNCTION(fn21::tmxInquireXATransactions);
  *returned = 0;
  *entryCount = static_cast<i32>(tmAnchor()->EntryCount);
  const u32 size = lxtrSize(tmAnchor()->EntryCount);
  if (bufferLength < size) XTR_RETURN(lpiRC_BUFFER_TOO_SMALL);
  TMTA* t = tmiThreadAnchor(connection);
  xcsRC rc = tmiLockIndoubtMutex();
  if (rc != 0) XTR_RETURN(tmiPassThrough(rc, fn21::tmxInquireXATransactions, 1));
  if ((options & tmxINQUIRE_FROM_START) != 0) t->Cursor[0] = t->Cursor[1] = 0;
  auto* at = static_cast<u8*>(buffer);
  u32 left = bufferLength;
  TXTB* m = tmiFirstTransaction(true);
  for (; m != nullptr && rc == 0; m = tmiNextTransaction(true, m)) {
    if (memcmp(m->Xid.data, t->Cursor, sizeof t->Cursor) <= 0) continue;
    if (left < size) break;
    LXTR head{};
    memcpy(head.EyeCatcher, "LXTR", 4);
    head.TranNumber[0] = m->TranNumber[0];
    head.TranNumber[1] = m->TranNumber[1];
    head.Xid = m->Xid;
    head.Flags = (m->Flags & txtbRM_ERROR) != 0 ? txtbRM_ERROR : 0;
    memcpy(at, &head, sizeof head);
    for (u32 i = 0; i < m->ParticipantCount; ++i) {
      const u32 s = m->Participants[i].State;
      if (s > txprHEURISTIC) {
        tmiRecord(fn21::tmxInquireXATransactions, 2, xecF_E_INVALID_PARAMETER_VALUE,
                  xcsMakeInserts(i, s), "Transaction Block", m, tmAnchor()->CellSize);
        rc = lrcE_UNEXPECTED_ERROR;
        break;
      }
      // A heuristic outcome shows as the opposite of the decision.
      const u32 code = s == txprHEURISTIC ? (m->State == txtbPREPARED ? 5u : 4u) : s + 1;
      const u32 pair[2] = {i, code};
      memcpy(at + sizeof head + 8 * i, pair, sizeof pair);
    }
    if (rc != 0) break;
    at += size;
    left -= size;
    memcpy(t->Cursor, m->Xid.data, sizeof t->Cursor);
    ++*returned;
  }
  if (rc == 0 && m == nullptr) rc = lpiRC_END_OF_LIST;
  tmiUnlockIndoubtMutex();
  XTR_RETURN(rc);
}
