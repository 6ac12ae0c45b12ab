// The command lock between processes: misuse refused without blocking or
// touching a semaphore, the wait for a holder, a dead holder's lock free
// again, the removal and re-creation of a queue manager's set, a waiter
// whose set goes, and a set under the key that somebody else made.
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>

#include <fstream>
#include <functional>
#include <string>

#include "coretest.h"
#include "vkmtest.h"
#include "xcsipc.h"
#include "zsl.h"
#include "zut.h"

namespace {

class CommandLock : public ::testing::Test {
 protected:
  void SetUp() override {
    VKMTEST_SKIP_UNLESS_INSTALLATION_USER("the lock trusts only sets of root and the user vkm");
    qm_ = vkmtest::uniqueName("LKQM");
    root_ = vkmtest::dataRoot();
    const int status = vkmtest::runInChild([&] {
      CHILD_CHECK(start());
      CHILD_CHECK(zutEnsureQMDirTree(root_.c_str()) == 0);
      CHILD_CHECK(zutAddMangledQMDirs(qm_.c_str(), root_.c_str()) == 0);
      std::ofstream(root_ + "/qmgrs/" + qm_ + "/qm.ini").flush();
      CHILD_CHECK(zutCreateQMStanza(subpool_, qm_.c_str(), root_.c_str(), qm_.c_str()) == 0);
      return 0;
    });
    ASSERT_TRUE(vkmtest::exitedWith(status, 0));
  }
  void TearDown() override {
    for (key_t k : {globalKey(), qmKey()}) {
      const int id = semget(k, 0, 0);
      if (id >= 0) semctl(id, 0, IPC_RMID);
    }
  }

  // In a child: the common services without a queue manager, as a command.
  bool start() {
    return xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr,
                         &subpool_) == 0;
  }
  key_t globalKey() const { return xcsFtok((root_ + "/qmgrs/@SYSTEM").c_str(), 'S'); }
  key_t qmKey() const { return xcsFtok((root_ + "/qmgrs/" + qm_).c_str(), 'S'); }
  static int setOf(key_t key) { return semget(key, 0, 0); }
  static int valueOf(key_t key) {
    const int id = setOf(key);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
  }
  const char* qm() const { return qm_.c_str(); }
  // Takes the queue manager's lock as the commands do: global, then the
  // queue manager's, then the global one released.
  bool takeQMgr() {
    return zslEnqueue(nullptr) == 0 && zslEnqueue(qm()) == 0 && zslDequeue(nullptr) == 0;
  }
  // A holder in a child: takes the queue manager's lock, tells the parent,
  // waits for its word, then does what it was told ('d' dequeue, 'x'
  // remove the set).
  pid_t holder(vkmtest::Channel& ready, vkmtest::Channel& order) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!start() || !takeQMgr()) _exit(2);
      ready.put('h');
      char what = 0;
      if (!order.get(&what, 60000)) _exit(3);
      const xcsRC rc = what == 'x' ? zslDestqueue(qm()) : zslDequeue(qm());
      _exit(rc == 0 ? 0 : 4);
    }
    return pid;
  }
  // A waiter in a child: reports the result of its take of the queue
  // manager's lock.
  pid_t waiter(vkmtest::Channel& result) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!start() || zslEnqueue(nullptr) != 0) _exit(2);
      const xcsRC rc = zslEnqueue(qm());
      result.put(rc);
      _exit(0);
    }
    return pid;
  }
  static void reap(pid_t pid, int* status = nullptr) {
    int s = 0;
    waitpid(pid, &s, 0);
    if (status != nullptr) *status = s;
  }

  std::string root_, qm_;
  HSUBPOOL subpool_{};
};

// Misuse is refused with the stop code and its record, without blocking,
// and makes or changes no semaphore.
struct Misuse {
  const char* Name;
  std::function<bool()> Setup;  // in the child, before the refused call
  std::function<xcsRC(const char* qm)> Call;
  u16 Function;
  u32 Probe;
};

class CommandLockMisuse : public CommandLock, public ::testing::WithParamInterface<int> {};

TEST_P(CommandLockMisuse, IsRefusedWithoutTouchingASemaphore) {
  const Misuse rows[] = {
      {"QMgrWithoutGlobal", [] { return true; },
       [](const char* qm) { return zslEnqueue(qm); }, fn32::zslEnqueue.Index, 0},
      {"GlobalWhileQMgrHeld", [this] { return takeQMgr(); },
       [](const char*) { return zslEnqueue(nullptr); }, fn32::zslEnqueue.Index, 2},
      {"GlobalTwice", [] { return zslEnqueue(nullptr) == 0; },
       [](const char*) { return zslEnqueue(nullptr); }, fn32::zslEnqueue.Index, 3},
      {"RemoveUnheld", [] { return true; },
       [](const char* qm) { return zslDestqueue(qm); }, fn32::zslDestqueue.Index, 7},
      {"ReleaseUnheld", [] { return true; },
       [](const char*) { return zslDequeue(nullptr); }, fn32::zslDequeue.Index, 0},
  };
  const Misuse& m = rows[GetParam()];
  SCOPED_TRACE(m.Name);
  const int status = vkmtest::runInChild([&] {
    CHILD_CHECK(start());
    CHILD_CHECK(m.Setup());
    const int globalBefore = valueOf(globalKey()), qmBefore = valueOf(qmKey());
    const size_t from = coretest::recordFileLength(getpid());
    CHILD_CHECK(m.Call(qm()) == xecSTOP);
    CHILD_CHECK(valueOf(globalKey()) == globalBefore);
    CHILD_CHECK(valueOf(qmKey()) == qmBefore);
    CHILD_CHECK(coretest::recordsWithProbe(getpid(), m.Function, m.Probe, from) == 1);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

const char* const kMisuseNames[] = {"QMgrWithoutGlobal", "GlobalWhileQMgrHeld", "GlobalTwice",
                                    "RemoveUnheld", "ReleaseUnheld"};
std::string misuseName(const ::testing::TestParamInfo<int>& info) {
  return kMisuseNames[info.param];
}
INSTANTIATE_TEST_SUITE_P(Calls, CommandLockMisuse, ::testing::Range(0, 5), misuseName);

TEST_F(CommandLock, SecondTakerWaitsUntilTheHolderReleases) {
  vkmtest::Channel ready, order, result;
  const pid_t a = holder(ready, order);
  char h = 0;
  ASSERT_TRUE(ready.get(&h));
  EXPECT_EQ(valueOf(qmKey()), 1);
  const pid_t b = waiter(result);
  ASSERT_TRUE(vkmtest::waitUntilBlockedIn(b, {SYS_semop, SYS_semtimedop}));
  xcsRC rc = 1;
  EXPECT_FALSE(result.get(&rc, 200)) << "took a held lock";
  order.put('d');
  ASSERT_TRUE(result.get(&rc));
  EXPECT_EQ(rc, 0u);
  int status = 0;
  reap(a, &status);
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  reap(b);
  // The waiter ended holding it: its undo entry freed it.
  EXPECT_EQ(valueOf(qmKey()), 0);
}

TEST_F(CommandLock, DeadHoldersLockIsFree) {
  vkmtest::Channel ready, order, result;
  const pid_t a = holder(ready, order);
  char h = 0;
  ASSERT_TRUE(ready.get(&h));
  const pid_t b = waiter(result);
  ASSERT_TRUE(vkmtest::waitUntilBlockedIn(b, {SYS_semop, SYS_semtimedop}));
  kill(a, SIGKILL);
  reap(a);
  xcsRC rc = 1;
  ASSERT_TRUE(result.get(&rc));
  EXPECT_EQ(rc, 0u);
  reap(b);
}

TEST_F(CommandLock, RemovedSetIsMadeAgainByTheNextTake) {
  const int status = vkmtest::runInChild([&] {
    CHILD_CHECK(start());
    CHILD_CHECK(takeQMgr());
    const int id = setOf(qmKey());
    CHILD_CHECK(id >= 0);
    CHILD_CHECK(zslDestqueue(qm()) == 0);
    CHILD_CHECK(setOf(qmKey()) < 0 && errno == ENOENT);
    // Not held any more: a second removal is refused.
    CHILD_CHECK(zslDestqueue(qm()) == xecSTOP);
    CHILD_CHECK(takeQMgr());
    CHILD_CHECK(setOf(qmKey()) >= 0);
    CHILD_CHECK(valueOf(qmKey()) == 1);
    CHILD_CHECK(zslDequeue(qm()) == 0);
    CHILD_CHECK(valueOf(qmKey()) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

TEST_F(CommandLock, WaiterWhoseSetIsRemovedEndsWithTheStopCode) {
  vkmtest::Channel ready, order, result;
  const pid_t a = holder(ready, order);
  char h = 0;
  ASSERT_TRUE(ready.get(&h));
  const pid_t b = waiter(result);
  ASSERT_TRUE(vkmtest::waitUntilBlockedIn(b, {SYS_semop, SYS_semtimedop}));
  order.put('x');
  xcsRC rc = 0;
  ASSERT_TRUE(result.get(&rc));
  EXPECT_EQ(rc, xecSTOP);
  int status = 0;
  reap(a, &status);
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  reap(b);
}

TEST_F(CommandLock, SetsMadeHereBelongToTheInstallationUser) {
  const int status = vkmtest::runInChild([&] {
    CHILD_CHECK(start());
    CHILD_CHECK(takeQMgr());
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0));
  for (key_t k : {globalKey(), qmKey()}) {
    struct semid_ds ds {};
    ASSERT_EQ(semctl(setOf(k), 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0660u);
    EXPECT_EQ(ds.sem_nsems, 1u);
    const passwd* vkm = getpwnam("vkm");
    if (geteuid() == 0 && vkm != nullptr) {
      EXPECT_EQ(ds.sem_perm.uid, vkm->pw_uid);
    }
  }
}

// A set under the key that is not one semaphore of root or vkm is refused
// and left as it is.
struct Planted {
  const char* Name;
  int Semaphores;
  bool OtherOwner;
};

class CommandLockPlanted : public CommandLock, public ::testing::WithParamInterface<Planted> {};

TEST_P(CommandLockPlanted, IsRefusedAndLeftAlone) {
  const Planted& p = GetParam();
  if (p.OtherOwner) VKMTEST_SKIP_UNLESS_ROOT("gives a set to another user");
  const int id = semget(qmKey(), p.Semaphores, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_GE(id, 0);
  struct semid_ds ds {};
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
  if (p.OtherOwner) {
    const passwd* other = getpwnam("vkmtest");
    if (other == nullptr) other = getpwnam("nobody");
    ASSERT_NE(other, nullptr);
    ds.sem_perm.uid = other->pw_uid;
    ASSERT_EQ(semctl(id, 0, IPC_SET, &ds), 0);
  }
  const int status = vkmtest::runInChild([&] {
    CHILD_CHECK(start());
    CHILD_CHECK(zslEnqueue(nullptr) == 0);
    const size_t from = coretest::recordFileLength(getpid());
    CHILD_CHECK(zslEnqueue(qm()) == xecSTOP);
    CHILD_CHECK(coretest::recordsWithProbe(getpid(), fn32::zslEnqueue.Index, 5, from) == 1);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  struct semid_ds after {};
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &after), 0);
  EXPECT_EQ(after.sem_perm.uid, ds.sem_perm.uid);
  EXPECT_EQ(after.sem_perm.mode, ds.sem_perm.mode);
  EXPECT_EQ(semctl(id, 0, GETVAL), 0);
}

INSTANTIATE_TEST_SUITE_P(Sets, CommandLockPlanted,
                         ::testing::Values(Planted{"OtherUsers", 1, true},
                                           Planted{"TwoSemaphores", 2, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
