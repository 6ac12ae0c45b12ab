// Records written by the processes of a running queue manager, checked
// where they land: on disk, read back by the test tree's own decoder of
// extent files.  Writers are real processes (logwrite_qm) beside the log
// I/O program ktlhasmx; the durability cases stop every one of them with
// SIGSTOP, then SIGKILL, and every record whose forced write had returned
// must be in the extent files byte for byte.  Also: a writer killed inside
// its append, log full after growth, and restart points that move the
// head round a circular log.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core_support.h"
#include "hlg.h"
#include "logimage.h"
#include "vklpcb.h"
#include "xcsfault.h"
#include "zsl.h"

namespace {

using coretest::root;
using namespace std::chrono_literals;

const std::string kBin = VKM_TEST_BINARY_DIR "/bin/";
constexpr u16 kExtentPages = 16;
constexpr std::uint64_t kExtentBytes = kExtentPages * 4096;

struct Note {
  std::uint64_t writer = 0, k = 0, lsn = 0;
};
struct Notes {
  std::vector<Note> done;
  std::vector<u32> failures;
};

Notes readNotes(const std::string& path) {
  Notes n;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    if (line.rfind("rc ", 0) == 0) {
      std::string rc;
      s >> rc >> rc;
      n.failures.push_back(static_cast<u32>(std::stoul(rc, nullptr, 16)));
      continue;
    }
    Note x;
    if (s >> x.writer >> x.k >> x.lsn) n.done.push_back(x);
  }
  return n;
}

class LogAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = coretest::uniqueName("WQM");
    guard_ = std::make_unique<sptest::SubpoolGuard>(dir_, true);
    ASSERT_EQ(coretest::startQMgr(dir_, &subpool_), 0u);
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, root(), dir_.c_str(), dir_.c_str(), 1, &anchor_),
              0u);
    logPath_ = vkmtest::dataRoot() + "/log/" + dir_ + "/";
    notes_ = vkmtest::dataRoot() + "/" + dir_ + ".notes";
    config_ = alnDEFAULT_HCFG;
    config_.PrimaryFiles = 3;
    config_.SecondaryFiles = 2;
    config_.FilePages = kExtentPages;
    config_.BufferPages = 17;
  }
  void TearDown() override {
    killAll();
    if (crashed_) {
      destroySet();
    } else {
      hlgStopLog(dir_.c_str(), root());
    }
    if (anchor_ != nullptr) {
      EXPECT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    }
    EXPECT_EQ(xcsTerminate(subpool_, xcsTERM_DETACH), 0u);
    vkmtest::removeTree(logPath_);
    unlink(notes_.c_str());
  }

  // faults: armed in the log I/O program, which takes them from the
  // environment of the process that starts it.
  void startLog(u16 integrity = 2, const char* faults = nullptr) {
    std::filesystem::create_directories(logPath_);
    config_.WriteIntegrity = integrity;
    ASSERT_EQ(hlgCreateLog(dir_.c_str(), root(), logPath_.c_str(), &config_), 0u);
    HCFG c = config_;
    if (faults != nullptr) setenv("VKM_FAULTS", faults, 1);
    const u32 rc = hlgStartLog(dir_.c_str(), root(), logPath_.c_str(), kBin.c_str(), &c);
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
    ASSERT_EQ(rc, 0u);
    ioPid_ = static_cast<pid_t>(anchor_->Helpers[1].ProcessId);
    ASSERT_GT(ioPid_, 0);
  }
  // The set of a log whose programs were killed: nobody is left to stop.
  void destroySet() {
    void* a = nullptr;
    if (hosInitialise(dir_.c_str(), root(), hosMODE_CONNECT, 0, &a) != 0) return;
    xcsPostEventSem(
        reinterpret_cast<HostAnchorHeader*>(static_cast<char*>(a) - sizeof(HostAnchorHeader))
            ->EndEvent);
    hosTerminate(a, hosMODE_CREATE);
  }
  // Starts a writer process; see logwrite_qm for the arguments.
  pid_t writer(u32 id, long records, u32 bytes, u32 options, long restartEvery = 0,
               const char* faults = nullptr, long restartLag = 0) {
    const std::string prog = std::string(VKM_TEST_PROGDIR) + "/logwrite_qm";
    std::vector<std::string> args = {prog, dir_, root(), std::to_string(id),
                                     std::to_string(records), std::to_string(bytes),
                                     std::to_string(options), notes_,
                                     std::to_string(restartEvery), std::to_string(restartLag)};
    // The writer is the child of a middle process that reports its pid
    // and then its wait status through a pipe: the common services' signal
    // monitor of this process would reap a child of its own.
    int fds[2];
    if (pipe(fds) != 0) return -1;
    fflush(nullptr);
    const pid_t middle = fork();
    if (middle == 0) {
      close(fds[0]);
      const pid_t pid = fork();
      if (pid == 0) {
        if (faults != nullptr) setenv("VKM_FAULTS", faults, 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(prog.c_str(), argv.data());
        _exit(127);
      }
      (void)!write(fds[1], &pid, sizeof pid);
      int status = -1;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      (void)!write(fds[1], &status, sizeof status);
      _exit(0);
    }
    close(fds[1]);
    pid_t pid = -1;
    while (read(fds[0], &pid, sizeof pid) < 0 && errno == EINTR) {
    }
    writers_.push_back(pid);
    pipes_[pid] = fds[0];
    return pid;
  }
  int waitFor(pid_t pid) {
    int status = -1;
    while (read(pipes_[pid], &status, sizeof status) < 0 && errno == EINTR) {
    }
    close(pipes_[pid]);
    pipes_.erase(pid);
    writers_.erase(std::remove(writers_.begin(), writers_.end(), pid), writers_.end());
    return status;
  }
  // Every process of the queue manager stops where it is, then dies.
  void killAll() {
    std::vector<pid_t> all = writers_;
    if (ioPid_ > 0 && crashed_) all.push_back(ioPid_);
    for (pid_t p : all) kill(p, SIGSTOP);
    for (pid_t p : all) kill(p, SIGKILL);
    for (pid_t p : std::vector<pid_t>(writers_)) waitFor(p);
  }
  void crash() {
    crashed_ = true;
    killAll();
    waitpid(ioPid_, nullptr, 0);
  }
  // Has the process gone (or is it a zombie) within the time?
  static bool gone(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) return true;
      const size_t paren = line.rfind(')');
      if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string activeDir() const { return logPath_ + "active"; }
  // Every noted record is in the extent files, byte for byte.
  void expectNotedOnDisk(const Notes& notes, u32 bytes, std::uint64_t from = 14) {
    logimage::DecodeOptions o;
    o.from = from;
    const logimage::Decoded d = logimage::decode(activeDir(), o);
    EXPECT_EQ(d.error, "");
    std::map<std::uint64_t, const logimage::Record*> at;
    for (const auto& r : d.records) at[r.lsn] = &r;
    std::map<std::uint64_t, std::uint64_t> lastLsn;
    for (const Note& n : notes.done) {
      auto it = at.find(n.lsn);
      ASSERT_NE(it, at.end()) << n.writer << "/" << n.k << " at " << n.lsn;
      EXPECT_EQ(it->second->data, logimage::recordData(n.writer << 32 | n.k, bytes)) << n.lsn;
      EXPECT_GT(n.lsn, lastLsn[n.writer]);  // in call order
      lastLsn[n.writer] = n.lsn;
    }
  }

  std::string dir_;
  std::unique_ptr<sptest::SubpoolGuard> guard_;
  HSUBPOOL subpool_{};
  LSAB* anchor_ = nullptr;
  std::string logPath_, notes_;
  HCFG config_{};
  pid_t ioPid_ = 0;
  std::vector<pid_t> writers_;
  std::map<pid_t, int> pipes_;
  bool crashed_ = false;
};

// ---------------------------------------------------------------------------
// Durability.
// ---------------------------------------------------------------------------

class ForcedWrites : public LogAppend, public ::testing::WithParamInterface<u16> {};

TEST_P(ForcedWrites, EveryReturnedForcedRecordIsOnDiskAfterTheWholeQueueManagerDies) {
  config_.FilePages = 256;  // room for every record of the run: nothing is reused
  startLog(GetParam());
  constexpr u32 kBytes = 1000;
  for (u32 w = 1; w <= 4; ++w) writer(w, -1, kBytes, hlgWRITE_FORCE);
  std::this_thread::sleep_for(1500ms);
  crash();
  const Notes notes = readNotes(notes_);
  EXPECT_TRUE(notes.failures.empty()) << std::hex << notes.failures[0];
  ASSERT_GT(notes.done.size(), 20u);
  expectNotedOnDisk(notes, kBytes);
}

std::string integrityName(const ::testing::TestParamInfo<u16>& info) {
  static const char* const names[] = {"DoubleWrite", "SingleWrite", "TripleWrite"};
  return names[info.param];
}
INSTANTIATE_TEST_SUITE_P(Integrity, ForcedWrites, ::testing::Values(0, 1, 2), integrityName);

// The same, with the log I/O program killed at a fault point of the page
// writer (after a write, before the hardened LSN is posted; after a write
// torn 512 bytes into its partial page; after a write of several pages
// without its last), then every other process as above.  Only SingleWrite
// may lose records to a torn write, and only those of the torn page.
struct WriterFault {
  const char* name;
  u16 integrity;  // 0 DoubleWrite, 1 SingleWrite, 2 TripleWrite
  const char* faults;
  bool tornPageMayLose;
};

class ForcedWritesAtAFault : public LogAppend, public ::testing::WithParamInterface<WriterFault> {};

TEST_P(ForcedWritesAtAFault, EveryReturnedForcedRecordIsOnDiskAfterTheCrash) {
  const WriterFault& f = GetParam();
  config_.FilePages = 256;
  startLog(f.integrity, f.faults);
  constexpr u32 kBytes = 1000;
  for (u32 w = 1; w <= 4; ++w) writer(w, -1, kBytes, hlgWRITE_FORCE);
  ASSERT_TRUE(gone(ioPid_, 60s));
  crash();
  const Notes notes = readNotes(notes_);
  EXPECT_TRUE(notes.failures.empty()) << std::hex << notes.failures[0];
  ASSERT_GT(notes.done.size(), 20u);
  if (strstr(f.faults, ".torn") != nullptr) {
    // The torn write is there: a copy of a page that fails its checksum.
    int unsealed = 0;
    for (const auto& [start, copies] : logimage::collectPages(activeDir())) {
      for (const logimage::Page& p : copies) unsealed += p.sealed() ? 0 : 1;
    }
    EXPECT_EQ(unsealed, 1);
  }
  if (!f.tornPageMayLose) {
    expectNotedOnDisk(notes, kBytes);
    return;
  }
  // The torn page fails its checksum and ends the stream; every record
  // that ends before it is whole.
  logimage::DecodeOptions o;
  o.from = 14;
  const logimage::Decoded d = logimage::decode(activeDir(), o);
  ASSERT_EQ(d.badPages.size(), 1u);
  const std::uint64_t torn = d.badPages[0];
  Notes before;
  for (const Note& n : notes.done) {
    if (n.lsn + logimage::kPageSize < torn) before.done.push_back(n);
  }
  ASSERT_GT(before.done.size(), 10u);
  expectNotedOnDisk(before, kBytes);
}

// The kill comes on the 40th write, with the torn or shortened write.
const WriterFault kWriterFaults[] = {
    {"DoubleWriteWritten", 0, "WriteBuffers.written=kill@40", false},
    {"DoubleWriteTorn", 0, "WriteBuffers.torn=short@40,WriteBuffers.written=kill@40", false},
    {"DoubleWriteOneSlot", 0, "WriteBuffers.oneslot=short@40,WriteBuffers.written=kill@40", false},
    {"SingleWriteWritten", 1, "WriteBuffers2.written=kill@40", false},
    {"SingleWriteTorn", 1, "WriteBuffers2.torn=short@40,WriteBuffers2.written=kill@40", true},
    {"SingleWriteOneSlot", 1, "WriteBuffers2.oneslot=short@40,WriteBuffers2.written=kill@40", false},
    {"TripleWriteWritten", 2, "WriteBuffers2.written=kill@40", false},
    {"TripleWriteTorn", 2, "WriteBuffers2.torn=short@40,WriteBuffers2.written=kill@40", false},
    {"TripleWriteOneSlot", 2, "WriteBuffers2.oneslot=short@40,WriteBuffers2.written=kill@40", false},
};
INSTANTIATE_TEST_SUITE_P(Points, ForcedWritesAtAFault, ::testing::ValuesIn(kWriterFaults),
                         [](const ::testing::TestParamInfo<WriterFault>& i) { return std::string(i.param.name); });

TEST_F(LogAppend, UnforcedAppendsOfSeveralProcessesReachTheDiskInCallOrderAtAStop) {
  startLog();
  constexpr u32 kBytes = 3000;
  std::vector<pid_t> pids;
  for (u32 w = 1; w <= 3; ++w) pids.push_back(writer(w, 20, kBytes, 0));
  for (pid_t p : pids) {
    const int s = waitFor(p);
    ASSERT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0)
        << s << " " << std::hex << (readNotes(notes_).failures.empty() ? 0 : readNotes(notes_).failures[0]);
  }
  ASSERT_EQ(hlgStopLog(dir_.c_str(), root()), 0u);
  const Notes notes = readNotes(notes_);
  ASSERT_EQ(notes.done.size(), 60u);
  expectNotedOnDisk(notes, kBytes);
}

TEST_F(LogAppend, AWriterKilledInsideItsAppendDamagesTheLogForEveryOther) {
  startLog();
  // The victim dies first: the others write without end and would fill
  // the log (and stop a slow victim with "log full") before it reached its
  // fault point.  They then meet the lock it died holding.
  const pid_t victim = writer(9, -1, 9000, 0, 0, "vklpgwlg.placed=kill@5");
  const int s = waitFor(victim);
  ASSERT_TRUE(WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL) << s;
  for (u32 w = 1; w <= 2; ++w) writer(w, -1, 500, 0);
  // The others meet the dead append lock and stop.
  for (pid_t p : std::vector<pid_t>(writers_)) {
    const int t = waitFor(p);
    EXPECT_TRUE(WIFEXITED(t) && WEXITSTATUS(t) == 10) << t;
  }
  // A writer that comes later is refused at once.
  const auto start = std::chrono::steady_clock::now();
  const int t = waitFor(writer(3, 1, 10, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(WIFEXITED(t) && WEXITSTATUS(t) == 10) << t;
  const Notes notes = readNotes(notes_);
  ASSERT_FALSE(notes.failures.empty());
  EXPECT_EQ(notes.failures.back(), hrcE_LOG_DAMAGED);
  for (u32 rc : notes.failures) EXPECT_TRUE(rc == hrcE_LOG_DAMAGED || rc == xecSTOP_ALL) << rc;
  crashed_ = true;
}

// ---------------------------------------------------------------------------
// Space.
// ---------------------------------------------------------------------------

TEST_F(LogAppend, RestartPointsMoveTheHeadRoundTheLogUntilAWriterWithoutThemFillsIt) {
  config_.PrimaryFiles = 2;
  config_.SecondaryFiles = 1;
  startLog();
  // Ten times the log's size, with a checkpoint every 20 records.
  int s = waitFor(writer(1, 2000, 1000, 0, 20));
  ASSERT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0)
      << s << " " << std::hex << (readNotes(notes_).failures.empty() ? 0 : readNotes(notes_).failures[0]);
  // Without checkpoints the log fills: it grows to its three extents, then
  // the writer is told the log is full.
  s = waitFor(writer(2, -1, 1000, 0));
  EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 10) << s;
  const Notes notes = readNotes(notes_);
  ASSERT_EQ(notes.failures.size(), 1u);
  EXPECT_EQ(notes.failures[0], hrcE_LOG_FULL);
  ASSERT_EQ(hlgStopLog(dir_.c_str(), root()), 0u);
  const auto c = logimage::readControl(logPath_ + vklpCONTROL_FILE);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->extents.size(), 3u);
  EXPECT_GT(c->base, 5 * kExtentBytes);  // the head went round more than once
  // The newest records are on disk after the clean stop.
  Notes last;
  for (const Note& n : notes.done) {
    if (n.lsn >= c->head) last.done.push_back(n);
  }
  logimage::DecodeOptions o;
  o.from = last.done.empty() ? c->head : last.done.front().lsn;
  const auto d = logimage::decode(activeDir(), o);
  for (const Note& n : last.done) {
    const logimage::Record* r = d.find(n.lsn);
    ASSERT_NE(r, nullptr) << n.lsn;
    EXPECT_EQ(r->data, logimage::recordData(n.writer << 32 | n.k, 1000));
  }
}

// The reclaim writes the control file before it answers; the log I/O
// program dies right after that write on the third reclaim, by when the
// extent the first reclaim put at the end of the circular log has been
// written over with newer pages.  The control file must place the base
// and the head in extents that hold them, and the log read from the head
// must hold every record whose forced write returned.
TEST_F(LogAppend, ACrashRightAfterAReclaimLeavesTheLogReadableFromItsHead) {
  config_.PrimaryFiles = 3;
  config_.SecondaryFiles = 0;
  startLog(2, "vklpgspr.written=kill@3");
  // Forced records of 1000 bytes; every 10th moves the restart point to
  // the record written 30 before.
  constexpr u32 kBytes = 1000;
  writer(1, -1, kBytes, hlgWRITE_FORCE, 10, nullptr, 30);
  // The writer then waits for the reclaim's answer (a process without the
  // session anchor cannot tell that the program has gone) and dies with
  // the rest.
  ASSERT_TRUE(gone(ioPid_, 60s));
  crash();
  const Notes notes = readNotes(notes_);
  EXPECT_TRUE(notes.failures.empty()) << std::hex << notes.failures[0];

  const auto c = logimage::readControl(logPath_ + vklpCONTROL_FILE);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->extents.size(), 3u);
  // Three reclaims moved the base three extents on: every extent has been
  // reused once, the first one twice over.
  EXPECT_EQ(c->base, 3 * kExtentBytes);
  EXPECT_GE(c->head, c->base);
  EXPECT_LT(c->head, c->base + kExtentBytes);
  // Slot i holds the LSNs from base + i extents, or, not yet reached by
  // the writer, older ones it is free to overwrite.
  for (size_t i = 0; i < c->extents.size(); ++i) {
    const auto h = logimage::readExtentHeader(activeDir() + "/" + logimage::extentName(c->extents[i]));
    ASSERT_TRUE(h) << i;
    if (i == 0) {
      EXPECT_EQ(h->firstLsn, c->base);
    } else if (h->firstLsn >= c->base) {
      EXPECT_EQ(h->firstLsn, c->base + i * kExtentBytes) << i;
    }
  }
  // Read from the head, the log holds every record that returned since.
  Notes kept;
  for (const Note& n : notes.done) {
    if (n.lsn >= c->head) kept.done.push_back(n);
  }
  ASSERT_GE(kept.done.size(), 20u);
  EXPECT_EQ(kept.done.front().lsn, c->head);
  expectNotedOnDisk(kept, kBytes, c->head);
}

}  // namespace
