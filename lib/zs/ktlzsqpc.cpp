// Per-connection records of the verb entry layer.
//
// No connection record is made yet (connect comes with the entry layer's
// verbs), so no record is ever the calling thread's current one: the
// verification refuses every record and the deletions find nothing.
#include "xcs.h"
#include "zsq.h"

namespace {
constexpr xcsRC kNotCurrent = 1;
}  // namespace

XCS_API xcsRC zsqVerifyPCD(ZSQC* pcd) {
  XTR_FUNCTION(fn32::zsqVerifyPCD);
  (void)pcd;
  XTR_RETURN(kNotCurrent);
}

XCS_API xcsRC zsqDeleteObj(ZSQC* pcd, ZSQO* obj) {
  XTR_FUNCTION(fn32::zsqDeleteObj);
  (void)pcd;
  (void)obj;
  XTR_RETURN(kNotCurrent);
}

XCS_API xcsRC zsqDeletePCD(ZSQC* pcd) {
  XTR_FUNCTION(fn32::zsqDeletePCD);
  (void)pcd;
  XTR_RETURN(kNotCurrent);
}
