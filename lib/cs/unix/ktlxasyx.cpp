// Asynchronous signal monitor.
//
// In a queue-manager process one monitor thread receives the asynchronous
// signals with sigwait while every other thread keeps them blocked, and
// calls the latest handler registered for each signal on its own thread,
// one at a time.  Application processes (no signal takeover) keep their own
// signals and may not register.  Without threads the handlers run inside a
// plain signal handler on the interrupted thread instead.
//
// Locks: the registration lock (a recursive in-process mutex) guards the
// registration list and the monitor's start and stop, and is held while a
// handler runs, so a handler may register and unregister.  It is taken
// before the thread registry lock, never while holding it.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "xcsint.h"
#include "ktlxthrd.h"

// Keeps a list of signal and handler pairs in the process block and calls the matching handler
// when a signal arrives. Set-up creates the lock, empties the list and opens handling. A
// registration then starts the monitor if none was started at set-up, and the monitor's sigwait
// loop passes signals to xehHandleAsySignal. The monitor's thread number doubles as its run state:
// 0 means none, kStarting means being started, and any other value names the thread that should be
// waiting. A stop clears the number and then raises SIGPWR, so the woken thread sees it is no
// longer the monitor and leaves. SIGCHLD can bypass the list and the monitor through a handler
// installed directly with sigaction.
XCS_DATA_DEF u32 xehInitialiseAsySignalHandlingCount = 0;
XCS_DATA_DEF u32 xehInitialiseAsySignalHandlingOpen = 0;
// 0 means not chosen yet; the monitor thread fills it in when it starts.
XCS_DATA_DEF int DebugSignal = 0;
// The initial value lies above the range of signal numbers, so no signal asks for a forced dump
// until the environment names one.
XCS_DATA_DEF int DebugSignalForce = 65535;

namespace {

constexpr u16 kOptSystem = 0x2000;
// Held in the monitor's thread number until xcsCreateThread has returned the real one. The
// unthreaded build has no such thread and keeps this value as its "started" mark.
constexpr u32 kStarting = 0xFFFFFFFFu;

// {handler, signal, next}; the handler value 1 means "ignore".
struct AsyNode {
  xehAsyHandler Handler;
  int Signal;
  AsyNode* Next;
};

xehSignalState& S() { return xihProcess.Signals; }

// The monitor's thread number is read by threads that do not hold the
// registration lock (a new pool thread deciding whether to block the
// signals), so it is loaded and stored atomically.
u32 monitorTid() { return __atomic_load_n(&S().xihAsySignalMonitorTid, __ATOMIC_ACQUIRE); }
void setMonitorTid(u32 tid) { __atomic_store_n(&S().xihAsySignalMonitorTid, tid, __ATOMIC_RELEASE); }
// Returns a reference to the list head itself, so callers can assign to it or, like removeFirst,
// take its address.
AsyNode*& head() { return reinterpret_cast<AsyNode*&>(xihProcess.Signals.AsyHandlers); }

void recordRC(u16 fn, u32 probe, xcsRC received) {
  xcsPDCR(fn23::component, fn, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(received), nullptr,
          kOptSystem);
}

// The handlers are the queue manager's: an application process that
// registers or unregisters one is recorded and refused.
bool applicationRefused(u16 fn, u32 probe, const char* text = nullptr) {
  if (!xehIsApplicationProcess()) return false;
  if (text != nullptr) xtr_text(text);
  recordRC(fn, probe, xecI_E_INVALID_ACTION);
  return true;
}

void freeRegistrations() {
  // The list is detached before the first node is freed, so the head never points at freed memory.
  // In a threaded build the caller holds the registration lock.
  AsyNode* n = head();
  head() = nullptr;
  while (n != nullptr) {
    AsyNode* next = n->Next;
    xcsFreeMem(fn23::component, n);
    n = next;
  }
}

// Nodes come from private memory under component 23.
AsyNode* newNode(u16 fn, xehAsyHandler handler, int signal) {
  void* p = nullptr;
  // A failing return code and a null pointer both end as a null result, so callers need only that
  // one test.
  if (xcsGetMem(fn23::component, fn, sizeof(AsyNode), 0, &p) != 0 || p == nullptr) return nullptr;
  auto* n = static_cast<AsyNode*>(p);
  n->Handler = handler;
  n->Signal = signal;
  n->Next = nullptr;
  return n;
}

// Registration lock held (or no threads).
AsyNode* latestFor(int signal) {
  // New nodes go to the front, so the first match is the latest. After registering A and then B
  // for SIGTERM the list is B, A and the walk returns B.
  for (AsyNode* n = head(); n != nullptr; n = n->Next) {
    if (n->Handler != nullptr && n->Signal == signal) return n;
  }
  return nullptr;
}

// Registration lock held (or no threads): removes the first node with this
// handler and signal.
void removeFirst(int signal, xehAsyHandler handler) {
  // Walking the links instead of the nodes lets the head be removed like any other node. With B, A
  // registered for one signal, removing B makes A the latest again. If nothing matches, the list
  // stays as it is.
  for (AsyNode** link = &head(); *link != nullptr; link = &(*link)->Next) {
    AsyNode* n = *link;
    if (n->Signal == signal && n->Handler == handler) {
      *link = n->Next;
      xcsFreeMem(fn23::component, n);
      return;
    }
  }
}

#if VKM_THREADED
// Handling can be initialised again after it was terminated, but the lock must be created only
// once per process.
pthread_once_t monitorOnce = PTHREAD_ONCE_INIT;
pthread_once_t replacedOnce = PTHREAD_ONCE_INIT;
bool handlingInitialised = false;

// Holder bookkeeping of the registration lock.  Read without the lock: only
// the holder can find itself recorded, so the test is safe for everybody;
// the words are atomic (relaxed) so that the reads of the others, and the
// trace line's, are defined.
std::atomic<pthread_t> xihAsySignalMonitorMutexThread{};
// 0 when the lock is free, 1 for the real request, and one more for each nested request by the
// holder.
std::atomic<u32> xihAsySignalMonitorMutexNestingCount{0};
struct Holder {
  std::atomic<u32> Tid{0};
  std::atomic<u32> Function{0};
  void set(u32 tid, u32 function) {
    Tid.store(tid, std::memory_order_relaxed);
    Function.store(function, std::memory_order_relaxed);
  }
} xihAsySignalMonitorMutexHolder;

// pthread_once gives the routine's result to nobody, so a failed creation shows only in the record
// that xehInitSignalMonitor writes.
void initMonitorOnce() { xehInitSignalMonitor(); }
void initReplacedOnce() {
  if (xcsCreateThreadMutexSem(&xihProcess.Signals.ReplacedHandlerLock, 0) != 0) {
    xcsPDCR(fn23::xcsRegisterAsySigHandler, 2, xecSTOP, xcsMakeInserts(), nullptr, 0);
  }
}

xcsRC lockRegistrations(u16 fn, u32 probe) {
  xtrTextf("xihAsySignalMonitorMutex holder tid(%d) mod(%x)",
            xihAsySignalMonitorMutexHolder.Tid.load(std::memory_order_relaxed),
            xihAsySignalMonitorMutexHolder.Function.load(std::memory_order_relaxed));
  // A nested request by the holder only raises the count. While a handler runs the count is 1; if
  // it unregisters itself the count goes to 2 and back to 1, so the lock is still held when the
  // handler returns. The count is tested first because a cleared thread word is not a reserved "no
  // thread" value.
  if (xihAsySignalMonitorMutexNestingCount.load(std::memory_order_relaxed) > 0 &&
      pthread_equal(xihAsySignalMonitorMutexThread.load(std::memory_order_relaxed),
                    pthread_self())) {
    xtr_text("xcsRequestThreadMutexSem would recurse");
    xihAsySignalMonitorMutexNestingCount.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  // Without a lock, because initialisation has not run, the request is recorded as not initialised
  // and the caller gets xecSTOP.
  xcsRC rc = S().AsyHandlerLock != nullptr ? xcsRequestThreadMutexSem(S().AsyHandlerLock, -1)
                                           : xecI_S_NOT_INIT;
  if (rc != 0) {
    recordRC(fn, probe, rc);
    return xecSTOP;
  }
  // Written only after the semaphore has been obtained, so that the bookkeeping has one writer at
  // a time.
  xihAsySignalMonitorMutexThread.store(pthread_self(), std::memory_order_relaxed);
  xihAsySignalMonitorMutexNestingCount.store(1, std::memory_order_relaxed);
  XIHT* t = xihThreadBlock();
  xihAsySignalMonitorMutexHolder.set(xihThreadNumber(t), fn);
  return 0;
}

xcsRC unlockRegistrations(u16 fn, u32 probe) {
  // Only the outermost release gives the semaphore back; an inner one just lowers the count.
  if (xihAsySignalMonitorMutexNestingCount.load(std::memory_order_relaxed) > 1) {
    xihAsySignalMonitorMutexNestingCount.fetch_sub(1, std::memory_order_relaxed);
    xtr_text("xcsReleaseThreadMutexSem not needed due to recursion");
    return 0;
  }
  // The bookkeeping is cleared before the release. Afterwards another thread may already have
  // recorded itself, and clearing then would wipe out its entry.
  xihAsySignalMonitorMutexNestingCount.store(0, std::memory_order_relaxed);
  xihAsySignalMonitorMutexThread.store(pthread_t{}, std::memory_order_relaxed);
  xihAsySignalMonitorMutexHolder.set(0, 0);
  xcsRC rc = xcsReleaseThreadMutexSem(S().AsyHandlerLock);
  if (rc != 0) {
    recordRC(fn, probe, rc);
    return xecSTOP;
  }
  return 0;
}

void* monitorStart(void*) {
  xehAsySignalMonitor();
  return nullptr;
}
#else
// These always succeed, so the shared code below can lock and unlock without conditional sections.
xcsRC lockRegistrations(u16, u32) { return 0; }
xcsRC unlockRegistrations(u16, u32) { return 0; }

void plainHandler(int signal) { xehHandleAsySignal(signal); }
#endif

// SIGCHLD through sigaction (action flag 0x10): the handler is installed
// directly, and a replaced handler other than the default is remembered.
void installSigchldAction(xehAsyHandler handler) {
  struct sigaction sa;
  struct sigaction old;
  memset(&sa, 0, sizeof sa);
  // A plain one-argument handler: these handlers take only the signal.
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGCHLD, &sa, &old) != 0) {
    xppRecordSystemError(fn23::xcsRegisterAsySigHandler, 1, errno, "sigaction", kOptSystem);
    return;
  }
  // Only the default action is left out; a former SIG_IGN is remembered like a handler. The new
  // handler is already in force here, so a failure further down does not undo the installation.
  if (old.sa_handler == SIG_DFL) return;
#if VKM_THREADED
  pthread_once(&replacedOnce, initReplacedOnce);
  // The lock pointer is tested because pthread_once does not report whether its routine managed to
  // create the lock.
  if (S().ReplacedHandlerLock == nullptr ||
      xcsRequestThreadMutexSem(S().ReplacedHandlerLock, -1) != 0) {
    xcsPDCR(fn23::xcsRegisterAsySigHandler, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, kOptSystem);
    return;
  }
#endif
  AsyNode* n = newNode(fn23::xcsRegisterAsySigHandler, old.sa_handler, SIGCHLD);
  if (n == nullptr) {
    xcsPDCR(fn23::xcsRegisterAsySigHandler, 3, xecSTOP, xcsMakeInserts(), nullptr, kOptSystem);
  } else {
    // The most recently replaced handler goes to the front of its own list, which is separate from
    // the registrations.
    n->Next = static_cast<AsyNode*>(S().ReplacedHandlers);
    S().ReplacedHandlers = n;
  }
#if VKM_THREADED
  if (xcsReleaseThreadMutexSem(S().ReplacedHandlerLock) != 0) {
    xcsPDCR(fn23::xcsRegisterAsySigHandler, 4, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, kOptSystem);
  }
#endif
}

// One registration, registration lock held.  SIGCHLD registrations are
// never taken away again, so registering the handler that is already the
// latest for SIGCHLD (every detached program start does) adds nothing.
xcsRC addRegistration(u16 fn, u32 probe, int signal, xehAsyHandler handler) {
  if (signal == SIGCHLD) {
    // Only the latest SIGCHLD node is compared. After A and then B, registering B again adds
    // nothing, while registering A again adds a node and makes A the latest.
    AsyNode* latest = latestFor(SIGCHLD);
    if (latest != nullptr && latest->Handler == handler) return xecL_W_ALREADY_DONE;
  }
  // For other signals duplicates are kept, so a handler registered twice for SIGTERM has to be
  // unregistered twice.
  AsyNode* n = newNode(fn, handler, signal);
  if (n == nullptr) {
    xcsPDCR(fn23::component, fn, probe, xecSTOP, xcsMakeInserts(), nullptr, kOptSystem);
    return xecSTOP;
  }
  n->Next = head();
  head() = n;
  return 0;
}

xcsRC startMonitorForRegistration(u16 fn, u32 probe) {
  // A monitor that already runs counts as success, here and in the test below, so every
  // registration can call this without knowing whether it is the first.
  if (S().MonitorStartedAtSetUp) return 0;
  xcsRC rc = xehStartAsySignalMonitor();
  if (rc != 0 && rc != xecL_W_ALREADY_DONE) {
    xtr_text("xehStartAsySignalMonitor failed");
    recordRC(fn, probe, rc);
    return xecSTOP;
  }
  return 0;
}

}  // namespace

#if VKM_THREADED
namespace {
void monitorAfterForkChild() {
  // The monitor thread stays in the parent; a registration in the child
  // starts a monitor of its own, also when the parent's was started by its
  // signal set-up.
  setMonitorTid(0);
  S().MonitorPosted = 0;
  S().MonitorStartedAtSetUp = 0;
}
// The variable exists only so that its initialiser registers the child handler while static data
// is being set up. Parent and prepare handlers are not needed.
[[maybe_unused]] const int gMonitorAtFork = pthread_atfork(nullptr, nullptr, monitorAfterForkChild);
}  // namespace
#endif

// ---------------------------------------------------------------------------
// Signal sets and thread masks.
// ---------------------------------------------------------------------------
XCS_API int xehPrepareAsySignalMask(sigset_t* set) {
  // Starts from all signals and takes out those the monitor must not wait for. The monitor uses
  // one result both to block and to sigwait, so the two sets agree.
  if (sigfillset(set) != 0) {
    xppRecordSystemError(fn23::xehAsySignalMonitor, 1, errno, "sigfillset", kOptSystem);
    return -1;
  }
  struct Out {
    int signal;
    u32 probe;
    const char* op;
  };
  // Here SIGCHLD must stay deliverable, or its sigaction handler would not run and sigwait would
  // consume the signal instead.
  if (S().ActionFlags & xehACT_SIGCHLD_SIGACTION) {
    xtr_text("Not masking SIGCHLD, handler to be installed using sigaction");
    if (sigdelset(set, SIGCHLD) != 0) {
      xppRecordSystemError(fn23::xehAsySignalMonitor, 25, errno, "sigdelset CHLD", kOptSystem);
      return -1;
    }
  }
  // SIGBUS, SIGSEGV, SIGFPE and SIGILL are raised by a thread's own faulting instruction and must
  // not be blocked when that happens. SIGKILL and SIGSTOP cannot be blocked at all. Each entry has
  // its own probe, so a record shows which removal failed.
  static constexpr Out kOut[] = {
      {SIGBUS, 3, "sigdelset BUS"},     {SIGSEGV, 4, "sigdelset SEGV"},
      {SIGFPE, 5, "sigdelset FPE"},     {SIGILL, 9, "sigdelset ILL"},
      {SIGKILL, 6, "sigdelset KILL"},   {SIGSTOP, 7, "sigdelset STOP"},
      {SIGTSTP, 20, "sigdelset TSTP"},  {SIGCONT, 21, "sigdelset CONT"},
      {SIGWINCH, 22, "sigdelset WINCH"}, {SIGURG, 24, "sigdelset URG"},
  };
  for (const Out& o : kOut) {
    if (sigdelset(set, o.signal) != 0) {
      xppRecordSystemError(fn23::xehAsySignalMonitor, o.probe, errno, o.op, kOptSystem);
      return -1;
    }
  }
  return 0;
}

namespace {

// The thread's signal mask changed (how as pthread_sigmask takes it); a
// failure is recorded at the probe and returned, a success traced.
int setThreadMask(int how, const sigset_t* mask, sigset_t* previous, u32 probe, const char* done) {
  // pthread_sigmask returns the error number and does not set errno, so rc itself is recorded.
  const int rc = pthread_sigmask(how, mask, previous);
  if (rc != 0) {
    xppRecordSystemError(fn23::xehAsySignalMonitor, probe, rc, "pthread_sigmask", kOptSystem);
    return rc;
  }
  xtr_text(done);
  return 0;
}

}  // namespace

// Adds to the signals already blocked and does not replace them; previous receives the old mask
// for the later restore.
XCS_API int xehBlockSignalsOnThread(const sigset_t* mask, sigset_t* previous) {
  return setThreadMask(SIG_BLOCK, mask, previous, 13, "Async signals blocked on thread");
}

// Replaces the whole mask. The argument must therefore be the mask saved when blocking, not the
// set of signals to unblock.
XCS_API int xehUnBlockSignalsOnThread(const sigset_t* mask, sigset_t* previous) {
  return setThreadMask(SIG_SETMASK, mask, previous, 14, "Async signals unblocked on thread");
}

XCS_API xcsRC xehBlockAsySignalsOnThread(sigset_t* previous) {
  sigset_t set;
  // If the set cannot be built the thread's mask is unchanged and previous is not written, so
  // callers may restore from it only after a 0 result.
  if (xehPrepareAsySignalMask(&set) != 0) return static_cast<xcsRC>(EINVAL);
  int rc = xehBlockSignalsOnThread(&set, previous);
  if (rc != 0) xppRecordSystemError(fn23::xehAsySignalMonitor, 15, rc, "xehBlockSignalsOnThread", kOptSystem);
  return static_cast<xcsRC>(rc);
}

XCS_API xcsRC xehUnBlockAsySignalsOnThread(sigset_t* saved) {
  int rc = xehUnBlockSignalsOnThread(saved, nullptr);
  if (rc != 0) xppRecordSystemError(fn23::xehAsySignalMonitor, 16, rc, "xehUnBlockSignalsOnThread", kOptSystem);
  return static_cast<xcsRC>(rc);
}

// ---------------------------------------------------------------------------
// Set-up and end.
// ---------------------------------------------------------------------------
#if VKM_THREADED
XCS_API xcsRC xehInitSignalMonitor(void) {
  if (xcsCreateThreadMutexSem(&xihProcess.Signals.AsyHandlerLock, 0) != 0) {
    xcsPDCR(fn23::xehInitialiseAsySignalHandling, 4, xecSTOP, xcsMakeInserts(), nullptr, 0);
    return xecSTOP;
  }
  return 0;
}
#endif

XCS_API xcsRC xehInitialiseAsySignalHandling(void) {
  XTR_FUNCTION(fn23::xehInitialiseAsySignalHandling);
  // The code below empties the list and resets the lock's bookkeeping, so it must not run while a
  // monitor is starting or active.
  if (monitorTid() != 0) {
    xtr_text("found asy. signal monitor thread already active");
    recordRC(fn23::xehInitialiseAsySignalHandling, 0, xecX_S_REQUEST_FAILED);
    XTR_RETURN(xecSTOP);
  }
#if VKM_THREADED
  if (pthread_once(&monitorOnce, initMonitorOnce) != 0) {
    xcsPDCR(fn23::xehInitialiseAsySignalHandling, 3, xecSTOP, xcsMakeInserts(), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  // Reset before the first request, so that a leftover count cannot pass for a nested request and
  // skip the semaphore.
  xihAsySignalMonitorMutexThread.store(pthread_t{}, std::memory_order_relaxed);
  xihAsySignalMonitorMutexNestingCount.store(0, std::memory_order_relaxed);
  if (lockRegistrations(fn23::xehInitialiseAsySignalHandling, 1) != 0) XTR_RETURN(xecSTOP);
  freeRegistrations();
  if (unlockRegistrations(fn23::xehInitialiseAsySignalHandling, 2) != 0) XTR_RETURN(xecSTOP);
  xihAsySignalMonitorMutexHolder.set(0, 0);
  handlingInitialised = true;
#else
  freeRegistrations();
#endif
  // Set last, so a start is refused with xecI_S_NOT_INIT until the lock exists and the list is
  // empty.
  xehInitialiseAsySignalHandlingOpen = 1;
  XTR_RETURN(0);
}

XCS_API xcsRC xehTerminateAsySignalHandling(void) {
  XTR_FUNCTION(fn23::xehTerminateAsySignalHandling);
  // Closed before the stop, so a registration arriving meanwhile cannot start a new monitor.
  xehInitialiseAsySignalHandlingOpen = 0;
  if (CSCtrl != nullptr && S().MonitorPosted) {
    xcsRC rc = xehStopAsySignalMonitor();
    // These two codes mean there was nothing left to stop. Other failures are recorded, but the
    // function still returns 0.
    if (rc != 0 && rc != xecL_W_ALREADY_DONE && rc != xecI_S_NOT_INIT) recordRC(fn23::xehTerminateAsySignalHandling, 6, rc);
    S().MonitorPosted = 0;
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Start and stop.
// ---------------------------------------------------------------------------
XCS_API xcsRC xehStartAsySignalMonitor(void) {
  XTR_FUNCTION(fn23::xehStartAsySignalMonitor);
#if VKM_THREADED
  if (!handlingInitialised || !xehInitialiseAsySignalHandlingOpen) XTR_RETURN(xecI_S_NOT_INIT);
  // A start under way on another thread is reported as done without waiting for it.
  if (monitorTid() == kStarting) XTR_RETURN(xecL_W_ALREADY_DONE);
  if (lockRegistrations(fn23::xehStartAsySignalMonitor, 1) != 0) XTR_RETURN(xecSTOP);
  // Tested again under the lock: of two threads that both saw no monitor, the second finds the
  // number set by the first.
  if (monitorTid() != 0) {
    unlockRegistrations(fn23::xehStartAsySignalMonitor, 4);
    XTR_RETURN(xecL_W_ALREADY_DONE);
  }
  xtr_text("xehStartAsySignalMonitor for threaded build");
  xcsRC result = 0;
  // A failure here ends the start before a thread exists and leaves the thread number at 0.
  xcsRC rc = xppTestAndSetupInitCondition();
  if (rc != 0) {
    recordRC(fn23::xehStartAsySignalMonitor, 5, rc);
    result = xecSTOP;
  } else {
    // The posted flag belongs to this start: an earlier monitor's post must
    // not end the wait below before the new one has blocked its signals.
    S().MonitorPosted = 0;
    // Must be set before the thread is created. The new thread may reach its loop before the real
    // number is stored below, and there it accepts this value as its own; finding 0 it would leave
    // at once.
    setMonitorTid(kStarting);
    u32 tid = 0;
    rc = xcsCreateThread(&tid, xppKIND_SERVICE | xppSMALL_STACK, monitorStart, nullptr);
    if (rc == 0) {
      setMonitorTid(tid);
      xtrTextf("New monitor thread tid(%d)", tid);
    } else {
      setMonitorTid(0);
      xtr_text("xcsCreateThread failed");
      recordRC(fn23::xehStartAsySignalMonitor, 3, rc);
      result = xecSTOP;
    }
  }
  if (unlockRegistrations(fn23::xehStartAsySignalMonitor, 4) != 0) result = xecSTOP;
  if (result != 0) XTR_RETURN(result);
  // The wait comes after the unlock, so it holds up neither other registrations nor the monitor's
  // handling of a first signal.
  result = xppWaitForAsySigMonThread();
  // The thread that starts the monitor may have been running with the
  // signals deliverable; from now on they belong to the monitor.
  XIHT* t = xihThreadBlock();
  // The flag limits this to once per thread. A second pass would save the already blocked mask
  // over the original one.
  if (result == 0 && t != nullptr && !t->AsySignalsBlocked &&
      xehBlockAsySignalsOnThread(&t->SavedSignalMask) == 0) {
    t->AsySignalsBlocked = 1;
  }
  XTR_RETURN(result);
#else
  xtr_text("xehStartAsySignalMonitor for unthreaded build");
  static constexpr int kSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTRAP, SIGABRT,
                                     SIGTERM, SIGPIPE, SIGXCPU, SIGXFSZ, SIGUSR1,
                                     SIGUSR2, SIGPROF, SIGVTALRM, SIGIO};
  for (int s : kSignals) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = plainHandler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(s, &sa, nullptr) != 0) {
      xcsPDCR(fn23::xehStartAsySignalMonitor, 2, xecF_E_UNEXPECTED_SYSTEM_RC,
              xcsMakeInserts(static_cast<u32>(errno), static_cast<u32>(s), "sigaction", "errno"),
              nullptr, kOptSystem);
      break;
    }
  }
  if (!xehInitialiseAsySignalHandlingOpen) XTR_RETURN(xecI_S_NOT_INIT);
  // With no thread to create or wait for, the start marks itself as started and posted at once.
  // xehTerminateAsySignalHandling relies on the posted flag to call the stop.
  setMonitorTid(kStarting);
  S().MonitorPosted = 1;
  XTR_RETURN(0);
#endif
}

XCS_API xcsRC xehStopAsySignalMonitor(void) {
  XTR_FUNCTION(fn23::xehStopAsySignalMonitor);
  if (CSCtrl == nullptr) XTR_RETURN(xecI_S_NOT_INIT);
#if VKM_THREADED
  if (lockRegistrations(fn23::xehStopAsySignalMonitor, 1) != 0) XTR_RETURN(xecSTOP);
  if (monitorTid() == 0) {
    unlockRegistrations(fn23::xehStopAsySignalMonitor, 2);
    XTR_RETURN(xecL_W_ALREADY_DONE);
  }
  // Kept because the shared number is cleared next, while the raise and the wait still need it.
  const u32 tid = monitorTid();
  // Cleared before SIGPWR is raised. In the other order the monitor could wake, still find its own
  // number and go back to sigwait, and the wait below would not see it end.
  setMonitorTid(0);
  freeRegistrations();
  xcsRC result = unlockRegistrations(fn23::xehStopAsySignalMonitor, 2) == 0 ? 0 : xecSTOP;
  // The lock is free again by now. The monitor may be about to handle a signal and needs the lock
  // before it can get back to its own stop test.
  if (result == 0) {
    xcsRC rc = xcsThreadRaise(SIGPWR, tid);
    // An unknown thread number means that the monitor has already ended, which is as good as a
    // successful raise.
    if (rc != 0 && rc != xecP_E_INVALID_TID) {
      recordRC(fn23::xehStopAsySignalMonitor, 5, rc);
      result = xecSTOP;
    } else {
      xtrTextf("Successfully raised SIGPWR for tid(%d)", tid);
      rc = xcsWaitThread(tid);
      // A timed-out wait is accepted only if the thread is gone, which raising signal 0 checks
      // without sending anything.
      if (rc != 0 && !(rc == xecL_W_TIMEOUT && xcsThreadRaise(0, tid) == xecP_E_INVALID_TID)) {
        recordRC(fn23::xehStopAsySignalMonitor, 4, rc);
        result = xecSTOP;
      }
    }
  }
  int drc = pthread_cond_destroy(&S().MonitorStarted);
  if (drc != 0) xppRecordSystemError(fn23::xehStopAsySignalMonitor, 6, drc, "pthread_cond_destroy", kOptSystem);
  xtr_text("Destroyed xihAsyStarted condition variable");
  XTR_RETURN(result);
#else
  if (monitorTid() == 0) {
    freeRegistrations();
    XTR_RETURN(xecL_W_ALREADY_DONE);
  }
  // Only the registrations go. The handlers installed by sigaction stay in place, and plainHandler
  // then finds nothing to call.
  setMonitorTid(0);
  freeRegistrations();
  XTR_RETURN(0);
#endif
}

// ---------------------------------------------------------------------------
// The monitor thread.
// ---------------------------------------------------------------------------
#if VKM_THREADED
XCS_API void xehAsySignalMonitor(void) {
  XTR_FUNCTION(fn23::xehAsySignalMonitor);
  XIHT* t = xihQueryThreadEntry();
  if (t == nullptr) {
    // Posts even though it cannot go on, because the starting thread waits for this post.
    if (xppPostAsySigMonThread() != 0) xcsPDCR(fn23::xehAsySignalMonitor, 18, xecSTOP, xcsMakeInserts(), nullptr, kOptSystem);
    return;
  }
  // VKS_DEBUG_SIGNAL_FORCE counts only if VKS_DEBUG_SIGNAL is set too. With 10 and 12, signal 10
  // asks for a plain dump and 12 for a forced one; if both are equal the plain one wins, as the
  // loop tests it first.
  if (DebugSignal == 0) {
    const char* d = secure_getenv("VKS_DEBUG_SIGNAL");
    DebugSignal = d != nullptr ? atoi(d) : SIGUSR2;
    const char* f = secure_getenv("VKS_DEBUG_SIGNAL_FORCE");
    if (d != nullptr && f != nullptr) DebugSignalForce = atoi(f);
  }
  sigset_t set;
  sigset_t previous;
  bool blocked = false;
  const bool prepared = xehPrepareAsySignalMask(&set) == 0;
  if (prepared) {
    // sigwait needs its signals blocked, otherwise they could be delivered to the thread in the
    // normal way.
    if (xehBlockSignalsOnThread(&set, &previous) == 0) {
      blocked = true;
    } else {
      xcsPDCR(fn23::xehAsySignalMonitor, 9, xecF_E_UNEXPECTED_SYSTEM_RC, xcsMakeInserts(), nullptr,
              kOptSystem);
    }
  }
  xtr_text("Calling xppPostAsySigMonThread");
  // Posted after the blocking, so a starter that continues finds the monitor's mask in place. It
  // is also posted if the preparation failed; the loop is then skipped and the thread ends.
  if (xppPostAsySigMonThread() != 0) {
    xcsPDCR(fn23::xehAsySignalMonitor, 17, xecF_E_UNEXPECTED_RC, xcsMakeInserts(), nullptr, kOptSystem);
  }
  while (prepared) {
    // Read again on every pass, because a stop or a newer monitor changes it while this thread
    // waits.
    const u32 mt = monitorTid();
    if (mt != kStarting && mt != t->xihTid) {
      xtr_text("Monitor stopping: xihProcess.xihAsySignalMonitorTid not self");
      break;
    }
    xtr_text("Monitor sigwaiting for next asy. signal");
    int sig = 0;
    int rc;
    do {
      rc = sigwait(&set, &sig);
    } while (rc == EINTR);
    if (rc != 0) {
      xppRecordSystemError(fn23::xehAsySignalMonitor, 10, rc, "sigwait", kOptSystem);
      xtrTextf("Monitor stopping because of rcunix(%d)", rc);
      break;
    }
    if (xcsControl() == nullptr) {
      xtr_text("Monitor stopping because CSCtrl == NULL_POINTER");
      break;
    }
    // SIGPWR only wakes the thread; the test at the top of the loop decides whether it was a stop.
    if (sig == SIGPWR) continue;
    // A registration takes precedence over the built-in treatment below, and one that says
    // "ignore" also counts as handled.
    if (xehHandleAsySignal(sig) == 1) continue;
    if (sig == SIGCHLD) {
      // With no handler registered, reaps at most one ended child, and WNOHANG keeps the monitor
      // from blocking here.
      waitpid(-1, nullptr, WNOHANG);
    } else if (sig == DebugSignal) {
      xehProduceDebugInfo(0);
    } else if (sig == DebugSignalForce) {
      xehProduceDebugInfo(1);
    } else {
      xtrTextf("sigwait returned a signal (%d) that was not handled", sig);
      xcsPDCR(fn23::xehAsySignalMonitor, 11, xecE_W_UNEXPECTED_ASYNC_SIGNAL,
              xcsMakeInserts(static_cast<u32>(sig), static_cast<u32>(xcsGetPid())), nullptr, 0);
    }
  }
  // The old mask was filled in only if the blocking succeeded, so it is restored only then.
  if (blocked && xehUnBlockSignalsOnThread(&previous, nullptr) != 0) {
    xcsPDCR(fn23::xehAsySignalMonitor, 12, xecF_E_UNEXPECTED_SYSTEM_RC, xcsMakeInserts(), nullptr,
            kOptSystem);
  }
}
#endif

XCS_API int xehHandleAsySignal(int signal) {
  XTR_FUNCTION(fn23::xehHandleAsySignal);
  XTR_PARMS("sig(%d)", signal);
  // Returns 1 if a registration matched and 0 if none did. A failed lock also gives 0, so the
  // monitor falls back to its built-in treatment.
  if (lockRegistrations(fn23::xehHandleAsySignal, 1) != 0) return 0;
  int found = 0;
  for (AsyNode* n = head(); n != nullptr; n = n->Next) {
    if (n->Handler == nullptr) {
      xtrTextf("Ignoring null registration (%p)", static_cast<void*>(n));
      continue;
    }
    if (n->Signal != signal) continue;
    found = 1;
    // Must be tested before the call, because this value is a marker and not the address of a
    // function.
    if (n->Handler == xehASY_IGNORE) {
      xtr_text("Action set to ignore signal");
    } else {
      // The handler may unregister itself: n is not touched after the call.
      xehAsyHandler h = n->Handler;
      xtrTextf("Calling asy. sig. handler(%p) for sig(%d)", reinterpret_cast<void*>(h), signal);
      h(signal);
      xtrTextf("Returned from asy. sig. handler(%p)", reinterpret_cast<void*>(h));
    }
    // Only the latest registration acts; older ones for the same signal stay dormant until it is
    // removed.
    break;
  }
  unlockRegistrations(fn23::xehHandleAsySignal, 3);
  return found;
}

// ---------------------------------------------------------------------------
// Registration.
// ---------------------------------------------------------------------------
XCS_API xcsRC xcsRegisterAsySigHandler(int signal, xehAsyHandler handler) {
  XTR_FUNCTION(fn23::xcsRegisterAsySigHandler);
  XTR_PARMS("Signal(%d), funcP(%p)", signal, reinterpret_cast<void*>(handler));
  if (applicationRefused(fn23::xcsRegisterAsySigHandler, 9,
                         "User application called registerAsyHandler")) {
    XTR_RETURN(xecSTOP);
  }
  if (signal == SIGCHLD && S().SigchldHandlerInstalled != 0) XTR_RETURN(xecL_W_ALREADY_DONE);
  if (signal == SIGCHLD && (S().ActionFlags & xehACT_SIGCHLD_SIGACTION)) {
    // This path uses neither the monitor nor the list. Failures inside are only recorded, so the
    // caller gets 0 in any case.
    installSigchldAction(handler);
    XTR_RETURN(0);
  }
  if (startMonitorForRegistration(fn23::xcsRegisterAsySigHandler, 5) != 0) XTR_RETURN(xecSTOP);
  if (lockRegistrations(fn23::xcsRegisterAsySigHandler, 6) != 0) XTR_RETURN(xecSTOP);
  // xecL_W_ALREADY_DONE for a repeated SIGCHLD handler is passed on to the caller as it is.
  xcsRC result = addRegistration(fn23::xcsRegisterAsySigHandler, 7, signal, handler);
  if (unlockRegistrations(fn23::xcsRegisterAsySigHandler, 8) != 0) result = xecSTOP;
  XTR_RETURN(result);
}

XCS_API xcsRC xcsUnregisterAsySigHandler(int signal, xehAsyHandler handler) {
  XTR_FUNCTION(fn23::xcsUnregisterAsySigHandler);
  XTR_PARMS("Signal(%d), funcP(%p)", signal, reinterpret_cast<void*>(handler));
  if (applicationRefused(fn23::xcsUnregisterAsySigHandler, 8,
                         "User application called unregisterAsyHandler")) {
    XTR_RETURN(xecSTOP);
  }
  if (signal == SIGCHLD) {
    xtr_text("SIGCHLD handler not uninstalled - none exists");
    XTR_RETURN(0);
  }
  if (lockRegistrations(fn23::xcsUnregisterAsySigHandler, 6) != 0) XTR_RETURN(xecSTOP);
  // Finding no such registration is not an error; the result is 0 all the same.
  removeFirst(signal, handler);
  if (unlockRegistrations(fn23::xcsUnregisterAsySigHandler, 7) != 0) XTR_RETURN(xecSTOP);
  XTR_RETURN(0);
}

XCS_API xcsRC registerAsyHandler(const xehAsyEntry* entries, int count, u16 function) {
  if (applicationRefused(function, 5)) return xecSTOP;
  if (startMonitorForRegistration(function, 4) != 0) return xecSTOP;
  // One lock spans the whole table, so no signal is dispatched while only some of its entries are
  // registered.
  if (lockRegistrations(function, 1) != 0) return xecSTOP;
  xcsRC result = 0;
  for (int i = 0; i < count; ++i) {
    const xehAsyEntry& e = entries[i];
    if (e.Signal == SIGCHLD && S().SigchldHandlerInstalled != 0) continue;
    if (e.Signal == SIGCHLD && (S().ActionFlags & xehACT_SIGCHLD_SIGACTION)) {
      installSigchldAction(e.Handler);
      continue;
    }
    xcsRC rc = addRegistration(function, 2, e.Signal, e.Handler);
    // Only xecSTOP ends the loop; an entry that is already registered does not. Entries added
    // before a failure stay: if the third of four fails, the first two remain registered.
    if (rc == xecSTOP) {
      result = xecSTOP;
      break;
    }
  }
  if (unlockRegistrations(function, 3) != 0) result = xecSTOP;
  return result;
}

XCS_API xcsRC unregisterAsyHandler(const xehAsyEntry* entries, int count, u16 function) {
  if (applicationRefused(function, 3)) return xecSTOP;
  if (lockRegistrations(function, 1) != 0) return xecSTOP;
  for (int i = 0; i < count; ++i) {
    const xehAsyEntry& e = entries[i];
    // Entries of kind 1 stay registered, as do those for SIGCHLD.
    if (e.Kind == 1 || e.Signal == SIGCHLD) continue;
    removeFirst(e.Signal, e.Handler);
  }
  if (unlockRegistrations(function, 2) != 0) return xecSTOP;
  return 0;
}

XCS_API void xehTrapAsyncSignals(void) {
  // Each call adds one more node per signal, so every trap needs its own untrap.
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) xcsRegisterAsySigHandler(s, xehAsySignalHandler);
}

XCS_API void xehUnTrapAsyncSignals(void) {
  // Removes one trap per signal; a handler registered before it becomes the latest again.
  for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
    xcsUnregisterAsySigHandler(s, xehAsySignalHandler);
  }
}

XCS_API void xehAsySignalHandler(int signal) {
  // Records the signal and returns, so a trapped SIGTERM or SIGINT does not end the process.
  xtrTextf("sigwait returned a signal (%d) that was ignored", signal);
  xcsPDCR(fn23::xehAsySignalHandler, 1, xecE_W_UNEXPECTED_ASYNC_SIGNAL,
          xcsMakeInserts(static_cast<u32>(signal), static_cast<u32>(xcsGetPid())), nullptr, 0);
}

// ---------------------------------------------------------------------------
// Debug dump: one short record per other thread, each showing that
// thread's function stack and history through a copy of its block.
// ---------------------------------------------------------------------------
XCS_API void xehProduceDebugInfo(int force) {
#if VKM_THREADED
  // Only tries the lock, so a thread stuck while holding it cannot hang the dump. Without the lock
  // a plain request gives up, while a forced one walks the list anyway.
  const bool locked = pthread_mutex_trylock(&xihProcess.RegistryLock) == 0;
  if (!locked && !force) return;
  XIHT* self = xihThreadBlock();
  // The caller's own block is about to be overwritten, so without a block or memory for the copy
  // no thread is dumped.
  auto* saved = self != nullptr ? static_cast<XIHT*>(malloc(sizeof(XIHT))) : nullptr;
  if (saved != nullptr) {
    memcpy(saved, self, sizeof(XIHT));
    for (XIHT* t = xihProcess.FirstThread; t != nullptr; t = t->Next) {
      if (t == self) continue;
      // xcsPDCRS reports on the calling thread, so the other thread's block is copied over the
      // caller's own for the length of one record.
      memcpy(self, t, sizeof(XIHT));
      self->State = xihTS_NO_SIGNALS;
      xcsPDCRS(255, 0, nullptr, nullptr);
      // Put back after each record, so the caller's block is its own again before the list walk
      // goes on and before the copy is freed.
      memcpy(self, saved, sizeof(XIHT));
    }
    free(saved);
  }
  // After a forced run without the lock there is nothing to release.
  if (locked) pthread_mutex_unlock(&xihProcess.RegistryLock);
#else
  (void)force;
#endif
}
