// The queue tests' fixture: the catalogue's test queue manager with its
// hash tables, kEntries local queues "QF.Qn" defined in it, the block the
// tests share with their victim program, and the victim at hand.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "coretest.h"
#include "queuefile_support.h"

namespace qftest {

class QueueWorld : public cattest::Catalogue {
 protected:
  void SetUp() override {
    Catalogue::SetUp();
    if (HasFatalFailure()) return;
    qm_.atab()->ConnectionArea.State = 1;
    ASSERT_EQ(mkdir(qm_.path("small").c_str(), 0770), 0);
    ASSERT_EQ(xcsAllocateMemBlock(qm_.asab().QueueSet, sizeof(Shared), xcsSHM_CLEAR, &shared_,
                                  nullptr),
              0u);
    w_ = static_cast<Shared*>(ptr(shared_));
    snprintf(w_->DataDir, sizeof w_->DataDir, "%s", qm_.location().c_str());
    for (u32 i = 0; i < kEntries; ++i) {
      LQH* e = nullptr;
      ASSERT_EQ(makeQueue(td(), "QF.Q" + std::to_string(i), &e), 0u);
      w_->Entry[i] = e->OwnHandle;
    }
  }
  void TearDown() override {
    if (aqipGData != nullptr) {
      aqipThread c;
      aqsInitContext(&c, ctx(), nullptr);
      aqsReleaseGlobalHeap(&c);
    }
    Catalogue::TearDown();
  }

  // The global heap in QueueSessionSegment, after the tuning values the
  // test set.
  void startHeap() { startHeapIn(qm_.asab().QueueSet); }
  void startHeapIn(HSHMEMS set) {
    aqipThread c;
    aqsInitContext(&c, ctx(), nullptr);
    ASSERT_EQ(aqsInitGlobalHeap(&c, set, 0, 9), 0u);
  }

  // Entry 0's control block and the global heap given up, and the global
  // heap made again in a new set of size bytes that cannot grow.
  void restartInFixedSet(u32 size, HSHMEMS* fixed) {
    aqipThread c;
    aqsInitContext(&c, ctx(), entry(0));
    ASSERT_EQ(aqsReleaseQCtl(&c, entry(0)), 0u);
    ASSERT_EQ(aqsReleaseGlobalHeap(&c), 0u);
    HSHMEMB none{};
    ASSERT_EQ(xcsCreateSharedMemSet2(qm_.subpool(), nullptr, nullptr, 1, size, 0, 0, fixed, &none,
                                     nullptr),
              0u);
    startHeapIn(*fixed);
  }

  KernelCallerContext* ctx() { return td(); }
  LQH* entry(u32 i) { return entryAt(w_->Entry[i]); }
  AQLayerBlock* block(u32 i) { return aqEntryBlock(entry(i)); }
  AQSC* control(u32 i) { return static_cast<AQSC*>(ptr(block(i)->ControlBlock)); }
  ATABConnArea& conn() { return qm_.atab()->ConnectionArea; }
  std::string path(u32 i) { return qm_.path(entry(i)->Detail.RealName); }
  i32& tuning(u32 slot) { return labpSessionAnchor->Tuning.Value[slot]; }
  HSHMEMS queueSet() { return qm_.asab().QueueSet; }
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
    return coretest::runProgram("aqvictim", {qm_.dir(), handleText(shared_), op, std::to_string(i)},
                                env);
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

  HSHMEMB shared_{};
  Shared* w_ = nullptr;
};

}  // namespace qftest
