// Mutexes of a subpool: recursion, time-outs, release by a stranger, the
// takeover after the owner's process was killed, the spin kind and the
// checks of the front.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "lock_support.h"

namespace {

class Mutex : public locktest::Locks {
 protected:
  HMTX make(u32 type = 1, u32 attributes = 0, i32 owner = 0) {
    HMTX m = NULL_HMTX;
    EXPECT_EQ(xclCSCreateMutex(sp_, owner, &m, type, attributes), 0u);
    return m;
  }
  u32 ownedHere(HMTX m) {
    u32 owned = 7;
    EXPECT_EQ(xcsQueryMutexSem(m, &owned), 0u);
    return owned;
  }
};

TEST_F(Mutex, ASecondRequestByTheOwnerIsRefusedAndTheMutexStaysOwned) {
  for (u32 type : {1u, 3u}) {
    SCOPED_TRACE(type);
    HMTX m = make(type);
    ASSERT_EQ(xcsRequestMutexSemFn(&m, -1), 0u);
    EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), xecSTOP);
    EXPECT_EQ(ownedHere(m), 1u);
    EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
    EXPECT_EQ(ownedHere(m), 0u);
    EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), 0u);
    EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

TEST_F(Mutex, TimeOutsOnAHeldMutexEndAfterAboutTheirLength) {
  for (u32 type : {1u, 3u}) {
    SCOPED_TRACE(type);
    HMTX m = make(type, 0, 1);
    EXPECT_EQ(ownedHere(m), 1u);
    std::thread([&] {
      EXPECT_EQ(ownedHere(m), 0u);
      long long t0 = locktest::nowMs();
      EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), xecL_W_TIMEOUT);
      EXPECT_LT(locktest::nowMs() - t0, 100);
      if (type == 1) {
        t0 = locktest::nowMs();
        EXPECT_EQ(xcsRequestMutexSemFn(&m, 300), xecL_W_TIMEOUT);
        const long long spent = locktest::nowMs() - t0;
        EXPECT_GE(spent, 280);
        EXPECT_LT(spent, 1500);
      }
    }).join();
    EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

TEST_F(Mutex, AReleaseWakesTheWaiterOfAnotherThread) {
  HMTX m = make();
  ASSERT_EQ(xcsRequestMutexSemFn(&m, -1), 0u);
  std::atomic<int> got{0};
  std::thread waiter([&] {
    EXPECT_EQ(xcsRequestMutexSemFn(&m, 5000), 0u);
    got = 1;
    EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  });
  ASSERT_TRUE(locktest::untilAsleep(m));
  EXPECT_EQ(got.load(), 0);
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  waiter.join();
  EXPECT_EQ(got.load(), 1);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

TEST_F(Mutex, AReleaseByAStrangerPoisonsAThreadLevelMutex) {
  HMTX m = make();
  ASSERT_EQ(xcsRequestMutexSemFn(&m, -1), 0u);
  std::thread([&] { EXPECT_EQ(xcsReleaseMutexSemFn(&m), xecSTOP); }).join();
  // Nobody, not even the old owner, is granted it again.
  EXPECT_EQ(ownedHere(m), 0u);
  std::thread([&] { EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), xecL_W_TIMEOUT); }).join();
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

TEST_F(Mutex, AReleaseByAStrangerOfASpinMutexIsRefusedAndLeavesTheOwner) {
  HMTX m = make(3);
  ASSERT_EQ(xcsRequestMutexSemFn(&m, -1), 0u);
  std::thread([&] { EXPECT_EQ(xcsReleaseMutexSemFn(&m), xecL_E_NOT_OWNER); }).join();
  EXPECT_EQ(ownedHere(m), 1u);
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  EXPECT_EQ(xclDeleteMutexMem(m), xecL_E_INVALID_HANDLE);
}

TEST_F(Mutex, AnUnknownTypeIsRefusedAndTheHandleLeftAlone) {
  HMTX m = NULL_HMTX;
  m.QCNumber = 42;
  EXPECT_EQ(xclCSCreateMutex(sp_, 0, &m, 4, 0), xecL_E_INVALID_TYPE);
  EXPECT_EQ(m.QCNumber, 42);
}

// The kind a mutex gets in a subpool kept to its group: socket waits when
// it asks for them (its waiters may have no wait semaphore of their own),
// else the thread-level kind; a spin mutex when asked for.  Each is taken,
// released and deleted.
TEST_F(Mutex, TheKindFollowsTheRequestInASubpoolKeptToItsGroup) {
  ASSERT_EQ(sp_->Handle.Attributes & xllATTR_WORLD_ACCESS, 0u);
  const struct {
    u32 Type, Attributes, Kind;
  } rows[] = {{2, xclATTR_SOCKET_WAIT, xllKIND_MUTEX_SOCKET},
              {0, xclATTR_SOCKET_WAIT | xclATTR_OWNER_DEATH_SILENT, xllKIND_MUTEX_SOCKET},
              {2, 0, xlsKIND_MUTEX},
              {1, xclATTR_SOCKET_WAIT, xlsKIND_MUTEX},
              {3, xclATTR_SOCKET_WAIT, xllKIND_MUTEX_SPIN}};
  for (const auto& row : rows) {
    HMTX m = make(row.Type, row.Attributes);
    const u32* cell = locktest::cellOf<u32>(m);
    ASSERT_NE(cell, nullptr) << row.Type;
    EXPECT_EQ(cell[1], row.Kind) << row.Type << " " << row.Attributes;
    EXPECT_EQ(xcsRequestMutexSemFn(&m, -1), 0u) << row.Type;
    EXPECT_EQ(ownedHere(m), 1u) << row.Type;
    EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u) << row.Type;
    EXPECT_EQ(xclDeleteMutexMem(m), 0u) << row.Type;
  }
}

// The holder process is killed while another process waits without limit:
// within one wait slice the waiter obtains the mutex, is told once, and the
// next request is normal.
TEST_F(Mutex, TheWaiterTakesOverFromAKilledHolderAndIsToldOnce) {
  HMTX m = make();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    char b = xcsRequestMutexSemFn(&m, -1) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &b, 1);
    for (;;) pause();
  }
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(b, 'y');
  std::thread killer([&] {
    if (locktest::untilAsleep(m)) kill(holder, SIGKILL);
  });
  const long long t0 = locktest::nowMs();
  const xcsRC rc = xcsRequestMutexSemFn(&m, -1);
  const long long spent = locktest::nowMs() - t0;
  killer.join();
  locktest::Locks::reap(holder);
  EXPECT_EQ(rc, xecL_W_SEM_OWNER_DIED);
  EXPECT_LT(spent, 12000);
  EXPECT_EQ(ownedHere(m), 1u);
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), 0u);
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

// A dead holder found by a request with time-out 0 is taken over at once;
// attribute 0x02 makes the takeover silent, 0x01 fatal.
TEST_F(Mutex, ATryOfAMutexWhoseHolderIsGoneTakesItOver) {
  struct Case {
    u32 attributes;
    xcsRC first;
  } cases[] = {{0, xecL_W_SEM_OWNER_DIED}, {xclATTR_OWNER_DEATH_SILENT, 0},
               {xclATTR_OWNER_DEATH_FATAL, xecSTOP_ALL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    HMTX m = make(1, c.attributes);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) _exit(xcsRequestMutexSemFn(&m, -1) == 0 ? 0 : 1);
    ASSERT_EQ(locktest::Locks::reap(holder), 0);
    EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), c.first);
    if (c.first != xecSTOP_ALL) {
      EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
      EXPECT_EQ(xcsRequestMutexSemFn(&m, 0), 0u);
      EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
    }
    EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  }
}

// A cell's semaphore id can be rewritten by any process of the subpool: a
// set that this process did not make from its own keys is never operated
// on, for the control lock of a mutex or of an event.
TEST_F(Mutex, ASemaphoreIdRewrittenInACellIsNotObeyed) {
  const int foreign = semget(IPC_PRIVATE, 1, 0600);
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(semctl(foreign, 0, SETVAL, 1), 0);
  HMTX m = make(1, 0, 1);
  HEV e = NULL_HEV;
  ASSERT_EQ(xcsCreateTypedEventSem(handle_, 1, 0, &e), 0u);
  struct Case {
    const char* what;
    u32* id;
    u32* num;
    std::function<xcsRC()> use;
    xcsRC expected;
  } cases[] = {
      {"mutex control lock", &locktest::cellOf<xlsMutexCell>(m)->CtlSemId,
       &locktest::cellOf<xlsMutexCell>(m)->CtlSemNum,
       [&] {
         xcsRC rc = 0;
         std::thread([&] { rc = xcsRequestMutexSemFn(&m, 0); }).join();
         return rc;
       },
       xecSTOP},
      // An event's wait and post take no control lock: they go on.
      {"event control lock", &locktest::cellOf<xlsEventCell>(e)->CtlSemId,
       &locktest::cellOf<xlsEventCell>(e)->CtlSemNum,
       [&] {
         const xcsRC rc = xcsWaitEventSem(e, 0);
         if (rc != xecL_W_TIMEOUT) return rc;
         const xcsRC post = xcsPostEventSem(e);
         return post != 0 ? post : xcsWaitEventSem(e, 0);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u32 id = *c.id, num = *c.num;
    *c.id = static_cast<u32>(foreign);
    *c.num = 0;
    EXPECT_EQ(c.use(), c.expected);
    EXPECT_EQ(semctl(foreign, 0, GETVAL), 1);
    *c.id = id;
    *c.num = num;
  }
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
  EXPECT_EQ(xcsCloseEventSem(e), 0u);
  semctl(foreign, 0, IPC_RMID);
}

// The uncontended request and release keep the function-stack contract
// without a scope of their own: wherever the ring stands, the history gets
// each front's entry and exit in order and the stack depth comes back.  A
// request that finds the mutex its own goes on the long way after its
// entry and still leaves one exit, with the refusal's code.
TEST_F(Mutex, TheFrontsKeepTheFunctionStackWhereverTheRingStands) {
  HMTX m = make();
  XIHT* t = xihThreadBlock();
  ASSERT_NE(t, nullptr);
  const u32 request = fn23::xcsRequestMutexSemFn.id();
  const u32 release = fn23::xcsReleaseMutexSemFn.id();
  const u32 depth = t->StackDepth;
  for (u32 start : {0u, 100u, xihHISTORY_SLOTS - 6, xihHISTORY_SLOTS - 5, xihHISTORY_SLOTS - 4,
                    xihHISTORY_SLOTS - 3, xihHISTORY_SLOTS - 2, xihHISTORY_SLOTS - 1}) {
    SCOPED_TRACE(start);
    t->HistoryIndex = start;
    ASSERT_EQ(xcsRequestMutexSemFn(&m, -1), 0u);
    EXPECT_EQ(t->StackDepth, depth);
    ASSERT_EQ(xcsReleaseMutexSemFn(&m), 0u);
    EXPECT_EQ(t->StackDepth, depth);
    vkmtest::expectTwoCallsInHistory(t, start, request, release);
  }
  t->HistoryIndex = 10;
  ASSERT_EQ(xcsRequestMutexSemFn(&m, -1), 0u);
  ASSERT_EQ(xcsRequestMutexSemFn(&m, 0), xecSTOP);
  EXPECT_EQ(t->StackDepth, depth);
  EXPECT_EQ(t->History[(t->HistoryIndex + xihHISTORY_SLOTS - 1) % xihHISTORY_SLOTS],
            xtrExitWord(request, xecSTOP));
  EXPECT_EQ(xcsReleaseMutexSemFn(&m), 0u);
  EXPECT_EQ(xclDeleteMutexMem(m), 0u);
}

}  // namespace
