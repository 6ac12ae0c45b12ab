// The catalogue's reaper: completes or undoes the creation, completion or
// deletion of an object that a process left half done when it died, as the
// session's pending-operation marker records it (ktlaocn.cpp, ktlaocx.cpp).
//
//   marker 0 or 8   nothing left to finish
//   marker 1        creation started: the object is deleted again
//   marker 2        creation being completed: the completion is finished
//   marker 4        deletion started: the deletion is finished
//   bits 0x10 0x20  hash cells half added or removed (aotRecoverEntries)
//
// The reaper runs under the catalogue mutex (the catalogue lock calls it
// when it finds the marker set; the facade at restart and after a failed
// creation) and marks itself with bit 0x100 while it works: a reaper that
// dies leaves the bit, and the next one stops the queue manager instead
// of repeating a repair that failed.  Test builds have the fault point
// aocReaper.marked, just after the bit is set.
#include <csetjmp>

#include "aocint.h"
#include "xcsfault.h"
#include "xcsxiht.h"

using namespace aoc;

namespace {

u32 definitionType(const LQH* e) {
  return aocClass(e->ObjType) == aocTYPE_ANY_QUEUE ? aocAttrWord(e->Attributes, aocATTR_Q_DEFINITION_TYPE)
                                                   : 0;
}

// A record of the reaper: the marker as insert, the entry dumped when
// there is one.
void reaperRecord(u32 probe, xcsRC rc, u32 marker, const LQH* e = nullptr) {
  DumpChain* chain = nullptr;
  if (e != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_START, "QHandle", e, sizeof(LQH));
  xcsPDCR(fn03::aocReaper, probe, rc, xcsMakeInserts(marker, rc), chain, 0x2000);
}

// Step 5: the work the marker's value asks for; the probe of a failure.
xcsRC repair(ThreadData* td, u32 value, LQH* e, u32* probe) {
  const bool temporary = e != nullptr && definitionType(e) == 3;
  const u32 options = temporary ? aocDEL_UNLOGGED : aocDEL_USER;
  switch (value) {
    case 0: case asabPENDING_UNLINKED:
      return 0;
    case asabPENDING_CREATE: {
      *probe = 3;
      if (e == nullptr) return xecSTOP_ALL;
      // Referenced through the deletion, the entry is kept as a zombie
      // rather than freed: the failed creation's caller may still hold
      // it, and the zombie sweeps remove it once it is unused.
      const bool referenced = (e->Detail.Flags & aocFLAG_BUSY) != 0;
      e->Detail.Flags |= aocFLAG_BUSY;
      const xcsRC rc = aocDeleteObject(td, e, options);
      if (rc == 0 && !referenced) e->Detail.Flags &= ~aocFLAG_BUSY;
      return rc;
    }
    case asabPENDING_COMPLETE:
      *probe = 4;
      if (e == nullptr) return xecSTOP_ALL;
      return aocCompleteCreation(td, e, temporary ? aocMODE_ACCEPT : aocMODE_LOG | aocMODE_ACCEPT);
    case asabPENDING_DELETE:
      *probe = 5;
      if (e == nullptr) return xecSTOP_ALL;
      return aocDeleteObject(td, e, options);
    default:
      *probe = 6;
      return xecSTOP_ALL;
  }
}

}  // namespace

XCS_API xcsRC aocReaper(ThreadData* td) {
  XTR_FUNCTION(fn03::aocReaper);
  ASAB* sa = session();
  const u32 marker = sa->PendingOperation;
  // Nothing below has a destructor: a synchronous signal jumps back here.
  const xihJumpPoint point;
  sigjmp_buf jump;
  if (sigsetjmp(jump, 0) != 0) {
    point.restore();
    reaperRecord(0, xecSTOP_ALL, sa->PendingOperation);
    XTR_RETURN(xecSTOP_ALL);
  }
  xcsRC rc = xcsErrorRecovery(jump);
  if (rc != 0) XTR_RETURN(unexpected(fn03::aocReaper, 7, rc));

  if (marker != 0) {
    xtr_text("Reaper called to recover incomplete operation");
    xcsPDCR(fn03::aocReaper, 1, arcE_OPERATION_FAILED, xcsMakeInserts(marker),
            nullptr, 0);
  }
  if ((marker & asabPENDING_REAPER) != 0) {
    reaperRecord(2, xecSTOP_ALL, marker);
    xcsUnsetErrorRecovery();
    XTR_RETURN(xecSTOP_ALL);
  }
  sa->PendingOperation |= asabPENDING_REAPER;
  XCS_FAULT("aocReaper.marked");
  LQH* e = zslBlock<LQH>(sa->PendingEntry);
  u32 value = marker;
  aotRecoverEntries(td, &value);
  u32 probe = 0;
  rc = repair(td, value, e, &probe);
  if (rc != 0) {
    reaperRecord(probe, rc, value, e);
    rc = xecSTOP_ALL;
    sa->PendingOperation &= ~asabPENDING_REAPER;
  } else {
    sa->PendingOperation = 0;
    sa->PendingEntry = NULL_HSHMEMB;
  }
  xcsUnsetErrorRecovery();
  XTR_RETURN(rc);
}
