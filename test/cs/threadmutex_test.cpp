// In-process recursive thread mutexes ("xgtm"), the two process-wide locks
// and the absolute-expiry routine of the threaded library.
#include <dlfcn.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "unix/ktlxgtbx.h"
#include "threadonly.h"
#include "vkmtest.h"
#include "subpool_support.h"

namespace {

using vkmtest::kThreadedOnlyCount;

// The counterpart of the check in test/cs_nt: the build without threads
// lacks every one of these.
TEST(ThreadedOnly, TheThreadedLibraryDefinesTheInProcessLocks) {
  EXPECT_EQ(vkmtest::countThreadedOnlyDefined(std::string(VKM_TEST_LIBDIR) + "/libqmcommon_r.so"),
            kThreadedOnlyCount);
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class ThreadMutex : public sptest::PrivateSubpool {
 protected:
  void TearDown() override {
    if (m_ != nullptr) {
      EXPECT_EQ(xcsDestroyThreadMutexSem(&m_), 0u);
    }
    sptest::PrivateSubpool::TearDown();
  }
  // Runs fn on a thread of its own (another owner identity) and returns its
  // result.
  template <typename F>
  static xcsRC onOtherThread(F fn) {
    xcsRC rc = 0;
    std::thread([&] { rc = fn(); }).join();
    return rc;
  }
  xgtThreadMutex* m_ = nullptr;
};

TEST_F(ThreadMutex, EveryRequestOfTheOwnerNeedsOneRelease) {
  ASSERT_EQ(xcsCreateThreadMutexSem(&m_, 1), 0u);
  ASSERT_NE(m_, nullptr);
  EXPECT_EQ(memcmp(m_->EyeCatcher, "xgtm", 4), 0);
  EXPECT_EQ(xcsRequestThreadMutexSem(m_, -1), 0u);
  EXPECT_EQ(xcsRequestThreadMutexSem(m_, 0), 0u);  // the owner never waits
  EXPECT_EQ(m_->Count, 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(xcsReleaseThreadMutexSem(m_), 0u);
    EXPECT_EQ(onOtherThread([&] { return xcsRequestThreadMutexSem(m_, 0); }), xecL_W_TIMEOUT);
  }
  EXPECT_EQ(xcsReleaseThreadMutexSem(m_), 0u);
  EXPECT_EQ(m_->Count, 0u);
  EXPECT_EQ(m_->Owner, pthread_t{0});
  EXPECT_EQ(xcsReleaseThreadMutexSem(m_), xecL_E_NOT_OWNER);
  // Free for everybody now.
  EXPECT_EQ(onOtherThread([&] {
              xcsRC rc = xcsRequestThreadMutexSem(m_, 0);
              return rc != 0 ? rc : xcsReleaseThreadMutexSem(m_);
            }),
            0u);
}

TEST_F(ThreadMutex, ConcurrentCreatesThroughOneNullVariableMakeOneMutex) {
  constexpr int kThreads = 4;
  for (int round = 0; round < 300; ++round) {
    xgtThreadMutex* shared = nullptr;
    xgtThreadMutex* seen[kThreads] = {};
    xcsRC rc[kThreads] = {};
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        rc[i] = xcsCreateThreadMutexSem(&shared, 0);
        seen[i] = shared;  // the variable as this create left it
      });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_EQ(rc[i], 0u) << "round " << round;
      ASSERT_EQ(seen[i], shared) << "round " << round << ": two blocks were made";
    }
    ASSERT_EQ(xcsDestroyThreadMutexSem(&shared), 0u);
  }
}

TEST_F(ThreadMutex, AnyTimeOutButMinusOneNeverWaitsForAHolder) {
  ASSERT_EQ(xcsCreateThreadMutexSem(&m_, 1), 0u);
  for (i32 timeout : {0, 1, 5000, -2}) {
    SCOPED_TRACE(timeout);
    auto t0 = Clock::now();
    EXPECT_EQ(onOtherThread([&] { return xcsRequestThreadMutexSem(m_, timeout); }),
              xecL_W_TIMEOUT);
    EXPECT_LT(Clock::now() - t0, milliseconds(500));
  }
  EXPECT_EQ(m_->Count, 1u);  // the attempts left the holder's state alone
  EXPECT_EQ(xcsReleaseThreadMutexSem(m_), 0u);
}

TEST_F(ThreadMutex, MinusOneWaitsUntilTheHolderReleases) {
  ASSERT_EQ(xcsCreateThreadMutexSem(&m_, 1), 0u);
  std::atomic<bool> released{false};
  std::atomic<bool> obtainedBeforeRelease{false};
  xcsRC rc = 1;
  std::thread waiter([&] {
    rc = xcsRequestThreadMutexSem(m_, -1);
    obtainedBeforeRelease = !released.load();
    if (rc == 0) xcsReleaseThreadMutexSem(m_);
  });
  std::this_thread::sleep_for(milliseconds(150));
  released = true;
  EXPECT_EQ(xcsReleaseThreadMutexSem(m_), 0u);
  waiter.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_FALSE(obtainedBeforeRelease);
}

TEST_F(ThreadMutex, ReleaseByAnotherThreadChangesNothing) {
  ASSERT_EQ(xcsCreateThreadMutexSem(&m_, 1), 0u);
  ASSERT_EQ(xcsRequestThreadMutexSem(m_, -1), 0u);
  xgtThreadMutex before;
  memcpy(static_cast<void*>(&before), m_, sizeof before);
  EXPECT_EQ(onOtherThread([&] { return xcsReleaseThreadMutexSem(m_); }), xecL_E_NOT_OWNER);
  EXPECT_EQ(memcmp(&before, m_, sizeof before), 0);
  EXPECT_EQ(onOtherThread([&] { return xcsRequestThreadMutexSem(m_, 0); }), xecL_W_TIMEOUT);
  EXPECT_EQ(xcsReleaseThreadMutexSem(m_), 0u);
  EXPECT_EQ(xcsReleaseThreadMutexSem(m_), 0u);
  // Free: a release by anybody, the former owner too, is refused.
  EXPECT_EQ(onOtherThread([&] { return xcsReleaseThreadMutexSem(m_); }), xecL_E_NOT_OWNER);
  EXPECT_EQ(xcsReleaseThreadMutexSem(m_), xecL_E_NOT_OWNER);
}

TEST_F(ThreadMutex, DestroyFreesTheBlockAndClearsTheVariable) {
  ASSERT_EQ(xcsCreateThreadMutexSem(&m_, 0), 0u);
  EXPECT_EQ(xcsDestroyThreadMutexSem(&m_), 0u);
  EXPECT_EQ(m_, nullptr);
}

// A block that is not an "xgtm" block: on the stack, so that freeing it
// would be caught at once.
TEST_F(ThreadMutex, ForeignBlockIsRefusedByDestroyAndCreate) {
  alignas(xgtThreadMutex) char fake[sizeof(xgtThreadMutex)];
  memset(fake, 0x5c, sizeof fake);
  memcpy(fake, "Xgtm", 4);
  char copy[sizeof fake];
  memcpy(copy, fake, sizeof fake);
  auto* handle = reinterpret_cast<xgtThreadMutex*>(fake);

  EXPECT_EQ(xcsDestroyThreadMutexSem(&handle), xecL_E_INVALID_HANDLE);
  EXPECT_EQ(handle, reinterpret_cast<xgtThreadMutex*>(fake));
  EXPECT_EQ(xcsCreateThreadMutexSem(&handle, 1), xecSTOP);
  EXPECT_EQ(handle, reinterpret_cast<xgtThreadMutex*>(fake));
  EXPECT_EQ(memcmp(fake, copy, sizeof fake), 0);

  xgtThreadMutex* none = nullptr;
  EXPECT_EQ(xcsDestroyThreadMutexSem(&none), xecL_E_INVALID_HANDLE);
}

// The first record of a process creates the error-log mutex.  A create
// refused for a foreign block records the refusal; recorded while the
// creates' latch was held, the log mutex's own create waited for that latch
// for ever.  Run in a process started afresh, which has logged nothing yet.
constexpr const char* kFirstRecordChild = "VKM_TEST_THREADMUTEX_FIRST_RECORD";

TEST(ThreadMutexFirstRecord, ARefusedCreateMayWriteTheProcessesFirstLogEntry) {
  const int status = vkmtest::runAfresh(kFirstRecordChild, "ThreadMutexFirstRecordInChild.*");
  EXPECT_TRUE(vkmtest::exitedWith(status, 42)) << "child status " << status;
}

TEST(ThreadMutexFirstRecordInChild, RefusedCreate) {
  if (getenv(kFirstRecordChild) == nullptr) GTEST_SKIP() << "runs in the child of ThreadMutexFirstRecord";
  alarm(20);  // a deadlock ends the child without the status its launcher wants
  HSUBPOOL h{};
  ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h), 0u);
  alignas(xgtThreadMutex) char fake[sizeof(xgtThreadMutex)];
  memset(fake, 0x5c, sizeof fake);
  auto* handle = reinterpret_cast<xgtThreadMutex*>(fake);
  EXPECT_EQ(xcsCreateThreadMutexSem(&handle, 1), xecSTOP);
  EXPECT_EQ(xcsTerminate(h, xcsTERM_PRIVATE), 0u);
  if (!::testing::Test::HasFailure()) exit(42);
}

// The owner creating again through its variable with the owner flag set is
// one more request; it must neither deadlock on its own mutex nor reset the
// count.  Run in a child with an alarm, so that a hang ends as a failure.
TEST_F(ThreadMutex, OwnerCreatingAgainWithOwnerFlagCountsOneMoreRequest) {
  int status = vkmtest::runInChild([this] {
    alarm(10);
    if (xcsCreateThreadMutexSem(&m_, 1) != 0 || xcsCreateThreadMutexSem(&m_, 1) != 0) return 1;
    if (m_->Count != 2) return 2;
    if (xcsReleaseThreadMutexSem(m_) != 0 || xcsReleaseThreadMutexSem(m_) != 0) return 3;
    return xcsReleaseThreadMutexSem(m_) == xecL_E_NOT_OWNER ? 0 : 4;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "child status " << status;
}

// A create that has to wait for a busy mutex must not hold up creates of
// other mutexes, or the holder creating one would deadlock.
TEST_F(ThreadMutex, CreateWaitingForABusyMutexDoesNotStallOtherCreates) {
  int status = vkmtest::runInChild([this] {
    alarm(10);
    if (xcsCreateThreadMutexSem(&m_, 1) != 0) return 1;
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      if (xcsCreateThreadMutexSem(&m_, 1) == 0) {
        got = true;
        xcsReleaseThreadMutexSem(m_);
      }
    });
    std::this_thread::sleep_for(milliseconds(100));  // let the waiter block
    xgtThreadMutex* other = nullptr;
    if (xcsCreateThreadMutexSem(&other, 0) != 0) return 2;
    if (got) return 3;
    if (xcsReleaseThreadMutexSem(m_) != 0) return 4;
    waiter.join();
    if (!got) return 5;
    return xcsDestroyThreadMutexSem(&other) == 0 ? 0 : 6;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "child status " << status;
}

TEST_F(ThreadMutex, RelinquishIsNotSupported) {
  EXPECT_EQ(xcsRelinquishThreadMutexSems(), xecSTOP);
}

// --- Process-wide locks -----------------------------------------------------

struct GlobalLock {
  const char* name;
  void (*lock)();
  void (*unlock)();
  void (*otherLock)();
  void (*otherUnlock)();
};

class ProcessLock : public ::testing::TestWithParam<GlobalLock> {};

TEST_P(ProcessLock, ExcludesOtherThreadsAndIsIndependentOfTheOtherLock) {
  const GlobalLock l = GetParam();
  l.lock();
  std::atomic<bool> inside{false};
  std::thread t([&] {
    l.otherLock();  // the other lock is free meanwhile
    l.otherUnlock();
    l.lock();
    inside = true;
    l.unlock();
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(inside);
  l.unlock();
  t.join();
  EXPECT_TRUE(inside);
}

INSTANTIATE_TEST_SUITE_P(
    Both, ProcessLock,
    ::testing::Values(GlobalLock{"Global", xcs_lock_global_np, xcs_unlock_global_np,
                                 xcs_lock_load_np, xcs_unlock_load_np},
                      GlobalLock{"Load", xcs_lock_load_np, xcs_unlock_load_np,
                                 xcs_lock_global_np, xcs_unlock_global_np}),
    [](const auto& info) { return std::string(info.param.name); });

// --- pthread_get_expiration_np ----------------------------------------------

long long usecOf(const timeval& tv) { return tv.tv_sec * 1000000LL + tv.tv_usec; }

TEST(Expiration, AddsTheDeltaToTheTimeOfDay) {
  for (timespec delta : {timespec{0, 0}, timespec{2, 500000000}, timespec{0, 999999999},
                         timespec{100, 1}}) {
    SCOPED_TRACE(delta.tv_sec * 1000000000LL + delta.tv_nsec);
    timeval t0, t1;
    timespec at{};
    gettimeofday(&t0, nullptr);
    ASSERT_EQ(pthread_get_expiration_np(&delta, &at), 0);
    gettimeofday(&t1, nullptr);
    EXPECT_GE(at.tv_nsec, 0);
    EXPECT_LT(at.tv_nsec, 1000000000);
    // Microsecond resolution: the result is now + delta, truncated.
    long long got = at.tv_sec * 1000000000LL + at.tv_nsec;
    long long d = delta.tv_sec * 1000000000LL + delta.tv_nsec;
    EXPECT_GE(got, usecOf(t0) * 1000 + d);
    EXPECT_LE(got, usecOf(t1) * 1000 + d);
  }
}

TEST(Expiration, CarriesOneSecondWhenTheNanosecondsOverflow) {
  const timespec delta{0, 999999999};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    timeval t0, t1;
    timespec at{};
    gettimeofday(&t0, nullptr);
    ASSERT_EQ(pthread_get_expiration_np(&delta, &at), 0);
    gettimeofday(&t1, nullptr);
    // Only a call whose own microseconds are known to be above 0 must carry.
    if (t0.tv_sec != t1.tv_sec || t0.tv_usec == 0) continue;
    EXPECT_EQ(at.tv_sec, t0.tv_sec + 1);
    EXPECT_GE(at.tv_nsec, t0.tv_usec * 1000L - 1);
    EXPECT_LE(at.tv_nsec, t1.tv_usec * 1000L - 1);
    EXPECT_LT(at.tv_nsec, 1000000000);
    return;
  }
  FAIL() << "no call with non-zero microseconds";
}

}  // namespace
