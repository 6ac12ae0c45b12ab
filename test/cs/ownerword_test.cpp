// The owner word of thread-level mutexes, with real processes: exclusion
// under load, an owner killed in each window of its request and release, a
// storm of stopped and killed contenders, an owner thread that ends while
// its process lives, long time-outs, a held control lock, the hand-off
// order, an owner that forks; and the dead holder of a spin lock in each of
// its windows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "lock_support.h"

namespace {

// State the processes of a test share.
struct Board {
  std::atomic<int> inside;   // threads inside the critical section now
  std::atomic<int> overlaps; // times two were inside together
  std::atomic<int> failures;
  std::atomic<int> reports;  // owner-died reports received
  std::atomic<int> stop;
  std::atomic<int> holder;   // pid of the process inside, 0 when none
  std::atomic<int> order[8];
  std::atomic<int> orderCount;
  long counter;              // changed only under the mutex
};

class OwnerWord : public locktest::Locks {
 protected:
  void SetUp() override {
    locktest::Locks::SetUp();
    void* p = mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    board_ = new (p) Board{};
  }
  void TearDown() override {
    if (board_ != nullptr) munmap(board_, sizeof(Board));
    locktest::Locks::TearDown();
  }
  HMTX make(u32 attributes = 0, i32 owner = 0) {
    HMTX m = NULL_HMTX;
    EXPECT_EQ(xclCSCreateMutex(sp_, owner, &m, 1, attributes), 0u);
    return m;
  }
  xlsMutexCell* cell(const HMTX& m) { return locktest::cellOf<xlsMutexCell>(m); }
  u32 word(const HMTX& m) { return xlsAtomic(cell(m)->OwnerWord).load(); }
  // The mutex is free and nobody is queued.
  void expectIdle(const HMTX& m) {
    EXPECT_EQ(word(m), 0u);
    EXPECT_TRUE(xcsIsNullHQC(cell(m)->Head));
    EXPECT_EQ(cell(m)->HolderPid, 0u);
  }
  // A child that arms the named fault points, then runs fn.
  static pid_t armedChild(const char* faults, const std::function<int()>& fn) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("VKM_FAULTS", faults, 1);
      xcsFaultReset();
      _exit(fn());
    }
    return pid;
  }
  // Takes (-1) or gives back (+1) a mutex's control lock as the library
  // does; a take gives up after 50 ms (a stopped process may hold it).
  bool controlLock(const HMTX& m, short op) {
    sembuf b{static_cast<unsigned short>(cell(m)->CtlSemNum), op, SEM_UNDO};
    timespec limit{0, 50000000};
    return semtimedop(static_cast<int>(cell(m)->CtlSemId), &b, 1, &limit) == 0;
  }
  // Forks a child that the test will stop, in a process group of its own
  // (set on both sides of the fork, so that it holds from the start), whose
  // link to the rest of the session is this process.  A group that becomes
  // orphaned while one of its processes is stopped gets SIGHUP and SIGCONT
  // from the kernel, and the test's own group becomes orphaned when
  // whatever started the program ends first (a shell that started it in
  // the background): the stopped child would die of SIGHUP.
  static pid_t forkStoppable() {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) setpgid(0, 0);
    if (pid > 0) setpgid(pid, pid);
    return pid;
  }
  static bool killedBySigkill(pid_t pid) {
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
  }
  Board* board_ = nullptr;
};

// Increments the shared counter n times under the mutex; every seventh
// take is a try-once that falls back to waiting.
int hammer(HMTX m, Board* b, int n) {
  for (int i = 0; i < n; ++i) {
    xcsRC rc = i % 7 == 0 ? xcsRequestMutexSemFn(&m, 0) : xcsRequestMutexSemFn(&m, -1);
    if (rc == xecL_W_TIMEOUT) rc = xcsRequestMutexSemFn(&m, -1);
    if (rc != 0) {
      b->failures++;
      continue;
    }
    if (b->inside.fetch_add(1) != 0) b->overlaps++;
    const long v = b->counter;
    if (i % 32 == 0) sched_yield();
    b->counter = v + 1;
    b->inside.fetch_sub(1);
    if (xcsReleaseMutexSemFn(&m) != 0) b->failures++;
  }
  return 0;
}

TEST_F(OwnerWord, ProcessesAndThreadsNeverOwnItTogether) {
  constexpr int kProcs = 4, kThreads = 2, kTakes = 4000;
  for (u32 attributes : {0u, xclATTR_HAND_OFF}) {
    SCOPED_TRACE(attributes);
    HMTX m = make(attributes);
    board_->counter = 0;
    std::vector<pid_t> kids;
    fflush(nullptr);
    for (int p = 0; p < kProcs; ++p) {
      const pid_t k = fork();
      if (k == 0) {
        std::vector<std::thread> ts;
        for (int t = 0; t < kThreads; ++t) ts.emplace_back([&] { hammer(m, board_, kTakes); });
        for (auto& t : ts) t.join();
        _exit(0);
      }
      kids.push_back(k);
    }
    for (pid_t k : kids) EXPECT_EQ(reap(k), 0);
    EXPECT_EQ(board_->failures.load(), 0);
    EXPECT_EQ(board_->overlaps.load(), 0);
    EXPECT_EQ(board_->counter, long{kProcs} * kThreads * kTakes);
    expectIdle(m);
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

// The owner is killed at one moment of its life; the next requester is told
// once, the one after that is not, and a waiter queued at the time is not
// left asleep.  An owner killed in its release after it gave the word back
// had released: nobody is told.
TEST_F(OwnerWord, AnOwnerKilledInAnyWindowIsReportedExactlyOnce) {
  struct Case {
    const char* what;
    const char* faults;  // null: killed from outside while it holds
    bool withWaiter;
    bool releases;       // the child releases (and dies in the release)
    u32 attributes = 0;
    bool told = true;    // the next owner hears of the death
  } cases[] = {
      {"holding, nobody waits", nullptr, false, false},
      {"holding, a waiter queued", nullptr, true, false},
      {"right after the acquiring compare-exchange", "mtx.request.taken=kill", false, false},
      {"fields cleared, word not yet", "mtx.release.cleared=kill", false, true},
      {"heir posted, word not yet handed off", "mtx.release.posted=kill", true, true,
       xclATTR_HAND_OFF},
      {"word given back, waiter not yet posted", "mtx.release.given=kill", true, true, 0, false},
      {"word given back, waiter posted", "mtx.release.posted=kill", true, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.faults != nullptr && !VKM_FAULT_INJECTION) continue;  // no fault points here
    HMTX m = make(c.attributes);
    vkmtest::Channel held, go;
    const pid_t owner = armedChild(c.faults != nullptr ? c.faults : "", [&] {
      if (xcsRequestMutexSemFn(&m, -1) != 0) return 1;
      held.put('y');
      char x;
      go.get(&x);
      if (c.releases) xcsReleaseMutexSemFn(&m);
      for (;;) pause();
    });
    const bool diesAtOnce = c.faults != nullptr && !c.releases;
    char y = 0;
    if (!diesAtOnce) {
      ASSERT_TRUE(held.get(&y));
    }
    std::atomic<xcsRC> waiterRc{1};
    std::thread waiter;
    if (c.withWaiter) {
      waiter = std::thread([&] {
        waiterRc = xcsRequestMutexSemFn(&m, -1);
        if (waiterRc == 0 || waiterRc == xecL_W_SEM_OWNER_DIED) xcsReleaseMutexSemFn(&m);
      });
      ASSERT_TRUE(locktest::untilAsleep(m));
    }
    if (c.faults == nullptr) {
      kill(owner, SIGKILL);
    } else if (c.releases) {
      go.put('g');
    }
    ASSERT_TRUE(killedBySigkill(owner));
    if (c.faults != nullptr && std::string(c.faults).find("taken") != std::string::npos) {
      // Killed before it wrote the owner fields: only the word names it.
      EXPECT_EQ(cell(m)->OwnerPid, 0u);
      EXPECT_EQ(word(m) & xlsOW_ID, static_cast<u32>(owner));
    }
    if (c.withWaiter) {
      waiter.join();  // within one wait slice
      EXPECT_EQ(waiterRc.load(), c.told ? xecL_W_SEM_OWNER_DIED : 0u);
    } else {
      EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), xecL_W_SEM_OWNER_DIED);
      EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
    }
    EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), 0u);
    EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
    expectIdle(m);
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

// A waiter killed inside the control lock, its block half linked behind a
// living waiter: the owner's release repairs the queue and the living waiter
// obtains the mutex, without an owner-died report.
TEST_F(OwnerWord, AWaiterKilledWithTheQueueHalfLinkedIsRepairedAway) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs fault points";
  HMTX m = make(0, 1);
  std::atomic<xcsRC> rc{1};
  std::thread living([&] {
    rc = xcsRequestMutexSemFn(&m, -1);
    if (rc == 0) xcsReleaseMutexSemFn(&m);
  });
  ASSERT_TRUE(locktest::untilAsleep(m));
  const pid_t dying = armedChild("mtx.queue.half-linked=kill", [&] {
    xcsRequestMutexSemFn(&m, -1);
    return 0;
  });
  ASSERT_TRUE(killedBySigkill(dying));
  EXPECT_NE(cell(m)->HolderPid, 0u);  // it died holding the control lock
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  living.join();
  EXPECT_EQ(rc.load(), 0u);
  expectIdle(m);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

// Contenders are stopped for a moment or killed at random.  Every killed
// owner (and, with hand-off, every killed heir) is reported once by the
// next owner, nothing else is, nobody deadlocks and the queue stays sane.
TEST_F(OwnerWord, AStormOfStoppedAndKilledContenders) {
  constexpr int kContenders = 4, kActions = 240;
  for (u32 attributes : {0u, xclATTR_HAND_OFF}) {
    SCOPED_TRACE(attributes);
    HMTX m = make(attributes);
    board_->reports = 0;
    board_->stop = 0;
    board_->holder = 0;
    const pid_t parent = getpid();
    auto contender = [&] {
      const pid_t k = forkStoppable();
      if (k == 0) {
        // A contender whose test died (a time-out) ends too.
        while (board_->stop.load() == 0 && getppid() == parent) {
          const xcsRC rc = xcsRequestMutexSemFn(&m, 50);
          if (rc == xecL_W_TIMEOUT) continue;
          if (rc == xecL_W_SEM_OWNER_DIED) board_->reports++;
          else if (rc != 0) board_->failures++;
          board_->holder = getpid();
          sched_yield();
          board_->holder = 0;
          xcsReleaseMutexSemFn(&m);
        }
        _exit(0);
      }
      return k;
    };
    std::vector<pid_t> kids;
    for (int i = 0; i < kContenders; ++i) kids.push_back(contender());
    std::mt19937 rnd(1234 + attributes);
    int expected = 0, kills = 0;
    for (int a = 0; a < kActions; ++a) {
      const size_t v = rnd() % kids.size();
      const pid_t victim = kids[v];
      kill(victim, SIGSTOP);
      int st = 0;
      ASSERT_EQ(waitpid(victim, &st, WUNTRACED), victim);
      // Under the control lock nobody hands the mutex on while we look.
      const bool locked = controlLock(m, -1);
      const u32 w = word(m);
      const bool owns = (w & xlsOW_HANDOFF) == 0 && (w & xlsOW_ID) == static_cast<u32>(victim);
      const bool heir = (w & xlsOW_HANDOFF) != 0 && cell(m)->OwnerPid == static_cast<u32>(victim);
      // A takeover it has not counted yet would be lost with it: spare it.
      const bool uncounted = owns && board_->holder.load() != victim &&
                             (cell(m)->Flags & xlsMTX_TAKEN_OVER) != 0;
      if (rnd() % 3 == 0 && !uncounted && locked) {
        kill(victim, SIGKILL);
        ASSERT_EQ(waitpid(victim, &st, 0), victim);
        if (owns || heir) expected++;
        kills++;
        controlLock(m, 1);
        kids[v] = contender();
      } else {
        if (locked) controlLock(m, 1);
        usleep(rnd() % 3000);
        kill(victim, SIGCONT);
      }
    }
    board_->stop = 1;
    for (pid_t k : kids) EXPECT_EQ(reap(k), 0);
    EXPECT_GT(kills, 40);
    EXPECT_EQ(board_->failures.load(), 0);
    // The last owner may have been killed with nobody left to take over.
    const xcsRC last = xcsRequestMutexSemFn(&m, 0);
    ASSERT_TRUE(last == 0 || last == xecL_W_SEM_OWNER_DIED) << last;
    EXPECT_EQ(board_->reports.load() + (last == xecL_W_SEM_OWNER_DIED ? 1 : 0), expected);
    // Whatever is still queued belongs to killed processes, and the queue
    // can be walked to its tail.
    HQC last_seen = NULL_HQC;
    int hops = 0;
    for (HQC h = cell(m)->Head; !xcsIsNullHQC(h) && hops < 1000; ++hops) {
      auto* s = locktest::cellOf<xlsSRA>(h);
      ASSERT_NE(s, nullptr);
      EXPECT_NE(xcsCheckProcess(static_cast<i32>(s->ProcessId)), 0u);
      last_seen = h;
      h = s->Next;
    }
    EXPECT_TRUE(xcsSameHQC(last_seen, cell(m)->Tail));
    // And a new waiter is served.
    const pid_t late = fork();
    if (late == 0) _exit(xcsRequestMutexSemFn(&m, 5000) == 0 ? 0 : 1);
    ASSERT_TRUE(locktest::untilAsleep(m));
    EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
    EXPECT_EQ(reap(late), 0);
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

// An owner thread that ends while its process lives is found dead by the
// next request, of its own process and of another.
TEST_F(OwnerWord, AnOwnerThreadThatEndedIsReportedLikeADeadOwner) {
  for (bool sameProcess : {true, false}) {
    SCOPED_TRACE(sameProcess);
    HMTX m = make();
    vkmtest::Channel done;
    pid_t other = -1;
    // The join returns once the thread's id is cleared, a moment before
    // the kernel lets the thread go; the owner is dead from then on.
    const auto ownerEnds = [&m](bool expect) {
      std::atomic<pid_t> tid{0};
      std::thread([&] {
        const xcsRC rc = xcsRequestMutexSemFn(&m, -1);
        if (expect) {
          EXPECT_EQ(rc, 0u);
        }
        tid = static_cast<pid_t>(syscall(SYS_gettid));
      }).join();
      while (syscall(SYS_tgkill, getpid(), tid.load(), 0) == 0) usleep(1000);
    };
    if (sameProcess) {
      ownerEnds(true);
    } else {
      other = fork();
      if (other == 0) {
        ownerEnds(false);
        done.put('d');
        for (;;) pause();
      }
      char d;
      ASSERT_TRUE(done.get(&d));
    }
    EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), xecL_W_SEM_OWNER_DIED);
    EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
    EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), 0u);
    EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
    if (other > 0) {
      kill(other, SIGKILL);
      reap(other);
    }
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

// 25 seconds are two full slices and half of one: the waiter gives up after
// them, off the queue, and the owner's release works as before.
TEST_F(OwnerWord, ATimeOutOfTwoAndAHalfSlicesEndsOffTheQueue) {
  HMTX m = make(0, 1);
  std::atomic<xcsRC> rc{0};
  std::atomic<long long> spent{0};
  std::thread waiter([&] {
    const long long t0 = locktest::nowMs();
    rc = xcsRequestMutexSemFn(&m, 25000);
    spent = locktest::nowMs() - t0;
  });
  ASSERT_TRUE(locktest::untilAsleep(m));
  waiter.join();
  EXPECT_EQ(rc.load(), xecL_W_TIMEOUT);
  EXPECT_GE(spent.load(), 24900);
  EXPECT_LT(spent.load(), 28000);
  EXPECT_TRUE(xcsIsNullHQC(cell(m)->Head));
  EXPECT_EQ(word(m) & xlsOW_WAITERS, 0u);
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  expectIdle(m);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

// A requester that finds the control lock held never sleeps on its
// semaphore (a release would hand the semaphore to a sleeper, which must be
// woken before anybody can go on): it tries again until the lock is free,
// then queues and sleeps on its own semaphore, and the release wakes it.
TEST_F(OwnerWord, ARequesterNeverSleepsOnAHeldControlLock) {
  HMTX m = make(0, 1);
  ASSERT_TRUE(controlLock(m, -1));
  std::atomic<xcsRC> rc{1};
  std::thread requester([&] {
    rc = xcsRequestMutexSemFn(&m, -1);
    if (rc == 0) xcsReleaseMutexSemFn(&m);
  });
  const int id = static_cast<int>(cell(m)->CtlSemId);
  const int num = static_cast<int>(cell(m)->CtlSemNum);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(semctl(id, num, GETNCNT), 0) << "after " << i << " ms";
    usleep(1000);
  }
  EXPECT_EQ(rc.load(), 1u);
  ASSERT_TRUE(controlLock(m, +1));
  ASSERT_TRUE(locktest::untilAsleep(m));
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  requester.join();
  EXPECT_EQ(rc.load(), 0u);
  expectIdle(m);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

// With hand-off, three queued waiters obtain the mutex in arrival order
// and a newcomer that tries once between them never gets it.  The first
// heir keeps the mutex until the releaser's newcomer has tried: a newcomer
// thread whose try came only after the last waiter had gone would find
// the mutex free, and rightly take it.
TEST_F(OwnerWord, AHandOffServesWaitersInArrivalOrder) {
  HMTX m = make(xclATTR_HAND_OFF, 1);
  board_->orderCount = 0;
  std::atomic<bool> tried{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      if (xcsRequestMutexSemFn(&m, 20000) != 0) return;
      board_->order[board_->orderCount++] = i;
      std::thread([&] { EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), xecL_W_TIMEOUT); }).join();
      while (i == 0 && !tried.load()) usleep(100);
      xcsReleaseMutexSemFn(&m);
    });
    ASSERT_TRUE(locktest::untilAsleep(m, i + 1));
  }
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  std::thread([&] { EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), xecL_W_TIMEOUT); }).join();
  tried = true;
  for (auto& t : waiters) t.join();
  ASSERT_EQ(board_->orderCount.load(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(board_->order[i].load(), i);
  expectIdle(m);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

// Between a hand-off release and the moment its heir runs, the word names
// no thread but is not free: a heir that is stopped there keeps the mutex,
// and newcomers, trying once or waiting a while, are refused until it has
// taken and released it.
TEST_F(OwnerWord, AHandOffWaitsForAStoppedHeir) {
  HMTX m = make(xclATTR_HAND_OFF, 1);
  board_->holder = 0;
  const pid_t heir = forkStoppable();
  if (heir == 0) {
    if (xcsRequestMutexSemFn(&m, 20000) != 0) _exit(1);
    board_->holder = getpid();
    _exit(xcsReleaseMutexSemFn(&m) == 0 ? 0 : 2);
  }
  ASSERT_TRUE(locktest::untilAsleep(m, 1));
  kill(heir, SIGSTOP);
  int st = 0;
  ASSERT_EQ(waitpid(heir, &st, WUNTRACED), heir);
  ASSERT_TRUE(WIFSTOPPED(st));
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  EXPECT_EQ(word(m), xlsOW_HANDOFF);
  EXPECT_EQ(cell(m)->OwnerPid, static_cast<u32>(heir));
  for (i32 timeout : {0, 50}) {
    SCOPED_TRACE(timeout);
    std::thread([&] { EXPECT_EQ(xcsRequestMutexSemFn(&m, timeout), xecL_W_TIMEOUT); }).join();
    EXPECT_EQ(word(m), xlsOW_HANDOFF);
    EXPECT_TRUE(xcsIsNullHQC(cell(m)->Head));
  }
  EXPECT_EQ(board_->holder.load(), 0);
  kill(heir, SIGCONT);
  EXPECT_EQ(reap(heir), 0);
  EXPECT_EQ(board_->holder.load(), heir);
  expectIdle(m);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

// The child of an owner that forks is not the owner: it is told so by the
// query and its request times out.
TEST_F(OwnerWord, TheChildOfAnOwnerIsNotTheOwner) {
  HMTX m = make(0, 1);
  const pid_t child = fork();
  if (child == 0) {
    u32 owned = 7;
    if (xcsQueryMutexSem(m, &owned) != 0 || owned != 0) _exit(1);
    _exit(xcsRequestMutexSemFn(&m, 200) == xecL_W_TIMEOUT ? 0 : 2);
  }
  EXPECT_EQ(reap(child), 0);
  u32 owned = 7;
  EXPECT_EQ(xcsQueryMutexSem(m, &owned), 0u);
  EXPECT_EQ(owned, 1u);
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  expectIdle(m);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

// A spin lock's holder killed at any moment leaves a word that names it:
// the next waiter takes the lock over.
TEST_F(OwnerWord, ASpinLockHolderKilledInAnyWindowIsFound) {
  struct Case {
    const char* what;
    const char* faults;
    bool releases;
  } cases[] = {{"held", "", false},
               {"word taken, mirror not written", "spin.taken=kill", false},
               {"mirror cleared, word not free", "spin.releasing=kill", true}};
  auto* lock = static_cast<xllSpinLock*>(
      mmap(nullptr, sizeof(xllSpinLock), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.faults[0] != '\0' && !VKM_FAULT_INJECTION) continue;  // no fault points here
    ASSERT_EQ(xllSpinLockInit(lock), 0u);
    vkmtest::Channel held;
    const pid_t holder = armedChild(c.faults, [&] {
      if (xllSpinLockRequest(lock, xllSPIN_WAIT) != 0) return 1;
      if (c.releases) xllSpinLockRelease(lock);
      held.put('y');
      for (;;) pause();
    });
    char y;
    if (c.faults[0] == '\0') {
      ASSERT_TRUE(held.get(&y));
      kill(holder, SIGKILL);
    }
    ASSERT_TRUE(killedBySigkill(holder));
    EXPECT_EQ(lock->LockWord, xllSPIN_HELD_BY(holder));
    const long long t0 = locktest::nowMs();
    ASSERT_EQ(xllSpinLockRequest(lock, xllSPIN_WAIT), 0u);
    EXPECT_LT(locktest::nowMs() - t0, 5000);
    EXPECT_EQ(lock->LockWord, xllSPIN_HELD_BY(getpid()));
    EXPECT_EQ(lock->OwnerPID, getpid());
    EXPECT_EQ(xllSpinLockRelease(lock), 0u);
  }
  munmap(lock, sizeof(xllSpinLock));
}

}  // namespace
