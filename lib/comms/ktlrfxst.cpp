// The cluster cache while the cache itself is not built: an empty cache.
//
// A connection gets a handle of its own and a header with no flags (no
// subscriptions allowed, no full repository), so nothing the kernel asks
// about is ever found: every query counts 0 records, every choice answers
// that the object is unknown (2085), registration sets are number 0 and
// hold nothing, and no link can name a record (a first-failure record and a
// null address).  The kernel's cluster code relies only on these answers,
// never on knowing that the cache is empty.
#include <atomic>
#include <cstring>

#include "rfx.h"

namespace {

constexpr xcsRC kStorage = 0x20800817;      // reason 2071
constexpr xcsRC kUnknownObject = 0x20800825;  // reason 2085
constexpr xcsRC kOffsetError = 0x000008CB;    // reason 2251

// The handle and its header come in one private block.
struct HandleBlock {
  rfxCacheHandle Handle;
  rfxCacheHeader Header;
};

std::atomic<u32> calls{0};

void counted() { calls.fetch_add(1, std::memory_order_relaxed); }

void none(u32* count, u32* set) {
  if (count != nullptr) *count = 0;
  if (set != nullptr) *set = 0;
}

}  // namespace

XCS_API xcsRC rfxConnectCache(RWRK*, rfxCacheHandle** handle, u32) {
  XTR_FUNCTION(fn20::rfxConnectCache);
  counted();
  *handle = nullptr;
  void* p = nullptr;
  if (xcsGetMem(rfxCOMPONENT, fn20::rfxConnectCache, sizeof(HandleBlock), 0, &p) != 0 ||
      p == nullptr) {
    XTR_RETURN(kStorage);
  }
  auto* b = static_cast<HandleBlock*>(p);
  memset(b, 0, sizeof *b);
  memcpy(b->Handle.EyeCatcher, "RFCH", 4);
  memcpy(b->Header.EyeCatcher, "RCAH", 4);
  b->Handle.Header = &b->Header;
  *handle = &b->Handle;
  XTR_RETURN(0);
}

XCS_API xcsRC rfxDisconnectCache(RWRK*, rfxCacheHandle* handle) {
  XTR_FUNCTION(fn20::rfxDisconnectCache);
  counted();
  if (handle != nullptr) {
    memcpy(handle->EyeCatcher, "?FCH", 4);
    xcsFreeMem(rfxCOMPONENT, handle);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC rfxQueryCLQ(RWRK*, rfxCacheHandle*, u32, u32, const char*, const char*, u32* count,
                          rfxCLUSTER_Q**, u32* set) {
  XTR_FUNCTION(fn20::rfxQueryCLQ);
  counted();
  none(count, set);
  XTR_RETURN(0);
}

XCS_API xcsRC rfxQueryCLQMGR(RWRK*, rfxCacheHandle*, u32, u32, u32, const char*, u32* count,
                             rfxCLUSTER_Q_MGR**, u32, u32* set) {
  XTR_FUNCTION(fn20::rfxQueryCLQMGR);
  counted();
  none(count, set);
  XTR_RETURN(0);
}

XCS_API xcsRC rfxQueryQCLQMGR(RWRK*, rfxCacheHandle*, u32, const char*, u32* count,
                              rfxCLUSTER_Q_MGR**, rfxCLUSTER_Q**, u32, u32* aliasFlag,
                              u32* qmgrSet, u32* queueSet) {
  XTR_FUNCTION(fn20::rfxQueryQCLQMGR);
  counted();
  none(count, qmgrSet);
  if (queueSet != nullptr) *queueSet = 0;
  if (aliasFlag != nullptr) *aliasFlag = 0;
  XTR_RETURN(0);
}

XCS_API xcsRC rfxQueryCLSUB(RWRK*, rfxCacheHandle*, u32, u32, const char*, u32* count, RFSB**,
                            u32* set) {
  XTR_FUNCTION(fn20::rfxQueryCLSUB);
  counted();
  none(count, set);
  XTR_RETURN(0);
}

XCS_API xcsRC rfxChooseQ(RWRK*, rfxCacheHandle*, const char*, ZLWH*, WXP*,
                         rfxCLUSTER_Q_MGR** qmgr, rfxCLUSTER_Q** queue, u32*, u32* qmgrSet,
                         u32* queueSet) {
  XTR_FUNCTION(fn20::rfxChooseQ);
  counted();
  if (qmgr != nullptr) *qmgr = nullptr;
  if (queue != nullptr) *queue = nullptr;
  none(qmgrSet, queueSet);
  XTR_RETURN(kUnknownObject);
}

XCS_API xcsRC rfxChooseQMGR(RWRK*, rfxCacheHandle*, u32, const char*, ZLWH*, WXP*,
                            rfxCLUSTER_Q_MGR** qmgr, u32*, u32* aliasFlag, void*, u32* set) {
  XTR_FUNCTION(fn20::rfxChooseQMGR);
  counted();
  if (qmgr != nullptr) *qmgr = nullptr;
  none(aliasFlag, set);
  XTR_RETURN(kUnknownObject);
}

XCS_API xcsRC rfxChooseReposQMGR(RWRK*, rfxCacheHandle*, const char*, const char*, ZLWH*, WXP*,
                                 rfxCLUSTER_Q_MGR** qmgr, u32* set) {
  XTR_FUNCTION(fn20::rfxChooseReposQMGR);
  counted();
  if (qmgr != nullptr) *qmgr = nullptr;
  none(nullptr, set);
  XTR_RETURN(kUnknownObject);
}

XCS_API xcsRC rfxRegister(RWRK*, rfxCacheHandle*, u32, void* const*, u32* set) {
  XTR_FUNCTION(fn20::rfxRegister);
  counted();
  none(nullptr, set);
  XTR_RETURN(0);
}

XCS_API xcsRC rfxDeregister(RWRK*, rfxCacheHandle*, i32, u32* set) {
  XTR_FUNCTION(fn20::rfxDeregister);
  counted();
  none(nullptr, set);
  XTR_RETURN(0);
}

XCS_API xcsRC rfxEnumCLQ(RWRK*, rfxCacheHandle*, u32, rfxCLQCallback, void*, u32) {
  XTR_FUNCTION(fn20::rfxEnumCLQ);
  counted();
  XTR_RETURN(0);  // no record to call back with
}

XCS_API xcsRC rfxLINK(rfxCacheHandle*, rfxCacheHeader*, u32 link, void** address) {
  XTR_FUNCTION(fn20::rfxLINK);
  counted();
  *address = nullptr;
  // No record exists, so no link names one.
  xcsPDCR(rfxCOMPONENT, fn20::rfxLINK, 1, kOffsetError, xcsMakeInserts(link), nullptr, 0);
  XTR_RETURN(kOffsetError);
}

XCS_API xcsRC rfxCallWLM(ZLWH*, WXP*, void*, void*, void*) {
  XTR_FUNCTION(fn20::rfxCallWLM);
  counted();
  XTR_RETURN(0);
}

#if VKM_FAULT_INJECTION
XCS_API u32 rfxCallCount(void) { return calls.load(std::memory_order_relaxed); }
#endif
