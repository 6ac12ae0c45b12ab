// The logger's control block and its files: the control file record
// (HLFH), the extent header (LogExtentHeader), the file and extent handle
// blocks, the log creation block (LCFS), the logger's shared anchor and the
// control block VKLPDBCB, with the operations on the control file, on
// extent files and on the extents of a running log.
//
// Everything here lives in the shared set "HMEMSET" or on disk, so it holds
// fixed-width fields and shared-memory handles, never addresses.  The file
// formats, with a worked example, are in doc/log_files.md.  Units:
// ktlvklc.cpp (control file), ktlvklx.cpp (extent files: formatting and
// removal), ktlvkle.cpp (extents of a running log), ktlhlg.cpp (handles and
// first-failure records), ktlhli.cpp (anchors and lifecycle), ktlvklt.cpp
// (starting the auxiliary log programs), ktlvklq.cpp (requests to the log
// I/O program).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "hlg.h"
#include "hlgrank.h"
#include "hos.h"
#include "vklo.h"
#include "vklp.h"
#include "xcslockguard.h"

// ---------------------------------------------------------------------------
// The control file "ktlhlctl.lfh".
// ---------------------------------------------------------------------------

inline constexpr char vklpCONTROL_FILE[] = "ktlhlctl.lfh";
inline constexpr char vklpCREATION_MARKER[] = "ktlhlcrt.sem";
inline constexpr char vklpACTIVE_DIRECTORY[] = "active";
inline constexpr u32 vklpMAX_EXTENTS = 64;
inline constexpr u32 vklpSLOT_SIZE = 4096;
inline constexpr u32 vklpNONE = 0xFFFFFFFF;

// Control file flags.
inline constexpr u32 vklpLFH_WRITE_FIRST = 0x1;    // write the file before the next page write
inline constexpr u32 vklpLFH_LINEAR = 0x10;
inline constexpr u32 vklpLFH_ARCHIVED = 0x20;
inline constexpr u32 vklpLFH_EXIT_FAILED = 0x1000;  // no more archive requests
inline constexpr u32 vklpLFH_CREATING = 0x8000;    // only while the file is being made

// The control file record, version 3 (364 bytes, little-endian), kept in
// slot 0 (offset 0) and slot 1 (offset 4096) of the file.  A copy is good
// when Sequence == SequenceCopy and Eyecatcher reads "HLFH".
//   offset   0 u16   Sequence          +1 at every write
//            2 u16   Version           3
//            4 char4 Eyecatcher        "HLFH"
//            8 u16   Primary, 10 u16 Secondary
//           12 u32   ExtentPages       data pages per extent
//           16 LSN   Base              first LSN of the oldest listed extent
//           24 LSN   Next              where the next record begins
//           32 LSN   OldestTransaction NullLSN when none
//           40 LSN   Restart           last checkpoint's restart point
//           48 LSN   Head              lowest LSN still needed
//           56 LSN   Last              last byte of the last record
//           64 u32   Flags             vklpLFH_*
//           68 u32   OldestExtent      number of the first listed extent
//           72 u32   NewestIdentity    identity of the newest extent
//           76 u32   LogIdentity       creation time of the log
//           80 u32   ArchiveFirst, 84 u32 ArchiveLast   -1 = none
//           88 u32   ContinueNumber    number to go on with when the list is empty
//           92 u32   ExtentCount       at most 64
//           96 u32[64] Extents         oldest first
//          352 u32   HeadPredecessor   predecessor identity of the head's extent
//          356 u32   HeadMoveThreshold bytes the head may move before a rewrite
//          360 u16   SequenceCopy
//          362 u8[2] zero
struct HLFH {
  u16 Sequence;
  u16 Version;
  char Eyecatcher[4];
  u16 Primary;
  u16 Secondary;
  u32 ExtentPages;
  LSN Base;
  LSN Next;
  LSN OldestTransaction;
  LSN Restart;
  LSN Head;
  LSN Last;
  u32 Flags;
  u32 OldestExtent;
  u32 NewestIdentity;
  u32 LogIdentity;
  u32 ArchiveFirst;
  u32 ArchiveLast;
  u32 ContinueNumber;
  u32 ExtentCount;
  u32 Extents[vklpMAX_EXTENTS];
  u32 HeadPredecessor;
  u32 HeadMoveThreshold;
  u16 SequenceCopy;
  u8 Zero[2];
};
static_assert(sizeof(HLFH) == 364);
static_assert(offsetof(HLFH, Base) == 16 && offsetof(HLFH, Flags) == 64 &&
              offsetof(HLFH, ArchiveFirst) == 80 && offsetof(HLFH, Extents) == 96 &&
              offsetof(HLFH, HeadPredecessor) == 352 && offsetof(HLFH, SequenceCopy) == 360);

// The version-2 record (3484 bytes), only read and migrated; its fields by
// offset (ktlvklc.cpp reads them one by one).
inline constexpr u32 vklpLFH_V2_SIZE = 3484;

// ---------------------------------------------------------------------------
// Extent files "S0000000.LOG".
// ---------------------------------------------------------------------------

inline constexpr u16 vklpXHDR_FORMATTED = 0x1;
inline constexpr u16 vklpXHDR_ARCHIVED = 0x4;
inline constexpr u16 vklpXHDR_RETRIEVED = 0x10;

// The extent header (68 bytes, little-endian), in slot 0 (offset 0) and
// slot 1 (offset 4096) of the file; pages follow from offset 8192.  A copy
// is good when Sequence == SequenceCopy.
//   offset   0 u16    Sequence        +1 at every header write
//            2 u16    Version         2
//            4 u16    Flags           vklpXHDR_*
//            6 char6  Eyecatcher      "KTLLOG"
//           12 u32    Number          extent number
//           16 u32    Pages
//           20 u32    PagesFormatted  pages written in the file
//           24 u32    PreviousIdentity identity of the extent before (0: none)
//           28 u32    LogIdentity     the control file's
//           32 u32    Identity        creation time of this extent
//           36 LSN    FirstLsn        LSN of byte 0 of page 0
//           44 u8[20] zero
//           64 u16    SequenceCopy
//           66 u8[2]  zero
struct LogExtentHeader {
  u16 Sequence;
  u16 Version;
  u16 Flags;
  char Eyecatcher[6];
  u32 Number;
  u32 Pages;
  u32 PagesFormatted;
  u32 PreviousIdentity;
  u32 LogIdentity;
  u32 Identity;
  LSN FirstLsn;
  u8 Zero[20];
  u16 SequenceCopy;
  u8 Zero2[2];
};
static_assert(sizeof(LogExtentHeader) == 68);
static_assert(offsetof(LogExtentHeader, Number) == 12 && offsetof(LogExtentHeader, FirstLsn) == 36 &&
              offsetof(LogExtentHeader, SequenceCopy) == 64);

// A file with two header slots: the control file or an extent (16 bytes).
//   offset 0 u16 SlotSize 4096; 2 u16 Flags (1 read-only); 4 i32 Descriptor
//   (-1 closed); 8 u16 CurrentSlot; 10 u16 BaseSlot; 12 u16 RecordLength;
//   14 u16 SequenceCopyOffset
struct vklpFileHandle {
  u16 SlotSize;
  u16 Flags;
  i32 Descriptor;
  u16 CurrentSlot;
  u16 BaseSlot;
  u16 RecordLength;
  u16 SequenceCopyOffset;
};
static_assert(sizeof(vklpFileHandle) == 16);
inline constexpr u16 vklpFH_READ_ONLY = 1;

// An open extent (84 bytes of "HMEMSET", behind its own HSHMEMB).
struct vklpExtentHandle {
  vklpFileHandle File;
  LogExtentHeader Header;
};
static_assert(sizeof(vklpExtentHandle) == 84);

// ---------------------------------------------------------------------------
// The log creation block and the logger's shared anchor.
// ---------------------------------------------------------------------------

// Log kinds of the creation block.
inline constexpr u16 vklpKIND_LINEAR = 0x1;
inline constexpr u16 vklpKIND_ARCHIVED = 0x2;

// LCFS (64 bytes).
//   offset 0 u32 Zero; 4 u16 ExtentUsagePercent; 6 u16 Primary;
//   8 u16 Secondary; 10 u16 ExtentPages; 12 u16 Kind (vklpKIND_*);
//   14 u16 Zero; 16 u32 CreationTime; 20 LSN StartLsn (zero from log
//   creation: the base LSN of a new log); 28 u8[28] reserved;
//   56 i32[2] Handles (-1 closed)
struct LCFS {
  u32 Zero0;
  u16 ExtentUsagePercent;
  u16 Primary;
  u16 Secondary;
  u16 ExtentPages;
  u16 Kind;
  u16 Zero1;
  u32 CreationTime;
  LSN StartLsn;
  u8 Reserved[28];
  i32 Handles[2];
};
static_assert(sizeof(LCFS) == 64 && offsetof(LCFS, CreationTime) == 16 &&
              offsetof(LCFS, Handles) == 56);

// The logger's shared anchor (8588 bytes), the caller's part of the first
// block of "HMEMSET".
//   offset    0 HSHMEMB ControlBlock      the VKLPDBCB's block
//            36 WaitPostArea StartHandshake
//            84 char[17] ArchiveQueueName, 101 char[17] FormatQueueName
//           118 u8 AuxiliaryMode
//           120 u32 x6 group commit and user figures
//           144 char[65] InstanceName
//           209 char[4096] BinDirectory
//          4305 char[4103] InstanceData
//          8408 u32 UserCount; 8412 HostMutex AnchorMutex; 8492 u32 State;
//          8496 u8[16] reserved; 8512 LCFS; 8576 u32 x3 usable space
struct LoggerGlobalAnchor {
  HSHMEMB ControlBlock;
  WaitPostArea StartHandshake;
  char ArchiveQueueName[17];
  char FormatQueueName[17];
  u8 AuxiliaryMode;
  u8 Pad0;
  u32 GroupCommitWaiters;
  u32 GroupCommitWaitLimit;
  u32 ShortRequestTimeout;
  u32 LongRequestTimeout;
  u32 ActiveUsers;
  u32 DiscountedUsers;
  char InstanceName[65];
  char BinDirectory[4096];
  char InstanceData[4103];
  u32 UserCount;
  HostMutex AnchorMutex;  // guards UserCount and State; taken alone
  u32 State;
  u8 Reserved[16];
  LCFS Creation;
  u32 UsableSpacePercent;
  u32 UsableBytesPerExtent;
  u32 UsableBytesOfLog;
};
static_assert(sizeof(LoggerGlobalAnchor) == 8588);
static_assert(offsetof(LoggerGlobalAnchor, InstanceName) == 144 &&
              offsetof(LoggerGlobalAnchor, UserCount) == 8408 &&
              offsetof(LoggerGlobalAnchor, Creation) == 8512);

struct VKLPDBCB;

// Global anchor state bits.
inline constexpr u32 vklpSTATE_STARTED = 0x1;
inline constexpr u32 vklpSTATE_CRASH_RECOVERY = 0x2;   // log not writable
inline constexpr u32 vklpSTATE_FIRST_WRITE = 0x4;      // first write after recovery pending
inline constexpr u32 vklpSTATE_SCAN_ACTIVE = 0x8;

// One logger user's attachment (private memory of the user, native sizes).
struct LoggerLocalAnchor {
  u32 State;      // 1 = in use, 2 = its log stopped by another thread
  u32 ScanFlags;  // bit 1: this user has a log scan active
  LSN ScanLsn;    // the scan's next record
  LoggerGlobalAnchor* Global;
  u32 ReservedBytes;  // log space reserved and not yet used or released
  VKLPDBCB* ControlBlock;
  u32 Calls;  // entry points running on this anchor (hliUse)
  i32 SetId;  // the set Global lies in, as this process attached to it
};
inline constexpr u32 hliLOCAL_IN_USE = 1;
inline constexpr u32 hliLOCAL_STOPPED = 2;
inline constexpr u32 vklpSCAN_OPEN = 0x1;  // ScanFlags

// An entry point's use of a user's local anchor for the length of the
// call.  A stop in one thread of a process takes the logger's set away
// from every thread of it, so before it does it marks the anchors of the
// process's other users stopped and waits until their calls in progress
// have ended (ktlhli.cpp); a call that finds its anchor marked is refused
// (stopped(): the entry point returns hrcE_NOT_STARTED) before it touches
// the set.  The call count is raised before the mark is read and the stop
// marks before it reads the count, both sequentially consistent, so one
// of the two always sees the other.  A null anchor is left to the entry
// point's own checks.
class hliUse {
 public:
  explicit hliUse(LoggerLocalAnchor* local) : local_(local) {
    if (local_ == nullptr) return;
    __atomic_add_fetch(&local_->Calls, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&local_->State, __ATOMIC_SEQ_CST) == hliLOCAL_STOPPED) {
      stopped_ = true;
      leave();
    }
  }
  ~hliUse() { leave(); }
  bool stopped() const { return stopped_; }
  hliUse(const hliUse&) = delete;
  hliUse& operator=(const hliUse&) = delete;

 private:
  void leave() {
    if (local_ != nullptr) __atomic_sub_fetch(&local_->Calls, 1, __ATOMIC_SEQ_CST);
    local_ = nullptr;
  }
  LoggerLocalAnchor* local_;
  bool stopped_ = false;
};

// Bin directory of a log that was created or deleted, not started.
inline constexpr char hliNO_BIN_DIRECTORY[] = "NOTINITIALISED";

// ---------------------------------------------------------------------------
// The control block VKLPDBCB (46148 bytes of "HMEMSET", zeroed).
// ---------------------------------------------------------------------------

inline constexpr u32 vklpMAX_BUFFER_PAGES = 512;

// Control block flag word.
inline constexpr u32 vklpCB_RECOVERY_SCAN = 0x1;
inline constexpr u32 vklpCB_SCAN_AT_END = 0x2;    // the recovery scan consumed all up to the end
inline constexpr u32 vklpCB_READER_AT_END = 0x4;  // the page reader met the end of the log
inline constexpr u32 vklpCB_WRITE_INTEGRITY_A = 0x8;
inline constexpr u32 vklpCB_PARTIAL_TAIL = 0x10;
inline constexpr u32 vklpCB_WRITE_INTEGRITY_B = 0x20;
inline constexpr u32 vklpCB_RECOVERY_READING = 0x100;  // the recovery reading has begun
inline constexpr u32 vklpCB_OWN_POSITION = 0x200;  // a normal read found its page at its own slot
inline constexpr u32 vklpCB_PAGE_CHECK = 0x400;    // every page read must XOR to 0
// The recovery-scan bits, cleared together when the scan ends.
inline constexpr u32 vklpCB_RECOVERY_BITS =
    vklpCB_RECOVERY_SCAN | vklpCB_SCAN_AT_END | vklpCB_READER_AT_END | vklpCB_RECOVERY_READING;
// Read by the archive and extent checks; nothing sets them, so they stay
// clear and the checks take their ordinary branch.
inline constexpr u32 vklpCB_ARCHIVE_HOLD_A = 0x800;
inline constexpr u32 vklpCB_ARCHIVE_HOLD_B = 0x1000;
inline constexpr u32 vklpCB_ARCHIVE_HOLD_C = 0x2000;
inline constexpr u32 vklpCB_FORMATTED_ONLY = 0x4000;
// The archive range is to be sent to the log archive program again when
// the next extent is complete (set after a crash restart).
inline constexpr u32 vklpCB_RESEND_ARCHIVE = 0x8000;
// The log I/O program's clean stop is under way: the archive and format
// programs have stopped already, so requests to them are not sent (an
// extent completed by the last writes is archived from the control file's
// range at the next start; formatting ahead is done by the next start).
inline constexpr u32 vklpCB_CLEAN_STOP = 0x10000;

// Write integrity, from the flag word: no bit "DoubleWrite" (vklpgwlp);
// vklpCB_WRITE_INTEGRITY_A "TripleWrite", both bits "SingleWrite"
// (vklpgwlp2).
// Tail-page state (SingleWrite and TripleWrite): where the newest version
// of the partly filled last page went out, relative to its own position P.
inline constexpr u32 vklpTAIL_NONE = 0;
inline constexpr u32 vklpTAIL_OWN = 1;   // at P
inline constexpr u32 vklpTAIL_NEXT = 2;  // at P + 1
inline constexpr u32 vklpTAIL_BOTH = 3;  // at P and P + 1

// Space account report flags.
inline constexpr u32 vklpREPORT_REMOVED_PENDING = 0x1;
inline constexpr u32 vklpREPORT_DISK_FULL_SHOWN = 0x2;

// The page reader's request (request 3 of the log I/O program) and the
// recovery scan's batch: 40 bytes and 16 reserved, the first 56 bytes of
// the control block's 80-byte read-request group.
//   offset  0 LSN ReadLsn       first LSN wanted
//           8 u32 PageCount     pages to read
//          12 u32 TargetPage    log-buffer page the first one goes into
//          16 u32 ValidPages    out: pages read that hold log data
//          20 u32 PagesLeft     recovery scan: pages of the batch not yet used
//          24 u32 CurrentPage   recovery scan: log-buffer page in use
//          28 u32 Reserved
//          32 LSN ScanPosition  recovery scan: where the next batch starts
struct vklpReadRequest {
  LSN ReadLsn;
  u32 PageCount;
  u32 TargetPage;
  u32 ValidPages;
  u32 PagesLeft;
  u32 CurrentPage;
  u32 Reserved0;
  LSN ScanPosition;
  u8 Reserved[16];
};
static_assert(sizeof(vklpReadRequest) == 56 && offsetof(vklpReadRequest, ScanPosition) == 32);

// What committers learn of the writes without the I/O request lock: the
// last 24 bytes of the read-request group.
//   offset  0 u32 Sequence      odd while the hardened copy changes
//           4 u32 HardenedHigh  the hardened LSN as last published, high
//           8 u32 HardenedLow   and low half of its value
//          12 u32 WritesStarted writes the page writer has begun (wraps)
//          16 u32 Promised      1: a committer has undertaken to ask for a
//                               write that has not begun yet
//          20 u32 WritesDone    writes the page writer has ended (wraps)
// Only the page writer writes the hardened copy and the two counts, the
// first under the LSN-state lock; they are read without any lock
// (vklpHardenedCovers), the counts only to judge a long wait.  Promised
// changes only under the LSN-state lock.
struct vklpWriteNotice {
  u32 Sequence;
  u32 HardenedHigh;
  u32 HardenedLow;
  u32 WritesStarted;
  u32 Promised;
  u32 WritesDone;
};
static_assert(sizeof(vklpWriteNotice) == 24);

// Offsets of the groups (the fields inside a group are in declaration
// order with natural alignment):
//       0 eyecatcher "VKLPDBCB"
//       8 ActiveDirectory char[255], 263 LogPath char[273]
//     536 control file handle block, 552 three HLFH images
//    1644 64 open-extent handles (HSHMEMB)
//    3948 posted error, 3952 configuration copy
//    3960 the twelve locks and wait/post areas
//    4792 recovery state, flag word, tail-page state
//    4804 log buffer handle and figures
//    4856 end-of-log position, 4864 space account
//    4896 one spinning mutex per buffer page (512)
//   45856 read request, write notice, 45936 write state, next-format
//         number, queues, spare read extent, retrieval result, I/O
//         statistics
struct VKLPDBCB {
  char Eyecatcher[8];
  char ActiveDirectory[255];
  char LogPath[273];
  vklpFileHandle ControlFile;
  HLFH Lfh;             // the live image, changed under ControlStateLock
  HLFH LfhWritten;      // as last written
  HLFH LfhWriteCopy;    // the writer's snapshot of Lfh
  HSHMEMB Extents[vklpMAX_EXTENTS];  // parallel to Lfh.Extents
  u32 PostedError;
  u16 ExtentUsagePercent;
  u16 ConfiguredPrimary;
  u16 ConfiguredSecondary;
  u16 ConfiguredBufferPages;
  // The locks' order is the kernel's lock table (lib/lqm/README.md).
  HostMutex ControlStateLock;  // Lfh, Extents, the space account, report flags
  HostMutex LsnStateLock;      // hardened LSN, write target, waiter count
  HostMutex IoRequestLock;     // held while a request to the log I/O program is out
  HostMutex ReadPageLock;      // the four random-read pages
  HostMutex AppendLock;        // record appends
  HostMutex SpareLock;
  WaitPostArea RequestArea;
  WaitPostArea ReplyArea;
  WaitPostArea WriteDone[2];
  HostMutex ArchiveProgramLock;  // held by the log archive program while it runs
  HostMutex RestartLsnLock;
  u32 RecoveryState;
  u32 Flags;  // vklpCB_*
  u32 TailPageState;
  HSHMEMB LogBuffer;
  u32 FirstReadPage;
  u32 BufferPages;
  u32 CommitWaiters;
  u32 LogIoRunning;
  u32 EndExtentIndex;
  u32 EndPage;
  u32 Capacity;
  u32 Used;
  u32 Peak;
  u32 Margin;
  u8 LogFull;
  u8 Pad0[3];
  u32 RemovedLow;
  u32 RemovedHigh;
  u32 ReportFlags;  // vklpREPORT_*
  HostMutex PageLocks[vklpMAX_BUFFER_PAGES];
  vklpReadRequest ReadRequest;  // written by the requester under IoRequestLock
  vklpWriteNotice Notice;
  u32 FlipIndex;
  u16 FillCursor;
  u16 WriteCursor;
  LSN WriteTarget;
  LSN WriteInProgressEnd;
  LSN Hardened;
  LSN WriteCompleted;
  LSN FullPageRecordEnd;
  u32 PartialWriteRun;
  u8 SnapshotPending;
  u8 Pad1[3];
  u32 NextFormat;  // next number the archive program is asked to format
  vkloQueueHandle FormatQueue;
  u32 FormatQueueOpen;
  vkloQueueHandle ArchiveQueue;
  u32 ArchiveQueueOpen;
  vkloQueueHandle ReplyQueue;  // the log I/O program's own queue
  char ReplyQueueName[20];
  HSHMEMB SpareReadExtent;
  u32 RetrievalResult;
  u32 TotalIOCount[5];
  u32 PingPongCount[10];
  // The page writer's own position, under the LSN-state lock: the page LSN
  // of the last page it has handed to the file.  Hardened is that of the
  // last page known to be on disk; the two differ while pages written
  // without a sync (the ring's pages freed for appenders, no committer
  // waiting for them) wait for the next sync.
  LSN Written;
  // The highest LSN a committer waits to see on disk (raised with the
  // write target by forced and group-commit records only): a write that
  // leaves it above the hardened LSN ends with a sync.
  LSN DurableTarget;
};
static_assert(sizeof(VKLPDBCB) == 46164);
static_assert(offsetof(VKLPDBCB, ControlFile) == 536 && offsetof(VKLPDBCB, Lfh) == 552 &&
              offsetof(VKLPDBCB, Extents) == 1644 && offsetof(VKLPDBCB, PostedError) == 3948 &&
              offsetof(VKLPDBCB, ControlStateLock) == 3960 &&
              offsetof(VKLPDBCB, RecoveryState) == 4792 && offsetof(VKLPDBCB, LogBuffer) == 4804 &&
              offsetof(VKLPDBCB, EndExtentIndex) == 4856 && offsetof(VKLPDBCB, PageLocks) == 4896 &&
              offsetof(VKLPDBCB, ReadRequest) == 45856 && offsetof(VKLPDBCB, FlipIndex) == 45936);

// ---------------------------------------------------------------------------
// Messages to and from the log archive program.
// ---------------------------------------------------------------------------

inline constexpr u16 vklpMSG_ARCHIVE = 0;
inline constexpr u16 vklpMSG_RETRIEVE = 1;
inline constexpr u16 vklpMSG_FORMAT = 2;
inline constexpr u16 vklpMSG_STOP = 3;
inline constexpr u32 vklpFORMAT_TEXT = 296;
inline constexpr u32 vklpARCHIVE_TEXT = 4968;

// Common part (offsets from the buffer start, the size word included):
//   0 u32 Size; 4 u16 Type; 8 u32 Result; 12 char[20] ReplyQueue
// Format request body: 32 u32 Number; 36 u32 Pages; 40 u32 LogIdentity;
//   44 char[256] ActiveDirectory (ending in "/")
struct vklpFormatMessage {
  u32 Size;
  u16 Type;
  u16 Pad;
  u32 Result;
  char ReplyQueue[20];
  u32 Number;
  u32 Pages;
  u32 LogIdentity;
  char ActiveDirectory[256];
};
static_assert(sizeof(vklpFormatMessage) == 4 + vklpFORMAT_TEXT);
static_assert(offsetof(vklpFormatMessage, Number) == 32 &&
              offsetof(vklpFormatMessage, ActiveDirectory) == 44);

// Archive and retrieve body: 32 u32 LastFailure; 36 u32 Number;
//   40 char[] QueueManager; 4201 char[] ActiveDirectory; 4456 char[3]
//   PathPrefix; 4459 char[] ActiveDirectory2; 4715 char[13] ExtentName
struct vklpArchiveMessage {
  u32 Size;
  u16 Type;
  u16 Pad;
  u32 Result;
  char ReplyQueue[20];
  u32 LastFailure;
  u32 Number;
  char QueueManager[4161];
  char ActiveDirectory[255];
  char PathPrefix[3];
  char ActiveDirectory2[256];
  char ExtentName[13];
  u8 Tail[244];
};
static_assert(sizeof(vklpArchiveMessage) == 4 + vklpARCHIVE_TEXT);
static_assert(offsetof(vklpArchiveMessage, ActiveDirectory) == 4201 &&
              offsetof(vklpArchiveMessage, PathPrefix) == 4456 &&
              offsetof(vklpArchiveMessage, ActiveDirectory2) == 4459 &&
              offsetof(vklpArchiveMessage, ExtentName) == 4715);

// ---------------------------------------------------------------------------
// Operations.
// ---------------------------------------------------------------------------

// The block an HSHMEMB names, 36 bytes in (where hosAllocateSharedMem's
// caller sees it); none for a null handle.
VKL_INTERNAL void* vklpResolve(const HSHMEMB* handle);
// The handle a block of hosAllocateSharedMem carries in front of itself.
VKL_INTERNAL HSHMEMB vklpHandleOf(const void* block);
// Makes the entry of path durable: fsync of the directory that holds its
// last component (trailing slashes ignored).  A create, rename or delete
// is not on disk before that, even when the file's bytes are.
VKL_INTERNAL u32 vklpSyncDirectory(const char* path);

// ---------------------------------------------------------------------------
// Trust (ktlvkld.cpp).  "HMEMSET", the log's directories and its files can
// be written by every member of the installation's group, so nothing in
// them decides what this process opens, starts or touches in memory:
// README.md "What the logger trusts" lists every field and its check.
// ---------------------------------------------------------------------------

// The log as this process knows it itself: the entry points record their
// caller's arguments, the log's programs their own start arguments.  The
// control block's paths and the anchor's instance strings and bin
// directory are copies for others to read, at most compared.
struct vklpOwnLog {
  std::string InstanceName;
  std::string InstanceData;
  std::string BinDirectory;     // ending in "/", or empty
  std::string LogPath;          // ending in "/"
  std::string ActiveDirectory;  // LogPath + "active/"
};
// Records them; false (nothing recorded) when the log path is empty or its
// active directory does not fit the control block's field.
bool vklpSetOwnLog(const char* instanceName, const char* instanceData, const char* binDirectory,
                   const char* logPath);
// A copy of what was recorded last (empty strings before the first).
vklpOwnLog vklpOwn();
// The own active directory followed by the name of extent number, and the
// own log path followed by the control file's name.
std::string vklpOwnExtentPath(u32 number);
std::string vklpOwnControlFile();

// A block of "HMEMSET" named by a handle read from shared memory, when its
// first bytes bytes lie inside one segment of the set by the kernel's size;
// none otherwise.  The handle is read once.
VKL_INTERNAL void* vklpResolveBlock(const HSHMEMB* handle, std::uint64_t bytes);
// A value of a shared block failed its check: the log is damaged from now
// on (recovery state hrcE_VKLP_BADLOG) and a first-failure record of
// function (probe vklpPROBE_SHARED_FIELD) names the field and the value.
// Returns hrcE_VKLP_BADLOG.  cb may be none: then only the record.
inline constexpr u32 vklpPROBE_SHARED_FIELD = 0xEE;
VKL_INTERNAL u32 vklpDamaged(VKLPDBCB* cb, fn11::Row function, const char* field,
                             std::uint64_t value);
// The control block of a logger anchor, when its handle names a whole
// control block with its eyecatcher (none before vklpinit set it, unless
// starting); none otherwise.
VKL_INTERNAL VKLPDBCB* vklpControlBlockOf(const LoggerGlobalAnchor* anchor, u32 starting);
// The open extent of list slot slot: none for a slot beyond the list's
// room or a handle that names no whole extent handle block.
VKL_INTERNAL vklpExtentHandle* vklpListed(const VKLPDBCB* cb, u32 slot);
// The spare read extent, likewise.
VKL_INTERNAL vklpExtentHandle* vklpSpare(const VKLPDBCB* cb);
// The log I/O program's message queues as it opened them itself (only its
// loop's thread uses them).  The control block's handles, open words and
// reply queue name are copies for others to read and are never used: a
// member of the group could point them at another queue manager's queues,
// which this process may write to and remove.
// The process that started the log archive program keeps the name of the
// program's queue as it read it at the handshake, for the stop.
struct vklpQueueSet {
  vkloQueueHandle Format{};
  vkloQueueHandle Archive{};
  vkloQueueHandle Reply{};
  bool FormatOpen = false;
  bool ArchiveOpen = false;
  bool ReplyMade = false;
  char ReplyName[20] = "";
  char StartedFormat[17] = "";   // the started programs' queues
  char StartedArchive[17] = "";
};
vklpQueueSet& vklpOwnQueues();
// The descriptor of a file handle block when it is a file this process
// opened (vkloOwnsDescriptor), else -1: the block lies in "HMEMSET".
inline int vklpDescriptor(const vklpFileHandle* h) {
  const int fd = __atomic_load_n(&h->Descriptor, __ATOMIC_RELAXED);
  return vkloOwnsDescriptor(fd) ? fd : -1;
}
// The control file's extent count when the list holds it (at most 64),
// else the damage (hrcE_VKLP_BADLOG, recorded for function).
inline u32 vklpExtentCount(VKLPDBCB* cb, const HLFH& l, fn11::Row function, u32* count) {
  const u32 n = __atomic_load_n(&l.ExtentCount, __ATOMIC_RELAXED);
  if (n > vklpMAX_EXTENTS) return vklpDamaged(cb, function, "ExtentCount", n);
  *count = n;
  return 0;
}
// The control file's pages per extent when a log can have them (1 to
// 65535, the configuration's range: an extent's bytes then fit 32 bits),
// else 0.
inline constexpr u32 vklpMAX_EXTENT_PAGES = 0xFFFF;
inline u32 vklpExtentPages(const HLFH& l) {
  const u32 n = __atomic_load_n(&l.ExtentPages, __ATOMIC_RELAXED);
  return n >= 1 && n <= vklpMAX_EXTENT_PAGES ? n : 0;
}
// Write pages of the log buffer, when the count fits the control block's
// page locks; 0 otherwise.
inline u32 vklpBufferPageCount(const VKLPDBCB* cb) {
  const u32 n = __atomic_load_n(&cb->BufferPages, __ATOMIC_RELAXED);
  return n <= vklpMAX_BUFFER_PAGES ? n : 0;
}

// Copies a string into a fixed field, cut to fit, always NUL-terminated.
template <size_t N>
inline void vklpCopyText(char (&field)[N], const char* text) {
  const size_t n = strnlen(text, N - 1);
  memcpy(field, text, n);
  field[n] = '\0';
}

// Takes one of the control block's locks without a time-out.  Where a dead
// owner may have left half a record or half-set LSNs (the record-append
// lock, a buffer page's lock, the control-state and LSN-state locks:
// damaging set), the log is damaged from then on: the recovery state
// becomes hrcE_VKLP_BADLOG, every later write fails with hrcE_LOG_DAMAGED
// at once, and the recovery scan at the next start cuts the half record.
// The logger's mutexes are made with the owner-death-fatal attribute, so
// the requester that finds the dead owner gets xecSTOP_ALL rather than the
// lock; a lock got with xecL_W_SEM_OWNER_DIED counts as got.  The other
// locks guard nothing a dead owner can leave half done.
//
// Both note the lock's rank for the lock-order watch of test builds
// (hlgrank.h, xcslockrank.h).
inline u32 vklpRank(const VKLPDBCB* cb, const HostMutex* lock) {
  if (lock >= cb->PageLocks && lock < cb->PageLocks + vklpMAX_BUFFER_PAGES) return krank::Page;
  if (lock == &cb->AppendLock) return krank::Append;
  if (lock == &cb->ControlStateLock) return krank::ControlState;
  if (lock == &cb->LsnStateLock) return krank::LsnState;
  if (lock == &cb->IoRequestLock) return krank::IoRequest;
  if (lock == &cb->RestartLsnLock) return krank::RestartLsn;
  if (lock == &cb->ReadPageLock) return krank::ReadPage;
  if (lock == &cb->SpareLock) return krank::Spare;
  if (lock == &cb->ArchiveProgramLock) return krank::ArchiveProgram;
  return 0;
}
// The request itself, for a lock of the given rank; *died (when given) is
// set when the lock came from a dead owner.
inline u32 vklpTake(VKLPDBCB* cb, HostMutex* lock, u32 rank, bool damaging, bool* died) {
  xcsLockRankCheck(rank, 0);
  xcsRC rc = xcsRequestMutexSemFn(&lock->Mutex, -1);
  if (rc != 0 && damaging && (rc == xecL_W_SEM_OWNER_DIED || rc == xecSTOP_ALL)) {
    cb->RecoveryState = hrcE_VKLP_BADLOG;
  }
  if (rc == xecL_W_SEM_OWNER_DIED) {
    if (died != nullptr) *died = true;
    rc = 0;
  }
  if (rc == 0) xcsLockRankTaken(rank, lock);
  return rc;
}
inline u32 vklpLock(VKLPDBCB* cb, HostMutex* lock, bool damaging) {
  return vklpTake(cb, lock, vklpRank(cb, lock), damaging, nullptr);
}
inline u32 vklpUnlock(HostMutex* lock) {
  xcsLockRankGiven(lock);
  return xcsReleaseMutexSemFn(&lock->Mutex);
}

// The logger's host mutexes as kinds of xcsGuard (xcslockguard.h); what a
// dead owner means is part of the kind.  vklpDamagingLock: the log is
// damaged (the record-append lock, a buffer page's lock, the control-state
// and LSN-state locks, as vklpLock says).  vklpPlainLock: the lock counts
// as got and kind().ownerDied() tells the caller, which repairs what it
// guards first.  vklpAnchorLock: the global anchor's mutex, which guards
// single words, counts as got.
template <bool Damaging>
class vklpHostLock {
 public:
  vklpHostLock(VKLPDBCB* cb, HostMutex& lock) : cb_(cb), lock_(&lock), rank_(vklpRank(cb, &lock)) {}
  vklpHostLock(u32 rank, HostMutex& lock) : lock_(&lock), rank_(rank) {}
  xcsRC take() { return vklpTake(cb_, lock_, rank_, Damaging, &died_); }
  xcsRC give() { return vklpUnlock(lock_); }
  bool ownerDied() const { return died_; }

 private:
  VKLPDBCB* cb_ = nullptr;
  HostMutex* lock_;
  u32 rank_;
  bool died_ = false;
};
using vklpDamagingLock = vklpHostLock<true>;
using vklpPlainLock = vklpHostLock<false>;
struct vklpAnchorLock : vklpHostLock<false> {
  explicit vklpAnchorLock(LoggerGlobalAnchor* anchor)
      : vklpHostLock<false>(krank::LoggerAnchor, anchor->AnchorMutex) {}
};

// The hardened LSN published for committers that test it without a lock:
// the page writer sets it under the LSN-state lock, to the value it gives
// the locked copy, once the pages that hold it are on disk.  It is the
// locked copy's value, not the highest ever published: a recovery that cuts
// a half-written record off the tail hands the cut LSNs out again, and a
// copy kept higher would tell their committers they were on disk already.
inline void vklpPublishHardened(VKLPDBCB* cb, const LSN& hardened) {
  vklpWriteNotice& n = cb->Notice;
  const std::uint64_t value = vklpLsnValue(hardened);
  // Without fences: a reader that sees either half of the new value (a
  // release store) also sees the odd sequence stored before it.
  const u32 sequence = __atomic_load_n(&n.Sequence, __ATOMIC_RELAXED);
  __atomic_store_n(&n.Sequence, sequence + 1, __ATOMIC_RELAXED);
  __atomic_store_n(&n.HardenedHigh, static_cast<u32>(value >> 32), __ATOMIC_RELEASE);
  __atomic_store_n(&n.HardenedLow, static_cast<u32>(value), __ATOMIC_RELEASE);
  __atomic_store_n(&n.Sequence, sequence + 2, __ATOMIC_RELEASE);
}

// Is lsn on disk by the published hardened LSN?  False also while the
// copy is being changed (or was left half changed by a writer that died):
// the caller then asks under the LSN-state lock.
inline bool vklpHardenedCovers(const VKLPDBCB* cb, const LSN& lsn) {
  const vklpWriteNotice& n = cb->Notice;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const u32 before = __atomic_load_n(&n.Sequence, __ATOMIC_ACQUIRE);
    if (before & 1) continue;
    // Acquire loads of the halves keep the second look at the sequence
    // after them.
    const std::uint64_t value =
        std::uint64_t{__atomic_load_n(&n.HardenedHigh, __ATOMIC_ACQUIRE)} << 32 |
        __atomic_load_n(&n.HardenedLow, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&n.Sequence, __ATOMIC_RELAXED) == before) {
      return value >= vklpLsnValue(lsn);
    }
  }
  return false;
}


// First-failure records of the logger (component 11).
VKL_INTERNAL u32 vklperr(fn11::Row function, u32 probe, u32 rc);
// vklperr with dumps of its own (the chain is consumed).
VKL_INTERNAL u32 vklperrDump(fn11::Row function, u32 probe, u32 rc, DumpChain* chain);

// Anchors and lifecycle (ktlhli.cpp).
VKL_INTERNAL u32 hliGlobalAnchorInit(LoggerGlobalAnchor* anchor);
VKL_INTERNAL u32 hliGlobalAnchorTerm(LoggerGlobalAnchor* anchor);
VKL_INTERNAL u32 hliConfigureLog(LoggerGlobalAnchor* anchor, const char* logPath,
                                 const HCFG* config);
VKL_INTERNAL u32 hliCreateLocalAnchor(LoggerGlobalAnchor* anchor, LoggerLocalAnchor** local);
VKL_INTERNAL u32 hliDeleteLocalAnchor(LoggerLocalAnchor* local);
VKL_INTERNAL u32 vklpinit(VKLPDBCB* cb);
VKL_INTERNAL u32 InitDBCBSems(VKLPDBCB* cb, u32 bufferPages);
VKL_INTERNAL u32 vklpgint(VKLPDBCB* cb);
VKL_INTERNAL u32 vklpterm(VKLPDBCB* cb);
// Reconciles the control file's extent counts with the configured ones;
// the caller holds the control-state lock once other processes can see
// the control block.  Always 0.
VKL_INTERNAL u32 vklpgcfg(VKLPDBCB* cb);
// Closes every open extent and the spare read extent; the last failure.
VKL_INTERNAL u32 vklpgcfs(VKLPDBCB* cb);
// A code kept so far combined with a clean-up step's code.
VKL_INTERNAL u32 hliCombine(u32 kept, u32 next);

// The auxiliary log programs (ktlvklt.cpp): start (mode 0, or bits 2 and
// 4 for the log archive program in format or archive mode first) or stop
// (bit 1 with those bits).
inline constexpr u32 vklpAUX_STOP = 0x1;
inline constexpr u32 vklpAUX_FORMAT = 0x2;
inline constexpr u32 vklpAUX_ARCHIVE = 0x4;
inline constexpr u32 vklpPROGRAM_LOG_IO = 1;
inline constexpr u32 vklpPROGRAM_ARCHIVE = 2;
VKL_INTERNAL u32 vklpgith(VKLPDBCB* cb, u32 mode);
VKL_INTERNAL u32 vklp_start_thread(u32 kind);
// Stops the log archive program (mode bits 2 format queue, 4 archive queue).
VKL_INTERNAL void vklp_term_gart(VKLPDBCB* cb, u32 mode);

// Control file (ktlvklc.cpp).
VKL_INTERNAL u32 vklpgcdl(char* logPath, char* activeDirectory, LCFS* creation);
VKL_INTERNAL u32 vklpgolf(const char* path, HLFH* record, vklpFileHandle* handle);
VKL_INTERNAL u32 vklpgulf(void* record, vklpFileHandle* handle);
// A control file lists at most vklpMAX_EXTENTS extents: a record whose
// extent count says more describes a log larger than the file can hold,
// and is refused loudly (a first-failure record of the caller's function
// and probe naming the count, the limit and the control file, and message
// KTL6767 naming the control file): hrcE_VKLP_BADLOG, or 0 when it fits.
VKL_INTERNAL u32 vklpRefuseOversizedLog(const HLFH& record, fn11::Row function, u32 probe);
// Writes the write copy of the control-file image (ktlvklb.cpp) and then
// deletes the extent files of a pending removed-extent range.
VKL_INTERNAL u32 vklpgsck(VKLPDBCB* cb);
VKL_INTERNAL u32 GoodLFHV3(const HLFH* record, u16* sequence);
VKL_INTERNAL u32 GoodLFHV2(const u8* record, u16* sequence);
VKL_INTERNAL void MigrateLFHV2ToV3(const u8* v2, HLFH* v3);

// Extent files (ktlvklx.cpp).
VKL_INTERNAL void vklpgihb(vklpFileHandle* handle);
VKL_INTERNAL void vklpgixb(vklpFileHandle* handle);
VKL_INTERNAL u32 vklpgile(VKLPDBCB* cb, vklpExtentHandle** extent);
VKL_INTERNAL u32 vklpgclf(vklpFileHandle* handle);
VKL_INTERNAL u32 vklpgcle(VKLPDBCB* cb, vklpExtentHandle* extent);
VKL_INTERNAL u32 vklpgifl(VKLPDBCB* cb, char* directory, vklpExtentHandle* extent, u32 close);
VKL_INTERNAL u32 vklpgidl(VKLPDBCB* cb, char* activeDirectory, const LCFS* creation,
                          const LSN* start, u32* newestIdentity);
VKL_INTERNAL u32 vklpgler(const char* logPath, u32 mode);
VKL_INTERNAL u32 vklpgrml(char* directory, u32 logIdentity, u32 mode);
inline constexpr u32 vklpREMOVE_ALL = 0;
inline constexpr u32 vklpREMOVE_THIS_LOG = 4;

// Extents of a running log (ktlvkle.cpp).
VKL_INTERNAL u32 hpiOpenExtentFile(const char* path, LogExtentHeader* header,
                                   vklpFileHandle* handle);
VKL_INTERNAL u32 vklpgole(VKLPDBCB* cb, vklpExtentHandle** extent, u32 number, u32 readOnly);
VKL_INTERNAL u32 hpiOpenExtent(VKLPDBCB* cb, u32 number, u32 readOnly,
                               vklpExtentHandle** extent);
VKL_INTERNAL u32 hpiCloseExtent(VKLPDBCB* cb, vklpExtentHandle* extent);
VKL_INTERNAL u32 vklpgadf(VKLPDBCB* cb);
VKL_INTERNAL u32 Call_GIFL(VKLPDBCB* cb);
VKL_INTERNAL u32 vklpgafs(VKLPDBCB* cb, u32 pages);
VKL_INTERNAL u32 format_extent(VKLPDBCB* cb, vklpFormatMessage* request);
VKL_INTERNAL u32 vklpgmfm(VKLPDBCB* cb);
VKL_INTERNAL u32 vklpgmrf(VKLPDBCB* cb, u32 wait);
VKL_INTERNAL u32 vklpgmar(VKLPDBCB* cb, u32 number);
VKL_INTERNAL u32 vklpgmrp(VKLPDBCB* cb, u32* number);

// The page writer (ktlvklb.cpp), run only by the log I/O program, one call
// at a time.  Modes of vklpgwlp and vklpgwlp2: 0 writes up to the write
// target, 1 only the full pages below the page that holds it.  On a
// failure the page locks are released and the log is damaged for good
// (recovery state hrcE_VKLP_BADLOG).
inline constexpr u32 vklpWRITE_TO_TARGET = 0;
inline constexpr u32 vklpWRITE_FULL_PAGES = 1;
VKL_INTERNAL u32 vklpgwlp(VKLPDBCB* cb, u32 mode);
VKL_INTERNAL u32 vklpgwlp2(VKLPDBCB* cb, u32 mode);
// Write count ring pages from first at the end-of-log position.  held:
// page locks the writer holds (lowered for each one released); release:
// clear flag 1 and release each page's lock after the write; copied: the
// partial page has a live copy elsewhere in the ring (mark it stale);
// advance: move the end-of-log position past the full pages written.
// candidate: the end of the last whole record in these pages; hardened:
// the writer's hardened LSN, raised to the last page's.
VKL_INTERNAL u32 WriteBuffers(VKLPDBCB* cb, u32 first, u32 count, u32* held, u32 release,
                              u32 copied, u32 advance, LSN candidate, LSN* hardened);
// The same for SingleWrite and TripleWrite; tailMode (vklpTAIL_*) is the
// tail-page state a partial page written here leaves.
VKL_INTERNAL u32 WriteBuffers2(VKLPDBCB* cb, u32 first, u32 count, u32* held, u32 release,
                               u32 copied, u32 advance, u32 tailMode, LSN candidate,
                               LSN* hardened);
// Pages the writer may leave without a sync at most (pages written to the
// extent files and not yet known on disk, the write in progress
// included); the recovery scan erases this far past the end, plus one
// write of the whole ring and its copy.
inline constexpr u32 vklpUNSYNCED_PAGES = 512;
// Makes everything the writer left without a sync durable (an fdatasync
// of each extent file it wrote so); 0 or the mapped failure.
VKL_INTERNAL u32 vklpSyncUnsynced(VKLPDBCB* cb);
// An extent file that is being closed (its close flushes it): no longer
// among those to sync.
VKL_INTERNAL void vklpForgetUnsynced(int fd);
// Seals a page for writing: zeroes its unused data bytes (unless fewer
// than 20 are left) and returns the checksum that makes the XOR of all
// 1024 words of the page 0.
VKL_INTERNAL u32 vklpgsum(LogPage* page);

// Log space, restart point and reclaim (ktlvkls.cpp).
inline constexpr u32 vklpSPACE_RESERVE = 1;
inline constexpr u32 vklpSPACE_RELEASE = 2;
VKL_INTERNAL u32 vklpgrsp(VKLPDBCB* cb, u32 op, u32 bytes, u32 privileged);
VKL_INTERNAL u32 vklptrsp(VKLPDBCB* cb);
// Called with the control-state lock held by state, which it gives back and
// takes again around its writes; a failed retake leaves state not held.
VKL_INTERNAL u32 ReleaseLogSpace(VKLPDBCB* cb, xcsGuard<vklpDamagingLock>& state);
VKL_INTERNAL u32 UpdateLastCId(VKLPDBCB* cb, const LSN* head, u32 index);
VKL_INTERNAL u32 vklpgspr(VKLPDBCB* cb);
// The getting-full test that ends the space and write entry points: rc,
// or hrcW_LOG_GETTING_FULL when rc is 0 and the log is getting full.
VKL_INTERNAL u32 vklpGettingFull(const VKLPDBCB* cb, u32 rc);
// Shows the disk-full message once (until an extent has been formatted)
// and writes a first-failure record of the function with recordProbe; a
// failure of the control-state lock records lockProbe and gives
// xecSTOP_ALL.  Otherwise hrcE_DISK_FULL.
VKL_INTERNAL u32 vklpDiskFull(VKLPDBCB* cb, fn11::Row function, u32 lockProbe, u32 recordProbe);

// Record writing (ktlvklw.cpp).
inline constexpr u8 vklpAPPEND_FORCE = 0x1;
inline constexpr u8 vklpAPPEND_GROUP_COMMIT = 0x4;
inline constexpr u8 vklpAPPEND_TRANSACTION_START = 0x8;
VKL_INTERNAL u32 vklpgwlg(VKLPDBCB* cb, u8 flags, const HLRH* header, u32 dataLength,
                          u16 parts, const void* const* addresses, const u32* lengths,
                          LSN* lsn);
// Ring page i of the write buffer (page 4 + i of the log buffer); none for
// an i beyond the ring or a buffer that does not hold it (vklpBufferPage).
VKL_INTERNAL LogPage* vklpRingPage(const VKLPDBCB* cb, u32 i);

// The request hand-off (ktlvklq.cpp: the caller holds the I/O request
// lock, and the posted error word takes precedence over the answer), and
// the write initiation and group commit of the committers (ktlvkli.cpp).
VKL_INTERNAL u32 vklpgpst(VKLPDBCB* cb, u32 request);
// mode 1: make sure lsn is on disk; mode 0: only tell (written); mode 2:
// make sure a write of lsn is coming: as mode 1, but when another's write
// is promised it raises the target that write takes and returns at once;
// mode 3: as mode 1, but written to the file is enough (an appender that
// needs the ring's pages back, not their sync).  Modes 0, 2 and 3 judge
// against the written LSN, mode 1 against the hardened one.
inline constexpr u32 vklpHANDOFF_TELL = 0;
inline constexpr u32 vklpHANDOFF_DURABLE = 1;
inline constexpr u32 vklpHANDOFF_COMING = 2;
inline constexpr u32 vklpHANDOFF_WRITTEN = 3;
VKL_INTERNAL u32 vklpgild(VKLPDBCB* cb, const LSN* lsn, u32* written, u32 mode);
// Returns once the log is on disk up to lsn, the last byte of the
// committer's record (group commit).
VKL_INTERNAL u32 vklpgrpd(VKLPDBCB* cb, const LSN* lsn);
// Index of the listed extent that holds lsn, with its page and the byte
// offset in that page; 0, 0, 0 below the base LSN or without extents
// (ktlhli.cpp).
VKL_INTERNAL u32 vklpgchd(VKLPDBCB* cb, u32* offset, u32* page, const LSN* lsn);

// Request codes of the log I/O program.
inline constexpr u32 vklpREQUEST_WRITE = 1;
inline constexpr u32 vklpREQUEST_READ = 3;
inline constexpr u32 vklpREQUEST_STOP = 4;
inline constexpr u32 vklpREQUEST_RECLAIM = 5;
inline constexpr u32 vklpREQUEST_ADD_EXTENT = 6;
inline constexpr u32 vklpREQUEST_WRITE_BATCH = 9;
inline constexpr u32 vklpREQUEST_CLOSE_SPARE = 10;

// The logger's entries for the log manager: space, restart point and
// record writing.  LSNs given by value travel as the 8 stored bytes.
inline constexpr u32 hlgRESERVE_NOT_COUNTED = 0x1;  // not added to the caller's count
inline constexpr u32 hlgRESERVE_PRIVILEGED = 0x2;   // may use the margin
inline constexpr u32 hlgRELEASE_NOT_COUNTED = 0x1;  // not taken from the caller's count
inline constexpr u32 hlgRELEASE_ALL = 0x2;          // all the caller holds
inline constexpr u32 hlgRESTART_CHECKPOINT = 0;
inline constexpr u32 hlgRESTART_OLDEST_TRANSACTION = 1;
inline constexpr u32 hlgRESTART_BASE = 2;           // query only
inline constexpr u32 hlgWRITE_FORCE = 0x01;
inline constexpr u32 hlgWRITE_FROM_RESERVED = 0x02;
inline constexpr u32 hlgWRITE_RELEASE_RESERVED = 0x04;
inline constexpr u32 hlgWRITE_PRIVILEGED = 0x08;
inline constexpr u32 hlgWRITE_NOT_CHARGED = 0x10;
inline constexpr u32 hlgWRITE_TRANSACTION_START = 0x20;
inline constexpr u32 hlgWRITE_COMMIT = 0x40;
XCS_API u32 hlgReserveLogSpace(LoggerLocalAnchor* anchor, u32 bytes, u32 options);
XCS_API u32 hlgReleaseLogSpace(LoggerLocalAnchor* anchor, u32 bytes, u32 options);
XCS_API u32 hlgSetLogRestartLSN(LoggerLocalAnchor* anchor, u32 which, LSN lsn);
XCS_API u32 hlgQueryLogRestartLSN(LoggerLocalAnchor* anchor, u32 which, LSN* lsn);
XCS_API u32 hlgQueryNextLSN(LoggerLocalAnchor* anchor, LSN* lsn);
XCS_API u32 hlgWriteLogRecord(LoggerLocalAnchor* anchor, u16 parts, const void* const* addresses,
                              const u32* lengths, u32 options, u32 extra, LSN* lsn);

// The log I/O program and the write hand-off (ktlvkli.cpp).
VKL_INTERNAL u32 vklpgilt(VKLPDBCB* cb);
VKL_INTERNAL u32 vklpgicl(VKLPDBCB* cb);
VKL_INTERNAL u32 Init_Recoverable(VKLPDBCB* cb, u32* probe);
VKL_INTERNAL u32 vklpghck(VKLPDBCB* cb);
// Waits for the log I/O program's answer on area without ever hanging on
// a dead program: every 5 seconds the program in helper slot 1 is reaped
// and tested, and once it has gone the recovery state becomes
// hrcE_VKLP_BADLOG, which is returned.
VKL_INTERNAL u32 vklpWaitForLogIo(VKLPDBCB* cb, WaitPostArea* area, u32* word);
// The request time-out of the program's wait, in ms (-1: none), from the
// group-commit settings and user counts of the anchor.
VKL_INTERNAL i32 vklpRequestTimeout(const LoggerGlobalAnchor* anchor);
// Does a group committer wait a moment for another committer before it
// asks for a write?  With waiters W > 1 among enough active users
// (U - D >= W), while fewer than W committers wait and no write is under
// way (ktlvkli.cpp).
VKL_INTERNAL bool vklpBatchWaits(const LoggerGlobalAnchor* anchor, u32 waiting, bool underWay);

// Reading (ktlvklr.cpp).  vklpgarl runs in the log I/O program for request
// 3: it fills the log buffer from cb->ReadRequest.  vklpgrlg reads the
// record at *lsn into buffer (its header staged in header, 20 bytes).
VKL_INTERNAL u32 vklpgarl(VKLPDBCB* cb);
// Called by the log I/O program after each answer, with the request code
// answered: after a batch of the recovery scan that the reader is sure to
// follow with the next, reads that next batch into the other half of the
// write pages; after any other request, forgets what was read ahead.
VKL_INTERNAL void vklpReadAhead(VKLPDBCB* cb, u32 answered);
VKL_INTERNAL u32 vklpgrlg(VKLPDBCB* cb, const LSN* lsn, u16 length, void* buffer, u8* header,
                          LSN* recordLsn, LSN* nextLsn);
// The random-read pages and the write pages of the log buffer.
inline constexpr u32 vklpREAD_PAGES = 4;
// The log buffer, resolved for pages pages (read pages included): none
// unless the handle names that many pages inside one segment of the set.
VKL_INTERNAL LogPage* vklpLogBuffer(const VKLPDBCB* cb, u32 pages);
// Page index of the log buffer when the buffer (its read pages and
// BufferPages write pages, at most 512) holds it; none otherwise.  Each
// page got so lies whole inside the set, whatever the words say later.
inline LogPage* vklpBufferPage(const VKLPDBCB* cb, u32 index) {
  const u32 pages = vklpBufferPageCount(cb);
  if (pages == 0 || index >= pages + vklpREAD_PAGES) return nullptr;
  LogPage* buffer = vklpLogBuffer(cb, pages + vklpREAD_PAGES);
  return buffer == nullptr ? nullptr : buffer + index;
}

// The log archive program (ktlvkla.cpp; its loop vklpgart is in hlg.h).
// What call_user_exit leaves in handled.
inline constexpr u32 vklpEXIT_ANSWER = 0;  // the message is answered now
inline constexpr u32 vklpEXIT_HELD = 1;    // back in the own queue for a retry
inline constexpr u32 vklpEXIT_STOP = 2;    // a stop message came while a retry waited
VKL_INTERNAL void call_user_exit(VKLPDBCB* cb, vklpArchiveMessage* message,
                                 vkloQueueHandle* own, u32* handled);
VKL_INTERNAL void Alert(const vklpArchiveMessage* message, u32 probe);
// The archive step of one ARCHIVE or RETRIEVE request: its return code,
// also left in the message's result.
VKL_INTERNAL u32 vklpgiue(vklpArchiveMessage* message);
