// What the local-transaction units share inside the library: the code
// rules, first-failure records, LSN order, block look-ups and the tuning
// values of the soft logs.
#pragma once

#include <atomic>
#include <cstring>

#include "alm.h"
#include "aocint.h"
#include "atm.h"
#include "xcsfault.h"
#include "xcslockguard.h"
#include "zutrc.h"

namespace atmi {

// The codes that pass through this layer unchanged.
inline bool passSet(xcsRC rc) {
  return rc == 0 || rc == xecSTOP || rc == xecSTOP_ALL || rc == lrcE_STORAGE_NOT_AVAILABLE ||
         rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_UNEXPECTED_ERROR;
}

// A first-failure record of this component with up to two dumped areas.
inline void record(fn05::Row fn, u32 probe, xcsRC rc, u32 insert1 = 0, u32 insert2 = 0,
                   const char* name1 = nullptr, const void* area1 = nullptr, u32 length1 = 0,
                   const char* name2 = nullptr, const void* area2 = nullptr,
                   u32 length2 = 0) {
  DumpChain* chain = nullptr;
  if (area1 != nullptr)
    xcsBuildDumpPtr(&chain, xcsDUMP_START, name1, area1, static_cast<u16>(length1));
  if (area2 != nullptr)
    xcsBuildDumpPtr(&chain, chain == nullptr ? xcsDUMP_START : xcsDUMP_APPEND, name2, area2,
                    static_cast<u16>(length2));
  xcsPDCR(fn, probe, rc, xcsMakeInserts(insert1, insert2), chain, 0);
}

// A lower layer's code as this layer passes it on: the pass-through set
// unchanged, anything else unexpected (with a record naming it).
inline xcsRC mapped(xcsRC rc, fn05::Row fn, u32 probe) {
  if (passSet(rc)) return rc;
  record(fn, probe, xecF_E_UNEXPECTED_RC, rc);
  return lrcE_UNEXPECTED_ERROR;
}

// An allocation's failure: storage codes become the storage and resource
// codes, stop codes pass, anything else is unexpected; always recorded.
inline xcsRC mappedStorage(xcsRC rc, fn05::Row fn, u32 probe) {
  if (rc == 0) return 0;
  xcsRC out = lrcE_UNEXPECTED_ERROR;
  if (rc == xecS_E_NO_SEG || rc == xecS_E_NO_MEM || rc == xecS_E_NONE) {
    out = lrcE_STORAGE_NOT_AVAILABLE;
  } else if (rc == xecS_E_UNABLE_TO_EXTEND) {
    out = lrcE_RESOURCE_PROBLEM;
  } else if (rc == xecSTOP || rc == xecSTOP_ALL) {
    out = rc;
  }
  record(fn, probe, xecF_E_UNEXPECTED_RC, rc);
  return out;
}

// LSNs are 8 bytes, most significant first.
inline int compare(const LSN& a, const LSN& b) { return memcmp(a.Byte, b.Byte, sizeof a.Byte); }
inline bool isNull(const LSN& a) { return a.Byte[0] == 0 && compare(a, LSN{}) == 0; }
inline const LSN& nullLsn() {
  return *reinterpret_cast<const LSN*>(labpSessionAnchor->DataLayerArea.NoTranLSN);
}

inline ATXN* tran(const HSHMEMB& h) { return zslBlock<ATXN>(h); }
inline ATTS* cell(const HQC& h) { return zslCell<ATTS>(h); }
inline ATTL* lists(const SessionData* s) { return zslBlock<ATTL>(s->ListBlock); }
inline ATXC* browseBlock(const SessionData* s) { return zslBlock<ATXC>(s->BrowseBlock); }
inline HSHMEMS tranSet() { return labpSessionAnchor->DataLayerArea.TranSet; }

inline u32 code(const SessionData* s) { return s->RecFlags & attCODE_MASK; }
// Every store of RecFlags is made in program order with the list changes
// around it: a process killed anywhere leaves what the repair expects.
inline void setCode(SessionData* s, u32 code) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s->RecFlags = (s->RecFlags & ~attCODE_MASK) | code;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

inline bool redoComplete() {
  return (labpSessionAnchor->DataLayerArea.StateFlags & asabSTATE_REDO_COMPLETE) != 0;
}

// The table-mutex-held bit of the calling connection.
inline bool holdsTable(const KernelCallerContext* ctx) {
  const ATAB* a = apiThreadAnchor(ctx);
  return a != nullptr && (a->LockFlags & atabLOCK_TRAN_TABLE) != 0;
}

// A settled soft-log tuning value: the default for -1, cut down to a
// multiple of the step (the signed remainder taken off), then held within
// the bounds.
struct TuningRule {
  u32 Slot;
  i32 Default, Step, Minimum, Maximum;
};
inline constexpr TuningRule kPrimary{atmTUNING_PRIMARY, 128, 32, 32, 1024};
inline constexpr TuningRule kSecondary{atmTUNING_SECONDARY, 1024, 128, 128, 4096};
inline i32 settled(const TuningRule& r, i32 value) {
  if (value == -1) value = r.Default;
  value -= value % r.Step;
  if (value < r.Minimum) value = r.Minimum;
  if (value > r.Maximum) value = r.Maximum;
  return value;
}
inline u32 tuning(const TuningRule& r) {
  return static_cast<u32>(settled(r, labpSessionAnchor->Tuning.Value[r.Slot]));
}

// The key of an identity: 8 bytes for kind 1, 140 for kind 2, none else.
inline u32 keyLength(const XTranid& t) {
  return t.Kind == atmKIND_LOCAL ? 8 : t.Kind == atmKIND_XA ? sizeof t.Key : 0;
}

// Two identities name the same unit of work: kind and key.
inline bool sameIdentity(const XTranid& a, const XTranid& b) {
  return a.Kind == b.Kind && memcmp(a.Key, b.Key, keyLength(a)) == 0;
}

// The ordered list walked from the front: f(cell link, record) returns
// true to stop there; whether it stopped.
template <class F>
bool walkOrdered(ATTL* l, F f) {
  u32 end = 0;
  FNCLink link{};
  lcsFNCLinkFind(&l->Ordered, lcsFIND_FIRST, &end, &link);
  while (end == 0) {
    ATTS* c = cell(link);
    if (c != nullptr && f(link, tran(c->Tran))) return true;
    lcsFNCLinkFind(&l->Ordered, lcsFIND_NEXT, &end, &link);
  }
  return false;
}

// The numbering rule: hands out the next number and advances it.
xcsRC drawNumber(SessionData* s, TranNum* number);
// Frees a soft-log header's extents (the header keeps none), or the header
// with its extents.
void freeExtents(ATXP* header);
void freeSoftLog(HSHMEMB header);
// Builds an empty soft-log header for record in set.
xcsRC newSoftLogHeader(HSHMEMB record, u32 capacity, u32 perExtent, HSHMEMB* header);

// A soft-log block of layout T (the header "ATXP" or an extent "ATXS") with
// room for entries after it: allocated in the transaction set and stamped
// with its eyecatcher, version 1 and the offset of its entries.
template <class T>
xcsRC newSoftLogBlock(const char (&eyeCatcher)[5], u32 entries, HSHMEMB* handle, T** block) {
  const xcsRC rc = xcsAllocateMemBlock(tranSet(), sizeof(T) + entries * sizeof(SoftLogEntry), 0,
                                       handle, nullptr);
  if (rc != 0) return rc;
  T* b = zslBlock<T>(*handle);
  memcpy(b->EyeCatcher, eyeCatcher, 4);
  b->Version = 1;
  b->EntriesOffset = sizeof(T);
  *block = b;
  return 0;
}

// The table mutex and a record's data mutex as kinds of xcsGuard
// (xcslockguard.h).  The table mutex is given back with the code of the
// call that held it (release(rc): xecSTOP_ALL declares the table damaged
// first) and answers that code joined with the release's; the data mutex
// is taken for the record named when the guard is made or at
// take(record).  A guard's destructor gives back a mutex still held as
// after a call that ended with 0.  A table lock made with wait 0 is asked
// for 10 ms (atmLockTTMutex: the timed exception of the lock order).
//
//   xcsGuard<atmTableLock> table(ctx);
//   if (table.rc() != 0) return table.rc();
//   xcsGuard<atmDataLock> data(xcsTAKE_LATER, ctx);
//   if ((rc = lookup(&h)) == 0) rc = data.take(h);
//   rc = table.release(rc);
struct atmTableLock {
  explicit atmTableLock(KernelCallerContext* ctx, u32 wait = 1) : ctx_(ctx), wait_(wait) {}
  xcsRC take() { return atmLockTTMutex(ctx_, wait_); }
  xcsRC give(xcsRC rc = 0) { return atmUnlockTTMutex(ctx_, rc); }

 private:
  KernelCallerContext* ctx_;
  u32 wait_;
};
struct atmDataLock {
  explicit atmDataLock(KernelCallerContext* ctx) : ctx_(ctx) {}
  atmDataLock(KernelCallerContext* ctx, HSHMEMB record) : ctx_(ctx), record_(record) {}
  xcsRC take() { return atmLockDataMutex(ctx_, record_); }
  xcsRC take(HSHMEMB record) {
    record_ = record;
    return atmLockDataMutex(ctx_, record);
  }
  xcsRC give() { return atmUnlockDataMutex(ctx_, record_); }
  const HSHMEMB& record() const { return record_; }

 private:
  KernelCallerContext* ctx_;
  HSHMEMB record_ = NULL_HSHMEMB;
};

}  // namespace atmi
