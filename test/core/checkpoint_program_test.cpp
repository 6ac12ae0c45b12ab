// The checkpoint program ktlzllp0 of a running queue manager: started at
// the end of restart in helper slot 0, it checkpoints at once, again when
// the counted records or the bytes written pass their limits, and after a
// quiet wait only when enough was written; it ends when told and lets go
// of its mutex first; killed, it leaves a dead owner that the next program
// takes over.  Its waits are shortened through the test builds' seam.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "checkpoint_support.h"

namespace {

using logmgrtest::lsnValue;
using Clock = std::chrono::steady_clock;

constexpr xcsRC kTimeout = 0x10806020;
constexpr xcsRC kOwnerDied = 0x10806079;
constexpr u32 kQuietWaitMs = 150;

class CheckpointProgram : public checkpointtest::Running {
 protected:
  void SetUp() override {
    // The program inherits the environment of the process that starts it.
    setenv("VKM_TEST_CHECKPOINT_WAIT_MS", std::to_string(kQuietWaitMs).c_str(), 1);
    checkpointtest::Running::SetUp();
  }
  void TearDown() override {
    checkpointtest::Running::TearDown();
    unsetenv("VKM_TEST_CHECKPOINT_WAIT_MS");
  }

  pid_t program() const { return static_cast<pid_t>(labpSessionAnchor->Helpers[0].ProcessId); }
  bool running() const {
    return labpSessionAnchor->Helpers[0].State == 1 && kill(program(), 0) == 0;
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
  // Counted records (almLOG_COUNT) of the given body size.
  void writeCounted(u32 records, u32 bytes = 16) {
    for (u32 i = 0; i < records; ++i) {
      LSN l{};
      ASSERT_EQ(logmgrtest::writeTagged(td(), {1, 0, i}, bytes, almLOG_COUNT, &l), 0u) << i;
    }
  }
  // A new program in slot 0 after the running one was stopped or killed.
  void installAgain() {
    ASSERT_EQ(alsInstallCheckPoint(td()), 0u);
    ASSERT_TRUE(vkmtest::waitFor([&] { return tryProgramMutex() == kTimeout; }));
  }
};

TEST_F(CheckpointProgram, RestartStartsItInSlotZeroAndItCheckpointsAtOnce) {
  ASSERT_TRUE(running());
  EXPECT_NE(vkmtest::readFile("/proc/" + std::to_string(program()) + "/cmdline").find("ktlzllp0"),
            std::string::npos);
  // It holds its mutex for as long as it runs.
  ASSERT_TRUE(vkmtest::waitFor([&] { return tryProgramMutex() == kTimeout; }));
  // A new program's first cycle does not wait to be asked.
  ASSERT_EQ(almStopCheckPoint(td()), 0u);
  const std::uint64_t before = lastBegin();
  ASSERT_GT(before, 0u);  // restart took one itself
  installAgain();
  EXPECT_TRUE(checkpointAfter(before));
  EXPECT_TRUE(idle());
}

TEST_F(CheckpointProgram, PassingTheRecordOrTheByteLimitAsksForACheckpoint) {
  ASSERT_TRUE(idle());
  const u32 recordLimit = global()->RecordLimit;
  struct Case {
    const char* What;
    u32 Records;
    u32 Bytes;
    u32 RecordLimit;
    u32 ByteLimit;  // 32 KiB instead of 45 % of the log
  } cases[] = {
      {"one record past the record limit", recordLimit + 1, 16, recordLimit, 0xFFFFFFFF},
      {"the bytes past the byte limit", 40, 1000, 0xFFFFFFFF, 32768},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(xcsRequestMutexSemFn(&global()->Mutex, -1), 0u);
    global()->RecordLimit = c.RecordLimit;
    global()->ByteLimit = c.ByteLimit;
    global()->ByteCount = global()->RecordCount = 0;
    ASSERT_EQ(xcsReleaseMutexSemFn(&global()->Mutex), 0u);
    const std::uint64_t before = lastBegin();
    writeCounted(c.Records - 1, c.Bytes);
    // One record short of the limit: nothing is asked for yet.
    EXPECT_EQ(global()->Flags & almgCHECKPOINT_REQUESTED, 0u) << c.What;
    writeCounted(1, c.Bytes);
    EXPECT_TRUE(checkpointAfter(before)) << c.What;
    EXPECT_TRUE(idle()) << c.What;
    EXPECT_EQ(global()->RecordCount, 0u) << c.What;
  }
}

TEST_F(CheckpointProgram, AQuietWaitCheckpointsOnlyAfterMoreThanTheRecordMinimum) {
  ASSERT_TRUE(idle());
  const u32 minimum = global()->RecordMinimum;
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
    ASSERT_EQ(xcsRequestMutexSemFn(&global()->Mutex, -1), 0u);
    global()->RecordCount = 0;
    ASSERT_EQ(xcsReleaseMutexSemFn(&global()->Mutex), 0u);
    const std::uint64_t before = lastBegin();
    writeCounted(c.Records);
    const bool took = checkpointAfter(before, std::chrono::milliseconds(8 * kQuietWaitMs));
    EXPECT_EQ(took, c.Checkpoints) << c.What;
    ASSERT_TRUE(idle()) << c.What;
    ASSERT_TRUE(running()) << c.What;
  }
}

TEST_F(CheckpointProgram, AStopReturnsOnceTheProgramHasLetGoAndEnded) {
  ASSERT_TRUE(vkmtest::waitFor([&] { return tryProgramMutex() == kTimeout; }));
  const pid_t pid = program();
  const auto start = Clock::now();
  ASSERT_EQ(almStopCheckPoint(td()), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(tryProgramMutex(), 0u);
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(labpSessionAnchor->Helpers[0].State, 0u);
  // With no program a stop is done at once.
  EXPECT_EQ(almStopCheckPoint(td()), 0u);
}

TEST_F(CheckpointProgram, AKilledProgramLeavesADeadOwnerAndTheNextOneTakesOver) {
  const auto killProgram = [&] {
    ASSERT_TRUE(vkmtest::waitFor([&] { return tryProgramMutex() == kTimeout; }));
    ASSERT_TRUE(idle());
    const pid_t pid = program();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(vkmtest::waitFor([&] {
      waitpid(pid, nullptr, WNOHANG);
      return kill(pid, 0) != 0;
    }));
  };
  // The next program takes the mutex from its dead owner and works.
  killProgram();
  const pid_t first = program();
  std::uint64_t before = lastBegin();
  installAgain();
  EXPECT_NE(program(), first);
  EXPECT_TRUE(checkpointAfter(before));
  ASSERT_TRUE(idle());
  before = lastBegin();
  writeCounted(global()->RecordLimit + 1);
  EXPECT_TRUE(checkpointAfter(before));
  // Another process sees the dead owner as well.
  killProgram();
  EXPECT_EQ(tryProgramMutex(), kOwnerDied);
  // A stop with no program left is done at once.
  const auto start = Clock::now();
  EXPECT_EQ(almStopCheckPoint(td()), 0u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
