// The local-transaction layer: every unit of work of the kernel as a
// transaction record "ATXN" in the shared transaction table, with its soft
// log, its data mutex and its LSNs.
//
// Units: ktlatt (the table: records, hash chains, the first-LSN ordered
// list, numbering, the browse, repair after a dead process), ktlatm (start
// and stop of the layer, connections, the table mutex, queries) and ktlatms
// (soft logs, the data mutex, last and oldest LSNs).
//
// Everything below that lives in the "TransactionSessionSegment" set or in
// the session anchor is shared between the queue manager's processes: it
// holds handles only, with fixed-width fields and the byte layout given
// beside each struct.  The thread's part (atmpThreadData, in its ATAB) holds
// no address either: where this process sees the list block is worked out
// from SessionData's handles on each call.
//
// Locks, always in this order: the browse mutex (in ATXC), the table mutex
// (beside the list block), a record's data mutex.  A thread that holds a
// data mutex asks for the table mutex with atmLockTTMutex(ctx, 0), which
// waits at most 10 ms.  SessionData's lists, counters, LowLSN, HighLSN and
// RecFlags change only under the table mutex; a record's soft log and LSNs
// under its data mutex.  Whoever obtains the table mutex from a dead owner
// (or finds RecFlags non-zero) completes or backs out the change RecFlags
// records before anything else.
#pragma once

#include <cstddef>
#include <cstring>

#include "almrt.h"
#include "aoc.h"
#include "api.h"
#include "hlg.h"
#include "lcs.h"
#include "xcs.h"
#include "xtranid.h"
#include "zsl.h"

// ---------------------------------------------------------------------------
// Identities and numbers.


// A transaction number: 64 bits as two words, high first.
struct TranNum {
  u32 High;
  u32 Low;
};
static_assert(sizeof(TranNum) == 8);

// ---------------------------------------------------------------------------
// The transaction record "ATXN" (620 bytes, a block with its own mutex, the
// data mutex; dumps label it "TCB").
//
//     0 "ATXN"            4 Version 1         8 State
//    12 Number           20 OriginalNumber   28 Tranid (148)
//   176 Self            212 FirstLSN        220 LastLSN
//   228 PendingLSN      236 Reserved[8]     244 SoftLog[2]
//   316 CurrentSlot     320 EntriesUsed     324 EntryLimit
//   328 Reinstated      332 BranchMutex     376 DataMutex
//   420 Reserved2       424 Cell            468 OperationQueue
//   504 Operation       508 Rmid            512 LogSpace
//   556 BranchMutexBlock 592 Progress (ATXR, 28)

// State word: the state in the low 16 bits, flags above.
inline constexpr u32 atxnSTATE_MASK = 0xFFFF;
inline constexpr u32 atxnACTIVE = 1, atxnPREPARED = 2, atxnROLLING_BACK = 4, atxnCOMMITTING = 8;
inline constexpr u32 atxnRESTART_1 = 0x00010000;   // tested and cleared by the restart passes
inline constexpr u32 atxnRESTART_2 = 0x00020000;
inline constexpr u32 atxnPENDING_LSN = 0x00080000;  // PendingLSN holds the last LSN to be
inline constexpr u32 atxnASSOCIATED = 0x00100000;   // a connection is associated with it
inline constexpr u32 atxnHARDENED = 0x00200000;     // its start record is in the log
inline constexpr u32 atxnROLLBACK_ONLY = 0x00400000;
inline constexpr u32 atxnENDED = 0x00800000;
inline constexpr u32 atxnMARKED_ROLLBACK = 0x01000000;  // by the application
inline constexpr u32 atxnZOMBIE_TOUCHED = 0x02000000;   // a deleted-while-open queue
inline constexpr u32 atxnINSERT_PENDING = 0x04000000;
inline constexpr u32 atxnREDUCING = 0x08000000;        // log-head reduction in progress
inline constexpr u32 atxnBOUND = 0x10000000;           // numbered, bound to its connection
inline constexpr u32 atxnTAKEN_OVER = 0x20000000;      // data mutex taken from a dead owner

// The action-progress record of a record's commit, rollback or soft-log
// duplication (28 bytes): "ATXR", the action, then either a progress word
// and an LSN, or (duplication, action 1) the new last and first LSNs and
// the slot of the new soft log.
inline constexpr u32 atxrDUPLICATION = 1;
struct ATXR {
  char EyeCatcher[4];
  u32 Action;
  union {
    struct {
      u32 Bits;
      LSN Lsn;
      u8 Spare[8];
    } Step;
    struct {
      LSN NewLast;
      LSN NewFirst;
      u32 NewSlot;
    } Dup;
  };
};
static_assert(sizeof(ATXR) == 28);

struct ATXN {
  char EyeCatcher[4];
  u32 Version;
  u32 State;
  TranNum Number;          // current: a duplication gives a new one
  TranNum OriginalNumber;  // never changes
  XTranid Tranid;
  HSHMEMB Self;
  LSN FirstLSN;    // of its start record, or the new first after a duplication
  LSN LastLSN;     // head of its chain of records
  LSN PendingLSN;  // valid with atxnPENDING_LSN; the replay point during restart
  u8 Reserved[8];
  HSHMEMB SoftLog[2];  // ATXP headers; null when the slot is empty
  u32 CurrentSlot;     // 0 or 1
  u32 EntriesUsed;     // kept by the queue layer
  u32 EntryLimit;
  u32 Reinstated;      // 1 when rebuilt from a table checkpoint
  HMTX BranchMutex;    // XA branches only
  HMTX DataMutex;
  u32 Reserved2;
  HQC Cell;                // its ATTS
  HSHMEMB OperationQueue;  // the object entry of the queue operation in progress
  u32 Operation;           // 1 while the queue layer writes a change under it
  u32 Rmid;                // of the association
  HQC LogSpace;            // its log-space handle (ALSH)
  HSHMEMB BranchMutexBlock;
  ATXR Progress;
};
static_assert(sizeof(ATXN) == 620);
static_assert(offsetof(ATXN, Tranid) == 28 && offsetof(ATXN, Self) == 176 &&
              offsetof(ATXN, FirstLSN) == 212 && offsetof(ATXN, SoftLog) == 244 &&
              offsetof(ATXN, CurrentSlot) == 316 && offsetof(ATXN, BranchMutex) == 332 &&
              offsetof(ATXN, DataMutex) == 376 && offsetof(ATXN, Cell) == 424 &&
              offsetof(ATXN, OperationQueue) == 468 && offsetof(ATXN, Rmid) == 508 &&
              offsetof(ATXN, LogSpace) == 512 && offsetof(ATXN, BranchMutexBlock) == 556 &&
              offsetof(ATXN, Progress) == 592);
// The record's block mutex is the data mutex: a thread-level mutex, which
// reports a dead owner to its next taker and honours time-outs (a spin
// mutex, type 3, would do neither).
inline constexpr u32 atxnALLOC_OPTIONS = xcsSHM_MUTEX;

// ---------------------------------------------------------------------------
// The table.

// A record's cell "ATTS" (232 bytes, a quick cell of the table's cell
// block): on its hash chain, and on the ordered list once hardened.
//     0 "ATTS"   4 Hash   8 Flags   12 HashLink (92)   104 OrderLink (92)
//   196 Tran
inline constexpr u32 attsCURSOR = 0x1;   // the browse cursor is on this cell
inline constexpr u32 attsORDERED = 0x2;  // on the ordered list
struct ATTS {
  char EyeCatcher[4];
  u32 Hash;
  u32 Flags;
  FNCLinkField HashLink;
  FNCLinkField OrderLink;
  HSHMEMB Tran;
};
static_assert(sizeof(ATTS) == 232);
static_assert(offsetof(ATTS, HashLink) == 12 && offsetof(ATTS, OrderLink) == 104 &&
              offsetof(ATTS, Tran) == 196);
inline constexpr u32 attsCELLS = 1280;
inline constexpr u32 attCHAINS = 128;

// The list block (6192 bytes): the 128 hash chains, then the ordered list.
struct ATTL {
  FNCLinkHeader Chains[attCHAINS];
  FNCLinkHeader Ordered;
};
static_assert(sizeof(ATTL) == 6192 && offsetof(ATTL, Ordered) == 6144);

// The browse block "ATXC" (108 bytes, with the browse mutex).
//    0 "ATXC"   4 Flags   8 Restart   12 ProcessId   16 ThreadId
//   20 HeldTran   56 Cursor   100 RestartLSN
inline constexpr u32 atxcHOLDS_DATA_MUTEX = 0x4;
struct ATXC {
  char EyeCatcher[4];
  u32 Flags;
  u32 Restart;  // 1: the record under the cursor left the table
  u32 ProcessId;
  u32 ThreadId;
  HSHMEMB HeldTran;  // whose data mutex the browse holds
  HQC Cursor;        // the cell last returned
  LSN RestartLSN;
};
static_assert(sizeof(ATXC) == 108 && offsetof(ATXC, Cursor) == 56 &&
              offsetof(ATXC, RestartLSN) == 100);

// RecFlags: the progress code of the change in hand (low 16 bits) and the
// table flags.
inline constexpr u32 attCODE_MASK = 0xFFFF;
inline constexpr u32 attALLOCATED = 0x200;  // record made, not yet on its chain
inline constexpr u32 attADDING = 0x201;     // the chain add is recorded
inline constexpr u32 attON_CHAIN = 0x300;   // on its chain(s); removal requested
inline constexpr u32 attREMOVING = 0x301;   // the removal is recorded
inline constexpr u32 attINSERTING = 0xB00;  // insertion into the ordered list
inline constexpr u32 attRESORTING = 0x900;  // replay or reduction re-sorts a record
inline constexpr u32 attREPAIRING = 0x00010000;
inline constexpr u32 attDAMAGED = 0x00020000;
inline constexpr u32 attSWAPPING = 0x00040000;

// The layer's part of the session anchor (ASAB::LocalTranData, dumped as
// "SessionData"; at 1160 in the anchor).
//     0 Started          4 ListBlock        40 TableMutex
//    84 BrowseBlock    120 BrowseMutex     164 Cells
//   200 HashAnchor     340 OrderAnchor     480 NextNumber
//   488 ConnectionCounter  492 AssociationCells
//   528 LowLSN         536 HighLSN         544 ReaperFlags
//   548 ReaperBlock    584 RecFlags        588 Remembered
struct SessionData {
  u32 Started;
  HSHMEMB ListBlock;
  HMTX TableMutex;
  HSHMEMB BrowseBlock;
  HMTX BrowseMutex;
  HQCB Cells;
  FNCLinkAnchor HashAnchor;
  FNCLinkAnchor OrderAnchor;
  TranNum NextNumber;
  u32 ConnectionCounter;  // the next rmid; kept across restarts of the layer
  HQCB AssociationCells;
  LSN LowLSN;   // the oldest LSN ever passed on as the oldest transaction's
  LSN HighLSN;  // the highest last LSN of a record that left the table
  u32 ReaperFlags;
  HSHMEMB ReaperBlock;
  u32 RecFlags;
  HSHMEMB Remembered;  // the record being added, inserted or removed
};
static_assert(offsetof(SessionData, TableMutex) == 40 &&
              offsetof(SessionData, BrowseMutex) == 120 &&
              offsetof(SessionData, HashAnchor) == 200 &&
              offsetof(SessionData, NextNumber) == 480 &&
              offsetof(SessionData, LowLSN) == 528 && offsetof(SessionData, RecFlags) == 584 &&
              sizeof(SessionData) == 624);
static_assert(sizeof(SessionData) <= sizeof(ASAB::LocalTranData));
static_assert(offsetof(LSAB, DataLayerArea) + offsetof(ASAB, LocalTranData) == 1160);

// This process's view of the session data; null without a session anchor.
inline SessionData* atmSessionData() {
  if (labpSessionAnchor == nullptr) return nullptr;
  return reinterpret_cast<SessionData*>(labpSessionAnchor->DataLayerArea.LocalTranData);
}

// ---------------------------------------------------------------------------
// Soft logs.

// Header "ATXP": 96 bytes, then Capacity entries.
//    0 "ATXP"  4 Version  8 EntriesOffset (96)  12 Capacity  16 Owner
//   52 Boundary (= Capacity)  56 PerExtent  60 FirstExtent
struct ATXP {
  char EyeCatcher[4];
  u32 Version;
  u32 EntriesOffset;
  u32 Capacity;
  HSHMEMB Owner;
  u32 Boundary;
  u32 PerExtent;
  HSHMEMB FirstExtent;
};
static_assert(sizeof(ATXP) == 96 && offsetof(ATXP, Boundary) == 52 &&
              offsetof(ATXP, FirstExtent) == 60);

// Extent "ATXS": 88 bytes, then PerExtent entries.
//    0 "ATXS"  4 Version  8 EntriesOffset (88)  12 PerExtent  16 Owner  52 Next
struct ATXS {
  char EyeCatcher[4];
  u32 Version;
  u32 EntriesOffset;
  u32 PerExtent;
  HSHMEMB Owner;
  HSHMEMB Next;
};
static_assert(sizeof(ATXS) == 88 && offsetof(ATXS, Next) == 52);

// One entry (76 bytes); the queue layer owns its contents.  This layer
// relies on the object entry's handle, the flag word and the QID.
//    0 Entry   36 Reserved[8]   44 Flags   48 Reserved2[20]   68 Qid
inline constexpr u32 sleNAMES_QUEUE = 0x2;
struct SoftLogEntry {
  HSHMEMB Entry;
  u8 Reserved[8];
  u32 Flags;
  u8 Reserved2[20];
  u32 Qid[2];  // high word first; NullQid when handed out
};
static_assert(sizeof(SoftLogEntry) == 76 && offsetof(SoftLogEntry, Flags) == 44 &&
              offsetof(SoftLogEntry, Qid) == 68);

// The soft-log tuning slots and their bounds.
inline constexpr u32 atmTUNING_PRIMARY = 25;    // TranPrimaryElements
inline constexpr u32 atmTUNING_SECONDARY = 26;  // TranSecondaryElements

// ---------------------------------------------------------------------------
// The thread's part: atmpThreadData, in the thread's ATAB (TransactionArea).
//
//    0 Initialised   4 XAWord   8 Rmid   12 Flags   16 DataMutexFlags
//   20 CurrentTran   56 LocalTranid (148)   204 ScanPosition
//  212 Associations (48)   260 SpareTran   296 SpareTranMutex
//  340 SpareHeaderCapacity 344 SpareHeader  380 SpareCell
inline constexpr u32 atmXA_IDLE = 0x1FFFFFFF;
inline constexpr u32 atmXA_OPEN = 0x80000000;
inline constexpr u32 atmXA_SCANNING = 0x40000000;  // an XA recover scan is in progress
inline constexpr u32 atmXA_EARLIER_OPEN = 0x20000000;
inline constexpr u32 atmHAS_TRAN = 0x1;            // Flags: a current transaction
inline constexpr u32 atmDM_HELD = 0x1;             // DataMutexFlags
inline constexpr u32 atmDM_OPERATION = 0x2;
inline constexpr u32 atmDM_RECOVERY = 0x4;

// Bits of the caller context's option byte (KernelCallerContext::ContextFlags).
inline constexpr u32 atmCTX_TRANSACTIONAL = 0x01;   // works under syncpoint
inline constexpr u32 atmCTX_COORDINATED = 0x02;     // an outside manager coordinates it
inline constexpr u32 atmCTX_RMI_OPENED = 0x04;  // it opened the resource-manager interface
                                                // (an implicit XA open may be made for it)
inline constexpr u32 atmCTX_KEEP_PREPARED = 0x08;   // disconnect keeps prepared branches
inline constexpr u32 atmCTX_EARLIER_OPEN = 0x20;
inline constexpr u32 atmCTX_FORCE_AT_COMMIT = 0x100;  // commit, not prepare, is forced

struct atmpThreadData {
  u32 Initialised;
  u32 XAWord;
  u32 Rmid;
  u32 Flags;
  u32 DataMutexFlags;
  HSHMEMB CurrentTran;
  XTranid LocalTranid;
  LSN ScanPosition;             // of an XA recover scan
  FNCLinkHeader Associations;   // header element: one association cell
  HSHMEMB SpareTran;            // one spare of each per-transaction block
  HMTX SpareTranMutex;
  u32 SpareHeaderCapacity;
  HSHMEMB SpareHeader;
  HQC SpareCell;
  // The association list (only the connection's own thread touches it):
  // its recovery anchor, the cell of the active association, one spare
  // cell, and how many associations it holds (1 for a bound local unit of
  // work, which has no cell).
  FNCLinkAnchor AssociationAnchor;
  HQC CurrentAssociation;
  HQC SpareAssociation;
  u32 AssociationCount;
};
static_assert(sizeof(atmpThreadData) == 656);
static_assert(offsetof(atmpThreadData, LocalTranid) == 56 &&
              offsetof(atmpThreadData, Associations) == 212 &&
              offsetof(atmpThreadData, SpareCell) == 380 &&
              offsetof(atmpThreadData, AssociationAnchor) == 424 &&
              offsetof(atmpThreadData, AssociationCount) == 652);
static_assert(sizeof(atmpThreadData) <= sizeof(ATAB::TransactionArea));

inline atmpThreadData* atmThreadData(const KernelCallerContext* ctx) {
  ATAB* a = apiThreadAnchor(ctx);
  return a != nullptr ? reinterpret_cast<atmpThreadData*>(a->TransactionArea) : nullptr;
}

// The connection pair: the first argument of every att* and atx* operation.
struct ATMPair {
  KernelCallerContext* Ctx;
  atmpThreadData* Thread;
};
inline ATMPair atmPair(KernelCallerContext* ctx) { return ATMPair{ctx, atmThreadData(ctx)}; }

// An association of a connection with an XA branch "ATAR" (248 bytes, a
// quick cell of SessionData's AssociationCells): on the connection's list
// (field at offset 4) from xa_start to the end that removes it.
//     0 "ATAR"   4 Link (92)   96 State   100 Tranid (148)
inline constexpr u32 atmASSOCIATION_CELL = 248;
inline constexpr u32 atmASSOCIATION_CELLS = 64;
inline constexpr u32 atarIDLE = 0;  // being changed
inline constexpr u32 atarACTIVE = 1;
inline constexpr u32 atarSUSPENDED = 2;
struct ATAR {
  char EyeCatcher[4];
  FNCLinkField Link;
  u32 State;
  XTranid Tranid;
};
static_assert(sizeof(ATAR) == atmASSOCIATION_CELL && offsetof(ATAR, Link) == 4 &&
              offsetof(ATAR, State) == 96 && offsetof(ATAR, Tranid) == 100);

// ---------------------------------------------------------------------------
// The table (ktlatt).  att* operations other than create, delete, browse,
// release and swap expect the caller to hold the table mutex.

// attBrowse options.
inline constexpr u32 attBROWSE_START = 0x1;
inline constexpr u32 attBROWSE_END = 0x4;

// attReinstateTranTable: one entry of a table checkpoint's body (172 bytes).
struct ATTCheckpointEntry {
  XTranid Tranid;
  u32 State;
  u32 EntryLimit;
  LSN First;
  LSN Last;
};
static_assert(sizeof(ATTCheckpointEntry) == 172);

XCS_API xcsRC attCreateTranTable();
XCS_API xcsRC attDeleteTranTable();
XCS_API xcsRC attBrowse(KernelCallerContext* ctx, u32 options, const LSN* start,
                        const LSN* limit, ATXN** record);
XCS_API xcsRC attReinstateTranTable(ATMPair pair, const void* body);
XCS_API xcsRC attAllocateTransaction(ATMPair pair, const XTranid* tranid, u32 entryLimit,
                                     HSHMEMB* record);
XCS_API xcsRC attAddTransaction(ATMPair pair, HSHMEMB record);
XCS_API xcsRC attInsertTransaction(ATMPair pair, ATXN* record);
XCS_API xcsRC attMoveTransaction(ATMPair pair, HSHMEMB record);
XCS_API xcsRC attRemoveTransaction(ATMPair pair, ATXN* record);
XCS_API xcsRC attLookupTransaction(ATMPair pair, const XTranid* tranid, HSHMEMB* record);
XCS_API xcsRC attLookupTranNum(ATMPair pair, const TranNum* number, HSHMEMB* record);
XCS_API xcsRC attReleaseTransaction(ATMPair pair, const XTranid* tranid);
// The release of an ended unit of work by one who no longer holds its
// record: a browse of the table (the checkpoint program's, say) that met
// the ended record first has released it already, and finding it gone is
// no fault.
xcsRC attReleaseEnded(ATMPair pair, const XTranid* tranid);
XCS_API xcsRC attDeallocateTransaction(ATMPair pair, HSHMEMB record);
XCS_API xcsRC attRecoverTranTable(ATMPair pair);
XCS_API xcsRC atmAllocTranNum(KernelCallerContext* ctx, TranNum* number);
XCS_API xcsRC atmTranNumFromXTranid(KernelCallerContext* ctx, const XTranid* tranid,
                                    TranNum* number);

// ---------------------------------------------------------------------------
// Start-up, connections, the table mutex and queries (ktlatm).

// atmShutdown kinds.
inline constexpr u32 atmSHUTDOWN_NORMAL = 0;
inline constexpr u32 atmSHUTDOWN_FORCED = 1;

// atmEnquireTransactions options.
inline constexpr u32 atmENQ_EYECATCHER = 0x1;  // "LIBR" and the options
inline constexpr u32 atmENQ_NO_LENGTHS = 0x2;
inline constexpr u32 atmENQ_NUMBER = 0x4;
inline constexpr u32 atmENQ_TRANID = 0x8;
inline constexpr u32 atmENQ_KEY = 0x10;
inline constexpr u32 atmENQ_STATE = 0x20;
inline constexpr u32 atmENQ_USED = 0x40;
inline constexpr u32 atmENQ_XA_ONLY = 0x80;
inline constexpr u32 atmENQ_START = 0x10000;
inline constexpr u32 atmENQ_END = 0x20000;
inline constexpr u32 atmENQ_NO_HEADER = 0x40000;

XCS_API xcsRC atmStartup(KernelCallerContext* ctx);
XCS_API xcsRC atmShutdown(KernelCallerContext* ctx, u32 kind);
XCS_API xcsRC atmInitialise(KernelCallerContext* ctx);
XCS_API xcsRC atmTerminate(KernelCallerContext* ctx);
// wait 0: at most 10 ms, then xecL_W_TIMEOUT; otherwise without limit.
XCS_API xcsRC atmLockTTMutex(KernelCallerContext* ctx, u32 wait);
// Releases the table mutex after a call that ended with rc (xecSTOP_ALL
// declares the table damaged first); returns rc joined with the release's.
XCS_API xcsRC atmUnlockTTMutex(KernelCallerContext* ctx, xcsRC rc);
XCS_API xcsRC atmRollbackAssociations(KernelCallerContext* ctx);
XCS_API xcsRC atmOpenRMI(KernelCallerContext* ctx, const char* information, u32 rmid,
                         u32 flags);
XCS_API xcsRC atmCloseRMI(KernelCallerContext* ctx, const char* information, u32 rmid,
                          u32 flags);
XCS_API xcsRC atmQueryActive(KernelCallerContext* ctx);
XCS_API xcsRC atmLocateTransaction(KernelCallerContext* ctx, const XTranid* tranid,
                                   HSHMEMB* record);
XCS_API xcsRC atmEnquireTransactions(KernelCallerContext* ctx, u32 stateMask, u32 length,
                                     u32 options, void* buffer, u32* count);

// ---------------------------------------------------------------------------
// Soft logs, the data mutex and LSNs (ktlatms).

XCS_API xcsRC atmAllocNewSLE(KernelCallerContext* ctx, HSHMEMB record, u32 headroom,
                             SoftLogEntry** entry);
XCS_API xcsRC attDuplicateSoftLog(ATMPair pair, HSHMEMB record);
XCS_API xcsRC attReleaseSoftLog(ATMPair pair, HSHMEMB record);
XCS_API xcsRC attSwapSoftLog(KernelCallerContext* ctx, const TranNum* number);
XCS_API xcsRC atmLockDataMutex(KernelCallerContext* ctx, HSHMEMB record);
XCS_API xcsRC atmUnlockDataMutex(KernelCallerContext* ctx, HSHMEMB record);
XCS_API xcsRC atmAcquireDataMutexFn(KernelCallerContext* ctx, HSHMEMB record);
XCS_API xcsRC atmRecoveryAcquireDataMutex(KernelCallerContext* ctx, HSHMEMB record);
XCS_API xcsRC atmRecoveryReleaseDataMutex(KernelCallerContext* ctx, HSHMEMB record);
XCS_API xcsRC atmRecoverDataMutex(KernelCallerContext* ctx, HSHMEMB record, u32 recover);
// options: atmLAST_LSN_NO_MUTEX leave the data mutex alone;
// atmLAST_LSN_COMPLETE_OP complete an interrupted queue operation first.
inline constexpr u32 atmLAST_LSN_COMPLETE_OP = 0x2, atmLAST_LSN_NO_MUTEX = 0x4;
XCS_API xcsRC atmEnquireTranLastLSN(KernelCallerContext* ctx, HSHMEMB record, u32 options,
                                    LSN* last);
XCS_API xcsRC atmUpdateTranLastLSN(KernelCallerContext* ctx, HSHMEMB record, const LSN* lsn);
XCS_API xcsRC atmUpdateTranReplayLSN(KernelCallerContext* ctx, HSHMEMB record, const LSN* lsn);
XCS_API xcsRC atmQueryOldestTranLSN(KernelCallerContext* ctx, LSN* oldest);
XCS_API xcsRC atmSetOldestTranLSN(KernelCallerContext* ctx, const LSN* lsn);

// The soft log's entry i: in the header below its capacity, else in the
// extents (null when its extent does not exist).
XCS_API SoftLogEntry* atmSoftLogEntry(const ATXP* header, u32 index);

// ---------------------------------------------------------------------------
// Syncpoint (ktlatmsp), operations, therapy and reaper (ktlatmo).

// Syncpoint actions.
inline constexpr u32 atmSP_START = 1, atmSP_END = 2, atmSP_PREPARE = 3, atmSP_COMMIT = 4,
                     atmSP_ROLLBACK = 5;
// The rmid a connection opened with.
inline constexpr u32 atmRMID_OWN = 0x7FFFFFFF;
// XA flags (the published values).
inline constexpr u32 atmTMJOIN = 0x00200000, atmTMRESUME = 0x08000000,
                     atmTMSUSPEND = 0x02000000, atmTMSUCCESS = 0x04000000,
                     atmTMFAIL = 0x20000000, atmTMONEPHASE = 0x40000000;

// The reaper word (SessionData::ReaperFlags): the work code in the second
// byte, the running and damaged bits in the third.
inline constexpr u32 atmREAPER_WORK = 0x0000FF00;
inline constexpr u32 atmREAPER_RUNNING = 0x00010000;
inline constexpr u32 atmREAPER_DAMAGED = 0x00020000;

XCS_API xcsRC atmSyncPoint(KernelCallerContext* ctx, const XTranid* tranid, u32 rmid, u32 flags,
                           u32 action);
XCS_API xcsRC atmSyncPointCheck(KernelCallerContext* ctx);
XCS_API xcsRC atmMarkForRollback(KernelCallerContext* ctx);
XCS_API xcsRC atmGetTranDetails(KernelCallerContext* ctx, HSHMEMB* record);
XCS_API xcsRC atmHardenTransaction(KernelCallerContext* ctx, HSHMEMB record, LSN* first);
// entry: a "LIBR" entry of atmEnquireTransactions; action 4 commit, 5 back out.
XCS_API xcsRC atmResolveTransaction(KernelCallerContext* ctx, const void* entry, u32 action);
XCS_API xcsRC atmQuerySyncFree(KernelCallerContext* ctx);
XCS_API xcsRC atmStartOp(KernelCallerContext* ctx);
XCS_API xcsRC atmCompleteOp(KernelCallerContext* ctx);
XCS_API xcsRC atmTherapy(KernelCallerContext* ctx);
XCS_API xcsRC atmReaper(KernelCallerContext* ctx);

// ---------------------------------------------------------------------------
// The XA associations (ktlatxa): record arguments are addresses.
XCS_API xcsRC atxAssociationAdd(ATMPair pair, ATXN* record, u32 rmid);
XCS_API xcsRC atxAssociationRemove(ATMPair pair, ATXN* record, u32 rmid);
XCS_API xcsRC atxAssociationSuspend(ATMPair pair, ATXN* record, u32 rmid);
XCS_API xcsRC atxAssociationResume(ATMPair pair, ATXN* record, u32 rmid);
XCS_API xcsRC atxAssociationRemoveAll(ATMPair pair, u32 rmid);
XCS_API xcsRC atxAssociationCheckIdle(ATMPair pair, ATXN* record, u32 tolerate);
XCS_API xcsRC atxAssociationCheckActive(ATMPair pair);

// ---------------------------------------------------------------------------
// The transaction actions (ktlatx): record arguments are handles.  The
// local-transaction log records, owner 768, are atxLOG_... (almrt.h).
// ATXR actions and progress bits.
inline constexpr u32 atxrOPERATION = 5, atxrROLLBACK = 6, atxrCOMMIT = 7, atxrPREPARE = 8;
inline constexpr u32 atxrLOGGED = 0x1, atxrLAST_LSN = 0x2, atxrAPPLIED = 0x4, atxrENDED = 0x8;
// The start record's reservation: room for the two closing records.
inline constexpr u32 atxSTART_RESERVE = 432;

XCS_API xcsRC atxOpen(ATMPair pair, const char* information, u32 rmid);
XCS_API xcsRC atxClose(ATMPair pair, const char* information, u32 rmid);
// The caller holds the table mutex.
XCS_API xcsRC atxStart(ATMPair pair, XTranid tranid, u32 rmid, u32 flags);
XCS_API xcsRC atxPerformStart(ATMPair pair, XTranid tranid, u32 rmid, u32 flags,
                              HSHMEMB* record);
XCS_API xcsRC atxHardenStart(ATMPair pair, HSHMEMB record);
XCS_API xcsRC atxEnd(ATMPair pair, HSHMEMB record, u32 rmid, u32 flags);
XCS_API xcsRC atxPrepare(ATMPair pair, HSHMEMB record, u32 rmid, u32 flags);
XCS_API xcsRC atxPerformPrepare(ATMPair pair, HSHMEMB record, u32 rmid, u32 flags);
XCS_API xcsRC atxCommit(ATMPair pair, HSHMEMB record, u32 rmid, u32 flags);
XCS_API xcsRC atxPerformCommit(ATMPair pair, HSHMEMB record, u32 rmid, u32 flags);
XCS_API xcsRC atxRollback(ATMPair pair, HSHMEMB record, u32 rmid, u32 flags, u32 checkIdle);
XCS_API xcsRC atxPerformRollback(ATMPair pair, HSHMEMB record, u32 rmid, u32 flags);
XCS_API xcsRC atxLogDuplicateSoftLog(ATMPair pair, HSHMEMB record, const LSN* newFirst,
                                     LSN* lsn);
// slots: the record's two soft-log slots (ATXN::SoftLog).
XCS_API xcsRC atxLockTranQHandles(ATMPair pair, HSHMEMB record, HSHMEMB* slots);
XCS_API xcsRC atxUnlockTranQHandles(ATMPair pair, HSHMEMB record, HSHMEMB* slots);
XCS_API xcsRC atxTryDeleteZombies(ATMPair pair, HSHMEMB record, HSHMEMB* slots);
XCS_API xcsRC atxMarkDeadTransaction(ATMPair pair, HSHMEMB record, HSHMEMB* slots);

// The restart passes (the facade's start-up calls them).
XCS_API xcsRC atmRecoveryIndoubtPass(KernelCallerContext* ctx);
XCS_API xcsRC atmRecoveryUndoPass(KernelCallerContext* ctx);
XCS_API xcsRC atmPerformRecovery(KernelCallerContext* ctx);

// ---------------------------------------------------------------------------
// Table checkpoints, log-head reduction (ktlatmk) and the replay of the
// local-transaction records at restart (ktlatmr).

// The table checkpoint record (owner 768): u32 version 1, u32 count (at
// most 91), then count ATTCheckpointEntry: atxLOG_TABLE_CHECKPOINT 773.

// Writes the table checkpoint records of a checkpoint whose begin record
// is at limit, leaving out units of work that started after it.  oldest
// (passed as the null LSN) becomes the first LSN of the oldest live unit
// of work, or, when there is none, HighLSN raised to the last record's.
XCS_API xcsRC atmCheckpoint(KernelCallerContext* ctx, LSN* oldest, LSN limit);
// Moves the log head past the oldest live unit of work when its first LSN
// is below target: a prepared one's soft log is copied forward, an active
// one is rolled back.  One unit of work per call.
XCS_API xcsRC atmReduceLogHead(KernelCallerContext* ctx, LSN target);
// Finishes the unit of work of a process that died holding its data mutex.
XCS_API xcsRC atmRecoverTransaction(KernelCallerContext* ctx, ATXN* record);

// Replay brackets: between atmReplayBegin and atmReplayComplete a unit of
// work that a replayed record ends stays in the table (a zombie) so that
// a table checkpoint record replayed after it does not bring it back.
XCS_API xcsRC atmReplayBegin();
// One record of owner 768 (header and body as read, with its LSN).
XCS_API xcsRC atmReplayLogRecord(KernelCallerContext* ctx, const void* record);
XCS_API xcsRC atmReplayComplete(KernelCallerContext* ctx);
