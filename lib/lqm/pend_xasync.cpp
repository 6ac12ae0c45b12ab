// Pending until the queue layer's unit-of-work outcome lands: applying or
// undoing a soft log on its queues.  With no queue work recorded in any
// soft log yet, there is nothing to apply.
#include "aqm.h"

XCS_API xcsRC aqmSyncPoint(ThreadData*, HSHMEMB, u32) { return 0; }
