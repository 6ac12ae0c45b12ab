// Pending: the log manager's checkpoint records are being built beside
// this unit; until they land a checkpoint writes no begin or end record
// and the restart point does not move.
#include <cstring>

#include "alm.h"

XCS_API xcsRC almBeginCheckPoint(KernelCallerContext*, LSN* begin, LSN* oldest) {
  memset(begin, 0, sizeof *begin);
  memset(oldest, 0, sizeof *oldest);
  return 0;
}
XCS_API xcsRC almEndCheckPoint(KernelCallerContext*, LSN, LSN) { return 0; }
