// The asynchronous signal monitor: handlers run on the monitor thread, the
// latest registration wins, application processes are refused, and a
// monitor started late still leaves no thread through which a
// process-directed signal could end the process.  Every test that sends a
// signal to the process runs in a forked child.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "vkmtest.h"
#include "xcsint.h"

namespace {

using vkmtest::waitFor;
using namespace std::chrono_literals;

std::atomic<int> firstCount{0};
std::atomic<int> secondCount{0};
std::atomic<u32> handlerThread{0};
std::atomic<bool> handlerOnMain{true};
pthread_t mainThread;

void first(int) { ++firstCount; }
void second(int) { ++secondCount; }
void where(int) {
  u32 n = 0;
  xcsThreadSelf(&n);
  handlerThread = n;
  handlerOnMain = pthread_equal(pthread_self(), mainThread) != 0;
}

// Connects and opens asynchronous handling (start-up opens it too once the
// signal set-up takes part in it; opening twice is harmless).
bool openHandling(u16 extra = 0) {
  HSUBPOOL h{};
  if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE | extra, nullptr, nullptr, &h) != 0)
    return false;
  if (!xehInitialiseAsySignalHandlingOpen && xehInitialiseAsySignalHandling() != 0) return false;
  mainThread = pthread_self();
  return true;
}

TEST(AsySignals, HandlersRunOnTheMonitorThread) {
  int status = vkmtest::runInChild([] {
    if (!openHandling()) return 10;
    if (xcsRegisterAsySigHandler(SIGUSR1, where) != 0) return 11;
    const u32 monitor = xihProcess.Signals.xihAsySignalMonitorTid;
    if (monitor == 0 || monitor == 0xFFFFFFFFu) return 12;
    kill(getpid(), SIGUSR1);
    if (!waitFor([] { return handlerThread.load() != 0; })) return 13;
    if (handlerThread != monitor || handlerOnMain) return 14;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST(AsySignals, OnlyTheLatestRegistrationIsCalledAndUnregisteringBringsBackTheEarlier) {
  int status = vkmtest::runInChild([] {
    if (!openHandling()) return 10;
    if (xcsRegisterAsySigHandler(SIGUSR1, first) != 0) return 11;
    if (xcsRegisterAsySigHandler(SIGUSR1, second) != 0) return 12;
    kill(getpid(), SIGUSR1);
    if (!waitFor([] { return secondCount.load() == 1; })) return 13;
    if (firstCount != 0) return 14;
    if (xcsUnregisterAsySigHandler(SIGUSR1, second) != 0) return 15;
    kill(getpid(), SIGUSR1);
    if (!waitFor([] { return firstCount.load() == 1; })) return 16;
    if (secondCount != 1) return 17;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

void registersAnother(int) {
  xcsRegisterAsySigHandler(SIGUSR2, second);
  ++firstCount;
}

TEST(AsySignals, AHandlerMayRegisterAnotherWhileItRuns) {
  int status = vkmtest::runInChild([] {
    if (!openHandling()) return 10;
    if (xcsRegisterAsySigHandler(SIGUSR1, registersAnother) != 0) return 11;
    kill(getpid(), SIGUSR1);
    if (!waitFor([] { return firstCount.load() == 1; })) return 12;
    kill(getpid(), SIGUSR2);
    if (!waitFor([] { return secondCount.load() == 1; })) return 13;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

void* idleWork(void*) { return nullptr; }

TEST(AsySignals, AMonitorStartedAfterLibraryThreadsStillOwnsProcessDirectedSigterm) {
  // A library thread exists before the monitor does, and the main thread
  // starts the monitor late: neither may leave SIGTERM to its default
  // action, which would end the process.
  int status = vkmtest::runInChild([] {
    if (!openHandling()) return 10;
    u32 n = 0;
    if (xcsCreateThread(&n, 1, idleWork, nullptr) != 0 || xcsWaitThread(n) != 0) return 11;
    u32 k = 0;
    if (xcsCreateThread(&k, 2, idleWork, nullptr) != 0 || xcsWaitThread(k) != 0) return 11;
    if (xcsRegisterAsySigHandler(SIGTERM, first) != 0) return 12;
    for (int i = 0; i < 20; ++i) {
      kill(getpid(), SIGTERM);
      std::this_thread::sleep_for(1ms);
    }
    return waitFor([] { return firstCount.load() >= 1; }) ? 0 : 13;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

std::atomic<int> ownHandlerCount{0};
void ownHandler(int) { ++ownHandlerCount; }

TEST(AsySignals, AnApplicationProcessIsRefusedAndKeepsItsOwnAction) {
  int status = vkmtest::runInChild([] {
    struct sigaction sa {};
    sa.sa_handler = ownHandler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    if (!openHandling(xcsATTR_NO_SIGNAL_TAKEOVER)) return 10;
    if (xcsRegisterAsySigHandler(SIGUSR1, first) != xecSTOP) return 11;
    if (xcsUnregisterAsySigHandler(SIGUSR1, first) != xecSTOP) return 12;
    if (xihProcess.Signals.xihAsySignalMonitorTid != 0) return 13;
    kill(getpid(), SIGUSR1);
    if (!waitFor([] { return ownHandlerCount.load() == 1; })) return 14;
    return firstCount == 0 ? 0 : 15;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST(AsySignals, IgnoreRegistrationSwallowsTheSignal) {
  int status = vkmtest::runInChild([] {
    if (!openHandling()) return 10;
    if (xcsRegisterAsySigHandler(SIGUSR1, first) != 0) return 11;
    if (xcsRegisterAsySigHandler(SIGUSR1, xehASY_IGNORE) != 0) return 12;
    if (xcsRegisterAsySigHandler(SIGUSR2, second) != 0) return 13;
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGUSR2);
    // Signals are taken one at a time; once the second has run the first
    // has been looked at.
    if (!waitFor([] { return secondCount.load() == 1; })) return 14;
    std::this_thread::sleep_for(20ms);
    return firstCount == 0 ? 0 : 15;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST(AsySignals, UnhandledSigchldReapsAnEndedChild) {
  int status = vkmtest::runInChild([] {
    if (!openHandling()) return 10;
    if (xcsRegisterAsySigHandler(SIGUSR1, first) != 0) return 11;
    pid_t child = fork();
    if (child == 0) _exit(0);
    bool reaped = waitFor([child] { return kill(child, 0) != 0 && errno == ESRCH; });
    return reaped ? 0 : 12;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST(AsySignals, StoppingTheMonitorEndsItsThreadAndDropsRegistrations) {
  int status = vkmtest::runInChild([] {
    if (!openHandling()) return 10;
    if (xcsRegisterAsySigHandler(SIGUSR1, first) != 0) return 11;
    const u32 monitor = xihProcess.Signals.xihAsySignalMonitorTid;
    if (xehStopAsySignalMonitor() != 0) return 12;
    if (xihProcess.Signals.xihAsySignalMonitorTid != 0) return 13;
    if (xihProcess.Signals.AsyHandlers != nullptr) return 14;
    if (xcsThreadRaise(0, monitor) != xecP_E_INVALID_TID) return 15;
    if (xehStopAsySignalMonitor() != xecL_W_ALREADY_DONE) return 16;
    // A new registration starts a new monitor.
    if (xcsRegisterAsySigHandler(SIGUSR1, second) != 0) return 17;
    kill(getpid(), SIGUSR1);
    if (!waitFor([] { return secondCount.load() == 1; })) return 18;
    xehTerminateAsySignalHandling();
    return xihProcess.Signals.xihAsySignalMonitorTid == 0 ? 0 : 19;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST(AsySignals, StartNeedsOpenHandling) {
  int status = vkmtest::runInChild([] {
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 10;
    if (xehInitialiseAsySignalHandlingOpen) xehTerminateAsySignalHandling();
    return xehStartAsySignalMonitor() == xecI_S_NOT_INIT ? 0 : 11;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST(AsySignals, AForkedChildStartsAMonitorOfItsOwn) {
  int status = vkmtest::runInChild([] {
    if (!openHandling()) return 10;
    if (xcsRegisterAsySigHandler(SIGUSR1, first) != 0) return 11;
    int inner = vkmtest::runInChild([] {
      if (xihProcess.Signals.xihAsySignalMonitorTid != 0) return 1;
      if (xcsRegisterAsySigHandler(SIGUSR1, second) != 0) return 2;
      kill(getpid(), SIGUSR1);
      return waitFor([] { return secondCount.load() == 1; }) ? 0 : 3;
    });
    return vkmtest::exitedWith(inner, 0) ? 0 : 20 + WEXITSTATUS(inner);
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

// The same when the parent's monitor was started by the signal set-up
// rather than by a registration: the child's inherited note of that start
// names a thread the child does not have.
TEST(AsySignals, AForkedChildOfAProcessWhoseSetUpStartedTheMonitorStartsItsOwn) {
  int status = vkmtest::runInChild([] {
    if (!openHandling()) return 10;
    if (xehStartAsySignalMonitor() != 0) return 11;
    xihProcess.Signals.MonitorStartedAtSetUp = 1;  // as a proactive set-up leaves it
    int inner = vkmtest::runInChild([] {
      if (xcsRegisterAsySigHandler(SIGTERM, second) != 0) return 2;
      kill(getpid(), SIGTERM);
      return waitFor([] { return secondCount.load() == 1; }) ? 0 : 3;
    });
    return vkmtest::exitedWith(inner, 0) ? 0 : 20 + WEXITSTATUS(inner);
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

}  // namespace
