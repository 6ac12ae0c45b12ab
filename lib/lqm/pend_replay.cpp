// Stand-in until the local-transaction layer replays its own records: a
// record of owner 768 has nothing to rebuild.
#include "atm.h"

XCS_API xcsRC atmReplayLogRecord(KernelCallerContext*, const void*) { return 0; }
