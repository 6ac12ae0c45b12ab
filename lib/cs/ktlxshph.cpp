// PLACEHOLDER for the managed-set list under the subpools: a subpool's
// managed sets are not remembered yet.  Delete this file when that unit
// arrives.
#include "ktlxshm.h"

// Managed-set list: sizes are not remembered yet.
XCS_API xcsRC xstUpdateSubpoolManagedSetList(u32, const char*, xihManagedSetTable*) {
  XTR_FUNCTION(24, 171);
  XTR_RETURN(0);
}
