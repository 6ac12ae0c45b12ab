// Ini files: minimal start-up readers (the full stanza reader and the
// crash-safe rewrite come with the ini units).
#pragma once

#include "xcsbase.h"

// Value buffers hold at least 4096 bytes.
XCS_API xcsRC xcsReadVKSini(const char* stanza, const char* key, char* value);
XCS_API xcsRC xcsReadQMini(const char* qmName, const char* stanza, const char* key, char* value,
                           u32* found);
