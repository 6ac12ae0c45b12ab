// Test support for the session anchor, status and pipe tests, beside
// coretest.h: the queue manager's subpool, a program's output, workers that
// report through channels, and a holder process that keeps a session anchor
// for a test while other processes look at it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "subpool_support.h"
#include "convtest.h"
#include "coretest.h"
#include "vkmtest.h"
#include "xcs.h"
#include "zcp.h"
#include "zsl.h"

namespace coretest {

// A program started as the child of a middle process, which reports the
// child's pid and then its wait status through a pipe: the common
// services' signal monitor of a test process would reap a child of its
// own.  faults arms VKM_FAULTS in the child only; with out, the child's
// stdout and stderr go to that file; with in (a descriptor), its standard
// input comes from there.  Pid is -1 when nothing started.
struct Watched {
  pid_t Middle = -1, Pid = -1;
  int StatusFd = -1;  // the wait status comes here once the child ended
};
inline Watched startWatched(std::vector<std::string> argv, const std::string& faults = "",
                            const std::string& out = "", int in = -1) {
  Watched w;
  int fds[2];
  if (pipe(fds) != 0) return w;
  fflush(nullptr);
  w.Middle = fork();
  if (w.Middle == 0) {
    close(fds[0]);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!out.empty()) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
      }
      if (in >= 0) dup2(in, 0);
      if (!faults.empty()) setenv("VKM_FAULTS", faults.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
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
  while (read(fds[0], &w.Pid, sizeof w.Pid) < 0 && errno == EINTR) {
  }
  w.StatusFd = fds[0];
  return w;
}

// Every process of a queue manager needs the coded character set table;
// messages come from the built catalogue.
inline bool installTables() {
  setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
  unsetenv("NLSPATH");
  return convtest::install();
}
inline const bool kTablesInstalled = installTables();

// Runs fn with standard error going to a file and returns what was written.
inline std::string captureStderr(const std::function<void()>& fn) {
  const std::string path = vkmtest::dataRoot() + "/stderr." + std::to_string(getpid());
  fflush(stderr);
  const int saved = dup(2);
  FILE* f = fopen(path.c_str(), "w");
  dup2(fileno(f), 2);
  fn();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  fclose(f);
  std::string text = vkmtest::readFile(path);
  unlink(path.c_str());
  return text;
}

// The ids in one of /proc/sysvipc's tables ("shm", "sem", "msg": what ipcs
// lists).
inline std::set<int> ipcIds(const char* table) {
  std::set<int> ids;
  std::ifstream in(std::string("/proc/sysvipc/") + table);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    int key = 0, id = 0;
    if (words >> key >> id) ids.insert(id);
  }
  return ids;
}

// How often text occurs in s.
inline int occurrences(const std::string& s, const std::string& text) {
  int n = 0;
  for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

// Subpool attributes of a queue manager's own subpool.
inline constexpr u16 kQMgrAttributes = 0x2202;

inline const char* root() { return vkmtest::dataRoot().c_str(); }

// Creates the queue manager's subpool.
inline xcsRC startQMgr(const std::string& dir, HSUBPOOL* h) {
  return xcsInitialize(xcsSCOPE_CREATE, kQMgrAttributes, dir.c_str(), root(), h);
}

// Connects this process to an existing session anchor and publishes it in
// labpSessionAnchor.
inline xcsRC attachAnchor(const std::string& dir, HSUBPOOL* h, HSHMEMS* set) {
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kQMgrAttributes, dir.c_str(), root(), h);
  if (rc != 0) return rc;
  HSHMEMB block{};
  HMTX mutex{};
  rc = xcsConnectSharedMem(*h, zslSESSION_SET_NAME, 3, set, &block, &mutex);
  if (rc != 0) return rc;
  void* p = nullptr;
  rc = xcsHSHMEMBtoPTRFn(&block, &p);
  labpSessionAnchor = static_cast<LSAB*>(p);
  return rc;
}

// Runs a test program and returns what it wrote on standard output once
// it has ended (its status is coretest::runProgram's business).
inline std::string runProgramOutput(const std::string& name,
                                    const std::vector<std::string>& args) {
  int fd[2];
  if (pipe(fd) != 0) return "";
  const std::string path = std::string(VKM_TEST_PROGDIR) + "/" + name;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    close(fd[0]);
    close(fd[1]);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(fd[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

// A child process whose result comes back through a channel: its exit
// status may be taken by the common services' child reaping when this
// process has started them.
class Worker {
 public:
  explicit Worker(const std::function<int()>& fn)
      : child_([this, fn] {
          const int rc = fn();
          result_.put(rc);
          return rc;
        }) {}
  // The child's result, or -1 when it ended without one.  Returns once the
  // child is gone (reaped here, or by the common services), after which
  // the Child no longer holds its pid.
  int result(int timeoutMs = 60000) {
    int rc = -1;
    if (!result_.get(&rc, timeoutMs)) return -1;
    for (int i = 0; i < 2000 && waitpid(child_.pid, nullptr, WNOHANG) == 0; ++i) usleep(5000);
    child_.pid = -1;
    return rc;
  }
  pid_t pid() const { return child_.pid; }

 private:
  vkmtest::Channel result_;
  vkmtest::Child child_;
};

// Commands of the holder process.
enum HolderCommand : int { kHolderSetStatus = 1, kHolderCheckAlone = 2, kHolderEnd = 3 };
struct HolderRequest {
  int Command;
  u32 Value;
};
struct HolderReply {
  xcsRC Rc;
  u32 Value;
};

// A child that creates the queue manager's subpool and session anchor and
// then serves requests: set the status word, report whether the anchor's
// set and the subpool are still its alone, end (destroying the anchor).
class Holder {
 public:
  Holder(const std::string& dir, u32 status)
      : child_([this, dir, status] { return run(dir, status); }) {
    HolderReply r{};
    ready_ = from_.get(&r) && r.Rc == 0;
  }
  bool ready() const { return ready_; }
  HolderReply ask(HolderCommand c, u32 value = 0) {
    to_.put(HolderRequest{c, value});
    HolderReply r{0xFFFFFFFF, 0};
    from_.get(&r);
    return r;
  }
  int end() {
    ask(kHolderEnd);
    return child_.wait();
  }
  pid_t pid() const { return child_.pid; }

 private:
  int run(const std::string& dir, u32 status) {
    HSUBPOOL h{};
    LSAB* a = nullptr;
    xcsRC rc = startQMgr(dir, &h);
    if (rc == 0) rc = zslCreateSessionAnchor(h, root(), dir.c_str(), dir.c_str(), status, &a);
    from_.put(HolderReply{rc, 0});
    if (rc != 0) return 2;
    for (;;) {
      HolderRequest q{};
      if (!to_.get(&q, 60000)) return 3;
      HolderReply r{0, 0};
      if (q.Command == kHolderSetStatus) {
        a->StatusBlock.Status = q.Value;
      } else if (q.Command == kHolderCheckAlone) {
        xcsProcessListNode* list = nullptr;
        r.Rc = xcsGetProcessListForSubpool(h, &list);
        r.Value = list == nullptr ? 0 : 1;
        while (list != nullptr) {
          xcsProcessListNode* next = list->Next;
          xcsFreeMem(fn24::component, list);
          list = next;
        }
      } else {
        r.Rc = zslDestroySessionAnchor(&a);
        if (r.Rc == 0) r.Rc = xcsTerminate(h, xcsTERM_DETACH);
        from_.put(r);
        return 0;
      }
      from_.put(r);
    }
  }

  vkmtest::Channel to_, from_;
  bool ready_ = false;
  vkmtest::Child child_;
};

// A pipe as its owner makes it (zcpCreatePipe) in a test's subpool: named,
// exclusive, with a message set that attachers connect.  The session
// anchor's tuning table must be settled first (zcpInitTuningParms, and the
// ApplHeartBeatLen the controller settles); drop() frees it with its sets.
struct OwnedPipe {
  ZCP1 Handle{};
  HSHMEMS MessageSet{};
  ZCP2* Control = nullptr;
  HSUBPOOL Subpool{};

  xcsRC make(HSUBPOOL subpool, const std::string& name) {
    Subpool = subpool;
    xcsRC rc = zcpCreatePipe(subpool, name.c_str(), NULL_HSHMEMS, 1, &Handle,
                             zcpPIPE_EXCLUSIVE | zcpPIPE_MSGSET, &MessageSet, 10);
    if (rc == 0) Control = zslBlock<ZCP2>(Handle.ControlBlock);
    return rc;
  }
  void drop() {
    if (Control == nullptr) return;
    Control = nullptr;
    zcpDeletePipe(Subpool, Handle, 1);
  }
};

}  // namespace coretest
