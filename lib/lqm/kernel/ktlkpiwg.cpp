// Kernel verbs: waiting getters and their wake-up.
//
// A getter that finds no message and asked to wait parks its connection's
// KWTR on one of the queue's two waiter lists (the selective list when it
// matches on anything, else the plain list) and sleeps on the
// connection's event, in slices, with the queue's entry lock and its
// atomic operation released.  A putter outside syncpoint may hand a small
// message straight to the newest suitable waiter through one of the eight
// transfer buffers (kqiTickleEarly); otherwise the queue layer's wake-up
// after the message is stored (kpiTickle) posts the matching waiters, and
// they get again.  Every walk of a list starts by completing a change a
// dead process left half done, and is bounded.
//
// A waiter whose process has gone (killed while it waited, not yet reaped)
// is handed nothing and woken for nothing: the message is stored for the
// getters that are still there.  A hand-off is committed by one store, the
// buffer's in-use word taking the token the waiter was given; a waiter
// that finds its token there owns the buffer even when the putter died
// before it posted, and a buffer handed to a process that has gone is
// free again.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "atm.h"
#include "kpiint.h"
#include "vkapi.h"

namespace {

constexpr xcsRC err(u32 reason) { return 0x20800000u | reason; }
constexpr xcsRC kWaiting = 0x208007F1;   // 2033
constexpr xcsRC kCancelled = 0x00807313;
constexpr u32 kMaxSteps = 100000;
constexpr u32 kGenerationShift = 22;  // above the waiter's process id in a token
constexpr u32 kMatchAll = 0x1f;

bool processAlive(u32 pid) { return pid == 0 || xcsIsProcessAlive(static_cast<i32>(pid)) != 0; }
bool waiterAlive(const KWTR* w) { return processAlive(w->ProcessId); }

// Whether the buffer the waiter's token names is the waiter's: a putter
// committed the hand-off (perhaps without living to post it).  The putter
// writes the index and the token before its commit.
bool handOffCommitted(KWTR* w, u16 function) {
  KAB* a = labpKernelAnchor;
  const u32 token = __atomic_load_n(&w->HandOff, __ATOMIC_ACQUIRE);
  if (a == nullptr || token == 0) return false;
  const u32 i = __atomic_load_n(&w->TransferIndex, __ATOMIC_ACQUIRE) % kqiTRANSFER_BUFFERS;
  xcsGuard<kqiMutexLock> m(&a->TransferBufferMutexes[i], function, 13, 14);
  return m.rc() == 0 && a->TransferBufferInUse[i] == token;
}

std::uint64_t nowMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}

LQH* entryOf(HSHMEMB q) { return zslBlock<LQH>(q); }
u32 depthOf(const LQH* e) { return aocAttrWord(e->Attributes, kqiQA_CURDEPTH); }

// The two lists of a queue, selective first.
struct List {
  FNCLinkHeader* Header;
  FNCLinkAnchor* Anchor;
};

// Walks a list from its head (or tail) calling visit(link, waiter) until
// it answers false.
template <class Visit>
void walk(List l, bool fromTail, Visit&& visit) {
  lcsFNCLinkRecover(l.Anchor);
  FNCLink link{};
  u32 atEnd = 0, steps = 0;
  const u32 first = fromTail ? lcsFIND_LAST : lcsFIND_FIRST;
  const u32 next = fromTail ? lcsFIND_PREV : lcsFIND_NEXT;
  for (lcsFNCLinkFind(l.Header, first, &atEnd, &link); atEnd == 0 && steps < kMaxSteps;
       lcsFNCLinkFind(l.Header, next, &atEnd, &link), ++steps) {
    KWTR* w = zslCell<KWTR>(link);
    if (w == nullptr || memcmp(w->EyeCatcher, "KWTR", 4) != 0) break;
    if (!visit(link, w)) break;
  }
}

// The queue's service-interval timer after a get or a hand-off.
void serviceTimer(LQH* e, u32 depth) {
  if (aocAttrWord(e->Attributes, kqiQA_QSVCIEV) == 0) return;
  if (depth == 0) {
    e->LiveQ.ServiceTimerStart[0] = e->LiveQ.ServiceTimerStart[1] = 0xffffffffu;
  } else {
    const std::uint64_t t = nowMillis();
    e->LiveQ.ServiceTimerStart[0] = static_cast<u32>(t >> 32);
    e->LiveQ.ServiceTimerStart[1] = static_cast<u32>(t);
  }
}

// Whether a selective waiter's match options all hold for a message.
bool matches(const KWTR* w, const u8* msgId, const u8* correlId, const u8* groupId, u32 offset,
             u32 seq, u32 kind) {
  const u32 m = w->MatchOptions;
  if ((m & 0x1) != 0 && memcmp(w->MsgId, msgId, 24) != 0) return false;
  if ((m & 0x2) != 0 && memcmp(w->CorrelId, correlId, 24) != 0) return false;
  if ((m & 0x4) != 0 && (memcmp(w->GroupId, groupId, 24) != 0 || w->ReportKind != kind))
    return false;
  if ((m & 0x10) != 0 && w->Offset != offset) return false;
  if ((m & 0x8) != 0 && w->MsgSeqNumber != seq) return false;
  return true;
}

void takeOff(LQH* e, KWTR* w) {
  KLQ& q = e->LiveQ;
  for (List l : {List{&q.WaiterListA, &q.WaiterAnchorA}, List{&q.WaiterListB, &q.WaiterAnchorB}}) {
    bool found = false;
    FNCLink mine{};
    walk(l, false, [&](const FNCLink& link, KWTR* x) {
      if (x != w) return true;
      found = true;
      mine = link;
      return false;
    });
    if (found) {
      lcsFNCLinkRemove(l.Anchor, l.Header, &mine, lcsANCHOR_TAKE_OUT);
      lcsFNCLinkComplete(l.Anchor);
      return;
    }
  }
}

}  // namespace

XCS_API xcsRC kqiInitWaiters(LQH* entry) {
  XTR_FUNCTION(fn13::kqiInitWaiters);
  KAB* a = labpKernelAnchor;
  KLQ& q = entry->LiveQ;
  if (a == nullptr) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  if (q.WaiterListState == kqiWAITERS_NONE) {
    HQC ma = NULL_HQC, mb = NULL_HQC;
    xcsRC rc = xcsAllocateQuickCell(a->WaiterCells, &ma);
    if (rc == 0) {
      rc = xcsAllocateQuickCell(a->WaiterCells, &mb);
      if (rc != 0) xcsFreeQuickCell(a->WaiterCells, ma);
    }
    if (rc != 0) XTR_RETURN(kqiStorageCode(fn13::kqiInitWaiters, 1, rc));
    lcsFNCLinkHeaderInit(&q.WaiterListA, ma, offsetof(KWTR, Link));
    lcsFNCLinkHeaderInit(&q.WaiterListB, mb, offsetof(KWTR, Link));
    lcsFNCLinkAnchorInit(&q.WaiterAnchorA);
    lcsFNCLinkAnchorInit(&q.WaiterAnchorB);
    q.BrowseWaiterCount = 0;
    q.WaiterListState = kqiWAITERS_MADE;
  }
  if (q.WaiterListState == kqiWAITERS_MADE) XTR_RETURN(kqiLinkByMagic(entry));
  XTR_RETURN(0);
}

XCS_API xcsRC kqiTermWaiters(LQH* entry) {
  XTR_FUNCTION(fn13::kqiTermWaiters);
  KAB* a = labpKernelAnchor;
  KLQ& q = entry->LiveQ;
  xcsRC rc = 0;
  if (q.WaiterListState == kqiWAITERS_LINKED) rc = kqiUnlinkByMagic(entry);
  if (rc == 0 && q.WaiterListState == kqiWAITERS_MADE && a != nullptr) {
    q.WaiterListState = kqiWAITERS_NONE;
    xcsFreeQuickCell(a->WaiterCells, q.WaiterListA.Master);
    xcsFreeQuickCell(a->WaiterCells, q.WaiterListB.Master);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiSetupFirstWait(KernelCallerContext* context, KCON* c, KHOB* h, VKMD* md,
                                u32 options, u32 match, KWTR** waiter) {
  XTR_FUNCTION(fn13::kqiSetupFirstWait);
  KAB* a = labpKernelAnchor;
  u32 status = labpSessionAnchor != nullptr ? labpSessionAnchor->StatusBlock.Status : 0;
  if (status != zslSTATUS_RUNNING) zapInquireStatus(&status);
  if ((status & zslSTATUS_ENDING_IMMEDIATE) != 0) XTR_RETURN(lrcE_Q_MGR_STOPPING);
  if ((status & zslSTATUS_QUIESCING) != 0 && (options & kqiGMO_FAIL_IF_QUIESCING) != 0)
    XTR_RETURN(lrcE_Q_MGR_QUIESCING);
  if (xcsIsNullHQC(c->WaiterHandle)) {
    HQC cell = NULL_HQC;
    const xcsRC rc = xcsAllocateQuickCell(a->WaiterCells, &cell);
    if (rc != 0) XTR_RETURN(kqiStorageCode(fn13::kqiSetupFirstWait, 3, rc));
    KWTR* w = zslCell<KWTR>(cell);
    memset(w, 0, sizeof *w);
    memcpy(w->EyeCatcher, "KWTR", 4);
    w->OwnHandle = cell;
    w->Event = NULL_HQC;
    c->WaiterHandle = cell;
  }
  KWTR* w = zslCell<KWTR>(c->WaiterHandle);
  if (w == nullptr) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  if (xcsIsNullHQC(c->WaitEvent)) {
    const xcsRC rc = xcsCreateTypedEventSem(context->Subpool, 3, 0, &c->WaitEvent);
    if (rc != 0) XTR_RETURN(kqiStorageCode(fn13::kqiSetupFirstWait, 3, rc));
  }
  w->Event = c->WaitEvent;
  w->ObjectHandle = h->OwnHandle;
  w->ProcessId = static_cast<u32>(getpid());
  w->HandOff = 0;
  if ((options & kqiGMO_ALL_MSGS_AVAILABLE) != 0)
    match &= ~(VKMO_MATCH_MSG_SEQ_NUMBER | VKMO_MATCH_OFFSET);
  if ((options & (kqiGMO_COMPLETE_MSG | kqiGMO_ALL_SEGMENTS_AVAILABLE)) != 0)
    match &= ~VKMO_MATCH_OFFSET;
  w->GetOptions = options;
  w->MatchOptions = match;
  w->ResultCode = 0;
  w->QueueEmpty = 0;
  w->BrowseFlag = options & (kqiGMO_BROWSE_FIRST | kqiGMO_BROWSE_NEXT);
  w->WaitStart[0] = w->WaitStart[1] = 0;
  w->Offset = static_cast<u32>(md->Offset);
  w->MsgSeqNumber = static_cast<u32>(md->MsgSeqNumber);
  memcpy(w->MsgId, md->MsgId, 24);
  memcpy(w->CorrelId, md->CorrelId, 24);
  memcpy(w->GroupId, md->GroupId, 24);
  w->ReportKind = kqiReportKind(md);
  LQH* e = entryOf(h->ResolvedQueueEntry);
  KLQ& q = e->LiveQ;
  const bool selective =
      (match & kMatchAll) != 0 || (options & (kqiGMO_COMPLETE_MSG | kqiGMO_ALL_MSGS_AVAILABLE |
                                              kqiGMO_ALL_SEGMENTS_AVAILABLE)) != 0;
  List l = selective ? List{&q.WaiterListA, &q.WaiterAnchorA} : List{&q.WaiterListB, &q.WaiterAnchorB};
  if (w->BrowseFlag != 0) ++q.BrowseWaiterCount;
  lcsFNCLinkRecover(l.Anchor);
  HQC cell = w->OwnHandle;
  lcsFNCLinkAdd(l.Anchor, l.Header, &cell, lcsADD_LAST, nullptr);
  lcsFNCLinkComplete(l.Anchor);
  *waiter = w;
  XTR_RETURN(0);
}

XCS_API xcsRC kqiWaitForABit(KernelCallerContext* context, KCON* c, KHOB* h, KWTR* w,
                             i32 interval, bool* suspended) {
  XTR_FUNCTION(fn13::kqiWaitForABit);
  xcsResetEventSem(w->Event);
  apiUnlockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY);
  const xcsRC done = atmCompleteOp(context);
  if (done == 0) {
    *suspended = true;
  } else if (done != lrcW_OWNER_NOT_SET) {
    xcsPDCR(fn13::kqiWaitForABit, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(done), nullptr, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  const bool binding = (c->ConnectType & 0x1) != 0;
  const u32 slice = labpSessionAnchor != nullptr
                        ? static_cast<u32>(labpSessionAnchor->Tuning.Value[kqiTUNE_GET_HEARTBEAT])
                        : 30000;
  xcsRC failure = 0;
  for (u32 n = 0;; ++n) {
    std::int64_t remaining = -1;
    // The start time bounds the whole get on every connection: a getter
    // woken for a message another took waits only what is left.
    if (interval != -1) {
      const std::uint64_t now = nowMillis();
      const std::uint64_t start = (static_cast<std::uint64_t>(w->WaitStart[0]) << 32) | w->WaitStart[1];
      if (start != 0 && now > start) {
        remaining = interval - static_cast<std::int64_t>(now - start);
        if (remaining < 1) break;
      } else {
        w->WaitStart[0] = static_cast<u32>(now >> 32);
        w->WaitStart[1] = static_cast<u32>(now);
        remaining = interval;
      }
    }
    if (n > 0 && !binding && xcsCheckProcess(static_cast<i32>(c->ApplProcessId)) != 0) {
      failure = xecSTOP;
      break;
    }
    const bool sliced = !binding && (remaining < 0 || remaining > slice);
    const i32 wait = sliced ? static_cast<i32>(slice) : static_cast<i32>(remaining);
    const xcsRC rc = xcsWaitEventSem(w->Event, wait);
    if (rc == 0) break;
    if (rc == xecL_W_TIMEOUT) {
      // A hand-off whose putter died before it posted ends the wait too.
      if ((sliced || (binding && interval == -1)) && !handOffCommitted(w, fn13::kqiWaitForABit))
        continue;
      break;
    }
    xcsPDCR(fn13::kqiWaitForABit, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    failure = krcE_UNEXPECTED_ERROR;
    break;
  }
  xcsRC lock = 0;
  if (w->ResultCode != krcI_TICKLED_EARLY) {
    if (*suspended) {
      atmStartOp(context);
      *suspended = false;
    }
    lock = apiLockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY);
    if (lock == arcW_OBJECT_WOUNDED) {
      lock = krcE_OBJECT_DAMAGED;
    } else if (lock != 0 && !zutIsStop(lock)) {
      xcsPDCR(fn13::kqiWaitForABit, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(lock), nullptr, 0);
      lock = krcE_UNEXPECTED_ERROR;
    }
    // A hand-off committed by a putter that died before it told the
    // waiter: the putter left it on its list.
    if (lock == 0 && w->ResultCode != krcI_TICKLED_EARLY &&
        handOffCommitted(w, fn13::kqiWaitForABit)) {
      takeOff(entryOf(h->ResolvedQueueEntry), w);
      w->ResultCode = krcI_TICKLED_EARLY;
    }
    // A hand-off that came while the entry was being locked again.
    if (lock == 0 && w->ResultCode == krcI_TICKLED_EARLY) {
      atmCompleteOp(context);
      apiUnlockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY);
    }
  }
  if (failure != 0) XTR_RETURN(failure);
  if (lock != 0) XTR_RETURN(lock);
  XTR_RETURN(w->ResultCode);
}

XCS_API xcsRC kqiWaitForMessage(KernelCallerContext* context, HQC connection, KHOB* h,
                                u8* header, u32 options, u32 match, i32 interval,
                                u32 bufferLength, void* buffer, u32* dataLength, void** full,
                                u32* fullLength, u32* queueEmpty) {
  XTR_FUNCTION(fn13::kqiWaitForMessage);
  KCON* c = kqiConnection(connection);
  VKMD* md = kqiHeaderDesc(header);
  LQH* e = entryOf(h->ResolvedQueueEntry);
  u8 msgId[24], correlId[24];
  memcpy(msgId, md->MsgId, 24);
  memcpy(correlId, md->CorrelId, 24);
  bool locked = true, suspended = false, handedOver = false, internalUow = false;
  u32 savedConnectOptions = 0;
  KWTR* w = nullptr;
  xcsRC rc = 0, warning = 0;
  for (u32 attempt = 0;; ++attempt) {
    warning = 0;
    if (!locked) {
      if (suspended) {
        rc = atmStartOp(context);
        suspended = false;
        if (rc != 0 && !zutIsStop(rc)) {
          xcsPDCR(fn13::kqiWaitForMessage, 10, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
          rc = krcE_UNEXPECTED_ERROR;
        }
        if (rc != 0) break;
      }
      rc = kqiQPathCheckAndSet(context, c, h, md, 1);
      if (rc != 0) break;
      locked = true;
    }
    if (static_cast<i32>(depthOf(e)) == 0) {
      rc = kWaiting;
    } else {
      rc = apiGetMessage(context, h->ResolvedQueueEntry, h->BrowseCursor, bufferLength, options,
                         match, 0, reinterpret_cast<uintptr_t>(header),
                         reinterpret_cast<uintptr_t>(buffer), reinterpret_cast<uintptr_t>(dataLength),
                         reinterpret_cast<uintptr_t>(full), reinterpret_cast<uintptr_t>(fullLength),
                         0);
    }
    if (rc == lrcW_TRUNCATED_MSG_ACCEPTED || rc == 0x108008C3 || rc == 0x108008C4) {
      warning = rc;
      rc = 0;
    }
    if (rc == lrcE_BACKED_OUT && apiMarkForRollback(context) != 0) {
      xcsPDCR(fn13::kqiWaitForMessage, 4, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    }
    if (internalUow) {
      // The get that ran in its own unit of work commits it, whatever it
      // got, and the entry is locked again.
      options = (options & ~kqiGMO_SYNCPOINT) | kqiGMO_NO_SYNCPOINT;
      apiUnlockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY);
      locked = false;
      atmCompleteOp(context);
      const xcsRC done = apiSyncPoint(context, nullptr, 0x7fffffff, 0, 4);
      if (done != 0) {
        if (!zutIsStop(done)) {
          xcsPDCR(fn13::kqiWaitForMessage, 15, xecF_E_UNEXPECTED_RC, xcsMakeInserts(done), nullptr, 0);
        }
        if (rc == 0) rc = zutIsStop(done) ? done : krcE_UNEXPECTED_ERROR;
      }
      c->ConnectOptions = savedConnectOptions;
      internalUow = false;
      const xcsRC relocked = kqiQPathCheckAndSet(context, c, h, md, 1);
      if (relocked == 0) {
        locked = true;
      } else if (rc == 0) {
        rc = relocked;
      }
    } else if (rc == lrcE_UOW_NOT_AVAILABLE) {
      // A complete message outside syncpoint whose segments are persistent
      // is got inside a unit of work of its own.
      if ((options & kqiGMO_COMPLETE_MSG) == 0 ||
          (options & (kqiGMO_SYNCPOINT | kqiGMO_SYNCPOINT_IF_PERSISTENT)) != 0) {
        xcsPDCR(fn13::kqiWaitForMessage, 14, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
        rc = krcE_UNEXPECTED_ERROR;
      } else {
        rc = apiQuerySyncFree(context);
        if (rc == 0 || rc == lrcE_SYNCPOINT_NOT_AVAILABLE) {
          apiUnlockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY);
          locked = false;
          rc = apiSyncPointCheck(context);
        }
        if (rc == 0) {
          savedConnectOptions = c->ConnectOptions;
          c->ConnectOptions |= kqiCNO_NO_RUNAWAY;
          options = (options & ~kqiGMO_NO_SYNCPOINT) | kqiGMO_SYNCPOINT;
          internalUow = true;
          suspended = true;
          continue;
        }
      }
    }
    if (rc == arcI_MSG_EXPIRED) {
      apiUnlockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY);
      locked = false;
      suspended = atmCompleteOp(context) == 0;
      rc = kqiExpiration(context, connection, h, header, options, bufferLength, buffer,
                         *dataLength, *full, *fullLength);
      *full = nullptr;
    }
    if (rc == 0) {
      if (bufferLength < *dataLength && warning == 0) warning = lrcW_TRUNCATED_MSG_ACCEPTED;
      break;
    }
    if (rc == krcI_MSG_EXPIRED || rc == arcI_MSG_EXPIRED) {
      memcpy(md->MsgId, msgId, 24);
      memcpy(md->CorrelId, correlId, 24);
      continue;
    }
    if (rc != kWaiting) {
      static const xcsRC asTheyAre[] = {
          lrcW_TRUNCATED_MSG_FAILED, lrcE_BACKED_OUT, err(2024), err(2034), err(2071),
          err(2101), err(2102), err(2195), err(2245), err(2246), err(2247), err(2259),
          xecSTOP, xecSTOP_ALL, krcE_UNEXPECTED_ERROR};
      bool known = false;
      for (const xcsRC k : asTheyAre) known = known || rc == k;
      if (rc == 0x20807404 || rc == 0x20807414) {
        rc = krcE_UNEXPECTED_ERROR;
      } else if (!known) {
        xcsPDCR(fn13::kqiWaitForMessage, 9, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
        rc = krcE_UNEXPECTED_ERROR;
      }
      break;
    }
    if ((options & kqiGMO_WAIT) == 0 || interval == 0) break;
    // Waiting.
    rc = w == nullptr ? kqiSetupFirstWait(context, c, h, md, options, match, &w)
                      : kqiQPathCheckAndSet(context, c, h, md, 2);
    if (rc != 0) break;
    KAB* a = labpKernelAnchor;
    const u32 fast = a->TransferBufferSize - kqiMESSAGE_HEADER;
    // The queue waited on is written by the connection's own thread alone,
    // under the entry lock (not WaiterMutex, which the cancel takes before
    // the entry); the cancel finds the waiter on the queue's lists or not.
    w->ResultCode = kWaiting;
    w->HandOff = 0;
    w->DataLength = bufferLength < fast ? bufferLength : fast;
    c->WaitQueueEntry = h->ResolvedQueueEntry;
    rc = kqiWaitForABit(context, c, h, w, interval, &suspended);
    c->WaitQueueEntry = HSHMEMB{};
    if (rc == krcI_TICKLED_EARLY) {
      // The message was handed over: copied out of the transfer buffer
      // that still holds the waiter's token, which is then free again.
      const u32 i = w->TransferIndex % kqiTRANSFER_BUFFERS;
      xcsGuard<kqiMutexLock> m(&a->TransferBufferMutexes[i], fn13::kqiWaitForMessage, 11, 12);
      if (m.rc() != 0) {
        rc = xecSTOP_ALL;
      } else if (w->HandOff == 0 || a->TransferBufferInUse[i] != w->HandOff) {
        xcsPDCR(fn13::kqiWaitForMessage, 13, xecF_E_UNEXPECTED_RC,
                xcsMakeInserts(a->TransferBufferInUse[i], w->HandOff), nullptr, 0);
        rc = krcE_UNEXPECTED_ERROR;
      } else {
        const u8* t = zslBlock<u8>(a->TransferBuffers[i]);
        memcpy(header, t, kqiMESSAGE_HEADER);
        *dataLength = w->FullLength;
        const u32 copied = w->DataLength <= bufferLength ? w->DataLength : bufferLength;
        memcpy(buffer, t + kqiMESSAGE_HEADER, copied);
        *queueEmpty = w->QueueEmpty;
        a->TransferBufferInUse[i] = 0;
        rc = 0;
      }
      w->HandOff = 0;
      handedOver = true;
      locked = false;
      break;
    }
    if (rc == krcI_TICKLED) {
      rc = kqiQPathCheckAndSet(context, c, h, md, 2);
      if (rc == 0 && (c->ConnectType & 0x1) == 0) {
        const xcsRC alive = xcsCheckProcess(static_cast<i32>(c->ApplProcessId));
        if (alive != 0) rc = alive == xecSTOP_ALL || (alive >> 24) > 0x40 ? alive : xecSTOP;
      }
      if (rc != 0) break;
      memcpy(md->MsgId, msgId, 24);
      memcpy(md->CorrelId, correlId, 24);
      continue;
    }
    if (rc == kCancelled) rc = err(2107);
    if (rc == kWaiting || rc == krcE_OBJECT_DAMAGED || rc != 0) break;
  }
  // The entry is locked here unless the message was handed over or a
  // check failed before it was locked again.
  if (!handedOver && w != nullptr && locked) {
    takeOff(e, w);
    if (w->BrowseFlag != 0 && e->LiveQ.BrowseWaiterCount > 0) --e->LiveQ.BrowseWaiterCount;
  }
  if (rc == 0 && !handedOver) {
    const u32 depth = depthOf(e);
    if (c != nullptr && (options & (kqiGMO_BROWSE_FIRST | kqiGMO_BROWSE_NEXT |
                                    kqiGMO_BROWSE_MSG_UNDER_CURSOR)) == 0) {
      kqiSetPerformanceEvent(context, c, h, e, 3, warning);
    }
    serviceTimer(e, depth);
    *queueEmpty = static_cast<i32>(depth) < 1 ? 1 : 0;
  }
  if (locked) {
    const xcsRC u = apiUnlockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY);
    if (u != 0) {
      xcsPDCR(fn13::kqiWaitForMessage, 100, xecF_E_UNEXPECTED_RC, xcsMakeInserts(u), nullptr, 0);
      if (rc == 0) rc = krcE_UNEXPECTED_ERROR;
    }
  }
  if (suspended) atmStartOp(context);
  if (rc == 0) rc = warning;
  XTR_RETURN(rc);
}

XCS_API xcsRC kpiTickle(KernelCallerContext*, HSHMEMB entry, const u8* msgId, const u8* correlId,
                        const u8* groupId, u32 offset, u32 msgSeqNumber, u32 reportClass,
                        u32 reason, u32 allMsgsAvailable, u32 allSegmentsAvailable) {
  XTR_FUNCTION(fn13::kpiTickle);
  LQH* e = entryOf(entry);
  if (reason == 2 || e == nullptr || e->LiveQ.WaiterListState == kqiWAITERS_NONE) XTR_RETURN(0);
  KLQ& q = e->LiveQ;
  bool served = false;
  for (List l : {List{&q.WaiterListA, &q.WaiterAnchorA}, List{&q.WaiterListB, &q.WaiterAnchorB}}) {
    const bool plain = l.Header == &q.WaiterListB;
    walk(l, false, [&](const FNCLink&, KWTR* w) {
      if (w->ResultCode != kWaiting || !waiterAlive(w)) return true;
      const u32 o = w->GetOptions;
      const bool available = ((o & kqiGMO_ALL_MSGS_AVAILABLE) == 0 || allMsgsAvailable != 0) &&
                             ((o & (kqiGMO_COMPLETE_MSG | kqiGMO_ALL_SEGMENTS_AVAILABLE)) == 0 ||
                              allSegmentsAvailable != 0);
      bool full = plain || (available && matches(w, msgId, correlId, groupId, offset, msgSeqNumber,
                                                 reportClass));
      bool partial = false;
      if (!full && reason == 13) {
        const u32 m = w->MatchOptions;
        partial = available && ((m & 0x4) == 0 || memcmp(w->GroupId, groupId, 24) == 0) &&
                  ((m & 0x8) == 0 || w->MsgSeqNumber == msgSeqNumber);
      }
      if (!full && !partial) return true;
      if (w->BrowseFlag != 0 || !served) {
        w->ResultCode = krcI_TICKLED;
        xcsPostEventSem(w->Event);
        if (w->BrowseFlag == 0 && full) served = true;
      }
      return true;
    });
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiTickleEarly(KernelCallerContext*, HSHMEMB entry, u32 putFlags, u32 headerLength,
                             u8* header, u32 parts, const void* const* addresses,
                             const u32* lengths, u32 reportLength, u32* delivered) {
  XTR_FUNCTION(fn13::kqiTickleEarly);
  *delivered = 0;
  KAB* a = labpKernelAnchor;
  LQH* e = entryOf(entry);
  if (a == nullptr || e == nullptr || (putFlags & kqiGMO_SYNCPOINT) != 0) XTR_RETURN(0);
  std::uint64_t dataLength = headerLength - kqiMESSAGE_HEADER;
  for (u32 i = 0; i < parts; ++i) dataLength += lengths[i];
  const u32 fast = a->TransferBufferSize - kqiMESSAGE_HEADER;
  KLQ& q = e->LiveQ;
  if (dataLength > fast || q.WaiterListState == kqiWAITERS_NONE || q.BrowseWaiterCount != 0)
    XTR_RETURN(0);
  const VKMD* md = kqiHeaderDesc(header);
  const u32 kind = kqiReportKind(md);
  KWTR* chosen = nullptr;
  List chosenList{};
  FNCLink chosenLink{};
  bool abandon = false;
  for (List l : {List{&q.WaiterListA, &q.WaiterAnchorA}, List{&q.WaiterListB, &q.WaiterAnchorB}}) {
    if (chosen != nullptr || abandon) break;
    const bool plain = l.Header == &q.WaiterListB;
    walk(l, true, [&](const FNCLink& link, KWTR* w) {
      if (!waiterAlive(w)) return true;
      if (!plain && !matches(w, md->MsgId, md->CorrelId, md->GroupId,
                             static_cast<u32>(md->Offset), static_cast<u32>(md->MsgSeqNumber), kind))
        return true;
      const u32 o = w->GetOptions;
      if (((o & kqiGMO_SYNCPOINT_IF_PERSISTENT) != 0 && md->Persistence == 1) ||
          (o & kqiGMO_SYNCPOINT) != 0 || dataLength > w->DataLength ||
          ((static_cast<u32>(md->MsgFlags) & 0xA) != 0 &&
           (o & (kqiGMO_COMPLETE_MSG | kqiGMO_ALL_MSGS_AVAILABLE |
                 kqiGMO_ALL_SEGMENTS_AVAILABLE)) != 0)) {
        abandon = true;
        return false;
      }
      if (w->ResultCode != kWaiting) return true;
      chosen = w;
      chosenList = l;
      chosenLink = link;
      return false;
    });
  }
  if (chosen == nullptr || abandon) XTR_RETURN(0);
  // A buffer's in-use word is the process id of the putter filling it,
  // then the hand-off's token once a waiter owns it (the waiter clears
  // it).  A buffer still held by a putter that has died is taken over: its
  // message never reached anybody, and the put that died stored nothing; so
  // is a buffer handed to a process that has gone, which nobody will take.
  const u32 self = static_cast<u32>(getpid());
  u32 index = kqiTRANSFER_BUFFERS;
  for (u32 attempt = 0; attempt < 3 && index == kqiTRANSFER_BUFFERS; ++attempt) {
    const u32 i = (q.LiveSequence + attempt) % kqiTRANSFER_BUFFERS;
    xcsGuard<kqiMutexLock> m(&a->TransferBufferMutexes[i], fn13::kqiTickleEarly, 1, 2);
    if (m.rc() != 0) XTR_RETURN(0);
    const u32 owner = a->TransferBufferInUse[i];
    const bool handed = (owner & kqiTRANSFER_HANDED) != 0;
    if (owner == 0 || (handed && !processAlive(owner & kqiTRANSFER_PID_MASK)) ||
        (!handed && owner != self && !processAlive(owner))) {
      a->TransferBufferInUse[i] = self;
      index = i;
    }
  }
  if (index == kqiTRANSFER_BUFFERS) XTR_RETURN(0);
  static_cast<void>(XCS_FAULT("kqiTickleEarly.taken"));
  u8* t = zslBlock<u8>(a->TransferBuffers[index]);
  memcpy(t, header, kqiMESSAGE_HEADER);
  u32 at = kqiMESSAGE_HEADER;
  if (headerLength > kqiMESSAGE_HEADER) {
    memcpy(t + at, header + kqiMESSAGE_HEADER, headerLength - kqiMESSAGE_HEADER);
    at += headerLength - kqiMESSAGE_HEADER;
  }
  for (u32 i = 0; i < parts; ++i) {
    memcpy(t + at, addresses[i], lengths[i]);
    at += lengths[i];
  }
  // The hand-off's fields first, then the commit: the buffer's in-use
  // word takes the token the waiter holds.
  static std::atomic<u32> generation{0};
  const u32 token = kqiTRANSFER_HANDED |
                    ((generation.fetch_add(1, std::memory_order_relaxed) & 0x1ffu) << kGenerationShift) |
                    (chosen->ProcessId & kqiTRANSFER_PID_MASK);
  const u32 depth = depthOf(e);
  chosen->DataLength = static_cast<u32>(dataLength);
  chosen->FullLength = reportLength != 0 ? reportLength : static_cast<u32>(dataLength);
  chosen->QueueEmpty = static_cast<i32>(depth) < 1 ? 1 : 0;
  __atomic_store_n(&chosen->TransferIndex, index, __ATOMIC_RELEASE);
  __atomic_store_n(&chosen->HandOff, token, __ATOMIC_RELEASE);
  {
    xcsGuard<kqiMutexLock> m(&a->TransferBufferMutexes[index], fn13::kqiTickleEarly, 3, 4);
    if (m.rc() != 0) XTR_RETURN(0);
    a->TransferBufferInUse[index] = token;
  }
  static_cast<void>(XCS_FAULT("kqiTickleEarly.handed"));
  chosen->ResultCode = krcI_TICKLED_EARLY;
  lcsFNCLinkRemove(chosenList.Anchor, chosenList.Header, &chosenLink, lcsANCHOR_TAKE_OUT);
  lcsFNCLinkComplete(chosenList.Anchor);
  serviceTimer(e, depth);
  xcsPostEventSem(chosen->Event);
  *delivered = 1;
  XTR_RETURN(0);
}

XCS_API xcsRC kqiTickleOnSet(KernelCallerContext*, LQH* e, xcsRC result, u32 all) {
  XTR_FUNCTION(fn13::kqiTickleOnSet);
  KLQ& q = e->LiveQ;
  if (q.WaiterListState == kqiWAITERS_NONE) XTR_RETURN(0);
  for (List l : {List{&q.WaiterListA, &q.WaiterAnchorA}, List{&q.WaiterListB, &q.WaiterAnchorB}}) {
    walk(l, false, [&](const FNCLink&, KWTR* w) {
      if (all != 0 || w->BrowseFlag == 0) {
        w->ResultCode = result;
        xcsPostEventSem(w->Event);
      }
      return true;
    });
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiTickleThroughAlias(LQH* base, xcsRC result, HSHMEMB alias) {
  XTR_FUNCTION(fn13::kqiTickleThroughAlias);
  KLQ& q = base->LiveQ;
  if (q.WaiterListState == kqiWAITERS_NONE) XTR_RETURN(0);
  for (List l : {List{&q.WaiterListA, &q.WaiterAnchorA}, List{&q.WaiterListB, &q.WaiterAnchorB}}) {
    walk(l, false, [&](const FNCLink&, KWTR* w) {
      // The waiter's handle names the queue it opened in path element 0.
      const KHOB* h = kqiHandle(w->ObjectHandle);
      if (h != nullptr && memcmp(&h->QueuePath[0].QueueEntry, &alias, sizeof alias) == 0) {
        w->ResultCode = result;
        xcsPostEventSem(w->Event);
      }
      return true;
    });
  }
  XTR_RETURN(0);
}

XCS_API void kpiTickleOnDamage(KernelCallerContext* context, HSHMEMB entry) {
  XTR_FUNCTION(fn13::kpiTickleOnDamage);
  LQH* e = entryOf(entry);
  if (e != nullptr) kqiTickleOnSet(context, e, krcE_OBJECT_DAMAGED, 1);
}

XCS_API xcsRC kqiWakeUpWaiter(KernelCallerContext* context, KCON* target) {
  XTR_FUNCTION(fn13::kqiWakeUpWaiter);
  KAB* a = labpKernelAnchor;
  xcsGuard<kqiMutexLock> waiting(&a->WaiterMutex, fn13::kqiWakeUpWaiter, 1, 2);
  if (waiting.rc() != 0) XTR_RETURN(waiting.rc());
  const HSHMEMB q = target->WaitQueueEntry;
  LQH* e = entryOf(q);
  if (e == nullptr) XTR_RETURN(0);
  xcsRC rc = apiLockQHandle(context, q, apiLOCK_ENTRY);
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED) XTR_RETURN(rc);
  KLQ& live = e->LiveQ;
  for (List l : {List{&live.WaiterListA, &live.WaiterAnchorA}, List{&live.WaiterListB, &live.WaiterAnchorB}}) {
    walk(l, false, [&](const FNCLink& link, KWTR* w) {
      if (!xcsSameHQC(link, target->WaiterHandle)) return true;
      w->ResultCode = kCancelled;
      xcsPostEventSem(w->Event);
      return false;
    });
  }
  rc = apiUnlockQHandle(context, q, apiLOCK_ENTRY);
  XTR_RETURN(kqiCombineCodes(rc, waiting.release()));
}

XCS_API xcsRC kpiCancelWaiter(KernelCallerContext* context, HQC connection, u32 processId,
                              u32 threadId, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiCancelWaiter);
  KAB* a = labpKernelAnchor;
  KCON* c = kqiConnection(connection);
  xcsRC rc = 0;
  if (a == nullptr || c == nullptr) {
    rc = krcE_UNEXPECTED_ERROR;
  } else if (c->ApplProcessId == processId && c->ApplThreadId == threadId) {
    rc = krcE_UNEXPECTED_ERROR;
  } else if (processId != c->ApplProcessId) {
    const char* qm = labpSessionAnchor != nullptr ? labpSessionAnchor->QMgrName : "";
    u8 blankIdentity[kqiIDENTITY_LEN];
    memset(blankIdentity, ' ', sizeof blankIdentity);
    rc = kqiAuthorityChecks(context, c->UserIdentity, kqiAuthorityFlags(c), qm, kqiTYPE_QMGR,
                            blankIdentity, 0x80000, 0);
  }
  // The target is found under SetMutex and woken after it is released:
  // the wake-up locks the queue's entry, and a link or unlink of a queue
  // takes SetMutex inside that entry lock, so holding SetMutex across the
  // wake-up would let a cancel and an open of the queue wait on each other.
  FNCLink found{};
  bool wake = false;
  if (rc == 0) {
    xcsGuard<kqiMutexLock> set(&a->SetMutex, fn13::kpiCancelWaiter, 1, 2);
    rc = set.rc();
    if (rc == 0) {
      lcsFNCLinkRecover(&a->ConnectionListAnchor);
      FNCLink link{};
      u32 atEnd = 0, steps = 0;
      for (lcsFNCLinkFind(&a->ConnectionList, lcsFIND_FIRST, &atEnd, &link);
           atEnd == 0 && steps < kMaxSteps;
           lcsFNCLinkFind(&a->ConnectionList, lcsFIND_NEXT, &atEnd, &link), ++steps) {
        KCON* t = kqiConnection(link);
        if (t == nullptr || t->ApplProcessId != processId || t->ApplThreadId != threadId) continue;
        if ((t->ConnectOptions & kqiCNO_WAIT_CANCELLABLE) == 0) {
          rc = err(2035);
        } else {
          found = link;
          wake = true;
        }
        break;
      }
      rc = kqiCombineCodes(rc, set.release());
    }
  }
  if (rc == 0 && wake) {
    // A connection that went away meanwhile has no wait to end; its cell
    // taken by another connection is not the one asked for.
    KCON* t = kqiConnection(found);
    if (t != nullptr && t->ApplProcessId == processId && t->ApplThreadId == threadId) {
      rc = kqiWakeUpWaiter(context, t);
    }
  }
  kqiSetCompletion(fn13::kpiCancelWaiter, 20, rc, compCode, reason);
  XTR_RETURN(0);
}
