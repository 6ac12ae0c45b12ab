// Numbered messages: the message catalogue and the error logs.
#pragma once

#include "xcshandles.h"
#include "xcstrace.h"

XCS_API xcsRC xcsGetMessage(u32 id, u32 type, XMSA inserts, char* buffer, u32 length,
                            char** explanation, char** action);
XCS_API xcsRC xcsDisplayMessageForSubpool(HSUBPOOL subpool, u32 id, XMSA inserts,
                                          u32 destination);
