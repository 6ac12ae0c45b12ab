// Requests and the tidy in the build without threads, where a timed
// request waits in semtimedop as in the threaded build: no interval timer,
// no SIGALRM.
#include "../cs/semreq_test.cpp"

#include <sys/sem.h>
#include <sys/time.h>

#include <csignal>
#include <functional>

namespace {

bool timerIdle() {
  struct itimerval now {};
  getitimer(ITIMER_REAL, &now);
  return now.it_value.tv_sec == 0 && now.it_value.tv_usec == 0;
}

// Runs fn in a child and gives its exit status, or -1 when it has not ended
// within the limit (it is killed then): a wait that never ends fails the
// test instead of hanging it.
int statusWithin(int limitMs, const std::function<int()>& fn) {
  fflush(nullptr);
  pid_t child = fork();
  if (child == 0) _exit(fn());
  for (int waited = 0; waited < limitMs; waited += 10) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return status;
    usleep(10000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return -1;
}

TEST_F(SemReq, ATimedRequestEndsAtItsTimeOutWithoutTheIntervalTimer) {
  const int id = set(1, 0);
  const auto start = Clock::now();
  EXPECT_EQ(xllSemReq(id, 0, 300, -1), xecL_W_TIMEOUT);
  const long took = msSince(start);
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 1500);
  EXPECT_TRUE(timerIdle());
}

// The time-out is the wait's own: a caller that blocks SIGALRM, or runs an
// interval timer of its own, changes nothing, and its timer is left alone.
TEST_F(SemReq, ATimedRequestNeedsNoAlarmAndLeavesTheCallersTimer) {
  const int id = set(1, 0);
  int status = statusWithin(5000, [&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, nullptr);
    return xllSemReq(id, 0, 200, -1) == xecL_W_TIMEOUT ? 0 : 1;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;

  status = statusWithin(5000, [&] {
    signal(SIGALRM, SIG_IGN);
    struct itimerval mine {};
    mine.it_value.tv_sec = 30;
    if (setitimer(ITIMER_REAL, &mine, nullptr) != 0) return 1;
    if (xllSemReq(id, 0, 100, -1) != xecL_W_TIMEOUT) return 2;
    struct itimerval left {};
    getitimer(ITIMER_REAL, &left);
    return left.it_value.tv_sec > 20 ? 0 : 3;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

// The release comes while the request is known to wait (the semaphore
// counts it as a waiter), so the wake-up itself is what ends it.
TEST_F(SemReq, AReleaseWhileTheRequestWaitsGrantsIt) {
  const int id = set(1, 0);
  pid_t child = fork();
  if (child == 0) {
    if (!semtest::requestWaits(id, 0)) _exit(2);
    _exit(xllSemRel(id, 0) == 0 ? 0 : 1);
  }
  const auto start = Clock::now();
  EXPECT_EQ(xllSemReq(id, 0, 3000, -1), 0u);
  EXPECT_LT(msSince(start), 2000);
  EXPECT_TRUE(timerIdle());
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

void ignoreSignal(int) {}

TEST_F(SemReq, AnotherSignalDoesNotEndATimedWaitEarly) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  const int id = set(1, 0);
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 3; i++) {
      usleep(60000);
      kill(parent, SIGUSR1);
    }
    _exit(0);
  }
  const auto start = Clock::now();
  EXPECT_EQ(xllSemReq(id, 0, 400, -1), xecL_W_TIMEOUT);
  const long took = msSince(start);
  waitpid(child, nullptr, 0);
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(took, 390);
  EXPECT_LT(took, 1500);
}

}  // namespace
