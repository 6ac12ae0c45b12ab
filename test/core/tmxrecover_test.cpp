// In-doubt global units of work on a real log: xa_recover scans in
// batches, branches of other transaction managers and running units of
// work left alone, presumed abort and presumed completion, resolution by
// the administrator, outcomes delivered for resource managers that are no
// longer configured, inactive resource managers announced, inquiry page
// by page; and processes killed around the commit point, recovered at the
// next start from the log.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tmxlog_support.h"

namespace {

using tmxtest::TMRecord;

class Recovery : public tmxtest::LoggedTranMgr {
 protected:
  void TearDown() override {
    if (threadAnchor() != nullptr) threadAnchor()->Current = nullptr;
    LoggedTranMgr::TearDown();
  }
  std::string name() const { return labpSessionAnchor->QMgrNameString; }
  // An XID of this queue manager's form with the tag given; name replaces
  // the queue manager's name.
  XID ours(u8 tag, const std::string& qm = "") const {
    const std::string n = qm.empty() ? name() : qm;
    XID x{};
    x.formatID = tmxFORMAT_ID;
    x.gtrid_length = static_cast<i32>(8 + n.size());
    x.bqual_length = 4;
    memset(x.data, tag, 8);
    memcpy(x.data + 8, n.data(), n.size());
    x.data[8 + n.size() + 3] = 1;
    return x;
  }
  // A transaction put in doubt with its participants' states by rmid.
  TXTB* indoubt(const std::vector<u32>& states, u32 state = txtbPREPARED) {
    TXTB* t = nullptr;
    EXPECT_EQ(tmiCreateTransaction(td(), &t), 0u);
    for (u32 i = 0; i < states.size(); ++i) t->Participants[i].State = states[i];
    t->State = state;
    EXPECT_EQ(tmiAddToIndoubtList(t), 0u);
    return t;
  }
  xcsRC recover(u32 rmid) {
    EXPECT_EQ(tmiOpenResourceMgr(td(), rmid, 0), 0u);
    EXPECT_EQ(tmiLockIndoubtMutex(), 0u);
    const xcsRC rc = tmiRecoverResourceMgr(td(), rmid);
    tmiUnlockIndoubtMutex();
    return rc;
  }
  u32 count(u32 type) {
    u32 n = 0;
    for (const auto& r : records1536()) n += r.Type == type ? 1 : 0;
    return n;
  }
};

struct BatchCase {
  int listed;
  std::vector<std::string> scans;
};

class Batches : public Recovery, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(Batches, AskedAgainWhileFull) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  std::string text;
  for (int i = 0; i < GetParam().listed; ++i) text += "xid 77 2 1 0102" + std::to_string(i % 10) + "0\n";
  script("fakerm", text);
  EXPECT_EQ(recover(1), 0u);
  std::vector<std::string> scans;
  for (const std::string& l : calls("fakerm")) {
    if (l.rfind("recover", 0) == 0) scans.push_back(l);
  }
  EXPECT_EQ(scans, GetParam().scans);
  EXPECT_EQ(verbs("fakerm").back(), "recover 1");  // other managers' branches: left alone
}

const std::string kStart = "recover 1 16777216 count=5", kNext = "recover 1 0 count=5";
INSTANTIATE_TEST_SUITE_P(Listed, Batches,
                         ::testing::Values(BatchCase{0, {kStart}}, BatchCase{4, {kStart}},
                                           BatchCase{5, {kStart, kNext}},
                                           BatchCase{7, {kStart, kNext}},
                                           BatchCase{10, {kStart, kNext, kNext}}),
                         [](const ::testing::TestParamInfo<BatchCase>& info) {
                           return std::to_string(info.param.listed);
                         });

TEST_F(Recovery, OnlyUnknownBranchesOfThisQueueManagerAreRolledBack) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  TXTB* running = nullptr;
  ASSERT_EQ(tmiCreateTransaction(td(), &running), 0u);
  XID foreign = ours(9);
  foreign.formatID = 0x1234;
  const XID unknown = ours(7);
  const struct {
    XID xid;
    xcsRC rc;
  } cases[] = {
      {foreign, trcW_ALIEN_TRANSACTION},
      {ours(8, name() + "X"), trcW_ALIEN_TRANSACTION},  // a queue manager named longer
      {ours(8, "OTHERQM"), trcW_ALIEN_TRANSACTION},
      {running->Xid, trcW_TRAN_IN_PROGRESS},
      {unknown, trcW_ROLLBACK_ASSUMED},
  };
  ASSERT_EQ(tmiOpenResourceMgr(td(), 1, 0), 0u);
  for (const auto& c : cases) EXPECT_EQ(tmiProcessRecoveredXID(td(), 1, &c.xid), c.rc) << logged(c.xid);
  // One rollback, of the unknown branch, and no message.
  std::vector<std::string> rollbacks;
  for (const std::string& l : calls("fakerm")) {
    if (l.rfind("rollback", 0) == 0) rollbacks.push_back(l);
  }
  EXPECT_EQ(rollbacks, (std::vector<std::string>{"rollback 1 0 " + logged(unknown)}));
  EXPECT_EQ(errorLogs().find("KTL76"), std::string::npos) << errorLogs();
  EXPECT_EQ(threadAnchor()->Current, nullptr);
  EXPECT_EQ(list(false).size(), 1u);  // the temporary block was never on a list
}

TEST_F(Recovery, PresumedCompletionAndTheListedBranchDriven) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  TXTB* committedGone = indoubt({0, txprPREPARED});
  TXTB* committedListed = indoubt({0, txprPREPARED});
  TXTB* rolledGone = indoubt({0, txprPREPARED}, txtbROLLBACK);
  const XID listedXid = committedListed->Xid;
  (void)committedGone;
  (void)rolledGone;
  script("fakerm", listed(listedXid));
  EXPECT_EQ(recover(1), 0u);
  EXPECT_TRUE(list(true).empty());
  EXPECT_TRUE(list(false).empty());
  // Only the branch the resource manager still holds was called.
  std::vector<std::string> outcomes;
  for (const std::string& l : calls("fakerm")) {
    if (l.rfind("commit", 0) == 0 || l.rfind("rollback", 0) == 0) outcomes.push_back(l);
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"commit 1 0 " + logged(listedXid)}));
  EXPECT_EQ(count(tmxLOG_FORGET), 3u);
}

TEST_F(Recovery, ResolutionWaitsForResourceManagersThatCannotBeReached) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  TXTB* t = indoubt({0, txprPREPARED});
  t->Flags |= txtbOUTCOME_PENDING;
  const XID x = t->Xid;
  script("fakerm", "open -3\n");
  EXPECT_EQ(tmxResolveXATransactions(td()), zrc_CSPRC_INDOUBTS_REMAIN);
  ASSERT_EQ(list(true).size(), 1u);
  EXPECT_EQ(verbs("fakerm"), (std::vector<std::string>{"open 1"}));
  // Back: its open recovers it first; the resolution finds the list empty.
  script("fakerm", listed(x));
  EXPECT_EQ(tmxResolveXATransactions(td()), 0u);
  EXPECT_TRUE(list(true).empty());
  EXPECT_EQ(calls("fakerm").size(), 5u);  // open, open, recover, commit, close
  EXPECT_EQ(calls("fakerm")[3], "commit 1 0 " + logged(x));
  EXPECT_EQ(threadAnchor()->Slots[1].Flags & tmtaOPEN, 0u);
}

// Resource managers known only from the log: OLD2 with two transactions in
// doubt, OLD3 with none.  DB1 is configured and holds the first one's
// branch but cannot commit it yet.
class Inactive : public Recovery {
 protected:
  void SetUp() override {
    Recovery::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(resourceManager("DB1", "fakerm", "THREAD"), 8u);
    ASSERT_EQ(startup1(), 0u);
    std::vector<u8> body(sizeof(TLPH));
    const TLPH head{{'T', 'L', 'P', 'H'}, 1, tlphFIRST | tlphLAST, 3};
    memcpy(body.data(), &head, sizeof head);
    const char* names[] = {"DB1", "OLD2", "OLD3"};
    for (u32 i = 0; i < 3; ++i) {
      TRME e{};
      snprintf(e.Name, sizeof e.Name, "%s", names[i]);
      e.Rmid = i + 1;
      const auto* p = reinterpret_cast<const u8*>(&e) + trmeIMAGE_OFFSET;
      body.insert(body.end(), p, p + trmeIMAGE_LENGTH);
    }
    ASSERT_EQ(tmxReplayLogRecord(td(), tmxLOG_OWNER, tmxLOG_PARTICIPANTS, nullptr, body.data(),
                                 static_cast<u32>(body.size())),
              0u);
    first_ = ours(1);
    second_ = ours(2);
    prepare(first_, {1, 2});
    prepare(second_, {2});
    script("fakerm", listed(first_) + "commit -7\n");
  }
  void prepare(const XID& x, const std::vector<u32>& rmids) {
    std::vector<u8> body(sizeof(TLPR));
    const TLPR head{{'T', 'L', 'P', 'R'}, 1, tlprAT_PREPARE, static_cast<u32>(rmids.size())};
    memcpy(body.data(), &head, sizeof head);
    for (u32 r : rmids) {
      const TLPREntry e{r, txprPREPARED};
      const auto* p = reinterpret_cast<const u8*>(&e);
      body.insert(body.end(), p, p + sizeof e);
    }
    ASSERT_EQ(tmxReplayLogRecord(td(), tmxLOG_OWNER, tmxLOG_PREPARED, &x, body.data(),
                                 static_cast<u32>(body.size())),
              0u);
  }
  TXTB* find(const XID& x) {
    for (TXTB* t : list(true)) {
      if (sameXid(t->Xid, x)) return t;
    }
    return nullptr;
  }
  XID first_{}, second_{};
};

TEST_F(Inactive, AnnouncedAtStartUpWithTheirInDoubtCount) {
  ASSERT_EQ(tmxStartup2(td()), 0u);
  EXPECT_EQ(messages("KTL7623"), 1) << errorLogs();
  EXPECT_NE(errorLogs().find("OLD2 is no longer configured but has 2 global units of work"),
            std::string::npos)
      << errorLogs();
  EXPECT_EQ(entry(2)->Flags & trmeINACTIVE_IDLE, 0u);
  EXPECT_NE(entry(3)->Flags & trmeINACTIVE_IDLE, 0u);
  // Both wait: one for DB1, both for OLD2.
  EXPECT_EQ(list(true).size(), 2u);
}

TEST_F(Inactive, DeliveredOutcomeCompletesOnlyWhatIsComplete) {
  ASSERT_EQ(tmxStartup2(td()), 0u);
  TXTB* a = find(first_);
  TXTB* b = find(second_);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const u32 na[2] = {a->TranNumber[0], a->TranNumber[1]};
  const u32 nb[2] = {b->TranNumber[0], b->TranNumber[1]};
  EXPECT_EQ(tmxDeliverOutcome(td(), na[0], na[1], 9), lpiRC_RM_NOT_KNOWN);
  EXPECT_EQ(tmxDeliverOutcome(td(), na[0], na[1], 1), lpiRC_RM_BAD_STATE);  // configured
  EXPECT_EQ(tmxDeliverOutcome(td(), na[0] + 1, na[1], 2), lpiRC_TRAN_NOT_KNOWN);
  EXPECT_EQ(a->Participants[1].State, txprPREPARED);
  // DB1 still holds its branch: the outcome is not complete, and saying
  // so is not a success.
  EXPECT_EQ(tmxDeliverOutcome(td(), na[0], na[1], 2), lrcW_OUTCOME_PENDING);
  ASSERT_EQ(find(first_), a);
  EXPECT_EQ(a->Participants[2].State, txprCOMMITTED);
  EXPECT_EQ(tmxDeliverOutcome(td(), na[0], na[1], 2), lpiRC_RM_BAD_STATE);  // delivered already
  // OLD2 was the only participant of the second: complete and forgotten.
  EXPECT_EQ(tmxDeliverOutcome(td(), nb[0], nb[1], 2), 0u);
  EXPECT_EQ(find(second_), nullptr);
  EXPECT_EQ(count(tmxLOG_FORGET), 1u);
  // DB1 commits: the administrator's resolution completes the first.
  script("fakerm", listed(first_));
  EXPECT_EQ(tmxResolveXATransactions(td()), 0u);
  EXPECT_TRUE(list(true).empty());
  EXPECT_EQ(count(tmxLOG_FORGET), 2u);
}

TEST_F(Recovery, InquiryPagesWithItsCursor) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  TXTB* t[3] = {indoubt({0, txprPREPARED}), indoubt({0, txprHEURISTIC}),
                indoubt({0, txprPREPARED}, txtbROLLBACK)};
  t[2]->Flags |= txtbRM_ERROR;
  const u32 size = lxtrSize(2);
  std::vector<u8> buffer(2 * size + size / 2);
  i32 entries = 0;
  u32 returned = 0;
  EXPECT_EQ(tmxInquireXATransactions(td(), size - 1, buffer.data(), 1, &entries, &returned),
            lpiRC_BUFFER_TOO_SMALL);
  auto page = [&](u32 options) {
    std::vector<const TXTB*> out;
    const xcsRC rc = tmxInquireXATransactions(td(), static_cast<u32>(buffer.size()),
                                              buffer.data(), options, &entries, &returned);
    EXPECT_EQ(entries, 2);
    for (u32 i = 0; i < returned; ++i) {
      LXTR e{};
      memcpy(&e, buffer.data() + i * size, sizeof e);
      EXPECT_EQ(memcmp(e.EyeCatcher, "LXTR", 4), 0);
      for (const TXTB* m : t) {
        if (sameXid(m->Xid, e.Xid) && e.TranNumber[0] == m->TranNumber[0] &&
            e.TranNumber[1] == m->TranNumber[1]) {
          out.push_back(m);
        }
      }
    }
    return std::make_pair(rc, out);
  };
  auto [rc1, p1] = page(tmxINQUIRE_FROM_START);
  EXPECT_EQ(rc1, 0u);
  EXPECT_EQ(p1, (std::vector<const TXTB*>{t[0], t[1]}));
  // Participant states as codes: rmid 0 not involved (1), rmid 1
  // prepared (3), and a heuristic one of a commit as rolled back (5).
  u32 states[4];
  memcpy(states, buffer.data() + sizeof(LXTR), sizeof states);
  EXPECT_EQ(states[0], 0u);
  EXPECT_EQ(states[1], 1u);
  EXPECT_EQ(states[2], 1u);
  EXPECT_EQ(states[3], 3u);
  memcpy(states, buffer.data() + size + sizeof(LXTR), sizeof states);
  EXPECT_EQ(states[3], 5u);
  auto [rc2, p2] = page(0);
  EXPECT_EQ(rc2, lpiRC_END_OF_LIST);
  EXPECT_EQ(p2, (std::vector<const TXTB*>{t[2]}));
  LXTR last{};
  memcpy(&last, buffer.data(), sizeof last);
  EXPECT_EQ(last.Flags, 8u);  // waits for the administrator
  auto [rc3, p3] = page(tmxINQUIRE_FROM_START);
  EXPECT_EQ(rc3, 0u);
  EXPECT_EQ(p3, (std::vector<const TXTB*>{t[0], t[1]}));
}

// A worker process begins a global unit of work over DB1, commits it, and
// is killed at the fault point given; it hands its XID to the test first.
class Crash : public Recovery {
 protected:
  XID killedAt(const char* point) {
    XID x{};
    bool got = false;
    const int status = killedWorker(
        [&](int fd) {
          setenv("VKM_FAULTS", (std::string(point) + "=kill").c_str(), 1);
          xcsFaultReset();
          if (begin({1}) != 0) _exit(1);
          (void)!write(fd, &xid_, sizeof xid_);
          tmxSyncPoint(td(), tmxACTION_COMMIT);
        },
        &x, &got);
    EXPECT_TRUE(got);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return x;
  }
  std::vector<std::string> outcomes() {
    std::vector<std::string> out;
    for (const std::string& l : calls("fakerm")) {
      if (l.rfind("commit", 0) == 0 || l.rfind("rollback", 0) == 0) out.push_back(l);
    }
    return out;
  }
};

TEST_F(Crash, KilledAtTheCommitPointIsCommittedByTheNextStart) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs the fault points of a test build";
  startWith({{"DB1", "fakerm"}}, "THREAD");
  ASSERT_EQ(tmxCheckpoint(td(), 0), 0u);
  const XID x = killedAt("tmx.commit.decided");
  // The resource manager prepared the branch, nobody committed it.
  EXPECT_EQ(verbs("fakerm"), (std::vector<std::string>{"open 1", "prepare 1"}));
  replayInto(records1536(), {"DB1"});
  ASSERT_EQ(list(true).size(), 1u);
  EXPECT_TRUE(sameXid(list(true)[0]->Xid, x));
  script("fakerm", listed(x));
  ASSERT_EQ(tmxStartup2(td()), 0u);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"commit 1 0 " + logged(x)}));
  EXPECT_TRUE(list(true).empty());
  const auto r = records1536();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().Type, tmxLOG_FORGET);
  EXPECT_TRUE(sameXid(*r.back().xid(), x));
  // A second start finds nothing in doubt and calls nothing.
  forgetCalls("fakerm");
  script("fakerm", "");
  replayInto(records1536(), {"DB1"});
  EXPECT_TRUE(list(true).empty());
  ASSERT_EQ(tmxStartup2(td()), 0u);
  EXPECT_TRUE(outcomes().empty());
}

// Killed right after the forced prepared record, with DB1 unreachable at
// every start that follows: the unit of work stays in doubt, once, start
// after start, and is committed once DB1 is back.
TEST_F(Crash, KilledAfterThePreparedRecordStaysInDoubtAcrossStarts) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs the fault points of a test build";
  startWith({{"DB1", "fakerm"}}, "THREAD");
  ASSERT_EQ(tmxCheckpoint(td(), 0), 0u);
  const XID x = killedAt("tmx.commit.decided");
  u32 prepared = 0;
  for (const auto& rec : records1536()) {
    if (rec.Type != tmxLOG_PREPARED) continue;
    ++prepared;
    EXPECT_TRUE(sameXid(*rec.xid(), x));
  }
  ASSERT_EQ(prepared, 1u);  // on disk before the worker died
  const auto inDoubtAlone = [&](const char* when) {
    const auto l = list(true);
    ASSERT_EQ(l.size(), 1u) << when;
    EXPECT_TRUE(sameXid(l[0]->Xid, x)) << when;
    EXPECT_EQ(l[0]->State, static_cast<u32>(txtbPREPARED)) << when;
  };
  for (const char* start : {"first start", "second start"}) {
    forgetCalls("fakerm");
    replayInto(records1536(), {"DB1"});
    inDoubtAlone(start);
    script("fakerm", "open -3\n");
    EXPECT_EQ(tmxStartup2(td()), 0u) << start;  // a resource manager down fails no start
    // Asked, and unreachable: nothing more was called.
    EXPECT_EQ(verbs("fakerm"), (std::vector<std::string>{"open 1"})) << start;
    inDoubtAlone(start);
  }
  // DB1 back: the decided outcome, commit, is delivered.
  script("fakerm", listed(x));
  EXPECT_EQ(tmxResolveXATransactions(td()), 0u);
  EXPECT_TRUE(list(true).empty());
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"commit 1 0 " + logged(x)}));
}

TEST_F(Crash, KilledBeforeThePreparedRecordIsRolledBackByTheNextStart) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs the fault points of a test build";
  startWith({{"DB1", "fakerm"}}, "THREAD");
  ASSERT_EQ(tmxCheckpoint(td(), 0), 0u);
  const XID x = killedAt("tmx.prepare.voted");
  EXPECT_EQ(verbs("fakerm"), (std::vector<std::string>{"open 1", "prepare 1"}));
  const auto r = records1536();
  for (const auto& rec : r) EXPECT_NE(rec.Type, tmxLOG_PREPARED);
  replayInto(r, {"DB1"});
  // DB1 still holds the prepared branch, and another manager's one.
  script("fakerm", listed(x) + "xid 4660 3 1 41424344\n");
  ASSERT_EQ(tmxStartup2(td()), 0u);
  EXPECT_EQ(outcomes(), (std::vector<std::string>{"rollback 1 0 " + logged(x)}));
  EXPECT_TRUE(list(true).empty());
  EXPECT_EQ(errorLogs().find("KTL76"), std::string::npos) << errorLogs();
}

}  // namespace
