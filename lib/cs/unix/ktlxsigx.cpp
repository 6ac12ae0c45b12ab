// Synchronous signals, recovery points and the signal masks around critical
// stretches.
//
// One handler, xehExceptionHandler, takes SIGSEGV, SIGBUS, SIGFPE and SIGILL
// in every thread.  By the faulting thread's state word it jumps back to a
// pointer probe (xcsCheckPointer), to the innermost recovery point, or hands
// the signal to whatever action was in force before the library took over;
// a fault nobody recovers from ends the process with _exit, never exit: the
// heap or stdio may be what was damaged, and atexit handlers would run on it.
// The start of the asynchronous handling (signal monitor) is called from here
// but lives in ktlxasyx.cpp.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xcsint.h"

// Calls of units that may not be linked into this build yet: the SIGALRM
// routine of timed semaphore requests with its "installed" flag, and the
// default asynchronous handlers of the signal monitor.  Weak references keep
// this unit independent of them; each use checks that the symbol is there.
XCS_API void xllSignal(int signal) __attribute__((weak));
XCS_DATA i32 bAHandled __attribute__((weak));
XCS_API void xehTrapAsyncSignals(void) __attribute__((weak));

u32 xehHandleSync = 1;
u32 xihVKContext = 0;

namespace {

// Function numbers (component 23) for trace and records.

constexpr int kFaultSlots[] = {xehSLOT_SEGV, xehSLOT_FPE, xehSLOT_BUS, xehSLOT_ILL};

xehSignalState& sig() { return xihProcess.Signals; }

bool traceOn() {
  XIHT* t = xihThreadBlock();
  return t != nullptr && t->TraceFlag;
}

// The new mask of the calling thread, as trace data under the caller's own
// function number.
void traceMask(u16 function, const char* label) {
  if (!traceOn()) return;
  sigset_t now;
  sigprocmask(SIG_BLOCK, nullptr, &now);
  xtr_text(label);
  xtr_data(fn23::component, function, &now, static_cast<u16>(sizeof now));
}

int slotOf(int signal) {
  switch (signal) {
    case SIGSEGV: return xehSLOT_SEGV;
    case SIGFPE: return xehSLOT_FPE;
    case SIGALRM: return xehSLOT_ALRM;
    case SIGBUS: return xehSLOT_BUS;
    case SIGILL: return xehSLOT_ILL;
    default: return -1;
  }
}

bool isProcessOfApplication() { return sig().NoSignalTakeover != 0; }

void fillLibraryActions() {
  for (int s : kFaultSlots) {
    struct sigaction& a = sig().LibraryActions[s];
    memset(&a, 0, sizeof a);
    a.sa_sigaction = xehExceptionHandler;
    sigemptyset(&a.sa_mask);
    a.sa_flags = SA_SIGINFO;
  }
#if !VKM_THREADED
  // Timed waits without threads are ended by SIGALRM; the routine belongs
  // to the semaphore requests.
  if (xllSignal != nullptr) {
    struct sigaction& a = sig().LibraryActions[xehSLOT_ALRM];
    memset(&a, 0, sizeof a);
    a.sa_handler = xllSignal;
    sigfillset(&a.sa_mask);
    a.sa_flags = SA_SIGINFO;
  }
#endif
}

// Upper-cased copy of at most 20 characters in a zeroed 21-byte buffer:
// a longer value can therefore never match one of the names exactly.
u8 actionFromEnvironment(const char* value) {
  char buffer[21] = {};
  for (size_t i = 0; i < 20 && value[i] != '\0'; ++i) {
    buffer[i] = static_cast<char>(toupper(static_cast<unsigned char>(value[i])));
  }
  if (strlen(value) > 20) return 0;
  static const struct {
    const char* name;
    u8 flag;
  } names[] = {{"ABORT", xehACT_ABORT},
               {"ABORT_ALL", xehACT_ABORT_ALL},
               {"HANG", xehACT_HANG},
               {"HANG_ALL", xehACT_HANG_ALL}};
  for (const auto& n : names) {
    if (strcmp(buffer, n.name) == 0) return n.flag;
  }
  return 0;
}

// Ends the process after a fault nobody took: abort when asked for a core,
// else _exit with the signal number.
[[noreturn]] void stopProcess(int signal, bool ours) {
  xtrTextf("Sync. terminating signal unhandled. Stop the process");
  const u8 f = sig().ActionFlags;
  if ((ours && (f & xehACT_ABORT)) || (f & xehACT_ABORT_ALL)) abort();
  _exit(signal);
}

// The last fault that was handed to an earlier action that then returned.
// When the same thread faults again at the same place, that action did not
// repair anything and returning again would only repeat the fault (and its
// record) for ever.
struct PassedFault {
  XIHT* thread;
  int signal;
  void* address;
  uintptr_t pc;
};
PassedFault lastPassed{};

uintptr_t faultPc(void* context) {
#if defined(__x86_64__)
  if (context != nullptr) {
    return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
  }
#else
  (void)context;
#endif
  return 0;
}

// A line with the process id to standard output with one write(2): stdio
// takes the stream's lock, which the fault may have interrupted.
void say(const char* format) {
  char line[160];
  const int n = snprintf(line, sizeof line, format, static_cast<int>(xcsGetPid()));
  if (n <= 0) return;
  const size_t length = std::min(static_cast<size_t>(n), sizeof line - 1);
  [[maybe_unused]] ssize_t written = write(STDOUT_FILENO, line, length);
}

void xehInterpretSavedSigaction(int signal, siginfo_t* info, void* context, bool ours) {
  XTR_FUNCTION(fn23::xehInterpretSavedSigaction);
  const u8 f = sig().ActionFlags;
  if ((ours && (f & xehACT_HANG)) || (f & xehACT_HANG_ALL)) {
    for (;;) {
      say("Exception handler sleeping in debug loop for pid %d\n");
      xtrTextf("Exception handler sleeping in debug loop for pid %d", xcsGetPid());
      xcsSleep(30);
    }
  }
  if (CSCtrl == nullptr) stopProcess(signal, ours);
  const int slot = slotOf(signal);
  if (slot < 0) stopProcess(signal, ours);
  const struct sigaction& saved = sig().SavedActions[slot];
  const bool info_form = (saved.sa_flags & SA_SIGINFO) != 0;
  if (!info_form && saved.sa_handler == SIG_IGN) {
    // A fault raised by the instruction itself cannot be ignored: the
    // instruction would run again.  The kernel ends such a process too.
    if (info != nullptr && info->si_code > 0) stopProcess(signal, ours);
    return;
  }
  if (!info_form && saved.sa_handler == SIG_DFL) stopProcess(signal, ours);
  if (info_form && saved.sa_sigaction == xehExceptionHandler) {
    xtrTextf("xehInterpretSavedSigaction detected sync handler recursion");
    xcsPDCR(fn23::xehInterpretSavedSigaction, 1, xecF_E_UNEXPECTED_SYSTEM_RC,
            xcsMakeInserts(static_cast<u32>(signal), 0, "signal"), nullptr, 0);
    stopProcess(signal, ours);
  }
  PassedFault now{xihThreadBlock(), signal, info != nullptr ? info->si_addr : nullptr,
                  faultPc(context)};
  if (info != nullptr && info->si_code > 0 && now.thread == lastPassed.thread &&
      now.signal == lastPassed.signal && now.address == lastPassed.address &&
      now.pc == lastPassed.pc) {
    stopProcess(signal, ours);
  }
  lastPassed = now;
  if (info_form) {
    saved.sa_sigaction(signal, info, context);
  } else {
    saved.sa_handler(signal);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The fault handler.
// ---------------------------------------------------------------------------

namespace {
// The handler runs with its signal blocked, and the jump back to a
// recovery or probe point keeps the mask as it is (the points are set
// without saving the mask, which would cost a system call each): unblock
// the signal first, or a second fault in the same thread would end the
// process instead of coming back.
void unblockForTheJump(int signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
#if VKM_THREADED
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
#else
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
#endif
}
}  // namespace

XCS_API void xehExceptionHandler(int signal, siginfo_t* info, void* context) {
  XTR_FUNCTION(fn23::xehExceptionHandler);
  XIHT* t = xihThreadBlock();
  if (t == nullptr) {
    if (xihVKContext == 1) {
      say("Halvoren Fatal Exception occurred in process %d, attempting to generate a core "
          "file.\n");
      abort();
    }
    xehInterpretSavedSigaction(signal, info, context, false);
    return;
  }
  xihSetThreadFlags(t, xihTF_IN_SYNC_HANDLER);
  t->LastSignal = signal;
#if VKM_THREADED
  // A pointer probe is always ours, whoever's thread it runs on: only the
  // library sets that state, and the probe must come back to its caller.
  if (t->State != xihTS_PROBING && !t->LibraryThread && xihVKContext == 0 &&
      t->VerbNesting < 1) {
    xtrTextf("Sync. terminating signal NOT for one of our threads");
    xehInterpretSavedSigaction(signal, info, context, false);
    xihClearThreadFlags(t, xihTF_IN_SYNC_HANDLER);
    return;
  }
  xtrTextf("Signal IS for one of our threads");
#else
  xtrTextf("Signal caught during VKI call, signal=%d", signal);
#endif

  // The fault may have interrupted malloc: the chain lives on this stack.
  auto record = [&](u32 probe) {
    DumpChain chain{};
    auto add = [&chain](const char* name, const void* area, size_t n) {
      if (chain.Count < xcsDUMP_MAX_AREAS) {
        const u16 length = static_cast<u16>(n > 0xFFFF ? 0xFFFF : n);
        chain.Areas[chain.Count++] = DumpTriplet{name, area, length};
      }
    };
    if (info != nullptr) {
      add("Code (siginfo_t) structure", info, sizeof *info);
      add("si_code from siginfo", &info->si_code, sizeof info->si_code);
    }
#if VKM_THREADED
    if (context != nullptr) add("SCP (ucontext_t) structure", context, sizeof(ucontext_t));
    add("Process Control Block", &xihProcess, sizeof xihProcess);
#endif
    add("Thread Control Block", t, sizeof *t);
    xcsPDCRFromHandler(fn23::component, fn23::xehExceptionHandler, probe, xecSTOP,
                       xcsMakeInserts(static_cast<u32>(signal)), &chain);
  };

  switch (t->State) {
    case xihTS_PROBING: {
      // The record checks its dump areas with pointer probes of its own,
      // which reuse the thread's probe jump point and state: keep the
      // interrupted probe's return point, and its state, across it.
      sigjmp_buf back;
      memcpy(back, t->ProbeJump, sizeof back);
      if (!t->ProbeQuiet) record(2);
      t->State = xihTS_PROBING;
      xihClearThreadFlags(t, xihTF_IN_SYNC_HANDLER);
      unblockForTheJump(signal);
      siglongjmp(back, -1);
    }
    case xihTS_RECOVERY:
      if (t->RecoveryIndex >= 0) {
        const i32 entry = t->RecoveryIndex--;
        record(4);
        // The record's pointer probes leave the state at 1 once the stack
        // is empty; a pop by the handler keeps it at 3.
        t->State = xihTS_RECOVERY;
        // The jump skips the scope guards of every function between the
        // recovery point and here (this handler's own included), so their
        // decrements of the stack depth never run: put back the depth the
        // caller of xcsErrorRecovery had, and the guards still alive from
        // there on pair up again.
        t->StackDepth = t->RecoveryDepth[entry];
        xihClearThreadFlags(t, xihTF_IN_SYNC_HANDLER);
        unblockForTheJump(signal);
        siglongjmp(t->RecoveryJump[entry], -1);
      }
      record(5);
      break;
    case xihTS_NORMAL:
      record(3);
      break;
    default:
      record(6);
      break;
  }
  xehInterpretSavedSigaction(signal, info, context, true);
  xihClearThreadFlags(t, xihTF_IN_SYNC_HANDLER);
}

// ---------------------------------------------------------------------------
// Installing and removing the fault actions.
// ---------------------------------------------------------------------------

XCS_API void xehSaveSyncSignals(void) {
  XTR_FUNCTION(fn23::xehSaveSyncSignals);
  if (sig().LibraryActions[xehSLOT_SEGV].sa_sigaction == nullptr) fillLibraryActions();
  static const struct {
    int signal;
    int slot;
    const char* name;
  } order[] = {{SIGFPE, xehSLOT_FPE, "FPE"},
               {SIGSEGV, xehSLOT_SEGV, "SEGV"},
               {SIGBUS, xehSLOT_BUS, "BUS"},
               {SIGILL, xehSLOT_ILL, "ILL"}};
  for (const auto& o : order) {
    sigaction(o.signal, &sig().LibraryActions[o.slot], &sig().SavedActions[o.slot]);
    xtrTextf("%s Handler installed, New=%lx, Old=%lx", o.name,
              reinterpret_cast<unsigned long>(sig().LibraryActions[o.slot].sa_sigaction),
              reinterpret_cast<unsigned long>(sig().SavedActions[o.slot].sa_sigaction));
  }
  xtrTextf("Synchronous Signal Handling Activated");
}

XCS_API void xehRestoreSyncSignals(void) {
  XTR_FUNCTION(fn23::xehRestoreSyncSignals);
  sigaction(SIGFPE, &sig().SavedActions[xehSLOT_FPE], nullptr);
  sigaction(SIGSEGV, &sig().SavedActions[xehSLOT_SEGV], nullptr);
  sigaction(SIGBUS, &sig().SavedActions[xehSLOT_BUS], nullptr);
  sigaction(SIGILL, &sig().SavedActions[xehSLOT_ILL], nullptr);
  xtrTextf("Synchronous signal handling deactivated - previous handlers restored");
}

XCS_API xcsRC xehInitialize(int proactive) {
  XTR_FUNCTION(fn23::xehInitialize);
  fillLibraryActions();
  sig().ActionFlags = 0;
  if (const char* v = secure_getenv("VKS_ACTION_ON_EXCEPTION")) {
    sig().ActionFlags |= actionFromEnvironment(v);
  }
  if (secure_getenv("KTL_SIGCHLD_SIGACTION") != nullptr) {
    sig().ActionFlags |= xehACT_SIGCHLD_SIGACTION;
  }
  XIHT* t = xihThreadBlock();
  if (t != nullptr) t->State = xihTS_NORMAL;
  const bool application = isProcessOfApplication();
#if VKM_THREADED
  if (application && secure_getenv("VKS_NO_SYNC_SIGNAL_HANDLING") != nullptr) {
    xehHandleSync = 0;
    xtrTextf("Disabling synchronous signal handling");
  }
#endif
  if (xehHandleSync == 1) {
    if (application) {
      if (t != nullptr && t->VerbNesting == 0) t->VerbNesting = 1;
    } else {
      xihVKContext = 1;
    }
    if (!sig().SyncActionsSaved) {
      xehSaveSyncSignals();
      sig().SyncActionsSaved = 1;
    }
  }
  if (!application) {
    if (++xehInitialiseAsySignalHandlingCount == 1) {
      xcsRC rc = xehInitialiseAsySignalHandling();
      if (rc != 0) {
        --xehInitialiseAsySignalHandlingCount;
        XTR_RETURN(rc);
      }
      if (proactive) {
        rc = xehStartAsySignalMonitor();
        if (rc == 0 || rc == xecL_W_ALREADY_DONE) {
          sig().MonitorStartedAtSetUp = 1;
          if (xehTrapAsyncSignals != nullptr) xehTrapAsyncSignals();
        } else {
          xtrTextf("proactive xehStartAsySignalMonitor failed");
          sig().MonitorStartedAtSetUp = 0;
        }
      }
    }
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xehTerminate(void) {
  XTR_FUNCTION(fn23::xehTerminate);
  const bool application = isProcessOfApplication();
  if (!application && xehInitialiseAsySignalHandlingCount > 0) {
    if (xehInitialiseAsySignalHandlingCount-- == 1) {
      sig().MonitorStartedAtSetUp = 0;
      xehTerminateAsySignalHandling();
    }
  }
  XIHT* t = xihThreadBlock();
  if (t != nullptr) t->State = xihTS_NO_SIGNALS;
#if VKM_THREADED
  if (xehHandleSync == 1) {
    if (sig().SyncActionsSaved) {
      xehRestoreSyncSignals();
      sig().SyncActionsSaved = 0;
    }
    if (!application) xihVKContext = 0;
  }
#else
  // Whatever the switch says now: the actions may have been installed at a
  // verb entry before it changed.  The mark goes with them, so that the next
  // verb entry installs them again instead of running unprotected.
  if (sig().SyncActionsSaved) {
    xehRestoreSyncSignals();
    xtrTextf("Deactivated Synchronous Signal Handling in xehTerminate");
    sig().SyncActionsSaved = 0;
  }
  if (xehHandleSync == 1 && !application) xihVKContext = 0;
#endif
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Recovery points.
// ---------------------------------------------------------------------------

XCS_API xcsRC xcsErrorRecovery(sigjmp_buf buffer) {
  XTR_FUNCTION(fn23::xcsErrorRecovery);
  XIHT* t = xihQueryThreadEntry();
  if (t == nullptr) XTR_RETURN(xecSTOP);
  if (t->RecoveryIndex > static_cast<i32>(xihRECOVERY_POINTS) - 2) {
    XTR_RETURN(xecE_E_RECOVERY_STACK_FULL);
  }
  t->State = xihTS_RECOVERY;
  const i32 entry = t->RecoveryIndex + 1;
  memcpy(t->RecoveryJump[entry], buffer, sizeof(sigjmp_buf));
  // The caller's depth: this function's own guard has already counted
  // itself and is gone again once the caller resumes at its sigsetjmp.
  t->RecoveryDepth[entry] = t->StackDepth - 1;
  t->RecoveryIndex = entry;
  XTR_RETURN(0);
}

XCS_API xcsRC xcsUnsetErrorRecovery(void) {
  XTR_FUNCTION(fn23::xcsUnsetErrorRecovery);
  XIHT* t = xihThreadBlock();
  if (t == nullptr || t->RecoveryIndex < 0) XTR_RETURN(xecE_E_RECOVERY_STACK_EMPTY);
  if (--t->RecoveryIndex < 0) t->State = xihTS_NORMAL;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// The bracket around every application-interface verb.
// ---------------------------------------------------------------------------

#if !VKM_THREADED
namespace {
struct itimerval savedTimer {};
}
#endif

XCS_API int* xehSaveSigActionsF(int* flag) {
  XTR_FUNCTION(fn23::xehSaveSigActionsF);
#if VKM_THREADED
  if (XIHT* t = xihThreadBlock()) t->VerbNesting++;
#else
  if (sig().ProcessVerbNesting++ == 0) {
    struct itimerval zero {};
    setitimer(ITIMER_REAL, &zero, &savedTimer);
    xtrTextf(" ITimer Saved");
    if (secure_getenv("VKS_NO_SYNC_SIGNAL_HANDLING") != nullptr) {
      xehHandleSync = 0;
      xtrTextf("Disabling synchronous signal handling");
    } else if (!sig().SyncActionsSaved) {
      xehSaveSyncSignals();
      sig().SyncActionsSaved = 1;
    }
    if (xllSignal != nullptr && &bAHandled != nullptr) {
      if (sig().LibraryActions[xehSLOT_ALRM].sa_handler == nullptr) fillLibraryActions();
      sigaction(SIGALRM, &sig().LibraryActions[xehSLOT_ALRM], &sig().SavedActions[xehSLOT_ALRM]);
      bAHandled = 1;
    }
    xtrTextf(" Signals Saved");
  } else {
    xtrTextf(" Signals not saved - already done this process");
  }
  setitimer(ITIMER_REAL, &savedTimer, nullptr);
  xtrTextf(" ITimer Restored");
#endif
  *flag = 1;
  return flag;
}

XCS_API void xehRestoreSigActionsF(void) {
  XTR_FUNCTION(fn23::xehRestoreSigActionsF);
#if VKM_THREADED
  if (XIHT* t = xihThreadBlock()) {
    if (t->VerbNesting > 0) t->VerbNesting--;
  }
#else
  if (sig().ProcessVerbNesting <= 0) {
    xtrTextf(" Signals not restored - nothing saved in this process");
  } else if (--sig().ProcessVerbNesting == 0) {
    if (xehHandleSync == 1 && sig().SyncActionsSaved) {
      xehRestoreSyncSignals();
      sig().SyncActionsSaved = 0;
    }
    if (&bAHandled != nullptr && bAHandled) {
      sigaction(SIGALRM, &sig().SavedActions[xehSLOT_ALRM], nullptr);
      bAHandled = 0;
    }
    xtrTextf(" Signals Restored (1)");
  } else {
    xtrTextf(" Signals not restored - not last this process");
  }
  setitimer(ITIMER_REAL, &savedTimer, nullptr);
  xtrTextf(" ITimer Restored");
#endif
}

// ---------------------------------------------------------------------------
// Signal masks.
// ---------------------------------------------------------------------------

XCS_API void xehBlockSignalF(u16 function, int signal, sigset_t* previous) {
  XTR_FUNCTION(fn23::xehBlockSignalF);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  sigprocmask(SIG_BLOCK, &one, previous);
  traceMask(function, " Signals Blocked with mask:");
}

XCS_API void xehBlockSignalsF(u16 function, sigset_t* previous) {
  XTR_FUNCTION(fn23::xehBlockSignalsF);
  sigset_t all;
  sigfillset(&all);
  // The fault signals stay open: a fault inside a critical stretch must
  // still reach the handler and its recovery point.
  sigdelset(&all, SIGSEGV);
  sigdelset(&all, SIGBUS);
  sigdelset(&all, SIGILL);
  sigdelset(&all, SIGFPE);
  sigprocmask(SIG_BLOCK, &all, previous);
  traceMask(function, " Signals Blocked with mask:");
}

XCS_API void xehUnblockSignalsF(u16 function, sigset_t* mask) {
  XTR_FUNCTION(fn23::xehUnblockSignalsF);
  sigprocmask(SIG_SETMASK, mask, nullptr);
  traceMask(function, " Signals Unblocked with mask:");
}

XCS_API void xehUnblockSignalF(u16 function, int signal) {
  XTR_FUNCTION(fn23::xehUnblockSignalF);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  traceMask(function, " Signals Unblocked with mask:");
}

XCS_API void ktlAbnormalTerminationCleanup(void) {
  XTR_FUNCTION(fn23::ktlAbnormalTerminationCleanup);
}
