// Soft logs, the data mutex, and the last and oldest LSNs of units of work.
#include <thread>

#include "logmgr_support.h"
#include "txn_support_fixture.h"
#include "zutrc.h"

using namespace txntest;

namespace {

class TxnSoftLog : public Txn {
 protected:
  // One entry handed out and counted, as the queue layer does.
  SoftLogEntry* next(HSHMEMB h, u32 headroom = 0, xcsRC* rc = nullptr) {
    SoftLogEntry* e = nullptr;
    const xcsRC r = atmAllocNewSLE(td(), h, headroom, &e);
    if (rc != nullptr) *rc = r;
    if (r == 0) tranOf(h)->EntriesUsed += 1;
    return e;
  }
  static const u8* at(const HSHMEMB& block, u32 offset) {
    return zslBlock<u8>(block) + offset;
  }
};

// Entries fill the header first, then one extent after another, each made
// when its first entry is handed out; at the default counts entry 128 is
// the first of the first extent and entry 1152 the first of the second.
struct Layout {
  const char* Name;
  i32 Primary, Secondary;
  u32 Capacity, PerExtent;
};
const Layout kLayouts[] = {
    {"Default", -1, -1, 128, 1024},
    {"Small", 64, 256, 64, 256},
};

class TxnSoftLogLayout : public TxnSoftLog, public ::testing::WithParamInterface<Layout> {
 protected:
  void beforeStart() override {
    qm_.anchor()->Tuning.Value[atmTUNING_PRIMARY] = GetParam().Primary;
    qm_.anchor()->Tuning.Value[atmTUNING_SECONDARY] = GetParam().Secondary;
  }
};

TEST_P(TxnSoftLogLayout, EntriesLandInHeaderThenExtents) {
  const Layout& l = GetParam();
  const HSHMEMB h = make(local(0, 1), 10, 100000);
  ATXN* r = tranOf(h);
  const ATXP* p = zslBlock<ATXP>(r->SoftLog[0]);
  ASSERT_EQ(p->Capacity, l.Capacity);
  ASSERT_EQ(p->PerExtent, l.PerExtent);
  const u32 total = l.Capacity + l.PerExtent + 2;
  for (u32 i = 0; i < total; ++i) {
    // The extents that exist before entry i is handed out.
    const bool first = xcsIsNullHSHMEMB(p->FirstExtent);
    if (i <= l.Capacity) {
      ASSERT_TRUE(first) << i;
    }
    SoftLogEntry* e = next(h);
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->Qid[0], 0xFFFFFFFFu);
    EXPECT_EQ(e->Qid[1], 0xFFFFFFFFu);
    EXPECT_EQ(atmSoftLogEntry(p, i), e);
    const u8* want = nullptr;
    if (i < l.Capacity) {
      want = at(r->SoftLog[0], 96 + 76 * i);
    } else {
      const u32 j = i - l.Capacity;
      const ATXS* x = zslBlock<ATXS>(p->FirstExtent);
      ASSERT_NE(x, nullptr) << i;
      HSHMEMB block = p->FirstExtent;
      if (j >= l.PerExtent) {
        block = x->Next;
        x = zslBlock<ATXS>(block);
        ASSERT_NE(x, nullptr) << i;
      }
      // An extent is made with its first entry, not before.
      EXPECT_EQ(xcsIsNullHSHMEMB(x->Next), true) << i;
      EXPECT_EQ(memcmp(x->EyeCatcher, "ATXS", 4), 0);
      EXPECT_TRUE(xcsSameHSHMEMB(x->Owner, h));
      want = at(block, 88 + 76 * (j % l.PerExtent));
    }
    EXPECT_EQ(reinterpret_cast<const u8*>(e), want) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, TxnSoftLogLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.Name); });

// A duplicate is an empty soft log of the same shape in the other slot;
// the swap makes it current, re-positions the record by its new first LSN
// and numbers it anew; the old soft log is released.
TEST_F(TxnSoftLog, DuplicateSwapAndRelease) {
  const HSHMEMB h = make(local(0, 1), 10);
  make(local(0, 7), 20);
  make(local(0, 8), 30);
  ATXN* r = tranOf(h);
  for (u32 i = 0; i < 128 + 1024 + 5; ++i) ASSERT_NE(next(h), nullptr);
  const ATXP* old = zslBlock<ATXP>(r->SoftLog[0]);
  ASSERT_EQ(attDuplicateSoftLog(atmPair(td()), h), 0u);
  EXPECT_EQ(r->Progress.Dup.NewSlot, 1u);
  const ATXP* copy = zslBlock<ATXP>(r->SoftLog[1]);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy->EyeCatcher, "ATXP", 4), 0);
  EXPECT_EQ(copy->Capacity, old->Capacity);
  EXPECT_EQ(copy->PerExtent, old->PerExtent);
  const ATXS* x1 = zslBlock<ATXS>(copy->FirstExtent);
  ASSERT_NE(x1, nullptr);
  ASSERT_NE(zslBlock<ATXS>(x1->Next), nullptr);
  EXPECT_EQ(zslBlock<ATXS>(zslBlock<ATXS>(x1->Next)->Next), nullptr);
  // A second duplicate replaces the first.
  ASSERT_EQ(attDuplicateSoftLog(atmPair(td()), h), 0u);
  ASSERT_EQ(attReleaseSoftLog(atmPair(td()), h), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(r->SoftLog[1]));
  EXPECT_FALSE(xcsIsNullHSHMEMB(r->SoftLog[0]));

  ASSERT_EQ(attDuplicateSoftLog(atmPair(td()), h), 0u);
  r->Progress.Action = atxrDUPLICATION;
  r->Progress.Dup.NewFirst = lsn(50);
  r->Progress.Dup.NewLast = lsn(60);
  const TranNum number = r->OriginalNumber;
  ASSERT_EQ(attSwapSoftLog(td(), &number), 0u);
  EXPECT_EQ(r->CurrentSlot, 1u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(r->SoftLog[0]));
  EXPECT_EQ(txntest::value(r->FirstLSN), 50u);
  EXPECT_EQ(txntest::value(r->LastLSN), 60u);
  EXPECT_EQ(ordered().back(), r);
  EXPECT_EQ(r->OriginalNumber.Low, 1u);
  EXPECT_NE(r->Number.Low, 1u);
  EXPECT_EQ(sd()->RecFlags, 0u);
  EXPECT_EQ(atmThreadData(td())->DataMutexFlags, 0u);
  // A number that is not in the table swaps nothing.
  const TranNum none{0, 99};
  EXPECT_EQ(attSwapSoftLog(td(), &none), 0u);
}

// A swap whose take of the data mutex fails gives back no data mutex: here
// the one this thread held already stays held.
TEST_F(TxnSoftLog, ASwapWhoseDataMutexTakeFailsGivesNothingBack) {
  const HSHMEMB h = make(local(0, 1), 10);
  ATXN* r = tranOf(h);
  ASSERT_EQ(attDuplicateSoftLog(atmPair(td()), h), 0u);
  r->Progress.Action = atxrDUPLICATION;
  ASSERT_EQ(atmLockDataMutex(td(), h), 0u);
  const TranNum number = r->OriginalNumber;
  EXPECT_EQ(attSwapSoftLog(td(), &number), xecSTOP);
  u32 mine = 0;
  ASSERT_EQ(xcsQueryMutexSem(r->DataMutex, &mine), 0u);
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(atmThreadData(td())->DataMutexFlags, atmDM_HELD);
  EXPECT_EQ(r->CurrentSlot, 0u);
  EXPECT_EQ(sd()->RecFlags & (attDAMAGED | attSWAPPING), 0u);
  EXPECT_EQ(atmUnlockDataMutex(td(), h), 0u);
  EXPECT_EQ(attReleaseSoftLog(atmPair(td()), h), 0u);
}

// No entry for a unit of work that can only roll back; past the limit an
// entry is still given to a connection the runaway check exempts.
TEST_F(TxnSoftLog, RollbackOnlyAndTheLimit) {
  const HSHMEMB h = make(local(0, 1), 10, 5);
  xcsRC rc = 1;
  for (u32 i = 0; i < 5; ++i) ASSERT_NE(next(h), nullptr);
  for (u32 headroom : {0u, 10u}) {
    EXPECT_NE(next(h, headroom, &rc), nullptr);
    EXPECT_EQ(rc, 0u);
  }
  tranOf(h)->EntriesUsed = 15;
  EXPECT_NE(next(h, 10, &rc), nullptr);
  EXPECT_EQ(rc, 0u);
  tranOf(h)->State |= atxnROLLBACK_ONLY;
  EXPECT_EQ(next(h, 10, &rc), nullptr);
  EXPECT_EQ(rc, lrcE_BACKED_OUT);
}

// A holder killed with the data mutex: the next taker gets it, with the
// record flagged as taken over.
TEST_F(TxnSoftLog, DataMutexOfAKilledHolder) {
  const HSHMEMB h = make(local(0, 1), 10);
  EXPECT_EQ(atmAcquireDataMutexFn(td(), h), xecSTOP_ALL);
  const cattest::PeerRun run = peer({"holddata", "l:0:1"});
  ASSERT_TRUE(killed(run)) << run.Out;
  ASSERT_NE(run.Out.find("rc=00000000"), std::string::npos) << run.Out;
  EXPECT_FALSE(tranOf(h)->State & atxnTAKEN_OVER);
  ASSERT_EQ(atmLockDataMutex(td(), h), 0u);
  EXPECT_TRUE(tranOf(h)->State & atxnTAKEN_OVER);
  EXPECT_EQ(atmAcquireDataMutexFn(td(), h), 0u);
  EXPECT_EQ(qm_.atab()->LockFlags, atabLOCK_TRAN_DATA);
  EXPECT_EQ(atmUnlockDataMutex(td(), h), 0u);
  EXPECT_EQ(qm_.atab()->LockFlags, 0u);
}

// The recovery form: at once when this thread holds the mutex, at most
// 10 s behind another holder, then xecSTOP; its release leaves a mutex it
// did not take alone.
TEST_F(TxnSoftLog, RecoveryAcquireIsBounded) {
  const HSHMEMB h = make(local(0, 1), 10);
  ASSERT_EQ(atmLockDataMutex(td(), h), 0u);
  EXPECT_EQ(atmRecoveryAcquireDataMutex(td(), h), 0u);
  EXPECT_EQ(atmThreadData(td())->DataMutexFlags, atmDM_HELD);
  EXPECT_EQ(atmRecoveryReleaseDataMutex(td(), h), 0u);
  EXPECT_EQ(atmUnlockDataMutex(td(), h), 0u);

  std::atomic<int> phase{0};
  std::thread holder([&] {
    HMTX m = tranOf(h)->DataMutex;
    if (xcsRequestMutexSemFn(&m, -1) == 0) phase = 1;
    while (phase.load() != 2) usleep(10000);
    xcsReleaseMutexSemFn(&m);
  });
  while (phase.load() == 0) usleep(1000);
  const long long start = coretest::nowMs();
  EXPECT_EQ(atmRecoveryAcquireDataMutex(td(), h), xecSTOP);
  const long long waited = coretest::nowMs() - start;
  EXPECT_GE(waited, 9500);
  EXPECT_LT(waited, 30000);
  phase = 2;
  holder.join();
  ASSERT_EQ(atmRecoveryAcquireDataMutex(td(), h), 0u);
  EXPECT_EQ(atmThreadData(td())->DataMutexFlags, atmDM_RECOVERY);
  EXPECT_EQ(atmAcquireDataMutexFn(td(), h), 0u);
  EXPECT_EQ(atmRecoveryReleaseDataMutex(td(), h), 0u);
  EXPECT_EQ(atmThreadData(td())->DataMutexFlags, 0u);
}

// An update of the last LSN killed between its steps leaves the old last
// LSN or a pending one; the next enquiry gives one consistent answer.
struct Update {
  const char* Name;
  const char* Fault;
  bool PendingBefore;  // a pending LSN (150) was left by an earlier update
  uint64_t Answer;
};
const Update kUpdates[] = {
    {"BeforePending", "atmUpdateTranLastLSN.2", false, 100},
    {"PendingWritten", "atmUpdateTranLastLSN.3", false, 100},
    {"PendingFlagged", "atmUpdateTranLastLSN.4", false, 200},
    {"LastWritten", "atmUpdateTranLastLSN.5", false, 200},
    {"EarlierPendingTaken", "atmUpdateTranLastLSN.1", true, 150},
    {"EarlierPendingCompleted", "atmUpdateTranLastLSN.2", true, 150},
};

class TxnLastLsn : public TxnSoftLog, public ::testing::WithParamInterface<Update> {};

TEST_P(TxnLastLsn, KilledUpdateLeavesAConsistentLastLsn) {
  const Update& u = GetParam();
  const HSHMEMB h = make(local(0, 1), 10);
  ATXN* r = tranOf(h);
  r->LastLSN = lsn(100);
  if (u.PendingBefore) {
    r->PendingLSN = lsn(150);
    r->State |= atxnPENDING_LSN;
  }
  qm_.asab().StateFlags |= asabSTATE_REDO_COMPLETE;
  const cattest::PeerRun run =
      peer({"update", "l:0:1", "200"}, {std::string("VKM_FAULTS=") + u.Fault + "=kill"});
  ASSERT_TRUE(killed(run)) << run.Out;
  LSN last{};
  ASSERT_EQ(atmEnquireTranLastLSN(td(), h, 0, &last), 0u);
  EXPECT_EQ(txntest::value(last), u.Answer);
  EXPECT_FALSE(r->State & atxnPENDING_LSN);
  ASSERT_EQ(atmEnquireTranLastLSN(td(), h, 0x4, &last), 0u);
  EXPECT_EQ(txntest::value(last), u.Answer);
  // A whole update in another process.
  const cattest::PeerRun done = peer({"update", "l:0:1", "300"});
  ASSERT_TRUE(ranOk(done)) << done.Out;
  ASSERT_EQ(atmEnquireTranLastLSN(td(), h, 0, &last), 0u);
  EXPECT_EQ(txntest::value(last), 300u);
}

INSTANTIATE_TEST_SUITE_P(Steps, TxnLastLsn, ::testing::ValuesIn(kUpdates),
                         [](const auto& info) { return std::string(info.param.Name); });

// Before the redo pass is complete the last LSN is written directly and
// the pending LSN is the replay point.
TEST_F(TxnSoftLog, BeforeRedoCompleteLastLsnIsWrittenDirectly) {
  const HSHMEMB h = make(local(0, 1), 10);
  ATXN* r = tranOf(h);
  const LSN replay = lsn(70), last = lsn(80);
  ASSERT_EQ(atmUpdateTranReplayLSN(td(), h, &replay), 0u);
  ASSERT_EQ(atmUpdateTranLastLSN(td(), h, &last), 0u);
  EXPECT_EQ(txntest::value(r->LastLSN), 80u);
  EXPECT_EQ(txntest::value(r->PendingLSN), 70u);
  EXPECT_FALSE(r->State & atxnPENDING_LSN);
  r->Operation = 1;
  qm_.asab().StateFlags |= asabSTATE_REDO_COMPLETE;
  ASSERT_EQ(atmUpdateTranLastLSN(td(), h, &last), 0u);
  EXPECT_EQ(r->Operation, 0u);
}

// An interrupted queue operation that nothing completed stops the layer.
TEST_F(TxnSoftLog, AnUnfinishedOperationIsRefused) {
  const HSHMEMB h = make(local(0, 1), 10);
  tranOf(h)->Operation = 1;
  LSN last{};
  EXPECT_EQ(atmEnquireTranLastLSN(td(), h, 0, &last), xecSTOP_ALL);
  EXPECT_EQ(atmEnquireTranLastLSN(td(), h, 0x4, &last), 0u);
}

// The oldest transaction: nothing moves before the redo pass is complete;
// afterwards LowLSN follows the first record that has not ended, or
// HighLSN when there is none, and never moves back; the logger hears of
// each move.
TEST_F(TxnSoftLog, OldestTransactionLsn) {
  logmgrtest::ScopedLog log(qm_);
  ASSERT_EQ(log.Code, 0u);
  auto loggers = [&] {
    LSN l{};
    EXPECT_EQ(hlgQueryLogRestartLSN(logmgrtest::thread(td())->Logger,
                                    hlgRESTART_OLDEST_TRANSACTION, &l),
              0u);
    return logmgrtest::lsnValue(l);
  };
  ATXN* a = tranOf(make(local(0, 1), 10));
  ATXN* b = tranOf(make(local(0, 2), 20));
  ATXN* c = tranOf(make(local(0, 3), 30));
  b->LastLSN = lsn(25);
  c->LastLSN = lsn(35);
  a->State |= atxnENDED;
  LSN oldest{};
  ASSERT_EQ(atmQueryOldestTranLSN(td(), &oldest), 0u);
  EXPECT_EQ(txntest::value(oldest), 20u);
  ASSERT_EQ(atmSetOldestTranLSN(td(), nullptr), 0u);
  EXPECT_EQ(txntest::value(sd()->LowLSN), 0u);
  qm_.asab().StateFlags |= asabSTATE_REDO_COMPLETE;
  struct Step {
    ATXN* End;       // ended before the call
    ATXN* Reopen;    // back to active before the call
    uint64_t Given;  // 0: no LSN given
    uint64_t Low, High;
  };
  const Step steps[] = {
      {nullptr, nullptr, 0, 20, 25},
      {b, nullptr, 0, 30, 35},
      {nullptr, b, 0, 30, 35},  // an older record again: LowLSN stays
      {c, nullptr, 0, 30, 35},
      {b, nullptr, 40, 40, 40},  // none left: up to HighLSN
      {nullptr, nullptr, 38, 40, 40},
  };
  for (const Step& s : steps) {
    if (s.End != nullptr) s.End->State |= atxnENDED;
    if (s.Reopen != nullptr) s.Reopen->State &= ~atxnENDED;
    const LSN given = lsn(s.Given);
    ASSERT_EQ(atmSetOldestTranLSN(td(), s.Given != 0 ? &given : nullptr), 0u);
    EXPECT_EQ(txntest::value(sd()->LowLSN), s.Low);
    EXPECT_EQ(txntest::value(sd()->HighLSN), s.High);
    EXPECT_EQ(loggers(), s.Low);
  }
  ASSERT_EQ(atmQueryOldestTranLSN(td(), &oldest), 0u);
  EXPECT_EQ(txntest::value(oldest), 0u);
}

// With a log: the logger's oldest-transaction restart point follows
// LowLSN, forward only.
class TxnOldestOnLog : public logmgrtest::LogWriter {
 protected:
  void SetUp() override {
    LogWriter::SetUp();
    if (!HasFatalFailure()) startNewLog();
    if (HasFatalFailure()) return;
    ASSERT_EQ(atmStartup(td()), 0u);
    ASSERT_EQ(atmInitialise(td()), 0u);
  }
  void TearDown() override {
    if (atmSessionData()->Started != 0) atmShutdown(td(), atmSHUTDOWN_FORCED);
    LogWriter::TearDown();
  }
  uint64_t restartPoint() {
    LSN oldest{};
    EXPECT_EQ(hlgQueryLogRestartLSN(logger(), hlgRESTART_OLDEST_TRANSACTION, &oldest), 0u);
    return logmgrtest::lsnValue(oldest);
  }
};

TEST_F(TxnOldestOnLog, RestartPointMovesForwardOnly) {
  LSN at[2];
  for (u32 i = 0; i < 2; ++i)
    ASSERT_EQ(logmgrtest::writeTagged(td(), logmgrtest::Tagged{1, 1, i}, 100, 0, &at[i]), 0u);
  const uint64_t first = logmgrtest::lsnValue(at[0]), second = logmgrtest::lsnValue(at[1]);
  HSHMEMB h[2];
  for (u32 i = 0; i < 2; ++i)
    ASSERT_EQ(makeRecord(td(), local(0, i + 1), logmgrtest::lsnValue(at[i]), &h[i]), 0u);
  qm_.asab().StateFlags |= asabSTATE_REDO_COMPLETE;
  ASSERT_EQ(atmSetOldestTranLSN(td(), nullptr), 0u);
  EXPECT_EQ(restartPoint(), first);
  tranOf(h[0])->State |= atxnENDED;
  ASSERT_EQ(atmSetOldestTranLSN(td(), nullptr), 0u);
  EXPECT_EQ(restartPoint(), second);
  tranOf(h[0])->State &= ~atxnENDED;
  ASSERT_EQ(atmSetOldestTranLSN(td(), nullptr), 0u);
  EXPECT_EQ(restartPoint(), second);
  EXPECT_EQ(txntest::value(atmSessionData()->LowLSN), second);
}

}  // namespace
