// The processes of a whole queue manager for the tests that kill it and
// start it again: a controller process (progs/restart_qm) that creates and
// starts the queue manager and defines a local queue, workers that attach
// and run steps, and restarts after every process of the queue manager
// (controller, workers, the log I/O and checkpoint programs) was stopped
// and killed with SIGKILL and what they left in shared memory removed, as
// the next start after a crash finds it gone.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alm.h"
#include "core_support.h"
#include "coretest.h"
#include "logimage.h"
#include "logqueues.h"
#include "subpool_support.h"

namespace restarttest {

using namespace std::chrono_literals;

// A process's state letter from /proc (0 when it has gone).
inline char state(pid_t pid) {
  const std::string stat = vkmtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t at = stat.rfind(") ");
  return at == std::string::npos || at + 2 >= stat.size() ? 0 : stat[at + 2];
}

// One process of the queue manager, started through a middle process
// (coretest::startWatched); its output goes to a file.
struct Proc {
  pid_t Middle = -1, Pid = -1;
  int StatusFd = -1;
  std::string Out;
  bool Ended = false;
  int Status = -1;
  std::vector<pid_t> Helpers;  // live helper programs it reported
  size_t QueuesRead = 0;       // how much of its output was read for queues

  std::string output() const { return vkmtest::readFile(Out); }
  bool ready() const { return output().find("\nready ") != std::string::npos ||
                              output().rfind("ready ", 0) == 0; }
  // Stopped by a signal (a fault point's stop action).
  bool stopped() const { return state(Pid) == 'T'; }
  // Collects the wait status when it has come; with wait, until it comes.
  void reap(bool wait) {
    if (Ended || StatusFd < 0) return;
    pollfd p{StatusFd, POLLIN, 0};
    if (!wait && poll(&p, 1, 0) <= 0) return;
    if (read(StatusFd, &Status, sizeof Status) != sizeof Status) Status = -1;
    close(StatusFd);
    StatusFd = -1;
    waitpid(Middle, nullptr, 0);
    Ended = true;
  }
};

// A helper program's pid, when it still runs the program named (a pid
// that ended may have been given to anybody).
inline bool runs(pid_t pid, const char* program) {
  if (pid <= 0) return false;
  const std::string cmdline = vkmtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find(program) != std::string::npos;
}

class QueueManagerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VKM_INSTALL_ROOT", VKM_TEST_BINARY_DIR, 1);
    began_ = time(nullptr);
    dir_ = vkmtest::uniqueName("RS");
    std::filesystem::create_directories(vkmtest::dataRoot() + "/log");
    // vks.ini names the queue manager and puts its log under the data root.
    vksIni_ = vkmtest::readFile(vksPath());
    std::ofstream(vksPath(), std::ios::app)
        << "QueueManager:\n   Name=" << dir_ << "\n   Prefix=" << vkmtest::dataRoot()
        << "\n   Directory=" << dir_ << "\nLogDefaults:\n   LogDefaultPath=" << vkmtest::dataRoot()
        << "/log\n" << logDefaults();
  }
  // More LogDefaults lines of the queue manager's vks.ini.
  virtual std::string logDefaults() const { return ""; }

  void TearDown() override {
    if (dir_.empty()) return;
    killAll();
    sptest::SubpoolGuard(dir_, true);
    vkmtest::removeTree(sptest::subpoolDir(dir_));
    vkmtest::removeTree(vkmtest::dataRoot() + "/log/" + dir_);
    for (const Proc& p : procs_) unlink(p.Out.c_str());
    procs_.clear();
    std::ofstream(vksPath(), std::ios::trunc) << vksIni_;
    unsetenv("VKM_INSTALL_ROOT");
    dir_.clear();
  }
  // A fresh queue manager for the next row of a table.
  void again() {
    TearDown();
    SetUp();
  }

  // Starts a program of the queue manager and waits until it is ready (or
  // has ended): its output.  faults arms the program, helperFaults the
  // helper programs it starts.
  std::string run(const std::vector<std::string>& args, const std::string& faults = "",
                  const std::string& helperFaults = "") {
    Proc p;
    p.Out = vkmtest::dataRoot() + "/" + dir_ + "." + std::to_string(procs_.size()) + ".out";
    const std::string prog = std::string(VKM_TEST_PROGDIR) + "/restart_qm";
    std::vector<std::string> all = {prog, dir_};
    all.insert(all.end(), args.begin(), args.end());
    if (!helperFaults.empty()) setenv("RESTART_QM_HELPER_FAULTS", helperFaults.c_str(), 1);
    const coretest::Watched w = coretest::startWatched(all, faults, p.Out);
    unsetenv("RESTART_QM_HELPER_FAULTS");
    p.Middle = w.Middle;
    p.Pid = w.Pid;
    p.StatusFd = w.StatusFd;
    for (auto until = std::chrono::steady_clock::now() + 90s;
         !p.ready() && !p.Ended && !p.stopped() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      p.reap(false);
    }
    const std::string out = p.output();
    const size_t at = out.find("helpers=");
    if (at != std::string::npos) {
      std::istringstream helpers(out.substr(at + 8));
      pid_t pid = 0;
      char sep = 0;
      u32 state = 0;
      while (helpers >> pid >> sep >> state) {
        if (state != 0) p.Helpers.push_back(pid);
        if (!(helpers >> sep) || sep != ',') break;
      }
    }
    procs_.push_back(std::move(p));
    return out;
  }
  // The helper programs of this queue manager that still run, whoever
  // started them: a program killed before it reported its helper slots
  // leaves them.
  std::vector<pid_t> strayHelpers() const {
    std::vector<pid_t> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      std::string cmdline = vkmtest::readFile("/proc/" + name + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      const bool helper = cmdline.rfind("ktlhasmx ", 0) == 0 || cmdline.rfind("ktlzllp0 ", 0) == 0 ||
                          cmdline.rfind("ktlharmx ", 0) == 0;
      if (helper && (cmdline.find(" " + dir_ + " ") != std::string::npos ||
                     cmdline.find("-m" + dir_ + " ") != std::string::npos))
        found.push_back(pid);
    }
    return found;
  }

  // The first-failure records the last program started wrote, to show
  // with a failed step.
  std::string firstFailures() const {
    const std::string text = vkmtest::readFile(coretest::recordFile(procs_.back().Pid));
    return text.size() > 6000 ? text.substr(0, 6000) + "..." : text;
  }

  // Every process of the queue manager stopped, then killed, and what they
  // left in shared memory removed, as a start after a crash finds it; the
  // log programs' message queues, which no start finds, go too.
  void killAll() {
    std::vector<pid_t> victims;
    std::vector<int> queues;
    for (Proc& p : procs_) {
      p.reap(false);
      if (!p.Ended) victims.push_back(p.Pid);
      for (pid_t h : p.Helpers) {
        if (runs(h, "ktlhasmx") || runs(h, "ktlzllp0") || runs(h, "ktlharmx")) victims.push_back(h);
      }
      p.Helpers.clear();
    }
    for (pid_t h : strayHelpers()) victims.push_back(h);
    for (pid_t v : victims) kill(v, SIGSTOP);
    // The queues each program said ("queues=<id>,..."), each said once.
    for (Proc& p : procs_) {
      const std::string out = p.output();
      if (out.size() > p.QueuesRead) logqueues::readPrinted(out.substr(p.QueuesRead), &queues);
      p.QueuesRead = out.size();
    }
    for (pid_t v : victims) kill(v, SIGKILL);
    for (Proc& p : procs_) p.reap(true);
    logqueues::removeKilled(queues, began_);
    for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem"})
      sptest::sweepFilesIn(sptest::subpoolDir(dir_) + "/" + leaf);
    vkmtest::removeSubpoolsLock(vkmtest::dataRoot());
  }

  // The steps a program printed that did not answer 0.
  static std::string failedSteps(const std::string& out) {
    std::string bad;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("step ", 0) == 0 && line.find("rc=00000000") == std::string::npos)
        bad += line + "\n";
    }
    return bad;
  }
  // What a restart reported: its message, depth and in-doubt lines.
  static std::string picture(const std::string& out) {
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      for (const char* kind : {"msg ", "mdbad ", "depth ", "indoubt ", "branch "}) {
        if (line.rfind(kind, 0) == 0) lines += line + "\n";
      }
    }
    return lines;
  }
  // How many records of a type the log holds, read from its files (while
  // no process of the queue manager runs); -1 when they cannot be read.
  int logged(u32 type) const {
    const logimage::Decoded d =
        logimage::decode(vkmtest::dataRoot() + "/log/" + dir_ + "/active");
    if (d.records.empty() || !d.error.empty()) return -1;
    int n = 0;
    for (const logimage::Record& r : d.records) {
      ALRH h{};
      if (r.data.size() < sizeof h) return -1;
      memcpy(&h, r.data.data(), sizeof h);
      n += h.Type == type;
    }
    return n;
  }

  void create(const std::string& helperFaults = "") {
    const std::string out = run({"create"}, "", helperFaults);
    ASSERT_NE(out.find("ready "), std::string::npos) << out;
    ASSERT_EQ(failedSteps(out), "") << out;
  }
  void work(const std::vector<std::string>& steps) {
    std::vector<std::string> args = {"work"};
    args.insert(args.end(), steps.begin(), steps.end());
    const std::string out = run(args);
    ASSERT_NE(out.find("ready "), std::string::npos) << out;
    ASSERT_EQ(failedSteps(out), "") << out;
  }
  // A worker stopped at the fault point its last step passes (to be
  // killed with everything else, so that no process finishes its work in
  // between): every step before answered 0, the last never returned.
  void workStoppedInLastStep(const std::vector<std::string>& steps, const std::string& point) {
    std::vector<std::string> args = {"work"};
    args.insert(args.end(), steps.begin(), steps.end());
    const std::string out = run(args, point + "=stop");
    ASSERT_TRUE(procs_.back().stopped()) << out;
    ASSERT_EQ(failedSteps(out), "") << out;
    ASSERT_EQ(out.find("step " + steps.back() + " "), std::string::npos) << out;
    ASSERT_NE(out.find("step " + steps[steps.size() - 2] + " "), std::string::npos) << out;
  }
  // Kills everything, restarts, and gives what the restart saw.
  std::string restart(const std::string& resolve = "") {
    killAll();
    std::vector<std::string> args = {"restart"};
    if (!resolve.empty()) args.push_back(resolve);
    lastRestart_ = run(args);
    EXPECT_NE(lastRestart_.find("ready "), std::string::npos) << lastRestart_;
    EXPECT_EQ(failedSteps(lastRestart_), "") << lastRestart_ << firstFailures();
    return picture(lastRestart_);
  }

  // The log of the queue manager made next: two primary files and one
  // secondary of the fewest pages there may be (the stanza SetUp wrote
  // last goes on).
  void smallLog() {
    std::ofstream(vksPath(), std::ios::app)
        << "   LogPrimaryFiles=2\n   LogSecondaryFiles=1\n   LogFilePages=64\n";
  }

  static std::string vksPath() { return vkmtest::dataRoot() + "/vks.ini"; }

  std::string dir_, vksIni_, lastRestart_;
  std::vector<Proc> procs_;
  time_t began_ = 0;
};

}  // namespace restarttest
