// PLACEHOLDER for calls of the shared-memory layer into units that are not
// built yet: spin locks (only while xcsspin.h is absent), block mutexes, and
// the subpool side of sets (the "SUBPOOL" set, the subpool's set list and
// the subpool-level create, connect, disconnect and destroy steps).  Each
// gives the least behaviour its owner's unit allows; delete this file when
// those units arrive.
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ktlxshm.h"

#if !__has_include("xcsspin.h")
// Spin locks: an exchange on the lock word; a holder that no longer exists
// is taken over (the caller is not told, the owner records decide).
XCS_API xcsRC xllSpinLockInit(xllSpinLock* lock) {
  XTR_FUNCTION(24, 83);
  lock->OwnerPID = -1;
  __atomic_store_n(&lock->LockWord, 1u, __ATOMIC_RELEASE);
  XTR_RETURN(0);
}

XCS_API xcsRC xllSpinLockRequest(xllSpinLock* lock, i32 wait) {
  XTR_FUNCTION(24, 34);
  for (u32 n = 0;; n++) {
    if ((__atomic_exchange_n(&lock->LockWord, 0u, __ATOMIC_ACQUIRE) & 0xFF) == 1) {
      lock->OwnerPID = xihProcess.xihPID;
      XTR_RETURN(0);
    }
    if (wait == 0) XTR_RETURN(xecL_W_TIMEOUT);
    const i32 owner = __atomic_load_n(&lock->OwnerPID, __ATOMIC_ACQUIRE);
    if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH &&
        __atomic_compare_exchange_n(&lock->OwnerPID, const_cast<i32*>(&owner), xihProcess.xihPID,
                                    false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      XTR_RETURN(0);
    }
    if (n % 10 == 9) {
      usleep(1000);
    } else {
      sched_yield();
    }
  }
}

XCS_API xcsRC xllSpinLockRelease(xllSpinLock* lock) {
  XTR_FUNCTION(24, 35);
  lock->OwnerPID = -1;
  __atomic_store_n(&lock->LockWord, 1u, __ATOMIC_RELEASE);
  XTR_RETURN(0);
}
#endif

// ---------------------------------------------------------------------------
// Process's subpool connection list (sorted by Handle.Shmid).
// ---------------------------------------------------------------------------
XCS_API xcsRC xihAddSPConnToList(xcsListHeader* list, HSUBPOOL handle, xihSubpoolCtl* subpool) {
  XTR_FUNCTION(24, 101);
  if (list->Count >= list->Capacity) {
    void* p = realloc(list->Entries, sizeof(xihSubpoolConn) * (list->Capacity + 4));
    if (p == nullptr) XTR_RETURN(xecSTOP);
    list->Entries = p;
    list->Capacity += 4;
  }
  auto* e = static_cast<xihSubpoolConn*>(list->Entries);
  u32 i = list->Count;
  while (i > 0 && e[i - 1].Handle.Shmid > handle.Shmid) {
    e[i] = e[i - 1];
    i--;
  }
  e[i] = xihSubpoolConn{subpool, handle};
  list->Count++;
  XTR_RETURN(0);
}

XCS_API xcsRC xihRemoveSPConnFromList(xcsListHeader* list, HSUBPOOL handle) {
  XTR_FUNCTION(24, 104);
  auto* e = static_cast<xihSubpoolConn*>(list->Entries);
  for (u32 i = 0; i < list->Count; i++) {
    if (e[i].Handle.Shmid == handle.Shmid) {
      memmove(&e[i], &e[i + 1], sizeof(xihSubpoolConn) * (list->Count - i - 1));
      list->Count--;
      XTR_RETURN(0);
    }
  }
  XTR_RETURN(xecSTOP);
}

// ---------------------------------------------------------------------------
// The subpool's set list (callers hold its lock).
// ---------------------------------------------------------------------------
namespace {
int compareRef(const void* a, const void* b) {
  i32 x = static_cast<const xihSubpoolSetRef*>(a)->SetID;
  i32 y = static_cast<const xihSubpoolSetRef*>(b)->SetID;
  return x < y ? -1 : (x > y ? 1 : 0);
}

xcsRC addSet(xihSubpoolSetList* list, const char* name, i32 setId) {
  if (list->Count >= static_cast<i32>(xihMAX_SETS)) {
    xcsRecordUnexpectedRC(24, 723, 15, xecSTOP);
    return xecSTOP;
  }
  xihSubpoolSetRef& r = list->Entries[list->Count++];
  r.SetID = setId;
  memset(r.Name, 0, sizeof r.Name);
  strncpy(r.Name, name, xcsSHM_NAME_LEN);
  qsort(list->Entries, static_cast<size_t>(list->Count), sizeof(xihSubpoolSetRef), compareRef);
  return 0;
}

void removeSet(xihSubpoolSetList* list, i32 setId) {
  for (i32 i = 0; i < list->Count; i++) {
    if (list->Entries[i].SetID == setId) {
      list->Entries[i] = list->Entries[list->Count - 1];
      list->Entries[--list->Count] = xihSubpoolSetRef{-1, {}, 0};
      qsort(list->Entries, static_cast<size_t>(list->Count), sizeof(xihSubpoolSetRef), compareRef);
      return;
    }
  }
}

const xihSubpoolSetRef* findByName(const xihSubpoolSetList* list, const char* name) {
  for (i32 i = 0; i < list->Count; i++) {
    if (strncmp(list->Entries[i].Name, name, xcsSHM_NAME_LEN) == 0) return &list->Entries[i];
  }
  return nullptr;
}

const xihSubpoolSetRef* findById(const xihSubpoolSetList* list, i32 id) {
  for (i32 i = 0; i < list->Count; i++) {
    if (list->Entries[i].SetID == id) return &list->Entries[i];
  }
  return nullptr;
}

struct SPListLock {
  xllSpinLock* lock;
  explicit SPListLock(xihSubpoolCtl* sp) : lock(&sp->SetList.Lock) {
    xllSpinLockRequest(lock, xllSPIN_WAIT);
  }
  ~SPListLock() { xllSpinLockRelease(lock); }
};

constexpr u32 kSubpoolSetSize = 997672;
constexpr char kSubpoolSet[] = "SUBPOOL";
}  // namespace

XCS_API xcsRC xstCreateSetInSP(HSUBPOOL handle, xihSubpoolCtl* subpool, const char* name,
                               const char* tag, u32 minimumSize, u32 initialSize,
                               u32 extensionSize, u32 options, HSHMEMS* set, i32* setId,
                               xstSetControlBlock** scb, ConnExtentList* extents) {
  XTR_FUNCTION(24, 724);
  SPListLock lock(subpool);
  char anon[16];
  if (name == nullptr) {
    snprintf(anon, sizeof anon, "Anon%03ld", static_cast<long>(++subpool->AnonCounter));
    name = anon;
  }
  if (findByName(&subpool->SetList, name) != nullptr) XTR_RETURN(xecS_E_SET_EXISTS);
  if (subpool->SetList.Count >= static_cast<i32>(xihMAX_SETS)) {
    xcsRecordUnexpectedRC(24, 723, 15, xecSTOP);
    XTR_RETURN(xecSTOP);
  }
  xcsRC rc = xstCreateSet(subpool->DataPathPrefix, subpool->Name, name, tag, minimumSize,
                          initialSize, extensionSize, handle.Attributes, options, set, setId, scb,
                          extents, &subpool->ExtentSizeLo, &subpool->ExtentSizeHi);
  if (rc != 0) XTR_RETURN(rc);
  set->Subpool = handle;
  (*scb)->Subpool = handle;
  (*scb)->SubpoolControl = subpool->OwnHandle;
  (*scb)->BlockList.Set = *set;
  {
    xstHeldField held(&XIHT::HeldSetLock, &(*scb)->Owner);
    rc = xstAddConnProcessToList(&(*scb)->ConnProcesses, *scb, extents, *set, xihProcess.xihPID,
                                 subpool->DataPathPrefix, subpool->Name);
  }
  if (rc == 0) rc = addSet(&subpool->SetList, name, *setId);
  XTR_RETURN(rc);
}

XCS_API xcsRC xstConnSetInSPbyName(HSUBPOOL, xihSubpoolCtl* subpool, const char* name,
                                   HSHMEMS* set, i32* setId, xstSetControlBlock** scb,
                                   ConnExtentList* extents) {
  XTR_FUNCTION(24, 725);
  SPListLock lock(subpool);
  const xihSubpoolSetRef* r = findByName(&subpool->SetList, name);
  if (r == nullptr) XTR_RETURN(xecS_E_MEM_SET_NOT_FOUND);
  *setId = r->SetID;
  XTR_RETURN(xstConnSharedMemSet(r->SetID, set, scb, nullptr, extents));
}

XCS_API xcsRC xstConnSetInSPbyHandle(HSUBPOOL, xihSubpoolCtl* subpool, HSHMEMS* set,
                                     i32* setId, xstSetControlBlock** scb, char** name,
                                     ConnExtentList* extents) {
  XTR_FUNCTION(24, 726);
  SPListLock lock(subpool);
  if (findById(&subpool->SetList, set->Shmid) == nullptr) XTR_RETURN(xecS_E_MEM_SET_NOT_FOUND);
  *setId = set->Shmid;
  XTR_RETURN(xstConnSharedMemSet(set->Shmid, set, scb, name, extents));
}

XCS_API xcsRC xstDestroySetInSP(xihSubpoolCtl* subpool, HSHMEMS set, xstSetControlBlock* scb,
                                ConnExtentList* extents) {
  XTR_FUNCTION(24, 727);
  if (subpool == nullptr) XTR_RETURN(xstDestroySet(scb, extents));
  SPListLock lock(subpool);
  removeSet(&subpool->SetList, set.Shmid);
  XTR_RETURN(xstDestroySet(scb, extents));
}

XCS_API xcsRC xstDestroySetInSPIfUnused(xihSubpoolCtl* subpool, HSHMEMS set,
                                        xstSetControlBlock* scb, ConnExtentList* extents) {
  XTR_FUNCTION(24, 728);
  if (subpool == nullptr) XTR_RETURN(xstDestroySetIfUnused(scb, extents));
  SPListLock lock(subpool);
  // The caller may stand twice (its own connection and the destroy's
  // temporary one): only an id of another process means in use.
  i32 pids[256];
  const i32 n = xstListConnProcesses(&scb->ConnProcesses, pids, 256);
  for (i32 i = 0; i < n && i < 256; i++) {
    if (pids[i] != xihProcess.xihPID) XTR_RETURN(xecS_E_SEG_IN_USE);
  }
  if (n > 256) XTR_RETURN(xecS_E_SEG_IN_USE);
  removeSet(&subpool->SetList, set.Shmid);
  XTR_RETURN(xstDestroySet(scb, extents));
}

XCS_API xcsRC xstDisconnectFromSetInSP(xihSubpoolCtl* subpool, HSHMEMS, xstSetControlBlock* scb,
                                       ConnExtentList* extents) {
  XTR_FUNCTION(24, 729);
  if (subpool == nullptr) XTR_RETURN(xstDisconnectFromSet(scb, extents));
  SPListLock lock(subpool);
  XTR_RETURN(xstDisconnectFromSet(scb, extents));
}

XCS_API xcsRC xstRemoveCachePointersForSetInSP(xihSubpoolCtl*, HSHMEMS, xstSetControlBlock* scb,
                                               ConnExtentList* extents) {
  XTR_FUNCTION(24, 730);
  XTR_RETURN(xstRemoveCachePointersForSet(scb, extents));
}

// ---------------------------------------------------------------------------
// The "SUBPOOL" set: phase 1 of building a subpool, its take-down, and
// attaching an existing one.
// ---------------------------------------------------------------------------
namespace {
// Makes <prefix>/qmgrs/<name>/shmem, as the subpool's creation would.
void makeShmemDirectory(const char* prefix, const char* name) {
  char path[xcsPATH_LEN];
  snprintf(path, sizeof path, "%s/qmgrs", prefix);
  mkdir(path, 0775);
  snprintf(path, sizeof path, "%s/qmgrs/%s", prefix, name);
  mkdir(path, 0775);
  snprintf(path, sizeof path, "%s/qmgrs/%s/shmem", prefix, name);
  mkdir(path, 0775);
}
}  // namespace

XCS_API xcsRC xstSharedMemInitPhase1(const char* name, u16 attributes, const char* prefix,
                                     xihSubpoolCtl** subpool) {
  XTR_FUNCTION(23, 138);
  *subpool = nullptr;
  if (CSCtrl == nullptr) XTR_RETURN(xecI_S_NOT_INIT);
  makeShmemDirectory(prefix, name);
  ConnExtentList* extents = nullptr;
  xcsRC rc = xstCreateConnExtentList(&extents);
  if (rc != 0) XTR_RETURN(rc);
  u32 lo = 0;
  i32 hi = -1;
  HSHMEMS set{};
  i32 setId = -1;
  xstSetControlBlock* scb = nullptr;
  rc = xstCreateSet(prefix, name, kSubpoolSet, nullptr, kSubpoolSetSize, kSubpoolSetSize,
                    kSubpoolSetSize, attributes, 9, &set, &setId, &scb, extents, &lo, &hi);
  if (rc != 0) {
    xstDestroyConnExtentList(extents);
    XTR_RETURN(rc);
  }
  xstHeldField held(&XIHT::HeldSetLock, &scb->Owner);
  HSHMEMB cb{};
  rc = xstAllocBlockInSharedMemSet(set, scb, sizeof(xihSubpoolCtl), xcsSHM_CLEAR, extents, prefix,
                                   name, &cb);
  void* p = nullptr;
  if (rc == 0) rc = xstCvtBHToAddrInExtent(&cb, extents, &p);
  if (rc != 0) {
    xstDestroySet(scb, extents);
    xstDestroyConnExtentList(extents);
    XTR_RETURN(rc);
  }
  auto* sp = static_cast<xihSubpoolCtl*>(p);
  memcpy(sp->EyeCatcher, "XIHQ", 4);
  sp->Length = sizeof(xihSubpoolCtl);
  snprintf(sp->Name, sizeof sp->Name, "%s", name);
  snprintf(sp->DataPathPrefix, sizeof sp->DataPathPrefix, "%s", prefix);
  sp->Slot = attributes & 0xF;
  sp->SubpoolMutex = NULL_HMTX;
  sp->ConnectorCells = NULL_HQCB;
  sp->SemAnchor = NULL_HSHMEMB;
  sp->CreationAttributes = attributes;
  sp->Creator = xihProcess.xihPID;
  sp->Owner = static_cast<u32>(geteuid());
  sp->Connectors = NULL_HQC;
  sp->State = 1;
  const u32 kind = (attributes & 3) == 3 ? xcsSUBPOOL_KIND_SYSTEM : xcsSUBPOOL_KIND_SHARED;
  sp->Handle = HSUBPOOL{kind, cb.Offset + xstBLOCK_HEADER, attributes, setId};
  sp->ExtentSizeLo = lo;
  sp->ExtentSizeHi = hi;
  set.Subpool = sp->Handle;
  cb.Set = set;
  sp->OwnHandle = cb;
  scb->Subpool = sp->Handle;
  scb->SubpoolControl = cb;
  scb->BlockList.Set = set;
  xllSpinLockInit(&sp->UniqueTagLock);
  rc = xihAddSetConnToList(CSCtrl->SetConnections, set, scb, setId, scb->Name, extents);
  if (rc == 0) rc = xihAddSPConnToList(&CSCtrl->SubpoolConnections, sp->Handle, sp);
  xllSpinLockInit(&sp->SetList.Lock);
  sp->SetList.Count = 0;
  for (auto& e : sp->SetList.Entries) e = xihSubpoolSetRef{-1, {}, 0};
  if (rc == 0) rc = addSet(&sp->SetList, kSubpoolSet, setId);
  if (rc == 0) {
    rc = xstAddConnProcessToList(&scb->ConnProcesses, scb, extents, set, xihProcess.xihPID,
                                 prefix, name);
  }
  // The process, not a thread, is connected to its subpool's own set: no
  // thread end disconnects it.
  if (rc != 0) XTR_RETURN(rc);
  *subpool = sp;
  XTR_RETURN(0);
}

XCS_API xcsRC xstSharedMemTermPhase2(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(24, 731);
  const HSUBPOOL handle = subpool->Handle;
  char prefix[xcsPATH_LEN];
  char name[64];
  snprintf(prefix, sizeof prefix, "%s", subpool->DataPathPrefix);
  snprintf(name, sizeof name, "%s", subpool->Name);
  xcsRC rc = xstLockSetConnections();
  if (rc != 0) XTR_RETURN(rc);
  // Every other set first, then the "SUBPOOL" set, which holds the list.
  while (subpool->SetList.Count > 1) {
    i32 id = -1;
    for (i32 i = 0; i < subpool->SetList.Count; i++) {
      if (subpool->SetList.Entries[i].SetID != handle.Shmid) id = subpool->SetList.Entries[i].SetID;
    }
    if (id == -1) break;
    xstSetControlBlock* scb = nullptr;
    ConnExtentList* extents = nullptr;
    bool own = false;
    if (xihGetSetConnDetailsFromListByID(CSCtrl->SetConnections, id, &scb, nullptr, nullptr,
                                         nullptr, &extents) != 0) {
      HSHMEMS s{};
      if (xstCreateConnExtentList(&extents) != 0) break;
      own = true;
      if (xstConnSharedMemSet(id, &s, &scb, nullptr, extents) != 0) {
        xstDestroyConnExtentList(extents);
        removeSet(&subpool->SetList, id);
        continue;
      }
    }
    removeSet(&subpool->SetList, id);
    xstDestroySet(scb, extents);
    if (!own) xihRemoveCurrentSetConnFromList(CSCtrl->SetConnections, id);
    xstDestroyConnExtentList(extents);
  }
  xstSetControlBlock* scb = nullptr;
  ConnExtentList* extents = nullptr;
  rc = xihGetSetConnDetailsFromListByID(CSCtrl->SetConnections, handle.Shmid, &scb, nullptr,
                                        nullptr, nullptr, &extents);
  if (rc == 0) {
    xihRemoveSPConnFromList(&CSCtrl->SubpoolConnections, handle);
    rc = xstDestroySet(scb, extents);
    xihRemoveCurrentSetConnFromList(CSCtrl->SetConnections, handle.Shmid);
    xstDestroyConnExtentList(extents);
  }
  xstUnlockSetConnections();
  XTR_RETURN(rc);
}

XCS_API xcsRC ConnectToSubpoolSharedMem(const char* name, const char* prefix, u16 attributes,
                                        xihSubpoolCtl** subpool) {
  XTR_FUNCTION(24, 732);
  *subpool = nullptr;
  if (CSCtrl == nullptr) XTR_RETURN(xecI_S_NOT_INIT);
  ConnExtentList* extents = nullptr;
  xcsRC rc = xstCreateConnExtentList(&extents);
  if (rc != 0) XTR_RETURN(rc);
  HSHMEMS set{};
  HMTX m{};
  i32 setId = -1;
  xstSetControlBlock* scb = nullptr;
  rc = xstConnSharedMemSetByName(prefix, name, kSubpoolSet, attributes, &set, &m, &setId, &scb,
                                 extents);
  if (rc != 0) {
    xstDestroyConnExtentList(extents);
    XTR_RETURN(rc == xecX_E_NOT_AUTH ? rc
                                     : rc == xecS_E_MEM_SET_NOT_FOUND ? xecI_E_NO_SUCH_SUBPOOL
                                                                      : xecI_S_FAIL);
  }
  void* p = nullptr;
  rc = xstCvtBHToAddrInExtent(&scb->SubpoolControl, extents, &p);
  if (rc != 0 || p == nullptr) {
    xstDestroyConnExtentList(extents);
    XTR_RETURN(xecI_S_FAIL);
  }
  auto* sp = static_cast<xihSubpoolCtl*>(p);
  rc = xstLockSetConnections();
  if (rc == 0) {
    rc = xihAddSetConnToList(CSCtrl->SetConnections, set, scb, setId, scb->Name, extents);
    xstUnlockSetConnections();
  }
  if (rc == 0) rc = xihAddSPConnToList(&CSCtrl->SubpoolConnections, sp->Handle, sp);
  if (rc != 0) XTR_RETURN(rc);
  *subpool = sp;
  XTR_RETURN(0);
}

XCS_API xcsRC DisconnectFromSubpoolSharedMem(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(24, 733);
  const HSUBPOOL handle = subpool->Handle;
  xcsRC rc = xstLockSetConnections();
  if (rc != 0) XTR_RETURN(rc);
  xstSetControlBlock* scb = nullptr;
  ConnExtentList* extents = nullptr;
  rc = xihGetSetConnDetailsFromListByID(CSCtrl->SetConnections, handle.Shmid, &scb, nullptr,
                                        nullptr, nullptr, &extents);
  if (rc == 0) {
    xihRemoveSPConnFromList(&CSCtrl->SubpoolConnections, handle);
    extents->ThreadCount = 0;
    rc = xstDisconnectFromSet(scb, extents);
    if (rc == xecS_I_NO_OTHER_CONNS) rc = 0;
    xihRemoveCurrentSetConnFromList(CSCtrl->SetConnections, handle.Shmid);
    xstDestroyConnExtentList(extents);
  }
  xstUnlockSetConnections();
  XTR_RETURN(rc);
}
