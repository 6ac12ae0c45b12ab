// The build without threads: no pool or thread operations, the process's own
// ids, destructors at the end of the last connection, and asynchronous
// handlers called from a plain signal handler.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "vkmtest.h"
#include "xcsint.h"

namespace {

TEST(NoThreads, ThreadOperationsAreNotSupported) {
  // Asked before any connection exists, the call answers xecI_S_NOT_INIT; the same call after
  // xcsInitialize answers xecP_E_NOT_SUPPORTED, so this line must stay ahead of it.
  EXPECT_EQ(xcsWaitThread(1), xecI_S_NOT_INIT);
  HSUBPOOL h{};
  ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h), 0u);
  EXPECT_EQ(xcsWaitThread(1), xecP_E_NOT_SUPPORTED);
  EXPECT_EQ(xcsThreadRaise(0, 1), xecP_E_NOT_SUPPORTED);
  u32 self = 0;
  xcsThreadSelf(&self);
  EXPECT_EQ(self, static_cast<u32>(pthread_self()));
  EXPECT_EQ(xcsTerminate(h, xcsTERM_PRIVATE), 0u);
}

TEST(NoThreads, ProcessIdsAreGetpidAndGetppid) {
  EXPECT_EQ(xcsGetPid(), static_cast<i32>(getpid()));
  EXPECT_EQ(xcsGetPPid(), static_cast<i32>(getppid()));
  // The child has a different pid from the test process, so an id remembered from before the fork
  // would make it exit with 1.
  int status = vkmtest::runInChild([] { return xcsGetPid() == static_cast<i32>(getpid()) ? 0 : 1; });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

// The callback is a plain function and captures nothing, so it reaches the test's vector through
// this pointer, which must be set before xcsTerminate runs the destructors.
std::vector<int>* order = nullptr;
int argA = 1, argB = 2;
void note(u32, void* arg) { order->push_back(*static_cast<int*>(arg)); }

TEST(NoThreads, DestructorsRunNewestFirstWhenTheLastConnectionEnds) {
  std::vector<int> seen;
  order = &seen;
  HSUBPOOL h{};
  ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h), 0u);
  xcsRegisterDestructor(note, 0, &argA, nullptr);
  xcsRegisterDestructor(note, 0, &argB, nullptr);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_PRIVATE), 0u);
  // argA (1) was registered first and argB (2) second, so newest first gives 2, then 1.
  EXPECT_EQ(seen, (std::vector<int>{2, 1}));
  order = nullptr;
}

volatile sig_atomic_t handled = 0;
void onUsr1(int) { handled = handled + 1; }

TEST(NoThreads, HandlersRunInsideTheSignalHandler) {
  // Each step that fails has its own exit code, 10 to 15, so the printed status tells which one it
  // was.
  int status = vkmtest::runInChild([] {
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 10;
    if (!xehInitialiseAsySignalHandlingOpen && xehInitialiseAsySignalHandling() != 0) return 11;
    if (xcsRegisterAsySigHandler(SIGUSR1, onUsr1) != 0) return 12;
    // raise returns only after the handler has run, so the count can be checked at once without
    // waiting.
    raise(SIGUSR1);
    if (handled != 1) return 13;
    if (xehStopAsySignalMonitor() != 0) return 14;
    if (xihProcess.Signals.AsyHandlers != nullptr) return 15;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

}  // namespace
