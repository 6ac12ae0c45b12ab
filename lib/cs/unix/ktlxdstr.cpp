// Per-thread destructor registrations: clean-up routines that other
// components attach to the end of a thread's last subpool connection, of a
// pool work item, or of the thread itself.
//
// The list hangs from the thread block, newest first, and is touched only by
// its own thread (and by that thread's end routine), so it has no lock.
// Routines run newest first, each once; a routine that registers another
// while running sees it run too.
#include <cerrno>
#include <cstdlib>

#include "xcsint.h"

namespace {
// Operations without a number of their own trace under the registration's.

// The thread-level lock layer and the set-connection lists release a
// thread's state at its end.  They are bound weakly so that this unit links
// before those layers exist; until then there is no such state to release.
extern "C" xcsRC weakLockThreadTermination(u32 slot) __asm__("xlsThreadTermination")
    __attribute__((weak));
extern "C" xcsRC weakSetThreadDestructor(void* ignored, void* subpool) __asm__(
    "xstThreadDestructor") __attribute__((weak));
}  // namespace

XCS_API xcsRC xcsRegisterDestructor(xppDestructorRoutine routine, u16 rmId, void* argument,
                                    xppDestructorEntry* callerEntry) {
  XTR_FUNCTION(fn23::xcsRegisterDestructor);
  XTR_PARMS("routine(%p) rmId(%d) arg(%p) callerAllocatedP(%p)",
            reinterpret_cast<void*>(routine), rmId, argument, static_cast<void*>(callerEntry));
  XIHT* t = xihQueryThreadEntry();
  if (t == nullptr) XTR_RETURN(0);  // no thread state to attach it to
  xppDestructorEntry* e = callerEntry;
  if (e == nullptr) {
    e = static_cast<xppDestructorEntry*>(malloc(sizeof(xppDestructorEntry)));
    if (e == nullptr) {
      xcsRecordSystemError(fn23::xcsRegisterDestructor, 1, errno, "malloc");
      XTR_RETURN(0);
    }
    e->AllocatedHere = 1;
  } else {
    e->AllocatedHere = 0;
  }
  e->Routine = routine;
  e->RmId = rmId;
  e->Argument = argument;
  e->Next = static_cast<xppDestructorEntry*>(t->DestructorList);
  t->DestructorList = e;
  XTR_RETURN(0);
}

XCS_API xcsRC xcsUnregisterDestructor(xppDestructorRoutine routine, u16 rmId, void* argument,
                                      int runIt) {
  XTR_FUNCTION(fn23::xcsUnregisterDestructor);
  XTR_PARMS("routine(%p) rmID(%d) arg(%p) runItFlag(%d)", reinterpret_cast<void*>(routine), rmId,
            argument, runIt);
  XIHT* t = xihThreadBlock();
  if (t == nullptr) XTR_RETURN(0);
  // Every match is removed; the walk starts again from the head after each,
  // because a routine that runs may change the list.
  bool again = true;
  while (again) {
    again = false;
    auto** link = reinterpret_cast<xppDestructorEntry**>(&t->DestructorList);
    for (xppDestructorEntry* p = *link; p != nullptr; link = &p->Next, p = p->Next) {
      if (p->Argument != argument || p->RmId != rmId) continue;
      if (routine != nullptr && p->Routine != routine) continue;
      *link = p->Next;
      XTR_PARMS("Found p(%p)", static_cast<void*>(p));
      if (runIt == 1) {
        XTR_PARMS("Running destructor p->routine(%p) p->rmID(%d) p->arg(%p)",
                  reinterpret_cast<void*>(p->Routine), p->RmId, p->Argument);
        p->Routine(p->RmId, p->Argument);
      }
      if (p->AllocatedHere) {
        XTR_PARMS("Freeing p(%p)", static_cast<void*>(p));
        free(p);
      }
      again = true;
      break;
    }
  }
  XTR_RETURN(0);
}

XCS_API void xppInitialiseDestructorRegistrations(XIHT* thread, int traceIt) {
  // Called while a block is being made, before it may be under the key:
  // traced only when the caller says the function stack is usable.
  if (traceIt) {
    XTR_FUNCTION(fn23::xppInitialiseDestructorRegistrations);
    thread->DestructorList = nullptr;
    return;
  }
  thread->DestructorList = nullptr;
}

XCS_API void xppRunDestructors(XIHT* thread) {
  XTR_FUNCTION(fn23::xppRunDestructors);
  XTR_PARMS("tP(%p)", static_cast<void*>(thread));
  while (thread->DestructorList != nullptr) {
    auto* p = static_cast<xppDestructorEntry*>(thread->DestructorList);
    thread->DestructorList = p->Next;
    XTR_PARMS("Running destructor p->routine(%p) p->rmID(%d) p->arg(%p)",
              reinterpret_cast<void*>(p->Routine), p->RmId, p->Argument);
    p->Routine(p->RmId, p->Argument);
    if (p->AllocatedHere) free(p);
  }
  if (weakLockThreadTermination != nullptr) {
    for (u32 slot = 0; slot < 4; ++slot) weakLockThreadTermination(slot);
  }
  if (weakSetThreadDestructor != nullptr) weakSetThreadDestructor(nullptr, nullptr);
}

XCS_API void xppCleanupDestructorRegistrations(XIHT* thread) {
  XTR_FUNCTION(fn23::xppCleanupDestructorRegistrations);
  if (thread != nullptr && thread->EyeCatcher[0] == 'X' && thread->EyeCatcher[1] == 'I' &&
      thread->EyeCatcher[2] == 'H' && thread->EyeCatcher[3] == 'T') {
    xppRunDestructors(thread);
  }
}

// The last subpool connection of a thread has ended.
void xihRunThreadDestructors(XIHT* thread) { xppRunDestructors(thread); }
