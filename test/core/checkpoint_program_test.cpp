// The checkpoint program ktlzllp0 of a running queue manager: started at
// the end of restart in helper slot 0, it checkpoints at once, again when
// the counted records or the bytes written pass their limits, and after a
// quiet wait only when enough was written; it ends when told and lets go
// of its mutex first; killed, it leaves a dead owner that the next program
// takes over.  Test builds let a program stop itself once it holds its
// mutex, and shorten its wait.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "checkpoint_support.h"
#include "facade_queue_support.h"

namespace {

using logmgrtest::lsnValue;
using Clock = std::chrono::steady_clock;

constexpr xcsRC kTimeout = xecL_W_TIMEOUT;
constexpr xcsRC kOwnerDied = xecL_W_SEM_OWNER_DIED;
constexpr u32 kQuietWaitMs = 150;
// How long a program may take to start on a busy machine.
constexpr std::chrono::milliseconds kStartLimit(20000);

class CheckpointProgram : public checkpointtest::Running {
 protected:
  void SetUp() override {
    // The program that restart starts stops once it holds its mutex.
    armHolding();
    checkpointtest::Running::SetUp();
    unsetenv("VKM_FAULTS");
    if (HasFatalFailure()) return;
    restartBegin_ = resumeHolding();
  }
  void TearDown() override {
    unsetenv("VKM_FAULTS");
    unsetenv("VKM_TEST_CHECKPOINT_WAIT_MS");
    checkpointtest::Running::TearDown();
  }

  // A program started from here on inherits the test's environment.
  static void armHolding() { setenv("VKM_FAULTS", "alsCheckPointLoop.holding=stop", 1); }
  pid_t program() const { return static_cast<pid_t>(labpSessionAnchor->Helpers[0].ProcessId); }
  bool running() const {
    return labpSessionAnchor->Helpers[0].State == 1 && kill(program(), 0) == 0;
  }
  static bool stopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 3 && in >> field; ++i) {
    }
    return field == "T";
  }
  // The begin LSN of the checkpoint file's current record (0 without one).
  std::uint64_t lastBegin() {
    ALMCheckpointBody b{};
    return alsReadCheckPoint(td(), &b) == 0 ? lsnValue(b.Begin) : 0;
  }
  // Waits until the program has taken a checkpoint after the one whose
  // begin LSN was seen.
  bool checkpointAfter(std::uint64_t seen, std::chrono::milliseconds limit =
                                                std::chrono::milliseconds(10000)) {
    return vkmtest::waitFor([&] { return lastBegin() > seen; }, limit);
  }
  // The program's mutex as another process finds it, given back at once.
  xcsRC tryProgramMutex() {
    const xcsRC rc = xcsRequestMutexSemFn(&global()->CheckpointMutex, 0);
    if (rc == 0 || rc == kOwnerDied) xcsReleaseMutexSemFn(&global()->CheckpointMutex);
    return rc;
  }
  // Waits until the program is idle: no checkpoint asked for or in hand.
  bool idle() {
    return vkmtest::waitFor([&] { return (global()->Flags & almgCHECKPOINT_REQUESTED) == 0; });
  }
  // Sets ALMG's limits and clears its counters, as the log manager would.
  void limits(u32 records, u32 bytes) {
    ASSERT_EQ(xcsRequestMutexSemFn(&global()->Mutex, -1), 0u);
    global()->RecordLimit = records;
    global()->ByteLimit = bytes;
    global()->ByteCount = global()->RecordCount = 0;
    ASSERT_EQ(xcsReleaseMutexSemFn(&global()->Mutex), 0u);
  }
  // Counted records (almLOG_COUNT) of the given body size.
  void writeCounted(u32 records, u32 bytes = 16) {
    for (u32 i = 0; i < records; ++i) {
      LSN l{};
      ASSERT_EQ(logmgrtest::writeTagged(td(), {1, 0, i}, bytes, almLOG_COUNT, &l), 0u) << i;
    }
  }
  // Waits for a program armed by armHolding to stop with its mutex held,
  // shows that nobody else can have the mutex then, and lets it go on.
  // The result: the begin LSN of the last checkpoint before its first.
  std::uint64_t resumeHolding() {
    const pid_t pid = program();
    EXPECT_TRUE(vkmtest::waitFor([&] { return stopped(pid); }, kStartLimit))
        << "the program did not stop";
    EXPECT_EQ(tryProgramMutex(), kTimeout);
    const std::uint64_t before = lastBegin();
    EXPECT_EQ(kill(pid, SIGCONT), 0);
    return before;
  }
  // A new program in slot 0 after the running one was stopped or killed,
  // left stopped with its mutex held when hold says so.
  std::uint64_t installAgain(bool hold = false) {
    armHolding();
    const xcsRC rc = alsInstallCheckPoint(td());
    unsetenv("VKM_FAULTS");
    EXPECT_EQ(rc, 0u);
    if (hold) {
      EXPECT_TRUE(vkmtest::waitFor([&] { return stopped(program()); }, kStartLimit));
      return 0;
    }
    return resumeHolding();
  }

  std::uint64_t restartBegin_ = 0;
};

TEST_F(CheckpointProgram, RestartStartsItInSlotZeroAndItCheckpointsAtOnce) {
  // SetUp saw it hold its mutex before its first cycle.
  ASSERT_TRUE(running());
  EXPECT_NE(vkmtest::readFile("/proc/" + std::to_string(program()) + "/cmdline").find("ktlzllp0"),
            std::string::npos);
  ASSERT_GT(restartBegin_, 0u);  // restart took one itself
  EXPECT_TRUE(checkpointAfter(restartBegin_));
  EXPECT_TRUE(idle());
  EXPECT_EQ(tryProgramMutex(), kTimeout);  // and holds it while it waits
}

TEST_F(CheckpointProgram, PassingTheRecordOrTheByteLimitAsksForACheckpoint) {
  ASSERT_TRUE(idle());
  constexpr u32 kBody = 1000;
  // What one record adds to the byte count.
  limits(0xFFFFFFFF, 0xFFFFFFFF);
  writeCounted(1, kBody);
  const u32 perRecord = global()->ByteCount;
  ASSERT_GT(perRecord, kBody);
  const u32 recordLimit = 500;
  struct Case {
    const char* What;
    u32 Records;  // the last one passes the limit
    u32 RecordLimit;
    u32 ByteLimit;
  } cases[] = {
      {"one record past the record limit", recordLimit + 1, recordLimit, 0xFFFFFFFF},
      {"the bytes past the byte limit", 30, 0xFFFFFFFF, 30 * perRecord - 1},
  };
  for (const Case& c : cases) {
    limits(c.RecordLimit, c.ByteLimit);
    const std::uint64_t before = lastBegin();
    writeCounted(c.Records - 1, kBody);
    // Up to the limit nothing is asked for.
    EXPECT_EQ(global()->Flags & almgCHECKPOINT_REQUESTED, 0u) << c.What;
    writeCounted(1, kBody);
    EXPECT_TRUE(checkpointAfter(before)) << c.What;
    EXPECT_TRUE(idle()) << c.What;
    EXPECT_EQ(global()->RecordCount, 0u) << c.What;
    // The request began the byte count again: only the checkpoint's own
    // records are in it.
    EXPECT_LT(global()->ByteCount, 10 * perRecord) << c.What;
  }
}

TEST_F(CheckpointProgram, AQuietWaitCheckpointsOnlyAfterMoreThanTheRecordMinimum) {
  // A program whose wait is short.
  ASSERT_EQ(almStopCheckPoint(td()), 0u);
  setenv("VKM_TEST_CHECKPOINT_WAIT_MS", std::to_string(kQuietWaitMs).c_str(), 1);
  installAgain();
  ASSERT_TRUE(idle());
  const u32 minimum = global()->RecordMinimum;
  ASSERT_GT(minimum, 0u);
  struct Case {
    const char* What;
    u32 Records;
    bool Checkpoints;
  } cases[] = {
      {"nothing written", 0, false},
      {"the record minimum", minimum, false},
      {"one record more", minimum + 1, true},
  };
  for (const Case& c : cases) {
    limits(global()->RecordLimit, global()->ByteLimit);
    const std::uint64_t before = lastBegin();
    writeCounted(c.Records);
    // Several waits go by without one; one that is due comes within the
    // usual limit.
    const bool took =
        c.Checkpoints ? checkpointAfter(before)
                      : checkpointAfter(before, std::chrono::milliseconds(8 * kQuietWaitMs));
    EXPECT_EQ(took, c.Checkpoints) << c.What;
    ASSERT_TRUE(idle()) << c.What;
    ASSERT_TRUE(running()) << c.What;
  }
}

TEST_F(CheckpointProgram, AStopReturnsOnlyOnceTheProgramHasLetGoAndEnded) {
  ASSERT_TRUE(idle());
  struct Case {
    const char* What;
    bool Held;  // the program is kept from going on for a while
  } cases[] = {{"a waiting program", false}, {"a program held with its mutex", true}};
  for (const Case& c : cases) {
    ASSERT_EQ(almStopCheckPoint(td()), 0u);
    installAgain(c.Held);
    const pid_t pid = program();
    const auto start = Clock::now();
    auto stop = std::async(std::launch::async, [&] { return almStopCheckPoint(td()); });
    if (c.Held) {
      EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
          << c.What;
      ASSERT_EQ(kill(pid, SIGCONT), 0);
    }
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(15)), std::future_status::ready) << c.What;
    EXPECT_EQ(stop.get(), 0u) << c.What;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << c.What;
    // Released, not left to a dead owner; the process has ended.
    EXPECT_EQ(tryProgramMutex(), 0u) << c.What;
    EXPECT_NE(kill(pid, 0), 0) << c.What;
    EXPECT_EQ(labpSessionAnchor->Helpers[0].State, 0u) << c.What;
  }
  // With no program a stop is done at once.
  const auto start = Clock::now();
  EXPECT_EQ(almStopCheckPoint(td()), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(CheckpointProgram, AKilledProgramLeavesADeadOwnerAndTheNextOneTakesOver) {
  const auto killProgram = [&] {
    ASSERT_TRUE(idle());
    const pid_t pid = program();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(vkmtest::waitFor([&] {
      waitpid(pid, nullptr, WNOHANG);
      return kill(pid, 0) != 0;
    }));
  };
  // The next program takes the mutex over from its dead owner and works:
  // it checkpoints at once, and when the record limit is passed.
  killProgram();
  const pid_t first = program();
  const std::uint64_t before = installAgain();
  EXPECT_NE(program(), first);
  EXPECT_TRUE(checkpointAfter(before));
  ASSERT_TRUE(idle());
  limits(200, global()->ByteLimit);
  const std::uint64_t again = lastBegin();
  writeCounted(201);
  EXPECT_TRUE(checkpointAfter(again));
  // Another process finds the dead owner as well.
  killProgram();
  EXPECT_EQ(tryProgramMutex(), kOwnerDied);
  // A stop with no program left is done at once.
  const auto start = Clock::now();
  EXPECT_EQ(almStopCheckPoint(td()), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// A checkpoint program killed on a small circular log under load: the
// request that finds the log past its limits, or full, finds the program
// gone, starts a new one once and says so (KTL7474), and the writers'
// persistent records go on being written through many times the log's
// size; without that the log would fill for good (KTL7463 only).
class CheckpointProgramSmallLog : public CheckpointProgram {
 protected:
  void SetUp() override {
    small_ = true;
    CheckpointProgram::SetUp();
  }
};

TEST_F(CheckpointProgramSmallLog, AKilledProgramIsStartedAgainAndPersistentWorkGoesOn) {
  ASSERT_TRUE(idle());
  const int told = cattest::errorLogCount("KTL7474");
  const pid_t first = program();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(vkmtest::waitFor([&] {
    waitpid(first, nullptr, WNOHANG);
    return kill(first, 0) != 0;
  }));
  constexpr u32 kBody = 2000;
  const u32 records = static_cast<u32>(4 * kSmallLogBytes / kBody);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  u32 full = 0;
  for (u32 i = 0; i < records; ++i) {
    xcsRC rc = 0;
    do {
      LSN l{};
      rc = logmgrtest::writeTagged(td(), {2, 0, i}, kBody, almLOG_COUNT | almLOG_FORCE, &l);
      if (rc == lrcE_RESOURCE_PROBLEM) {  // full for now: the new program frees it
        ++full;
        usleep(10000);
      }
    } while (rc == lrcE_RESOURCE_PROBLEM && Clock::now() < deadline);
    ASSERT_EQ(rc, 0u) << "record " << i << " of " << records << " (" << full << " full)";
  }
  EXPECT_TRUE(running());
  EXPECT_NE(program(), first);
  EXPECT_EQ(cattest::errorLogCount("KTL7474"), told + 1);
  EXPECT_EQ(tryProgramMutex(), kTimeout);  // the new one holds its mutex
}

// A checkpoint that lags behind the writers: persistent messages put
// outside syncpoint on the small log while the program is held inside its
// checkpoint, longer than the logger waits before it refuses a write.  The
// put that finds the log getting full waits for the checkpoint before it
// takes its queue's entry lock, so the checkpoint, which needs that lock,
// goes through once it is let go, and no put is refused.  (A writer that
// went on until the log was full slept with the entry lock held and was
// then refused, and the checkpoint waited for its lock.)
TEST_F(CheckpointProgramSmallLog, APutOutsideSyncpointWaitsForALaggingCheckpoint) {
  ASSERT_TRUE(idle());
  ASSERT_EQ(almStopCheckPoint(td()), 0u);
  // The new program's first checkpoint runs at once; it stops inside its
  // second, the one the puts below ask for.
  setenv("VKM_FAULTS", "aocPerformCheckpoint.begun=stop@2", 1);
  const xcsRC installed = alsInstallCheckPoint(td());
  unsetenv("VKM_FAULTS");
  ASSERT_EQ(installed, 0u);
  ASSERT_TRUE(vkmtest::waitFor([&] { return running(); }, kStartLimit));
  const pid_t pid = program();
  ASSERT_TRUE(idle());
  const QHandle q = facadetest::defineQueue(td(), "LAGGING.CHECKPOINT");
  const int fullBefore = cattest::errorLogCount("KTL7463");
  // A low byte limit: the held checkpoint is asked for early, and more
  // than that limit is written while it is held (the log is too small for
  // its work load, KTL7466).
  limits(global()->RecordLimit, 100 * 1024);
  const std::string qm(labpSessionAnchor->QMgrNameString,
                       strnlen(labpSessionAnchor->QMgrNameString,
                               sizeof labpSessionAnchor->QMgrNameString));
  const std::string tooSmall = "The recovery log of queue manager " + qm + " is too small";
  const int tooSmallBefore = cattest::errorLogCount(tooSmall);

  std::atomic<u32> puts{0};
  std::atomic<bool> finished{false}, held{false}, letGo{false};
  // Once the program is held with the log getting full, the puts stand
  // still for 1.5 s (longer than the logger's one retry after a second)
  // before the program goes on.
  std::thread watcher([&] {
    const VKLPDBCB* cb = logger()->ControlBlock;
    const auto gettingFull = [&] {
      return __atomic_load_n(&cb->Used, __ATOMIC_RELAXED) >= vklz_krcbp->UsableBytesOfLog;
    };
    if (!vkmtest::waitFor([&] { return finished || (stopped(pid) && gettingFull()); },
                          std::chrono::milliseconds(60000)) ||
        finished) {
      kill(pid, SIGCONT);
      return;
    }
    held = true;
    for (;;) {
      const u32 seen = puts;
      if (!vkmtest::waitFor([&] { return finished || puts != seen; },
                            std::chrono::milliseconds(1500)))
        break;
      if (finished) break;
    }
    letGo = true;
    kill(pid, SIGCONT);
  });
  const std::string body(3000, 'p');
  xcsRC refused = 0;
  u32 after = 0;  // puts once the program went on
  for (u32 i = 0; i < 4000 && after < 50 && refused == 0; ++i) {
    const xcsRC rc = facadetest::put(td(), q, body, 1);
    if (rc != 0) refused = rc;
    ++puts;
    if (letGo) ++after;
  }
  finished = true;
  watcher.join();
  EXPECT_EQ(refused, 0u) << "after " << puts << " puts";
  EXPECT_TRUE(held) << "the log never got full while the program was held";
  EXPECT_EQ(after, 50u);
  EXPECT_EQ(cattest::errorLogCount("KTL7463"), fullBefore);
  // The program's record and its message both name the queue manager.
  EXPECT_TRUE(vkmtest::waitFor([&] { return cattest::errorLogCount(tooSmall) >= tooSmallBefore + 2; }))
      << cattest::errorLogCount(tooSmall) - tooSmallBefore;
  EXPECT_EQ(cattest::errorLogCount("queue manager  is too small"), 0);
  EXPECT_TRUE(vkmtest::waitFor([&] { return !stopped(pid); }));
}

}  // namespace
