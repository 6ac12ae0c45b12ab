// Internal calls between the thread, process, destructor and signal-monitor
// units.  Nothing here is part of the library's interface except the idle
// time-out, which is exported so that tests can shorten it.
#pragma once

#include "xcsint.h"

#if VKM_THREADED
// How long an idle pool member waits for work before it ends, in
// milliseconds (90 seconds).  Exported only so that tests can shorten it;
// read by idle members while a test writes it, so written atomically
// (__atomic_store_n) and read so by the library.
XCS_DATA u32 xppPoolIdleMilliseconds;

// Pool members alive; guarded by the registry lock.
extern i32 numberOfPoolThreads;

// Thread-end routine (destructor of xihThreadKey).
void xppThreadEnd(void* block);
// Ask one idle pool member to end; registry lock held.
void maybeCloseThreadPool();
// Process shut-down of the pool: ask idle members to end and wait briefly.
void xppTerminatePool();
// Deadline `ms` milliseconds ahead on the monotonic clock that the
// condition variables of these units use.
void xppDeadlineAfter(u32 ms, struct timespec* deadline);
int xppInitMonotonicCond(pthread_cond_t* cond);
#endif

// True in an application process (start-up attribute 0x0080): it keeps its
// own asynchronous signals.
inline bool xehIsApplicationProcess() {
  return xihProcess.NoSignalTakeover != 0 || xihProcess.Signals.NoSignalTakeover != 0;
}

// Text trace with a formatted comment, only while trace is on for the
// calling thread (the formatting is skipped otherwise).
// First-failure record for a failed system call with the given options.
void xppRecordSystemError(fn23::Row function, u32 probe, int err, const char* call,
                          u16 options = 0);

// Thread destructors registered for the calling thread (run when its last
// connection ends).
void xihRunThreadDestructors(XIHT* thread);
