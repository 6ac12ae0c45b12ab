// The lock-order watch of test builds over the kernel's one lock table
// (lib/lqm/README.md): a thread that takes two kernel locks against their
// ranks leaves a first-failure record of probe 1 of xcsLockRankCheck; in
// rank order, or as a timed exception, it leaves none, and a lock given
// back is forgotten.
#include <unistd.h>

#include "kpiint.h"
#include "logqm_support.h"
#include "xcslockrank.h"

namespace {

class LockOrder : public logqm::QueueManagerLog {
 protected:
  void SetUp() override {
    if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "the watch is built in test builds only";
    logqm::QueueManagerLog::SetUp();
    if (HasFatalFailure()) return;
    startLog();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hlgInitialise(dir_.c_str(), root(), &local_), 0u);
  }
  void TearDown() override {
    if (!VKM_FAULT_INJECTION) return;
    if (local_ != nullptr) hlgTerminate(local_);
    logqm::QueueManagerLog::TearDown();
  }
  VKLPDBCB* cb() const { return local_->ControlBlock; }
  static int records() {
    return coretest::recordsWithProbe(getpid(), fn23::xcsLockRankCheck.Index, 1);
  }
  LoggerLocalAnchor* local_ = nullptr;
};

struct Pair {
  const char* name;
  HostMutex VKLPDBCB::*first;
  HostMutex VKLPDBCB::*second;
  bool outOfOrder;
};

const Pair kPairs[] = {
    {"AppendThenControlState", &VKLPDBCB::AppendLock, &VKLPDBCB::ControlStateLock, false},
    {"ControlStateThenAppend", &VKLPDBCB::ControlStateLock, &VKLPDBCB::AppendLock, true},
    {"IoRequestThenControlState", &VKLPDBCB::IoRequestLock, &VKLPDBCB::ControlStateLock, false},
    {"LsnStateThenIoRequest", &VKLPDBCB::LsnStateLock, &VKLPDBCB::IoRequestLock, true},
    {"RestartLsnThenAppend", &VKLPDBCB::RestartLsnLock, &VKLPDBCB::AppendLock, false},
    {"ReadPageThenIoRequest", &VKLPDBCB::ReadPageLock, &VKLPDBCB::IoRequestLock, false},
    {"ControlStateThenReadPage", &VKLPDBCB::ControlStateLock, &VKLPDBCB::ReadPageLock, true},
};

class LockPairs : public LockOrder, public ::testing::WithParamInterface<Pair> {};

TEST_P(LockPairs, OnlyATakeAgainstTheRanksIsRecorded) {
  const Pair& p = GetParam();
  HostMutex* first = &(cb()->*p.first);
  HostMutex* second = &(cb()->*p.second);
  const int before = records();
  ASSERT_EQ(vklpLock(cb(), first, false), 0u);
  ASSERT_EQ(vklpLock(cb(), second, false), 0u);
  EXPECT_EQ(records(), before + (p.outOfOrder ? 1 : 0));
  const std::uint64_t both =
      std::uint64_t{1} << vklpRank(cb(), first) | std::uint64_t{1} << vklpRank(cb(), second);
  EXPECT_EQ(xcsLockRanksHeld(), both);
  EXPECT_EQ(vklpUnlock(second), 0u);
  EXPECT_EQ(vklpUnlock(first), 0u);
  EXPECT_EQ(xcsLockRanksHeld(), 0u);
  // Given back, the first no longer counts: the second alone is in order.
  ASSERT_EQ(vklpLock(cb(), second, false), 0u);
  EXPECT_EQ(vklpUnlock(second), 0u);
  EXPECT_EQ(records(), before + (p.outOfOrder ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Kernel, LockPairs, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair>& i) { return i.param.name; });

// A buffer page's lock taken under the control-state lock is out of
// order; the same take marked timed (a request that gives up after a
// limit) is one of the table's exceptions.
TEST_F(LockOrder, ATimedTakeAgainstTheRanksIsNotRecorded) {
  const int before = records();
  ASSERT_EQ(vklpLock(cb(), &cb()->ControlStateLock, false), 0u);
  xcsLockRankCheck(krank::Page, xcsRANK_TIMED);
  EXPECT_EQ(records(), before);
  xcsLockRankCheck(krank::Page, 0);
  EXPECT_EQ(records(), before + 1);
  EXPECT_EQ(vklpUnlock(&cb()->ControlStateLock), 0u);
}

// The process's register of logger users ranks before the logger's host
// mutexes: a connection made while one of them is held is recorded once;
// made with nothing held, its register, its set's own mutex and the
// anchor's mutex come in order.
TEST_F(LockOrder, AConnectionUnderAHostMutexIsRecorded) {
  for (bool underControlState : {false, true}) {
    SCOPED_TRACE(underControlState);
    const int before = records();
    if (underControlState) {
      ASSERT_EQ(vklpLock(cb(), &cb()->ControlStateLock, false), 0u);
    }
    LoggerLocalAnchor* second = nullptr;
    EXPECT_EQ(hlgInitialise(dir_.c_str(), root(), &second), 0u);
    if (underControlState) {
      EXPECT_EQ(vklpUnlock(&cb()->ControlStateLock), 0u);
    }
    EXPECT_EQ(xcsLockRanksHeld(), 0u);
    EXPECT_EQ(records(), before + (underControlState ? 1 : 0));
    if (second != nullptr) {
      EXPECT_EQ(hlgTerminate(second), 0u);
    }
    EXPECT_EQ(records(), before + (underControlState ? 1 : 0));
  }
}

// The kernel anchor's mutexes have their ranks; a mutex elsewhere has none.
TEST_F(LockOrder, TheKernelAnchorsMutexesAreRanked) {
  KAB* saved = labpKernelAnchor;
  auto* k = new KAB{};
  labpKernelAnchor = k;
  EXPECT_EQ(kqiMutexRank(&k->SetMutex), krank::KernelSet);
  EXPECT_EQ(kqiMutexRank(&k->WaiterMutex), krank::KernelWaiter);
  for (const HMTX& m : k->TransferBufferMutexes) EXPECT_EQ(kqiMutexRank(&m), krank::KernelTransfer);
  HMTX elsewhere{};
  EXPECT_EQ(kqiMutexRank(&elsewhere), 0u);
  labpKernelAnchor = saved;
  delete k;
}

}  // namespace
