// The facade's object operations: look-up, entry and catalogue locks with
// the entry's repair, update, creation, deletion, damage, file locations,
// the two steps of a dynamic queue, and the object name lists.
//
// Each takes the catalogue lock (mode 65 for a change, 1 for a plain
// look-up) and the entry mutex it needs, calls one catalogue operation and
// maps its code by the facade's policy (apiint.h).  What stays held on
// return is listed in api.h; everything else is released on every path,
// with the release's code joined by the worse-code rule.
#include <cstring>

#include "alm.h"
#include "aol.h"
#include "apiint.h"
#include "aqm.h"
#include "atm.h"
#include "kpi.h"

using namespace aoc;
using api::entryOf;
using api::mapped;

namespace {

constexpr u32 kOpenChangeBits = 0x7;

bool enquirable(u32 type) {
  switch (aocClass(type)) {
    case aocTYPE_ANY_QUEUE: case aocTYPE_PROCESS: case aocTYPE_QMGR:
    case aocTYPE_SCRATCHPAD: case aocTYPE_NAMELIST: return true;
    default: return false;
  }
}

bool creatable(u32 type) {
  switch (type) {
    case aocTYPE_PROCESS: case aocTYPE_SCRATCHPAD: case aocTYPE_NAMELIST:
    case aocTYPE_LOCAL_QUEUE: case aocTYPE_REMOTE_QUEUE: case aocTYPE_ALIAS_QUEUE:
    case aocTYPE_MODEL_QUEUE: return true;
    default: return false;
  }
}

// The file-only types need no catalogue lock around their look-ups.
bool fileOnly(u32 type) {
  return type == aocTYPE_QMGR || type == aocTYPE_AUTH_FILE || type == aocTYPE_CATALOGUE;
}

bool pendingOperation() {
  const ASAB* sa = session();
  return sa != nullptr && sa->PendingOperation != 0;
}

// A deletion refused while a catalogue operation is unfinished.
xcsRC refusedWhilePending(fn03::Row fn) {
  xcsPDCR(fn, 1, arcT_FATAL_ERROR,
          xcsMakeInserts(session()->PendingOperation), nullptr, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// A deletion's common start: refused while a catalogue operation is
// unfinished, then the work on the handle's entry.
template <typename Op>
xcsRC deletion(fn03::Row fn, const QHandle& h, Op op) {
  if (pendingOperation()) return refusedWhilePending(fn);
  LQH* e = nullptr;
  const xcsRC rc = entryOf(fn, h, &e);
  return rc != 0 ? rc : op(e);
}

// Takes the catalogue lock in mode 65 unless the thread already holds the
// catalogue mutex; taken says whether it did.
xcsRC lockUnlessHeld(ThreadData* td, fn03::Row fn, bool* taken) {
  *taken = false;
  const APAB* p = apiProcessArea();
  u32 owned = 0;
  const xcsRC rc = xcsQueryMutexSem(p->CatalogueMutex, &owned);
  if (rc != 0) return mapped(fn, 2, rc);
  if (owned != 0) return 0;
  const xcsRC lrc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
  *taken = lrc == 0;
  return lrc;
}

// work() on an object of type objType under the catalogue lock of
// lockUnlessHeld (none for the file-only types); its code joined with the
// lock's release when this call took it.
template <typename Work>
xcsRC underCatalogueLock(ThreadData* td, fn03::Row fn, u32 objType, Work work) {
  bool taken = false;
  if (!fileOnly(objType)) {
    const xcsRC rc = lockUnlessHeld(td, fn, &taken);
    if (rc != 0) return rc;
  }
  const xcsRC rc = work();
  return taken ? zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE)) : rc;
}

// The entry mutex with the lock-order check and its count (aouLockQHandle),
// then the repair of the open-change word: released, the transaction
// layer's therapy, taken once more; bits still set stop the queue manager.
xcsRC lockEntry(ThreadData* td, LQH* e, bool* held) {
  *held = false;
  xcsRC rc = aouLockQHandle(td, e);
  if (rc != 0) return rc;
  *held = true;
  if ((e->OpenChange & kOpenChangeBits) == 0) return 0;
  rc = aouUnlockQHandle(td, e);
  *held = false;
  if (rc != 0) return rc;
  rc = atmTherapy(td);
  if (rc != 0) return rc;
  rc = aouLockQHandle(td, e);
  if (rc != 0) return rc;
  *held = true;
  if ((e->OpenChange & kOpenChangeBits) == 0) return 0;
  *held = false;
  return zutWorse(xecSTOP_ALL, aouUnlockQHandle(td, e));
}

// With the entry mutex held: the open-count repair, damage, and the
// queue's or the definition's own repair.
xcsRC repairEntry(ThreadData* td, const QHandle& h, LQH* e) {
  xcsRC rc = 0;
  if (e->LiveQ.IntentState != 0) {
    rc = mapped(fn03::apiLockQHandle, 3, kpiRecoverByMagic(td, h));
    if (rc != 0) return rc;
  }
  if ((e->Detail.Flags & aocFLAG_DAMAGED) != 0) return arcW_OBJECT_WOUNDED;
  if ((e->ObjType & aocTYPE_ANY_QUEUE) != 0) {
    if (e->QueueBlock.OperationState == 0) return 0;
    rc = aqmDoRecoverQueue(td, e);
    if (rc == lrcE_OBJECT_DAMAGED) {
      const xcsRC m = aocMarkDamagedObject(td, e);
      return m != 0 ? m : arcW_OBJECT_WOUNDED;
    }
    return mapped(fn03::apiLockQHandle, 4, rc);
  }
  if (aocClass(e->ObjType) == aocTYPE_SCRATCHPAD ||
      (e->Detail.Flags & aocFLAG_DEF_STATE) == aocFLAG_DEF_CURRENT)
    return 0;
  rc = aocObjectDoctor(td, e, 1);
  if (rc == lrcE_OBJECT_DAMAGED) return arcW_OBJECT_WOUNDED;
  return mapped(fn03::apiLockQHandle, 5, rc);
}

}  // namespace

XCS_API xcsRC apiEnquireObject(ThreadData* td, const char* name, u32 objType, void* attributes,
                               QHandle* handle, u32 lockMode) {
  XTR_FUNCTION(fn03::apiEnquireObject);
  XTR_PARMS("Object(%.48s) ObjectType(%ld) LockMode(%ld)", name, static_cast<long>(objType),
            static_cast<long>(lockMode));
  const u32 mode = (lockMode & apiLOCK_CATALOGUE) != 0 ? aocLOCK_CHANGE : aocLOCK_ENQUIRE;
  xcsRC rc = aouLockObjectCatalogue(td, mode);
  if (rc != 0) XTR_RETURN(rc);
  LQH* e = nullptr;
  if (!enquirable(objType)) {
    XTR_PARMS("Incorrect object type parameter '%lx'",
              static_cast<unsigned long>(aocClass(objType)));
    rc = arcE_BAD_PARAMETER;
  } else {
    rc = aocEnquireObject(td, name, aocNAME_LEN, objType, attributes, &e,
                          lockMode & aocLOCK_KEEP_ENTRY);
    rc = mapped(fn03::apiEnquireObject, 1, rc, {arcW_OBJECT_WOUNDED, arcE_OBJECT_NOT_FOUND});
  }
  const bool found = rc == 0 || rc == arcW_OBJECT_WOUNDED;
  if (!(found && (lockMode & apiLOCK_CATALOGUE) != 0))
    rc = zutWorse(rc, aouUnlockObjectCatalogue(td, mode));
  if (found && handle != nullptr && e != nullptr) *handle = e->OwnHandle;
  XTR_RETURN(rc);
}

XCS_API xcsRC apiLockQHandle(ThreadData* td, QHandle handle, u32 options) {
  XTR_FUNCTION(fn03::apiLockQHandle);
  LQH* e = nullptr;
  xcsRC rc = entryOf(fn03::apiLockQHandle, handle, &e);
  if (rc != 0) XTR_RETURN(rc);
  bool catalogue = false;
  if ((options & apiLOCK_CATALOGUE) != 0) {
    rc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
    if (rc != 0) XTR_RETURN(rc);
    catalogue = true;
  }
  bool held = false;
  if ((options & apiLOCK_ENTRY) != 0) {
    // A thread that holds no lock lets a checkpoint the log is waiting
    // for through before it takes the entry lock.
    const ATAB* a = apiThreadAnchor(td);
    if (!catalogue && a != nullptr && a->LockFlags == 0 && a->QLockCount == 0) {
      rc = almAwaitLogRoom(td);
      if (rc != 0) XTR_RETURN(rc);
    }
    rc = lockEntry(td, e, &held);
    if (rc == 0) rc = repairEntry(td, handle, e);
  }
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED) {
    if (held) rc = zutWorse(rc, aouUnlockQHandle(td, e));
    if (catalogue) rc = zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE));
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC apiUnlockQHandle(ThreadData* td, QHandle handle, u32 options) {
  XTR_FUNCTION(fn03::apiUnlockQHandle);
  xcsRC rc = 0;
  if ((options & apiLOCK_ENTRY) != 0) {
    LQH* e = nullptr;
    rc = entryOf(fn03::apiUnlockQHandle, handle, &e);
    if (rc == 0) rc = aouUnlockQHandle(td, e);
  }
  if ((options & apiLOCK_CATALOGUE) != 0)
    rc = zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE));
  XTR_RETURN(rc);
}

XCS_API xcsRC apiUpdateObject(ThreadData* td, QHandle handle, const void* attributes) {
  XTR_FUNCTION(fn03::apiUpdateObject);
  LQH* e = nullptr;
  xcsRC rc = entryOf(fn03::apiUpdateObject, handle, &e);
  if (rc == 0) {
    rc = mapped(fn03::apiUpdateObject, 1, aocUpdateObject(td, e, attributes),
                {lrcE_OBJECT_DAMAGED});
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC apiCreateObject(ThreadData* td, const void* attributes, u32 objType,
                              const void* creator, QHandle* handle) {
  XTR_FUNCTION(fn03::apiCreateObject);
  if (objType == aocTYPE_AUTH_FILE) {
    XTR_RETURN(mapped(fn03::apiCreateObject, 1, aocCreateSpecialObject(td, objType, creator)));
  }
  if (!creatable(objType)) {
    xcsPDCR(fn03::apiCreateObject, 2, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(arcE_BAD_PARAMETER, objType), nullptr, 0);
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  xcsRC rc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
  if (rc != 0) XTR_RETURN(rc);
  if (pendingOperation()) {
    xcsPDCR(fn03::apiCreateObject, 3, xecSTOP_ALL,
            xcsMakeInserts(session()->PendingOperation), nullptr, 0);
    rc = xecSTOP_ALL;
  } else {
    LQH* e = nullptr;
    rc = aocCreateObject(td, attributes, objType, creator, &e, 1);
    if (rc == 0) {
      if (handle != nullptr) *handle = e->OwnHandle;
    } else if (pendingOperation()) {
      // What the failed creation left marked is undone; with nothing
      // marked there is nothing to undo.
      rc = zutWorse(rc, aocReaper(td));
    }
  }
  XTR_RETURN(zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE)));
}

XCS_API xcsRC apiDeleteObject(ThreadData* td, QHandle handle) {
  XTR_FUNCTION(fn03::apiDeleteObject);
  XTR_RETURN(deletion(fn03::apiDeleteObject, handle, [&](LQH* e) {
    const xcsRC rc = aocDeleteObject(td, e, 0x1f);
    return rc != 0 ? rc : aouUnlockObjectCatalogue(td, aocLOCK_CHANGE);
  }));
}

XCS_API xcsRC apiCheckObjectInUse(ThreadData* td, QHandle handle, u32* inUse) {
  XTR_FUNCTION(fn03::apiCheckObjectInUse);
  (void)td;
  LQH* e = nullptr;
  const xcsRC rc = entryOf(fn03::apiCheckObjectInUse, handle, &e);
  if (rc != 0) XTR_RETURN(rc);
  if (e->ObjType != aocTYPE_LOCAL_QUEUE) {
    record(fn03::apiCheckObjectInUse, 1, arcE_BAD_PARAMETER, e);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  *inUse = aocAttrWord(e->Attributes, aocATTR_Q_UNCOMMITTED) != 0 ? 1 : 0;
  XTR_RETURN(0);
}

XCS_API xcsRC apiMarkDamagedObject(ThreadData* td, const char* name, u32 objType) {
  XTR_FUNCTION(fn03::apiMarkDamagedObject);
  XTR_RETURN(underCatalogueLock(td, fn03::apiMarkDamagedObject, objType, [&]() -> xcsRC {
    const u32 c = aocClass(objType);
    if (c != aocTYPE_ANY_QUEUE && c != aocTYPE_PROCESS && c != aocTYPE_QMGR &&
        c != aocTYPE_NAMELIST) {
      XTR_PARMS("Incorrect object type parameter '%lx'", static_cast<unsigned long>(c));
      return arcE_BAD_PARAMETER;
    }
    LQH* e = nullptr;
    const xcsRC rc =
        aocEnquireObject(td, name, aocNAME_LEN, objType, nullptr, &e, aocLOCK_KEEP_ENTRY);
    if (rc == 0) {
      const xcsRC marked = aocMarkDamagedObject(td, e);
      return zutWorse(marked, aocUnlockQHandle(td, e));
    }
    if (rc == arcW_OBJECT_WOUNDED) return aocUnlockQHandle(td, e);
    return mapped(fn03::apiMarkDamagedObject, 1, rc, {arcE_OBJECT_NOT_FOUND});
  }));
}

XCS_API xcsRC apiEnquireRealName(ThreadData* td, const char* name, u32 objType, char* location,
                                 u32* locationLength, char* fileName, u32* fileNameLength,
                                 char* kind, u32* kindLength) {
  XTR_FUNCTION(fn03::apiEnquireRealName);
  XTR_RETURN(underCatalogueLock(td, fn03::apiEnquireRealName, objType, [&] {
    return aocEnquireRealName(td, name, aocNAME_LEN, objType, location, locationLength, fileName,
                              fileNameLength, kind, kindLength);
  }));
}

XCS_API xcsRC apiEnquireVKName(ThreadData* td, void* a1, void* a2, void* a3, void* a4) {
  XTR_FUNCTION(fn03::apiEnquireVKName);
  XTR_RETURN(aocEnquireVKName(td, a1, a2, a3, a4));
}

// ---------------------------------------------------------------------------
// Dynamic queues.

XCS_API xcsRC apiRaiseZombieQueue(ThreadData* td, QHandle model, const char* dynamicName,
                                  QHandle* entry, char* newName) {
  XTR_FUNCTION(fn03::apiRaiseZombieQueue);
  LQH* m = nullptr;
  xcsRC rc = entryOf(fn03::apiRaiseZombieQueue, model, &m);
  if (rc != 0) XTR_RETURN(rc);
  if (m->ObjType != aocTYPE_MODEL_QUEUE) XTR_RETURN(arcE_BAD_PARAMETER);
  if ((m->Detail.Flags & aocFLAG_DAMAGED) != 0) {
    XTR_RETURN(zutWorse(lrcE_OBJECT_DAMAGED, aouUnlockQHandle(td, m)));
  }
  LQH* z = nullptr;
  // A name the template cannot give is the opener's to report.
  rc = mapped(fn03::apiRaiseZombieQueue, 1, aocCreateZombieQueue(td, m, dynamicName, &z),
              {lrcE_DYNAMIC_Q_NAME_ERROR, lrcE_OBJECT_ALREADY_EXISTS});
  if (rc == 0) {
    *entry = z->OwnHandle;
    memcpy(newName, z->ObjName, aocNAME_LEN);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC apiCreateDynamicQueue(ThreadData* td, QHandle model, QHandle entry,
                                    const void* creator) {
  XTR_FUNCTION(fn03::apiCreateDynamicQueue);
  LQH* m = nullptr;
  LQH* z = nullptr;
  xcsRC rc = entryOf(fn03::apiCreateDynamicQueue, model, &m);
  if (rc == 0) rc = entryOf(fn03::apiCreateDynamicQueue, entry, &z);
  if (rc == 0) {
    if (m->ObjType != aocTYPE_MODEL_QUEUE) {
      rc = arcE_BAD_PARAMETER;
    } else if ((m->Detail.Flags & aocFLAG_DAMAGED) != 0) {
      rc = lrcE_OBJECT_DAMAGED;
    } else if ((z->Detail.Flags & aocFLAG_ZOMBIE) == 0) {
      rc = arcE_BAD_PARAMETER;
    } else {
      rc = mapped(fn03::apiCreateDynamicQueue, 1, aocCreateDynamicQueue(td, m, z, creator));
    }
  }
  XTR_RETURN(zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE)));
}

XCS_API xcsRC apiDeleteDynamicQueue(ThreadData* td, QHandle handle) {
  XTR_FUNCTION(fn03::apiDeleteDynamicQueue);
  XTR_RETURN(deletion(fn03::apiDeleteDynamicQueue, handle, [&](LQH* e) {
    return mapped(fn03::apiDeleteDynamicQueue, 1, aocDeleteDynamicQueue(td, e));
  }));
}

XCS_API xcsRC apiDeleteZombieQueue(ThreadData* td, QHandle handle) {
  XTR_FUNCTION(fn03::apiDeleteZombieQueue);
  XTR_RETURN(deletion(fn03::apiDeleteZombieQueue, handle, [&](LQH* e) -> xcsRC {
    if ((e->Detail.Flags & aocFLAG_ZOMBIE) == 0) return arcE_BAD_PARAMETER;
    const xcsRC rc = mapped(fn03::apiDeleteZombieQueue, 1, aocDeleteZombieQueue(td, e));
    return rc != 0 ? rc : aouUnlockObjectCatalogue(td, aocLOCK_CHANGE);
  }));
}

// ---------------------------------------------------------------------------
// Object name lists: passed through; the initiation-queue build under the
// catalogue lock, since it corrects the queue's triggerer count.

XCS_API xcsRC apiCreateObjectList(ThreadData* td, u32 objType, AOLH** list) {
  return aolCreateObjectList(td, objType, list);
}

XCS_API xcsRC apiDeleteObjectList(ThreadData* td, AOLH* list) {
  return aolDeleteObjectList(td, list);
}

XCS_API xcsRC apiBuildObjectList(ThreadData* td, AOLH* list, const char* name, i32* count) {
  XTR_FUNCTION(fn03::apiBuildObjectList);
  const xcsRC rc = aolBuildObjectList(td, list, name, count);
  XTR_PARMS("ObjectName(%.48s) ObjectCount(%ld)", name, static_cast<long>(*count));
  XTR_RETURN(rc);
}

XCS_API xcsRC apiBuildInitQObjectList(ThreadData* td, AOLH* list, const char* initQName,
                                      i32* count) {
  XTR_FUNCTION(fn03::apiBuildInitQObjectList);
  xcsRC rc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
  if (rc != 0) XTR_RETURN(rc);
  rc = aolBuildInitQObjectList(td, list, initQName, count);
  rc = zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE));
  XTR_PARMS("InitQName(%.48s) ObjectCount(%ld)", initQName, static_cast<long>(*count));
  XTR_RETURN(rc);
}

XCS_API xcsRC apiEnquireObjectList(ThreadData* td, AOLH* list, char* buffer, u32 maximum,
                                   u32* objType, i32* count, char** names) {
  return aolEnquireObjectList(td, list, buffer, maximum, objType, count, names);
}
