// Units of work whose process dies inside an action: the record keeps
// its progress in ATXR exactly as far as the action got, the next taker of
// its data mutex is told the owner died, and the performing back called
// again (as the restart passes call it) finishes the action without
// writing any of its records twice.  A start record that lies behind the
// oldest LSN still needed is written again.
#include <signal.h>

#include <algorithm>

#include "sync_support.h"

using namespace synctest;

namespace {

struct Killed {
  const char* Point;
  u32 Action;      // the syncpoint action the worker was in
  u32 Recorded;    // ATXR action
  u32 Bits;        // ATXR progress
  u32 State;       // state code left
  std::vector<u32> Written;  // what the action writes, once each
  bool TakeOver = false;     // the test takes the dead worker's data mutex
};

const Killed kKilled[] = {
    {"atxPerformCommit.logged", atmSP_COMMIT, atxrCOMMIT, 0x1, atxnCOMMITTING, {atxLOG_COMMIT},
     true},
    {"atxPerformCommit.lastLSN", atmSP_COMMIT, atxrCOMMIT, 0x3, atxnCOMMITTING, {atxLOG_COMMIT}},
    {"atxPerformCommit.applied", atmSP_COMMIT, atxrCOMMIT, 0x7, atxnCOMMITTING, {atxLOG_COMMIT}},
    {"atxPerformRollback.logged", atmSP_ROLLBACK, atxrROLLBACK, 0x1, atxnROLLING_BACK,
     {atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}},
    {"atxPerformRollback.lastLSN", atmSP_ROLLBACK, atxrROLLBACK, 0x3, atxnROLLING_BACK,
     {atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}},
    {"atxPerformRollback.undone", atmSP_ROLLBACK, atxrROLLBACK, 0x7, atxnROLLING_BACK,
     {atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}},
    {"atxPerformRollback.ended", atmSP_ROLLBACK, atxrROLLBACK, 0xF, atxnROLLING_BACK,
     {atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}},
    {"atxPerformPrepare.logged", atmSP_PREPARE, atxrPREPARE, 0x1, atxnACTIVE, {atxLOG_PREPARE}},
    {"atxPerformPrepare.lastLSN", atmSP_PREPARE, atxrPREPARE, 0x3, atxnACTIVE, {atxLOG_PREPARE}},
    {"atxPerformPrepare.applied", atmSP_PREPARE, atxrPREPARE, 0x7, atxnACTIVE, {atxLOG_PREPARE}},
};

class KilledInAction : public SyncLog, public ::testing::WithParamInterface<Killed> {};

TEST_P(KilledInAction, LeavesItsProgressAndIsFinishedOnce) {
  const Killed& c = GetParam();
  const int status = inWorker(std::string(c.Point) + "=kill", [&] {
    const HSHMEMB h = begin();
    harden();
    addWork(h, td());
    syncpoint(c.Action);
    _exit(5);  // not killed
  });
  ASSERT_TRUE(killedBySignal(status)) << status;
  const std::vector<ATXN*> left = txntest::chained();
  ASSERT_EQ(left.size(), 1u);
  ATXN* r = left[0];
  EXPECT_EQ(r->Progress.Action, c.Recorded);
  EXPECT_EQ(r->Progress.Step.Bits, c.Bits);
  EXPECT_EQ(r->State & atxnSTATE_MASK, c.State);
  std::vector<Record> recs = records();
  ASSERT_GE(recs.size(), 2u);
  // ATXR holds the LSN of the action's record.
  EXPECT_EQ(value(r->Progress.Step.Lsn), recs[1].At);
  EXPECT_EQ(recs[1].Type, c.Written[0]);
  // The last LSN moved to it only once the step says so.
  EXPECT_EQ(value(r->LastLSN) == recs[1].At, (c.Bits & atxrLAST_LSN) != 0);

  // The dead worker held the data mutex: its next taker is told.  (Seeing
  // the owner dead takes the mutex's poll of its owner, some seconds, so
  // one case does it; the restart passes run where no mutex survived.)
  const HSHMEMB h = r->Self;
  if (c.TakeOver) {
    ASSERT_EQ(atmLockDataMutex(td(), h), 0u);
    EXPECT_TRUE(r->State & atxnTAKEN_OVER);
  }
  xcsRC rc = 0;
  switch (c.Recorded) {
    case atxrCOMMIT:
      rc = atxPerformCommit(pair(), h, thread()->Rmid, 0);
      break;
    case atxrROLLBACK:
      rc = atxPerformRollback(pair(), h, thread()->Rmid, 0);
      break;
    default:
      rc = atxPerformPrepare(pair(), h, thread()->Rmid, 0);
      break;
  }
  EXPECT_EQ(rc, 0u);
  if (c.TakeOver) {
    EXPECT_EQ(atmUnlockDataMutex(td(), h), 0u);
  }
  EXPECT_EQ(r->Progress.Action, 0u);
  EXPECT_EQ(r->Progress.Step.Bits, 0u);
  if (c.Recorded == atxrPREPARE) {
    EXPECT_EQ(r->State & atxnSTATE_MASK, atxnPREPARED);
  } else {
    EXPECT_TRUE(r->State & atxnENDED);
  }
  recs = records();
  std::vector<u32> t = types(recs);
  EXPECT_EQ(std::count(t.begin(), t.end(), atxLOG_START), 1);
  for (const u32 type : {atxLOG_PREPARE, atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END, atxLOG_COMMIT}) {
    const bool written = std::find(c.Written.begin(), c.Written.end(), type) != c.Written.end();
    EXPECT_EQ(std::count(t.begin(), t.end(), type), written ? 1 : 0) << type;
  }
}

INSTANTIATE_TEST_SUITE_P(Points, KilledInAction, ::testing::ValuesIn(kKilled),
                         [](const ::testing::TestParamInfo<Killed>& info) {
                           std::string n = info.param.Point;
                           n.erase(0, 10);  // "atxPerform"
                           n.erase(std::remove(n.begin(), n.end(), '.'), n.end());
                           return n;
                         });

// A start record whose LSN is behind LowLSN by the time it is inserted
// (a checkpoint moved LowLSN meanwhile) is written again with a later LSN,
// and the unit of work goes on with the new one.
TEST_F(SyncLog, StartRecordBehindLowLSNIsWrittenAgain) {
  Worker worker("atxHardenStart.written=stop", [&] {
    begin();
    harden();
  });
  ASSERT_GT(worker.pid(), 0);
  // Stopped at the point: its start record written, not yet inserted.
  for (int i = 0; i < 5000 && !worker.stopped(); ++i) usleep(1000);
  ASSERT_TRUE(worker.stopped());
  const std::vector<ATXN*> made = txntest::chained();
  ASSERT_EQ(made.size(), 1u);
  ATXN* r = made[0];
  const uint64_t firstWritten = value(r->FirstLSN);
  ASSERT_NE(firstWritten, 0u);
  sd()->LowLSN = lsn(firstWritten + 1);
  kill(worker.pid(), SIGCONT);
  const int status = worker.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<Record> recs = records();
  ASSERT_EQ(types(recs), (std::vector<u32>{atxLOG_START, atxLOG_START}));
  EXPECT_EQ(recs[0].At, firstWritten);
  EXPECT_GT(recs[1].At, firstWritten + 1);
  EXPECT_EQ(value(r->FirstLSN), recs[1].At);
  EXPECT_EQ(value(r->LastLSN), recs[1].At);
  EXPECT_TRUE(r->State & atxnHARDENED);
  EXPECT_FALSE(r->State & atxnROLLBACK_ONLY);
  EXPECT_TRUE(txntest::contains(txntest::ordered(), r));
}

}  // namespace
