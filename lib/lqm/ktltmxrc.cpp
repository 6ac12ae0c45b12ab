// XA transaction manager: recovery of in-doubt global units of work over
// every resource manager, their resolution and inquiry.  Recovery at
// start-up does nothing yet: in-doubt transactions rebuilt from the log stay
// on the in-doubt list for it.
#include "tmx.h"
#include "xcs.h"

XCS_API xcsRC tmiRecoverAllResourceMgrs(KernelCallerContext*, u32) {
  XTR_FUNCTION(fn21::tmiRecoverAllResourceMgrs);
  XTR_RETURN(0u);
}
