// Object name lists (aol): a caller's private list of object names of one
// type, filled from the catalogue by a generic or exact name (merged in
// byte order without duplicates) or by initiation queue (the catalogue's
// scan order), and read back.  A list is private and takes no lock; the
// catalogue is read under the catalogue lock, which the build by name takes
// itself and the build by initiation queue expects its caller to hold.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aocint.h"
#include "aol.h"

using namespace aoc;

namespace {

constexpr i32 kMaxCount = 0x7fffffff;

// A private array of n names: the storage codes mapped, with a record.
xcsRC allocNames(fn03::Row fn, u32 probe, uint64_t n, char** out) {
  *out = nullptr;
  if (n * aocNAME_LEN > 0xFFFFFFFFu) {
    record(fn, probe, lrcE_STORAGE_NOT_AVAILABLE);
    return lrcE_STORAGE_NOT_AVAILABLE;
  }
  void* p = nullptr;
  const xcsRC rc = xcsGetMem(fn, static_cast<u32>(n * aocNAME_LEN), 0, &p);
  if (rc != 0) return storage(fn, probe, rc);
  *out = static_cast<char*>(p);
  return 0;
}

// Frees a private block; a failure is recorded and unexpected.
xcsRC freeBlock(fn03::Row fn, u32 probe, void* p) {
  if (p == nullptr) return 0;
  const xcsRC rc = xcsFreeMem(fn03::component, p);
  if (rc == 0 || zutIsStop(rc)) return rc;
  record(fn, probe, rc);
  return lrcE_UNEXPECTED_ERROR;
}

// Merges two sorted arrays into out, copying a name found in both once;
// the number of names written.
i32 merge(const char* a, i32 na, const char* b, i32 nb, char* out) {
  i32 i = 0, j = 0, k = 0;
  while (i < na || j < nb) {
    while (i < na && (j == nb || aolCompareNames(a + i * aocNAME_LEN, b + j * aocNAME_LEN) < 0))
      memcpy(out + k++ * aocNAME_LEN, a + i++ * aocNAME_LEN, aocNAME_LEN);
    while (j < nb && (i == na || aolCompareNames(a + i * aocNAME_LEN, b + j * aocNAME_LEN) > 0))
      memcpy(out + k++ * aocNAME_LEN, b + j++ * aocNAME_LEN, aocNAME_LEN);
    while (i < na && j < nb &&
           aolCompareNames(a + i * aocNAME_LEN, b + j * aocNAME_LEN) == 0) {
      memcpy(out + k++ * aocNAME_LEN, a + i * aocNAME_LEN, aocNAME_LEN);
      ++i;
      ++j;
    }
  }
  return k;
}

// The names a build by name adds: the given name alone for an exact name
// that exists, every match of a generic one (a private array the caller
// frees, sorted).  Takes and releases the catalogue lock.
xcsRC collect(ThreadData* td, const AOLH* list, const char* name, i32 star, const char** added,
              char** owned, u32* n) {
  *added = nullptr;
  *owned = nullptr;
  *n = 0;
  xcsRC rc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
  if (rc != 0) return rc;
  if (star < 0) {
    LQH* e = nullptr;
    rc = aouLocateEntry(td, name, aocNAME_LEN, list->ObjType, &e);
    if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
      *added = name;
      *n = 1;
      rc = 0;
    } else if (rc == arcE_OBJECT_NOT_FOUND) {
      rc = 0;
    } else if (rc != lrcE_UNEXPECTED_ERROR) {
      record(fn03::aolBuildObjectList, 1, rc);
      rc = lrcE_UNEXPECTED_ERROR;
    }
    return zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE));
  }
  rc = aouLocateMultipleEntryNames(td, name, static_cast<u32>(star) + 1, list->ObjType, owned,
                                   n);
  rc = zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE));
  if (rc != 0 && !passes(rc)) {
    record(fn03::aolBuildObjectList, 2, rc);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  if (rc != 0) {
    if (*owned != nullptr) xcsFreeMem(fn03::component, *owned);
    *owned = nullptr;
    *n = 0;
    return rc;
  }
  if (*n > 1) qsort(*owned, *n, aocNAME_LEN, aolCompareNames);
  *added = *owned;
  return 0;
}

}  // namespace

XCS_API int aolCompareNames(const void* a, const void* b) {
  const u8* x = static_cast<const u8*>(a);
  const u8* y = static_cast<const u8*>(b);
  for (u32 i = 0; i < aocNAME_LEN; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

XCS_API xcsRC aolCreateObjectList(ThreadData* td, u32 objType, AOLH** list) {
  XTR_FUNCTION(fn03::aolCreateObjectList);
  (void)td;
  void* p = nullptr;
  const xcsRC rc = xcsGetMem(fn03::aolCreateObjectList, sizeof(AOLH), 0, &p);
  if (rc != 0) XTR_RETURN(storage(fn03::aolCreateObjectList, 1, rc));
  AOLH* l = static_cast<AOLH*>(p);
  memcpy(l->EyeCatcher, "AOLH", 4);
  l->ObjType = objType;
  l->Count = l->Capacity = 0;
  l->Names = nullptr;
  *list = l;
  XTR_RETURN(0);
}

XCS_API xcsRC aolDeleteObjectList(ThreadData* td, AOLH* list) {
  XTR_FUNCTION(fn03::aolDeleteObjectList);
  (void)td;
  if (list->Names != nullptr) {
    char* names = list->Names;
    list->Names = nullptr;
    const xcsRC rc = freeBlock(fn03::aolDeleteObjectList, 1, names);
    if (rc != 0) XTR_RETURN(rc);
  }
  list->EyeCatcher[0] = '?';
  XTR_RETURN(freeBlock(fn03::aolDeleteObjectList, 2, list));
}

XCS_API xcsRC aolBuildObjectList(ThreadData* td, AOLH* list, const char* name, i32* count) {
  XTR_FUNCTION(fn03::aolBuildObjectList);
  *count = list->Count;
  i32 star = -1;
  xcsRC rc = zapCheckValidName(name, zapNAME_BLANK_OK | zapNAME_GENERIC_OK, &star);
  if (rc == zapW_OBJECT_NAME_ERROR) XTR_RETURN(arcE_BAD_PARAMETER);
  if (rc != 0) {
    record(fn03::aolBuildObjectList, 3, rc, nullptr,
           "This is the name zapCheckValidName choked on", name, aocNAME_LEN);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  const char* added = nullptr;
  char* owned = nullptr;
  u32 n = 0;
  rc = collect(td, list, name, star, &added, &owned, &n);
  if (rc == 0 && static_cast<int64_t>(kMaxCount) - n < list->Count) rc = arcE_LIST_TOO_BIG;
  char* merged = nullptr;
  if (rc == 0 && n > 0) {
    rc = allocNames(fn03::aolBuildObjectList, 4, static_cast<uint64_t>(list->Count) + n, &merged);
  }
  if (rc == 0 && n > 0) {
    const i32 k = merge(list->Names, list->Count, added, static_cast<i32>(n), merged);
    rc = freeBlock(fn03::aolBuildObjectList, 5, owned);
    owned = nullptr;
    if (rc != 0) {
      xcsFreeMem(fn03::component, merged);
    } else {
      char* old = list->Names;
      list->Capacity = list->Count + static_cast<i32>(n);
      list->Count = k;
      list->Names = merged;
      rc = freeBlock(fn03::aolBuildObjectList, 6, old);
    }
  }
  if (owned != nullptr) xcsFreeMem(fn03::component, owned);
  *count = list->Count;
  XTR_RETURN(rc);
}

XCS_API xcsRC aolBuildInitQObjectList(ThreadData* td, AOLH* list, const char* initQName,
                                      i32* count) {
  XTR_FUNCTION(fn03::aolBuildInitQObjectList);
  *count = list->Count;
  if (list->ObjType != aocTYPE_LOCAL_QUEUE) XTR_RETURN(arcE_LIST_WRONG_TYPE);
  LQH* e = nullptr;
  xcsRC rc = aouLocateEntry(td, initQName, aocNAME_LEN, aocTYPE_ANY_QUEUE, &e);
  if (rc != 0) XTR_RETURN(rc);
  if (e->ObjType != aocTYPE_LOCAL_QUEUE) XTR_RETURN(lrcE_S_Q_WRONG_TYPE);
  const u32 n = e->Detail.TriggererCount;
  char* names = nullptr;
  u32 found = n;
  if (n > 0) {
    rc = allocNames(fn03::aolBuildInitQObjectList, 1, n, &names);
    if (rc != 0) XTR_RETURN(rc);
    rc = aotScanForTriggerers(td, initQName, names, &found);
    if (rc != 0) rc = unexpected(fn03::aolBuildInitQObjectList, 2, rc);
    if (rc == 0 && found > static_cast<u32>(kMaxCount)) rc = arcE_LIST_TOO_BIG;
    if (rc != 0) {
      XTR_RETURN(zutWorse(rc, freeBlock(fn03::aolBuildInitQObjectList, 3, names)));
    }
  }
  char* old = list->Names;
  list->Names = found > 0 ? names : nullptr;
  list->Capacity = list->Count = static_cast<i32>(found);
  if (found == 0) freeBlock(fn03::aolBuildInitQObjectList, 4, names);
  e->Detail.TriggererCount = found;
  *count = list->Count;
  XTR_RETURN(freeBlock(fn03::aolBuildInitQObjectList, 5, old));
}

XCS_API xcsRC aolEnquireObjectList(ThreadData* td, AOLH* list, char* buffer, u32 maximum,
                                   u32* objType, i32* count, char** names) {
  XTR_FUNCTION(fn03::aolEnquireObjectList);
  (void)td;
  if (buffer != nullptr && maximum != 0 && list->Count > 0) {
    const u32 n = static_cast<u32>(list->Count) < maximum ? static_cast<u32>(list->Count) : maximum;
    memcpy(buffer, list->Names, static_cast<size_t>(n) * aocNAME_LEN);
  }
  *objType = list->ObjType;
  *count = list->Count;
  *names = list->Names;
  XTR_RETURN(0);
}
