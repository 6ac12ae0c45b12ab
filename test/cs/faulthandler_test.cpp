// The fault handler's record when the fault interrupted something that
// holds a lock: the heap (a fault inside malloc), the process mutex, the
// error logs.  The handler uses only its own stack, write(2) and try-locks,
// skips a lock it cannot have and says so in the record, and the process
// comes back to its recovery point instead of hanging.  Threaded build.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "vkmtest.h"
#include "xcsint.h"

namespace {

char* noAccessPage() {
  void* p = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

char* page = nullptr;

// A real fault: a load from a page without access.
__attribute__((noinline, no_sanitize("address"))) void faultNow() {
  volatile char* p = page;
  (void)*p;
}

std::string recordOf(int pid) {
  char digits[32];
  snprintf(digits, sizeof digits, "%015d", pid);
  return vkmtest::readFile(vkmtest::dataRoot() + "/errors/KTL" + (digits + 10) + ".0.FDC");
}

// A queue-manager process on the private subpool with the default fault
// actions and no core files.
int startChild() {
  struct rlimit none {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(s, SIG_DFL);
  page = noAccessPage();
  if (page == nullptr) return 91;
  HSUBPOOL h{};
  return xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) == 0
             ? 0
             : 90;
}

// Faults inside a recovery point with before() run just ahead of the fault
// and after() just behind the jump back; 0 when it came back.
template <class Before, class After>
int faultInRecoveryPoint(Before before, After after) {
  sigjmp_buf buf;
  sigset_t saved;
  if (sigsetjmp(buf, 0) == 0) {
    if (xcsErrorRecovery(buf) != 0) return 70;
    xehBlockSignalsF(1, &saved);
    before();
    faultNow();
    return 71;
  }
  after();
  xehUnblockSignalsF(1, &saved);
  return 0;
}

// The child of FaultHandler.AllocatesNothing, run in a fresh image of this
// program with the gating allocator preloaded.
int gatedFault() {
  if (int rc = startChild()) return rc;
  using Gate = void (*)();
  auto close = reinterpret_cast<Gate>(dlsym(RTLD_DEFAULT, "mallocGateClose"));
  auto open = reinterpret_cast<Gate>(dlsym(RTLD_DEFAULT, "mallocGateOpen"));
  if (close == nullptr || open == nullptr) return 80;
  if (int rc = faultInRecoveryPoint(close, open)) return rc;
  return recordOf(getpid()).find("XC130004") != std::string::npos ? 0 : 81;
}

// The child ends here, before main: the data root this image made for
// itself, and the trace lock and control area of that root, go with it.
__attribute__((constructor)) void gatedFaultChild() {
  if (getenv("VKM_TEST_MALLOC_GATE_CHILD") == nullptr) return;
  const std::string own = vkmtest::dataRoot();
  const int rc = gatedFault();
  vkmtest::removeTraceIpc(own);
  vkmtest::removeSubpoolsLock(own);
  vkmtest::removeTree(own);
  _exit(rc);
}

}  // namespace

// A fault inside malloc leaves the heap's lock held by the faulting thread:
// a handler that allocates hangs there.  With an allocator that ends the
// process on any use of the heap by that thread, the record is still
// written and the thread comes back to its recovery point.
TEST(FaultHandler, AllocatesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator cannot be gated";
#endif
  const std::string gate = VKM_TEST_BINARY_DIR "/testmodules/mallocgate.so";
  const std::string root = vkmtest::dataRoot();
  int status = vkmtest::runInChild([&] {
    setenv("LD_PRELOAD", gate.c_str(), 1);
    setenv("VKM_TEST_MALLOC_GATE_CHILD", "1", 1);
    setenv("VKM_DATA_ROOT", root.c_str(), 1);
    char self[] = "cs_tests";
    char* argv[] = {self, nullptr};
    execv("/proc/self/exe", argv);
    return 127;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

// Another thread holds the process mutex and another process holds the
// error logs' file locks when the fault comes: neither is waited for, and
// the record names both.
TEST(FaultHandler, BusyLocksAreSkippedAndNamedInTheRecord) {
  const std::string errors = vkmtest::dataRoot() + "/errors";
  mkdir(errors.c_str(), 01777);
  int held[3];
  for (int n = 1; n <= 3; ++n) {
    const std::string log = errors + "/KTLERR0" + std::to_string(n) + ".LOG";
    held[n - 1] = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    ASSERT_GE(held[n - 1], 0);
    ASSERT_EQ(lockf(held[n - 1], F_LOCK, 0), 0);
  }
  int status = vkmtest::runInChild([] {
    alarm(30);  // a handler that waits ends here, as a failure
    if (int rc = startChild()) return rc;
    vkmtest::Channel ready;
    std::thread holder([&ready] {
      if (xcsRequestThreadMutexSem(xihProcess.ProcessMutex, -1) == 0) ready.put(1);
      pause();
    });
    holder.detach();
    int got = 0;
    if (!ready.get(&got)) return 60;
    if (int rc = faultInRecoveryPoint([] {}, [] {})) return rc;
    const std::string record = recordOf(getpid());
    if (record.find("XC130004") == std::string::npos) return 61;
    if (record.find("process mutex busy") == std::string::npos) return 62;
    if (record.find("error log: its lock was busy") == std::string::npos) return 63;
    _exit(0);  // the holder still has the mutex
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
  for (int fd : held) close(fd);
  const std::string clean = "rm -f '" + errors + "'/KTLERR0*.LOG '" + errors + "'/*.FDC";
  [[maybe_unused]] int rc = system(clean.c_str());
}

// A recovery point set without saving the signal mask (as the library's
// own are) comes back from a fault more than once in the same thread: the
// jump does not leave the fault signal blocked, which would end the process
// at the second fault.
TEST(FaultHandler, ASecondFaultInTheSameThreadAlsoComesBack) {
  int status = vkmtest::runInChild([] {
    if (int rc = startChild()) return rc;
    for (int round = 0; round < 3; ++round) {
      sigjmp_buf buf;
      if (sigsetjmp(buf, 0) == 0) {
        if (xcsErrorRecovery(buf) != 0) return 70;
        faultNow();
        return 71;
      }
      sigset_t now;
      pthread_sigmask(SIG_SETMASK, nullptr, &now);
      if (sigismember(&now, SIGSEGV)) return 72;  // the next fault would end the process
    }
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}
