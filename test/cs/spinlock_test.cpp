// Spin locks in shared memory: one attempt and waiting, takeover of a lock
// whose holding process was killed, and exclusion between processes.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>

#include <chrono>
#include <fstream>

#include "vkmtest.h"
#include "subpool_support.h"

namespace {

struct Shared {
  xllSpinLock lock;
  volatile u32 counter;
};

class SpinLockTest : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    sptest::PrivateSubpool::SetUp();
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    shared_ = static_cast<Shared*>(p);
    ASSERT_EQ(xllSpinLockInit(&shared_->lock), 0u);
  }
  void TearDown() override {
    munmap(shared_, sizeof(Shared));
    removeFixLockSet();
    sptest::PrivateSubpool::TearDown();
  }
  // The takeover opens the machine-wide subpools-lock set, whose key comes
  // from the data root directory; the test's root gets its own set.
  static std::string vksIni() { return vkmtest::dataRoot() + "/vks.ini"; }
  static void makeVksIni() { std::ofstream(vksIni()) << "\n"; }
  static int fixLockSet() {
    const key_t key = xcsFtok(vkmtest::dataRoot().c_str(), xcsFTOK_SEMAPHORE);
    return key == -1 ? -1 : semget(key, 0, 0);
  }
  static void removeFixLockSet() {
    const int id = fixLockSet();
    if (id != -1) semctl(id, 0, IPC_RMID);
  }
  Shared* shared_ = nullptr;
};

TEST_F(SpinLockTest, TakenRefusedWithZeroWaitAndReleased) {
  xllSpinLock* l = &shared_->lock;
  EXPECT_EQ(l->LockWord, 1u);
  EXPECT_EQ(l->OwnerPID, -1);

  ASSERT_EQ(xllSpinLockRequest(l, xllSPIN_NO_WAIT), 0u);
  EXPECT_EQ(l->LockWord, xllSPIN_HELD_BY(getpid()));
  EXPECT_EQ(l->OwnerPID, getpid());
  // The holder is the process: a second attempt of this process is refused
  // like any other.
  EXPECT_EQ(xllSpinLockRequest(l, xllSPIN_NO_WAIT), xecL_W_TIMEOUT);
  const int st = vkmtest::runInChild(
      [&] { return xllSpinLockRequest(l, xllSPIN_NO_WAIT) == xecL_W_TIMEOUT ? 0 : 1; });
  EXPECT_TRUE(vkmtest::exitedWith(st, 0));

  ASSERT_EQ(xllSpinLockRelease(l), 0u);
  EXPECT_EQ(l->LockWord, 1u);
  EXPECT_EQ(l->OwnerPID, -1);
  EXPECT_EQ(xllSpinLockRequest(l, xllSPIN_WAIT), 0u);
  EXPECT_EQ(xllSpinLockRelease(l), 0u);
}

TEST_F(SpinLockTest, TransferChangesTheHolderOnly) {
  xllSpinLock* l = &shared_->lock;
  ASSERT_EQ(xllSpinLockRequest(l, xllSPIN_NO_WAIT), 0u);
  EXPECT_EQ(xllSpinLockTransferLock(l, 4711), 0u);
  EXPECT_EQ(l->LockWord, xllSPIN_HELD_BY(4711));
  EXPECT_EQ(l->OwnerPID, 4711);
  xllSpinLockRelease(l);
}

TEST_F(SpinLockTest, HolderKilledWhileHoldingIsTakenOver) {
  makeVksIni();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  fflush(nullptr);
  const pid_t holder = fork();
  if (holder == 0) {
    if (xllSpinLockRequest(&shared_->lock, xllSPIN_WAIT) != 0) _exit(1);
    char c = 'x';
    (void)!write(ready[1], &c, 1);
    for (;;) pause();
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(shared_->lock.OwnerPID, holder);
  kill(holder, SIGKILL);
  int st = 0;
  waitpid(holder, &st, 0);
  ASSERT_TRUE(WIFSIGNALED(st));

  ASSERT_EQ(xllSpinLockRequest(&shared_->lock, xllSPIN_WAIT), 0u);
  EXPECT_EQ(shared_->lock.LockWord, xllSPIN_HELD_BY(getpid()));
  EXPECT_EQ(shared_->lock.OwnerPID, getpid());
  // The fix lock was given back.  A process outside the installation
  // repairs under a lock of its own and makes no machine-wide set.
  const int set = fixLockSet();
  if (vkmtest::inInstallation()) {
    ASSERT_NE(set, -1);
    EXPECT_EQ(semctl(set, 1, GETVAL), 0);
  } else {
    EXPECT_EQ(set, -1);
  }
  // A second waiter finds the repaired lock held by a live process and
  // waits normally.
  st = vkmtest::runInChild(
      [&] { return xllSpinLockRequest(&shared_->lock, xllSPIN_NO_WAIT) == xecL_W_TIMEOUT ? 0 : 1; });
  EXPECT_TRUE(vkmtest::exitedWith(st, 0));
  EXPECT_EQ(shared_->lock.OwnerPID, getpid());
  xllSpinLockRelease(&shared_->lock);
  close(ready[0]);
  close(ready[1]);
}

// Holder ids that cannot name one live process: 0 and negative ids would
// address process groups in kill(), so they count as dead holders.
TEST_F(SpinLockTest, HolderIdsOfZeroOrLessAreTakenOver) {
  makeVksIni();
  for (i32 bogus : {0, -5}) {
    SCOPED_TRACE(bogus);
    shared_->lock.LockWord = 0;
    shared_->lock.OwnerPID = bogus;
    ASSERT_EQ(xllSpinLockRequest(&shared_->lock, xllSPIN_WAIT), 0u);
    EXPECT_EQ(shared_->lock.OwnerPID, getpid());
    xllSpinLockRelease(&shared_->lock);
  }
}

// A member of the installation may raise the machine-wide fix lock: a
// takeover then ends with a clear error after a bounded wait instead of
// hanging.
TEST_F(SpinLockTest, ARaisedFixLockEndsATakeoverWithAnErrorInsteadOfAHang) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the installation takes the fix lock");
  makeVksIni();
  shared_->lock.LockWord = 0;  // held by nobody alive: makes the set
  ASSERT_EQ(xllSpinLockRequest(&shared_->lock, xllSPIN_WAIT), 0u);
  xllSpinLockRelease(&shared_->lock);
  const int set = fixLockSet();
  ASSERT_NE(set, -1);
  sembuf raise{1, 1, 0};
  ASSERT_EQ(semop(set, &raise, 1), 0);
  shared_->lock.LockWord = 0;
  auto nowMs = [] {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
  };
  const long long t0 = nowMs();
  EXPECT_EQ(xllSpinLockRequest(&shared_->lock, xllSPIN_WAIT), xecSTOP);
  const long long spent = nowMs() - t0;
  EXPECT_GE(spent, 4500);
  EXPECT_LT(spent, 9000);
  sembuf lower{1, -1, 0};
  EXPECT_EQ(semop(set, &lower, 1), 0);
  ASSERT_EQ(xllSpinLockRequest(&shared_->lock, xllSPIN_WAIT), 0u);
  xllSpinLockRelease(&shared_->lock);
}

// Outside the installation the machine-wide fix lock is not used at all: a
// set that a user made at its key and left raised (as the key is known,
// anybody can) does not hold up the takeover of a dead holder.
TEST_F(SpinLockTest, OutsideTheInstallationARaisedFixLockDoesNotHoldUpATakeover) {
  const bool root = geteuid() == 0;
  if (!root && vkmtest::inInstallation()) GTEST_SKIP() << "runs outside the installation";
  if (root && vkmtest::nobodyUid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "no user 'nobody'";
  makeVksIni();
  const key_t key = xcsFtok(vkmtest::dataRoot().c_str(), xcsFTOK_SEMAPHORE);
  ASSERT_NE(key, -1);
  const int set = semget(key, 2, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(set, 0);
  sembuf raise{1, 1, 0};
  ASSERT_EQ(semop(set, &raise, 1), 0);
  const int status = vkmtest::runInChild([&] {
    if (root) CHILD_CHECK(vkmtest::becomeNobody());
    shared_->lock.LockWord = 0;  // held by nobody alive
    shared_->lock.OwnerPID = 0;
    const auto start = std::chrono::steady_clock::now();
    CHILD_CHECK(xllSpinLockRequest(&shared_->lock, xllSPIN_WAIT) == 0);
    CHILD_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(2));
    CHILD_CHECK(shared_->lock.OwnerPID == getpid());
    CHILD_CHECK(xllSpinLockRelease(&shared_->lock) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  EXPECT_EQ(semctl(set, 1, GETVAL), 1);
}

TEST_F(SpinLockTest, ProcessesIncrementingUnderTheLockGiveTheExactTotal) {
  constexpr int kProcs = 4;
  constexpr u32 kEach = 20000;
  shared_->counter = 0;
  pid_t kids[kProcs];
  fflush(nullptr);
  for (pid_t& k : kids) {
    k = fork();
    if (k == 0) {
      for (u32 i = 0; i < kEach; i++) {
        if (xllSpinLockRequest(&shared_->lock, xllSPIN_WAIT) != 0) _exit(1);
        // A torn read-modify-write: loses counts unless the lock excludes.
        const u32 v = shared_->counter;
        if (i % 64 == 0) sched_yield();
        shared_->counter = v + 1;
        xllSpinLockRelease(&shared_->lock);
      }
      _exit(0);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(vkmtest::exitedWith(st, 0));
  }
  EXPECT_EQ(shared_->counter, kProcs * kEach);
  EXPECT_EQ(shared_->lock.LockWord, 1u);
  EXPECT_EQ(shared_->lock.OwnerPID, -1);
}

}  // namespace
