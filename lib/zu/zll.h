// Helper processes of a queue manager: the checkpoint program (slot 0),
// the log I/O program (slot 1) and the log archive program (slot 2).
//
// The slots are the session anchor's HelperProcessSlot records
// (labpSessionAnchor, zsl.h), so every process of the queue manager finds a
// helper's pid and can wait for it.  Only the queue manager's start-up and
// end paths write them, one at a time; no lock is taken.
#pragma once

#include "xcs.h"

inline constexpr u32 zllSLOT_CHECKPOINT = 0;
inline constexpr u32 zllSLOT_LOG_IO = 1;
inline constexpr u32 zllSLOT_LOG_ARCHIVE = 2;

// Starts the checkpoint program "ktlzllp0" from the installation's program
// directory; slot must be 0.
XCS_API xcsRC zllStartAsyncProcess(HSUBPOOL subpool, u32 slot, i32* pid);
XCS_API xcsRC zllRegisterAsyncProcess(u32 slot, i32 pid);
XCS_API xcsRC zllLookupAsyncProcess(u32 slot, i32* pid, u32* state);
// Waits until the helper has ended: after limit seconds one first-failure
// record, then polling every 5 seconds for as long as it takes.  Always 0.
XCS_API xcsRC zllWaitForAsyncProcess(u32 slot, u32 limit);

// A helper program's own end.  Its owner is the queue manager process that
// started it (its parent then): once that has ended (the program has been
// handed to another parent) nobody is left to stop it, so it ends by
// itself, as a crash would leave the log; so it does when it is sent
// SIGTERM, SIGINT or SIGHUP.  The program's main arms the watch once its
// common services run; the helpers' loops ask zllEndRequested at every
// wait, and wait at most zllWATCH_MS at a time.  Nothing is read from
// shared memory and no process is signalled: the parent is the kernel's
// word, and the signals are the program's own.
inline constexpr i32 zllWATCH_MS = 1000;
XCS_API xcsRC zllWatchOwner(void);
// 1 once the watched program should end; always 0 in a process that did
// not arm the watch.
XCS_API int zllEndRequested(void);
