// Threads started by the library, the pool, operations by thread number,
// per-thread destructors and the state a forked child starts with.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "unix/ktlxthrd.h"
#include "vkmtest.h"
#include "subpool_support.h"
#include "xcsint.h"

namespace {

using vkmtest::waitFor;
using namespace std::chrono_literals;

struct Item {
  std::atomic<bool> ran{false};
  std::atomic<bool> release{true};
  pthread_t self{};
  u32 number = 0;
  bool termBlocked = false;
};

void* recordItem(void* arg) {
  auto* it = static_cast<Item*>(arg);
  it->self = pthread_self();
  xcsThreadSelf(&it->number);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  it->termBlocked = sigismember(&mask, SIGTERM) == 1;
  while (!it->release.load()) std::this_thread::sleep_for(1ms);
  it->ran = true;
  return nullptr;
}

// Pool members that the dispatcher could take right now: idle, without
// work, and waiting on their wake-up condition (pool mutex free).
int idleMembers() {
  int n = 0;
  pthread_mutex_lock(&xihProcess.RegistryLock);
  for (XIHT* t = xihProcess.FirstThread; t != nullptr; t = t->Next) {
    if (!t->LibraryThread || !t->PoolMember || t->xihTid != 0) continue;
    auto* p = reinterpret_cast<XIHTPOOL*>(t);
    // The flags are a hint read without the pool mutex (as the dispatcher
    // reads them); the reason is the member's, read only under its mutex.
    if (!(__atomic_load_n(&p->PoolFlags, __ATOMIC_RELAXED) & xihPF_MAY_BE_SLEEPING)) continue;
    if (pthread_mutex_trylock(&p->PoolMutex) == 0) {
      const bool waiting = p->reasonForWakeUp == 3;
      pthread_mutex_unlock(&p->PoolMutex);
      if (waiting) ++n;
    }
  }
  pthread_mutex_unlock(&xihProcess.RegistryLock);
  return n;
}

// Pool members, or only those made for one attribute word.
int poolMembers(int attributes = -1) {
  int n = 0;
  pthread_mutex_lock(&xihProcess.RegistryLock);
  for (XIHT* t = xihProcess.FirstThread; t != nullptr; t = t->Next) {
    if (!t->PoolMember) continue;
    if (attributes < 0 || reinterpret_cast<XIHTPOOL*>(t)->poolThreadAttr == attributes) ++n;
  }
  pthread_mutex_unlock(&xihProcess.RegistryLock);
  return n;
}

class Threads : public sptest::PrivateSubpool {};

// Starts from an empty pool: run in a child of the test program, which has
// none of the members that earlier tests left idle in the program itself.
void idleMemberIsReused() {
  Item a, b, c;
  u32 na = 0, nb = 0, nc = 0;
  ASSERT_EQ(xcsCreateThread(&na, 1, recordItem, &a), 0u);
  ASSERT_EQ(xcsWaitThread(na), 0u);
  EXPECT_TRUE(a.ran);
  EXPECT_EQ(a.number, na);
  ASSERT_TRUE(waitFor([] { return idleMembers() == 1; }));

  ASSERT_EQ(xcsCreateThread(&nb, 1, recordItem, &b), 0u);
  ASSERT_EQ(xcsWaitThread(nb), 0u);
  EXPECT_TRUE(pthread_equal(a.self, b.self)) << "second item did not reuse the idle member";
  EXPECT_EQ(nb, na + 1);
  EXPECT_EQ(b.number, nb);
  ASSERT_TRUE(waitFor([] { return idleMembers() == 1; }));

  // Another attribute word never takes that member.
  ASSERT_EQ(xcsCreateThread(&nc, 2, recordItem, &c), 0u);
  ASSERT_EQ(xcsWaitThread(nc), 0u);
  EXPECT_FALSE(pthread_equal(a.self, c.self));
  EXPECT_EQ(poolMembers(), 2);
}

TEST_F(Threads, IdleMemberIsReusedForTheSameAttributesWithTheNextNumber) {
  int status = vkmtest::runInChild([] {
    idleMemberIsReused();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST_F(Threads, CreateRefusesANullRoutineAndWritesNumberZero) {
  u32 n = 77;
  EXPECT_EQ(xcsCreateThread(&n, 1, nullptr, nullptr), xecP_E_INVALID_ROUTINE);
  EXPECT_EQ(n, 0u);
}

TEST_F(Threads, WaitReturnsAtOnceForUnknownAndFinishedItemsAndWaitsForRunningOnes) {
  EXPECT_EQ(xcsWaitThread(0x7FFF0000u), 0u);
  Item it;
  it.release = false;
  u32 n = 0;
  ASSERT_EQ(xcsCreateThread(&n, 1, recordItem, &it), 0u);
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    it.release = true;
  });
  EXPECT_EQ(xcsWaitThread(n), 0u);
  EXPECT_TRUE(it.ran) << "xcsWaitThread returned before the item ended";
  releaser.join();
  EXPECT_EQ(xcsWaitThread(n), 0u);
}

void* spinUntilCancelled(void* arg) {
  static_cast<std::atomic<bool>*>(arg)->store(true);
  for (;;) {
    pthread_testcancel();
    usleep(1000);
  }
  return nullptr;
}

TEST_F(Threads, UnknownNumbersAreRefused) {
  EXPECT_EQ(xcsKillThread(0x7FFF0000u), xecP_E_INVALID_TID);
  EXPECT_EQ(xcsThreadRaise(0, 0x7FFF0000u), xecP_E_INVALID_TID);
  EXPECT_EQ(xcsKillThread(0), xecP_E_INVALID_TID);
  EXPECT_EQ(xcsThreadRaise(0, 0), xecP_E_INVALID_TID);
}

TEST(PoolMembers, ARunningItemCanBeSignalledAndCancelled) {
  // In a child: the cancelled item never ends the connection it was given.
  int status = vkmtest::runInChild([] {
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 10;
    std::atomic<bool> started{false};
    u32 n = 0;
    if (xcsCreateThread(&n, 1, spinUntilCancelled, &started) != 0) return 11;
    if (!waitFor([&] { return started.load(); })) return 12;
    if (xcsThreadRaise(0, n) != 0) return 13;
    if (poolMembers() != 1) return 14;
    if (xcsKillThread(n) != 0) return 15;
    if (xcsWaitThread(n) != 0) return 16;
    // The cancelled member left the pool through the thread-end routine.
    if (!waitFor([] { return poolMembers() == 0; })) return 17;
    return xcsThreadRaise(0, n) == xecP_E_INVALID_TID ? 0 : 18;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST(ThreadSelf, AThreadWithoutABlockIsNumberOne) {
  u32 n = 0;
  std::thread([&] { xcsThreadSelf(&n); }).join();
  EXPECT_EQ(n, 1u);
}

TEST_F(Threads, IdleMembersEndAfterTheirTimeOut) {
  // An attribute word of its own: members left idle by other tests keep
  // the deadline they went idle with.
  constexpr u16 kAttr = 17;
  const u32 saved = xppPoolIdleMilliseconds;
  __atomic_store_n(&xppPoolIdleMilliseconds, 150u, __ATOMIC_RELAXED);
  Item it;
  u32 n = 0;
  ASSERT_EQ(xcsCreateThread(&n, kAttr, recordItem, &it), 0u);
  ASSERT_EQ(xcsWaitThread(n), 0u);
  EXPECT_EQ(poolMembers(kAttr), 1);
  EXPECT_TRUE(waitFor([] { return poolMembers(kAttr) == 0; }, 3000ms));
  __atomic_store_n(&xppPoolIdleMilliseconds, saved, __ATOMIC_RELAXED);
}

void* leaveConnectionOpen(void*) {
  HSUBPOOL h{};
  xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h);
  return nullptr;
}

TEST(PoolMembers, AMemberWhoseWorkLeftAConnectionOpenEndsAtOnce) {
  // In a child: the connection left open would outlive the test.
  int status = vkmtest::runInChild([] {
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 10;
    u32 n = 0;
    if (xcsCreateThread(&n, 18, leaveConnectionOpen, nullptr) != 0 || xcsWaitThread(n) != 0)
      return 11;
    return waitFor([] { return poolMembers(18) == 0; }, 2000ms) ? 0 : 12;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

// A thread that ends as soon as it starts may free its block before its
// creator looks at it again: the creator must learn of the start without
// reading the block (the sanitizer build catches a read of the freed block).
TEST(PoolMembers, ThreadsThatEndAtOnceLeaveTheirCreatorSound) {
  int status = vkmtest::runInChild([] {
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 10;
    for (int i = 0; i < 100; ++i) {
      u32 n = 0;
      if (xcsCreateThread(&n, 18, leaveConnectionOpen, nullptr) != 0 || n == 0) return 11;
    }
    return waitFor([] { return poolMembers(18) == 0; }, 5000ms) ? 0 : 12;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

void* endAtOnce(void*) { return nullptr; }

// A member ending its work runs its thread-end clean-up while the creator
// ends the private services: the clean-up must never look at the control
// block being freed (a crash here, or a use after free in the sanitizer build).
TEST(PoolMembers, MembersEndingWhileTheProcessEndsItsServicesLeaveItSound) {
  int status = vkmtest::runInChild([] {
    for (int i = 0; i < 300; ++i) {
      HSUBPOOL h{};
      if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
        return 10;
      u32 n = 0;
      if (xcsCreateThread(&n, 19, endAtOnce, nullptr) != 0) return 11;
      if (xcsTerminate(h, xcsTERM_PRIVATE) != 0) return 12;
    }
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

// ---------------------------------------------------------------------------
// Destructors.
// ---------------------------------------------------------------------------
std::vector<int>* order = nullptr;
void note(u32 rmId, void* arg) { order->push_back(static_cast<int>(rmId) * 100 + *static_cast<int*>(arg)); }
void note2(u32 rmId, void* arg) { order->push_back(1000 + static_cast<int>(rmId) * 100 + *static_cast<int*>(arg)); }

int argA = 1, argB = 2;

void* registerTwo(void*) {
  static xppDestructorEntry supplied;
  xcsRegisterDestructor(note, 0, &argA, nullptr);
  xcsRegisterDestructor(note, 0, &argB, &supplied);
  return nullptr;
}

TEST_F(Threads, DestructorsOfAWorkItemRunNewestFirstAfterTheItem) {
  std::vector<int> seen;
  order = &seen;
  u32 n = 0;
  ASSERT_EQ(xcsCreateThread(&n, 1, registerTwo, nullptr), 0u);
  ASSERT_EQ(xcsWaitThread(n), 0u);
  EXPECT_EQ(seen, (std::vector<int>{2, 1}));
  order = nullptr;
}

TEST_F(Threads, DestructorsRunWhenTheThreadsLastConnectionEnds) {
  std::vector<int> seen;
  order = &seen;
  std::thread([&] {
    HSUBPOOL h1{}, h2{};
    ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h1), 0u);
    xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h2);
    xcsRegisterDestructor(note, 1, &argA, nullptr);
    xcsTerminate(h2, xcsTERM_PRIVATE);
    EXPECT_TRUE(seen.empty()) << "ran while a connection was still open";
    xcsTerminate(h1, xcsTERM_PRIVATE);
    EXPECT_EQ(seen, (std::vector<int>{101}));
  }).join();
  order = nullptr;
}

TEST_F(Threads, DestructorsRunAtTheEndOfAThreadThatNeverEndedItsConnection) {
  std::vector<int> seen;
  order = &seen;
  std::thread([] { xcsRegisterDestructor(note, 0, &argB, nullptr); }).join();
  EXPECT_EQ(seen, (std::vector<int>{2}));
  order = nullptr;
}

TEST_F(Threads, DestructorsUnregisterMatchesArgumentAndIdAndRunsOnlyWhenAsked) {
  std::vector<int> seen;
  order = &seen;
  std::thread([&] {
    xppDestructorEntry supplied{};
    xcsRegisterDestructor(note, 0, &argA, nullptr);
    xcsRegisterDestructor(note2, 0, &argA, &supplied);
    xcsRegisterDestructor(note, 1, &argA, nullptr);
    xcsRegisterDestructor(note, 0, &argB, nullptr);
    // A null routine removes every entry with this id and argument.
    xcsUnregisterDestructor(nullptr, 0, &argA, 1);
    EXPECT_EQ(seen, (std::vector<int>{1001, 1}));
    EXPECT_EQ(supplied.Argument, &argA) << "caller's entry was disturbed";
    // Removed without running.
    xcsUnregisterDestructor(note, 1, &argA, 0);
    EXPECT_EQ(seen.size(), 2u);
  }).join();
  // Only the entry for argB was left for the thread's end.
  EXPECT_EQ(seen, (std::vector<int>{1001, 1, 2}));
  order = nullptr;
}

// ---------------------------------------------------------------------------
// Signal masks of library threads and the state after fork.
// ---------------------------------------------------------------------------
TEST(LibraryThreads, AreBornWithAsynchronousSignalsBlockedOnlyInAQueueManagerProcess) {
  for (u16 extra : {u16{0}, xcsATTR_NO_SIGNAL_TAKEOVER}) {
    int status = vkmtest::runInChild([extra] {
      HSUBPOOL h{};
      if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE | extra, nullptr, nullptr,
                        &h) != 0) {
        return 10;
      }
      Item it;
      u32 n = 0;
      if (xcsCreateThread(&n, 1, recordItem, &it) != 0 || xcsWaitThread(n) != 0) return 11;
      return it.termBlocked ? 1 : 0;
    });
    EXPECT_TRUE(vkmtest::exitedWith(status, extra == 0 ? 1 : 0)) << "attributes " << extra << " status " << status;
  }
}

TEST_F(Threads, AForkedChildHasItsOwnPidAndAnEmptyPool) {
  const i32 parentPid = xcsGetPid();
  ASSERT_EQ(parentPid, static_cast<i32>(getpid()));
  Item it;
  u32 n = 0;
  ASSERT_EQ(xcsCreateThread(&n, 1, recordItem, &it), 0u);
  ASSERT_EQ(xcsWaitThread(n), 0u);
  ASSERT_TRUE(waitFor([] { return idleMembers() >= 1; }));
  int status = vkmtest::runInChild([parentPid] {
    if (xcsGetPid() != static_cast<i32>(getpid()) || xcsGetPid() == parentPid) return 1;
    if (xcsGetPPid() != parentPid) return 2;
    if (poolMembers() != 0) return 3;
    // Work still runs: on a new member, since the parent's are not here.
    Item child;
    u32 cn = 0;
    if (xcsCreateThread(&cn, 1, recordItem, &child) != 0) return 4;
    if (xcsWaitThread(cn) != 0 || !child.ran) return 5;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

}  // namespace
