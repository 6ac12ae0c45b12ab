// The kernel tests' queue manager: one controller process (progs/kernel_qm)
// that makes and starts the queue manager with the kernel's own verbs, and
// worker processes (progs/kernel_peer) that attach to it, each running the
// script of verbs of kernel_verbs.h that the test sends it one command at a
// time.  The queue manager lives under the test's own data root, with a
// qm.ini of its own (the authorisation service named, its log under the
// data root), and is killed whole with SIGKILL at the end, helper programs
// included, with what it left in shared memory removed (restart_support.h).
//
//   KernelTest::startQueueManager();          // controller: create, start, attach
//   Actor& w = peer();                        // a worker, attached
//   EXPECT_TRUE(w.ask("connect c user=vkm").ok());
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <map>
#include <sstream>
#include <string>

#include "restart_support.h"

namespace kerneltest {

using namespace std::chrono_literals;

// One answer of a process: "=<id> rc=<hex> cc=<n> reason=<n> <key>=<value>...".
struct Reply {
  std::string Line;
  std::map<std::string, std::string> Values;

  explicit Reply(std::string line = "") : Line(std::move(line)) {
    std::istringstream in(Line);
    std::string w;
    in >> w;  // the id
    while (in >> w) {
      const size_t eq = w.find('=');
      if (eq != std::string::npos) Values[w.substr(0, eq)] = w.substr(eq + 1);
    }
  }
  std::string operator[](const std::string& key) const {
    auto it = Values.find(key);
    return it == Values.end() ? "" : it->second;
  }
  u32 num(const std::string& key) const {
    return static_cast<u32>(strtoul((*this)[key].c_str(), nullptr, 10));
  }
  u32 hex(const std::string& key) const {
    return static_cast<u32>(strtoul((*this)[key].c_str(), nullptr, 16));
  }
  xcsRC rc() const { return hex("rc"); }
  u32 cc() const { return num("cc"); }
  u32 reason() const { return num("reason"); }
  bool ok() const { return Values.count("rc") != 0 && rc() == 0 && cc() == 0; }
};
inline std::ostream& operator<<(std::ostream& o, const Reply& r) { return o << r.Line; }

class KernelTest;

// A process of the queue manager and its command pipe.
class Actor {
 public:
  Actor(KernelTest* owner, size_t index, int in) : owner_(owner), index_(index), in_(in) {}
  ~Actor() {
    if (in_ >= 0) close(in_);
  }
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Sends one command and waits for its answer (a Reply without values
  // when the process ended or did not answer in time).
  Reply ask(const std::string& command, std::chrono::milliseconds limit = 60s);
  // The same in two steps, for a command that blocks (a waiting get): the
  // command sent, its id returned; later its answer awaited.
  std::string send(const std::string& command);
  Reply await(const std::string& id, std::chrono::milliseconds limit = 60s);
  pid_t pid() const;
  std::string output() const;
  // Sends SIGKILL and collects the process.
  void kill();

 private:
  KernelTest* owner_;
  size_t index_;
  int in_;
  int next_ = 1;
};

class KernelTest : public restarttest::QueueManagerRestart {
 protected:
  // Sends each line to the process; each must answer without an error.
  static void run(Actor& a, std::initializer_list<std::string> lines) {
    for (const std::string& l : lines) {
      const Reply r = a.ask(l);
      ASSERT_TRUE(r.ok()) << l << ": " << r;
    }
  }
  // Every process is killed before its command pipe closes: none of them
  // sees the end of its input and ends on its own meanwhile.
  void TearDown() override {
    QueueManagerRestart::TearDown();
    actors_.clear();
  }

  // Starts kernel_qm or kernel_peer, with fault points armed in it; it is
  // ready once it has printed its pid.
  Actor& start(const std::string& program, const std::string& faults = "") {
    restarttest::Proc p;
    p.Out = vkmtest::dataRoot() + "/" + dir_ + "." + std::to_string(procs_.size()) + ".out";
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    const coretest::Watched w = coretest::startWatched(
        {std::string(VKM_TEST_PROGDIR) + "/" + program, dir_}, faults, p.Out, fds[0]);
    close(fds[0]);
    p.Middle = w.Middle;
    p.Pid = w.Pid;
    p.StatusFd = w.StatusFd;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         p.output().find("ready pid=") == std::string::npos && !p.Ended &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
      p.reap(false);
    }
    procs_.push_back(std::move(p));
    actors_.emplace_back(std::make_unique<Actor>(this, procs_.size() - 1, fds[1]));
    return *actors_.back();
  }

  // A worker attached to the queue manager and to the kernel.
  Actor& peer(const std::string& faults = "") {
    Actor& a = start("kernel_peer", faults);
    const Reply s = a.ask("session");
    EXPECT_TRUE(s.ok()) << s;
    const Reply i = a.ask("initialise");
    EXPECT_TRUE(i.ok()) << i;
    return a;
  }

  // The controller with the queue manager made (its qm.ini with ini
  // appended), not started.
  Actor& createQueueManager(const std::string& ini = "") {
    Actor& q = start("kernel_qm");
    std::string session = "session create";
    if (!ini.empty()) {
      const std::string file = vkmtest::dataRoot() + "/" + dir_ + ".ini";
      std::ofstream(file) << ini;
      session += " ini=" + file;
    }
    for (const std::string& step : {session, std::string("createqm")}) {
      const Reply r = q.ask(step);
      EXPECT_TRUE(r.ok()) << step << ": " << r << "\n" << q.output();
    }
    return q;
  }

  // The controller: the queue manager made and started, the controller
  // attached with a connection of its own ("own") and the queue KQ.Q1
  // defined; it says the log programs' queues, which the end removes.
  Actor& startQueueManager(const std::string& ini = "") {
    Actor& q = createQueueManager(ini);
    for (const char* step : {"startup", "initialise", "connect own user=nul pid=0", "define KQ.Q1"}) {
      const Reply r = q.ask(step);
      EXPECT_TRUE(r.ok()) << step << ": " << r << "\n" << q.output();
    }
    // Said in the controller's output, where killAll finds them.
    const Reply queues = q.ask("logqueues");
    EXPECT_TRUE(queues.ok()) << queues << "\n" << q.output();
    return q;
  }

  // The first-failure records of a process whose probe ids end with the
  // function and the probe given.
  static int records(const Actor& a, u32 function, u32 probe) {
    return coretest::recordsWithProbe(a.pid(), function, probe);
  }

  // Every first-failure record a process has written, but the trace
  // facility's note that its control area is missing: a user outside the
  // installation's group may not make it, and nobody of the group has in
  // the test's own IPC namespace.
  static int allRecords(const Actor& a) {
    const std::string text = vkmtest::readFile(coretest::recordFile(a.pid()));
    int n = 0;
    for (size_t at = text.find("Probe Id"); at != std::string::npos; at = text.find("Probe Id", at + 1)) ++n;
    return n - coretest::recordsWithProbe(a.pid(), fn24::xtrAccessCtlMem, 21);
  }

  // "@" in a script line or an expected value stands for the queue
  // manager's own name.
  std::string local(std::string s) const {
    for (size_t at = s.find('@'); at != std::string::npos; at = s.find('@', at + dir_.size())) {
      s.replace(at, 1, dir_);
    }
    return s;
  }

  // The queue manager's error log, its three files joined, and how many
  // times a text stands in it.
  std::string errorLog() const {
    std::string all;
    for (int n = 1; n <= 3; ++n) {
      all += vkmtest::readFile(vkmtest::dataRoot() + "/qmgrs/" + dir_ + "/errors/KTLERR0" +
                               std::to_string(n) + ".LOG");
    }
    return all;
  }
  int messages(const std::string& id) const {
    const std::string all = errorLog();
    int n = 0;
    for (size_t at = all.find(id); at != std::string::npos; at = all.find(id, at + 1)) ++n;
    return n;
  }

  restarttest::Proc& proc(size_t index) { return procs_[index]; }
  friend class Actor;

 private:
  std::deque<std::unique_ptr<Actor>> actors_;
};

inline pid_t Actor::pid() const { return owner_->proc(index_).Pid; }
inline std::string Actor::output() const { return owner_->proc(index_).output(); }

inline Reply Actor::ask(const std::string& command, std::chrono::milliseconds limit) {
  return await(send(command), limit);
}

inline std::string Actor::send(const std::string& command) {
  const std::string id = std::to_string(next_++);
  const std::string line = id + " " + command + "\n";
  if (in_ < 0 || write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return "";
  }
  return id;
}

inline Reply Actor::await(const std::string& id, std::chrono::milliseconds limit) {
  if (id.empty()) return Reply("");
  restarttest::Proc& p = owner_->proc(index_);
  const std::string mark = "\n=" + id + " ";
  for (auto until = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < until;) {
    const std::string out = "\n" + p.output();
    const size_t at = out.find(mark);
    if (at != std::string::npos) {
      const size_t eol = out.find('\n', at + 1);
      if (eol != std::string::npos) return Reply(out.substr(at + 1, eol - at - 1));
    }
    p.reap(false);
    if (p.Ended) break;
    std::this_thread::sleep_for(2ms);
  }
  return Reply("");
}

inline void Actor::kill() {
  restarttest::Proc& p = owner_->proc(index_);
  if (!p.Ended && p.Pid > 0) ::kill(p.Pid, SIGKILL);
  p.reap(true);
}

}  // namespace kerneltest
