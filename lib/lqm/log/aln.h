// Log configuration: the configuration block HCFG that the log manager
// hands to the logger, the log stanza values kept in the session set, the
// readers of the LogDefaults (vks.ini) and Log (qm.ini) stanzas, the
// creation command's log options, and the Log and LogDefaults stanzas of a
// new ini file.  The readers and builders are callbacks of the ini walks of
// the kernel utilities (zutini.h).
#pragma once

#include <cstddef>

#include "hlg.h"
#include "zutini.h"

// HCFG, the log configuration block, is the logger's (hlg.h); every
// builder starts from alnDEFAULT_HCFG.  The configuration's names for the
// logger's log types and write-integrity modes:
inline constexpr u16 alnLOGTYPE_CIRCULAR = hlgLOGTYPE_CIRCULAR;
inline constexpr u16 alnLOGTYPE_LINEAR = hlgLOGTYPE_LINEAR;
inline constexpr u16 alnLOGTYPE_ARCHIVED = hlgLOGTYPE_ARCHIVED;
inline constexpr u16 alnLOGTYPE_KEEPS_FILES = hlgLOGTYPE_KEEPS_FILES;
inline constexpr u16 alnWRITE_DOUBLE = hlgWRITE_DOUBLE;
inline constexpr u16 alnWRITE_SINGLE = hlgWRITE_SINGLE;
inline constexpr u16 alnWRITE_TRIPLE = hlgWRITE_TRIPLE;

inline constexpr HCFG alnDEFAULT_HCFG = {.EyeCatcher = {'H', 'C', 'F', 'G'},
                                         .PrimaryFiles = 3,
                                         .SecondaryFiles = 2,
                                         .ThirdFiles = 2,
                                         .FilePages = 1024,
                                         .BufferPages = 17,
                                         .ExtentUsagePercent = 100,
                                         .UsableSpacePercent = 90,
                                         .GroupCommitWaiters = 0,
                                         .DiscountedUsers = 3,
                                         .GroupCommitRounds = 3,
                                         .ShortTimeout = 1000,
                                         .LongTimeout = 10000,
                                         .LogType = alnLOGTYPE_CIRCULAR,
                                         .WriteIntegrity = alnWRITE_TRIPLE};

// ---------------------------------------------------------------------------
// The log stanza values (8320 bytes in the session set; its handle is
// LSAB::LogStanzaValues, null while nothing has been stored).  Made by the
// first reader or by the creation options and kept for the life of the
// set.  Written only by the one process that reads the ini files or takes
// the creation options at a time (the creation command, the controller at
// start); no lock.
//
//      0 DefaultsPresent[8]   32 Defaults (HCFG)     64 LogPresent[8]
//     96 Log (HCFG)          128 LogDefaultPath[4096]
//   4224 LogPath[4096]
//
// Present flags by index (alnFLAG_*): a value counts only while its flag is
// 1.  LogPath already ends in the queue manager's directory and "/".
// ---------------------------------------------------------------------------
inline constexpr u32 alnFLAG_PRIMARY = 0;
inline constexpr u32 alnFLAG_SECONDARY = 1;
inline constexpr u32 alnFLAG_THIRD = 2;  // no key sets it
inline constexpr u32 alnFLAG_FILE_PAGES = 3;
inline constexpr u32 alnFLAG_LOG_TYPE = 4;
inline constexpr u32 alnFLAG_BUFFER_PAGES = 5;
inline constexpr u32 alnFLAG_PATH = 6;
inline constexpr u32 alnFLAG_WRITE_INTEGRITY = 7;
inline constexpr u32 alnFLAGS = 8;

inline constexpr u32 alnPATH_LEN = 4096;            // path fields and buffers
inline constexpr u32 alnLOG_DEFAULT_PATH_MAX = 4045;  // LogDefaultPath characters
inline constexpr u32 alnLOG_PATH_MAX = 4094;          // LogPath characters

struct LogStanzaValuesBlock {
  u32 DefaultsPresent[alnFLAGS];
  HCFG Defaults;
  u32 LogPresent[alnFLAGS];
  HCFG Log;
  char LogDefaultPath[alnPATH_LEN];
  char LogPath[alnPATH_LEN];
};
static_assert(sizeof(LogStanzaValuesBlock) == 8320);
static_assert(offsetof(LogStanzaValuesBlock, Log) == 96);
static_assert(offsetof(LogStanzaValuesBlock, LogDefaultPath) == 128);
static_assert(offsetof(LogStanzaValuesBlock, LogPath) == 4224);

// Which half of the values OverrideWithIniParms applies.
inline constexpr u32 alnLOG_DEFAULTS = 0;
inline constexpr u32 alnLOG = 1;

// Stanza readers: browse result 8 (go on) or 9 (a wrong call or no room for
// the values), with the result code left in the context.
XCS_API u32 alnLogDefaultsStanzaReadCB(void* ctx, StanzaLine* first, StanzaLine* header,
                                       StanzaLine* last);
XCS_API u32 alnLogStanzaReadCB(void* ctx, StanzaLine* first, StanzaLine* header,
                               StanzaLine* last);
// The creation command's log options: the whole image and the eight flags
// become the Log values when at least one flag is set.
XCS_API xcsRC alnVoilaCommandLine(const HCFG* values, const char* path, const u32* flags);
// The Log stanza of a new qm.ini, and a LogDefaults stanza of the stored
// LogDefaults values, as chains of private lines (freed with
// alnwFreeStanzaLines or zutwFreeStanzaLines).
XCS_API xcsRC alnLogBuildLineList(IniCallbackContext* ctx, StanzaLine** first);
XCS_API xcsRC alnLogDefaultsBuildLineList(IniCallbackContext* ctx, StanzaLine** first);
// Applies the stored values of one half (alnLOG_DEFAULTS or alnLOG) to a
// configuration and a path buffer of alnPATH_LEN bytes; always 0.
XCS_API xcsRC OverrideWithIniParms(char* path, HCFG* config, u32 which);
XCS_API xcsRC alnwAllocateStanzaLine(StanzaLine** line, u32 type, const char* key,
                                     const char* value);
XCS_API xcsRC alnwFreeStanzaLines(StanzaLine* first);
