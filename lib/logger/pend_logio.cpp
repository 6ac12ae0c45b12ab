// Pending bodies of operations the log I/O program calls whose units are
// being written now: the page reader.  It does the least its contract
// allows and never reports a read as done; the file goes as the real unit
// arrives.
#include "vklpcb.h"

// Reads nothing: a tail page that holds data cannot be taken back, and
// the start fails rather than go on without it.
VKL_INTERNAL u32 vklpgarl(VKLPDBCB*) { return xecSTOP_ALL; }
