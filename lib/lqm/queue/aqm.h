// The queue operations layer as the catalogue and the local-transaction
// layer call it: the only entries into the queue layer.  Each entry point
// takes the caller's context and the object entry's address in the calling
// process, or a transaction record's handle.
#pragma once

#include "aoc.h"

struct LSN;

XCS_API xcsRC aqmCreateQueue(ThreadData* td, LQH* entry, const void* attributes,
                             const ADHA* file, u32 flags);
XCS_API xcsRC aqmReuseQueue(ThreadData* td, LQH* entry);
XCS_API xcsRC aqmDestroyQueue(ThreadData* td, LQH* entry, u32 releaseControlBlock);
XCS_API xcsRC aqmDoAccessQueue(ThreadData* td, LQH* entry);
XCS_API xcsRC aqmUpdateQAttrs(ThreadData* td, LQH* entry, const void* attributes);
XCS_API xcsRC aqmCreateScratchPad(ThreadData* td, LQH* entry, const void* attributes,
                                  const ADHA* file, u32 flags);
XCS_API xcsRC aqmDestroyScratchPad(ThreadData* td, LQH* entry);
XCS_API xcsRC aqmDoAccessScratchPad(ThreadData* td, LQH* entry);

// What the local-transaction layer asks of the queue layer.
// Completes or backs out a queue operation that a dead process left (the
// caller holds the entry's lock): 0, arcE_OBJECT_DAMAGED or a failure.
XCS_API xcsRC aqmDoRecoverQueue(ThreadData* td, LQH* entry);
// Repairs a queue operation that a dead process left inside the
// transaction's soft log; arcE_STILL_ACTIVE while an entry holds a
// completed change waiting for the outcome, else 0 or the first failure of
// a lock, repair or unlock.
XCS_API xcsRC aqmQueryActive(ThreadData* td, HSHMEMB transaction);
// Rebuilds the transaction's soft log from a soft-log image record, its
// entries last to first; a queue found damaged is rebuilt from its media
// image on a linear log, and skipped (left damaged) on a circular one.
// arcE_BAD_PARAMETER for a record of another owner or unit of work.
XCS_API xcsRC aqmRebuildSLImage(ThreadData* td, HSHMEMB transaction, const void* logRecord);
// Rebuilds the transaction's soft-log entry for one queue or scratchpad
// from one queue log record (the object accessed and loaded first);
// arcE_BAD_PARAMETER for a record of another owner or unit of work.
XCS_API xcsRC aqmRebuildSoftLog(ThreadData* td, LQH* entry, HSHMEMB transaction,
                                const void* logRecord);
// Writes soft-log image records for every queue of the transaction's
// duplicated soft log; the LSNs of the first and last written.
XCS_API xcsRC aqmSoftLogImage(ThreadData* td, HSHMEMB transaction, LSN* first, LSN* last);
// Applies (3 prepare, 4 commit) or undoes (5 backout) the soft log on
// every queue it names; the caller holds those entries locked.  A queue
// found damaged is marked so and the walk goes on; 0 or xecSTOP_ALL.
XCS_API xcsRC aqmSyncPoint(ThreadData* td, HSHMEMB transaction, u32 action);

// The layer's start and stop, and the operations the facade forwards.
// A get takes the ten request words in the caller's order: buffer length,
// get options, match options, request flags, message header, buffer,
// total-length address, data-buffer address, data-length address and the
// word the get ignores.
XCS_API xcsRC aqmStartup(ThreadData* td);
XCS_API xcsRC aqmShutdown(ThreadData* td, u32 option);
XCS_API xcsRC aqmInitialise(ThreadData* td);
XCS_API xcsRC aqmTerminate(ThreadData* td);
XCS_API xcsRC aqmLoadQueue(ThreadData* td, LQH* entry);
XCS_API xcsRC aqmUnloadQueue(ThreadData* td, LQH* entry);
XCS_API xcsRC aqmPurgeQueue(ThreadData* td, LQH* entry);
XCS_API xcsRC aqmPutMessage(ThreadData* td, LQH* entry, u32 options, const void* header,
                            u32 headerLength, u32 parts, const void* const* addresses,
                            const u32* lengths, u32 finalWord);
XCS_API xcsRC aqmGetMessage(ThreadData* td, LQH* entry, HQC cursor, uintptr_t w1, uintptr_t w2,
                            uintptr_t w3, uintptr_t w4, uintptr_t w5, uintptr_t w6,
                            uintptr_t w7, uintptr_t w8, uintptr_t w9, uintptr_t w10);
XCS_API xcsRC aqmBrowseCreate(ThreadData* td, LQH* entry, HQC* cursor);
XCS_API xcsRC aqmBrowseDestroy(ThreadData* td, LQH* entry, HQC cursor);
XCS_API xcsRC aqmBrowseUnlock(ThreadData* td, LQH* entry, HQC cursor);
XCS_API xcsRC aqmCloseQueue(ThreadData* td, LQH* entry);
XCS_API xcsRC aqmReleaseQueue(ThreadData* td, LQH* entry);
XCS_API xcsRC aqmQueryScratchPad(ThreadData* td, LQH* entry, u32 options, u32* length,
                                 void* buffer);
XCS_API xcsRC aqmSetScratchPad(ThreadData* td, LQH* entry, u32 options, u32 length,
                               const void* data);
XCS_API xcsRC aqmLoadScratchPad(ThreadData* td, LQH* entry);
XCS_API xcsRC aqmUnloadScratchPad(ThreadData* td, LQH* entry);
// Redo of one queue log record of the object (the restart's redo pass and
// the rebuild of an object from its media image hand them over).
XCS_API xcsRC aqmReplayLog(ThreadData* td, LQH* entry, const void* logRecord);

// Checkpoint, truncation, shutdown and image sizes of one object (the
// caller holds its entry), with kind 1 a forced shutdown.
XCS_API xcsRC aqmCheckPointQueue(ThreadData* td, LQH* entry);
XCS_API xcsRC aqmTruncateQueue(ThreadData* td, LQH* entry);
XCS_API xcsRC aqmShutdownQueue(ThreadData* td, LQH* entry, u32 kind);
XCS_API xcsRC aqmImageSize(ThreadData* td, LQH* entry, u32* size);
