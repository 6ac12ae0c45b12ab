// The catalogue's log records: writing them and replaying them.
//
// Pending: the update record of a changed definition cannot be written
// yet; it is reached only while a recovery log runs, which is refused with
// a first-failure record so that no definition is changed unlogged.
#include "aocint.h"
#include "aocg.h"

xcsRC aocLogUpdateRecord(ThreadData*, LQH* entry, u32) {
  XTR_FUNCTION(fn03::aocLogUpdateRecord);
  aoc::record(fn03::aocLogUpdateRecord, 0, lrcE_UNEXPECTED_ERROR, entry);
  XTR_RETURN(lrcE_UNEXPECTED_ERROR);
}
