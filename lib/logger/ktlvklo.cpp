// Logger process, signal and message-queue services (vklo.h).
//
// The log I/O and log archive programs are started and watched through
// these, and exchange their format and archive messages over System V
// message queues.  The queue calls take a `long` message type while the
// logger's messages carry a u32 word, so sends and receives convert through
// a buffer of their own; the logger's layout stays as it is everywhere else.
//
// Linux msgrcv has no time-out.  A timed receive polls without waiting,
// sleeping between polls with a step that starts at 1 ms and doubles up to
// 20 ms, against a monotonic deadline: no signal or timer is involved, so
// it cannot disturb the common services' signal handling, and a message is
// taken at most 20 ms after it arrived.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "vklo.h"

namespace {


// Signals the threads library keeps for itself: never given a handler.
bool reservedSignal(int s) { return s >= 32 && s < SIGRTMIN; }

// The strings of an argument or environment block (each NUL-terminated,
// the block ended by an empty string) as a vector for exec.
std::vector<char*> splitBlock(const char* block, const char* first) {
  // The pointers lead into the caller's block and copy nothing, so the block must stay alive until
  // exec. A block of "prog", "-d" and the closing empty string gives {"prog", "-d", nullptr}. When
  // a block is given, `first` is ignored, so an argument block has to begin with the program's own
  // name.
  std::vector<char*> v;
  if (block == nullptr) {
    if (first != nullptr) v.push_back(const_cast<char*>(first));
  } else {
    for (const char* p = block; *p != '\0'; p += strlen(p) + 1) v.push_back(const_cast<char*>(p));
  }
  // exec finds the end of the array by this null entry, so it is added even when there are no
  // strings.
  v.push_back(nullptr);
  return v;
}

// In a freshly forked child: only async-signal-safe calls from here on.
[[noreturn]] void runProgram(const char* program, std::vector<char*>& argv,
                             std::vector<char*>* envp, bool closeAll) {
  // A relative program path is resolved from / because the directory changes before exec. If the
  // change fails, errno becomes the exit code, which is all a waiting parent can see.
  if (chdir("/") != 0) _exit(errno);
  if (closeAll) {
    int failed = 0;
    // The loop gives up after 17 failed closes instead of trying all 256 numbers. With 0 to 2
    // already closed and 3 to 5 open, failures at 0-2 and 6-19 add up to 17, so it ends after 19.
    for (int fd = 0; fd < 256 && failed < 17; ++fd) {
      if (close(fd) != 0) ++failed;
    }
  }
  // With an environment block, execve needs a usable path, as it does not search PATH. Without
  // one, execvp searches PATH for a name that has no slash and passes on the inherited
  // environment.
  if (envp != nullptr) {
    execve(program, argv.data(), envp->data());
  } else {
    execvp(program, argv.data());
  }
  // Reached only when exec failed. _exit skips the exit handlers and stdio buffers that the child
  // copied from its parent.
  _exit(errno);
}

// exec itself puts caught signals back to their default, but ignored signals and the blocked mask
// pass through it, so both are cleared here. The mask comes last: a signal that was held back then
// meets the default action and not a handler of the parent.
void resetSignalsInChild() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP || reservedSignal(s)) continue;
    sigaction(s, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Sets the handler with plain sigaction, replacing whatever was there. `previous` is written only
// on success.
u32 installDirect(int signal, vkloHandler handler, vkloHandler* previous) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  // Many interrupted system calls resume by themselves with this flag. msgrcv and nanosleep are
  // not among them on Linux, so the loops in vklorque2 still have to deal with EINTR.
  sa.sa_flags = SA_RESTART;
  if (sigaction(signal, &sa, &old) != 0) return vklouerr(fn11::vklohsig, 1, errno);
  if (previous != nullptr) *previous = old.sa_handler;
  return 0;
}

// Goes through the common services' registration, which hands back no earlier handler here; that
// is why vklohsig reports null for signals taking this route.
u32 installAsync(int signal, vkloHandler handler) {
  const xcsRC rc = xcsRegisterAsySigHandler(signal, handler);
  return rc == 0 ? 0 : vklouerr(fn11::vklohsig, 2, static_cast<i32>(rc));
}

// Tells a queue identifier in text form from a queue name. "12" and "12ab" count as numbers
// because atoi gives 12, and "000" does because it is all digits; "/QUE/7" does not. An empty
// string would count too, so callers test for that first.
bool readsAsNumber(const char* name) {
  if (atoi(name) != 0) return true;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// A System V message: the kernel's type word, then the text.
struct SysvMessage {
  // One buffer holds the type word and the text behind it, as msgsnd and msgrcv expect. The sizes
  // passed to those calls count the text alone, without the type word.
  std::vector<char> bytes;
  explicit SysvMessage(u32 textSize) : bytes(sizeof(long) + textSize) {}
  void* data() { return bytes.data(); }
  long& type() { return *reinterpret_cast<long*>(bytes.data()); }
  char* text() { return bytes.data() + sizeof(long); }
};

// Unaffected by changes to the wall clock. 5 s and 250000000 ns give 5250.
long long monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// ---------------------------------------------------------------------------
// Error mapping.
// ---------------------------------------------------------------------------

VKL_INTERNAL u32 vklouerr(fn11::Row function, u32 probe, i32 systemResult) {
  // Common end for system failures that have no return code of their own: it traces the result,
  // writes a dump record and returns the same code whatever the input. Function and probe together
  // tell which call site failed.
  XTR_FUNCTION(fn11::vklouerr);
  // Saved ahead of the trace and dump calls, which may change errno themselves.
  const int lastErrno = errno;
  xtr_data(function, &systemResult, sizeof systemResult);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "osrc", &systemResult, sizeof systemResult);
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Last (unguaranteed) errno:", &lastErrno,
                  sizeof lastErrno);
  xcsPDCR(function, probe, xecF_E_UNEXPECTED_RC,
          xcsMakeInserts(static_cast<u32>(systemResult)), chain, 0);
  XTR_RETURN(hrcE_VKLO_UNEXPECTED_OS_ERROR);
}

// Maps an errno value to a logger return code without writing a dump record, unlike vklouerr.
// Values not in the list, such as EPERM, end in the default.
VKL_INTERNAL u32 vklocvterr(int error) {
  XTR_FUNCTION(fn11::vklocvterr);
  switch (error) {
    case ENOENT: XTR_RETURN(hrcE_VKLO_FNEX);
    case EIO: XTR_RETURN(hrcE_VKLO_DERR);
    case EBADF: XTR_RETURN(hrcE_VKLO_INVH);
    case ENOMEM: XTR_RETURN(hrcE_VKLO_MEM);
    case EACCES: XTR_RETURN(hrcE_VKLO_ACCD);
    case EEXIST: XTR_RETURN(hrcE_VKLO_FEXS);
    case ENOTDIR: XTR_RETURN(hrcE_VKLO_PATH);
    case EINVAL: XTR_RETURN(hrcE_VKLO_BPSE);
    case ENFILE: XTR_RETURN(hrcE_VKLO_FHSL);
    case EMFILE: XTR_RETURN(hrcE_VKLO_FHNL);
    case ENOSPC: XTR_RETURN(hrcE_VKLO_DISK);
    default: XTR_RETURN(hrcE_VKLO_UNEXPECTED_OS_ERROR);
  }
}

// Reads errno at the time of the call, so it has to follow the failed system call directly.
VKL_INTERNAL u32 vkloerr(void) { return vklocvterr(errno); }

// ---------------------------------------------------------------------------
// Processes.
// ---------------------------------------------------------------------------

VKL_INTERNAL u32 vkloexec(const char* program, const char* arguments, const char* environment,
                          u32 mode, u32, u32, i32* pid) {
  // Starts a program without waiting for it to finish. A failed exec is not reported here; it
  // shows only as the child's exit code, which a caller can fetch with vklowchd unless the start
  // was detached.
  XTR_FUNCTION(fn11::vkloexec);
  if (program == nullptr || pid == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  xtr_data(fn11::vkloexec, program, static_cast<u16>(strnlen(program, 1024)));
  // Both vectors are built before the fork, since allocating memory in the child of a threaded
  // process could hang on a heap lock held by another thread.
  std::vector<char*> argv = splitBlock(arguments, program);
  std::vector<char*> envp = splitBlock(environment, nullptr);
  const bool detached = mode == vkloEXEC_DETACHED;
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    const int e = errno;
    const int data[2] = {static_cast<int>(child), e};
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "vklt_system_error data", data, sizeof data);
    xcsPDCR(fn11::vkloexec, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(e), chain, 0);
    XTR_RETURN(hrcE_VKLO_NORES);
  }
  if (child == 0) {
    if (detached) {
      close(0);
      close(1);
      close(2);
      // A new session has no controlling terminal. The second fork then leaves the program as a
      // non-leader of that session, so opening a terminal later cannot make it the controlling
      // one.
      setsid();
      // The intermediate child ends at once, so the program is reparented
      // and never becomes the caller's zombie.
      const pid_t grandchild = fork();
      if (grandchild != 0) _exit(0);
    }
    runProgram(program, argv, environment != nullptr ? &envp : nullptr, detached);
  }
  // Waits for the short-lived intermediate child, so no zombie remains. The program's own id is
  // not known in this process, hence 0 for the caller.
  if (detached) {
    vkloChildStatus st{};
    vklowchd(child, &st);
    *pid = 0;
  } else {
    *pid = child;
  }
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vkloexecs(const char* program, const char* arguments, const char* environment,
                           i32 queueId, i32* pid) {
  // Like an undetached vkloexec, but the program starts with clean signal settings, and an exec
  // failure can be sent to a queue. A queueId of -1 turns that report off; 0 is a valid System V
  // identifier, so the test below is for >= 0.
  XTR_FUNCTION(fn11::vkloexecs);
  if (program == nullptr || pid == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  xtr_data(fn11::vkloexecs, program, static_cast<u16>(strnlen(program, 1024)));
  std::vector<char*> argv = splitBlock(arguments, program);
  std::vector<char*> envp = splitBlock(environment, nullptr);
  fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    if (errno == EAGAIN) XTR_RETURN(hrcE_VKLO_PROCESS_LIMIT);
    if (errno == ENOMEM) XTR_RETURN(hrcE_VKLO_MEMORY_LIMIT);
    XTR_RETURN(vklouerr(fn11::vkloexecs, 1, errno));
  }
  if (child == 0) {
    // The common services' handlers belong to the parent: the program
    // starts with every signal at its default and none blocked.
    resetSignalsInChild();
    if (chdir("/") != 0) _exit(errno);
    if (environment != nullptr) {
      execve(program, argv.data(), envp.data());
    } else {
      execvp(program, argv.data());
    }
    // Kept because msgsnd may overwrite errno, and the same value serves as exit code.
    const int e = errno;
    if (queueId >= 0) {
      // The type must be greater than zero for msgsnd, and the length given is that of `error`
      // alone. IPC_NOWAIT keeps the child from hanging on a full queue.
      struct {
        long type;
        int error;
      } report{1, e};
      msgsnd(queueId, &report, sizeof report.error, IPC_NOWAIT);
    }
    _exit(e);
  }
  *pid = child;
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vkloexec2(const char* program, const char* arguments, const char* environment,
                           u32 mode, u32 reserved1, u32 reserved2, i32* pid,
                           vkloChildStatus* status) {
  // In vkloEXEC_RUN mode the program is started, waited for and its end stored in `status`. Other
  // modes only start it through vkloexecs and leave `status` untouched, so it may be null there.
  XTR_FUNCTION(fn11::vkloexec2);
  (void)reserved1;
  (void)reserved2;
  if (program == nullptr || pid == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  if (mode != vkloEXEC_RUN) XTR_RETURN(vkloexecs(program, arguments, environment, -1, pid));
  if (status == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  // The child must be reaped here, not by a child-exit handler: SIGCHLD is
  // blocked and at its default until the wait is over.
  sigset_t chld;
  sigset_t savedMask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &chld, &savedMask);
  // With SIGCHLD ignored, the kernel would discard the ended child and the wait would find
  // nothing; the default action keeps its status for vklowchd.
  struct sigaction deflt {};
  struct sigaction savedAction {};
  deflt.sa_handler = SIG_DFL;
  sigemptyset(&deflt.sa_mask);
  sigaction(SIGCHLD, &deflt, &savedAction);
  u32 rc = 0;
  // Private to this call and readable only by this user. A System V queue outlives its processes,
  // so every path from here on must reach the removal at the end.
  const int queue = msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
  if (queue < 0) rc = hrcE_VKLO_NORES;
  if (rc == 0) rc = vkloexecs(program, arguments, environment, queue, pid);
  if (rc == 0) rc = vklowchd(*pid, status);
  if (rc == 0) {
    struct {
      long type;
      int error;
    } report{};
    // The child has already ended, so its report is either in the queue or was not sent, and there
    // is no need to wait. ENOMSG is the normal case. For a missing program, ENOENT (2) arrives
    // here while `status` already holds exit code 2.
    const ssize_t n = msgrcv(queue, &report, sizeof report.error, 0, IPC_NOWAIT);
    if (n >= static_cast<ssize_t>(sizeof report.error)) {
      if (report.error == ENOENT) {
        rc = hrcE_VKLO_NOTFOUND;
      } else if (report.error == EACCES) {
        rc = hrcE_VKLO_ACCD;
      } else {
        rc = vklouerr(fn11::vkloexec2, 1, report.error);
      }
    } else if (n < 0 && errno != ENOMSG) {
      rc = vklouerr(fn11::vkloexec2, 2, errno);
    }
  }
  // The action goes back before the mask, so a SIGCHLD still pending is met by the caller's own
  // action once it is unblocked.
  sigaction(SIGCHLD, &savedAction, nullptr);
  pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  // A failed removal is recorded but does not change the result, since the program has already
  // run.
  if (queue >= 0 && msgctl(queue, IPC_RMID, nullptr) != 0) vklouerr(fn11::vkloexec2, 3, errno);
  XTR_RETURN(rc);
}

// Only the last case runs exit handlers and static destructors. With -1 or -2 they are skipped,
// and so is the timing dump in ktlvklm.cpp, which is written by a destructor.
VKL_INTERNAL void vkloexit(i32 how, i32 code) {
  if (how == -1) _exit(code);
  if (how == -2) abort();
  exit(code);
}

// A parent id of 1 means the starter has gone and init has taken over, so it is reported as -1.
VKL_INTERNAL u32 vklogpid(vkloProcessIds* ids) {
  XTR_FUNCTION(fn11::vklogpid);
  if (ids == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  const pid_t parent = getppid();
  const pid_t self = getpid();
  if (parent < 0 || self < 0) XTR_RETURN(vklouerr(fn11::vklogpid, 0x30, -1));
  ids->Parent = parent == 1 ? -1 : parent;
  ids->Self = self;
  ids->Zero = 0;
  XTR_RETURN(0);
}

VKL_INTERNAL i32 vklogetmypid(void) {
  XTR_FUNCTION(fn11::vklogetmypid);
  const pid_t self = getpid();
  if (self < 0) XTR_RETURN(static_cast<i32>(vklouerr(fn11::vklogetmypid, 0x30, -1)));
  XTR_RETURN(static_cast<i32>(self));
}

// Splits signals by route: the four fault signals get their handler directly, the others through
// the common services. `previous` is cleared first, so it is null on the second route and after a
// failure.
VKL_INTERNAL u32 vklohsig(int signal, vkloHandler handler, vkloHandler* previous) {
  XTR_FUNCTION(fn11::vklohsig);
  if (signal <= 0 || signal >= NSIG || reservedSignal(signal)) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  if (previous != nullptr) *previous = nullptr;
  if (signal == SIGILL || signal == SIGBUS || signal == SIGFPE || signal == SIGSEGV) {
    XTR_RETURN(installDirect(signal, handler, previous));
  }
  XTR_RETURN(installAsync(signal, handler));
}

VKL_INTERNAL u32 vkloGroupSignals(u32 group, vkloHandler handler) {
  XTR_FUNCTION(fn11::vkloGroupSignals);
  // A failure does not stop the loop; the remaining signals are still tried. Both install
  // functions return 0 or the one code of vklouerr, so OR-ing them gives 0 or exactly that code.
  u32 rc = 0;
  switch (group) {
    case vkloSIG_TERMINATION:
      for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) rc |= installAsync(s, handler);
      for (int s : {SIGTSTP, SIGPIPE, SIGABRT}) rc |= installDirect(s, handler, nullptr);
      break;
    case vkloSIG_FAULTS:
      for (int s : {SIGILL, SIGTRAP, SIGBUS, SIGSEGV}) rc |= installDirect(s, handler, nullptr);
      break;
    case vkloSIG_ALL:
      for (int s = 1; s < 64; ++s) {
        if (s == SIGKILL || s == SIGSTOP || reservedSignal(s)) continue;
        if (s == SIGILL || s == SIGBUS || s == SIGFPE || s == SIGSEGV) {
          rc |= installDirect(s, handler, nullptr);
        } else {
          rc |= installAsync(s, handler);
        }
      }
      break;
    case vkloSIG_JOB_CONTROL:
      for (int s : {SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU}) rc |= installDirect(s, handler, nullptr);
      break;
    default:
      XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  }
  if (rc != 0) xtr_data(fn11::vkloGroupSignals, &rc, sizeof rc);
  XTR_RETURN(rc);
}

// A signal handler that runs during the sleep ends it early, and this is returned as a failure
// through vklouerr; the time left is not passed back.
VKL_INTERNAL u32 vklorest(u32 seconds) {
  XTR_FUNCTION(fn11::vklorest);
  timespec want{static_cast<time_t>(seconds), 0};
  if (nanosleep(&want, nullptr) != 0) XTR_RETURN(vklouerr(fn11::vklorest, 0x49, errno));
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklossig(int signal, i32 pid) {
  XTR_FUNCTION(fn11::vklossig);
  // 0 and negative ids name process groups (or every process): never a
  // helper of ours.
  if (pid <= 0) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  // Signal 0 delivers nothing and merely tests whether the process exists. An ended child that has
  // not been reaped still counts as existing.
  if (kill(pid, signal) != 0) {
    if (errno == ESRCH) XTR_RETURN(hrcE_VKLO_PROC_NOT_FOUND);
    XTR_RETURN(vklouerr(fn11::vklossig, 1, errno));
  }
  XTR_RETURN(0);
}

// Blocks until the child ends or, because of WUNTRACED, stops. After a stop the child is still
// there and needs another wait later.
VKL_INTERNAL u32 vklowchd(i32 pid, vkloChildStatus* status) {
  XTR_FUNCTION(fn11::vklowchd);
  if (status == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  int st = 0;
  pid_t got;
  do {
    got = waitpid(pid, &st, WUNTRACED);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // No such child to wait for, for instance because it was reaped elsewhere: this counts as
    // success with a zeroed status.
    if (errno == ECHILD) {
      *status = vkloChildStatus{0, 0};
      XTR_RETURN(0);
    }
    XTR_RETURN(vklouerr(fn11::vklowchd, 0x2d, errno));
  }
  // The low seven bits hold the signal, or 0 after a normal end; the next byte holds the exit
  // code. exit(3) gives 0x0300: vkloCHILD_ENDED, code 3. SIGKILL gives 0x0009: vkloCHILD_KILLED,
  // code 0. A stopped child has 0x7f in the low byte and becomes vkloCHILD_SIGNALLED with code -1.
  // The mask also drops the core-dump bit, 0x80.
  const int s = st & 0x7f;
  u32 kind = vkloCHILD_SIGNALLED;
  if (s == 0) {
    kind = vkloCHILD_ENDED;
  } else if (s == SIGBUS || s == SIGPWR) {
    kind = vkloCHILD_BUS_OR_POWER;
  } else if (s == SIGKILL || s == SIGCONT || s == SIGSTOP) {
    kind = vkloCHILD_KILLED;
  }
  const bool stopped = (st & 0xff) == 0x7f;
  *status = vkloChildStatus{kind, stopped ? -1 : (st >> 8) & 0xff};
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklogmt(u32* seconds) {
  XTR_FUNCTION(fn11::vklogmt);
  if (seconds == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  *seconds = static_cast<u32>(time(nullptr));
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Message queues.
// ---------------------------------------------------------------------------

VKL_INTERNAL i32 vklogkey(const char* name) {
  // Adds up to 16 characters into the four bytes of a key, carries included. "ABCD" gives
  // 0x44434241, and the E of "ABCDE" lands on the lowest byte again: 0x44434286. Different names
  // can share a key, as "EBCDA" does with "ABCDE".
  XTR_FUNCTION(fn11::vklogkey);
  if (name == nullptr) XTR_RETURN(-1);
  u32 key = 0;
  for (int i = 0; i < 16 && name[i] != '\0'; ++i) {
    // Bytes from 0x80 up count as negative on every platform, whatever the sign of plain char.
    // Programs that meet on a named queue must compute the same key, so this must not vary.
    const i32 c = static_cast<signed char>(name[i]);
    key += static_cast<u32>(c) << (8 * (i % 4));
  }
  // Key 0 is IPC_PRIVATE, for which msgget would create a new queue instead of finding one.
  XTR_RETURN(key == 0 ? -1 : static_cast<i32>(key));
}

// Builds the prefix followed by digits, up to `maximum` characters plus the NUL, so `name` needs
// maximum + 1 bytes. The digits come lowest first: "/QUE/" with n = 1234 gives "/QUE/4321".
// Nothing checks that the name is unused.
VKL_INTERNAL u32 vklogname(const char* prefix, u32 maximum, char* name) {
  XTR_FUNCTION(fn11::vklogname);
  if (name == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  static std::atomic<bool> seeded{false};
  if (!seeded.exchange(true)) srand(static_cast<unsigned>(time(nullptr)));
  // Processes that seed in the same second draw the same random number; adding the process id
  // tells them apart.
  u32 n = static_cast<u32>(rand()) + static_cast<u32>(getpid());
  u32 len = 0;
  if (prefix != nullptr) {
    while (len < maximum && prefix[len] != '\0') {
      name[len] = prefix[len];
      ++len;
    }
  }
  while (len < maximum && n != 0) {
    name[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  }
  name[len] = '\0';
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vkloique(vkloQueueHandle* handle, char* name) {
  XTR_FUNCTION(fn11::vkloique);
  if (handle == nullptr || name == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  if (name[0] != '\0') {
    // Named queues are not created here; a name that would be taken for a
    // queue identifier is replaced first, so it cannot be mistaken later.
    if (readsAsNumber(name)) vklogname("/QUE/", 16, name);
    XTR_RETURN(hrcE_VKLO_NO_INSTANCE);
  }
  // An empty name asks for a new private queue, which has no key to find it by.
  const int id = msgget(IPC_PRIVATE, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) {
    name[0] = '\0';
    if (errno == ENOSPC) XTR_RETURN(hrcE_VKLO_QUE_EXCEED);
    XTR_RETURN(vklouerr(fn11::vkloique, 3, errno));
  }
  *handle = vkloQueueHandle{0, id};
  // The identifier goes back as text, so another process that is given this name can open the
  // queue through the numeric path of vklooque.
  sprintf(name, "%d", id);
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklooque(vkloQueueHandle* handle, const char* name, u32 mode) {
  XTR_FUNCTION(fn11::vklooque);
  if (handle == nullptr || name == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  if (name[0] == '\0') XTR_RETURN(hrcE_VKLO_QUE_INVALID);
  // A number is taken as the identifier itself, without asking the kernel. A wrong one therefore
  // shows only at the first send, receive or query.
  if (readsAsNumber(name)) {
    const int id = atoi(name);
    if (id < 0) XTR_RETURN(hrcE_VKLO_QUE_INVALID);
    *handle = vkloQueueHandle{0, id};
    XTR_RETURN(0);
  }
  const i32 key = vklogkey(name);
  // Without IPC_CREAT only an existing queue is found. The mode bits ask for write access when
  // `mode` is nonzero and for read access otherwise.
  const int id = msgget(key, mode != 0 ? 0200 : 0400);
  if (id < 0) {
    switch (errno) {
      case EEXIST: XTR_RETURN(hrcE_VKLO_QUE_DUP);
      case ENOSPC: XTR_RETURN(hrcE_VKLO_QUE_EXCEED);
      case ENOENT: XTR_RETURN(hrcE_VKLO_QUE_NOT_EXIST);
      case EACCES: XTR_RETURN(hrcE_VKLO_QUE_NO_ACCESS);
      default: XTR_RETURN(vklouerr(fn11::vklooque, 2, errno));
    }
  }
  *handle = vkloQueueHandle{key, id};
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklocque(vkloQueueHandle* handle) {
  XTR_FUNCTION(fn11::vklocque);
  if (handle == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  // A queue identifier is not an open descriptor, so there is nothing to release. The queue and
  // its messages stay until vklodque.
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklodque(vkloQueueHandle* handle) {
  XTR_FUNCTION(fn11::vklodque);
  if (handle == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  // Removes the queue for every process at once, with any messages still in it; receivers waiting
  // on it wake with EIDRM.
  if (msgctl(handle->Id, IPC_RMID, nullptr) != 0) {
    if (errno == EINVAL || errno == EIDRM) XTR_RETURN(hrcE_VKLO_QUE_BAD_HANDLE);
    XTR_RETURN(vklouerr(fn11::vklodque, 1, errno));
  }
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklowque(vkloQueueHandle* handle, vkloMessage* message, u32 priority) {
  XTR_FUNCTION(fn11::vklowque);
  if (handle == nullptr || message == nullptr || priority > vkloMAX_PRIORITY) {
    XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  }
  XTR_PARMS_DETAIL("vklowque qhandle key(%d) id(%d)", handle->Key, handle->Id);
  const u32 size = message->Size;
  SysvMessage m(size);
  // Turns priority into a type that sorts the other way: vkloMAX_PRIORITY becomes 1 and priority 0
  // becomes vkloMAX_PRIORITY + 1. vklorque2 takes the lowest type first, hence the highest
  // priority. The range check above keeps the type at 1 or more, as msgsnd requires.
  m.type() = static_cast<long>(vkloMAX_PRIORITY + 1 - priority);
  memcpy(m.text(), message->Text, size);
  XTR_PARMS_DETAIL("vklowque IPC message size(%u)", size);
  // Does not wait for room: a full queue returns hrcE_VKLO_QUE_NOT_SENT, and sending again is up
  // to the caller.
  if (msgsnd(handle->Id, m.data(), size, IPC_NOWAIT) != 0) {
    switch (errno) {
      case EAGAIN: XTR_RETURN(hrcE_VKLO_QUE_NOT_SENT);
      case EIDRM: XTR_RETURN(hrcE_VKLO_QUE_NOT_EXIST);
      case EINVAL: XTR_RETURN(hrcE_VKLO_QUE_BAD_HANDLE);
      default: XTR_RETURN(vklouerr(fn11::vklowque, 4, errno));
    }
  }
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vklorque2(vkloQueueHandle* handle, vkloMessage* message, u32 flags,
                           i32 timeout) {
  XTR_FUNCTION(fn11::vklorque2);
  if (handle == nullptr || message == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  const bool noWait = (flags & vkloRQ_NO_WAIT) != 0;
  // The time-out is in seconds, with -1 for waiting without limit. Zero is accepted only together
  // with vkloRQ_NO_WAIT, where the value has no further effect.
  if (timeout < -1 || (!noWait && timeout == 0)) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  // Size works both ways: the room in Text on entry, the length received on success. Apart from a
  // time-out, which sets it to 0, failures leave it unchanged.
  const u32 capacity = message->Size;
  // Type 0 takes the oldest message. A negative type takes the lowest type up to its absolute
  // value, so the highest priority comes first and equal ones in order of arrival. Priority order
  // also applies when neither flag or both are set.
  const long type = (flags & vkloRQ_ANY_TYPE) != 0 && (flags & vkloRQ_BY_PRIORITY) == 0
                        ? 0
                        : -static_cast<long>(vkloMAX_PRIORITY + 1);
  // With MSG_NOERROR an overlong message is cut to the capacity and the rest is lost. Without it
  // the call fails with E2BIG and the message stays in the queue.
  const int truncate = (flags & vkloRQ_TRUNCATE) != 0 ? MSG_NOERROR : 0;
  SysvMessage m(capacity);
  ssize_t n = -1;
  if (noWait) {
    n = msgrcv(handle->Id, m.data(), capacity, type, truncate | IPC_NOWAIT);
  } else if (timeout == -1) {
    for (;;) {
      n = msgrcv(handle->Id, m.data(), capacity, type, truncate);
      if (n >= 0 || errno != EINTR) break;
      if (flags & vkloRQ_REPORT_SIGNAL) XTR_RETURN(hrcE_VKLO_QUE_SIGNALED);
    }
  } else {
    // Widened before the multiplication, so a large number of seconds cannot overflow an int.
    const long long deadline = monotonicMs() + static_cast<long long>(timeout) * 1000;
    long long stepMs = 1;
    for (;;) {
      // The queue is tried before the clock is checked, so there is at least one attempt, and
      // another after the last nap.
      n = msgrcv(handle->Id, m.data(), capacity, type, truncate | IPC_NOWAIT);
      if (n >= 0 || errno != ENOMSG) break;
      const long long left = deadline - monotonicMs();
      if (left <= 0) {
        message->Size = 0;
        XTR_RETURN(hrcE_VKLO_QUE_TIMEOUT);
      }
      // The nap is cut to the time left: with a step of 16 ms and 5 ms to go, it sleeps 5 ms.
      const long long nap = stepMs < left ? stepMs : left;
      timespec ts{static_cast<time_t>(nap / 1000), static_cast<long>(nap % 1000) * 1000000};
      // Unless the caller asked to hear of signals, an interrupted nap merely brings the next
      // attempt forward.
      if (nanosleep(&ts, nullptr) != 0 && errno == EINTR && (flags & vkloRQ_REPORT_SIGNAL)) {
        XTR_RETURN(hrcE_VKLO_QUE_SIGNALED);
      }
      if (stepMs < 20) stepMs *= 2;
    }
  }
  if (n < 0) {
    switch (errno) {
      case E2BIG: XTR_RETURN(hrcE_VKLO_QUE_TOO_BIG);
      // Comes only from a no-wait receive, as the timed loop handles ENOMSG itself.
      case ENOMSG: XTR_RETURN(hrcE_VKLO_QUE_NO_MSG);
      case EINVAL: XTR_RETURN(hrcE_VKLO_QUE_BAD_HANDLE);
      // The queue was removed while this receive waited on it.
      case EIDRM: XTR_RETURN(hrcE_VKLO_QUE_NOT_EXIST);
      case EINTR: XTR_RETURN(hrcE_VKLO_QUE_TIMEOUT);
      case EACCES: XTR_RETURN(hrcE_VKLO_QUE_NO_ACCESS);
      default: XTR_RETURN(vklouerr(fn11::vklorque2, 4, errno));
    }
  }
  // The kernel returns at most `capacity` bytes, so the copy fits. No NUL is added; the caller
  // must go by Size.
  memcpy(message->Text, m.text(), static_cast<size_t>(n));
  message->Size = static_cast<u32>(n);
  XTR_PARMS_DETAIL("vklorque IPC message size(%u)", message->Size);
  XTR_RETURN(0);
}

VKL_INTERNAL u32 vkloqque(vkloQueueHandle* handle, u32* count) {
  XTR_FUNCTION(fn11::vkloqque);
  if (handle == nullptr || count == nullptr) XTR_RETURN(hrcE_VKLO_INVALIDPARM);
  msqid_ds ds{};
  // The count is a snapshot: other processes may send or receive before the caller uses it.
  if (msgctl(handle->Id, IPC_STAT, &ds) != 0) {
    if (errno == EINVAL || errno == EIDRM) XTR_RETURN(hrcE_VKLO_QUE_BAD_HANDLE);
    XTR_RETURN(vklouerr(fn11::vkloqque, 1, errno));
  }
  *count = static_cast<u32>(ds.msg_qnum);
  XTR_RETURN(0);
}
