// Trace text of the library's own units (ktlxtrcx.cpp).
#pragma once

#include "xcsbase.h"

// A trace text formatted like printf (cut at 512 bytes), written only while
// trace is on for the calling thread.
void xtrTextf(const char* format, ...) __attribute__((format(printf, 1, 2)));
