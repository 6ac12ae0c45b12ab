// Gives up the processor once.
#include <sched.h>

#include "xcsint.h"

XCS_API int xcsYield(void) { return sched_yield(); }
