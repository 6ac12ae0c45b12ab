// Connected-extent lists: per set connection of a process, the threads of
// the process registered on the set and the extents it has attached, with
// the address of each.  Threads share the attachments; extents are detached
// only when no thread is registered any more.
//
// Every change and lookup is made under one process-wide mutex, a leaf of
// the lock order (lib/cs/README.md: only trace is taken while it is held),
// because a block handle can attach an extent from outside the
// set-connection lock.
#include <sys/shm.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ktlxshm.h"
#include "xcslockguard.h"

namespace {
constexpr i32 kThreadStep = 16;
constexpr i32 kExtentStep = 10;

#if VKM_THREADED
pthread_mutex_t listLock = PTHREAD_MUTEX_INITIALIZER;
// A forked child has only the forking thread: a parent thread that held
// the mutex at the fork never gives it back there.
void resetInChild() { listLock = PTHREAD_MUTEX_INITIALIZER; }
[[maybe_unused]] const int gListAtFork = pthread_atfork(nullptr, nullptr, resetInChild);
#endif
// The list mutex as a kind of xcsGuard (xcslockguard.h); its codes are not
// looked at (always 0).
struct ListLock {
  xcsRC take() {
#if VKM_THREADED
    pthread_mutex_lock(&listLock);
#endif
    return 0;
  }
  xcsRC give() {
#if VKM_THREADED
    pthread_mutex_unlock(&listLock);
#endif
    return 0;
  }
};

// Every connected-extent list of the process, under the list mutex.
ConnExtentList* allLists = nullptr;

// Index of shmid in the sorted extent array, or -1.
i32 findExtent(const ConnExtentList* list, i32 shmid) {
  i32 lo = 0, hi = list->ExtentCount;
  while (lo < hi) {
    i32 mid = lo + (hi - lo) / 2;
    i32 s = list->Extents[mid].ExtentUNIXshmid;
    if (s < shmid) {
      lo = mid + 1;
    } else if (s > shmid) {
      hi = mid;
    } else {
      return mid;
    }
  }
  return -1;
}

u32 callingThreadNumber() {
  XIHT* t = xihThreadBlock();
  return xihThreadNumber(t);
}

// Where the thread stands in the list's registered threads, or -1.
i32 threadIndex(const ConnExtentList* list, u32 tid) {
  for (i32 i = 0; i < list->ThreadCount; i++) {
    if (list->Threads[i] == tid) return i;
  }
  return -1;
}
}  // namespace

XCS_API xcsRC xstCreateConnExtentList(ConnExtentList** list) {
  XTR_FUNCTION(fn24::xstCreateConnExtentList);
  *list = nullptr;
  auto* l = static_cast<ConnExtentList*>(calloc(1, sizeof(ConnExtentList)));
  if (l == nullptr) {
    xcsRecordUnexpectedRC(fn24::xstCreateConnExtentList, 15, xecS_E_NONE);
    XTR_RETURN(xecSTOP);
  }
  l->Threads = static_cast<u32*>(calloc(kThreadStep, sizeof(u32)));
  if (l->Threads == nullptr) {
    free(l);
    xcsRecordUnexpectedRC(fn24::xstCreateConnExtentList, 16, xecS_E_NONE);
    XTR_RETURN(xecSTOP);
  }
  l->ThreadCapacity = kThreadStep;
  l->SetID = -1;
  {
    xcsGuard<ListLock> g;
    l->NextList = allLists;
    if (allLists != nullptr) allLists->PrevList = l;
    allLists = l;
  }
  *list = l;
  XTR_RETURN(0);
}

XCS_API xcsRC xstDestroyConnExtentList(ConnExtentList* list) {
  XTR_FUNCTION(fn24::xstDestroyConnExtentList);
  if (list != nullptr) {
    {
      xcsGuard<ListLock> g;
      if (list->PrevList != nullptr) {
        list->PrevList->NextList = list->NextList;
      } else if (allLists == list) {
        allLists = list->NextList;
      }
      if (list->NextList != nullptr) list->NextList->PrevList = list->PrevList;
    }
    free(list->Extents);
    free(list->Threads);
    free(list);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xstCreateConnExtent(i32 shmid, void* address, ConnExtent* entry) {
  XTR_FUNCTION(fn24::xstCreateConnExtent);
  entry->ExtentUNIXshmid = shmid;
  entry->Address = address;
  // Offsets into the extent are checked against the kernel's size: the
  // header's is written by every process attached.
  struct shmid_ds ds {};
  entry->Size = shmctl(shmid, IPC_STAT, &ds) == 0 && ds.shm_segsz <= 0xFFFFFFFFu
                    ? static_cast<u32>(ds.shm_segsz)
                    : 0;
  XTR_RETURN(0);
}

XCS_API xcsRC xstDeleteConnExtent(ConnExtent* entry) {
  XTR_FUNCTION(fn24::xstDeleteConnExtent);
  entry->ExtentUNIXshmid = -1;
  entry->Address = nullptr;
  XTR_RETURN(0);
}

XCS_API xcsRC xstGetExtentDetails(const ConnExtent* entry, i32* shmid, void** address) {
  XTR_FUNCTION(fn24::xstGetExtentDetails);
  if (shmid != nullptr) *shmid = entry->ExtentUNIXshmid;
  if (address != nullptr) *address = entry->Address;
  XTR_RETURN(0);
}

XCS_API int xihCompareConnExtent(const void* a, const void* b) {
  XTR_FUNCTION(fn24::xihCompareConnExtent);
  i32 x = static_cast<const ConnExtent*>(a)->ExtentUNIXshmid;
  i32 y = static_cast<const ConnExtent*>(b)->ExtentUNIXshmid;
  return x < y ? -1 : (x > y ? 1 : 0);
}

// An extent already in the list is not added twice: two threads may attach
// the same extent at once, and the caller then detaches its own attachment
// and uses the one recorded (xecS_W_ALREADY_CONNECTED with *address
// replaced is the internal signal for that).
XCS_API xcsRC xstAddConnExtentToList(ConnExtentList* list, i32 shmid, void* address) {
  XTR_FUNCTION(fn24::xstAddConnExtentToList);
  xcsGuard<ListLock> g;
  if (findExtent(list, shmid) >= 0) XTR_RETURN(xecS_W_ALREADY_CONNECTED);
  if (list->Extents == nullptr || list->ExtentCount >= list->ExtentCapacity) {
    i32 cap = list->Extents == nullptr ? kExtentStep : list->ExtentCapacity + kExtentStep;
    void* p = realloc(list->Extents, sizeof(ConnExtent) * static_cast<size_t>(cap));
    if (p == nullptr) {
      xcsPDCRS(15, xecSTOP, nullptr, &list->ExtentCapacity, 4u, nullptr);
      XTR_RETURN(xecSTOP);
    }
    list->Extents = static_cast<ConnExtent*>(p);
    list->ExtentCapacity = cap;
  }
  xstCreateConnExtent(shmid, address, &list->Extents[list->ExtentCount++]);
  qsort(list->Extents, static_cast<size_t>(list->ExtentCount), sizeof(ConnExtent),
        xihCompareConnExtent);
  XTR_RETURN(0);
}

XCS_API xcsRC xstGetConnExtentDetails(ConnExtentList* list, i32 shmid, void** address) {
  XTR_FUNCTION(fn24::xstGetConnExtentDetails);
  xcsGuard<ListLock> g;
  i32 i = list != nullptr && list->Extents != nullptr ? findExtent(list, shmid) : -1;
  if (i < 0) XTR_RETURN(xecS_E_NOT_CONNECTED);
  *address = list->Extents[i].Address;
  XTR_RETURN(0);
}

xcsRC xstGetConnExtentBounds(ConnExtentList* list, i32 shmid, void** address, u32* size) {
  xcsGuard<ListLock> g;
  i32 i = list != nullptr && list->Extents != nullptr ? findExtent(list, shmid) : -1;
  if (i < 0) return xecS_E_NOT_CONNECTED;
  *address = list->Extents[i].Address;
  *size = list->Extents[i].Size;
  return 0;
}

void xstNameConnExtentListSet(ConnExtentList* list, i32 setId) {
  if (list == nullptr) return;
  xcsGuard<ListLock> g;
  list->SetID = setId;
}

bool xstAttachedExtentOfSet(i32 setId, i32 shmid, void** address, u32* size) {
  xcsGuard<ListLock> g;
  for (const ConnExtentList* l = allLists; l != nullptr; l = l->NextList) {
    if (l->SetID != setId || l->Extents == nullptr) continue;
    const i32 i = findExtent(l, shmid);
    if (i < 0) continue;
    *address = l->Extents[i].Address;
    *size = l->Extents[i].Size;
    return true;
  }
  return false;
}

xcsRC xstFindConnExtentByAddress(ConnExtentList* list, const void* address, i32* shmid) {
  xcsGuard<ListLock> g;
  *shmid = -1;
  for (i32 i = 0; list != nullptr && i < list->ExtentCount; i++) {
    if (list->Extents[i].Address == address) {
      *shmid = list->Extents[i].ExtentUNIXshmid;
      return 0;
    }
  }
  return xecS_E_NOT_CONNECTED;
}

i32 xstShmidHolding(ConnExtentList* list, const void* address) {
  xcsGuard<ListLock> g;
  const char* a = static_cast<const char*>(address);
  for (i32 i = 0; list != nullptr && i < list->ExtentCount; i++) {
    const char* base = static_cast<const char*>(list->Extents[i].Address);
    if (a >= base && a < base + list->Extents[i].Size) return list->Extents[i].ExtentUNIXshmid;
  }
  return -1;
}

namespace {
u64 bytesOf(const ConnExtentList* list) {
  u64 bytes = 0;
  for (i32 i = 0; list != nullptr && i < list->ExtentCount; i++) bytes += list->Extents[i].Size;
  return bytes;
}
}  // namespace

u64 xstConnExtentBytes(ConnExtentList* list) {
  xcsGuard<ListLock> g;
  return bytesOf(list);
}

u64 xstConnExtentBlocks(ConnExtentList* list) { return xstConnExtentBytes(list) / xstBLOCK_OVERHEAD; }

u32 xstAttachedExtentSize(const HSHMEMB* block) {
  const i32 shmid = block->Shmid;
  xcsGuard<ListLock> g;
  for (const ConnExtentList* l = allLists; l != nullptr; l = l->NextList) {
    const i32 i = l->Extents != nullptr ? findExtent(l, shmid) : -1;
    if (i >= 0) return l->Extents[i].Size;
  }
  return 0;
}

u64 xstAttachedSetBytes(i32 shmid) {
  xcsGuard<ListLock> g;
  u64 most = 0;
  for (const ConnExtentList* l = allLists; l != nullptr; l = l->NextList) {
    if (l->Extents == nullptr || findExtent(l, shmid) < 0) continue;
    const u64 bytes = bytesOf(l);
    if (bytes > most) most = bytes;
  }
  return most;
}

XCS_API xcsRC xstRemoveConnExtentFromList(ConnExtentList* list, i32 shmid) {
  XTR_FUNCTION(fn24::xstRemoveConnExtentFromList);
  xcsGuard<ListLock> g;
  i32 i = list->Extents != nullptr ? findExtent(list, shmid) : -1;
  if (i < 0) {
    xcsPDCRS(15, xecSTOP, nullptr, &shmid, 4u, nullptr);
    XTR_RETURN(xecSTOP);
  }
  xstDeleteConnExtent(&list->Extents[i]);
  memmove(&list->Extents[i], &list->Extents[i + 1],
          sizeof(ConnExtent) * static_cast<size_t>(list->ExtentCount - i - 1));
  list->ExtentCount--;
  xstDeleteConnExtent(&list->Extents[list->ExtentCount]);
  XTR_RETURN(0);
}

XCS_API xcsRC xstRegisterConnectionToSet(ConnExtentList* list) {
  XTR_FUNCTION(fn24::xstRegisterConnectionToSet);
  const u32 tid = callingThreadNumber();
  xcsGuard<ListLock> g;
  if (threadIndex(list, tid) >= 0) XTR_RETURN(xecS_W_ALREADY_CONNECTED);
  if (list->ThreadCount >= list->ThreadCapacity) {
    i32 cap = list->ThreadCapacity + kThreadStep;
    auto* p = static_cast<u32*>(calloc(static_cast<size_t>(cap), sizeof(u32)));
    if (p == nullptr) XTR_RETURN(xecS_E_NONE);
    memcpy(p, list->Threads, sizeof(u32) * static_cast<size_t>(list->ThreadCount));
    free(list->Threads);
    list->Threads = p;
    list->ThreadCapacity = cap;
  }
  list->Threads[list->ThreadCount++] = tid;
  XTR_RETURN(0);
}

XCS_API xcsRC xstUnregisterConnectionFromSet(ConnExtentList* list) {
  XTR_FUNCTION(fn24::xstUnregisterConnectionFromSet);
  const u32 tid = callingThreadNumber();
  xcsGuard<ListLock> g;
  const i32 i = threadIndex(list, tid);
  if (i < 0) XTR_RETURN(xecS_E_NOT_CONNECTED);
  list->Threads[i] = list->Threads[list->ThreadCount - 1];
  list->Threads[--list->ThreadCount] = 0;
  XTR_RETURN(0);
}

// Detaches what a forked child inherited; the parent's attachments and the
// shared bookkeeping stay as they are.
void xstDetachAllInherited(ConnExtentList* extents) {
  if (extents == nullptr) return;
  for (i32 i = 0; i < extents->ExtentCount; i++) {
    if (extents->Extents[i].Address != nullptr) shmdt(extents->Extents[i].Address);
  }
  extents->ExtentCount = 0;
}
