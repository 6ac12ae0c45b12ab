// Restoring saved channel status at start-up, while the channel status
// table is not built: there is no table to connect to or lock, and a saved
// record restores nothing.
#include "rrx.h"

XCS_API xcsRC rrxRestore_init(RWRK*, u32* locked) {
  *locked = 0;
  return 0;
}

XCS_API xcsRC rrxRestoreOneChannelStatus(RWRK*, const void*, u32, void**, void*) { return 0; }

XCS_API xcsRC rrxRestore_term(RWRK*, u32, void*) { return 0; }
