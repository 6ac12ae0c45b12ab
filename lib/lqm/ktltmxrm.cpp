// XA transaction manager: opening and closing resource managers, their
// availability and dynamic registration.  Only what start-up and a
// connection's end need is here yet: with no resource manager ever opened
// there is nothing to close, and inactive entries rebuilt from the log need
// no work before recovery.
#include "tmx.h"
#include "xcs.h"

XCS_API xcsRC tmiCloseAllResourceMgrs(KernelCallerContext*, u32) {
  XTR_FUNCTION(fn21::tmiCloseAllResourceMgrs);
  XTR_RETURN(0u);
}

XCS_API xcsRC tmiProcessInactiveRMs(KernelCallerContext*) {
  XTR_FUNCTION(fn21::tmiProcessInactiveRMs);
  XTR_RETURN(0u);
}
