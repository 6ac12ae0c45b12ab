// Timer thread: callbacks fire in expiry order, cancelled ones never fire,
// the thread ends after the last request and a stop drops what is pending.
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "vkmtest.h"
#include "subpool_support.h"

namespace {

using namespace std::chrono_literals;

// What the routines saw: their arguments in firing order and the thread
// they ran on.  Written on the timer thread.
std::mutex seenLock;
std::vector<intptr_t> fired;
std::vector<u32> firedOn;

void note(void* argument) {
  u32 tid = 0;
  xcsThreadSelf(&tid);
  std::lock_guard<std::mutex> g(seenLock);
  fired.push_back(reinterpret_cast<intptr_t>(argument));
  firedOn.push_back(tid);
}

size_t firedCount() {
  std::lock_guard<std::mutex> g(seenLock);
  return fired.size();
}

bool waitForFired(size_t n, std::chrono::milliseconds limit = 3000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (firedCount() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Timer : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    sptest::PrivateSubpool::SetUp();
    std::lock_guard<std::mutex> g(seenLock);
    fired.clear();
    firedOn.clear();
  }
  void TearDown() override {
    EXPECT_EQ(xtmStopTimerThread(), 0u);
    sptest::PrivateSubpool::TearDown();
  }
  xtmHANDLE request(i32 delay, intptr_t argument) {
    xtmHANDLE h = nullptr;
    EXPECT_EQ(xtmRequestCallback(delay, note, reinterpret_cast<void*>(argument), &h), 0u);
    EXPECT_NE(h, nullptr);
    return h;
  }
};

TEST_F(Timer, CallbacksFireInExpiryOrderAndEqualDelaysInRequestOrder) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<xtmHANDLE> handles = {request(300, 300), request(100, 100), request(200, 200),
                                    request(200, 201)};
  ASSERT_TRUE(waitForFired(4));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 290ms);
  {
    std::lock_guard<std::mutex> g(seenLock);
    EXPECT_EQ(fired, (std::vector<intptr_t>{100, 200, 201, 300}));
  }
  for (xtmHANDLE h : handles) EXPECT_EQ(xtmCancelCallback(h), 0u);
}

TEST_F(Timer, AnEarlierRequestWakesTheThreadForItsNewFirstEntry) {
  xtmHANDLE late = request(2000, 2);
  std::this_thread::sleep_for(20ms);  // the thread now waits for 2000 ms
  const auto start = std::chrono::steady_clock::now();
  xtmHANDLE early = request(50, 1);
  ASSERT_TRUE(waitForFired(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(xtmCancelCallback(early), 0u);
  EXPECT_EQ(xtmCancelCallback(late), 0u);
}

TEST_F(Timer, CancelledRequestsNeverFireWhetherFirstOrNot) {
  xtmHANDLE first = request(100, 1);
  xtmHANDLE second = request(150, 2);
  xtmHANDLE kept = request(200, 3);
  EXPECT_EQ(xtmCancelCallback(first), 0u);   // the one the thread waits for
  EXPECT_EQ(xtmCancelCallback(second), 0u);  // unlinked at once
  ASSERT_TRUE(waitForFired(1));
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard<std::mutex> g(seenLock);
    EXPECT_EQ(fired, (std::vector<intptr_t>{3}));
  }
  EXPECT_EQ(xtmCancelCallback(kept), 0u);
}

TEST_F(Timer, MoreThanTheCachedEntriesAllFireAndCanBeCancelled) {
  std::vector<xtmHANDLE> handles;
  for (int i = 0; i < 14; i++) handles.push_back(request(60 + 10 * i, i));
  ASSERT_TRUE(waitForFired(14));
  {
    std::lock_guard<std::mutex> g(seenLock);
    for (int i = 0; i < 14; i++) EXPECT_EQ(fired[static_cast<size_t>(i)], i);
  }
  for (xtmHANDLE h : handles) EXPECT_EQ(xtmCancelCallback(h), 0u);
  // Every cache entry is free again: ten more take no private memory and
  // still fire.
  handles.clear();
  for (int i = 0; i < 10; i++) handles.push_back(request(60, 100 + i));
  ASSERT_TRUE(waitForFired(24));
  for (xtmHANDLE h : handles) EXPECT_EQ(xtmCancelCallback(h), 0u);
}

TEST_F(Timer, TheThreadEndsAfterTheLastRequestAndTheNextStartsANewOne) {
  xtmHANDLE a = request(60, 1);
  xtmHANDLE b = request(80, 2);
  ASSERT_TRUE(waitForFired(2));
  EXPECT_EQ(xtmCancelCallback(a), 0u);
  EXPECT_EQ(xtmCancelCallback(b), 0u);
  std::this_thread::sleep_for(100ms);
  xtmHANDLE c = request(60, 3);
  ASSERT_TRUE(waitForFired(3));
  EXPECT_EQ(xtmCancelCallback(c), 0u);
  std::lock_guard<std::mutex> g(seenLock);
  EXPECT_EQ(firedOn[0], firedOn[1]);  // one thread while requests were pending
  EXPECT_NE(firedOn[2], firedOn[0]);  // a new one after it ended
}

// A forked child has no timer thread even when its parent's was waiting
// at the fork: the child's first request starts one of its own, and the
// parent's pending request neither fires in the child nor is lost in the
// parent.
TEST_F(Timer, AForkedChildStartsATimerThreadOfItsOwn) {
  xtmHANDLE pending = request(400, 1);
  std::this_thread::sleep_for(20ms);  // the parent's thread now waits for it
  const int status = vkmtest::runInChild([] {
    fired.clear();
    xtmHANDLE h = nullptr;
    if (xtmRequestCallback(50, note, reinterpret_cast<void*>(2), &h) != 0) return 1;
    if (!waitForFired(1)) return 2;
    if (fired != std::vector<intptr_t>{2}) return 3;
    return xtmCancelCallback(h) == 0 ? 0 : 4;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  ASSERT_TRUE(waitForFired(1));
  {
    std::lock_guard<std::mutex> g(seenLock);
    EXPECT_EQ(fired, (std::vector<intptr_t>{1}));
  }
  EXPECT_EQ(xtmCancelCallback(pending), 0u);
}

TEST_F(Timer, AStopEndsTheThreadWithoutCallingPendingRoutines) {
  request(300, 1);
  request(400, 2);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(xtmStopTimerThread(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(firedCount(), 0u);
  // The service goes on after a stop.
  xtmHANDLE h = request(50, 3);
  ASSERT_TRUE(waitForFired(1));
  EXPECT_EQ(xtmCancelCallback(h), 0u);
}

// The time of day can be set ahead of the system's for this program's code
// and the library (as if the clock had been stepped back by that much after
// a request was made).  Only a forked child moves it.
std::atomic<long> wallShift{0};

}  // namespace

// Visible to the library: its calls come here instead of to the C library.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock,
                                                                   struct timespec* ts) noexcept {
  int rc = static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
  if (rc == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    ts->tv_sec += wallShift.load();
  }
  return rc;
}

extern "C" __attribute__((visibility("default"))) int gettimeofday(
    struct timeval* __restrict tv, void* __restrict) noexcept {
  struct timespec ts {};
  int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return rc;
}

namespace {

TEST_F(Timer, ASteppedTimeOfDayNeitherDelaysNorHastensACallback) {
  for (long shift : {3600L, -3600L}) {
    SCOPED_TRACE(shift);
    int status = vkmtest::runInChild([shift] {
      wallShift = shift;
      xtmHANDLE h = nullptr;
      const auto start = std::chrono::steady_clock::now();
      if (xtmRequestCallback(300, note, reinterpret_cast<void*>(1), &h) != 0) return 1;
      const bool fired = waitForFired(1, 3000ms);
      const auto took = std::chrono::steady_clock::now() - start;
      xtmCancelCallback(h);
      xtmStopTimerThread();
      if (!fired) return 2;
      return took >= 290ms ? 0 : 3;
    });
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
  }
}

TEST_F(Timer, AHandleThatNoRequestReturnedIsRefused) {
  int notAnEntry[16] = {};
  EXPECT_EQ(xtmCancelCallback(notAnEntry), xecSTOP);
  EXPECT_EQ(xtmCancelCallback(nullptr), xecSTOP);
}

}  // namespace
