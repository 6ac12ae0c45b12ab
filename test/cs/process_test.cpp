// Process ids, starting child programs with xcsExecProgram, killing them
// and reaping them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vkmtest.h"
#include "subpool_support.h"
#include "xcsint.h"

namespace {

using vkmtest::waitFor;
using namespace std::chrono_literals;

// An argument block: the strings, each NUL-terminated, then an empty one.
std::string block(const std::vector<std::string>& args) {
  // For {"sleep", "5"} the result holds sleep, NUL, 5, NUL, NUL. The NULs are pushed one by one
  // because they are part of the data, and callers pass c_str(), whose pointer lasts only as long
  // as the string does.
  std::string b;
  for (const auto& a : args) {
    b += a;
    b.push_back('\0');
  }
  b.push_back('\0');
  return b;
}

std::string tempPath(const char* name) { return vkmtest::dataRoot() + "/" + name; }

int reap(i32 pid) {
  // Stays -1 when waitpid fails, for instance because the child was already reaped. Otherwise the
  // raw wait status is returned, to be taken apart with the W macros or exitedWith.
  int status = -1;
  waitpid(static_cast<pid_t>(pid), &status, 0);
  return status;
}

// Field n (1-based) of /proc/<pid>/stat, after the command name.
std::string statField(i32 pid, int n) {
  std::string s = vkmtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may itself contain blanks or a ')', so the last ')' is
  // the one that ends it.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return "";
  // Skipping ") " puts the stream at field 3, the process state, which is why the loop counts from
  // 3: n = 3 reads one word, n = 6 reads four and returns the session id.
  std::istringstream in(s.substr(close + 2));
  std::string f;
  for (int i = 3; i <= n && (in >> f); ++i) {
  }
  return f;
}

class Exec : public sptest::PrivateSubpool {};

TEST_F(Exec, RefusesBadClassesFlagsAndPrograms) {
  const std::string plain = tempPath("not-executable");
  std::ofstream(plain) << "data";
  chmod(plain.c_str(), 0644);
  struct Case {
    const char* program;
    u16 priority;
    u16 flag;
    xcsRC expected;
  } cases[] = {
      {"/bin/true", 0, 2, xecP_E_INVALID_ATTR},
      {"/bin/true", 4, 2, xecP_E_INVALID_ATTR},
      {"/bin/true", 1, 0, xecP_E_INVALID_EXECFLAG},
      {"/bin/true", 1, 3, xecP_E_INVALID_EXECFLAG},
      {"/no/such/program", 1, 2, xecP_E_PGM_NOT_FOUND},
      {"/etc/passwd/below-a-file", 1, 2, xecP_E_PGM_NOT_FOUND},
      {"/tmp", 1, 2, xecP_E_ACCESS_DENIED},
      {plain.c_str(), 1, 2, xecP_E_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    // A value no start would produce, so that any write to it by a refused call shows.
    i32 pid = -7;
    EXPECT_EQ(xcsExecProgram(c.program, c.priority, nullptr, nullptr, c.flag, 0, &pid), c.expected)
        << c.program << " class " << c.priority << " flag " << c.flag;
    EXPECT_EQ(pid, -7) << "a refused start wrote a process id";
  }
  unlink(plain.c_str());
}

TEST_F(Exec, AtMost127ArgumentStrings) {
  // The program's own name counts as one of the 127 strings. The push_back below makes it 128, and
  // that call is refused, so there is no second child to reap.
  std::vector<std::string> args(127, "x");
  args[0] = "true";
  i32 pid = 0;
  ASSERT_EQ(xcsExecProgram("/bin/true", 1, block(args).c_str(), nullptr, 2, 0, &pid), 0u);
  EXPECT_TRUE(vkmtest::exitedWith(reap(pid), 0));
  args.push_back("one too many");
  EXPECT_EQ(xcsExecProgram("/bin/true", 1, block(args).c_str(), nullptr, 2, 0, &pid), xecS_E_NONE);
}

TEST_F(Exec, ArgumentsInOrderAndTheGivenOrInheritedEnvironment) {
  const std::string out = tempPath("args.out");
  // With sh -c, the first string after the script becomes $0, so "zero" lands there and "one two"
  // in $1. printf repeats its format for each argument and ends each value with a bar, which makes
  // empty values visible.
  const std::string script = "printf '%s|' \"$0\" \"$1\" \"$2\" \"$HVTEST\" > " + out;
  const std::string args = block({"sh", "-c", script, "zero", "one two", ""});
  char env0[] = "HVTEST=given";
  char* env[] = {env0, nullptr};
  i32 pid = 0;
  ASSERT_EQ(xcsExecProgram("/bin/sh", 1, args.c_str(), env, 2, 0, &pid), 0u);
  EXPECT_TRUE(vkmtest::exitedWith(reap(pid), 0));
  // The empty string ends the block: "" was not passed.
  EXPECT_EQ(vkmtest::readFile(out), "zero|one two||given|");

  // The same block is started again with a null environment, so the value now has to come from
  // this process. It is unset afterwards so that later tests do not inherit it.
  setenv("HVTEST", "inherited", 1);
  ASSERT_EQ(xcsExecProgram("/bin/sh", 3, args.c_str(), nullptr, 2, 0, &pid), 0u);
  EXPECT_TRUE(vkmtest::exitedWith(reap(pid), 0));
  unsetenv("HVTEST");
  EXPECT_EQ(vkmtest::readFile(out), "zero|one two||inherited|");
  unlink(out.c_str());
}

TEST_F(Exec, TheChildsExitStatusReachesTheCallerAndAFailedExecEndsWithItsErrno) {
  i32 pid = 0;
  ASSERT_EQ(xcsExecProgram("/bin/sh", 1, block({"sh", "-c", "exit 7"}).c_str(), nullptr, 2, 0,
                           &pid),
            0u);
  EXPECT_TRUE(vkmtest::exitedWith(reap(pid), 7));

  // Executable bits on something that is not a program: execv fails in the
  // child, which ends with the error number.
  const std::string junk = tempPath("junk-program");
  // The literal is split because \x7fE would be read as one longer hex escape. The length is 1 +
  // 14 = 15 bytes. The temporary stream closes the file at the end of the statement; a file still
  // open for writing would fail to execute with ETXTBSY instead of ENOEXEC.
  std::ofstream(junk) << std::string("\x7f" "ELF-not-really", 15);
  chmod(junk.c_str(), 0755);
  // The start itself returns 0, since a child was created; only its exit status tells that the
  // exec failed.
  ASSERT_EQ(xcsExecProgram(junk.c_str(), 1, nullptr, nullptr, 2, 0, &pid), 0u);
  int st = reap(pid);
  EXPECT_TRUE(vkmtest::exitedWith(st, ENOEXEC)) << "status " << std::to_string(st);
  unlink(junk.c_str());
}

// The first-failure record of a failed exec is written by the caller, from
// the error number the child sends back before it ends: the child of a
// threaded process may not take the locks that writing a record needs.
std::string recordOf(pid_t pid) {
  char digits[16];
  // Fifteen digits and the NUL fill the buffer, and digits + 10 keeps the last five: 1234 gives
  // "01234", 1234567 gives "34567".
  snprintf(digits, sizeof digits, "%015d", static_cast<int>(pid));
  return vkmtest::readFile(vkmtest::dataRoot() + "/errors/KTL" + (digits + 10) + ".0.FDC");
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Exec, AFailedExecIsRecordedByTheCallerNotByTheChild) {
  const std::string junk = tempPath("junk-program-2");
  std::ofstream(junk) << std::string("\x7f" "ELF-not-really", 15);
  chmod(junk.c_str(), 0755);
  // This process may already have such entries from an earlier failed exec, so the test compares
  // with a starting count instead of expecting exactly one.
  const size_t before = count(recordOf(getpid()), "execve RC");
  i32 pid = 0;
  ASSERT_EQ(xcsExecProgram(junk.c_str(), 1, nullptr, nullptr, 2, 0, &pid), 0u);
  // Recorded by the time the call returns.
  EXPECT_EQ(count(recordOf(getpid()), "execve RC"), before + 1);
  EXPECT_TRUE(vkmtest::exitedWith(reap(pid), ENOEXEC));
  EXPECT_EQ(recordOf(pid), "");

  // A program that starts leaves no record.
  ASSERT_EQ(xcsExecProgram("/bin/true", 1, nullptr, nullptr, 2, 0, &pid), 0u);
  EXPECT_TRUE(vkmtest::exitedWith(reap(pid), 0));
  EXPECT_EQ(count(recordOf(getpid()), "execve RC"), before + 1);
  unlink(junk.c_str());
}

TEST_F(Exec, TidyZombieChildrenReapsEndedChildren) {
  i32 pid = 0;
  ASSERT_EQ(xcsExecProgram("/bin/true", 1, nullptr, nullptr, 2, 0, &pid), 0u);
  // Tidying before the child has ended would find nothing to reap, so wait for the zombie state
  // first.
  ASSERT_TRUE(waitFor([pid] { return statField(pid, 3) == "Z"; }));
  EXPECT_EQ(xcsTidyZombieChildren(), 0u);
  // A zombie still accepts signal 0. ESRCH therefore shows that the child was reaped, not merely
  // that it ended.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Exec, LowerPriorityClassAddsOneNiceStep) {
  // Field 19 is the nice value. Children inherit it, so the expectation is relative to this
  // process: with a base of 0, classes 1 and 3 show 0 and class 2 shows 1.
  const int base = std::stoi(statField(getpid(), 19));
  for (u16 cls : {u16{1}, u16{2}, u16{3}}) {
    i32 pid = 0;
    ASSERT_EQ(xcsExecProgram("/bin/sleep", cls, block({"sleep", "5"}).c_str(), nullptr, 2, 0, &pid),
              0u);
    // State S alone does not prove that the exec has happened, hence the second wait for the
    // command name.
    ASSERT_TRUE(waitFor([pid] { return statField(pid, 3) == "S"; }));
    // The nice value is set before exec; the running program shows it.
    ASSERT_TRUE(waitFor([pid] { return vkmtest::readFile("/proc/" + std::to_string(pid) + "/comm") == "sleep\n"; }));
    EXPECT_EQ(std::stoi(statField(pid, 19)), base + (cls == 2 ? 1 : 0)) << "class " << cls;
    kill(pid, SIGKILL);
    reap(pid);
  }
}

TEST_F(Exec, TheNewProgramStartsWithNoSignalBlocked) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // A blocked signal mask survives both fork and exec, so an all-zero SigBlk in the new program
  // means that the start cleared it.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  const std::string out = tempPath("mask.out");
  i32 pid = 0;
  xcsRC rc = xcsExecProgram(
      "/bin/sh", 1, block({"sh", "-c", "grep SigBlk /proc/self/status > " + out}).c_str(),
      nullptr, 2, 0, &pid);
  // The mask is restored before rc is checked, because a failing ASSERT returns at once and would
  // leave SIGTERM blocked for later tests.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_EQ(rc, 0u);
  EXPECT_TRUE(vkmtest::exitedWith(reap(pid), 0));
  EXPECT_EQ(vkmtest::readFile(out), "SigBlk:\t0000000000000000\n");
  unlink(out.c_str());
}

TEST(ExecDetached, RunsInItsOwnSessionAndTheLibraryReapsIt) {
  // Runs in a child because it initialises the library and installs signal handling for the whole
  // process. Each step returns its own number, so the exit status names the one that failed.
  int status = vkmtest::runInChild([] {
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 10;
    if (!xehInitialiseAsySignalHandlingOpen && xehInitialiseAsySignalHandling() != 0) return 11;
    i32 attached = 0, detached = 0;
    if (xcsExecProgram("/bin/sleep", 1, block({"sleep", "0.3"}).c_str(), nullptr, 2, 0,
                       &attached) != 0)
      return 12;
    if (xcsExecProgram("/bin/sleep", 1, block({"sleep", "0.3"}).c_str(), nullptr, 1, 0,
                       &detached) != 0)
      return 13;
    // Field 6 is the session id; it equals the process's own id only in a session leader. The test
    // polls because the new session may not exist yet when the call returns.
    if (!waitFor([&] { return statField(detached, 6) == std::to_string(detached); })) return 14;
    if (statField(attached, 6) == std::to_string(attached)) return 15;
    // A second detached start registers nothing new.
    i32 again = 0;
    if (xcsExecProgram("/bin/true", 1, nullptr, nullptr, 1, 0, &again) != 0) return 16;
    // Both end; the SIGCHLD handler reaps them without the caller waiting.
    if (!waitFor([&] { return kill(detached, 0) != 0 && kill(attached, 0) != 0 &&
                              kill(again, 0) != 0; }))
      return 17;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST(KillProgram, RefusesZeroOneNegativeAndItsOwnId) {
  // To kill(), 0 and negative ids mean process groups and -1 means every process it may signal, so
  // passing these on could hit the test itself.
  for (i32 pid : {0, 1, -1, -static_cast<i32>(getpid()), static_cast<i32>(getpid())}) {
    // A copy, so that the failure message shows the id that was asked for even if the call changes
    // its argument.
    i32 p = pid;
    EXPECT_EQ(xcsKillProgram(&p), xecP_E_INVALID_PID) << pid;
  }
}

TEST_F(Exec, KillProgramEndsAChildAndRefusesOneThatIsGone) {
  i32 pid = 0;
  ASSERT_EQ(xcsExecProgram("/bin/sleep", 1, block({"sleep", "30"}).c_str(), nullptr, 2, 0, &pid),
            0u);
  EXPECT_EQ(xcsKillProgram(&pid), 0u);
  // Reaping has to come before the second kill: until then the dead child is a zombie and its id
  // still exists.
  int status = reap(pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(xcsKillProgram(&pid), xecP_E_INVALID_PID);
}

TEST(ProcessIds, AreTheProcessesOwnAndANewOneAfterFork) {
  const i32 parent = xcsGetPid();
  EXPECT_EQ(parent, static_cast<i32>(getpid()));
  EXPECT_EQ(xcsGetPPid(), static_cast<i32>(getppid()));
  int status = vkmtest::runInChild([parent] {
    // Catches an id remembered from before the fork: the child would then get its parent's id
    // here.
    if (xcsGetPid() != static_cast<i32>(getpid())) return 1;
    if (xcsGetPid() == parent) return 2;
    return xcsGetPPid() == parent ? 0 : 3;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

}  // namespace
