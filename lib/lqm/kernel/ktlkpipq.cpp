// Kernel verbs: queue names published in the installed name service.
//
// Pending: no name service is installed yet, so nothing is published,
// there is nothing to withdraw and no queue manager publishes a name
// (krcE_UNKNOWN_OBJECT_NAME, 2085).
#include "kpiint.h"

XCS_API xcsRC kpiDeletePublicQueue(KernelCallerContext*, HSHMEMB, u32) {
  XTR_FUNCTION(fn13::kpiDeletePublicQueue);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiLookupPublicQueue(KernelCallerContext*, const char*, char*) {
  XTR_FUNCTION(fn13::kqiLookupPublicQueue);
  XTR_RETURN(krcE_UNKNOWN_OBJECT_NAME);
}
