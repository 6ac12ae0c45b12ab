// Calls into queue-layer steps that are being written beside this one:
// the unlink of a record at get and scratchpad data.  Their bodies here do the least their owners allow and go when
// the owners' units land.
#pragma once

#include "aqh.h"

XCS_API xcsRC aqqDeQueueMsg(aqipThread* ctx, LQH* entry, u32 mode, AQHSPC* head);
XCS_API xcsRC aqhQueryScratchPad(aqipThread* ctx, LQH* entry, u32 options, u32* length,
                                 void* buffer);
XCS_API xcsRC aqhSetScratchPad(aqipThread* ctx, LQH* entry, u32 options, u32 length,
                               const void* data);
