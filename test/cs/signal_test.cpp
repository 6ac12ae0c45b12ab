// Synchronous faults, recovery points, pointer probes and signal masks.
// Everything that faults runs in a forked child; the child's exit code says
// which check failed (0: all passed).  The same source runs against the
// build without threads (test/cs_nt includes it).
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cctype>
#include <cstring>
#include <string>

#include "vkmtest.h"
#include "subpool_support.h"
#include "xcsint.h"

#if VKM_THREADED
#include <pthread.h>
#endif

namespace {

// A page nobody may touch.
char* noAccessPage() {
  // With PROT_NONE the address range stays reserved but each load or store on it raises a fault,
  // so nothing else can be mapped there later. Callers get null if the mapping fails.
  void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// A real fault (not a sent signal): a load from a page without access.
__attribute__((noinline, no_sanitize("address"))) void faultNow() {
  // The page is mapped on the first call and kept for the life of the process, so a second call in
  // the same child faults on the same page again.
  static char* page = noAccessPage();
  // The loaded value is thrown away, so without volatile the compiler could drop the load and no
  // fault would occur.
  volatile char* p = page;
  (void)*p;
}

void noCore() {
  // Both the soft and the hard limit become 0. Several children here end through SIGABRT by design
  // and would otherwise leave a core file each.
  struct rlimit r {0, 0};
  setrlimit(RLIMIT_CORE, &r);
}

// The state a child starts from: the default action for SIGSEGV (not the
// sanitizer's), no core files, and a queue-manager process on the private
// subpool.
void defaultFaultActions() {
  // This has to run before xcsInitialize: the actions found at that moment are the "previous" ones
  // that the library falls back to for an unrecovered fault and puts back on terminate.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(s, SIG_DFL);
}

// Returns 0, or 90 when set-up fails. The tests' own check codes stay away from 90, so a child
// that never got started can be told from one whose check failed. The extra attributes are or-ed
// in, as for an application process that keeps its own signal handling.
int startChild(u16 extraAttributes = 0) {
  noCore();
  defaultFaultActions();
  HSUBPOOL h{};
  return xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE | extraAttributes, nullptr,
                       nullptr, &h) == 0
             ? 0
             : 90;
}

// Records written so far by this process tree: every record of a process
// is appended to its file, so count the records' title lines.
int recordFiles() {
  std::string dir = vkmtest::dataRoot() + "/errors";
  DIR* d = opendir(dir.c_str());
  // A directory that does not exist yet counts as no records, so a caller can take its "before"
  // count at any time.
  if (d == nullptr) return 0;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (strstr(e->d_name, ".FDC") == nullptr) continue;
    const std::string text = vkmtest::readFile(dir + "/" + e->d_name);
    // One file may hold several records, so a file with two title lines adds 2 to the count.
    // Searching again from at + 1 moves past the match just counted.
    for (size_t at = text.find("First Failure Symptom Report"); at != std::string::npos;
         at = text.find("First Failure Symptom Report", at + 1)) {
      ++n;
    }
  }
  closedir(d);
  return n;
}

// Whether first-failure records reach the disk in this build yet.
bool recordsAreWritten() {
  // The check works by writing a record of its own. A caller that compares counts must therefore
  // take its baseline after this call, or the probe's record would be counted as one from the code
  // under test.
  int before = recordFiles();
  xcsPDCR(23, 999, 1, xecSTOP, xcsMakeInserts(), nullptr, 0);
  return recordFiles() > before;
}

// Runs fn in a child with standard output going to a pipe; returns the
// status and what the child printed.
[[maybe_unused]] int runCapturing(const std::function<int()>& fn, std::string& out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // Output still buffered at the fork would exist in both processes and could be written twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    // _exit leaves out the exit handlers and the stdio flush inherited from the test runner, so
    // text that fn leaves in a stdio buffer does not reach the pipe.
    _exit(fn());
  }
  // The parent must give up its copy of the write end, otherwise the read loop below never sees
  // the end of the output, even after the child has gone.
  close(fds[1]);
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit if
  // the parent waited first.
  waitpid(pid, &status, 0);
  return status;
}

sigset_t currentMask() {
  // With a null new set the call changes nothing and just reports the mask, whatever the first
  // argument says.
  sigset_t m;
  sigprocmask(SIG_BLOCK, nullptr, &m);
  return m;
}

// ---- nested recovery points -------------------------------------------

int caughtAt = 0;
// Written at level 9 and read by the test in the same child, since the parent's copy does not
// change after the fork.
xcsRC tenthResult = 0;

// Sets a point at each level 1..9; the ninth tries a tenth and then faults.
__attribute__((noinline)) int nest(int level) {
  // Each level keeps its jump buffer in its own frame, which is still live while deeper levels
  // run. In a good run the fault at level 9 lands in that level's buffer, it returns 0, and levels
  // 8 down to 1 each unset their own point on the way out.
  sigjmp_buf buf;
  sigset_t saved;
  // The second argument 0 means the jump does not restore the signal mask. A signal blocked while
  // the handler ran stays blocked after the jump, which is why the landing code calls
  // xehUnblockSignalsF with the mask saved earlier.
  if (sigsetjmp(buf, 0) == 0) {
    if (xcsErrorRecovery(buf) != 0) return 1;
    xehBlockSignalsF(1, &saved);
    if (level == 9) {
      sigjmp_buf extra;
      tenthResult = xcsErrorRecovery(extra);
      faultNow();
      return 2;  // not reached
    }
    int rc = nest(level + 1);
    xehUnblockSignalsF(1, &saved);
    if (rc != 0) return rc;
    return xcsUnsetErrorRecovery() == 0 ? 0 : 3;
  }
  // Reached by the jump alone. The fault has already taken this level's point off the stack, so
  // there is no unset here; one more would remove the point of the level above.
  caughtAt = level;
  xehUnblockSignalsF(1, &saved);
  return 0;
}

}  // namespace

TEST(Recovery, NineNestedPointsTenthRefusedFaultReturnsToNinth) {
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    XIHT* t = xihThreadBlock();
    // The index runs from 0 for the first point to 8 for the ninth. The fault brings it to 7 and
    // the eight unsets to -1, the value for an empty stack.
    if (nest(1) != 0) return 10;
    if (tenthResult != xecE_E_RECOVERY_STACK_FULL) return 11;
    if (caughtAt != 9) return 12;
    // The fault popped the ninth; the eight below were unset on the way out.
    if (t->RecoveryIndex != -1) return 13;
    if (xcsUnsetErrorRecovery() != xecE_E_RECOVERY_STACK_EMPTY) return 14;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(Recovery, TenthPointLeavesTheNineInPlace) {
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    XIHT* t = xihThreadBlock();
    // The buffers are registered without a sigsetjmp, which is good enough only because nothing
    // faults while they are in place.
    sigjmp_buf bufs[10];
    for (int i = 0; i < 9; ++i) {
      if (xcsErrorRecovery(bufs[i]) != 0) return 20 + i;
    }
    if (xcsErrorRecovery(bufs[9]) != xecE_E_RECOVERY_STACK_FULL) return 30;
    // Index 8 is the ninth point, so the refused tenth neither moved the index nor changed the
    // state.
    if (t->RecoveryIndex != 8 || t->State != xihTS_RECOVERY) return 31;
    for (int i = 0; i < 9; ++i) {
      if (xcsUnsetErrorRecovery() != 0) return 40 + i;
    }
    // The state goes back to normal with the last unset, and one more unset then reports an empty
    // stack.
    if (t->State != xihTS_NORMAL) return 50;
    return xcsUnsetErrorRecovery() == xecE_E_RECOVERY_STACK_EMPTY ? 0 : 51;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

namespace {
// A fault three traced functions deep below the recovery point.
__attribute__((noinline)) void deep(int n) {
  // deep(3) passes through n = 3, 2, 1 and 0, tracing as 903 down to 900, and faults in the last.
  // The jump leaves all these frames without a normal return, so the recovery has to bring
  // StackDepth back itself.
  VKMTEST_FUNCTION(23, 900 + n);
  if (n == 0) {
    faultNow();
  } else {
    deep(n - 1);
  }
}
}  // namespace

TEST(Recovery, FaultReturnsWithStackDepthOfThePoint) {
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    XIHT* t = xihThreadBlock();
    // Must come before the baseline on the next line, because it writes a record itself.
    const bool records = recordsAreWritten();
    const int recordsBefore = recordFiles();
    VKMTEST_FUNCTION(23, 950);  // the guard of the function holding the point
    // Taken after the guard above has counted this function, so it is the depth that must hold
    // again after the jump.
    const u32 depth = t->StackDepth;
    sigjmp_buf buf;
    sigset_t saved;
    if (sigsetjmp(buf, 0) == 0) {
      if (xcsErrorRecovery(buf) != 0) return 60;
      xehBlockSignalsF(1, &saved);
      deep(3);
      return 61;
    }
    xehUnblockSignalsF(1, &saved);
    if (t->StackDepth != depth) return 63;
    if (t->LastSignal != SIGSEGV) return 64;
    // The handler is left by a jump and not by returning, so its "in handler" flag has to be
    // cleared on that path too.
    if (xihThreadFlags(t) & xihTF_IN_SYNC_HANDLER) return 65;
    // One record for the fault, once records reach the disk.
    if (records && recordFiles() != recordsBefore + 1) return 66;
    // The guards still alive pair up again: a traced call leaves the depth.
    xcsUnsetErrorRecovery();
    // The fault already removed the only point, so the unset above finds an empty stack; it must
    // not touch the depth either.
    if (t->StackDepth != depth) return 67;
    // SIGSEGV is open again, so a second fault is still caught.
    sigjmp_buf again;
    // This second fault can only be caught if the first left the signal open and the recovery
    // stack usable. Its landing path goes straight to the depth check at the end.
    if (sigsetjmp(again, 0) == 0) {
      if (xcsErrorRecovery(again) != 0) return 68;
      faultNow();
      return 69;
    }
    return t->StackDepth == depth ? 0 : 70;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(Recovery, AfterFaultToOnlyPointStateStaysThreeAndUnsetIsEmpty) {
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    XIHT* t = xihThreadBlock();
    sigjmp_buf buf;
    sigset_t saved;
    if (sigsetjmp(buf, 0) == 0) {
      if (xcsErrorRecovery(buf) != 0) return 70;
      xehBlockSignalsF(1, &saved);
      faultNow();
      return 71;
    }
    xehUnblockSignalsF(1, &saved);
    if (t->State != xihTS_RECOVERY) return 72;
    // The fault took the point off, moving the index from 0 to -1, but left the state alone. An
    // unset that finds the stack empty does not reset the state either, as the next two checks
    // show.
    if (t->RecoveryIndex != -1) return 73;
    if (xcsUnsetErrorRecovery() != xecE_E_RECOVERY_STACK_EMPTY) return 74;
    if (t->State != xihTS_RECOVERY) return 75;
    // A later fault takes the "state 3, empty stack" path: the previous
    // action (the default) ends the process with the signal number.
    faultNow();
    return 76;
  });
  // The process exits with the signal's number as its exit code; it is not killed by the signal.
  // The abort cases further down are told apart by exactly this.
  EXPECT_TRUE(vkmtest::exitedWith(status, SIGSEGV)) << "status " << status;
}

TEST(Recovery, UnsetWithoutPointIsEmpty) {
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    return xcsUnsetErrorRecovery() == xecE_E_RECOVERY_STACK_EMPTY ? 0 : 1;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

// ---- faults nobody recovers from -----------------------------------------

namespace {
// A file is used because a variable set in the forked child would not be seen by the parent.
std::string markerPath() { return vkmtest::dataRoot() + "/atexit-ran"; }
void atexitMarker() {
  int fd = open(markerPath().c_str(), O_CREAT | O_WRONLY, 0600);
  if (fd >= 0) close(fd);
}
}  // namespace

TEST(Unhandled, FaultOutsidePointEndsWithSignalNumberWithoutExitHandlers) {
  // A marker left by an earlier run would look like an exit handler that ran.
  unlink(markerPath().c_str());
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    atexit(atexitMarker);
    faultNow();
    return 1;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, SIGSEGV)) << "status " << status;
  EXPECT_NE(access(markerPath().c_str(), F_OK), 0) << "atexit handlers ran on the fault path";
  unlink(markerPath().c_str());
}

// The two outcomes differ in kind: an aborting value ends the child by SIGABRT, while the others
// end it by an exit with the fault's number.
struct ActionCase {
  const char* value;  // VKS_ACTION_ON_EXCEPTION
  bool aborts;
};

class ActionOnException : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ActionOnException, DecidesAbortOrExit) {
  const ActionCase c = GetParam();
  int status = vkmtest::runInChild([c] {
    // Set inside the child, so the value does not carry over to the next case or to other tests.
    setenv("VKS_ACTION_ON_EXCEPTION", c.value, 1);
    if (int rc = startChild()) return rc;
    faultNow();
    return 1;
  });
  if (c.aborts) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
        << "'" << c.value << "' status " << status;
  } else {
    EXPECT_TRUE(vkmtest::exitedWith(status, SIGSEGV)) << "'" << c.value << "' status " << status;
  }
}

// The match ignores case but needs the whole value: "abort" and "Abort_All" abort, while "ABORT "
// with its trailing blank, "ABORTX" and "HANGS" fall back to the plain exit.
INSTANTIATE_TEST_SUITE_P(
    Settings, ActionOnException,
    ::testing::Values(ActionCase{"ABORT", true}, ActionCase{"abort", true},
                      ActionCase{"Abort_All", true}, ActionCase{"ABORT ", false},
                      ActionCase{"", false}, ActionCase{"ABORTX", false},
                      ActionCase{"ABORT_ALL_AND_SOME_MORE", false},
                      ActionCase{"HANGS", false}),
    [](const ::testing::TestParamInfo<ActionCase>& info) {
      // Test names may hold just letters, digits and underscores, must differ and must not be
      // empty. The index ensures that: the value "ABORT " becomes case3_ABORT_ and the empty value
      // case4_.
      std::string name = "case" + std::to_string(info.index) + "_";
      for (const char* p = info.param.value; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

// The fork is written out here because runCapturing reads until the child closes its output and
// then waits for it, and this child does neither on its own.
TEST(Unhandled, HangAllSleepsInDebugLoop) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    setenv("VKS_ACTION_ON_EXCEPTION", "hang_all", 1);
    if (startChild() != 0) _exit(90);
    faultNow();
    _exit(1);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  // One read may deliver part of the line, so reading goes on until a newline arrives. A child
  // that dies early ends the loop through end of file instead of hanging the test.
  while (out.find('\n') == std::string::npos) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  // With WNOHANG the result 0 means the child exists and has not ended; its pid would come back if
  // it had.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the child should still be sleeping";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  EXPECT_EQ(out, "Exception handler sleeping in debug loop for pid " + std::to_string(pid) + "\n");
}

namespace {
// Changed inside a signal handler and read by normal code, hence volatile sig_atomic_t.
volatile sig_atomic_t previousCalls = 0;
char* fixablePage = nullptr;
// Once the page is accessible, returning from the handler runs the faulting instruction again and
// it succeeds.
void previousRepairs(int, siginfo_t*, void*) {
  previousCalls = previousCalls + 1;
  mprotect(fixablePage, 4096, PROT_READ | PROT_WRITE);
}
void previousDoesNothing(int, siginfo_t*, void*) { previousCalls = previousCalls + 1; }
void installPrevious(void (*fn)(int, siginfo_t*, void*)) {
  // Has to be called before xcsInitialize, so that the library finds this handler as the previous
  // action. SA_SIGINFO selects the three-argument form of handler.
  struct sigaction a {};
  a.sa_sigaction = fn;
  a.sa_flags = SA_SIGINFO;
  sigemptyset(&a.sa_mask);
  sigaction(SIGSEGV, &a, nullptr);
}
}  // namespace

TEST(Unhandled, PreviousHandlerThatRepairsLetsTheProcessGoOn) {
  int status = vkmtest::runInChild([] {
    // startChild is not used here because it resets SIGSEGV to the default action and would wipe
    // out the handler this test installs.
    noCore();
    fixablePage = noAccessPage();
    installPrevious(previousRepairs);
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 90;
    // The store faults once, the previous handler opens the page, the store is repeated, and the
    // read gives 7 with previousCalls at 1. A wrong number of calls shows in the exit code as 10
    // plus the count.
    volatile char* p = fixablePage;
    *p = 7;
    if (*p != 7) return 2;
    return previousCalls == 1 ? 0 : 10 + previousCalls;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(Unhandled, PreviousHandlerThatReturnsWithoutRepairStopsTheProcess) {
  int status = vkmtest::runInChild([] {
    noCore();
    // If the library simply returned after this handler, the same load would fault again without
    // end; the expected result is an exit with the signal number.
    installPrevious(previousDoesNothing);
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 90;
    faultNow();
    return 1;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, SIGSEGV)) << "status " << status;
}

TEST(Unhandled, IgnoredActionCannotIgnoreARealFault) {
  int status = vkmtest::runInChild([] {
    noCore();
    // The library finds "ignore" as the previous action. Following it would restart the failing
    // load forever, so the fault must end the process all the same.
    signal(SIGSEGV, SIG_IGN);
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 90;
    faultNow();
    return 1;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, SIGSEGV)) << "status " << status;
}

TEST(Unhandled, ActionsSavedTwiceDoNotRecurse) {
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    // Passing an unrecovered fault on to the previous action would now lead back into the same
    // handler, so the child must still end with the signal number and not loop.
    xehSaveSyncSignals();  // the library's own handler is now the "previous" one
    faultNow();
    return 1;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, SIGSEGV)) << "status " << status;
}

TEST(Unhandled, TerminateRestoresPreviousActions) {
  int status = vkmtest::runInChild([] {
    noCore();
    defaultFaultActions();
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 90;
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_sigaction != xehExceptionHandler) return 1;
    if (xcsTerminate(h, xcsTERM_PRIVATE) != 0) return 2;
    // A null new action makes sigaction a pure query. SIGBUS is checked as well, to show that more
    // than the SIGSEGV action is put back.
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_handler != SIG_DFL) return 3;
    sigaction(SIGBUS, nullptr, &now);
    return now.sa_handler == SIG_DFL ? 0 : 4;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

#if VKM_THREADED
namespace {
// Started with plain pthread_create, so the library has not set up a thread block for it.
void* faultingThread(void*) {
  faultNow();
  return nullptr;
}
// The code 42 differs from SIGSEGV and from the check codes, so it proves that the application's
// handler had the last word.
void exit42(int, siginfo_t*, void*) { _exit(42); }
}  // namespace

TEST(Unhandled, ThreadWithoutBlockInQueueManagerProcessAborts) {
  std::string out;
  int status = runCapturing(
      [] {
        if (int rc = startChild()) return rc;
        pthread_t th;
        pthread_create(&th, nullptr, faultingThread, nullptr);
        pthread_join(th, nullptr);
        return 1;
      },
      out);
  // This thread's fault aborts although the test does not ask for that through
  // VKS_ACTION_ON_EXCEPTION; the message is expected on standard output, which is why the run is
  // captured.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
  EXPECT_NE(out.find("Halvoren Fatal Exception occurred in process "), std::string::npos) << out;
}

TEST(Application, OwnThreadOutsideVerbReachesApplicationHandler) {
  int status = vkmtest::runInChild([] {
    noCore();
    // Installed before set-up, which with xcsATTR_NO_SIGNAL_TAKEOVER must still let a fault
    // outside a verb reach it.
    installPrevious(exit42);
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE | xcsATTR_NO_SIGNAL_TAKEOVER,
                      nullptr, nullptr, &h) != 0)
      return 90;
    pthread_t th;
    pthread_create(&th, nullptr, faultingThread, nullptr);
    pthread_join(th, nullptr);
    return 1;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 42)) << "status " << status;
}

TEST(Application, FaultInsideVerbIsRecovered) {
  int status = vkmtest::runInChild([] {
    noCore();
    installPrevious(exit42);
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE | xcsATTR_NO_SIGNAL_TAKEOVER,
                      nullptr, nullptr, &h) != 0)
      return 90;
    XIHT* t = xihThreadBlock();
    // Set-up counted the connecting thread as inside a verb; leave it.
    xehRestoreSigActionsF();
    // VerbNesting goes from 1 after set-up to 0, stays at 0 on the surplus restore, and returns to
    // 1 with the save below.
    if (t->VerbNesting != 0) return 1;
    xehRestoreSigActionsF();
    if (t->VerbNesting != 0) return 2;  // never below 0
    int flag = 0;
    if (xehSaveSigActionsF(&flag) != &flag || flag != 1 || t->VerbNesting != 1) return 3;
    sigjmp_buf buf;
    if (sigsetjmp(buf, 0) == 0) {
      if (xcsErrorRecovery(buf) != 0) return 4;
      // Inside the verb the recovery point takes the fault; if the application's handler got it,
      // the child would end with 42 here, before the later steps ran.
      faultNow();
      return 5;
    }
    // The jump did not restore the mask and no earlier mask was saved, so SIGSEGV is opened by
    // number. Left blocked, the last fault could not reach the application's handler.
    xehUnblockSignalF(1, SIGSEGV);
    xehRestoreSigActionsF();
    // Outside the verb again: the application's own handler decides.
    faultNow();
    return 6;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 42)) << "status " << status;
}

TEST(Application, NoSyncSignalHandlingLeavesApplicationActions) {
  int status = vkmtest::runInChild([] {
    noCore();
    installPrevious(exit42);
    // Has to be in the environment before xcsInitialize, which is where the fault actions would be
    // installed.
    setenv("VKS_NO_SYNC_SIGNAL_HANDLING", "1", 1);
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE | xcsATTR_NO_SIGNAL_TAKEOVER,
                      nullptr, nullptr, &h) != 0)
      return 90;
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_sigaction != exit42) return 1;
    // The probe still answers instead of faulting into the application.
    char* page = noAccessPage();
    // A probe that let the fault through would end the child with 42, so getting any answer at all
    // shows that the probe deals with the fault itself even in this mode.
    if (xcsCheckPointer(page, 1, xcsACCESS_READ) != xecS_I_ACCESS_DENIED) return 2;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}
#endif

// ---- pointer probes ------------------------------------------------------

class PointerProbe : public sptest::PrivateSubpool {};

TEST_F(PointerProbe, UnmappedAndReadOnlyRanges) {
  XIHT* t = xihThreadBlock();
  ASSERT_NE(t, nullptr);
  char* none = noAccessPage();
  // Two read-only pages with nothing mapped after them: a third page is
  // mapped and given back, so that no other mapping can sit right behind.
  void* ro = mmap(nullptr, 3 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(ro, MAP_FAILED);
  ASSERT_EQ(munmap(static_cast<char*>(ro) + 8192, 4096), 0);
  char local[64] = {};
  const u32 depth = t->StackDepth;

  // The odd rows: lengths 0 and -1 are refused although the address is readable, the range
  // starting 11 bytes below the top of the address space wraps around, and the last row has its
  // first byte in the second read-only page and its second byte in the unmapped one.
  struct Case {
    const void* address;
    i32 length;
    u16 access;
    xcsRC expected;
  } cases[] = {
      {local, 64, xcsACCESS_READ, 0},
      {local, 64, xcsACCESS_WRITE, 0},
      {local, 0, xcsACCESS_READ, xecS_I_ACCESS_DENIED},
      {local, -1, xcsACCESS_READ, xecS_I_ACCESS_DENIED},
      {reinterpret_cast<void*>(~uintptr_t{0} - 10), 64, xcsACCESS_READ, xecS_I_ACCESS_DENIED},
      {none, 1, xcsACCESS_READ, xecS_I_ACCESS_DENIED},
      {none + 4095, 1, xcsACCESS_READ, xecS_I_ACCESS_DENIED},
      {ro, 8192, xcsACCESS_READ, 0},
      {ro, 8192, xcsACCESS_WRITE, xecS_I_ACCESS_DENIED},
      {ro, 16, xcsACCESS_WRITE_ALT, xecS_I_ACCESS_DENIED},
      {static_cast<char*>(ro) + 8191, 2, xcsACCESS_READ, xecS_I_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xcsCheckPointer(c.address, c.length, c.access), c.expected)
        << c.address << " len " << c.length << " access " << c.access;
    // Checked after each row, so a probe that faulted must leave the thread's state and trace
    // depth just as a successful one does.
    EXPECT_EQ(t->State, xihTS_NORMAL);
    EXPECT_EQ(t->StackDepth, depth);
  }
  // The fault signals are open again after a probe that faulted.
  sigset_t m = currentMask();
  EXPECT_FALSE(sigismember(&m, SIGSEGV));
  EXPECT_EQ(local[0], 0);  // written back unchanged
  munmap(ro, 8192);
}

TEST_F(PointerProbe, LargeRangeIsProbedEvery128K) {
  // Mapped first and last byte with a hole at +128 KB.
  const size_t len = 4 * 0x20000;
  char* base = static_cast<char*>(
      mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  EXPECT_EQ(xcsCheckPointer(base, static_cast<i32>(len), xcsACCESS_WRITE), 0u);
  // One page at offset 131072 is closed, while the first and last byte of the 524288-byte range
  // stay readable. The next probe can be refused only if it also looks inside the range.
  ASSERT_EQ(mprotect(base + 0x20000, 4096, PROT_NONE), 0);
  EXPECT_EQ(xcsCheckPointer(base, static_cast<i32>(len), xcsACCESS_READ), xecS_I_ACCESS_DENIED);
  // A range shorter than the stride only touches its ends.
  EXPECT_EQ(xcsCheckPointer(base, 0x20000, xcsACCESS_READ), 0u);
  munmap(base, len);
}

TEST_F(PointerProbe, InsideRecoveryPointStateReturnsToThree) {
  XIHT* t = xihThreadBlock();
  // Never filled by sigsetjmp, so the probe must catch its own fault and not jump to this point.
  sigjmp_buf buf;
  ASSERT_EQ(xcsErrorRecovery(buf), 0u);
  EXPECT_EQ(xcsCheckPointer(noAccessPage(), 8, xcsACCESS_READ), xecS_I_ACCESS_DENIED);
  EXPECT_EQ(t->State, xihTS_RECOVERY);
  // Index 0 means the caller's point is still registered: the probe's fault did not use it up.
  EXPECT_EQ(t->RecoveryIndex, 0);
  EXPECT_EQ(xcsUnsetErrorRecovery(), 0u);
  EXPECT_EQ(t->State, xihTS_NORMAL);
}

TEST(PointerProbeRecords, QuietProbeWritesNoRecord) {
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    // Recovered faults may write a record, as the stack depth test expects; a probe must not, so
    // the count has to stay the same.
    const int before = recordFiles();
    if (xcsCheckPointer(noAccessPage(), 16, xcsACCESS_READ) != xecS_I_ACCESS_DENIED) return 1;
    return recordFiles() == before ? 0 : 2;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

// ---- masks ---------------------------------------------------------------

TEST(SignalMask, BlockAllButFaultsAndRestore) {
  sigset_t start = currentMask();
  sigset_t previous;
  xehBlockSignalsF(7, &previous);
  sigset_t now = currentMask();
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGHUP}) {
    EXPECT_TRUE(sigismember(&now, s)) << s;
  }
  // The fault signals must stay open: a real fault raised while its signal is blocked ends the
  // process without running the handler.
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) EXPECT_FALSE(sigismember(&now, s)) << s;
  EXPECT_EQ(sigismember(&previous, SIGUSR1), sigismember(&start, SIGUSR1));
  xehUnblockSignalsF(7, &previous);
  now = currentMask();
  // Compared with the starting mask and not with "open", because the test process may have
  // inherited blocked signals. This test runs without a fork, so the mask has to be put back for
  // the tests after it.
  EXPECT_EQ(sigismember(&now, SIGUSR1), sigismember(&start, SIGUSR1));
  EXPECT_EQ(sigismember(&now, SIGTERM), sigismember(&start, SIGTERM));
}

TEST(SignalMask, BlockAndUnblockOneSignal) {
  sigset_t old;
  xehBlockSignalF(7, SIGUSR1, &old);
  sigset_t now = currentMask();
  EXPECT_TRUE(sigismember(&now, SIGUSR1));
  EXPECT_FALSE(sigismember(&now, SIGUSR2));
  EXPECT_FALSE(sigismember(&old, SIGUSR1));
  // Takes no saved mask: it opens the one signal by number, whatever its state was before the
  // block.
  xehUnblockSignalF(7, SIGUSR1);
  now = currentMask();
  EXPECT_FALSE(sigismember(&now, SIGUSR1));
}

// ---- set-up --------------------------------------------------------------

TEST(SignalSetUp, ThreadStateFollowsInitializeAndTerminate) {
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    XIHT* t = xihThreadBlock();
    if (t->State != xihTS_NORMAL) return 1;
    // Set-up leaves both counters at 1 and the terminate below must bring them back to 0; a
    // leftover would show as code 6 or 7.
    if (xihProcess.Signals.SyncActionsSaved != 1) return 2;
    if (xehInitialiseAsySignalHandlingCount != 1) return 3;
    HSUBPOOL h = xcsIC_MINI_SUBPOOL;
    if (xcsTerminate(h, xcsTERM_PRIVATE) != 0) return 4;
    if (t->State != xihTS_NO_SIGNALS) return 5;
    if (xihProcess.Signals.SyncActionsSaved != 0) return 6;
    return xehInitialiseAsySignalHandlingCount == 0 ? 0 : 7;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(SignalSetUp, ApplicationProcessDoesNotStartAsynchronousHandling) {
  int status = vkmtest::runInChild([] {
    // With this attribute the process stays in charge of its asynchronous signals, so the count
    // that is 1 in the test above must be 0 here.
    if (int rc = startChild(xcsATTR_NO_SIGNAL_TAKEOVER)) return rc;
    return xehInitialiseAsySignalHandlingCount == 0 ? 0 : 1;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

#if !VKM_THREADED
// Without threads the verb bracket is process-wide and owns the interval
// timer of the timed waits.
TEST(VerbBracketNoThreads, NestsProcessWideAndKeepsTheTimer) {
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    struct itimerval t {};
    // Long enough that the timer cannot run out during the test. The checks for at least 90
    // seconds leave room for a slow run, while a stopped timer would read 0.
    t.it_value.tv_sec = 100;
    setitimer(ITIMER_REAL, &t, nullptr);
    int f1 = 0, f2 = 0;
    xehSaveSigActionsF(&f1);
    xehSaveSigActionsF(&f2);
    // Each save sets its own caller's flag, and the nesting is counted for the whole process: 2
    // here, then 1, 0 and still 0 over the three restores.
    if (f1 != 1 || f2 != 1 || xihProcess.Signals.ProcessVerbNesting != 2) return 1;
    struct itimerval now {};
    getitimer(ITIMER_REAL, &now);
    if (now.it_value.tv_sec < 90) return 2;
    xehRestoreSigActionsF();
    xehRestoreSigActionsF();
    xehRestoreSigActionsF();  // nothing saved any more
    if (xihProcess.Signals.ProcessVerbNesting != 0) return 3;
    getitimer(ITIMER_REAL, &now);
    if (now.it_value.tv_sec < 90) return 4;
    struct itimerval zero {};
    // A zero value disarms the timer, so no SIGALRM is left pending for the code that runs until
    // the child exits.
    setitimer(ITIMER_REAL, &zero, nullptr);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(VerbBracketNoThreads, VerbAfterTerminateInstallsTheFaultActionsAgain) {
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    if (xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_PRIVATE) != 0) return 1;
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_handler != SIG_DFL) return 2;
    int flag = 0;
    // Terminate put the default action back, so entering a verb has to install the library's
    // handler itself, and the matching restore has to remove it again.
    xehSaveSigActionsF(&flag);
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_sigaction != xehExceptionHandler) return 3;
    xehRestoreSigActionsF();
    sigaction(SIGSEGV, nullptr, &now);
    return now.sa_handler == SIG_DFL ? 0 : 4;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}
#endif
