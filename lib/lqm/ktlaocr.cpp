// The catalogue's checkpoint, shutdown and reaper.
//
// Pending: the reaper, which completes or backs out the catalogue operation
// a dead holder of the catalogue lock left marked in the pending-operation
// marker, is not built yet.  Meeting a marked operation is reported and
// stops the queue manager: nothing may run on a half-changed catalogue.
#include "aocint.h"

XCS_API xcsRC aocReaper(ThreadData*) {
  XTR_FUNCTION(fn03::aocReaper);
  const ASAB* sa = aoc::session();
  xcsPDCR(aocCOMPONENT, fn03::aocReaper, 1, xecSTOP_ALL,
          xcsMakeInserts(sa != nullptr ? sa->PendingOperation : 0), nullptr, 0);
  XTR_RETURN(xecSTOP_ALL);
}

// Pending: the catalogue's checkpoint and shutdown have nothing to do yet.
XCS_API xcsRC aocPerformCheckpoint(ThreadData*) { return 0; }
XCS_API xcsRC aocPerformShutdown(ThreadData*, u32) { return 0; }
