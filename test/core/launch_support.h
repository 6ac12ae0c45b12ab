// Test support for the start and end commands: a queue manager made by the
// kernel's own verbs (progs/qmrun create) under a data root of the test's
// own that belongs to the installation's user, started and ended by the
// built qmlaunch and qmend from the build tree's bin (VKM_INSTALL_ROOT),
// with everything they start running as "vkm".  A test run as root runs
// every command as "vkm"; run as "vkm" itself, as itself.  TearDown kills
// whatever of the queue manager still runs and removes what it left in
// shared memory, the command locks and the root.
#pragma once

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command_support.h"
#include "subpool_support.h"

namespace launchtest {

using namespace std::chrono_literals;

using vkmtest::linesOf;

// The "KTLnnnn" ids that begin lines, in order.
inline std::vector<std::string> messageIds(const std::string& text) {
  std::vector<std::string> ids;
  for (const std::string& l : linesOf(text)) {
    if (l.size() >= 8 && l.compare(0, 3, "KTL") == 0 && l[7] == ':') ids.push_back(l.substr(0, 7));
  }
  return ids;
}

// A closing line as the catalogue words it (no prefix, count as insert).
inline std::string counted(u32 code, u32 n = 0) {
  setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
  char text[256] = {};
  xcsGetMessage(code, xcsMSG_NO_PREFIX | xcsMSG_STRIP_NEWLINE, xcsMakeInserts(n), text,
                sizeof text - 1, nullptr, nullptr);
  return text;
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm reaches a queue manager");
    VKMTEST_SKIP_UNLESS_INSTALLATION_USER("the commands run as root or the user vkm only");
    if (!cmdtest::vkm().Known()) GTEST_SKIP() << "no user vkm on this machine";
    as_ = geteuid() == 0 ? cmdtest::vkm() : cmdtest::Ids{};
    dir_ = vkmtest::uniqueName("LQ");
    root_ = std::make_unique<cmdtest::CommandRoot>(dir_ + ".root");
    const std::string log = root() + "/log";
    mkdir(log.c_str(), 0775);
    if (as_.Known()) {
      ASSERT_EQ(lchown(log.c_str(), as_.Uid, as_.Gid), 0);
    }
    writeVks(true);
    // The machine's directory of the global command lock, as the create
    // command leaves it.
    const std::string system = root() + "/qmgrs/@SYSTEM";
    mkdir(system.c_str(), 0775);
    if (as_.Known()) {
      ASSERT_EQ(lchown(system.c_str(), as_.Uid, as_.Gid), 0);
    }
  }

  void TearDown() override {
    if (!root_) return;
    killQueueManager();
    for (const std::string& lock : {root() + "/qmgrs/@SYSTEM", qmPath()}) {
      const int id = semget(xcsFtok(lock.c_str(), 'S'), 0, 0);
      if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    root_.reset();
  }

  // vks.ini with the queue manager's stanza (or without it) and the log
  // under the root.
  void writeVks(bool withStanza, const std::string& more = "") {
    std::ofstream vks(root() + "/vks.ini", std::ios::trunc);
    if (withStanza) {
      vks << "QueueManager:\n   Name=" << dir_ << "\n   Prefix=" << root()
          << "\n   Directory=" << dir_ << "\n";
    }
    vks << "LogDefaults:\n   LogDefaultPath=" << root() << "/log\n" << more;
  }

  // The queue manager's objects made by the kernel's own verbs, the making
  // process ended.
  void create() {
    const cmdtest::Outcome o = run(cmdtest::testProgram("qmrun"), {dir_, "create"});
    ASSERT_EQ(o.Exit(), 0) << o.Out << o.Err;
  }

  cmdtest::Outcome run(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"VKM_INSTALL_ROOT=" + installRoot_};
    all.insert(all.end(), env.begin(), env.end());
    return cmdtest::runCommand(program, args, root(), all, as_);
  }
  cmdtest::Outcome launch(const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) {
    return run(cmdtest::binProgram("qmlaunch"), args, env);
  }
  cmdtest::Outcome end(const std::vector<std::string>& args,
                       const std::vector<std::string>& env = {}) {
    return run(cmdtest::binProgram("qmend"), args, env);
  }

  // Created with its default objects (by the create mode), and running.
  void runningWithDefaults() {
    create();
    const cmdtest::Outcome made = launch({"-c", dir_});
    ASSERT_EQ(made.Exit(), 0) << made.Err << records();
    const cmdtest::Outcome o = launch({dir_});
    ASSERT_EQ(o.Exit(), 0) << o.Err << records();
  }

  // vkmadmin against the queue manager, the script on its standard input.
  cmdtest::Outcome vkmadmin(const std::string& script) {
    const std::string path = root() + "/script." + std::to_string(scripts_++);
    std::ofstream(path, std::ios::trunc | std::ios::binary) << script;
    chmod(path.c_str(), 0644);
    std::vector<std::string> env = {"VKM_INSTALL_ROOT=" + installRoot_};
    return cmdtest::runCommand("/bin/sh",
                               {"-c", "exec \"$0\" \"$@\" < " + path,
                                cmdtest::binProgram("vkmadmin"), dir_},
                               root(), env, as_);
  }

  // A command left running (its pid; the test's child): its output goes to
  // <out>.out and <out>.err.
  pid_t start(const std::string& program, const std::vector<std::string>& args,
              const std::string& out, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"VKM_INSTALL_ROOT=" + installRoot_};
    all.insert(all.end(), env.begin(), env.end());
    const std::vector<std::string> e = cmdtest::commandEnv(root(), all);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) cmdtest::execCommand(program, args, e, as_, out + ".out", out + ".err");
    return pid;
  }

  // progs/qmrun's status of "DSPM" (0 when it cannot be read).
  u32 status() {
    const cmdtest::Outcome o = run(cmdtest::testProgram("qmrun"), {dir_, "status"});
    const size_t at = o.Out.find("status=");
    return at == std::string::npos ? 0 : static_cast<u32>(std::stoul(o.Out.substr(at + 7)));
  }

  const std::string& root() const { return root_->path(); }
  std::string qmPath(const std::string& rel = "") const {
    return root() + "/qmgrs/" + dir_ + (rel.empty() ? "" : "/" + rel);
  }
  std::string currentStatus() const { return vkmtest::qmCurrentStatus(qmPath()); }
  std::string errorLog() const { return vkmtest::qmErrorLog(qmPath()); }

  // The first-failure records under the root, to show with a failed check.
  std::string records() const {
    std::string all;
    for (const std::string& f : vkmtest::filesIn(root() + "/errors"))
      if (f.find(".FDC") != std::string::npos) all += f + "\n" + vkmtest::readFile(f).substr(0, 2400);
    return all;
  }

  // The processes whose program is one of the queue manager's and whose
  // command line names it.
  std::vector<pid_t> pidsOf(const std::vector<std::string>& programs) const {
    std::vector<pid_t> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmdline = vkmtest::readFile("/proc/" + name + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      const std::string first = cmdline.substr(0, cmdline.find(' '));
      const std::string base = first.substr(first.rfind('/') + 1);
      if (std::find(programs.begin(), programs.end(), base) == programs.end()) continue;
      if (cmdline.find(dir_) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
  }
  std::vector<pid_t> controllers() const { return pidsOf({"qmexecctl"}); }
  std::vector<pid_t> queueManagerPids() const {
    return pidsOf({"qmexecctl", "qmagent", "clusrepd", "ktlzlwa0", "runvkchi", "ktlpcsea",
                   "ktlhasmx", "ktlharmx", "ktlzllp0", "qmlaunch", "qmend", "qmrun"});
  }
  bool waitGone(std::chrono::milliseconds limit = 30s) const {
    return vkmtest::waitFor([&] { return queueManagerPids().empty(); }, limit);
  }

  // The segments and semaphore sets keyed on the queue manager's files.
  std::vector<std::string> ipcLeft() const {
    std::vector<std::string> left;
    for (const std::string& dir : {qmPath(), qmPath("@ipcc")}) {
      for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem"}) {
        for (const std::string& f : vkmtest::filesIn(dir + "/" + leaf)) {
          for (int id : {xcsFTOK_SEMAPHORE, xcsFTOK_MEMORY}) {
            const key_t k = xcsFtok(f.c_str(), id);
            if (k == static_cast<key_t>(-1)) continue;
            if (shmget(k, 0, 0) >= 0) left.push_back("shm " + f);
            if (semget(k, 0, 0) >= 0) left.push_back("sem " + f);
          }
        }
      }
    }
    return left;
  }

  // Everything of the queue manager stopped and killed, and what it left
  // in shared memory removed.
  void killQueueManager() {
    for (int pass = 0; pass < 3; ++pass) {
      const std::vector<pid_t> victims = queueManagerPids();
      if (victims.empty()) break;
      for (pid_t p : victims) kill(p, SIGSTOP);
      for (pid_t p : victims) kill(p, SIGKILL);
      vkmtest::waitFor([&] { return queueManagerPids().empty(); }, 5s);
    }
    for (pid_t p : children_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    children_.clear();
    for (const std::string& dir : {qmPath(), qmPath("@ipcc")})
      for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem"})
        sptest::sweepFilesIn(dir + "/" + leaf);
  }

  std::string dir_;
  cmdtest::Ids as_;
  std::unique_ptr<cmdtest::CommandRoot> root_;
  std::string installRoot_ = VKM_TEST_BINARY_DIR;
  int scripts_ = 0;
  std::vector<pid_t> children_;  // started by the test, killed at its end
};

}  // namespace launchtest
