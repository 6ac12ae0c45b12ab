// Kernel utilities: the process anchor and process services.
#pragma once

#include "xcsbase.h"

// This process's anchor in the session set; null until it is created.
struct LPAB;
XCS_DATA LPAB* labpProcessAnchor;

// The status mirrors of the process anchor's "ZLAM" sub-block, kept by
// zapInquireAndUpdateStatus together with the session anchor's counters.
struct ZLAMStatusMirrors {
  i32 Counter1;
  i32 Counter2;
  i32 SavedCounter1;
  i32 SavedCounter2;
  u32 UpdateFlag;
};
static_assert(sizeof(ZLAMStatusMirrors) == 20);

// The mirrors of labpProcessAnchor; null while the process has none.
ZLAMStatusMirrors* zutStatusMirrors();

XCS_API xcsRC zutGetTid(u32* tid);
