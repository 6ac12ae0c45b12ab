// Object deletion (aocDeleteObject): the option bits choose its steps
// (aoc.h: index entry, entry, log record, authorities, control block,
// published name).  The session's pending-operation marker reads 4 from
// before the forced delete record until the end, and 8 once the entry is
// unlinked, so that the reaper runs a dead process's deletion again or
// knows there is nothing left to finish.  The marker is cleared at the end
// whatever the deletion gave.  A dynamic local queue may be kept as a ghost
// for its model's pool instead, keeping its file, index slot and ORIGINAL_QID
// cell.  The caller holds the catalogue lock in mode 65.
#include <cstring>

#include "aocg.h"
#include "aocint.h"
#include "aqm.h"
#include "gpi.h"
#include "xcsfault.h"

using namespace aoc;

namespace {

bool logAvailable() { return (session()->StateFlags & asabSTATE_LOG_STARTED) != 0; }
u32 reaperBit() { return session()->PendingOperation & asabPENDING_REAPER; }
void setMarker(u32 value) { session()->PendingOperation = reaperBit() | value; }

bool isQueue(const LQH* e) { return aocClass(e->ObjType) == aocTYPE_ANY_QUEUE; }
bool blank(const u8* name) { return name[0] == ' ' || name[0] == '\0'; }

bool inUse(const LQH* e) {
  if (isQueue(e)) return aocAttrWord(e->Attributes, aocATTR_Q_UNCOMMITTED) != 0;
  return e->ObjType == aocTYPE_SCRATCHPAD && (e->QueueBlock.Flags & aqsFLAG_SLOT_IN_USE) != 0;
}

void releaseIfHeld(ThreadData* td, LQH* e) {
  u32 owned = 0;
  if (xcsQueryMutexSem(e->EntryMutex, &owned) == 0 && owned != 0) aouUnlockQHandle(td, e);
}

// Keeps a queue its model's pool took: out of CURRENT_QID, its current cell
// freed, named by its ghost name unless it is temporary.
xcsRC pool(ThreadData* td, LQH* e, u32 options) {
  xcsRC rc = 0;
  e->Detail.Flags |= aocFLAG_POOLED;
  if ((e->Detail.Flags & aocFLAG_TEMPORARY) == 0) {
    if ((e->Detail.Flags & aocFLAG_GHOST_NAMED) != 0) {
      char ghost[64];
      memset(e->ObjName, 0, aocNAME_LEN);
      memcpy(e->ObjName, ghost, aocGhostName(e->Detail.ModelQid, e->Detail.Qid, ghost,
                                             sizeof ghost));
    }
    rc = aoiAddEntry(td, e);
    if (rc != 0) return rc;
  }
  rc = aotRemoveEntries(td, e, 0);
  if (rc != 0) return rc;
  xcsFreeQuickCell(apiProcessArea()->BaseBlock->Cells[aocCURRENT_QID], e->Detail.CurrentCell);
  e->Detail.CurrentCell = NULL_HQC;
  if ((options & aocDEL_ENTRY) != 0) {
    e->Detail.Flags |= aocFLAG_REUSABLE;
    releaseIfHeld(td, e);
  } else {
    e->Detail.Flags |= aocFLAG_ZOMBIE;
  }
  return 0;
}

// The pool's answer for a deleted dynamic queue; a ghost name that does
// not fit ObjName is never pooled (the queue is destroyed).
xcsRC offerToPool(ThreadData* td, LQH* e, bool* pooled) {
  *pooled = false;
  if ((e->Detail.Flags & aocFLAG_GHOST_NAMED) != 0) {
    char ghost[64];
    if (aocGhostName(e->Detail.ModelQid, e->Detail.Qid, ghost, sizeof ghost) >= aocNAME_LEN)
      return 0;
  }
  u32 taken = 0;
  const xcsRC rc = aocMarkDynamicQForReuse(td, e, &taken);
  *pooled = rc == 0 && taken != 0;
  return rc;
}

}  // namespace

XCS_API xcsRC aocDeleteObject(ThreadData* td, LQH* entry, u32 options) {
  XTR_FUNCTION(fn03::aocDeleteObject);
  XTR_PARMS("Options(0x%x)", options);
  ASAB* sa = session();
  LQH* e = entry;
  // A ghost left its initiation queue's triggerers when it was pooled.
  const bool wasGhost = (e->Detail.Flags & aocFLAG_POOLED) != 0;
  if (isQueue(e) && (e->Detail.Flags & aocFLAG_CREATING) == 0 &&
      (e->QueueBlock.Flags & aqsFLAG_ACCESSED) == 0) {
    aqmDoAccessQueue(td, e);
  }
  xcsRC rc = 0;
  if (e->ObjType == aocTYPE_MODEL_QUEUE) rc = aocDestroyGhostPool(td, e);
  if (rc == 0 && (options & aocDEL_ENTRY) != 0 && inUse(e)) rc = arcE_OBJECT_IN_USE;
  if (rc == 0) {
    if ((options & aocDEL_AUTHORITY) != 0 && e->ObjType != aocTYPE_SCRATCHPAD) {
      gpiDeleteObjectAuthority(td, nullptr, e->ObjName, e->ObjType);
    }
    if ((options & aocDEL_PUBLIC) != 0 && isQueue(e) && aocAttrWord(e->Attributes, 140) == 2) {
      kpiDeletePublicQueue(td, e->OwnHandle, 0);
    }
    const u32 remembered = sa->PendingOperation;
    sa->PendingEntry = e->OwnHandle;
    if (options != aocDEL_RELEASE) sa->PendingOperation |= asabPENDING_DELETE;
    if ((options & aocDEL_LOG) != 0 && logAvailable()) {
      rc = aocLogObjectRecord(td, e, aocREC_DELETE, almLOG_FORCE | almLOG_CHARGE | almLOG_RELEASE);
      if (rc != 0) {
        setMarker(0);
        if (rc == arcE_LOGGING_ERROR) {
          record(fn03::aocDeleteObject, 1, rc, e);
          rc = xecSTOP_ALL;
        } else {
          rc = unexpected(fn03::aocDeleteObject, 2, rc, e);
        }
      } else {
        XCS_FAULT("aocDeleteObject.logged");
      }
    }
    bool pooled = false;
    if (rc == 0 && (remembered & ~asabPENDING_REAPER) == 0 && e->ObjType == aocTYPE_LOCAL_QUEUE &&
        (options & aocDEL_INDEX) != 0) {
      const u32 def = aocAttrWord(e->Attributes, aocATTR_Q_DEFINITION_TYPE);
      if (def == 2 || def == 3) {
        rc = unexpected(fn03::aocDeleteObject, 3, offerToPool(td, e, &pooled), e);
        if (rc == 0 && pooled) {
          rc = unexpected(fn03::aocDeleteObject, 4, pool(td, e, options), e);
          options &= ~(aocDEL_INDEX | aocDEL_ENTRY | aocDEL_RELEASE);
        }
      }
    }
    if (!pooled) e->Detail.Flags |= aocFLAG_FINAL;
    if (rc == 0 && !pooled) {
      rc = aodDelete(td, e, options);
      if (rc == arcE_OBJECT_MISSING) {
        record(fn03::aocDeleteObject, 5, rc, nullptr, "This is name of the missing object",
               e->Detail.RealName, sizeof e->Detail.RealName);
        rc = 0;
      } else if (rc != 0 && rc != arcE_FILE_ERROR) {
        rc = unexpected(fn03::aocDeleteObject, 6, rc, e);
      }
      if (rc == 0) XCS_FAULT("aocDeleteObject.fileDeleted");
    }
    if (rc == 0 && (options & aocDEL_INDEX) != 0) {
      rc = aoiRemoveEntry(td, e);
      if (rc == arcE_OBJECT_NOT_FOUND) rc = 0;
      if (rc != 0 && rc != arcE_FILE_ERROR) rc = unexpected(fn03::aocDeleteObject, 7, rc, e);
    }
    if (rc == 0 && (options & aocDEL_ENTRY) != 0 && (e->Detail.Flags & aocFLAG_BUSY) == 0) {
      rc = unexpected(fn03::aocDeleteObject, 8, aotRemoveEntries(td, e, asabPENDING_UNLINKED), e);
      if (rc == 0) XCS_FAULT("aocDeleteObject.unlinked");
    }
  }
  setMarker(0);
  if (rc != 0) XTR_RETURN(rc);

  if (e->ObjType == aocTYPE_LOCAL_QUEUE && !wasGhost &&
      !blank(e->Attributes + aocATTR_Q_INITQ_NAME)) {
    LQH* q = nullptr;
    const xcsRC found = aouLocateEntry(
        td, reinterpret_cast<const char*>(e->Attributes + aocATTR_Q_INITQ_NAME), aocNAME_LEN,
        aocTYPE_LOCAL_QUEUE, &q);
    if (zutIsStop(found)) XTR_RETURN(found);
    if (found == 0 && q != e) {
      xcsRC r = aouLockQHandle(td, q);
      if (r == 0) {
        if (q->Detail.TriggererCount > 0) q->Detail.TriggererCount--;
        r = aouUnlockQHandle(td, q);
      }
      if (zutIsStop(r)) XTR_RETURN(r);
    }
  }
  if ((options & aocDEL_ENTRY) != 0) {
    if ((e->Detail.Flags & aocFLAG_BUSY) != 0) {
      e->Detail.Flags = (e->Detail.Flags | aocFLAG_ZOMBIE) & ~aocFLAG_DAMAGED;
      releaseIfHeld(td, e);
    } else {
      if (e->ObjType == aocTYPE_NAMELIST) aotDeallocateNames(td, e->Attributes);
      aotDeallocateEntry(td, e);
    }
  } else if ((options & aocDEL_INDEX) != 0) {
    e->Detail.Flags = (e->Detail.Flags | aocFLAG_ZOMBIE) & ~aocFLAG_DAMAGED;
  }
  XTR_RETURN(0);
}
