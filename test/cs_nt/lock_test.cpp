// Mutexes and events in the build without threads, where timed waits are
// timed by the wait itself instead of a timer thread.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "../cs/lock_support.h"

namespace {

class NtLocks : public locktest::Locks {};

// A thread-level mutex (made as a threaded process makes it) requested and
// released by this build.
TEST_F(NtLocks, ATimedRequestOfAMutexHeldByAnotherProcessTimesOut) {
  HMTX m = NULL_HMTX;
  ASSERT_EQ(xlsCreateMutex(sp_, 0, 0, &m), 0u);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    char b = xcsRequestMutexSemFn(&m, -1) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &b, 1);
    usleep(600000);
    _exit(xcsReleaseMutexSemFn(&m) == 0 ? 0 : 1);
  }
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');
  const long long t0 = locktest::nowMs();
  EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), xecL_W_TIMEOUT);
  EXPECT_EQ(xcsRequestMutexSemFn(&m, 200), xecL_W_TIMEOUT);
  EXPECT_GE(locktest::nowMs() - t0, 190);
  // The holder's release wakes a waiter without limit.
  EXPECT_EQ(xcsRequestMutexSemFn(&m, -1), 0u);
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  EXPECT_EQ(reap(holder), 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

TEST_F(NtLocks, AnEventTimesOutAndIsWokenByAnotherProcess) {
  for (u32 type : {1u, 4u}) {
    SCOPED_TRACE(type);
    HEV e = NULL_HEV;
    ASSERT_EQ(xcsCreateTypedEventSem(handle_, type, 0, &e), 0u);
    const long long t0 = locktest::nowMs();
    EXPECT_EQ(xcsWaitEventSem(e, 200), xecL_W_TIMEOUT);
    EXPECT_GE(locktest::nowMs() - t0, 190);
    pid_t poster = fork();
    ASSERT_GE(poster, 0);
    if (poster == 0) {
      usleep(150000);
      _exit(xcsPostEventSem(e) == 0 ? 0 : 1);
    }
    EXPECT_EQ(xcsWaitEventSem(e, 5000), 0u);
    EXPECT_EQ(reap(poster), 0);
    EXPECT_EQ(xcsCloseEventSem(e), 0u);
  }
}

TEST_F(NtLocks, AMutexWhoseHolderDiedIsObtainedWithTheOwnerDiedCodeOnce) {
  HMTX m = NULL_HMTX;
  ASSERT_EQ(xclCSCreateMutex(sp_, 0, &m, 1, 0), 0u);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) _exit(xcsRequestMutexSemFn(&m, -1) == 0 ? 0 : 1);
  ASSERT_EQ(reap(holder), 0);
  EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), xecL_W_SEM_OWNER_DIED);
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), 0u);
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

}  // namespace
