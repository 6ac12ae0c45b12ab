// The catalogue's log records (resource manager 512) as the catalogue's own
// operations write them (ktlaocl.cpp), and the ghost name of a dynamic queue.
#pragma once

#include "alm.h"
#include "aoc.h"

// The create record of a new entry: forced, with reserve further bytes
// reserved on the session's log space handle for the completion record.
xcsRC aocLogCreateRecord(ThreadData* td, LQH* entry, const void* creatorContext, u32 reserve,
                         LSN* lsn);
// A completion (514) or delete (515) record, written with flags against the
// session's log space handle.
xcsRC aocLogObjectRecord(ThreadData* td, LQH* entry, u32 type, u32 flags);
// The update record of entry's definition: flags 1 forces it.
xcsRC aocLogUpdateRecord(ThreadData* td, LQH* entry, u32 flags);

// The ghost name "!!GHOST!<model hash>!<model uid>!<hash>!<uid>" into out
// (bounded by size); the length the whole name has.
u32 aocGhostName(const QID& model, const QID& own, char* out, u32 size);
