// Kernel verbs: what other components call of the queue manager's kernel.
//
// The kernel's own blocks and rules are in kpiint.h; README.md in this
// folder has their lifecycles and locks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xcs.h"
#include "lcs.h"
#include "zsl.h"

struct KAB;
// The object descriptor, object records and response records of an open
// (vkapi.h): the entry layer's copies, in the interface's own layout.
struct VKOD;
struct VKOR;
struct VKRR;

// This process's address of the kernel anchor "KAB " (kpiint.h), null
// while no thread of the process is attached to the set "KernelSet".
XCS_DATA KAB* labpKernelAnchor;

// ---------------------------------------------------------------------------
// The queue manager's kernel: start, stop and end (in the execution
// controller), a thread's attachment (in every process), and a queue
// manager's data made and removed (by the create and delete commands).
// Each reports through CompCode and Reason (the verb return rule).
// ---------------------------------------------------------------------------

// Normalises the tuning values, creates KernelSet and its anchor, and
// starts the transaction manager and the data layer (restart): a failure
// undoes everything it made.  qmgrName is 48 characters, blank-padded.
XCS_API xcsRC kpiStartup(KernelCallerContext* context, const char* qmgrName,
                         const char* directory, u32* compCode, u32* reason);
// Wakes the waiting getters as the queue manager begins to end: stop type
// 0 (quiesce) only those that asked to fail when quiescing, 1 or 2 all.
XCS_API xcsRC kpiStop(KernelCallerContext* context, u32 stopType, u32* compCode, u32* reason);
// Ends the data layer and the transaction manager and destroys KernelSet;
// kpiRC_DAP_STILL_ACTIVE, and nothing ended, while the data layer refuses.
XCS_API xcsRC kpiShutdown(KernelCallerContext* context, u32 flag);
// Attaches the calling thread to the data layer, the transaction manager
// and KernelSet (each only while it exists).
XCS_API void kpiInitialise(KernelCallerContext* context, u32* compCode, u32* reason);
// Ends the thread's unit of work (unless the context keeps it), its
// connection when the handle is not null, and its attachments.
XCS_API void kpiTerminate(KernelCallerContext* context, HQC* connection, u32* compCode,
                          u32* reason);
// A new queue manager's objects and files: creator is the address of the
// creating user's 52-byte identity, handed to the data layer.  Names are 48
// characters, the description 64, all blank-padded.
XCS_API xcsRC kpiCreateQM(KernelCallerContext* context, const void* creator,
                          const char* qmgrName, const char* directory,
                          const char* description, u32 triggerInterval,
                          const char* deadLetterQueue, const char* defaultXmitQueue,
                          u32 maxHandles, u32 maxUncommitted, u32* compCode, u32* reason);
XCS_API xcsRC kpiRemoveQM(KernelCallerContext* context, const char* qmgrName,
                          const char* directory, u32* compCode, u32* reason);

// The execution controller's events and message: the queue manager's start
// and stop events (kind 4 started, 5 quiescing, 6 stopping; the first form
// when STRSTPEV is on, the second on a connection of the caller's), and one
// message put on behalf of the queue manager (names 48 and format 8
// characters, blank-padded).
XCS_API xcsRC kpiStartStopEvent(KernelCallerContext* context, u32 kind);
XCS_API xcsRC kpiStartStopEvent_internal(KernelCallerContext* context, HQC connection, u32 kind);
XCS_API xcsRC kpiPutQmgrMessage(KernelCallerContext* context, const char* queue,
                                const char* format, const void* data, u32 length,
                                u32 persistence, u32 priority);

// ---------------------------------------------------------------------------
// Opens and closes.
// ---------------------------------------------------------------------------

// Opens the object the descriptor names (its ObjectType the kernel's code:
// 1 queue, 2 process definition, 4 queue manager, 1024 namelist), or the
// distribution list of its RecsPresent object records, whose response
// records get each record's CompCode and Reason.  spiOptions are the
// connection's connect options as the caller holds them now.  The handle
// of the object (of a list's first opened member), the open result flags
// and the number of handles added are returned; the descriptor carries the
// resolved names and the destination counts back.
XCS_API xcsRC kpiVKOPEN(KernelCallerContext* context, HQC connection, u32 spiOptions, VKOD* od,
                        VKOR* records, VKRR* responses, u32 options, HQC* object,
                        u32* openFlags, u32* handleCount, u32* compCode, u32* reason);
// Closes an object handle (every member of a distribution list) with close
// options 0, 1 (delete the queue) or 2 (delete and purge); *object becomes
// the null handle unless the close failed, count is the number of handles
// it ended.
XCS_API xcsRC kpiVKCLOSE(KernelCallerContext* context, HQC connection, HQC* object,
                         u32 closeOptions, u32* count, u32* compCode, u32* reason);

// ---------------------------------------------------------------------------
// Inquiries by attribute selector (ktlkinq.cpp).  kpiVKINQ answers through
// an object handle opened for inquire; kpiSPIInq1 names the object by its
// selector, after the check of the authority to display it.  The counts
// are the entry layer's (selectors 0..256, integer count and character
// length not negative).  The arrays of a failed kpiVKINQ are as they were;
// kpiSPIInq1 writes straight into them.
// ---------------------------------------------------------------------------
struct LOS;
XCS_API xcsRC kpiVKINQ(KernelCallerContext* context, HQC connection, HQC object,
                       u32 selectorCount, const i32* selectors, u32 intCount, i32* intAttrs,
                       u32 charLength, char* charAttrs, u32* compCode, u32* reason);
XCS_API xcsRC kpiSPIInq1(KernelCallerContext* context, HQC connection, const LOS* selector,
                         u32 selectorCount, const i32* selectors, u32 intCount, i32* intAttrs,
                         u32 charLength, char* charAttrs, u32* compCode, u32* reason);

// Attributes set by selector (ktlkset.cpp), as a whole or not at all.
// kpiVKSET changes the queue of a handle opened for set (an alias itself),
// only the attributes open to applications; kpiSPISet1 the object its
// selector names, after the check of the authority to change it, every
// settable attribute, force 1 allowing changes that disturb open handles;
// its status array gets one reason a selector.  The counts are the entry
// layer's, as for the inquiries.
XCS_API xcsRC kpiVKSET(KernelCallerContext* context, HQC connection, HQC object,
                       u32 selectorCount, const i32* selectors, u32 intCount,
                       const i32* intAttrs, u32 charLength, const char* charAttrs,
                       u32* compCode, u32* reason);
XCS_API xcsRC kpiSPISet1(KernelCallerContext* context, HQC connection, const LOS* selector,
                         u32 force, u32 selectorCount, const i32* selectors, u32 intCount,
                         const i32* intAttrs, u32 charLength, const char* charAttrs,
                         i32* status, u32* compCode, u32* reason);

// Objects defined, deleted and cleared by the object's selector
// (ktlkdefn.cpp).  The define builds the new object's record from the
// attributes given and, for what they leave out, from the like object
// (48 characters, blank for none); with replace 1 an existing object of
// the same type takes the new definition, a local queue keeping its
// messages, open counts, creation time and statistics.  attrErrors gets
// one reason per selector.  The delete of a local queue that holds
// messages needs withMessages 1 (else 2055); a damaged object is deleted
// with CompCode 1, Reason 28736.  The purge clears a local queue that no
// handle has open.
XCS_API xcsRC kpiSPIDefine(KernelCallerContext* context, HQC connection, u32 replace,
                           const LOS* selector, const char* likeName, u32 selectorCount,
                           const i32* selectors, u32 intCount, const i32* intAttrs,
                           u32 charLength, char* charAttrs, i32* attrErrors,
                           u32* compCode, u32* reason);
XCS_API xcsRC kpiSPIDelete(KernelCallerContext* context, HQC connection, const LOS* selector,
                           u32 withMessages, u32* compCode, u32* reason);
XCS_API xcsRC kpiSPIPurge(KernelCallerContext* context, HQC connection, const LOS* selector,
                          u32* compCode, u32* reason);

// Service-provider object services (ktlkspio.cpp): rebuild and media
// image, the log extents still needed, an object's place in the file
// system, the authorisation cache refreshed, a local queue's statistics
// read and reset ("LPIP" block).
XCS_API xcsRC kpiSPIRebuildObject(KernelCallerContext* context, HQC connection,
                                  const LOS* selector, u32* compCode, u32* reason);
XCS_API xcsRC kpiSPIRecordImage(KernelCallerContext* context, HQC connection,
                                const LOS* selector, u32* compCode, u32* reason);
XCS_API xcsRC kpiSPIReportLogInfo(KernelCallerContext* context, HQC connection, char* extentName,
                                  u32 length, u32* value1, u32* value2, u32* value3,
                                  u32* compCode, u32* reason);
XCS_API xcsRC kpiSPIInqRealName(KernelCallerContext* context, HQC connection,
                                const LOS* selector, char* location, u32* locationLength,
                                char* name, u32* nameLength, char* kind, u32* kindLength,
                                u32* compCode, u32* reason);
XCS_API xcsRC kpiRefreshCache(KernelCallerContext* context, HQC connection, const LOS* selector,
                              u32 option, u32* compCode, u32* reason);
XCS_API xcsRC kpiSPIPerf1(KernelCallerContext* context, HQC connection, const LOS* selector,
                          void* statistics, u32* compCode, u32* reason);
// The reverse of the real-name look-up, which the catalogue does not
// provide: it always ends with CompCode 2.
XCS_API xcsRC kpiSPIInqVKName(KernelCallerContext* context, HQC connection, const char* location,
                              u32 locationLength, const char* fileName, u32 fileNameLength,
                              u32* value1, u32* value2, u32* compCode, u32* reason);

// The statistics block "LPIP" that kpiSPIPerf1 fills (24 bytes), the
// counts since the queue's last reset:
//    0 EyeCatcher "LPIP"   4 Version 1   8 Enqueued   12 Dequeued
//   16 HighDepth          20 Seconds since the reset
struct LPIP {
  char EyeCatcher[4];
  u32 Version;
  u32 Enqueued;
  u32 Dequeued;
  u32 HighDepth;
  u32 Seconds;
};
static_assert(sizeof(LPIP) == 24);
static_assert(offsetof(LPIP, Enqueued) == 8 && offsetof(LPIP, Seconds) == 20);

// Scratch pads (ktlkspad.cpp): made and removed by name, opened (object
// type 512 in the descriptor) and closed through a handle, their slots
// read and written.
XCS_API xcsRC kpiSPICreateScratchPad(KernelCallerContext* context, HQC connection,
                                     const char* name, u32 slotSize, u32 slots, u32* compCode,
                                     u32* reason);
XCS_API xcsRC kpiSPIDeleteScratchPad(KernelCallerContext* context, HQC connection,
                                     const char* name, u32* compCode, u32* reason);
XCS_API xcsRC kpiSPIOpenScratchPad(KernelCallerContext* context, HQC connection, VKOD* od,
                                   HQC* object, u32* compCode, u32* reason);
XCS_API xcsRC kpiSPICloseScratchPad(KernelCallerContext* context, HQC connection, HQC* object,
                                    u32* compCode, u32* reason);
XCS_API xcsRC kpiSPIQueryScratchPad(KernelCallerContext* context, HQC connection, HQC object,
                                    u32 options, u32 length, void* buffer, u32* compCode,
                                    u32* reason);
XCS_API xcsRC kpiSPIUpdateScratchPad(KernelCallerContext* context, HQC connection, HQC object,
                                     u32 options, u32 length, void* buffer, u32* compCode,
                                     u32* reason);

// Authorities of an object set and read for an entity (ktlkauth.cpp), as
// the authorisation service holds them; the read's result starts as
// 0x9f07ff, which a service that sets nothing leaves.
struct ZED;
XCS_API xcsRC kpiSetObjectAuthority(KernelCallerContext* context, HQC connection,
                                    const char* component, const ZED* entity, u32 entityType,
                                    const char* objectName, u32 objectType, u32 authority,
                                    u32* compCode, u32* reason);
XCS_API xcsRC kpiGetObjectAuthority(KernelCallerContext* context, HQC connection,
                                    const char* component, const ZED* entity, u32 entityType,
                                    const char* objectName, u32 objectType, u32 options,
                                    u32* authority, u32* compCode, u32* reason);

// ---------------------------------------------------------------------------
// Connections.
// ---------------------------------------------------------------------------

// Makes a kernel connection: identity is the user id (12, blank-padded)
// and the security id (40), as the caller took them from the peer's
// credentials; the application name 28 characters, the accounting token
// 32 bytes.  The handle and the connection's number are returned also
// with the warning 2267 (the workload exit could not be loaded).
XCS_API xcsRC kpiVKCONN(KernelCallerContext* context, const u8* identity, const char* applName,
                        const u8* accountingToken, u32 applProcessId, u32 applThreadId,
                        u32 unused, const char* qmgrName, u32 connectType, u32 connectOptions,
                        HQC* connection, u32* connectionNumber, u32* compCode, u32* reason);
// Ends a connection: its unit of work (commit when commit is not 0, unless
// the context keeps it; uowLeft says whether one was kept), every handle,
// its cluster and waiter resources and its block; *connection becomes
// the null handle.
XCS_API xcsRC kpiVKDISC(KernelCallerContext* context, HQC* connection, u32 commit, u32* uowLeft,
                        u32* compCode, u32* reason);
// Replaces parts of the identity a connection acts under (the options
// kpiADOPT_IDENTITY ... kpiADOPT_APPL_TYPE), or restores them all
// (kpiADOPT_RESTORE, with the connection's number).
inline constexpr u32 kpiADOPT_IDENTITY = 0x1;
inline constexpr u32 kpiADOPT_APPL_NAME = 0x2;
inline constexpr u32 kpiADOPT_ACCOUNTING_TOKEN = 0x4;
inline constexpr u32 kpiADOPT_APPL_TYPE = 0x8;
inline constexpr u32 kpiADOPT_RESTORE = 0x10;
XCS_API xcsRC kpiSPIAdoptUser(KernelCallerContext* context, HQC connection, u32 options,
                              const u8* identity, const char* applName, u32 applType,
                              const u8* accountingToken, u32 connectionNumber, u32* compCode,
                              u32* reason);
// out := 1 when the calling thread's current connection is subject to the
// runaway check (a limit on its uncommitted changes), else 0; returns 0.
XCS_API xcsRC kpiRunawayActive(KernelCallerContext* context, u32* subject);
// Removes leading and trailing white space in place; returns text.
XCS_API char* kpiStrip(char* text);

// KLQ's DamageFlags: the queue is damaged.
inline constexpr u32 kpiLIVEQ_DAMAGED = 0x1;

// The kernel's live-queue block "KLQ " inside every object entry (556
// bytes, shared memory): the queue's openers and waiting getters.  The
// catalogue reserves its place and has kpiInitLiveQ set it up whenever it
// builds or reloads an entry; the kernel verbs own every field.  Guarded by
// the entry's mutex.
//
//    0 EyeCatcher "KLQ "   4 OpenCount          8 ChangeNumber
//   12 QueueDeleted       16 InputShare        20 BrowseCount
//   24 DeletePending      28 QueueLoaded       32 WaiterListState
//   36 QueueEntryHandle   80 WaiterListA (48)  128 WaiterAnchorA (140)
//  268 WaiterListB       316 WaiterAnchorB    456 LastTriggerTime[2]
//  464 IntentState       468 IntentPathIndex  472 IntentHandle (HQC)
//  516 TargetOpenCount   520 TargetInputCount 524 TargetOutputCount
//  528 TargetBrowseCount 532 IntentOptions    536 ServiceTimerStart[2]
//  544 LiveSequence      548 BrowseWaiterCount 552 DamageFlags
struct KLQ {
  char EyeCatcher[4];
  u32 OpenCount;
  u32 ChangeNumber;
  u32 QueueDeleted;
  u32 InputShare;  // 0 not open for input, 1 shared, 2 exclusive
  u32 BrowseCount;
  u32 DeletePending;
  u32 QueueLoaded;
  u32 WaiterListState;  // 0 none, 1 lists created, 3 linked in the kernel's list
  HQC QueueEntryHandle;
  FNCLinkHeader WaiterListA;
  FNCLinkAnchor WaiterAnchorA;
  FNCLinkHeader WaiterListB;
  FNCLinkAnchor WaiterAnchorB;
  u32 LastTriggerTime[2];
  u32 IntentState;  // 0 none, 1 raising, 2 lowering, 3 setting, 4 unsetting, 99 recovering
  u32 IntentPathIndex;
  HQC IntentHandle;
  u32 TargetOpenCount;
  u32 TargetInputCount;
  u32 TargetOutputCount;
  u32 TargetBrowseCount;
  u32 IntentOptions;
  u32 ServiceTimerStart[2];  // milliseconds, high word first; all ones when stopped
  u32 LiveSequence;
  u32 BrowseWaiterCount;
  u32 DamageFlags;  // kpiLIVEQ_DAMAGED
};
static_assert(sizeof(KLQ) == 556);
static_assert(offsetof(KLQ, QueueEntryHandle) == 36);
static_assert(offsetof(KLQ, WaiterListB) == 268);
static_assert(offsetof(KLQ, IntentState) == 464);
static_assert(offsetof(KLQ, ServiceTimerStart) == 536);
static_assert(offsetof(KLQ, DamageFlags) == 552);

// Sets up the live-queue block of the object entry named by its handle.
XCS_API xcsRC kpiInitLiveQ(HSHMEMB entry);
// Wakes the getters waiting on the queue whose get would now find a
// message with these fields (reason: why the queue layer calls).
XCS_API xcsRC kpiTickle(KernelCallerContext* context, HSHMEMB entry, const u8* msgId,
                        const u8* correlId, const u8* groupId, u32 offset, u32 msgSeqNumber,
                        u32 reportClass, u32 reason, u32 allMsgsAvailable,
                        u32 allSegmentsAvailable);
// Ends the wait of every getter waiting on the queue, with an error.
XCS_API void kpiTickleOnDamage(KernelCallerContext* context, HSHMEMB entry);

// Completes an interrupted open-count change of an object entry from its
// live-queue block's intent record; the caller holds the entry's lock.  0,
// or xecSTOP_ALL (and a first-failure record) for a record it does not
// complete: a recovery that was itself interrupted, an unknown state, or a
// handle or path element that the record does not name soundly.  The
// intent state is 0 afterwards in every case.
XCS_API xcsRC kpiRecoverByMagic(KernelCallerContext* context, HSHMEMB entry);
// Withdraws a queue's name from the installed name service; option 0 or 1.
XCS_API xcsRC kpiDeletePublicQueue(KernelCallerContext* context, HSHMEMB entry, u32 option);

// ---------------------------------------------------------------------------
// Puts.
// ---------------------------------------------------------------------------

// The kernel put parameters (176 bytes): what the entry layer takes from
// the caller's put options for the put verbs, which read them and fill in
// the outputs.  Options may gain 0x40 (a new message identifier) in the
// put.  Context is the handle whose saved context pass identity (0x100) or
// pass all (0x200) takes, else the null handle.
//
//    0 StrucId   4 Version   8 Options  12 Timeout  16 Context (HQC)
//   60 KnownDestCount  64 UnknownDestCount  68 InvalidDestCount
//   72 ResolvedQName[48]  120 ResolvedQMgrName[48]  168 PutMsgRecFields
//  172 RecsPresent
struct KPMO {
  char StrucId[4];
  u32 Version;
  u32 Options;
  u32 Timeout;
  HQC Context;
  u32 KnownDestCount;
  u32 UnknownDestCount;
  u32 InvalidDestCount;
  char ResolvedQName[48];
  char ResolvedQMgrName[48];
  u32 PutMsgRecFields;
  u32 RecsPresent;
};
static_assert(sizeof(KPMO) == 176);
static_assert(offsetof(KPMO, KnownDestCount) == 60);
static_assert(offsetof(KPMO, ResolvedQName) == 72);
static_assert(offsetof(KPMO, RecsPresent) == 172);

// The kernel message header is the queue layer's 540 bytes (aqh.h): its
// prefix (0-159, the queue layer's own), "KQMH" at 160, version 1 at 164,
// the put time in milliseconds at 168 (high word) and 172, and a version-2
// message descriptor at 176.  With a transmission header the header is
// 968 bytes long.

// The kernel's default message descriptor (364 bytes, version 1) and the
// default programmable-command header (36 bytes): the messages the queue
// manager makes itself start from copies of them.
struct VKMD;
XCS_DATA const VKMD DefMsgDesc;
struct PcfHeader;  // vkapi.h
XCS_DATA const PcfHeader DefPCFHdr;

// Puts one message through an object handle.  header is the 540-byte
// kernel message header holding the caller's descriptor, which comes back
// with the identifiers, context, defaults and group fields the put set;
// the records are used only by a distribution list.  Returns 0 unless the
// connect options could not be recorded.
XCS_API xcsRC kpiVKPUT(KernelCallerContext* context, HQC connection, u32 connectOptions,
                       HQC object, u8* header, KPMO* putParms, u32 bufferLength,
                       const void* buffer, u32* compCode, u32* reason, void* putMsgRecords,
                       void* responseRecords);
// Opens the queue (or distribution list) the object descriptor names,
// puts one message and closes it again.  area1 (48 bytes) and word go in
// and come back, area2 (48) goes in only.  Returns 0.
XCS_API xcsRC kpiVKPUT1(KernelCallerContext* context, HQC connection, u32 connectOptions,
                        char* area1, const char* area2, u32* word, VKOD* od, u8* header,
                        KPMO* putParms, u32 bufferLength, const void* buffer, u32* compCode,
                        u32* reason, VKOR* records, void* putMsgRecords, VKRR* responses);

// ---------------------------------------------------------------------------
// Gets.
// ---------------------------------------------------------------------------
struct VKGMO;

// Gets (or browses) one message through an object handle, waiting for one
// when the get options ask: header is the 540-byte kernel message header
// holding the caller's descriptor (the got message's on return), gmo the
// caller's get options (its MatchOptions are not changed by the kernel,
// the other outputs are set).  dataLength is the message's full length;
// queueEmpty comes in as 1 and says whether the queue is empty after a
// successful get.  Returns 0.
XCS_API xcsRC kpiVKGET(KernelCallerContext* context, HQC connection, u32 connectOptions,
                       HQC object, u8* header, VKGMO* gmo, u32 bufferLength, void* buffer,
                       u32* dataLength, u32* queueEmpty, u32* compCode, u32* reason);
// Releases the message a browse with lock holds on the handle.
XCS_API void kpiBrowseUnlock(KernelCallerContext* context, HQC connection, HQC object,
                             u32* compCode, u32* reason);
// Ends the wait of the connection of that process and thread: 2195 for
// the caller's own; a connection of another process needs change
// authority (0x80000) on the queue manager, and the target must have
// allowed it (connect option 0x80000), else 2035.
XCS_API xcsRC kpiCancelWaiter(KernelCallerContext* context, HQC connection, u32 processId,
                              u32 threadId, u32* compCode, u32* reason);

// ---------------------------------------------------------------------------
// Units of work.  Each verb returns its internal code as well as CompCode
// and Reason.
// ---------------------------------------------------------------------------
struct XID;
struct XTranid;

// One syncpoint action (1 XA start, 2 XA end, 3 prepare, 4 commit, 5
// backout) on the caller's unit of work: the global one while the context
// has one in progress, else the local one of the data layer.  connection
// may be null (an XA call from a thread without a connection).
XCS_API xcsRC kpiSyncPoint(KernelCallerContext* context, const HQC* connection,
                           const XTranid* tranid, u32 rmid, u32 xaFlags, u32 action,
                           u32* compCode, u32* reason);
// Begins a global unit of work over the resource managers listed (count
// of them; none: all that are configured); the 140-byte XA identifier and
// the participants are returned.
XCS_API xcsRC kpiVKBEGIN(KernelCallerContext* context, HQC connection, u32 count,
                         const u32* rmids, XID* xid, u32* joinedCount, u32* joinedRmids,
                         u32* compCode, u32* reason);
XCS_API xcsRC kpiEnquireTransactions(KernelCallerContext* context, u32 kindMask, u32 length,
                                     u32 options, void* buffer, u32* count, u32* compCode,
                                     u32* reason);
// Resolves a unit of work the administrator names (action 4 commit, 5
// backout); needs set authority on the queue manager (below).
XCS_API xcsRC kpiResolveTransaction(KernelCallerContext* context, HQC connection,
                                    void* transaction, u32 action, u32* compCode, u32* reason);
XCS_API xcsRC kpiInquireResourceMgrs(KernelCallerContext* context, u32 length, void* buffer,
                                     u32* count, u32* needed, u32* compCode, u32* reason);
XCS_API xcsRC kpiInquireXATransactions(KernelCallerContext* context, u32 length, void* buffer,
                                       u32 options, i32* rmCount, u32* returned,
                                       u32* compCode, u32* reason);
// Delivers the outcome of the in-doubt global unit of work of that number
// (high word first) to one resource manager, and resolves every in-doubt
// global unit of work whose outcome is known.  Both, like the resolution
// above, change other connections' units of work: the caller's connection
// (the thread's current one) needs set authority (0x20) on the queue
// manager object; a caller without a connection must run as root or in
// group "vkm".  Refused: 2/2035.
XCS_API xcsRC kpiDeliverOutcome(KernelCallerContext* context, std::uint64_t tranNumber, u32 rmid,
                                u32* compCode, u32* reason);
XCS_API xcsRC kpiResolveXATransactions(KernelCallerContext* context, u32* compCode,
                                       u32* reason);
// The resource managers listed have failed: with abandon set the global
// unit of work is given up, else they leave it.
XCS_API xcsRC kpiXAParticipantFailure(KernelCallerContext* context, HQC connection,
                                      u32 abandon, u32 count, const u32* rmids, u32* compCode,
                                      u32* reason);
