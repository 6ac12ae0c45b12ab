// Replay of the local-transaction records at restart rebuilds the
// transaction table: each record type moves its unit of work's state as
// the table of cases says, and a record that contradicts the table stops
// the replay; units of work ended between a begin and an end checkpoint
// record stay as zombies that a table checkpoint record finds instead of
// making again; table checkpoint records reinstate units of work; a
// duplicate-soft-log record re-sorts its unit of work.
#include <algorithm>
#include <vector>

#include "alm.h"
#include "hlgint.h"
#include "txn_support_fixture.h"
#include "zutrc.h"

using namespace txntest;

namespace {

constexpr xcsRC kUnexpected = lrcE_UNEXPECTED_ERROR;

// A record as the redo pass hands it over: header with its LSN, then body.
struct Rec {
  std::vector<u8> Bytes;
  Rec(u32 type, const XTranid& id, uint64_t at, const std::vector<u8>& body = {1, 0, 0, 0}) {
    ALRH h{};
    memcpy(h.EyeCatcher, "ALRH", 4);
    h.Version = 1;
    h.Owner = almOWNER_TRANSACTION;
    h.Type = type;
    h.Tranid = id;
    h.RecordLsn = lsn(at);
    h.Length = static_cast<u32>(sizeof h + body.size());
    Bytes.resize(sizeof h + body.size());
    memcpy(Bytes.data(), &h, sizeof h);
    std::copy(body.begin(), body.end(), Bytes.begin() + sizeof h);
  }
};

void put32(std::vector<u8>& b, u32 v) {
  const u8* p = reinterpret_cast<const u8*>(&v);
  b.insert(b.end(), p, p + 4);
}
void putLsn(std::vector<u8>& b, uint64_t v) {
  const LSN l = lsn(v);
  b.insert(b.end(), l.Byte, l.Byte + 8);
}

// A table checkpoint body of the entries given.
std::vector<u8> tableBody(const std::vector<ATTCheckpointEntry>& entries) {
  std::vector<u8> b;
  put32(b, 1);
  put32(b, static_cast<u32>(entries.size()));
  for (const ATTCheckpointEntry& e : entries) {
    const u8* p = reinterpret_cast<const u8*>(&e);
    b.insert(b.end(), p, p + sizeof e);
  }
  return b;
}
ATTCheckpointEntry entry(const XTranid& id, u32 state, uint64_t first, uint64_t last) {
  ATTCheckpointEntry e{};
  e.Tranid = id;
  e.State = state;
  e.EntryLimit = 500;
  e.First = lsn(first);
  e.Last = lsn(last);
  return e;
}
std::vector<u8> duplicateBody(uint64_t first) {
  std::vector<u8> b;
  put32(b, 1);
  putLsn(b, first);
  return b;
}

class TxnReplay : public Txn {
 protected:
  void SetUp() override {
    Txn::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(atmReplayBegin(), 0u);
  }
  void TearDown() override {
    atmReplayComplete(td());
    Txn::TearDown();
  }
  xcsRC replay(const Rec& r) { return atmReplayLogRecord(td(), r.Bytes.data()); }
  ATXN* find(const XTranid& id) {
    xcsRC rc = 0;
    const HSHMEMB h = locate(id, &rc);
    return rc == 0 ? tranOf(h) : nullptr;
  }
};

// Each row replays its types in order for one unit of work; the last
// record's result and the state it leaves.  The types by their short names:
constexpr u32 kStart = atxLOG_START, kPrepare = atxLOG_PREPARE, kRollback = atxLOG_ROLLBACK_BEGIN,
              kEnd = atxLOG_ROLLBACK_END, kCommit = atxLOG_COMMIT, kImage = atxLOG_TABLE_IMAGE;
struct StateCase {
  const char* Name;
  std::vector<u32> Types;
  xcsRC Last;
  u32 State;  // low 16 bits; 0 with the ended flag for a finished one
  bool Ended;
};

class TxnReplayStates : public TxnReplay, public ::testing::WithParamInterface<StateCase> {};

TEST_P(TxnReplayStates, RecordTypeMovesStateOrStopsTheReplay) {
  const StateCase& c = GetParam();
  const XTranid id = local(0, 7);
  xcsRC rc = 0;
  uint64_t at = 1000;
  for (size_t i = 0; i < c.Types.size(); ++i) {
    rc = replay(Rec(c.Types[i], id, at += 100));
    if (i + 1 < c.Types.size()) {
      ASSERT_EQ(rc, 0u) << "record " << i;
    }
  }
  EXPECT_EQ(rc, c.Last);
  ATXN* r = find(id);
  if (c.Types.front() == kImage) {
    EXPECT_EQ(r, nullptr);
    return;
  }
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->State & atxnSTATE_MASK, c.State);
  EXPECT_EQ((r->State & atxnENDED) != 0, c.Ended);
  EXPECT_TRUE(r->State & atxnHARDENED);
  EXPECT_EQ(r->Reinstated, 1u);
  EXPECT_EQ(value(r->FirstLSN), 1100u);  // where the replayed chain began
  if (c.Last == 0 && !c.Ended) {
    EXPECT_EQ(value(r->LastLSN), 1100u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TxnReplayStates,
    ::testing::Values(
        StateCase{"Start", {kStart}, 0, atxnACTIVE, false},
        StateCase{"Prepare", {kStart, kPrepare}, 0, atxnPREPARED, false},
        StateCase{"PrepareWithoutStart", {kPrepare}, 0, atxnPREPARED, false},
        StateCase{"PrepareAgain", {kStart, kPrepare, kPrepare}, 0, atxnPREPARED, false},
        StateCase{"RollbackBegun", {kStart, kRollback}, 0, atxnROLLING_BACK, false},
        StateCase{"RollbackOfPrepared", {kStart, kPrepare, kRollback}, 0, atxnROLLING_BACK, false},
        StateCase{"RollbackEnded", {kStart, kRollback, kEnd}, 0, atxnROLLING_BACK, true},
        StateCase{"Commit", {kStart, kCommit}, 0, atxnCOMMITTING, true},
        StateCase{"CommitOfPrepared", {kStart, kPrepare, kCommit}, 0, atxnCOMMITTING, true},
        // A start record found behind LowLSN is written again.
        StateCase{"StartAgain", {kStart, kStart}, 0, atxnACTIVE, false},
        StateCase{"StartOfPrepared", {kStart, kPrepare, kStart}, kUnexpected, atxnPREPARED, false},
        StateCase{"PrepareWhileRollingBack", {kStart, kRollback, kPrepare}, kUnexpected,
                  atxnROLLING_BACK, false},
        StateCase{"CommitWhileRollingBack", {kStart, kRollback, kCommit}, kUnexpected,
                  atxnROLLING_BACK, false},
        StateCase{"RecordAfterCommit", {kStart, kCommit, kPrepare}, kUnexpected,
                  atxnCOMMITTING, true},
        StateCase{"NeverWritten775", {kImage}, kUnexpected, 0, false}),
    [](const ::testing::TestParamInfo<StateCase>& i) { return std::string(i.param.Name); });

TEST_F(TxnReplay, EndedUnitsStayAsZombiesUntilTheCheckpointEnds) {
  const XTranid a = local(0, 1), b = local(0, 2);
  ASSERT_EQ(replay(Rec(769, a, 100)), 0u);
  ASSERT_EQ(replay(Rec(774, a, 200)), 0u);
  ATXN* r = find(a);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->State & atxnENDED);
  EXPECT_TRUE(xcsIsNullHSHMEMB(r->SoftLog[0]));
  EXPECT_TRUE(xcsIsNullHSHMEMB(r->SoftLog[1]));
  // The checkpoint's table record, written before the commit, finds the
  // zombie and leaves it ended.
  ASSERT_EQ(replay(Rec(773, local(0, 0), 300, tableBody({entry(a, atxnACTIVE, 100, 100)}))), 0u);
  EXPECT_EQ(find(a), r);
  EXPECT_TRUE(r->State & atxnENDED);

  ASSERT_EQ(atmReplayComplete(td()), 0u);
  EXPECT_EQ(find(a), nullptr);
  EXPECT_TRUE(chained().empty());
  EXPECT_EQ(value(sd()->HighLSN), 300u);
  // Outside a checkpoint an ended unit of work leaves at its end record.
  ASSERT_EQ(replay(Rec(769, b, 400)), 0u);
  ASSERT_EQ(replay(Rec(771, b, 500)), 0u);
  ASSERT_EQ(replay(Rec(772, b, 600)), 0u);
  EXPECT_EQ(find(b), nullptr);
  EXPECT_TRUE(ordered().empty());
  EXPECT_EQ(sd()->RecFlags, 0u);
}

TEST_F(TxnReplay, TableCheckpointReinstatesItsUnitsOfWork) {
  const XTranid a = local(0, 5), x = xa("branch-1"), known = local(0, 6);
  ASSERT_EQ(replay(Rec(769, known, 150)), 0u);
  const std::vector<ATTCheckpointEntry> entries = {
      entry(x, atxnPREPARED, 120, 180), entry(a, atxnACTIVE, 100, 190),
      entry(known, atxnACTIVE, 150, 150)};
  ASSERT_EQ(replay(Rec(773, local(0, 0), 400, tableBody(entries))), 0u);
  ATXN* ra = find(a);
  ATXN* rx = find(x);
  ASSERT_NE(ra, nullptr);
  ASSERT_NE(rx, nullptr);
  EXPECT_EQ(rx->State & atxnSTATE_MASK, atxnPREPARED);
  EXPECT_TRUE(rx->State & atxnHARDENED);
  EXPECT_EQ(value(rx->FirstLSN), 120u);
  EXPECT_EQ(value(rx->LastLSN), 180u);
  EXPECT_EQ(rx->EntryLimit, 500u);
  EXPECT_EQ(rx->Reinstated, 1u);
  // In first-LSN order; the unit of work replay knew already is not made
  // again.
  const std::vector<ATXN*> list = ordered();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], ra);
  EXPECT_EQ(list[1], rx);
  EXPECT_EQ(list[2], find(known));
  EXPECT_EQ(value(sd()->HighLSN), 400u);
  // Its later records carry on from the reinstated state.
  EXPECT_EQ(replay(Rec(774, x, 500)), 0u);
  EXPECT_TRUE(rx->State & atxnENDED);
  // A record with no entries changes nothing.
  EXPECT_EQ(replay(Rec(773, local(0, 0), 600, tableBody({}))), 0u);
  EXPECT_EQ(ordered().size(), 3u);
}

// A commit record written before the checkpoint began may belong to a
// unit of work that the checkpoint's table record still lists: replayed
// from before the first begin record, in a process that started the queue
// manager before, it must not come back as committing.
TEST_F(TxnReplay, ASecondStartInTheProcessKeepsZombiesBeforeTheFirstCheckpoint) {
  ASSERT_EQ(atmReplayComplete(td()), 0u);
  ASSERT_EQ(atmTerminate(td()), 0u);
  ASSERT_EQ(atmShutdown(td(), atmSHUTDOWN_FORCED), 0u);
  ASSERT_EQ(atmStartup(td()), 0u);
  ASSERT_EQ(atmInitialise(td()), 0u);
  const XTranid a = local(0, 1);
  ASSERT_EQ(replay(Rec(769, a, 100)), 0u);
  ASSERT_EQ(replay(Rec(774, a, 200)), 0u);
  ASSERT_EQ(atmReplayBegin(), 0u);
  ASSERT_EQ(replay(Rec(773, local(0, 0), 400, tableBody({entry(a, atxnCOMMITTING, 100, 200)}))),
            0u);
  ASSERT_EQ(atmReplayComplete(td()), 0u);
  EXPECT_EQ(find(a), nullptr);
  EXPECT_TRUE(chained().empty());
}

// A table checkpoint body is read only within the record: a count above
// what one record holds, or more entries than its length carries, stops
// the replay before anything is made.
TEST_F(TxnReplay, MalformedRecordsAreRefused) {
  std::vector<u8> tooMany = tableBody({});
  const u32 count = 92;
  memcpy(tooMany.data() + 4, &count, 4);
  std::vector<u8> shortOne = tableBody({entry(local(0, 3), atxnACTIVE, 10, 10)});
  shortOne.resize(shortOne.size() - 1);
  XTranid noKind = local(0, 4);
  noKind.Kind = 0;
  const std::vector<Rec> bad = {Rec(773, local(0, 0), 100, tooMany),
                                Rec(773, local(0, 0), 100, shortOne),
                                Rec(776, local(0, 3), 100, {1, 0, 0, 0}),
                                Rec(769, noKind, 100)};
  for (const Rec& r : bad) EXPECT_EQ(replay(r), kUnexpected);
  EXPECT_TRUE(chained().empty());
  EXPECT_EQ(sd()->RecFlags & attDAMAGED, 0u);
}

TEST_F(TxnReplay, DuplicateSoftLogRecordResortsItsUnitOfWork) {
  const XTranid a = local(0, 1), b = local(0, 2), c = local(0, 3);
  ASSERT_EQ(replay(Rec(769, a, 100)), 0u);
  ASSERT_EQ(replay(Rec(769, b, 200)), 0u);
  ASSERT_EQ(replay(Rec(770, a, 300)), 0u);
  // Its chain now begins at the first image record, 350.
  ASSERT_EQ(replay(Rec(776, a, 400, duplicateBody(350))), 0u);
  ATXN* ra = find(a);
  EXPECT_EQ(value(ra->FirstLSN), 350u);
  EXPECT_EQ(value(ra->LastLSN), 400u);
  EXPECT_EQ(value(ra->PendingLSN), 400u);
  EXPECT_EQ(ra->State & atxnSTATE_MASK, atxnPREPARED);
  EXPECT_EQ(ordered(), (std::vector<ATXN*>{find(b), ra}));
  EXPECT_EQ(sd()->RecFlags, 0u);
  // Without images the duplicate record is where the chain begins.
  ASSERT_EQ(replay(Rec(769, c, 500)), 0u);
  ASSERT_EQ(replay(Rec(770, c, 600)), 0u);
  ASSERT_EQ(replay(Rec(776, c, 700, duplicateBody(0))), 0u);
  EXPECT_EQ(value(find(c)->FirstLSN), 700u);
  EXPECT_EQ(ordered().back(), find(c));
}

}  // namespace
