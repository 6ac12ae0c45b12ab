// Kernel verbs: scratch pads.
//
// A scratch pad is a catalogue object of type 512 whose slots the queue
// layer keeps (its file, image and log records are the queue layer's);
// the kernel gives it an object handle with an open count on path element
// 0 and keeps its "loaded" mark in the entry's KLQ QueueLoaded word: set by
// the first open, cleared by the last close.  The count and the mark change
// only under the pad's entry lock.
//
// Scratch pads hold the queue manager's own recoverable state, so every
// verb here needs set authority on the queue manager object for the
// connection's identity (the kernel's own connections pass): a caller
// without it is refused 2035 before anything is looked up.
//
// An open whose load fails gives back the count, the mark and the handle
// before it reports the failure: the mark is never left set for an image
// that is not loaded, and the disconnect finds nothing of it to release.
#include "aoc.h"
#include "api.h"
#include "atm.h"
#include "kpiint.h"
#include "xcsfault.h"
#include "zsq.h"

namespace {

constexpr u32 kScratchPad = kqiTYPE_SCRATCH_PAD;
constexpr u32 kLockBoth = apiLOCK_ENTRY | apiLOCK_CATALOGUE;
constexpr u32 kInUnitOfWork = 0x4;  // update option: under syncpoint
// The pad's definition as the catalogue keeps it.
//    0 "LSPA"  4 Version 1  8 Name[48]  56 SlotSize  60 Slots
struct LSPA {
  char EyeCatcher[4];
  u32 Version;
  char Name[48];
  u32 SlotSize;
  u32 Slots;
};
static_assert(sizeof(LSPA) == 64);
static_assert(offsetof(LSPA, SlotSize) == 56);

// The connection and its right to scratch pads: set authority on the
// queue manager object; a refusal fills the connection's event fields.
xcsRC admitted(KernelCallerContext* context, HQC connection, fn13::Row function, KCON** c) {
  *c = kqiConnection(connection);
  if (*c == nullptr) return kqiUnexpectedCode(function, 1, xecS_E_INVALID_HQCB);
  const xcsRC rc = kqiMayResolve(context, *c);
  if (rc == lrcE_NOT_AUTHORIZED) {
    LOS qmgr{};
    memcpy(qmgr.EyeCatcher, "LOS ", 4);
    qmgr.Version = 1;
    qmgr.ObjectType = kqiTYPE_QMGR;
    memcpy(qmgr.ObjectName, labpSessionAnchor->QMgrName, sizeof qmgr.ObjectName);
    memset(qmgr.AlternateUserId, ' ', sizeof qmgr.AlternateUserId);
    kqiSPIAuthorityEvent(context, *c, &qmgr, 0);
  }
  return rc;
}

// The pad's entry locked for a slot operation: a wounded entry is let go
// again and reported damaged.
xcsRC lockEntry(KernelCallerContext* context, HSHMEMB entry, fn13::Row function, u32 probe) {
  xcsRC rc = apiLockQHandle(context, entry, apiLOCK_ENTRY);
  if (rc == arcW_OBJECT_WOUNDED) {
    apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
    return krcE_OBJECT_DAMAGED;
  }
  if (rc != 0 && !zutAlreadyReported(rc)) rc = kqiUnexpectedCode(function, probe, rc);
  return rc;
}

// A slot verb's connection admitted and its pad's handle resolved.
xcsRC padHandle(KernelCallerContext* context, HQC connection, HQC object, fn13::Row function,
                KHOB** handle) {
  KCON* c = nullptr;
  const xcsRC rc = admitted(context, connection, function, &c);
  if (rc != 0) return rc;
  KHOB* h = kqiHandle(object);
  if (h == nullptr || h->ObjectType != kScratchPad ||
      zslBlock<LQH>(h->ResolvedQueueEntry) == nullptr) {
    return kqiUnexpectedCode(function, 2, xecS_E_INVALID_HQCB);
  }
  *handle = h;
  return 0;
}

}  // namespace

XCS_API xcsRC kpiSPICreateScratchPad(KernelCallerContext* context, HQC connection,
                                     const char* name, u32 slotSize, u32 slots, u32* compCode,
                                     u32* reason) {
  XTR_FUNCTION(fn13::kpiSPICreateScratchPad);
  KCON* c = nullptr;
  xcsRC rc = admitted(context, connection, fn13::kpiSPICreateScratchPad, &c);
  if (rc == 0) {
    LSPA record{};
    memcpy(record.EyeCatcher, "LSPA", 4);
    record.Version = 1;
    memcpy(record.Name, name, sizeof record.Name);
    record.SlotSize = slotSize;
    record.Slots = slots;
    HSHMEMB entry = NULL_HSHMEMB;
    rc = apiCreateObject(context, &record, kScratchPad, c->UserIdentity, &entry);
    switch (rc) {
      case 0: rc = apiUnlockQHandle(context, entry, apiLOCK_ENTRY); break;
      case arcE_USER_NOT_FOUND: rc = lrcE_NOT_AUTHORIZED; break;
      case arcE_OUT_OF_QIDS: rc = krcE_RESOURCE_PROBLEM; break;
      case arcE_NAME_CLASH: rc = krcE_OBJECT_ALREADY_EXISTS; break;
      case lrcE_Q_SPACE_NOT_AVAILABLE:
      case lrcE_S_FILE_ERROR:
      case lrcE_S_OS_OBJECT_EXISTS:
      case krcE_STORAGE_NOT_AVAILABLE:
      case xecSTOP:
      case xecSTOP_ALL: break;
      default: rc = kqiUnexpectedCode(fn13::kpiSPICreateScratchPad, 2, rc);
    }
  }
  kqiSetCompletion(fn13::kpiSPICreateScratchPad.Index, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIDeleteScratchPad(KernelCallerContext* context, HQC connection,
                                     const char* name, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIDeleteScratchPad);
  KCON* c = nullptr;
  xcsRC rc = admitted(context, connection, fn13::kpiSPIDeleteScratchPad, &c);
  if (rc == 0) {
    u8 attributes[aocATTR_MAX + 64] = {};
    HSHMEMB entry = NULL_HSHMEMB;
    rc = apiEnquireObject(context, name, kScratchPad, attributes, &entry, kLockBoth);
    // A damaged pad can be deleted.
    if (rc == arcW_OBJECT_WOUNDED || rc == krcE_OBJECT_DAMAGED) rc = 0;
    if (rc == arcE_OBJECT_NOT_FOUND) rc = krcE_UNKNOWN_OBJECT_NAME;
    if (rc != 0 && rc != krcE_UNKNOWN_OBJECT_NAME && rc != krcE_STORAGE_NOT_AVAILABLE) {
      rc = kqiUnexpectedCode(fn13::kpiSPIDeleteScratchPad, rc == arcE_BAD_PARAMETER ? 2 : 3, rc);
    }
    const LQH* e = rc == 0 ? zslBlock<LQH>(entry) : nullptr;
    if (rc == 0 && (e == nullptr || e->LiveQ.OpenCount != 0)) {
      apiUnlockQHandle(context, entry, kLockBoth);
      rc = e == nullptr ? kqiUnexpectedCode(fn13::kpiSPIDeleteScratchPad, 4, xecS_E_INVALID_HSMB)
                        : krcE_OBJECT_OPEN;
    } else if (rc == 0) {
      rc = apiDeleteObject(context, entry);
    }
  }
  kqiSetCompletion(fn13::kpiSPIDeleteScratchPad.Index, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIOpenScratchPad(KernelCallerContext* context, HQC connection, VKOD* od,
                                   HQC* object, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIOpenScratchPad);
  constexpr fn13::Row fn = fn13::kpiSPIOpenScratchPad;
  KCON* c = nullptr;
  xcsRC rc = admitted(context, connection, fn, &c);
  HQC hq = NULL_HQC;
  KHOB* h = nullptr;
  if (rc == 0) {
    rc = kqiAllocateObjectHandle(c, od, &hq, od->ObjectName, labpSessionAnchor->QMgrName);
    h = rc == 0 ? kqiHandle(hq) : nullptr;
    if (rc == 0 && h == nullptr) rc = kqiUnexpectedCode(fn, 1, xecS_E_INVALID_HQCB);
  }
  HSHMEMB entry = NULL_HSHMEMB;
  if (rc == 0) {
    u8 attributes[aocATTR_MAX + 64] = {};
    rc = apiEnquireObject(context, od->ObjectName, kScratchPad, attributes, &entry,
                          apiLOCK_ENTRY);
    if (rc == arcW_OBJECT_WOUNDED) {
      apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
      rc = krcE_OBJECT_DAMAGED;
    } else if (rc == arcE_OBJECT_NOT_FOUND) {
      rc = krcE_UNKNOWN_OBJECT_NAME;
    } else if (rc != 0 && rc != krcE_STORAGE_NOT_AVAILABLE && rc != krcE_UNKNOWN_OBJECT_NAME) {
      rc = kqiUnexpectedCode(fn, rc == arcE_BAD_PARAMETER ? 2 : 3, rc);
    }
  }
  LQH* e = rc == 0 ? zslBlock<LQH>(entry) : nullptr;
  if (rc == 0 && e == nullptr) {
    apiUnlockQHandle(context, entry, apiLOCK_ENTRY);
    rc = kqiUnexpectedCode(fn, 3, xecS_E_INVALID_HSMB);
  }
  if (rc == 0) {
    KQPE& element = h->QueuePath[0];
    rc = kqiOpenOnEntry(c, h, entry, e, 4);
    bool loadedHere = false;
    if (rc == 0 && e->LiveQ.QueueLoaded == 0) {
      e->LiveQ.QueueLoaded = 1;
      loadedHere = true;
      rc = XCS_FAULT("kpiSPIOpenScratchPad.load") == XCS_FAULT_FAIL
               ? krcE_OBJECT_DAMAGED
               : apiLoadScratchPad(context, entry);
      if (rc != 0 && rc != krcE_OBJECT_DAMAGED && !zutAlreadyReported(rc)) {
        rc = kqiUnexpectedCode(fn, 4, rc);
      }
    }
    if (rc != 0) {
      // Given back under the lock: the mark (only a load made here set
      // it), the count; the handle below.
      if (loadedHere) e->LiveQ.QueueLoaded = 0;
      if (element.InUse != 0) kqiDecOpenCountByMagic(c, h, &element, e);
    }
    rc = kqiCombineCodes(rc, apiUnlockQHandle(context, entry, apiLOCK_ENTRY));
  }
  if (rc != 0 && h != nullptr) {
    kqiFreeObjectHandle(c, h);
    hq = NULL_HQC;
  }
  if (rc == 0) *object = hq;
  kqiSetCompletion(fn.Index, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

xcsRC kqiCloseScratchPad(KernelCallerContext* context, KCON* c, KHOB* h) {
  constexpr fn13::Row fn = fn13::kpiSPICloseScratchPad;
  xcsRC rc = kqiCloseNonQueue(h, 0);
  if (rc != 0) return rc;
  const HSHMEMB entry = h->ResolvedQueueEntry;
  LQH* e = zslBlock<LQH>(entry);
  if (e == nullptr) return kqiUnexpectedCode(fn, 3, xecS_E_INVALID_HSMB);
  rc = lockEntry(context, entry, fn, 3);
  if (rc != 0) return rc;
  if (e->LiveQ.OpenCount == 1 && e->LiveQ.QueueLoaded != 0) {
    rc = apiUnloadScratchPad(context, entry);
    e->LiveQ.QueueLoaded = 0;
  }
  rc = kqiCombineCodes(rc, apiCloseQueue(context, entry));
  rc = kqiCombineCodes(rc, apiUnlockQHandle(context, entry, apiLOCK_ENTRY));
  if (rc == 0) rc = kqiDeleteQPath(context, c, h);
  if (rc == 0) rc = kqiFreeObjectHandle(c, h);
  return rc;
}

XCS_API xcsRC kpiSPICloseScratchPad(KernelCallerContext* context, HQC connection, HQC* object,
                                    u32* compCode, u32* reason) {
  XTR_FUNCTION(fn13::kpiSPICloseScratchPad);
  KCON* c = nullptr;
  xcsRC rc = admitted(context, connection, fn13::kpiSPICloseScratchPad, &c);
  if (rc == 0) {
    KHOB* h = kqiHandle(*object);
    if (h == nullptr || h->ObjectType != kScratchPad) {
      // Not a pad's handle: recorded, nothing closed, as the close verb
      // treats a handle it cannot take.
      DumpChain* chain = nullptr;
      if (KHOB* b = zslCell<KHOB>(*object); b != nullptr)
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "pHobj", b, sizeof *b);
      xcsPDCR(fn13::kpiSPICloseScratchPad, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), chain, 0);
    } else {
      rc = kqiCloseScratchPad(context, c, h);
      if (rc == 0) *object = NULL_HQC;
    }
  }
  kqiSetCompletion(fn13::kpiSPICloseScratchPad.Index, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIQueryScratchPad(KernelCallerContext* context, HQC connection, HQC object,
                                    u32 options, u32 length, void* buffer, u32* compCode,
                                    u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIQueryScratchPad);
  constexpr fn13::Row fn = fn13::kpiSPIQueryScratchPad;
  KHOB* h = nullptr;
  xcsRC rc = padHandle(context, connection, object, fn, &h);
  if (rc == 0) rc = lockEntry(context, h->ResolvedQueueEntry, fn, 3);
  if (rc == 0) {
    rc = apiQueryScratchPad(context, h->ResolvedQueueEntry, options, &length, buffer);
    rc = kqiCombineCodes(rc, apiUnlockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY));
  }
  kqiSetCompletion(fn.Index, 1, rc, compCode, reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiSPIUpdateScratchPad(KernelCallerContext* context, HQC connection, HQC object,
                                     u32 options, u32 length, void* buffer, u32* compCode,
                                     u32* reason) {
  XTR_FUNCTION(fn13::kpiSPIUpdateScratchPad);
  constexpr fn13::Row fn = fn13::kpiSPIUpdateScratchPad;
  KHOB* h = nullptr;
  xcsRC rc = padHandle(context, connection, object, fn, &h);
  bool started = false;
  if (rc == 0 && (options & kInUnitOfWork) != 0) {
    rc = apiSyncPointCheck(context);
    if (rc != 0 && rc != lrcE_SYNCPOINT_NOT_AVAILABLE && !zutAlreadyReported(rc)) {
      rc = kqiUnexpectedCode(fn, 0, rc);
    }
    if (rc == 0) {
      rc = atmStartOp(context);
      started = rc == 0;
    }
  }
  if (rc == 0) rc = lockEntry(context, h->ResolvedQueueEntry, fn, 3);
  if (rc == 0) {
    rc = apiUpdateScratchPad(context, h->ResolvedQueueEntry, options, length, buffer);
    rc = kqiCombineCodes(rc, apiUnlockQHandle(context, h->ResolvedQueueEntry, apiLOCK_ENTRY));
    static_cast<void>(XCS_FAULT("kpiSPIUpdateScratchPad.written"));
  }
  if (started) atmCompleteOp(context);
  kqiSetCompletion(fn.Index, 1, rc, compCode, reason);
  XTR_RETURN(0);
}
