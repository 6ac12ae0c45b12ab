// Catalogue hash tables and object entries (aot).
//
// Every object entry "LQH " is found through two tables in the
// "ObjectCatalogue" set: CURRENT_QID (table 0) by the QID of its current
// name, ORIGINAL_QID (table 1) by the QID it was created with.  A table is a
// block of 47 buckets and a quick-cell block of hash cells "AOCS"; each
// bucket heads a recoverable chain of cells in ascending UID order.  Every
// chain change is recorded in the table's anchor in the session area before
// it is made and committed only when both tables are done, so that the next
// holder of the catalogue lock (ktlaou.cpp) undoes what a dead process left
// half done.  Everything here runs under the catalogue lock.
#include <cstring>

#include "aocint.h"
#include "aqm.h"
#include "xcsfault.h"

using namespace aoc;

namespace {

// The chain functions get only cell handles; this offset, given to lcsFNCLinkHeaderInit, tells
// them where the link sits inside a cell.
constexpr u32 kListField = offsetof(AOCS, List);
// A search for the queue manager compares no name and hashes none, so it looks under this fixed
// hash instead.
constexpr u32 kNamelessHash = 0;

// A table as this process sees it.
struct Table {
  AOCBucket* Buckets;
  HQCB Cells;
  FNCLinkAnchor* Anchor;
};

// The block address is resolved from its handle once and kept in the process area through the
// reference, so later calls skip the lookup. Deleting a table must clear that kept address as well
// as the handles.
Table table(u32 id) {
  APAB* p = apiProcessArea();
  ASAB* sa = session();
  AOCBucket*& buckets = id == aocCURRENT_QID ? p->CurrentTable : p->OriginalTable;
  if (buckets == nullptr) buckets = zslBlock<AOCBucket>(p->BaseBlock->Buckets[id]);
  return Table{buckets, p->BaseBlock->Cells[id],
               id == aocCURRENT_QID ? &sa->CurrentLink : &sa->OriginalLink};
}

HSHMEMS catalogueSet() { return session()->CatalogueSet; }

// Whether an entry of type entryType answers a search for type search; -1
// for a search type that is not one.
int typeMatch(u32 search, u32 entryType) {
  // The four concrete queue types must match exactly, while the other search types compare
  // classes, so a search for aocTYPE_ANY_QUEUE takes every entry of that class. Callers test a
  // search type alone by passing 0 as entryType and looking for -1.
  switch (search) {
    case aocTYPE_LOCAL_QUEUE: case aocTYPE_REMOTE_QUEUE: case aocTYPE_ALIAS_QUEUE:
    case aocTYPE_MODEL_QUEUE:
      return entryType == search;
    case aocTYPE_ANY_QUEUE: case aocTYPE_PROCESS: case aocTYPE_QMGR: case aocTYPE_SCRATCHPAD:
    case aocTYPE_NAMELIST:
      return aocClass(entryType) == search;
    default:
      return -1;
  }
}

xcsRC badType(fn03::Row fn, u32 type) {
  record(fn, 9, arcE_BAD_PARAMETER, nullptr, "Incorrect object type parameter", &type, 4);
  return arcE_BAD_PARAMETER;
}

bool zombie(const LQH* e) { return (e->Detail.Flags & aocFLAG_ZOMBIE) != 0; }

// A damaged entry is still handed back, with a warning instead of 0, so a caller must accept both
// codes as found before it uses the entry.
xcsRC found(const LQH* e) {
  return (e->Detail.Flags & aocFLAG_DAMAGED) != 0 ? arcW_OBJECT_WOUNDED : 0;
}

// The entry a cell names; null (after a record) when it names none.
LQH* entryOf(fn03::Row fn, const AOCS* c) {
  LQH* e = zslBlock<LQH>(c->Entry);
  if (e == nullptr) record(fn, 8, xecSTOP_ALL, nullptr, "Hash cell", c, sizeof *c);
  return e;
}

// A walk over one bucket's chain: first(), then next() until it ends.
struct Walk {
  FNCLinkHeader* Chain;
  // The cell the walk stands on, and also the place from which the next step is taken. Setting it
  // by hand resumes a walk in the middle of a chain, as aotLocateNextEntry does.
  FNCLink Link{};
  bool first() { return step(lcsFIND_FIRST); }
  bool next() { return step(lcsFIND_NEXT); }
  // True means that Link names a cell. After false there is no current cell and cellAt() must not
  // be used.
  bool step(u32 direction) {
    u32 atEnd = 0;
    lcsFNCLinkFind(Chain, direction, &atEnd, &Link);
    return atEnd == 0;
  }
  AOCS* cellAt() const { return zslCell<AOCS>(Link); }
};

// Meets a zombie on a walk: an unused one is deleted on the spot.  The walk
// has already stepped on when it calls, so the deletion cannot lose it.
xcsRC meetZombie(ThreadData* td, LQH* e, Walk* walk, const FNCLink& at) {
  // A zombie still in use stays on its chain and 0 comes back, so the caller merely passes over
  // it.
  if (!unusedZombie(e)) return 0;
  FNCLink position = at;
  return aocDeleteZombie(td, e, walk->Chain, &position);
}

// Walks every cell of table 0 in bucket order, calling visit(entry) for
// each entry that is not a zombie (unused zombies are deleted); visit
// returns a code that ends the walk when not 0.
template <class Visit>
xcsRC walkCurrent(ThreadData* td, fn03::Row fn, Visit visit) {
  // A non-zero code from visit comes back unchanged, which lets a visitor stop the walk early with
  // a private code. Reaching the last bucket gives 0.
  Table t = table(aocCURRENT_QID);
  for (u32 b = 0; b < aocBUCKETS; ++b) {
    Walk w{&t.Buckets[b].Chain};
    bool more = w.first();
    while (more) {
      const FNCLink at = w.Link;
      LQH* e = entryOf(fn, w.cellAt());
      if (e == nullptr) return xecSTOP_ALL;
      more = w.next();
      if (zombie(e)) {
        const xcsRC rc = meetZombie(td, e, &w, at);
        if (rc != 0) return rc;
        continue;
      }
      const xcsRC rc = visit(e);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

void freeCell(u32 id, FNCLink* link) {
  if (xcsIsNullHQC(*link)) return;
  // The link is nulled after the cell is given back, and a null link is ignored on entry, so
  // calling this twice on the same link frees the cell once.
  xcsFreeQuickCell(table(id).Cells, *link);
  *link = NULL_HQC;
}

// A fresh hash cell of table id, naming itself.
xcsRC newCell(fn03::Row fn, u32 id, HQC* h) {
  xcsRC rc = xcsAllocateQuickCell(table(id).Cells, h);
  if (rc != 0) return storage(fn, id + 1, rc);
  AOCS* c = zslCell<AOCS>(*h);
  if (c == nullptr) return storage(fn, id + 3, xecSTOP);
  // Hash and Uid are left at zero here. They must be filled in before aotAddEntry, which picks the
  // bucket and the place in the chain from them.
  memset(c, 0, sizeof *c);
  memcpy(c->EyeCatcher, "AOCS", 4);
  c->Own = *h;
  c->Entry = NULL_HSHMEMB;
  return 0;
}

}  // namespace

XCS_API xcsRC aotCreateHashTable(ThreadData*, u32 tableId) {
  XTR_FUNCTION(fn03::aotCreateHashTable);
  // Only table ids 0 and 1 exist; the id also indexes the handle arrays in the base block.
  if (tableId > aocORIGINAL_QID) XTR_RETURN(arcE_BAD_PARAMETER);
  APAB* p = apiProcessArea();
  const HSHMEMS set = catalogueSet();
  HSHMEMB array = NULL_HSHMEMB;
  HQCB cells = NULL_HQCB;
  xcsRC rc = xcsAllocateMemBlock(set, sizeof(AOCBucket) * aocBUCKETS, xcsSHM_CLEAR, &array,
                                 nullptr);
  if (rc == 0) {
    rc = xcsAllocateQuickCellBlock(set, sizeof(AOCS), aocINITIAL_CELLS, &cells);
    if (rc != 0) {
      xcsFreeMemBlock(set, array);
      // The null handle tells the cleanup below that nothing remains to be freed. When it is not
      // null there, both the bucket array and the cell block exist.
      array = NULL_HSHMEMB;
    }
  }
  AOCBucket* buckets = rc == 0 ? zslBlock<AOCBucket>(array) : nullptr;
  for (u32 b = 0; rc == 0 && b < aocBUCKETS; ++b) {
    // Every bucket gives up one cell to its chain header, so the 47 buckets use 47 cells before
    // the first object is added. These cells name no entry.
    HQC h{};
    rc = xcsAllocateQuickCell(cells, &h);
    AOCS* c = rc == 0 ? zslCell<AOCS>(h) : nullptr;
    if (rc == 0 && c == nullptr) rc = xecSTOP;
    if (rc != 0) break;
    memset(c, 0, sizeof *c);
    c->Own = h;
    c->Entry = NULL_HSHMEMB;
    buckets[b].NextUid = 0;
    lcsFNCLinkHeaderInit(&buckets[b].Chain, h, kListField);
  }
  if (rc != 0) {
    if (!xcsIsNullHSHMEMB(array)) {
      xcsFreeQuickCellBlock(set, cells);
      xcsFreeMemBlock(set, array);
    }
    XTR_RETURN(storage(fn03::aotCreateHashTable, 1, rc));
  }
  // The handles go into the base block only when all the chains are initialised, so a table that
  // failed half way is never reachable through them.
  p->BaseBlock->Buckets[tableId] = array;
  p->BaseBlock->Cells[tableId] = cells;
  (tableId == aocCURRENT_QID ? p->CurrentTable : p->OriginalTable) = buckets;
  XTR_RETURN(0);
}

XCS_API xcsRC aotCreateHashTables(ThreadData* td) {
  XTR_FUNCTION(fn03::aotCreateHashTables);
  xcsRC rc = aotCreateHashTable(td, aocCURRENT_QID);
  // When this second creation fails the first table stays in place. aotDeleteHashTables can still
  // be called then, because a table with a null handle is passed over.
  if (rc == 0) rc = aotCreateHashTable(td, aocORIGINAL_QID);
  XTR_RETURN(rc);
}

XCS_API xcsRC aotDeleteHashTable(ThreadData* td, u32 tableId) {
  XTR_FUNCTION(fn03::aotDeleteHashTable);
  APAB* p = apiProcessArea();
  if (tableId > aocORIGINAL_QID || xcsIsNullHSHMEMB(p->BaseBlock->Buckets[tableId]))
    XTR_RETURN(0);
  Table t = table(tableId);
  for (u32 b = 0; b < aocBUCKETS; ++b) {
    Walk w{&t.Buckets[b].Chain};
    // The walk starts from the front each time because the body takes the first cell off the
    // chain, which leaves no position to step on from.
    while (w.first()) {
      AOCS* c = w.cellAt();
      LQH* e = zslBlock<LQH>(c->Entry);
      if (e == nullptr) {
        // A cell without an entry: take the cell alone off the chain.
        lcsFNCLinkRemove(t.Anchor, w.Chain, &w.Link, 1);
        lcsFNCLinkComplete(t.Anchor);
        continue;
      }
      // The final flag overrides pooling: aotRemoveEntries then takes the entry out of both
      // tables, and aotDeallocateEntry frees its block instead of keeping it for reuse.
      e->Detail.Flags |= aocFLAG_FINAL;
      aotRemoveEntries(td, e, 0);
      if (aocClass(e->ObjType) == aocTYPE_NAMELIST) aotDeallocateNames(td, e->Attributes);
      aotDeallocateEntry(td, e);
    }
  }
  const HSHMEMS set = catalogueSet();
  // The chains have to be empty by now, since freeing this block takes the cells with it, those of
  // the chain headers included.
  xcsFreeQuickCellBlock(set, p->BaseBlock->Cells[tableId]);
  xcsFreeMemBlock(set, p->BaseBlock->Buckets[tableId]);
  p->BaseBlock->Cells[tableId] = NULL_HQCB;
  p->BaseBlock->Buckets[tableId] = NULL_HSHMEMB;
  (tableId == aocCURRENT_QID ? p->CurrentTable : p->OriginalTable) = nullptr;
  XTR_RETURN(0);
}

XCS_API xcsRC aotDeleteHashTables(ThreadData* td) {
  XTR_FUNCTION(fn03::aotDeleteHashTables);
  aotDeleteHashTable(td, aocCURRENT_QID);
  aotDeleteHashTable(td, aocORIGINAL_QID);
  XTR_RETURN(0);
}

// With a null *ppQHandle a whole entry is made: a cell for each table, a block and its mutex. With
// an existing entry, such as one aotDeallocateEntry kept for reuse, only a new current cell is
// made. Neither path puts the entry on a chain; that is the work of aotAddEntries.
XCS_API xcsRC aotAllocateEntry(ThreadData*, LQH** ppQHandle) {
  XTR_FUNCTION(fn03::aotAllocateEntry);
  HQC current{};
  xcsRC rc = newCell(fn03::aotAllocateEntry, aocCURRENT_QID, &current);
  if (rc != 0) XTR_RETURN(rc);
  LQH* e = *ppQHandle;
  if (e == nullptr) {
    HQC original{};
    rc = newCell(fn03::aotAllocateEntry, aocORIGINAL_QID, &original);
    HSHMEMB block = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    if (rc == 0) {
      rc = xcsAllocateMemBlock(catalogueSet(), sizeof(LQH), xcsSHM_CLEAR | xcsSHM_MUTEX, &block,
                               &mutex);
      if (rc == 0 && (e = zslBlock<LQH>(block)) == nullptr) rc = xecSTOP;
      // The entry's block is the last thing allocated, so its failure has to give back both cells,
      // the original one here and the current one just below.
      if (rc != 0) {
        rc = storage(fn03::aotAllocateEntry, 5, rc);
        freeCell(aocORIGINAL_QID, &original);
      }
    }
    if (rc != 0) {
      freeCell(aocCURRENT_QID, &current);
      XTR_RETURN(rc);
    }
    memcpy(e->StrucId, "LQH ", 4);
    e->EntryMutex = mutex;
    e->OwnHandle = block;
    e->Detail.OriginalCell = original;
    e->Detail.GhostLink = NULL_HSHMEMB;
    zslCell<AOCS>(original)->Entry = block;
    *ppQHandle = e;
  }
  // Both paths meet here. The entry and its cell name each other: the entry holds the cell's
  // handle, and the cell holds the handle of the entry's block.
  e->Detail.CurrentCell = current;
  zslCell<AOCS>(current)->Entry = e->OwnHandle;
  XTR_RETURN(0);
}

XCS_API xcsRC aotDeallocateEntry(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aotDeallocateEntry);
  // An entry is kept only when it is ghost-named and pooled but not final. With those two flags
  // the masked value equals the right-hand side; adding aocFLAG_FINAL, or losing either one, makes
  // it differ and the entry is freed. A kept entry retains its block and original cell, so it
  // stays findable by its original QID.
  const bool reusing =
      (entry->Detail.Flags & (aocFLAG_GHOST_NAMED | aocFLAG_FINAL | aocFLAG_POOLED)) ==
      (aocFLAG_GHOST_NAMED | aocFLAG_POOLED);
  if (reusing) xtr_text("Reusing");
  freeCell(aocCURRENT_QID, &entry->Detail.CurrentCell);
  if (!reusing) freeCell(aocORIGINAL_QID, &entry->Detail.OriginalCell);
  u32 owned = 0;
  // A held mutex is released, and the release counted, while the entry still exists, because the
  // mutex handle is read from the block that may be freed next.
  if (xcsQueryMutexSem(entry->EntryMutex, &owned) == 0 && owned != 0) {
    xcsReleaseMutexSemFn(&entry->EntryMutex);
    countUnlock(td, entry);
  }
  if (!reusing) {
    // The eye-catcher becomes ">QH ", so a stale pointer or a dump shows a freed entry and not a
    // live one.
    entry->StrucId[0] = '>';
    xcsFreeMemBlock(catalogueSet(), entry->OwnHandle);
  }
  XTR_RETURN(0);
}

// Puts a cell in its UID place on the chain of its hash's bucket. The change is only recorded in
// the table's anchor; the caller must complete or recover it, as aotAddEntries does. hashType
// serves the trace alone.
XCS_API xcsRC aotAddEntry(ThreadData*, FNCLink cellHandle, u32 tableId, u32 hashType) {
  XTR_FUNCTION(fn03::aotAddEntry);
  XTR_PARMS("Table(%u) HashType(%s)", tableId, hashType == 0 ? "NORMAL" : "GHOST");
  Table t = table(tableId);
  AOCS* c = zslCell<AOCS>(cellHandle);
  const ASAB* sa = session();
  // A cell without a UID is accepted only in table 0 and only until the redo pass is complete.
  // Table 1 is searched by UID, so it can never take one.
  if (c->Uid == aocNO_UID &&
      (tableId == aocORIGINAL_QID || (sa->StateFlags & asabSTATE_REDO_COMPLETE) != 0)) {
    const u32 data[3] = {sa->StateFlags, tableId, c->Uid};
    record(fn03::aotAddEntry, 1, xecSTOP_ALL, nullptr, "State, table, UID", data, sizeof data);
    XTR_RETURN(xecSTOP_ALL);
  }
  AOCBucket& bucket = t.Buckets[aocBucketOf(c->Hash)];
  // NextUid stays above every UID added to the bucket. With NextUid at 5, adding UID 7 raises it
  // to 8, while adding UID 3 leaves it at 5.
  if (c->Uid != aocNO_UID && bucket.NextUid <= c->Uid) bucket.NextUid = c->Uid + 1;
  Walk w{&bucket.Chain};
  // The usual case is settled without a walk: an empty chain, or a UID above the last one, means
  // the cell goes at the end.
  if (!w.step(lcsFIND_LAST) || c->Uid > w.cellAt()->Uid) {
    lcsFNCLinkAdd(t.Anchor, w.Chain, &cellHandle, lcsADD_LAST, nullptr);
    XTR_RETURN(0);
  }
  // Walk back past every cell with a greater UID.
  while (w.cellAt()->Uid > c->Uid) {
    if (!w.step(lcsFIND_PREV)) {
      lcsFNCLinkAdd(t.Anchor, w.Chain, &cellHandle, lcsADD_FIRST, nullptr);
      XTR_RETURN(0);
    }
  }
  // A UID must be unique within its bucket, even between different hashes, because
  // aotLocateEntryByQid takes the first cell with an equal UID as the answer. Cells without a UID
  // may stand side by side.
  if (w.cellAt()->Uid == c->Uid && c->Uid != aocNO_UID) {
    const QID qid{c->Hash, c->Uid};
    record(fn03::aotAddEntry, 2, xecSTOP_ALL, nullptr, "Duplicate QID", &qid, sizeof qid);
    XTR_RETURN(xecSTOP_ALL);
  }
  const FNCLink after = w.Link;
  lcsFNCLinkAdd(t.Anchor, w.Chain, &cellHandle, lcsADD_AFTER, &after);
  XTR_RETURN(0);
}

XCS_API xcsRC aotRemoveEntry(ThreadData*, FNCLink cellHandle, u32 tableId, u32 hashType) {
  XTR_FUNCTION(fn03::aotRemoveEntry);
  XTR_PARMS("Table(%u) HashType(%s)", tableId, hashType == 0 ? "NORMAL" : "GHOST");
  Table t = table(tableId);
  const AOCS* c = zslCell<AOCS>(cellHandle);
  // The bucket is worked out from the hash in the cell, so that hash must not change while the
  // cell is on a chain.
  FNCLinkHeader* chain = &t.Buckets[aocBucketOf(c->Hash)].Chain;
  u32 member = 0;
  lcsFNCLinkIsMember(chain, &cellHandle, &member);
  // A cell that is not on the chain leaves the anchor untouched. aotRemoveEntries takes this code
  // as nothing to do. A removed cell is still allocated until aotDeallocateEntry frees it.
  if (member == 0) XTR_RETURN(arcW_NOT_FOUND);
  lcsFNCLinkRemove(t.Anchor, chain, &cellHandle, 1);
  XTR_RETURN(0);
}

// A non-zero bReuse means that the entry never left table 1, so only its new current cell is
// added.
XCS_API xcsRC aotAddEntries(ThreadData* td, LQH* entry, u32 bReuse) {
  XTR_FUNCTION(fn03::aotAddEntries);
  ASAB* sa = session();
  xcsRC rc = aotAddEntry(td, entry->Detail.CurrentCell, aocCURRENT_QID, 0);
  XCS_FAULT("aotAddEntries.table0");
  bool original = false;
  if (rc == 0 && bReuse == 0) {
    // Set before the call, so that a failed add to table 1 is recovered along with the one already
    // made to table 0.
    original = true;
    rc = aotAddEntry(td, entry->Detail.OriginalCell, aocORIGINAL_QID, 0);
    XCS_FAULT("aotAddEntries.table1");
  }
  if (rc == 0) {
    // The flag goes up before the first commit. If the process dies between the two,
    // aotRecoverEntries finds it and completes both tables; without it the second change would be
    // undone and the tables would disagree.
    sa->PendingOperation |= asabPENDING_ADDING;
    lcsFNCLinkComplete(&sa->CurrentLink);
    if (original) lcsFNCLinkComplete(&sa->OriginalLink);
    sa->PendingOperation &= ~asabPENDING_ADDING;
  } else {
    lcsFNCLinkRecover(&sa->CurrentLink);
    if (original) lcsFNCLinkRecover(&sa->OriginalLink);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aotRemoveEntries(ThreadData* td, LQH* entry, u32 recoveryFlag) {
  XTR_FUNCTION(fn03::aotRemoveEntries);
  ASAB* sa = session();
  xcsRC rc = 0;
  bool current = false;
  bool original = false;
  // An entry may have no current cell, and then only table 1 is concerned.
  if (!xcsIsNullHQC(entry->Detail.CurrentCell)) {
    rc = aotRemoveEntry(td, entry->Detail.CurrentCell, aocCURRENT_QID, 0);
    current = rc == 0;
    if (rc == arcW_NOT_FOUND) rc = 0;
  }
  XCS_FAULT("aotRemoveEntries.table0");
  // A pooled ghost that is not final stays findable by its QID.
  if (rc == 0 && (entry->Detail.Flags & (aocFLAG_FINAL | aocFLAG_POOLED)) != aocFLAG_POOLED) {
    rc = aotRemoveEntry(td, entry->Detail.OriginalCell, aocORIGINAL_QID, 0);
    original = rc == 0;
    if (rc == arcW_NOT_FOUND) rc = 0;
    XCS_FAULT("aotRemoveEntries.table1");
  }
  if (rc == 0) {
    // A caller's recoveryFlag takes the place of the removing flag, and only the reaper bit
    // survives from before. As just the removing flag is cleared afterwards, the caller's own flag
    // stays up for it to clear when its larger operation is done.
    sa->PendingOperation = (sa->PendingOperation & asabPENDING_REAPER) |
                           (recoveryFlag != 0 ? recoveryFlag : asabPENDING_REMOVING);
    if (current) lcsFNCLinkComplete(&sa->CurrentLink);
    if (original) lcsFNCLinkComplete(&sa->OriginalLink);
    sa->PendingOperation &= ~asabPENDING_REMOVING;
    XTR_RETURN(0);
  }
  // Only a table whose removal was actually recorded is rolled back.
  if (current) lcsFNCLinkRecover(&sa->CurrentLink);
  if (original) lcsFNCLinkRecover(&sa->OriginalLink);
  XTR_RETURN(unexpected(fn03::aotRemoveEntries, 1, rc, entry));
}

XCS_API xcsRC aotRecoverEntries(ThreadData*, u32* pRecFlags) {
  XTR_FUNCTION(fn03::aotRecoverEntries);
  ASAB* sa = session();
  // The value is compared whole, so a combination of flags matches no case and leaves the links
  // alone.
  switch (*pRecFlags) {
    // No commit had begun under these values, so the recorded changes are undone in both tables.
    case 0: case asabPENDING_DELETE:
      lcsFNCLinkRecover(&sa->CurrentLink);
      lcsFNCLinkRecover(&sa->OriginalLink);
      break;
    case asabPENDING_CREATE: case asabPENDING_UNLINKED:
      lcsFNCLinkComplete(&sa->CurrentLink);
      lcsFNCLinkComplete(&sa->OriginalLink);
      break;
    // The commit had started and one table may already be done, so both are carried forward. The
    // bits are then cleared in the caller's copy, as nothing else is owed for them.
    case asabPENDING_ADDING: case asabPENDING_REMOVING:
      lcsFNCLinkComplete(&sa->CurrentLink);
      lcsFNCLinkComplete(&sa->OriginalLink);
      *pRecFlags &= ~(asabPENDING_ADDING | asabPENDING_REMOVING);
      break;
    default:
      break;
  }
  XTR_RETURN(0);
}

// Searches table 1, so an object is found by the QID it was created with whatever its present
// name. Zombies are returned like other entries, and *entry is left unchanged when nothing is
// found.
XCS_API xcsRC aotLocateEntryByQid(ThreadData*, u32 hash, u32 uid, LQH** entry,
                                  u32 bucketGiven) {
  XTR_FUNCTION(fn03::aotLocateEntryByQid);
  const QID qid{hash, uid};
  if (hash == 0xFFFFFFFF) {
    record(fn03::aotLocateEntryByQid, 1, xecSTOP, nullptr, "QID", &qid, sizeof qid);
    XTR_RETURN(xecSTOP);
  }
  // With bucketGiven set, hash is itself a bucket number, 0 to 46, and the UID alone decides the
  // match.
  if (bucketGiven != 0 && hash >= aocBUCKETS) XTR_RETURN(arcE_BAD_PARAMETER);
  Table t = table(aocORIGINAL_QID);
  Walk w{&t.Buckets[bucketGiven != 0 ? hash : aocBucketOf(hash)].Chain};
  for (bool more = w.first(); more; more = w.next()) {
    const AOCS* c = w.cellAt();
    if (c->Uid < uid) continue;
    // Ascending order allows an early end: looking for UID 6 among 2, 5, 9 stops at 9.
    if (c->Uid > uid) break;
    if (bucketGiven == 0 && c->Hash != hash) {
      record(fn03::aotLocateEntryByQid, 2, xecSTOP_ALL, nullptr,
             "This is the QID we were looking for", &qid, sizeof qid);
      XTR_RETURN(xecSTOP_ALL);
    }
    LQH* e = entryOf(fn03::aotLocateEntryByQid, c);
    if (e == nullptr) XTR_RETURN(xecSTOP_ALL);
    *entry = e;
    XTR_RETURN(found(e));
  }
  XTR_RETURN(arcE_OBJECT_NOT_FOUND);
}

XCS_API xcsRC aotLocateEntryByName(ThreadData* td, const char* name, u32 nameLength,
                                   u32 objType, LQH** entry) {
  XTR_FUNCTION(fn03::aotLocateEntryByName);
  // Passing 0 as the entry type checks the search type only, before any chain is touched.
  if (typeMatch(objType, 0) < 0) XTR_RETURN(badType(fn03::aotLocateEntryByName, objType));
  u32 hash = kNamelessHash;
  if (objType != aocTYPE_QMGR) aouHash(td, name, nameLength, &hash);
  Table t = table(aocCURRENT_QID);
  Walk w{&t.Buckets[aocBucketOf(hash)].Chain};
  bool more = w.first();
  while (more) {
    const FNCLink at = w.Link;
    const AOCS* c = w.cellAt();
    LQH* e = entryOf(fn03::aotLocateEntryByName, c);
    if (e == nullptr) XTR_RETURN(xecSTOP_ALL);
    more = w.next();
    // Chains are ordered by UID, not by hash or name, so the whole bucket may have to be walked
    // and other hashes that share it passed over.
    if (c->Hash != hash || typeMatch(objType, e->ObjType) != 1) continue;
    if (objType != aocTYPE_QMGR &&
        (e->NameLength != nameLength || memcmp(e->ObjName, name, nameLength) != 0))
      continue;
    // A zombie can bear the same name as a live object, so the search goes on past it.
    if (zombie(e)) {
      const xcsRC rc = meetZombie(td, e, &w, at);
      if (rc != 0) XTR_RETURN(rc);
      continue;
    }
    *entry = e;
    XTR_RETURN(found(e));
  }
  XTR_RETURN(arcE_OBJECT_NOT_FOUND);
}

XCS_API xcsRC aotLocateNextEntry(ThreadData* td, const char* prefix, u32 prefixLength,
                                 u32 objType, LQH** entry) {
  XTR_FUNCTION(fn03::aotLocateNextEntry);
  if (typeMatch(objType, 0) < 0) XTR_RETURN(badType(fn03::aotLocateNextEntry, objType));
  Table t = table(aocCURRENT_QID);
  u32 b = 0;
  Walk w{&t.Buckets[0].Chain};
  bool more = false;
  // *entry is the cursor. Null, or an entry without a current cell, starts at bucket 0; otherwise
  // the scan goes on after that entry's cell, which must still be on its chain. Results come in
  // bucket and UID order, not by name.
  if (*entry != nullptr && !xcsIsNullHQC((*entry)->Detail.CurrentCell)) {
    b = aocBucketOf(zslCell<AOCS>((*entry)->Detail.CurrentCell)->Hash);
    w.Chain = &t.Buckets[b].Chain;
    w.Link = (*entry)->Detail.CurrentCell;
    more = w.next();
  } else {
    more = w.first();
  }
  for (;;) {
    while (more) {
      const FNCLink at = w.Link;
      LQH* e = entryOf(fn03::aotLocateNextEntry, w.cellAt());
      if (e == nullptr) XTR_RETURN(xecSTOP_ALL);
      more = w.next();
      if (typeMatch(objType, e->ObjType) != 1) continue;
      // A prefixLength of 0 matches every name.
      if (objType != aocTYPE_QMGR && memcmp(e->ObjName, prefix, prefixLength) != 0) continue;
      if (zombie(e)) {
        const xcsRC rc = meetZombie(td, e, &w, at);
        if (rc != 0) XTR_RETURN(rc);
        continue;
      }
      *entry = e;
      XTR_RETURN(found(e));
    }
    if (++b >= aocBUCKETS) break;
    w.Chain = &t.Buckets[b].Chain;
    more = w.first();
  }
  XTR_RETURN(arcE_OBJECT_NOT_FOUND);
}

XCS_API xcsRC aotAllocateNames(ThreadData*, u8* attributes) {
  XTR_FUNCTION(fn03::aotAllocateNames);
  HSHMEMB h = NULL_HSHMEMB;
  const xcsRC rc = xcsAllocateMemBlock(catalogueSet(), aocNAMES_BLOCK, xcsSHM_CLEAR, &h, nullptr);
  if (rc != 0) XTR_RETURN(storage(fn03::aotAllocateNames, 1, rc));
  // The handle overwrites whatever the attributes held, so an earlier names block must be released
  // with aotDeallocateNames first.
  setNamesHandle(attributes, h);
  XTR_RETURN(0);
}

XCS_API xcsRC aotDeallocateNames(ThreadData*, u8* attributes) {
  XTR_FUNCTION(fn03::aotDeallocateNames);
  const HSHMEMB h = namesHandle(attributes);
  if (!xcsIsNullHSHMEMB(h)) xcsFreeMemBlock(catalogueSet(), h);
  // Nulling the handle makes a second call harmless.
  setNamesHandle(attributes, NULL_HSHMEMB);
  XTR_RETURN(0);
}

XCS_API xcsRC aotZeroTriggerers(ThreadData* td) {
  XTR_FUNCTION(fn03::aotZeroTriggerers);
  XTR_RETURN(walkCurrent(td, fn03::aotZeroTriggerers, [td](LQH* e) -> xcsRC {
    if (e->ObjType != aocTYPE_LOCAL_QUEUE) return 0;
    // The count is cleared for every local queue, including those already accessed, since
    // aotCountTriggerers only adds to it.
    e->Detail.TriggererCount = 0;
    if ((e->QueueBlock.Flags & aqsFLAG_ACCESSED) != 0) return 0;
    const xcsRC rc = aqmDoAccessQueue(td, e);
    // A damaged queue is marked and its result returned, so the walk carries on to the remaining
    // queues when the marking gives 0.
    if (rc == lrcE_OBJECT_DAMAGED) return aocMarkDamagedObject(td, e);
    if (rc == arcE_NOT_STARTED) {
      record(fn03::aotZeroTriggerers, 2, rc, e);
      return lrcE_UNEXPECTED_ERROR;
    }
    return unexpected(fn03::aotZeroTriggerers, 3, rc, e);
  }));
}

XCS_API xcsRC aotCountTriggerers(ThreadData* td) {
  XTR_FUNCTION(fn03::aotCountTriggerers);
  XTR_RETURN(walkCurrent(td, fn03::aotCountTriggerers, [td](LQH* e) -> xcsRC {
    const char* initq = reinterpret_cast<const char*>(e->Attributes + aocATTR_Q_INITQ_NAME);
    if (e->ObjType != aocTYPE_LOCAL_QUEUE || initq[0] == ' ' || initq[0] == '\0') return 0;
    LQH* target = nullptr;
    const xcsRC rc = aouLocateEntry(td, initq, aocNAME_LEN, aocTYPE_LOCAL_QUEUE, &target);
    // Each local queue naming the target adds one, so three queues with the same initiation queue
    // leave it at 3. A missing or damaged target is passed over without ending the walk.
    if (rc == 0) target->Detail.TriggererCount++;
    return rc == arcE_OBJECT_NOT_FOUND || rc == arcW_OBJECT_WOUNDED ? 0 : rc;
  }));
}

XCS_API xcsRC aotScanForTriggerers(ThreadData* td, const char* initQName, char* names,
                                   u32* count) {
  XTR_FUNCTION(fn03::aotScanForTriggerers);
  // On entry *count is the room in names, counted in names; on return it is the number found. A
  // null names only counts, up to the same limit.
  const u32 limit = *count;
  u32 n = 0;
  constexpr xcsRC kFull = 1;  // ends the walk; not a code anyone sees
  const xcsRC rc = walkCurrent(td, fn03::aotScanForTriggerers, [&](LQH* e) -> xcsRC {
    // With a limit of 2 and three matches, the first entry visited after the second match ends the
    // walk and *count is 2. A result equal to the limit therefore does not tell whether more
    // exist.
    if (n >= limit) return kFull;
    if (e->ObjType != aocTYPE_LOCAL_QUEUE ||
        memcmp(e->Attributes + aocATTR_Q_INITQ_NAME, initQName, aocNAME_LEN) != 0)
      return 0;
    // Names are packed at fixed width with no terminator added: the second one starts at offset
    // aocNAME_LEN.
    if (names != nullptr) memcpy(names + n * aocNAME_LEN, e->ObjName, aocNAME_LEN);
    ++n;
    return 0;
  });
  *count = n;
  XTR_RETURN(rc == kFull ? 0 : rc);
}
