// The queue tests' fixture: the queue layer's world (queuefile_support.h)
// made in this process, with the victim program at hand.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "coretest.h"
#include "queuefile_support.h"

namespace qftest {

// The queue layer's world in this process: the set, the session anchor in
// it, the data-file layer on a directory of the test's own, the global
// queue heap and kEntries local queues "queues/Qn/q".
class QueueWorld : public coretest::SharedSubpool {
 protected:
  void SetUp() override {
    SharedSubpool::SetUp();
    if (HasFatalFailure()) return;
    dir_ = vkmtest::dataRoot() + "/" + coretest::uniqueName("qf");
    ASSERT_EQ(mkdir(dir_.c_str(), 0770), 0);
    ASSERT_EQ(mkdir((dir_ + "/small").c_str(), 0770), 0);
    HSHMEMB first{};
    HMTX mutex{};
    ASSERT_EQ(xcsCreateSharedMemSet2(subpool_, kSetName, nullptr, 0, kSetSize, sizeof(Shared),
                                     0, &set_, &first, &mutex),
              0u);
    void* p = nullptr;
    ASSERT_EQ(xcsHSHMEMBtoPTRFn(&first, &p), 0u);
    w_ = static_cast<Shared*>(p);
    memset(w_, 0, sizeof *w_);
    LSAB& a = w_->Anchor;
    memcpy(a.EyeCatcher, "LSAB", 4);
    memcpy(a.DataLayerArea.EyeCatcher, "ASAB", 4);
    a.DataLayerArea.CatalogueSet = set_;
    a.DataLayerArea.QueueSet = set_;
    snprintf(a.DataLayerArea.DataLocation, sizeof a.DataLayerArea.DataLocation, "%s",
             dir_.c_str());
    snprintf(w_->DataDir, sizeof w_->DataDir, "%s", dir_.c_str());
    for (i32& v : a.Tuning.Value) v = -1;
    saved_ = labpSessionAnchor;
    labpSessionAnchor = &a;
    th_ = std::make_unique<Thread>(subpool_);
    ASSERT_EQ(adhStartup(ctx()), 0u);
    ASSERT_EQ(adhInitialise(ctx()), 0u);
    ASSERT_EQ(adhSetLocation(ctx(), dir_.c_str()), 0u);
    for (u32 i = 0; i < kEntries; ++i) {
      ASSERT_EQ(xcsAllocateMemBlock(set_, sizeof(LQH), xcsSHM_CLEAR, &w_->Entry[i], nullptr), 0u);
      const std::string name = "queues/Q" + std::to_string(i) + "/q";
      makeEntry(entry(i), w_->Entry[i], name.c_str(), 100 + i);
    }
  }
  void TearDown() override {
    if (th_) {
      EXPECT_EQ(adhTerminate(ctx()), 0u);
      if (aqipGData != nullptr) {
        aqipThread c;
        aqsInitContext(&c, ctx(), nullptr);
        aqsReleaseGlobalHeap(&c);
      }
      EXPECT_EQ(adhShutdown(ctx()), 0u);
    }
    if (!xcsIsNullHSHMEMS(set_)) {
      EXPECT_EQ(xcsDestroySharedMemSet(set_, 0), 0u);
    }
    labpSessionAnchor = saved_;
    vkmtest::removeTree(dir_);
    SharedSubpool::TearDown();
  }

  // The global heap, after the tuning values the test set.
  void startHeap() {
    aqipThread c;
    aqsInitContext(&c, ctx(), nullptr);
    ASSERT_EQ(aqsInitGlobalHeap(&c, set_, 0, 9), 0u);
  }

  KernelCallerContext* ctx() { return th_->ctx(); }
  LQH* entry(u32 i) { return entryAt(w_->Entry[i]); }
  AQLayerBlock* block(u32 i) { return aqEntryBlock(entry(i)); }
  AQSC* control(u32 i) { return static_cast<AQSC*>(ptr(block(i)->ControlBlock)); }
  std::string path(u32 i) const { return dir_ + "/queues/Q" + std::to_string(i) + "/q"; }
  i32& tuning(u32 slot) { return w_->Anchor.Tuning.Value[slot]; }
  static void* ptr(const HSHMEMB& h) {
    void* p = nullptr;
    xcsHSHMEMBtoPTRFn(&h, &p);
    return p;
  }
  int records(u32 fn, u32 probe) const { return coretest::recordsWithProbe(getpid(), fn, probe); }

  // Runs the victim program on entry i with fault points armed.
  int victim(const std::string& op, u32 i, const std::string& faults = "") {
    std::vector<std::string> env;
    if (!faults.empty()) env.push_back("VKM_FAULTS=" + faults);
    return coretest::runProgram("aqvictim", {name_, op, std::to_string(i)}, env);
  }

  // Writes raw header bytes as a queue's file.
  void writeFile(u32 i, const void* bytes, size_t length) {
    const ADHA a = fileAddress(entry(i));
    ASSERT_EQ(adhCreate(ctx(), &a, adhCREATE_REPLACE, 0), 0u);
    ASSERT_EQ(adhWrite(ctx(), &a, 0, bytes, 0, static_cast<u32>(length)), 0u);
    ASSERT_EQ(adhClose(ctx(), &a, 0), 0u);
  }

  AQQF header(u32 i) {
    AQQF h{};
    const std::string bytes = fileBytes(path(i));
    memcpy(&h, bytes.data(), bytes.size() < sizeof h ? bytes.size() : sizeof h);
    return h;
  }

  std::string dir_;
  HSHMEMS set_{};
  Shared* w_ = nullptr;
  LSAB* saved_ = nullptr;
  std::unique_ptr<Thread> th_;
};

}  // namespace qftest
