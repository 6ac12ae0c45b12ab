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
