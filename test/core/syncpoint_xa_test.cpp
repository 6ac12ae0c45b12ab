// Syncpoint driven by an outside coordinator: the outcome of every action
// with and without rollback only, the XA association rules of a
// connection (one active branch, suspend and resume, join waiting for the
// branch while the table stays free, prepare of a suspended branch,
// disconnect), a prepared branch kept at disconnect staying committable,
// and resolving a prepared unit of work by its number.
#include <algorithm>
#include <atomic>
#include <thread>

#include "sync_support.h"

using namespace synctest;
using txntest::xa;

namespace {

constexpr xcsRC kProto = arcE_XAER_PROTO, kNota = arcE_XAER_NOTA, kDupid = arcE_XAER_DUPID;
constexpr xcsRC kRbRollback = arcI_XA_RBROLLBACK, kRbTimeout = arcI_XA_RBTIMEOUT,
                kRdOnly = arcW_XA_RDONLY;
constexpr xcsRC kBadAction = arcE_BAD_PARAMETER, kStopAll = xecSTOP_ALL;

class XaSync : public SyncLog {
 protected:
  void SetUp() override {
    SyncLog::SetUp();
    if (HasFatalFailure()) return;
    td()->ContextFlags = 0;
    ASSERT_EQ(atxOpen(pair(), "", thread()->Rmid), 0u);
  }
  xcsRC sp(u32 action, const XTranid& id, u32 flags = 0, ThreadData* ctx = nullptr) {
    return syncpoint(action, &id, flags, ctx);
  }
  ATXN* find(const XTranid& id) {
    xcsRC rc = 0;
    const HSHMEMB h = locate(id, &rc);
    return rc == 0 ? tranOf(h) : nullptr;
  }
  // The first-failure records this process wrote from that offset of its
  // file on.
  static int recordsSince(size_t from) {
    const std::string added = vkmtest::readFile(coretest::recordFile(getpid())).substr(from);
    int n = 0;
    for (size_t at = added.find("Probe Id"); at != std::string::npos;
         at = added.find("Probe Id", at + 1))
      ++n;
    return n;
  }
};

// ---------------------------------------------------------------------------
// The outcome of each action on a branch found, with and without rollback
// only.

enum class After { Associated, Idle, Prepared, Released };
struct Outcome {
  const char* Name;
  u32 Action;
  bool RollbackOnly;
  bool Work;          // soft-log work to apply
  bool Marked;        // the application marked it for rollback
  bool PreparedFirst;
  u32 Flags;
  u32 ContextFlags;
  xcsRC Result;
  After Then;
};

const Outcome kOutcomes[] = {
    {"StartJoin", atmSP_START, false, false, false, false, atmTMJOIN, 0, 0, After::Associated},
    {"StartJoinRollbackOnly", atmSP_START, true, false, false, false, atmTMJOIN, 0, kRbTimeout,
     After::Idle},
    {"End", atmSP_END, false, false, false, false, atmTMSUCCESS, 0, 0, After::Idle},
    {"EndRollbackOnly", atmSP_END, true, false, false, false, atmTMSUSPEND, 0, kRbTimeout,
     After::Idle},
    {"EndRollbackOnlyMarked", atmSP_END, true, false, true, false, 0, 0, kRbTimeout,
     After::Released},
    {"PrepareWithWork", atmSP_PREPARE, false, true, false, false, 0, 0, 0, After::Prepared},
    {"PrepareWithoutWork", atmSP_PREPARE, false, false, false, false, 0, 0, kRdOnly,
     After::Released},
    {"PrepareRollbackOnlyWithWork", atmSP_PREPARE, true, true, false, false, 0, 0, kRbTimeout,
     After::Released},
    {"PrepareRollbackOnlyWithoutWork", atmSP_PREPARE, true, false, false, false, 0, 0, kRdOnly,
     After::Released},
    {"CommitOnePhase", atmSP_COMMIT, false, true, false, false, atmTMONEPHASE, 0, 0,
     After::Released},
    {"CommitPrepared", atmSP_COMMIT, false, true, false, true, 0, 0, 0, After::Released},
    {"CommitActiveTwoPhase", atmSP_COMMIT, false, true, false, false, 0, 0, kProto, After::Idle},
    {"CommitCoordinatedNeverPrepared", atmSP_COMMIT, false, true, false, false, 0,
     atmCTX_COORDINATED, 0, After::Released},
    {"CommitRollbackOnlyOnePhase", atmSP_COMMIT, true, true, false, false, atmTMONEPHASE, 0,
     kRbRollback, After::Released},
    {"CommitRollbackOnlyTwoPhase", atmSP_COMMIT, true, true, false, false, 0, 0, kStopAll,
     After::Idle},
    {"Rollback", atmSP_ROLLBACK, false, true, false, false, 0, 0, 0, After::Released},
    {"RollbackRollbackOnly", atmSP_ROLLBACK, true, true, false, false, 0, 0, 0, After::Released},
    {"RollbackPrepared", atmSP_ROLLBACK, false, true, false, true, 0, 0, 0, After::Released},
    {"UnknownAction", 6, false, false, false, false, 0, 0, kBadAction, After::Idle},
};

class Outcomes : public XaSync, public ::testing::WithParamInterface<Outcome> {};

TEST_P(Outcomes, FollowTheTable) {
  const Outcome& c = GetParam();
  const XTranid id = xa(c.Name);
  ASSERT_EQ(sp(atmSP_START, id), 0u);
  ATXN* r = find(id);
  ASSERT_NE(r, nullptr);
  // A unit of work that wrote its start record: every outcome is logged.
  harden();
  if (c.Work) addWork(r->Self, td());
  // Ending and starting need the association; the others an idle branch.
  if (c.Action != atmSP_END) {
    ASSERT_EQ(sp(atmSP_END, id, atmTMSUCCESS), 0u);
  }
  if (c.PreparedFirst) {
    ASSERT_EQ(sp(atmSP_PREPARE, id), 0u);
  }
  if (c.RollbackOnly) r->State |= atxnROLLBACK_ONLY;
  if (c.Marked) r->State |= atxnMARKED_ROLLBACK;
  td()->ContextFlags = c.ContextFlags;
  EXPECT_EQ(sp(c.Action, id, c.Flags), c.Result);
  ATXN* after = find(id);
  switch (c.Then) {
    case After::Released:
      EXPECT_EQ(after, nullptr);
      break;
    case After::Prepared:
      ASSERT_NE(after, nullptr);
      EXPECT_EQ(after->State & atxnSTATE_MASK, atxnPREPARED);
      EXPECT_FALSE(after->State & atxnASSOCIATED);
      break;
    case After::Associated:
    case After::Idle:
      ASSERT_NE(after, nullptr);
      EXPECT_EQ((after->State & atxnASSOCIATED) != 0, c.Then == After::Associated);
      EXPECT_EQ(after->State & atxnSTATE_MASK, atxnACTIVE);
      break;
  }
  EXPECT_EQ(thread()->Flags & atmHAS_TRAN, c.Then == After::Associated ? atmHAS_TRAN : 0u);
  EXPECT_EQ(thread()->DataMutexFlags, 0u);
  EXPECT_EQ(qm_.atab()->LockFlags, 0u);
}

INSTANTIATE_TEST_SUITE_P(Actions, Outcomes, ::testing::ValuesIn(kOutcomes),
                         [](const ::testing::TestParamInfo<Outcome>& info) {
                           return std::string(info.param.Name);
                         });

// The records each outcome leaves: a prepare forces 770, a commit after it
// writes 774, a rollback 771 and 772, a one-phase commit of a unit of work
// with nothing to apply only 774.
TEST_F(XaSync, OutcomesAreLogged) {
  const XTranid a = xa("LOGA"), b = xa("LOGB");
  for (const XTranid* id : {&a, &b}) {
    ASSERT_EQ(sp(atmSP_START, *id), 0u);
    harden();
    addWork(find(*id)->Self, td());
    ASSERT_EQ(sp(atmSP_END, *id, atmTMSUCCESS), 0u);
    ASSERT_EQ(sp(atmSP_PREPARE, *id), 0u);
  }
  EXPECT_EQ(sp(atmSP_COMMIT, a), 0u);
  EXPECT_EQ(sp(atmSP_ROLLBACK, b), 0u);
  const std::vector<Record> recs = records();
  auto of = [&](const XTranid& id) {
    std::vector<u32> t;
    for (const Record& x : recs)
      if (memcmp(&x.Tranid, &id, sizeof id) == 0) t.push_back(x.Type);
    return t;
  };
  EXPECT_EQ(of(a), (std::vector<u32>{atxLOG_START, atxLOG_PREPARE, atxLOG_COMMIT}));
  EXPECT_EQ(of(b), (std::vector<u32>{atxLOG_START, atxLOG_PREPARE, atxLOG_ROLLBACK_BEGIN,
                                     atxLOG_ROLLBACK_END}));
}

// ---------------------------------------------------------------------------
// The association rules of one connection, as sequences of calls.

struct Step {
  u32 Action;
  const char* Branch;
  u32 Flags;
  xcsRC Result;
};
struct Rules {
  const char* Name;
  std::vector<Step> Steps;
  u32 AssociationsLeft;
};

const Rules kRules[] = {
    {"SecondBranchWhileOneIsActive",
     {{atmSP_START, "A", 0, 0}, {atmSP_START, "B", 0, kProto}, {atmSP_END, "A", 0, 0}},
     0},
    {"SuspendStartEndResume",
     {{atmSP_START, "A", 0, 0},
      {atmSP_END, "A", atmTMSUSPEND, 0},
      {atmSP_START, "B", 0, 0},
      {atmSP_END, "B", 0, 0},
      {atmSP_START, "A", atmTMRESUME, 0},
      {atmSP_END, "A", 0, 0},
      {atmSP_ROLLBACK, "A", 0, 0},
      {atmSP_ROLLBACK, "B", 0, 0}},
     0},
    {"PrepareOfASuspendedBranch",
     {{atmSP_START, "A", 0, 0},
      {atmSP_END, "A", atmTMSUSPEND, 0},
      {atmSP_PREPARE, "A", 0, kProto},
      {atmSP_COMMIT, "A", atmTMONEPHASE, kProto},
      {atmSP_START, "A", atmTMRESUME, 0},
      {atmSP_END, "A", 0, 0}},
     0},
    {"SuspendedBranchStaysOnTheList",
     {{atmSP_START, "A", 0, 0}, {atmSP_END, "A", atmTMSUSPEND, 0}, {atmSP_END, "B", 0, kNota}},
     1},
    {"StartOfAKnownBranch",
     {{atmSP_START, "A", 0, 0}, {atmSP_END, "A", 0, 0}, {atmSP_START, "A", 0, kDupid}},
     0},
    {"JoinOrResumeOfAnUnknownBranch",
     {{atmSP_START, "A", atmTMJOIN, kNota}, {atmSP_START, "A", atmTMRESUME, kNota}},
     0},
    {"ResumeOfABranchNotSuspendedHere",
     {{atmSP_START, "A", 0, 0}, {atmSP_END, "A", 0, 0}, {atmSP_START, "A", atmTMRESUME, kProto}},
     0},
    {"JoinOfABranchSuspendedHere",
     {{atmSP_START, "A", 0, 0},
      {atmSP_END, "A", atmTMSUSPEND, 0},
      {atmSP_START, "A", atmTMJOIN, kProto},
      {atmSP_START, "A", atmTMRESUME, 0},
      {atmSP_END, "A", 0, 0}},
     0},
    {"EndOfAnIdleBranch",
     {{atmSP_START, "A", 0, 0}, {atmSP_END, "A", 0, 0}, {atmSP_END, "A", 0, kProto}},
     0},
};

class Associations : public XaSync, public ::testing::WithParamInterface<Rules> {};

TEST_P(Associations, FollowTheRules) {
  const Rules& c = GetParam();
  size_t i = 0;
  for (const Step& s : c.Steps) {
    EXPECT_EQ(sp(s.Action, xa(s.Branch), s.Flags), s.Result) << "step " << i;
    ++i;
  }
  EXPECT_EQ(thread()->AssociationCount, c.AssociationsLeft);
  EXPECT_EQ(qm_.atab()->LockFlags, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sequences, Associations, ::testing::ValuesIn(kRules),
                         [](const ::testing::TestParamInfo<Rules>& info) {
                           return std::string(info.param.Name);
                         });

// A disconnect ends the active and the suspended branch with TMFAIL and
// rolls both back: their records are gone and their rollback is logged.
TEST_F(XaSync, DisconnectRollsBackActiveAndSuspendedBranches) {
  const XTranid a = xa("DISCA"), b = xa("DISCB");
  ASSERT_EQ(sp(atmSP_START, a), 0u);
  harden();
  ASSERT_EQ(sp(atmSP_END, a, atmTMSUSPEND), 0u);
  ASSERT_EQ(sp(atmSP_START, b), 0u);
  harden();
  ASSERT_EQ(thread()->AssociationCount, 2u);
  EXPECT_EQ(atmRollbackAssociations(td()), 0u);
  EXPECT_EQ(find(a), nullptr);
  EXPECT_EQ(find(b), nullptr);
  EXPECT_EQ(thread()->AssociationCount, 0u);
  EXPECT_EQ(thread()->Flags & atmHAS_TRAN, 0u);
  std::vector<u32> t = types(records());
  EXPECT_EQ(std::count(t.begin(), t.end(), atxLOG_ROLLBACK_END), 2);
  // The connection closes cleanly now.
  EXPECT_EQ(atxClose(pair(), "", thread()->Rmid), 0u);
}

// A join waits for the branch's holder to end its association, with the
// table mutex free meanwhile.
TEST_F(XaSync, JoinWaitsForTheBranchWithTheTableFree) {
  ThreadData* holder = connect(0);
  ThreadData* observer = connect(0);
  const XTranid id = xa("JOINED");
  std::atomic<int> phase{0};
  std::atomic<xcsRC> joined{1};
  std::thread first([&] {
    if (sp(atmSP_START, id, 0, holder) == 0) phase = 1;
    while (phase.load() < 2) usleep(1000);
    sp(atmSP_END, id, atmTMSUCCESS, holder);
  });
  while (phase.load() == 0) usleep(1000);
  std::thread second([&] {
    joined = sp(atmSP_START, id, atmTMJOIN);
    phase = 3;
  });
  usleep(200 * 1000);
  EXPECT_EQ(phase.load(), 1);  // still waiting
  EXPECT_EQ(atmLockTTMutex(observer, 0), 0u);
  EXPECT_EQ(atmUnlockTTMutex(observer, 0), 0u);
  phase = 2;
  first.join();
  second.join();
  EXPECT_EQ(joined.load(), 0u);
  ATXN* r = find(id);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->State & atxnASSOCIATED);
  EXPECT_EQ(r->Rmid, thread()->Rmid);
  EXPECT_EQ(thread()->AssociationCount, 1u);
}

// A join that waited for its branch and could not take the table mutex
// again returns without it: the caller gives nothing back.
TEST_F(XaSync, AJoinThatCannotRetakeTheTableGivesItBackOnce) {
  ThreadData* holder = connect(0);
  const XTranid id = xa("JOINFAIL");
  ASSERT_EQ(sp(atmSP_START, id, 0, holder), 0u);
  ATXN* r = find(id);
  ASSERT_NE(r, nullptr);
  std::atomic<bool> waiting{false}, done{false};
  std::atomic<xcsRC> joined{1};
  std::thread second([&] {
    waiting = true;
    joined = sp(atmSP_START, id, atmTMJOIN);
    done = true;
  });
  while (!waiting.load()) usleep(1000);
  usleep(200 * 1000);
  ASSERT_FALSE(done.load());
  // The table is found damaged when the join takes it again.
  sd()->RecFlags |= attDAMAGED;
  const size_t from = coretest::recordFileLength(getpid());
  HMTX branch = r->BranchMutex;
  ASSERT_EQ(xcsReleaseMutexSemFn(&branch), 0u);
  second.join();
  EXPECT_EQ(joined.load(), kStopAll);
  // The retake's record of the damage and the start's of its failed
  // retake, and no other (a second give-back of a mutex not held writes
  // one).
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn05::atmLockTTMutex, 1, from), 1);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn05::atxStart, 50, from), 1);
  EXPECT_EQ(recordsSince(from), 2);
  EXPECT_EQ(qm_.atab()->LockFlags & atabLOCK_TRAN_TABLE, 0u);
  sd()->RecFlags = 0;
}

// The same when the start's give-back of the table mutex fails before the
// wait.
TEST_F(XaSync, AJoinWhoseTableGiveBackFailsReturnsWithoutIt) {
  ThreadData* holder = connect(0);
  const XTranid id = xa("JOINGIVE");
  ASSERT_EQ(sp(atmSP_START, id, 0, holder), 0u);
  const size_t from = coretest::recordFileLength(getpid());
  setenv("VKM_FAULTS", "atmUnlockTTMutex.released=fail", 1);
  xcsFaultReset();
  xcsRC joined = 1;
  std::thread second([&] { joined = sp(atmSP_START, id, atmTMJOIN); });
  second.join();
  unsetenv("VKM_FAULTS");
  xcsFaultReset();
  EXPECT_EQ(joined, lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn05::atmUnlockTTMutex, 0, from), 1);
  EXPECT_EQ(recordsSince(from), 1);
  EXPECT_EQ(qm_.atab()->LockFlags & atabLOCK_TRAN_TABLE, 0u);
}

// A disconnect whose give-back of the table mutex fails stops the walk
// with the branch's data mutex given back too.
TEST_F(XaSync, ADisconnectWhoseTableGiveBackFailsLeavesNoDataMutexHeld) {
  const XTranid id = xa("GIVEBACK");
  ASSERT_EQ(sp(atmSP_START, id), 0u);
  ATXN* r = find(id);
  ASSERT_NE(r, nullptr);
  setenv("VKM_FAULTS", "atmUnlockTTMutex.released=fail", 1);
  xcsFaultReset();
  const xcsRC rc = atmRollbackAssociations(td());
  unsetenv("VKM_FAULTS");
  xcsFaultReset();
  EXPECT_EQ(rc, lrcE_UNEXPECTED_ERROR);
  u32 mine = 1;
  ASSERT_EQ(xcsQueryMutexSem(r->DataMutex, &mine), 0u);
  EXPECT_EQ(mine, 0u);
  EXPECT_EQ(thread()->DataMutexFlags, 0u);
  EXPECT_EQ(qm_.atab()->LockFlags, 0u);
  // The next disconnect ends the branch.
  EXPECT_EQ(atmRollbackAssociations(td()), 0u);
  EXPECT_EQ(find(id), nullptr);
}

// ---------------------------------------------------------------------------
// A prepared branch that a connection keeps at disconnect (option 0x08)
// stays committable; without the option it is rolled back.

class KeptPrepared : public XaSync, public ::testing::WithParamInterface<bool> {};

TEST_P(KeptPrepared, Branch) {
  const bool keep = GetParam();
  const XTranid id = xa(keep ? "KEPT" : "NOTKEPT");
  ASSERT_EQ(sp(atmSP_START, id), 0u);
  harden();
  ATXN* r = find(id);
  addWork(r->Self, td());
  ASSERT_EQ(sp(atmSP_END, id, atmTMSUCCESS), 0u);
  ASSERT_EQ(sp(atmSP_PREPARE, id), 0u);
  ASSERT_EQ(r->State & atxnSTATE_MASK, atxnPREPARED);
  // A second connection holds an association of the prepared branch.
  ThreadData* other = connect(keep ? atmCTX_KEEP_PREPARED : 0);
  ASSERT_EQ(atmLockDataMutex(other, r->Self), 0u);
  ASSERT_EQ(atxAssociationAdd(atmPair(other), r, atmThreadData(other)->Rmid), 0u);
  ASSERT_EQ(atmUnlockDataMutex(other, r->Self), 0u);
  EXPECT_EQ(atmRollbackAssociations(other), 0u);
  EXPECT_EQ(atmThreadData(other)->AssociationCount, 0u);
  if (keep) {
    ASSERT_EQ(find(id), r);
    EXPECT_EQ(r->State & atxnSTATE_MASK, atxnPREPARED);
    EXPECT_FALSE(r->State & atxnROLLBACK_ONLY);
    EXPECT_FALSE(r->State & atxnASSOCIATED);
    EXPECT_EQ(sp(atmSP_COMMIT, id), 0u);
  }
  EXPECT_EQ(find(id), nullptr);
  EXPECT_EQ(sd()->RecFlags & attDAMAGED, 0u);
  const std::vector<u32> t = types(records());
  const u32 outcome = keep ? atxLOG_COMMIT : atxLOG_ROLLBACK_END;
  EXPECT_EQ(std::count(t.begin(), t.end(), outcome), 1);
  EXPECT_EQ(std::count(t.begin(), t.end(), keep ? atxLOG_ROLLBACK_END : atxLOG_COMMIT), 0);
}

INSTANTIATE_TEST_SUITE_P(Disconnect, KeptPrepared, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Kept" : "RolledBack");
                         });

// ---------------------------------------------------------------------------
// The administrator resolves a prepared unit of work by its number.

class Resolve : public XaSync {
 protected:
  // A prepared local unit of work that no connection holds any more.
  ATXN* preparedLocal() {
    td()->ContextFlags = kLocal;
    const HSHMEMB h = begin();
    harden();
    addWork(h, td());
    EXPECT_EQ(syncpoint(atmSP_PREPARE), 0u);
    EXPECT_EQ(atmLockDataMutex(td(), h), 0u);
    EXPECT_EQ(atxEnd(pair(), h, thread()->Rmid, atmTMSUCCESS), 0u);
    EXPECT_EQ(atmUnlockDataMutex(td(), h), 0u);
    td()->ContextFlags = 0;
    return tranOf(h);
  }
  // Its entry as the listing of prepared units of work gives it.
  std::vector<u8> listed(u32 options) {
    std::vector<u8> buf(4096);
    u32 n = 0;
    EXPECT_EQ(atmEnquireTransactions(td(), 0, static_cast<u32>(buf.size()),
                                     options | atmENQ_START | atmENQ_END, buf.data(), &n),
              txntest::kEndOfList);
    EXPECT_EQ(n, 1u);
    return {buf.begin() + 16, buf.end()};
  }
};

TEST_F(Resolve, CommitAndBackOutByNumber) {
  struct Case {
    u32 Action;
    u32 Options;
    u32 Outcome;
  };
  const Case cases[] = {
      {atmSP_COMMIT, atmENQ_EYECATCHER | atmENQ_NUMBER, atxLOG_COMMIT},
      {atmSP_ROLLBACK, atmENQ_EYECATCHER | atmENQ_NUMBER | atmENQ_NO_LENGTHS,
       atxLOG_ROLLBACK_END},
  };
  for (const Case& c : cases) {
    ATXN* r = preparedLocal();
    const XTranid id = r->Tranid;
    const std::vector<u8> entry = listed(c.Options);
    // Resolving opens the connection for the call only.
    ASSERT_EQ(atxClose(pair(), "", thread()->Rmid), 0u);
    EXPECT_EQ(atmResolveTransaction(td(), entry.data(), c.Action), 0u);
    EXPECT_FALSE(thread()->XAWord & atmXA_OPEN);
    xcsRC rc = 0;
    locate(id, &rc);
    EXPECT_EQ(rc, kNota);
    const std::vector<Record> recs = records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs.back().Type, c.Outcome);
    EXPECT_EQ(memcmp(&recs.back().Tranid, &id, sizeof id), 0);
    ASSERT_EQ(atxOpen(pair(), "", thread()->Rmid), 0u);
  }
}

TEST_F(Resolve, RefusesWhatItCannotResolve) {
  ATXN* r = preparedLocal();
  std::vector<u8> entry = listed(atmENQ_EYECATCHER | atmENQ_NUMBER);
  EXPECT_EQ(atmResolveTransaction(td(), entry.data(), 3), kBadAction);
  EXPECT_EQ(r->State & atxnSTATE_MASK, atxnPREPARED);
  // Not marked as carrying the number, or not an entry at all.
  std::vector<u8> bad = entry;
  bad[4] = 0x1;
  EXPECT_EQ(atmResolveTransaction(td(), bad.data(), atmSP_COMMIT), kBadAction);
  bad = entry;
  bad[0] = 'X';
  EXPECT_EQ(atmResolveTransaction(td(), bad.data(), atmSP_COMMIT), kBadAction);
  // A number nobody has.
  bad = entry;
  bad[19] ^= 0x40;
  EXPECT_EQ(atmResolveTransaction(td(), bad.data(), atmSP_COMMIT), lrcE_S_TRAN_NOT_KNOWN);
  // A unit of work that is not prepared.
  td()->ContextFlags = kLocal;
  const HSHMEMB active = begin();
  harden();
  std::vector<u8> mine = entry;
  memcpy(mine.data() + 12, &tranOf(active)->OriginalNumber, 8);
  EXPECT_EQ(atmResolveTransaction(td(), mine.data(), atmSP_COMMIT), lrcE_S_TRAN_BAD_STATE);
  EXPECT_EQ(tranOf(active)->State & atxnSTATE_MASK, atxnACTIVE);
  EXPECT_EQ(syncpoint(atmSP_ROLLBACK), 0u);
  EXPECT_EQ(atmResolveTransaction(td(), entry.data(), atmSP_ROLLBACK), 0u);
}

}  // namespace
