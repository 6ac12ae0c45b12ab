// The logger's process-wide data: vklz_krcbp, the logger's anchor as
// mapped in this process.
//
// It is exported for the programs beside the queue manager, so it must
// exist once per process: this unit goes into libqmcore_r alone and not
// into the logger's object library that the tests link as well (see
// CMakeLists.txt), which would give a test program a second copy.
#include "vklpcb.h"

XCS_DATA_DEF LoggerGlobalAnchor* vklz_krcbp = nullptr;
