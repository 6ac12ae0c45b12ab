// The local-transaction layer's start and stop, each connection's
// attachment, the table mutex, and the queries the data layer answers from
// the table: whether a connection still has work, which record carries an
// identity, and the transactions an XA recover call lists.
//
// The table mutex is the one lock every other part of the layer takes
// (atmLockTTMutex / atmUnlockTTMutex).  Its taker repairs first what a dead
// holder left half done (attRecoverTranTable); once any holder has seen the
// table beyond repair (xecSTOP_ALL), the damaged flag refuses every later
// lock until the queue manager restarts.
#include <cstdio>

#include "aqm.h"
#include "atmint.h"

using namespace atmi;

namespace {

ATAB* anchorOf(KernelCallerContext* ctx) { return apiThreadAnchor(ctx); }

// The connection's idle state (step 1 of an attachment).
void makeIdle(atmpThreadData* t) {
  // Handles are overwritten here, not freed, so atmTerminate gives the spares back before it calls
  // this. Initialised and Rmid are left alone; atmInitialise and atmTerminate look after them.
  t->XAWord = atmXA_IDLE;
  t->Flags = 0;
  t->DataMutexFlags = 0;
  t->CurrentTran = NULL_HSHMEMB;
  t->ScanPosition = LSN{};
  t->Associations.FieldOffset = 0;
  t->Associations.Master = NULL_HQC;
  t->SpareTran = NULL_HSHMEMB;
  t->SpareTranMutex = NULL_HMTX;
  t->SpareHeaderCapacity = 0;
  t->SpareHeader = NULL_HSHMEMB;
  t->SpareCell = NULL_HQC;
  lcsFNCLinkAnchorInit(&t->AssociationAnchor);
  t->CurrentAssociation = NULL_HQC;
  t->SpareAssociation = NULL_HQC;
  t->AssociationCount = 0;
}

// The fields of one enquiry entry, in the order they are written.
struct EnquiryField {
  u32 Option;
  // Bytes of the value alone; the four-byte length that may precede it is not counted.
  u32 Length;
};
// Both the size calculation in atmEnquireTransactions and writeEntry walk this table, which keeps
// them in step. A Length must equal what the matching case in writeEntry fills.
constexpr EnquiryField kFields[] = {
    {atmENQ_EYECATCHER, 8}, {atmENQ_NUMBER, 8}, {atmENQ_TRANID, sizeof(XTranid)},
    {atmENQ_KEY, 140},      {atmENQ_STATE, 4},  {atmENQ_USED, 4},
};

// Returns the position after the value, so nested calls write the innermost value first. The copy
// by memcpy allows a position that is not aligned.
u8* put32(u8* at, u32 v) {
  memcpy(at, &v, 4);
  return at + 4;
}

// Writes the chosen fields of one record and returns where the next entry starts. It checks no
// bounds: atmEnquireTransactions stops after the number of entries that fit.
u8* writeEntry(u8* at, u32 options, const ATXN* r) {
  for (const EnquiryField& f : kFields) {
    if ((options & f.Option) == 0) continue;
    // The eyecatcher goes without a length even when the other fields carry one. With lengths,
    // atmENQ_STATE takes 4 + 4 = 8 bytes.
    if (f.Option != atmENQ_EYECATCHER && (options & atmENQ_NO_LENGTHS) == 0) at = put32(at, f.Length);
    switch (f.Option) {
      case atmENQ_EYECATCHER:
        memcpy(at, "LIBR", 4);
        put32(at + 4, options & 0xFFFF);
        break;
      case atmENQ_NUMBER:
        put32(put32(at, r->OriginalNumber.High), r->OriginalNumber.Low);
        break;
      case atmENQ_TRANID:
        memcpy(at, &r->Tranid, sizeof r->Tranid);
        break;
      case atmENQ_KEY:
        memcpy(at, r->Tranid.Key, sizeof r->Tranid.Key);
        break;
      case atmENQ_STATE:
        put32(at, r->State);
        break;
      // Of the options in kFields only atmENQ_USED reaches this. A field added to the table
      // without a case of its own would land here too and get EntriesUsed.
      default:
        put32(at, r->EntriesUsed);
        break;
    }
    at += f.Length;
  }
  return at;
}

}  // namespace

// Builds the session's transaction table and the block of association cells. Started is set only
// when both exist, so after a failure the start can be tried again.
XCS_API xcsRC atmStartup(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmStartup);
  static_cast<void>(ctx);
  TuningValues& tv = labpSessionAnchor->Tuning;
  // The two tuning values are settled before the Started test, so even a call refused as already
  // started rewrites them.
  tv.Value[kPrimary.Slot] = settled(kPrimary, tv.Value[kPrimary.Slot]);
  tv.Value[kSecondary.Slot] = settled(kSecondary, tv.Value[kSecondary.Slot]);
  SessionData* s = atmSessionData();
  if (s->Started != 0) {
    record(fn05::atmStartup, 0, arcE_ALREADY_STARTED);
    XTR_RETURN(arcE_ALREADY_STARTED);
  }
  // The counter is carried over the memset so that connection numbers go on rising when the layer
  // is stopped and started again in the same session data.
  const u32 counter = s->ConnectionCounter;
  memset(s, 0, sizeof *s);
  s->ConnectionCounter = counter;
  // The null handles are assigned by name after the memset, so nothing depends on a null handle
  // being all zero bytes.
  s->ListBlock = s->BrowseBlock = s->ReaperBlock = s->Remembered = NULL_HSHMEMB;
  s->Cells = s->AssociationCells = NULL_HQCB;
  s->TableMutex = s->BrowseMutex = NULL_HMTX;
  ASAB& a = labpSessionAnchor->DataLayerArea;
  XTranid own{};
  own.Leading = atmTRANID_LEADING;
  memcpy(a.NoTranIdentity, &own, sizeof own);
  xcsRC rc = attCreateTranTable();
  if (rc != 0) XTR_RETURN(rc);
  rc = xcsAllocateQuickCellBlock(tranSet(), atmASSOCIATION_CELL, atmASSOCIATION_CELLS,
                                 &s->AssociationCells);
  if (rc != 0) {
    rc = mappedStorage(rc, fn05::atmStartup, 1);
    s->AssociationCells = NULL_HQCB;
    // The table was created just above; it is deleted again so that a failed start leaves neither
    // of the two behind.
    attDeleteTranTable();
    XTR_RETURN(rc);
  }
  s->Started = 1;
  a.StateFlags |= asabSTATE_TRAN_STARTED;
  // A new table is replayed from the restart point as after the library's
  // load: a process that starts the queue manager again keeps ended units
  // of work until the first checkpoint's end, like the first start did.
  atmReplayBegin();
  XTR_RETURN(0);
}

// An ordinary stop is refused while a record in the table is still associated. A forced one skips
// that check and goes on even if this connection's own cleanup fails.
XCS_API xcsRC atmShutdown(KernelCallerContext* ctx, u32 kind) {
  XTR_FUNCTION(fn05::atmShutdown);
  SessionData* s = atmSessionData();
  if (s->Started == 0) {
    record(fn05::atmShutdown, 0, arcE_NOT_STARTED);
    XTR_RETURN(arcE_NOT_STARTED);
  }
  xcsRC rc = 0;
  if (kind != atmSHUTDOWN_FORCED) {
    rc = atmInitialise(ctx);
    if (rc != 0) XTR_RETURN(rc);
    xcsGuard<atmTableLock> table(ctx);
    if (table.rc() != 0) XTR_RETURN(table.rc());
    walkOrdered(lists(s), [&](const FNCLink& link, const ATXN* r) {
      if ((r->State & atxnASSOCIATED) == 0) return false;
      rc = lrcE_S_STILL_ACTIVE;
      record(fn05::atmShutdown, 1, rc, r->Number.High, r->Number.Low, "TCB", r, sizeof *r,
             "ATTS", cell(link), sizeof(ATTS));
      return true;
    });
    // The table mutex goes back before atmTerminate, which takes it itself when the connection
    // holds a spare record.
    rc = table.release(rc);
    if (rc != 0) XTR_RETURN(rc);
  }
  rc = atmTerminate(ctx);
  if (rc != 0 && kind != atmSHUTDOWN_FORCED) XTR_RETURN(rc);
  s->Started = 0;
  if (!xcsIsNullHSHMEMB(s->AssociationCells)) {
    xcsFreeQuickCellBlock(tranSet(), s->AssociationCells);
    s->AssociationCells = NULL_HQCB;
  }
  labpSessionAnchor->DataLayerArea.StateFlags &= ~asabSTATE_TRAN_STARTED;
  // In a forced stop the result of atmTerminate is dropped, and only the deletion of the table can
  // make the call fail.
  XTR_RETURN(zutWorse(kind == atmSHUTDOWN_FORCED ? 0 : rc, attDeleteTranTable()));
}

// Gives the connection its number and the header cell of its association list. A repeated call
// returns 0 at once, so callers such as atmShutdown need not know whether it has been done.
XCS_API xcsRC atmInitialise(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmInitialise);
  atmpThreadData* t = atmThreadData(ctx);
  if (t->Initialised != 0) XTR_RETURN(0);
  makeIdle(t);
  SessionData* s = atmSessionData();
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) {
    record(fn05::atmInitialise, 0, table.rc());
    XTR_RETURN(xecSTOP_ALL);
  }
  xcsRC rc = 0;
  // The counter is shared, so it is tested and raised under the table mutex. It stops instead of
  // wrapping: 0x7FFFFFFE is the last number given out, and no number is used twice.
  if (s->ConnectionCounter == 0x7FFFFFFF) {
    rc = lrcE_RESOURCE_PROBLEM;
    record(fn05::atmInitialise, 1, rc);
  } else {
    t->Rmid = s->ConnectionCounter++;
  }
  rc = table.release(rc);
  if (rc != 0) XTR_RETURN(rc);
  HQC header{};
  rc = xcsAllocateQuickCell(s->AssociationCells, &header);
  // Initialised is still 0 here, so a later call starts afresh and takes a new number; the one
  // drawn above stays unused.
  if (rc != 0) XTR_RETURN(mappedStorage(rc, fn05::atmInitialise, 2));
  lcsFNCLinkHeaderInit(&t->Associations, header, 4);
  t->Initialised = 1;
  XTR_RETURN(0);
}

// Undoes atmInitialise and gives back what the connection kept in reserve. Each handle is set to
// null once its storage is freed, so a second call finds nothing to free twice.
XCS_API xcsRC atmTerminate(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmTerminate);
  atmpThreadData* t = atmThreadData(ctx);
  if (t->Initialised == 0) XTR_RETURN(0);
  SessionData* s = atmSessionData();
  if (!xcsIsNullHQC(t->Associations.Master))
    xcsFreeQuickCell(s->AssociationCells, t->Associations.Master);
  t->Associations.Master = NULL_HQC;
  if (!xcsIsNullHQC(t->SpareAssociation))
    xcsFreeQuickCell(s->AssociationCells, t->SpareAssociation);
  t->SpareAssociation = NULL_HQC;
  t->Initialised = 0;
  xcsRC rc = 0;
  const ATMPair pair{ctx, t};
  if (ctx->ContextFlags & atmCTX_RMI_OPENED) {
    const xcsRC closed = atxClose(pair, "", t->Rmid);
    // A failed close is recorded but not returned, so the remaining storage is still given back.
    if (closed != 0) record(fn05::atmTerminate, 0, closed);
  }
  if (!xcsIsNullHQC(t->SpareCell)) xcsFreeQuickCell(s->Cells, t->SpareCell);
  t->SpareCell = NULL_HQC;
  if (!xcsIsNullHSHMEMB(t->SpareHeader)) xcsFreeMemBlock(tranSet(), t->SpareHeader);
  t->SpareHeader = NULL_HSHMEMB;
  if (!xcsIsNullHSHMEMB(t->SpareTran)) {
    const HSHMEMB spare = t->SpareTran;
    // The connection lets go of the record before it is deallocated, so the block never names a
    // freed one.
    t->SpareTran = NULL_HSHMEMB;
    xcsGuard<atmTableLock> table(ctx);
    rc = table.rc();
    // Without a connection to cache it in, the record is freed.
    if (rc == 0) rc = table.release(attDeallocateTransaction(ATMPair{ctx, nullptr}, spare));
  }
  makeIdle(t);
  XTR_RETURN(rc);
}

// On 0 the caller holds the mutex; on every other result it does not, because a failed repair
// gives it back before returning.
XCS_API xcsRC atmLockTTMutex(KernelCallerContext* ctx, u32 wait) {
  XTR_FUNCTION(fn05::atmLockTTMutex);
  SessionData* s = atmSessionData();
  // Without wait the request is a timed exception of the lock order: a
  // holder of a data mutex may ask, for 10 ms.
  xcsLockRankCheck(krank::Table, wait != 0 ? 0 : xcsRANK_TIMED);
  xcsRC rc = xcsRequestMutexSemFn(&s->TableMutex, wait != 0 ? -1 : 10);
  // A dead owner's mutex has still been acquired, so it counts as taken. Whether a repair is
  // needed is read from RecFlags below, not from this code.
  if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) xcsLockRankTaken(krank::Table, &s->TableMutex);
  if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) {
    // Running out of time is an expected answer for a caller that chose not to wait, so it is
    // neither recorded nor taken as damage, unlike the failures below.
    if (wait == 0 && rc == xecL_W_TIMEOUT) XTR_RETURN(rc);
    record(fn05::atmLockTTMutex, 0, rc);
    s->RecFlags |= attDAMAGED;
    XTR_RETURN(xecSTOP_ALL);
  }
  anchorOf(ctx)->LockFlags |= atabLOCK_TRAN_TABLE;
  rc = 0;
  if (s->RecFlags & attDAMAGED) {
    record(fn05::atmLockTTMutex, 1, xecSTOP_ALL, s->RecFlags);
    rc = xecSTOP_ALL;
  } else if (s->RecFlags != 0) {
    // Holders clear their flags before unlocking, so one found here marks unfinished work. For
    // instance, resortRolledBack sets attSWAPPING before its move and clears it afterwards.
    rc = mapped(attRecoverTranTable(atmPair(ctx)), fn05::atmLockTTMutex, 2);
  }
  // Passing rc on matters: if the repair ended in xecSTOP_ALL, the unlock sets the damaged flag.
  // The unlock's own result is ignored in favour of rc.
  if (rc != 0) atmUnlockTTMutex(ctx, rc);
  XTR_RETURN(rc);
}

// Takes the caller's result so far and returns it merged with that of the release, so a caller can
// end with this one call. With rc 0 and a failed release the answer is lrcE_UNEXPECTED_ERROR.
XCS_API xcsRC atmUnlockTTMutex(KernelCallerContext* ctx, xcsRC rc) {
  XTR_FUNCTION(fn05::atmUnlockTTMutex);
  SessionData* s = atmSessionData();
  // Set while the mutex is still held, so the next taker is sure to see it.
  if (rc == xecSTOP_ALL) s->RecFlags |= attDAMAGED;
  anchorOf(ctx)->LockFlags &= ~atabLOCK_TRAN_TABLE;
  xcsLockRankGiven(&s->TableMutex);
  xcsRC released = xcsReleaseMutexSemFn(&s->TableMutex);
  // Test builds answer a give-back that failed, the mutex given back.
  if (XCS_FAULT("atmUnlockTTMutex.released") == XCS_FAULT_FAIL) released = xecL_E_INVALID_HANDLE;
  if (!passSet(released)) {
    record(fn05::atmUnlockTTMutex, 0, xecF_E_UNEXPECTED_RC, released);
    released = lrcE_UNEXPECTED_ERROR;
  }
  XTR_RETURN(zutWorse(rc, released));
}

XCS_API xcsRC atmRollbackAssociations(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmRollbackAssociations);
  atmpThreadData* t = atmThreadData(ctx);
  if (t->Initialised == 0 || xcsIsNullHQC(t->Associations.Master)) XTR_RETURN(0);
  XTR_RETURN(atxAssociationRemoveAll(ATMPair{ctx, t}, t->Rmid));
}

XCS_API xcsRC atmOpenRMI(KernelCallerContext* ctx, const char* information, u32 rmid,
                         u32 flags) {
  XTR_FUNCTION(fn05::atmOpenRMI);
  static_cast<void>(flags);
  atmpThreadData* t = atmThreadData(ctx);
  const ATMPair pair{ctx, t};
  xcsRC rc = 0;
  if ((ctx->ContextFlags & atmCTX_EARLIER_OPEN) || (t->XAWord & atmXA_EARLIER_OPEN)) {
    // An open left from earlier is closed first, but not under an active association: any nonzero
    // answer here becomes lrcE_UOW_IN_PROGRESS and nothing is closed.
    if (atxAssociationCheckActive(pair) != 0) XTR_RETURN(lrcE_UOW_IN_PROGRESS);
    // The old open is closed under the connection's own number, while the new one uses the
    // caller's rmid. If the close fails, no new open is tried.
    rc = atxClose(pair, "", t->Rmid);
  }
  if (rc == 0) rc = atxOpen(pair, information, rmid);
  XTR_RETURN(rc);
}

XCS_API xcsRC atmCloseRMI(KernelCallerContext* ctx, const char* information, u32 rmid,
                          u32 flags) {
  XTR_FUNCTION(fn05::atmCloseRMI);
  static_cast<void>(flags);
  XTR_RETURN(atxClose(atmPair(ctx), information, rmid));
}

// Returns 0 when the connection has no work left. A local unit of work that the queue layer does
// not report as active is finished here, by commit or, after a timeout, by rollback.
XCS_API xcsRC atmQueryActive(KernelCallerContext* ctx) {
  XTR_FUNCTION(fn05::atmQueryActive);
  atmpThreadData* t = atmThreadData(ctx);
  if (t->Initialised == 0 || (t->Flags & atmHAS_TRAN) == 0) XTR_RETURN(0);
  const HSHMEMB h = t->CurrentTran;
  ATXN* r = tran(h);
  // An XA branch is never ended from here; its outcome belongs to the external coordinator.
  if (r->Tranid.Kind == atmKIND_XA) XTR_RETURN(lrcE_S_STILL_ACTIVE);
  xcsRC rc = aqmQueryActive(ctx, h);
  if (rc != 0) XTR_RETURN(rc);
  const ATMPair pair{ctx, t};
  xcsGuard<atmDataLock> data(ctx, h);
  rc = data.rc();
  if (rc == 0) {
    rc = atxEnd(pair, h, t->Rmid, atmTMSUCCESS);
    if (rc == arcI_XA_RBTIMEOUT) {
      rc = atxRollback(pair, h, t->Rmid, 0, 1);
      // Rollback repeats the timeout as its reason; since the work is now undone, that counts as
      // success.
      if (rc == arcI_XA_RBTIMEOUT) rc = 0;
    } else if (rc == 0) {
      rc = atxCommit(pair, h, t->Rmid, atmTMONEPHASE);
    }
    rc = zutWorse(rc, mapped(data.release(), fn05::atmQueryActive, 1));
  }
  if (rc == 0) {
    // The identity is copied first, so the argument does not point into the record that is being
    // released.
    const XTranid id = r->Tranid;
    rc = attReleaseEnded(pair, &id);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC atmLocateTransaction(KernelCallerContext* ctx, const XTranid* tranid,
                                   HSHMEMB* out) {
  XTR_FUNCTION(fn05::atmLocateTransaction);
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) {
    record(fn05::atmLocateTransaction, 0, table.rc());
    XTR_RETURN(xecSTOP_ALL);
  }
  // The mutex covers the lookup only; it has been given back by the time the caller uses the
  // handle.
  XTR_RETURN(table.release(attLookupTransaction(atmPair(ctx), tranid, out)));
}

// Fills the buffer with as many matching records as fit and keeps the position in the connection
// for the next call. A full buffer and the end of the table both answer arcW_END_OF_LIST.
XCS_API xcsRC atmEnquireTransactions(KernelCallerContext* ctx, u32 stateMask, u32 length,
                                     u32 options, void* buffer, u32* count) {
  XTR_FUNCTION(fn05::atmEnquireTransactions);
  atmpThreadData* t = atmThreadData(ctx);
  if (stateMask == 0) stateMask = atxnPREPARED;
  const bool scanning = (t->XAWord & atmXA_SCANNING) != 0;
  // The flag is used up by every call, even one refused below. Only a full buffer without
  // atmENQ_END sets it again, so after the table's end a new scan needs atmENQ_START.
  t->XAWord &= ~atmXA_SCANNING;
  if ((options & atmENQ_START) == 0 && !scanning) XTR_RETURN(arcE_XAER_INVAL);
  u32 entryLength = 0, fields = 0;
  for (const EnquiryField& f : kFields) {
    if ((options & f.Option) == 0) continue;
    ++fields;
    entryLength += f.Length;
    // Must mirror writeEntry. Eyecatcher, number and state with lengths give 8 + (8 + 4) + (4 + 4)
    // = 28 bytes.
    if (f.Option != atmENQ_EYECATCHER && (options & atmENQ_NO_LENGTHS) == 0) entryLength += 4;
  }
  const u32 header = (options & atmENQ_NO_HEADER) ? 0 : 16;
  // Guarantees a nonzero divisor and room for at least one entry. With entries of 28 bytes and a
  // header, a 100-byte buffer holds (100 - 16) / 28 = 3.
  if (entryLength == 0 || length < header + entryLength) XTR_RETURN(arcE_XAER_INVAL);
  const u32 most = (length - header) / entryLength;
  u8* at = static_cast<u8*>(buffer);
  if (header != 0) {
    memcpy(at, "LIBH", 4);
    // The tag and three numbers, four bytes each, make up the 16 bytes of the header, which gives
    // its own length first.
    at = put32(put32(put32(at + 4, header), entryLength), fields);
  }
  const LSN from = (options & atmENQ_START) ? LSN{} : t->ScanPosition;
  u32 n = 0;
  LSN last{};
  ATXN* r = nullptr;
  xcsRC rc = attBrowse(ctx, attBROWSE_START, &from, nullptr, &r);
  while (rc == 0) {
    if ((r->State & stateMask) != 0 &&
        ((options & atmENQ_XA_ONLY) == 0 || r->Tranid.Kind == atmKIND_XA)) {
      at = writeEntry(at, options, r);
      last = r->FirstLSN;
      // Leaves the loop with rc still 0 and the browse open; the code below relies on both to
      // recognise a full buffer and to end the browse.
      if (++n == most) break;
    }
    rc = attBrowse(ctx, 0, &from, nullptr, &r);
  }
  if (rc == 0) {
    // Full: the next call goes on after the last one reported.
    if ((options & atmENQ_END) == 0) {
      t->ScanPosition = last;
      t->XAWord |= atmXA_SCANNING;
    }
    rc = attBrowse(ctx, attBROWSE_END, nullptr, nullptr, &r);
    if (rc == 0) rc = arcW_END_OF_LIST;
  }
  *count = n;
  XTR_RETURN(rc);
}
