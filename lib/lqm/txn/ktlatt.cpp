// The transaction table: records "ATXN" in the transaction set, found by
// identity through 128 hash chains and kept, once hardened, in first-LSN
// order on one ordered list; transaction numbers; the one-at-a-time browse
// in LSN order; and the repair of a change that a dead process left half
// done.
//
// Every change of the lists is recorded first: RecFlags' progress code
// says which step is in hand, SessionData::Remembered which record, and the
// two list recovery anchors (hash, ordered) which link change.  The next
// holder of the table mutex runs attRecoverTranTable, which finishes the
// step the code names (atmLockTTMutex, ktlatm).
//
// Test builds have fault points attAllocateTransaction.allocated,
// attAddTransaction.linked, attAddTransaction.recorded,
// attAddTransaction.added, attRemoveTransaction.unlinked,
// attRemoveTransaction.recorded and attInsertTransaction.linked.
#include <unistd.h>

#include <csetjmp>

#include "atmint.h"

using namespace atmi;

namespace {

// Nulls the handle after the free, so a clean-up path may call this on a block that was never
// allocated or was already given back.
void freeBlock(HSHMEMB* h) {
  if (!xcsIsNullHSHMEMB(*h)) xcsFreeMemBlock(tranSet(), *h);
  *h = NULL_HSHMEMB;
}

// The table must exist for any change of it.
bool haveTable(const SessionData* s) { return s != nullptr && !xcsIsNullHSHMEMB(s->ListBlock); }

// The mask picks a chain only because attCHAINS is a power of two: with 128 chains, hash 0x1234
// gives 0x1234 & 0x7F = 0x34, chain 52.
FNCLinkHeader* chainOf(ATTL* l, u32 hash) { return &l->Chains[hash & (attCHAINS - 1)]; }

// Only the key bytes are hashed, so identities that differ elsewhere share a hash and a chain;
// attLookupTransaction tells them apart with sameIdentity.
u32 hashOf(KernelCallerContext* ctx, const XTranid& t) {
  u32 h = 0;
  aocHash(ctx, t.Key, keyLength(t), &h);
  return h;
}

bool sameNumber(const TranNum& a, const TranNum& b) { return a.High == b.High && a.Low == b.Low; }

// Step 4 of an insertion: from the last member backwards past every member
// whose first LSN is not lower; a record goes in front of equal ones.
void placeOrdered(SessionData* s, ATTL* l, ATXN* r) {
  u32 end = 0;
  FNCLink link{};
  lcsFNCLinkFind(&l->Ordered, lcsFIND_LAST, &end, &link);
  while (end == 0) {
    ATTS* c = cell(link);
    ATXN* m = c != nullptr ? tran(c->Tran) : nullptr;
    // With first LSNs 10, 20, 20, 30 on the list, a new 20 passes 30 and both 20s, stops at 10 and
    // is linked after it. A cell without a record is passed over.
    if (m != nullptr && compare(m->FirstLSN, r->FirstLSN) < 0) break;
    lcsFNCLinkFind(&l->Ordered, lcsFIND_PREV, &end, &link);
  }
  if (end == 0) {
    lcsFNCLinkAdd(&s->OrderAnchor, &l->Ordered, &r->Cell, lcsADD_AFTER, &link);
  } else {
    // The walk ran off the front, because the list is empty or no member has a lower first LSN, so
    // the record becomes the first member.
    lcsFNCLinkAdd(&s->OrderAnchor, &l->Ordered, &r->Cell, lcsADD_FIRST, nullptr);
  }
}

// Settles a link change that a dead process may have begun without recording the next progress
// code. It must run before such a step is made again from its start.
void recoverAnchors(SessionData* s) {
  lcsFNCLinkRecover(&s->HashAnchor);
  lcsFNCLinkRecover(&s->OrderAnchor);
}

}  // namespace

namespace atmi {

// Hands out NextNumber and moves it on, so the table mutex must be held or two callers could draw
// the same number. Low carries into High: after {0, 0xFFFFFFFF} is drawn, the next is {1, 0}. With
// both halves at their maximum it fails and changes nothing, so that last value is never handed
// out.
xcsRC drawNumber(SessionData* s, TranNum* number) {
  TranNum& next = s->NextNumber;
  if (next.Low == 0xFFFFFFFF) {
    if (next.High == 0xFFFFFFFF) return lrcE_RESOURCE_PROBLEM;
    *number = TranNum{next.High, 0xFFFFFFFF};
    next.High += 1;
    next.Low = 0;
  } else {
    *number = next;
    next.Low += 1;
  }
  return 0;
}

// Unhooks the chain from the header first, so the header never names an extent that is already
// freed, then reads each Next before its block goes.
void freeExtents(ATXP* header) {
  HSHMEMB e = header->FirstExtent;
  header->FirstExtent = NULL_HSHMEMB;
  while (!xcsIsNullHSHMEMB(e)) {
    ATXS* x = zslBlock<ATXS>(e);
    const HSHMEMB next = x != nullptr ? x->Next : NULL_HSHMEMB;
    xcsFreeMemBlock(tranSet(), e);
    e = next;
  }
}

// The handle is passed by value, so the caller must null its own slot afterwards.
void freeSoftLog(HSHMEMB header) {
  ATXP* p = zslBlock<ATXP>(header);
  if (p == nullptr) return;
  freeExtents(p);
  xcsFreeMemBlock(tranSet(), header);
}

xcsRC newSoftLogHeader(HSHMEMB record, u32 capacity, u32 perExtent, HSHMEMB* header) {
  ATXP* p = nullptr;
  const xcsRC rc = newSoftLogBlock("ATXP", capacity, header, &p);
  if (rc != 0) return rc;
  p->Capacity = p->Boundary = capacity;
  p->PerExtent = perExtent;
  p->Owner = record;
  p->FirstExtent = NULL_HSHMEMB;
  return 0;
}

}  // namespace atmi

// Everything is built in local handles and entered in SessionData only when all of it exists. A
// failed create therefore leaves SessionData as it was, and a second create on a live table is
// refused.
XCS_API xcsRC attCreateTranTable() {
  XTR_FUNCTION(fn05::attCreateTranTable);
  SessionData* s = atmSessionData();
  if (s == nullptr || !xcsIsNullHSHMEMB(s->ListBlock)) {
    record(fn05::attCreateTranTable, 0, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  const HSHMEMS set = tranSet();
  HSHMEMB list = NULL_HSHMEMB, browse = NULL_HSHMEMB;
  HQCB cells = NULL_HQCB;
  HMTX listMutex = NULL_HMTX, browseMutex = NULL_HMTX;
  xcsRC rc = xcsAllocateMemBlock(set, sizeof(ATTL), xcsSHM_CLEAR | xcsSHM_MUTEX, &list,
                                 &listMutex);
  if (rc == 0)
    rc = xcsAllocateMemBlock(set, sizeof(ATXC), xcsSHM_CLEAR | xcsSHM_MUTEX, &browse,
                             &browseMutex);
  if (rc == 0) rc = xcsAllocateQuickCellBlock(set, sizeof(ATTS), attsCELLS, &cells);
  ATTL* l = rc == 0 ? zslBlock<ATTL>(list) : nullptr;
  // Each list's header element is a cell of its own.
  for (u32 i = 0; rc == 0 && i <= attCHAINS; ++i) {
    HQC master{};
    rc = xcsAllocateQuickCell(cells, &master);
    if (rc != 0) break;
    ATTS* c = cell(master);
    if (c == nullptr) {
      rc = lrcE_UNEXPECTED_ERROR;
      break;
    }
    memset(c, 0, sizeof *c);
    memcpy(c->EyeCatcher, "ATTS", 4);
    c->Tran = NULL_HSHMEMB;
    if (i < attCHAINS) {
      lcsFNCLinkHeaderInit(&l->Chains[i], master, offsetof(ATTS, HashLink));
    } else {
      lcsFNCLinkHeaderInit(&l->Ordered, master, offsetof(ATTS, OrderLink));
    }
  }
  if (rc != 0) {
    rc = mappedStorage(rc, fn05::attCreateTranTable, 1);
    if (!xcsIsNullHSHMEMB(cells)) xcsFreeQuickCellBlock(set, cells);
    freeBlock(&browse);
    freeBlock(&list);
    XTR_RETURN(rc);
  }
  memcpy(zslBlock<ATXC>(browse)->EyeCatcher, "ATXC", 4);
  s->Cells = cells;
  s->BrowseBlock = browse;
  s->BrowseMutex = browseMutex;
  s->TableMutex = listMutex;
  // Set last, because haveTable takes a non-null ListBlock to mean that the whole table is there.
  s->ListBlock = list;
  XTR_RETURN(0);
}

XCS_API xcsRC attDeleteTranTable() {
  XTR_FUNCTION(fn05::attDeleteTranTable);
  SessionData* s = atmSessionData();
  if (!haveTable(s)) {
    record(fn05::attDeleteTranTable, 0, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  // The handles are copied and cleared before anything is freed, so haveTable answers no from here
  // on.
  HSHMEMB list = s->ListBlock;
  const HQCB cells = s->Cells;
  s->ListBlock = NULL_HSHMEMB;
  s->TableMutex = NULL_HMTX;
  s->Cells = NULL_HQCB;
  // Every record is on its hash chain (the ordered list holds only the
  // hardened ones): free each with its soft logs.
  ATTL* l = zslBlock<ATTL>(list);
  for (u32 i = 0; l != nullptr && i < attCHAINS; ++i) {
    u32 end = 0;
    FNCLink link{};
    lcsFNCLinkFind(&l->Chains[i], lcsFIND_FIRST, &end, &link);
    while (end == 0) {
      ATTS* c = cell(link);
      if (ATXN* r = c != nullptr ? tran(c->Tran) : nullptr) {
        for (HSHMEMB& slot : r->SoftLog) {
          freeSoftLog(slot);
          slot = NULL_HSHMEMB;
        }
        freeBlock(&r->BranchMutexBlock);
        // Copied out because r->Self lies inside the block being freed, and freeBlock writes to
        // the handle after the free.
        HSHMEMB self = r->Self;
        freeBlock(&self);
      }
      // The walk goes on through the cell, not the record just freed. That is why the cells are
      // given back only after the last chain, all in one block.
      lcsFNCLinkFind(&l->Chains[i], lcsFIND_NEXT, &end, &link);
    }
  }
  freeBlock(&list);
  xcsFreeQuickCellBlock(tranSet(), cells);
  XTR_RETURN(0);
}

// Builds a record, from the thread's spare parts where there are any, but puts it on no list. It
// leaves progress code attALLOCATED behind, so attAddTransaction must follow under the same hold
// of the table mutex. On a failure after the record itself exists, attDeallocateTransaction takes
// back whatever was obtained.
XCS_API xcsRC attAllocateTransaction(ATMPair pair, const XTranid* tranid, u32 entryLimit,
                                     HSHMEMB* out) {
  XTR_FUNCTION(fn05::attAllocateTransaction);
  SessionData* s = atmSessionData();
  if (!holdsTable(pair.Ctx)) {
    record(fn05::attAllocateTransaction, 3, xecSTOP_ALL);
    XTR_RETURN(xecSTOP_ALL);
  }
  atmpThreadData* t = pair.Thread;
  HSHMEMB h = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  HQC space = NULL_HQC;
  if (t != nullptr && !xcsIsNullHSHMEMB(t->SpareTran)) {
    h = t->SpareTran;
    mutex = t->SpareTranMutex;
    t->SpareTran = NULL_HSHMEMB;
    t->SpareTranMutex = NULL_HMTX;
    // Read before the memset below wipes the record: a spare keeps its log space handle from one
    // use to the next.
    space = tran(h)->LogSpace;
  } else {
    const xcsRC rc = xcsAllocateMemBlock(tranSet(), sizeof(ATXN), atxnALLOC_OPTIONS, &h, &mutex);
    if (rc != 0) XTR_RETURN(mappedStorage(rc, fn05::attAllocateTransaction, 0));
  }
  ATXN* r = tran(h);
  memset(r, 0, sizeof *r);
  memcpy(r->EyeCatcher, "ATXN", 4);
  r->Version = 1;
  r->Tranid = *tranid;
  r->State = atxnACTIVE;
  r->Self = h;
  r->DataMutex = mutex;
  r->LogSpace = space;
  // These handles must be null before the first step that can fail, since attDeallocateTransaction
  // gives back each one that is not.
  r->Cell = NULL_HQC;
  r->SoftLog[0] = r->SoftLog[1] = NULL_HSHMEMB;
  r->BranchMutex = NULL_HMTX;
  r->BranchMutexBlock = NULL_HSHMEMB;
  r->OperationQueue = NULL_HSHMEMB;
  memcpy(r->Progress.EyeCatcher, "ATXR", 4);
  // A local identity carries the number it was made from. If that is ahead of NextNumber, as it
  // can be for an identity read from a checkpoint, the counter is moved up first: key {0, 50} with
  // next {0, 7} gives this record {0, 50} and leaves {0, 51}. A key behind the counter changes
  // nothing, and the record gets the counter's number.
  if (tranid->Kind == atmKIND_LOCAL) {
    TranNum n{};
    memcpy(&n, tranid->Key, sizeof n);
    TranNum& next = s->NextNumber;
    if (n.High > next.High || (n.High == next.High && n.Low > next.Low)) next = n;
    r->State |= atxnBOUND;
  }
  xcsRC rc = drawNumber(s, &r->Number);
  // Names the step in hand, so that the failure report at the end can say which one went wrong.
  u32 probe = 1;
  if (rc != 0) record(fn05::attAllocateTransaction, probe, rc);
  r->OriginalNumber = r->Number;
  r->FirstLSN = r->LastLSN = r->PendingLSN = nullLsn();
  r->EntryLimit = entryLimit;
  if (rc == 0 && tranid->Kind == atmKIND_XA) {
    probe = 2;
    rc = xcsAllocateMemBlock(tranSet(), 4, xcsSHM_MUTEX, &r->BranchMutexBlock, &r->BranchMutex);
  }
  if (rc == 0) {
    probe = 10;
    // The primary tuning value caps the size: with a cap of 64, an entry limit of 20 gives 30
    // entries and a limit of 100 gives 64.
    const u32 capacity = std::min(entryLimit + 10, tuning(kPrimary));
    // The spare header serves only if its capacity is exactly the one wanted; otherwise it stays
    // with the thread and a new one is allocated.
    if (t != nullptr && !xcsIsNullHSHMEMB(t->SpareHeader) && t->SpareHeaderCapacity == capacity) {
      r->SoftLog[0] = t->SpareHeader;
      t->SpareHeader = NULL_HSHMEMB;
      ATXP* p = zslBlock<ATXP>(r->SoftLog[0]);
      p->Owner = h;
      p->PerExtent = tuning(kSecondary);
      p->FirstExtent = NULL_HSHMEMB;
    } else {
      rc = newSoftLogHeader(h, capacity, tuning(kSecondary), &r->SoftLog[0]);
    }
  }
  if (rc == 0) {
    HQC c = NULL_HQC;
    if (t != nullptr && !xcsIsNullHQC(t->SpareCell)) {
      c = t->SpareCell;
      t->SpareCell = NULL_HQC;
    } else {
      rc = xcsAllocateQuickCell(s->Cells, &c);
    }
    ATTS* a = rc == 0 ? cell(c) : nullptr;
    if (rc == 0 && a == nullptr) rc = lrcE_UNEXPECTED_ERROR;  // a cell it cannot address
    if (a != nullptr) {
      // Clears what a spare cell still holds from its last record, above all attsORDERED, which
      // would make attRemoveTransaction unlink it from a list it is not on.
      memset(a, 0, sizeof *a);
      memcpy(a->EyeCatcher, "ATTS", 4);
      a->Tran = h;
      r->Cell = c;
    }
  }
  // No progress code has been set yet, so the failed record can be given back directly, with
  // nothing left for recovery to do.
  if (rc != 0) {
    attDeallocateTransaction(pair, h);
    XTR_RETURN(rc == lrcE_RESOURCE_PROBLEM ? rc : mappedStorage(rc, fn05::attAllocateTransaction,
                                                                 probe));
  }
  // Remembered goes in before the code, because recovery trusts it as soon as the code is not
  // zero.
  s->Remembered = h;
  setCode(s, attALLOCATED);
  XCS_FAULT("attAllocateTransaction.allocated");
  *out = h;
  XTR_RETURN(0);
}

// Works from the progress code, so it can be called again after a death: attALLOCATED links the
// record and records attADDING, while attADDING finds the link made and only closes the anchor.
// Any other code means that the steps were called out of order.
XCS_API xcsRC attAddTransaction(ATMPair pair, HSHMEMB h) {
  XTR_FUNCTION(fn05::attAddTransaction);
  SessionData* s = atmSessionData();
  if (!haveTable(s)) {
    record(fn05::attAddTransaction, 0, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  ATXN* r = tran(h);
  const u32 c = code(s);
  if (c == attALLOCATED) {
    ATTS* a = cell(r->Cell);
    // Kept in the cell so that a look-up can skip other records without opening them, and a
    // removal can find the chain without hashing again.
    a->Hash = hashOf(pair.Ctx, r->Tranid);
    lcsFNCLinkAdd(&s->HashAnchor, chainOf(lists(s), a->Hash), &r->Cell, lcsADD_LAST, nullptr);
    XCS_FAULT("attAddTransaction.linked");
    setCode(s, attADDING);
    XCS_FAULT("attAddTransaction.recorded");
  } else if (c != attADDING) {
    record(fn05::attAddTransaction, 1, xecSTOP_ALL, s->RecFlags, 0, "RecFlags", &s->RecFlags, 4,
           "SessionData", s, sizeof *s);
    XTR_RETURN(xecSTOP_ALL);
  }
  // The anchor stays open until attADDING is recorded. A death between the link and that code is
  // then settled by recoverAnchors before the link is made again.
  lcsFNCLinkComplete(&s->HashAnchor);
  setCode(s, attON_CHAIN);
  XCS_FAULT("attAddTransaction.added");
  XTR_RETURN(0);
}

// Puts a hardened record on the ordered list. FirstLSN must be set before the call, since it
// decides the place.
XCS_API xcsRC attInsertTransaction(ATMPair, ATXN* r) {
  XTR_FUNCTION(fn05::attInsertTransaction);
  SessionData* s = atmSessionData();
  // A record that starts below LowLSN is not listed but marked to be rolled back: with LowLSN 500,
  // a first LSN of 480 is refused and 500 is accepted.
  if (compare(s->LowLSN, r->FirstLSN) > 0) {
    r->State |= atxnROLLBACK_ONLY;
    XTR_RETURN(arcI_XA_RBROLLBACK);
  }
  ATTL* l = lists(s);
  // Only a rerun after a death finds this code already set. Whether the link was made cannot be
  // told from the code, so the list is searched for the cell: if it is there the insertion is
  // done, otherwise it is made again from the start.
  if (code(s) == attINSERTING) {
    lcsFNCLinkRecover(&s->OrderAnchor);
    const HQC mine = r->Cell;
    const bool found = walkOrdered(l, [&](const FNCLink& link, ATXN*) {
      return xcsSameHQC(link, mine);
    });
    setCode(s, 0);
    record(fn05::attInsertTransaction, found ? 1 : 2, 0, r->Number.High, r->Number.Low);
    if (found) XTR_RETURN(0);
  }
  s->Remembered = r->Self;
  setCode(s, attINSERTING);
  // attRemoveTransaction goes by this flag to decide whether to unlink the ordered list, so it
  // must agree with the list whenever the code is back at 0.
  cell(r->Cell)->Flags |= attsORDERED;
  placeOrdered(s, l, r);
  XCS_FAULT("attInsertTransaction.linked");
  lcsFNCLinkComplete(&s->OrderAnchor);
  setCode(s, 0);
  XTR_RETURN(0);
}

// Places the record again by the FirstLSN it has now and gives it a new Number. OriginalNumber
// stays as it was, so attLookupTranNum still finds the record by the number it was first given.
XCS_API xcsRC attMoveTransaction(ATMPair, HSHMEMB h) {
  XTR_FUNCTION(fn05::attMoveTransaction);
  SessionData* s = atmSessionData();
  ATXN* r = tran(h);
  ATTL* l = lists(s);
  lcsFNCLinkRemove(&s->OrderAnchor, &l->Ordered, &r->Cell, lcsANCHOR_PUT_BACK);
  placeOrdered(s, l, r);
  lcsFNCLinkComplete(&s->OrderAnchor);
  XTR_RETURN(drawNumber(s, &r->Number));
}

// The caller must have set Remembered and attON_CHAIN. Called again with attREMOVING, it skips the
// unlinking, which is already done, and only closes the anchors.
XCS_API xcsRC attRemoveTransaction(ATMPair, ATXN* r) {
  XTR_FUNCTION(fn05::attRemoveTransaction);
  SessionData* s = atmSessionData();
  ATTS* a = cell(r->Cell);
  // The browse stands on this cell, which is about to leave the list. Its place is kept as an LSN
  // instead, from which the next attBrowse call searches again.
  if (a->Flags & attsCURSOR) {
    ATXC* x = browseBlock(s);
    x->RestartLSN = r->FirstLSN;
    x->Restart = 1;
    a->Flags &= ~attsCURSOR;
  }
  // Keeps the highest last LSN of the records that have left the table. As it only ever raises the
  // value, a rerun of the removal does no harm.
  if (compare(s->HighLSN, r->LastLSN) < 0) s->HighLSN = r->LastLSN;
  const u32 c = code(s);
  if (c == attON_CHAIN) {
    ATTL* l = lists(s);
    lcsFNCLinkRemove(&s->HashAnchor, chainOf(l, a->Hash), &r->Cell, lcsANCHOR_PUT_BACK);
    XCS_FAULT("attRemoveTransaction.unlinked");
    if (a->Flags & attsORDERED)
      lcsFNCLinkRemove(&s->OrderAnchor, &l->Ordered, &r->Cell, lcsANCHOR_PUT_BACK);
    // Recorded only after both unlinks, so a death before this point makes recovery put the
    // anchors right and start the removal again.
    setCode(s, attREMOVING);
    XCS_FAULT("attRemoveTransaction.recorded");
  } else if (c != attREMOVING) {
    record(fn05::attRemoveTransaction, 1, xecSTOP_ALL, s->RecFlags, 0, "RecFlags", &s->RecFlags,
           4, "SessionData", s, sizeof *s);
    XTR_RETURN(xecSTOP_ALL);
  }
  lcsFNCLinkComplete(&s->HashAnchor);
  lcsFNCLinkComplete(&s->OrderAnchor);
  a->Flags &= ~attsORDERED;
  setCode(s, 0);
  XTR_RETURN(0);
}

// The caller needs the table mutex, or the chain could change under the walk. The handle outlives
// that mutex only if the record cannot be removed meanwhile, which is why atmSyncPoint takes the
// data mutex before it lets the table go.
XCS_API xcsRC attLookupTransaction(ATMPair pair, const XTranid* tranid, HSHMEMB* out) {
  XTR_FUNCTION(fn05::attLookupTransaction);
  SessionData* s = atmSessionData();
  const u32 hash = hashOf(pair.Ctx, *tranid);
  FNCLinkHeader* chain = chainOf(lists(s), hash);
  u32 end = 0;
  FNCLink link{};
  lcsFNCLinkFind(chain, lcsFIND_FIRST, &end, &link);
  while (end == 0) {
    ATTS* a = cell(link);
    // The stored hash is compared first, so that records of other identities on the same chain are
    // not opened.
    ATXN* r = a != nullptr && a->Hash == hash ? tran(a->Tran) : nullptr;
    if (r != nullptr && sameIdentity(r->Tranid, *tranid)) {
      *out = a->Tran;
      XTR_PARMS("TranNum(%d:%d) TranState(%X)", r->Number.High, r->Number.Low, r->State);
      XTR_RETURN(0);
    }
    lcsFNCLinkFind(chain, lcsFIND_NEXT, &end, &link);
  }
  XTR_RETURN(arcE_XAER_NOTA);
}

// Walks the ordered list, so a record that was never hardened is not found, and compares
// OriginalNumber because Number changes when a record is moved.
XCS_API xcsRC attLookupTranNum(ATMPair, const TranNum* number, HSHMEMB* out) {
  XTR_FUNCTION(fn05::attLookupTranNum);
  SessionData* s = atmSessionData();
  ATXN* found = nullptr;
  walkOrdered(lists(s), [&](const FNCLink&, ATXN* r) {
    if (r != nullptr && sameNumber(r->OriginalNumber, *number)) found = r;
    return found != nullptr;
  });
  if (found == nullptr) XTR_RETURN(arcE_XAER_NOTA);
  *out = found->Self;
  XTR_RETURN(0);
}

// Takes an identity rather than a handle, because another caller may have released the record
// already and its handle would then be stale. A record that has not ended is refused with
// xecSTOP_ALL.
XCS_API xcsRC attReleaseTransaction(ATMPair pair, const XTranid* tranid) {
  XTR_FUNCTION(fn05::attReleaseTransaction);
  xcsGuard<atmTableLock> table(pair.Ctx);
  if (table.rc() != 0) XTR_RETURN(table.rc());
  SessionData* s = atmSessionData();
  HSHMEMB h{};
  xcsRC rc = attLookupTransaction(pair, tranid, &h);
  if (rc == 0) {
    ATXN* r = tran(h);
    if ((r->State & atxnENDED) == 0) {
      record(fn05::attReleaseTransaction, 20, xecSTOP_ALL, r->State, 0, "TCB", r, sizeof *r);
      rc = xecSTOP_ALL;
    } else {
      // attRemoveTransaction accepts a fresh removal only under this code, and if the process dies
      // in the middle, recovery reads the same two fields to carry on.
      s->Remembered = h;
      setCode(s, attON_CHAIN);
      rc = attRemoveTransaction(pair, r);
    }
  }
  rc = table.release(rc);
  // Done after the table mutex is free: the record is on no list any more, so no look-up can reach
  // it.
  if (rc == 0) rc = attDeallocateTransaction(pair, h);
  XTR_RETURN(rc);
}

// The ending caller and a browse may both try to release the same record. Whoever comes second
// finds it unknown, which counts as success here.
xcsRC attReleaseEnded(ATMPair pair, const XTranid* tranid) {
  const xcsRC rc = attReleaseTransaction(pair, tranid);
  return rc == arcE_XAER_NOTA ? 0 : rc;
}

// Also takes apart a record that was only half built, so each part is tested before it is given
// back. The thread keeps one spare of each kind for attAllocateTransaction, and a part whose spare
// place is taken is freed. The record must be off both lists.
XCS_API xcsRC attDeallocateTransaction(ATMPair pair, HSHMEMB h) {
  XTR_FUNCTION(fn05::attDeallocateTransaction);
  SessionData* s = atmSessionData();
  atmpThreadData* t = pair.Thread;
  ATXN* r = tran(h);
  if (r == nullptr) XTR_RETURN(0);
  if (!xcsIsNullHQC(r->Cell)) {
    if (t != nullptr && xcsIsNullHQC(t->SpareCell)) {
      t->SpareCell = r->Cell;
    } else {
      xcsFreeQuickCell(s->Cells, r->Cell);
    }
    r->Cell = NULL_HQC;
  }
  for (u32 slot = 0; slot < 2; ++slot) {
    HSHMEMB& header = r->SoftLog[slot];
    ATXP* p = zslBlock<ATXP>(header);
    if (p == nullptr) continue;
    // Only the header of the current slot can become the spare; the one in the other slot is freed
    // with its extents.
    if (slot == r->CurrentSlot && t != nullptr && xcsIsNullHSHMEMB(t->SpareHeader)) {
      // The header is kept without its extents.
      freeExtents(p);
      t->SpareHeaderCapacity = p->Capacity;
      t->SpareHeader = header;
    } else {
      freeSoftLog(header);
    }
    header = NULL_HSHMEMB;
  }
  freeBlock(&r->BranchMutexBlock);
  r->BranchMutex = NULL_HMTX;
  xcsRC rc = 0;
  if (t != nullptr && xcsIsNullHSHMEMB(t->SpareTran)) {
    // A spare record gives back the space but keeps the log space handle for its next use, whereas
    // a record that is freed must give up the handle too. A failure here is reported but does not
    // stop the release.
    if (!xcsIsNullHQC(r->LogSpace)) rc = almReleaseSpace(pair.Ctx, r->LogSpace, 0xFFFFFFFF);
    t->SpareTran = h;
    t->SpareTranMutex = r->DataMutex;
  } else {
    if (!xcsIsNullHQC(r->LogSpace)) rc = almReleaseSpaceHdl(pair.Ctx, r->LogSpace);
    freeBlock(&h);
  }
  XTR_RETURN(mapped(rc, fn05::attDeallocateTransaction, 1));
}

// A START call takes the browse mutex, and later calls must come from the same process and thread.
// Each record is returned with its data mutex held, which the next call gives back. Reaching the
// end returns arcW_END_OF_LIST and closes the browse by itself, so attBROWSE_END is for stopping
// early.
XCS_API xcsRC attBrowse(KernelCallerContext* ctx, u32 options, const LSN* start,
                        const LSN* limit, ATXN** out) {
  XTR_FUNCTION(fn05::attBrowse);
  *out = nullptr;
  SessionData* s = atmSessionData();
  ATXC* x = browseBlock(s);
  const ATMPair pair = atmPair(ctx);
  const u32 pid = static_cast<u32>(getpid());
  u32 tid = 0;
  zutGetTid(&tid);
  xcsRC rc = 0;
  if ((options & attBROWSE_START) == 0) {
    if (x->ProcessId != pid || x->ThreadId != tid) {
      record(fn05::attBrowse, 1, xecSTOP_ALL, x->ProcessId, x->ThreadId, "ATXC", x, sizeof *x);
      XTR_RETURN(xecSTOP_ALL);
    }
  } else {
    xcsLockRankCheck(krank::Browse, 0);
    rc = xcsRequestMutexSemFn(&s->BrowseMutex, -1);
    if (rc == xecL_W_SEM_OWNER_DIED) {
      // The dead browser's data mutex goes to its next taker, who sees it
      // taken over; only its cursor and ownership are ended here.
      x->ProcessId = pid;
      x->ThreadId = tid;
      x->Flags &= ~atxcHOLDS_DATA_MUTEX;
      x->HeldTran = NULL_HSHMEMB;
      ATXN* none = nullptr;
      // The nested call passes the owner check because the ids were just set to this thread. It
      // clears the dead browser's cursor and gives the mutex back, so the mutex has to be
      // requested once more.
      rc = attBrowse(ctx, attBROWSE_END, nullptr, nullptr, &none);
      if (rc == 0) rc = xcsRequestMutexSemFn(&s->BrowseMutex, -1);
    }
    if (rc != 0) XTR_RETURN(mapped(rc, fn05::attBrowse, 2));
    xcsLockRankTaken(krank::Browse, &s->BrowseMutex);
    x->ProcessId = pid;
    x->ThreadId = tid;
    x->Restart = 0;
    x->Cursor = NULL_HQC;
  }
  // Must come before the table mutex is asked for below: other callers take a data mutex while
  // holding the table mutex, and the opposite order here could deadlock.
  if (x->Flags & atxcHOLDS_DATA_MUTEX) {
    x->Flags &= ~atxcHOLDS_DATA_MUTEX;
    rc = atmUnlockDataMutex(ctx, x->HeldTran);
    x->HeldTran = NULL_HSHMEMB;
  }
  bool first = (options & attBROWSE_START) != 0;
  LSN from = start != nullptr ? *start : LSN{};
  bool ended = (options & attBROWSE_END) != 0 || rc != 0;
  while (!ended) {
    xcsGuard<atmTableLock> table(ctx);
    rc = table.rc();
    if (rc != 0) break;
    ATTL* l = lists(s);
    u32 end = 0;
    FNCLink link{};
    ATTS* at = cell(x->Cursor);
    // The cell under the cursor can be used only if it is still on the list. With first LSNs 10,
    // 20, 30 and the record at 20 removed since the last call, RestartLSN is 20, so the search
    // from the front passes 10 and arrives at 30.
    if (first || x->Restart == 1 || at == nullptr) {
      if (!first && x->Restart == 1) from = x->RestartLSN;
      first = false;
      x->Restart = 0;
      lcsFNCLinkFind(&l->Ordered, lcsFIND_FIRST, &end, &link);
    } else {
      at->Flags &= ~attsCURSOR;
      link = x->Cursor;
      lcsFNCLinkFind(&l->Ordered, lcsFIND_NEXT, &end, &link);
    }
    ATXN* r = nullptr;
    for (; end == 0; lcsFNCLinkFind(&l->Ordered, lcsFIND_NEXT, &end, &link)) {
      ATXN* m = tran(cell(link)->Tran);
      // The start is exclusive and the limit inclusive: from 10 to 30, a list of 10, 20, 30, 40
      // yields 20 and 30. As the list is in first-LSN order, the first record above the limit ends
      // the search.
      if (compare(m->FirstLSN, from) <= 0) continue;
      if (limit != nullptr && compare(m->FirstLSN, *limit) > 0) {
        end = 1;
        break;
      }
      if (m->State & atxnREDUCING) continue;
      r = m;
      break;
    }
    if (r == nullptr) {
      x->Cursor = NULL_HQC;
      rc = table.release();
      ended = true;
      break;
    }
    x->Cursor = link;
    // Set under the table mutex, so whoever removes this record later sees that the browse stands
    // on it.
    cell(link)->Flags |= attsCURSOR;
    // The data mutex is paired by hand: a browse hands it on held to its
    // next call (atxcHOLDS_DATA_MUTEX).
    rc = atmLockDataMutex(ctx, r->Self);
    if (rc != 0) {
      rc = table.release(rc);
      break;
    }
    // The data mutex stays locked across the return, and the flag and HeldTran tell the next call
    // what to unlock.
    if ((r->State & atxnENDED) == 0) {
      x->Flags |= atxcHOLDS_DATA_MUTEX;
      x->HeldTran = r->Self;
      rc = table.release();
      if (rc == 0) *out = r;
      XTR_RETURN(rc);
    }
    // An ended record is released on the way (the data mutex given back
    // first).
    const XTranid id = r->Tranid;
    const xcsRC unlocked = atmUnlockDataMutex(ctx, r->Self);
    rc = zutWorse(table.release(), unlocked);
    // The identity was copied first, since the record may vanish once its data mutex is free. Its
    // cell carries attsCURSOR, so the removal sets Restart and the next turn searches on from its
    // LSN.
    if (rc == 0) rc = attReleaseEnded(pair, &id);
    if (rc != 0) break;
  }
  if (ended || (options & attBROWSE_END) != 0) {
    if ((options & attBROWSE_END) != 0 && !xcsIsNullHQC(x->Cursor)) {
      xcsGuard<atmTableLock> table(ctx);
      if (table.rc() == 0) {
        if (ATTS* c = cell(x->Cursor)) c->Flags &= ~attsCURSOR;
        table.release();
      }
      x->Cursor = NULL_HQC;
    }
    // The owner is cleared while the browse mutex is still held; done later, it could wipe the ids
    // of the next browser.
    x->ProcessId = x->ThreadId = 0;
    xcsLockRankGiven(&s->BrowseMutex);
    xcsReleaseMutexSemFn(&s->BrowseMutex);
    if (rc == 0 && (options & attBROWSE_END) == 0) rc = arcW_END_OF_LIST;
  }
  XTR_RETURN(rc);
}

// Rebuilds the table from a checkpoint body: the number of entries stands at offset 4 and the
// entries follow from offset 8. They are copied out with memcpy, so the body needs no particular
// alignment.
XCS_API xcsRC attReinstateTranTable(ATMPair pair, const void* body) {
  XTR_FUNCTION(fn05::attReinstateTranTable);
  SessionData* s = atmSessionData();
  if (!haveTable(s)) {
    record(fn05::attReinstateTranTable, 0, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  const u8* b = static_cast<const u8*>(body);
  u32 count = 0;
  memcpy(&count, b + 4, 4);
  xcsRC rc = 0;
  for (u32 i = 0; rc == 0 && i < count; ++i) {
    ATTCheckpointEntry e;
    memcpy(&e, b + 8 + i * sizeof e, sizeof e);
    // An entry without a first LSN has no place in the ordered list and is passed over.
    if (isNull(e.First)) continue;
    HSHMEMB h{};
    rc = attLookupTransaction(pair, &e.Tranid, &h);
    if (rc == 0) {
      const ATXN* r = tran(h);
      // The record is already in the table. It may have gone further than the checkpoint or have
      // ended, but a live one in a lower state contradicts the entry and stops the rebuild.
      if ((r->State & atxnENDED) == 0 && (r->State & atxnSTATE_MASK) < (e.State & atxnSTATE_MASK)) {
        record(fn05::attReinstateTranTable, 1, lrcE_UNEXPECTED_ERROR, r->State, e.State);
        rc = lrcE_UNEXPECTED_ERROR;
      }
      continue;
    }
    if (rc != arcE_XAER_NOTA) break;
    rc = attAllocateTransaction(pair, &e.Tranid, e.EntryLimit, &h);
    if (rc != 0) break;
    ATXN* r = tran(h);
    // Replaces the whole state, including the flags attAllocateTransaction set, so atxnBOUND
    // remains only if the entry carries it.
    r->State = e.State | atxnHARDENED;
    r->FirstLSN = e.First;
    r->LastLSN = r->PendingLSN = e.Last;
    r->Reinstated = 1;
    rc = attAddTransaction(pair, h);
    if (rc != 0) break;
    // Ends the add step. If attInsertTransaction then refused the record with attON_CHAIN still
    // standing, the next recovery would take it off its chain.
    setCode(s, 0);
    rc = attInsertTransaction(pair, r);
  }
  XTR_RETURN(rc);
}

// Repeats the step named by the progress code until no add or removal is left over. A record
// caught while being added is first added completely and then removed: attALLOCATED leads to
// attON_CHAIN, then to 0. An interrupted insertion is completed instead, and the record stays.
XCS_API xcsRC attRecoverTranTable(ATMPair pair) {
  XTR_FUNCTION(fn05::attRecoverTranTable);
  SessionData* s = atmSessionData();
  // Nothing below has a destructor: a signal jumps back here.
  const xihJumpPoint point;
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    point.restore();
    s->RecFlags |= attDAMAGED;
    record(fn05::attRecoverTranTable, 20, xecSTOP_ALL, s->RecFlags);
    XTR_RETURN(xecSTOP_ALL);
  }
  xcsRC rc = xcsErrorRecovery(jump);
  if (rc != 0) XTR_RETURN(mapped(rc, fn05::attRecoverTranTable, 21));
  // Still set from an earlier repair that never came to its end, for instance because a signal
  // took the jump above. The repair is then not tried again.
  if (s->RecFlags & attREPAIRING) {
    record(fn05::attRecoverTranTable, 12, xecSTOP_ALL, s->RecFlags);
    xcsUnsetErrorRecovery();
    XTR_RETURN(xecSTOP_ALL);
  }
  s->RecFlags |= attREPAIRING;
  if (s->RecFlags & attSWAPPING) {
    s->RecFlags |= attDAMAGED;
    record(fn05::attRecoverTranTable, 13, xecSTOP_ALL, s->RecFlags);
    rc = xecSTOP_ALL;
  }
  ATXN* r = nullptr;
  if (rc == 0 && code(s) != 0) {
    record(fn05::attRecoverTranTable, 0, 0, s->RecFlags, 0, "SessionData", s, sizeof *s);
    r = tran(s->Remembered);
  }
  while (rc == 0) {
    const u32 c = code(s);
    switch (c) {
      case attALLOCATED:
        // The link may have been made before the death without attADDING being recorded, so the
        // anchors are settled before the add links the record.
        recoverAnchors(s);
        rc = attAddTransaction(pair, s->Remembered);
        break;
      case attADDING:
        rc = attAddTransaction(pair, s->Remembered);
        break;
      case attON_CHAIN:
        recoverAnchors(s);
        rc = r != nullptr ? attRemoveTransaction(pair, r) : xecSTOP_ALL;
        break;
      case attREMOVING:
        rc = r != nullptr ? attRemoveTransaction(pair, r) : xecSTOP_ALL;
        break;
      case attINSERTING:
        rc = r != nullptr ? attInsertTransaction(pair, r) : xecSTOP_ALL;
        break;
      case 0:
        break;
      default:
        record(fn05::attRecoverTranTable, 16, xecSTOP_ALL, s->RecFlags);
        rc = xecSTOP_ALL;
        break;
    }
    const u32 high = code(s) >> 8;
    // A step that reports success yet leaves the code in the same group has got nowhere, and
    // without this check the loop could run for ever.
    if (rc == 0 && high == c >> 8) {
      record(fn05::attRecoverTranTable, 1, xecSTOP_ALL, s->RecFlags);
      rc = xecSTOP_ALL;
    }
    if (high != attALLOCATED >> 8 && high != attON_CHAIN >> 8) break;
  }
  s->RecFlags &= ~attREPAIRING;
  xcsUnsetErrorRecovery();
  XTR_RETURN(rc);
}

// Draws a number without making a record. The number is used up all the same, and no later draw
// returns it.
XCS_API xcsRC atmAllocTranNum(KernelCallerContext* ctx, TranNum* number) {
  XTR_FUNCTION(fn05::atmAllocTranNum);
  xcsGuard<atmTableLock> table(ctx);
  if (table.rc() != 0) XTR_RETURN(table.rc());
  XTR_RETURN(table.release(drawNumber(atmSessionData(), number)));
}

XCS_API xcsRC atmTranNumFromXTranid(KernelCallerContext* ctx, const XTranid* tranid,
                                    TranNum* number) {
  XTR_FUNCTION(fn05::atmTranNumFromXTranid);
  HSHMEMB h{};
  xcsRC rc = atmLocateTransaction(ctx, tranid, &h);
  if (rc == 0) {
    *number = tran(h)->Number;
  } else if (rc != arcE_XAER_NOTA) {
    // An unknown identity is an ordinary answer and goes back unchanged; other failures are mapped
    // and recorded.
    rc = mapped(rc, fn05::atmTranNumFromXTranid, 1);
  }
  XTR_RETURN(rc);
}
