// Pending body for the call of the logger's lifecycle into the log
// archive program's stop, until its unit lands.
#include "vklpcb.h"

// The log archive program is never started while linear and archived logs
// cannot be started, so there is nothing to stop.
VKL_INTERNAL void vklp_term_gart(VKLPDBCB*, u32) {}
