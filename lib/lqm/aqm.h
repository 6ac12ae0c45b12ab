// The queue operations layer as the catalogue calls it: the only entry into
// the queue layer.  Each entry point takes the caller's context and the
// object entry's address in the calling process.
#pragma once

#include "aoc.h"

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
