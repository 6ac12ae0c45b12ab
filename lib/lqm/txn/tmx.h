// XA transaction manager: its shared set with the anchor TMAB, the table of
// resource-manager entries TRME, the thread anchor TMTA, the process's
// serialisation block TXSB, the global transaction blocks TXTB with their
// participant records TXPR, the transaction and in-doubt lists, the
// XAResourceManager stanza reader and the table's start-up, the wrappers of
// every XA call, and the transaction manager's log records.
//
// Units: ktltmxan (anchors, state, lists), ktltmxcf (configuration),
// ktltmsld (switch loading, tms.h), ktltmixa (XA calls), ktltmxlg (log
// records), ktltmxda (the queue manager's own branch), ktltmxrm (opening,
// closing and registering resource managers), ktltmxgu (global units of
// work and two-phase commit), ktltmxrc (in-doubt recovery, resolution and
// inquiry).
//
// Shared memory holds handles only: TMAB, the TRME table and the TXTB cells
// are in the set; every address a process needs (its TMAB and table, its
// thread mutex, its switch list and TXSB) is in tmxpProcess, private to the
// process.  Locks: the in-doubt mutex before the TM mutex; the process's
// thread mutex (in-process, recursive) around the PROCESS resource
// managers' calls and the TXSB's creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "almrt.h"
#include "atmxa.h"
#include "lcs.h"
#include "tms.h"
#include "xcs.h"
#include "xcsfault.h"
#include "xaxid.h"
#include "xtranid.h"
#include "zsl.h"
#include "zutini.h"

// ---------------------------------------------------------------------------
// Identities
// ---------------------------------------------------------------------------

// The identity of an XA branch: {2, 2, the XID}.
void tmiTranidOfXid(const XID& xid, XTranid* tranid);

// The transaction manager's own XIDs: format "VKM", gtrid = 8-byte unique
// tag + the queue manager's name, bqual = 00 00 00 01.
inline constexpr i32 tmxFORMAT_ID = 0x564B4D;
inline constexpr u32 tmxBQUAL_LENGTH = 4;

// The same XID: format, both lengths and their data bytes.
bool tmiSameXid(const XID& a, const XID& b);

// ---------------------------------------------------------------------------
// The resource-manager entry (824 bytes): in the set, handed to
// applications, and its bytes 4-807 logged.
//
//    0 "TRME"          4 Name[32]        36 rmid
//   40 SwitchFile[256] 296 XAOpenString[256] 552 XACloseString[256]
//  808 LoggedRmid     812 Flags          816 FailureTime (ms, high word first)
// ---------------------------------------------------------------------------
struct TRME {
  char EyeCatcher[4];
  char Name[32];
  u32 Rmid;
  char SwitchFile[256];
  char XAOpenString[256];
  char XACloseString[256];
  u32 LoggedRmid;
  u32 Flags;
  u32 FailureTime[2];
};
static_assert(sizeof(TRME) == 824);
static_assert(offsetof(TRME, Rmid) == 36 && offsetof(TRME, SwitchFile) == 40 &&
              offsetof(TRME, XAOpenString) == 296 && offsetof(TRME, XACloseString) == 552 &&
              offsetof(TRME, LoggedRmid) == 808 && offsetof(TRME, Flags) == 812 &&
              offsetof(TRME, FailureTime) == 816);
inline constexpr u32 trmeIMAGE_OFFSET = 4;
inline constexpr u32 trmeIMAGE_LENGTH = 804;

inline constexpr u32 trmeCONFIGURED = 0x01;
inline constexpr u32 trmeAVAILABLE = 0x02;
inline constexpr u32 trmeINACTIVE_IDLE = 0x04;  // inactive, nothing in doubt: not logged
inline constexpr u32 trmeRETRY_COMMIT = 0x08;   // in-doubt work waits for this resource manager
inline constexpr u32 trmeTHREAD = 0x10;         // ThreadOfControl THREAD
inline constexpr u32 trmeDYNAMIC = 0x20;        // the switch asks for ax_reg
inline constexpr u32 trmeLOAD_FAILED = 0x40;    // at FailureTime

inline constexpr u32 trmeNOT_LOGGED = 0x7FFFFFFF;
inline constexpr char tmxQM_RM_NAME[] = "Halvoren";
inline constexpr char tmxQM_SWITCH_NAME[] = "Halvoren_XA_RMI";

// ---------------------------------------------------------------------------
// The anchor block (644 bytes), the set's first block.
//
//    0 "TMAB"          4 TMMutex        48 State          52 EntryCount
//   56 Table          92 CellSize       96 IndoubtBlock  132 IndoubtMutex
//  176 Cells         212 Proforma      256 TranList      304 TranAnchor
//  444 IndoubtList   492 IndoubtAnchor 632 ConfiguredCount
//  636 StaticCount   640 HighestRmid
//
// States: 0 made; 1 a participants set is being replayed; 2 participants
// complete, no transaction state; 3 transaction state built.
//
//   0 --(first+last)--> 2        0 --(first)--> 1 --(neither)--> 1
//   1 --(last)--> 2 --(first prepared record, or tmxStartup2)--> 3
//   tmxStartup2: 0 -> 2 -> 3, 2 -> 3; 1 is refused (xecSTOP_ALL)
// ---------------------------------------------------------------------------
struct TMAB {
  char EyeCatcher[4];
  HMTX TMMutex;  // the transaction list, TXTB creation and destruction, TRME 0x40
  u32 State;
  u32 EntryCount;
  HSHMEMB Table;
  u32 CellSize;
  HSHMEMB IndoubtBlock;
  HMTX IndoubtMutex;  // the in-doubt list and the outcome work on its members
  HQCB Cells;
  HQC Proforma;
  FNCLinkHeader TranList;
  FNCLinkAnchor TranAnchor;
  FNCLinkHeader IndoubtList;
  FNCLinkAnchor IndoubtAnchor;
  u32 ConfiguredCount;
  u32 StaticCount;
  u32 HighestRmid;
};
static_assert(sizeof(TMAB) == 644);
static_assert(offsetof(TMAB, State) == 48 && offsetof(TMAB, Table) == 56 &&
              offsetof(TMAB, IndoubtMutex) == 132 && offsetof(TMAB, Proforma) == 212 &&
              offsetof(TMAB, TranList) == 256 && offsetof(TMAB, IndoubtAnchor) == 492 &&
              offsetof(TMAB, ConfiguredCount) == 632);

inline constexpr u32 tmabMADE = 0;
inline constexpr u32 tmabREPLAYING_PARTICIPANTS = 1;
inline constexpr u32 tmabPARTICIPANTS_DONE = 2;
inline constexpr u32 tmabREADY = 3;

// ---------------------------------------------------------------------------
// Global transactions: TXTB (540 bytes + 56 per participant), a quick cell.
//
//    0 "TXTB"         4 TranLink (92)   96 TranNumber[2]  104 IndoubtLink (92)
//  196 Self (HQC)   240 State          244 Flags          248 Xid (140)
//  388 Tranid (148) 536 ParticipantCount  540 Participants[]
//
// TXPR (56 bytes):
//    0 "TXPR"  4 Rmid  8 State  12 Flags  16 HeuristicCode  20 HistoryIndex
//   24 History[4] {i32 result, u32 call}
// ---------------------------------------------------------------------------
struct TXPRHistory {
  i32 Result;
  u32 Call;  // tmxCALL_*
};
struct TXPR {
  char EyeCatcher[4];
  u32 Rmid;
  u32 State;  // txprNOT_INVOLVED ...
  u32 Flags;  // txprRECOVERED
  i32 HeuristicCode;
  u32 HistoryIndex;  // 3 in a fresh record: the first call lands in slot 0
  TXPRHistory History[4];
};
static_assert(sizeof(TXPR) == 56);
static_assert(offsetof(TXPR, History) == 24);

inline constexpr u32 txprNOT_INVOLVED = 0;
inline constexpr u32 txprINVOLVED = 1;
inline constexpr u32 txprPREPARED = 2;
inline constexpr u32 txprCOMMITTED = 3;
inline constexpr u32 txprROLLED_BACK = 4;
inline constexpr u32 txprHEURISTIC = 5;
inline constexpr u32 txprRECOVERED = 0x1;  // listed by the last xa_recover

struct TXTB {
  char EyeCatcher[4];
  FNCLinkField TranLink;
  u32 TranNumber[2];
  FNCLinkField IndoubtLink;
  HQC Self;
  u32 State;  // txtbACTIVE ...
  u32 Flags;  // txtb*
  XID Xid;
  XTranid Tranid;
  u32 ParticipantCount;
  TXPR Participants[1];  // ParticipantCount of them, index = rmid
};
static_assert(offsetof(TXTB, TranLink) == 4 && offsetof(TXTB, TranNumber) == 96 &&
              offsetof(TXTB, IndoubtLink) == 104 && offsetof(TXTB, Self) == 196 &&
              offsetof(TXTB, State) == 240 && offsetof(TXTB, Xid) == 248 &&
              offsetof(TXTB, Tranid) == 388 && offsetof(TXTB, ParticipantCount) == 536 &&
              offsetof(TXTB, Participants) == 540);
inline constexpr u32 txtbFIXED_SIZE = offsetof(TXTB, Participants);
constexpr u32 txtbSize(u32 participants) {
  return txtbFIXED_SIZE + participants * static_cast<u32>(sizeof(TXPR));
}

inline constexpr u32 txtbACTIVE = 1;
inline constexpr u32 txtbPREPARED = 2;
inline constexpr u32 txtbROLLBACK = 3;
inline constexpr u32 txtbFORGOTTEN = 4;
inline constexpr u32 txtbOUTCOME_PENDING = 0x01;
inline constexpr u32 txtbONE_PHASE = 0x02;
inline constexpr u32 txtbMIXED = 0x04;
inline constexpr u32 txtbRM_ERROR = 0x08;

// The XA call-name table: call numbers of the history and the messages.
inline constexpr u32 tmxCALL_NONE = 0;
inline constexpr u32 tmxCALL_OPEN = 1;
inline constexpr u32 tmxCALL_CLOSE = 2;
inline constexpr u32 tmxCALL_START = 3;
inline constexpr u32 tmxCALL_END = 4;
inline constexpr u32 tmxCALL_ROLLBACK = 5;
inline constexpr u32 tmxCALL_PREPARE = 6;
inline constexpr u32 tmxCALL_COMMIT = 7;
inline constexpr u32 tmxCALL_RECOVER = 8;
inline constexpr u32 tmxCALL_FORGET = 9;
inline constexpr u32 tmxCALL_COMPLETE = 10;
inline constexpr u32 tmxCALL_AX_REG = 11;
inline constexpr u32 tmxCALL_AX_UNREG = 12;
const char* tmiCallName(u32 call);

// ---------------------------------------------------------------------------
// Private blocks of a process
// ---------------------------------------------------------------------------

// The thread anchor: one per kernel connection.
inline constexpr u32 tmtaSWITCH_LOADED = 0x001;
inline constexpr u32 tmtaOPEN = 0x002;
inline constexpr u32 tmtaREGISTERED = 0x004;
inline constexpr u32 tmtaDEFERRED_OPEN = 0x008;
inline constexpr u32 tmtaSYBASE = 0x080;
inline constexpr u32 tmtaZQT = 0x100;
inline constexpr u32 tmtaORACLE = 0x200;
// A slot's kind bits from its loaded switch's kind (tslKIND_*).
constexpr u32 tmtaKindFlags(u32 kind) {
  return (kind & tslKIND_SYBASE ? tmtaSYBASE : 0) | (kind & tslKIND_ZQT ? tmtaZQT : 0) |
         (kind & tslKIND_ORACLE ? tmtaORACLE : 0);
}
struct TMTASlot {
  u32 Rmid;
  xgtThreadMutex* Serialise;  // PROCESS resource managers in a process with a thread mutex
  tmsXASwitch* Switch;
  u32 Flags;  // tmta*
};
struct TMTA {
  char EyeCatcher[4];  // "TMTA"
  u32 Length;
  TXTB* Current;     // the connection's global unit of work, or null
  u32 SavedFlags;    // connection flags kept while the own branch is open
  u32 Cursor[2];     // tag of the last in-doubt transaction an inquiry returned
  u32 SlotCount;     // configured count + 1
  TMTASlot Slots[1];  // index = rmid
};
constexpr u32 tmtaSize(u32 slots) {
  return static_cast<u32>(offsetof(TMTA, Slots) + slots * sizeof(TMTASlot));
}

// The process's serialisation block: open counts of PROCESS resource
// managers over the process's threads (under the thread mutex).
struct TXSBSlot {
  u32 Rmid;
  i32 OpenCount;
};
struct TXSB {
  char EyeCatcher[4];  // "TXSB"
  u32 Length;
  u32 SlotCount;
  TXSBSlot Slots[1];
};
constexpr u32 txsbSize(u32 slots) {
  return static_cast<u32>(offsetof(TXSB, Slots) + slots * sizeof(TXSBSlot));
}

// What this process knows of the transaction manager (its part of the
// process anchor, private because it holds addresses).
struct TMProcessArea {
  TMAB* Anchor;                 // null while the process is not connected
  TRME* Table;                  // the set's TRME table as this process sees it
  xgtThreadMutex* ThreadMutex;  // the agent's resource-manager thread mutex, or null
  TSLE* Switches;               // loaded switch files
  TXSB* Serialise;              // made by the first thread that needs it
};
XCS_DATA TMProcessArea tmxpProcess;

// The connection's thread anchor (null without one).
inline TMTA* tmiThreadAnchor(const KernelCallerContext* connection) {
  return static_cast<TMTA*>(connection->TranMgrThreadAnchor);
}
// The TRME of an rmid, or null outside the table.
TRME* tmiEntry(u32 rmid);

// ---------------------------------------------------------------------------
// Anchors, state and lists (ktltmxan.cpp)
// ---------------------------------------------------------------------------

// Set sizes: TranMgrMemSetSize of the tuning values.
inline constexpr u32 tmxSET_UNIT = 65536;
inline constexpr u32 tmxSET_MAX = 1048576;
u32 tmiAdjustSetSize(i32 tuned);

XCS_API xcsRC tmxStartup1(void* startupContext);
XCS_API xcsRC tmxStartup2(KernelCallerContext* connection);
XCS_API xcsRC tmxShutdown(void);
XCS_API xcsRC tmxInitialise(KernelCallerContext* connection);
XCS_API xcsRC tmxTerminate(KernelCallerContext* connection);

XCS_API xcsRC tmiAllocateThreadAnchor(KernelCallerContext* connection);
XCS_API xcsRC tmiDeallocateThreadAnchor(KernelCallerContext* connection);
XCS_API xcsRC tmiAllocSerialisationBlk(void);
XCS_API xcsRC tmiInitTransactionState(void);
XCS_API xcsRC tmiCreateProformaXATB(void);
XCS_API xcsRC tmiInitTransactionLists(void);
XCS_API xcsRC tmiAllocateTransaction(TXTB** transaction);
// A block for an XA branch: allocated as above, its XID and identity set.
xcsRC tmiAllocateBranch(const XID& xid, TXTB** transaction);
XCS_API xcsRC tmiDeallocateTransaction(TXTB* transaction);
XCS_API xcsRC tmiIdentifyTransaction(HSUBPOOL subpool, TXTB* transaction);
XCS_API xcsRC tmiCreateTransaction(KernelCallerContext* connection, TXTB** transaction);
XCS_API xcsRC tmiRecreateTransaction(KernelCallerContext* connection, const XID* xid,
                             TXTB** transaction);
XCS_API xcsRC tmiDestroyTransaction(KernelCallerContext* connection, TXTB** transaction,
                            u32 writeForget);
XCS_API xcsRC tmiAddTransaction(TXTB* transaction);
XCS_API xcsRC tmiInsertTransaction(TXTB* transaction);
XCS_API xcsRC tmiRemoveTransaction(TXTB* transaction);
XCS_API xcsRC tmiAddToIndoubtList(TXTB* transaction);
XCS_API xcsRC tmiRemoveFromIndoubtList(TXTB* transaction);
inline constexpr u32 tmxKEY_XID = 1;
inline constexpr u32 tmxKEY_TRAN_NUMBER = 2;
XCS_API xcsRC tmiSearchTranList(const XID* xid, TXTB** transaction);
XCS_API xcsRC tmiSearchIndoubtList(u32 keyKind, const void* key, TXTB** transaction);
XCS_API xcsRC tmiLockTMMutex(void);
XCS_API xcsRC tmiUnlockTMMutex(void);
XCS_API xcsRC tmiLockIndoubtMutex(void);
XCS_API xcsRC tmiUnlockIndoubtMutex(void);
// The members of a list in order (walks; the caller holds its mutex).
TXTB* tmiFirstTransaction(bool indoubt);
TXTB* tmiNextTransaction(bool indoubt, const TXTB* after);

// Codes of other transaction-manager operations: the pass-through set
// stays, anything else is recorded and becomes lrcE_UNEXPECTED_ERROR.
xcsRC tmiPassThrough(xcsRC rc, fn21::Row function, u32 probe);
// A first-failure record of component 21 with one dump area, or several.
void tmiRecord(fn21::Row function, u32 probe, xcsRC major, XMSA inserts, const char* dumpName,
               const void* dump, u32 length);
struct TMDump {
  const char* Name;
  const void* Area;
  u32 Length;
};
void tmiRecordDumps(fn21::Row function, u32 probe, xcsRC major, XMSA inserts,
                    std::initializer_list<TMDump> dumps);
// The usual dumps: the connection's thread anchor and its current
// transaction (when it has one).
void tmiRecordState(KernelCallerContext* connection, fn21::Row function, u32 probe, xcsRC major,
                    XMSA inserts);
// An entry as it may be dumped: its open and close strings zeroed.
TRME tmiEntryForDump(const TRME* e);

// ---------------------------------------------------------------------------
// Configuration (ktltmxcf.cpp)
// ---------------------------------------------------------------------------

XCS_API u32 tmxXAResourceManagerCB(void* ctx, StanzaLine* first, StanzaLine* header,
                                   StanzaLine* last);
XCS_API xcsRC tmiProcessRMConfigList(void* startupContext);
// The records of tmxInquireResourceMgrs (36 bytes).
struct TMRMListRecord {
  char Name[32];
  u32 Rmid;
};
static_assert(sizeof(TMRMListRecord) == 36);
XCS_API xcsRC tmxInquireResourceMgrs(KernelCallerContext* connection, u32 bufferLength,
                                     void* buffer, u32* count, u32* needed);
XCS_API xcsRC tmxSetRMConfiguration(void** table, u32* length);
XCS_API xcsRC tmiInquireNewRMId(u32 loggedRmid, u32* rmid);
// Frees a parked stanza list that start-up did not take (a failed read).
XCS_API xcsRC tmiDiscardRMConfigList(void);
// The switch file of the resource manager called name as this process read
// qm.ini itself (the start-up's own stanzas, or in another process its own
// read of the queue manager's qm.ini, found by its subpool): the TRME
// table's copy lies in shared memory and is never loaded.  False, with a
// record, when this process's reading has no such resource manager; out
// has sizeof TRME::SwitchFile bytes.
bool tmiOwnSwitchFile(HSUBPOOL subpool, const char* name, char* out);

// ---------------------------------------------------------------------------
// XA calls (ktltmixa.cpp): each returns the XA code (xa_recover: the count
// or a negative code).
// ---------------------------------------------------------------------------

XCS_API int tmiXAOpen(KernelCallerContext* connection, char* info, u32 rmid, i32 flags);
XCS_API int tmiXAClose(KernelCallerContext* connection, char* info, u32 rmid, i32 flags);
XCS_API int tmiXAPrepare(KernelCallerContext* connection, XID* xid, u32 rmid, i32 flags);
XCS_API int tmiXACommit(KernelCallerContext* connection, XID* xid, u32 rmid, i32 flags);
XCS_API int tmiXARollback(KernelCallerContext* connection, XID* xid, u32 rmid, i32 flags);
XCS_API int tmiXAForget(KernelCallerContext* connection, XID* xid, u32 rmid, i32 flags);
XCS_API int tmiXARecover(KernelCallerContext* connection, XID* xids, i32 count, u32 rmid, i32 flags);

// A participant's history: the next of its four slots := {result, call}.
// Only while the connection has a current transaction.
void tmiRecordHistory(KernelCallerContext* connection, u32 rmid, int result, u32 call);

// The connection's RM slot of an rmid, or null outside its slots.
inline TMTASlot* tmiSlot(const KernelCallerContext* connection, u32 rmid) {
  TMTA* t = tmiThreadAnchor(connection);
  return t != nullptr && rmid < t->SlotCount ? &t->Slots[rmid] : nullptr;
}

// The TRME flags that threads change without a lock (available, commit
// retry wanted) are changed atomically; the clear answers whether this
// call cleared it (so one thread reports it).
inline void tmiSetEntryFlag(TRME* e, u32 flag) { __atomic_fetch_or(&e->Flags, flag, __ATOMIC_ACQ_REL); }
inline bool tmiClearEntryFlag(TRME* e, u32 flag) {
  return (__atomic_fetch_and(&e->Flags, ~flag, __ATOMIC_ACQ_REL) & flag) != 0;
}
inline bool tmiRaiseEntryFlag(TRME* e, u32 flag) {
  return (__atomic_fetch_or(&e->Flags, flag, __ATOMIC_ACQ_REL) & flag) == 0;
}

// ---------------------------------------------------------------------------
// The queue manager's own branch, rmid 0 (ktltmxda.cpp).
// ---------------------------------------------------------------------------

// The XA code of a data-layer result: 0 is XA_OK; a code of one of the
// kernel's XA families (atmxa.h) carries its XA value; any other code is
// XAER_RMERR.
constexpr int tmiXACodeOf(xcsRC rc) {
  int xa = 0;
  return atmxa::valueOf(rc, &xa) ? xa : tmsXAER_RMERR;
}
// The connection's flag word while the own branch is open: 0x40 hands
// the kernel's syncpoint verbs and disconnect to the transaction manager.
inline constexpr u32 tmxOWN_BRANCH_FLAGS = 0x1C0;
inline constexpr u32 tmxOPENING_FLAG = 0x20;  // for the duration of the data layer's open

XCS_API xcsRC tmiDAPXAOpen(KernelCallerContext* connection, char* info, u32 rmid, i32 flags);
XCS_API xcsRC tmiDAPXAClose(KernelCallerContext* connection, char* info, u32 rmid, i32 flags);
XCS_API xcsRC tmiDAPXAStart(KernelCallerContext* connection, XTranid* tranid, u32 rmid,
                            i32 flags);
XCS_API xcsRC tmiDAPXAEnd(KernelCallerContext* connection, XTranid* tranid, u32 rmid, i32 flags);
XCS_API int tmiDAPXAPrepare(KernelCallerContext* connection, XTranid* tranid, u32 rmid, i32 flags);
XCS_API int tmiDAPXACommit(KernelCallerContext* connection, XTranid* tranid, u32 rmid, i32 flags);
XCS_API int tmiDAPXARollback(KernelCallerContext* connection, XTranid* tranid, u32 rmid,
                             i32 flags);
XCS_API int tmiDAPXAForget(KernelCallerContext* connection, XTranid* tranid, u32 rmid, i32 flags);
XCS_API int tmiDAPXARecover(KernelCallerContext* connection, XID* xids, i32 count, u32 rmid,
                            i32 flags);

// ---------------------------------------------------------------------------
// Resource managers: open, close, availability, registration (ktltmxrm.cpp)
// ---------------------------------------------------------------------------

inline constexpr u32 tmxOPEN_DEFERRED = 0x1;  // open flags: record the open without xa_open
inline constexpr std::uint64_t tmxLOAD_HOLD_OFF_MS = 900000;

XCS_API xcsRC tmiOpenResourceMgr(KernelCallerContext* connection, u32 rmid, u32 openFlags);
XCS_API xcsRC tmiCloseResourceMgr(KernelCallerContext* connection, u32 rmid, u32 unload);
XCS_API xcsRC tmiOpenAllResourceMgrs(KernelCallerContext* connection, u32 openFlags);
XCS_API xcsRC tmiCloseAllResourceMgrs(KernelCallerContext* connection, u32 unload);
XCS_API xcsRC tmiPerformSharedOpen(KernelCallerContext* connection, u32 rmid, i32* xaResult,
                                   u32 openFlags);
XCS_API xcsRC tmiPerformSharedClose(KernelCallerContext* connection, u32 rmid, i32* xaResult);
XCS_API xcsRC tmiProcessUnavailableRM(KernelCallerContext* connection, u32 rmid, u32 call);
XCS_API xcsRC tmiProcessAvailableRM(KernelCallerContext* connection, u32 rmid);
XCS_API xcsRC tmiCheckElapsedTime(KernelCallerContext* connection, u32 rmid);
XCS_API xcsRC tmiProcessLoadError(KernelCallerContext* connection, u32 rmid);
XCS_API xcsRC tmxRegisterRM(KernelCallerContext* connection, u32 rmid, u32 axFlags, XID* xid,
                            u32 openFlags);
XCS_API xcsRC tmxUnregisterRM(KernelCallerContext* connection, u32 rmid, u32 axFlags);
#if VKM_FAULT_INJECTION
// Test builds: the clock of the switch-load hold-off (null: xcsQueryTime).
XCS_API void tmiSetHoldOffClock(xcsRC (*clock)(xcsTIMEVALUE* now));
#endif

// ---------------------------------------------------------------------------
// Global units of work and two-phase commit (ktltmxgu.cpp)
// ---------------------------------------------------------------------------

inline constexpr i32 tmxACTION_COMMIT = 4;
inline constexpr i32 tmxACTION_BACKOUT = 5;

XCS_API xcsRC tmxBeginTransaction(KernelCallerContext* connection, u32 count, const u32* rmids,
                                  XID* xid, u32* joinedCount, u32* joinedRmids, u32 openFlags);
XCS_API xcsRC tmxRemoveParticipants(KernelCallerContext* connection, u32 count, const u32* rmids);
XCS_API xcsRC tmxSyncPoint(KernelCallerContext* connection, i32 action);
XCS_API xcsRC tmxAbandonTransaction(KernelCallerContext* connection);
XCS_API xcsRC tmiBeginInitialise(KernelCallerContext* connection, u32 count, const u32* rmids,
                                 u32 openFlags);
XCS_API xcsRC tmiCommitTransaction(KernelCallerContext* connection);
XCS_API xcsRC tmiPerformPrepare(KernelCallerContext* connection);
XCS_API xcsRC tmiPerformCommit(KernelCallerContext* connection);
XCS_API xcsRC tmiRollbackTransaction(KernelCallerContext* connection);
XCS_API xcsRC tmiForgetOutcome(KernelCallerContext* connection, u32 rmid);
XCS_API xcsRC tmiProcessMixedOutcome(KernelCallerContext* connection, u32 mixed);

// The XID of a transaction as message text: its first 12 + gtrid + bqual
// bytes in upper-case hexadecimal ("" without a transaction).
inline constexpr u32 tmxXID_TEXT_SIZE = 281;
void tmiXidText(const TXTB* transaction, char (&text)[tmxXID_TEXT_SIZE]);
// Message KTL7605 and its first-failure record: an XA result that the
// caller cannot judge.
void tmiUnexpectedResult(KernelCallerContext* connection, int xaResult, u32 rmid, u32 call,
                         fn21::Row function, u32 probe);

// ---------------------------------------------------------------------------
// In-doubt recovery, resolution and inquiry (ktltmxrc.cpp)
// ---------------------------------------------------------------------------

// One entry of tmxInquireXATransactions: 156 bytes, then {rmid, state code}
// per participant.
//    0 "LXTR"  4 TranNumber[2]  12 Xid (140)  152 Flags (8: waits for the administrator)
struct LXTR {
  char EyeCatcher[4];
  u32 TranNumber[2];
  XID Xid;
  u32 Flags;
};
static_assert(sizeof(LXTR) == 156);
static_assert(offsetof(LXTR, Xid) == 12 && offsetof(LXTR, Flags) == 152);
inline constexpr u32 lxtrSize(u32 entries) { return 156 + 8 * entries; }
inline constexpr u32 tmxINQUIRE_FROM_START = 0x1;
inline constexpr u32 tmxRECOVER_BATCH = 5;

XCS_API xcsRC tmxResolveXATransactions(KernelCallerContext* connection);
XCS_API xcsRC tmxDeliverOutcome(KernelCallerContext* connection, u32 tranHigh, u32 tranLow,
                                u32 rmid);
XCS_API xcsRC tmxInquireXATransactions(KernelCallerContext* connection, u32 bufferLength,
                                       void* buffer, u32 options, i32* entryCount,
                                       u32* returned);
XCS_API xcsRC tmiResolveIndoubtList(KernelCallerContext* connection);
XCS_API xcsRC tmiRecoverResourceMgr(KernelCallerContext* connection, u32 rmid);
XCS_API xcsRC tmiRecoverAllResourceMgrs(KernelCallerContext* connection, u32 openFlags);
XCS_API xcsRC tmiRetryCommits(KernelCallerContext* connection);
XCS_API xcsRC tmiProcessInactiveRMs(KernelCallerContext* connection);
XCS_API xcsRC tmiAssumeNotIndoubt(u32 rmid);
XCS_API xcsRC tmiPresumeComplete(u32 rmid);
XCS_API xcsRC tmiProcessRecoveredXID(KernelCallerContext* connection, u32 rmid, const XID* xid);
XCS_API xcsRC tmiRecoveryRollback(KernelCallerContext* connection, u32 rmid, const XID* xid);
XCS_API xcsRC tmiCheckForIndoubts(KernelCallerContext* connection, u32 rmid, i32* count);

// ---------------------------------------------------------------------------
// Log records (ktltmxlg.cpp), owner 1536.
// ---------------------------------------------------------------------------

// tmxLOG_PARTICIPANTS 1537, tmxLOG_PREPARED 1538, tmxLOG_FORGET 1539
// (almrt.h).
inline constexpr u32 tmxLOG_OWNER = almOWNER_XA;
inline constexpr u32 tmxPARTICIPANTS_PER_RECORD = 7;

// Participants body: "TLPH", version 1, flags (0x1 first, 0x2 last), count
// n (0..7), then n images of TRME bytes 4-807.
//    0 "TLPH"  4 Version  8 Flags  12 Count  16 Images[804 x n]
struct TLPH {
  char EyeCatcher[4];
  u32 Version;
  u32 Flags;
  u32 Count;
};
static_assert(sizeof(TLPH) == 16);
inline constexpr u32 tlphFIRST = 0x1;
inline constexpr u32 tlphLAST = 0x2;

// Prepared body: "TLPR", version 1, flags (0x1 at prepare time), count n,
// then n {rmid, state}.
//    0 "TLPR"  4 Version  8 Flags  12 Count  16 Entries[8 x n]
struct TLPR {
  char EyeCatcher[4];
  u32 Version;
  u32 Flags;
  u32 Count;
};
static_assert(sizeof(TLPR) == 16);
struct TLPREntry {
  u32 Rmid;
  u32 State;
};
static_assert(sizeof(TLPREntry) == 8);
inline constexpr u32 tlprAT_PREPARE = 0x1;

// Forget body: "TLFG", version 1, 0 (12 bytes).
struct TLFG {
  char EyeCatcher[4];
  u32 Version;
  u32 Zero;
};
static_assert(sizeof(TLFG) == 12);

XCS_API xcsRC tmxCheckpoint(KernelCallerContext* connection, u32 configuring);
XCS_API xcsRC tmxReplayLogRecord(KernelCallerContext* connection, u32 owner, u32 type,
                                 const XID* xid, const void* body, u32 length);
XCS_API xcsRC tmiLogParticipants(KernelCallerContext* connection);
XCS_API xcsRC tmiLogNoParticipants(KernelCallerContext* connection);
XCS_API xcsRC tmiLogPrepared(KernelCallerContext* connection, TXTB* transaction, u32 force);
XCS_API xcsRC tmiLogAllIndoubts(KernelCallerContext* connection);
XCS_API xcsRC tmiLogForget(KernelCallerContext* connection, TXTB* transaction);
XCS_API xcsRC tmiReplayParticipants(const void* body, u32 length);
XCS_API xcsRC tmiReplayPrepared(KernelCallerContext* connection, const XID* xid, const void* body,
                        u32 length);
XCS_API xcsRC tmiReplayForget(KernelCallerContext* connection, const XID* xid, const void* body,
                      u32 length);
