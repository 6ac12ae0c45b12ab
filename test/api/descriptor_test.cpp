// Connection descriptors: tokens, the thread and process they belong to,
// deletion, look-ups, the table's limit, and the front every checked verb
// shares (re-entry, broken connections, the XA-driven refusal).  Each test
// makes its connected descriptor by hand, as connect leaves it; one
// without a binding table passes the front and reaches no slot.
#include <dlfcn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api_support.h"
#include "subpool_support.h"

namespace {

using apitest::Connected;

class Descriptor : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    sptest::PrivateSubpool::SetUp();
    apitest::gBreaks = 0;
    apitest::gClearUps = 0;
  }
};

VKLONG commitOn(VKHCONN h) {
  VKLONG cc = -1, rc = -1;
  VKCMIT(h, &cc, &rc);
  return cc == VKCC_FAILED ? rc : -cc;
}

VKLONG putOn(VKHCONN h) {
  VKLONG cc = -1, rc = -1;
  VKMD md{};
  VKPMO pmo{};
  VKPUT(h, 1, &md, &pmo, 0, nullptr, &cc, &rc);
  return cc == VKCC_FAILED ? rc : -cc;
}

TEST_F(Descriptor, TokenNamesTheThreadsCurrentDescriptor) {
  Connected a;
  ASSERT_TRUE(a.ok());
  EXPECT_GT(a.hconn(), 0) << "never 0, never negative: -1 stays none";
  EXPECT_EQ(std::string(a.pcd()->EyeCatcher, 4), "ZSTP");
  EXPECT_EQ(a.pcd()->AgentHconn, VKHC_UNUSABLE_HCONN);
  EXPECT_EQ(a.pcd()->Identity.OwnerProcess, static_cast<u32>(getpid()));
  EXPECT_EQ(zstVerifyPCD2(a.hconn(), &CLIASAnchor), 0u);
  PCD* found = nullptr;
  EXPECT_EQ(zstGetPcdByTid(0, &found, &CLIASAnchor), 0u);
  EXPECT_EQ(found, a.pcd());
  // A second descriptor on the thread replaces the first as its current one.
  Connected b;
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b.hconn(), a.hconn());
  EXPECT_EQ(zstVerifyPCD2(a.hconn(), &CLIASAnchor), 2u);
  EXPECT_EQ(zstVerifyPCD2(b.hconn(), &CLIASAnchor), 0u);
}

TEST_F(Descriptor, OnlyAConnectedDescriptorVerifies) {
  Connected a;
  ASSERT_TRUE(a.ok());
  a.pcd()->State &= ~zstPCD_CONNECTED;
  EXPECT_EQ(zstVerifyPCD2(a.hconn(), &CLIASAnchor), 2u);
  EXPECT_EQ(commitOn(a.hconn()), VKRC_HCONN_ERROR);
}

// Tokens from before a delete, made up, or of another descriptor: 2018.
TEST_F(Descriptor, StaleAndMadeUpTokensAreRefused) {
  VKHCONN stale;
  {
    Connected a;
    ASSERT_TRUE(a.ok());
    stale = a.hconn();
    ASSERT_EQ(a.remove(), 0u);
    EXPECT_EQ(zstVerifyPCD2(stale, &CLIASAnchor), 2u);
    EXPECT_EQ(commitOn(stale), VKRC_HCONN_ERROR);
  }
  Connected b;
  ASSERT_TRUE(b.ok());
  const VKHCONN made[] = {stale, 0, -1, 1, b.hconn() + 1, b.hconn() ^ (1 << 20), INT32_MIN};
  for (VKHCONN h : made) {
    if (h == b.hconn()) continue;
    EXPECT_EQ(zstVerifyPCD2(h, &CLIASAnchor), 2u) << h;
    EXPECT_EQ(putOn(h), VKRC_HCONN_ERROR) << h;
  }
  EXPECT_EQ(zstVerifyPCD2(b.hconn(), &CLIASAnchor), 0u);
}

TEST_F(Descriptor, DeletingTwiceAnswers2) {
  Connected a;
  ASSERT_TRUE(a.ok());
  PCD* p = a.pcd();
  EXPECT_EQ(a.remove(), 0u);
  EXPECT_EQ(zstDeletePCD(p, &CLIASAnchor), 2u);
  EXPECT_EQ(zstDeletePCD2(p), 2u);
  EXPECT_EQ(zstDeletePCD2(nullptr), 2u);
  PCD* found = reinterpret_cast<PCD*>(1);
  EXPECT_EQ(zstGetPcdByTid(0, &found, &CLIASAnchor), 0u);
  EXPECT_EQ(found, nullptr);
}

TEST_F(Descriptor, ByRmidOnlyAnXAOpenDescriptorOfThatRmid) {
  Connected a;
  ASSERT_TRUE(a.ok());
  PCD* sentinel = reinterpret_cast<PCD*>(0x1234);
  PCD* out = sentinel;
  EXPECT_EQ(zstGetPcdByRmid(0, 7, &out, &CLIASAnchor), zstPCD_NOT_FOUND);
  EXPECT_EQ(out, sentinel) << "the output is left alone";
  a.pcd()->State |= zstPCD_XA_OPEN;
  a.pcd()->RmId = 7;
  EXPECT_EQ(zstGetPcdByRmid(0, 8, &out, &CLIASAnchor), zstPCD_NOT_FOUND);
  EXPECT_EQ(zstGetPcdByRmid(0, 7, &out, &CLIASAnchor), 0);
  EXPECT_EQ(out, a.pcd());
}

#if VKM_THREADED
// Another thread holding the token is refused, and the connecting thread's
// own use of it goes on.
TEST_F(Descriptor, ATokenOnASecondThreadIsRefused) {
  Connected a;
  ASSERT_TRUE(a.ok());
  const VKHCONN h = a.hconn();
  VKLONG second[3] = {};
  std::thread t([&] {
    second[0] = static_cast<VKLONG>(zstVerifyPCD2(h, &CLIASAnchor));
    second[1] = commitOn(h);
    second[2] = putOn(h);
  });
  t.join();
  EXPECT_EQ(second[0], 2);
  EXPECT_EQ(second[1], VKRC_HCONN_ERROR);
  EXPECT_EQ(second[2], VKRC_HCONN_ERROR);
  EXPECT_EQ(zstVerifyPCD2(h, &CLIASAnchor), 0u);
  EXPECT_EQ(a.pcd()->CallInProgress, 0u);
}

// A descriptor that another thread deleted is never read again through
// the thread it belonged to.
TEST_F(Descriptor, ADescriptorDeletedElsewhereIsNoLongerTheThreadsOwn) {
  Connected a;
  ASSERT_TRUE(a.ok());
  const VKHCONN h = a.hconn();
  std::thread t([&] { EXPECT_EQ(a.remove(), 0u); });
  t.join();
  EXPECT_EQ(zstVerifyPCD2(h, &CLIASAnchor), 2u);
  PCD* found = reinterpret_cast<PCD*>(1);
  zstGetPcdByTid(0, &found, &CLIASAnchor);
  EXPECT_EQ(found, nullptr);
}
#endif

// A child created by fork that uses its parent's token gets 2018; the
// inherited descriptor is deleted there without a call into the binding
// (nothing is sent on the parent's pipes, none of their ends detached),
// and the parent's connection is untouched.
TEST_F(Descriptor, AForkChildUsingItsParentsTokenIsRefused) {
  Connected a;
  ASSERT_TRUE(a.ok());
  BindingFunctionTable table = apitest::countingTable();
  a.pcd()->FunctionTable = &table;
  const VKHCONN h = a.hconn();
  PCD* parents = a.pcd();
  const int status = vkmtest::runInChild([&] {
    CHILD_CHECK(commitOn(h) == VKRC_HCONN_ERROR);
    CHILD_CHECK(zstDeletePCD(parents, &CLIASAnchor) == 2);  // gone already
    CHILD_CHECK(putOn(h) == VKRC_HCONN_ERROR);
    PCD* found = reinterpret_cast<PCD*>(1);
    zstGetPcdByTid(0, &found, &CLIASAnchor);
    CHILD_CHECK(found == nullptr);
    CHILD_CHECK(apitest::gBreaks == 0 && apitest::gClearUps == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  EXPECT_EQ(zstVerifyPCD2(h, &CLIASAnchor), 0u);
  EXPECT_EQ(a.pcd(), parents);
  EXPECT_EQ(memcmp(parents->EyeCatcher, "ZSTP", 4), 0);
  EXPECT_EQ(apitest::gBreaks + apitest::gClearUps, 0);
}

#if VKM_THREADED
// The child's refusal needs no lock: a parent thread that held the local
// thread lock when the process forked does not exist in the child, and
// the child still gets its answer instead of waiting for ever.
TEST_F(Descriptor, AForkChildIsAnsweredWhateverLockAParentThreadHeld) {
  Connected a;
  ASSERT_TRUE(a.ok());
  const VKHCONN h = a.hconn();
  std::atomic<int> step{0};
  std::thread holder([&] {
    u32 locked = 0;
    zutLockLocalThreads(&locked);
    step = 1;
    while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    zutUnlockLocalThreads();
  });
  while (step.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  vkmtest::Child child([&] {
    alarm(20);  // a hang ends the child with SIGALRM
    CHILD_CHECK(commitOn(h) == VKRC_HCONN_ERROR);
    return 0;
  });
  step = 2;
  holder.join();
  const int status = child.wait();
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  EXPECT_EQ(zstVerifyPCD2(h, &CLIASAnchor), 0u);
}
#endif

// A table of two: the third insert fails with 1 and frees what it took;
// once one goes, there is room again.
TEST_F(Descriptor, AFullTableRefusesAnInsert) {
  zstPcdSlot slots[2];
  CLIAS small = {{'Z', 'S', 'T', 'A'}, 2, slots, {0}, {0}, {}};
  Connected a(&small);
  Connected b(&small);
  ASSERT_TRUE(a.ok() && b.ok());
  PCD* c = nullptr;
  char name[48];
  memset(name, ' ', sizeof name);
  EXPECT_EQ(zstInsertPCD2(name, &c, xcsIC_NULL_SUBPOOL, &small, nullptr), 1u);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(zstVerifyPCD2(b.hconn(), &small), 0u) << "b stays the thread's current descriptor";
  const VKHCONN old = a.hconn();
  ASSERT_EQ(a.remove(), 0u);
  Connected d(&small);
  ASSERT_TRUE(d.ok());
  EXPECT_NE(d.hconn(), old) << "a slot's next token differs";
  CLIAS unnamed = {{'X', 'X', 'X', 'X'}, 2, slots, {0}, {0}, {}};
  EXPECT_EQ(zstInsertPCD2(name, &c, xcsIC_NULL_SUBPOOL, &unnamed, nullptr), 1u);
}

// The front of the checked verbs.
TEST_F(Descriptor, ACallOfTheSameConnectionInProgressIsRefused) {
  Connected a;
  ASSERT_TRUE(a.ok());
  {
    VKLONG cc = 0, rc = 0;
    zstVerbCall outer(a.hconn(), &cc, &rc);
    ASSERT_TRUE(outer.ok());
    EXPECT_EQ(a.pcd()->CallInProgress, 1u);
    // A signal handler or an exit of this thread calling in again.
    EXPECT_EQ(putOn(a.hconn()), VKRC_CALL_IN_PROGRESS);
    EXPECT_EQ(commitOn(a.hconn()), VKRC_CALL_IN_PROGRESS);
    VKLONG dcc = 0, drc = 0;
    VKHCONN h = a.hconn();
    VKDISC(&h, &dcc, &drc);
    EXPECT_EQ(drc, VKRC_CALL_IN_PROGRESS);
    EXPECT_EQ(a.pcd()->CallInProgress, 1u) << "only the call that set the mark clears it";
  }
  EXPECT_EQ(a.pcd()->CallInProgress, 0u);
  a.pcd()->ConversionInProgress = 1;  // a conversion exit of this thread calling
  EXPECT_EQ(putOn(a.hconn()), VKRC_CALL_IN_PROGRESS);
  a.pcd()->ConversionInProgress = 0;
  EXPECT_EQ(putOn(a.hconn()), 0) << "the front passes; without a table no slot is called";
}

TEST_F(Descriptor, ABrokenConnectionGives2009AndIsBrokenAgainThroughItsTable) {
  Connected a;
  ASSERT_TRUE(a.ok());
  BindingFunctionTable table = apitest::countingTable();
  a.pcd()->FunctionTable = &table;
  a.pcd()->State |= zstPCD_BROKEN;
  EXPECT_EQ(putOn(a.hconn()), VKRC_CONNECTION_BROKEN);
  EXPECT_EQ(commitOn(a.hconn()), VKRC_CONNECTION_BROKEN);
  EXPECT_EQ(apitest::gBreaks, 2);
  EXPECT_EQ(a.pcd()->CallInProgress, 0u);
}

TEST_F(Descriptor, SyncpointVerbsRefuseAnXADrivenConnection) {
  for (u32 bit : {zstPCD_XA_OPEN, zstPCD_ONE_PHASE}) {
    Connected a;
    ASSERT_TRUE(a.ok());
    a.pcd()->State |= bit;
    VKLONG cc = 0, rc = 0;
    VKBACK(a.hconn(), &cc, &rc);
    EXPECT_EQ(rc, VKRC_ENVIRONMENT_ERROR) << bit;
    EXPECT_EQ(commitOn(a.hconn()), VKRC_ENVIRONMENT_ERROR) << bit;
    VKBEGIN(a.hconn(), nullptr, &cc, &rc);
    EXPECT_EQ(rc, VKRC_ENVIRONMENT_ERROR) << bit;
    EXPECT_EQ(putOn(a.hconn()), 0) << "other verbs do not look";
  }
}

// Common services for a queue manager's IPC subpool: the subpool
// "<directory>/@ipcc", and the start's own result.
TEST_F(Descriptor, StartingCommonServicesNamesTheIPCSubpool) {
  HSUBPOOL sp{};
  const std::string dir = vkmtest::uniqueName("NOQM");
  HSUBPOOL direct{};
  const xcsRC expected = xcsInitialize(xcsSCOPE_CONNECT, 0x4181, (dir + "/@ipcc").c_str(),
                                       vkmtest::dataRoot().c_str(), &direct);
  ASSERT_NE(expected, 0u) << "no such subpool";
  EXPECT_EQ(zstInitCS(dir.c_str(), vkmtest::dataRoot().c_str(), &sp, &CLIASAnchor), expected);
  const std::string tooLong(49, 'Q');
  EXPECT_EQ(zstInitCS(tooLong.c_str(), vkmtest::dataRoot().c_str(), &sp, &CLIASAnchor),
            xecF_E_INVALID_PARAMETER_VALUE);
}

}  // namespace
