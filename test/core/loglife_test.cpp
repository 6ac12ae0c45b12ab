// The logger's lifecycle with real processes: a queue manager's subpool
// and session anchor in this process, logs under the test's data root, and
// the log I/O program ktlhasmx started from the build tree's bin.  Creating
// a log (files only), starting it cleanly and after a crash, users
// attaching and detaching, stopping it (the program ends, the shared set
// goes), the extent look-ups, starts that fail and are undone completely,
// and deleting a log.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_support.h"
#include "vklpcb.h"
#include "zll.h"
#include "zsl.h"

namespace {

using coretest::root;

constexpr u16 kFnStart = 0;
constexpr u16 kFnCreate = 4;
constexpr u16 kFnTerminate = 3;
constexpr u32 kExtentPages = 16;
constexpr std::uint64_t kExtentBytes = kExtentPages * 4096;
const std::string kBin = VKM_TEST_BINARY_DIR "/bin/";

[[maybe_unused]] bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

[[maybe_unused]] std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What ipcs lists: shared memory, semaphore sets and message queues.
[[maybe_unused]] std::vector<std::set<int>> ipcIds() {
  return {coretest::ipcIds("shm"), coretest::ipcIds("sem"), coretest::ipcIds("msg")};
}

// Every error log entry written under the data root so far.
[[maybe_unused]] std::string errorLogs() {
  std::string text;
  for (const auto& f : std::filesystem::recursive_directory_iterator(vkmtest::dataRoot())) {
    if (f.path().filename().string().rfind("KTLERR", 0) == 0) {
      text += vkmtest::readFile(f.path().string());
    }
  }
  return text;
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
  EXPECT_EQ(commandOf(pid), kBin + "ktlhasmx ktlhasmx " + dir_ + " " + root() + " ");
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

}  // namespace
