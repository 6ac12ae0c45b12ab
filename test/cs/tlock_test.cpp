// Thread-level wait blocks: every thread and every process gets a block
// with a semaphore of its own, and a contended mutex serialises threads of
// one process and of several processes exactly; a hand-off mutex gives the
// released mutex to the first waiter.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "ktlxlfs.h"
#include "lock_support.h"

namespace {

class WaitBlocks : public locktest::Locks {
 protected:
  // Increments a counter n times under the mutex, with a yield inside the
  // critical section so that an unguarded counter would lose updates.
  static int hammer(HMTX m, volatile int* counter, int n) {
    for (int i = 0; i < n; ++i) {
      if (xcsRequestMutexSemFn(&m, -1) != 0) return 1;
      int v = *counter;
      if (i % 16 == 0) sched_yield();
      *counter = v + 1;
      if (xcsReleaseMutexSemFn(&m) != 0) return 2;
    }
    return 0;
  }
};

TEST_F(WaitBlocks, EachThreadHasItsOwnBlockAndSemaphore) {
  std::vector<std::pair<u32, u32>> sems(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      ASSERT_EQ(xlsThreadInitialization(sp_), 0u);
      ASSERT_EQ(xlsThreadInitialization(sp_), 0u);  // once per thread
      HQC token = NULL_HQC;
      xlsGetRecoveryToken(sp_->Slot, &token);
      void* p = nullptr;
      ASSERT_EQ(xcsHQCtoPTRFn(&token, &p), 0u);
      auto* s = static_cast<xlsSRA*>(p);
      EXPECT_EQ(memcmp(s->Eyecatcher, "xlsT", 4), 0);
      EXPECT_EQ(s->ProcessId, static_cast<u32>(getpid()));
      sems[i] = {s->SemId, s->SemNum};
    });
  for (auto& t : threads) t.join();
  std::set<std::pair<u32, u32>> distinct(sems.begin(), sems.end());
  EXPECT_EQ(distinct.size(), 4u);
  EXPECT_EQ(distinct.count({0u, 0u}), 0u);
}

TEST_F(WaitBlocks, AContendedMutexSerialisesThreads) {
  for (u32 attributes : {0u, xclATTR_HAND_OFF}) {
    SCOPED_TRACE(attributes);
    HMTX m = NULL_HMTX;
    ASSERT_EQ(xclCSCreateMutex(sp_, 0, &m, 1, attributes), 0u);
    volatile int counter = 0;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] { failures += hammer(m, &counter, 500); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(counter, 2000);
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

TEST_F(WaitBlocks, AContendedMutexSerialisesProcesses) {
  for (u32 attributes : {0u, xclATTR_HAND_OFF}) {
    SCOPED_TRACE(attributes);
    HMTX m = NULL_HMTX;
    ASSERT_EQ(xclCSCreateMutex(sp_, 0, &m, 1, attributes), 0u);
    void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    auto* counter = static_cast<volatile int*>(shared);
    *counter = 0;
    std::vector<pid_t> children;
    // Only children contend: a waiter reaps ended children of its process,
    // which would take their exit codes away from this test.
    for (int i = 0; i < 4; ++i) {
      pid_t c = fork();
      ASSERT_GE(c, 0);
      if (c == 0) _exit(hammer(m, counter, 300));
      children.push_back(c);
    }
    for (pid_t c : children) EXPECT_EQ(reap(c), 0);
    EXPECT_EQ(*counter, 1200);
    munmap(shared, 4096);
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

// With hand-off the releaser makes its first waiter the owner: a newcomer
// that tries at once finds the mutex taken.
TEST_F(WaitBlocks, AHandOffGivesTheMutexToTheFirstWaiter) {
  HMTX m = NULL_HMTX;
  ASSERT_EQ(xclCSCreateMutex(sp_, 1, &m, 1, xclATTR_HAND_OFF), 0u);
  std::atomic<int> state{0};
  std::thread waiter([&] {
    state = 1;
    EXPECT_EQ(xcsRequestMutexSemFn(&m, 5000), 0u);
    state = 2;
    while (state.load() != 3) usleep(1000);
    EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  });
  while (state.load() != 1) usleep(1000);
  ASSERT_TRUE(locktest::untilAsleep(m));
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  u32 owned = 7;
  std::thread([&] {
    EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), xecL_W_TIMEOUT);
  }).join();
  EXPECT_EQ(xcsQueryMutexSem(m, &owned), 0u);
  EXPECT_EQ(owned, 0u);
  while (state.load() != 2) usleep(1000);
  state = 3;
  waiter.join();
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

// A process killed while it held a mutex's control lock leaves its holder
// record and, possibly, a half-linked queue: the next holder of the control
// lock rebuilds the queue and drops the dead holder's entry.
TEST_F(WaitBlocks, TheNextControlLockHolderRepairsTheQueueOfADeadHolder) {
  HMTX m = NULL_HMTX;
  ASSERT_EQ(xclCSCreateMutex(sp_, 1, &m, 1, 0), 0u);
  void* p = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(&m, &p), 0u);
  auto* cell = static_cast<xlsMutexCell*>(p);
  pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) _exit(xcsRequestMutexSemFn(&m, -1) == 0 ? 0 : 1);
  while (xcsIsNullHQC(cell->Head)) usleep(1000);
  void* q = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(&cell->Head, &q), 0u);
  auto* sra = static_cast<xlsSRA*>(q);
  kill(waiter, SIGKILL);
  reap(waiter);
  // What a holder killed in the middle of an append leaves behind.
  cell->HolderPid = sra->ProcessId;
  cell->HolderTid = sra->ThreadNumber;
  cell->Tail = NULL_HQC;
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  EXPECT_TRUE(xcsIsNullHQC(cell->Head));
  EXPECT_TRUE(xcsIsNullHQC(cell->Tail));
  EXPECT_EQ(cell->HolderPid, 0u);
  std::thread([&] {
    EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), 0u);
    EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  }).join();
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

}  // namespace
