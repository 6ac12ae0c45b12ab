// Process anchor and process services of the kernel utilities: this
// process's anchor pointer, its status mirrors and the calling thread's
// number.
#include "xcs.h"
#include "zut.h"

namespace {
constexpr u16 kComponent = 33;
constexpr u16 kFnGetTid = 81;
}  // namespace

XCS_DATA_DEF LPAB* labpProcessAnchor = nullptr;

// No process anchor is created yet, so there are no mirrors to keep.
ZLAMStatusMirrors* zutStatusMirrors() { return nullptr; }

XCS_API xcsRC zutGetTid(u32* tid) {
  XTR_FUNCTION(kComponent, kFnGetTid);
#if VKM_THREADED
  XIHT* t = xihThreadBlock();
  *tid = t != nullptr ? t->xihTid : 0;
#else
  *tid = 0;
#endif
  XTR_RETURN(xcsOK);
}
