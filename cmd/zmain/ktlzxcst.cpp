// The cluster cache and the channel status the controller rebuilds after
// the kernel has started, through its one kernel connection.
//
// Pending: there is no cluster cache shell and no channel status table
// yet.  Both calls succeed with nothing made or restored; the cache handle
// stays null, and the queue manager runs without a cluster cache of its own.
#include "zxc.h"

XCS_API xcsRC zxcCreateRepositoryCache(ZXEA*, HQC, void** cacheHandle) {
  XTR_FUNCTION(fn34::zxcCreateRepositoryCache);
  *cacheHandle = nullptr;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcRestoreChannelStatus(ZXEA*, HQC, void*) {
  XTR_FUNCTION(fn34::zxcRestoreChannelStatus);
  XTR_RETURN(xcsOK);
}
