// Events of a subpool, of both kinds: post, reset, waits that do not wait,
// waits that time out, posts from another thread or process, and a stray
// wake-up of a thread-level waiter that must not count as a post.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ktlxlfs.h"
#include "lock_support.h"

namespace {

class Event : public locktest::Locks, public ::testing::WithParamInterface<u32> {
 protected:
  HEV make(u32 initial) {
    HEV e = NULL_HEV;
    EXPECT_EQ(xcsCreateTypedEventSem(handle_, GetParam(), initial, &e), 0u);
    return e;
  }
};

TEST_P(Event, PostResetAndWaitsThatDoNotWait) {
  HEV e = make(1);
  EXPECT_EQ(xcsWaitEventSem(e, 0), 0u);
  EXPECT_EQ(xcsWaitEventSem(e, -1), 0u);  // a wait leaves it posted
  EXPECT_EQ(xcsResetEventSem(e), 0u);
  EXPECT_EQ(xcsWaitEventSem(e, 0), xecL_W_TIMEOUT);
  EXPECT_EQ(xcsPostEventSem(e), 0u);
  EXPECT_EQ(xcsPostEventSem(e), 0u);
  EXPECT_EQ(xcsWaitEventSem(e, 0), 0u);
  EXPECT_EQ(xcsWaitEventSem(e, 100), 0u);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
}

TEST_P(Event, ATimedWaitThatNobodyPostsEndsAfterAboutItsLength) {
  HEV e = make(0);
  const long long t0 = locktest::nowMs();
  EXPECT_EQ(xcsWaitEventSem(e, 200), xecL_W_TIMEOUT);
  const long long spent = locktest::nowMs() - t0;
  EXPECT_GE(spent, 190);
  EXPECT_LT(spent, 1200);
  // The waiter is off the queue: a later post and wait behave normally.
  EXPECT_EQ(xcsPostEventSem(e), 0u);
  EXPECT_EQ(xcsWaitEventSem(e, 0), 0u);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
}

// A few waiters, and more than one system call's worth of posts.
TEST_P(Event, OnePostWakesEveryWaitingThread) {
  for (int n : {3, 70}) {
    SCOPED_TRACE(n);
    HEV e = make(0);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < n; ++i)
      waiters.emplace_back([&] {
        if (xcsWaitEventSem(e, -1) == 0) woken++;
      });
    ASSERT_TRUE(locktest::untilAsleep(e, n));
    EXPECT_EQ(woken.load(), 0);
    EXPECT_EQ(xcsPostEventSem(e), 0u);
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), n);
    EXPECT_EQ(xcsCloseEventSem(e), 0u);
  }
}

TEST_P(Event, APostFromAnotherProcessWakesTheWaiter) {
  HEV e = make(0);
  pid_t poster = fork();
  ASSERT_GE(poster, 0);
  if (poster == 0) {
    if (!locktest::untilAsleep(e)) _exit(2);
    _exit(xcsPostEventSem(e) == 0 ? 0 : 1);
  }
  const long long t0 = locktest::nowMs();
  EXPECT_EQ(xcsWaitEventSem(e, 5000), 0u);
  EXPECT_LT(locktest::nowMs() - t0, 4000);
  EXPECT_EQ(reap(poster), 0);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
}

TEST_P(Event, AWaiterInAnotherProcessIsWokenByOurPost) {
  HEV e = make(0);
  pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) _exit(xcsWaitEventSem(e, 5000) == 0 ? 0 : 1);
  ASSERT_TRUE(locktest::untilAsleep(e));
  EXPECT_EQ(xcsPostEventSem(e), 0u);
  EXPECT_EQ(reap(waiter), 0);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
}

TEST_P(Event, ClosingTwiceIsRefused) {
  HEV e = make(0);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
  if ((GetParam() & 0xFFFF) == xcsEVENT_SEMSET) {
    EXPECT_EQ(xcsCloseEventSem(e), xecL_E_INVALID_HANDLE);
  }
}

INSTANTIATE_TEST_SUITE_P(Types, Event, ::testing::Values(1u, 3u, 0x10003u, 4u, 0x10004u),
                         [](const auto& info) {
                           char name[24];
                           snprintf(name, sizeof name, "Type%X", info.param);
                           return std::string(name);
                         });

class EventCreation : public locktest::Locks {};

// A process killed while it holds the subpool's event-creation lock does
// not keep it: the next creation, in another process, goes on.
TEST_F(EventCreation, GoesOnAfterAProcessWasKilledInsideIt) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs fault points";
  constexpr u32 kType = xcsEVENT_SEMSET;  // thread-level events take no lock
  fflush(nullptr);
  const pid_t dying = fork();
  ASSERT_GE(dying, 0);
  if (dying == 0) {
    setenv("VKM_FAULTS", "evt.create.locked=kill", 1);
    xcsFaultReset();
    HEV e = NULL_HEV;
    xcsCreateTypedEventSem(handle_, kType, 0, &e);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(dying, &st, 0), dying);
  ASSERT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  const pid_t next = fork();
  ASSERT_GE(next, 0);
  if (next == 0) {
    HEV e = NULL_HEV;
    if (xcsCreateTypedEventSem(handle_, kType, 0, &e) != 0) _exit(1);
    _exit(xcsCloseEventSem(e) == 0 ? 0 : 2);
  }
  const long long t0 = locktest::nowMs();
  while (waitpid(next, &st, WNOHANG) == 0 && locktest::nowMs() - t0 < 10000) usleep(10000);
  if (locktest::nowMs() - t0 >= 10000) {
    kill(next, SIGKILL);
    waitpid(next, &st, 0);
    FAIL() << "the creation waits for the dead holder's lock";
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

class ThreadEvent : public locktest::Locks {
 protected:
  // The calling thread's wait block in the test subpool.
  xlsSRA* ownBlock() {
    if (xlsThreadInitialization(sp_) != 0) return nullptr;
    HQC token = NULL_HQC;
    xlsGetRecoveryToken(sp_->Slot, &token);
    void* p = nullptr;
    if (xcsHQCtoPTRFn(&token, &p) != 0) return nullptr;
    return static_cast<xlsSRA*>(p);
  }
};

// Short waits time out while another thread posts at random moments: a
// post that comes between a wait's time-out and its end is taken by that
// wait, never left on the waiter's semaphore to wake its next wait.
TEST_F(ThreadEvent, AWaitThatTimesOutAsThePostComesLeavesNoPostBehind) {
  HEV e = NULL_HEV;
  ASSERT_EQ(xcsCreateTypedEventSem(handle_, 1, 0, &e), 0u);
  std::atomic<bool> done{false};
  std::atomic<int> leftOver{0}, waits{0};
  std::thread waiter([&] {
    xlsSRA* s = ownBlock();
    ASSERT_NE(s, nullptr);
    const long long end = locktest::nowMs() + 2000;
    while (locktest::nowMs() < end) {
      if (xcsWaitEventSem(e, 1) == 0) xcsResetEventSem(e);
      waits++;
      if (semctl(static_cast<int>(s->SemId), static_cast<int>(s->SemNum), GETVAL) != 0) {
        leftOver++;
        sembuf down{static_cast<unsigned short>(s->SemNum), -1, IPC_NOWAIT};
        semop(static_cast<int>(s->SemId), &down, 1);
      }
    }
    done = true;
  });
  unsigned seed = 1;
  while (!done.load()) {
    xcsPostEventSem(e);
    usleep(200 + rand_r(&seed) % 1600);
  }
  waiter.join();
  EXPECT_GT(waits.load(), 500);
  EXPECT_EQ(leftOver.load(), 0);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
}

// A wake-up of the waiter's semaphore that no post made is not an answer:
// the wait goes on for the rest of its time-out and then times out.
TEST_F(ThreadEvent, AStrayWakeUpIsNotReportedAsAPost) {
  HEV e = NULL_HEV;
  ASSERT_EQ(xcsCreateTypedEventSem(handle_, 1, 0, &e), 0u);
  std::atomic<int> semId{-1}, semNum{-1};
  std::atomic<xcsRC> rc{0};
  std::atomic<long long> spent{0};
  std::thread waiter([&] {
    xlsSRA* s = ownBlock();
    ASSERT_NE(s, nullptr);
    semNum = static_cast<int>(s->SemNum);
    semId = static_cast<int>(s->SemId);
    const long long t0 = locktest::nowMs();
    rc = xcsWaitEventSem(e, 600);
    spent = locktest::nowMs() - t0;
  });
  while (semId.load() < 0) usleep(1000);
  ASSERT_TRUE(locktest::untilAsleep(e));
  sembuf up{static_cast<unsigned short>(semNum.load()), 1, 0};
  ASSERT_EQ(semop(semId.load(), &up, 1), 0);
  waiter.join();
  EXPECT_EQ(rc.load(), xecL_W_TIMEOUT);
  EXPECT_GE(spent.load(), 550);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
}

}  // namespace
