// Extent lists: the up to 128 extents of a set, in the set control block,
// with the extent-list lock and its owner record.  Allocation walks the
// extents newest first; connecting, detaching and destroying walk them all,
// the first extent (which holds the list itself) last where it matters.
#include <cstring>

#include "ktlxshm.h"
#include "xcsguard.h"

namespace {

using ListLock = xcsGuard<xcsExtentListLock>;
}  // namespace

XCS_API xcsRC xstInitExtentList(xstExtentList* list) {
  XTR_FUNCTION(fn24::xstInitExtentList);
  memset(list, 0, sizeof *list);
  xllSpinLockInit(&list->Lock);
  list->highwater = 0;
  for (auto& s : list->Shmids) s = -1;
  XTR_RETURN(0);
}

XCS_API xcsRC xstAddExtentToList(xstExtentList* list, xstExtentHeader* extent) {
  XTR_FUNCTION(fn24::xstAddExtentToList);
  const u32 n = list->highwater;  // read once: it is in shared memory
  if (n >= xstMAX_EXTENTS) {
    xcsPDCRS(1, xecSTOP, nullptr, &list->highwater, 4u, nullptr);
    XTR_RETURN(xecSTOP);
  }
  list->Shmids[n] = extent->Shmid;
  list->highwater = n + 1;
  XTR_RETURN(0);
}

XCS_API xcsRC xstSizeofExtentList(xstExtentList* list, u32* count) {
  XTR_FUNCTION(fn24::xstSizeofExtentList);
  *count = list->highwater;
  XTR_RETURN(0);
}

XCS_API xcsRC xstSerialiseExtentList(xstExtentList* list) {
  XTR_FUNCTION(fn24::xstSerialiseExtentList);
  if (XIHT* t = xihThreadBlock()) t->HeldExtentListLock = &list->Owner;
  xcsLockRankCheck(csrank::ExtentList, 0);
  const xcsRC rc = xstTakeOwnedLock(&list->Lock, &list->Owner, fn24::xstSerialiseExtentList, 5);
  if (rc == 0) xcsLockRankTaken(csrank::ExtentList, &list->Lock);
  XTR_RETURN(rc);
}

XCS_API xcsRC xstReleaseSerialisationOnExtentList(xstExtentList* list) {
  XTR_FUNCTION(fn24::xstReleaseSerialisationOnExtentList);
  xcsLockRankGiven(&list->Lock);
  list->Owner = xllOwnerRecord{0, 0};
  XTR_RETURN(xllSpinLockRelease(&list->Lock));
}

XCS_API xcsRC xstAllocBlockInAnExtentOnList(xstExtentList* list, u32 size, u32 options,
                                            HSHMEMS set, ConnExtentList* extents,
                                            HSHMEMB* block) {
  XTR_FUNCTION(fn24::xstAllocBlockInAnExtentOnList);
  ListLock lock(list);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  xcsRC rc = xecS_E_NO_MEM;
  for (i32 i = static_cast<i32>(xstExtentCount(list)) - 1; i >= 0 && rc == xecS_E_NO_MEM; i--) {
    rc = xstAllocBlockInExtent(list->Shmids[i], size, options, extents, set, block);
  }
  xcsRC rrc = lock.release();
  if (rc == 0) rc = rrc;
  XTR_RETURN(rc);
}

XCS_API xcsRC xstConnectToAllExtents(xstExtentList* list, i32 firstShmid,
                                     ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstConnectToAllExtents);
  ListLock lock(list);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  xcsRC rc = 0;
  const u32 n = xstExtentCount(list);
  for (u32 i = 0; i < n && rc == 0; i++) {
    if (list->Shmids[i] == firstShmid) continue;
    void* p = nullptr;
    rc = xstFindOrAttachExtent(list->Shmids[i], extents, &p);
    // A listed id that names no extent of the set (gone, or refused with a
    // record) is left out: its blocks cannot be converted either.
    if (rc == xecS_E_INVALID_HANDLE) rc = 0;
  }
  xcsRC rrc = lock.release();
  if (rc == 0) rc = rrc;
  XTR_RETURN(rc);
}

XCS_API xcsRC xstDisconnectFromAllExtentsOnList(i32 firstShmid, xstExtentList* list,
                                                ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstDisconnectFromAllExtentsOnList);
  xcsRC rc = 0;
  {
    ListLock lock(list);
    if (lock.rc() != 0) XTR_RETURN(lock.rc());
    const u32 n = xstExtentCount(list);
    for (u32 i = 0; i < n; i++) {
      if (list->Shmids[i] == firstShmid) continue;
      void* p = nullptr;
      if (xstGetConnExtentDetails(extents, list->Shmids[i], &p) != 0) continue;
      xcsRC drc = xstDisconnectExtent(p, extents);
      if (rc == 0) rc = drc;
    }
    xcsRC rrc = lock.release();
    if (rc == 0) rc = rrc;
  }
  // The list lives in the first extent: it goes last, after the lock.
  void* first = nullptr;
  if (xstGetConnExtentDetails(extents, firstShmid, &first) == 0) {
    xcsRC drc = xstDisconnectExtent(first, extents);
    if (rc == 0) rc = drc;
  }
  XTR_RETURN(rc);
}

namespace {
// Destroys one extent of a set, attaching it first if need be.  The segment
// id comes from the extent list in shared memory: the segment is cleared
// and removed only when it is the extent of the backing file its header
// names, under that file's key, and (wantDir not null) that file lies
// beside the first extent's.  Any other segment is left alone, with a
// record, and detached again unless the process had it attached before.
xcsRC destroyListedExtent(ConnExtentList* extents, i32 id, const char* wantDir, char* dir,
                          size_t dirSize) {
  void* had = nullptr;
  const bool before = extents != nullptr && xstGetConnExtentDetails(extents, id, &had) == 0;
  void* p = nullptr;
  xcsRC rc = xstFindOrAttachExtent(id, extents, &p);
  // A segment refused at attach (with its record) or gone is left alone.
  if (rc == xecS_E_INVALID_HANDLE) {
    if (dirSize > 0) dir[0] = '\0';
    return 0;
  }
  if (rc != 0) return rc;
  if (!xstExtentKeyedByItsFile(id, extents, dir, dirSize) ||
      (wantDir != nullptr && strcmp(dir, wantDir) != 0)) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "segid named by the extent list", &id, sizeof id);
    xcsPDCR(fn24::xstDestroyAllExtentsOnList, 1, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(static_cast<u32>(id), 0, "segment is no extent of this set"), chain, 0);
    xstDetachRefusedExtent(extents, id, p, before);
    if (dirSize > 0) dir[0] = '\0';
    return 0;
  }
  return xstDestroyExtentBySHMID(extents, id);
}
}  // namespace

XCS_API xcsRC xstDestroyAllExtentsOnList(xstExtentList* list, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstDestroyAllExtentsOnList);
  const u32 n = xstExtentCount(list);
  // The first extent is the one that holds the list, by the process's own
  // record of its attachments: the list's first id is in shared memory.
  const i32 first = xstShmidHolding(extents, list);
  // The later extents' files lie beside the first extent's.
  char firstDir[xcsPATH_LEN] = "";
  if (n > 0 && first != -1) {
    void* p = nullptr;
    if (xstFindOrAttachExtent(first, extents, &p) == 0 &&
        !xstExtentKeyedByItsFile(first, extents, firstDir, sizeof firstDir)) {
      firstDir[0] = '\0';
    }
  }
  const char* wantDir = firstDir[0] != '\0' ? firstDir : nullptr;
  char dir[xcsPATH_LEN];
  xcsRC rc = 0;
  {
    ListLock lock(list);
    if (lock.rc() != 0) XTR_RETURN(lock.rc());
    for (u32 i = 0; i < n; i++) {
      const i32 id = list->Shmids[i];  // read once
      if (id == first) continue;
      xcsRC drc = destroyListedExtent(extents, id, wantDir, dir, sizeof dir);
      if (rc == 0) rc = drc;
    }
    xcsRC rrc = lock.release();
    if (rc == 0) rc = rrc;
  }
  if (n > 0 && first != -1) {
    xcsRC drc = destroyListedExtent(extents, first, nullptr, dir, sizeof dir);
    if (rc == 0) rc = drc;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC xstRemoveCachePointersForExtentList(i32 firstShmid, xstExtentList* list,
                                                  ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstRemoveCachePointersForExtentList);
  (void)firstShmid;
  ListLock lock(list);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  const u32 n = xstExtentCount(list);
  for (u32 i = 0; i < n; i++) {
    void* p = nullptr;
    if (xstGetConnExtentDetails(extents, list->Shmids[i], &p) == 0) {
      xstInvalidateCacheSlot(list->Shmids[i]);
    }
  }
  XTR_RETURN(lock.release());
}
