// The kernel verbs' own blocks and the rules every kernel unit shares.
//
// The kernel keeps its state shared by all processes of a queue manager in
// one set, "KernelSet", of the queue manager's subpool: the anchor KAB (the
// set's control block), and in quick cells of the set one KCON per
// connection, one KHOB per object handle (with its five KQPE path
// elements), one KBQE per queue that has waiter lists and one KWTR per
// waiting connection.  Every block is named by its 44-byte cell handle;
// nothing shared holds an address.  What a process keeps of a block that is
// only its own (module handles, addresses of entries, private lists) lives
// in this process's side tables, keyed by the block's cell handle.
//
// The layouts are fixed: fixed-width fields, sizes and key offsets checked
// below.  README.md in this folder has the lifecycles and the locks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <sys/types.h>

#include "arc.h"
#include "hlgrank.h"
#include "kpi.h"
#include "krc.h"
#include "lcs.h"
#include "rfx.h"
#include "vkapi.h"
#include "xcslockguard.h"
#include "zsl.h"
#include "zutmsg.h"
#include "zutrc.h"

struct LQH;
struct AOLH;

// ---------------------------------------------------------------------------
// Constants of the set and its cells.
// ---------------------------------------------------------------------------
inline constexpr char kqiSET_NAME[] = "KernelSet";
inline constexpr u32 kqiSET_CLASS = 3;
inline constexpr u32 kqiSET_OPTIONS = 0x4b;          // the anchor's block: cleared, own mutex
inline constexpr u32 kqiTRANSFER_OPTIONS = 0x2043;   // a transfer buffer with its mutex
inline constexpr u32 kqiWAITER_BLOCK_OPTIONS = 0x42; // the 2-byte block of waiterMutex
inline constexpr u32 kqiTRANSFER_BUFFERS = 8;
inline constexpr u32 kqiMESSAGE_HEADER = 540;        // kernel message header before the data
inline constexpr u32 kqiCONNECTION_CELLS = 100;
inline constexpr u32 kqiQUEUE_ENTRY_CELLS = 100;
inline constexpr u32 kqiHANDLE_CELLS = 200;
inline constexpr u32 kqiWAITER_CELLS = 100;
inline constexpr u32 kqiPATH_ELEMENTS = 5;

// The tuning values the kernel normalises at start-up, by their slot in
// the session anchor's table (-1: not given).
inline constexpr u32 kqiTUNE_KERNEL_SET_SIZE = 0;    // KernelMemSetSize, bytes
inline constexpr u32 kqiTUNE_GET_HEARTBEAT = 16;     // VKGETHeartBeatLen, seconds -> ms
inline constexpr u32 kqiTUNE_TRANSFER_BUFFER = 34;   // FastTransferBuffer, bytes

// contextFlags of the caller context.
inline constexpr u32 kqiCTX_KEEP_UOW = 0x08;    // end the connection, keep its unit of work
inline constexpr u32 kqiCTX_GLOBAL_UOW = 0x40;  // a global unit of work is in progress

// Connect options: the bits a connection may carry (those that need set
// authority on the queue manager follow the internal routing modes below).
inline constexpr u32 kqiCONNECT_OPTIONS_VALID = 0x1ffff7;
inline constexpr u32 kqiCNO_NO_RUNAWAY = 0x10;
// A failed open of the cluster transmission queue writes no KTL5521.
inline constexpr u32 kqiCNO_NO_XMITQ_MESSAGE = 0x1;
// Another connection may cancel this connection's waits.
inline constexpr u32 kqiCNO_WAIT_CANCELLABLE = 0x80000;
// The object entry's checks are skipped.
inline constexpr u32 kqiCNO_NO_ENTRY_CHECKS = 0x4;

// Authority bits and the kernel's object type of the queue manager.
inline constexpr u32 kqiAUTH_CONNECT = 0x1;
inline constexpr u32 kqiAUTH_SET = 0x20;
inline constexpr u32 kqiAUTH_ALTERNATE_USER = 0x400;
inline constexpr u32 kqiTYPE_QMGR = 4;

// kqiAuthorityChecks' flags word: bit 0x1 says the mask is a word of open
// options; bit 0x100 says the identity is that of a connection the kernel
// made for itself (its KCON says so), the only case in which an identity
// of twelve NUL bytes passes without asking the service.
inline constexpr u32 kqiAUTH_OPEN_OPTIONS = 0x1;
inline constexpr u32 kqiAUTH_KERNEL_CONNECTION = 0x100;

inline constexpr u32 kqiIDENTITY_LEN = 52;  // user id (12, blank-padded), security id (40)
inline constexpr u32 kqiUSER_ID_LEN = 12;

// The queue manager object's record as the kernel reads it.
inline constexpr u32 kqiQMA_MAXMSGL = 244;
inline constexpr u32 kqiQMA_DEFXMITQ = 252;  // 48 characters
// A queue's record as the kernel reads it (local and model queues; an
// alias's base and a remote definition's three names share the offsets
// after ALTTIME).  Integers are little-endian words (aocAttrWord).
inline constexpr u32 kqiQA_NAME = 8;       // QUEUE, 48 characters
inline constexpr u32 kqiQA_TYPE = 56;      // 1 local, 2 model, 3 alias, 6 remote
inline constexpr u32 kqiQA_PUT = 128;      // 1 inhibited
inline constexpr u32 kqiQA_TARGQ = 220;    // an alias's base, 48
inline constexpr u32 kqiQA_RNAME = 220;    // a remote definition's queue, 48
inline constexpr u32 kqiQA_RQMNAME = 268;  // its queue manager, 48
inline constexpr u32 kqiQA_XMITQ = 316;    // its transmission queue, 48
inline constexpr u32 kqiQA_SHARE = 328;    // 0 not shareable
inline constexpr u32 kqiQA_DEFSOPT = 332;  // 0x2 shared, 0x4 exclusive
inline constexpr u32 kqiQA_DEFTYPE = 348;  // 1 predefined, 2 permanent, 3 temporary dynamic
inline constexpr u32 kqiQA_USAGE = 352;    // 1 transmission
inline constexpr u32 kqiQA_IPPROCS = 356;  // open-input count
inline constexpr u32 kqiQA_OPPROCS = 360;  // open-output count
inline constexpr u32 kqiQA_CURDEPTH = 364; // -1 while not loaded
inline constexpr u32 kqiQA_TRIGGER = 436;
inline constexpr u32 kqiQA_DISTL = 544;    // 1 distribution lists supported
inline constexpr u32 kqiQA_DEFPRTY = 132, kqiQA_DEFPSIST = 136, kqiQA_MAXDEPTH = 268,
                     kqiQA_MAXMSGL = 272, kqiQA_QDPMAXEV = 524, kqiQA_QDPHIEV = 528,
                     kqiQA_QSVCIEV = 540;
// The scope (1 queue manager, 2 name service), the one cluster field (a
// cluster name, or a cluster namelist's when bit 0x1 of the word at 192
// is set), the creation date and time, and the seven words of live queue
// state after DISTL (uncommitted messages, one more, the statistics).
inline constexpr u32 kqiQA_SCOPE = 140, kqiQA_CLUSTER = 144, kqiQA_CLUSTER_FLAGS = 192,
                     kqiQA_CRDATE = 368, kqiQA_CRTIME = 380, kqiQA_LIVE_STATE = 548,
                     kqiQA_LIVE_STATE_LEN = 28;
inline constexpr u32 kqiQA_CLUSTER_IS_NAMELIST = 0x1;  // bit of the word at kqiQA_CLUSTER_FLAGS
inline constexpr u32 kqiQMA_CCSID = 232, kqiQMA_PERFMEV = 324;
inline constexpr u32 kqiQTYPE_LOCAL = 1, kqiQTYPE_MODEL = 2, kqiQTYPE_ALIAS = 3,
                     kqiQTYPE_REMOTE = 6;
inline constexpr u32 kqiDEFTYPE_PREDEFINED = 1, kqiDEFTYPE_PERMANENT = 2,
                     kqiDEFTYPE_TEMPORARY = 3;
inline constexpr u32 kqiNAME_LEN = 48;

// The kernel's object types (the descriptor's ObjectType): a queue of any
// kind (its kind in the high half), and the class that authority and
// catalogue look-ups take (the type under mask 0x403).
inline constexpr u32 kqiTYPE_QUEUE = 0x1;
inline constexpr u32 kqiTYPE_LOCAL_QUEUE = 0x10001;
inline constexpr u32 kqiTYPE_MODEL_QUEUE = 0x80001;
inline constexpr u32 kqiTYPE_PROCESS = 0x2;
inline constexpr u32 kqiTYPE_NAMELIST = 0x400;
inline constexpr u32 kqiTYPE_SCRATCH_PAD = 0x200;
inline constexpr u32 kqiTYPE_CLASS_MASK = 0x403;

// Open options as the kernel reads them, and the close options.
inline constexpr u32 kqiOO_INPUT_AS_Q_DEF = 0x1, kqiOO_INPUT_SHARED = 0x2,
                     kqiOO_INPUT_EXCLUSIVE = 0x4, kqiOO_BROWSE = 0x8, kqiOO_OUTPUT = 0x10,
                     kqiOO_INQUIRE = 0x20, kqiOO_SET = 0x40, kqiOO_PASS_IDENTITY_CONTEXT = 0x100,
                     kqiOO_SET_ALL_CONTEXT = 0x800,
                     kqiOO_ALTERNATE_USER = 0x1000, kqiOO_BIND_ON_OPEN = 0x4000,
                     kqiOO_BIND_NOT_FIXED = 0x8000;
inline constexpr u32 kqiOO_INPUT = 0x7;                 // any input
inline constexpr u32 kqiOO_READ = kqiOO_INPUT | kqiOO_BROWSE;
inline constexpr u32 kqiOO_INQUIRE_SET = kqiOO_INQUIRE | kqiOO_SET;
inline constexpr u32 kqiCO_NONE = 0, kqiCO_DELETE = 1, kqiCO_DELETE_PURGE = 2;
// Authority bits beyond the connection's (kqiAuthorityChecks' masks).
inline constexpr u32 kqiAUTH_SET_ALL_CONTEXT = 0x200, kqiAUTH_DELETE = 0x20000,
                     kqiAUTH_DISPLAY = 0x40000;
// The internal connect options that steer the cluster's choice: exit
// reason 22 and the dead-letter queue for 2188; a full repository of the
// second put-one area, no subscription; the queue manager the first
// put-one area identifies; no workload exit; no subscription and no wait;
// the record of the put-one word again.  Those that route through the
// cluster's internal modes, and all of them.
inline constexpr u32 kqiCNO_DEAD_LETTER_REASON = 0x100, kqiCNO_REPOS_SUB = 0x200,
                     kqiCNO_BY_ID = 0x400, kqiCNO_NO_EXIT = 0x800, kqiCNO_NO_SUB = 0x1000,
                     kqiCNO_AGAIN = 0x2000;
inline constexpr u32 kqiCNO_CLUSTER_ROUTING = kqiCNO_REPOS_SUB | kqiCNO_BY_ID | kqiCNO_AGAIN;
inline constexpr u32 kqiCNO_INTERNAL_MODES = kqiCNO_DEAD_LETTER_REASON | kqiCNO_REPOS_SUB |
                                             kqiCNO_BY_ID | kqiCNO_NO_EXIT | kqiCNO_NO_SUB |
                                             kqiCNO_AGAIN;
static_assert(kqiCNO_CLUSTER_ROUTING == 0x2600 && kqiCNO_INTERNAL_MODES == 0x3f00);
// The connect options that need set authority on the queue manager: no
// runaway check, entry checks skipped, the internal routing modes.
inline constexpr u32 kqiCNO_NEEDS_SET_AUTHORITY =
    kqiCNO_NO_ENTRY_CHECKS | kqiCNO_NO_RUNAWAY | kqiCNO_INTERNAL_MODES;

// The open result flags of one object.
inline constexpr u32 kqiOPEN_NON_QUEUE = 0x1, kqiOPEN_QUEUE = 0x2, kqiOPEN_DYNAMIC = 0x4,
                     kqiOPEN_REMOTE = 0x8;
// A member handle's list flags: placed by the grouping pass; a copy of the
// list's first member (no open of its own); and those of the list put
// (ktlkplst.cpp): head of a put group, examined, an inhibit event is due,
// put on its own.
inline constexpr u32 kqiLIST_GROUPED = 0x02, kqiLIST_COPY = 0x40;
inline constexpr u32 kqiLIST_HEAD = 0x04, kqiLIST_EXAMINED = 0x08, kqiLIST_INHIBIT_DUE = 0x10,
                     kqiLIST_ALONE = 0x20;

// The states of an open-count intent record (KLQ.IntentState).
inline constexpr u32 kqiMAGIC_INC_OPEN_COUNT = 1, kqiMAGIC_DEC_OPEN_COUNT = 2,
                     kqiMAGIC_SET_OPEN_STATE = 3, kqiMAGIC_UNSET_OPEN_STATE = 4,
                     kqiMAGIC_RECOVERING = 99;
// KLQ.WaiterListState.
inline constexpr u32 kqiWAITERS_NONE = 0, kqiWAITERS_MADE = 1, kqiWAITERS_LINKED = 3;

// ---------------------------------------------------------------------------
// Blocks in KernelSet.  Eyecatchers of freed blocks begin with '?' (">" for
// KBQE).
// ---------------------------------------------------------------------------

// A queue-path element "KQPE" (52 bytes), five inside each KHOB.
//    0 EyeCatcher  4 InUse  8 ChangeNumberSeen  12 PathIndex  16 QueueEntry
struct KQPE {
  char EyeCatcher[4];
  u32 InUse;             // 1 while the element counts the queue in its openCount
  u32 ChangeNumberSeen;  // the queue's changeNumber when it was counted
  u32 PathIndex;         // 0..4, set at allocation
  HSHMEMB QueueEntry;
};
static_assert(sizeof(KQPE) == 52);
static_assert(offsetof(KQPE, QueueEntry) == 16);

// A queue-entry element "KBQE" (132 bytes): a queue that has waiter lists,
// linked into KAB.QueueEntryList.
//    0 EyeCatcher  4 QueueLink (92)  96 QueueEntry (36)
struct KBQE {
  char EyeCatcher[4];
  FNCLinkField QueueLink;
  HSHMEMB QueueEntry;
};
static_assert(sizeof(KBQE) == 132);
static_assert(offsetof(KBQE, QueueLink) == 4);

// A waiter record "KWTR" (360 bytes), one per waiting connection; the
// masters of a queue's two waiter lists are cells of the same size.
//    0 EyeCatcher      4 Link (92)       96 ResultCode     100 OwnHandle
//  144 ObjectHandle  188 Event          232 GetOptions     236 MatchOptions
//  240 WaitStart[2]  248 BrowseFlag     252 ReportKind     256 FullLength
//  260 DataLength    264 QueueEmpty     268 TransferIndex  272 Offset
//  276 MsgSeqNumber  280 MsgId[24]      304 CorrelId[24]   328 GroupId[24]
//  352 ProcessId     356 HandOff
//
// ProcessId is the process that waits (a putter hands nothing to a waiter
// whose process has gone); HandOff is the token a putter wrote into the
// transfer buffer it handed over (kqiTRANSFER_HANDED | token): the buffer
// is the waiter's exactly while its in-use word still holds that value.
struct KWTR {
  char EyeCatcher[4];
  FNCLinkField Link;
  u32 ResultCode;    // 2033 while waiting; the waker's code after
  HQC OwnHandle;
  HQC ObjectHandle;  // the waiting handle's KHOB
  HEV Event;         // the connection's wait event
  u32 GetOptions;
  u32 MatchOptions;
  u32 WaitStart[2];  // milliseconds, high word first; 0 until the first slice
  u32 BrowseFlag;
  u32 ReportKind;
  u32 FullLength;
  u32 DataLength;
  u32 QueueEmpty;
  u32 TransferIndex;
  u32 Offset;
  u32 MsgSeqNumber;
  u8 MsgId[24];
  u8 CorrelId[24];
  u8 GroupId[24];
  u32 ProcessId;
  u32 HandOff;  // 0 while nothing is handed over
};
static_assert(sizeof(KWTR) == 360);
static_assert(offsetof(KWTR, ProcessId) == 352);
// A transfer buffer's in-use word: 0 free, a putter's process id while it
// fills the buffer, or kqiTRANSFER_HANDED with the hand-off's token once a
// waiter owns it: a 9-bit generation above the waiter's 22-bit process id.
inline constexpr u32 kqiTRANSFER_HANDED = 0x80000000u;
inline constexpr u32 kqiTRANSFER_PID_MASK = 0x3fffffu;
static_assert(offsetof(KWTR, Link) == 4);
static_assert(offsetof(KWTR, ResultCode) == 96);
static_assert(offsetof(KWTR, GetOptions) == 232);
static_assert(offsetof(KWTR, MsgId) == 280);

// The kernel anchor "KAB " (1368 bytes): KernelSet's control block.
//     0 EyeCatcher "KAB "          4 SetMutex (44)          48 ConnectionCells
//    84 QueueEntryCells          120 HandleCells           156 WaiterCells
//   192 ConnectionList (48)      240 ConnectionListAnchor  380 QueueEntryList
//   428 QueueEntryListAnchor     568 ConnectionCounter     572 LiveQueueCounter
//   576 TransferBufferInUse[8]   608 TransferBuffers[8]    896 TransferBufferMutexes[8]
//  1248 WaiterMutex             1292 WaiterMutexBlock      1328 SpareBlock
//  1364 TransferBufferSize
//
// Locks: SetMutex guards ConnectionList, QueueEntryList, their anchors and
// ConnectionCounter; WaiterMutex serialises waiting getters and their
// cancellation; each transfer buffer's in-use flag changes only under that
// buffer's mutex.  LiveQueueCounter is taken by an atomic increment (the
// catalogue builds entries under its own lock).  The handles of the cell
// blocks and buffers are written once at start-up and read without a lock.
struct KAB {
  char EyeCatcher[4];
  HMTX SetMutex;
  HQCB ConnectionCells;  // KCON cells, 100 at creation
  HQCB QueueEntryCells;  // KBQE cells, 100
  HQCB HandleCells;      // KHOB cells, 200
  HQCB WaiterCells;      // KWTR-sized cells, 100
  FNCLinkHeader ConnectionList;  // link at KCON offset 4; master a spare KCON cell
  FNCLinkAnchor ConnectionListAnchor;
  FNCLinkHeader QueueEntryList;  // link at KBQE offset 4; master a spare KBQE cell
  FNCLinkAnchor QueueEntryListAnchor;
  u32 ConnectionCounter;  // each connect adds its process id; the sum is its number
  u32 LiveQueueCounter;   // the next KLQ live sequence number
  u32 TransferBufferInUse[kqiTRANSFER_BUFFERS];
  HSHMEMB TransferBuffers[kqiTRANSFER_BUFFERS];  // 540 + FastTransferBuffer bytes each
  HMTX TransferBufferMutexes[kqiTRANSFER_BUFFERS];
  HMTX WaiterMutex;
  HSHMEMB WaiterMutexBlock;  // the 2-byte block whose mutex WaiterMutex is
  HSHMEMB SpareBlock;        // null
  u32 TransferBufferSize;    // bytes of each transfer buffer, as allocated
};
static_assert(sizeof(KAB) == 1368);
static_assert(offsetof(KAB, SetMutex) == 4);
static_assert(offsetof(KAB, ConnectionCells) == 48);
static_assert(offsetof(KAB, ConnectionList) == 192);
static_assert(offsetof(KAB, QueueEntryListAnchor) == 428);
static_assert(offsetof(KAB, ConnectionCounter) == 568);
static_assert(offsetof(KAB, TransferBuffers) == 608);
static_assert(offsetof(KAB, TransferBufferMutexes) == 896);
static_assert(offsetof(KAB, WaiterMutex) == 1248);
static_assert(offsetof(KAB, TransferBufferSize) == 1364);

// The details of an error event being built (340 bytes, KCON.EventData).
//    0 QMgrName[48]      48 ApplType         52 ApplName[28]
//   80 ObjectQMgrName   128 Qualifier       132 ObjectName[48]
//  180 ObjectType       184 BaseName[48]    232 QueueType
//  236 UserId[12]       248 Unused[36]      284 OpenOptions
//  288 Command          292 XmitQName[48]
struct KEVD {
  char QMgrName[48];
  u32 ApplType;
  char ApplName[28];
  char ObjectQMgrName[48];
  u32 Qualifier;  // 1 connect, 2 open, 3 close, 4 command
  char ObjectName[48];
  u32 ObjectType;  // 1 a queue, 3 another object
  char BaseName[48];
  u32 QueueType;
  char UserId[12];
  u8 Unused[36];
  u32 OpenOptions;
  u32 Command;
  char XmitQName[48];
};
static_assert(sizeof(KEVD) == 340);
static_assert(offsetof(KEVD, UserId) == 236);
static_assert(offsetof(KEVD, XmitQName) == 292);

// The connection block "KCON" (1312 bytes).
//     0 EyeCatcher            4 ConnectionLink (92)   96 UserIdentity[52]
//   148 ApplName[28]        176 ApplType             180 AccountingToken[32]
//   212 HandleList (48)     260 HandleListAnchor     400 WaiterHandle (HQC)
//   444 WaitEvent (HEV)     488 WaitQueueEntry       524 SpiObjectListName[48]
//   572 SpiObjectListCount  576 SpiObjectListType    580 OwnHandle (HQC)
//   624 TriggerDeadLetterActive  628 EventInProgress 632 EventReason
//   636 EventData (340)     976 ApplProcessId        980 ApplThreadId
//   984 IdentityAdopted     988 ConnectType          992 ConnectOptions
//   996 Put1Area1[48]      1044 Put1Area2[48]       1092 Put1Word
//  1096 QMgrMaxMsgLength   1100 ClusterXmitQHandle  1144 SavedIdentity[52]
//  1196 SavedApplName[28]  1224 SavedApplType       1228 SavedAccountingToken[32]
//  1260 ConnectionNumber   1264 ClusterUseCapacity  1268 ClusterUseCount
//  1272 ExitUserArea[16]   1288 ClusterLastChannel[20]  1308 KernelConnection
//
// Changed only by the thread that owns the connection, except
// ConnectionLink (under KAB.SetMutex), the waiter fields (under
// KAB.WaiterMutex and the waited queue's entry lock) and the event fields.
// The cluster transmission queue's internal handle is held as its cell
// handle; the object lists, the cluster-use array, the cache handle and
// the exit module are this process's (kqiConnectionLocal).
struct KCON {
  char EyeCatcher[4];  // "KCON"; "?CON" once freed
  FNCLinkField ConnectionLink;
  u8 UserIdentity[kqiIDENTITY_LEN];
  char ApplName[28];
  u32 ApplType;  // 6 at connect
  u8 AccountingToken[32];
  FNCLinkHeader HandleList;  // link at KHOB offset 8; master a spare KHOB cell
  FNCLinkAnchor HandleListAnchor;
  HQC WaiterHandle;
  HEV WaitEvent;
  HSHMEMB WaitQueueEntry;  // null while the connection does not wait
  char SpiObjectListName[48];
  u32 SpiObjectListCount;
  u32 SpiObjectListType;
  HQC OwnHandle;
  u32 TriggerDeadLetterActive;
  u32 EventInProgress;
  u32 EventReason;
  KEVD EventData;
  u32 ApplProcessId;  // also the connection counter's increment
  u32 ApplThreadId;
  u32 IdentityAdopted;
  u32 ConnectType;  // bit 0: the binding flag
  u32 ConnectOptions;
  char Put1Area1[48];
  char Put1Area2[48];
  u32 Put1Word;
  u32 QMgrMaxMsgLength;
  HQC ClusterXmitQHandle;  // the internal KHOB of SYSTEM.CLUSTER.TRANSMIT.QUEUE, or null
  u8 SavedIdentity[kqiIDENTITY_LEN];
  char SavedApplName[28];
  u32 SavedApplType;
  u8 SavedAccountingToken[32];
  u32 ConnectionNumber;
  u32 ClusterUseCapacity;
  u32 ClusterUseCount;
  u8 ExitUserArea[16];
  char ClusterLastChannel[20];
  u32 KernelConnection;  // 1 when the kernel made the connection for itself
};
static_assert(sizeof(KCON) == 1312);
static_assert(offsetof(KCON, ConnectionLink) == 4);
static_assert(offsetof(KCON, UserIdentity) == 96);
static_assert(offsetof(KCON, HandleList) == 212);
static_assert(offsetof(KCON, WaiterHandle) == 400);
static_assert(offsetof(KCON, OwnHandle) == 580);
static_assert(offsetof(KCON, EventData) == 636);
static_assert(offsetof(KCON, ApplProcessId) == 976);
static_assert(offsetof(KCON, ConnectOptions) == 992);
static_assert(offsetof(KCON, ClusterXmitQHandle) == 1100);
static_assert(offsetof(KCON, ConnectionNumber) == 1260);
static_assert(offsetof(KCON, KernelConnection) == 1308);

// A message's saved context (128 bytes, KHOB.SavedContext).
struct KCTX {
  char UserId[12];
  u8 AccountingToken[32];
  char ApplIdentityData[32];
  u32 PutApplType;
  char PutApplName[28];
  char PutDate[8];
  char PutTime[8];
  char ApplOriginData[4];
};
static_assert(sizeof(KCTX) == 128);

// A pending performance event (20 bytes): its reason (0 none), seconds
// since the statistics were reset, highest depth, enqueue and dequeue count.
struct KPEV {
  u32 Reason;
  u32 Values[4];
};
static_assert(sizeof(KPEV) == 20);

// A group-and-segment state: ten words: the group identifier (six), the
// message sequence number (1 at allocation), the segment offset, the state
// flags (0x2 inside a segmented message, 0x8 inside a group), the report
// kind of the group.
inline constexpr u32 kqiGROUP_STATE_WORDS = 10;
inline constexpr u32 kqiGROUP_STATE_SEQUENCE = 6;
inline constexpr u32 kqiGROUP_STATE_FLAGS = 8;
inline constexpr u32 kqiGROUP_IN_SEGMENT = 0x2, kqiGROUP_IN_GROUP = 0x8;
// A message descriptor's report options the kernel acts on: pass the
// correlation or message identifier; each report kind (confirm on arrival,
// confirm on delivery, expiration) with its variants with data and with
// full data, and each kind with all its variants.
inline constexpr u32 kqiRO_PASS_CORREL_ID = 0x40, kqiRO_PASS_MSG_ID = 0x80;
inline constexpr u32 kqiRO_CONFIRM_ON_ARRIVAL = 0x100, kqiRO_COA_WITH_DATA = 0x200,
                     kqiRO_COA_WITH_FULL_DATA = 0x400;
inline constexpr u32 kqiRO_CONFIRM_ON_DELIVERY = 0x800, kqiRO_COD_WITH_DATA = 0x1000,
                     kqiRO_COD_WITH_FULL_DATA = 0x2000;
inline constexpr u32 kqiRO_EXPIRATION = 0x200000, kqiRO_EXPIRATION_WITH_DATA = 0x400000,
                     kqiRO_EXPIRATION_WITH_FULL_DATA = 0x800000;
inline constexpr u32 kqiRO_ARRIVAL_ANY =
    kqiRO_CONFIRM_ON_ARRIVAL | kqiRO_COA_WITH_DATA | kqiRO_COA_WITH_FULL_DATA;
inline constexpr u32 kqiRO_DELIVERY_ANY =
    kqiRO_CONFIRM_ON_DELIVERY | kqiRO_COD_WITH_DATA | kqiRO_COD_WITH_FULL_DATA;
inline constexpr u32 kqiRO_EXPIRATION_ANY =
    kqiRO_EXPIRATION | kqiRO_EXPIRATION_WITH_DATA | kqiRO_EXPIRATION_WITH_FULL_DATA;
static_assert(kqiRO_ARRIVAL_ANY == 0x700 && kqiRO_DELIVERY_ANY == 0x3800 &&
              kqiRO_EXPIRATION_ANY == 0xE00000);
// The exception report and its variants; the report bits a destination
// must be reached through a transmission queue for; the bits no report
// option has, which the verb entry layer refuses; and the bits a put
// answers with the unknown-report-option warning (the transmission-only
// ones among them).
inline constexpr u32 kqiRO_EXCEPTION = 0x1000000, kqiRO_EXCEPTION_WITH_DATA = 0x2000000,
                     kqiRO_EXCEPTION_WITH_FULL_DATA = 0x4000000;
inline constexpr u32 kqiRO_EXCEPTION_ANY =
    kqiRO_EXCEPTION | kqiRO_EXCEPTION_WITH_DATA | kqiRO_EXCEPTION_WITH_FULL_DATA;
inline constexpr u32 kqiRO_XMIT_ONLY = 0x3C000;
inline constexpr u32 kqiRO_INVALID = 0x101C0000;
inline constexpr u32 kqiRO_UNKNOWN = 0xE003C03C;
static_assert(kqiRO_EXCEPTION_ANY == 0x7000000 &&
              (kqiRO_UNKNOWN & kqiRO_XMIT_ONLY) == kqiRO_XMIT_ONLY &&
              (kqiRO_INVALID & kqiRO_UNKNOWN) == 0);
// A message descriptor's message flags.
inline constexpr u32 kqiMF_SEGMENTATION_ALLOWED = 0x1, kqiMF_SEGMENT = 0x2,
                     kqiMF_LAST_SEGMENT = 0x4, kqiMF_IN_GROUP = 0x8, kqiMF_LAST_IN_GROUP = 0x10;
inline constexpr u32 kqiMF_GROUP_AND_SEGMENT = 0x1F;
// Message flags no message has (refused at the verb entry layer), and those
// accepted only on a transmission queue.
inline constexpr u32 kqiMF_INVALID = 0xFE0, kqiMF_XMIT_ONLY = 0xFF000;
static_assert(kqiMF_GROUP_AND_SEGMENT == (kqiMF_SEGMENTATION_ALLOWED | kqiMF_SEGMENT |
                                          kqiMF_LAST_SEGMENT | kqiMF_IN_GROUP |
                                          kqiMF_LAST_IN_GROUP) &&
              (kqiMF_INVALID & (kqiMF_GROUP_AND_SEGMENT | kqiMF_XMIT_ONLY)) == 0);
inline constexpr u32 kqiLOGICAL_ORDER = 0x8000;  // a get's or put's option
// A get's options as the kernel reads them (logical order above).
inline constexpr u32 kqiGMO_WAIT = 0x1, kqiGMO_SYNCPOINT = 0x2, kqiGMO_NO_SYNCPOINT = 0x4,
                     kqiGMO_BROWSE_FIRST = 0x10, kqiGMO_BROWSE_NEXT = 0x20,
                     kqiGMO_MSG_UNDER_CURSOR = 0x100, kqiGMO_BROWSE_MSG_UNDER_CURSOR = 0x800,
                     kqiGMO_SYNCPOINT_IF_PERSISTENT = 0x1000, kqiGMO_FAIL_IF_QUIESCING = 0x2000,
                     kqiGMO_COMPLETE_MSG = 0x10000, kqiGMO_ALL_MSGS_AVAILABLE = 0x20000,
                     kqiGMO_ALL_SEGMENTS_AVAILABLE = 0x40000;

// The object-handle block "KHOB" (1460 bytes).
//     0 EyeCatcher            4 OpenPending           8 HandleLink (92)
//   100 OwnHandle           144 ObjectType          148 ObjectName[48]
//   196 ObjectQMgrName      244 OpenOptions         248 QueuePath[5] (260)
//   508 ResolvedQueueEntry  544 ResolvedQName       592 ResolvedQMgrName
//   640 ReplyQMgrGiven      688 ReplyQGiven         736 LocalQMgrName
//   784 ReplyQResolved      832 ShortPath           836 BrowseCursor (HQC)
//   880 RemoteDestination   884 Owner               888 DeleteOnClose
//   892 HandleIdentity[52]  944 SavedContextFlag    948 SavedContext (128)
//  1076 DepthEventSlot     1096 ServiceEventSlot   1116 QueueMaxMsgLength
//  1120 ListResult         1124 UowFlags           1128 PutState[10]
//  1168 GetState[10]       1208 SavedPutState[10]  1248 SavedGetState[10]
//  1288 LastPutOptions     1292 LastGetOptions     1296 LastPutPersistence
//  1300 ClusterBound       1304 ClusterDeferred    1308 BralenChannelName[20]
//  1328 ClusterQMgrName    1376 ClusterQName       1424 ClusterQMgrSet
//  1428 ClusterQueueSet    1432 FOtherQmgr         1436 ClusterLocalAllowed
//  1440 ClusterDefPriority 1444 ClusterDefPersistence 1448 ListIndex
//  1452 ListCount          1456 ListFlags
//
// Changed only by the owning connection's thread, except the path elements
// and OpenOptions, which the open-count repair of the queue's next locker
// completes.  The addresses a handle needs (its queue's entry, the chosen
// cluster records, the next members of a distribution list) are this
// process's (kqiHandleLocal).
struct KHOB {
  char EyeCatcher[4];  // "KHOB"; "?HOB" once freed
  u32 OpenPending;
  FNCLinkField HandleLink;
  HQC OwnHandle;
  u32 ObjectType;
  char ObjectName[48];
  char ObjectQMgrName[48];
  u32 OpenOptions;
  KQPE QueuePath[kqiPATH_ELEMENTS];
  HSHMEMB ResolvedQueueEntry;
  char ResolvedQName[48];
  char ResolvedQMgrName[48];
  char ReplyQMgrGiven[48];
  char ReplyQGiven[48];
  char LocalQMgrName[48];
  char ReplyQResolved[48];
  u32 ShortPath;
  HQC BrowseCursor;
  u32 RemoteDestination;
  u32 Owner;
  u32 DeleteOnClose;
  u8 HandleIdentity[kqiIDENTITY_LEN];
  u32 SavedContextFlag;
  KCTX SavedContext;
  KPEV DepthEventSlot;
  KPEV ServiceEventSlot;
  u32 QueueMaxMsgLength;
  u32 ListResult;
  u32 UowFlags;
  u32 PutState[kqiGROUP_STATE_WORDS];
  u32 GetState[kqiGROUP_STATE_WORDS];
  u32 SavedPutState[kqiGROUP_STATE_WORDS];
  u32 SavedGetState[kqiGROUP_STATE_WORDS];
  u32 LastPutOptions;
  u32 LastGetOptions;
  u32 LastPutPersistence;
  u32 ClusterBound;
  u32 ClusterDeferred;
  char BralenChannelName[20];
  char ClusterQMgrName[48];
  char ClusterQName[48];
  u32 ClusterQMgrSet;
  u32 ClusterQueueSet;
  u32 FOtherQmgr;
  u32 ClusterLocalAllowed;
  i32 ClusterDefPriority;     // -1 when none
  i32 ClusterDefPersistence;  // -1 when none
  u32 ListIndex;
  u32 ListCount;
  u32 ListFlags;
};
static_assert(sizeof(KHOB) == 1460);
static_assert(offsetof(KHOB, HandleLink) == 8);
static_assert(offsetof(KHOB, OwnHandle) == 100);
static_assert(offsetof(KHOB, QueuePath) == 248);
static_assert(offsetof(KHOB, ResolvedQueueEntry) == 508);
static_assert(offsetof(KHOB, BrowseCursor) == 836);
static_assert(offsetof(KHOB, SavedContext) == 948);
static_assert(offsetof(KHOB, PutState) == 1128);
static_assert(offsetof(KHOB, ClusterQMgrSet) == 1424);
static_assert(offsetof(KHOB, ListFlags) == 1456);

// The process-local companions of a KCON and a KHOB.  Each lives in this
// process's side table from the block's allocation to its freeing and is
// used only by the thread that owns the block.
struct KCONLocal {
  AOLH* SpiObjectList;      // the service-provider object list, or null
  AOLH* TriggerObjectList;  // the list of a trigger re-examination, or null
  void* ClusterUseArray;    // 12-byte entries, ClusterUseCapacity of them
  rfxCacheHandle* ClusterCache;
  void* ExitLibrary;        // the loaded workload-exit module, or null
  void* ExitFunction;
};
struct KHOBLocal {
  LQH* ResolvedQueueAddress;
  rfxCLUSTER_Q_MGR* ClusterQMgrRecord;
  rfxCLUSTER_Q* ClusterQueueRecord;
  KHOB* ListNext;
  KHOB* XmitGroupNext;
  KHOB* PutGroupNext;
};

// The companion of a block of this process, or null when it has none
// (another process's block, or a freed one).
KCONLocal* kqiConnectionLocal(const KCON* connection);
KHOBLocal* kqiHandleLocal(const KHOB* handle);
// Makes a cleared companion; false when no storage is to be had.
bool kqiMakeConnectionLocal(const KCON* connection);
bool kqiMakeHandleLocal(const KHOB* handle);
void kqiDropConnectionLocal(const KCON* connection);
void kqiDropHandleLocal(const KHOB* handle);

// ---------------------------------------------------------------------------
// This process's view of the kernel.
// ---------------------------------------------------------------------------
struct KernelProcess {
  std::atomic<LQH*> QMgrEntry{nullptr};  // the queue manager object's entry in this process
  std::atomic<pid_t> Starter{0};         // this process's id while it has the kernel started
};
extern KernelProcess kqiProcess;

// The calling thread attached to KernelSet by the session anchor's handle,
// labpKernelAnchor set: 0, or the failure mapped as a lock failure (the
// function's record probe).  made: this call made the attachment (the
// thread had none); only an attachment made is undone by kqiDetachSet.
xcsRC kqiAttachSet(u16 function, u32 probe, bool* made);
void kqiDetachSet(bool made);
// The set just created by this thread (anchor), or gone (null).
void kqiSetCreated(KAB* anchor);

// The connection block named by a handle in this process: null for a null
// handle, one that cannot be resolved, or a block whose eyecatcher is not
// "KCON" (the same for "KHOB").
inline KCON* kqiConnection(const HQC& handle) {
  KCON* c = zslCell<KCON>(handle);
  return c != nullptr && memcmp(c->EyeCatcher, "KCON", 4) == 0 ? c : nullptr;
}
inline KHOB* kqiHandle(const HQC& handle) {
  KHOB* b = zslCell<KHOB>(handle);
  return b != nullptr && memcmp(b->EyeCatcher, "KHOB", 4) == 0 ? b : nullptr;
}
// A call on an open object: the connection and the object handle it names
// (each null as above), krcE_UNEXPECTED_ERROR for either null, refusal when
// the object was not opened with option, else 0.
inline xcsRC kqiOpenedFor(const HQC& connection, const HQC& object, u32 option, xcsRC refusal,
                          KCON** c, KHOB** h) {
  *c = kqiConnection(connection);
  *h = kqiHandle(object);
  if (*c == nullptr || *h == nullptr) return krcE_UNEXPECTED_ERROR;
  return ((*h)->OpenOptions & option) == 0 ? refusal : 0;
}

// Whether an identity is the kernel's own: a connection the kernel made
// for itself, acting under its own identity of twelve NUL bytes.
bool kqiNulUser(const u8* identity);
inline u32 kqiAuthorityFlags(const KCON* connection) {
  return connection != nullptr && connection->KernelConnection != 0 ? kqiAUTH_KERNEL_CONNECTION
                                                                    : 0u;
}

// ---------------------------------------------------------------------------
// The rules every kernel function follows (ktlkpisb.cpp).
// ---------------------------------------------------------------------------

// The verb return rule: CompCode and Reason from a verb's internal code.
// Codes of the families that carry a public reason (bits 0xf000 of 0 or
// 0x7000) give their low 16 bits, CompCode 0, 1 (top byte 0 or 0x10) or 2;
// the two stop codes pass as the Reason with CompCode 2; anything else is
// recorded (component 13, the verb's function and probe) and gives 2/2195.
XCS_API void kqiSetCompletion(u16 function, u32 probe, xcsRC rc, u32* compCode, u32* reason);

// A common-services storage failure as the kernel reports it: no memory, no
// segment or none left give 0x20800817 (2071), a set that cannot grow
// 0x20800836 (2102), the stop codes and the kernel's own storage codes
// pass, anything else is recorded and gives 0x20800893.
XCS_API xcsRC kqiStorageCode(u16 function, u32 probe, xcsRC rc);
// A code a step does not expect: recorded (the function and probe) and
// 0x20800893, whatever it was.
XCS_API xcsRC kqiUnexpectedCode(fn13::Row function, u32 probe, xcsRC rc);
// A mutex request's or release's failure: a dead owner counts as obtained
// (0), the stop codes and 0x20800817, 0x20800836, 0x20800893 pass,
// anything else is recorded and gives 0x20800893.
XCS_API xcsRC kqiLockCode(u16 function, u32 probe, xcsRC rc);
// Two codes of one verb combined: xecSTOP_ALL if either is, else the more
// severe (higher top byte), the earlier on a tie.
XCS_API xcsRC kqiCombineCodes(xcsRC first, xcsRC second);
// The queue manager's character set (850 when it cannot be had), and the
// time of day in milliseconds (0 when it cannot be had).
XCS_API i32 kqiOwnCcsid();
XCS_API std::uint64_t kqiNowMillis();

// A kernel mutex as a kind of xcsGuard (xcslockguard.h): a dead previous
// owner counts as obtained (the list recovery that follows every take
// repairs what it left); the guard's rc() is the request's code by
// kqiLockCode, release() gives the lock back early and answers the
// release's (each with the function and probe given when it was made).
//
//   xcsGuard<kqiMutexLock> lock(&a->SetMutex, fn13::kqiSetupStop, 1, 2);
//   if (lock.rc() != 0) XTR_RETURN(lock.rc());
//
// The kernel anchor's mutexes have their ranks in the kernel's lock table
// (hlgrank.h, kqiMutexRank in ktlkpist.cpp): the set mutex, the waiter
// mutex, the transfer buffers' mutexes; a mutex of another anchor is not
// watched.
XCS_API u32 kqiMutexRank(const HMTX* mutex);
struct kqiMutexLock {
  kqiMutexLock(HMTX* mutex, u16 function, u32 requestProbe, u32 releaseProbe)
      : mutex_(mutex), function_(function), requestProbe_(requestProbe),
        releaseProbe_(releaseProbe) {}
  xcsRC take() {
    const u32 rank = VKM_FAULT_INJECTION ? kqiMutexRank(mutex_) : 0;
    xcsLockRankCheck(rank, 0);
    const xcsRC rc = xcsRequestMutexSemFn(mutex_, -1);
    const bool held = rc == 0 || rc == xecL_W_SEM_OWNER_DIED;
    if (held) xcsLockRankTaken(rank, mutex_);
    return held ? 0 : kqiLockCode(function_, requestProbe_, rc);
  }
  xcsRC give() {
    xcsLockRankGiven(mutex_);
    return kqiLockCode(function_, releaseProbe_, xcsReleaseMutexSemFn(mutex_));
  }

 private:
  HMTX* mutex_;
  u16 function_;
  u32 requestProbe_;
  u32 releaseProbe_;
};

// Normalises the three tuning values of a tuning table in place (kpiStartup
// does it once in the session anchor).
XCS_API void kqiNormaliseTuning(TuningValues* tuning);
// The start-up's answer to a failed start of the transaction manager or
// the data layer (its own table), and the creation's and removal's.
XCS_API void kqiStartupCode(xcsRC rc, u32* compCode, u32* reason);
XCS_API void kqiCreateCode(xcsRC rc, u32* compCode, u32* reason);
XCS_API void kqiRemoveCode(xcsRC rc, u32* compCode, u32* reason);

// The object handles (ktlkpisb.cpp).
XCS_API xcsRC kqiAllocateObjectHandle(KCON* connection, const void* descriptor, HQC* result,
                                      const char* objectName, const char* objectQMgrName);
XCS_API xcsRC kqiFreeObjectHandle(KCON* connection, KHOB* handle);

// The queues with waiter lists, copied under SetMutex (ktlkpist.cpp): an
// array of entry handles that the caller frees with xcsFreeMem(13, ...).
XCS_API xcsRC kqiSetupStop(KAB* anchor, HSHMEMB** entries, u32* count);

// A connection the kernel makes for itself, in any process (the event
// messages' internal connections): the identity of twelve NUL bytes,
// process id 0, marked as the kernel's own.  As kpiVKCONN otherwise.
XCS_API xcsRC kqiKernelConnect(KernelCallerContext* context, const char* applName,
                               HQC* connection, u32* connectionNumber, u32* compCode,
                               u32* reason);

// Connect options (ktlkcon.cpp).
XCS_API xcsRC kqiSPIConnectOptions(KernelCallerContext* context, KCON* connection, u32 options);

// ---------------------------------------------------------------------------
// Opens, queue paths, open counts and closes (ktlkopen.cpp, ktlkqpth.cpp,
// ktlkmagc.cpp, ktlkclos.cpp).  Queue entries are named by their address
// in this process (LQH*) or by their block handle (HSHMEMB); the entry's
// lock is the catalogue's (apiLockQHandle).
// ---------------------------------------------------------------------------

// The open of one object (the names those of the descriptor or of one
// list record); putOne 1 from put-one and the report generator.
XCS_API xcsRC kqiOpenIt(KernelCallerContext* context, u32 putOne, u32 otherQmgr,
                        KCON* connection, VKOD* od, u32 options, HQC* object, u32* openFlags,
                        const char* objectName, const char* objectQMgrName);
// The open of a distribution list: the code of its last record.
XCS_API xcsRC kqiOpenDistList(KernelCallerContext* context, u32 putOne, KCON* connection,
                              VKOD* od, VKOR* records, VKRR* responses, u32 options,
                              HQC* object, u32* openFlags, u32* count, u32* compCode,
                              u32* reason);
XCS_API xcsRC kqiOpenQueue(KernelCallerContext* context, KCON* connection, u32 putOne,
                           VKOD* od, u32 options, KHOB* handle, u32* openFlags);
// The options applied to the locked queue: input as the queue's default,
// shared input turned exclusive on a queue that is not shareable, 2042
// against the other openers' input; then the open state.
XCS_API xcsRC kqiSetOpenOptions(KCON* connection, KHOB* handle, LQH* entry, u32 options);
// A dynamic queue made from the locked model; on success its entry,
// locked, counted in path element 0.
XCS_API xcsRC kqiOpenModel(KernelCallerContext* context, KCON* connection, KHOB* handle,
                           VKOD* od, u32 options, HSHMEMB model, HSHMEMB* entry);

// The queue path of a handle: its entry locked on 0 and krcI_MODEL_QUEUE
// (a model, not counted); on anything else the path is released.
XCS_API xcsRC kqiSetupQPath(KernelCallerContext* context, KCON* connection, VKOD* od,
                            u32 options, KHOB* handle, HSHMEMB* entry);
// One name resolved on the local queue manager or on another one; name
// may be replaced (a cluster's transmission queue); index is the next free
// path element.
XCS_API xcsRC kqiResolveHereQName(KernelCallerContext* context, KCON* connection, char* name,
                                  VKOD* od, u32 options, KHOB* handle, HSHMEMB* entry,
                                  u32* index);
XCS_API xcsRC kqiResolveFarQName(KernelCallerContext* context, KCON* connection, char* name,
                                 const char* qmgrName, VKOD* od, u32 options, KHOB* handle,
                                 HSHMEMB* entry, u32* index);
XCS_API xcsRC kqiResolveAliasQDefn(KernelCallerContext* context, KCON* connection,
                                   char* baseName, VKOD* od, u32 options, KHOB* handle,
                                   HSHMEMB* entry, u32* index);
XCS_API xcsRC kqiResolveRemoteQ(KernelCallerContext* context, KCON* connection,
                                HSHMEMB definition, VKOD* od, u32 options, KHOB* handle,
                                HSHMEMB* entry, u32* index);
XCS_API xcsRC kqiResolveToXmitQ(KernelCallerContext* context, KCON* connection,
                                HSHMEMB definition, VKOD* od, u32 options, u32 fromRemote,
                                KHOB* handle, HSHMEMB* entry, u32* index);
// The queue manager's default transmission queue into attributes (an
// attribute buffer of aocATTR_MAX bytes), the queue manager object
// counted on the path.
XCS_API xcsRC kqiResolveViaDefXmitQ(KernelCallerContext* context, KCON* connection,
                                    KHOB* handle, u8* attributes, u32* index);
// The path released: every element's count lowered; a deleted queue whose
// count reaches 0 is removed.  The code of the last removal, else 0.
XCS_API xcsRC kqiDeleteQPath(KernelCallerContext* context, KCON* connection, KHOB* handle);

// Open counts and open state, each through the queue's intent record, the
// entry locked by the caller; the connection is not used.
XCS_API xcsRC kqiIncOpenCountByMagic(KCON* connection, KHOB* handle, KQPE* element, LQH* entry);
XCS_API xcsRC kqiDecOpenCountByMagic(KCON* connection, KHOB* handle, KQPE* element, LQH* entry);
XCS_API xcsRC kqiSetOpenStateByMagic(KCON* connection, KHOB* handle, LQH* entry, u32 options);
XCS_API xcsRC kqiUnsetOpenStateByMagic(KCON* connection, KHOB* handle, LQH* entry);
// A queue's open-input and open-output counts (IPPROCS, OPPROCS): 0 for an
// entry whose record has none (an alias, a remote definition).
u32 kqiInputCount(const LQH* entry);
u32 kqiOutputCount(const LQH* entry);
// A queue with waiter lists linked into (unlinked from) the kernel
// anchor's queue list, under SetMutex taken inside the entry's lock.
XCS_API xcsRC kqiLinkByMagic(LQH* entry);
XCS_API xcsRC kqiUnlinkByMagic(LQH* entry);

XCS_API xcsRC kqiCloseIt(KernelCallerContext* context, KCON* connection, HQC* objectHandle,
                         u32 closeOptions, u32* resultCount);
XCS_API xcsRC kqiCloseQueue(KernelCallerContext* context, KCON* connection, KHOB* handle,
                            u32 closeOptions);
XCS_API xcsRC kqiCheckForDelete(KernelCallerContext* context, KCON* connection, KHOB* handle,
                                LQH* entry, u32 closeOptions, u32* deleteIt);
XCS_API xcsRC kqiClearWaitersOnClose(KHOB* handle, KLQ* queue, u32 deleteIt);
XCS_API xcsRC kqiDeleteTemporaryQueue(KernelCallerContext* context, KCON* connection,
                                      KHOB* handle);

// The data of an error event recorded in the connection (its EventReason
// and EventData): the reason, the object name (48) and the object-type
// code 1 (a queue); the optional fields when given.
struct KqiEventFields {
  const char* BaseName = nullptr;   // an alias's base (48)
  const char* XmitQName = nullptr;  // a transmission queue (48)
  u32 QueueType = 0;                // a queue-type value, when not 0
};
void kqiNoteEvent(KCON* connection, u32 reason, const char* objectName,
                  const KqiEventFields& more = {});
// The 52-byte identity a descriptor names for option 0x1000, or a
// selector names as its alternate user: the alternate user id (12) and
// alternate security id (40).
void kqiAlternateIdentity(const VKOD* od, u8* identity);
void kqiAlternateIdentity(const LOS* selector, u8* identity);
// Whether the calling thread holds the catalogue lock (the catalogue
// mutex of the process area).
bool kqiHoldsCatalogueLock();
// A 48-character name that is all blanks before its first NUL.
bool kqiBlankName(const char* name);
inline bool kqiSameName(const char* a, const char* b) { return memcmp(a, b, kqiNAME_LEN) == 0; }

// ---------------------------------------------------------------------------
// Calls into the kernel's later parts, each in the unit where its part
// lives (README.md lists their present bodies).
// ---------------------------------------------------------------------------

// The selector walk (ktlkinq.cpp): the caller's arrays filled from one
// attribute record, one selector after the other.  names is a namelist's
// names at their stored width (NAMES only); entry the object's entry,
// locked (CURDEPTH's reload only).  0, a warning (2068, 2022, 2008 in that
// precedence), 2067, or the reload's failure.
XCS_API xcsRC kqiAttrsToSelectors(KernelCallerContext* context, KCON* connection,
                                  u32 objectType, u8* record, const u8* names,
                                  u32 selectorCount, const i32* selectors, u32 intCount,
                                  i32* intAttrs, u32 charLength, char* charAttrs, LQH* entry);
// The handle's path checked against changes since its open (ktlkset.cpp).
XCS_API xcsRC kqiQPathCheck(KernelCallerContext* context, KCON* connection, KHOB* handle);
// The not-authorised event of a refused command on the object a selector
// names (ktlkinq.cpp): the event data of the connection (reason 2035, kind
// 4, the command code by the object's class, the alternate user when one is
// given, else the connection's) and the error event; the other classes
// raise none.
void kqiCommandRefused(KernelCallerContext* context, KCON* connection, const LOS* selector,
                       u32 queue, u32 process, u32 namelist, u32 qmgr);
// The set walk (ktlkset.cpp): the selectors' values checked and written
// into a private copy of an object's record, one status word per selector.
// mode 0 the administrative callers, 1 the application's set; objectType
// 1 queue (the record's TYPE gives the class), 2, 4 or 1024.  A namelist's
// record carries the address of a names area (aocNAMES_BLOCK bytes) at
// aocATTR_NAMES_ADDRESS; NAMES blanks the NULs of the caller's names in
// place.  The queue manager's MAXMSGL, when valid, is set in the
// connection at once.  0 or the request's one code.
XCS_API xcsRC kqiSelectorsToAttrs(KernelCallerContext* context, KCON* connection, u32 mode,
                                  u32 objectType, u8* record, u32 selectorCount,
                                  const i32* selectors, u32 intCount, const i32* intAttrs,
                                  u32 charLength, char* charAttrs, i32* status);
// A queue's changed record stored (ktlkset.cpp), entered with its
// catalogue and entry locks held (both released on return, whatever the
// outcome): in mode 0 the changes that disturb open handles refused (4004)
// or, with force, made to fail their next path check (2041); the name
// service kept in step with SCOPE; waiting getters woken, triggers looked
// at again.  A failure after the store leaves the record changed.
XCS_API xcsRC kqiUpdateQAttrs(KernelCallerContext* context, KCON* connection, u32 mode,
                              LQH* entry, u8* newImage, u8* oldImage, u32 force);
// A process definition's, namelist's or the queue manager's record changed
// (ktlkset.cpp): found and locked here, checked in mode 0, stored.
XCS_API xcsRC kqiSetNonQueue(KernelCallerContext* context, KCON* connection,
                             const char* objectName, u32 objectClass, u32 selectorCount,
                             const i32* selectors, u32 intCount, const i32* intAttrs,
                             u32 charLength, char* charAttrs, i32* status, u32 force);
// A queue's name published in the installed name service (ktlkpipq.cpp)
// when it is a local, alias or remote queue with SCOPE 2: 0, 4068 without
// a usable service, 3021 when another queue manager publishes the name.
XCS_API xcsRC kqiDeclarePublicQueue(KernelCallerContext* context, HSHMEMB entry);
// Whether a set changed a queue's trigger conditions (ktlktrig.cpp), and
// its trigger message when they now hold; entered with the queue's entry
// locked, it leaves it unlocked.  handleWord non-zero: the trigger time is
// stored through the entry held (the application's set), else by name.
XCS_API xcsRC kqiCheckChangedTrigger(KernelCallerContext* context, KCON* connection,
                                     u32 handleWord, LQH* entry, const u8* newImage,
                                     const u8* oldImage);
// The service-provider inquire of an object list (ktlkspio.cpp).
XCS_API xcsRC kqiInqObjectList(KernelCallerContext* context, HQC connection, const LOS* selector,
                               u32 selectorCount, const i32* selectors, u32 intCount,
                               i32* intAttrs, u32 charLength, char* charAttrs);

// The not-authorised event of a refused administrative command on the
// object a selector names: the connection's event fields (reason 2035,
// qualifier 4, the command code, the selector's alternate user id or else
// the connection's) filled, then the error event (ktlkpisb.cpp).
XCS_API void kqiSPIAuthorityEvent(KernelCallerContext* context, KCON* connection,
                                  const LOS* selector, u32 command);
// Callers that may change other connections' units of work
// (ktlksync.cpp): whether this process runs as root or in the group "vkm";
// the thread's current connection (null: none); for a connection, set
// authority on the queue manager object, without one a process of the
// installation (else lrcE_NOT_AUTHORIZED).
XCS_API bool kqiInstallationProcess();
XCS_API const KCON* kqiCurrentConnection(const KernelCallerContext* context);
XCS_API xcsRC kqiMayResolve(KernelCallerContext* context, const KCON* connection);
// Where the record of an object of that type (the kernel's type word)
// holds the attribute of a selector: its offset and its width in bytes (4
// for an integer); false when the type has no such field (ktlkinq.cpp).
XCS_API bool kqiSelectorField(i32 selector, u32 objectType, u32* offset, u32* width);
// The seconds a statistics reset reports, from two millisecond times: 0
// when now is earlier, else (H mod 1000) * 4294967 + L / 1000 of the
// difference's high and low words (ktlkspio.cpp).
XCS_API u32 kqiStatisticsSeconds(std::uint64_t now, std::uint64_t reset);
// The object lists of the service-provider define and delete (ktlkspio.cpp).
XCS_API xcsRC kqiCreateObjectList(KernelCallerContext* context, HQC connection,
                                  const LOS* selector, u32 selectorCount, const i32* selectors,
                                  u32 intCount, const i32* intAttrs, u32 charLength,
                                  char* charAttrs, i32* attrErrors);
XCS_API xcsRC kqiDeleteObjectList(KernelCallerContext* context, HQC connection,
                                  const LOS* selector);

// A queue's changed record stored with what the change sets off; entered
// with the catalogue and entry locks held, which it releases (ktlkset.cpp).
XCS_API xcsRC kqiUpdateQAttrs(KernelCallerContext* context, KCON* connection, u32 mode,
                              LQH* entry, u8* newImage, u8* oldImage, u32 force);
// A queue's name published in the name service (ktlkpipq.cpp).
XCS_API xcsRC kqiDeclarePublicQueue(KernelCallerContext* context, HSHMEMB entry);

// Define (ktlkdefn.cpp): the new object's record built from the request
// and the like object (a namelist's record carries the address of its
// names area, which the caller provides), and the object created, its
// owner given its authorities and its public name declared; the new
// entry is left locked.
XCS_API xcsRC kqiGetAttrsForDefine(KernelCallerContext* context, KCON* connection,
                                   const LOS* selector, const char* likeName,
                                   u32 selectorCount, const i32* selectors, u32 intCount,
                                   const i32* intAttrs, u32 charLength, char* charAttrs,
                                   i32* attrErrors, u8* record);
XCS_API xcsRC kqiDefineNewObject(KernelCallerContext* context, KCON* connection, u8* record,
                                 u32 kind, const u8* alternateIdentity, HSHMEMB* entry);

// Authority (ktlkauth.cpp).
// The object's file-system name written into the caller's per-thread block
// for the authorisation service during one check (a queue's directory:
// the file name without its last two characters), and cleared after it.
void kqiSetCheckedObjectFile(KernelCallerContext* context, const LQH* entry);
void kqiClearCheckedObjectFile(KernelCallerContext* context);
XCS_API xcsRC kqiAuthorityChecks(KernelCallerContext* context, const u8* identity, u32 flags,
                                 const char* objectName, u32 objectType,
                                 const u8* alternateIdentity, u32 mask, u32 alternateChecked);
// The connect-authority event (ktlkevnt.cpp).
XCS_API xcsRC kqiConAuthorityEvent(KernelCallerContext* context, const u8* identity,
                                   const char* applName, const u8* accountingToken,
                                   u32 applProcessId, const char* qmgrName);
// Non-queue objects (ktlkauth.cpp).
XCS_API xcsRC kqiOpenNonQueue(KernelCallerContext* context, KCON* connection, VKOD* od,
                              u32 options, KHOB* handle, u32* openFlags);
XCS_API xcsRC kqiCloseNonQueue(KHOB* handle, u32 closeOptions);
// A non-queue object's handle opened on its entry, which the caller holds
// locked: path element 0 counted in the entry's open count, the entry
// recorded, the open options set (ktlkauth.cpp).
xcsRC kqiOpenOnEntry(KCON* connection, KHOB* handle, HSHMEMB entry, LQH* address, u32 options);
// A scratch pad's handle closed (ktlkspad.cpp): the last close unloads the
// pad; the handle is freed on success.  The close verb's and the
// disconnect's path for a handle of object type 512.
xcsRC kqiCloseScratchPad(KernelCallerContext* context, KCON* connection, KHOB* handle);
// A process definition or namelist deleted unless a handle has it open
// (krcE_OBJECT_OPEN, 4004).
XCS_API xcsRC kqiDeleteNonQueue(KernelCallerContext* context, KCON* connection,
                                const char* objectName, u32 objectType);
// The initial authorities of a new object given to its owner: the user id
// (12), or the default user id when the given one begins with a blank.
XCS_API xcsRC kqiSetObjectOwner(KernelCallerContext* context, const char* defaultUser,
                                const char* objectName, u32 objectType, const char* user);
// The error event of a failed verb (ktlkevnt.cpp), from the connection's
// event fields: 0, krcI_EVENT_OFF, or the put's code.
XCS_API xcsRC kqiErrorEvent(KernelCallerContext* context, KCON* connection, KHOB* handle);
// The message of the connection's pending error event (at most 1024 bytes)
// and its length.
XCS_API xcsRC kqiErrorEventFields(const KCON* connection, u8* message, u32* length);
// The queue manager publishing a queue of the name in the installed name
// service (ktlkpipq.cpp): 0 with its name (48), else 2085.
XCS_API xcsRC kqiLookupPublicQueue(KernelCallerContext* context, const char* queueName,
                                   char* owner);
// A queue's waiter lists made at an open for input or browse and removed
// at the close of its last reader (ktlkpiwg.cpp).
XCS_API xcsRC kqiInitWaiters(LQH* entry);
XCS_API xcsRC kqiTermWaiters(LQH* entry);
// Triggers (ktlktrig.cpp): those of the queues an initiation queue serves,
// at its first reader (entered with its entry locked, which it releases);
// a trigger at the close of a triggered queue's last reader (entered
// locked; unlocked says whether it released the entry).
XCS_API xcsRC kqiTriggersFromInitQ(KernelCallerContext* context, KCON* connection,
                                   LQH* initQueue);
XCS_API xcsRC kqiTriggerOnClose(KernelCallerContext* context, KCON* connection, LQH* entry,
                                u32* unlocked);
// A queue's trigger conditions judged after a change of its attributes
// (entered with its entry locked, which it releases); the trigger message
// built and put to the locked initiation queue (released); the time of a
// trigger recorded (DEPTH: triggering switched off).
XCS_API xcsRC kqiTriggerOnSet(KernelCallerContext* context, KCON* connection, u32 handleWord,
                              LQH* entry, const u8* record);
// The header of a message the queue manager puts itself (trigger
// messages, cluster requests): the default descriptor with the format and
// priority given, not persistent, a new MsgId, blank reply-to names, the
// queue manager's own context and the put time.
void kqiOwnMessageHeader(KernelCallerContext* context, KCON* connection, u8* header,
                         const char* format, i32 priority);
XCS_API xcsRC kqiCreateTriggerMsg(KernelCallerContext* context, KCON* connection, LQH* initQueue,
                                  u32 putFlags, const u8* record, const u8* process);
XCS_API xcsRC kqiStoreTriggerTime(KernelCallerContext* context, KCON* connection, LQH* entry,
                                  u32 byName, const u8* record, std::uint64_t time);
// The workload exit loaded into a new connection (ktlkfnca.cpp): 0, or the
// warning 0x108008db when the module or its function cannot be loaded.
XCS_API xcsRC kqiBralenLoadExit(KernelCallerContext* context, KCON* connection);
// Cluster hand-over points of name resolution (ktlkfnca.cpp).  The queue
// looked up and locked (alias allowed or refused as a base: 2001), or 2085
// for a name not defined here; the two not-found points answer whether the
// cluster knows the queue manager (2085: it does not).
XCS_API xcsRC kqiBralenLockQueue(KernelCallerContext* context, KCON* connection, char* name,
                                 u32 options, VKOD* od, HSHMEMB* entry, KHOB* handle,
                                 u32 aliasAllowed);
XCS_API xcsRC kqiBralenOpenRemote(KernelCallerContext* context, KCON* connection, char* name,
                                  u32 options, VKOD* od, HSHMEMB* entry, KHOB* handle);
XCS_API xcsRC kqiBralenFarNotFound(KernelCallerContext* context, KCON* connection, char* name,
                                   u32 options, VKOD* od, HSHMEMB* entry, KHOB* handle,
                                   u8* attributes);
XCS_API xcsRC kqiBralenXmitQNotFound(KernelCallerContext* context, KCON* connection,
                                     const char* name, const char* remoteQMgrName, u32 options,
                                     HSHMEMB* entry, KHOB* handle, u8* attributes);
XCS_API xcsRC kqiGetRemoteQueueBindAttr(KernelCallerContext* context, KCON* connection,
                                        const char* name, u32* binding);
XCS_API xcsRC kqiBralenOpenProcessing(KernelCallerContext* context, KCON* connection, char* name,
                                      VKOD* od, HSHMEMB* entry, KHOB* handle, u32 recursion,
                                      u32 localAllowed);

// Choices of a cluster queue instance or queue manager through the cache,
// and checks that the cache knows a name (ktlkfnca.cpp).  The outer
// functions subscribe to a name the cache lacks and wait for it; those
// ending in 2 make one attempt.  On success the records are registered in
// the sets given back.
XCS_API xcsRC kqiBralenChooseQueue(KernelCallerContext* context, KCON* connection,
                                   const char* name, rfxCLUSTER_Q_MGR** qmgr,
                                   rfxCLUSTER_Q** queue, u32 reason, VKMD* md, u32 length,
                                   const void* data, u32 localAllowed, u32* qmgrSet,
                                   u32* queueSet);
XCS_API xcsRC kqiBralenChooseQueue2(KernelCallerContext* context, KCON* connection,
                                    const char* name, rfxCLUSTER_Q_MGR** qmgr,
                                    rfxCLUSTER_Q** queue, u32 reason, VKMD* md, u32 length,
                                    const void* data, u32 localAllowed, u32* qmgrSet,
                                    u32* queueSet);
XCS_API xcsRC kqiBralenChooseQmgr(KernelCallerContext* context, KCON* connection,
                                  const char* name, rfxCLUSTER_Q_MGR** qmgr, u32 reason,
                                  VKMD* md, u32 length, const void* data, u32* viaAlias,
                                  u32* set);
XCS_API xcsRC kqiBralenChooseQmgr2(KernelCallerContext* context, KCON* connection,
                                   const char* name, rfxCLUSTER_Q_MGR** qmgr, u32 reason,
                                   VKMD* md, u32 length, const void* data, u32* viaAlias,
                                   u32* set);
XCS_API xcsRC kqiBralenCheckQueue(KernelCallerContext* context, KCON* connection,
                                  const char* name);
XCS_API xcsRC kqiBralenCheckQueue2(KernelCallerContext* context, KCON* connection,
                                   const char* name);
XCS_API xcsRC kqiBralenCheckQmgr2(KernelCallerContext* context, KCON* connection,
                                  const char* name);

// The cluster-use list of a connection: one entry per queue manager a put
// under syncpoint sent a message to (private memory, native addresses).
struct ClusterUse {
  u32 UseFlags;         // 0x1: a start request was made for it at commit
  u32 RegistrationSet;  // keeps the record valid
  rfxCLUSTER_Q_MGR* QMgrRecord;
};
// Cluster requests (ktlkfnca.cpp): the record registered and listed for
// the commit; a channel-start request now (always 0) or with a shared
// header and the locked initiation queue; a subscription (request type 0
// a queue, 1 a queue manager) or refresh request (kind 4, 8 or 16) to the
// repository manager.
XCS_API xcsRC kqiBralenAddQmgr(KCON* connection, rfxCLUSTER_Q_MGR* qmgr);
XCS_API xcsRC kqiBralenStartChannel(KernelCallerContext* context, KCON* connection,
                                    rfxCLUSTER_Q_MGR* qmgr);
XCS_API xcsRC kqiBralenStartOneChannel(KernelCallerContext* context, KCON* connection,
                                       HSHMEMB initQ, LQH* initQueue, u8* header,
                                       rfxCLUSTER_Q_MGR* qmgr);
XCS_API xcsRC kqiSubscriptionCommand(KernelCallerContext* context, KCON* connection,
                                     u32 requestType, const char* name);
#if VKM_FAULT_INJECTION
// Test builds: whether the connection's workload exit module and function
// are loaded, its cache connection (null: none yet) and the room of its
// cluster-use list.
XCS_API void kqiClusterState(const KCON* connection, u32* exitLoaded, u32* exitFound,
                             rfxCacheHandle** cache, u32* capacity);
#endif

// ---------------------------------------------------------------------------
// Puts (ktlkputa.cpp, ktlkput1.cpp).  A descriptor is the version-2 VKMD
// of a kernel message header (kqiHeaderDesc); put options are the public
// values.
// ---------------------------------------------------------------------------
struct VKMD;
inline constexpr u32 kqiHEADER_DESC = 176;       // the descriptor's place in the header
inline constexpr u32 kqiHEADER_KQMH = 160, kqiHEADER_PUT_TIME = 168;
inline constexpr u32 kqiXMIT_HEADER = 428;       // a transmission header's length
inline VKMD* kqiHeaderDesc(u8* header) { return reinterpret_cast<VKMD*>(header + kqiHEADER_DESC); }
// The report class a descriptor carries (zutReportClass), as a waiter and a
// handle's group state record it.
inline u32 kqiReportKind(const VKMD* md) {
  return zutReportClass(static_cast<u32>(md->MsgType), static_cast<u32>(md->Feedback));
}
// An identifier (or any field) of zero bytes only: "none".
inline bool kqiAllZero(const u8* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

inline constexpr u32 kqiPMO_SYNCPOINT = 0x2, kqiPMO_NO_SYNCPOINT = 0x4,
                     kqiPMO_DEFAULT_CONTEXT = 0x20, kqiPMO_NEW_MSG_ID = 0x40,
                     kqiPMO_NEW_CORREL_ID = 0x80, kqiPMO_PASS_IDENTITY = 0x100,
                     kqiPMO_PASS_ALL = 0x200, kqiPMO_SET_IDENTITY = 0x400,
                     kqiPMO_SET_ALL = 0x800, kqiPMO_ALTERNATE_USER = 0x1000,
                     kqiPMO_NO_CONTEXT = 0x4000;
// kqiSetContext's word in place of the put options: the queue manager's own
// context.
inline constexpr u32 kqiCONTEXT_QMGR = 1;
// Put flags handed to the engine and the data layer.
inline constexpr u32 kqiPUT_SYNCPOINT = 0x2, kqiPUT_NO_SYNCPOINT = 0x4, kqiPUT_INTERNAL = 0x20;
// The unit-of-work flags of a handle: its get or put state saved.
inline constexpr u32 kqiUOW_GET_SAVED = 0x02, kqiUOW_PUT_SAVED = 0x04;
inline constexpr u32 kqiGROUP_LAST_BEGUN = 0x10;  // put state: the group's last message begun
inline constexpr u32 kqiGROUP_STATE_OFFSET = 7;

XCS_API xcsRC kqiPutIt(KernelCallerContext* context, u32 putOne, KCON* connection, KHOB* handle,
                       u8* header, KPMO* putParms, u32 bufferLength, const void* buffer,
                       u32 internal);
XCS_API xcsRC kqiVerOptForPut(KernelCallerContext* context, KHOB* handle, KPMO* putParms,
                              VKMD* md, u32 putOne);
XCS_API xcsRC kqiInitForPutPutList(KernelCallerContext* context, u8* header, u32 putOne,
                                   KCON* connection, KHOB* handle, KPMO* putParms);
// The chain of headers in the message data; longest: the longest single
// header, or null.
XCS_API xcsRC kqiVerMsgForPutPutList(KHOB* handle, u32 bufferLength, const void* buffer,
                                     VKMD* md, u32* longest);
XCS_API xcsRC kqiVerDestForPutList(KCON* connection, KHOB* handle, VKMD* md, u32 length,
                                   u32 options);
XCS_API xcsRC kqiResolveReplyQ(KernelCallerContext* context, VKMD* md, KHOB* handle,
                               u8* header, u32 putOne);
XCS_API xcsRC kqiPostPutMsg(KernelCallerContext* context, u8* header, KCON* connection,
                            KHOB* target, VKMD* md, u32 putFlags, u32 bufferLength,
                            const void* buffer, xcsRC result);
XCS_API xcsRC kqiPutMsgSegments(KernelCallerContext* context, KCON* connection, KHOB* target,
                                u32 putFlags, u8* header, u32 headerLength, u32 headerParts,
                                const void* const* headerAddresses, const u32* headerLengths,
                                u32 dataParts, const void* const* dataAddresses,
                                const u32* dataLengths, u32 reportLength);

// The engine's store of one message (or segment): handed to a waiting
// getter when one takes it, else put on the queue.
xcsRC kqiHandOrStore(KernelCallerContext* context, HSHMEMB queue, u32 putFlags, u8* header,
                     u32 headerLength, u32 parts, const void* const* addresses,
                     const u32* lengths, u32 reportLength);
// A message split into segments by the engine (ktlkseg.cpp).  The split's
// state lives for one put: the segment room, the identifiers of the
// segments stored (for their removal after a failure), the warning 2049
// met, and the internal unit of work of a persistent message put outside
// syncpoint with the connect options it replaced.
struct KqiSplit {
  bool Active = false;
  bool InternalUow = false;
  u32 SavedConnectOptions = 0;
  u32 Room = 0;
  u8* MsgIds = nullptr;  // private memory, Capacity identifiers of 24 bytes
  u32 Capacity = 0;
  u32 Stored = 0;
  bool LastUnlisted = false;  // one more stored that the full list could not take
  u8 LastMsgId[24] = {};
  xcsRC Warning = 0;
};
// The length above which a message that may be segmented is split: the
// queue's MAXMSGL, or the queue manager's less a dead-letter header when
// that is smaller.
u32 kqiSplitLimit(const KCON* connection, const LQH* queue);
// Before the queue is locked: the internal unit of work begun (the put
// flags then say syncpoint), the segment room, the depth estimate (2053),
// the list of identifiers taken.
xcsRC kqiSplitBegin(KernelCallerContext* context, KCON* connection, LQH* queue, const VKMD* md,
                    u32* putFlags, const u8* header, u32 headerLength, u32 headerBytes,
                    u32 headerParts, const void* const* headerAddresses,
                    const u32* headerLengths, u32 dataBytes, KqiSplit* split);
// With the queue locked: every segment stored, or on a failure those
// stored removed again (unless the internal unit of work backs them out).
xcsRC kqiSplitStore(KernelCallerContext* context, KCON* connection, KHOB* target, u32 putFlags,
                    u8* header, u32 headerLength, u32 headerParts,
                    const void* const* headerAddresses, const u32* headerLengths,
                    const void* data, u32 dataBytes, u32 reportLength, VKMD* md,
                    VKMDE* extension, KqiSplit* split);
// After the trigger decision or the unlock: the internal unit of work
// committed (rc 0 or 2049) or backed out, the connect options given back,
// the list freed; the put's result.
xcsRC kqiSplitEnd(KernelCallerContext* context, KCON* connection, xcsRC rc, KqiSplit* split);

// Context, identifiers and group state (ktlkput1.cpp).
XCS_API xcsRC kqiSetReposSubPCFParms(KernelCallerContext* context, KCON* connection,
                                     u32 bufferLength, void* buffer);
XCS_API xcsRC kqiSetPutByUUIDParms(KernelCallerContext* context, KCON* connection,
                                   u32 bufferLength, void* buffer);
XCS_API xcsRC kqiSetContext(KCON* connection, VKMD* md, u32 options, HQC contextHandle);
XCS_API xcsRC kqiSetMsgID(u8* identifier, KernelCallerContext* context, u32 options);
XCS_API xcsRC kqiSetCorrelID(u8* identifier, KernelCallerContext* context, u32 options);
XCS_API xcsRC kqiSetGroupID(u8* groupId, KernelCallerContext* context, VKMD* md);
XCS_API xcsRC kqiValidatePutGroupSegInfo(KHOB* handle, u32 options, VKMD* md);
XCS_API xcsRC kqiSetMDForGroupSegPut(KHOB* handle, u32 options, VKMD* md);
XCS_API xcsRC kqiUpdatePutGroupSegState(KHOB* handle, u32 options, VKMD* md, u32 listFlag,
                                        u32 dataLength);
// The persistence a message takes: its own, or for 2 the default of the
// handle's queue (path element 0, element 1 behind the queue manager
// object).
u32 kqiPutPersistence(const KHOB* handle, const VKMD* md);
// The queue of a handle's path whose defaults a put takes.
LQH* kqiDefaultsQueue(const KHOB* handle);

// ---------------------------------------------------------------------------
// Calls of the puts into the kernel's later parts (README.md lists their
// present bodies).
// ---------------------------------------------------------------------------

// The handle's queue path checked (and in modes 0 and 1 the queue locked)
// for a put (modes 0, 3) or a get (1, 2) (ktlkget.cpp).
XCS_API xcsRC kqiQPathCheckAndSet(KernelCallerContext* context, KCON* connection,
                                  KHOB* handle, VKMD* md, u32 mode);
// ---------------------------------------------------------------------------
// Gets (ktlkget.cpp) and waiting getters (ktlkpiwg.cpp).
// ---------------------------------------------------------------------------

// The group and segment position a get asks for, checked against the
// handle's (match options and descriptor completed): an error, a warning
// to keep (2241, 2242, 2245), or 0.
XCS_API xcsRC kqiValidateGetGroupSegInfo(KHOB* handle, u32 options, u32* match, VKMD* md);
// The handle's group position after a destructive get.
XCS_API xcsRC kqiUpdateGetGroupSegState(KHOB* handle, u32 options, VKMD* md, u32 dataLength);
// Character sets of -2 in the message's chained headers replaced by the
// one they inherit.
XCS_API xcsRC kqiReplaceInheritCCSID(VKMD* md, u8* data, u32 length);
// The expired message the queue layer removed reported; the full copy
// freed.  Always krcI_MSG_EXPIRED: the get is tried again.
XCS_API xcsRC kqiExpiration(KernelCallerContext* context, HQC connection, KHOB* handle,
                            u8* header, u32 options, u32 bufferLength, void* buffer,
                            u32 dataLength, void* fullCopy, u32 fullLength);
// The get itself, waiting when asked: entered with the queue's entry
// locked, leaves it unlocked.
XCS_API xcsRC kqiWaitForMessage(KernelCallerContext* context, HQC connection, KHOB* handle,
                                u8* header, u32 options, u32 match, i32 interval,
                                u32 bufferLength, void* buffer, u32* dataLength, void** full,
                                u32* fullLength, u32* queueEmpty);
// The connection's waiter filled and appended to the queue's list.
XCS_API xcsRC kqiSetupFirstWait(KernelCallerContext* context, KCON* connection, KHOB* handle,
                                VKMD* md, u32 options, u32 match, KWTR** waiter);
// One sleep of a waiting getter with the entry and its operation released
// (suspended: an operation was active and is to be restarted).
XCS_API xcsRC kqiWaitForABit(KernelCallerContext* context, KCON* connection, KHOB* handle,
                             KWTR* waiter, i32 interval, bool* suspended);
// The target connection's wait ended as cancelled.
XCS_API xcsRC kqiWakeUpWaiter(KernelCallerContext* context, KCON* target);
// Every waiter of the queue (all: browse waiters too) woken with result;
// the caller holds the queue's entry lock.
XCS_API xcsRC kqiTickleOnSet(KernelCallerContext* context, LQH* entry, xcsRC result, u32 all);
// The waiters of a base queue whose handles came through the alias queue
// of the entry alias woken with result; the caller holds the base queue's
// entry lock.
XCS_API xcsRC kqiTickleThroughAlias(LQH* base, xcsRC result, HSHMEMB alias);

// A put's message handed straight to a waiting getter (ktlkpiwg.cpp);
// delivered says whether one took it.
XCS_API xcsRC kqiTickleEarly(KernelCallerContext* context, HSHMEMB entry, u32 putFlags,
                             u32 headerLength, u8* header, u32 parts,
                             const void* const* addresses, const u32* lengths,
                             u32 reportLength, u32* delivered);
// The trigger decision of a put (ktlktrig.cpp), entered with the queue's
// entry locked, which it releases.
XCS_API xcsRC kqiTriggerOnPut(KernelCallerContext* context, KCON* connection, LQH* entry,
                              u32 priority, u32 putFlags, u32 unlock);
// Reports (ktlkrept.cpp): how much data a report carries, its descriptor,
// and its put.
XCS_API xcsRC kqiQueryReportLen(KernelCallerContext* context, KCON* connection, VKMD* md,
                                u32 length, u32 mask, const void* data, u32* reportLength);
XCS_API xcsRC kqiSetReportMD(KCON* connection, KernelCallerContext* context, VKMD* md,
                             VKMD* report, u32 kind);
// kind: 1 confirm on arrival, 2 on delivery, 3 expiry, 4 dead letter, any
// other a message of the queue manager's own; otherQmgr as kqiOpenIt's.
XCS_API xcsRC kqiPut1Report(KernelCallerContext* context, KCON* connection, KHOB* target,
                            const char* replyQ, const char* replyQMgr, u8* header,
                            u32 putFlags, u32 kind, u32 length, const void* data,
                            u32 otherQmgr);
// A message put to the dead-letter queue behind a dead-letter header:
// krcI_NO_DLQ_DEFINED when the queue manager names none.
XCS_API xcsRC kqiPut1DeadLetter(KernelCallerContext* context, KCON* connection,
                                const char* destQName, const char* destQMgrName, u8* header,
                                u32 putOptions, u32 length, const void* data, xcsRC reason);
// How many leading elements of a handle's queue path are in use.
XCS_API xcsRC kqiQueryQPathLen(KHOB* handle, u32* length);
// Reports of a distribution list's members (records: count records of the
// fields given).
XCS_API xcsRC kqiPut1ReportList(KernelCallerContext* context, KCON* connection, KHOB* handle,
                                u32 count, u32 fields, const void* records, VKMD* md,
                                u32 putFlags, u32 kind, u32 length, const void* data);
XCS_API xcsRC kqiPut1ReportListErr(KernelCallerContext* context, KCON* connection, KHOB* handle,
                                   u32 count, u32 fields, const void* records, VKMD* md,
                                   u32 putFlags, u32 kind, u32 length, const void* data,
                                   u32 applyAfter);
XCS_API xcsRC kqiPut1ExpiryList(KernelCallerContext* context, KCON* connection, KHOB* handle,
                                VKMD* md, u32 length, const void* data);
// Performance events (ktlkevnt.cpp): one made pending, and those pending put.
XCS_API xcsRC kqiSetPerformanceEvent(KernelCallerContext* context, KCON* connection,
                                     KHOB* target, LQH* entry, u32 kind, xcsRC result);
XCS_API xcsRC kqiPerformanceEvent(KernelCallerContext* context, KCON* connection,
                                  KHOB* target, u32 kind);
// Transmission-queue messages (ktlkxmit.cpp).
//
// The transmission header "XQH " (428 bytes, after the kernel message
// header on a transmission queue), native integers:
//     0 StrucId "XQH "   4 Version 1   8 RemoteQName[48]   56 RemoteQMgrName[48]
//   104 MsgDesc (a version-1 descriptor, 324)
struct VKXQH {
  char StrucId[4];
  i32 Version;
  char RemoteQName[48];
  char RemoteQMgrName[48];
  u8 MsgDesc[324];
};
static_assert(sizeof(VKXQH) == kqiXMIT_HEADER);
static_assert(offsetof(VKXQH, MsgDesc) == 104);
// The dead-letter header VKDLH (172 bytes) is the interface's (vkapi.h).
static_assert(sizeof(VKMDE) == 72);
// A dead-letter header followed by its descriptor extension.
inline constexpr u32 kqiDLH_WITH_MDE = sizeof(VKDLH) + sizeof(VKMDE);
static_assert(kqiDLH_WITH_MDE == 244);
// A put's transmission area: the kernel message header, then the
// transmission header.
inline constexpr u32 kqiXMIT_AREA = kqiMESSAGE_HEADER + kqiXMIT_HEADER;
inline VKXQH* kqiXmitHeader(u8* area) { return reinterpret_cast<VKXQH*>(area + kqiMESSAGE_HEADER); }
// The transmission area built from a copy of the caller's header: the
// transmission header, the transmission message's own descriptor, and a
// descriptor extension (private memory) when the message has group or
// segment fields.  The tidy-up gives the caller's descriptor back as the
// put completed it and frees the extension.
XCS_API xcsRC kqiPrepareXmitMsg(KernelCallerContext* context, KCON* connection, KHOB* handle,
                                u8* xmit, KPMO* putParms, VKMDE** extension);
XCS_API xcsRC kqiTidyUpXmitMsg(KernelCallerContext* context, const u8* xmit, u8* header,
                               VKMDE** extension);
// A dead-letter segment's header copied with an extension after it (244
// bytes of private memory the caller frees); the descriptor's group fields
// move into the extension.  Under 172 bytes of data: a first-failure
// record and krcE_UNEXPECTED_ERROR.
XCS_API xcsRC kqiCreateDLHWithMDE(KernelCallerContext* context, VKMD* md, const void* buffer,
                                  u32 bufferLength, void** copy);
XCS_API xcsRC kqiOpenSysClusXQ(KernelCallerContext* context, KCON* connection);
// The distribution-list put (ktlkplst.cpp).
XCS_API xcsRC kqiPutList(KernelCallerContext* context, u32 putOne, KCON* connection,
                         KHOB* handle, u8* header, KPMO* putParms, u32 bufferLength,
                         const void* buffer, void* putMsgRecords, void* responseRecords,
                         u32 internal, u32* compCode, u32* reason);
// The distribution header "DH  " (48 bytes, native integers), followed by
// RecsPresent object records (96 bytes: queue name, queue-manager name)
// and RecsPresent put-message records of the fields PutMsgRecFields names.
//     0 StrucId "DH  "   4 Version 1   8 StrucLength   12 Encoding
//    16 CodedCharSetId  20 Format     28 Flags         32 PutMsgRecFields
//    36 RecsPresent     40 ObjectRecOffset             44 PutMsgRecOffset
struct VKDH {
  char StrucId[4];
  i32 Version;
  i32 StrucLength;
  i32 Encoding;
  i32 CodedCharSetId;
  char Format[8];
  i32 Flags;  // kqiDH_NEW_MSG_IDS
  i32 PutMsgRecFields;
  i32 RecsPresent;
  i32 ObjectRecOffset;
  i32 PutMsgRecOffset;
};
static_assert(sizeof(VKDH) == 48);
static_assert(offsetof(VKDH, Format) == 20);
static_assert(offsetof(VKDH, PutMsgRecOffset) == 44);
// VKDH's Flags: every destination gets a new message identifier of its own.
inline constexpr i32 kqiDH_NEW_MSG_IDS = 0x1;
struct VKDHObjectRecord {
  char ObjectName[48];
  char ObjectQMgrName[48];
};
static_assert(sizeof(VKDHObjectRecord) == 96);
// Put-message record fields: MsgId 24 (0x1), CorrelId 24 (0x2), GroupId 24
// (0x4), Feedback 4 (0x8), AccountingToken 32 (0x10), in this order.
inline constexpr u32 kqiPMR_MSG_ID = 0x1, kqiPMR_CORREL_ID = 0x2, kqiPMR_GROUP_ID = 0x4,
                     kqiPMR_FEEDBACK = 0x8, kqiPMR_ACCOUNTING_TOKEN = 0x10;
// The size of a record of the given fields.
u32 kqiPutMsgRecordSize(u32 fields);
// The list's members examined and grouped into the messages that carry
// them: the largest put group, the members put alone to local queues,
// whether a group's message must be split.
XCS_API xcsRC kqiFindListDups(KernelCallerContext* context, KCON* connection, KHOB* first,
                              const void* buffer, u32 bufferLength, VKMD* md, KPMO* putParms,
                              u32* largestGroup, u32* singleLocal, u32* segmentation,
                              u32 longestHeader);
XCS_API xcsRC kqiCalcMsgSplitForList(KernelCallerContext* context, KCON* connection, KHOB* head,
                                     VKMD* md, KPMO* putParms, u32* groupSize,
                                     u32* segmentation, const void* buffer, u32 bufferLength);
XCS_API xcsRC kqiSetForList(KernelCallerContext* context, KHOB* head, VKMD* md, KPMO* putParms,
                            void* putMsgRecords, u8* distHeader, u32* headerLength,
                            u32 headerFields);
XCS_API xcsRC kqiSetForSingle(u32 index, VKMD* md, u32 fields, void* putMsgRecords,
                              u32 options);
XCS_API xcsRC kqiSetGroupIdForList(KernelCallerContext* context, KHOB* first, VKMD* md,
                                   KPMO* putParms, void* putMsgRecords);
XCS_API xcsRC kqiPutMsgInList(KernelCallerContext* context, KCON* connection, KHOB* member,
                              u8* header, KPMO* putParms, u32 bufferLength, const void* buffer,
                              u32 internal, u8* distHeader, u32 distLength);
// One message to one destination (or one put group, with its
// distribution header) from the dead-letter segment to the take-down of
// the transmission area: cluster routing, defaults, transmission header,
// engine and post-put.  engineReached says whether the engine ran.
xcsRC kqiPutToTarget(KernelCallerContext* context, KCON* connection, KHOB* target, u8* header,
                     KPMO* putParms, u32 bufferLength, const void* buffer, u32 internal,
                     u32 putFlags, u32 reportLength, u8* distHeader, u32 distLength,
                     bool* engineReached);
// The default priority and persistence a put takes from the handle's queue
// (or a cluster queue's), for the fields that ask for them.
void kqiSetPutDefaults(const KHOB* handle, VKMD* md);
// Cluster routing of a put and the cluster requests (ktlkfnca.cpp).
XCS_API xcsRC kqiBralenStartChannels(KernelCallerContext* context, KCON* connection);
XCS_API xcsRC kqiBralenSetResolvedQ(KernelCallerContext* context, KCON* connection,
                                    KHOB* handle, u32 syncpoint, VKMD* md, u32 bufferLength,
                                    const void* buffer);
XCS_API xcsRC kqiBralenCheckQmgr(KernelCallerContext* context, KCON* connection,
                                 const char* qmgrName);
XCS_API xcsRC kqiBralenSetCorrelId(KHOB* handle, VKMD* md);
XCS_API xcsRC kqiSetRefreshBit(KernelCallerContext* context, KCON* connection,
                               const char* name, u32 kind);
