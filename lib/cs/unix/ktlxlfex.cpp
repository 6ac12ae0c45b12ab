// Event semaphores of a subpool: the front that sends every type but 4 to
// the thread-level layer, and the semaphore-set events (type 4) whose
// state is one System V semaphore of an "esem" set (0 posted, 1 not).
// Semaphore-set events are linked on the subpool's event list so that the
// tidy after an ended creator can find them.
#include <pthread.h>
#include <signal.h>
#include <sys/sem.h>

#include <cerrno>

#include <cstdio>
#include <cstring>

#include "ktlxffst.h"
#include "ktlxlfs.h"
#include "xcsfault.h"
#include "xcslockguard.h"
#include "xcsmutex.h"
#include "xcs.h"

namespace {

constexpr u32 kEventCells = 1280;

bool commonServicesUp() { return CSCtrl != nullptr; }

void record(fn23::Row fn, u32 probe, xcsRC rc, u32 a1 = 0) {
  xcsPDCR(fn, probe, rc, xcsMakeInserts(a1), nullptr, 0);
}

// Kind word shared by every cell layout: second word.
u32 kindOf(const void* cell) { return static_cast<const u32*>(cell)[1]; }

// The event-creation lock, held while a creation takes a semaphore number
// or makes a set.  Unlike every other semaphore of the layer it is taken
// and given back with SEM_UNDO: a process killed between the two would
// otherwise leave it held, and every later creation in the subpool (every
// new thread's first mutex wait makes an event) would wait for ever, since
// nothing repairs the lock while a process of the subpool lives.  What a
// process killed inside it leaves half done is at worst a semaphore number
// or a block that is never used.
//
// A kind of xcsGuard (xcslockguard.h): take and give answer 0, or xecSTOP
// when the semaphore operation failed (recorded).
struct CreationLock {
  explicit CreationLock(i32 semId) : semId_(semId) {}
  xcsRC take() { return change(-1, 10) ? 0 : xecSTOP; }
  xcsRC give() { return change(1, 11) ? 0 : xecSTOP; }

 private:
  bool change(short op, u32 probe) {
    sembuf b{static_cast<unsigned short>(xllEVENT_CREATE_LOCK), op, SEM_UNDO};
    while (semop(semId_, &b, 1) != 0) {
      if (errno == EINTR) continue;
      xcsRecordSystemError(fn23::xcsCreateTypedEventSem, probe, errno, "semop",
                           {{"SemID passed to semop", &semId_, sizeof semId_}});
      return false;
    }
    return true;
  }
  i32 semId_;
};

xcsRC createSemSetEvent(xihSubpoolCtl* sp, u32 initialState, HEV* event) {
  *event = NULL_HEV;
  XLAB* a = xlfAnchorOf(sp);
  if (a == nullptr) return xecSTOP;
  xcsRC rc = 0;
  if (xcsIsNullHSHMEMB(a->EventCellBlock)) {
    // The event-creation lock serialises the first creation of the block.
    xcsGuard<CreationLock> lock(a->CreateLockSemId);
    if (lock.rc() != 0) return xecSTOP;
    xlfSyncAcquire(a);
    if (xcsIsNullHSHMEMB(a->EventCellBlock))
      rc = xcsAllocateQuickCellBlock(a->SetHandle, sizeof(xllSemCell), kEventCells,
                                     &a->EventCellBlock);
    xlfSyncRelease(a);
    lock.release();
    if (rc != 0) {
      if (rc == xecS_E_MEM_NOT_ALLOC || rc == xecS_E_NO_MEM) return xecS_E_NONE;
      if (xcsIsStopCode(rc)) return rc;
      record(fn23::xcsCreateTypedEventSem, 1, xecF_E_UNEXPECTED_RC, rc);
      return xecSTOP;
    }
  }
  HQC h = NULL_HQC;
  rc = xcsAllocateQuickCell(a->EventCellBlock, &h);
  if (rc != 0) {
    if (rc == xecS_E_UNABLE_TO_EXTEND || rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC)
      return xecS_E_NONE;
    if (xcsIsStopCode(rc)) return rc;
    record(fn23::xcsCreateTypedEventSem, 3, xecF_E_UNEXPECTED_RC, rc);
    return xecSTOP;
  }
  auto* c = xlfCellOf<xllSemCell>(h);
  if (c == nullptr) {
    record(fn23::xcsCreateTypedEventSem, 2, xecF_E_UNEXPECTED_RC, xecS_E_INVALID_HSMB);
    xcsFreeQuickCell(a->EventCellBlock, h);
    return xecSTOP;
  }
  memset(c, 0, sizeof *c);
  memcpy(c->Eyecatcher, xllXLSB_EYE, 4);
  c->Next = NULL_HQC;
  c->xllSCBOwningPID = static_cast<u32>(xihProcess.xihPID);
  XIHT* t = xihQueryThreadEntry();
  c->xllSCBOwningTID = xihThreadNumber(t);
  c->Kind = xllKIND_EVENT_SEMSET;
  c->Subpool = sp->Handle;
  c->WaiterBlock = NULL_HQC;
  c->WaiterList = NULL_HQC;
  rc = xllSpinLockInit(&c->Lock);
  if (rc == 0) {
    xcsGuard<CreationLock> lock(a->CreateLockSemId);
    if (lock.rc() != 0) {
      rc = xecSTOP;
    } else {
      xlfSyncAcquire(a);
      (void)XCS_FAULT("evt.create.locked");
      {
        xlfSignalsBlocked blocked;
        char dir[xcsPATH_LEN + 128];
        xihSubpoolDirectory(sp, "esem", dir, sizeof dir);
        i32 key = -1, semId = -1, semNum = -1;
        rc = xllAllocSemNum(sp, dir, &a->EventSetChain, &key, &semId, &semNum);
        if (rc == 0) {
          c->SemKey = static_cast<u32>(key);
          c->SemId = static_cast<u32>(semId);
          c->SemNum = static_cast<u32>(semNum);
          if (xllSemSetVal(semId, semNum, initialState == 1 ? 0 : 1) != 0) rc = xecSTOP;
        } else if (rc != xecS_E_NONE) {
          rc = xecSTOP;
        }
      }
      xlfSyncRelease(a);
      if (lock.release() != 0 && rc == 0) rc = xecSTOP;
    }
  }
  if (rc != 0) {
    xcsFreeQuickCell(a->EventCellBlock, h);
    return rc;
  }
  rc = xllSpinLockRequest(&a->EventListLock, xllSPIN_WAIT);
  if (rc != 0) {
    if (rc == xecL_W_SEM_OWNER_DIED) xllSpinLockRelease(&a->EventListLock);
    xcsFreeQuickCell(a->EventCellBlock, h);
    record(fn23::xcsCreateTypedEventSem, 8, xecF_E_UNEXPECTED_RC, rc);
    return xecSTOP_ALL;
  }
  {
    xlfSignalsBlocked blocked;
    if (xllSemCell* tail = xlfCellOf<xllSemCell>(a->EventListTail)) {
      tail->Next = h;
    } else {
      a->EventListHead = h;
    }
    a->EventListTail = h;
    *event = h;
  }
  xllSpinLockRelease(&a->EventListLock);
  return 0;
}

xcsRC closeSemSetEvent(HEV event, xllSemCell* c) {
  xihSubpoolCtl* sp = nullptr;
  xihHANDLEtoSUBPOOLFn(c->Subpool, &sp);
  XLAB* a = xlfAnchorOf(sp);
  if (a == nullptr) return xecL_E_INVALID_HANDLE;
  xcsRC rc = xllSpinLockRequest(&a->EventListLock, xllSPIN_WAIT);
  if (rc != 0) {
    if (rc == xecL_W_SEM_OWNER_DIED) xllSpinLockRelease(&a->EventListLock);
    record(fn23::xcsCloseEventSem, 1, xecF_E_UNEXPECTED_RC, rc);
    return xecSTOP_ALL;
  }
  bool found = false;
  {
    xlfSignalsBlocked blocked;
    xllSemCell* prev = nullptr;
    HQC prevHandle = NULL_HQC;
    for (HQC h = a->EventListHead; !xcsIsNullHQC(h);) {
      xllSemCell* x = xlfCellOf<xllSemCell>(h);
      if (x == nullptr) break;
      if (xcsSameHQC(h, event)) {
        if (prev != nullptr) prev->Next = x->Next; else a->EventListHead = x->Next;
        if (xcsSameHQC(a->EventListTail, h)) a->EventListTail = prev != nullptr ? prevHandle : NULL_HQC;
        found = true;
        break;
      }
      prev = x;
      prevHandle = h;
      h = x->Next;
    }
    // Numbers are freed under the list lock, as the tidy does.
    if (found &&
        xllFreeSem(a->EventSetChain, static_cast<i32>(c->SemKey), static_cast<i32>(c->SemId),
                   static_cast<i32>(c->SemNum)) != 0)
      rc = xecSTOP;
  }
  if (xllSpinLockRelease(&a->EventListLock) != 0 && rc == 0) rc = xecSTOP;
  if (!found) return xecL_E_INVALID_HANDLE;
  if (c->Kind != xllKIND_EVENT_SEMSET) record(fn23::xcsCloseEventSem, 13, xecF_E_UNEXPECTED_SWITCH, c->Kind);
  c->Eyecatcher[0] = ' ';
  if (xcsFreeQuickCell(a->EventCellBlock, event) != 0) {
    record(fn23::xcsCloseEventSem, 10, xecF_E_UNEXPECTED_RC);
    return xecSTOP;
  }
  return rc;
}

}  // namespace

xcsRC xlfEventSemaphore(HEV event, u32* semId, u32* semNum) {
  auto* c = xlfCellOf<xllSemCell>(event);
  if (c == nullptr || memcmp(c->Eyecatcher, xllXLSB_EYE, 4) != 0) return xecL_E_INVALID_HANDLE;
  *semId = c->SemId;
  *semNum = c->SemNum;
  return 0;
}

XCS_API xcsRC xcsCreateTypedEventSem(HSUBPOOL subpool, u32 type, u32 initialState, HEV* event) {
  XTR_FUNCTION(fn23::xcsCreateTypedEventSem);
  XTR_PARMS("Type(%X)", type);
  if (!commonServicesUp()) XTR_RETURN(xecC_E_NOT_INIT);
  xihSubpoolCtl* sp = nullptr;
  if (xihHANDLEtoSUBPOOLFn(subpool, &sp) != 0 || sp == nullptr) XTR_RETURN(xecL_E_INVALID_HANDLE);
  if ((type & 0xFFFF) != xcsEVENT_SEMSET) XTR_RETURN(xlsCreateEvent(sp, type >> 16, initialState, event));
  xcsRC rc = createSemSetEvent(sp, initialState, event);
  if (rc == 0)
    XTR_PARMS("shmid:%lu offset:%lu QCNumber:%lu", static_cast<unsigned long>(event->Extent.Shmid),
              static_cast<unsigned long>(event->Offset), static_cast<unsigned long>(event->QCNumber));
  XTR_RETURN(rc);
}

XCS_API xcsRC xcsCloseEventSem(HEV event) {
  XTR_FUNCTION(fn23::xcsCloseEventSem);
  if (!commonServicesUp()) XTR_RETURN(xecC_E_NOT_INIT);
  void* p = nullptr;
  if (xcsIsNullHQC(event) || xcsHQCtoPTRFn(&event, &p) != 0 || p == nullptr)
    XTR_RETURN(xecL_E_INVALID_HANDLE);
  if (kindOf(p) == xlsKIND_EVENT && memcmp(p, "xlsE", 4) == 0) XTR_RETURN(xlsDestroyEvent(event));
  auto* c = static_cast<xllSemCell*>(p);
  if (memcmp(c->Eyecatcher, xllXLSB_EYE, 4) != 0) XTR_RETURN(xecL_E_INVALID_HANDLE);
  XTR_RETURN(closeSemSetEvent(event, c));
}

namespace {
// Post and reset share the checks of a semaphore-set cell.
xcsRC setSemSetEvent(HEV event, i32 value, bool post) {
  void* p = nullptr;
  if (xcsIsNullHQC(event) || xcsHQCtoPTRFn(&event, &p) != 0 || p == nullptr)
    return xecL_E_INVALID_HANDLE;
  if (kindOf(p) == xlsKIND_EVENT && memcmp(p, "xlsE", 4) == 0)
    return post ? xlsPostEvent(static_cast<xlsEventCell*>(p))
                : xlsResetEvent(static_cast<xlsEventCell*>(p));
  auto* c = static_cast<xllSemCell*>(p);
  const bool isCell = memcmp(c->Eyecatcher, xllXLSB_EYE, 4) == 0;
  if (!isCell || c->Kind != xllKIND_EVENT_SEMSET) {
    XMSA ins = xcsMakeInserts(0, 0, "SCB");
    xcsPDCRS(isCell ? 1 : 0, xecF_E_INVALID_PARAMETER_VALUE, &ins, c, sizeof *c, nullptr);
    return xecL_E_INVALID_HANDLE;
  }
  if (xllSemSetVal(static_cast<i32>(c->SemId), static_cast<i32>(c->SemNum), value) != 0) return xecSTOP;
  return 0;
}
}  // namespace

XCS_API xcsRC xcsPostEventSem(HEV event) {
  XTR_FUNCTION(fn23::xcsPostEventSem);
  if (!commonServicesUp()) XTR_RETURN(xecC_E_NOT_INIT);
  XTR_PARMS("xcsPostEventSem shmid:%lu Offset:%lu QCNumber:%lu",
            static_cast<unsigned long>(event.Extent.Shmid), static_cast<unsigned long>(event.Offset),
            static_cast<unsigned long>(event.QCNumber));
  XTR_RETURN(setSemSetEvent(event, 0, true));
}

XCS_API xcsRC xcsResetEventSem(HEV event) {
  XTR_FUNCTION(fn23::xcsResetEventSem);
  if (!commonServicesUp()) XTR_RETURN(xecC_E_NOT_INIT);
  XTR_RETURN(setSemSetEvent(event, 1, false));
}

XCS_API xcsRC xcsWaitEventSem(HEV event, i32 timeout) {
  XTR_FUNCTION(fn23::xcsWaitEventSem);
  if (!commonServicesUp()) XTR_RETURN(xecC_E_NOT_INIT);
  void* p = nullptr;
  if (xcsIsNullHQC(event) || xcsHQCtoPTRFn(&event, &p) != 0 || p == nullptr)
    XTR_RETURN(xecL_E_INVALID_HANDLE);
  if (kindOf(p) == xlsKIND_EVENT && memcmp(p, "xlsE", 4) == 0)
    XTR_RETURN(xlsWaitEvent(static_cast<xlsEventCell*>(p), timeout));
  auto* c = static_cast<xllSemCell*>(p);
  if (memcmp(c->Eyecatcher, xllXLSB_EYE, 4) != 0) XTR_RETURN(xecL_E_INVALID_HANDLE);
  if (c->Kind != xllKIND_EVENT_SEMSET) {
    record(fn23::xcsWaitEventSem, 6, xecF_E_UNEXPECTED_SWITCH, c->Kind);
    XTR_RETURN(xecL_E_INVALID_HANDLE);
  }
  XTR_PARMS("xcsWaitEventSem shmid:%lu Offset:%lu QCNumber:%lu TimeOut:%ld",
            static_cast<unsigned long>(event.Extent.Shmid), static_cast<unsigned long>(event.Offset),
            static_cast<unsigned long>(event.QCNumber), static_cast<long>(timeout));
  xcsRC rc = xllSemReq(static_cast<i32>(c->SemId), static_cast<i32>(c->SemNum), timeout, 0);
  xtrEstablishTraceStatus();
  if (rc != 0 && rc != xecL_W_TIMEOUT && !xcsIsStopCode(rc)) rc = xecSTOP;
  XTR_RETURN(rc);
}
