// The transaction table's checkpoint records on a real log: one record of
// up to 91 live units of work, always a last one (empty when nothing is
// left), units that started after the checkpoint's begin left out, the
// pending LSN of an update in flight recorded, and the oldest LSN given
// back; the records replayed into a new table rebuild the same units of
// work.  Log-head reduction rolls back an active oldest unit of work and
// copies a prepared one's soft log forward (776), which then commits on
// the new chain.
#include <vector>

#include "aqm.h"
#include "sync_support.h"

using namespace synctest;

namespace {

struct Table {
  u32 Version = 0;
  std::vector<ATTCheckpointEntry> Entries;
};
Table tableOf(const Record& r) {
  Table t;
  t.Version = r.word(0);
  const u32 count = r.word(1);
  EXPECT_EQ(r.Body.size(), 8 + count * sizeof(ATTCheckpointEntry));
  for (u32 i = 0; i < count && 8 + (i + 1) * sizeof(ATTCheckpointEntry) <= r.Body.size(); ++i) {
    ATTCheckpointEntry e;
    memcpy(&e, r.Body.data() + 8 + i * sizeof e, sizeof e);
    t.Entries.push_back(e);
  }
  return t;
}

// Commit and rollback apply their soft logs through the queue layer, which
// the fixture starts.
class TxnCheckpoint : public SyncLog {
 protected:
  // An LSN of the log now: a record of another owner.
  LSN now() {
    LSN at{};
    EXPECT_EQ(logmgrtest::writeTagged(td(), {1, 2, 3}, 16, 0, &at), 0u);
    return at;
  }
  std::vector<Record> ofType(u32 type) {
    std::vector<Record> out;
    for (Record& r : records())
      if (r.Type == type) out.push_back(std::move(r));
    return out;
  }
  xcsRC checkpoint(const LSN& limit, LSN* oldest) {
    *oldest = LSN{};
    return atmCheckpoint(td(), oldest, limit);
  }
  // A connection's unit of work with its start record and one change.
  HSHMEMB started(ThreadData* c) {
    const HSHMEMB h = begin(c);
    harden(c);
    addWork(h, c);
    return h;
  }
};

TEST_F(TxnCheckpoint, NoLiveUnitWritesOneEmptyRecordAndGivesItsLsn) {
  LSN oldest{};
  ASSERT_EQ(checkpoint(now(), &oldest), 0u);
  const std::vector<Record> tables = ofType(atxLOG_TABLE_CHECKPOINT);
  ASSERT_EQ(tables.size(), 1u);
  const Table t = tableOf(tables[0]);
  EXPECT_EQ(t.Version, 1u);
  EXPECT_TRUE(t.Entries.empty());
  EXPECT_EQ(tables[0].Previous, 0u);
  XTranid own{};
  own.Leading = atmTRANID_LEADING;
  EXPECT_EQ(memcmp(&tables[0].Tranid, &own, sizeof own), 0);
  EXPECT_EQ(value(oldest), tables[0].At);
  EXPECT_EQ(value(sd()->HighLSN), tables[0].At);
}

// Part of the table goes into each record of at most 91 entries; the last
// record is written whatever it holds.
TEST_F(TxnCheckpoint, SplitsTheTableInRecordsOfNinetyOne) {
  struct Case {
    u32 Units;
    std::vector<size_t> Counts;
  };
  u32 made = 0;
  for (const Case& c : {Case{91, {91, 0}}, Case{92, {91, 1}}}) {
    SCOPED_TRACE(c.Units);
    const size_t before = ofType(atxLOG_TABLE_CHECKPOINT).size();
    while (made < c.Units) {
      ++made;
      make(txntest::local(0, made), made, 300 + made);
    }
    LSN oldest{};
    ASSERT_EQ(checkpoint(now(), &oldest), 0u);
    EXPECT_EQ(value(oldest), 1u);
    const std::vector<Record> all = ofType(atxLOG_TABLE_CHECKPOINT);
    ASSERT_EQ(all.size(), before + c.Counts.size());
    std::vector<size_t> counts;
    u32 next = 1;
    for (size_t i = before; i < all.size(); ++i) {
      const Table t = tableOf(all[i]);
      counts.push_back(t.Entries.size());
      // In first-LSN order, each with its identity, state and limit.
      for (const ATTCheckpointEntry& e : t.Entries) {
        EXPECT_EQ(memcmp(&e.Tranid, &tranOf(locate(txntest::local(0, next)))->Tranid,
                         sizeof e.Tranid), 0);
        EXPECT_EQ(value(e.First), next);
        EXPECT_EQ(value(e.Last), next);
        EXPECT_EQ(e.State, atxnACTIVE);
        EXPECT_EQ(e.EntryLimit, 300 + next);
        ++next;
      }
    }
    EXPECT_EQ(counts, c.Counts);
  }
}

TEST_F(TxnCheckpoint, LeavesOutLaterUnitsAndRecordsPendingLsns) {
  const LSN limit = now();
  const uint64_t at = value(limit);
  const HSHMEMB inFlight = make(txntest::local(0, 1), 10);
  const HSHMEMB later = make(txntest::local(0, 2), at + 1);
  const HSHMEMB ended = make(txntest::local(0, 3), 20);
  tranOf(inFlight)->PendingLSN = lsn(77);
  tranOf(inFlight)->State |= atxnPENDING_LSN | atxnPREPARED;
  tranOf(ended)->State |= atxnENDED;
  static_cast<void>(later);
  LSN oldest{};
  ASSERT_EQ(checkpoint(limit, &oldest), 0u);
  const std::vector<Record> tables = ofType(atxLOG_TABLE_CHECKPOINT);
  ASSERT_EQ(tables.size(), 1u);
  const Table t = tableOf(tables[0]);
  ASSERT_EQ(t.Entries.size(), 1u);
  EXPECT_EQ(value(t.Entries[0].First), 10u);
  EXPECT_EQ(value(t.Entries[0].Last), 77u);
  EXPECT_EQ(t.Entries[0].State, atxnACTIVE | atxnPREPARED);
  EXPECT_EQ(value(oldest), 10u);
}

// What a checkpoint writes is what replay rebuilds the table from.
TEST_F(TxnCheckpoint, ReplayedRecordsRebuildTheSameUnitsOfWork) {
  ThreadData* a = connect();
  ThreadData* b = connect();
  const HSHMEMB ha = started(a);
  const HSHMEMB hb = started(b);
  ASSERT_EQ(syncpoint(atmSP_PREPARE, nullptr, 0, b), 0u);
  struct Unit {
    XTranid Id;
    u32 State;
    uint64_t First, Last;
  };
  std::vector<Unit> before;
  for (const HSHMEMB& h : {ha, hb}) {
    const ATXN* r = tranOf(h);
    before.push_back({r->Tranid, r->State & atxnSTATE_MASK, value(r->FirstLSN), value(r->LastLSN)});
  }
  LSN oldest{};
  ASSERT_EQ(checkpoint(now(), &oldest), 0u);
  EXPECT_EQ(value(oldest), before[0].First);
  std::vector<std::vector<u8>> images;
  for (const auto& s : [&] {
         std::vector<logmgrtest::Scanned> all;
         EXPECT_EQ(logmgrtest::scanAll(logmgrtest::thread(td())->Logger, &all), 0u);
         return all;
       }()) {
    ALRH h{};
    memcpy(&h, s.Bytes.data(), sizeof h);
    if (h.Owner != almOWNER_TRANSACTION || h.Type != atxLOG_TABLE_CHECKPOINT) continue;
    images.push_back(s.Bytes);
    memcpy(images.back().data() + offsetof(ALRH, RecordLsn), &s.At, sizeof s.At);
  }
  ASSERT_EQ(images.size(), 1u);

  // A new table, as a restart has it.
  for (auto& c : connections_) {
    logmgrtest::detach(&c->Context);
    atmTerminate(&c->Context);
  }
  connections_.clear();
  ASSERT_EQ(atmTerminate(td()), 0u);
  ASSERT_EQ(atmShutdown(td(), atmSHUTDOWN_FORCED), 0u);
  ASSERT_EQ(atmStartup(td()), 0u);
  ASSERT_EQ(atmInitialise(td()), 0u);
  ASSERT_EQ(atmReplayBegin(), 0u);
  EXPECT_EQ(atmReplayLogRecord(td(), images[0].data()), 0u);
  EXPECT_EQ(atmReplayComplete(td()), 0u);
  const std::vector<ATXN*> now = txntest::ordered();
  ASSERT_EQ(now.size(), before.size());
  for (size_t i = 0; i < now.size(); ++i) {
    EXPECT_EQ(memcmp(&now[i]->Tranid, &before[i].Id, sizeof before[i].Id), 0) << i;
    EXPECT_EQ(now[i]->State & atxnSTATE_MASK, before[i].State) << i;
    EXPECT_EQ(value(now[i]->FirstLSN), before[i].First) << i;
    EXPECT_EQ(value(now[i]->LastLSN), before[i].Last) << i;
    EXPECT_EQ(now[i]->Reinstated, 1u);
  }
}

TEST_F(TxnCheckpoint, ReductionBelowEveryFirstLsnChangesNothing) {
  ThreadData* a = connect();
  const HSHMEMB h = started(a);
  const std::vector<Record> before = records();
  const uint64_t first = value(tranOf(h)->FirstLSN);
  ASSERT_EQ(atmReduceLogHead(td(), tranOf(h)->FirstLSN), 0u);
  EXPECT_EQ(value(tranOf(h)->FirstLSN), first);
  EXPECT_EQ(tranOf(h)->State & (atxnENDED | atxnROLLBACK_ONLY), 0u);
  EXPECT_EQ(records().size(), before.size());
  // The interface the reduction opened for itself is closed again.
  EXPECT_EQ(thread()->XAWord & atmXA_OPEN, 0u);
}

TEST_F(TxnCheckpoint, ReductionRollsBackTheOldestActiveUnitOfWork) {
  ThreadData* a = connect();
  ThreadData* b = connect();
  const HSHMEMB oldestUnit = started(a);
  const HSHMEMB younger = started(b);
  const XTranid id = tranOf(oldestUnit)->Tranid;
  ASSERT_EQ(atmReduceLogHead(td(), now()), 0u);
  const ATXN* r = tranOf(oldestUnit);
  EXPECT_TRUE(r->State & atxnENDED);
  EXPECT_TRUE(r->State & atxnROLLBACK_ONLY);
  EXPECT_EQ(tranOf(younger)->State & atxnENDED, 0u);
  std::vector<u32> mine;
  for (const Record& x : records())
    if (memcmp(&x.Tranid, &id, sizeof id) == 0) mine.push_back(x.Type);
  EXPECT_EQ(mine, (std::vector<u32>{atxLOG_START, atxLOG_ROLLBACK_BEGIN, atxLOG_ROLLBACK_END}));
  // The oldest live unit of work is the younger one now, and the next call
  // goes on to it.
  LSN oldest{};
  ASSERT_EQ(atmQueryOldestTranLSN(td(), &oldest), 0u);
  EXPECT_EQ(value(oldest), value(tranOf(younger)->FirstLSN));
  // Its owner learns at its commit that the work was backed out.
  EXPECT_NE(syncpoint(atmSP_COMMIT, nullptr, 0, a), 0u);
  EXPECT_EQ(thread(a)->Flags & atmHAS_TRAN, 0u);
}

TEST_F(TxnCheckpoint, ReductionCopiesAPreparedUnitForwardAndItStillCommits) {
  ThreadData* a = connect();
  ThreadData* b = connect();
  const HSHMEMB h = started(a);
  ASSERT_EQ(syncpoint(atmSP_PREPARE, nullptr, 0, a), 0u);
  const HSHMEMB younger = started(b);
  ATXN* r = tranOf(h);
  const u32 slot = r->CurrentSlot;
  const XTranid id = r->Tranid;
  ASSERT_EQ(atmReduceLogHead(td(), now()), 0u);
  std::vector<Record> dup;
  for (Record& x : records())
    if (x.Type == atxLOG_DUPLICATE) dup.push_back(std::move(x));
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(memcmp(&dup[0].Tranid, &id, sizeof id), 0);
  EXPECT_EQ(dup[0].word(0), 1u);
  // No logged queue change: no image, and the chain begins at the 776.
  EXPECT_EQ(dup[0].Previous, 0u);
  EXPECT_EQ(value(r->FirstLSN), dup[0].At);
  EXPECT_EQ(value(r->LastLSN), dup[0].At);
  EXPECT_EQ(r->State & atxnSTATE_MASK, atxnPREPARED);
  EXPECT_EQ(r->CurrentSlot, slot ^ 1);
  EXPECT_TRUE(xcsIsNullHSHMEMB(r->SoftLog[slot]));
  EXPECT_EQ(r->Progress.Action, 0u);
  EXPECT_EQ(txntest::ordered(), (std::vector<ATXN*>{tranOf(younger), r}));
  EXPECT_EQ(sd()->RecFlags, 0u);
  // The commit chains on from the duplicate record.
  ASSERT_EQ(syncpoint(atmSP_COMMIT, &id, 0, a), 0u);
  const std::vector<Record> after = records();
  ASSERT_EQ(after.back().Type, atxLOG_COMMIT);
  EXPECT_EQ(after.back().Previous, dup[0].At);
}

// A unit of work being rolled back or committed cannot be what holds the
// head: the table is in a state no reduction can mend.
TEST_F(TxnCheckpoint, ReductionRefusesAUnitInTheMiddleOfItsOutcome) {
  const HSHMEMB h = make(txntest::local(0, 1), 10);
  tranOf(h)->State = (tranOf(h)->State & ~atxnSTATE_MASK) | atxnROLLING_BACK;
  EXPECT_EQ(atmReduceLogHead(td(), now()), xecSTOP_ALL);
  EXPECT_EQ(tranOf(h)->State & atxnENDED, 0u);
}

}  // namespace
