// Mutex semaphores of a subpool: the front that makes, requests, releases,
// queries and deletes every kind.  Thread-level mutexes are served by the
// thread-level lock layer; socket-wait mutexes (waiters block on sockets)
// and spin mutexes keep their owner in an "XLSB" cell linked on the
// subpool's mutex list, and the owner-death takeover of the socket-wait
// kind lives here.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "ktlxlfs.h"
#include "ktlxshqc.h"
#include "ktlxthcb.h"
#include "xcsguard.h"
#include "xcsmutex.h"
#include "xcs.h"

namespace {

constexpr u32 kMutexCells = 128;
// A request without a time-out waits on the socket in cycles of 30 s, so
// that it can look at the owner between them; one that has waited longer
// than 20 minutes for the same owner is reported, once.
constexpr i32 kSocketCycle = 30000;
constexpr unsigned long long kLongWaitLimitMs = 1199999;

void record(fn23::Row fn, u32 probe, xcsRC rc, u32 a1 = 0) {
  xcsPDCR(fn, probe, rc, xcsMakeInserts(a1), nullptr, 0);
}
xcsRC shortRecord(u32 probe, xcsRC rc, const void* a, u32 l) {
  XMSA ins = xcsMakeInserts(rc);
  return xcsPDCRS(probe, rc, &ins, a, l, nullptr);
}


// The subpool's list of mutex cells.
using MutexListLock = xcsGuard<xcsSpinLock>;

bool isThreadLevel(const void* p) {
  return static_cast<const u32*>(p)[1] == xlsKIND_MUTEX && memcmp(p, "xlsM", 4) == 0;
}

// Is the owner {pid, tid} gone?
bool ownerDead(xllSemCell* c, u32 pid, u32 tid) {
  if (pid == 0) return true;
  if (pid == static_cast<u32>(xihSelfPid())) {
#if VKM_THREADED
    if (pthread_mutex_lock(&xihProcess.RegistryLock) != 0) {
      shortRecord(60, xecSTOP, c, sizeof *c);
      return false;
    }
    bool found = false;
    bool alive = false;
    for (XIHT* t = xihProcess.FirstThread; t != nullptr; t = t->Next) {
      if (t->xihTid == tid) {
        found = true;
        alive = pthread_kill(t->ThreadId, 0) != ESRCH;
        break;
      }
    }
    pthread_mutex_unlock(&xihProcess.RegistryLock);
    return !found || !alive;
#else
    (void)c;
    (void)tid;
    return false;
#endif
  }
  return kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// The waiting and takeover protocol of the socket-wait kind.
//
// The owner fields of the cell say who holds the mutex; the socket layer
// (xllRequestSocketMutex) does the waiting and hands the mutex over on
// release.  A requester that finds the owner dead takes the ownership away
// under the cell's spin lock and marks the cell "owner died"; whoever then
// obtains the mutex (this thread or another that was waiting) is told,
// once, and the record of the takeover is written by the thread that made
// it, after the wait, so that no record is written under the spin lock:
//
//   owned by P --(P dead, seen under Lock)--> free, OWNER_DIED set
//        ^                                           |
//        |                               a thread obtains it
//        +---- released <---- owned, told (flag cleared, result
//                             xecL_W_SEM_OWNER_DIED unless the
//                             attributes say fatal or silent)
//
// Without a time-out the wait goes in 30 s cycles: a change of owner
// restarts the count; the same owner for more than 20 minutes is reported
// once, by the first thread that saw the long wait (LongWaitPID/TID).
xcsRC xcsRequestMutexSemFull(XIHT* t, xllSemCell* c, i32 timeout) {
  XTR_FUNCTION(fn23::xcsRequestMutexSemFull);
  const u32 me = static_cast<u32>(xihSelfPid());
  const u32 tid = xihThreadNumber(t);
  u32 retry = 1;
  bool longWaitReported = false;
  u32 lastPid = 0, lastTid = 0;
  bool takeoverPending = false;
  u32 takeover[4] = {};
  xcsRC result = 0;
  for (;;) {
    result = 0;
    const u32 pid = c->xllSCBOwningPID;
    const u32 otid = c->xllSCBOwningTID;
    if (pid != 0 || otid != 0) {
      if (pid == me && otid == tid) {
        record(fn23::xcsRequestMutexSemFn, 16, xecSTOP);
        XTR_RETURN(xecSTOP);
      }
      if (pid != 0 && otid != 0 && ownerDead(c, pid, otid)) {
        xcsGuard<xcsSpinLock> lock(&c->Lock);
        if (lock.rc() != 0) XTR_RETURN(lock.rc());
        if (c->xllSCBOwningPID != pid || c->xllSCBOwningTID != otid) continue;
        if (!takeoverPending) {
          takeover[0] = me;
          takeover[1] = pid;
          takeover[2] = tid;
          takeover[3] = otid;
        }
        c->xllSCBOwningPID = 0;
        c->xllSCBOwningTID = 0;
        c->Flags = static_cast<u8>((c->Flags & ~xllCELL_FLAG_BIT1) | xllCELL_OWNER_DIED);
        takeoverPending = true;
      }
    }
    if (timeout != -1) {
      result = xllRequestSocketMutex(c, timeout);
    } else {
      result = xllRequestSocketMutex(c, kSocketCycle);
      if (result == xecL_W_TIMEOUT) {
        if (c->xllSCBOwningPID != lastPid || c->xllSCBOwningTID != lastTid) {
          retry = 1;
          lastPid = c->xllSCBOwningPID;
          lastTid = c->xllSCBOwningTID;
          continue;
        }
        if (c->LongWaitPID == 0 && c->LongWaitTID == 0) {
          c->LongWaitPID = me;
          c->LongWaitTID = tid;
        }
        const bool reporter = (c->LongWaitPID == me && c->LongWaitTID == tid) ||
                              (lastPid == me && lastTid == tid);
        if (!longWaitReported && 1ull * kSocketCycle * retry > kLongWaitLimitMs && reporter) {
          c->LongWait = 1;
          XMSA ins = xcsMakeInserts(5);
          xcsPDCRS(20, xecL_W_LONG_LOCK_WAIT, &ins, &lastPid, 4u, &lastTid, 4u, nullptr);
          longWaitReported = true;
        }
        retry++;
        continue;
      }
    }
    xtrEstablishTraceStatus();
    if ((result == 0 || result == xecL_W_SEM_OWNER_DIED) && (c->Flags & xllCELL_OWNER_DIED)) {
      c->Flags = static_cast<u8>(c->Flags & ~(xllCELL_OWNER_DIED | xllCELL_FLAG_BIT1));
      record(fn23::xcsRequestMutexSemFn, 49, xecL_W_SEM_OWNER_DIED);
      result = xecL_W_SEM_OWNER_DIED;
      if (c->Attributes & xclATTR_OWNER_DEATH_FATAL) {
        shortRecord(90, xecSTOP_ALL, c, sizeof *c);
        result = xecSTOP_ALL;
      } else if (c->Attributes & xclATTR_OWNER_DEATH_SILENT) {
        result = 0;
      }
    }
    if (takeoverPending) {
      XMSA ins = xcsMakeInserts();
      xcsPDCRS(47, xecL_W_SEM_OWNER_DIED, &ins, &takeover[0], 4u, &takeover[1], 4u, &takeover[2],
               4u, &takeover[3], 4u, nullptr);
      takeoverPending = false;
    }
    if (timeout == -1 && result == xecL_W_TIMEOUT) continue;
    XTR_RETURN(result);
  }
}

xcsRC xllCSCloseMutex(HMTX mutex, xllSemCell* c) {
  XTR_FUNCTION(fn23::xllCSCloseMutex);
  xihSubpoolCtl* sp = nullptr;
  xihHANDLEtoSUBPOOLFn(c->Subpool, &sp);
  XLAB* a = xlfAnchorOf(sp);
  if (a == nullptr) XTR_RETURN(xecL_E_INVALID_HANDLE);
  xcsRC rc = xecL_E_INVALID_HANDLE;
  {
    MutexListLock list(&a->MutexListLock);
    if (list.rc() != 0) {
      record(fn23::xllCSCloseMutex, 13, xecSTOP_ALL);
      XTR_RETURN(xecSTOP_ALL);
    }
    xlfSignalsBlocked blocked;
    xllSemCell* prev = nullptr;
    HQC prevHandle = NULL_HQC;
    for (HQC h = a->MutexListHead; !xcsIsNullHQC(h);) {
      xllSemCell* x = xlfCellOf<xllSemCell>(h);
      if (x == nullptr) break;
      if (xcsSameHQC(h, mutex)) {
        if (x->Kind != xllKIND_MUTEX_SOCKET && x->Kind != xllKIND_MUTEX_SPIN) {
          record(fn23::xllCSCloseMutex, 18, xecL_E_INVALID_HANDLE, x->Kind);
          break;
        }
        if (prev != nullptr) prev->Next = x->Next; else a->MutexListHead = x->Next;
        if (xcsSameHQC(a->MutexListTail, h)) a->MutexListTail = prev != nullptr ? prevHandle : NULL_HQC;
        rc = 0;
        break;
      }
      prev = x;
      prevHandle = h;
      h = x->Next;
    }
  }
  if (rc != 0) XTR_RETURN(rc);
  if (auto* w = xlfCellOf<xllWaiterBlock>(c->WaiterBlock)) {
    w->WaiterFlags &= ~xllWF_RESERVED;
    xllDestroyWaiter(c->WaiterBlock, w);
  }
  c->Eyecatcher[0] = ' ';
  if (xcsFreeQuickCell(a->MutexCellBlock, mutex) != 0) {
    record(fn23::xllCSCloseMutex, 14, xecSTOP);
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

}  // namespace

XCS_API xcsRC xclCSCreateMutex(xihSubpoolCtl* subpool, i32 initialOwner, HMTX* mutex, u32 type,
                               u32 attributes) {
  XTR_FUNCTION(fn23::xclCSCreateMutex);
  XTR_PARMS("Type(%d) Attributes(%x)", static_cast<int>(type), attributes);
  u32 kind = 0;
  switch (type) {
    case 3:
      kind = xllKIND_MUTEX_SPIN;
      break;
    case 1:
      kind = xlsKIND_MUTEX;
      break;
    case 0:
    case 2:
#if VKM_THREADED
      // A mutex that asks for socket waits is waited for by threads that
      // may have no wait semaphore of their own (the controller's request
      // pipe: applications of the group before the controller lends them
      // an event).  Those threads exist in a subpool kept to its group as
      // much as in one open to everybody, so the request is granted in
      // both: the waiter's socket takes the subpool's own mode.
      kind = (attributes & xclATTR_SOCKET_WAIT) != 0 ? xllKIND_MUTEX_SOCKET : xlsKIND_MUTEX;
#else
      kind = xllKIND_MUTEX_SOCKET;
#endif
      break;
    default:
      XTR_RETURN(xecL_E_INVALID_TYPE);
  }
#if !VKM_THREADED
  if (type == 1) kind = xllKIND_MUTEX_SOCKET;
#endif
  if (kind == xlsKIND_MUTEX) XTR_RETURN(xlsCreateMutex(subpool, initialOwner, attributes, mutex));

  *mutex = NULL_HMTX;
  XLAB* a = xlfAnchorOf(subpool);
  if (a == nullptr) XTR_RETURN(xecSTOP);
  xcsRC rc = 0;
  if (xcsIsNullHSHMEMB(a->MutexCellBlock)) {
    // The mutex-creation lock serialises the first creation of the block.
    if (xllSemReq(a->CreateLockSemId, xllMUTEX_CREATE_LOCK, -1, -1) != 0) XTR_RETURN(xecSTOP);
    xlfSyncAcquire(a);
    if (xcsIsNullHSHMEMB(a->MutexCellBlock))
      rc = xcsAllocateQuickCellBlock(a->SetHandle, sizeof(xllSemCell), kMutexCells,
                                     &a->MutexCellBlock);
    xlfSyncRelease(a);
    xllSemRel(a->CreateLockSemId, xllMUTEX_CREATE_LOCK);
    if (rc != 0) {
      if (rc == xecS_E_MEM_NOT_ALLOC || rc == xecS_E_NO_MEM) XTR_RETURN(xecS_E_NONE);
      if (xcsIsStopCode(rc)) XTR_RETURN(rc);
      record(fn23::xclCSCreateMutex, 17, xecF_E_UNEXPECTED_RC, rc);
      XTR_RETURN(xecSTOP);
    }
  }
  HQC h = NULL_HQC;
  rc = xcsAllocateQuickCell(a->MutexCellBlock, &h);
  if (rc != 0) {
    if (rc == xecS_E_MEM_NOT_ALLOC || rc == xecS_E_NO_MEM || rc == xecS_E_UNABLE_TO_EXTEND)
      XTR_RETURN(xecS_E_NONE);
    if (xcsIsStopCode(rc)) XTR_RETURN(rc);
    record(fn23::xclCSCreateMutex, 3, xecF_E_UNEXPECTED_RC, rc);
    XTR_RETURN(xecSTOP);
  }
  auto* c = xlfCellOf<xllSemCell>(h);
  if (c == nullptr) {
    record(fn23::xclCSCreateMutex, 2, xecF_E_UNEXPECTED_RC);
    XTR_RETURN(xecSTOP);
  }
  memset(c, 0, sizeof *c);
  memcpy(c->Eyecatcher, xllXLSB_EYE, 4);
  c->Next = NULL_HQC;
  c->Kind = kind;
  c->Subpool = subpool->Handle;
  c->WaiterBlock = NULL_HQC;
  c->WaiterList = NULL_HQC;
  c->Attributes = attributes;
  xllSpinLockInit(&c->Lock);
  XIHT* t = xihQueryThreadEntry();
  if (kind == xllKIND_MUTEX_SOCKET) {
    HQC w = NULL_HQC;
    xllCreateWaiter(&w, subpool, c);
    c->WaiterBlock = w;
    if (auto* wb = xlfCellOf<xllWaiterBlock>(w)) wb->WaiterFlags |= xllWF_RESERVED;
    xcsGuard<xcsSpinLock> lock(&c->Lock);
    c->WaiterList = NULL_HQC;
    c->LongWaitPID = c->LongWaitTID = 0;
    if (initialOwner == 1) {
      if (t == nullptr) {
        record(fn23::xclCSCreateMutex, 6, xecSTOP);
        XTR_RETURN(xecSTOP);
      }
      c->xllSCBOwningPID = static_cast<u32>(xihSelfPid());
      c->xllSCBOwningTID = xihThreadNumber(t);
    }
  } else if (initialOwner == 1) {
    if (t == nullptr) {
      record(fn23::xclCSCreateMutex, 7, xecSTOP);
      XTR_RETURN(xecSTOP);
    }
    xllSpinLockRequest(&c->Lock, xllSPIN_WAIT);
    c->xllSCBOwningPID = static_cast<u32>(xihSelfPid());
    c->xllSCBOwningTID = xihThreadNumber(t);
  }
  MutexListLock list(&a->MutexListLock);
  if (list.rc() != 0) {
    record(fn23::xclCSCreateMutex, 10, xecSTOP_ALL);
    XTR_RETURN(xecSTOP_ALL);
  }
  {
    xlfSignalsBlocked blocked;
    if (xllSemCell* tail = xlfCellOf<xllSemCell>(a->MutexListTail)) tail->Next = h;
    else a->MutexListHead = h;
    a->MutexListTail = h;
    *mutex = h;
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xclDeleteMutexMem(HMTX mutex) {
  XTR_FUNCTION(fn23::xclDeleteMutexMem);
  void* p = nullptr;
  if (xcsIsNullHQC(mutex) || xcsHQCtoPTRFn(&mutex, &p) != 0 || p == nullptr)
    XTR_RETURN(xecL_E_INVALID_HANDLE);
  if (isThreadLevel(p)) XTR_RETURN(xlsDestroyMutex(mutex));
  auto* c = static_cast<xllSemCell*>(p);
  if (memcmp(c->Eyecatcher, xllXLSB_EYE, 4) != 0) XTR_RETURN(xecL_E_INVALID_HANDLE);
  XTR_RETURN(xllCSCloseMutex(mutex, c));
}

namespace {

// The paths of a request and a release beyond the uncontended thread-level
// one, out of line so that the front that serves the common case keeps a
// small frame.  They run inside the front's function scope (its entry is
// on the stack, their parameter records are the front's).
[[gnu::noinline]] xcsRC requestBeyondFastPath(const xtr::FunctionScope& xtr_scope_, XIHT* t,
                                              const HMTX* mutex, void* p, i32 timeout) {
  const u32 kind = static_cast<const u32*>(p)[1];
  XTR_PARMS("xcsRequestMutexSem Addr:%p QCNumber:%lu Offset:%lu Timeout:%ld Type:%ld", p,
            static_cast<unsigned long>(mutex->QCNumber), static_cast<unsigned long>(mutex->Offset),
            static_cast<long>(timeout), static_cast<long>(kind));
  if (kind == xlsKIND_MUTEX) return xlsRequestMutex(t, static_cast<xlsMutexCell*>(p), timeout);
  auto* c = static_cast<xllSemCell*>(p);
  if (kind == xllKIND_MUTEX_SPIN) {
    if (c->xllSCBOwningPID == static_cast<u32>(xihSelfPid()) && c->xllSCBOwningTID == xihThreadNumber(t)) {
      record(fn23::xcsRequestMutexSemFn, 16, xecSTOP);
      return xecSTOP;
    }
    xcsRC rc = xllSpinLockRequest(&c->Lock, timeout == 0 ? xllSPIN_NO_WAIT : xllSPIN_WAIT);
    if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;  // taken over silently, by design
    if (rc == 0) {
      c->xllSCBOwningPID = static_cast<u32>(xihSelfPid());
      c->xllSCBOwningTID = xihThreadNumber(t);
    }
    return rc;
  }
  if (kind != xllKIND_MUTEX_SOCKET) {
    record(fn23::xcsRequestMutexSemFn, 33, xecF_E_UNEXPECTED_SWITCH, kind);
    return xecL_E_INVALID_HANDLE;
  }
  return xcsRequestMutexSemFull(t, c, timeout);
}

[[gnu::noinline]] xcsRC releaseBeyondFastPath(const xtr::FunctionScope& xtr_scope_, XIHT* t,
                                              void* p) {
  const u32 kind = static_cast<const u32*>(p)[1];
  XTR_PARMS("Releasing pSCB:%p", p);
  if (kind == xlsKIND_MUTEX) return xlsReleaseMutex(t, static_cast<xlsMutexCell*>(p));
  auto* c = static_cast<xllSemCell*>(p);
  if (c->xllSCBOwningPID != static_cast<u32>(xihSelfPid()) || c->xllSCBOwningTID != xihThreadNumber(t)) {
    c->ForeignRelease = 1;
    shortRecord(18, xecL_E_NOT_OWNER, c, sizeof *c);
    return xecL_E_NOT_OWNER;
  }
  if (c->LongWait) {
    shortRecord(21, xecL_W_LONG_LOCK_WAIT, c, sizeof *c);
    c->LongWait = 0;
  }
  if (c->ForeignRelease) {
    shortRecord(35, 0, c, sizeof *c);
    c->ForeignRelease = 0;
  }
  if (kind == xllKIND_MUTEX_SOCKET) return xllReleaseSocketMutex(c);
  if (kind == xllKIND_MUTEX_SPIN) {
    c->xllSCBOwningPID = 0;
    c->xllSCBOwningTID = 0;
    return xllSpinLockRelease(&c->Lock);
  }
  shortRecord(24, xecL_E_INVALID_HANDLE, c, sizeof *c);
  return xecL_E_INVALID_HANDLE;
}

}  // namespace

namespace {

// The request and release under their function scopes.  A front whose
// uncontended path could not be served without a call comes here: through
// a scope of its own (no thread block, trace on, the ring about to wrap),
// or through one that adopts the entry the front made, after its own try
// of the owner word when it made one (tried).
xcsRC requestInScope(const xtr::FunctionScope& xtr_scope_, HMTX* mutex, i32 timeout, bool tried) {
  XIHT* t = xihThreadEntry();
  void* p = xstHQCtoPTRInline(t, mutex);
  if (p == nullptr) return xecL_E_INVALID_HANDLE;
  // The uncontended thread-level request: no control lock, no call.
  if (!tried && static_cast<const u32*>(p)[1] == xlsKIND_MUTEX &&
      xlsFastRequest(t, static_cast<xlsMutexCell*>(p))) [[likely]]
    return 0;
  return requestBeyondFastPath(xtr_scope_, t, mutex, p, timeout);
}

xcsRC releaseInScope(const xtr::FunctionScope& xtr_scope_, HMTX* mutex, bool tried) {
  XIHT* t = xihThreadEntry();
  void* p = xstHQCtoPTRInline(t, mutex);
  if (p == nullptr) return xecL_E_INVALID_HANDLE;
  if (!tried && static_cast<const u32*>(p)[1] == xlsKIND_MUTEX &&
      xlsFastRelease(static_cast<xlsMutexCell*>(p))) [[likely]]
    return 0;
  return releaseBeyondFastPath(xtr_scope_, t, p);
}

[[gnu::noinline]] xcsRC requestScoped(HMTX* mutex, i32 timeout) {
  xtr::FunctionScope xtr_scope_{fn23::xcsRequestMutexSemFn.id()};
  XTR_RETURN(requestInScope(xtr_scope_, mutex, timeout, false));
}
[[gnu::noinline]] xcsRC requestEntered(HMTX* mutex, i32 timeout, bool tried) {
  xtr::FunctionScope xtr_scope_{fn23::xcsRequestMutexSemFn.id(), xtr::kEntryMade};
  XTR_RETURN(requestInScope(xtr_scope_, mutex, timeout, tried));
}
[[gnu::noinline]] xcsRC releaseScoped(HMTX* mutex) {
  xtr::FunctionScope xtr_scope_{fn23::xcsReleaseMutexSemFn.id()};
  XTR_RETURN(releaseInScope(xtr_scope_, mutex, false));
}
[[gnu::noinline]] xcsRC releaseEntered(HMTX* mutex, bool tried) {
  xtr::FunctionScope xtr_scope_{fn23::xcsReleaseMutexSemFn.id(), xtr::kEntryMade};
  XTR_RETURN(releaseInScope(xtr_scope_, mutex, tried));
}

// The thread-level mutex a handle names, when the thread's address cache
// converts it (with every check of the handle) and the thread's block is
// not ending; else null, and the caller takes the way with calls.
inline xlsMutexCell* cachedThreadLevel(XIHT* t, const HMTX* mutex) {
  if (t->EyeCatcher[0] != 'X') return nullptr;
  const xihAddressCacheEntry* e = xstCacheEntry(t, mutex->Extent.Shmid);
  if (e == nullptr) return nullptr;
  void* p = xstCellInEntry(e, mutex);
  if (p == nullptr || static_cast<const u32*>(p)[1] != xlsKIND_MUTEX) return nullptr;
  return static_cast<xlsMutexCell*>(p);
}

}  // namespace

// The fronts serve an uncontended thread-level mutex without a call, so
// without a frame: the function-stack entry and exit are made by
// FunctionScope's leaf form, the handle is converted through the thread's
// address cache with all its checks, and the owner word is one
// compare-exchange.  Anything else goes on, with the entry made, in a
// function of its own.
XCS_API xcsRC xcsRequestMutexSemFn(HMTX* mutex, i32 timeout) {
  constexpr TraceFunctionId id = fn23::xcsRequestMutexSemFn.id();
  XIHT* t = xtr::FunctionScope::leafEnter(id);
  if (t == nullptr) [[unlikely]]
    return requestScoped(mutex, timeout);
  xlsMutexCell* m = cachedThreadLevel(t, mutex);
  if (m != nullptr && xlsFastRequest(t, m, false)) [[likely]]
    return xtr::FunctionScope::leafLeave(t, id, 0);
  return requestEntered(mutex, timeout, m != nullptr);
}

XCS_API xcsRC xcsReleaseMutexSemFn(HMTX* mutex) {
  constexpr TraceFunctionId id = fn23::xcsReleaseMutexSemFn.id();
  XIHT* t = xtr::FunctionScope::leafEnter(id);
  if (t == nullptr) [[unlikely]]
    return releaseScoped(mutex);
  xlsMutexCell* m = cachedThreadLevel(t, mutex);
  if (m != nullptr && xlsFastRelease(m, false)) [[likely]]
    return xtr::FunctionScope::leafLeave(t, id, 0);
  return releaseEntered(mutex, m != nullptr);
}

XCS_API xcsRC xcsQueryMutexSem(HMTX mutex, u32* owned) {
  XTR_FUNCTION(fn23::xcsQueryMutexSem);
  void* p = nullptr;
  if (xcsIsNullHQC(mutex) || xcsHQCtoPTRFn(&mutex, &p) != 0 || p == nullptr)
    XTR_RETURN(xecL_E_INVALID_HANDLE);
  if (isThreadLevel(p)) XTR_RETURN(xlsQueryMutex(static_cast<xlsMutexCell*>(p), owned));
  auto* c = static_cast<xllSemCell*>(p);
  if (memcmp(c->Eyecatcher, xllXLSB_EYE, 4) != 0) XTR_RETURN(xecL_E_INVALID_HANDLE);
  XIHT* t = xihQueryThreadEntry();
  *owned = (c->xllSCBOwningPID == static_cast<u32>(xihSelfPid()) && c->xllSCBOwningTID == xihThreadNumber(t)) ? 1 : 0;
  XTR_RETURN(0);
}

XCS_API xcsRC xcsRelinquishMutexSems(HSUBPOOL subpool, u16 options) {
  XTR_FUNCTION(fn23::xcsRelinquishMutexSems);
  if (CSCtrl == nullptr) XTR_RETURN(xecC_E_NOT_INIT);
  if (options != 0) XTR_RETURN(xecL_E_INVALID_OPTIONS);
  xihSubpoolCtl* sp = nullptr;
  if (xihHANDLEtoSUBPOOLFn(subpool, &sp) != 0 || sp == nullptr) XTR_RETURN(xecSTOP);
  if (xllReleaseAllMutex(sp, xihProcess.xihPID, xihThreadNumber(xihQueryThreadEntry())) != 0)
    XTR_RETURN(xecSTOP);
  XTR_RETURN(0);
}
