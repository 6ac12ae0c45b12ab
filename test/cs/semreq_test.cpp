// Requests and releases of one semaphore with time-outs, and the tidy that
// releases the mutexes and deletes the events of ended owners.  The tests
// that use a second thread run in the threaded build only; the build
// without threads has its own for the interval timer (at the end).
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "semtest.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using semtest::setExists;

// A private set of n semaphores, all at value.
int privateSet(int n, int value) {
  int id = semget(IPC_PRIVATE, n, IPC_CREAT | 0600);
  for (int i = 0; i < n; i++) semctl(id, i, SETVAL, value);
  return id;
}

class SemReq : public semtest::Subpool {
 protected:
  int set(int n, int value) {
    int id = privateSet(n, value);
    EXPECT_GE(id, 0);
    own_.push_back(id);
    return id;
  }
  void TearDown() override {
    for (int id : own_) {
      EXPECT_EQ(semctl(id, 0, IPC_RMID), 0);
      EXPECT_FALSE(setExists(id));
    }
    semtest::Subpool::TearDown();
  }
  std::vector<int> own_;
};

long msSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// ---- requests --------------------------------------------------------------

struct ShortCase {
  i32 Timeout;
  int Value;
  xcsRC Expected;
};

class SemReqShort : public SemReq, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(SemReqShort, UpToFiftyMillisecondsIsOneAttempt) {
  const int id = set(1, GetParam().Value);
  const auto start = Clock::now();
  EXPECT_EQ(xllSemReq(id, 0, GetParam().Timeout, -1), GetParam().Expected);
  EXPECT_LT(msSince(start), 30);
}

INSTANTIATE_TEST_SUITE_P(Cases, SemReqShort,
                         ::testing::Values(ShortCase{0, 0, xecL_W_TIMEOUT},
                                           ShortCase{50, 0, xecL_W_TIMEOUT},
                                           ShortCase{0, 1, 0}, ShortCase{50, 1, 0}),
                         [](const auto& info) {
                           return "Wait" + std::to_string(info.param.Timeout) + "ms" +
                                  (info.param.Value != 0 ? "Free" : "Taken");
                         });

TEST_F(SemReq, ATimedRequestTimesOutAfterItsTimeOut) {
  const int id = set(1, 0);
  const auto start = Clock::now();
  EXPECT_EQ(xllSemReq(id, 0, 300, -1), xecL_W_TIMEOUT);
  const long took = msSince(start);
  EXPECT_GE(took, 290);
  EXPECT_LT(took, 1500);
}

#if VKM_THREADED
TEST_F(SemReq, ATimedRequestIsGrantedWhenTheHolderReleases) {
  const int id = set(1, 0);
  std::thread holder([id] {
    EXPECT_TRUE(semtest::requestWaits(id, 0));
    EXPECT_EQ(xllSemRel(id, 0), 0u);
  });
  const auto start = Clock::now();
  EXPECT_EQ(xllSemReq(id, 0, 5000, -1), 0u);
  const long took = msSince(start);
  holder.join();
  EXPECT_LT(took, 2000);
  i32 value = -1;
  ASSERT_EQ(xllSemGetVal(id, 0, &value), 0u);
  EXPECT_EQ(value, 0);
}

#endif

TEST_F(SemReq, AnIndefiniteRequestWaitsForAReleaseFromAnotherProcess) {
  const int id = set(1, 0);
  pid_t child = fork();
  if (child == 0) {
    if (!semtest::requestWaits(id, 0)) _exit(2);
    _exit(xllSemRel(id, 0) == 0 ? 0 : 1);
  }
  EXPECT_EQ(xllSemReq(id, 0, -1, -1), 0u);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  i32 pid = 0;
  ASSERT_EQ(xllSemGetPID(id, 0, &pid), 0u);
  EXPECT_EQ(pid, getpid());  // the request was the last operation
}

#if VKM_THREADED
void ignoreSignal(int) {}

TEST_F(SemReq, AnotherSignalDoesNotEndATimedWaitEarly) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  const int id = set(1, 0);
  const pthread_t waiter = pthread_self();
  std::thread poker([waiter] {
    for (int i = 0; i < 3; i++) {
      std::this_thread::sleep_for(60ms);
      pthread_kill(waiter, SIGUSR1);
    }
  });
  const auto start = Clock::now();
  EXPECT_EQ(xllSemReq(id, 0, 400, -1), xecL_W_TIMEOUT);
  const long took = msSince(start);
  poker.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_GE(took, 390);
  EXPECT_LT(took, 1500);
}

#endif

TEST_F(SemReq, WaitForZeroAndReleaseAndValues) {
  const int id = set(2, 0);
  EXPECT_EQ(xllSemReq(id, 1, 0, 0), 0u);  // already zero
  ASSERT_EQ(xllSemRel(id, 1), 0u);
  EXPECT_EQ(xllSemReq(id, 1, 0, 0), xecL_W_TIMEOUT);
  ASSERT_EQ(xllSemSetVal(id, 0, 3), 0u);
  i32 v = 0;
  ASSERT_EQ(xllSemGetVal(id, 0, &v), 0u);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(xllSemRel(-1, 0), xecSTOP);
  EXPECT_EQ(xllSemReq(-1, 0, 0, -1), xecSTOP);
  EXPECT_EQ(xllSemGetVal(-1, 0, &v), xecSTOP);
  EXPECT_EQ(SemopSig2Use, 26);
}

// ---- tidy -------------------------------------------------------------------

class Tidy : public SemReq {
 protected:
  void SetUp() override {
    SemReq::SetUp();
    ASSERT_EQ(xllSemsInit(ctl_.get()), 0u);
    isem_ = anchor()->CreateLockSemId;
    track(isem_);
  }
  void TearDown() override {
    EXPECT_EQ(xllSemsTerm(ctl_.get()), 0u);
    SemReq::TearDown();
  }

  // A cell appended to the mutex or event list of the anchor.
  xllSemCell* cell(bool mutex, u32 kind, u32 pid, u32 tid, HQC* out = nullptr) {
    XLAB* a = anchor();
    HQC h = NULL_HQC;
    auto* c = quickCell<xllSemCell>(mutex ? &a->MutexCellBlock : &a->EventCellBlock, &h);
    memcpy(c->Eyecatcher, "XLSB", 4);
    c->Kind = kind;
    c->xllSCBOwningPID = pid;
    c->xllSCBOwningTID = tid;
    c->Next = NULL_HQC;
    c->WaiterBlock = NULL_HQC;
    HQC& head = mutex ? a->MutexListHead : a->EventListHead;
    HQC& tail = mutex ? a->MutexListTail : a->EventListTail;
    if (xcsIsNullHQC(head)) {
      head = h;
    } else {
      void* p = nullptr;
      xcsHQCtoPTRFn(&tail, &p);
      static_cast<xllSemCell*>(p)->Next = h;
    }
    tail = h;
    if (out != nullptr) *out = h;
    return c;
  }

  int value(int id, int num) {
    i32 v = -1;
    EXPECT_EQ(xllSemGetVal(id, num, &v), 0u);
    return v;
  }

  int isem_ = -1;
};

TEST_F(Tidy, AHolderKilledWhileHoldingIsReleasedByTheTidy) {
  const int id = set(1, 1);
  xllSemCell* m = cell(true, xllKIND_MUTEX_SEMSET, 0, 0);
  m->SemId = static_cast<u32>(id);
  m->SemNum = 0;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    if (xllSemReq(id, 0, -1, -1) != 0) _exit(1);
    m->xllSCBOwningPID = static_cast<u32>(getpid());
    m->xllSCBOwningTID = 1;
    char c = 'h';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  close(ready[1]);
  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // No undo: the dead holder's semaphore stays held.
  EXPECT_EQ(xllSemReq(id, 0, 100, -1), xecL_W_TIMEOUT);
  EXPECT_EQ(xllTidyUpSems(ctl_.get(), holder, 0), 0u);
  EXPECT_EQ(m->xllSCBOwningPID, 0u);
  EXPECT_EQ(m->xllSCBOwningTID, 0u);
  EXPECT_EQ(xllSemReq(id, 0, 100, -1), 0u);
  EXPECT_EQ(anchor()->MutexListLock.LockWord, 1u);
}

TEST_F(Tidy, ReleaseAllIsExactAndCloseAllOfAnyoneSkipsFreeMutexes) {
  const int id = set(3, 0);
  xllSemCell* held1 = cell(true, xllKIND_MUTEX_SEMSET, 4242, 1);
  held1->SemId = static_cast<u32>(id);
  held1->SemNum = 0;
  xllSemCell* held2 = cell(true, xllKIND_MUTEX_SEMSET, 4242, 2);
  held2->SemId = static_cast<u32>(id);
  held2->SemNum = 1;
  xllSemCell* free = cell(true, xllKIND_MUTEX_SEMSET, 0, 0);
  free->SemId = static_cast<u32>(id);
  free->SemNum = 2;

  EXPECT_EQ(xllReleaseAllMutex(ctl_.get(), 4242, 1), 0u);
  EXPECT_EQ(value(id, 0), 1);
  EXPECT_EQ(value(id, 1), 0);
  EXPECT_EQ(held2->xllSCBOwningPID, 4242u);

  EXPECT_EQ(xllCloseAllMutex(ctl_.get(), 0, 0), 0u);
  EXPECT_EQ(value(id, 1), 1);
  EXPECT_EQ(value(id, 2), 0);  // nobody held it: not released
  EXPECT_EQ(value(id, 0), 1);  // released once only
}

TEST_F(Tidy, AMutexOfUnknownKindIsReportedAndTheWalkGoesOn) {
  const int id = set(1, 0);
  cell(true, 0x77, 99, 1);
  xllSemCell* m = cell(true, xllKIND_MUTEX_SEMSET, 99, 1);
  m->SemId = static_cast<u32>(id);
  EXPECT_EQ(xllCloseAllMutex(ctl_.get(), 99, 0), xecL_E_INVALID_HANDLE);
  EXPECT_EQ(value(id, 0), 1);
}

TEST_F(Tidy, EventsOfTheOwnerAreDeletedAndTheirNumbersFreed) {
  XLAB* a = anchor();
  const std::string esem = dir("esem");
  i32 key = 0, id = -1, n0 = -1, n1 = -1, n2 = -1;
  ASSERT_EQ(xllAllocSemNum(ctl_.get(), esem.c_str(), &a->EventSetChain, &key, &id, &n0), 0u);
  track(id);
  ASSERT_EQ(xllAllocSemNum(ctl_.get(), esem.c_str(), &a->EventSetChain, &key, &id, &n1), 0u);
  ASSERT_EQ(xllAllocSemNum(ctl_.get(), esem.c_str(), &a->EventSetChain, &key, &id, &n2), 0u);
  auto event = [&](u32 pid, u32 tid, i32 num) {
    HQC h;
    xllSemCell* c = cell(false, xllKIND_EVENT_SEMSET, pid, tid, &h);
    c->SemKey = static_cast<u32>(key);
    c->SemId = static_cast<u32>(id);
    c->SemNum = static_cast<u32>(num);
    return c;
  };
  xllSemCell* mine1 = event(500, 1, n0);
  xllSemCell* other = event(600, 1, n1);
  xllSemCell* mine2 = event(500, 2, n2);  // the tail

  EXPECT_EQ(xllTidyUpSems(ctl_.get(), 500, 0), 0u);
  EXPECT_EQ(mine1->Eyecatcher[0], ' ');
  EXPECT_EQ(mine2->Eyecatcher[0], ' ');
  EXPECT_EQ(memcmp(other->Eyecatcher, "XLSB", 4), 0);
  // Only the other owner's cell is left, as head and tail.
  void* head = nullptr;
  void* tail = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(&a->EventListHead, &head), 0u);
  ASSERT_EQ(xcsHQCtoPTRFn(&a->EventListTail, &tail), 0u);
  EXPECT_EQ(head, other);
  EXPECT_EQ(tail, other);
  EXPECT_TRUE(xcsIsNullHQC(other->Next));
  // Numbers 0 and 2 are free again, 1 is not.
  i32 n = -1;
  ASSERT_EQ(xllAllocSemNum(ctl_.get(), esem.c_str(), &a->EventSetChain, &key, &id, &n), 0u);
  EXPECT_EQ(n, n0);
  ASSERT_EQ(xllAllocSemNum(ctl_.get(), esem.c_str(), &a->EventSetChain, &key, &id, &n), 0u);
  EXPECT_EQ(n, n2);
  EXPECT_EQ(a->EventListLock.LockWord, 1u);
}

TEST_F(Tidy, HousekeepingTidiesOnlyWhenNoRegisteredProcessLives) {
  const int id = set(1, 0);
  xllSemCell* m = cell(true, xllKIND_MUTEX_SEMSET, 7777, 3);
  m->SemId = static_cast<u32>(id);
  HQC ev;
  xllSemCell* e = cell(false, 0x20000, 7777, 3, &ev);

  // A registered process that is alive: nothing is done.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  HQC h1 = NULL_HQC, h2 = NULL_HQC;
  auto* live = quickCell<xihConnectorCell>(&ctl_->ConnectorCells, &h1);
  auto* gone = quickCell<xihConnectorCell>(&ctl_->ConnectorCells, &h2);
  gone->ProcessId = dead;
  gone->Next = NULL_HQC;
  live->ProcessId = getpid();
  live->Next = h2;
  ctl_->Connectors = h1;
  EXPECT_EQ(xllHousekeepSubpool(ctl_.get()), 0u);
  EXPECT_EQ(value(id, 0), 0);
  EXPECT_EQ(memcmp(e->Eyecatcher, "XLSB", 4), 0);

  // Only the dead one: every mutex is released and every event deleted.
  ctl_->Connectors = h2;
  EXPECT_EQ(xllHousekeepSubpool(ctl_.get()), 0u);
  EXPECT_EQ(value(id, 0), 1);
  EXPECT_EQ(e->Eyecatcher[0], ' ');
  EXPECT_TRUE(xcsIsNullHQC(anchor()->EventListHead));
  EXPECT_TRUE(xcsIsNullHQC(anchor()->EventListTail));
}

// The connectors' links are in shared memory: a chain that goes round (one
// cell of a process that has ended, linked to itself) ends the walk at the
// cells the subpool's set can hold, in a child with ten seconds (the old
// walk hung).  A damaged chain is not taken for a subpool nobody uses: the
// semaphores are left as they are.
TEST_F(Tidy, HousekeepingEndsAForgedConnectorCycle) {
  const int id = set(1, 0);
  xllSemCell* m = cell(true, xllKIND_MUTEX_SEMSET, 7777, 3);
  m->SemId = static_cast<u32>(id);
  xllSemCell* e = cell(false, 0x20000, 7777, 3);
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  HQC h = NULL_HQC;
  auto* gone = quickCell<xihConnectorCell>(&ctl_->ConnectorCells, &h);
  gone->ProcessId = dead;
  gone->Next = h;
  ctl_->Connectors = h;
  EXPECT_EQ(shmtest::inChild([&] { return xllHousekeepSubpool(ctl_.get()) == xecSTOP ? 0 : 1; }), 0)
      << "-1: the child crashed or hung; 1: answered otherwise";
  EXPECT_EQ(value(id, 0), 0);
  EXPECT_EQ(memcmp(e->Eyecatcher, "XLSB", 4), 0);
  gone->Next = NULL_HQC;
}

// The mutex and event lists are linked through shared memory too: a cell
// of another owner linked to itself ends the tidy's walks at the cells the
// cell block's set can hold, in a child with ten seconds (the old walks
// hung), and the list lock is given back.
TEST_F(Tidy, TheTidyEndsAForgedCycleInEitherList) {
  struct Case {
    const char* what;
    bool mutex;
  } cases[] = {{"mutex list", true}, {"event list", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HQC h = NULL_HQC;
    xllSemCell* loop = cell(c.mutex, c.mutex ? xllKIND_MUTEX_SEMSET : 0x20000, 600, 1, &h);
    loop->Next = h;
    XLAB* a = anchor();
    xllSpinLock& lock = c.mutex ? a->MutexListLock : a->EventListLock;
    EXPECT_EQ(shmtest::inChild([&] {
                return xllTidyUpSems(ctl_.get(), 500, 1) == xecSTOP && lock.LockWord == 1 ? 0 : 1;
              }),
              0)
        << "-1: the child crashed or hung; 1: answered otherwise or kept the lock";
    loop->Next = NULL_HQC;
    EXPECT_EQ(memcmp(loop->Eyecatcher, "XLSB", 4), 0);
  }
}

}  // namespace

// The build without threads: a timed request waits in semtimedop as in the
// threaded build, with no interval timer and no SIGALRM.
#if !VKM_THREADED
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
#endif  // !VKM_THREADED
