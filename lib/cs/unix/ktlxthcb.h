// Internal calls of the thread control block unit.
#pragma once

#include "xcsint.h"

// Zero a block and give it its initial values (no thread number).
void xihInitThreadBlock(XIHT* t, u32 length);
// Remove a block from the registry list.
void xihUnlinkThreadBlock(XIHT* t);
#if VKM_THREADED
// Thread-end routine: destructor of xihThreadKey.
void xihThreadEnd(void* block);
#endif
extern u32 numberOfNonPoolThreads;
