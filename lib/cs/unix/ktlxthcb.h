// Internal calls of the thread control block unit.
#pragma once

#include "xcsint.h"

// Zero a block and give it its initial values (no thread number).
void xihInitThreadBlock(XIHT* t, u32 length);
// Remove a block from the registry list.
void xihUnlinkThreadBlock(XIHT* t);
// The same with the registry lock held.
void xihUnlinkThreadBlockLocked(XIHT* t);
// Add a block at the end of the registry list (registry lock held).
void xihAppendThreadBlock(XIHT* t);
#if VKM_THREADED
// Thread-end routine: destructor of xihThreadKey.
void xihThreadEnd(void* block);
#endif
// In a forked child: the calling thread is the only thread left, so its
// block (if any) becomes the only registered block.  The blocks of the
// parent's other threads are left unlinked and are not freed: other lists
// (the pool's) may still point at them.  Runs in the fork child handler,
// where only the forking thread exists, so it takes no lock.
void xihForkChildRegistry();
// The same for xcsClearCS, under the registry lock: the child may have
// started threads of its own by the time it calls it.
void xihKeepOnlyCallingThread();
// For xcsClearCS: forget what the calling thread's block holds of its
// parent's connections (connection counts, per-subpool lock blocks, wait
// sockets, held-lock markers and attach addresses), which mean nothing once
// the child has dropped the parent's attachments.
void xihDropInheritedThreadState(XIHT* t);
#if VKM_THREADED
// Fork handlers of the registry lock: taken before fork, so that the child
// never inherits it held by a thread that does not exist there.
void xihRegistryForkPrepare();
void xihRegistryForkParent();
void xihRegistryForkChild();
#endif
extern u32 numberOfNonPoolThreads;

// xihQueryThreadEntry with its common case inline, for the hot paths of the
// lock fronts: a block that exists and is not ending is the answer as it
// stands; anything else (no block yet, an ending or a damaged one) is
// decided by the call.
inline XIHT* xihThreadEntry() {
  XIHT* t = xihThreadBlock();
  if (t != nullptr && t->EyeCatcher[0] == 'X') [[likely]] return t;
  return xihQueryThreadEntry();
}
