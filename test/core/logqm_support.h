// A queue manager of the test's own with a real log: its subpool and
// session anchor, the log created and started by the logger (ktlhasmx, and
// ktlharmx for linear logs, from the build tree), and writer processes
// (logwrite_qm) that note every record whose write returned.  The crash
// of the whole queue manager stops every one of its processes with
// SIGSTOP, then kills them with SIGKILL; the logger's set is then taken
// down as the start after a crash finds it gone.
#pragma once

#include <signal.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_support.h"
#include "aln.h"
#include "hlg.h"
#include "logimage.h"
#include "logqueues.h"
#include "vklpcb.h"
#include "xcsfault.h"
#include "zsl.h"

namespace logqm {

inline const std::string kBin = VKM_TEST_BINARY_DIR "/bin/";

// One line of a writer's notes file: record k of writer w at lsn.
struct Note {
  std::uint64_t writer = 0, k = 0, lsn = 0;
};
struct Notes {
  std::vector<Note> done;
  std::vector<u32> failures;
};

inline Notes readNotes(const std::string& path) {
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

// Whether pid is a live child of this process.  The logger's programs are
// children of the process that started the log; once one of them has died
// and been reaped its pid may belong to anybody (the machine runs many
// tests), so no signal goes to a pid that fails this test.
inline bool liveChild(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t paren = line.rfind(')');
  if (paren == std::string::npos) return false;
  std::istringstream rest(line.substr(paren + 2));
  char state = 0;
  long parent = 0;
  rest >> state >> parent;
  return state != 'Z' && parent == getpid();
}

class QueueManagerLog : public ::testing::Test {
 protected:
  void SetUp() override {
    began_ = time(nullptr);
    dir_ = coretest::uniqueName("WQM");
    guard_ = std::make_unique<sptest::SubpoolGuard>(dir_, true);
    ASSERT_EQ(coretest::startQMgr(dir_, &subpool_), 0u);
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, coretest::root(), dir_.c_str(), dir_.c_str(), 1,
                                     &anchor_),
              0u);
    logPath_ = vkmtest::dataRoot() + "/log/" + dir_ + "/";
    notes_ = vkmtest::dataRoot() + "/" + dir_ + ".notes";
    config_ = alnDEFAULT_HCFG;
    config_.PrimaryFiles = 3;
    config_.SecondaryFiles = 2;
    config_.FilePages = 16;
    config_.BufferPages = 17;
  }
  void TearDown() override {
    killAll();
    for (const std::string& f : joinedFiles_) unlink(f.c_str());
    if (crashed_) {
      destroySet();
    } else {
      hlgStopLog(dir_.c_str(), coretest::root());
    }
    if (anchor_ != nullptr) {
      EXPECT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    }
    EXPECT_EQ(xcsTerminate(subpool_, xcsTERM_DETACH), 0u);
    vkmtest::removeTree(logPath_);
    unlink(notes_.c_str());
  }

  const char* root() const { return coretest::root(); }

  // A new log of the fixture's configuration, started; the log I/O
  // program runs with the fault points armed by ioFaults.
  void startLog(u16 integrity = 2, const char* ioFaults = nullptr) {
    std::filesystem::create_directories(logPath_);
    config_.WriteIntegrity = integrity;
    ASSERT_EQ(hlgCreateLog(dir_.c_str(), root(), logPath_.c_str(), &config_), 0u);
    ASSERT_EQ(start(ioFaults), 0u);
  }
  // Starts the log that is there: 0, or hrcI_CRASH_REC_REQUIRED after a
  // crash.  The programs it starts inherit ioFaults; this process and the
  // writers started later do not.
  u32 start(const char* ioFaults = nullptr) {
    if (ioFaults != nullptr) setenv("VKM_FAULTS", ioFaults, 1);
    HCFG c = config_;
    const u32 rc = hlgStartLog(dir_.c_str(), root(), logPath_.c_str(), kBin.c_str(), &c);
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
    crashed_ = false;
    ioPid_ = static_cast<pid_t>(anchor_->Helpers[1].ProcessId);
    archivePid_ = anchor_->Helpers[2].State != 0
                      ? static_cast<pid_t>(anchor_->Helpers[2].ProcessId)
                      : 0;
    EXPECT_GT(ioPid_, 0);
    // The archive program's queues and the log I/O program's reply queue,
    // which nobody removes once they are killed.
    void* a = nullptr;
    if (hosInitialise(dir_.c_str(), root(), hosMODE_CONNECT, 0, &a) == 0) {
      for (int q : logqueues::named(static_cast<const LoggerGlobalAnchor*>(a)))
        queues_.push_back(q);
      hosTerminate(a, hosMODE_CONNECT);
    }
    return rc;
  }
  // The set of a log whose programs were killed: nobody is left to stop.
  // The killed processes are still on the set's list of connections, so
  // the owner's end does not destroy it; when the whole queue manager
  // dies, the set dies with its subpool, and the next start makes a new
  // one.  The test's own process survives the crash, so it removes the
  // set itself, for the restart.
  void destroySet() {
    void* a = nullptr;
    if (hosInitialise(dir_.c_str(), root(), hosMODE_CONNECT, 0, &a) == 0) {
      auto* h =
          reinterpret_cast<HostAnchorHeader*>(static_cast<char*>(a) - sizeof(HostAnchorHeader));
      const HSHMEMS set = h->Set;
      xcsPostEventSem(h->EndEvent);
      hosTerminate(a, hosMODE_CREATE);
      xcsDestroySharedMemSet(set, 0);  // whoever is listed
    }
    logqueues::removeKilled(queues_, began_);
    queues_.clear();
  }
  // The file a writer makes once it has joined the subpool.
  std::string joined(pid_t pid) const { return notes_ + ".joined." + std::to_string(pid); }
  // Starts a writer process; see logwrite_qm for the arguments.
  pid_t writer(u32 id, long records, u32 bytes, u32 options, long restartEvery = 0,
               const char* faults = nullptr, long restartLag = 0) {
    const std::string prog = std::string(VKM_TEST_PROGDIR) + "/logwrite_qm";
    std::vector<std::string> args = {prog, dir_, root(), std::to_string(id),
                                     std::to_string(records), std::to_string(bytes),
                                     std::to_string(options), notes_,
                                     std::to_string(restartEvery), std::to_string(restartLag)};
    const coretest::Watched w =
        coretest::startWatched(args, faults != nullptr ? faults : "");
    const pid_t pid = w.Pid;
    joinedFiles_.push_back(joined(pid));
    joinedAt_[pid] = joinedFiles_.back();
    pipes_[pid] = w.StatusFd;
    writers_.push_back(pid);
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
  // Every process of the queue manager stops where it is, then dies.  (The
  // writers are children of middle processes that are waiting for them,
  // so their pids stay theirs until this process has read their status.)
  void killAll() {
    std::vector<pid_t> all = writers_;
    if (crashed_) {
      for (pid_t p : {ioPid_, archivePid_})
        if (liveChild(p)) all.push_back(p);
    }
    // The crash of a queue manager takes its subpool with it; this
    // process keeps it for the restart.  A writer stopped inside its join
    // to the subpool would leave the subpool's extent-list lock, with its
    // owner record, to every later join: the log I/O program of the
    // restart would end at its own, and the start fail (hrcE_VKLO_SEMA).
    // So every writer finishes its join (or ends) before the crash.
    for (pid_t p : writers_) {
      // Where this writer tells of its join: under the notes it was given.
      const std::string up = joinedAt_.count(p) != 0 ? joinedAt_.at(p) : joined(p);
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (access(up.c_str(), F_OK) != 0 && !ended(p) &&
             std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    for (pid_t p : all) kill(p, SIGSTOP);
    for (pid_t p : all) kill(p, SIGKILL);
    for (pid_t p : std::vector<pid_t>(writers_)) waitFor(p);
  }
  void crash() {
    crashed_ = true;
    killAll();
    for (pid_t p : {ioPid_, archivePid_})
      if (p > 0) waitpid(p, nullptr, 0);
    ioPid_ = archivePid_ = 0;
  }
  // Has the process gone (or is it a zombie)?
  static bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
  }
  // Has the process gone (or is it a zombie) within the time?
  static bool gone(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (ended(pid)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Four writers of 1000-byte records with the write options, each
  // stopping after what the log holds for it (2400 records of 1000 bytes
  // fill about 600 of its 1280 pages: on a quiet machine with a fast disk
  // the writers would otherwise fill it within the wait and get "log
  // full", as nothing here moves the restart point), for 1.5 seconds;
  // then the whole queue manager dies, and every record a writer was told
  // of is on disk, byte for byte.  The log is started here, in the
  // write-integrity mode.
  void expectWrittenRecordsSurviveACrash(u32 options, u16 integrity = 2) {
    config_.FilePages = 256;  // room for every record of the run: nothing is reused
    startLog(integrity);
    constexpr u32 kBytes = 1000;
    for (u32 w = 1; w <= 4; ++w) writer(w, 600, kBytes, options);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    crash();
    const Notes notes = readNotes(notes_);
    EXPECT_TRUE(notes.failures.empty()) << std::hex << notes.failures[0];
    ASSERT_GT(notes.done.size(), 20u);
    expectNotedOnDisk(notes, kBytes);
  }
  std::string activeDir() const { return logPath_ + "active"; }
  // After a crash: the log started again, its recovery scanned from the
  // start through a user of the log, and every noted record comes back
  // whole at its LSN; then a record written past the end reads back.  The
  // restarted log is stopped at the test's end.
  // longest: the longest record the log may hold (other writers'), when
  // longer than bytes; afterScan runs once the recovery has ended.
  void expectScannedBackAfterARestart(const Notes& notes, u32 bytes, u32 longest = 0,
                                      const std::function<void()>& afterScan = {}) {
    destroySet();
    ASSERT_EQ(start(), hrcI_CRASH_REC_REQUIRED);
    crashed_ = false;
    LoggerLocalAnchor* u = nullptr;
    ASSERT_EQ(hlgInitialise(dir_.c_str(), root(), &u), 0u);
    std::map<std::uint64_t, logimage::Bytes> scanned;
    ASSERT_EQ(hlgScanLogBegin(u, vklpMakeLsn(14), 0), 0u);
    std::vector<u8> buffer(std::max(bytes, longest) + 100);
    u32 rc = 0;
    for (;;) {
      LSN at{};
      rc = hlgScanLogRecord(u, buffer.data(), static_cast<u16>(buffer.size()), 0, &at);
      if (rc != 0) break;
      scanned[vklpLsnValue(at)] = logimage::Bytes(buffer.begin(), buffer.begin() + bytes);
    }
    EXPECT_EQ(rc, hrcI_END_OF_LOG) << std::hex << rc;
    EXPECT_EQ(hlgScanLogEnd(u), 0u);
    for (const Note& n : notes.done) {
      const auto it = scanned.find(n.lsn);
      ASSERT_NE(it, scanned.end()) << n.writer << "/" << n.k << " at " << n.lsn;
      EXPECT_EQ(it->second, logimage::recordData(n.writer << 32 | n.k, bytes)) << n.lsn;
    }
    if (afterScan) afterScan();
    // Past the end a new record lands and comes back whole.
    const logimage::Bytes after = logimage::recordData(99, bytes);
    const void* parts[] = {after.data()};
    const u32 lengths[] = {bytes};
    LSN lsn{};
    ASSERT_EQ(hlgWriteLogRecord(u, 1, parts, lengths, hlgWRITE_FORCE, 0, &lsn), 0u);
    ASSERT_EQ(hlgReadLogRecord(u, buffer.data(), static_cast<u16>(buffer.size()), 0, lsn), 0u);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), buffer.begin()));
    EXPECT_EQ(hlgTerminate(u), 0u);
  }
  // Every noted record is in the extent files, byte for byte.  After a
  // torn write the stream may end in bytes that are no record, past the
  // noted ones (a tear that the page checksum cannot see leaves a header
  // claiming more than the page holds).
  void expectNotedOnDisk(const Notes& notes, u32 bytes, std::uint64_t from = 14,
                         bool tornTail = false) {
    logimage::DecodeOptions o;
    o.from = from;
    const logimage::Decoded d = logimage::decode(activeDir(), o);
    if (!tornTail) {
      EXPECT_EQ(d.error, "");
    }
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
  pid_t ioPid_ = 0, archivePid_ = 0;
  std::vector<pid_t> writers_;
  std::map<pid_t, int> pipes_;
  std::vector<int> queues_;
  time_t began_ = 0;
  std::vector<std::string> joinedFiles_;
  std::map<pid_t, std::string> joinedAt_;
  bool crashed_ = false;
};

}  // namespace logqm
