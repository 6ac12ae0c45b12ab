// Session anchor across processes: created by one process and read by an
// exec'd second one, destroyed without leaving segments or semaphores, the
// running test for every status value, and the wait for processes attached
// to the IPC subpool.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "core_support.h"
#include "zsq.h"
#include "zut.h"
#include "zutrc.h"

namespace {

using coretest::Holder;
using coretest::ipcIds;
using coretest::root;
using coretest::uniqueName;
using sptest::SubpoolGuard;
using vkmtest::Channel;
using vkmtest::Child;

}  // namespace

// qmbuild's anchor: a second program finds the names blank-padded and as
// strings, the prefix, every tuning value unset but the end pause (50000),
// the status and the controller anchor's creation fields; destroying it
// gives back exactly the segments and semaphore sets it took.
TEST(SessionAnchor, CreatedAnchorIsReadByAnotherProgramAndLeavesNothingBehind) {
  const std::string dir = uniqueName("ANC");
  SubpoolGuard guard(dir, true);
  Channel result;
  Child creator([&] {
    HSUBPOOL h{};
    CHILD_CHECK(coretest::startQMgr(dir, &h) == 0);
    const std::set<int> shmBefore = ipcIds("shm");
    const std::set<int> semBefore = ipcIds("sem");
    LSAB* a = nullptr;
    const std::string qm = "QM." + dir;
    CHILD_CHECK(zslCreateSessionAnchor(h, root(), qm.c_str(), dir.c_str(), 128, &a) == 0);
    CHILD_CHECK(a != nullptr && labpSessionAnchor == a);
    const std::string out = coretest::runProgramOutput("anchor_reader", {dir, root()});
    const std::string padded = qm + std::string(48 - qm.size(), ' ');
    const std::string expected =
        "eye=LSAB\nname48=[" + padded + "]\nname=[" + qm + "]\ndir=[" + dir + "]\nprefix=[" +
        root() + "]\ntuning=unset endpause=50000\nstatus=128\nmutex=set\nsameset=1\nzxea=ZXEA pid=" +
        std::to_string(getpid()) + " flags=7 path=[" + root() + "]\n";
    if (out != expected) {
      fprintf(stderr, "reader said:\n%s\nexpected:\n%s", out.c_str(), expected.c_str());
      return 1;
    }
    CHILD_CHECK(zslDestroySessionAnchor(&a) == 0);
    CHILD_CHECK(labpSessionAnchor == nullptr);
    CHILD_CHECK(ipcIds("shm") == shmBefore);
    CHILD_CHECK(ipcIds("sem") == semBefore);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DETACH) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(creator.wait(), 0));
}

// What the anchor cannot hold is refused before anything is created.
TEST(SessionAnchor, NamesAndPrefixThatDoNotFitAreRefused) {
  const std::string dir = uniqueName("ANF");
  SubpoolGuard guard(dir, true);
  Child c([&] {
    HSUBPOOL h{};
    CHILD_CHECK(coretest::startQMgr(dir, &h) == 0);
    const std::string longName(49, 'Q');
    const std::string longPrefix(4134, 'p');
    LSAB* a = nullptr;
    CHILD_CHECK(zslCreateSessionAnchor(h, root(), longName.c_str(), dir.c_str(), 128, &a) ==
                zrcX_INVALID_PARMS);
    CHILD_CHECK(zslCreateSessionAnchor(h, root(), dir.c_str(), longName.c_str(), 128, &a) ==
                zrcX_INVALID_PARMS);
    CHILD_CHECK(zslCreateSessionAnchor(h, longPrefix.c_str(), dir.c_str(), dir.c_str(), 128,
                                       &a) == zrcX_INVALID_PARMS);
    CHILD_CHECK(a == nullptr);
    // Nothing was created: a full-size name still gets the set.
    const std::string name48(48, 'N');
    CHILD_CHECK(zslCreateSessionAnchor(h, root(), name48.c_str(), dir.c_str(), 16, &a) == 0);
    CHILD_CHECK(memcmp(a->QMgrName, name48.data(), 48) == 0);
    CHILD_CHECK(zslDestroySessionAnchor(&a) == 0);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DETACH) == 0);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(c.wait(), 0));
}

// Every status value maps to its answer, from a process that is not the
// anchor's; afterwards that process holds no connection to the subpool or
// the anchor's set.
TEST(CheckIfRunning, MapsEveryStatusAndLeavesNothingConnected) {
  const std::string dir = uniqueName("RUN");
  SubpoolGuard guard(dir, true);
  Holder holder(dir, 1);
  ASSERT_TRUE(holder.ready());
  const struct {
    u32 Status;
    xcsRC Expected;
  } cases[] = {
      {1, VKRC_Q_MGR_NOT_AVAILABLE},     {2, lpiRC_Q_MGR_RUNNING},
      {4, lpiRC_CSPRC_Q_MGR_STOPPING},   {8, lpiRC_CSPRC_Q_MGR_STOPPING},
      {16, lpiRC_Q_MGR_BEING_REMOVED},   {32, VKRC_Q_MGR_NOT_AVAILABLE},
      {64, lpiRC_CSPRC_Q_MGR_STOPPING},  {128, lpiRC_Q_MGR_BEING_CREATED},
      {512, VKRC_Q_MGR_NOT_AVAILABLE},   {4096, VKRC_Q_MGR_NOT_AVAILABLE},
      {0, VKRC_Q_MGR_NOT_AVAILABLE},     {6, VKRC_Q_MGR_NOT_AVAILABLE},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(holder.ask(coretest::kHolderSetStatus, c.Status).Rc, 0u);
    EXPECT_EQ(zslCheckIfRunning(dir.c_str(), root()), c.Expected) << "status " << c.Status;
    EXPECT_EQ(labpSessionAnchor, nullptr);
    // The checker is still alive, and no longer listed with the subpool.
    const coretest::HolderReply alone = holder.ask(coretest::kHolderCheckAlone);
    EXPECT_EQ(alone.Rc, 0u);
    EXPECT_EQ(alone.Value, 0u) << "status " << c.Status;
  }
  // The anchor's set is destroyed only when nobody else is connected.
  EXPECT_TRUE(vkmtest::exitedWith(holder.end(), 0));
  // Without an anchor (and then without the subpool) the queue manager is
  // not available.
  EXPECT_EQ(zslCheckIfRunning(dir.c_str(), root()), VKRC_Q_MGR_NOT_AVAILABLE);
  EXPECT_EQ(zslCheckIfRunning(uniqueName("NOQM").c_str(), root()), VKRC_Q_MGR_NOT_AVAILABLE);
}

// A queue manager subpool that exists but holds no anchor.
TEST(CheckIfRunning, SubpoolWithoutAnchorIsNotAvailable) {
  const std::string dir = uniqueName("NOA");
  SubpoolGuard guard(dir, true);
  Channel ready, done;
  Child owner([&] {
    HSUBPOOL h{};
    CHILD_CHECK(coretest::startQMgr(dir, &h) == 0);
    ready.put('r');
    char c = 0;
    done.get(&c);
    xcsTerminate(h, xcsTERM_DETACH);
    return 0;
  });
  char c = 0;
  ASSERT_TRUE(ready.get(&c));
  EXPECT_EQ(zslCheckIfRunning(dir.c_str(), root()), VKRC_Q_MGR_NOT_AVAILABLE);
  done.put('d');
  EXPECT_TRUE(vkmtest::exitedWith(owner.wait(), 0));
}

namespace {

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct IpccResult {
  xcsRC Rc;
  long long Ms;
};

// Runs zslCheckIPCCSubpool in a child with a private subpool for its
// messages; *messages gets what it wrote to standard error.
IpccResult checkIpcc(const std::string& ipcc, std::string* messages) {
  Channel out;
  Child checker([&] {
    HSUBPOOL own{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr,
                              &own) == 0);
    IpccResult r{};
    const std::string text = coretest::captureStderr([&] {
      const long long t0 = nowMs();
      r.Rc = zslCheckIPCCSubpool(ipcc.c_str(), root(), own);
      r.Ms = nowMs() - t0;
    });
    out.put(r);
    const int n = static_cast<int>(text.size());
    out.put(n);
    if (n > 0) (void)!write(out.fd[1], text.data(), text.size());
    xcsTerminate(own, xcsTERM_PRIVATE);
    return 0;
  });
  IpccResult r{0xFFFFFFFF, 0};
  int n = 0;
  EXPECT_TRUE(out.get(&r, 30000));
  EXPECT_TRUE(out.get(&n));
  messages->resize(static_cast<size_t>(n));
  if (n > 0) {
    EXPECT_EQ(read(out.fd[0], messages->data(), messages->size()), n);
  }
  EXPECT_TRUE(vkmtest::exitedWith(checker.wait(), 0));
  return r;
}

}  // namespace

// No IPC subpool: nothing can be attached, the answer comes at once and
// nothing is written.
TEST(CheckIPCCSubpool, WithoutTheSubpoolAnswersAtOnce) {
  const std::string dir = uniqueName("IPN");
  SubpoolGuard guard(dir, true);
  std::string messages;
  const IpccResult r = checkIpcc(dir + "/@ipcc", &messages);
  EXPECT_EQ(r.Rc, 0u);
  EXPECT_LT(r.Ms, 900);
  EXPECT_EQ(messages, "");
}

// Two other processes stay attached: ten tries a second apart, then one
// message that processes remain and one naming each of them.
TEST(CheckIPCCSubpool, ProcessesThatStayAttachedAreNamedOnTheTenthTry) {
  const std::string dir = uniqueName("IPA");
  const std::string ipcc = dir + "/@ipcc";
  SubpoolGuard guard(dir, true);
  SubpoolGuard ipccGuard(ipcc, true);
  Channel ready, done;
  auto attacher = [&] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, 0x4201, ipcc.c_str(), root(), &h) ==
                0);
    ready.put('r');
    char c = 0;
    done.get(&c, 60000);
    xcsTerminate(h, xcsTERM_DETACH);
    return 0;
  };
  Child first(attacher);
  char c = 0;
  ASSERT_TRUE(ready.get(&c));
  Child second(attacher);
  ASSERT_TRUE(ready.get(&c));
  std::string messages;
  const IpccResult r = checkIpcc(ipcc, &messages);
  done.put('d');
  done.put('d');
  EXPECT_EQ(r.Rc, lrcE_S_Q_MGR_STOPPED);
  EXPECT_GE(r.Ms, 8500);
  EXPECT_LT(r.Ms, 15000);
  EXPECT_EQ(coretest::occurrences(messages, "KTL8041"), 1) << messages;
  // 0x8042 is informational: shown without its number.
  EXPECT_EQ(coretest::occurrences(messages, "is still attached"), 2) << messages;
  EXPECT_EQ(coretest::occurrences(messages, "Process " + std::to_string(first.pid) + " "), 1)
      << messages;
  EXPECT_EQ(coretest::occurrences(messages, "Process " + std::to_string(second.pid) + " "), 1)
      << messages;
  EXPECT_TRUE(vkmtest::exitedWith(first.wait(), 0));
  EXPECT_TRUE(vkmtest::exitedWith(second.wait(), 0));
}

// A control command's thread data block, and the release of a dead
// connection, which touches nothing that the entry layer does not accept
// as the thread's current connection.
TEST(SessionAnchor, CommandThreadDataAndReleaseOfADeadConnection) {
  Child c([] {
    HSUBPOOL own{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr,
                              &own) == 0);
    ZSLThreadData d;
    memset(&d, 0x5A, sizeof d);
    CHILD_CHECK(zslInitThreadData(&d, own) == 0);
    u32 tid = 0;
    zutGetTid(&tid);
    CHILD_CHECK(d.Version == 3 && d.Minus1 == -1);
    CHILD_CHECK(xcsSameSubpool(d.Context.Subpool, own));
    CHILD_CHECK(d.Context.DataThreadBlock == nullptr && d.Context.EntryConnection == nullptr);
    CHILD_CHECK(xcsIsNullHSHMEMB(d.Context.DataThreadBlockHandle));
    CHILD_CHECK(d.Context.ContextFlags == 7 && d.Context.Reserved == 0);
    CHILD_CHECK(d.Context.LoadSubpool.Kind == xcsSUBPOOL_KIND_NONE);
    CHILD_CHECK(tid != 0 && d.ThreadId == tid);

    ZSQC record{};
    memcpy(record.EyeCatcher, "ZSQC", 4);
    d.Context.EntryConnection = &record;
    CHILD_CHECK(zsqReleaseVKMResource(&d.Context) == 0);
    CHILD_CHECK(d.Context.EntryConnection == &record);
    xcsTerminate(own, xcsTERM_PRIVATE);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(c.wait(), 0));
}
