// The logger's lifecycle with real processes: a queue manager's subpool
// and session anchor in this process, logs under the test's data root, and
// the log I/O program ktlhasmx started from the build tree's bin.  Creating
// a log (files only), starting it cleanly and after a crash, users
// attaching and detaching, stopping it (the program ends, the shared set
// goes), the extent look-ups, starts that fail and are undone completely,
// and deleting a log.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/capability.h>
#include <sys/syscall.h>

#include "aln.h"
#include "core_support.h"
#include "xcsfault.h"
#include "vklpcb.h"
#include "zll.h"
#include "zsl.h"

namespace {

using coretest::root;

constexpr u32 kExtentPages = 16;
constexpr std::uint64_t kExtentBytes = kExtentPages * 4096;
const std::string kBin = VKM_TEST_BINARY_DIR "/bin/";

bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What ipcs lists: shared memory, semaphore sets and message queues.
std::vector<std::set<int>> ipcIds() {
  return {coretest::ipcIds("shm"), coretest::ipcIds("sem"), coretest::ipcIds("msg")};
}

// Every error log entry written under the data root so far.
std::string errorLogs() {
  std::string text;
  for (const auto& f : std::filesystem::recursive_directory_iterator(vkmtest::dataRoot())) {
    if (f.path().filename().string().rfind("KTLERR", 0) == 0) {
      text += vkmtest::readFile(f.path().string());
    }
  }
  return text;
}

// Sets an environment variable for its scope (and forgets armed fault
// points on both ends, so that the next pass reads VKM_FAULTS again).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
    xcsFaultReset();
  }
  ~ScopedEnv() {
    unsetenv(name_);
    xcsFaultReset();
  }

 private:
  const char* name_;
};

// In a child of a root test: gives up the privilege to override file
// permissions, so the process meets them as an unprivileged user would.
bool dropFileOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const u32 drop = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
  data[0].effective &= ~drop;
  return syscall(SYS_capset, &header, data) == 0;
}

bool processGone(i32 pid) {
  waitpid(pid, nullptr, WNOHANG);
  return kill(pid, 0) != 0 && errno == ESRCH;
}

// A process's program file and its arguments, separated by blanks.
std::string commandOf(i32 pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string text = std::filesystem::read_symlink(proc + "/exe").string();
  std::string args = vkmtest::readFile(proc + "/cmdline");
  for (char& c : args) {
    if (c == '\0') c = ' ';
  }
  return text + " " + args;
}

// A queue manager of this process: its subpool and session anchor, and a
// log directory of its own under the data root.
class LogLife : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = coretest::uniqueName("LQM");
    guard_ = std::make_unique<sptest::SubpoolGuard>(dir_, true);
    ASSERT_EQ(coretest::startQMgr(dir_, &subpool_), 0u);
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, root(), dir_.c_str(), dir_.c_str(), 1, &anchor_),
              0u);
    logPath_ = vkmtest::dataRoot() + "/log/" + dir_ + "/";
    ASSERT_EQ(std::filesystem::create_directories(logPath_), true);
    config_ = alnDEFAULT_HCFG;
    config_.PrimaryFiles = 2;
    config_.SecondaryFiles = 1;
    config_.FilePages = kExtentPages;
    config_.BufferPages = 8;
  }
  void TearDown() override {
    // A test that failed half-way leaves a started log: stop it.
    hlgStopLog(dir_.c_str(), root());
    if (anchor_ != nullptr) {
      EXPECT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    }
    EXPECT_EQ(xcsTerminate(subpool_, xcsTERM_DETACH), 0u);
    vkmtest::removeTree(logPath_);
  }

  u32 create() { return hlgCreateLog(dir_.c_str(), root(), logPath_.c_str(), &config_); }
  u32 start(HCFG* out = nullptr, const std::string& bin = kBin) {
    HCFG c = config_;
    const u32 rc = hlgStartLog(dir_.c_str(), root(), logPath_.c_str(), bin.c_str(), &c);
    if (out != nullptr) *out = c;
    return rc;
  }
  u32 stop() { return hlgStopLog(dir_.c_str(), root()); }
  u32 attach(LoggerLocalAnchor** l) { return hlgInitialise(dir_.c_str(), root(), l); }
  // A forced record of its own for a user; the entry point's result.
  static u32 forceOne(LoggerLocalAnchor* l) {
    char data[100] = {};
    const void* part = data;
    const u32 length = sizeof data;
    LSN lsn{};
    return hlgWriteLogRecord(l, 1, &part, &length, hlgWRITE_FORCE, 0, &lsn);
  }
  // The started log serves: a new user forces a record and detaches; then
  // the log stops.
  void expectItServesAndStop() {
    LoggerLocalAnchor* l = nullptr;
    ASSERT_EQ(attach(&l), 0u);
    EXPECT_EQ(forceOne(l), 0u);
    EXPECT_EQ(hlgTerminate(l), 0u);
    EXPECT_EQ(stop(), 0u);
  }

  std::string controlFile() const { return logPath_ + vklpCONTROL_FILE; }
  std::string activeDir() const { return logPath_ + "active/"; }
  HelperProcessSlot& slot(u32 i) { return anchor_->Helpers[i]; }

  // The control file as its reader sees it.
  HLFH readControl() {
    HLFH r{};
    vklpFileHandle h;
    vklpgihb(&h);
    h.Flags = vklpFH_READ_ONLY;
    EXPECT_EQ(vklpgolf(controlFile().c_str(), &r, &h), 0u);
    vklpgclf(&h);
    return r;
  }
  // Rewrites the control file after a change, as the logger writes it.
  void changeControl(const std::function<void(HLFH&)>& change) {
    HLFH r{};
    vklpFileHandle h;
    vklpgihb(&h);
    ASSERT_EQ(vklpgolf(controlFile().c_str(), &r, &h), 0u);
    change(r);
    ASSERT_EQ(vklpgulf(&r, &h), 0u);
    vklpgclf(&h);
  }
  // True when nobody can connect to the logger's set any more.
  bool setGone() {
    void* a = nullptr;
    const u32 rc = hosInitialise(dir_.c_str(), root(), hosMODE_CONNECT, 0, &a);
    if (rc == 0) hosTerminate(a, hosMODE_CONNECT);
    return rc == hrcE_NOT_STARTED;
  }

  std::string dir_;
  std::unique_ptr<sptest::SubpoolGuard> guard_;
  HSUBPOOL subpool_{};
  LSAB* anchor_ = nullptr;
  std::string logPath_;
  HCFG config_{};
};

// ---------------------------------------------------------------------------
// Start and stop.
// ---------------------------------------------------------------------------

TEST_F(LogLife, StartRunsOnlyTheLogIoProgramAndStopEndsItAndTheSet) {
  ASSERT_EQ(create(), 0u);
  ASSERT_EQ(start(), 0u);
  // The log I/O program runs, registered in helper slot 1; nothing else.
  const i32 pid = static_cast<i32>(slot(1).ProcessId);
  EXPECT_EQ(slot(1).State, 1u);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(processGone(pid));
  EXPECT_EQ(commandOf(pid),
            kBin + "ktlhasmx ktlhasmx -l" + logPath_ + " " + dir_ + " " + root() + " ");
  EXPECT_EQ(slot(2).State, 0u);

  // A second start of the running log is refused.
  EXPECT_EQ(start(), hrcE_ALREADY_STARTED);
  EXPECT_EQ(create(), hrcE_ALREADY_STARTED);

  ASSERT_EQ(stop(), 0u);
  EXPECT_EQ(slot(1).State, 0u);
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(setGone());
  EXPECT_EQ(stop(), hrcE_NOT_STARTED);

  // The program wrote nothing, so the log is clean for the next start.
  EXPECT_NE(readControl().Flags & vklpLFH_WRITE_FIRST, 0u);
  ASSERT_EQ(start(), 0u);
  EXPECT_EQ(stop(), 0u);
}


TEST_F(LogLife, StartReportsTheLogsOwnFiguresAndUsersAttachAndDetach) {
  ASSERT_EQ(create(), 0u);
  // Configured otherwise than the log was made: the extent size and the
  // kind come from the control file; an archived kind is accepted.
  config_.FilePages = 1024;
  config_.LogType = alnLOGTYPE_ARCHIVED;
  config_.WriteIntegrity = alnWRITE_SINGLE;
  HCFG out{};
  ASSERT_EQ(start(&out), 0u);
  EXPECT_EQ(out.PrimaryFiles, 2);
  EXPECT_EQ(out.SecondaryFiles, 1);
  EXPECT_EQ(out.FilePages, kExtentPages);
  EXPECT_EQ(out.BufferPages, 8);
  EXPECT_EQ(out.LogType, alnLOGTYPE_CIRCULAR);

  // One user per thread (each thread has its own connection to the set):
  // this one, and one in another process.
  LoggerLocalAnchor* first = nullptr;
  ASSERT_EQ(attach(&first), 0u);
  LoggerGlobalAnchor* a = first->Global;
  const VKLPDBCB* cb = first->ControlBlock;
  EXPECT_EQ(first->State, hliLOCAL_IN_USE);
  EXPECT_EQ(a->State, vklpSTATE_STARTED);
  EXPECT_EQ(a->UserCount, 1u);
  EXPECT_EQ(a->ActiveUsers, 1u);
  EXPECT_EQ(std::string(a->BinDirectory), kBin);
  EXPECT_EQ(std::string(cb->Eyecatcher, 8), "VKLPDBCB");
  EXPECT_EQ(std::string(cb->ActiveDirectory), activeDir());
  EXPECT_EQ(cb->RecoveryState, 0u);
  EXPECT_EQ(cb->Flags & (vklpCB_WRITE_INTEGRITY_A | vklpCB_WRITE_INTEGRITY_B),
            vklpCB_WRITE_INTEGRITY_A | vklpCB_WRITE_INTEGRITY_B);
  EXPECT_EQ(cb->LogIoRunning, 1u);
  // The buffer: 4 read pages and 8 write pages, the write pages stale.
  EXPECT_EQ(cb->BufferPages, 8u);
  const auto* pages = static_cast<const LogPage*>(vklpResolve(&cb->LogBuffer));
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages[3].Flags, 0);
  for (u32 i = 4; i < 12; ++i) EXPECT_EQ(pages[i].Flags, vklpPAGE_STALE) << i;
  // Usable space: floor(15 x 4078 / 100) x 90 per extent, three extents.
  EXPECT_EQ(a->UsableBytesPerExtent, 611u * 90);
  EXPECT_EQ(a->UsableBytesOfLog, 3u * 611 * 90);
  // The margin is 2 percent of the primary extents' data bytes.
  EXPECT_EQ(cb->Margin, 2u * (2 * kExtentPages * 4078 / 100));

  const int status = vkmtest::runInChild([&] {
    xcsClearCS();
    LoggerLocalAnchor* l = nullptr;
    CHILD_CHECK(hlgInitialise(dir_.c_str(), root(), &l) == 0);
    CHILD_CHECK(l->Global->UserCount == 2 && l->Global->ActiveUsers == 2);
    CHILD_CHECK(hlgTerminate(l) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  EXPECT_EQ(a->UserCount, 1u);
  EXPECT_EQ(a->ActiveUsers, 1u);

  // An anchor that is not in use is refused and changes nothing.
  LoggerLocalAnchor unused{};
  unused.Global = a;
  const int before = coretest::recordsWithProbe(getpid(), fn11::hlgTerminate, 1);
  EXPECT_EQ(hlgTerminate(&unused), hrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn11::hlgTerminate, 1), before + 1);
  EXPECT_EQ(a->UserCount, 1u);
  EXPECT_EQ(hlgTerminate(first), 0u);
  EXPECT_EQ(stop(), 0u);

  // Without a started log nobody attaches.
  LoggerLocalAnchor* l = reinterpret_cast<LoggerLocalAnchor*>(1);
  EXPECT_EQ(attach(&l), hrcE_NOT_STARTED);
  EXPECT_EQ(l, nullptr);
}

// The configured extent counts against the control file's: a larger count
// takes effect at once, a smaller one only at a clean restart.
TEST_F(LogLife, ExtentCountsGrowAtOnceAndShrinkOnlyAtACleanRestart) {
  struct Case {
    const char* what;
    bool crash;
    u16 primary, secondary;
    u16 expectPrimary, expectSecondary;
  } cases[] = {
      {"larger, clean", false, 4, 3, 4, 3},
      {"smaller, clean", false, 2, 1, 2, 1},
      {"larger, crash", true, 4, 3, 4, 3},
      {"smaller, crash", true, 2, 1, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config_.PrimaryFiles = 3;
    config_.SecondaryFiles = 2;
    ASSERT_EQ(create(), 0u);
    if (c.crash) changeControl([](HLFH& r) { r.Flags &= ~vklpLFH_WRITE_FIRST; });
    config_.PrimaryFiles = c.primary;
    config_.SecondaryFiles = c.secondary;
    HCFG out{};
    EXPECT_EQ(start(&out), c.crash ? hrcI_CRASH_REC_REQUIRED : 0u);
    EXPECT_EQ(out.PrimaryFiles, c.expectPrimary);
    EXPECT_EQ(out.SecondaryFiles, c.expectSecondary);
    ASSERT_EQ(stop(), 0u);
    const HLFH r = readControl();
    EXPECT_EQ(r.Primary, c.expectPrimary);
    EXPECT_EQ(r.Secondary, c.expectSecondary);
    EXPECT_EQ(r.HeadMoveThreshold, kExtentPages * 4096u);
    ASSERT_EQ(hlgDeleteLog(dir_.c_str(), root(), logPath_.c_str()), 0u);
  }
}

TEST_F(LogLife, ACrashRestartAdmitsOnlyTheRecoveringUser) {
  ASSERT_EQ(create(), 0u);
  changeControl([](HLFH& r) { r.Flags &= ~vklpLFH_WRITE_FIRST; });
  ASSERT_EQ(start(), hrcI_CRASH_REC_REQUIRED);
  LoggerLocalAnchor* recovering = nullptr;
  ASSERT_EQ(attach(&recovering), 0u);
  EXPECT_EQ(recovering->Global->State,
            vklpSTATE_STARTED | vklpSTATE_CRASH_RECOVERY | vklpSTATE_FIRST_WRITE);
  EXPECT_EQ(recovering->ControlBlock->RecoveryState, hrcE_VKLP_RECOVERY);
  EXPECT_NE(recovering->ControlBlock->Flags & vklpCB_RECOVERY_SCAN, 0u);
  // Another process's user is refused until the recovery scan has ended.
  const int status = vkmtest::runInChild([&] {
    xcsClearCS();
    LoggerLocalAnchor* other = reinterpret_cast<LoggerLocalAnchor*>(1);
    CHILD_CHECK(hlgInitialise(dir_.c_str(), root(), &other) == hrcE_CRASH_RECOVERY);
    CHILD_CHECK(other == nullptr);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  EXPECT_EQ(recovering->Global->UserCount, 1u);
  EXPECT_EQ(recovering->Global->ActiveUsers, 1u);
  EXPECT_EQ(hlgTerminate(recovering), 0u);
  EXPECT_EQ(stop(), 0u);
  // Nothing recovered the log, so the next start is a crash restart again.
  EXPECT_EQ(readControl().Flags & vklpLFH_WRITE_FIRST, 0u);
  EXPECT_EQ(start(), hrcI_CRASH_REC_REQUIRED);
  EXPECT_EQ(stop(), 0u);
}

// A start that fails leaves nothing: no set, nothing more in ipcs, helper
// slot 1 empty, and the log starts afterwards.
TEST_F(LogLife, AFailedStartIsUndoneCompletely) {
  const std::string emptyBin = vkmtest::dataRoot() + "/" + coretest::uniqueName("nobin") + "/";
  ASSERT_TRUE(std::filesystem::create_directories(emptyBin));
  struct Case {
    const char* what;
    std::string bin, faults;
    std::function<void()> damage, repair;
    u32 rc;
    u16 recordFunction;  // the first-failure record the failure leaves
    u32 recordProbe;
  } cases[] = {
      {"ktlhasmx killed before its handshake",
       kBin,
       "ktlhasmx.handshake=kill",
       {},
       {},
       hrcE_UNEXPECTED_ERROR,
       fn11::hlgStartLog,
       1},
      {"no ktlhasmx in the bin directory",
       emptyBin,
       "",
       {},
       {},
       hrcE_UNEXPECTED_ERROR,
       fn11::hosExecProgram,
       0},
      {"a relative bin directory",
       "bin/",
       "",
       {},
       {},
       hrcE_UNEXPECTED_ERROR,
       fn11::vklp_start_thread,
       1},
      {"no control file", kBin, "",
       [&] { rename(controlFile().c_str(), (logPath_ + "saved").c_str()); },
       [&] { rename((logPath_ + "saved").c_str(), controlFile().c_str()); }, hrcE_LOG_DAMAGED,
       fn11::vklpgolf, 10},
      {"no active directory", kBin, "",
       [&] { rename(activeDir().c_str(), (logPath_ + "saved").c_str()); },
       [&] { rename((logPath_ + "saved").c_str(), activeDir().c_str()); }, hrcE_LOCATION_INVALID,
       fn11::hlgStartLog, 4},
      // The list holds 64 extents: a log of more is larger than the control
      // file can describe, and its start is refused before any program runs.
      {"a control file that counts more extents than it can list", kBin, "",
       [&] { changeControl([](HLFH& r) { r.ExtentCount = vklpMAX_EXTENTS + 1; }); },
       [&] { changeControl([](HLFH& r) { r.ExtentCount = 2; }); }, hrcE_LOG_DAMAGED,
       fn11::vklpgint, 0xcc},
  };
  ASSERT_EQ(create(), 0u);
  // Warm-up: the subpool's own semaphore sets exist from here on.
  ASSERT_EQ(start(), 0u);
  ASSERT_EQ(stop(), 0u);
  const auto ipcBefore = ipcIds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.damage) c.damage();
    const int records = coretest::recordsWithProbe(getpid(), c.recordFunction, c.recordProbe);
    {
      std::unique_ptr<ScopedEnv> faults;
      if (!c.faults.empty()) faults = std::make_unique<ScopedEnv>("VKM_FAULTS", c.faults);
      EXPECT_EQ(start(nullptr, c.bin), c.rc);
    }
    EXPECT_EQ(coretest::recordsWithProbe(getpid(), c.recordFunction, c.recordProbe), records + 1);
    EXPECT_TRUE(setGone());
    EXPECT_EQ(slot(1).State, 0u);
    EXPECT_EQ(ipcIds(), ipcBefore);
    if (c.repair) c.repair();
    ASSERT_EQ(start(), 0u);
    ASSERT_EQ(stop(), 0u);
  }
  // A path too long for the active directory is refused before anything.
  const std::string tooLong = logPath_ + std::string(248 - logPath_.size() - 1, 'z') + "/";
  HCFG c = config_;
  EXPECT_EQ(hlgStartLog(dir_.c_str(), root(), tooLong.c_str(), kBin.c_str(), &c),
            hrcE_LOCATION_INVALID);
  EXPECT_TRUE(setGone());
  EXPECT_EQ(ipcIds(), ipcBefore);
  EXPECT_NE(errorLogs().find("KTL6710"), std::string::npos);
}

// A log I/O program killed while the log runs never answers the stop
// request: the stop notices it has gone instead of waiting for ever, and
// the program's slot and the control block's locks and buffer are freed.
// (The set itself outlives the stop: the host layer waits for the dead
// program to leave it, which takes its 50-second limit, and a set that a
// dead process still counts as connected to is not destroyed.)
TEST_F(LogLife, StopEndsWhenTheLogIoProgramWasKilled) {
  ASSERT_EQ(create(), 0u);
  ASSERT_EQ(start(), 0u);
  const i32 pid = static_cast<i32>(slot(1).ProcessId);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const int records = coretest::recordsWithProbe(getpid(), fn11::vklpterm, 0x80);
  // The dead program never leaves the host set: the end does not wait the
  // whole 50 s for it.
  const long long begin = coretest::nowMs();
  EXPECT_EQ(stop(), hrcE_UNEXPECTED_ERROR);
  EXPECT_LT(coretest::nowMs() - begin, 20000);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn11::vklpterm, 0x80), records + 1);
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(slot(1).State, 0u);
  EXPECT_TRUE(setGone());
}

TEST_F(LogLife, UnderLogDebugTheStartWaitsForAProgramStartedByHand) {
  ASSERT_EQ(create(), 0u);
  const std::string out = vkmtest::dataRoot() + "/" + coretest::uniqueName("cmdline");
  pid_t byHand = -1;
  const auto begin = std::chrono::steady_clock::now();
  std::thread operatorThread([&] {
    // The operator reads the command line, then starts the program.
    vkmtest::waitFor([&] { return vkmtest::readFile(out).find("ktlhasmx") != std::string::npos; },
                     std::chrono::milliseconds(20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string program = kBin + "ktlhasmx";
    byHand = fork();
    if (byHand == 0) {
      const std::string log = "-l" + logPath_;
      execl(program.c_str(), "ktlhasmx", log.c_str(), dir_.c_str(), root(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  });
  u32 rc;
  {
    ScopedEnv debug("VKSLOGDEBUG", "1");
    fflush(stdout);
    const int saved = dup(1);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    rc = start();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  operatorThread.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(300));
  EXPECT_EQ(vkmtest::readFile(out),
            "User program invocation requested. Command line:\nktlhasmx -l" + logPath_ + " " +
                dir_ + " " + root() + "\n");
  // Not started by the logger: no slot of its own.
  EXPECT_EQ(slot(1).State, 0u);
  EXPECT_EQ(stop(), 0u);
  // The stop request ended it (the common services may have reaped it).
  ASSERT_GT(byHand, 0);
  EXPECT_TRUE(vkmtest::waitFor([&] { return processGone(byHand); }));
}

// ---------------------------------------------------------------------------
// Users of a log that another thread of the process stopped.
// ---------------------------------------------------------------------------

// The log I/O program ends by itself once the process that started it has
// gone, not when the thread that started it ends: it still serves after
// longer than it takes to notice its own end.
TEST_F(LogLife, TheLogIoProgramOutlivesTheThreadThatStartedIt) {
  ASSERT_EQ(create(), 0u);
  u32 started = 1;
  std::thread([&] { started = start(); }).join();
  ASSERT_EQ(started, 0u);
  const i32 pid = static_cast<i32>(slot(1).ProcessId);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(processGone(pid));
  expectItServesAndStop();
}

// The stop takes the set away from every thread of the process; the users
// of the others get a code from every entry point, never a fault, and the
// set is gone.  The log starts again in the same process.
TEST_F(LogLife, EveryCallOfAUserWhoseLogAnotherThreadStoppedGetsACode) {
  ASSERT_EQ(create(), 0u);
  ASSERT_EQ(start(), 0u);
  const u32 connections = xihThreadBlock()->ConnectionCount;
  LoggerLocalAnchor* l = nullptr;
  ASSERT_EQ(attach(&l), 0u);
  ASSERT_EQ(forceOne(l), 0u);
  LSN first{};
  ASSERT_EQ(hlgQueryNextLSN(l, &first), 0u);
  u32 stopped = 1;
  std::thread([&] { stopped = stop(); }).join();
  EXPECT_EQ(stopped, 0u);
  EXPECT_TRUE(setGone());
  char buffer[64];
  char name[13];
  LSN lsn = first;
  const struct {
    const char* Call;
    std::function<u32()> Run;
  } calls[] = {
      {"hlgWriteLogRecord", [&] { return forceOne(l); }},
      {"hlgQueryNextLSN", [&] { return hlgQueryNextLSN(l, &lsn); }},
      {"hlgReadLogRecord", [&] { return hlgReadLogRecord(l, buffer, sizeof buffer, 0, first); }},
      {"hlgScanLogBegin", [&] { return hlgScanLogBegin(l, first, 0); }},
      {"hlgScanLogRecord", [&] { return hlgScanLogRecord(l, buffer, sizeof buffer, 0, &lsn); }},
      {"hlgScanLogEnd", [&] { return hlgScanLogEnd(l); }},
      {"hlgReserveLogSpace", [&] { return hlgReserveLogSpace(l, 100, 0); }},
      {"hlgReleaseLogSpace", [&] { return hlgReleaseLogSpace(l, 100, 0); }},
      {"hlgSetLogRestartLSN", [&] { return hlgSetLogRestartLSN(l, hlgRESTART_CHECKPOINT, first); }},
      {"hlgQueryLogRestartLSN", [&] { return hlgQueryLogRestartLSN(l, hlgRESTART_CHECKPOINT, &lsn); }},
      {"hlgLSNToExtentName", [&] { return hlgLSNToExtentName(l, first, name); }},
  };
  for (const auto& c : calls) EXPECT_EQ(c.Run(), hrcE_NOT_STARTED) << c.Call;
  const LSN later = vklpMakeLsn(vklpLsnValue(first) + 0x10000000);
  EXPECT_EQ(hlgCompareExtentLSNs(l, &first, &later), -1);
  EXPECT_EQ(hlgTerminate(l), hrcE_NOT_STARTED);
  // The detach gave up the subpool connection its attach made.
  EXPECT_EQ(xihThreadBlock()->ConnectionCount, connections);
  EXPECT_TRUE(setGone());
  ASSERT_EQ(start(), 0u);
  expectItServesAndStop();
}

// A call in progress when another thread stops the log ends first: here a
// forced write whose answer the log I/O program (stopped with SIGSTOP)
// holds back.  The stop waits for it, and the record is on disk.
TEST_F(LogLife, AStopWaitsForTheCallsInProgressOfTheOtherThreads) {
  ASSERT_EQ(create(), 0u);
  ASSERT_EQ(start(), 0u);
  LoggerLocalAnchor* l = nullptr;
  ASSERT_EQ(attach(&l), 0u);
  const i32 program = static_cast<i32>(slot(1).ProcessId);
  ASSERT_EQ(kill(program, SIGSTOP), 0);
  std::atomic<u32> written{1};
  std::thread writer([&] { written = forceOne(l); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::atomic<bool> stopDone{false};
  u32 stopped = 1;
  std::thread stopper([&] {
    stopped = stop();
    stopDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(written.load(), 1u) << "the write ended without its answer";
  EXPECT_FALSE(stopDone.load()) << "the stop did not wait for the write";
  ASSERT_EQ(kill(program, SIGCONT), 0);
  writer.join();
  stopper.join();
  EXPECT_EQ(written.load(), 0u);
  EXPECT_EQ(stopped, 0u);
  EXPECT_EQ(hlgTerminate(l), hrcE_NOT_STARTED);
  EXPECT_TRUE(setGone());
  // The stop was clean: the record is there at the next start.
  ASSERT_EQ(start(), 0u);
  ASSERT_EQ(attach(&l), 0u);
  LSN next{};
  ASSERT_EQ(hlgQueryNextLSN(l, &next), 0u);
  EXPECT_EQ(vklpLsnValue(next), 14u + 120u);
  EXPECT_EQ(hlgTerminate(l), 0u);
  EXPECT_EQ(stop(), 0u);
}

// Users of many threads attach, write and detach while one thread stops
// and starts the log again and again: every call returns, with 0 or a code
// that says the log is not (or no longer) there.  (Attaches are kept out
// of the starts, which make the set; they meet the stops.)
TEST_F(LogLife, UsersOfManyThreadsLiveThroughRestartsOfTheLogInAnother) {
  ASSERT_EQ(create(), 0u);
  ASSERT_EQ(start(), 0u);
  std::mutex starting;
  std::atomic<bool> done{false};
  std::atomic<u32> unexpected{0}, writes{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 16; ++t) {
    users.emplace_back([&, t] {
      while (!done.load()) {
        LoggerLocalAnchor* l = nullptr;
        u32 rc;
        {
          std::lock_guard<std::mutex> notStarting(starting);
          rc = attach(&l);
        }
        if (rc == hrcE_NOT_STARTED) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (rc != 0) {
          ADD_FAILURE() << "hlgInitialise " << std::hex << rc;
          ++unexpected;
          continue;
        }
        for (int k = 0; k < 3; ++k) {
          const u32 w = forceOne(l);
          // The restart point follows one thread's writes, so that the
          // log never fills.
          LSN next{};
          if (t == 0 && w == 0 && hlgQueryNextLSN(l, &next) == 0) {
            hlgSetLogRestartLSN(l, hlgRESTART_CHECKPOINT, next);
          }
          if (w == 0) ++writes;
          if (w != 0 && w != hrcE_NOT_STARTED) {
            ADD_FAILURE() << "hlgWriteLogRecord " << std::hex << w;
            ++unexpected;
          }
        }
        const u32 end = hlgTerminate(l);
        if (end != 0 && end != hrcE_NOT_STARTED) {
          ADD_FAILURE() << "hlgTerminate " << std::hex << end;
          ++unexpected;
        }
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(stop(), 0u) << round;
    std::lock_guard<std::mutex> noAttaches(starting);
    EXPECT_EQ(start(), 0u) << round;
  }
  done = true;
  for (std::thread& u : users) u.join();
  EXPECT_EQ(unexpected.load(), 0u);
  EXPECT_GT(writes.load(), 0u);
  EXPECT_EQ(stop(), 0u);
}

// ---------------------------------------------------------------------------
// Look-ups.
// ---------------------------------------------------------------------------

TEST_F(LogLife, ExtentLookUpsOfAStartedLog) {
  ASSERT_EQ(create(), 0u);
  // A log whose records reach past ten million extents' worth of LSNs.
  const std::uint64_t last = 10000002 * kExtentBytes + 77;
  changeControl([&](HLFH& r) { r.Last = vklpMakeLsn(last); });
  ASSERT_EQ(start(), 0u);
  LoggerLocalAnchor* l = nullptr;
  ASSERT_EQ(attach(&l), 0u);
  struct Case {
    std::uint64_t lsn;
    u32 rc;
    const char* name;
  } names[] = {
      {0, 0, "S0000000.LOG"},
      {kExtentBytes - 1, 0, "S0000000.LOG"},
      {kExtentBytes, 0, "S0000001.LOG"},
      {3 * kExtentBytes + 4000, 0, "S0000003.LOG"},
      {10000001 * kExtentBytes, 0, "S0000001.LOG"},
      {last, 0, "S0000002.LOG"},
      {last + 1, hrcE_LOG_RECD_NOT_FOUND, "untouched"},
  };
  for (const Case& c : names) {
    SCOPED_TRACE(c.lsn);
    char name[13] = "untouched";
    EXPECT_EQ(hlgLSNToExtentName(l, vklpMakeLsn(c.lsn), name), c.rc);
    EXPECT_STREQ(name, c.name);
  }
  struct Compare {
    std::uint64_t a, b;
    int result;
  } compares[] = {
      {0, kExtentBytes - 1, 0},
      {kExtentBytes - 1, kExtentBytes, -1},
      {2 * kExtentBytes, kExtentBytes + 5, 1},
      {10000001 * kExtentBytes, kExtentBytes, 1},
  };
  for (const Compare& c : compares) {
    const LSN a = vklpMakeLsn(c.a), b = vklpMakeLsn(c.b);
    EXPECT_EQ(hlgCompareExtentLSNs(l, &a, &b), c.result) << c.a << " " << c.b;
  }
  EXPECT_EQ(hlgTerminate(l), 0u);
  EXPECT_EQ(stop(), 0u);

  // A user of a log that is not started gets no name.
  LoggerGlobalAnchor stopped{};
  LoggerLocalAnchor notStarted{};
  notStarted.Global = &stopped;
  char name[13] = "untouched";
  EXPECT_EQ(hlgLSNToExtentName(&notStarted, vklpMakeLsn(0), name), hrcE_NOT_STARTED);
  EXPECT_EQ(hlgLSNToExtentName(nullptr, vklpMakeLsn(0), name), hrcE_NOT_STARTED);
  EXPECT_STREQ(name, "untouched");
  // Without an extent size the LSNs themselves keep the order.
  const LSN a = vklpMakeLsn(1), b = vklpMakeLsn(2);
  EXPECT_EQ(hlgCompareExtentLSNs(&notStarted, &a, &b), -1);
  EXPECT_EQ(hlgCompareExtentLSNs(&notStarted, &b, &b), 0);
}

// ---------------------------------------------------------------------------
// Creation.
// ---------------------------------------------------------------------------

TEST_F(LogLife, CreateLeavesTheFilesOfANewLogAndNothingInSharedMemory) {
  // Warm-up: the subpool's own semaphore sets exist from here on.
  ASSERT_EQ(create(), 0u);
  ASSERT_EQ(hlgDeleteLog(dir_.c_str(), root(), logPath_.c_str()), 0u);
  const auto ipcBefore = ipcIds();
  struct Case {
    u16 type;
    u32 flags;
  } cases[] = {{alnLOGTYPE_CIRCULAR, vklpLFH_WRITE_FIRST},
               {alnLOGTYPE_LINEAR, vklpLFH_WRITE_FIRST | vklpLFH_LINEAR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    config_.LogType = c.type;
    ASSERT_EQ(create(), 0u);
    EXPECT_EQ(ipcIds(), ipcBefore);
    EXPECT_TRUE(setGone());
    EXPECT_EQ(filesIn(logPath_), (std::vector<std::string>{"active", vklpCONTROL_FILE}));
    EXPECT_EQ(filesIn(activeDir()), (std::vector<std::string>{"S0000000.LOG", "S0000001.LOG"}));
    const HLFH r = readControl();
    EXPECT_EQ(r.Flags, c.flags);
    EXPECT_EQ(r.Primary, 2);
    EXPECT_EQ(r.Secondary, 1);
    EXPECT_EQ(r.ExtentPages, kExtentPages);
    EXPECT_EQ(r.ExtentCount, 2u);
    EXPECT_EQ(vklpLsnValue(r.Next), 14u);
    for (u32 n = 0; n < 2; ++n) {
      LogExtentHeader x{};
      vklpFileHandle h;
      vklpgixb(&h);
      h.Flags = vklpFH_READ_ONLY;
      char leaf[13];
      vklpExtentName(n, leaf);
      ASSERT_EQ(hpiOpenExtentFile((activeDir() + leaf).c_str(), &x, &h), 0u);
      vklpgclf(&h);
      EXPECT_EQ(x.Number, n);
      EXPECT_EQ(x.Pages, kExtentPages);
      EXPECT_EQ(x.LogIdentity, r.LogIdentity);
    }
    ASSERT_EQ(hlgDeleteLog(dir_.c_str(), root(), logPath_.c_str()), 0u);
  }
}

TEST_F(LogLife, CreateRefusesAnArchivedOrUnknownLogType) {
  for (u16 type : {alnLOGTYPE_ARCHIVED, u16{1}, u16{7}}) {
    SCOPED_TRACE(type);
    config_.LogType = type;
    const int before = coretest::recordsWithProbe(getpid(), fn11::hlgCreateLog, 1);
    EXPECT_EQ(create(), hrcE_BAD_PARAMETER);
    EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn11::hlgCreateLog, 1), before + 1);
    EXPECT_TRUE(filesIn(logPath_).empty());
    EXPECT_TRUE(setGone());
  }
  const std::string records = vkmtest::readFile(coretest::recordFile(getpid()));
  for (const char* dump : {"Instance Name", "Instance Data", "Log Path", "Log Config"}) {
    EXPECT_NE(records.find(dump), std::string::npos) << dump;
  }
}

// A path that does not exist, cannot be written or is too long for the
// control block's active directory: hrcE_LOCATION_INVALID, KTL6710 with
// the path, nothing made.  A path of the longest length that fits works.
TEST_F(LogLife, CreateRefusesALogPathItCannotUse) {
  // Longest: the path, "active/" and the NUL fill the 255 bytes exactly.
  auto ofLength = [&](size_t n) {
    std::string p = logPath_ + std::string(n - logPath_.size() - 1, 'x') + "/";
    std::filesystem::create_directories(p);
    return p;
  };
  const std::string longest = ofLength(247);
  const std::string tooLong = ofLength(248);
  const std::string locked = logPath_ + "locked/";
  ASSERT_TRUE(std::filesystem::create_directories(locked));
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  struct Case {
    std::string path;
    bool unprivileged;
    u32 rc;
  } cases[] = {
      {logPath_ + "missing/", false, hrcE_LOCATION_INVALID},
      {tooLong, false, hrcE_LOCATION_INVALID},
      {locked, true, hrcE_LOCATION_INVALID},
      {longest, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int status = vkmtest::runInChild([&] {
      xcsClearCS();
      if (c.unprivileged && geteuid() == 0) CHILD_CHECK(dropFileOverride());
      CHILD_CHECK(hlgCreateLog(dir_.c_str(), root(), c.path.c_str(), &config_) == c.rc);
      return 0;
    });
    EXPECT_TRUE(vkmtest::exitedWith(status, 0));
    if (c.rc != 0) {
      EXPECT_TRUE(filesIn(c.path).empty());
      EXPECT_NE(errorLogs().find(c.path), std::string::npos);
    } else {
      EXPECT_EQ(filesIn(c.path), (std::vector<std::string>{"active", vklpCONTROL_FILE}));
    }
  }
  EXPECT_NE(errorLogs().find("KTL6710"), std::string::npos);
  EXPECT_TRUE(setGone());
}

TEST_F(LogLife, AFullDiskWhileFormattingGivesDiskFullAndLeavesNothing) {
  {
    ScopedEnv faults("VKM_FAULTS", "vklpgifl.pages=fail@2");
    EXPECT_EQ(create(), hrcE_DISK_FULL);
  }
  EXPECT_TRUE(filesIn(logPath_).empty());
  EXPECT_TRUE(setGone());
  const std::string errors = errorLogs();
  EXPECT_NE(errors.find("KTL6708"), std::string::npos);
  EXPECT_NE(errors.find(logPath_), std::string::npos);
}

// ---------------------------------------------------------------------------
// Deletion.
// ---------------------------------------------------------------------------

TEST_F(LogLife, DeleteRemovesEveryFileOfTheLog) {
  struct Case {
    const char* what;
    std::function<void()> leave;
  } cases[] = {
      {"a whole log", [] {}},
      {"no control file, a stray file",
       [&] {
         unlink(controlFile().c_str());
         std::ofstream(activeDir() + "stray.txt") << "x";
       }},
      {"a creation marker left behind",
       [&] { std::ofstream(activeDir() + vklpCREATION_MARKER) << "M"; }},
      {"no active directory", [&] { vkmtest::removeTree(activeDir()); }},
      {"nothing at all", [&] { vkmtest::removeTree(activeDir()); unlink(controlFile().c_str()); }},
  };
  // Deletion closes only the creation handles it opened: descriptor 0
  // (what a zeroed handle would name) stays open.
  if (fcntl(0, F_GETFD) == -1) {
    ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(create(), 0u);
    c.leave();
    EXPECT_EQ(hlgDeleteLog(dir_.c_str(), root(), logPath_.c_str()), 0u);
    EXPECT_TRUE(filesIn(logPath_).empty());
    EXPECT_TRUE(setGone());
    EXPECT_NE(fcntl(0, F_GETFD), -1);
  }
}

TEST_F(LogLife, DeleteRemovesNothingUnderAPathTooLongForALog) {
  const std::string path = logPath_ + std::string(248 - logPath_.size() - 1, 'y') + "/";
  ASSERT_TRUE(std::filesystem::create_directories(path + "active"));
  std::ofstream(path + vklpCONTROL_FILE) << "x";
  std::ofstream(path + "active/S0000000.LOG") << "x";
  EXPECT_EQ(hlgDeleteLog(dir_.c_str(), root(), path.c_str()), hrcE_LOG_DAMAGED);
  EXPECT_TRUE(exists(path + vklpCONTROL_FILE));
  EXPECT_TRUE(exists(path + "active/S0000000.LOG"));
}

}  // namespace
