// Kernel verbs: cluster queue resolution, workload choice and cluster
// requests.
//
// Pending: the queue manager's workload exit is not loaded into a new
// connection yet (no exit, result 0); the cluster cache itself is the empty
// cache of libqmlink_r.
#include "kpiint.h"

XCS_API xcsRC kqiBralenLoadExit(KernelCallerContext*, KCON*) {
  XTR_FUNCTION(fn13::kqiBralenLoadExit);
  XTR_RETURN(0);
}
