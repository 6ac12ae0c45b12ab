// Internal to the ini units: their record component (24), the
// retry settings of the file layer and the replaceable read of its copy
// loop.
//
// The retry settings and the read hook are exported only so that tests can
// shorten the 60-second lock wait and fail a read in the middle of a backup
// copy; no component other than the tests touches them.
#pragma once

#include <cstddef>
#include <cstdio>

#include "xcsbase.h"

namespace xini {
// File layer.
// Stanzas and browsing.
// Minimal readers and the option parser.
}  // namespace xini

// Attempts of every open and lock request of the file layer (61: one try
// and up to 60 retries) and the pause after each failed attempt but the
// last.
XCS_DATA u32 xufRetryAttempts;
XCS_DATA u32 xufRetryPauseMs;

// The read of xufCopyPerm: up to length bytes into buffer.  Returns the
// count read, 0 at the end of the file, or -1 after a read error (errno
// set).  The default reads through the stream.
using xufCopyReadFn = long (*)(FILE* stream, void* buffer, size_t length);
XCS_DATA xufCopyReadFn xufCopyRead;
XCS_API long xufCopyReadDefault(FILE* stream, void* buffer, size_t length);
