// Session anchor of a queue manager and its status block.
//
// Every process that serves a queue manager reaches the queue manager's
// shared state through one block, the session anchor LSAB: the first block
// of the set "zutSESSANC" in the queue manager's subpool.  Each process
// keeps its address in labpSessionAnchor while it is connected.  The
// anchor carries the names and paths, the handles of the other sets, the
// session areas of the kernel's layers, the configuration read from qm.ini,
// the helper-process slots, the status word with its lock, and the
// execution controller's own anchor ZXEA.
//
// Everything here lives in shared memory and keeps its 32-bit byte layout:
// fixed-width fields, no addresses.  Fields that were addresses in the
// controller's own process are 32-bit words that other processes never
// read (the controller keeps its pointers to itself).
//
// Status (QMgrStatus), one bit each:
//
//        qmbuild          qmremove         controller
//          128               16                1 starting
//                                              |
//                                              v
//                                              2 running
//                                              |
//                        4 quiescing, 8 immediate, 64 preemptive
//                                              |
//     64 is final: only a pure query succeeds, except that the controller
//     records how the run ended with 512, 1024, 2048 or 4096.
#pragma once

#include <cstddef>

#include "xcshandles.h"
#include "xcsshm.h"
#include "lcs.h"
#include "zcp.h"

// Status values.
inline constexpr u32 zslSTATUS_STARTING = 1;
inline constexpr u32 zslSTATUS_RUNNING = 2;
inline constexpr u32 zslSTATUS_QUIESCING = 4;
inline constexpr u32 zslSTATUS_ENDING_IMMEDIATE = 8;
inline constexpr u32 zslSTATUS_BEING_REMOVED = 16;
inline constexpr u32 zslSTATUS_ENDING_PREEMPTIVE = 64;
inline constexpr u32 zslSTATUS_BEING_CREATED = 128;
// How the controller's run ended, set after 64 as the final word.
inline constexpr u32 zslSTATUS_ENDED = 512;
inline constexpr u32 zslSTATUS_ENDED_IMMEDIATELY = 1024;
inline constexpr u32 zslSTATUS_ENDED_PREEMPTIVE = 2048;
inline constexpr u32 zslSTATUS_ENDED_UNEXPECTEDLY = 4096;
// A new status of 32767 keeps the current one.
inline constexpr u32 zslSTATUS_KEEP = 32767;
// The mask every caller passes.
inline constexpr u32 zslSTATUS_ANY = 0x7fff;

// Name of the session anchor's set and its sizes.
inline constexpr char zslSESSION_SET_NAME[] = "zutSESSANC";
inline constexpr u32 zslSESSION_SET_SIZE = 158728;
inline constexpr u32 zslSESSION_ANCHOR_SIZE = 12456;

inline constexpr u32 zslNAME_LEN = 48;           // blank-padded queue manager name
inline constexpr u32 zslTUNING_VALUES = 62;
inline constexpr u32 zslHELPER_SLOTS = 3;

// The tuning table: every value -1 (use the default) at creation; each
// consumer normalises its slots at start-up.
struct TuningValues {
  i32 Value[zslTUNING_VALUES];
};
static_assert(sizeof(TuningValues) == 248);

// The common rule of a tuning value, for consumers that normalise a row of
// slots in place: -1 (not given) takes the default; then the value is cut
// down toward zero to a multiple of the granule, raised to the minimum and
// lowered to the maximum, all compared signed.
struct zslTuningRule {
  u32 Slot;
  i32 Default;
  i32 Granule;
  i32 Minimum;
  i32 Maximum;
};
constexpr i32 zslSettleTuning(i32 value, i32 dflt, i32 granule, i32 minimum, i32 maximum) {
  if (value == -1) value = dflt;
  if (granule > 0) value -= value % granule;
  if (value < minimum) value = minimum;
  if (value > maximum) value = maximum;
  return value;
}
inline void zslSettleTuning(TuningValues& t, const zslTuningRule& r) {
  t.Value[r.Slot] = zslSettleTuning(t.Value[r.Slot], r.Default, r.Granule, r.Minimum, r.Maximum);
}

// One helper program beside the queue manager (0 checkpoint, 1 log I/O,
// 2 log archive).  Written by the starter or registrar and by the waiter,
// no lock: only the start-up and end paths use them, one at a time.
struct HelperProcessSlot {
  u32 ProcessId;
  u32 State;  // 1 running, 0 not running or ended
};
static_assert(sizeof(HelperProcessSlot) == 8);

// The kernel caller context: the first argument of every kernel call,
// owned by the calling thread (in its own process's memory).
struct ZSQC;
struct KernelCallerContext {
  HSUBPOOL Subpool;
  void* DataThreadBlock;  // the data layer's per-thread block
  HSHMEMB DataThreadBlockHandle;
  u32 ContextFlags;
  ZSQC* EntryConnection;  // the entry layer's record of the current connection
  u32 Reserved;
  HSUBPOOL LoadSubpool;
  void* TranMgrThreadAnchor;  // the transaction manager's TMTA, null without one
};

// The same context as the controller's anchor stores it in shared memory
// (84 bytes).  The two address words stay 0 there: the controller works on
// a context of its own process and keeps this image for the other fields.
//
//   0 Subpool  16 DataThreadBlock  20 DataThreadBlockHandle  56 ContextFlags
//  60 EntryConnection  64 Reserved  68 LoadSubpool
struct KernelContextImage {
  HSUBPOOL Subpool;
  u32 DataThreadBlock;
  HSHMEMB DataThreadBlockHandle;
  u32 ContextFlags;
  u32 EntryConnection;
  u32 Reserved;
  HSUBPOOL LoadSubpool;
};
static_assert(sizeof(KernelContextImage) == 84);
static_assert(offsetof(KernelContextImage, ContextFlags) == 56);
static_assert(offsetof(KernelContextImage, LoadSubpool) == 68);

// Thread data block of a control command that calls the kernel directly
// (zslInitThreadData); everything from Context on is the caller context.
struct ZSLThreadData {
  u32 Version;  // 3
  i32 Minus1;   // -1
  KernelCallerContext Context;
  u32 ThreadId;  // zutGetTid
};

// The execution controller's anchor (5188 bytes), embedded in the session
// anchor; the controller owns every field but those written at creation.
//
//     0 EyeCatcher "ZXEA"        4 Context (84)          88 IpccSubpool
//   104 SessionSet             132 ProcessAnchorSet     160 ProcessAnchorBlock
//   196 ProcessId              200 Mode                 204 State
//   208 LiveAgents[3]          220 Connections[3]       232 AgentSequence
//   236 DefaultQMgrName[48]    284 DataPath[4324]      4608 RequestPipe (ZCP1, 68)
//  4676 RequestPipeEnd         4680 RequestMsgSet       4708 AgentTableMutex
//  4752 AgentTableBlock        4788 AgentChain[3]       4896 AgentConnSets[3]
//  4980 RMConfigLength         4984 RMConfig            4988 RMConfigObtained
//  4992 FastPathMutexBlock     5028 FastPathMutex       5072 FastPathFirst
//  5108 FastPathCount          5112 RequestCountdown    5116 HealthEvent
//  5160 HealthThread           5164 RepositoryPid       5168 ChinitWanted
//  5172 PendingStopType        5176 CreateMode          5180 AuthorityPid
//  5184 StatusBlock
struct ZXEA {
  char EyeCatcher[4];
  KernelContextImage Context;
  HSUBPOOL IpccSubpool;
  HSHMEMS SessionSet;
  HSHMEMS ProcessAnchorSet;
  HSHMEMB ProcessAnchorBlock;
  u32 ProcessId;
  u32 Mode;   // 2: started in create mode
  u32 State;  // what the controller has created, one bit each
  u32 LiveAgents[3];
  u32 Connections[3];
  u32 AgentSequence;
  char DefaultQMgrName[zslNAME_LEN];
  char DataPath[4324];
  ZCP1 RequestPipe;     // "IPCCPSet"
  u32 RequestPipeEnd;   // controller's own: its end of the request pipe
  HSHMEMS RequestMsgSet;
  HMTX AgentTableMutex;
  HSHMEMB AgentTableBlock;
  HSHMEMB AgentChain[3];
  HSHMEMS AgentConnSets[3];
  u32 RMConfigLength;
  u32 RMConfig;         // controller's own
  u32 RMConfigObtained;
  HSHMEMB FastPathMutexBlock;
  HMTX FastPathMutex;
  HSHMEMB FastPathFirst;
  u32 FastPathCount;
  u32 RequestCountdown;
  HEV HealthEvent;
  u32 HealthThread;     // controller's own
  u32 RepositoryPid;
  u32 ChinitWanted;
  u32 PendingStopType;  // 9 none, 1 immediate, 2 preemptive
  u32 CreateMode;
  u32 AuthorityPid;
  u32 StatusBlock;      // controller's own: its "DSPM" block
};
static_assert(sizeof(ZXEA) == 5188);
static_assert(offsetof(ZXEA, Context) == 4);
static_assert(offsetof(ZXEA, SessionSet) == 104);
static_assert(offsetof(ZXEA, ProcessId) == 196);
static_assert(offsetof(ZXEA, DataPath) == 284);
static_assert(offsetof(ZXEA, RequestPipe) == 4608);
static_assert(offsetof(ZXEA, StatusBlock) == 5184);

// A fast-path application's entry "zxcFASTPATHAPP" (44 bytes), one per
// connection that the fast-path module made: allocated from the session
// set and put at the head of the controller anchor's list under its
// fast-path mutex; the controller's supervision pass removes the entries of
// processes that have gone.
struct ZXFP {
  u32 ProcessId;
  u32 ThreadId;
  HSHMEMB Next;
};
static_assert(sizeof(ZXFP) == 44);

// ---------------------------------------------------------------------------
// Agents.  The agent anchor "ZXAB" (one per agent process) and the
// connection block "ZXAC" (one per application connection) live in the
// session anchor's set: the controller allocates and frees both, the agent
// fills its own fields, serves the blocks and marks them ended.  The
// controller, the agent and the supervision pass read them from here.
//
// Locks: each agent anchor's Mutex guards its counts, chains and state
// bits, for controller and agent alike; the agent-table mutex of ZXEA
// (taken first) guards the class chains and the per-class counts.  The
// agent never takes the agent-table mutex.
// ---------------------------------------------------------------------------

// The agent anchor "ZXAB" (520 bytes), one per agent process.
//    0 EyeCatcher    4 AgentClass    8 AgentSubpool   24 ControllerPid
//   28 AgentPid     32 AgentPipe   100 AgentPipeEnd  104 ResourceFlags
//  108 State       112 LastStatus  116 ControllerSet 144 SessionBlock
//  180 ProcessAnchorSet  208 ProcessAnchorBlock  244 ConnectionSet
//  272 OwnHandle   308 PreviousClassSet  336 NextInClass  372 ConnectionChain
//  408 ConnectionCount  412 MultiThreaded  416 Mutex  460 ConnectionsAssigned
//  464 ThreadsCreated  468 ThreadsEnded  472 ThreadsLost  476 ConnectionsFailed
//  480 ApplicationThreaded  484 FreeChain
struct ZXAB {
  char EyeCatcher[4];
  u32 AgentClass;
  HSUBPOOL AgentSubpool;
  u32 ControllerPid;
  u32 AgentPid;
  ZCP1 AgentPipe;
  u32 AgentPipeEnd;  // the agent's own
  u32 ResourceFlags;
  u32 State;
  u32 LastStatus;
  HSHMEMS ControllerSet;
  HSHMEMB SessionBlock;
  HSHMEMS ProcessAnchorSet;
  HSHMEMB ProcessAnchorBlock;
  HSHMEMS ConnectionSet;
  HSHMEMB OwnHandle;
  HSHMEMS PreviousClassSet;
  HSHMEMB NextInClass;
  HSHMEMB ConnectionChain;
  u32 ConnectionCount;
  u32 MultiThreaded;
  HMTX Mutex;
  u32 ConnectionsAssigned;
  u32 ThreadsCreated;
  u32 ThreadsEnded;
  u32 ThreadsLost;
  u32 ConnectionsFailed;
  u32 ApplicationThreaded;
  HSHMEMB FreeChain;
};
static_assert(sizeof(ZXAB) == 520);
static_assert(offsetof(ZXAB, AgentPipe) == 32);
static_assert(offsetof(ZXAB, NextInClass) == 336);
static_assert(offsetof(ZXAB, ConnectionCount) == 408);
static_assert(offsetof(ZXAB, Mutex) == 416);
static_assert(offsetof(ZXAB, FreeChain) == 484);

// State bits of ZXAB.
inline constexpr u32 zslAGENT_ATTACHED = 0x1;
inline constexpr u32 zslAGENT_LOOP_RUNS = 0x2;
inline constexpr u32 zslAGENT_ENDING = 0x4;
inline constexpr u32 zslAGENT_GONE = 0x8;
inline constexpr u32 zslAGENT_ABNORMAL = 0x200;
inline constexpr u32 zslAGENT_ABANDONED = 0x400;
inline constexpr u32 zslAGENT_UNUSABLE = 0x1000;
inline constexpr u32 zslAGENT_CLEANED_UP = 0x4000;
// An agent takes new connections only while none of these is set.
inline constexpr u32 zslAGENT_NOT_USABLE = zslAGENT_ENDING | zslAGENT_GONE | zslAGENT_ABNORMAL |
                                           zslAGENT_ABANDONED | zslAGENT_UNUSABLE;
// Resource flags of ZXAB (what the agent set up, for its clean-up).
inline constexpr u32 zslAGRES_PROCESS_ANCHOR = 0x1;
inline constexpr u32 zslAGRES_ANCHOR_TAKEN = 0x2;
inline constexpr u32 zslAGRES_SESSION_SET = 0x4;
inline constexpr u32 zslAGRES_PIPE_ATTACHED = 0x10;
inline constexpr u32 zslAGRES_THREAD_MUTEXES = 0x20;

// The connection block "ZXAC" (424 bytes), one per application connection.
//    0 EyeCatcher    4 ControllerFlags  8 ThreadResult  12 OwnHandle
//   48 NextInAgent  84 ThreadId        88 ConnectionPipe  156 PipeEnd
//  160 Context (84) 244 ThreadResources  248 State  252 ApplPid  256 ApplThread
//  260 ReplyCode   264 ReplyEyeCatcher  268 IdHandles[3]  280 RequestWord
//  284 FreeChainLink  320 ReuseCount  324 ApplFlags  328 SuspendEvent
//  372 RecoveryToken  416 VerifiedUid  420 VerifiedGid
//
// VerifiedUid and VerifiedGid are the requester's user and group as the
// kernel reported them for the socket the requester connected before its
// "ZMSA" (SO_PEERCRED), never what the request says about itself.  The
// set is 0660 of the installation's group: no application can write them.
struct ZXAC {
  char EyeCatcher[4];
  u32 ControllerFlags;
  u32 ThreadResult;
  HSHMEMB OwnHandle;
  HSHMEMB NextInAgent;
  u32 ThreadId;
  ZCP1 ConnectionPipe;
  u32 PipeEnd;  // the agent's own
  KernelContextImage Context;
  u32 ThreadResources;
  u32 State;
  u32 ApplPid;
  u32 ApplThread;
  u32 ReplyCode;
  char ReplyEyeCatcher[4];
  IDHDL IdHandles[3];
  u32 RequestWord;
  HSHMEMB FreeChainLink;
  u32 ReuseCount;
  u32 ApplFlags;
  HEV SuspendEvent;
  HQC RecoveryToken;
  u32 VerifiedUid;
  u32 VerifiedGid;
};
static_assert(sizeof(ZXAC) == 424);
static_assert(offsetof(ZXAC, ConnectionPipe) == 88);
static_assert(offsetof(ZXAC, Context) == 160);
static_assert(offsetof(ZXAC, State) == 248);
static_assert(offsetof(ZXAC, FreeChainLink) == 284);
static_assert(offsetof(ZXAC, RecoveryToken) == 372);
static_assert(offsetof(ZXAC, VerifiedUid) == 416);

// Controller flags of ZXAC.
inline constexpr u32 zslCONNCTL_FINISHED = 0x1;
inline constexpr u32 zslCONNCTL_PIPE_IN_USE = 0x2;
// State bits of ZXAC.
inline constexpr u32 zslCONN_IN_USE = 0x10;
inline constexpr u32 zslCONN_ENDING = 0x20;
inline constexpr u32 zslCONN_ENDED = 0x80;
inline constexpr u32 zslCONN_REPLY_OWED = 0x100;
inline constexpr u32 zslCONN_ABNORMAL = 0x800;
inline constexpr u32 zslCONN_RESET_BATON = 0x10000;
inline constexpr u32 zslCONN_REUSABLE = 0x20000;
inline constexpr u32 zslCONN_WAITING = 0x40000;
inline constexpr u32 zslCONN_TAKEN = 0x80000;
// Thread resource flags of ZXAC.
inline constexpr u32 zslCONNRES_PIPE = 0x1;
inline constexpr u32 zslCONNRES_KERNEL = 0x2;
// Application flags of ZXAC.
inline constexpr u32 zslCONNAPP_THREADED = 0x1;

// The agent's parameter file "ZXAP", 96 bytes, native order, written by the
// controller as startprm/ip<n> and read once (then removed) by the agent.
//   0 EyeCatcher  4 ConnectionSet (28)  32 AgentAnchor (36)
//  68 SessionSet (28)
struct ZXAP {
  char EyeCatcher[4];
  HSHMEMS ConnectionSet;
  HSHMEMB AgentAnchor;
  HSHMEMS SessionSet;
};
static_assert(sizeof(ZXAP) == 96);
static_assert(offsetof(ZXAP, AgentAnchor) == 32);
static_assert(offsetof(ZXAP, SessionSet) == 68);

// The controller's status block "DSPM" (56 bytes), the one block of the set
// "DMEMSET" in the "@ipcc" subpool: programs that do not attach to the
// queue manager read from it whether it runs.  Status mirrors the session
// anchor's status word; both change under the block's own mutex.
//
//    0 EyeCatcher "DSPM"   4 Status   8 ControllerPid   12 Mutex (44)
inline constexpr char zslSTATUS_SET_NAME[] = "DMEMSET";
struct DSPM {
  char EyeCatcher[4];
  u32 Status;
  u32 ControllerPid;
  HMTX Mutex;
};
static_assert(sizeof(DSPM) == 56);
static_assert(offsetof(DSPM, Mutex) == 12);

// The status block.  Lock: StatusMutex (the session set's own mutex, a
// cross-process mutex that survives a dead owner) guards Status, the two
// counters, the saved copy and UpdateFlag.  The one write without it is 64
// by an update to 64 that cannot obtain the mutex (no signal handler of any
// process writes the word).  The mutex is a leaf: nothing else is requested
// while it is held.
//
//    0 Reserved1[48]   48 StatusMutex   92 SessionSet  120 Reserved2
//  124 Status         128 Counter1     132 Counter2    136 Saved[3]
//  148 UpdateFlag     152 Reserved3[8]  (160 bytes)
struct ZSLStatusBlock {
  u8 Reserved1[48];
  HMTX StatusMutex;
  HSHMEMS SessionSet;
  u32 Reserved2;
  u32 Status;  // QMgrStatus
  i32 Counter1;
  i32 Counter2;
  u32 SavedStatus;  // shadow taken before an update
  i32 SavedCounter1;
  i32 SavedCounter2;
  u32 UpdateFlag;  // 1 while an update is in progress
  u8 Reserved3[8];
};
static_assert(sizeof(ZSLStatusBlock) == 160);
static_assert(offsetof(ZSLStatusBlock, StatusMutex) == 48);
static_assert(offsetof(ZSLStatusBlock, Status) == 124);
static_assert(offsetof(ZSLStatusBlock, UpdateFlag) == 148);

// A data-file address "ADHA" as the session area keeps it: laid out by the
// data-file layer (lib/lqm/facade/adha.h, which checks the size and
// alignment against its own and reaches the fields through adhaOf); an
// opaque block of that size here, so that this header needs nothing of the
// layers above.
struct ZSLFileAddress {
  alignas(4) u8 Bytes[324];
};
static_assert(sizeof(ZSLFileAddress) == 324);

// The data layer's session area "ASAB" (2076 bytes), directly after the
// session anchor's eyecatcher and one word.  The data layer owns it; each
// field says who keeps it.  Shared memory: no addresses, fixed widths.
//
//    0 EyeCatcher "ASAB"       4 StateFlags             8 CatalogueSet
//   36 QueueSet               64 TranSet               92 DataLocation[132]
//  224 CurrentLink (140)     364 OriginalLink (140)   504 PendingOperation
//  508 PendingEntry          544 QMgrEntry            580 CatalogueFile (ADHA)
//  904 CatalogueReserved[140] 1044 QueueLayerBlock   1080 DataFileBlock
// 1116 LogManagerBlock      1152 LocalTranData[680]  1832 NoTranLSN[8]
// 1840 NoTranIdentity[148]  1988 NoObjectQid[2]      1996 NullQSeqn[8]
// 2004 CatalogueLoadTime[8] 2012 CatalogMediaLSN[8]  2020 AdminMediaLSN[8]
// 2028 LogSpaceHandle (HQC) 2072 LogFileSize
//
// Locks: the two link records, PendingOperation and PendingEntry change
// only under the catalogue lock (the "ObjectCatalogue" set's mutex);
// CatalogueFile is used only under it.  StateFlags is written by the one
// thread that starts, restarts or stops the queue manager's data.  LSNs are
// 8 bytes, most significant first.
struct ASAB {
  char EyeCatcher[4];
  u32 StateFlags;  // asabSTATE_* bits
  HSHMEMS CatalogueSet;  // "ObjectCatalogue"; the data-file layer's ADIG comes from it
  HSHMEMS QueueSet;      // "QueueSessionSegment"
  HSHMEMS TranSet;       // "TransactionSessionSegment"
  char DataLocation[132];  // NUL-terminated; empty until the file layer has started
  FNCLinkAnchor CurrentLink;   // chain change of hash table 0 in flight
  FNCLinkAnchor OriginalLink;  // the same for hash table 1
  u32 PendingOperation;  // asabPENDING_* values and bits; 0 when nothing is pending
  HSHMEMB PendingEntry;  // the object entry the pending operation concerns
  HSHMEMB QMgrEntry;     // the queue manager object's entry
  ZSLFileAddress CatalogueFile;  // the catalogue index file's ADHA (one slot key for all)
  u8 CatalogueReserved[140];
  HSHMEMB QueueLayerBlock;  // the queue layer's "AQMG"
  HSHMEMB DataFileBlock;    // the data-file layer's ADIG
  HSHMEMB LogManagerBlock;  // the log manager's global block
  u8 LocalTranData[680];    // the local-transaction layer's session data
  u8 NoTranLSN[8];          // the null LSN, set when the log manager starts
  u8 NoTranIdentity[148];   // unit-of-work identity of records outside a unit of work
  u32 NoObjectQid[2];       // {0xFFFFFFFF, 0xFFFFFFFF}
  u8 NullQSeqn[8];          // the null put sequence number
  u32 CatalogueLoadTime[2];  // milliseconds since 1970, high word first
  u8 CatalogMediaLSN[8];
  u8 AdminMediaLSN[8];
  HQC LogSpaceHandle;  // the session's log space handle; null without a log
  u32 LogFileSize;     // bytes per log file
};
static_assert(sizeof(ASAB) == 2076);
static_assert(offsetof(ASAB, CatalogueSet) == 8);
static_assert(offsetof(ASAB, DataLocation) == 92);
static_assert(offsetof(ASAB, CurrentLink) == 224);
static_assert(offsetof(ASAB, OriginalLink) == 364);
static_assert(offsetof(ASAB, PendingOperation) == 504);
static_assert(offsetof(ASAB, CatalogueFile) == 580);
static_assert(offsetof(ASAB, QueueLayerBlock) == 1044);
static_assert(offsetof(ASAB, DataFileBlock) == 1080);
static_assert(offsetof(ASAB, LocalTranData) == 1152);
static_assert(offsetof(ASAB, NoTranLSN) == 1832);
static_assert(offsetof(ASAB, NoObjectQid) == 1988);
static_assert(offsetof(ASAB, CatalogMediaLSN) == 2012);
static_assert(offsetof(ASAB, LogSpaceHandle) == 2028);
static_assert(offsetof(ASAB, LogFileSize) == 2072);

// The pending-operation marker: one operation value, or the link bits.
inline constexpr u32 asabPENDING_CREATE = 0x1;
inline constexpr u32 asabPENDING_COMPLETE = 0x2;
inline constexpr u32 asabPENDING_DELETE = 0x4;
inline constexpr u32 asabPENDING_UNLINKED = 0x8;  // a deletion has unlinked its entry
inline constexpr u32 asabPENDING_ADDING = 0x10;   // hash cells being added
inline constexpr u32 asabPENDING_REMOVING = 0x20; // hash cells being removed
inline constexpr u32 asabPENDING_REAPER = 0x100;  // the reaper runs

// Bits of the ASAB state word.
inline constexpr u32 asabSTATE_LOG_STARTED = 0x01;
inline constexpr u32 asabSTATE_REDO_COMPLETE = 0x02;
inline constexpr u32 asabSTATE_TRAN_STARTED = 0x04;
inline constexpr u32 asabSTATE_CATALOGUE_LOADED = 0x08;
inline constexpr u32 asabSTATE_LINEAR_LOG = 0x10;
inline constexpr u32 asabSTATE_CREATING = 0x20;
inline constexpr u32 asabSTATE_DELETING = 0x40;
inline constexpr u32 asabSTATE_RESTARTING = 0x80;
inline constexpr u32 asabSTATE_SHUTTING_DOWN = 0x100;

// The session anchor (12456 bytes).  Written once at creation, except the
// status block (under its mutex) and the areas their owning layers keep
// under their own locks.
//
//      0 EyeCatcher "LSAB"      4 Reserved1           8 DataLayerArea (ASAB, 2076)
//   2084 KernelSet           2112 TranMgrSet
//   2140 Reserved2[8]        2148 QMgrName[48]      2196 QMgrNameString[49]
//   2245 DirectoryName[49]   2294 Prefix[4134]      6428 AuthorityMode
//   6432 RepositoryEvent     6476 ServiceList       6512 ServiceComponentList
//   6548 Helpers[3]          6572 SessionSet        6600 LogStanzaValues
//   6636 XARMCount           6640 XARMList          6644 PlugSet
//   6672 PlugSetHeader       6708 Reserved4         6712 Tuning[62]
//   6960 RestrictedMode      6996 WorkloadSet       7024 FurtherConfig[80]
//   7104 DataLayerMode
//   7108 StatusBlock[160]    7268 Controller (ZXEA, 5188)
//
// The prefix field runs up to the authority-mode word: 4134 bytes, enough
// for the longest Prefix that vks.ini may give (4095 characters and NUL).
struct LSAB {
  char EyeCatcher[4];  // "LSAB", written last
  u32 Reserved1;
  ASAB DataLayerArea;
  HSHMEMS KernelSet;
  HSHMEMS TranMgrSet;
  u8 Reserved2[8];
  char QMgrName[zslNAME_LEN];  // blank-padded, not terminated
  char QMgrNameString[49];
  char DirectoryName[49];
  char Prefix[4134];
  u32 AuthorityMode;  // 2: a separate authority server process
  // Posted by the controller to tell the repository manager to end; an
  // event of the "@ipcc" subpool, null while the controller has none.
  HEV RepositoryEvent;
  HSHMEMB ServiceList;
  HSHMEMB ServiceComponentList;
  HelperProcessSlot Helpers[zslHELPER_SLOTS];
  HSHMEMS SessionSet;
  HSHMEMB LogStanzaValues;
  // The XA resource-manager list: a count and a list head that is not an
  // address; both 0 until the resource-manager configuration owns them.
  u32 XARMCount;
  u32 XARMList;
  HSHMEMS PlugSet;
  HSHMEMB PlugSetHeader;
  u32 Reserved4;
  TuningValues Tuning;
  HSHMEMB RestrictedMode;
  // The workload set "WLMset" the controller makes at start (null until
  // then, and in a queue manager without one).
  HSHMEMS WorkloadSet;
  u8 FurtherConfig[80];
  u32 DataLayerMode;  // 1: no first-failure records for kernel files that fail to open
  ZSLStatusBlock StatusBlock;
  ZXEA Controller;
};
static_assert(sizeof(LSAB) == zslSESSION_ANCHOR_SIZE);
static_assert(offsetof(LSAB, DataLayerArea) == 8);
static_assert(offsetof(LSAB, DataLayerArea) + offsetof(ASAB, DataFileBlock) == 1088);
static_assert(offsetof(LSAB, KernelSet) == 2084);
static_assert(offsetof(LSAB, QMgrName) == 2148);
static_assert(offsetof(LSAB, Prefix) == 2294);
static_assert(offsetof(LSAB, AuthorityMode) == 6428);
static_assert(offsetof(LSAB, RepositoryEvent) == 6432);
static_assert(offsetof(LSAB, Helpers) == 6548);
static_assert(offsetof(LSAB, SessionSet) == 6572);
static_assert(offsetof(LSAB, XARMCount) == 6636);
static_assert(offsetof(LSAB, Tuning) == 6712);
static_assert(offsetof(LSAB, WorkloadSet) == 6996);
static_assert(offsetof(LSAB, DataLayerMode) == 7104);
static_assert(offsetof(LSAB, StatusBlock) == 7108);
static_assert(offsetof(LSAB, Controller) == 7268);

// This process's session anchor; null while it is not connected.
XCS_DATA LSAB* labpSessionAnchor;

// This process's address of a shared block or quick cell, null for a null
// or bad handle.
template <class T>
T* zslBlock(const HSHMEMB& h) {
  void* p = nullptr;
  if (xcsIsNullHSHMEMB(h) || xcsHSHMEMBtoPTRFn(&h, &p) != 0) return nullptr;
  return static_cast<T*>(p);
}
template <class T>
T* zslCell(const HQC& h) {
  void* p = nullptr;
  if (xcsIsNullHQC(h) || xcsHQCtoPTRFn(&h, &p) != 0) return nullptr;
  return static_cast<T*>(p);
}

// The block that one of the anchor's handles names (for example
// &LSAB::RestrictedMode), or null while there is no session or no block.
template <class T>
T* zslSessionBlock(HSHMEMB LSAB::*handle) {
  return labpSessionAnchor != nullptr ? zslBlock<T>(labpSessionAnchor->*handle) : nullptr;
}

XCS_API xcsRC zslCreateSessionAnchor(HSUBPOOL subpool, const char* prefix, const char* qmName,
                                     const char* directoryName, u32 initialStatus,
                                     LSAB** anchor);
XCS_API xcsRC zslDestroySessionAnchor(LSAB** anchor);
XCS_API xcsRC zslInitThreadData(ZSLThreadData* data, HSUBPOOL subpool);
XCS_API xcsRC zslCheckIfRunning(const char* directoryName, const char* prefix);
XCS_API xcsRC zslCheckIPCCSubpool(const char* ipccSubpool, const char* prefix,
                                  HSUBPOOL subpool);

// The status word, under the status mutex of labpSessionAnchor's anchor.
XCS_API xcsRC zapInquireStatus(u32* status);
XCS_API xcsRC zapInquireAndUpdateStatus(u32 mask, u32 newStatus, i32 delta1, i32 delta2,
                                        u32* status, i32* counter1, i32* counter2);

// The command lock: the global lock (name null) and the lock of one queue
// manager, each a one-semaphore System V set keyed on a directory
// (xcsFtok, 'S'): "<data root>/qmgrs/@SYSTEM" and the directory of the
// queue manager's qm.ini.  The value is 1 while a process holds the lock;
// the holder's undo entry frees it when the holder dies.  Create, start and
// delete take the global lock, then the queue manager's, then release the
// global one; a queue manager's lock is refused without the global lock
// held, the global lock while a queue manager's is held.  0 or 0x40406109
// (the look-up of qm.ini returns its own code).
XCS_API xcsRC zslEnqueue(const char* qmName);
XCS_API xcsRC zslDequeue(const char* qmName);
// Removes the set of a lock this process holds (the delete command, before
// the queue manager's directories go); the next zslEnqueue makes it again.
XCS_API xcsRC zslDestqueue(const char* qmName);
