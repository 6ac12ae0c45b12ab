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
#include <cstring>

#include "almrt.h"
#include "aln.h"
#include "aoc.h"
#include "api.h"
#include "hlg.h"
#include "xcs.h"
#include "xtranid.h"
#include "zsl.h"

// ALMG flag bits.
inline constexpr u32 almgCHECKPOINT_REQUESTED = 0x01;
inline constexpr u32 almgCHECKPOINT_STOPPING = 0x02;  // the checkpoint program is told to stop
inline constexpr u32 almgCHECKPOINT_STARTING = 0x04;  // a program started, not holding its mutex yet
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

// A log-space handle "ALSH" (a cell of ALMG's SpaceCells, passed around by
// its HQC): the log space its holder has reserved and not yet used or
// released.  Owned by one unit of work and not locked.
//   0 "ALSH"   4 Bytes
struct ALSH {
  char EyeCatcher[4];
  u32 Bytes;
};
static_assert(sizeof(ALSH) == almSPACE_CELL_SIZE);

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

// ---------------------------------------------------------------------------
// Log records and the write path (ktlalmw.cpp).
// ---------------------------------------------------------------------------

// Owners of log records (almOWNER_..., almrt.h); the redo pass dispatches
// on owner & 0xf00.

// The header of every log record (192 bytes), built by the writer and
// followed by the record's body.  A record is at most almMAX_RECORD bytes
// with its header, so every reader can use one buffer of that size.
//     0 "ALRH"       4 Version 1      8 Length (header + body; set by almLogIt)
//    12 Owner       16 Type (owner + a small number)
//    20 Tranid (XTranid, atm.h)      168 Object (QID, or the session's
//   none)  176 RecordLsn (written as zeros; a reader stores the LSN it read
//   the record at)                   184 PreviousLsn (the unit of work's
//   previous record: the chain rollback follows)
struct ALRH {
  char EyeCatcher[4];
  u32 Version;
  u32 Length;
  u32 Owner;  // almOWNER_*
  u32 Type;
  XTranid Tranid;
  QID Object;
  LSN RecordLsn;
  LSN PreviousLsn;
};
static_assert(sizeof(ALRH) == 192);
static_assert(offsetof(ALRH, Length) == 8 && offsetof(ALRH, Tranid) == 20 &&
              offsetof(ALRH, Object) == 168 && offsetof(ALRH, RecordLsn) == 176 &&
              offsetof(ALRH, PreviousLsn) == 184);

inline constexpr u32 almMAX_RECORD = 16000;
inline constexpr u32 almMAX_PARTS = 8;
// What the logger adds to every record; all space accounting counts it.
inline constexpr u32 almLOGGER_OVERHEAD = 20;

// A header for a record outside any unit of work: the session's identity,
// no object and no previous record, as the session anchor holds them.
inline void almSessionHeader(ALRH* header, u32 owner, u32 type) {
  const ASAB& s = labpSessionAnchor->DataLayerArea;
  memcpy(header->EyeCatcher, "ALRH", 4);
  header->Version = 1;
  header->Length = sizeof(ALRH);
  header->Owner = owner;
  header->Type = type;
  memcpy(&header->Tranid, s.NoTranIdentity, sizeof header->Tranid);
  memcpy(&header->Object, s.NoObjectQid, sizeof header->Object);
  memset(&header->RecordLsn, 0, sizeof header->RecordLsn);
  memcpy(&header->PreviousLsn, s.NoTranLSN, sizeof header->PreviousLsn);
}

// Flags of almLogIt.
inline constexpr u32 almLOG_FORCE = 0x01;        // return once the record is on disk
inline constexpr u32 almLOG_COUNT = 0x02;        // one operation toward the checkpoint's limit
inline constexpr u32 almLOG_CHARGE = 0x04;       // the record's space comes from the handle
inline constexpr u32 almLOG_RELEASE = 0x08;      // afterwards release what the handle holds
inline constexpr u32 almLOG_PRIVILEGED = 0x10;   // may use the logger's margin
inline constexpr u32 almLOG_START_UOW = 0x20;    // first record of a unit of work
inline constexpr u32 almLOG_COMMIT = 0x40;       // with almLOG_FORCE: group commit allowed

// Writes one record: header (its length and record LSN are set here) and
// up to almMAX_PARTS body parts; a single part whose address is null lies
// directly behind the header.  With a space handle the record's space is
// charged to it (almLOG_CHARGE) and reserve bytes are reserved into it
// for later records.  A failed call leaves the handle holding what it
// held before.  Asks for a checkpoint when the bytes or the counted
// records since the last one pass their limits.
XCS_API xcsRC almLogIt(KernelCallerContext* context, ALRH* record, u32 flags, u32 parts,
                       const void* const* addresses, const u32* lengths, u32 reserve, HQC space,
                       LSN* lsn);
// A new, empty log-space handle.
XCS_API xcsRC almAllocateSpaceHdl(KernelCallerContext* context, HQC* space);
// Releases what the handle holds and, when that worked, frees it.
XCS_API xcsRC almReleaseSpaceHdl(KernelCallerContext* context, HQC space);
// Reserves log space into the handle; flags: only almLOG_PRIVILEGED is
// read.  A full log answers krcE_RESOURCE_PROBLEM.
XCS_API xcsRC almReserveSpace(KernelCallerContext* context, HQC space, u32 bytes, u32 flags);
// Gives reserved space back to the logger: bytes, or all with 0xFFFFFFFF.
XCS_API xcsRC almReleaseSpace(KernelCallerContext* context, HQC space, u32 bytes);
// Bulk work without one record per operation: count units, scaled by the
// record limit, toward the checkpoint's operations limit.
XCS_API xcsRC almAdjustCheckPoint(KernelCallerContext* context, u32 count);
// The first LSN of the oldest active unit of work, below which the logger
// may free nothing.
XCS_API xcsRC almSetOldestTranLSN(KernelCallerContext* context, LSN lsn);
// Called by a thread that holds no lock before it takes a queue's entry
// lock: while the log is getting full and a checkpoint is asked for or
// under way, waits until that checkpoint has moved the restart point, the
// log is no longer getting full or the request has gone (at most
// almROOM_WAIT_MS, and not again while a restart point it waited for in
// vain stands).  A writer that found the log full sleeps with its
// entry lock held, and the checkpoint that would free the log needs that
// lock: waiting here, before the lock, lets it through.  The checkpoint
// program's own thread never waits.
inline constexpr u32 almROOM_WAIT_MS = 5000;
xcsRC almAwaitLogRoom(KernelCallerContext* context);

// ---------------------------------------------------------------------------
// The log manager's own records (ktlalmc.cpp).
// ---------------------------------------------------------------------------

// almTYPE_BEGIN_CHECKPOINT 1025, almTYPE_END_CHECKPOINT 1026,
// almTYPE_STARTUP 1027, almTYPE_SHUTDOWN 1028 (almrt.h).

// The body of the shutdown record 1028 (28 bytes).
//   0 u32 1   4 Date "YYYYMMDD"   12 Time "HHMMSShh" (UTC)   20 u32 0
//   24 Kind (the argument of almShutdown)
struct ALMShutdownBody {
  u32 Version;
  char Date[8];
  char Time[8];
  u32 Zero;
  u32 Kind;
};
static_assert(sizeof(ALMShutdownBody) == 28 && offsetof(ALMShutdownBody, Kind) == 24);

// Writes the shutdown record of the given kind, forced, with the current
// date and time: almLogIt's result, or the clock's failure unchanged.
xcsRC almWriteShutdownRecord(KernelCallerContext* context, u32 kind, LSN* lsn);

// ---------------------------------------------------------------------------
// The checkpoint program's side (ktlalsc.cpp).
// ---------------------------------------------------------------------------

inline constexpr char almCHECKPOINT_FILE[] = "ktlalchk.fil";

// Asks the checkpoint program for a checkpoint unless one is requested
// already: the byte count starts again and the checkpoint event is posted.
// The caller holds ALMG's mutex.
XCS_API xcsRC alsInvokeCheckPoint(KernelCallerContext* context);
// Removes the queue manager's checkpoint file; a missing file is success.
XCS_API xcsRC alsDeleteCheckPoint(KernelCallerContext* context);

// The oldest LSN that media recovery of any object needs (null when none
// does); owned by media recovery (ktlaom.cpp).
XCS_API xcsRC aomQueryOldestMediaLSN(KernelCallerContext* context, LSN* lsn);

// ---------------------------------------------------------------------------
// Lifecycle and log administration (ktlalmad.cpp): the data layer's calls
// at queue manager creation, start, end and deletion, and each thread's
// attachment.
//
// A thread's attachment (its ALML) is found from its context's ATAB, whose
// log-manager word says only whether the thread is attached; the ALML
// itself is in a table of this process, guarded by a lock of its own that
// is taken alone.
// ---------------------------------------------------------------------------

// Starts the log manager (alsInitGlobal); arcE_ALREADY_STARTED when ALMG
// exists already.
XCS_API xcsRC almStartup(KernelCallerContext* context);
// Writes the forced shutdown record (type 1028) when the logger runs and
// restart has completed, then ends the log manager (alsTermGlobal).
XCS_API xcsRC almShutdown(KernelCallerContext* context, u32 kind);
// Attaches the calling thread; an attached thread is left as it is.
XCS_API xcsRC almInitialise(KernelCallerContext* context);
XCS_API xcsRC almTerminate(KernelCallerContext* context);
// Creates and starts the log of a new queue manager, which the calling
// thread is left attached to; a failed creation leaves no log and removes
// a directory it made.
XCS_API xcsRC almCreateLog(KernelCallerContext* context);
// Stops the logger when it runs and deletes the log, its directory and the
// checkpoint file of a queue manager being deleted.
XCS_API xcsRC almDeleteLog(KernelCallerContext* context);
// The stored values of LogDefaults (which 0) or Log (which 1) that a new
// log takes: file counts and size, log type, buffer pages, write integrity
// and the path.  lrcE_S_LOG_LOCATION_INVALID for a LogDefaults path that
// leaves no room for the directory (almLOG_DEFAULT_PATH_ROOM).
XCS_API xcsRC GetIniParmsForLogCreation(char* path, HCFG* config, u32 which);
// The same for the path alone; always 0.
XCS_API xcsRC GetIniParmsForLogDeletion(char* path, u32 which);
// Reports the oldest log files that restart and media recovery need, as
// messages KTL7467 and KTL7468 and into text (at least almLOG_INFO_TEXT_LEN
// bytes): queue manager name, NUL, restart file, NUL, NUL, queue manager
// name, NUL, media file, NUL, NUL.  unused is not read.
XCS_API xcsRC almReportLogInfo(KernelCallerContext* context, char* text, u32 unused,
                               u32* firstMessage, u32* secondMessage, u32* length);

inline constexpr u32 almLOG_DEFAULT_PATH_ROOM = 234;  // path + directory + 1, at most
inline constexpr u32 almLOG_INFO_TEXT_LEN = 128;
inline constexpr u32 almMSG_RESTART_FILE = 29799;  // KTL7467
inline constexpr u32 almMSG_MEDIA_FILE = 29800;    // KTL7468

// The calling thread's attachment; null while it is not attached (or was
// attached to a log manager that has ended since).  Exported for the
// kernel's tests, which look at a thread's logger handle and flags.
XCS_API ALML* almThread(const KernelCallerContext* context);

// Restart: the redo pass from the LSN (the null LSN from the checkpoint's
// restart point); the end of start-up, which starts checkpoints; and the
// stop of the checkpoint program.
XCS_API xcsRC almPerformReDoPass(KernelCallerContext* context, LSN from);
XCS_API xcsRC almCompleteStartup(KernelCallerContext* context);
XCS_API xcsRC almStopCheckPoint(KernelCallerContext* context);

// ---------------------------------------------------------------------------
// Checkpoints (ktlalmk.cpp, ktlalsc.cpp, ktlalsk.cpp): the records of one
// checkpoint, the checkpoint file and the checkpoint program's loop.
// ---------------------------------------------------------------------------

// The body of the start-up marker 1027 (24 bytes).
//   0 u32 1   4 Date "YYYYMMDD"   12 Time "HHMMSShh" (UTC)   20 u32 0
struct ALMStartupBody {
  u32 Version;
  char Date[8];
  char Time[8];
  u32 Zero;
};
static_assert(sizeof(ALMStartupBody) == 24 && offsetof(ALMStartupBody, Zero) == 20);

// The body of the end-checkpoint record 1026 (24 bytes), which the
// checkpoint file keeps unchanged.
//   0 Begin (the LSN of its 1025)   8 Oldest (of the table checkpoint)
//  16 Media (the oldest LSN media recovery needs; zero on a circular log)
struct ALMCheckpointBody {
  LSN Begin;
  LSN Oldest;
  LSN Media;
};
static_assert(sizeof(ALMCheckpointBody) == 24 && offsetof(ALMCheckpointBody, Media) == 16);

// The checkpoint file's one record (56 bytes at offset 0).
//   0 Current slot (1 or 2; 0 in a new file)   4 Version 1
//   8 Slot 1 (24)   32 Slot 2 (24)
struct ALMCheckpointFile {
  u32 Current;
  u32 Version;
  ALMCheckpointBody Slot[2];
};
static_assert(sizeof(ALMCheckpointFile) == 56 && offsetof(ALMCheckpointFile, Slot) == 8);

// Writes the start-up marker 1027 with the current date and time.
xcsRC almWriteStartupRecord(KernelCallerContext* context, LSN* lsn);

// The first half of a checkpoint: 1027 while the queue manager starts,
// then 1025 and the table checkpoint; begin := the LSN of 1025, oldest :=
// what the table checkpoint found.
XCS_API xcsRC almBeginCheckPoint(KernelCallerContext* context, LSN* begin, LSN* oldest);
// The second half: the forced 1026, the checkpoint file, the restart
// point and, on a linear log, the oldest extents that restart and media
// recovery need (KTL7467, KTL7468).
XCS_API xcsRC almEndCheckPoint(KernelCallerContext* context, LSN begin, LSN oldest);

// Starts the checkpoint program in helper slot 0.
XCS_API xcsRC alsInstallCheckPoint(KernelCallerContext* context);
// The checkpoint program's work: attached to the kernel, it takes a
// checkpoint whenever one is asked for or its wait times out with enough
// records written, until almStopCheckPoint tells it to end.
XCS_API xcsRC alsCheckPointLoop(KernelCallerContext* context);
// Stores an end-checkpoint body in the checkpoint file: the free slot is
// written first, then the 4-byte slot switch.
XCS_API xcsRC alsRecordCheckPoint(KernelCallerContext* context, const ALMCheckpointBody* record);
// The current slot's body; arcE_OBJECT_MISSING without a file,
// arcW_NO_CHECKPT_DATA for a short file or one whose slot word is not 1
// or 2.
XCS_API xcsRC alsReadCheckPoint(KernelCallerContext* context, ALMCheckpointBody* record);

// Records every object's media-recovery LSN in the log and returns the
// oldest; owned by media recovery (ktlaom.cpp).
XCS_API xcsRC aomRecordMediaLSNs(KernelCallerContext* context, LSN* oldest);

// ---------------------------------------------------------------------------
// Reading the log back (ktlalmr.cpp): the redo pass, the rebuild of an
// object from the open scan, the media-recovery scan and single records.
// ---------------------------------------------------------------------------

// almRebuildObject flags.
inline constexpr u32 almREBUILD_ALL = 0x01;  // every object, not only the one named

// Replays the records of one object (or of all, almREBUILD_ALL) from the
// thread's open scan to the LSN the next record would get; the type and
// the LSN are not read.  A log holding no record of the object is success.
XCS_API xcsRC almRebuildObject(KernelCallerContext* context, QID object, u32 type, LSN lsn,
                               u32 flags);
// Opens the thread's scan for media recovery at start (the null LSN: the
// restart point); arcE_LOG_RECD_NOT_FOUND on a circular log.
XCS_API xcsRC almVerifyLog(KernelCallerContext* context, LSN start);
// Closes the thread's scan; no scan open is success.
XCS_API xcsRC almReleaseLog(KernelCallerContext* context);
// Reads the one record at lsn into buffer and stores lsn in its header.
XCS_API xcsRC almRetrieveLog(KernelCallerContext* context, LSN lsn, void* buffer, u16 length);

