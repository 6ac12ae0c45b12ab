// Set connections of a process: one entry per set the process is connected
// to, in an array kept sorted by set ID under the set-connection lock, and
// the thread-end handling that drops a thread's registrations.
//
// Also the small pieces every set unit shares: the set-connection lock and
// the held-lock fields of the thread block.
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ktlxshm.h"
#include "xcsguard.h"

namespace {
constexpr u32 kStep = 32;

ConnSet** entriesOf(xcsListHeader* list) { return static_cast<ConnSet**>(list->Entries); }

i32 findById(xcsListHeader* list, i32 setId) {
  ConnSet** e = entriesOf(list);
  for (u32 i = 0; i < list->Count; i++) {
    if (e[i]->SetID == setId) return static_cast<i32>(i);
  }
  return -1;
}

void copyOut(const ConnSet* c, xstSetControlBlock** scb, i32* id, char** name, HSHMEMS* set,
             ConnExtentList** extents) {
  if (scb != nullptr) *scb = c->SetControl;
  if (id != nullptr) *id = c->SetID;
  if (name != nullptr) *name = c->Name;
  if (set != nullptr) *set = c->SetHandle;
  if (extents != nullptr) *extents = c->Extents;
}

void sortList(xcsListHeader* list) {
  if (list->Count > 1) qsort(list->Entries, list->Count, sizeof(ConnSet*), xihCompareConnSet);
}
}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers.
// ---------------------------------------------------------------------------
xcsRC xstLockSetConnections() {
#if VKM_THREADED
  if (CSCtrl == nullptr) return xecI_S_NOT_INIT;
  const xcsRC rc = xcsRequestThreadMutexSem(CSCtrl->SetConnectionLock, -1);
  if (rc == 0) xcsLockRankTaken(csrank::SetConnections, &CSCtrl->SetConnectionLock);
  return rc;
#else
  return CSCtrl == nullptr ? xecI_S_NOT_INIT : 0;
#endif
}

void xstUnlockSetConnections() {
#if VKM_THREADED
  if (CSCtrl != nullptr) {
    xcsLockRankGiven(&CSCtrl->SetConnectionLock);
    xcsReleaseThreadMutexSem(CSCtrl->SetConnectionLock);
  }
#endif
}

namespace {
// Thread ends inside xstThreadDestructor, and whether the services are
// ending.  An entrant counts itself in before it looks at the flag and the
// ender sets the flag before it waits for the count, so either the entrant
// sees the flag or the ender sees the entrant (both sequentially consistent).
std::atomic<int> threadEndsInside{0};
std::atomic<bool> servicesEnding{false};

class ThreadEndInside {
 public:
  ThreadEndInside() { threadEndsInside.fetch_add(1); }
  ~ThreadEndInside() { threadEndsInside.fetch_sub(1); }
  ThreadEndInside(const ThreadEndInside&) = delete;
  ThreadEndInside& operator=(const ThreadEndInside&) = delete;
  bool allowed() const { return !servicesEnding.load(); }
};
}  // namespace

void xstEndThreadEnds() {
  servicesEnding.store(true);
  while (threadEndsInside.load() != 0) sched_yield();
}

void xstAllowThreadEnds() { servicesEnding.store(false); }

void xstStampOwner(xllOwnerRecord* owner) {
  XIHT* t = xihThreadBlock();
  owner->ProcessId = xihProcess.xihPID;
  owner->ThreadNumber = xihThreadNumber(t);
}

xcsRC xstTakeOwnedLock(xllSpinLock* lock, xllOwnerRecord* owner, fn24::Row function, u32 probe) {
  const xcsRC rc = xllSpinLockRequest(lock, xllSPIN_WAIT);
  if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) {
    xcsRecordUnexpectedRC(function, probe, rc);
    return xecSTOP_ALL;
  }
  if (xstOwnerSet(*owner)) {
    xllSpinLockRelease(lock);
    xcsPDCRS(3, xecSTOP_ALL, nullptr, owner, 8u, nullptr);
    return xecSTOP_ALL;
  }
  xstStampOwner(owner);
  return 0;
}

// The field is restored at the end of the scope; a record that still names
// this thread then means a lock was left held (short record, probe 4).
xstHeldField::xstHeldField(void* XIHT::*field, void* record)
    : thread_(xihThreadBlock()), field_(field), saved_(nullptr) {
  if (thread_ != nullptr) {
    saved_ = thread_->*field_;
    thread_->*field_ = record;
  }
}

xstHeldField::~xstHeldField() {
  if (thread_ == nullptr) return;
  auto* rec = static_cast<xllOwnerRecord*>(thread_->*field_);
  if (check_ && rec != nullptr && rec->ProcessId == xihProcess.xihPID && rec->ProcessId != 0 &&
      rec->ThreadNumber == thread_->xihTid) {
    xcsPDCRS(4, 0, nullptr, rec, 8u, nullptr);
  }
  thread_->*field_ = saved_;
}

// ---------------------------------------------------------------------------
// Entries.
// ---------------------------------------------------------------------------
XCS_API int xihCompareConnSet(const void* a, const void* b) {
  XTR_FUNCTION(fn24::xihCompareConnSet);
  i32 x = (*static_cast<ConnSet* const*>(a))->SetID;
  i32 y = (*static_cast<ConnSet* const*>(b))->SetID;
  return x < y ? -1 : (x > y ? 1 : 0);
}

XCS_API xcsRC xstCreateConnSet(HSUBPOOL subpool, xstSetControlBlock* scb, HSHMEMS set,
                               i32 setId, const char* name, ConnExtentList* extents,
                               ConnSet** entry) {
  XTR_FUNCTION(fn24::xstCreateConnSet);
  (void)name;  // the entry points at the set control block's own name
  auto* c = static_cast<ConnSet*>(calloc(1, sizeof(ConnSet)));
  if (c == nullptr) XTR_RETURN(xecSTOP);
  c->Subpool = subpool;
  c->SetControl = scb;
  c->SetHandle = set;
  c->SetID = setId;
  c->Name = scb != nullptr ? scb->Name : nullptr;
  c->Extents = extents;
  xstNameConnExtentListSet(extents, setId);
  *entry = c;
  XTR_RETURN(0);
}

XCS_API xcsRC xstDeleteConnSet(ConnSet* entry) {
  XTR_FUNCTION(fn24::xstDeleteConnSet);
  free(entry);
  XTR_RETURN(0);
}

XCS_API xcsRC xstGetConnSetDetails(const ConnSet* entry, HSUBPOOL* subpool,
                                   xstSetControlBlock** scb, HSHMEMS* set, i32* setId,
                                   char** name) {
  XTR_FUNCTION(fn24::xstGetConnSetDetails);
  if (subpool != nullptr) *subpool = entry->Subpool;
  copyOut(entry, scb, setId, name, set, nullptr);
  XTR_RETURN(0);
}

XCS_API xcsRC xihAddSetConnToList(xcsListHeader* list, HSHMEMS set, xstSetControlBlock* scb,
                                  i32 setId, const char* name, ConnExtentList* extents) {
  XTR_FUNCTION(fn24::xihAddSetConnToList);
  ConnSet* c = nullptr;
  if (xstCreateConnSet(set.Subpool, scb, set, setId, name, extents, &c) != 0) {
    XTR_RETURN(xecSTOP);
  }
  if (list->Entries == nullptr || list->Count >= list->Capacity) {
    u32 cap = list->Entries == nullptr ? kStep : list->Capacity + kStep;
    void* p = realloc(list->Entries, sizeof(ConnSet*) * cap);
    if (p == nullptr) {
      xcsPDCRS(15, xecSTOP, nullptr, &list->Capacity, 4u, nullptr);
      xstDeleteConnSet(c);
      XTR_RETURN(xecSTOP);
    }
    list->Entries = p;
    list->Capacity = cap;
  }
  entriesOf(list)[list->Count++] = c;
  sortList(list);
  XTR_RETURN(0);
}

namespace {

// The connection to the set of that name, of one subpool or (subpool null)
// of any; the index, or -1.
i32 findByName(xcsListHeader* list, const HSUBPOOL* subpool, const char* name) {
  ConnSet** e = entriesOf(list);
  for (u32 i = 0; i < list->Count; i++) {
    if (e[i]->Name == nullptr || strncmp(e[i]->Name, name, xcsSHM_NAME_LEN) != 0) continue;
    if (subpool == nullptr || xcsSameSubpool(e[i]->Subpool, *subpool)) return static_cast<i32>(i);
  }
  return -1;
}

}  // namespace

XCS_API xcsRC xihGetSetConnDetailsFromListByName(xcsListHeader* list, const char* name,
                                                 HSHMEMS* set, xstSetControlBlock** scb,
                                                 i32* setId, ConnExtentList** extents) {
  XTR_FUNCTION(fn24::xihGetSetConnDetailsFromListByName);
  const i32 i = findByName(list, nullptr, name);
  if (i < 0) XTR_RETURN(xecS_E_NOT_CONNECTED);
  copyOut(entriesOf(list)[i], scb, setId, nullptr, set, extents);
  XTR_RETURN(0);
}

xcsRC xihGetSetConnInSubpoolByName(xcsListHeader* list, HSUBPOOL subpool, const char* name,
                                   HSHMEMS* set, xstSetControlBlock** scb,
                                   ConnExtentList** extents) {
  const i32 i = findByName(list, &subpool, name);
  if (i < 0) return xecS_E_NOT_CONNECTED;
  copyOut(entriesOf(list)[i], scb, nullptr, nullptr, set, extents);
  return 0;
}

XCS_API xcsRC xihGetSetConnDetailsFromListByID(xcsListHeader* list, i32 setId,
                                               xstSetControlBlock** scb, i32* outId,
                                               char** name, HSHMEMS* set,
                                               ConnExtentList** extents) {
  XTR_FUNCTION(fn24::xihGetSetConnDetailsFromListByID);
  i32 i = findById(list, setId);
  if (i < 0) XTR_RETURN(xecS_E_NOT_CONNECTED);
  copyOut(entriesOf(list)[i], scb, outId, name, set, extents);
  XTR_RETURN(0);
}

XCS_API xcsRC xihGetSetConnDetailsFromListBySH(xcsListHeader* list, HSHMEMS set,
                                               xstSetControlBlock** scb, i32* outId,
                                               char** name, HSHMEMS* outSet,
                                               ConnExtentList** extents) {
  XTR_FUNCTION(fn24::xihGetSetConnDetailsFromListBySH);
  i32 i = findById(list, set.Shmid);
  if (i < 0) XTR_RETURN(xecS_E_NOT_CONNECTED);
  copyOut(entriesOf(list)[i], scb, outId, name, outSet, extents);
  XTR_RETURN(0);
}

XCS_API xcsRC xihGetSetConnDetailsFromListByBH(xcsListHeader* list, const HSHMEMB* block,
                                               xstSetControlBlock** scb, i32* outId,
                                               char** name, HSHMEMS* outSet,
                                               ConnExtentList** extents) {
  XTR_FUNCTION(fn24::xihGetSetConnDetailsFromListByBH);
  i32 i = findById(list, block->Set.Shmid);
  if (i < 0) XTR_RETURN(xecS_E_NOT_CONNECTED);
  copyOut(entriesOf(list)[i], scb, outId, name, outSet, extents);
  XTR_RETURN(0);
}

XCS_API xcsRC xihGetNextSetConnDetailsFromList(xcsListHeader* list, xstSetControlBlock** scb,
                                               i32* cursor, char** name,
                                               ConnExtentList** extents) {
  XTR_FUNCTION(fn24::xihGetNextSetConnDetailsFromList);
  if (list->Count == 0) XTR_RETURN(xecS_E_NOT_CONNECTED);
  ConnSet** e = entriesOf(list);
  u32 next = 0;
  if (*cursor != -1) {
    u32 i = 0;
    while (i + 1 < list->Count && e[i]->SetID != *cursor) i++;
    if (i + 1 >= list->Count) XTR_RETURN(xecS_E_NOT_CONNECTED);
    next = i + 1;
  }
  copyOut(e[next], scb, cursor, name, nullptr, extents);
  XTR_RETURN(0);
}

XCS_API xcsRC xihRemoveCurrentSetConnFromList(xcsListHeader* list, i32 setId) {
  XTR_FUNCTION(fn24::xihRemoveCurrentSetConnFromList);
  i32 i = findById(list, setId);
  if (i < 0) XTR_RETURN(xecS_E_NOT_CONNECTED);
  ConnSet** e = entriesOf(list);
  ConnSet* gone = e[i];
  e[i] = e[list->Count - 1];
  e[--list->Count] = nullptr;
  sortList(list);
  xstDeleteConnSet(gone);
  XTR_RETURN(0);
}

XCS_API xcsRC xihRemoveSetConnFromList(xcsListHeader* list, HSHMEMS set) {
  XTR_FUNCTION(fn24::xihRemoveSetConnFromList);
  XTR_RETURN(xihRemoveCurrentSetConnFromList(list, set.Shmid));
}

// ---------------------------------------------------------------------------
// Thread end.
// ---------------------------------------------------------------------------
void xcsReportHeldLocks(XIHT* t) {
  struct Held {
    void** field;
    u32 probe;
  } held[] = {{&t->HeldSetLock, 7}, {&t->HeldExtentLock, 8}, {&t->HeldExtentListLock, 9}};
  for (const Held& h : held) {
    if (*h.field != nullptr) {
      xcsPDCRS(h.probe, 0, nullptr, *h.field, 8u, nullptr);
      *h.field = nullptr;
    }
  }
}

XCS_API xcsRC xstThreadDestructor(void*, xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn24::xstThreadDestructor);
  XIHT* t = xihThreadBlock();
  if (t != nullptr) {
    xcsReportHeldLocks(t);
  }
  ThreadEndInside inside;
  if (inside.allowed() && CSCtrl != nullptr && CSCtrl->SetConnections != nullptr &&
      t != nullptr) {
    xcsRC rc = xstLockSetConnections();
    if (rc != 0) XTR_RETURN(rc);
    const i32 spShmid = subpool != nullptr ? subpool->Handle.Shmid : 0;
    bool again = true;
    while (again) {
      again = false;
      xcsListHeader* list = CSCtrl->SetConnections;
      ConnSet** e = entriesOf(list);
      for (u32 i = 0; i < list->Count; i++) {
        ConnExtentList* x = e[i]->Extents;
        if (subpool != nullptr && e[i]->Subpool.Shmid != spShmid) continue;
        if (x == nullptr || x->ThreadCount == 0) continue;
        bool mine = false;
        for (i32 k = 0; k < x->ThreadCount; k++) mine = mine || x->Threads[k] == t->xihTid;
        if (!mine) continue;
        if (x->ThreadCount > 1) {
          xstUnregisterConnectionFromSet(x);
          continue;
        }
        HSHMEMS set = e[i]->SetHandle;
        xstUnlockSetConnections();
        rc = xcsDisconnectSharedMem(set);
        if (rc != 0 && rc != xecS_I_NO_OTHER_CONNS) {
          xcsRecordUnexpectedRC(fn24::xstThreadDestructor, 15, rc);
          XTR_RETURN(xecSTOP);
        }
        rc = xstLockSetConnections();
        if (rc != 0) XTR_RETURN(rc);
        again = true;
        break;
      }
    }
    xstUnlockSetConnections();
  }
  if (t != nullptr) {
    for (auto& c : t->AddressCache) c.Shmid = -2;
  }
  XTR_RETURN(0);
}

// A forked child keeps the segments its parent attached but must not use
// the parent's connections: detach them and forget them.  Nothing in the
// sets changes; the parent's connected-process entries stay the parent's.
void xstDropInheritedSetConnections() {
  if (CSCtrl == nullptr || CSCtrl->SetConnections == nullptr) return;
  xcsListHeader* list = CSCtrl->SetConnections;
  ConnSet** e = entriesOf(list);
  for (u32 i = 0; i < list->Count; i++) {
    if (e[i]->Extents != nullptr) {
      xstDetachAllInherited(e[i]->Extents);
      xstDestroyConnExtentList(e[i]->Extents);
    }
    xstDeleteConnSet(e[i]);
  }
  list->Count = 0;
  if (XIHT* t = xihThreadBlock()) {
    for (auto& c : t->AddressCache) c.Shmid = -2;
  }
}
