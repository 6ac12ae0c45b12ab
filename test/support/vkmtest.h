// Test support: a private data root per test program, removed at exit, and
// helpers for running code in a child process.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "xcs.h"

// The function-stack contract under a made-up component and index, for the
// tests of trace and records themselves; library code names its row
// (XTR_FUNCTION(fnNN::name)).
#define VKMTEST_FUNCTION(component, index) \
  ::xtr::FunctionScope xtr_scope_ { xtrFunctionId((component), (index)) }

namespace vkmtest {

// The data root of this test program (a fresh directory under $TMPDIR),
// also exported as VKM_DATA_ROOT so the library uses it.
const std::string& dataRoot();

// Removes the trace lock semaphore and trace control segment keyed on
// <root>/errors, if they exist.  Done for the program's root at exit.
void removeTraceIpc(const std::string& root);
// Removes the machine-wide subpools lock of a data root (keyed on its
// vks.ini); nothing in the library removes it.
void removeSubpoolsLock(const std::string& root);

// Removes a directory with everything in it.
void removeTree(const std::string& path);

// Runs fn in a forked child and returns its wait status.  The child ends
// with _exit(fn()).
int runInChild(const std::function<int()>& fn);

// In a forked child: replaces the process with a fresh copy of this test
// program that runs the tests the filter names (a --gtest_filter value).
// The settings of a sharded run (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) are
// dropped first: the copy would give its few tests to the other shards and
// run none.  Returns only when the exec failed.
void execSelf(const char* filter);

// Runs the tests the filter names in a fresh copy of this test program,
// with childEnv set to "1" (the child's tests skip themselves without it),
// and returns its wait status.  The child's tests show that they passed by
// exit(42); 99 means the exec failed.
int runAfresh(const char* childEnv, const char* filter);

// In a forked child of a root test: drops every id to the user "nobody"
// (and its group), so the child replays what an unprivileged local user
// can do.  False when the test does not run as root or there is no such
// user; the caller then skips.
bool becomeNobody();
// The ids becomeNobody switches to (-1 without such a user).
uid_t nobodyUid();
// The same for a member of the installation's group "vkm" that is not the
// installation's user: "nobody" with vkm as its group and its only
// supplementary group, the local user the queue manager's shared memory
// and directories are open to.  False when not root or either is missing.
// Another user of the machine (user) may be made the member instead.
bool becomeGroupMember(const char* user = "nobody");
// The group "vkm" (-1 when the machine has none).
gid_t vkmGid();
// As the installation lays out a queue manager's tree for its group: path
// and everything under it get the group "vkm" and group rights as the
// owner has them, and the directories from the data root down to path
// become passable for others (the data root is private to the test), so
// that a group member can reach it.  Root only; does nothing otherwise.
void openToGroup(const std::string& path);
// Runs fn in a forked child that became nobody (becomeNobody), or a
// member of the group (becomeGroupMember); a wait status made of its
// result: 120 when the child could not switch, 121 when it gave none.  The
// result comes back over a pipe: in a process running the library a signal
// handler may reap the child before waitpid sees it.
// A member other than nobody is the user named member.
int runAsOther(bool groupMember, const std::function<int()>& fn, const char* member = "nobody");

// A user of the machine made for one test (root only), removed again at
// its end; the name is the test process's own, so that test programs side
// by side do not meet.
struct MachineUser {
  std::string Name;
  bool Made = false;
  explicit MachineUser(const char* prefix);
  ~MachineUser();
  MachineUser(const MachineUser&) = delete;
  MachineUser& operator=(const MachineUser&) = delete;
};

// Whether this process is of the installation: root, the user "vkm", or a
// process whose effective group or one of whose groups is "vkm".  Only such
// processes take the machine-wide locks.
bool inInstallation();
// Whether this process makes the machine-wide trace lock and control area:
// root or the user "vkm" (a member of the group only uses them).
bool isInstallationUser();

// Whether the process sees no user but itself: test/ipcns.sh runs an
// ordinary user's test program in a user namespace that maps the user to
// itself and nobody else.  There every other user's file, root's own
// directories included, looks owned by the overflow id, and no object can
// be handed to another user.
bool onlyOwnUserMapped();

// Skips of the running test (from its body or its fixture's SetUp) in a
// process that cannot do what the case replays; why says what that is.
// A case that has something else to check in such a process branches on
// the predicate above instead.
//
// Unless the process runs as root: for cases that take another user's ids,
// give a file or an object to another user or to the group vkm.
#define VKMTEST_SKIP_UNLESS_ROOT(why)                            \
  do {                                                           \
    if (geteuid() != 0) GTEST_SKIP() << "needs root: " << (why); \
  } while (0)
// Unless isInstallationUser(): for cases that need the trace lock and area
// made by the process itself.
#define VKMTEST_SKIP_UNLESS_INSTALLATION_USER(why)                             \
  do {                                                                         \
    if (!::vkmtest::isInstallationUser())                                      \
      GTEST_SKIP() << "needs root or the user vkm: " << (why);                 \
  } while (0)
// Unless inInstallation(): for cases of the machine-wide locks.
#define VKMTEST_SKIP_OUTSIDE_INSTALLATION(why)                                 \
  do {                                                                         \
    if (!::vkmtest::inInstallation())                                          \
      GTEST_SKIP() << "needs a process of the installation: " << (why);        \
  } while (0)
// Where onlyOwnUserMapped(): for cases that hand an object to another user.
#define VKMTEST_SKIP_IF_ONLY_OWN_USER(why)                                           \
  do {                                                                               \
    if (::vkmtest::onlyOwnUserMapped())                                              \
      GTEST_SKIP() << "no other user is mapped into this user namespace: " << (why); \
  } while (0)

// Waits (up to limitMs) until the thread or process id is blocked in one
// of the given system calls, as /proc/<id>/syscall shows, so that a test
// wakes a waiter that really waits instead of assuming it after a sleep.
bool waitUntilBlockedIn(pid_t id, std::initializer_list<long> calls, int limitMs = 5000);

// Status helpers.
inline bool exitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Inside a runInChild function: a failed condition prints where and ends
// the child with a status made from the line (1 to 250), so the parent's
// message tells which check failed.
#define CHILD_CHECK(cond)                                                      \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond); \
      return __LINE__ % 250 + 1;                                               \
    }                                                                          \
  } while (0)

// Polls pred every 2 ms until it holds (true) or the limit passes (false).
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A name no other test of this program, nor of a program running beside
// it, uses: stem, the pid in base 36 and a counter (short enough for
// subpool and set names).
std::string uniqueName(const char* stem);

// The entries of dir that do not begin with '.', as full paths.
std::vector<std::string> filesIn(const std::string& dir);

// The program's error directory and the first-failure record n of pid in it.
std::string errorsDir();
std::string recordFile(int pid, int n);

// A one-way channel between processes with a time limit on reads.
struct Channel {
  int fd[2] = {-1, -1};
  Channel() { EXPECT_EQ(pipe(fd), 0); }
  ~Channel() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  template <class T>
  void put(const T& v) {
    ssize_t n = write(fd[1], &v, sizeof v);
    (void)n;
  }
  template <class T>
  bool get(T* v, int timeoutMs = 20000) {
    pollfd p{fd[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    return read(fd[0], v, sizeof *v) == static_cast<ssize_t>(sizeof *v);
  }
};

// A child process running fn; killed and reaped if still running when the
// object goes.
struct Child {
  pid_t pid = -1;
  explicit Child(const std::function<int()>& fn) {
    fflush(nullptr);
    pid = fork();
    if (pid == 0) _exit(fn());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int wait() {
    int status = -1;
    if (pid > 0 && waitpid(pid, &status, 0) == pid) pid = -1;
    return status;
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// The number of a field " key=value" on the first line of out that holds
// head (-999 when there is none).
inline long fieldOf(const std::string& out, const std::string& head, const std::string& key) {
  const size_t line = out.find(head);
  if (line == std::string::npos) return -999;
  const size_t end = out.find('\n', line);
  const size_t at = out.find(" " + key + "=", line);
  if (at == std::string::npos || at > end) return -999;
  return std::stol(out.substr(at + key.size() + 2));
}

// The lines of a text, without their newlines (a last line without one
// counts too).
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// A queue manager directory's qmstatus.ini CurrentStatus value (empty
// without one), and its error log, its three files joined.
std::string qmCurrentStatus(const std::string& qmDir);
std::string qmErrorLog(const std::string& qmDir);

// What two calls made one after the other, the first one's entry at ring
// slot start, left in the calling thread's history: each one's entry and
// exit with code 0, in order (the events of other functions, a test
// build's fault points say, may come between), or, when the ring wrapped,
// the second one's exit as the newest event.
inline void expectTwoCallsInHistory(const XIHT* t, u32 start, u32 first, u32 second) {
  EXPECT_EQ(t->History[start], first);
  if (t->HistoryIndex > start) {
    std::vector<u32> seen;
    for (u32 i = start; i < t->HistoryIndex; ++i) {
      const u32 w = t->History[i] & 0xFFFF;
      if (w == (first & 0xFFFF) || w == (second & 0xFFFF)) seen.push_back(t->History[i]);
    }
    EXPECT_EQ(seen, (std::vector<u32>{first, xtrExitWord(first, 0), second,
                                      xtrExitWord(second, 0)}));
  } else {
    ASSERT_LT(t->HistoryIndex, 20u);
    EXPECT_EQ(t->History[(t->HistoryIndex + xihHISTORY_SLOTS - 1) % xihHISTORY_SLOTS],
              xtrExitWord(second, 0));
  }
}

}  // namespace vkmtest
