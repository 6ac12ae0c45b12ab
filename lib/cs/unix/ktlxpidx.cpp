// Process ids, starting and killing child programs, and reaping children.
//
// The process id that the system records as the owner of locks and
// connections is the process's own getpid(): every thread of a process
// shares it, and two live processes never do.  It is computed once per
// process and again in the child of every fork (after-fork handler), which
// also tells the thread pool and the signal monitor that the parent's
// threads are not in the child.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "xcsint.h"
#include "ktlxthrd.h"

namespace {

#if VKM_THREADED
// Guarded by xpidControlMutex; 0 until computed.
i32 xpidProcessPID = 0;
i32 xpidPProcessPID = 0;
pthread_mutex_t xpidControlMutex;
pthread_once_t xpidOnceBlock = PTHREAD_ONCE_INIT;

// The lock is held across fork so that the child never inherits it taken
// by a thread that does not exist there.
void forkPrepare() { pthread_mutex_lock(&xpidControlMutex); }
void forkParent() { pthread_mutex_unlock(&xpidControlMutex); }
void forkChild() {
  xpidProcessPID = static_cast<i32>(getpid());
  xpidPProcessPID = static_cast<i32>(getppid());
  pthread_mutex_unlock(&xpidControlMutex);
}

void onceRoutine() {
  int rc = pthread_mutex_init(&xpidControlMutex, nullptr);
  if (rc != 0) {
    xcsPDCR(fn23::xcsGetPid, 6, static_cast<u32>(rc), xcsMakeInserts(), nullptr, 0);
    return;
  }
  rc = pthread_atfork(forkPrepare, forkParent, forkChild);
  if (rc != 0) xcsPDCR(fn23::xcsGetPid, 5, static_cast<u32>(rc), xcsMakeInserts(), nullptr, 0);
}

// Reads (and on first use computes) one of the two ids.  Never fails
// towards the caller: after a recorded failure it gives 0.
i32 queryId(bool parent) {
  if (pthread_once(&xpidOnceBlock, onceRoutine) != 0) return 0;
  int rc = pthread_mutex_lock(&xpidControlMutex);
  if (rc != 0) {
    xcsPDCR(fn23::xcsGetPid, parent ? 3 : 1, static_cast<u32>(rc), xcsMakeInserts(), nullptr, 0);
    return 0;
  }
  if (xpidProcessPID == 0) {
    xpidProcessPID = static_cast<i32>(getpid());
    xpidPProcessPID = static_cast<i32>(getppid());
  }
  i32 value = parent ? xpidPProcessPID : xpidProcessPID;
  rc = pthread_mutex_unlock(&xpidControlMutex);
  if (rc != 0) {
    xcsPDCR(fn23::xcsGetPid, parent ? 4 : 2, static_cast<u32>(rc), xcsMakeInserts(), nullptr, 0);
  }
  return value;
}
#endif

// Execute access for the caller's effective ids.
bool mayExecute(const char* path) { return faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0; }

void recordExecFailure(int execRc, int err) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "execve RC", &execRc, sizeof execRc);
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "errno", &err, sizeof err);
  // The record writer consumes the chain.
  xcsPDCR(fn23::xcsExecProgram, 5, xecSTOP, xcsMakeInserts(static_cast<u32>(err)), chain, 0);
}

}  // namespace

XCS_API i32 xcsGetPid(void) {
  XTR_FUNCTION(fn23::xcsGetPid);
#if VKM_THREADED
  return queryId(false);
#else
  return static_cast<i32>(getpid());
#endif
}

XCS_API i32 xcsGetPPid(void) {
  XTR_FUNCTION(fn23::xcsGetPPid);
#if VKM_THREADED
  return queryId(true);
#else
  return static_cast<i32>(getppid());
#endif
}

XCS_API xcsRC xcsExecProgram(const char* program, u16 priorityClass, const char* arguments,
                             char* const* environment, u16 execFlag, u32,
                             i32* processId) {
  XTR_FUNCTION(fn23::xcsExecProgram);
  int increment = 0;
  if (priorityClass == xprPRIORITY_NORMAL || priorityClass == xprPRIORITY_NORMAL_ALT) {
    increment = 0;
  } else if (priorityClass == xprPRIORITY_LOWER) {
    increment = 1;
  } else {
    XTR_RETURN(xecP_E_INVALID_ATTR);
  }
  if (execFlag != xprEXEC_DETACHED && execFlag != xprEXEC_ATTACHED) {
    XTR_RETURN(xecP_E_INVALID_EXECFLAG);
  }

  struct stat st;
  if (stat(program, &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) XTR_RETURN(xecP_E_PGM_NOT_FOUND);
    if (err == EACCES) XTR_RETURN(xecP_E_ACCESS_DENIED);
    xcsRecordSystemError(fn23::xcsExecProgram, 4, err, "stat");
    XTR_RETURN(xecF_E_UNEXPECTED_SYSTEM_RC);
  }
  if (!S_ISREG(st.st_mode) || !mayExecute(program)) XTR_RETURN(xecP_E_ACCESS_DENIED);

  char* argv[xprMAX_ARGUMENTS + 1];
  u32 argc = 0;
  for (const char* p = arguments; p != nullptr && *p != '\0'; p += strlen(p) + 1) {
    if (argc == xprMAX_ARGUMENTS) XTR_RETURN(xecS_E_NONE);
    argv[argc++] = const_cast<char*>(p);
  }
  argv[argc] = nullptr;

  if (execFlag == xprEXEC_DETACHED) {
    xcsRC rc = xcsRegisterAsySigHandler(SIGCHLD, xprChildTermHandler);
    if (rc != 0 && rc != xecL_W_ALREADY_DONE) {
      xcsPDCR(fn23::xcsExecProgram, 15, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      XTR_RETURN(xecF_E_UNEXPECTED_SYSTEM_RC);
    }
  }

  // The child reports a failed exec through this pipe; a successful exec
  // closes its end (close-on-exec), which the parent reads as end of file.
  // Both ends lie above the standard descriptors, which the child replaces.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    xcsRecordSystemError(fn23::xcsExecProgram, 9, errno, "pipe2");
    XTR_RETURN(xecF_E_UNEXPECTED_SYSTEM_RC);
  }
  for (int& fd : report) {
    if (fd > 2) continue;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    fd = high;
  }
  if (report[0] < 0 || report[1] < 0) {
    int err = errno;
    for (int fd : report) {
      if (fd >= 0) close(fd);
    }
    xcsRecordSystemError(fn23::xcsExecProgram, 9, err, "fcntl");
    XTR_RETURN(xecF_E_UNEXPECTED_SYSTEM_RC);
  }
  // Worked out before the fork: the child may only make system calls.
  errno = 0;
  const int priority = getpriority(PRIO_PROCESS, 0) + increment;
  sigset_t none;
  sigemptyset(&none);

  pid_t pid = fork();
  if (pid == 0) {
    // Child.  Another thread of the parent may have held any lock at the
    // fork, and its copy here is never released: only async-signal-safe
    // calls until the exec, and nothing of the library.
    if (execFlag == xprEXEC_DETACHED) setsid();
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      if (fd > 2) close(fd);
    }
    if (increment != 0) setpriority(PRIO_PROCESS, 0, priority);
    // The calling thread has the asynchronous signals blocked for the
    // monitor of this process; the new program must start with them
    // deliverable, or SIGTERM and SIGINT could never end it.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (environment != nullptr) {
      execve(program, argv, environment);
    } else {
      execv(program, argv);
    }
    int err = errno;
    ssize_t written;
    do {
      written = write(report[1], &err, sizeof err);
    } while (written < 0 && errno == EINTR);
    _exit(err);
  }
  close(report[1]);
  if (pid < 0) {
    int err = errno;
    close(report[0]);
    if (err == EAGAIN) {
      xcsPDCR(fn23::xcsExecProgram, 8, xecP_E_PROC_LIMIT, xcsMakeInserts(static_cast<u32>(err)), nullptr,
              0);
      XTR_RETURN(xecP_E_PROC_LIMIT);
    }
    if (err == ENOMEM) {
      xcsPDCR(fn23::xcsExecProgram, 7, xecP_E_NO_RESOURCE, xcsMakeInserts(static_cast<u32>(err)), nullptr,
              0);
      XTR_RETURN(xecP_E_NO_RESOURCE);
    }
    xcsRecordSystemError(fn23::xcsExecProgram, 6, err, "fork");
    XTR_RETURN(xecF_E_UNEXPECTED_SYSTEM_RC);
  }

  // Parent: end of file means the program runs; an error number means the
  // exec failed, and the child has ended with it as its exit status.
  int childErr = 0;
  ssize_t got;
  do {
    got = read(report[0], &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childErr)) recordExecFailure(-1, childErr);
  *processId = static_cast<i32>(pid);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsKillProgram(i32* processId) {
  XTR_FUNCTION(fn23::xcsKillProgram);
  // 0 and negative ids would signal process groups, 1 is init: none of them
  // is a child program this call may end.
  if (processId == nullptr || *processId <= 1 || *processId == static_cast<i32>(getpid()) ||
      *processId == xcsGetPid()) {
    XTR_RETURN(xecP_E_INVALID_PID);
  }
  if (kill(static_cast<pid_t>(*processId), SIGKILL) != 0) {
    int err = errno;
    if (err == ESRCH) XTR_RETURN(xecP_E_INVALID_PID);
    xcsRecordSystemError(fn23::xcsKillProgram, 7, err, "kill");
    XTR_RETURN(xecF_E_UNEXPECTED_SYSTEM_RC);
  }
  XTR_RETURN(0);
}

XCS_API void xprChildTermHandler(int signal) {
  XTR_FUNCTION(fn23::xprChildTermHandler);
  if (signal != SIGCHLD) return;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

XCS_API xcsRC xcsTidyZombieChildren(void) {
  XTR_FUNCTION(fn23::xcsTidyZombieChildren);
  int status = 0;
  pid_t pid;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    if (WIFEXITED(status)) {
      xtrTextf("Process pid(%d) has terminated normally: rc(%d)", static_cast<int>(pid),
                WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      xtrTextf("Process pid(%d) has terminated due to signal : signal(%d)",
                static_cast<int>(pid), WTERMSIG(status));
    } else {
      xtrTextf("Process pid(%d) has terminated abnormally : rc(%d)", static_cast<int>(pid),
                status & 0xFF);
    }
  }
  XTR_RETURN(0);
}
