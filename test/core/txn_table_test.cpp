// The transaction table: numbering, look-ups across processes, the
// first-LSN order, the browse, and the repair of a change that a killed
// process left half done.
#include <signal.h>

#include "txn_support_fixture.h"
#include "zutrc.h"

using namespace txntest;

namespace {

class TxnTable : public Txn {};

// Numbers come from (high, low); low runs to 0xFFFFFFFF and then high moves
// on; with both words all ones nothing more can be handed out.
TEST_F(TxnTable, NumbersRollOverAndRunOut) {
  struct Case {
    TranNum Next;
    std::vector<TranNum> Drawn;  // then the next draw fails
    bool RunsOut;
  };
  const Case cases[] = {
      {{5, 0xFFFFFFFE}, {{5, 0xFFFFFFFE}, {5, 0xFFFFFFFF}, {6, 0}, {6, 1}}, false},
      {{0xFFFFFFFF, 0xFFFFFFFD}, {{0xFFFFFFFF, 0xFFFFFFFD}, {0xFFFFFFFF, 0xFFFFFFFE}}, true},
      {{0xFFFFFFFF, 0xFFFFFFFF}, {}, true},
  };
  for (const Case& c : cases) {
    sd()->NextNumber = c.Next;
    for (const TranNum& want : c.Drawn) {
      TranNum n{};
      ASSERT_EQ(atmAllocTranNum(td(), &n), 0u);
      EXPECT_EQ(n.High, want.High);
      EXPECT_EQ(n.Low, want.Low);
    }
    TranNum n{};
    if (c.RunsOut) {
      EXPECT_EQ(atmAllocTranNum(td(), &n), lrcE_RESOURCE_PROBLEM);
      EXPECT_EQ(atmAllocTranNum(td(), &n), lrcE_RESOURCE_PROBLEM);
    }
  }
}

// A local identity's own number moves the next number up to it, never
// down, and the record gets that number.
TEST_F(TxnTable, LocalIdentityNumbersItsRecord) {
  sd()->NextNumber = TranNum{0, 5};
  ATXN* r = tranOf(make(local(7, 3), 0));
  EXPECT_EQ(r->Number.High, 7u);
  EXPECT_EQ(r->Number.Low, 3u);
  EXPECT_TRUE(r->State & atxnBOUND);
  ATXN* below = tranOf(make(local(0, 1), 0));
  EXPECT_EQ(below->Number.Low, 4u);
  EXPECT_EQ(below->OriginalNumber.Low, 4u);
  ATXN* branch = tranOf(make(xa("G1"), 0));
  EXPECT_EQ(branch->Number.Low, 5u);
  EXPECT_FALSE(branch->State & atxnBOUND);
}

// Records made in one process are found from another by identity (kinds 1
// and 2 by key; any other kind by kind alone) and by original number.
TEST_F(TxnTable, RecordsAreFoundAcrossProcesses) {
  XTranid other = local(0, 0);
  other.Kind = 3;
  memcpy(other.Key, "ONE", 3);
  make(local(0, 100), 10);
  make(xa("BRANCH-A"), 20);
  make(other, 30);
  for (const char* id : {"l:0:100", "x:BRANCH-A"}) {
    const cattest::PeerRun run = peer({"find", id});
    ASSERT_TRUE(ranOk(run)) << run.Out;
    EXPECT_NE(run.Out.find("rc=00000000"), std::string::npos) << id << ": " << run.Out;
  }
  for (const char* id : {"l:0:101", "x:BRANCH-B", "x:BRANCH-"}) {
    const cattest::PeerRun run = peer({"find", id});
    EXPECT_NE(run.Out.find("rc=20807596"), std::string::npos) << id << ": " << run.Out;
  }
  XTranid sameKind = other;
  memcpy(sameKind.Key, "TWO", 3);
  xcsRC rc = 1;
  EXPECT_EQ(tranOf(locate(sameKind, &rc))->Tranid.Kind, 3u);
  EXPECT_EQ(rc, 0u);

  const cattest::PeerRun made = peer({"make", "l:0:200", "40"});
  ASSERT_NE(made.Out.find("rc=00000000 number=0:200"), std::string::npos) << made.Out;
  ATXN* r = tranOf(locate(local(0, 200), &rc));
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(txntest::value(r->FirstLSN), 40u);
  ASSERT_EQ(atmLockTTMutex(td(), 1), 0u);
  HSHMEMB h{};
  const TranNum n{0, 200};
  EXPECT_EQ(attLookupTranNum(atmPair(td()), &n, &h), 0u);
  EXPECT_EQ(tranOf(h), r);
  ASSERT_EQ(atmUnlockTTMutex(td(), 0), 0u);
  EXPECT_NE(peer({"findnum", "0", "100"}).Out.find("rc=00000000"), std::string::npos);
  EXPECT_NE(peer({"findnum", "0", "999"}).Out.find("rc=20807596"), std::string::npos);
  TranNum current{};
  EXPECT_EQ(atmTranNumFromXTranid(td(), &r->Tranid, &current), 0u);
  EXPECT_EQ(current.Low, 200u);
  const XTranid none = local(9, 9);
  EXPECT_EQ(atmTranNumFromXTranid(td(), &none, &current), arcE_XAER_NOTA);
}

// The ordered list keeps first-LSN order; a record goes in front of those
// with its own first LSN.
TEST_F(TxnTable, OrderedListKeepsFirstLsnOrder) {
  const std::vector<std::pair<u32, uint64_t>> made{{1, 30}, {2, 10}, {3, 20}, {4, 20}, {5, 40},
                                                  {6, 5}};
  for (const auto& [n, first] : made) make(local(0, n), first);
  std::vector<u32> order;
  for (const ATXN* r : ordered()) order.push_back(r->OriginalNumber.Low);
  EXPECT_EQ(order, (std::vector<u32>{6, 2, 4, 3, 1, 5}));
  EXPECT_EQ(chained().size(), made.size());
}

// A first LSN behind LowLSN would lie behind a log head already given away:
// refused, and the record can only roll back.
TEST_F(TxnTable, FirstLsnBehindLowLsnIsRefused) {
  sd()->LowLSN = lsn(50);
  HSHMEMB h{};
  ASSERT_EQ(atmLockTTMutex(td(), 1), 0u);
  const XTranid id = local(0, 1);
  ASSERT_EQ(attAllocateTransaction(atmPair(td()), &id, 100, &h), 0u);
  ASSERT_EQ(attAddTransaction(atmPair(td()), h), 0u);
  sd()->RecFlags &= ~attCODE_MASK;
  ATXN* r = tranOf(h);
  r->FirstLSN = lsn(40);
  EXPECT_EQ(attInsertTransaction(atmPair(td()), r), arcI_XA_RBROLLBACK);
  EXPECT_TRUE(r->State & atxnROLLBACK_ONLY);
  r->FirstLSN = lsn(50);
  EXPECT_EQ(attInsertTransaction(atmPair(td()), r), 0u);
  ASSERT_EQ(atmUnlockTTMutex(td(), 0), 0u);
  EXPECT_EQ(ordered(), std::vector<ATXN*>{r});
}

class TxnBrowse : public Txn {
 protected:
  void SetUp() override {
    Txn::SetUp();
    for (u32 n = 1; n <= 4; ++n) recs_.push_back(tranOf(make(local(0, n), n * 10)));
  }
  // The first LSNs a whole browse returns.
  std::vector<uint64_t> browse(uint64_t from, const LSN* limit = nullptr) {
    std::vector<uint64_t> got;
    const LSN start = lsn(from);
    ATXN* r = nullptr;
    xcsRC rc = attBrowse(td(), attBROWSE_START, &start, limit, &r);
    while (rc == 0) {
      EXPECT_EQ(atmAcquireDataMutexFn(td(), r->Self), 0u);
      got.push_back(txntest::value(r->FirstLSN));
      rc = attBrowse(td(), 0, &start, limit, &r);
    }
    EXPECT_EQ(rc, arcW_END_OF_LIST);
    EXPECT_EQ(r, nullptr);
    return got;
  }
  std::vector<ATXN*> recs_;
};

TEST_F(TxnBrowse, StartIsExclusiveAndLimitHonoured) {
  const LSN limit = lsn(30);
  EXPECT_EQ(browse(0), (std::vector<uint64_t>{10, 20, 30, 40}));
  EXPECT_EQ(browse(10, &limit), (std::vector<uint64_t>{20, 30}));
  EXPECT_EQ(browse(20), (std::vector<uint64_t>{30, 40}));
  EXPECT_EQ(browse(40), std::vector<uint64_t>{});
  // The browse gives back every lock it took.
  EXPECT_EQ(atmThreadData(td())->DataMutexFlags, 0u);
  EXPECT_EQ(qm_.atab()->LockFlags, 0u);
}

TEST_F(TxnBrowse, PassesOverReductionAndReleasesEnded) {
  recs_[1]->State |= atxnREDUCING;
  recs_[2]->State |= atxnENDED;
  EXPECT_EQ(browse(0), (std::vector<uint64_t>{10, 40}));
  EXPECT_FALSE(contains(chained(), recs_[2]));
  EXPECT_FALSE(contains(ordered(), recs_[2]));
  EXPECT_TRUE(contains(ordered(), recs_[1]));
  xcsRC rc = 0;
  locate(local(0, 3), &rc);
  EXPECT_EQ(rc, arcE_XAER_NOTA);
}

// A browser killed inside its browse holds the browse mutex and a record's
// data mutex: the next browse ends the dead one first and goes on; the
// record's data mutex comes with the taken-over flag.
TEST_F(TxnBrowse, KilledBrowserIsEndedByTheNext) {
  const cattest::PeerRun run = peer({"browse"});
  ASSERT_TRUE(killed(run)) << run.Out;
  ASSERT_NE(run.Out.find("rc=00000000 first=10"), std::string::npos) << run.Out;
  EXPECT_EQ(browse(0), (std::vector<uint64_t>{10, 20, 30, 40}));
  EXPECT_TRUE(recs_[0]->State & atxnTAKEN_OVER);
  EXPECT_FALSE(recs_[1]->State & atxnTAKEN_OVER);
  EXPECT_EQ(zslBlock<ATXC>(sd()->BrowseBlock)->ProcessId, 0u);
}

// Continuing a browse that this thread did not start is refused.
TEST_F(TxnBrowse, ContinuingAnotherThreadsBrowseIsRefused) {
  ATXN* r = nullptr;
  const LSN start = lsn(0);
  EXPECT_EQ(attBrowse(td(), 0, &start, nullptr, &r), xecSTOP_ALL);
}

// A change interrupted by a killed process is finished or undone by the
// next holder of the table mutex, in another process: each record is on
// both of its lists or on neither.
struct Crash {
  const char* Name;
  const char* Fault;    // where the peer dies
  const char* Op;       // what it was doing
  bool OnLists;         // the record afterwards
};
const Crash kCrashes[] = {
    {"Allocated", "attAllocateTransaction.allocated", "make", false},
    {"ChainLinked", "attAddTransaction.linked", "make", false},
    {"ChainHalfLinked", "lcsAdd6", "make", false},
    {"AddRecorded", "attAddTransaction.recorded", "make", false},
    {"Added", "attAddTransaction.added", "make", false},
    {"Inserting", "attInsertTransaction.linked", "make", true},
    {"RemovalStarted", "attRemoveTransaction.unlinked", "release", false},
    {"RemovalRecorded", "attRemoveTransaction.recorded", "release", false},
    {"TableMutexHeld", nullptr, "lock", true},
};

class TxnCrash : public Txn, public ::testing::WithParamInterface<Crash> {};

TEST_P(TxnCrash, NextLockRepairsTheTable) {
  const Crash& c = GetParam();
  ATXN* keep = tranOf(make(local(0, 1), 10));
  ATXN* victim = nullptr;
  if (std::string(c.Op) != "make") {
    victim = tranOf(make(local(0, 2), 20));
    victim->State |= atxnENDED;
  }
  std::vector<std::string> args{c.Op};
  if (std::string(c.Op) == "make") args = {"make", "l:0:2", "20"};
  if (std::string(c.Op) == "release") args = {"release", "l:0:2"};
  std::vector<std::string> env;
  if (c.Fault != nullptr) env.push_back(std::string("VKM_FAULTS=") + c.Fault + "=kill");
  const cattest::PeerRun run = peer(args, env);
  ASSERT_TRUE(killed(run)) << run.Out;
  ASSERT_EQ(atmLockTTMutex(td(), 1), 0u);
  EXPECT_EQ(sd()->RecFlags, 0u);
  EXPECT_EQ(sd()->HashAnchor.State, 0u);
  EXPECT_EQ(sd()->OrderAnchor.State, 0u);
  ASSERT_EQ(atmUnlockTTMutex(td(), 0), 0u);
  xcsRC rc = 1;
  ATXN* r = tranOf(locate(local(0, 2), &rc));
  if (victim == nullptr && r == nullptr) {
    // A record never linked is on neither list.
    for (ATXN* m : chained()) EXPECT_NE(m->OriginalNumber.Low, 2u);
  }
  if (c.OnLists && victim == nullptr) {
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(contains(chained(), r));
    EXPECT_TRUE(contains(ordered(), r));
  } else if (c.OnLists) {
    EXPECT_EQ(rc, 0u);
    EXPECT_TRUE(contains(chained(), victim));
    EXPECT_TRUE(contains(ordered(), victim));
  } else {
    EXPECT_EQ(rc, arcE_XAER_NOTA);
    for (ATXN* m : chained()) EXPECT_NE(m->OriginalNumber.Low, 2u);
    for (ATXN* m : ordered()) EXPECT_NE(m->OriginalNumber.Low, 2u);
  }
  // The untouched record is where it was, and the table works on.
  EXPECT_TRUE(contains(chained(), keep));
  EXPECT_TRUE(contains(ordered(), keep));
  make(local(0, 3), 30);
  EXPECT_EQ(ordered().back()->OriginalNumber.Low, 3u);
}

INSTANTIATE_TEST_SUITE_P(Points, TxnCrash, ::testing::ValuesIn(kCrashes),
                         [](const auto& info) { return std::string(info.param.Name); });

// A soft-log swap caught half done cannot be repaired: the table is
// declared damaged and every later lock is refused.
TEST_F(TxnTable, SwapCaughtHalfDoneDamagesTheTable) {
  ATXN* r = tranOf(make(local(0, 1), 10));
  r->Progress.Action = atxrDUPLICATION;
  const cattest::PeerRun run = peer({"swap", "0", "1"}, {"VKM_FAULTS=attSwapSoftLog.swapping=kill"});
  ASSERT_TRUE(killed(run)) << run.Out;
  EXPECT_EQ(atmLockTTMutex(td(), 1), xecSTOP_ALL);
  EXPECT_TRUE(sd()->RecFlags & attDAMAGED);
  EXPECT_EQ(atmLockTTMutex(td(), 0), xecSTOP_ALL);
  EXPECT_EQ(qm_.atab()->LockFlags & atabLOCK_TRAN_TABLE, 0u);
  // Another process cannot even attach its thread.
  EXPECT_NE(peer({"find", "l:0:1"}).Out.find("initialise 0x40406110"), std::string::npos);
}

// Releasing a record that has not ended stops the table.
TEST_F(TxnTable, ReleasingAnActiveRecordDamagesTheTable) {
  make(local(0, 1), 10);
  const XTranid id = local(0, 1);
  EXPECT_EQ(attReleaseTransaction(atmPair(td()), &id), xecSTOP_ALL);
  EXPECT_EQ(atmLockTTMutex(td(), 1), xecSTOP_ALL);
}

// A table checkpoint's body rebuilds the records it lists: hardened, in
// order, reinstated; entries without a first LSN are left out.
TEST_F(TxnTable, ReinstateRebuildsListedRecords) {
  struct Body {
    u32 Unused;
    u32 Count;
    ATTCheckpointEntry Entries[3];
  } body{};
  body.Count = 3;
  body.Entries[0] = {local(0, 7), atxnPREPARED, 50, lsn(30), lsn(35)};
  body.Entries[1] = {xa("G"), atxnACTIVE, 50, lsn(10), lsn(12)};
  body.Entries[2] = {local(0, 8), atxnACTIVE, 50, lsn(0), lsn(0)};
  ASSERT_EQ(atmLockTTMutex(td(), 1), 0u);
  ASSERT_EQ(attReinstateTranTable(atmPair(td()), &body), 0u);
  ASSERT_EQ(atmUnlockTTMutex(td(), 0), 0u);
  const std::vector<ATXN*> o = ordered();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0]->Tranid.Kind, atmKIND_XA);
  EXPECT_EQ(o[1]->Number.Low, 7u);
  EXPECT_EQ(o[1]->State, atxnPREPARED | atxnHARDENED);
  EXPECT_EQ(txntest::value(o[1]->PendingLSN), 35u);
  EXPECT_EQ(o[1]->Reinstated, 1u);
  EXPECT_EQ(chained().size(), 2u);
}

}  // namespace
