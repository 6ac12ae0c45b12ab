// Kernel verbs: connections of a caller to the queue manager's kernel.
#pragma once

#include <cstddef>

#include "xcs.h"
#include "lcs.h"
#include "zsl.h"

// Attaches the calling thread to the queue manager's kernel (for now: the
// transaction manager, when it runs).
XCS_API void kpiInitialise(KernelCallerContext* context, u32* compCode, u32* reason);
// Ends the kernel state of a connection (unit of work, open handles,
// transaction manager and data layer per-thread state).
XCS_API void kpiTerminate(KernelCallerContext* context, HQC* connection, u32* compCode,
                          u32* reason);

// out := 1 when the calling thread's current connection is subject to the
// runaway check (a limit on its uncommitted changes), else 0; returns 0.
XCS_API xcsRC kpiRunawayActive(KernelCallerContext* context, u32* subject);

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
  u32 DamageFlags;  // 0x1 damaged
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
// live-queue block's intent word.
XCS_API xcsRC kpiRecoverByMagic(KernelCallerContext* context, HSHMEMB entry);
// Withdraws a queue's name from the installed name service; option 0 or 1.
XCS_API xcsRC kpiDeletePublicQueue(KernelCallerContext* context, HSHMEMB entry, u32 option);
