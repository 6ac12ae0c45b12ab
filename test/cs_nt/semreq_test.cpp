// Requests and the tidy in the build without threads, where a timed
// request is ended by the interval timer and SIGALRM.
#include "../cs/semreq_test.cpp"

#include <sys/time.h>

namespace {

bool timerIdle() {
  struct itimerval now {};
  getitimer(ITIMER_REAL, &now);
  return now.it_value.tv_sec == 0 && now.it_value.tv_usec == 0;
}

TEST_F(SemReq, TheIntervalTimerEndsATimedRequestAndIsDisarmedAfter) {
  const int id = set(1, 0);
  const auto start = Clock::now();
  EXPECT_EQ(xllSemReq(id, 0, 300, -1), xecL_W_TIMEOUT);
  const long took = msSince(start);
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 1500);
  EXPECT_EQ(bAHandled, 1);
  EXPECT_TRUE(timerIdle());
}

TEST_F(SemReq, AReleaseBeforeTheAlarmGrantsTheRequestAndStopsTheTimer) {
  const int id = set(1, 0);
  pid_t child = fork();
  if (child == 0) {
    usleep(150000);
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
