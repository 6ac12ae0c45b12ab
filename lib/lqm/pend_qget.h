// Calls into queue-layer steps that are being written beside this one:
// the unlink of a record at get, the image's unload and compaction,
// deferred links, scratchpad files and data, and the soft-log image
// record.  Their bodies here do the least their owners allow and go when
// the owners' units land.
#pragma once

#include "aqh.h"

XCS_API xcsRC aqqDeQueueMsg(aqipThread* ctx, LQH* entry, u32 mode, AQHSPC* head);
XCS_API xcsRC aqhUnloadQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqhCompactQueue(aqipThread* ctx, LQH* entry, u32 dropUnlinked);
XCS_API xcsRC aqqCopyDeferred(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqqCreateScratchPad(aqipThread* ctx, LQH* entry, u8* attributes, u32 flags);
XCS_API xcsRC aqqAccessScratchPad(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqqDestroyScratchPad(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqhQueryScratchPad(aqipThread* ctx, LQH* entry, u32 options, u32* length,
                                 void* buffer);
XCS_API xcsRC aqhSetScratchPad(aqipThread* ctx, LQH* entry, u32 options, u32 length,
                               const void* data);
XCS_API xcsRC aqlLogSLImage(aqipThread* ctx, HSHMEMB transaction, const void* entries,
                            u32 count);
