// The data layer's per-thread state: the transaction anchor "ATAB" that a
// kernel caller's context leads to, and the way from the context to it.
//
// Every data-layer operation takes the caller's context (KernelCallerContext,
// zsl.h) first: the queue manager's subpool, then this process's address of
// the thread's ATAB and its handle.  Each layer keeps its per-thread words
// in its own part of the ATAB; only the parts that are built are laid out
// here, the queue layer's connection area and the transaction area are
// filled in by those layers.
//
// The ATAB is a block of the queue layer's set, but each thread's block is
// read only by the thread and its own process: the addresses it holds are
// that process's, so it takes native sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zsl.h"
#include "zut.h"

struct ADIF;

// The file-control table header: one table of open data files per context
// (adh.h).  No lock: one thread uses it at a time.
struct ADIFTable {
  u32 UseCounter;  // advanced on every successful lookup; slots take its value
  u32 Capacity;    // slots allocated: a multiple of 5, at most 100
  u32 InUse;       // the first InUse slots are in use, the rest free
  u32 Reserved;
  ADIF* Slots;     // private memory of this process
};

// The queue layer's connection area (its per-thread words): 37 words.
// The connected entry is the entry's handle, not its address.
//    0 State  4 UowState  8 LogRecordFlag  12 DestroyInProgress
//   16 LastLSN  24 EntryLSN  32 Transaction  68 LogSpace  112 Connected
struct ATABConnArea {
  u32 State;              // 1 while the queue layer is started for the thread
  u32 UowState;           // 0 outside a unit of work, 1 syncpoint, 2 if persistent
  u32 LogRecordFlag;      // 1 once the operation in hand wrote a queue log record
  u32 DestroyInProgress;  // 1 during a destroy, release or outcome walk
  u32 LastLSN[2];
  u32 EntryLSN[2];
  HSHMEMB Transaction;
  HQC LogSpace;
  HSHMEMB Connected;      // the entry whose queue set this process is connected to
};
static_assert(sizeof(ATABConnArea) == 148);
// The lock words: LockFlags says which kinds of lock the thread holds,
// QLockCount how many object-entry mutexes.  Only the owning thread writes
// them.  The catalogue lock is taken before any entry mutex; an entry mutex
// may be taken under the catalogue lock or the transaction data mutex,
// never under the transaction-table mutex (the entry lock reports any
// other order with a first-failure record and goes on).
inline constexpr u32 atabLOCK_ENTRY = 0x1;      // at least one object-entry mutex
inline constexpr u32 atabLOCK_CATALOGUE = 0x2;  // the catalogue lock's first mutex
inline constexpr u32 atabLOCK_TRAN_DATA = 0x4;  // the transaction layer's data mutex
inline constexpr u32 atabLOCK_TRAN_TABLE = 0x8; // its transaction-table mutex

// Media-rebuild flags.
inline constexpr u32 atabREBUILDING = 0x1;      // replaying to rebuild an object
inline constexpr u32 atabREBUILD_STARTED = 0x2; // its first record has been replayed

// The block's size as it is allocated from the queue layer's set: the
// fields below, the transaction layer's area of 752 bytes, and the
// file-system name of the object whose authority the kernel checks.
inline constexpr u32 atabSIZE = 1088;
inline constexpr u32 atabTRANSACTION_AREA = 752;
inline constexpr u32 atabOBJECT_FILE_LEN = 129;

struct ATAB {
  char EyeCatcher[4];  // "ATAB"
  u32 LockFlags;       // atabLOCK_* bits
  i32 QLockCount;      // object-entry mutexes held
  u32 MediaRebuildFlags;
  ATABConnArea ConnectionArea;  // the queue layer's
  // The log manager's words: 1 while the thread is attached (alm.h).  The
  // attachment itself holds addresses of this process and stays in its
  // private memory; the second word is always 0.
  u32 LogManagerStarted;
  u32 LogManagerReserved;
  ADIFTable FileTable;  // the data-file layer's, zeroed by adhInitialise
  // The transaction layer's area.
  u8 TransactionArea[atabTRANSACTION_AREA];
  // The file-system name (NUL-terminated, relative to the data directory;
  // a queue's directory) of the object whose authority the kernel is
  // checking, for the authorisation service to read during the check; its
  // first byte is NUL outside such a check.
  char CheckedObjectFile[atabOBJECT_FILE_LEN];
  u8 Reserved[7];
};
static_assert(offsetof(ATAB, ConnectionArea) == 16);
static_assert(offsetof(ATAB, LogManagerStarted) == 164);
static_assert(offsetof(ATAB, FileTable) % alignof(void*) == 0);
static_assert(offsetof(ATAB, TransactionArea) == 200);
static_assert(offsetof(ATAB, CheckedObjectFile) == 952);
static_assert(sizeof(ATAB) == atabSIZE);

inline ATAB* apiThreadAnchor(const KernelCallerContext* context) {
  return static_cast<ATAB*>(context->DataThreadBlock);
}

// The data layer's process area "APAB": the first bytes of the process
// anchor LPAB's data-layer part, one per process.  It holds this process's
// addresses, so no other process reads it; it is rebuilt (and the attach
// count changed) only under the catalogue mutex, which serialises the
// threads of a process and the processes of a queue manager alike.  A null
// BaseBlock means the area is not valid.
struct AOCBase;
struct AOCBucket;
struct APAB {
  char EyeCatcher[4];      // "APAB"
  HMTX CatalogueMutex;     // the "ObjectCatalogue" set's mutex: first of the catalogue lock
  HMTX TranSetMutex;       // the "TransactionSessionSegment" set's mutex
  AOCBucket* CurrentTable;   // bucket array of hash table 0
  AOCBucket* OriginalTable;  // bucket array of hash table 1
  AOCBase* BaseBlock;        // the catalogue set's base block; null: not attached
  u32 AttachCount;
  HMTX SecondMutex;        // the catalogue lock's second mutex
};

// The process anchor is a shared-memory block, aligned to 4 bytes only;
// the APAB holds this process's addresses, so it takes the first 8-byte
// boundary of the anchor's data-layer part.
static_assert(sizeof(APAB) + alignof(APAB) - 1 <= sizeof(LPAB::Others));

// This process's APAB: inside labpProcessAnchor, null without one.
inline APAB* apiProcessArea() {
  if (labpProcessAnchor == nullptr) return nullptr;
  const uintptr_t at = reinterpret_cast<uintptr_t>(labpProcessAnchor->Others);
  return reinterpret_cast<APAB*>((at + alignof(APAB) - 1) & ~(uintptr_t{alignof(APAB)} - 1));
}

// The address of a thread's ATAB in its shared-memory block: blocks are
// aligned to 4 bytes only and the ATAB holds addresses, so the block is
// allocated atabBLOCK_SIZE bytes long and the ATAB starts at its first
// 8-byte boundary.
inline constexpr u32 atabBLOCK_SIZE = atabSIZE + alignof(ATAB) - 1;
inline ATAB* apiAlignThreadAnchor(void* block) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(block);
  return reinterpret_cast<ATAB*>((at + alignof(ATAB) - 1) & ~(uintptr_t{alignof(ATAB)} - 1));
}

// ---------------------------------------------------------------------------
// The facade's calls that the transaction manager makes (ktlapi.cpp,
// ktlapilg.cpp).
// ---------------------------------------------------------------------------
struct XID;
struct XTranid;
// The next transaction number, two words high first.
XCS_API xcsRC apiAllocateTranNum(KernelCallerContext* context, u32* number);
// The number of the local transaction with that identity; arcE_XAER_NOTA
// when there is none.
XCS_API xcsRC apiTranNumFromXTranid(KernelCallerContext* context, const XTranid* tranid,
                                    u32* number);
// One log record of owner rmid and the type, with the body parts given: the
// identity is {2, 2, the XID} with an XID, else the session's null identity;
// option 0x1 forces it, 0x2 counts it toward a checkpoint.  An XID whose
// lengths lie outside 0..64 is refused (arcE_BAD_PARAMETER), nothing written.
XCS_API xcsRC apiWriteLogRecord(KernelCallerContext* context, u32 rmid, u32 type, const XID* xid,
                                u32 options, u32 partCount, const void* const* parts,
                                const u32* lengths);

// ---------------------------------------------------------------------------
// The facade: the one door of the kernel verbs into objects, queues,
// messages, browse cursors, scratchpads, object lists and units of work
// (ktlapio.cpp, ktlapiq.cpp, ktlapiu.cpp), and the attach, start, shutdown,
// creation and deletion of a queue manager's data (ktlapis.cpp).
//
// Every function takes the caller's context first.  An object is named by
// its QHandle, the 36-byte handle of its entry, passed by value.  Codes:
// 0 and the pass set (xecSTOP, xecSTOP_ALL, lrcE_STORAGE_NOT_AVAILABLE,
// lrcE_RESOURCE_PROBLEM, lrcE_UNEXPECTED_ERROR) pass unchanged, as do the
// codes each function expects; any other code is recorded and becomes
// lrcE_UNEXPECTED_ERROR.  A queue operation's lrcE_OBJECT_DAMAGED marks the
// object damaged first (not apiCloseQueue's, which is unexpected there).
//
// Locks left held: apiLockQHandle (option 0x1 the entry mutex, 0x2 the
// catalogue lock) and apiEnquireObject (lock mode 0x1, 0x2) on 0 and
// arcW_OBJECT_WOUNDED; apiRaiseZombieQueue's catalogue lock and
// apiCreateObject's entry mutex of the new object on success.  Every other
// call leaves LockFlags and QLockCount as it found them.
// ---------------------------------------------------------------------------
using QHandle = HSHMEMB;
struct AOLH;
struct XTranid;

inline constexpr u32 apiLOCK_ENTRY = 0x1;      // apiLockQHandle, apiUnlockQHandle options
inline constexpr u32 apiLOCK_CATALOGUE = 0x2;  // and apiEnquireObject lock-mode bits

// Objects.
XCS_API xcsRC apiEnquireObject(KernelCallerContext* context, const char* name, u32 objType,
                               void* attributes, QHandle* handle, u32 lockMode);
XCS_API xcsRC apiLockQHandle(KernelCallerContext* context, QHandle handle, u32 options);
XCS_API xcsRC apiUnlockQHandle(KernelCallerContext* context, QHandle handle, u32 options);
XCS_API xcsRC apiUpdateObject(KernelCallerContext* context, QHandle handle,
                              const void* attributes);
XCS_API xcsRC apiCreateObject(KernelCallerContext* context, const void* attributes, u32 objType,
                              const void* creator, QHandle* handle);
XCS_API xcsRC apiDeleteObject(KernelCallerContext* context, QHandle handle);
XCS_API xcsRC apiCheckObjectInUse(KernelCallerContext* context, QHandle handle, u32* inUse);
XCS_API xcsRC apiMarkDamagedObject(KernelCallerContext* context, const char* name, u32 objType);
XCS_API xcsRC apiEnquireRealName(KernelCallerContext* context, const char* name, u32 objType,
                                 char* location, u32* locationLength, char* fileName,
                                 u32* fileNameLength, char* kind, u32* kindLength);
// Kept for its callers; it cannot be used: it always answers xecSTOP_ALL.
XCS_API xcsRC apiEnquireVKName(KernelCallerContext* context, void* a1, void* a2, void* a3,
                               void* a4);

// Dynamic queues: a model's zombie raised under the model's entry mutex,
// then made a queue; deletion of either.
XCS_API xcsRC apiRaiseZombieQueue(KernelCallerContext* context, QHandle model,
                                  const char* dynamicName, QHandle* entry, char* newName);
XCS_API xcsRC apiCreateDynamicQueue(KernelCallerContext* context, QHandle model, QHandle entry,
                                    const void* creator);
XCS_API xcsRC apiDeleteDynamicQueue(KernelCallerContext* context, QHandle handle);
XCS_API xcsRC apiDeleteZombieQueue(KernelCallerContext* context, QHandle handle);

// Object name lists (aol.h).
XCS_API xcsRC apiCreateObjectList(KernelCallerContext* context, u32 objType, AOLH** list);
XCS_API xcsRC apiDeleteObjectList(KernelCallerContext* context, AOLH* list);
XCS_API xcsRC apiBuildObjectList(KernelCallerContext* context, AOLH* list, const char* name,
                                 i32* count);
XCS_API xcsRC apiBuildInitQObjectList(KernelCallerContext* context, AOLH* list,
                                      const char* initQName, i32* count);
XCS_API xcsRC apiEnquireObjectList(KernelCallerContext* context, AOLH* list, char* buffer,
                                   u32 maximum, u32* objType, i32* count, char** names);

// Queues, messages, browse cursors and scratchpads: one queue-layer
// operation each (aqm.h), the arguments after the handle unchanged.
// apiPutMessage and apiGetMessage call through the two pointer variables,
// which hold apiPutMessageFn and apiGetMessageFn and are never changed.
using apiPutMessageFnType = xcsRC (*)(KernelCallerContext*, QHandle, u32 options,
                                      const void* header, u32 headerLength, u32 parts,
                                      const void* const* addresses, const u32* lengths,
                                      u32 finalWord);
using apiGetMessageFnType = xcsRC (*)(KernelCallerContext*, QHandle, HQC cursor, uintptr_t w1,
                                      uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                                      uintptr_t w6, uintptr_t w7, uintptr_t w8, uintptr_t w9,
                                      uintptr_t w10);
XCS_DATA apiPutMessageFnType apiPutMessageAddr;
XCS_DATA apiGetMessageFnType apiGetMessageAddr;
XCS_API xcsRC apiPutMessageFn(KernelCallerContext* context, QHandle handle, u32 options,
                              const void* header, u32 headerLength, u32 parts,
                              const void* const* addresses, const u32* lengths, u32 finalWord);
XCS_API xcsRC apiGetMessageFn(KernelCallerContext* context, QHandle handle, HQC cursor,
                              uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4,
                              uintptr_t w5, uintptr_t w6, uintptr_t w7, uintptr_t w8,
                              uintptr_t w9, uintptr_t w10);
XCS_API xcsRC apiPutMessage(KernelCallerContext* context, QHandle handle, u32 options,
                            const void* header, u32 headerLength, u32 parts,
                            const void* const* addresses, const u32* lengths, u32 finalWord);
XCS_API xcsRC apiGetMessage(KernelCallerContext* context, QHandle handle, HQC cursor,
                            uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                            uintptr_t w6, uintptr_t w7, uintptr_t w8, uintptr_t w9,
                            uintptr_t w10);
XCS_API xcsRC apiLoadQueue(KernelCallerContext* context, QHandle handle);
XCS_API xcsRC apiUnloadQueue(KernelCallerContext* context, QHandle handle);
XCS_API xcsRC apiPurgeQueue(KernelCallerContext* context, QHandle handle);
XCS_API xcsRC apiBrowseCreate(KernelCallerContext* context, QHandle handle, HQC* cursor);
XCS_API xcsRC apiBrowseDelete(KernelCallerContext* context, QHandle handle, HQC cursor);
XCS_API xcsRC apiBrowseUnlock(KernelCallerContext* context, QHandle handle, HQC cursor);
XCS_API xcsRC apiQueryScratchPad(KernelCallerContext* context, QHandle handle, u32 options,
                                 u32* length, void* buffer);
XCS_API xcsRC apiUpdateScratchPad(KernelCallerContext* context, QHandle handle, u32 options,
                                  u32 length, const void* data);
XCS_API xcsRC apiLoadScratchPad(KernelCallerContext* context, QHandle handle);
XCS_API xcsRC apiUnloadScratchPad(KernelCallerContext* context, QHandle handle);
XCS_API xcsRC apiCloseQueue(KernelCallerContext* context, QHandle handle);

// Units of work: the local-transaction layer's operations (atm.h).
XCS_API xcsRC apiQueryActive(KernelCallerContext* context);
XCS_API xcsRC apiSyncPoint(KernelCallerContext* context, const XTranid* tranid, u32 rmid,
                           u32 flags, u32 action);
XCS_API xcsRC apiSyncPointCheck(KernelCallerContext* context);
XCS_API xcsRC apiQuerySyncFree(KernelCallerContext* context);
XCS_API xcsRC apiMarkForRollback(KernelCallerContext* context);
XCS_API xcsRC apiOpenRMI(KernelCallerContext* context, const char* information, u32 rmid,
                         u32 flags);
XCS_API xcsRC apiCloseRMI(KernelCallerContext* context, const char* information, u32 rmid,
                          u32 flags);
XCS_API xcsRC apiEnquireTransactions(KernelCallerContext* context, u32 stateMask, u32 length,
                                     u32 options, void* buffer, u32* count);
XCS_API xcsRC apiResolveTransaction(KernelCallerContext* context, void* request, u32 action);
XCS_API xcsRC apiRollbackAssociations(KernelCallerContext* context);

// A queue manager's data.  apiStartup, apiShutdown, apiConfigure and
// apiDeconfigure run in one thread of one process per queue manager;
// apiInitialise and apiTerminate (the calling thread only) anywhere, at
// once.  Shutdown modes: 0 controlled (refused with arcE_STILL_ACTIVE while
// a unit of work is active), 1 immediate.
XCS_API xcsRC apiInitialise(KernelCallerContext* context);
XCS_API xcsRC apiTerminate(KernelCallerContext* context);
XCS_API xcsRC apiStartup(KernelCallerContext* context, const char* qmgrName,
                         const char* location);
XCS_API xcsRC apiShutdown(KernelCallerContext* context, u32 mode);
XCS_API xcsRC apiConfigure(KernelCallerContext* context, const void* attributes,
                           const char* location, const void* creator);
XCS_API xcsRC apiDeconfigure(KernelCallerContext* context, const char* qmgrName,
                             const char* location);

// ---------------------------------------------------------------------------
// Log replay and media recovery (ktlapir.cpp).
// ---------------------------------------------------------------------------
// Replays one log record (header and body, its LSN in the header) of owner
// 256 to 1280 into the layer that owns it: the redo pass and the rebuild of
// an object from its media image hand each record over.  0 also when the
// record has nothing to do (its queue is gone, a record only a rebuild or
// only the redo pass replays); a damaged queue's record marks the queue
// damaged and answers 0.  Until the redo pass is complete, a record of a
// unit of work becomes its replay LSN and last LSN.
XCS_API xcsRC apiReplayLogRecord(KernelCallerContext* context, const void* logRecord);
// Media recovery: lrcE_S_MEDIA_REC_DISALLOWED on a circular log.  The
// handle is not used for types 0x10 (authority data) and 0x20 (catalogue);
// for a queue or scratchpad the caller holds its entry, as for the queue
// operations.
XCS_API xcsRC apiRebuildObject(KernelCallerContext* context, QHandle handle, u32 objType);
XCS_API xcsRC apiRecordMediaImage(KernelCallerContext* context, QHandle handle, u32 objType);
XCS_API xcsRC apiReportLogInfo(KernelCallerContext* context, char* text, u32 unused,
                               u32* firstMessage, u32* secondMessage, u32* length);
