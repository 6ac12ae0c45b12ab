// The logger's entry points for the log manager: create, delete, start and
// stop a queue manager's recovery log, attach and detach its users, and the
// look-ups that need a started log; the log I/O program's loop and the
// process's view of the logger's anchor for the programs beside the queue
// manager.
//
// The space, restart-point and record-writing entries are in vklpcb.h.
//
// The two instance strings of every entry point are the queue manager's
// subpool strings from its session anchor: the directory name (the
// subpool's name) and the prefix (its data).  Log paths end in "/" (one is
// added when it is missing).  Every operation returns 0 or a code of the
// hrc family (hlgint.h); xecSTOP and xecSTOP_ALL pass through unchanged.
#pragma once

#include <cstddef>

#include "vklp.h"

// ---------------------------------------------------------------------------
// HCFG, the logger's configuration block (32 bytes; "Log Config" in its
// first-failure records).  The log manager builds it (aln.h) and hands it
// to hlgCreateLog and hlgStartLog.
//
//    0 EyeCatcher "HCFG"    4 PrimaryFiles        6 SecondaryFiles
//    8 ThirdFiles          10 FilePages          12 BufferPages
//   14 ExtentUsagePercent  16 UsableSpacePercent 18 GroupCommitWaiters
//   20 DiscountedUsers     22 GroupCommitRounds  24 ShortTimeout
//   26 LongTimeout         28 LogType            30 WriteIntegrity
//
// The fields from ExtentUsagePercent on are the logger's; the six from
// UsableSpacePercent to LongTimeout come from the TuningParameters values
// at every start.  Bit hlgLOGTYPE_KEEPS_FILES of LogType marks a log that
// keeps its old files (linear), on which media recovery is possible.
// ---------------------------------------------------------------------------
struct HCFG {
  char EyeCatcher[4];
  u16 PrimaryFiles;        // LogPrimaryFiles
  u16 SecondaryFiles;      // LogSecondaryFiles
  u16 ThirdFiles;          // set by no key, read by nobody
  u16 FilePages;           // LogFilePages, 4096-byte pages per log file
  u16 BufferPages;         // LogBufferPages
  u16 ExtentUsagePercent;  // default only
  u16 UsableSpacePercent;  // LogThresholdPercentage
  u16 GroupCommitWaiters;  // GroupCommitThreshold
  u16 DiscountedUsers;     // GroupCommitAdjust
  u16 GroupCommitRounds;   // GroupCommitRetries
  u16 ShortTimeout;        // GroupCommitIOTimeout, milliseconds
  u16 LongTimeout;         // GroupCommitUnderTimeout, milliseconds
  u16 LogType;             // hlgLOGTYPE_*
  u16 WriteIntegrity;      // hlgWRITE_*
};
static_assert(sizeof(HCFG) == 32);
static_assert(offsetof(HCFG, FilePages) == 10);
static_assert(offsetof(HCFG, LogType) == 28);
static_assert(offsetof(HCFG, WriteIntegrity) == 30);

inline constexpr u16 hlgLOGTYPE_CIRCULAR = 0;
inline constexpr u16 hlgLOGTYPE_LINEAR = 2;
inline constexpr u16 hlgLOGTYPE_ARCHIVED = 6;
inline constexpr u16 hlgLOGTYPE_KEEPS_FILES = 0x02;
inline constexpr u16 hlgWRITE_DOUBLE = 0;
inline constexpr u16 hlgWRITE_SINGLE = 1;
inline constexpr u16 hlgWRITE_TRIPLE = 2;

struct LoggerGlobalAnchor;
// One attachment of a logger user, in the user's private memory (vklpcb.h).
struct LoggerLocalAnchor;

// Makes the control file and the primary extents of a new log; leaves
// nothing in shared memory.  hrcE_ALREADY_STARTED while the log runs,
// hrcE_LOCATION_INVALID (message KTL6710) for a path that does not exist,
// cannot be written or is too long, hrcE_DISK_FULL (KTL6708),
// hrcE_BAD_PARAMETER for a log type other than circular or linear.
XCS_API u32 hlgCreateLog(const char* instanceName, const char* instanceData, const char* logPath,
                         HCFG* config);
// Removes every file of a log, also of one without a control file.
// hrcE_LOG_DAMAGED when the log's files cannot be removed, or when the
// path is too long to be the path of a log (then nothing is removed).
XCS_API u32 hlgDeleteLog(const char* instanceName, const char* instanceData, const char* logPath);
// Starts the logger with the log I/O program (and the log archive program
// of a linear or archived log) from binDirectory, which must be absolute.
// 0 after a clean stop, hrcI_CRASH_REC_REQUIRED after a crash; then config
// holds the log's own counts, extent pages, buffer pages and log type.
XCS_API u32 hlgStartLog(const char* instanceName, const char* instanceData, const char* logPath,
                        const char* binDirectory, HCFG* config);
// Stops the logger and its programs and destroys its shared memory.
XCS_API u32 hlgStopLog(const char* instanceName, const char* instanceData);
// Attaches one user.  hrcE_NOT_STARTED, or hrcE_CRASH_RECOVERY while crash
// recovery is pending and a user (the recovering one) is attached already.
XCS_API u32 hlgInitialise(const char* instanceName, const char* instanceData,
                          LoggerLocalAnchor** local);
// Detaches a user and frees its anchor; an anchor not in use is refused
// (hrcE_UNEXPECTED_ERROR) and left alone.
XCS_API u32 hlgTerminate(LoggerLocalAnchor* local);

// -1, 0 or 1 as the extent slot of a is below, the same as or above that
// of b (extent size from the control file).
XCS_API int hlgCompareExtentLSNs(LoggerLocalAnchor* local, const LSN* a, const LSN* b);
// The name "S0000000.LOG" of the extent that holds lsn (13 bytes with the
// NUL).  hrcE_NOT_STARTED, or hrcE_LOG_RECD_NOT_FOUND (name untouched) for
// an LSN beyond the last LSN of the log.
XCS_API u32 hlgLSNToExtentName(LoggerLocalAnchor* local, LSN lsn, char* name);

// Reading the log back: the record that begins at an LSN, and one scan at
// a time in the queue manager, record by record, from a record's LSN.  The
// data come without the logger's header.  hrcW_LOG_RECD_TRUNCATED: the
// buffer held only the first length bytes; hrcE_LOG_RECD_NOT_FOUND: no
// record begins there (or it is the end of the log, or beyond it);
// hrcE_LOG_DAMAGED.  The scan ends with hrcI_END_OF_LOG; the one scan
// that follows a crash restart makes the log writable again when it gets
// there.
XCS_API u32 hlgReadLogRecord(LoggerLocalAnchor* local, void* buffer, u16 length, u32 reserved,
                             LSN lsn);
// reserved must be 0.  hrcE_SCAN_ALREADY_ACTIVE while any user has a scan.
XCS_API u32 hlgScanLogBegin(LoggerLocalAnchor* local, LSN start, u32 reserved);
// flags: hlgSCAN_STEP_PAST.
inline constexpr u32 hlgSCAN_STEP_PAST = 0x1;  // step past a record that did not fit the buffer
XCS_API u32 hlgScanLogRecord(LoggerLocalAnchor* local, void* buffer, u16 length, u32 flags,
                             LSN* recordLsn);
XCS_API u32 hlgScanLogEnd(LoggerLocalAnchor* local);

// The log I/O program's loop (the whole work of ktlhasmx, which has
// connected to the logger's set and set vklz_krcbp before the call).
XCS_API u32 vklpgasn(void);
// The log archive program's loop (the whole work of ktlharmx, likewise):
// formats extents for a linear log or runs the archive step for an
// archived log until a stop message.
XCS_API u32 vklpgart(void);
// The logger's anchor as mapped in this process; set before any other
// logger call of the process.
XCS_DATA LoggerGlobalAnchor* vklz_krcbp;
