// Test support for queues through the facade: a local queue defined and
// loaded, and messages put and got as the kernel makes those calls, with
// the queue's entry locked around each.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "cattest.h"
#include "gtest/gtest.h"
#include "queueops_support.h"

namespace facadetest {

inline constexpr xcsRC kNoMessage = lrcE_NO_MSG_AVAILABLE, kWounded = arcW_OBJECT_WOUNDED;

// One facade call with the entry's mutex held, as the kernel makes it;
// the lock words are as they were afterwards.
template <class Fn>
xcsRC locked(KernelCallerContext* c, const QHandle& h, Fn call) {
  const ATAB* a = static_cast<ATAB*>(c->DataThreadBlock);
  const u32 flags = a->LockFlags;
  const i32 count = a->QLockCount;
  const xcsRC l = apiLockQHandle(c, h, 1);
  if (l != 0 && l != kWounded) return l;
  const xcsRC rc = call();
  EXPECT_EQ(apiUnlockQHandle(c, h, 1), 0u);
  EXPECT_EQ(a->LockFlags, flags);
  EXPECT_EQ(a->QLockCount, count);
  return rc;
}

// A local queue of that name, deep enough for any test, loaded.
inline QHandle defineQueue(KernelCallerContext* c, const std::string& name) {
  u8 attrs[aocATTR_MAX] = {};
  qftest::localAttributes(attrs, name.c_str());
  aqSetWord(attrs, aqa::CurrentDepth, 0);
  aqSetWord(attrs, qotest::kMaxDepth, 100000);
  u8 creator[52] = {};
  memcpy(creator, "vkm         ", 12);
  QHandle h = NULL_HSHMEMB;
  EXPECT_EQ(apiCreateObject(c, attrs, aocTYPE_LOCAL_QUEUE, creator, &h), 0u) << name;
  // The creation leaves the entry locked for its caller; an open loads
  // the queue.
  EXPECT_EQ(apiUnlockQHandle(c, h, 1), 0u);
  EXPECT_EQ(locked(c, h, [&] { return apiLoadQueue(c, h); }), 0u) << name;
  return h;
}

// The local queue of that name as a restarted queue manager has it, loaded
// (a null handle when there is none).
inline QHandle findQueue(KernelCallerContext* c, const std::string& name) {
  std::vector<u8> attrs(aocATTR_MAX);
  QHandle h = NULL_HSHMEMB;
  const xcsRC rc =
      apiEnquireObject(c, cattest::objName(name).data(), aocTYPE_LOCAL_QUEUE, attrs.data(), &h, 0);
  EXPECT_EQ(rc, 0u) << name;
  if (rc != 0) return NULL_HSHMEMB;
  EXPECT_EQ(locked(c, h, [&] { return apiLoadQueue(c, h); }), 0u) << name;
  return h;
}

inline xcsRC put(KernelCallerContext* c, const QHandle& h, const std::string& data, u32 persistence,
                 u32 options = 0) {
  qotest::Header header(persistence);
  const void* part = data.data();
  const u32 length = static_cast<u32>(data.size());
  return locked(c, h, [&] {
    return apiPutMessage(c, h, options, header.Bytes.data(), static_cast<u32>(header.Bytes.size()),
                         1, &part, &length, 0);
  });
}

struct Got {
  xcsRC Code;
  std::string Data;
  u32 Persistence;
};
inline Got get(KernelCallerContext* c, const QHandle& h, u32 options = 0, HQC cursor = NULL_HQC) {
  qotest::Header header;
  std::vector<char> buffer(4096, 0);
  u32 total = 0, reportLength = 0;
  void* report = nullptr;
  const xcsRC rc = locked(c, h, [&] {
    return apiGetMessage(c, h, cursor, static_cast<uintptr_t>(buffer.size()), options, 0, 0,
                         reinterpret_cast<uintptr_t>(header.Bytes.data()),
                         reinterpret_cast<uintptr_t>(buffer.data()),
                         reinterpret_cast<uintptr_t>(&total), reinterpret_cast<uintptr_t>(&report),
                         reinterpret_cast<uintptr_t>(&reportLength), 0);
  });
  if (report != nullptr) xcsFreeMem(fn04::component, report);
  return {rc, rc == 0 ? std::string(buffer.data(), total) : "", header.get(vkmd::Persistence)};
}

// The data of every message a destructive get finds, in order.
inline std::vector<std::string> drain(KernelCallerContext* c, const QHandle& h) {
  std::vector<std::string> out;
  for (;;) {
    const Got g = get(c, h);
    if (g.Code != 0) {
      EXPECT_EQ(g.Code, kNoMessage);
      return out;
    }
    out.push_back(g.Data);
  }
}

}  // namespace facadetest
