// The interface library's checking layer: connection descriptors and their
// process-wide table, the 60-slot binding table, the local connect options,
// the public structures as the layer checks, widens and copies them back,
// and the checking routines between the exported verbs (lib/vki) and the
// bindings (lib/zi).  lib/zst/README.md describes the table and its rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <cstring>

#include "vkapi.h"
#include "xcs.h"
#include "zcp.h"
#include "zsl.h"
#include "zut.h"

struct PCD;
struct CLIAS;

// C++ operations of the layer that the library's other units, its tests and
// the fast-path module call (the verbs and descriptor operations themselves
// are C entry points, XCS_API).
#define ZST_EXPORT __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// The binding table: 60 entry points in a fixed order, one instance per
// binding (IPCCFunctionArray: the agent binding; FastFunctionArray: the
// fast-path module).  A table counts as filled when slot 0 is set; it is
// filled once per process and never changes after.  Every slot returns a
// 32-bit result code; CompCode and Reason are its last two arguments.
// ---------------------------------------------------------------------------
struct LOS;  // the service-provider object selector (112 bytes)
struct ZED;  // the entity descriptor of the authority calls (56 bytes)

// A slot whose argument list comes with the XA calls that fill it
// (slots 17 to 29); callers cast it to the type declared beside them.
using zstSlot = xcsRC (*)(void);

// The slots, their order and argument lists: zstslots.def, one row a slot.
struct BindingFunctionTable {
#define ZST_SLOT(index, name, arguments) xcsRC(*name) arguments;
#define ZST_XA(index, name) zstSlot name;
#define ZST_EMPTY(index, name) zstSlot name;
#include "zstslots.def"
};
inline constexpr u32 zstBINDING_SLOTS = 60;
static_assert(sizeof(BindingFunctionTable) == zstBINDING_SLOTS * sizeof(void*));
static_assert(offsetof(BindingFunctionTable, VKCONN) == 4 * sizeof(void*));
static_assert(offsetof(BindingFunctionTable, BrowseUnlock) == 16 * sizeof(void*));
static_assert(offsetof(BindingFunctionTable, XAOpen) == 17 * sizeof(void*));
static_assert(offsetof(BindingFunctionTable, SPIDefine) == 30 * sizeof(void*));
static_assert(offsetof(BindingFunctionTable, Unused56) == 56 * sizeof(void*));
static_assert(offsetof(BindingFunctionTable, SPICancelWaiter) == 59 * sizeof(void*));
// Every row stands at its slot (a row moved or left out fails here).
#define ZST_SLOT(index, name, arguments) \
  static_assert(offsetof(BindingFunctionTable, name) == (index) * sizeof(void*));
#define ZST_XA(index, name) ZST_SLOT(index, name, ())
#define ZST_EMPTY(index, name) ZST_SLOT(index, name, ())
#include "zstslots.def"

XCS_DATA BindingFunctionTable FastFunctionArray;
XCS_DATA BindingFunctionTable IPCCFunctionArray;

inline bool zstTableFilled(const BindingFunctionTable& t) { return t.ConnectToAgent != nullptr; }

// The reasons of a slot as the verbs judge them: a stop code (the queue
// manager is ending) is answered as 2195; 2195, 2009 and 2162 break the
// connection.
inline bool zstIsStop(VKLONG reason) {
  return static_cast<xcsRC>(reason) == xecSTOP || static_cast<xcsRC>(reason) == xecSTOP_ALL;
}
inline bool zstBreaksConnection(VKLONG reason) {
  return reason == VKRC_UNEXPECTED_ERROR || reason == VKRC_CONNECTION_BROKEN ||
         reason == VKRC_Q_MGR_STOPPING;
}

// Whether length bytes at p can be accessed: no bytes always, a null or
// overlong area never.
inline bool zstUsable(const void* p, std::uint64_t length, u16 access) {
  if (length == 0) return true;
  if (p == nullptr || length > 0x7FFFFFFF) return false;
  return xcsCheckPointer(p, static_cast<i32>(length), access) == 0;
}

// ---------------------------------------------------------------------------
// Local connect options LCNO (128 bytes), and the library's template.
//
//    0 EyeCatcher "LCNO"  4 Version (1)  8 Options  12 AgentClass
//   16 ConnectResult (-1)  20 IdentityA (48)  68 IdentityB (48)
//  116 Word1  120 AlterWord  124 Word3
// ---------------------------------------------------------------------------
inline constexpr u32 zstLCNO_TRUSTED = 0x1;         // skip addressability checks
inline constexpr u32 zstLCNO_WHOLE_SEGMENTS = 0x2;  // convert only whole messages
inline constexpr u32 zstLCNO_KEEP_UOW = 0x40;       // disconnect leaves the unit of work
inline constexpr u32 zstLCNO_SYSTEM = 0x80;         // one of the system's own components
inline constexpr u32 zstLCNO_FASTPATH_FORCED = 0x40000;

struct LCNO {
  char EyeCatcher[4];
  i32 Version;
  u32 Options;
  i32 AgentClass;
  i32 ConnectResult;
  char IdentityA[48];
  char IdentityB[48];
  i32 Word1;
  i32 AlterWord;
  i32 Word3;
};
static_assert(sizeof(LCNO) == 128);
static_assert(offsetof(LCNO, ConnectResult) == 16);
static_assert(offsetof(LCNO, AlterWord) == 120);

XCS_DATA const LCNO zstLCNOTemplate;

// ---------------------------------------------------------------------------
// Connection descriptor PCD ("ZSTP"): private memory of the process, one
// per connected thread, used by that thread only.  Native sizes; pipes are
// "ZCP1" handles.  The application's handle is the descriptor's token
// (Hconn), never its address.
// ---------------------------------------------------------------------------

// State bits.
inline constexpr u32 zstPCD_BROKEN = 0x1;
inline constexpr u32 zstPCD_XA_OPEN = 0x2;
inline constexpr u32 zstPCD_CONTROLLER_PIPE = 0x4;
inline constexpr u32 zstPCD_AGENT_PIPE = 0x8;
inline constexpr u32 zstPCD_OWN_UOW_MODEL = 0x10;
inline constexpr u32 zstPCD_UOW_ACTIVE = 0x20;
inline constexpr u32 zstPCD_CONNECTION_PIPE = 0x40;
inline constexpr u32 zstPCD_AGENT_OBTAINED = 0x80;
inline constexpr u32 zstPCD_XA_DRIVEN = 0x100;
inline constexpr u32 zstPCD_CONNECTED = 0x200;
inline constexpr u32 zstPCD_ONE_PHASE = 0x400;
inline constexpr u32 zstPCD_GLOBAL_UOW = 0x1000;
inline constexpr u32 zstPCD_DESTRUCTOR = 0x2000;
inline constexpr u32 zstPCD_REUSABLE = 0x8000;
inline constexpr u32 zstPCD_FASTPATH_BITS = 0xFFF00000;

// Binding flags.
inline constexpr u32 zstBINDING_FASTPATH = 0x1;

struct PCD {
  char EyeCatcher[4];  // "ZSTP"
  VKHCONN Hconn;       // this descriptor's token
  HSUBPOOL Subpool;    // null until connect succeeds
  HSUBPOOL SecondSubpool;
  u32 OwnerThread;  // zutQueryThreadId of the creating thread
  i32 ControllerPid;
  char QMgrName[48];
  ZCP1 ControllerPipeHandle;
  ZCP2* ControllerPipe;
  VKHCONN AgentHconn;  // the queue manager side's token, -1 until connected
  u32 Word1;
  u32 Word2;
  ZCP1 AgentPipeHandle;
  ZCP2* AgentPipe;
  ZCP1 ConnectionPipeHandle;
  ZCP2* ConnectionPipe;
  i32 AgentPid;
  u32 State;
  u32 RmId;
  ConnIdentity Identity;  // user number ... program name, owner process and thread
  u32 ConversionInProgress;
  u32 ConvertRequested;
  i32 RequestedEncoding;
  i32 RequestedCCSID;
  i32 QMgrCCSID;
  void* OnePhaseCallback;
  HSHMEMB ConnectionBlock;
  u32 CallInProgress;
  IDHDL IdHandles[3];
  u32 BindingWord;
  void* ThreadAssociations;  // freed with the descriptor (component 30)
  i32 MaxMsgLength;
  i32 MaxSegmentLength;
  BindingFunctionTable* FunctionTable;  // null until connected
  u32 ConnectOptions;                   // the LCNO's options
  u32 BindingFlags;
  KernelCallerContext FastPathData;  // the fast-path module's kernel data
  u32 StartConnection;
  u32 OwnSubpool;  // 1: this connect started the subpool's common services
  char IdentityA[48];
  char IdentityB[48];
  i32 AlterWord;
  u32 AgentGeneration;
};

// ---------------------------------------------------------------------------
// The descriptor table and its anchor CLIASAnchor ("ZSTA").
//
// A token is (generation << 14) | index: never 0, never negative, so -1
// stays "none".  A slot's generation moves on at every insert, and each
// process starts its generations at its own offset, so a token from before
// VKDISC, from another process or made up does not name a live descriptor
// of this thread.  Slots are claimed and released with compare-exchange:
// the table needs no lock of its own (the local thread lock still orders
// connect, disconnect and thread clean-up), and a child created by fork
// can remove an inherited descriptor whatever lock a vanished parent
// thread held.
// ---------------------------------------------------------------------------
inline constexpr u32 zstTOKEN_INDEX_BITS = 14;
inline constexpr u32 zstTOKEN_INDEX_MASK = (1u << zstTOKEN_INDEX_BITS) - 1;
inline constexpr u32 zstTOKEN_GENERATION_MASK = (1u << (31 - zstTOKEN_INDEX_BITS)) - 1;
inline constexpr u32 zstPCD_SLOTS = 1u << zstTOKEN_INDEX_BITS;

struct zstPcdSlot {
  std::atomic<PCD*> Pcd;
  std::atomic<u32> Generation;
};

struct CLIAS {
  char EyeCatcher[4];  // "ZSTA"
  u32 Capacity;        // slots in Table, at most zstPCD_SLOTS
  zstPcdSlot* Table;
  std::atomic<u32> HighWater;  // slots below it may be in use
  std::atomic<u32> NextSlot;   // where the next insert starts to look
  u32 Reserved[4];             // zero
};

XCS_DATA CLIAS CLIASAnchor;

// Descriptor operations (C linkage, exported).  Results as the names say:
// insert 0 or 1 (no memory, no free slot, no thread block); delete 0 or 2
// (not in the table); verify 0 or 2; by thread always 0; by rmid 0 or -5.
XCS_API xcsRC zstInsertPCD2(const char* qmName, PCD** pcd, HSUBPOOL subpool, CLIAS* anchor,
                            void* unused);
XCS_API xcsRC zstInsertPCD(const char* qmName, PCD** pcd, HSUBPOOL subpool, void* unused);
XCS_API xcsRC zstDeletePCD(PCD* pcd, CLIAS* anchor);
XCS_API xcsRC zstDeletePCD2(PCD* pcd);
XCS_API xcsRC zstVerifyPCD2(VKHCONN hconn, CLIAS* anchor);
XCS_API xcsRC zstVerifyPCD(VKHCONN hconn);
XCS_API xcsRC zstGetPcdByTid(u32 tid, PCD** pcd, CLIAS* anchor);
XCS_API i32 zstGetPcdByRmid(u32 tid, u32 rmid, PCD** pcd, CLIAS* anchor);
XCS_API xcsRC zstInitCS(const char* qmDirectory, const char* prefix, HSUBPOOL* subpool,
                        CLIAS* anchor);

inline constexpr i32 zstPCD_NOT_FOUND = -5;

// The calling thread's current descriptor, when the anchor's table still
// holds it; null otherwise.  Never reads a descriptor the table does not
// hold.
ZST_EXPORT PCD* zstCurrentPCD(CLIAS* anchor);
// Whether the anchor's table holds the descriptor (addresses compared
// only; the descriptor is not read).
ZST_EXPORT bool zstTableHolds(CLIAS* anchor, const PCD* pcd);

// The VKCONN entry's fork check: when this process is a child created by
// fork after the library started common services in its parent, the
// inherited control block is detached (xcsClearCS) before connect goes on.
ZST_EXPORT void zstDetachInheritedCS();

// ---------------------------------------------------------------------------
// Public structures as the layer checks, widens and copies them back.
//
// A work copy is what the layer hands the binding: the caller's structure
// widened to the newest version with the later versions' defaults, or the
// caller's own when it already is the newest.  Only CallerLength bytes, the
// caller's version's, are ever copied back, with the caller's Version.
// Unless trusted, the caller's memory is checked with xcsCheckPointer for
// the length its version owns before anything is read.
// ---------------------------------------------------------------------------
template <typename T>
struct ZST_EXPORT zstWork {
  T Copy;
  T* InUse = nullptr;  // &Copy, or the caller's own
  T* Caller = nullptr;
  u32 CallerLength = 0;
  i32 CallerVersion = 0;
  bool copied() const { return InUse == &Copy; }
};

// Lengths each version owns (odd versions as the layer treats them: a
// GMO of another version is 72 bytes, a PMO of another version 128).
ZST_EXPORT u32 zstMDLength(i32 version);
ZST_EXPORT u32 zstGMOLength(i32 version);
ZST_EXPORT u32 zstPMOLength(i32 version);
ZST_EXPORT u32 zstODLength(i32 version);

// Widening.  0, or the reason of the refusal (CompCode 2 is the caller's).
ZST_EXPORT VKLONG zstWidenMD(VKMD* caller, bool trusted, zstWork<VKMD>* work);     // 2026
ZST_EXPORT VKLONG zstWidenGMO(VKGMO* caller, bool trusted, zstWork<VKGMO>* work);  // 2186
ZST_EXPORT VKLONG zstWidenPMO(VKPMO* caller, bool trusted, zstWork<VKPMO>* work);  // 2173, 2154
ZST_EXPORT VKLONG zstWidenOD(VKOD* caller, bool trusted, zstWork<VKOD>* work);     // 2044, 2154

// Copies a work copy back into the caller's structure: CallerLength bytes,
// the caller's Version kept; nothing when the caller's own was in use
// (except the Version, which the layer may have raised).
template <typename T>
void zstCopyBack(const zstWork<T>& work) {
  if (work.Caller == nullptr) return;
  if (work.copied()) memcpy(static_cast<void*>(work.Caller), &work.Copy, work.CallerLength);
  work.Caller->Version = work.CallerVersion;
}

// Connect options (given: a null pointer is the caller's to judge, and
// gives 2139 here).  2139 for an unreadable structure, a wrong eyecatcher or a version other than 1
// and 2; 2046 for options other than the standard or fast-path binding.
ZST_EXPORT VKLONG zstCheckCNO(const VKCNO* cno);
// Begin options: null means none (0).  2134 unless readable and writable
// for 12 bytes with "BO  " and version 1; 2046 for options other than 0.
ZST_EXPORT VKLONG zstCheckBO(VKBO* bo);

// The length of one put-message record for the fields selected, and of a
// set of records, in 64 bits.
ZST_EXPORT u32 zstPutMsgRecLength(VKLONG fields);
ZST_EXPORT std::uint64_t zstRecordsLength(VKLONG count, u32 recordLength);

// A descriptor extension at the start of put data.  zstMDEDecision says
// whether it is merged, left alone, or refused (2004 for data shorter than
// an extension or unreadable, 2248 for a malformed one); put-one takes no
// CCSID -2 and does not look at the extension's own CCSID.  qmgrCCSID is
// the connection's queue manager CCSID (for put-one the common services').
// A negative length is left alone, for the buffer check to refuse.
enum class zstMDE { Merge, Leave, Refuse };
ZST_EXPORT zstMDE zstMDEDecision(const VKMD* md, const void* buffer, VKLONG bufferLength,
                                 VKLONG qmgrCCSID, bool putOne, bool trusted, VKLONG* reason);
// Merges the extension into the work descriptor: a caller's own version-2
// descriptor is copied first and treated as 324 bytes from then on.
ZST_EXPORT void zstMergeMDE(zstWork<VKMD>* work, const VKMDE* mde);
// The extension a version-1 caller's get receives for a work descriptor:
// the descriptor's format, encoding and CCSID move into it, and the work
// descriptor then announces the extension ("VKHMDE  ", qmgrCCSID, native
// encoding).
ZST_EXPORT void zstMDEFromMD(VKMD* md, VKLONG qmgrCCSID, VKMDE* mde);

// ---------------------------------------------------------------------------
// The checking routines (C linkage, exported).
// ---------------------------------------------------------------------------
XCS_API void zstVKCONN(const char* qmName, VKHCONN* hconn, VKLONG* compCode, VKLONG* reason,
                       VKLONG flag);
XCS_API void zstVKCONNX(const char* qmName, VKCNO* cno, VKHCONN* hconn, VKLONG* compCode,
                        VKLONG* reason, VKLONG flag);
XCS_API void zstVKConnect(const char* qmName, LCNO* lcno, VKCNO* cno, VKHCONN* hconn,
                          VKLONG* compCode, VKLONG* reason);
XCS_API void zstVKDISC(VKHCONN* hconn, VKLONG* compCode, VKLONG* reason);
XCS_API void zstVKOPEN(VKHCONN hconn, VKOD* od, VKLONG options, VKHOBJ* hobj, VKLONG* compCode,
                       VKLONG* reason);
XCS_API void zstVKCLOSE(VKHCONN hconn, VKHOBJ* hobj, VKLONG options, VKLONG* compCode,
                        VKLONG* reason);
XCS_API void zstVKGET(VKHCONN hconn, VKHOBJ hobj, VKMD* md, VKGMO* gmo, VKLONG bufferLength,
                      void* buffer, VKLONG* dataLength, VKLONG* resultWord, VKLONG* compCode,
                      VKLONG* reason);
XCS_API void zstVKPUT(VKHCONN hconn, VKHOBJ hobj, VKMD* md, VKPMO* pmo, VKLONG bufferLength,
                      const void* buffer, VKLONG* compCode, VKLONG* reason);
XCS_API void zstVKPUT1(VKHCONN hconn, VKOD* od, VKMD* md, VKPMO* pmo, VKLONG bufferLength,
                       const void* buffer, VKLONG* compCode, VKLONG* reason);
XCS_API void zstVKINQ(VKHCONN hconn, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                      VKLONG intAttrCount, VKLONG* intAttrs, VKLONG charAttrLength,
                      VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason);
XCS_API void zstVKSET(VKHCONN hconn, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                      VKLONG intAttrCount, const VKLONG* intAttrs, VKLONG charAttrLength,
                      const VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason);
XCS_API void zstVKCMIT(VKHCONN hconn, VKLONG* compCode, VKLONG* reason);
XCS_API void zstVKBACK(VKHCONN hconn, VKLONG* compCode, VKLONG* reason);
XCS_API void zstVKBEGIN(VKHCONN hconn, VKBO* bo, VKLONG* compCode, VKLONG* reason);
// The unlock of a browsed message (a get with VKGMO_UNLOCK).
XCS_API void zstBrowseUnlock(PCD* pcd, VKHOBJ hobj, VKGMO* gmo, VKLONG* compCode,
                             VKLONG* reason);
// The caller's object descriptor and put-message options with their
// records: 0 when usable, else non-zero with CompCode 2 and the reason
// (2044, 2154, 2155, 2156; 2173, 2154, 2159, 2156).
XCS_API xcsRC zstCheckODAddressability(VKOD* od, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zstCheckPMOAddressability(VKPMO* pmo, VKLONG putOne, VKLONG* compCode,
                                        VKLONG* reason);
// Ends the connection of a thread that exits while connected (registered
// at connect; the first argument is not used).
XCS_API void zstVKThreadDestructor(u32 rmId, void* pcd);

// ---------------------------------------------------------------------------
// Connect's process-wide name caches, guarded by the local thread lock.
// ---------------------------------------------------------------------------
XCS_DATA char DefaultQMName[48];
XCS_DATA char DefaultQMNameStr[49];
XCS_DATA char LastQMNameStr[49];
XCS_DATA char szLastPrefix[4096];
XCS_DATA char szLastQMDirectory[49];
// -1 until VK_CONNECT_TYPE was read, then 1 for "STANDARD", else 0.
XCS_DATA i32 OverrideFastpath;

// ---------------------------------------------------------------------------
// Transaction models (ktlzstmd).
// ---------------------------------------------------------------------------
XCS_DATA i32 b1PHASEModel;
XCS_DATA i32 bTXPKModel;
XCS_DATA i32 bZERLNModel;
// The registration callback of an XA-opened or one-phase connection
// (PCD::OnePhaseCallback), called as ax_reg is: the connection's rmid, an
// area for a native XID (tms.h), flags 0.
struct tmsXAXid;
using zstRegistrationFn = int (*)(int rmid, tmsXAXid* xid, long flags);
// The monitor's notification of each new connection.
using zstModelCallback = xcsRC (*)(VKHCONN hconn);
XCS_DATA zstRegistrationFn zstCallBackFn;
XCS_DATA zstModelCallback zstTXPKCallBackFn;
// Before the first work under syncpoint: 0, or 2072.
XCS_API VKLONG zstSyncPointCheck(PCD* pcd);
// At begin: 0, or 2012 when the connection's model allows no begin.
XCS_API VKLONG zstSetVKModel(PCD* pcd);

// ---------------------------------------------------------------------------
// Conversion on get (ktlzstcv).
// ---------------------------------------------------------------------------
// Converts the data of a message just got to the target encoding and CCSID
// (lib/zst/README.md "Conversion on get").  Always returns 0.
XCS_API xcsRC vpiConvertData(VKHCONN hconn, VKLONG targetEncoding, VKLONG targetCCSID,
                             VKLONG getOptions, VKMD* md, void* buffer, VKLONG* dataLength,
                             VKLONG bufferLength, VKLONG* compCode, VKLONG* reason,
                             VKLONG* returnedLength);
// The data-conversion exit of a format: name is the format cut at its first
// blank.  0 with the entry point, 0x20007904 for a name that names no
// module, or the loader's code.
XCS_API xcsRC vqiLoadFunction(const char* name, VKMD* md, HSUBPOOL subpool, void** entry);
// Calls the exit inside a recovery point: 0, or 0x20007907 when it faulted.
XCS_API xcsRC vqiInvokeExit(void* entry, VKDXP* parms, VKMD* md, VKLONG inLength, void* in,
                            VKLONG outLength, void* out);

// Deletes a descriptor the table holds, with its thread destructor.
ZST_EXPORT void zstDropDescriptor(PCD* pcd);
// The binding's clear-up (slot ClearUpAgent) and the delete, under the
// local thread lock.
ZST_EXPORT void zstClearUpAndDelete(PCD* pcd);
// The same for a caller that holds the lock already.
ZST_EXPORT void zstClearUpAndDeleteLocked(PCD* pcd);

// Breaks the connection through slot 2 of its table (nothing without a
// table); the thread's destructor is unregistered first, so that the
// broken descriptor stays until the application disconnects.
ZST_EXPORT void zstBreakConnection(PCD* pcd);

// The front and the tail that every checked verb shares.  The front, in
// order, each step only while Reason is 0: CompCode and Reason zeroed and
// the signal state saved; the environment check (2012); the handle is the
// calling thread's connected descriptor of this process (2018); not broken
// (2009); for commit, backout and begin not XA-driven or one-phase (2012);
// no call of this connection in progress (2219), then this call is marked
// in progress.  The tail, when the object goes: a stop code in Reason
// becomes 2195; 2195, 2009 and 2162 break the connection through its
// table; the in-progress mark this call set is cleared; the signal state is
// restored.
class ZST_EXPORT zstVerbCall {
 public:
  // Syncpoint: commit and backout; Begin: begin, which also asks the
  // transaction model.
  enum class Kind { Plain, Syncpoint, Begin };
  zstVerbCall(VKHCONN hconn, VKLONG* compCode, VKLONG* reason, Kind kind = Kind::Plain);
  ~zstVerbCall();
  zstVerbCall(const zstVerbCall&) = delete;
  zstVerbCall& operator=(const zstVerbCall&) = delete;

  bool ok() const { return *reason_ == 0; }
  PCD* pcd() const { return pcd_; }
  void fail(VKLONG reason) {
    *compCode_ = VKCC_FAILED;
    *reason_ = reason;
  }
  // Outside participants were dissociated: a stopping queue manager then
  // has their branches marked for rollback before the break.
  void markDissociated() { dissociated_ = true; }

 private:
  VKLONG* compCode_;
  VKLONG* reason_;
  PCD* pcd_ = nullptr;
  int signalsSaved_ = 0;
  bool markedInProgress_ = false;
  bool dissociated_ = false;
};
