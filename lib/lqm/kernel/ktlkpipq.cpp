// Kernel verbs: queue names published in the installed name service.
//
// Pending: no name service is installed yet, so nothing is published and
// there is nothing to withdraw.
#include "kpi.h"

XCS_API xcsRC kpiDeletePublicQueue(KernelCallerContext*, HSHMEMB, u32) {
  XTR_FUNCTION(fn13::kpiDeletePublicQueue);
  XTR_RETURN(0);
}
