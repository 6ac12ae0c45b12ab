// Kernel verbs: queue names published in the installed name service.
//
// Pending: no name service is installed yet, so nothing is published (a
// queue of the name-service scope is refused, 4068), there is nothing to
// withdraw and no queue manager publishes a name (krcE_UNKNOWN_OBJECT_NAME,
// 2085).
#include "aoc.h"
#include "kpiint.h"

XCS_API xcsRC kpiDeletePublicQueue(KernelCallerContext*, HSHMEMB, u32) {
  XTR_FUNCTION(fn13::kpiDeletePublicQueue);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiLookupPublicQueue(KernelCallerContext*, const char*, char*) {
  XTR_FUNCTION(fn13::kqiLookupPublicQueue);
  XTR_RETURN(krcE_UNKNOWN_OBJECT_NAME);
}

// A queue of the name-service scope cannot be published without a name
// service (4068); any other entry has nothing to publish.
XCS_API xcsRC kqiDeclarePublicQueue(KernelCallerContext*, HSHMEMB entry) {
  XTR_FUNCTION(fn13::kqiDeclarePublicQueue);
  const LQH* e = zslBlock<LQH>(entry);
  if (e == nullptr || (e->ObjType & kqiTYPE_QUEUE) == 0 || e->ObjType == kqiTYPE_MODEL_QUEUE ||
      aocAttrWord(e->Attributes, kqiQA_SCOPE) != 2) {
    XTR_RETURN(0);
  }
  XTR_RETURN(lrcE_CELL_DIR_NOT_AVAILABLE);
}
