// Events of a subpool, of both kinds: post, reset, waits that do not wait,
// waits that time out, posts from another thread or process, and a stray
// wake-up of a thread-level waiter that must not count as a post.
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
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

// A wake-up that no post made is not an answer, whether it comes on the
// word the waiters sleep on or on the thread's own wait semaphore: the wait
// goes on for the rest of its time-out and then times out.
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
  u32* word = &locktest::cellOf<xlsEventCell>(e)->PostWord;
  EXPECT_EQ(syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0), 1);
  sembuf up{static_cast<unsigned short>(semNum.load()), 1, 0};
  ASSERT_EQ(semop(semId.load(), &up, 1), 0);
  waiter.join();
  EXPECT_EQ(rc.load(), xecL_W_TIMEOUT);
  EXPECT_GE(spent.load(), 550);
  sembuf down{static_cast<unsigned short>(semNum.load()), -1, IPC_NOWAIT};
  semop(semId.load(), &down, 1);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
}

// A thread still waiting on an event that is destroyed is woken and told
// the event is gone, also when the cell holds a new event by the time it
// looks: the old waits slept on to a slice's end or their time-out, and
// then took the new event's cleared word for a post.
TEST_F(ThreadEvent, AWaiterOfADestroyedEventIsToldItIsGone) {
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "the cell made into a new event" : "destroyed only");
    HEV e = NULL_HEV;
    ASSERT_EQ(xcsCreateTypedEventSem(handle_, 1, 0, &e), 0u);
    xlsEventCell* cell = locktest::cellOf<xlsEventCell>(e);
    std::atomic<xcsRC> rc{0};
    std::thread waiter([&] { rc = xcsWaitEventSem(e, 5000); });
    ASSERT_TRUE(locktest::untilAsleep(e));
    const long long t0 = locktest::nowMs();
    EXPECT_EQ(xcsCloseEventSem(e), 0u);
    HEV next = NULL_HEV;
    if (again) {
      ASSERT_EQ(xcsCreateTypedEventSem(handle_, 1, 0, &next), 0u);
      EXPECT_EQ(locktest::cellOf<xlsEventCell>(next), cell) << "the cell is used again";
    }
    waiter.join();
    EXPECT_EQ(rc.load(), xecL_E_INVALID_HANDLE);
    EXPECT_LT(locktest::nowMs() - t0, 1500);
    if (again) {
      EXPECT_EQ(xcsWaitEventSem(next, 0), xecL_W_TIMEOUT) << "the new event is not posted";
      EXPECT_EQ(xcsCloseEventSem(next), 0u);
    }
  }
}

// Posted and reset at once, as the log's write-completion areas are when
// the next write begins before the last one's committers have run: every
// waiter of the post still returns 0 (however long it takes to be woken),
// and a wait begun after the reset waits for the next post.
TEST_P(Event, EveryWaiterOfAPostReturnsEvenWhenAResetFollowsAtOnce) {
  HEV e = make(0);
  constexpr int kWaiters = 40;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      if (xcsWaitEventSem(e, 10000) == 0) woken++;
    });
  ASSERT_TRUE(locktest::untilAsleep(e, kWaiters));
  EXPECT_EQ(xcsPostEventSem(e), 0u);
  EXPECT_EQ(xcsResetEventSem(e), 0u);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(xcsWaitEventSem(e, 50), xecL_W_TIMEOUT);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
}

// Many waiters in other processes: one post from here answers every one
// of them (a process each: the threads of one process are the case above).
TEST_P(Event, OnePostAnswersManyWaitersInOtherProcesses) {
  HEV e = make(0);
  constexpr int kProcesses = 24;
  fflush(nullptr);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t c = fork();
    ASSERT_GE(c, 0);
    if (c == 0) _exit(xcsWaitEventSem(e, 20000) == 0 ? 0 : 1);
    children.push_back(c);
  }
  ASSERT_TRUE(locktest::untilAsleep(e, kProcesses));
  EXPECT_EQ(xcsPostEventSem(e), 0u);
  for (pid_t c : children) EXPECT_EQ(reap(c), 0);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
}

// A waiter killed while it sleeps leaves nothing that stops the event:
// the next waiters are woken by the next post and return at once on a
// posted event.
TEST_P(Event, AWaiterKilledMidWaitLeavesTheEventWorking) {
  HEV e = make(0);
  fflush(nullptr);
  const pid_t doomed = fork();
  ASSERT_GE(doomed, 0);
  if (doomed == 0) _exit(xcsWaitEventSem(e, -1) == 0 ? 3 : 4);
  ASSERT_TRUE(locktest::untilAsleep(e));
  kill(doomed, SIGKILL);
  int st = 0;
  ASSERT_EQ(waitpid(doomed, &st, 0), doomed);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  std::atomic<xcsRC> rc{1};
  std::thread waiter([&] { rc = xcsWaitEventSem(e, 5000); });
  const long long t0 = locktest::nowMs();
  // A thread-level event still counts the killed sleeper.
  const int asleep = (GetParam() & 0xFFFF) == xcsEVENT_SEMSET ? 1 : 2;
  while (locktest::sleepersOn(e) < asleep && locktest::nowMs() - t0 < 5000) usleep(1000);
  EXPECT_EQ(xcsPostEventSem(e), 0u);
  waiter.join();
  EXPECT_EQ(rc.load(), 0u);
  EXPECT_LT(locktest::nowMs() - t0, 4000);
  EXPECT_EQ(xcsWaitEventSem(e, 0), 0u);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
}

// A poster killed after its post was counted but before it woke anybody:
// the sleeper notices the post within a slice of its wait, long before its
// own time-out.
TEST_F(ThreadEvent, APosterKilledBeforeItsWakeUpStillAnswersTheWaiter) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs fault points";
  HEV e = NULL_HEV;
  ASSERT_EQ(xcsCreateTypedEventSem(handle_, 1, 0, &e), 0u);
  std::atomic<xcsRC> rc{1};
  std::atomic<long long> spent{0};
  std::thread waiter([&] {
    const long long t0 = locktest::nowMs();
    rc = xcsWaitEventSem(e, 20000);
    spent = locktest::nowMs() - t0;
  });
  ASSERT_TRUE(locktest::untilAsleep(e));
  fflush(nullptr);
  const pid_t poster = fork();
  ASSERT_GE(poster, 0);
  if (poster == 0) {
    setenv("VKM_FAULTS", "evt.post.counted=kill", 1);
    xcsFaultReset();
    xcsPostEventSem(e);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(poster, &st, 0), poster);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  waiter.join();
  EXPECT_EQ(rc.load(), 0u);
  EXPECT_LT(spent.load(), 5000);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
}

// Requests and answers handed over as the log's requester and its I/O
// program (or a pipe's two ends) hand them over: the asker resets its answer
// event, posts the request and waits; the server takes the request, resets
// the request event, answers and posts.  Every answer a wait returns must
// be the answer to its own request: a post that a waiter could see in two
// steps (taken by one wait, then seen once more by the next) would answer
// the next request before it was served.  Signals hold the posting threads
// for a moment at random points of their posts, as a preemption would.
std::atomic<bool> gHeld{false};
void holdAMoment(int) {
  timespec t0{}, t{};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  do {
    clock_gettime(CLOCK_MONOTONIC, &t);
  } while ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) < 40000);
  gHeld.store(true, std::memory_order_relaxed);
}

TEST_F(ThreadEvent, EveryAnswerOfAHandOffIsTheAnswerToItsOwnRequest) {
  constexpr int kPairs = 4;
  constexpr long long kRunMs = 1500;
  constexpr long long kRounds = 1000;
  const int hold = SIGRTMIN + 5;
  struct sigaction act{}, old{};
  act.sa_handler = holdAMoment;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  ASSERT_EQ(sigaction(hold, &act, &old), 0);
  for (const u32 type : {1u, 3u, 0x10003u}) {
    SCOPED_TRACE(type);
    struct Pair {
      HEV Request = NULL_HEV, Answer = NULL_HEV;
      std::atomic<u32> Asked{0}, Answered{0};
      std::atomic<bool> Stop{false};
    } pairs[kPairs];
    for (Pair& p : pairs) {
      ASSERT_EQ(xcsCreateTypedEventSem(handle_, type, 0, &p.Request), 0u);
      ASSERT_EQ(xcsCreateTypedEventSem(handle_, type, 0, &p.Answer), 0u);
    }
    std::atomic<int> wrong{0}, failed{0};
    std::atomic<long long> rounds{0};
    const long long end = locktest::nowMs() + kRunMs;
    // The run lasts kRunMs, longer on a busy machine until the pairs have
    // made enough rounds between them (at most 15 s more).
    const auto running = [&] {
      const long long now = locktest::nowMs();
      return now < end || (rounds.load() < kRounds && now < end + 15000);
    };
    // Every other post is looked for without sleeping, as a program that
    // only looks whether a request came: the wait after it then begins
    // while the poster may still be inside its post.
    const auto take = [&](HEV e, bool look) {
      if (!look) return xcsWaitEventSem(e, 10000);
      xcsRC rc;
      while ((rc = xcsWaitEventSem(e, 0)) == xecL_W_TIMEOUT && locktest::nowMs() < end + 25000) {
      }
      return rc;
    };
    std::vector<std::thread> threads;
    for (Pair& p : pairs) {
      threads.emplace_back([&] {  // the server
        for (u32 k = 0;; ++k) {
          if (take(p.Request, k % 2 == 1) != 0) {
            failed++;
            return;
          }
          xcsResetEventSem(p.Request);
          if (p.Stop.load()) return;
          p.Answered.store(p.Asked.load());
          xcsPostEventSem(p.Answer);
        }
      });
      threads.emplace_back([&] {  // the asker
        for (u32 n = 1; running(); ++n, ++rounds) {
          xcsResetEventSem(p.Answer);
          p.Asked.store(n);
          xcsPostEventSem(p.Request);
          if (take(p.Answer, n % 2 == 1) != 0) {
            failed++;
            break;
          }
          if (p.Answered.load() != n) {
            wrong++;
            break;
          }
        }
        p.Stop.store(true);
        xcsPostEventSem(p.Request);
      });
    }
    // Until the askers' end: the threads are not joined before it stops.
    std::thread holder([&] {
      std::vector<pthread_t> ids;
      for (auto& t : threads) ids.push_back(t.native_handle());
      unsigned seed = 7;
      prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      while (running()) {
        pthread_kill(ids[rand_r(&seed) % ids.size()], hold);
        const timespec pause{0, 5000 + static_cast<long>(rand_r(&seed) % 20000)};
        nanosleep(&pause, nullptr);
      }
    });
    holder.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << rounds.load() << " rounds";
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(rounds.load(), kRounds);
    for (Pair& p : pairs) {
      EXPECT_EQ(xcsCloseEventSem(p.Request), 0u);
      EXPECT_EQ(xcsCloseEventSem(p.Answer), 0u);
    }
  }
  EXPECT_TRUE(gHeld.load());
  sigaction(hold, &old, nullptr);
}

}  // namespace
