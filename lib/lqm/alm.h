// The log manager: its global block "ALMG" in the data layer's set, each
// attached thread's "ALML", and the start-up of the logger for a queue
// manager's data layer (ktlals.cpp).
//
// ALMG and the ALML cells are in shared memory and hold handles only.  What
// a thread needs that is an address of its own process (its logger handle,
// where this process sees ALMG) is in its private ALML block, which the
// thread's ATAB names.
//
// Lock: the ALMG's own mutex guards its flags and counters; it is taken
// alone.
#pragma once

#include <cstddef>

#include "api.h"
#include "hlg.h"
#include "xcs.h"
#include "zsl.h"

// ALMG flag bits.
inline constexpr u32 almgCHECKPOINT_REQUESTED = 0x01;
inline constexpr u32 almgCHECKPOINT_STOPPING = 0x02;  // the checkpoint program is told to stop
inline constexpr u32 almgLOGGER_STARTED = 0x40;
inline constexpr u32 almgLOG_FULL = 0x80;

// The global block (448 bytes, allocated with its own mutex).
//     0 "ALMG"             4 Version 1            8 Flags (almg*)
//    12 RecordCount       16 RecordLimit         20 RecordMinimum
//    24 ByteCount         28 ByteLimit           32 Mutex (the block's)
//    76 FurtherMutex     120 FurtherBlock       156 CheckpointMutex
//   200 CheckpointBlock  236 LogInfoMutex       280 LogInfoBlock
//   316 RestartReported  324 HighestMediaLsn    332 CheckpointEvent
//   376 ThreadCells      412 SpaceCells
struct ALMG {
  char EyeCatcher[4];
  u32 Version;
  u32 Flags;
  u32 RecordCount;   // counted records since the last checkpoint
  u32 RecordLimit;   // CheckPointLogRecdMax
  u32 RecordMinimum; // CheckPointLogRecdMin
  u32 ByteCount;     // bytes since the last checkpoint request
  u32 ByteLimit;
  HMTX Mutex;        // guards Flags and the counters
  HMTX FurtherMutex;
  HSHMEMB FurtherBlock;
  HMTX CheckpointMutex;  // the checkpoint program's
  HSHMEMB CheckpointBlock;
  HMTX LogInfoMutex;     // guards the two LSNs below
  HSHMEMB LogInfoBlock;
  LSN RestartReported;   // restart LSN as last reported
  LSN HighestMediaLsn;   // highest media-recovery LSN
  HEV CheckpointEvent;
  HQCB ThreadCells;      // ALMLCell cells
  HQCB SpaceCells;       // log-space handles
};
static_assert(sizeof(ALMG) == 448);
static_assert(offsetof(ALMG, Mutex) == 32 && offsetof(ALMG, FurtherMutex) == 76 &&
              offsetof(ALMG, CheckpointMutex) == 156 && offsetof(ALMG, LogInfoMutex) == 236 &&
              offsetof(ALMG, RestartReported) == 316 && offsetof(ALMG, CheckpointEvent) == 332 &&
              offsetof(ALMG, ThreadCells) == 376 && offsetof(ALMG, SpaceCells) == 412);

inline constexpr u32 almgSIZE = sizeof(ALMG);
inline constexpr u32 almCELLS_PER_EXTENT = 512;
inline constexpr u32 almSPACE_CELL_SIZE = 8;

// A thread's cell (shared): "ALML", version 1, the cell's own handle, flags.
inline constexpr u32 almlCHECKPOINT_THREAD = 0x01;  // the checkpoint program's thread
inline constexpr u32 almlLOGGER_OPEN = 0x02;        // the thread's logger handle is open
struct ALMLCell {
  char EyeCatcher[4];
  u32 Version;
  HQC Self;
  u32 Flags;  // alml*
};
static_assert(sizeof(ALMLCell) == 56 && offsetof(ALMLCell, Flags) == 52);

// A thread's attachment as its own process sees it (private memory).
struct ALML {
  ALMLCell* Cell;
  ALMG* Global;                // where this process sees ALMG
  LoggerLocalAnchor* Logger;   // open while Cell->Flags has almlLOGGER_OPEN
};

// Starts the log manager for the data layer: ALMG, the tuning values, and
// (unless a new queue manager is being configured) the logger on the
// queue manager's log, with the end of the log recovered first when the
// queue manager is being deleted after a crash.
XCS_API xcsRC alsInitGlobal(KernelCallerContext* context);
// Stops the logger and frees what alsInitGlobal made.
XCS_API xcsRC alsTermGlobal(KernelCallerContext* context);
// Attaches the calling thread: its cell, and a logger handle while the
// logger runs.
XCS_API xcsRC alsInitThread(KernelCallerContext* context, ALMG* global, ALML** thread);
XCS_API xcsRC alsTermThread(KernelCallerContext* context, ALML* thread);
// Reads the log from its restart point to its end, so that the logger
// finds the end of a log that was not stopped cleanly.
XCS_API xcsRC alsCrashRecoverLogger(KernelCallerContext* context, ALMG* global);
// The log values of the LogDefaults (which 0) or Log (which 1) stanza that
// a start takes: file counts, buffer pages, write integrity and the path.
XCS_API xcsRC GetIniParmsForLogStartup(char* path, HCFG* config, u32 which);

// The process's address of ALMG; null while the log manager is not started
// in this process.
XCS_DATA ALMG* alipGData;
