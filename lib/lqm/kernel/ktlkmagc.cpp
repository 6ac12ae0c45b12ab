// Kernel verbs: open counts and open state by intent records.
//
// A queue's open count with the handle's path element that holds it, and
// its open state (IPPROCS, OPPROCS, browse count, input share, the
// handle's recorded options) change in two blocks at once.  Each change is
// first written as an intent record in the queue's live-queue block with
// its final values, then applied, then cleared, all under the queue's
// entry lock; the next locker of an entry whose record is still set (its
// owner died) completes the change forward from the targets
// (kpiRecoverByMagic), which the catalogue's entry lock calls.  Applying
// the targets again is harmless: they are absolute values.
//
// Also the kernel anchor's list of queues with waiter lists: each such
// queue's KBQE element, linked and unlinked under SetMutex, which is taken
// inside the queue's entry lock (README.md, lock order).
#include <atomic>
#include <cstring>

#include "aoc.h"
#include "kpiint.h"
#include "xcsfault.h"

namespace {

// The intent state is written last before a change and first after it:
// the other words of the record must be in shared memory before it.
void setState(KLQ& q, u32 state) {
  std::atomic_ref<u32>(q.IntentState).store(state, std::memory_order_release);
}

u32 attr(const LQH* e, u32 offset) { return aocAttrWord(e->Attributes, offset); }
void setAttr(LQH* e, u32 offset, u32 value) { aocSetAttrWord(e->Attributes, offset, value); }
// Only a local queue's record has the open-input and open-output counts;
// in an alias's or a remote definition's the words belong to other
// attributes (or lie past the record), and are never written.
bool hasOpenCounts(const LQH* e) { return e->ObjType == kqiTYPE_LOCAL_QUEUE; }
}  // namespace

u32 kqiInputCount(const LQH* entry) {
  return hasOpenCounts(entry) ? attr(entry, kqiQA_IPPROCS) : 0;
}
u32 kqiOutputCount(const LQH* entry) {
  return hasOpenCounts(entry) ? attr(entry, kqiQA_OPPROCS) : 0;
}

namespace {
// A count lowered by one stays at 0 rather than wrapping.
u32 lowered(u32 count) { return count > 0 ? count - 1 : 0; }

// An open count's targets applied: the entry's count and the element.
void applyOpenCount(LQH* e, KQPE* element, bool raise) {
  KLQ& q = e->LiveQ;
  element->QueueEntry = raise ? e->OwnHandle : NULL_HSHMEMB;
  q.OpenCount = q.TargetOpenCount;
  element->InUse = raise ? 1 : 0;
}

// An open state's targets applied: the counts, the handle's options and
// the input share.
void applyOpenState(LQH* e, KHOB* h, bool set) {
  KLQ& q = e->LiveQ;
  if (hasOpenCounts(e)) {
    setAttr(e, kqiQA_IPPROCS, q.TargetInputCount);
    setAttr(e, kqiQA_OPPROCS, q.TargetOutputCount);
  }
  q.BrowseCount = q.TargetBrowseCount;
  if (set) {
    h->OpenOptions = q.IntentOptions;
    if ((q.IntentOptions & kqiOO_INPUT_EXCLUSIVE) != 0) {
      q.InputShare = 2;
    } else if ((q.IntentOptions & kqiOO_INPUT_SHARED) != 0) {
      q.InputShare = 1;
    }
  } else {
    h->OpenOptions = 0;
    if (q.TargetInputCount == 0) q.InputShare = 0;
  }
}

// The targets of an open state change from the current counts.
void stateTargets(LQH* e, u32 options, bool set) {
  KLQ& q = e->LiveQ;
  const u32 in = (options & kqiOO_INPUT) != 0, out = (options & kqiOO_OUTPUT) != 0,
            browse = (options & kqiOO_BROWSE) != 0;
  const u32 ip = kqiInputCount(e), op = kqiOutputCount(e);
  q.IntentOptions = options;
  q.TargetInputCount = set ? ip + in : (in != 0 ? lowered(ip) : ip);
  q.TargetOutputCount = set ? op + out : (out != 0 ? lowered(op) : op);
  q.TargetBrowseCount =
      set ? q.BrowseCount + browse : (browse != 0 ? lowered(q.BrowseCount) : q.BrowseCount);
}

xcsRC openCount(KHOB* h, KQPE* element, LQH* e, bool raise) {
  KLQ& q = e->LiveQ;
  q.IntentHandle = h->OwnHandle;
  q.IntentPathIndex = element->PathIndex;
  q.TargetOpenCount = raise ? q.OpenCount + 1 : lowered(q.OpenCount);
  setState(q, raise ? kqiMAGIC_INC_OPEN_COUNT : kqiMAGIC_DEC_OPEN_COUNT);
  // Test builds: a process killed with the record set, before and after
  // the change, for the next locker to complete.
  static_cast<void>(XCS_FAULT(raise ? "kqiIncOpenCountByMagic.recorded"
                                    : "kqiDecOpenCountByMagic.recorded"));
  applyOpenCount(e, &h->QueuePath[q.IntentPathIndex], raise);
  static_cast<void>(XCS_FAULT(raise ? "kqiIncOpenCountByMagic.applied"
                                    : "kqiDecOpenCountByMagic.applied"));
  setState(q, 0);
  return 0;
}

xcsRC openState(KHOB* h, LQH* e, u32 options, bool set) {
  KLQ& q = e->LiveQ;
  q.IntentHandle = h->OwnHandle;
  stateTargets(e, options, set);
  setState(q, set ? kqiMAGIC_SET_OPEN_STATE : kqiMAGIC_UNSET_OPEN_STATE);
  static_cast<void>(XCS_FAULT(set ? "kqiSetOpenStateByMagic.recorded"
                                  : "kqiUnsetOpenStateByMagic.recorded"));
  applyOpenState(e, h, set);
  static_cast<void>(XCS_FAULT(set ? "kqiSetOpenStateByMagic.applied"
                                  : "kqiUnsetOpenStateByMagic.applied"));
  setState(q, 0);
  return 0;
}

// A record that is not completed: recorded, the queue manager stopped.
xcsRC notCompleted(u32 probe, LQH* e) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "LiveQ", &e->LiveQ, sizeof e->LiveQ);
  xcsPDCR(fn13::kpiRecoverByMagic, probe, xecF_W_PDCR,
          xcsMakeInserts(e->LiveQ.IntentState, e->LiveQ.IntentPathIndex), chain, 0);
  setState(e->LiveQ, 0);
  return xecSTOP_ALL;
}

}  // namespace

XCS_API xcsRC kqiIncOpenCountByMagic(KCON*, KHOB* handle, KQPE* element, LQH* entry) {
  XTR_FUNCTION(fn13::kqiIncOpenCountByMagic);
  XTR_RETURN(openCount(handle, element, entry, true));
}

XCS_API xcsRC kqiDecOpenCountByMagic(KCON*, KHOB* handle, KQPE* element, LQH* entry) {
  XTR_FUNCTION(fn13::kqiDecOpenCountByMagic);
  XTR_RETURN(openCount(handle, element, entry, false));
}

XCS_API xcsRC kqiSetOpenStateByMagic(KCON*, KHOB* handle, LQH* entry, u32 options) {
  XTR_FUNCTION(fn13::kqiSetOpenStateByMagic);
  XTR_PARMS("Options:%x", options);
  XTR_RETURN(openState(handle, entry, options, true));
}

XCS_API xcsRC kqiUnsetOpenStateByMagic(KCON*, KHOB* handle, LQH* entry) {
  XTR_FUNCTION(fn13::kqiUnsetOpenStateByMagic);
  XTR_RETURN(openState(handle, entry, handle->OpenOptions, false));
}

// The entry is locked by the caller (the catalogue's entry lock).  The
// handle named by the record may be a dead process's: its block is in
// KernelSet, which this process attaches for the repair when it has not
// (a process that runs the data layer alone).  The record's handle and
// path index are shared words: a handle that is no "KHOB" or an index
// outside the path is not guessed at either.
XCS_API xcsRC kpiRecoverByMagic(KernelCallerContext*, HSHMEMB entry) {
  XTR_FUNCTION(fn13::kpiRecoverByMagic);
  LQH* e = zslBlock<LQH>(entry);
  if (e == nullptr) XTR_RETURN(0);
  KLQ& q = e->LiveQ;
  const u32 state = std::atomic_ref<u32>(q.IntentState).load(std::memory_order_acquire);
  XTR_PARMS("State:%u", state);
  if (state == 0) XTR_RETURN(0);
  if (state == kqiMAGIC_RECOVERING) XTR_RETURN(notCompleted(1, e));
  if (state < kqiMAGIC_INC_OPEN_COUNT || state > kqiMAGIC_UNSET_OPEN_STATE) {
    XTR_RETURN(notCompleted(2, e));
  }
  bool made = false;
  if (labpKernelAnchor == nullptr && kqiAttachSet(fn13::kpiRecoverByMagic, 4, &made) != 0) {
    XTR_RETURN(notCompleted(3, e));
  }
  KHOB* h = kqiHandle(q.IntentHandle);
  const bool counting = state == kqiMAGIC_INC_OPEN_COUNT || state == kqiMAGIC_DEC_OPEN_COUNT;
  if (h == nullptr || (counting && q.IntentPathIndex >= kqiPATH_ELEMENTS)) {
    kqiDetachSet(made);
    XTR_RETURN(notCompleted(3, e));
  }
  setState(q, kqiMAGIC_RECOVERING);
  // Test builds: a repair killed half-way, for the next locker to refuse.
  static_cast<void>(XCS_FAULT("kpiRecoverByMagic.recovering"));
  if (counting) {
    applyOpenCount(e, &h->QueuePath[q.IntentPathIndex], state == kqiMAGIC_INC_OPEN_COUNT);
  } else {
    applyOpenState(e, h, state == kqiMAGIC_SET_OPEN_STATE);
  }
  setState(q, 0);
  kqiDetachSet(made);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// The kernel anchor's list of queues with waiter lists.
// ---------------------------------------------------------------------------

XCS_API xcsRC kqiUnlinkByMagic(LQH* entry) {
  XTR_FUNCTION(fn13::kqiUnlinkByMagic);
  KAB* a = labpKernelAnchor;
  if (a == nullptr) {
    xcsPDCR(fn13::kqiUnlinkByMagic, 1, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(xecS_E_NOT_CONNECTED), nullptr, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  KLQ& q = entry->LiveQ;
  xcsRC rc = 0;
  HQC cell = NULL_HQC;
  {
    xcsGuard<kqiMutexLock> lock(&a->SetMutex, fn13::kqiUnlinkByMagic, 1, 2);
    if (lock.rc() != 0) XTR_RETURN(lock.rc());
    lcsFNCLinkRecover(&a->QueueEntryListAnchor);
    if (!xcsIsNullHQC(q.QueueEntryHandle)) {
      cell = q.QueueEntryHandle;
      KBQE* b = zslCell<KBQE>(cell);
      u32 member = 0;
      if (b != nullptr) {
        lcsFNCLinkIsMember(&a->QueueEntryList, &cell, &member);
      }
      if (member != 0) {
        lcsFNCLinkRemove(&a->QueueEntryListAnchor, &a->QueueEntryList, &cell,
                         lcsANCHOR_TAKE_OUT);
        lcsFNCLinkComplete(&a->QueueEntryListAnchor);
      } else {
        DumpChain* chain = nullptr;
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "LiveQ", &q, sizeof q);
        xcsPDCR(fn13::kqiUnlinkByMagic, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), chain, 0);
        rc = krcE_UNEXPECTED_ERROR;
      }
      q.QueueEntryHandle = NULL_HQC;
      q.WaiterListState = kqiWAITERS_MADE;
      // Only a cell that is an element goes back to its block.
      if (b != nullptr && memcmp(b->EyeCatcher, "KBQE", 4) == 0) {
        b->EyeCatcher[0] = '>';
      } else {
        cell = NULL_HQC;
      }
    }
    rc = kqiCombineCodes(rc, lock.release());
  }
  if (!xcsIsNullHQC(cell)) {
    rc = kqiCombineCodes(rc, kqiStorageCode(fn13::kqiUnlinkByMagic, 4,
                                            xcsFreeQuickCell(a->QueueEntryCells, cell)));
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiLinkByMagic(LQH* entry) {
  XTR_FUNCTION(fn13::kqiLinkByMagic);
  // Test builds: a process held with the queue's entry locked, before the
  // link takes SetMutex.
  static_cast<void>(XCS_FAULT("kqiLinkByMagic.entered"));
  xcsRC rc = kqiUnlinkByMagic(entry);
  if (rc != 0) XTR_RETURN(rc);
  KAB* a = labpKernelAnchor;
  HQC cell = NULL_HQC;
  rc = kqiStorageCode(fn13::kqiLinkByMagic, 1, xcsAllocateQuickCell(a->QueueEntryCells, &cell));
  KBQE* b = rc == 0 ? zslCell<KBQE>(cell) : nullptr;
  if (rc == 0 && b == nullptr) {
    rc = kqiStorageCode(fn13::kqiLinkByMagic, 1, xecS_E_INVALID_HQCB);
    xcsFreeQuickCell(a->QueueEntryCells, cell);
  }
  if (rc != 0) XTR_RETURN(rc);
  memset(b, 0, sizeof *b);
  memcpy(b->EyeCatcher, "KBQE", 4);
  b->QueueEntry = entry->OwnHandle;
  KLQ& q = entry->LiveQ;
  q.QueueEntryHandle = cell;
  xcsGuard<kqiMutexLock> lock(&a->SetMutex, fn13::kqiLinkByMagic, 2, 3);
  if (lock.rc() != 0) XTR_RETURN(lock.rc());
  lcsFNCLinkRecover(&a->QueueEntryListAnchor);
  lcsFNCLinkAdd(&a->QueueEntryListAnchor, &a->QueueEntryList, &cell, lcsADD_LAST, nullptr);
  lcsFNCLinkComplete(&a->QueueEntryListAnchor);
  q.WaiterListState = kqiWAITERS_LINKED;
  XTR_RETURN(lock.release());
}
