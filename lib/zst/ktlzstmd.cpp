// The transaction models of a connection as the verbs ask them: the flags
// and callbacks that the one-phase and monitor models set, the syncpoint
// check before the first work under syncpoint, and the model set at
// begin.  No model can be put in force yet (no XA open, no one-phase
// monitor), so the flags stay 0 and the callbacks null: work under
// syncpoint is the queue manager's own, and begin is not refused.
#include "zst.h"
#include "zutrc.h"

XCS_DATA_DEF i32 b1PHASEModel = 0;
XCS_DATA_DEF i32 bTXPKModel = 0;
XCS_DATA_DEF i32 bZERLNModel = 0;
XCS_DATA_DEF zstModelCallback zstCallBackFn = nullptr;
XCS_DATA_DEF zstModelCallback zstTXPKCallBackFn = nullptr;

XCS_API VKLONG zstSyncPointCheck(PCD* /*pcd*/) {
  XTR_FUNCTION(fn32::zstSyncPointCheck);
  XTR_RETURN(0);
}

XCS_API VKLONG zstSetVKModel(PCD* /*pcd*/) {
  XTR_FUNCTION(fn32::zstSetVKModel);
  XTR_RETURN(0);
}
