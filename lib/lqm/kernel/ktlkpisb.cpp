// Kernel verbs: the blocks and the rules every kernel unit shares.
//
// Here are the live-queue block that the catalogue has set up in every
// object entry (kpiInitLiveQ), the object handles of a connection
// (kqiAllocateObjectHandle, kqiFreeObjectHandle), the verb return rule and
// the storage and lock mappings, this process's attachment to KernelSet
// and its side tables.  The layouts are in kpiint.h; README.md has the
// lifecycles and the locks.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "aoc.h"
#include "kpiint.h"
#include "zsq.h"

XCS_DATA_DEF KAB* labpKernelAnchor = nullptr;
KernelProcess kqiProcess;

namespace {


// ---------------------------------------------------------------------------
// Side tables: a block's process-local companion, found by the block's cell
// handle.  Each extent of cells gets a row of chunks, claimed under the
// table's mutex and found afterwards without it (a row's key and chunks are
// published once, never taken back); a companion is only ever touched by
// the thread that owns its block.  Nothing is freed while the process
// lives: the rows follow the cell extents of the sets the process has seen.
// ---------------------------------------------------------------------------
template <class T>
class SideTable {
 public:
  T* find(const HQC& h) {
    Slot* s = slot(h, false);
    return s != nullptr && s->Live ? &s->Value : nullptr;
  }
  T* make(const HQC& h) {
    Slot* s = slot(h, true);
    if (s == nullptr) return nullptr;
    s->Value = T{};
    s->Live = true;
    return &s->Value;
  }
  void drop(const HQC& h) {
    if (Slot* s = slot(h, false); s != nullptr) {
      s->Live = false;
      s->Value = T{};
    }
  }

 private:
  static constexpr u32 kRows = 256, kChunkSlots = 64, kChunks = 64;
  struct Slot {
    T Value;
    bool Live;
  };
  struct Chunk {
    Slot Slots[kChunkSlots];
  };
  struct Row {
    std::atomic<uint64_t> Key{0};
    std::atomic<Chunk*> Chunks[kChunks] = {};
  };

  // Never 0 for a valid handle (a segment id may be 0).
  static uint64_t keyOf(const HQC& h) {
    return (static_cast<uint64_t>(static_cast<u32>(h.Extent.Shmid)) + 1) << 32 | h.Extent.Offset;
  }

  Slot* slot(const HQC& h, bool create) {
    if (xcsIsNullHQC(h) || h.QCNumber < 0) return nullptr;
    const u32 n = static_cast<u32>(h.QCNumber);
    if (n >= kChunkSlots * kChunks) return nullptr;
    const uint64_t key = keyOf(h);
    Row* row = nullptr;
    for (Row& r : rows_) {
      const uint64_t k = r.Key.load(std::memory_order_acquire);
      if (k == key) {
        row = &r;
        break;
      }
      if (k == 0) break;
    }
    Chunk* c = row != nullptr ? row->Chunks[n / kChunkSlots].load(std::memory_order_acquire)
                              : nullptr;
    if (c == nullptr && create) {
      std::lock_guard<std::mutex> g(grow_);
      if (row == nullptr) row = claim(key);
      if (row == nullptr) return nullptr;
      std::atomic<Chunk*>& at = row->Chunks[n / kChunkSlots];
      c = at.load(std::memory_order_acquire);
      if (c == nullptr) {
        void* p = nullptr;
        if (xcsGetMem(fn13::component, 0, sizeof(Chunk), 0, &p) != 0 || p == nullptr) return nullptr;
        memset(p, 0, sizeof(Chunk));
        c = static_cast<Chunk*>(p);
        at.store(c, std::memory_order_release);
      }
    }
    return c != nullptr ? &c->Slots[n % kChunkSlots] : nullptr;
  }
  // Under grow_: the row of the key, claiming the first free one.
  Row* claim(uint64_t key) {
    for (Row& r : rows_) {
      const uint64_t k = r.Key.load(std::memory_order_acquire);
      if (k == key) return &r;
      if (k == 0) {
        r.Key.store(key, std::memory_order_release);
        return &r;
      }
    }
    return nullptr;
  }

  Row rows_[kRows];
  std::mutex grow_;
};

SideTable<KCONLocal> connections;
SideTable<KHOBLocal> handles;

// Serialises this process's attachment bookkeeping: labpKernelAnchor and
// the count of threads attached.
std::mutex attachLock;
u32 attachedThreads = 0;

void blank(char* field, size_t length) { memset(field, ' ', length); }

}  // namespace

KCONLocal* kqiConnectionLocal(const KCON* c) { return connections.find(c->OwnHandle); }
KHOBLocal* kqiHandleLocal(const KHOB* h) { return handles.find(h->OwnHandle); }
bool kqiMakeConnectionLocal(const KCON* c) { return connections.make(c->OwnHandle) != nullptr; }
bool kqiMakeHandleLocal(const KHOB* h) { return handles.make(h->OwnHandle) != nullptr; }
void kqiDropConnectionLocal(const KCON* c) { connections.drop(c->OwnHandle); }
void kqiDropHandleLocal(const KHOB* h) { handles.drop(h->OwnHandle); }


bool kqiNulUser(const u8* identity) {
  for (u32 i = 0; i < kqiUSER_ID_LEN; ++i) {
    if (identity[i] != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// This process's attachment to KernelSet.
// ---------------------------------------------------------------------------

xcsRC kqiAttachSet(u16 function, u32 probe, bool* made) {
  *made = false;
  if (labpSessionAnchor == nullptr || xcsIsNullHSHMEMS(labpSessionAnchor->KernelSet)) {
    return kqiLockCode(function, probe, xecS_E_INVALID_HSMS);
  }
  HSHMEMS set = labpSessionAnchor->KernelSet;
  HSHMEMB control{};
  HMTX mutex{};
  xcsRC rc = xcsConnectSharedMem(xcsIC_NULL_SUBPOOL, nullptr, kqiSET_CLASS, &set, &control, &mutex);
  if (rc == xecS_W_ALREADY_CONNECTED) {
    rc = 0;
  } else if (rc == 0) {
    *made = true;
  }
  KAB* a = rc == 0 ? zslBlock<KAB>(control) : nullptr;
  if (rc == 0 && (a == nullptr || memcmp(a->EyeCatcher, "KAB ", 4) != 0)) {
    if (*made) xcsDisconnectSharedMem(set);
    *made = false;
    rc = xecS_E_INVALID_HSMB;
  }
  if (rc != 0) return kqiLockCode(function, probe, rc);
  std::lock_guard<std::mutex> g(attachLock);
  // Written only when it changes: the other threads of the process read it
  // without the lock.
  if (labpKernelAnchor != a) labpKernelAnchor = a;
  if (*made) ++attachedThreads;
  return 0;
}

void kqiDetachSet(bool made) {
  if (!made || labpSessionAnchor == nullptr) return;
  xcsDisconnectSharedMem(labpSessionAnchor->KernelSet);
  std::lock_guard<std::mutex> g(attachLock);
  if (attachedThreads > 0) --attachedThreads;
  if (attachedThreads == 0) labpKernelAnchor = nullptr;
}

void kqiSetCreated(KAB* anchor) {
  std::lock_guard<std::mutex> g(attachLock);
  labpKernelAnchor = anchor;
  attachedThreads = anchor != nullptr ? 1 : 0;
}

// ---------------------------------------------------------------------------
// The rules.
// ---------------------------------------------------------------------------

XCS_API void kqiSetCompletion(u16 function, u32 probe, xcsRC rc, u32* compCode, u32* reason) {
  const u32 family = rc & 0xf000;
  if (family == 0 || family == 0x7000) {
    *reason = rc & 0xffff;
    const u32 top = rc >> 24;
    *compCode = rc == 0 ? 0 : (top == 0x10 || top == 0) ? 1 : 2;
    return;
  }
  if (zutIsStop(rc)) {
    *compCode = 2;
    *reason = rc;
    return;
  }
  xcsPDCR(fn13::component, function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  *compCode = 2;
  *reason = xcsVKRC_UNEXPECTED_ERROR;
}

XCS_API void kqiSPIAuthorityEvent(KernelCallerContext* context, KCON* connection,
                                  const LOS* selector, u32 command) {
  connection->EventReason = 2035;
  KEVD& d = connection->EventData;
  d.Qualifier = 4;
  d.Command = command;
  memcpy(d.UserId,
         selector->AlternateUserId[0] != ' ' ? selector->AlternateUserId
                                             : reinterpret_cast<const char*>(connection->UserIdentity),
         kqiUSER_ID_LEN);
  kqiErrorEvent(context, connection, nullptr);
}

XCS_API xcsRC kqiStorageCode(u16 function, u32 probe, xcsRC rc) {
  return zutMapStorageCode(rc, fn13::Row{function, ""}, probe);
}

XCS_API xcsRC kqiUnexpectedCode(fn13::Row function, u32 probe, xcsRC rc) {
  xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  return krcE_UNEXPECTED_ERROR;
}

XCS_API xcsRC kqiLockCode(u16 function, u32 probe, xcsRC rc) {
  if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) return 0;
  if (zutAlreadyReported(rc)) return rc;
  xcsPDCR(fn13::component, function, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  return krcE_UNEXPECTED_ERROR;
}

XCS_API xcsRC kqiCombineCodes(xcsRC first, xcsRC second) { return zutWorse(first, second); }

XCS_API i32 kqiOwnCcsid() {
  i32 ccsid = 0;
  return xcsGetQMCCSID(&ccsid) == 0 && ccsid != 0 ? ccsid : 850;
}

XCS_API std::uint64_t kqiNowMillis() {
  xcsTIMEVALUE now{};
  if (xcsEstablishTime() != 0 || xcsInqEstablishedTime(&now) != 0) return 0;
  return xcsTimeValueMillis(now);
}

// ---------------------------------------------------------------------------
// The live-queue block.
// ---------------------------------------------------------------------------

XCS_API xcsRC kpiInitLiveQ(HSHMEMB entry) {
  XTR_FUNCTION(fn13::kpiInitLiveQ);
  LQH* e = zslBlock<LQH>(entry);
  if (e == nullptr) XTR_RETURN(0);
  // Everything cleared (the counts, states, intent and trigger time the
  // block starts with, and whatever an earlier entry left in the rest), the
  // service timer stopped.
  KLQ& q = e->LiveQ;
  memset(&q, 0, sizeof q);
  memcpy(q.EyeCatcher, "KLQ ", 4);
  q.ServiceTimerStart[0] = q.ServiceTimerStart[1] = 0xFFFFFFFF;
  q.QueueEntryHandle = NULL_HQC;
  if (KAB* a = labpKernelAnchor; a != nullptr) {
    q.LiveSequence = std::atomic_ref<u32>(a->LiveQueueCounter).fetch_add(1);
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Object handles.
// ---------------------------------------------------------------------------

XCS_API xcsRC kqiAllocateObjectHandle(KCON* connection, const void* descriptor, HQC* result,
                                      const char* objectName, const char* objectQMgrName) {
  XTR_FUNCTION(fn13::kqiAllocateObjectHandle);
  KAB* a = labpKernelAnchor;
  if (a == nullptr || labpSessionAnchor == nullptr) {
    XTR_RETURN(kqiUnexpectedCode(fn13::kqiAllocateObjectHandle, 2, xecS_E_INVALID_HQCB));
  }
  HQC h{};
  const xcsRC cell = xcsAllocateQuickCell(a->HandleCells, &h);
  KHOB* b = cell == 0 ? zslCell<KHOB>(h) : nullptr;
  if (b == nullptr) {
    // Its own mapping: every failure is recorded.
    const xcsRC got = cell != 0 ? cell : xecS_E_INVALID_HQCB;
    xcsPDCR(fn13::kqiAllocateObjectHandle, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(got),
            nullptr, 0);
    if (cell == 0) xcsFreeQuickCell(a->HandleCells, h);
    XTR_RETURN(got == xecS_E_NO_MEM || got == xecS_E_TOO_BIG ? krcE_STORAGE_NOT_AVAILABLE
               : got == xecS_E_UNABLE_TO_EXTEND           ? krcE_RESOURCE_PROBLEM
                                                          : krcE_UNEXPECTED_ERROR);
  }
  memset(b, 0, sizeof *b);
  b->OwnHandle = h;
  if (!kqiMakeHandleLocal(b)) {
    xcsFreeQuickCell(a->HandleCells, h);
    XTR_RETURN(krcE_STORAGE_NOT_AVAILABLE);
  }
  memcpy(b->EyeCatcher, "KHOB", 4);
  u32 type = 0;
  memcpy(&type, static_cast<const u8*>(descriptor) + 8, sizeof type);  // the descriptor's ObjectType
  b->ObjectType = type;
  memcpy(b->ObjectName, objectName, sizeof b->ObjectName);
  memcpy(b->ObjectQMgrName, objectQMgrName, sizeof b->ObjectQMgrName);
  blank(b->ReplyQMgrGiven, sizeof b->ReplyQMgrGiven);
  blank(b->ReplyQGiven, sizeof b->ReplyQGiven);
  blank(b->ReplyQResolved, sizeof b->ReplyQResolved);
  memcpy(b->LocalQMgrName, labpSessionAnchor->QMgrName, sizeof b->LocalQMgrName);
  b->BrowseCursor = NULL_HQC;
  b->ResolvedQueueEntry = NULL_HSHMEMB;
  b->PutState[kqiGROUP_STATE_SEQUENCE] = 1;
  b->GetState[kqiGROUP_STATE_SEQUENCE] = 1;
  b->ClusterDefPriority = -1;
  b->ClusterDefPersistence = -1;
  for (u32 i = 0; i < kqiPATH_ELEMENTS; ++i) {
    KQPE& e = b->QueuePath[i];
    memcpy(e.EyeCatcher, "KQPE", 4);
    e.InUse = 0;
    e.PathIndex = i;
    e.QueueEntry = NULL_HSHMEMB;
  }
  b->OpenPending = 1;
  // Only the connection's own thread changes its handle list: no lock, the
  // anchor still set around the change.
  lcsFNCLinkRecover(&connection->HandleListAnchor);
  lcsFNCLinkAdd(&connection->HandleListAnchor, &connection->HandleList, &h, lcsADD_LAST, nullptr);
  lcsFNCLinkComplete(&connection->HandleListAnchor);
  *result = h;
  XTR_RETURN(0);
}

XCS_API xcsRC kqiFreeObjectHandle(KCON* connection, KHOB* handle) {
  XTR_FUNCTION(fn13::kqiFreeObjectHandle);
  const HQC h = handle->OwnHandle;
  lcsFNCLinkRecover(&connection->HandleListAnchor);
  lcsFNCLinkRemove(&connection->HandleListAnchor, &connection->HandleList, &h,
                   lcsANCHOR_TAKE_OUT);
  lcsFNCLinkComplete(&connection->HandleListAnchor);
  kqiDropHandleLocal(handle);
  memcpy(handle->EyeCatcher, "?HOB", 4);
  KAB* a = labpKernelAnchor;
  const xcsRC rc = a != nullptr ? xcsFreeQuickCell(a->HandleCells, h) : xecS_E_INVALID_HQCB;
  if (rc != 0) {
    xcsPDCR(fn13::kqiFreeObjectHandle, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc),
            nullptr, 0);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  XTR_RETURN(0);
}
