// Shared memory of a subpool: the "SUBPOOL" set that holds the subpool
// control block, the two phases that build and take down a subpool's
// memory, attaching and detaching a process, the subpool's set list and the
// create, connect, disconnect and destroy of the sets named in it.
//
// Lock order: subpools lock (held by the callers of the phases), set-list
// lock, set lock.  The set list's add, remove and look-up helpers take no
// lock themselves: the set operations take it around them, and the phases,
// which run under the subpools lock, use them without it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ktlxshm.h"
#include "xcsguard.h"
#include "xcsmset.h"

namespace {


void resetEntry(xihSubpoolSetRef* e) {
  memset(e, 0, sizeof *e);
  e->SetID = -1;
}

void sortList(xihSubpoolSetList* list) {
  qsort(list->Entries, static_cast<size_t>(list->Count), sizeof(xihSubpoolSetRef),
        xihCompareSubpoolSetRef);
}

xihSubpoolSetRef* searchById(xihSubpoolSetList* list, i32 setId) {
  xihSubpoolSetRef key{};
  key.SetID = setId;
  return static_cast<xihSubpoolSetRef*>(bsearch(&key, list->Entries,
                                                static_cast<size_t>(list->Count),
                                                sizeof(xihSubpoolSetRef), xihCompareSubpoolSetRef));
}

using ListLock = xcsGuard<xcsSetListLock>;
using SetConnLock = xcsGuard<xcsSetConnectionsLock>;

// A connected-extent list that is dropped unless kept.
class OwnedExtents {
 public:
  OwnedExtents() = default;
  ~OwnedExtents() {
    if (list_ != nullptr) xstDestroyConnExtentList(list_);
  }
  OwnedExtents(const OwnedExtents&) = delete;
  OwnedExtents& operator=(const OwnedExtents&) = delete;
  xcsRC make() { return xstCreateConnExtentList(&list_); }
  ConnExtentList* get() const { return list_; }
  ConnExtentList* release() {
    ConnExtentList* l = list_;
    list_ = nullptr;
    return l;
  }

 private:
  ConnExtentList* list_ = nullptr;
};

// Remembers the size of a tagged set for the subpool's managed-set list:
// 95 % of its initial size while it never grew past one extent, else the
// most it held; never below its minimum.
void rememberManagedSize(xihSubpoolCtl* subpool, const xstSetControlBlock* scb) {
  if (scb->Tag[0] == '\0') return;
  u32 extents = 0;
  for (i32 id : scb->ExtentList.Shmids) {
    if (id != -1) extents++;
  }
  u32 size = extents < 2 ? static_cast<u32>(95u * scb->InitialSize / 100u) : scb->MostBytesInUse;
  if (size < scb->MinimumSize) size = scb->MinimumSize;
  xstUpdateSubpoolManagedSetList(size, scb->Tag, &subpool->ManagedSets);
}

// Opens a directory below dirfd without following a link; creates it with
// the given mode (set on the descriptor) when it is missing.  -1 when the
// name exists and is not a real directory, or on failure.
int openOrMakeDir(int dirfd, const char* leaf, mode_t mode) {
  struct stat st;
  if (fstatat(dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return -1;
    if (mkdirat(dirfd, leaf, 0700) != 0 && errno != EEXIST) return -1;
    int fd = openat(dirfd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && fchmod(fd, mode) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  if (!S_ISDIR(st.st_mode)) return -1;
  return openat(dirfd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the block's prefix copy names the same prefix as the caller's,
// a trailing "/" apart.
bool samePrefix(const char* block, size_t room, const char* own) {
  size_t a = strnlen(block, room), b = strlen(own);
  if (a == room) return false;
  while (a > 1 && block[a - 1] == '/') a--;
  while (b > 1 && own[b - 1] == '/') b--;
  return a == b && memcmp(block, own, a) == 0;
}

// Makes <prefix>/qmgrs/<name>/ and the directories of the subpool's files,
// never through a link; new directories get 0770, or 0777 for a subpool
// open to everybody, whose ssem and errors (where every user's processes
// make files of their own) also keep the sticky bit.  The IPC subpool
// "<qm>/@ipcc" is made inside the queue manager's directory, one component
// at a time.
xcsRC makeSubpoolTree(const char* prefix, const char* name, u16 attributes) {
  const bool everybody = (attributes & xihATTR_EVERYBODY) != 0;
  const mode_t mode = everybody ? 0777 : 0770;
  int root = open(prefix, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return xecSTOP;
  int sp = openOrMakeDir(root, "qmgrs", mode);
  close(root);
  char component[xihSUBPOOL_NAME_LEN];
  for (const char* rest = name; sp >= 0 && *rest != '\0';) {
    const size_t len = strcspn(rest, "/");
    snprintf(component, sizeof component, "%.*s", static_cast<int>(len), rest);
    const int next = openOrMakeDir(sp, component, mode);
    close(sp);
    sp = next;
    rest += len;
    if (*rest == '/') rest++;
  }
  if (sp < 0) return xecSTOP;
  xcsRC rc = 0;
  for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem", "errors"}) {
    const bool shared = everybody && (strcmp(leaf, "ssem") == 0 || strcmp(leaf, "errors") == 0);
    int fd = openOrMakeDir(sp, leaf, shared ? mode | S_ISVTX : mode);
    if (fd < 0) {
      rc = xecSTOP;
      break;
    }
    close(fd);
  }
  close(sp);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// The set list.
// ---------------------------------------------------------------------------
XCS_API int xihCompareSubpoolSetRef(const void* a, const void* b) {
  const i32 x = static_cast<const xihSubpoolSetRef*>(a)->SetID;
  const i32 y = static_cast<const xihSubpoolSetRef*>(b)->SetID;
  return x < y ? -1 : (x > y ? 1 : 0);
}

XCS_API xcsRC xstSerialiseSPList(xihSubpoolSetList* list) {
  XTR_FUNCTION(fn24::xstSerialiseSPList);
  xcsRC rc = xllSpinLockRequest(&list->Lock, xllSPIN_WAIT);
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  if (rc != 0) {
    xcsRecordUnexpectedRC(fn24::xstSerialiseSPList, 1, rc);
    XTR_RETURN(xecSTOP_ALL);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xstReleaseSPListSerialisation(xihSubpoolSetList* list) {
  XTR_FUNCTION(fn24::xstReleaseSPListSerialisation);
  XTR_RETURN(xllSpinLockRelease(&list->Lock));
}

XCS_API xcsRC xstAddSetToSPList(xihSubpoolSetList* list, const char* name, HSHMEMS,
                                i32 setId) {
  XTR_FUNCTION(fn24::xstAddSetToSPList);
  if (list->Count >= static_cast<i32>(xihMAX_SETS) || list->Count < 0) {
    xcsPDCR(fn24::xstAddSetToSPList, 15, xecSTOP, xcsMakeInserts(static_cast<u32>(list->Count), 0, name),
            nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  xihSubpoolSetRef& e = list->Entries[list->Count++];
  resetEntry(&e);
  e.SetID = setId;
  strncpy(e.Name, name, xcsSHM_NAME_LEN);
  sortList(list);
  XTR_RETURN(0);
}

XCS_API xcsRC xstRemoveSetFromSPList(xihSubpoolSetList* list, HSHMEMS set) {
  XTR_FUNCTION(fn24::xstRemoveSetFromSPList);
  xihSubpoolSetRef* e = searchById(list, set.Shmid);
  if (e == nullptr) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "hsms", &set, sizeof set);
    xcsPDCR(fn24::xstRemoveSetFromSPList, 1, xecSTOP, xcsMakeInserts(static_cast<u32>(set.Shmid)), chain, 0);
    XTR_RETURN(xecSTOP);
  }
  xihSubpoolSetRef* last = &list->Entries[list->Count - 1];
  if (e != last) *e = *last;
  resetEntry(last);
  list->Count--;
  sortList(list);
  XTR_RETURN(0);
}

XCS_API xcsRC xstGetSetDetailsFromSPSetRef(xihSubpoolSetRef* entry, char** name, i32* setId) {
  XTR_FUNCTION(fn24::xstGetSetDetailsFromSPSetRef);
  if (name != nullptr) *name = entry->Name;
  if (setId != nullptr) *setId = entry->SetID;
  XTR_RETURN(0);
}

XCS_API xcsRC xstGetNextSetDetailsFromSP(xihSubpoolSetList* list, char** name, i32* cursor) {
  XTR_FUNCTION(fn24::xstGetNextSetDetailsFromSP);
  if (list->Count <= 0) XTR_RETURN(xecS_E_MEM_SET_NOT_FOUND);
  i32 next = -1;
  if (*cursor == -1) {
    next = 0;
  } else {
    for (i32 i = 0; i < list->Count - 1; i++) {
      if (list->Entries[i].SetID == *cursor) {
        next = i + 1;
        break;
      }
    }
  }
  if (next < 0 || list->Entries[next].SetID == -1) XTR_RETURN(xecS_E_MEM_SET_NOT_FOUND);
  XTR_RETURN(xstGetSetDetailsFromSPSetRef(&list->Entries[next], name, cursor));
}

XCS_API xcsRC xstGetSetDetailsFromSPByHandle(xihSubpoolSetList* list, HSHMEMS set, char** name,
                                             i32* setId) {
  XTR_FUNCTION(fn24::xstGetSetDetailsFromSPByHandle);
  xihSubpoolSetRef* e = searchById(list, set.Shmid);
  if (e == nullptr) XTR_RETURN(xecS_E_MEM_SET_NOT_FOUND);
  XTR_RETURN(xstGetSetDetailsFromSPSetRef(e, name, setId));
}

XCS_API xcsRC xstGetSetDetailsFromSPByName(xihSubpoolSetList* list, const char* name,
                                           char** outName, i32* setId) {
  XTR_FUNCTION(fn24::xstGetSetDetailsFromSPByName);
  for (i32 i = 0; i < list->Count; i++) {
    if (strncmp(list->Entries[i].Name, name, xcsSHM_NAME_LEN) == 0) {
      XTR_RETURN(xstGetSetDetailsFromSPSetRef(&list->Entries[i], outName, setId));
    }
  }
  XTR_RETURN(xecS_E_MEM_SET_NOT_FOUND);
}

// ---------------------------------------------------------------------------
// Sets of a subpool.
// ---------------------------------------------------------------------------
XCS_API xcsRC xstCreateSetInSP(HSUBPOOL handle, xihSubpoolCtl* subpool, const char* name,
                               const char* tag, u32 minimumSize, u32 initialSize,
                               u32 extensionSize, u32 options, HSHMEMS* set, i32* setId,
                               xstSetControlBlock** scb, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstCreateSetInSP);
  ListLock lock(&subpool->SetList);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  char setName[xcsSHM_NAME_LEN + 1] = {};
  if (name != nullptr) {
    xcsRC rc = xstGetSetDetailsFromSPByName(&subpool->SetList, name, nullptr, nullptr);
    if (rc == 0) XTR_RETURN(xecS_E_SET_EXISTS);
    if (rc != xecS_E_MEM_SET_NOT_FOUND) {
      xcsRecordUnexpectedRC(fn24::xstCreateSetInSP, 15, rc);
      XTR_RETURN(xecSTOP);
    }
    strncpy(setName, name, xcsSHM_NAME_LEN);
  } else {
    char anon[24] = {};
    snprintf(anon, sizeof anon, "Anon%03ld", static_cast<long>(++subpool->AnonCounter));
    memcpy(setName, anon, xcsSHM_NAME_LEN);
  }
  const xihSubpoolOwn* own = xihSubpoolOwnOf(subpool);
  if (own == nullptr) XTR_RETURN(xecS_E_NOT_CONNECTED);
  xcsRC rc = xstCreateSet(own->Prefix, own->Name, setName, tag, minimumSize,
                          initialSize, extensionSize, subpool->CreationAttributes, options, set,
                          setId, scb, extents, &subpool->ExtentSizeLo, &subpool->ExtentSizeHi);
  if (rc != 0) XTR_RETURN(rc);
  set->Subpool = handle;
  {
    xstHeldField held(&XIHT::HeldSetLock, &(*scb)->Owner);
    rc = xstTakeSetLock(*scb, fn24::xstCreateSetInSP);
    if (rc == 0) {
      (*scb)->Subpool = handle;
      (*scb)->SubpoolControl = subpool->OwnHandle;
      (*scb)->BlockList.Set = *set;
      xstReleaseSetLock(*scb);
      rc = xstAddConnProcessToList(&(*scb)->ConnProcesses, *scb, extents, *set,
                                   xihProcess.xihPID, own->Prefix, own->Name);
    }
  }
  if (rc == 0) rc = xstAddSetToSPList(&subpool->SetList, setName, *set, *setId);
  if (rc != 0) {
    // Not in the subpool's list (the 101st set, say): no other process can
    // find it, so it goes again, extents and files, instead of staying
    // attached here and made until the subpool ends.
    xstDestroySet(*scb, extents);
    *scb = nullptr;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC xstConnSetInSPbyName(HSUBPOOL handle, xihSubpoolCtl* subpool, const char* name,
                                   HSHMEMS* set, i32* setId, xstSetControlBlock** scb,
                                   ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstConnSetInSPbyName);
  ListLock lock(&subpool->SetList);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  i32 id = -1;
  xcsRC rc = xstGetSetDetailsFromSPByName(&subpool->SetList, name, nullptr, &id);
  if (rc != 0) XTR_RETURN(rc);
  *setId = id;
  rc = xstConnSharedMemSet(id, set, scb, nullptr, extents);
  if (rc == 0) set->Subpool = handle;
  XTR_RETURN(rc);
}

XCS_API xcsRC xstConnSetInSPbyHandle(HSUBPOOL handle, xihSubpoolCtl* subpool, HSHMEMS* set,
                                     i32* setId, xstSetControlBlock** scb, char** name,
                                     ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstConnSetInSPbyHandle);
  ListLock lock(&subpool->SetList);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  i32 id = -1;
  xcsRC rc = xstGetSetDetailsFromSPByHandle(&subpool->SetList, *set, nullptr, &id);
  if (rc != 0) XTR_RETURN(rc);
  *setId = id;
  rc = xstConnSharedMemSet(id, set, scb, name, extents);
  if (rc == 0) set->Subpool = handle;
  XTR_RETURN(rc);
}

namespace {
xcsRC destroyListed(xihSubpoolCtl* subpool, HSHMEMS set, xstSetControlBlock* scb,
                    ConnExtentList* extents) {
  rememberManagedSize(subpool, scb);
  xcsRC rc = xstRemoveSetFromSPList(&subpool->SetList, set);
  if (rc != 0) return rc;
  rc = xstDestroySemsForBlocksInSet(scb, extents);
  if (rc != 0) return rc;
  return xstDestroySet(scb, extents);
}

// A call on a set made under its subpool's set-list lock; a set outside
// any subpool has no list and is called on directly.
template <class Call>
xcsRC underSetList(xihSubpoolCtl* subpool, Call&& call) {
  if (subpool == nullptr) return call();
  ListLock lock(&subpool->SetList);
  if (lock.rc() != 0) return lock.rc();
  return call();
}
}  // namespace

XCS_API xcsRC xstDestroySetInSP(xihSubpoolCtl* subpool, HSHMEMS set, xstSetControlBlock* scb,
                                ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstDestroySetInSP);
  if (subpool == nullptr) XTR_RETURN(xstDestroySet(scb, extents));
  ListLock lock(&subpool->SetList);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  XTR_RETURN(destroyListed(subpool, set, scb, extents));
}

XCS_API xcsRC xstDestroySetInSPIfUnused(xihSubpoolCtl* subpool, HSHMEMS set,
                                        xstSetControlBlock* scb, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstDestroySetInSPIfUnused);
  if (subpool == nullptr) XTR_RETURN(xstDestroySetIfUnused(scb, extents));
  ListLock lock(&subpool->SetList);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  // The destroy's temporary connection puts the caller on the list, once
  // more when it has a connection of its own: only an id of another
  // process that is still alive means in use (a killed process never takes
  // itself off the list).  The table is read through the temporary
  // connection's extents, which every caller has; a list that cannot be
  // read, or is longer than the ids read, counts as in use.
  // An id that is alive stands for a user of the set only when that
  // process has the set's first extent attached (the process's own record
  // of which segment that is).
  i32 pids[256];
  const i32 n = xstListConnProcesses(&scb->ConnProcesses, extents, pids, 256);
  if (n < 0 || n > 256) XTR_RETURN(xecS_E_SEG_IN_USE);
  const i32 first = xstShmidHolding(extents, scb);
  for (i32 i = 0; i < n; i++) {
    if (pids[i] != xihProcess.xihPID && xstProcessUsesSet(pids[i], first)) {
      XTR_RETURN(xecS_E_SEG_IN_USE);
    }
  }
  XTR_RETURN(destroyListed(subpool, set, scb, extents));
}

XCS_API xcsRC xstDisconnectFromSetInSP(xihSubpoolCtl* subpool, HSHMEMS, xstSetControlBlock* scb,
                                       ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstDisconnectFromSetInSP);
  XTR_RETURN(underSetList(subpool, [&] { return xstDisconnectFromSet(scb, extents); }));
}

XCS_API xcsRC xstRemoveCachePointersForSetInSP(xihSubpoolCtl* subpool, HSHMEMS,
                                               xstSetControlBlock* scb,
                                               ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstRemoveCachePointersForSetInSP);
  XTR_RETURN(underSetList(subpool, [&] { return xstRemoveCachePointersForSet(scb, extents); }));
}

// ---------------------------------------------------------------------------
// Block mutexes.
// ---------------------------------------------------------------------------
XCS_API xcsRC xstCreateSemsForBlocksInSet(xihSubpoolCtl* subpool, xstSetControlBlock* scb,
                                          ConnExtentList* extents) {
  XTR_FUNCTION(fn23::xstCreateSemsForBlocksInSet);
  xstHeldField held(&XIHT::HeldSetLock, &scb->Owner);
  xcsRC rc = xstTakeSetLock(scb, fn23::xstCreateSemsForBlocksInSet);
  if (rc != 0) XTR_RETURN(rc);
  const u32 type = strncmp(scb->Name, "xls", sizeof scb->Name) == 0 ? 3 : 0;
  const char* self = reinterpret_cast<const char*>(scb) - xstBLOCK_HEADER;
  rc = xstForEachBlock(scb, extents, 23, fn23::xstCreateSemsForBlocksInSet, 6,
                       [&](xstBlockHeader* h, u32, u32) -> xcsRC {
                         if (reinterpret_cast<const char*>(h) == self) return 0;
                         HMTX m = NULL_HMTX;
                         const xcsRC mrc = xclCSCreateMutex(subpool, 0, &m, type, 0);
                         if (mrc != 0) {
                           return xcsStopUnlessStopped(fn23::xstCreateSemsForBlocksInSet, 5,
                                                       mrc);
                         }
                         h->Semaphore = m;
                         return 0;
                       });
  xstReleaseSetLock(scb);
  XTR_RETURN(rc);
}

XCS_API xcsRC xstDestroySemsForBlocksInSet(xstSetControlBlock* scb, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xstDestroySemsForBlocksInSet);
  xstHeldField held(&XIHT::HeldSetLock, &scb->Owner);
  xcsRC rc = xstTakeSetLock(scb, fn24::xstDestroySemsForBlocksInSet);
  if (rc != 0) XTR_RETURN(rc);
  rc = xstForEachBlock(scb, extents, 24, fn24::xstDestroySemsForBlocksInSet, 6,
                       [](xstBlockHeader* h, u32, u32) -> xcsRC {
                         if (!xcsIsNullHQC(h->Semaphore)) {
                           xclDeleteMutexMem(h->Semaphore);
                           h->Semaphore = NULL_HMTX;
                         }
                         return 0;
                       });
  xstReleaseSetLock(scb);
  XTR_RETURN(rc);
}

XCS_API xcsRC xstDestroySemsForBlocksInAllSets(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xstDestroySemsForBlocksInAllSets);
  xcsRC result = 0;
  i32 cursor = -1;
  while (xstGetNextSetDetailsFromSP(&subpool->SetList, nullptr, &cursor) == 0) {
    xstSetControlBlock* scb = nullptr;
    ConnExtentList* extents = nullptr;
    xcsRC rc;
    {
      SetConnLock conns;
      if (conns.rc() != 0) XTR_RETURN(conns.rc());
      rc = xihGetSetConnDetailsFromListByID(CSCtrl->SetConnections, cursor, &scb, nullptr,
                                            nullptr, nullptr, &extents);
      if (rc != 0) {
        OwnedExtents owned;
        HSHMEMS set{};
        rc = owned.make();
        if (rc == 0) rc = xstConnSharedMemSet(cursor, &set, &scb, nullptr, owned.get());
        if (rc == 0) {
          rc = xihAddSetConnToList(CSCtrl->SetConnections, set, scb, cursor, scb->Name,
                                   owned.get());
        }
        if (rc == 0) extents = owned.release();
      }
    }
    if (rc == 0) rc = xstDestroySemsForBlocksInSet(scb, extents);
    if (rc != 0) result = rc;
  }
  XTR_RETURN(result);
}

// ---------------------------------------------------------------------------
// Leftovers of an earlier subpool of the same name.
// ---------------------------------------------------------------------------
XCS_API xcsRC xstCleanUpFileTree(const char* prefix, const char* name) {
  XTR_FUNCTION(fn23::xstCleanUpFileTree);
  // Reached component by component from the prefix without following a
  // link, so a planted link never turns this into the purge of another
  // directory.
  const int dfd = xihOpenSubpoolDirAt(prefix, name, "shmem");
  if (dfd < 0) XTR_RETURN(0);
  DIR* d = fdopendir(dfd);
  if (d == nullptr) {
    close(dfd);
    XTR_RETURN(0);
  }
  char dir[xcsPATH_LEN + 96];
  snprintf(dir, sizeof dir, "%s/qmgrs/%s/shmem", prefix, name);
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    // Only a regular file names a segment of ours; a link is just removed.
    if (S_ISREG(st.st_mode)) {
      char path[xcsPATH_LEN + 400];
      snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
      const int id = shmget(xcsKeyOfStat(st, xcsFTOK_SEMAPHORE), 0, 0);
      if (id >= 0 && xstIsOurExtentSegment(id, path)) shmctl(id, IPC_RMID, nullptr);
    }
    unlinkat(dfd, e->d_name, 0);
  }
  closedir(d);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Build and take-down phases.
// ---------------------------------------------------------------------------
XCS_API xcsRC xstSharedMemInitPhase1(const char* name, u16 attributes, const char* prefix,
                                     xihSubpoolCtl** subpool) {
  XTR_FUNCTION(fn23::xstSharedMemInitPhase1);
  *subpool = nullptr;
  if (CSCtrl == nullptr) XTR_RETURN(xecI_S_NOT_INIT);
  if (!xihValidSubpoolName(name) || prefix == nullptr || strlen(prefix) >= xcsPATH_LEN) {
    XTR_RETURN(xecS_E_INVALID_NAME);
  }
  const u32 kind = (attributes & 3) == 3 ? xcsSUBPOOL_KIND_SYSTEM : xcsSUBPOOL_KIND_SHARED;
  xcsRC rc = makeSubpoolTree(prefix, name, attributes);
  if (rc != 0) {
    xcsPDCR(fn23::xstSharedMemInitPhase1, 2, xecSTOP, xcsMakeInserts(attributes, 0, name, prefix), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  rc = xstCleanUpFileTree(prefix, name);
  if (rc != 0) {
    if (rc == xecS_E_NO_MEM) XTR_RETURN(rc);
    xcsRecordUnexpectedRC(fn23::xstSharedMemInitPhase1, 1, rc);
    XTR_RETURN(xecSTOP);
  }
  OwnedExtents extents;
  rc = extents.make();
  if (rc != 0) XTR_RETURN(rc);
  xtr_text("No process shared mutexes (compile time)");
  u32 lo = 0;
  i32 hi = -1;
  HSHMEMS set{};
  i32 setId = -1;
  xstSetControlBlock* scb = nullptr;
  rc = xstCreateSet(prefix, name, xihSUBPOOL_SET_NAME, nullptr, xihSUBPOOL_SET_SIZE,
                    xihSUBPOOL_SET_SIZE, xihSUBPOOL_SET_SIZE, attributes, 9, &set, &setId, &scb,
                    extents.get(), &lo, &hi);
  if (rc != 0) XTR_RETURN(rc);
  bool setConnAdded = false;
  bool spConnAdded = false;
  xihSubpoolCtl* sp = nullptr;
  {
    xstHeldField held(&XIHT::HeldSetLock, &scb->Owner);
    HSHMEMB cb{};
    rc = xstAllocBlockInSharedMemSet(set, scb, xihSUBPOOL_CTL_SIZE, xcsSHM_CLEAR, extents.get(),
                                     prefix, name, &cb);
    void* p = nullptr;
    if (rc == 0) rc = xstCvtBHToAddrInExtent(&cb, extents.get(), &p);
    if (rc == 0 && p == nullptr) rc = xecSTOP;
    if (rc == 0) {
      sp = static_cast<xihSubpoolCtl*>(p);
      memcpy(sp->EyeCatcher, "XIHQ", 4);
      sp->Length = xihSUBPOOL_CTL_SIZE;
      snprintf(sp->Name, sizeof sp->Name, "%s", name);
      snprintf(sp->DataPathPrefix, sizeof sp->DataPathPrefix, "%s", prefix);
      sp->Slot = attributes & 0xF;
      sp->SubpoolMutex = NULL_HMTX;
      sp->AnonCounter = 0;
      sp->ConnectorCells = NULL_HQCB;
      sp->SemAnchor = NULL_HSHMEMB;
      sp->CreationAttributes = attributes;
      sp->Creator = xihProcess.xihPID;
      sp->Owner = static_cast<u32>(geteuid());
      sp->Connectors = NULL_HQC;
      sp->State = xihSUBPOOL_BUILDING;
      sp->Handle = HSUBPOOL{kind, cb.Offset, attributes, setId};
      sp->UniqueTagSeconds = 0;
      sp->UniqueTagCounter = 0;
      xllSpinLockInit(&sp->UniqueTagLock);
      sp->ExitPathRead = 0;
      sp->ExitPathFound = 0;
      sp->ExtentSizeLo = lo;
      sp->ExtentSizeHi = hi;
      set.Subpool = sp->Handle;
      cb.Set = set;
      sp->OwnHandle = cb;
      scb->Subpool = sp->Handle;
      scb->SubpoolControl = cb;
      scb->BlockList.Set = set;
      {
        SetConnLock conns;
        rc = conns.rc();
        if (rc == 0) {
          rc = xihAddSetConnToList(CSCtrl->SetConnections, set, scb, setId, scb->Name,
                                   extents.get());
        }
      }
      setConnAdded = rc == 0;
      if (rc == 0) rc = xihAddSPConnToList(&CSCtrl->SubpoolConnections, sp->Handle, sp);
      spConnAdded = rc == 0 && setConnAdded;
      if (rc == 0) rc = xihRecordSubpoolOwn(sp, name, prefix, xihProcess.xihPID);
    }
    if (rc == 0) {
      xllSpinLockInit(&sp->SetList.Lock);
      sp->SetList.Count = 0;
      for (auto& e : sp->SetList.Entries) resetEntry(&e);
      rc = xstAddSetToSPList(&sp->SetList, xihSUBPOOL_SET_NAME, set, setId);
    }
    if (rc == 0) {
      rc = xstAddConnProcessToList(&scb->ConnProcesses, scb, extents.get(), set,
                                   xihProcess.xihPID, prefix, name);
    }
  }
  if (rc == 0) {
    char value[xcsPATH_LEN] = {};
    // A value too long for the field is taken as no value: cut, it could
    // read as another setting.
    if (xcsReadVKSini("ALLQUEUEMANAGERS:", "CONVEBCDICNEWLINE", value) == 0 && value[0] != '\0' &&
        strlen(value) < sizeof sp->NewlineConversion) {
      snprintf(sp->NewlineConversion, sizeof sp->NewlineConversion, "%.*s",
               static_cast<int>(sizeof sp->NewlineConversion - 1), value);
    } else {
      snprintf(sp->NewlineConversion, sizeof sp->NewlineConversion, "NL_TO_LF");
    }
    extents.release();
    *subpool = sp;
    XTR_RETURN(0);
  }
  // Undo in reverse; the set goes with its segments and files.
  if (spConnAdded) xihRemoveSPConnFromList(&CSCtrl->SubpoolConnections, sp->Handle);
  if (setConnAdded) {
    SetConnLock conns;
    if (conns.rc() == 0) xihRemoveCurrentSetConnFromList(CSCtrl->SetConnections, setId);
  }
  xstDestroySet(scb, extents.get());
  XTR_RETURN(rc);
}

XCS_API xcsRC xstSharedMemInitPhase2(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xstSharedMemInitPhase2);
  xcsRC rc = xclCSCreateMutex(subpool, 0, &subpool->SubpoolMutex, 0, 0);
  if (rc != 0) {
    rc = xcsStopUnlessStopped(fn23::xstSharedMemInitPhase2, 2, rc);
    subpool->SubpoolMutex = NULL_HMTX;
    XTR_RETURN(rc);
  }
  i32 cursor = -1;
  char* name = nullptr;
  while ((rc = xstGetNextSetDetailsFromSP(&subpool->SetList, &name, &cursor)) == 0) {
    xstSetControlBlock* scb = nullptr;
    ConnExtentList* extents = nullptr;
    xcsRC crc;
    {
      SetConnLock conns;
      crc = conns.rc();
      if (crc == 0) {
        crc = xihGetSetConnDetailsFromListByID(CSCtrl->SetConnections, cursor, &scb, nullptr,
                                               nullptr, nullptr, &extents);
      }
    }
    if (crc != 0) {
      xcsPDCR(fn23::xstSharedMemInitPhase2, 3, xecSTOP, xcsMakeInserts(static_cast<u32>(cursor), crc, name),
              nullptr, 0);
      continue;
    }
    xstCreateSemsForBlocksInSet(subpool, scb, extents);
  }
  if (rc == xecS_E_MEM_SET_NOT_FOUND) rc = 0;
  if (rc == 0) {
    rc = xcsAllocateQuickCellBlock(subpool->OwnHandle.Set, sizeof(xihConnectorCell),
                                   xihCONNECTOR_CELLS_PER_EXTENT, &subpool->ConnectorCells);
  }
  if (rc != 0) {
    xstDestroySemsForBlocksInAllSets(subpool);
    xclDeleteMutexMem(subpool->SubpoolMutex);
    subpool->SubpoolMutex = NULL_HMTX;
    XTR_RETURN(rc);
  }
  subpool->State = xihSUBPOOL_READY;
  XTR_RETURN(0);
}

XCS_API xcsRC xstSharedMemTermPhase1(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xstSharedMemTermPhase1);
  subpool->State = xihSUBPOOL_BUILDING;
  xstDestroySemsForBlocksInAllSets(subpool);
  xclDeleteMutexMem(subpool->SubpoolMutex);
  subpool->SubpoolMutex = NULL_HMTX;
  XTR_RETURN(0);
}

XCS_API xcsRC xstSharedMemTermPhase2(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xstSharedMemTermPhase2);
  // The control block goes with the "SUBPOOL" set: keep what is needed.
  // The files go by the process's own record of the subpool, never by the
  // block's copies.
  const HSUBPOOL handle = subpool->Handle;
  char prefix[xcsPATH_LEN] = "";
  char name[xihSUBPOOL_NAME_LEN] = "";
  if (const xihSubpoolOwn* own = xihSubpoolOwnOf(subpool)) {
    snprintf(prefix, sizeof prefix, "%s", own->Prefix);
    snprintf(name, sizeof name, "%s", own->Name);
  }
  xcsRC rc;
  bool connected = false;
  {
    SetConnLock conns;
    if (conns.rc() != 0) XTR_RETURN(conns.rc());
    // Every other set first, then the "SUBPOOL" set, which holds the list.
    // Each pass removes one entry, so the walk always starts afresh.
    for (;;) {
      i32 id = -1;
      for (i32 i = 0; i < subpool->SetList.Count; i++) {
        if (subpool->SetList.Entries[i].SetID != handle.Shmid) {
          id = subpool->SetList.Entries[i].SetID;
          break;
        }
      }
      if (id == -1) break;
      HSHMEMS ref{};
      ref.Shmid = id;
      xstRemoveSetFromSPList(&subpool->SetList, ref);
      xstSetControlBlock* scb = nullptr;
      ConnExtentList* extents = nullptr;
      if (xihGetSetConnDetailsFromListByID(CSCtrl->SetConnections, id, &scb, nullptr, nullptr,
                                           nullptr, &extents) == 0) {
        xstDestroySet(scb, extents);
        xihRemoveCurrentSetConnFromList(CSCtrl->SetConnections, id);
        xstDestroyConnExtentList(extents);
      } else {
        OwnedExtents owned;
        HSHMEMS s{};
        if (owned.make() == 0 && xstConnSharedMemSet(id, &s, &scb, nullptr, owned.get()) == 0) {
          xstDestroySet(scb, owned.get());
        }
      }
    }
    xstSetControlBlock* scb = nullptr;
    ConnExtentList* extents = nullptr;
    rc = xihGetSetConnDetailsFromListByID(CSCtrl->SetConnections, handle.Shmid, &scb, nullptr,
                                          nullptr, nullptr, &extents);
    if (rc == 0) {
      // The set goes while the process still has its own record of the
      // subpool, by which the backing files are checked.
      rc = xstDestroySet(scb, extents);
      xihRemoveCurrentSetConnFromList(CSCtrl->SetConnections, handle.Shmid);
      xstDestroyConnExtentList(extents);
      connected = true;
    }
  }
  // The subpool's connection goes under the global lock, which comes before
  // the set-connection lock.
  if (connected) xihRemoveSPConnFromList(&CSCtrl->SubpoolConnections, handle);
  if (name[0] != '\0') xstCleanUpFileTree(prefix, name);
  XTR_RETURN(rc);
}

// ---------------------------------------------------------------------------
// Attaching and detaching.
// ---------------------------------------------------------------------------
XCS_API xcsRC ConnectToSubpoolSharedMem(const char* name, const char* prefix, u16 attributes,
                                        xihSubpoolCtl** subpool) {
  XTR_FUNCTION(fn23::ConnectToSubpoolSharedMem);
  *subpool = nullptr;
  if (CSCtrl == nullptr) XTR_RETURN(xecI_S_NOT_INIT);
  OwnedExtents extents;
  xcsRC rc = extents.make();
  if (rc != 0) XTR_RETURN(xecI_S_FAIL);
  HSHMEMS set{};
  HMTX m{};
  i32 setId = -1;
  xstSetControlBlock* scb = nullptr;
  rc = xstConnSharedMemSetByName(prefix, name, xihSUBPOOL_SET_NAME, attributes, &set, &m, &setId,
                                 &scb, extents.get());
  if (rc != 0) {
    XTR_RETURN(rc == xecX_E_NOT_AUTH            ? rc
               : rc == xecS_E_MEM_SET_NOT_FOUND ? xecI_E_NO_SUCH_SUBPOOL
                                                : xecI_S_FAIL);
  }
  void* p = nullptr;
  rc = xstCvtBHToAddrInExtent(&scb->SubpoolControl, extents.get(), &p);
  auto* sp = static_cast<xihSubpoolCtl*>(p);
  if (rc != 0 || sp == nullptr || memcmp(sp->EyeCatcher, "XIHQ", 4) != 0) {
    xstDisconnectFromSet(scb, extents.get());
    XTR_RETURN(xecI_S_FAIL);
  }
  // The block's name and prefix are only a copy: one that differs from
  // what this process asked for is not the subpool it looked for.
  if (strncmp(sp->Name, name, sizeof sp->Name) != 0 ||
      !samePrefix(sp->DataPathPrefix, sizeof sp->DataPathPrefix, prefix)) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Subpool name", name, static_cast<u16>(strlen(name) + 1));
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Subpool control block", sp, 1920);
    xcsPDCR(fn23::ConnectToSubpoolSharedMem, 3, xecI_S_FAIL,
            xcsMakeInserts(static_cast<u32>(setId), 0, "subpool block names another subpool"),
            chain, 0);
    xstDisconnectFromSet(scb, extents.get());
    XTR_RETURN(xecI_S_FAIL);
  }
  const i32 creator = sp->Creator;
  HSUBPOOL handle = set.Subpool;
  handle.Offset = sp->OwnHandle.Offset;
  handle.Shmid = setId;
  set.Subpool = handle;
  {
    SetConnLock conns;
    rc = conns.rc();
    if (rc == 0) {
      rc = xihAddSetConnToList(CSCtrl->SetConnections, set, scb, setId, scb->Name,
                               extents.get());
    }
  }
  if (rc == 0) {
    rc = xihAddSPConnToList(&CSCtrl->SubpoolConnections, handle, sp);
    if (rc == 0) {
      rc = xihRecordSubpoolOwn(sp, name, prefix, creator);
      if (rc != 0) xihRemoveSPConnFromList(&CSCtrl->SubpoolConnections, handle);
    }
    if (rc != 0) {
      SetConnLock conns;
      if (conns.rc() == 0) xihRemoveCurrentSetConnFromList(CSCtrl->SetConnections, setId);
    }
  }
  if (rc != 0) {
    xstDisconnectFromSet(scb, extents.get());
    XTR_RETURN(rc);
  }
  extents.release();
  *subpool = sp;
  XTR_RETURN(0);
}

namespace {
// The handle a detach goes by: the process's own record, the block's copy
// only for a subpool that is not in the process's list.
HSUBPOOL detachHandle(const xihSubpoolCtl* subpool) {
  HSUBPOOL handle{};
  return xihOwnSubpoolHandle(subpool, &handle) ? handle : subpool->Handle;
}
}  // namespace

XCS_API xcsRC DisconnectFromSubpoolSharedMem(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::DisconnectFromSubpoolSharedMem);
  const HSUBPOOL handle = detachHandle(subpool);
  SetConnLock conns;
  if (conns.rc() != 0) XTR_RETURN(conns.rc());
  xstSetControlBlock* scb = nullptr;
  ConnExtentList* extents = nullptr;
  xcsRC rc = xihGetSetConnDetailsFromListByID(CSCtrl->SetConnections, handle.Shmid, &scb,
                                              nullptr, nullptr, nullptr, &extents);
  if (rc != 0) XTR_RETURN(rc);
  // The process, not a thread, holds its subpool's own set.
  extents->ThreadCount = 0;
  rc = xstDisconnectFromSet(scb, extents);
  if (rc == xecS_I_NO_OTHER_CONNS) rc = 0;
  xihRemoveSPConnFromList(&CSCtrl->SubpoolConnections, handle);
  xihRemoveCurrentSetConnFromList(CSCtrl->SetConnections, handle.Shmid);
  xstDestroyConnExtentList(extents);
  XTR_RETURN(rc);
}

XCS_API xcsRC xstAgentSharedMemTerm(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xstAgentSharedMemTerm);
  const HSUBPOOL handle = detachHandle(subpool);
  xcsRC failure = 0;
  {
    SetConnLock conns;
    if (conns.rc() != 0) XTR_RETURN(conns.rc());
    xcsListHeader* list = CSCtrl->SetConnections;
    // Walk from the end so that removing the entry at hand leaves the
    // entries still to visit where they were.
    for (u32 i = list->Count; i-- > 0;) {
      auto* entries = static_cast<ConnSet**>(list->Entries);
      ConnSet* c = entries[i];
      if (!xcsSameSubpool(c->Subpool, handle) || c->SetID == handle.Shmid) continue;
      const i32 id = c->SetID;
      ConnExtentList* extents = c->Extents;
      xcsRC rc = xstDisconnectFromSet(c->SetControl, extents);
      if (rc == xecS_I_NO_OTHER_CONNS) rc = 0;
      if (rc == 0) rc = xihRemoveCurrentSetConnFromList(list, id);
      if (rc == 0) {
        xstDestroyConnExtentList(extents);
      } else {
        failure = rc;
      }
    }
  }
  if (failure != 0) XTR_RETURN(failure);
  XTR_RETURN(DisconnectFromSubpoolSharedMem(subpool));
}
