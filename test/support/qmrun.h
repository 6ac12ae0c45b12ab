// Test support: one queue manager run by the execution controller, for the
// tests of the controller and of everything that reaches a running queue
// manager.  The queue manager lives under the test program's private data
// and install roots (VKM_INSTALL_ROOT is the build tree, whose bin holds
// qmexecctl and clusrepd), with a QueueManager stanza of its own in vks.ini;
// each test program runs in an IPC namespace of its own.
//
//   QMRunTest::create();              objects made by the kernel (progs/qmrun)
//   QMRunTest::start(true);           qmexecctl -m QM -c, until status 2
//   QMRunTest::startRunning();        qmexecctl -m QM, until status 2 (the
//                                     repository manager has connected)
//   QMRunTest::send("ZMSH", 1020, {1});  a raw request on "IPCCPSet"
//
// create makes the queue manager with the kernel's own verbs and ends that
// process cleanly; start removes startprm/ECRC and starts qmexecctl as the
// start command will, then waits for the status asked for or for the
// controller to end.  TearDown kills whatever still runs (the controller,
// its children, the log helpers) and removes what they left in shared
// memory and on disk.  For core tests only: the kernel fixtures it builds on
// live in test/core.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "restart_support.h"

namespace qmrun {

using namespace std::chrono_literals;

// One answer of the raw client: the reply's fields, or none.
struct Reply {
  bool Got = false;
  std::string Eye;
  u32 Code = 0, CompCode = 0, Reason = 0, Pid = 0;
  std::string Output;
};

class QMRunTest : public restarttest::QueueManagerRestart {
 protected:
  void TearDown() override {
    for (pid_t p : repositoryPids()) kill(p, SIGKILL);
    for (pid_t p : workloadPids()) kill(p, SIGKILL);
    for (restarttest::Proc& c : clients_) {
      c.reap(false);
      if (!c.Ended) kill(c.Pid, SIGKILL);
      c.reap(true);
      unlink(c.Out.c_str());
    }
    clients_.clear();
    // Agents left running are killed and waited for, and what a killed
    // queue manager leaves of "@ipcc" in shared memory goes too: a later
    // queue manager whose files reuse the inodes would find its keys taken.
    for (pid_t p : agentPids()) kill(p, SIGKILL);
    vkmtest::waitFor([&] { return agentPids().empty(); }, 10s);
    if (!dir_.empty()) killQueueManager();
    QueueManagerRestart::TearDown();
  }

  // The queue manager's objects made (more: qmrun create's options), the
  // making process ended.
  void create(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), more.begin(), more.end());
    const Outcome o = runClient(args);
    ASSERT_EQ(o.Status, 0) << o.Output;
  }

  // qmexecctl with args (-m QM and -c added unless given), started after
  // startprm/ECRC was removed; waits until the status is wanted (0: no
  // wait) or the controller has ended.  The controller's process is
  // procs_.back().
  void startWith(const std::vector<std::string>& args, u32 wanted) {
    unlink(ecrcPath().c_str());
    restarttest::Proc p;
    p.Out = vkmtest::dataRoot() + "/" + dir_ + "." + std::to_string(procs_.size()) + ".out";
    std::vector<std::string> all = {std::string(VKM_TEST_BINARY_DIR) + "/bin/qmexecctl"};
    all.insert(all.end(), args.begin(), args.end());
    const coretest::Watched w = coretest::startWatched(all, faults_, p.Out);
    p.Middle = w.Middle;
    p.Pid = w.Pid;
    p.StatusFd = w.StatusFd;
    procs_.push_back(std::move(p));
    if (wanted == 0) return;
    for (auto until = std::chrono::steady_clock::now() + 90s;
         std::chrono::steady_clock::now() < until;) {
      controller().reap(false);
      if (controller().Ended || status() == wanted) return;
      std::this_thread::sleep_for(50ms);
    }
  }
  void start(bool createMode) {
    std::vector<std::string> args = {"-m", dir_};
    if (createMode) args.push_back("-c");
    startWith(args, createMode ? zslSTATUS_RUNNING : zslSTATUS_STARTING);
  }
  // Normal mode, until the queue manager runs: once its repository manager
  // has connected.
  void startRunning() { startWith({"-m", dir_}, zslSTATUS_RUNNING); }

  restarttest::Proc& controller() { return procs_.back(); }

  // The queue manager killed whole while it runs (the controller, its
  // children and the log helpers, SIGSTOP then SIGKILL), and what they left
  // in shared memory removed, "@ipcc"'s too, as a start after a crash
  // finds it.
  void killQueueManager() {
    for (pid_t p : repositoryPids()) kill(p, SIGKILL);
    for (pid_t p : workloadPids()) kill(p, SIGKILL);
    killAll();
    for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem"})
      sptest::sweepFilesIn(qmPath("@ipcc") + "/" + leaf);
  }

  // The controller's exit status once it has ended within the limit (-1
  // when it has not).
  int waitEnd(std::chrono::milliseconds limit = 90s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until && !controller().Ended;) {
      controller().reap(false);
      std::this_thread::sleep_for(20ms);
    }
    return controller().Ended && WIFEXITED(controller().Status)
               ? WEXITSTATUS(controller().Status) : -1;
  }

  // The status of "DSPM" (0 when it cannot be read).
  u32 status() {
    const Outcome o = runClient({"status"});
    const size_t at = o.Output.find("status=");
    return at == std::string::npos ? 0 : static_cast<u32>(std::stoul(o.Output.substr(at + 7)));
  }

  // progs/qmrun with args, run to its end: what it printed.
  std::string client(const std::vector<std::string>& args) { return runClient(args).Output; }

  // progs/qmrun with args, left running (TearDown kills what still runs):
  // its index in clients_.
  size_t startClient(const std::vector<std::string>& args) {
    std::vector<std::string> all = {dir_};
    all.insert(all.end(), args.begin(), args.end());
    return startProgram("qmrun", all);
  }
  // A test program of VKM_TEST_PROGDIR with args, left running as
  // startClient's.
  size_t startProgram(const std::string& program, const std::vector<std::string>& args) {
    restarttest::Proc p;
    p.Out = vkmtest::dataRoot() + "/" + dir_ + ".bg" + std::to_string(clients_.size()) + ".out";
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/" + program};
    all.insert(all.end(), args.begin(), args.end());
    const coretest::Watched w = coretest::startWatched(all, "", p.Out);
    p.Middle = w.Middle;
    p.Pid = w.Pid;
    p.StatusFd = w.StatusFd;
    clients_.push_back(std::move(p));
    return clients_.size() - 1;
  }

  // The agents of this queue manager that still run.
  std::vector<pid_t> agentPids() const { return serverPids("qmagent ", " -m" + dir_ + " "); }

  std::vector<restarttest::Proc> clients_;

  // What "PLUGSET" publishes, as progs/qmrun prints it.
  std::string plugset() { return runClient({"plugset"}).Output; }

  // A request of the 12-byte header and the words, sent as terminus 0.
  Reply send(const char* eye, u32 code, const std::vector<u32>& words = {}, int waitSeconds = 30) {
    return reply(runClient(sendArgs("send", eye, code, words, waitSeconds)).Output);
  }
  // The arguments of progs/qmrun's send (or sendalone, which leaves out the
  // connection to the controller's socket).
  static std::vector<std::string> sendArgs(const char* how, const char* eye, u32 code,
                                           const std::vector<u32>& words = {},
                                           int waitSeconds = 30) {
    std::vector<std::string> args = {how, std::to_string(waitSeconds), eye, std::to_string(code)};
    for (u32 w : words) args.push_back(std::to_string(w));
    return args;
  }
  // The reply a send printed.
  static Reply reply(const std::string& output) {
    Reply r;
    r.Output = output;
    const size_t at = output.find("reply eye=");
    if (at == std::string::npos) return r;
    char eyeText[5] = {};
    if (sscanf(output.c_str() + at, "reply eye=%4s code=%u cc=%u reason=%u pid=%u", eyeText,
               &r.Code, &r.CompCode, &r.Reason, &r.Pid) == 5) {
      r.Got = true;
      r.Eye = eyeText;
    }
    return r;
  }

  std::string qmPath(const std::string& rel = "") const {
    return vkmtest::dataRoot() + "/qmgrs/" + dir_ + (rel.empty() ? "" : "/" + rel);
  }
  std::string ecrcPath() const { return qmPath("startprm/ECRC"); }
  bool ecrcExists() const {
    struct stat st;
    return stat(ecrcPath().c_str(), &st) == 0;
  }
  // The result file's word (-1 when there is no file of 4 bytes).
  long long ecrc() const {
    const std::string s = vkmtest::readFile(ecrcPath());
    if (s.size() != 4) return -1;
    u32 w = 0;
    memcpy(&w, s.data(), 4);
    return w;
  }
  // qmstatus.ini's CurrentStatus value.
  std::string currentStatus() const { return vkmtest::qmCurrentStatus(qmPath()); }
  // The queue manager's error log.
  std::string errorLog() const { return vkmtest::qmErrorLog(qmPath()); }
  // How often a message number appears in the error log.
  int messages(const char* id) const {
    const std::string all = errorLog();
    int n = 0;
    for (size_t at = all.find(id); at != std::string::npos; at = all.find(id, at + 1)) ++n;
    return n;
  }

  // The stand-ins this queue manager's controllers started that still run.
  std::vector<pid_t> repositoryPids() const { return serverPids("clusrepd ", " -m " + dir_ + " "); }
  std::vector<pid_t> workloadPids() const { return serverPids("ktlzlwa0 ", " -m " + dir_ + " "); }
  // The processes of this queue manager whose command line holds both.
  std::vector<pid_t> serverPids(const std::string& program, const std::string& option) const {
    std::vector<pid_t> found;
    if (dir_.empty()) return found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = vkmtest::readFile("/proc/" + name + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      if (cmdline.find(program) != std::string::npos && cmdline.find(option) != std::string::npos)
        found.push_back(std::stoi(name));
    }
    return found;
  }

  // The first-failure records written so far, to show with a failed check.
  static std::string records() {
    std::string all;
    for (const std::string& f : vkmtest::filesIn(vkmtest::errorsDir()))
      all += f + "\n" + vkmtest::readFile(f).substr(0, 4000);
    return all;
  }

  // The System V objects of the test's IPC namespace that everybody may
  // write ("<kind> <key> <mode>" each).
  static std::string worldOpenIpc() {
    std::string found;
    for (const char* kind : {"shm", "sem", "msg"}) {
      std::istringstream in(vkmtest::readFile(std::string("/proc/sysvipc/") + kind));
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string key, id, mode;
        f >> key >> id >> mode;
        if ((std::stoul(mode, nullptr, 8) & 0002) != 0) found += std::string(kind) + " " + key + " " + mode + "\n";
      }
    }
    return found;
  }

  // The files under the queue manager's "@ipcc" directory that others may
  // read or write.
  std::string worldOpenIpccFiles() const {
    std::string found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(qmPath("@ipcc"))) {
      if (!e.is_regular_file()) continue;
      struct stat st;
      if (stat(e.path().c_str(), &st) == 0 && (st.st_mode & 0006) != 0) found += e.path().string() + "\n";
    }
    return found;
  }

  // progs/qmrun as another user (a member of the installation's group or
  // not): its output; root only.
  std::string clientAsOther(bool groupMember, const std::vector<std::string>& args) {
    std::string cmd = std::string(VKM_TEST_PROGDIR) + "/qmrun " + dir_;
    for (const std::string& a : args) cmd += " " + a;
    return commandAsOther(groupMember, cmd);
  }
  // A shell command as another user: its output; root only.
  std::string commandAsOther(bool groupMember, std::string cmd) {
    const std::string out = vkmtest::dataRoot() + "/" + dir_ + ".other.out";
    cmd += " >" + out + " 2>&1";
    { std::ofstream(out).flush(); }
    chmod(out.c_str(), 0666);
    vkmtest::runAsOther(groupMember, [&] { return WEXITSTATUS(std::system(cmd.c_str())); });
    const std::string text = vkmtest::readFile(out);
    unlink(out.c_str());
    return text;
  }

  std::string faults_;  // armed in the controllers started next

 protected:
  struct Outcome {
    int Status = -1;
    std::string Output;
  };
  // progs/qmrun with the queue manager's directory and args, run to its end.
  Outcome runClient(const std::vector<std::string>& args) {
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/qmrun", dir_};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(all);
  }

 protected:
  // A program with its arguments, run to its end.
  Outcome runProgram(const std::vector<std::string>& all) {
    const std::string out = vkmtest::dataRoot() + "/" + dir_ + ".client.out";
    const coretest::Watched w = coretest::startWatched(all, "", out);
    restarttest::Proc p;
    p.Middle = w.Middle;
    p.Pid = w.Pid;
    p.StatusFd = w.StatusFd;
    p.reap(true);
    Outcome o;
    o.Status = WIFEXITED(p.Status) ? WEXITSTATUS(p.Status) : -1;
    o.Output = vkmtest::readFile(out);
    unlink(out.c_str());
    return o;
  }
};

}  // namespace qmrun
