// The queue operations layer's tests: the catalogue's test queue manager
// with the queue layer started through aqmStartup, local queues "QO.Qn"
// with their files, every call made with the entry's mutex held as the
// facade holds it, and the message headers and get requests the calls
// take.  Shared with the peer program (progs/aqops_peer.cpp).
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "aqm.h"
#include "aqmint.h"
#include "queuefile_support.h"

namespace qotest {

using qftest::Shared;

// Attribute words the put reads.
inline constexpr u32 kDefPersistence = 136, kMaxDepth = 268;
// The fixture's queues.
inline constexpr u32 kQueues = 3;

// The entry's mutex around one call, as the facade holds it.
template <class Fn>
xcsRC locked(ThreadData* td, LQH* e, Fn call) {
  const xcsRC l = aocLockQHandle(td, e);
  if (l != 0) return l;
  const xcsRC rc = call();
  aocUnlockQHandle(td, e);
  return rc;
}

// A local queue's entry and its file, written through the layer.
inline xcsRC makeLocal(ThreadData* td, const std::string& name, LQH** out, u32 qtype = aqqQTYPE_LOCAL) {
  xcsRC rc = qftest::makeQueue(td, name, out);
  if (rc != 0) return rc;
  LQH* e = *out;
  u8* a = aqEntryAttrs(e);
  qftest::localAttributes(a, name.c_str(), qtype);
  aqSetWord(a, aqa::CurrentDepth, 0);
  aqSetWord(a, kMaxDepth, 100000);
  aqSetWord(a, kDefPersistence, 0);
  const ADHA f = qftest::fileAddress(e);
  rc = adhCreate(td, &f, adhCREATE_REPLACE, 0);
  if (rc != 0) return rc;
  rc = locked(td, e, [&] { return aqmCreateQueue(td, e, a, &f, 1); });
  adhClose(td, &f, 0);
  return rc;
}

// A message header: the kernel prefix and a version-2 descriptor.
struct Header {
  std::vector<u8> Bytes;
  explicit Header(u32 persistence = 0, u32 priority = 0, u32 length = 540) : Bytes(length, 0) {
    memcpy(md(), "MD  ", 4);
    word(vkmd::Version, 2);
    word(vkmd::Priority, priority);
    word(vkmd::Persistence, persistence);
    word(vkmd::Expiry, 0xFFFFFFFF);
    word(vkmd::MsgSeqNumber, 1);
    word(vkmd::OriginalLength, 0xFFFFFFFF);
    word(vkmd::CodedCharSetId, 819);
    word(vkmd::Encoding, 546);
  }
  u8* md() { return Bytes.data() + aqhKERNEL_PREFIX; }
  u32 get(u32 offset) { return aqWord(md(), offset); }
  Header& word(u32 offset, u32 v) {
    aqSetWord(md(), offset, v);
    return *this;
  }
  Header& id(u32 offset, u32 first) {
    memset(md() + offset, 0, 24);
    aqSetWord(md() + offset, 0, first);
    return *this;
  }
};

// One put of data through the layer.
inline xcsRC put(ThreadData* td, LQH* e, Header& h, const std::string& data, u32 options = 0) {
  const void* part = data.data();
  const u32 length = static_cast<u32>(data.size());
  return locked(td, e, [&] {
    return aqmPutMessage(td, e, options, h.Bytes.data(), static_cast<u32>(h.Bytes.size()), 1,
                         &part, &length, 0);
  });
}

// One get through the layer: what it returned and the data.
struct Got {
  xcsRC Code = 0;
  Header H;
  std::string Data;
  u32 Total = 0;
};
inline Got get(ThreadData* td, LQH* e, u32 options = 0, HQC cursor = NULL_HQC,
               u32 bufferLength = 4096, u32 match = 0, const Header* wanted = nullptr) {
  Got g;
  if (wanted != nullptr) g.H = *wanted;
  std::vector<char> buffer(bufferLength + 1, 0);
  void* report = nullptr;
  u32 reportLength = 0;
  g.Code = locked(td, e, [&] {
    return aqmGetMessage(td, e, cursor, bufferLength, options, match, 0,
                         reinterpret_cast<uintptr_t>(g.H.Bytes.data()),
                         reinterpret_cast<uintptr_t>(buffer.data()),
                         reinterpret_cast<uintptr_t>(&g.Total), reinterpret_cast<uintptr_t>(&report),
                         reinterpret_cast<uintptr_t>(&reportLength), 0);
  });
  if (report != nullptr) xcsFreeMem(fn04::component, report);
  g.Data.assign(buffer.data(), g.Total < bufferLength ? g.Total : bufferLength);
  return g;
}

#ifdef CATTEST_OWNER
}  // namespace qotest
#include "coretest.h"
namespace qotest {

// The fixture: the queue layer started and kQueues local queues with their
// files, in a block of the queue set that a peer program can reach.
class World : public cattest::Catalogue {
 protected:
  void SetUp() override {
    Catalogue::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(aqmStartup(td()), 0u);
    ASSERT_EQ(xcsAllocateMemBlock(qm_.asab().QueueSet, sizeof(Shared), xcsSHM_CLEAR, &shared_,
                                  nullptr),
              0u);
    xcsHSHMEMBtoPTRFn(&shared_, reinterpret_cast<void**>(&w_));
    snprintf(w_->DataDir, sizeof w_->DataDir, "%s", qm_.location().c_str());
    for (u32 i = 0; i < kQueues; ++i) {
      ASSERT_EQ(makeLocal(td(), "QO.Q" + std::to_string(i), &q_[i]), 0u);
      w_->Entry[i] = q_[i]->OwnHandle;
    }
  }
  void TearDown() override {
    if (aqipGData != nullptr) aqmShutdown(td(), 0);
    Catalogue::TearDown();
  }
  template <class Fn>
  xcsRC call(LQH* e, Fn f) {
    return locked(td(), e, f);
  }
  // Accessed and loaded, ready for messages.
  void ready(LQH* e) {
    ASSERT_EQ(call(e, [&] { return aqmDoAccessQueue(td(), e); }), 0u);
    ASSERT_EQ(call(e, [&] { return aqmLoadQueue(td(), e); }), 0u);
  }
  // A scratchpad of slots of 100 bytes, created and accessed.
  LQH* accessedPad(const std::string& name, u32 slots) {
    LQH* pad = nullptr;
    {
      cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
      EXPECT_EQ(lock.Code, 0u);
      EXPECT_EQ(cattest::makeEntry(td(), name, aocTYPE_SCRATCHPAD, &pad), 0u);
    }
    if (pad == nullptr) return nullptr;
    aqSetWord(pad->Attributes, aqqPAD_SLOT_SIZE, 100);
    aqSetWord(pad->Attributes, aqqPAD_SLOT_COUNT, slots);
    const ADHA f = qftest::fileAddress(pad);
    EXPECT_EQ(adhCreate(td(), &f, adhCREATE_REPLACE, 0), 0u);
    EXPECT_EQ(call(pad, [&] { return aqmCreateScratchPad(td(), pad, pad->Attributes, &f, 1); }),
              0u);
    adhClose(td(), &f, 0);
    EXPECT_EQ(call(pad, [&] { return aqmDoAccessScratchPad(td(), pad); }), 0u);
    return pad;
  }
  AQLayerBlock* block(LQH* e) { return aqEntryBlock(e); }
  u32 flags(LQH* e) { return block(e)->Flags; }
  u32 attr(LQH* e, u32 offset) { return aqWord(aqEntryAttrs(e), offset); }
  int records(u32 fn, u32 probe) { return coretest::recordsWithProbe(getpid(), fn, probe); }
  std::string path(LQH* e) { return qm_.path(e->Detail.RealName); }
  // Runs the peer program (its op and queue, then its own arguments).
  int peer(const std::vector<std::string>& args, const std::string& faults = "") {
    std::vector<std::string> env;
    if (!faults.empty()) env.push_back("VKM_FAULTS=" + faults);
    return coretest::runProgram("aqops_peer", peerArgs(args), env);
  }
  // The same, with what it printed.
  cattest::PeerRun peerRun(const std::vector<std::string>& args) {
    return cattest::runProgram("aqops_peer", peerArgs(args));
  }
  std::vector<std::string> peerArgs(const std::vector<std::string>& args) {
    std::vector<std::string> all = {qm_.dir(), qftest::handleText(shared_)};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  HSHMEMB shared_{};
  Shared* w_ = nullptr;
  LQH* q_[kQueues] = {};
};
#endif

}  // namespace qotest
