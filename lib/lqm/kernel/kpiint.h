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
#include "kpi.h"
#include "krc.h"
#include "lcs.h"
#include "rfx.h"
#include "zsl.h"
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

// Connect options: the bits a connection may carry, and those that need
// set authority on the queue manager (no runaway check, entry checks
// skipped, the internal routing modes).
inline constexpr u32 kqiCONNECT_OPTIONS_VALID = 0x1ffff7;
inline constexpr u32 kqiCNO_NO_RUNAWAY = 0x10;
inline constexpr u32 kqiCNO_NEEDS_SET_AUTHORITY = 0x4 | 0x10 | 0x3f00;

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
// A queue's open-input and open-output counts in its record.
inline constexpr u32 kqiQA_IPPROCS = 356;
inline constexpr u32 kqiQA_OPPROCS = 360;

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

// A waiter record "KWTR" (352 bytes), one per waiting connection; the
// masters of a queue's two waiter lists are cells of the same size.
//    0 EyeCatcher      4 Link (92)       96 ResultCode     100 OwnHandle
//  144 ObjectHandle  188 Event          232 GetOptions     236 MatchOptions
//  240 WaitStart[2]  248 BrowseFlag     252 ReportKind     256 FullLength
//  260 DataLength    264 QueueEmpty     268 TransferIndex  272 Offset
//  276 MsgSeqNumber  280 MsgId[24]      304 CorrelId[24]   328 GroupId[24]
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
};
static_assert(sizeof(KWTR) == 352);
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

// A group-and-segment state: ten words; the seventh is the message
// sequence number, 1 at allocation.
inline constexpr u32 kqiGROUP_STATE_WORDS = 10;
inline constexpr u32 kqiGROUP_STATE_SEQUENCE = 6;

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
// A mutex request's or release's failure: a dead owner counts as obtained
// (0), the stop codes and 0x20800817, 0x20800836, 0x20800893 pass,
// anything else is recorded and gives 0x20800893.
XCS_API xcsRC kqiLockCode(u16 function, u32 probe, xcsRC rc);
// Two codes of one verb combined: xecSTOP_ALL if either is, else the more
// severe (higher top byte), the earlier on a tie.
XCS_API xcsRC kqiCombineCodes(xcsRC first, xcsRC second);

// A kernel mutex held for a scope: a dead previous owner counts as
// obtained (the list recovery that follows every take repairs what it
// left); code() is the request's code by kqiLockCode, release() gives the
// lock back early and answers the release's.
class KernelMutex {
 public:
  KernelMutex(HMTX* mutex, u16 function, u32 requestProbe, u32 releaseProbe)
      : mutex_(mutex), function_(function), releaseProbe_(releaseProbe) {
    const xcsRC rc = xcsRequestMutexSemFn(mutex_, -1);
    held_ = rc == 0 || rc == xecL_W_SEM_OWNER_DIED;
    code_ = held_ ? 0 : kqiLockCode(function, requestProbe, rc);
  }
  ~KernelMutex() { release(); }
  KernelMutex(const KernelMutex&) = delete;
  KernelMutex& operator=(const KernelMutex&) = delete;
  xcsRC code() const { return code_; }
  xcsRC release() {
    if (!held_) return 0;
    held_ = false;
    return kqiLockCode(function_, releaseProbe_, xcsReleaseMutexSemFn(mutex_));
  }

 private:
  HMTX* mutex_;
  u16 function_;
  u32 releaseProbe_;
  bool held_ = false;
  xcsRC code_ = 0;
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
// Calls into the kernel's later parts, each in the unit where its part
// lives (README.md lists their present bodies).
// ---------------------------------------------------------------------------

// Authority (ktlkauth.cpp).
XCS_API xcsRC kqiAuthorityChecks(KernelCallerContext* context, const u8* identity, u32 flags,
                                 const char* objectName, u32 objectType,
                                 const u8* alternateIdentity, u32 mask, u32 alternateChecked);
// The connect-authority event (ktlkevnt.cpp).
XCS_API xcsRC kqiConAuthorityEvent(KernelCallerContext* context, const u8* identity,
                                   const char* applName, const u8* accountingToken,
                                   u32 applProcessId, const char* qmgrName);
// Close, open state and queue paths (ktlkclos.cpp, ktlkmagc.cpp, ktlkqpth.cpp).
XCS_API xcsRC kqiCloseIt(KernelCallerContext* context, KCON* connection, HQC* objectHandle,
                         u32 closeOptions, u32* resultCount);
XCS_API xcsRC kqiUnsetOpenStateByMagic(KCON* connection, KHOB* handle, LQH* entry);
XCS_API xcsRC kqiDeleteQPath(KernelCallerContext* context, KCON* connection, KHOB* handle);
// The workload exit loaded into a new connection (ktlkfnca.cpp): 0, or the
// warning 0x108008db when the module or its function cannot be loaded.
XCS_API xcsRC kqiBralenLoadExit(KernelCallerContext* context, KCON* connection);
