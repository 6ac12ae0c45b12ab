// Kernel verbs: the close verb.
//
// kpiVKCLOSE ends an object handle: the handle's open state and its
// counts on every definition of its path are given back, its browse
// cursor and waiter go, the queue is unloaded when nobody uses it, and a
// dynamic queue is deleted when the close options or its definition type
// ask for it: at once when the handle is its last opener, else its
// definition at once and its entry by the path release of its last
// opener.  A distribution list's handle closes every member; a member
// that fails stays allocated (and the members after it are still tried),
// and the count returned is what was closed.  The close also undoes a
// failed open and serves the disconnect, which closes every handle of a
// connection, also one of a process that has gone.
//
// Locks: the waiter mutex is taken and released before the entry lock, so
// that a wake-up in progress finishes first; the entry lock is held from
// the delete decision to the end, with the catalogue lock as well while
// the close deletes (the decision is made again under both).
#include <cstring>

#include "aoc.h"
#include "api.h"
#include "kpiint.h"
#include "xcsfault.h"

namespace {

u32 attr(const LQH* e, u32 offset) { return aocAttrWord(e->Attributes, offset); }

LQH* entryOf(const HSHMEMB& h) {
  LQH* e = xcsIsNullHSHMEMB(h) ? nullptr : zslBlock<LQH>(h);
  return e != nullptr && memcmp(e->StrucId, "LQH ", 4) == 0 ? e : nullptr;
}

// A code of a step the close goes on after: the stop codes and the codes
// already reported pass, anything else is recorded and becomes 0x20800893.
xcsRC noted(u32 probe, xcsRC rc) {
  if (rc == 0 || zutAlreadyReported(rc)) return rc;
  xcsPDCR(fn13::kqiCloseQueue, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  return krcE_UNEXPECTED_ERROR;
}

bool error(xcsRC rc) { return (rc & 0x20000000) != 0; }

// The warning of a handle that stops inside a segmented message or a group
// it got or put in logical order.
xcsRC incomplete(const KHOB* h) {
  xcsRC rc = 0;
  for (const auto& [options, state] :
       {std::pair{h->LastGetOptions, h->GetState}, std::pair{h->LastPutOptions, h->PutState}}) {
    if ((options & kqiLOGICAL_ORDER) == 0) continue;
    const u32 flags = state[kqiGROUP_STATE_FLAGS];
    if ((flags & kqiGROUP_IN_SEGMENT) != 0) {
      rc = lrcW_INCOMPLETE_MSG;
    } else if ((flags & kqiGROUP_IN_GROUP) != 0 && rc != lrcW_INCOMPLETE_MSG) {
      rc = lrcW_INCOMPLETE_GROUP;
    }
  }
  return rc;
}

// The handle's cluster records released in the cache (none is set before
// the cluster's opens exist).
void releaseClusterRecords(KCON* c, KHOB* h) {
  KHOBLocal* local = kqiHandleLocal(h);
  const KCONLocal* cl = kqiConnectionLocal(c);
  if (local == nullptr) return;
  struct Record {
    void** Address;
    u32* Set;
    u32 Probe;
  };
  for (const Record& r : {Record{reinterpret_cast<void**>(&local->ClusterQMgrRecord), &h->ClusterQMgrSet, 3},
                          Record{reinterpret_cast<void**>(&local->ClusterQueueRecord), &h->ClusterQueueSet, 4}}) {
    if (*r.Address == nullptr) continue;
    const xcsRC rc = rfxDeregister(nullptr, cl != nullptr ? cl->ClusterCache : nullptr, -1, r.Set);
    if (rc != 0) {
      xcsPDCR(fn13::kqiCloseQueue, r.Probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    }
    *r.Address = nullptr;
  }
}

// Whether the handle's path counts the queue (a dynamic queue whose
// creation failed was never counted).
bool onPath(const KHOB* h, const HSHMEMB& q) {
  for (const KQPE& element : h->QueuePath) {
    if (element.InUse != 0 && xcsSameHSHMEMB(element.QueueEntry, q)) return true;
  }
  return false;
}

}  // namespace

XCS_API xcsRC kpiVKCLOSE(KernelCallerContext* context, HQC connection, HQC* object,
                         u32 closeOptions, u32* count, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiVKCLOSE);
  XTR_PARMS("Options:%u", closeOptions);
  *count = 0;
  KCON* c = kqiConnection(connection);
  xcsRC rc = 0;
  if (c == nullptr) {
    rc = kqiUnexpectedCode(fn13::kpiVKCLOSE, 2, xecS_E_INVALID_HQCB);
  } else {
    rc = kqiCloseIt(context, c, object, closeOptions, count);
  }
  kqiSetCompletion(fn13::kpiVKCLOSE, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiCloseIt(KernelCallerContext* context, KCON* connection, HQC* objectHandle,
                         u32 closeOptions, u32* resultCount) {
  XTR_FUNCTION(fn13::kqiCloseIt);
  KCON* c = connection;
  *resultCount = 0;
  KHOB* h = zslCell<KHOB>(*objectHandle);
  if (h == nullptr || memcmp(h->EyeCatcher, "KHOB", 4) != 0) {
    DumpChain* chain = nullptr;
    if (h != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_START, "pHobj", h, sizeof *h);
    xcsPDCR(fn13::kqiCloseIt, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), chain, 0);
    XTR_RETURN(0);
  }
  xcsRC rc = 0;
  KHOB* refused = nullptr;
  if (h->ObjectType == kqiTYPE_SCRATCH_PAD) {
    rc = closeOptions != kqiCO_NONE ? lrcE_OPTION_NOT_VALID_FOR_TYPE
                                    : kqiCloseScratchPad(context, c, h);
    if (rc == 0) *resultCount = 1;
  } else if ((h->ObjectType & kqiTYPE_CLASS_MASK) != kqiTYPE_QUEUE) {
    rc = kqiCloseNonQueue(h, closeOptions);
    if (rc == 0) {
      rc = kqiDeleteQPath(context, c, h);
      rc = kqiCombineCodes(rc, kqiFreeObjectHandle(c, h));
      *resultCount = 1;
    }
  } else if (h->ListCount > 0 && closeOptions != kqiCO_NONE) {
    rc = lrcE_OPTION_NOT_VALID_FOR_TYPE;
  } else {
    // Every member in record order; those that fail stay, chained again in
    // their order, the first of them becoming the caller's handle.
    KHOB* kept = nullptr;
    KHOB* keptLast = nullptr;
    for (KHOB* m = h; m != nullptr;) {
      KHOBLocal* ml = kqiHandleLocal(m);
      KHOB* next = ml != nullptr ? ml->ListNext : nullptr;
      xcsRC mc = 0;
      if ((m->ListFlags & kqiLIST_COPY) == 0) {
        if (rc == 0) rc = incomplete(m);
        mc = kqiCloseQueue(context, c, m, closeOptions);
      }
      if (error(mc)) {
        rc = mc;
        if (mc == lrcE_NOT_AUTHORIZED) refused = m;
        if (ml != nullptr) ml->ListNext = nullptr;
        if (keptLast == nullptr) {
          kept = m;
        } else if (KHOBLocal* kl = kqiHandleLocal(keptLast); kl != nullptr) {
          kl->ListNext = m;
        }
        keptLast = m;
      } else {
        if (mc != 0 && !error(rc)) rc = mc;
        // A copy holds no counts of its own.
        if ((m->ListFlags & kqiLIST_COPY) == 0) {
          rc = kqiCombineCodes(rc, kqiDeleteQPath(context, c, m));
        }
        rc = kqiCombineCodes(rc, kqiFreeObjectHandle(c, m));
        ++*resultCount;
      }
      m = next;
    }
    if (kept != nullptr) *objectHandle = kept->OwnHandle;
  }
  if (!error(rc)) *objectHandle = NULL_HQC;
  if (rc == lrcE_NOT_AUTHORIZED && refused != nullptr) {
    c->EventReason = 2035;
    KEVD& d = c->EventData;
    d.Qualifier = 3;
    memcpy(d.UserId, refused->HandleIdentity, kqiUSER_ID_LEN);
    memcpy(d.ObjectName, refused->ObjectName, kqiNAME_LEN);
    d.ObjectType = 1;
    kqiErrorEvent(context, c, nullptr);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiCloseQueue(KernelCallerContext* context, KCON* connection, KHOB* handle,
                            u32 closeOptions) {
  XTR_FUNCTION(fn13::kqiCloseQueue);
  KCON* c = connection;
  KHOB* h = handle;
  if (h->OpenPending != 0) XTR_RETURN(0);
  KAB* a = labpKernelAnchor;
  if (a == nullptr) {
    xcsPDCR(fn13::kqiCloseQueue, 5, xecF_E_UNEXPECTED_RC, xcsMakeInserts(xecS_E_NOT_CONNECTED),
            nullptr, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  {
    // A wake-up of this queue's waiters in progress finishes first.
    xcsGuard<kqiMutexLock> waiters(&a->WaiterMutex, fn13::kqiCloseQueue, 1, 2);
    if (waiters.rc() != 0) XTR_RETURN(waiters.rc());
    const xcsRC released = waiters.release();
    if (released != 0) XTR_RETURN(released);
  }
  releaseClusterRecords(c, h);

  const HSHMEMB q = h->ResolvedQueueEntry;
  LQH* e = entryOf(q);
  if (e == nullptr) XTR_RETURN(noted(6, xecS_E_INVALID_HSMB));
  u32 held = apiLOCK_ENTRY;
  xcsRC rc = apiLockQHandle(context, q, held);
  // Test builds: the entry lock refused (a list member whose close fails).
  if (rc == 0 && XCS_FAULT("kqiCloseQueue.locked") == XCS_FAULT_FAIL) {
    apiUnlockQHandle(context, q, held);
    rc = lrcE_RESOURCE_PROBLEM;
  }
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED) XTR_RETURN(rc);
  u32 deleteIt = 0;
  rc = kqiCheckForDelete(context, c, h, e, closeOptions, &deleteIt);
  if (rc == 0 && deleteIt != 0) {
    // Again under the catalogue lock as well: the state may have changed
    // while the entry was released.
    rc = apiUnlockQHandle(context, q, held);
    held = 0;
    if (rc == 0) {
      rc = apiLockQHandle(context, q, apiLOCK_ENTRY | apiLOCK_CATALOGUE);
      if (rc == 0 || rc == arcW_OBJECT_WOUNDED) {
        held = apiLOCK_ENTRY | apiLOCK_CATALOGUE;
        rc = kqiCheckForDelete(context, c, h, e, closeOptions, &deleteIt);
      }
    }
    if (rc == 0 && deleteIt != 0) e->LiveQ.QueueDeleted = 1;
  }
  if (rc != 0) {
    if (held != 0) apiUnlockQHandle(context, q, held);
    XTR_RETURN(rc);
  }

  kqiClearWaitersOnClose(h, &e->LiveQ, deleteIt);
  const bool reader = (h->OpenOptions & kqiOO_INPUT) != 0;
  if (reader && kqiInputCount(e) == 1 && attr(e, kqiQA_TRIGGER) != 0 && deleteIt == 0) {
    u32 unlocked = 0;
    kqiTriggerOnClose(context, c, e, &unlocked);
    if (unlocked != 0) {
      rc = apiLockQHandle(context, q, apiLOCK_ENTRY);
      if (rc != 0 && rc != arcW_OBJECT_WOUNDED) {
        if ((held & apiLOCK_CATALOGUE) != 0) apiUnlockQHandle(context, q, apiLOCK_CATALOGUE);
        XTR_RETURN(rc);
      }
      rc = 0;
    }
  }
  if ((h->OpenOptions & kqiOO_BROWSE) != 0 && !xcsIsNullHQC(h->BrowseCursor)) {
    const HQC cursor = h->BrowseCursor;
    h->BrowseCursor = NULL_HQC;
    rc = kqiCombineCodes(rc, noted(7, apiBrowseDelete(context, q, cursor)));
  }
  kqiUnsetOpenStateByMagic(c, h, e);
  KLQ& live = e->LiveQ;
  if (live.QueueLoaded != 0 &&
      (deleteIt != 0 || (kqiInputCount(e) == 0 && kqiOutputCount(e) == 0 &&
                         live.BrowseCount == 0))) {
    rc = kqiCombineCodes(rc, noted(8, apiUnloadQueue(context, q)));
    live.QueueLoaded = 0;
  }
  if (e->ObjType == kqiTYPE_LOCAL_QUEUE) {
    rc = kqiCombineCodes(rc, noted(9, apiCloseQueue(context, q)));
  }
  if (kqiInputCount(e) == 0 && live.BrowseCount == 0 &&
      live.WaiterListState != kqiWAITERS_NONE) {
    rc = kqiCombineCodes(rc, kqiTermWaiters(e));
  }
  if (deleteIt != 0) {
    // The locks go with the deletion.
    kqiDeleteTemporaryQueue(context, c, h);
  } else {
    rc = kqiCombineCodes(rc, noted(10, apiUnlockQHandle(context, q, held)));
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiCheckForDelete(KernelCallerContext* context, KCON* connection, KHOB* handle,
                                LQH* entry, u32 closeOptions, u32* deleteIt) {
  XTR_FUNCTION(fn13::kqiCheckForDelete);
  XTR_PARMS("Options:%u", closeOptions);
  *deleteIt = 0;
  const KLQ& q = entry->LiveQ;
  const bool last = q.DeletePending != 0 && q.OpenCount <= 1;
  const u32 type = attr(entry, kqiQA_TYPE), definition = attr(entry, kqiQA_DEFTYPE);
  xcsRC rc = 0;
  if (type != kqiQTYPE_LOCAL ||
      (definition != kqiDEFTYPE_PERMANENT && definition != kqiDEFTYPE_TEMPORARY)) {
    // Not a dynamic queue: nothing to delete.
    if (closeOptions != kqiCO_NONE) rc = lrcE_OPTION_NOT_VALID_FOR_TYPE;
  } else if (definition == kqiDEFTYPE_TEMPORARY) {
    if (handle->Owner != 0) {
      *deleteIt = 1;
    } else if (closeOptions != kqiCO_NONE) {
      rc = lrcE_OPTION_NOT_VALID_FOR_TYPE;
    } else {
      *deleteIt = last ? 1 : 0;
    }
  } else if (closeOptions != kqiCO_NONE && q.DeletePending == 0) {
    if (handle->Owner == 0) {
      const u8 none[kqiIDENTITY_LEN] = {};
      kqiSetCheckedObjectFile(context, entry);
      rc = kqiAuthorityChecks(context, connection->UserIdentity, kqiAuthorityFlags(connection),
                              handle->ResolvedQName, kqiTYPE_LOCAL_QUEUE, none, kqiAUTH_DELETE,
                              1);
      kqiClearCheckedObjectFile(context);
    }
    u32 inUse = 0;
    if (rc == 0) rc = apiCheckObjectInUse(context, handle->ResolvedQueueEntry, &inUse);
    if (rc == 0 && inUse != 0) rc = lrcE_Q_NOT_EMPTY;
    if (rc == 0 && closeOptions == kqiCO_DELETE) {
      if (static_cast<i32>(attr(entry, kqiQA_CURDEPTH)) == -1) {
        // Loaded and unloaded again to learn its depth.
        rc = apiLoadQueue(context, handle->ResolvedQueueEntry);
        const u32 depth = attr(entry, kqiQA_CURDEPTH);
        rc = kqiCombineCodes(rc, apiUnloadQueue(context, handle->ResolvedQueueEntry));
        entry->LiveQ.QueueLoaded = 0;
        if (rc == 0 && depth != 0) rc = lrcE_Q_NOT_EMPTY;
      } else if (attr(entry, kqiQA_CURDEPTH) != 0) {
        rc = lrcE_Q_NOT_EMPTY;
      }
    }
    if (rc == 0) *deleteIt = 1;
  } else {
    *deleteIt = last ? 1 : 0;
  }
  if (*deleteIt != 0 && q.DeletePending == 0) handle->DeleteOnClose = 1;
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiClearWaitersOnClose(KHOB* handle, KLQ* queue, u32 deleteIt) {
  XTR_FUNCTION(fn13::kqiClearWaitersOnClose);
  // The block lies in its queue's entry.
  const LQH* e = reinterpret_cast<const LQH*>(reinterpret_cast<const u8*>(queue) -
                                              offsetof(LQH, LiveQ));
  if (queue->WaiterListState == kqiWAITERS_NONE ||
      (kqiInputCount(e) == 0 && queue->BrowseCount == 0)) {
    XTR_RETURN(0);
  }
  FNCLinkHeader* mine = nullptr;
  FNCLinkAnchor* mineAnchor = nullptr;
  FNCLink mineLink{};
  for (const auto& [list, anchor] : {std::pair{&queue->WaiterListA, &queue->WaiterAnchorA},
                                     std::pair{&queue->WaiterListB, &queue->WaiterAnchorB}}) {
    lcsFNCLinkRecover(anchor);
    FNCLink link{};
    u32 atEnd = 0;
    // A list in shared memory is walked a bounded number of steps.
    u32 steps = 0;
    for (lcsFNCLinkFind(list, lcsFIND_FIRST, &atEnd, &link); atEnd == 0 && steps < 100000;
         lcsFNCLinkFind(list, lcsFIND_NEXT, &atEnd, &link), ++steps) {
      KWTR* w = zslCell<KWTR>(link);
      if (w == nullptr) break;
      if (xcsSameHQC(w->ObjectHandle, handle->OwnHandle)) {
        mine = list;
        mineAnchor = anchor;
        mineLink = link;
      } else if (deleteIt != 0) {
        w->ResultCode = lrcE_Q_DELETED;
        xcsPostEventSem(w->Event);
      }
    }
  }
  if (mine != nullptr) {
    lcsFNCLinkRemove(mineAnchor, mine, &mineLink, lcsANCHOR_TAKE_OUT);
    lcsFNCLinkComplete(mineAnchor);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiDeleteTemporaryQueue(KernelCallerContext* context, KCON* connection,
                                      KHOB* handle) {
  XTR_FUNCTION(fn13::kqiDeleteTemporaryQueue);
  const HSHMEMB q = handle->ResolvedQueueEntry;
  LQH* e = entryOf(q);
  constexpr u32 both = apiLOCK_ENTRY | apiLOCK_CATALOGUE;
  if (handle->DeleteOnClose != 0) {
    const xcsRC rc = apiDeleteDynamicQueue(context, q);
    if (rc != 0) {
      apiUnlockQHandle(context, q, both);
      XTR_RETURN(rc);
    }
    e->LiveQ.DeletePending = 1;
  }
  if (e->LiveQ.DeletePending == 0 || e->LiveQ.OpenCount >= 2) {
    // Others still have it open: it stays a zombie until the last of them.
    XTR_RETURN(apiUnlockQHandle(context, q, both));
  }
  xcsRC rc = apiUnlockQHandle(context, q, apiLOCK_ENTRY);
  const bool counted = onPath(handle, q);
  rc = kqiCombineCodes(rc, kqiDeleteQPath(context, connection, handle));
  if (!counted && kqiHoldsCatalogueLock()) {
    // Never counted (its creation failed): the path release cannot remove it.
    handle->OpenPending = 1;
    rc = kqiCombineCodes(rc, apiDeleteZombieQueue(context, q));
  }
  if (kqiHoldsCatalogueLock()) rc = kqiCombineCodes(rc, apiUnlockQHandle(context, q, apiLOCK_CATALOGUE));
  XTR_RETURN(rc);
}
