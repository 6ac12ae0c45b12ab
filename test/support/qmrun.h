// Test support: one queue manager run by the execution controller, for the
// tests of the controller and of everything that reaches a running queue
// manager.  The queue manager lives under the test program's private data
// and install roots (VKM_INSTALL_ROOT is the build tree, whose bin holds
// qmexecctl and clusrepd), with a QueueManager stanza of its own in vks.ini;
// each test program runs in an IPC namespace of its own.
//
//   QMRunTest::build();               qmbuild QM, then the test's own
//                                     objects (progs/qmrun add)
//   QMRunTest::startRunning();        qmlaunch QM: running once the
//                                     repository manager has connected
//   QMRunTest::end(1);                qmend -i QM (0 -c, 2 -p)
//   QMRunTest::create();              objects made by the kernel (progs/qmrun)
//   QMRunTest::start(true);           qmexecctl -m QM -c, until status 2
//   QMRunTest::send("ZMSH", 1020, {1});  a raw request on "IPCCPSet"
//
// A queue manager that build made is started by qmlaunch and ended by
// qmend.  The commands run only as root (they give root up to "vkm") or as
// "vkm": there the test's data root belongs to "vkm", and everything that
// makes files of the queue manager (qmbuild, progs/qmrun add) runs as
// "vkm".  Run as anybody else, build is create, startRunning starts
// qmexecctl itself and end sends "ZMSH".  The controller's own tests make
// the queue manager with create, which ends that process cleanly, and
// start qmexecctl themselves, with their faults armed in it: start removes
// startprm/ECRC and starts it as the start command does, then waits for
// the status asked for or for the controller to end.  TearDown kills whatever still runs
// (the controller, its children, the log helpers) and removes what they
// left in shared memory and on disk.  For core tests only: the kernel fixtures it builds on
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

#include <sys/prctl.h>

#include "command_support.h"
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

// What a launch through qmlaunch gave: its exit status, and the controller
// it left running (-1 when none), whose wait status comes on StatusFd once
// it has ended.  The middle process is a child subreaper, so the
// controller, detached from qmlaunch, becomes its child.
struct Launched {
  pid_t Middle = -1, Controller = -1;
  int LaunchStatus = -1;
  int StatusFd = -1;
};

// The children of this process, as /proc lists them.
inline std::vector<pid_t> ownChildren() {
  std::vector<pid_t> found;
  std::istringstream in(
      vkmtest::readFile("/proc/self/task/" + std::to_string(getpid()) + "/children"));
  for (pid_t p; in >> p;) found.push_back(p);
  return found;
}
inline bool runsController(pid_t pid) {
  return vkmtest::readFile("/proc/" + std::to_string(pid) + "/comm").rfind("qmexecctl", 0) == 0;
}

inline Launched launchWatched(const std::vector<std::string>& argv,
                              const std::vector<std::string>& env, const std::string& out,
                              std::chrono::milliseconds limit = std::chrono::seconds(90)) {
  Launched l;
  int fds[2];
  if (pipe(fds) != 0) return l;
  fflush(nullptr);
  l.Middle = fork();
  if (l.Middle == 0) {
    close(fds[0]);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args, envp;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    (void)!write(fds[1], &pid, sizeof pid);
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Whatever else ended meanwhile is reaped; the controller, when it is
    // among them, has ended already.
    pid_t controller = -1;
    int controllerStatus = -1;
    bool ended = false;
    for (;;) {
      siginfo_t info{};
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      const bool isController = runsController(info.si_pid);
      int s = -1;
      waitpid(info.si_pid, &s, 0);
      if (isController) {
        controller = info.si_pid;
        controllerStatus = s;
        ended = true;
      }
    }
    for (pid_t p : ownChildren()) {
      if (!ended && runsController(p)) controller = p;
    }
    (void)!write(fds[1], &status, sizeof status);
    (void)!write(fds[1], &controller, sizeof controller);
    if (!ended && controller > 0) {
      while (waitpid(controller, &controllerStatus, 0) < 0 && errno == EINTR) {
      }
    }
    (void)!write(fds[1], &controllerStatus, sizeof controllerStatus);
    _exit(0);
  }
  close(fds[1]);
  pid_t launcher = -1;
  while (read(fds[0], &launcher, sizeof launcher) < 0 && errno == EINTR) {
  }
  // qmlaunch waits as long as the controller lives without running: a
  // start that has not come within the limit is ended here.
  pollfd p{fds[0], POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) == 0 && launcher > 0)
    kill(launcher, SIGKILL);
  while (read(fds[0], &l.LaunchStatus, sizeof l.LaunchStatus) < 0 && errno == EINTR) {
  }
  while (read(fds[0], &l.Controller, sizeof l.Controller) < 0 && errno == EINTR) {
  }
  l.StatusFd = fds[0];
  return l;
}

class QMRunTest : public restarttest::QueueManagerRestart {
 protected:
  void SetUp() override {
    QueueManagerRestart::SetUp();
    const cmdtest::Ids v = cmdtest::vkm();
    commands_ = v.Known() && (geteuid() == 0 || geteuid() == v.Uid);
    as_ = geteuid() == 0 && commands_ ? v : cmdtest::Ids{};
  }

  // The data root, its shared directories and vks.ini, and the machine-wide
  // objects keyed on them (trace lock and area, subpools lock), given to
  // "vkm" when the test runs as root: the commands run as "vkm".  The
  // root is passable for the group, as it was for others that a test
  // opened it to.
  void giveRootToInstallation() {
    if (!as_.Known()) return;
    const std::string root = vkmtest::dataRoot();
    for (const std::string& f : {root, root + "/errors", root + "/trace", root + "/qmgrs",
                                 root + "/qmgrs/@SYSTEM", root + "/log", root + "/vks.ini",
                                 root + "/conv", root + "/conv/table",
                                 root + "/conv/table/ccsid.tbl"}) {
      if (lchown(f.c_str(), as_.Uid, as_.Gid) != 0 && errno != ENOENT) ADD_FAILURE() << f;
    }
    struct stat st {};
    if (stat(root.c_str(), &st) == 0) chmod(root.c_str(), (st.st_mode & 07777) | 0010);
    for (const std::string& f : {root + "/errors", root}) {
      const key_t sem = xcsFtok(f.c_str(), xcsFTOK_SEMAPHORE);
      const key_t mem = xcsFtok(f.c_str(), xcsFTOK_MEMORY);
      if (const int id = sem == static_cast<key_t>(-1) ? -1 : semget(sem, 0, 0); id >= 0) {
        semid_ds d{};
        if (semctl(id, 0, IPC_STAT, &d) == 0) {
          d.sem_perm.uid = as_.Uid;
          d.sem_perm.gid = as_.Gid;
          semctl(id, 0, IPC_SET, &d);
        }
      }
      if (const int id = mem == static_cast<key_t>(-1) ? -1 : shmget(mem, 0, 0); id >= 0) {
        shmid_ds d{};
        if (shmctl(id, IPC_STAT, &d) == 0) {
          d.shm_perm.uid = as_.Uid;
          d.shm_perm.gid = as_.Gid;
          shmctl(id, IPC_SET, &d);
        }
      }
    }
  }

  // A control command of the build tree, run to its end (as the test's user:
  // root gives itself up to "vkm" in the command).
  cmdtest::Outcome command(const char* program, const std::vector<std::string>& args) {
    giveRootToInstallation();
    return cmdtest::runCommand(cmdtest::binProgram(program), args, vkmtest::dataRoot(),
                               {"VKM_INSTALL_ROOT=" + std::string(VKM_TEST_BINARY_DIR)});
  }

  void TearDown() override {
    for (pid_t p : repositoryPids()) kill(p, SIGKILL);
    for (pid_t p : workloadPids()) kill(p, SIGKILL);
    for (pid_t p : channelPids()) kill(p, SIGKILL);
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
    // The command locks the create and start commands keyed on the
    // machine's and the queue manager's directories.
    if (!dir_.empty()) {
      for (const std::string& lock : {vkmtest::dataRoot() + "/qmgrs/@SYSTEM", qmPath()}) {
        const key_t key = xcsFtok(lock.c_str(), 'S');
        const int id = key == static_cast<key_t>(-1) ? -1 : semget(key, 0, 0);
        if (id >= 0) semctl(id, 0, IPC_RMID);
      }
    }
    QueueManagerRestart::TearDown();
  }

  // The queue manager's objects made by the kernel's own verbs (more:
  // progs/qmrun create's options), the making process ended: for the
  // controller's own tests, which start qmexecctl themselves.
  void create(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"create"};
    args.insert(args.end(), more.begin(), more.end());
    const Outcome o = runClient(args);
    ASSERT_EQ(o.Status, 0) << o.Output;
  }

  // The queue manager made by qmbuild, with its default and system
  // objects, then the test's own objects added (more: as create's), where
  // the commands run; elsewhere as create makes it.  startRunning then
  // starts it with qmlaunch.
  void build(const std::vector<std::string>& more = {}) {
    if (!commands_) {
      create(more);
      return;
    }
    // qmbuild writes the queue manager's stanza itself.
    std::ofstream(vksPath(), std::ios::trunc)
        << vksIni_ << "LogDefaults:\n   LogDefaultPath=" << vkmtest::dataRoot() << "/log\n"
        << logDefaults();
    const cmdtest::Outcome b = command("qmbuild", {dir_});
    ASSERT_EQ(b.Exit(), 0) << b.Out << b.Err << records();
    built_ = true;
    std::vector<std::string> all = {dir_, "add"};
    all.insert(all.end(), more.begin(), more.end());
    const cmdtest::Outcome o =
        cmdtest::runCommand(cmdtest::testProgram("qmrun"), all, vkmtest::dataRoot(),
                            {"VKM_INSTALL_ROOT=" + std::string(VKM_TEST_BINARY_DIR)}, as_);
    ASSERT_EQ(o.Exit(), 0) << o.Out << o.Err;
  }

  // qmexecctl with args (-m QM and -c added unless given), started after
  // startprm/ECRC was removed; waits until the status is wanted (0: no
  // wait) or the controller has ended.  The controller's process is
  // procs_.back().
  void startWith(const std::vector<std::string>& args, u32 wanted) {
    launched_ = false;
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
  // has connected.  Through qmlaunch when qmbuild made it: the
  // controller's process is then procs_.back() all the same.
  void startRunning() {
    if (!built_) {
      startWith({"-m", dir_}, zslSTATUS_RUNNING);
      return;
    }
    giveRootToInstallation();
    // What the test's own processes, as root, added to the queue manager's
    // trees (a fast-path application's log and queue files, say) is given
    // to "vkm" too, as the queue manager's processes are.
    if (as_.Known()) {
      for (const std::string& top : {qmPath(), vkmtest::dataRoot() + "/log/" + dir_}) {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
          struct stat st {};
          if (lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0)
            lchown(it->path().c_str(), as_.Uid, as_.Gid);
        }
      }
    }
    launched_ = true;
    restarttest::Proc p;
    p.Out = vkmtest::dataRoot() + "/" + dir_ + "." + std::to_string(procs_.size()) + ".out";
    std::vector<std::string> env = cmdtest::commandEnv(
        vkmtest::dataRoot(), {"VKM_INSTALL_ROOT=" + std::string(VKM_TEST_BINARY_DIR)});
    if (!faults_.empty()) env.push_back("VKM_FAULTS=" + faults_);
    const Launched l = launchWatched({cmdtest::binProgram("qmlaunch"), dir_}, env, p.Out);
    p.Middle = l.Middle;
    p.Pid = l.Controller;
    p.StatusFd = l.StatusFd;
    procs_.push_back(std::move(p));
    ASSERT_TRUE(WIFEXITED(l.LaunchStatus) && WEXITSTATUS(l.LaunchStatus) == 0)
        << "qmlaunch " << l.LaunchStatus << "\n" << controller().output() << records();
    ASSERT_GT(l.Controller, 0) << controller().output();
  }

  // The queue manager ended as "ZMSH" 1020 asks with the word how (0
  // controlled, 1 immediate, 2 preemptive): through qmend when qmlaunch
  // started it (its exit 0 the reply's 0/0), else by the raw request.  The
  // controller's end is then waited for with waitEnd.
  Reply end(u32 how) {
    if (!launched_) return send("ZMSH", 1020, {how});
    const char* option = how == 0 ? "-c" : how == 1 ? "-i" : "-p";
    const cmdtest::Outcome o = command("qmend", {option, dir_});
    Reply r;
    r.Output = o.Out + o.Err;
    r.Got = o.Exit() == 0;
    r.Eye = "ZRSH";
    r.CompCode = r.Reason = o.Exit() == 0 ? 0 : 2;
    EXPECT_EQ(o.Exit(), 0) << r.Output << controller().output();
    return r;
  }

  restarttest::Proc& controller() { return procs_.back(); }

  // The queue manager killed whole while it runs (the controller, its
  // children and the log helpers, SIGSTOP then SIGKILL), and what they left
  // in shared memory removed, "@ipcc"'s too, as a start after a crash
  // finds it.
  void killQueueManager() {
    for (pid_t p : repositoryPids()) kill(p, SIGKILL);
    for (pid_t p : workloadPids()) kill(p, SIGKILL);
    for (pid_t p : channelPids()) kill(p, SIGKILL);
    for (pid_t p : commandServerPids()) kill(p, SIGKILL);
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
  // The channel initiator, which qm.ini's QueueManagerStartup asks for.
  std::vector<pid_t> channelPids() const { return serverPids("runvkchi ", " -m " + dir_ + " "); }
  // The command server, which the controller starts once the queue manager
  // runs ("ktlpcsea QM").
  std::vector<pid_t> commandServerPids() const { return serverPids("ktlpcsea ", " " + dir_ + " "); }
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
  // A member other than nobody is the user named member.
  std::string commandAsOther(bool groupMember, std::string cmd, const char* member = "nobody") {
    const std::string out = vkmtest::dataRoot() + "/" + dir_ + ".other.out";
    cmd += " >" + out + " 2>&1";
    { std::ofstream(out).flush(); }
    chmod(out.c_str(), 0666);
    vkmtest::runAsOther(groupMember, [&] { return WEXITSTATUS(std::system(cmd.c_str())); }, member);
    const std::string text = vkmtest::readFile(out);
    unlink(out.c_str());
    return text;
  }

  std::string faults_;  // armed in the controllers started next
  bool commands_ = false;  // the commands may run here
  bool built_ = false;     // made by qmbuild
  bool launched_ = false;  // the last start was qmlaunch's
  cmdtest::Ids as_;        // whom root runs qmrun add as ("vkm")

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
