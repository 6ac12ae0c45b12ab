// Kernel verbs: open counts and open state by intent records.
//
// Pending: no handle sets an open state yet, so none is unset; a call is
// unexpected (first-failure record, krcE_UNEXPECTED_ERROR).
#include "kpiint.h"

XCS_API xcsRC kqiUnsetOpenStateByMagic(KCON*, KHOB*, LQH*) {
  XTR_FUNCTION(fn13::kqiUnsetOpenStateByMagic);
  xcsPDCR(13, fn13::kqiUnsetOpenStateByMagic, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr,
          0);
  XTR_RETURN(krcE_UNEXPECTED_ERROR);
}
