// Helper-process slots: the checkpoint program's command line and a real
// start from the test tree, range checks, and the waits (at once for an
// empty slot, one record after the time limit, then 5-second polling).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstring>
#include <string>
#include <utility>

#include "coretest.h"
#include "zll.h"
#include "zsl.h"
#include "zutrc.h"

namespace {

constexpr xcsRC kUnexpected = lrcE_UNEXPECTED_ERROR;
constexpr u32 kComponent = 29;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A helper that ends ms after go(): its time counts from the wait's start,
// not from its fork (a loaded machine may take a while between the two).
// Just before it ends it says when (nowMs(): the monotonic clock is the
// machine's, the same in both processes).
struct TimedHelper {
  vkmtest::Channel start;
  vkmtest::Channel ended;
  vkmtest::Child child;
  explicit TimedHelper(int ms)
      : child([this, ms] {
          char c = 0;
          if (!start.get(&c, 60000)) return 1;
          usleep(static_cast<useconds_t>(ms) * 1000);
          ended.put(nowMs());
          return 0;
        }) {}
  void go() { start.put('g'); }
};

// When a file was last written, on the monotonic clock of nowMs(), from
// its modification time and a pair of readings of both clocks.
long long writtenAtMs(const std::string& path, long long monoNow, const timespec& realNow) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  const long long ago = (static_cast<long long>(realNow.tv_sec) - st.st_mtim.tv_sec) * 1000 +
                        (realNow.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
  return monoNow - ago;
}

// A session anchor of this process only, for queue manager SALES.
class Helpers : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    sptest::PrivateSubpool::SetUp();
    anchor_ = std::make_unique<LSAB>();
    memset(anchor_.get(), 0, sizeof(LSAB));
    strcpy(anchor_->QMgrNameString, "SALES");
    labpSessionAnchor = anchor_.get();
  }
  void TearDown() override {
    labpSessionAnchor = nullptr;
    unsetenv("VKM_INSTALL_ROOT");
    sptest::PrivateSubpool::TearDown();
  }
  HelperProcessSlot& slot(u32 i) { return anchor_->Helpers[i]; }

  std::unique_ptr<LSAB> anchor_;
};

TEST_F(Helpers, CheckpointDebugPrintsTheCommandLineAndStartsNothing) {
  const std::string out = vkmtest::dataRoot() + "/" + coretest::uniqueName("cmdline");
  const int status = vkmtest::runInChild([&] {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    setenv("VKSCHKPTDEBUG", "1", 1);
    i32 pid = 7;
    CHILD_CHECK(zllStartAsyncProcess(subpool_, 0, &pid) == 0);
    CHILD_CHECK(slot(0).State == 0 && slot(0).ProcessId == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  EXPECT_EQ(vkmtest::readFile(out),
            "User program invocation requested. Command line:\nktlzllp0 -mSALES ?\n");
}

TEST_F(Helpers, StartsTheProgramOfTheInstallationsProgramDirectory) {
  // An installation root whose bin holds a stand-in that records its
  // command line under the checkpoint program's name.
  const std::string root = vkmtest::dataRoot() + "/" + coretest::uniqueName("install");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/bin").c_str(), 0755), 0);
  ASSERT_EQ(symlink(VKM_TEST_PROGDIR "/argv_recorder", (root + "/bin/ktlzllp0").c_str()), 0);
  const std::string args = root + "/args";
  setenv("KTLZLLP0_ARGS", args.c_str(), 1);
  setenv("VKM_INSTALL_ROOT", root.c_str(), 1);
  // Both the program and the library directory follow the override.
  for (auto [selector, leaf] : {std::pair<u16, const char*>{3, "/bin"}, {13, "/lib"}}) {
    char dir[4096];
    u16 len = sizeof dir;
    ASSERT_EQ(xcsQueryValueForSubpool(subpool_, selector, dir, &len), 0u);
    EXPECT_EQ(std::string(dir), root + leaf);
  }
  i32 pid = 0;
  ASSERT_EQ(zllStartAsyncProcess(subpool_, 0, &pid), 0u);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(slot(0).ProcessId, static_cast<u32>(pid));
  EXPECT_EQ(slot(0).State, 1u);
  i32 found = 0;
  u32 state = 9;
  EXPECT_EQ(zllLookupAsyncProcess(0, &found, &state), 0u);
  EXPECT_EQ(found, pid);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(zllWaitForAsyncProcess(0, 10), 0u);
  EXPECT_EQ(slot(0).State, 0u);
  EXPECT_EQ(slot(0).ProcessId, static_cast<u32>(pid));  // the pid stays
  EXPECT_EQ(vkmtest::readFile(args), "ktlzllp0 -mSALES ?");
  unsetenv("KTLZLLP0_ARGS");
}

TEST_F(Helpers, AProgramPathThatIsNotAbsoluteIsRefused) {
  setenv("VKM_INSTALL_ROOT", "relative/root", 1);
  const int before = coretest::recordsWithProbe(getpid(), fn29::zllStartAsyncProcess, 3);
  i32 pid = 0;
  EXPECT_EQ(zllStartAsyncProcess(subpool_, 0, &pid), kUnexpected);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn29::zllStartAsyncProcess, 3), before + 1);
  EXPECT_EQ(slot(0).State, 0u);
}

TEST_F(Helpers, SlotNumbersAreChecked) {
  i32 pid = 0;
  u32 state = 0;
  struct Case {
    const char* what;
    u32 function;
    xcsRC rc;
  } cases[] = {
      {"start slot 1", 1, zllStartAsyncProcess(subpool_, 1, &pid)},
      {"register slot 3", 2, zllRegisterAsyncProcess(3, 42)},
      {"look up slot 3", 3, zllLookupAsyncProcess(3, &pid, &state)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rc, kUnexpected) << c.what;
    EXPECT_GE(coretest::recordsWithProbe(getpid(), c.function, 1), 1) << c.what;
  }
  for (u32 s = 0; s < 3; ++s) {
    EXPECT_EQ(zllRegisterAsyncProcess(s, 100 + s), 0u);
    EXPECT_EQ(zllLookupAsyncProcess(s, &pid, &state), 0u);
    EXPECT_EQ(pid, static_cast<i32>(100 + s));
    EXPECT_EQ(state, 1u);
  }
}

TEST_F(Helpers, AnEmptySlotReturnsAtOnceWhateverItsOldPidIsNow) {
  // The old pid now names a live process (this one).
  ASSERT_EQ(zllRegisterAsyncProcess(2, getpid()), 0u);
  slot(2).State = 0;
  const long long t0 = nowMs();
  EXPECT_EQ(zllWaitForAsyncProcess(2, 5), 0u);
  EXPECT_LT(nowMs() - t0, 100);
}

TEST_F(Helpers, AHelperWithinItsLimitIsWaitedForWithoutRecord) {
  TimedHelper helper(300);
  ASSERT_EQ(zllRegisterAsyncProcess(1, helper.child.pid), 0u);
  const int before = coretest::recordsWithProbe(getpid(), fn29::zllWaitForAsyncProcess, 0);
  const long long t0 = nowMs();
  helper.go();
  EXPECT_EQ(zllWaitForAsyncProcess(1, 5), 0u);
  const long long spent = nowMs() - t0;
  EXPECT_GE(spent, 250);
  EXPECT_LT(spent, 2000);
  EXPECT_EQ(slot(1).State, 0u);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn29::zllWaitForAsyncProcess, 0), before);
  helper.child.pid = -1;
}

TEST_F(Helpers, PastTheLimitOneRecordThenPollingEveryFiveSeconds) {
  TimedHelper helper(1500);
  ASSERT_EQ(zllRegisterAsyncProcess(1, helper.child.pid), 0u);
  const int before = coretest::recordsWithProbe(getpid(), fn29::zllWaitForAsyncProcess, 0);
  const long long t0 = nowMs();
  helper.go();
  EXPECT_EQ(zllWaitForAsyncProcess(1, 1), 0u);
  const long long back = nowMs();
  timespec realBack{};
  clock_gettime(CLOCK_REALTIME, &realBack);
  const long long spent = back - t0;
  // Record at 1 s, next test 5 s later: the helper ended at 1.5 s.
  EXPECT_GE(spent, 5500);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn29::zllWaitForAsyncProcess, 0), before + 1);
  // On a loaded machine the helper may end late and the record's write may
  // take a while: the 5-second looks count from the record, and the wait
  // ends at the first look after the helper ended.
  long long ended = -1;
  ASSERT_TRUE(helper.ended.get(&ended, 0));
  const long long recorded = writtenAtMs(coretest::recordFile(getpid()), back, realBack);
  EXPECT_GE(recorded - t0, 1000 - 20) << "the record came before the limit";
  EXPECT_GE(back - recorded, 5000 - 20) << "looked again sooner than 5 s after the record";
  EXPECT_LT(back - std::max(ended, recorded), 5000 + 2500)
      << "not back at the first look after the helper ended (" << ended - t0 << " ms after the start; record at "
      << recorded - t0 << " ms, back at " << spent << " ms)";
  helper.child.pid = -1;
}

TEST_F(Helpers, ALimitOfZeroPollsEveryFiveSecondsWithoutRecord) {
  TimedHelper helper(500);
  ASSERT_EQ(zllRegisterAsyncProcess(1, helper.child.pid), 0u);
  const int before = coretest::recordsWithProbe(getpid(), fn29::zllWaitForAsyncProcess, 0);
  const long long t0 = nowMs();
  helper.go();
  EXPECT_EQ(zllWaitForAsyncProcess(1, 0), 0u);
  const long long spent = nowMs() - t0;
  EXPECT_GE(spent, 4500);
  EXPECT_LT(spent, 8000);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn29::zllWaitForAsyncProcess, 0), before);
  helper.child.pid = -1;
}

}  // namespace
