// Internal to the ini units: their function numbers (component 24), the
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
inline constexpr u16 kComp = 24;
// File layer.
inline constexpr u16 kFnOpenIniRead = 120;
inline constexpr u16 kFnCloseIniRead = 121;
inline constexpr u16 kFnOpenIniEdit = 122;
inline constexpr u16 kFnCloseIniEdit = 123;
inline constexpr u16 kFnRecover = 124;
inline constexpr u16 kFnTruncateFile = 125;
inline constexpr u16 kFnRemoveFile = 126;
inline constexpr u16 kFnCopyPerm = 127;
inline constexpr u16 kFnGetStanzaPath = 128;
inline constexpr u16 kFnHasAccess = 129;
inline constexpr u16 kFnSetStanzaAccess = 130;
// Stanzas and browsing.
inline constexpr u16 kFnBrowseIniCallback = 131;
inline constexpr u16 kFnAddStanza = 132;
inline constexpr u16 kFnAddNewIniAttribute = 133;
inline constexpr u16 kFnDeleteIniAttribute = 134;
inline constexpr u16 kFnCompareKeyStrings = 135;
inline constexpr u16 kFnGetIniFilename = 136;
inline constexpr u16 kFnBuildFilename = 137;
inline constexpr u16 kFnGetWorkPath = 138;
inline constexpr u16 kFnReadSingleStanza = 139;
inline constexpr u16 kFnWriteSingleStanza = 140;
inline constexpr u16 kFnGetLineType = 141;
inline constexpr u16 kFnAddStanzaLineList = 142;
inline constexpr u16 kFnDelStanzaLineList = 143;
// Minimal readers and the option parser.
inline constexpr u16 kFnReadVKSini = 144;
inline constexpr u16 kFnReadQMini = 145;
inline constexpr u16 kFnGetfile = 146;
inline constexpr u16 kFnGetlex = 147;
inline constexpr u16 kFnUpper = 148;
inline constexpr u16 kFnGetOpt = 149;
inline constexpr u16 kFnGetOpt2 = 150;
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
