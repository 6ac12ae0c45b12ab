// The XA transaction manager's log records on a real log, read back with
// the logger's scan: participants sets split at seven images with their
// first and last flags, the no-participants record, prepared and forget
// bodies, their replay into a fresh transaction manager (entries, renamed
// resource managers, in-doubt transactions in tag order, a prepared record
// replayed twice), open strings kept out of the log, and a process killed
// right after its forced prepared record.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tmxlog_support.h"

namespace {

using tmxtest::TMRecord;

class TMLog : public tmxtest::LoggedTranMgr {
 protected:
  // n resource managers DB1..DBn, started up to state 3.
  void configure(u32 n, const char* open = "secret=MARKER5") {
    for (u32 i = 1; i <= n; ++i) {
      names_.push_back("DB" + std::to_string(i));
      ASSERT_EQ(resourceManager(names_.back().c_str(), "fakerm", nullptr, open), 8u);
    }
    ASSERT_EQ(startup1(), 0u);
    ASSERT_EQ(tmxStartup2(td()), 0u);
  }
  // A transaction with the participants' states given by rmid, prepared.
  TXTB* prepared(const std::vector<u32>& states) {
    TXTB* t = nullptr;
    EXPECT_EQ(tmiCreateTransaction(td(), &t), 0u);
    if (t == nullptr) return nullptr;
    for (u32 i = 0; i < states.size() && i < t->ParticipantCount; ++i) {
      t->Participants[i].State = states[i];
    }
    t->State = txtbPREPARED;
    return t;
  }
  std::vector<std::string> names_;
};

struct SplitCase {
  u32 managers;
  std::vector<std::pair<u32, u32>> records;  // {flags, count}
};

class Splits : public TMLog, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(Splits, ParticipantsRecordsHoldSevenImagesEach) {
  const SplitCase& c = GetParam();
  configure(c.managers);
  ASSERT_EQ(tmxCheckpoint(td(), 0), 0u);
  const std::vector<TMRecord> r = records1536();
  ASSERT_EQ(r.size(), c.records.size());
  u32 image = 0;
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].Type, tmxLOG_PARTICIPANTS);
    EXPECT_EQ(r[i].Tranid.Kind, 0u);  // the session's own identity
    const TLPH h = r[i].head<TLPH>();
    EXPECT_EQ(memcmp(h.EyeCatcher, "TLPH", 4), 0);
    EXPECT_EQ(h.Version, 1u);
    EXPECT_EQ(h.Flags, c.records[i].first) << i;
    EXPECT_EQ(h.Count, c.records[i].second) << i;
    ASSERT_EQ(r[i].Body.size(), 16 + 804 * h.Count);
    for (u32 k = 0; k < h.Count; ++k, ++image) {
      TRME e{};
      memcpy(reinterpret_cast<u8*>(&e) + 4, r[i].Body.data() + 16 + 804 * k, 804);
      EXPECT_EQ(e.Name, names_[image]);
      EXPECT_EQ(e.Rmid, image + 1);
      EXPECT_STREQ(e.SwitchFile, tmxtest::switchFile("fakerm").c_str());
      EXPECT_EQ(e.XAOpenString[0], '\0');  // never logged
      EXPECT_EQ(e.XACloseString[0], '\0');
    }
  }
  EXPECT_EQ(image, c.managers);
  EXPECT_EQ(extents().find("MARKER5"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, Splits,
    ::testing::Values(SplitCase{0, {{3, 0}}}, SplitCase{2, {{3, 2}}}, SplitCase{7, {{3, 7}}},
                      SplitCase{9, {{1, 7}, {2, 2}}}, SplitCase{15, {{1, 7}, {0, 7}, {2, 1}}}),
    [](const ::testing::TestParamInfo<SplitCase>& info) {
      return "m" + std::to_string(info.param.managers);
    });

TEST_F(TMLog, ConfiguringWritesTheNoParticipantsRecordOnly) {
  configure(2);
  TXTB* t = prepared({2, 2});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tmxCheckpoint(td(), 1), 0u);
  const std::vector<TMRecord> r = records1536();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].head<TLPH>().Flags, 3u);
  EXPECT_EQ(r[0].head<TLPH>().Count, 0u);
  EXPECT_EQ(r[0].Body.size(), 16u);
}

TEST_F(TMLog, InactiveEntriesWithNothingInDoubtAreLeftOut) {
  configure(3);
  entry(2)->Flags |= trmeINACTIVE_IDLE;
  ASSERT_EQ(tmxCheckpoint(td(), 0), 0u);
  const std::vector<TMRecord> r = records1536();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].head<TLPH>().Count, 2u);
}

TEST_F(TMLog, PreparedAndForgetBodies) {
  configure(3);
  TXTB* t = prepared({2, 0, 2, 3});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(tmiLogPrepared(td(), t, 1), 0u);
  ASSERT_EQ(tmxCheckpoint(td(), 0), 0u);  // writes it again, unforced
  TXTB* held = t;
  const XID xid = t->Xid;
  ASSERT_EQ(tmiDestroyTransaction(td(), &held, 1), 0u);
  const std::vector<TMRecord> r = records1536();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Type, tmxLOG_PREPARED);
  EXPECT_EQ(r[1].Type, tmxLOG_PARTICIPANTS);
  EXPECT_EQ(r[2].Type, tmxLOG_PREPARED);
  EXPECT_EQ(r[3].Type, tmxLOG_FORGET);
  for (size_t i : {0u, 2u}) {
    ASSERT_EQ(r[i].Body.size(), 40u);  // three participants not at state 0
    const TLPR h = r[i].head<TLPR>();
    EXPECT_EQ(memcmp(h.EyeCatcher, "TLPR", 4), 0);
    EXPECT_EQ(h.Flags, i == 0 ? 1u : 0u);
    EXPECT_EQ(h.Count, 3u);
    TLPREntry e[3];
    memcpy(e, r[i].Body.data() + 16, sizeof e);
    EXPECT_EQ(e[0].Rmid, 0u);
    EXPECT_EQ(e[0].State, 2u);
    EXPECT_EQ(e[1].Rmid, 2u);
    EXPECT_EQ(e[2].Rmid, 3u);
    EXPECT_EQ(e[2].State, 3u);
  }
  for (const TMRecord* x : {&r[0], &r[3]}) {
    EXPECT_EQ(x->Tranid.Leading, 2u);
    EXPECT_EQ(x->Tranid.Kind, 2u);
    ASSERT_NE(x->xid(), nullptr);
    EXPECT_EQ(memcmp(x->xid(), &xid, 12 + xid.gtrid_length + xid.bqual_length), 0);
  }
  ASSERT_EQ(r[3].Body.size(), 12u);
  const TLFG f = r[3].head<TLFG>();
  EXPECT_EQ(memcmp(f.EyeCatcher, "TLFG", 4), 0);
  EXPECT_EQ(f.Version, 1u);
  EXPECT_EQ(f.Zero, 0u);
}

TEST_F(TMLog, ReplayRebuildsEntriesAndInDoubtTransactionsInTagOrder) {
  configure(2);
  TXTB* a = prepared({2, 2, 2});
  TXTB* b = prepared({2, 0, 2});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const XID xa = a->Xid, xb = b->Xid;
  ASSERT_EQ(tmxCheckpoint(td(), 0), 0u);
  // Logged in the other order: b, then a.
  ASSERT_EQ(tmiLogPrepared(td(), b, 1), 0u);
  ASSERT_EQ(tmiLogPrepared(td(), a, 1), 0u);
  std::vector<TMRecord> r = records1536();
  ASSERT_EQ(r.size(), 5u);  // participants, a and b at the checkpoint, b, a
  r.push_back(r.back());    // a prepared record met twice

  // DB2 is renamed while its transactions are in doubt.
  replayInto(r, {"DB1", "DB2X"});
  EXPECT_EQ(anchor()->State, tmabREADY);
  ASSERT_EQ(anchor()->EntryCount, 4u);
  EXPECT_EQ(anchor()->ConfiguredCount, 2u);
  EXPECT_EQ(entry(1)->LoggedRmid, 1u);
  EXPECT_EQ(entry(2)->LoggedRmid, 0x7FFFFFFFu);  // DB2X was never logged
  const TRME* old = entry(3);
  EXPECT_STREQ(old->Name, "DB2");
  EXPECT_EQ(old->Rmid, 3u);
  EXPECT_EQ(old->LoggedRmid, 2u);
  EXPECT_EQ(old->Flags, 0u);  // not configured: never opened
  EXPECT_EQ(old->XAOpenString[0], '\0');

  const std::vector<TXTB*> indoubt = list(true);
  ASSERT_EQ(indoubt.size(), 2u);
  const std::vector<TXTB*> all = list(false);
  ASSERT_EQ(all.size(), 2u);
  const bool aFirst = memcmp(xa.data, xb.data, 8) < 0;
  EXPECT_EQ(memcmp(&all[0]->Xid, aFirst ? &xa : &xb, sizeof(XID)), 0);
  TXTB* ta = nullptr;
  TXTB* tb = nullptr;
  ASSERT_EQ(tmiSearchTranList(&xa, &ta), 0u);
  ASSERT_EQ(tmiSearchTranList(&xb, &tb), 0u);
  // Logged rmid 2 (DB2) is the entry rebuilt from the log, not DB2X.
  const std::vector<std::pair<TXTB*, std::vector<u32>>> expected{
      {ta, {txprPREPARED, txprPREPARED, txprNOT_INVOLVED, txprPREPARED}},
      {tb, {txprPREPARED, txprNOT_INVOLVED, txprNOT_INVOLVED, txprPREPARED}}};
  for (const auto& [t, states] : expected) {
    EXPECT_EQ(t->State, txtbPREPARED);
    ASSERT_EQ(t->ParticipantCount, 4u);
    for (u32 i = 0; i < 4; ++i) EXPECT_EQ(t->Participants[i].State, states[i]) << i;
  }

  // A forget record takes one away; one for a transaction not in doubt is
  // passed over.
  const TLFG forget{{'T', 'L', 'F', 'G'}, 1, 0};
  EXPECT_EQ(tmxReplayLogRecord(td(), tmxLOG_OWNER, tmxLOG_FORGET, &xa, &forget, sizeof forget),
            0u);
  EXPECT_EQ(tmxReplayLogRecord(td(), tmxLOG_OWNER, tmxLOG_FORGET, &xa, &forget, sizeof forget),
            0u);
  ASSERT_EQ(list(true).size(), 1u);
  EXPECT_EQ(memcmp(&list(true)[0]->Xid, &xb, sizeof xb), 0);
}

TEST_F(TMLog, PreparedRecordOfAnUnknownResourceManagerStops) {
  configure(1);
  TXTB* t = prepared({2, 2});
  ASSERT_EQ(tmiLogPrepared(td(), t, 1), 0u);
  const std::vector<TMRecord> r = records1536();
  ASSERT_EQ(r.size(), 1u);
  if (tmiThreadAnchor(td()) != nullptr) tmiDeallocateThreadAnchor(td());
  tmxShutdown();
  ASSERT_EQ(startup1(), 0u);
  const std::vector<u8> none = [] {
    std::vector<u8> b(16, 0);
    const TLPH h{{'T', 'L', 'P', 'H'}, 1, 3, 0};
    memcpy(b.data(), &h, sizeof h);
    return b;
  }();
  ASSERT_EQ(tmxReplayLogRecord(td(), tmxLOG_OWNER, tmxLOG_PARTICIPANTS, nullptr, none.data(), 16),
            0u);
  EXPECT_EQ(tmxReplayLogRecord(td(), tmxLOG_OWNER, tmxLOG_PREPARED, r[0].xid(),
                               r[0].Body.data(), static_cast<u32>(r[0].Body.size())),
            xecSTOP_ALL);
}

TEST_F(TMLog, OutOfBoundXidIsRefusedAndNothingWritten) {
  configure(0);
  XID bad{};
  bad.gtrid_length = 65;
  const TLFG body{{'T', 'L', 'F', 'G'}, 1, 0};
  const void* parts[] = {&body};
  const u32 lengths[] = {sizeof body};
  EXPECT_EQ(apiWriteLogRecord(td(), tmxLOG_OWNER, tmxLOG_FORGET, &bad, 0, 1, parts, lengths),
            arcE_BAD_PARAMETER);
  bad.gtrid_length = 4;
  bad.bqual_length = -1;
  EXPECT_EQ(apiWriteLogRecord(td(), tmxLOG_OWNER, tmxLOG_FORGET, &bad, 0, 1, parts, lengths),
            arcE_BAD_PARAMETER);
  EXPECT_TRUE(records1536().empty());
}

// A process that writes its forced prepared record and is killed at once:
// the record is in the log, and a transaction manager started on the log
// has the transaction in doubt.
TEST_F(TMLog, KilledRightAfterTheForcedPreparedRecordLeavesItInDoubt) {
  configure(1);
  ASSERT_EQ(tmxCheckpoint(td(), 0), 0u);
  XID logged{};
  bool gotXid = false;
  const int status = killedWorker(
      [&](int fd) {
        TXTB* t = nullptr;
        if (tmiCreateTransaction(td(), &t) != 0) _exit(1);
        t->Participants[0].State = txprPREPARED;
        t->Participants[1].State = txprPREPARED;
        t->State = txtbPREPARED;
        if (tmiLogPrepared(td(), t, 1) != 0) _exit(2);
        (void)!write(fd, &t->Xid, sizeof t->Xid);
        raise(SIGKILL);
      },
      &logged, &gotXid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  ASSERT_TRUE(gotXid);
  const std::vector<TMRecord> r = records1536();
  ASSERT_EQ(r.size(), 2u);
  replayInto(r, {"DB1"});
  const std::vector<TXTB*> indoubt = list(true);
  ASSERT_EQ(indoubt.size(), 1u);
  EXPECT_EQ(memcmp(&indoubt[0]->Xid, &logged, sizeof logged), 0);
  EXPECT_EQ(indoubt[0]->State, txtbPREPARED);
  EXPECT_EQ(indoubt[0]->Participants[1].State, txprPREPARED);
  // Start-up's recovery completes it: the resource manager no longer
  // lists the branch, so it took the decided outcome, and the transaction
  // is forgotten.
  ASSERT_EQ(tmxStartup2(td()), 0u);
  EXPECT_TRUE(list(true).empty());
  const std::vector<TMRecord> after = records1536();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().Type, tmxLOG_FORGET);
}

}  // namespace
