// Global units of work on a real log, with the test tree's resource
// managers: begin and its warnings, the XA results of each phase and what
// they leave behind, prepare order and the forced prepared record,
// one-phase commit after read-only votes, rollback votes, outcomes left
// pending, heuristic outcomes with their messages, and abandonment.
#include <cstring>
#include <string>
#include <vector>

#include "tmxlog_support.h"

namespace {

class Global : public tmxtest::LoggedTranMgr {
 protected:
  void TearDown() override {
    if (threadAnchor() != nullptr) threadAnchor()->Current = nullptr;
    LoggedTranMgr::TearDown();
  }
  // What syncpoint does before it commits: the own branch's work ends.
  xcsRC endOwnBranch() {
    return tmiDAPXAEnd(td(), &current()->Tranid, 0, static_cast<i32>(tmsTMSUCCESS));
  }
  u32 count(u32 type) {
    u32 n = 0;
    for (const auto& r : records1536()) n += r.Type == type ? 1 : 0;
    return n;
  }
};

TEST_F(Global, BeginWarnsAboutParticipantsThatDidNotJoin) {
  startWith({{"RM1", "fakerm"}, {"RM2", "fakerm_b"}}, "THREAD");
  // Fewer rmids than configured: begun, with a warning.
  EXPECT_EQ(begin({2}), lrcW_PARTICIPANT_NOT_AVAILABLE);
  ASSERT_NE(current(), nullptr);
  EXPECT_EQ(joined_, (std::vector<u32>{2}));
  EXPECT_EQ(current()->Participants[0].State, txprINVOLVED);
  EXPECT_EQ(current()->Participants[1].State, txprNOT_INVOLVED);
  EXPECT_EQ(td()->ContextFlags, tmxOWN_BRANCH_FLAGS);
  // A second begin on the connection is refused; the first stays.
  TXTB* first = current();
  EXPECT_EQ(begin({1, 2}), lrcE_UOW_IN_PROGRESS);
  EXPECT_EQ(current(), first);
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_BACKOUT), 0u);
  EXPECT_EQ(current(), nullptr);
  // One that cannot be opened is skipped.
  script("fakerm", "open -3\n");
  EXPECT_EQ(begin({1, 2}), lrcW_PARTICIPANT_NOT_AVAILABLE);
  EXPECT_EQ(joined_, (std::vector<u32>{2}));
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_BACKOUT), 0u);
  // A bad rmid begins nothing.
  EXPECT_EQ(begin({1, 3}), lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(current(), nullptr);
}

TEST_F(Global, WithoutOutsideResourceManagersBeginWarnsAndCommitIsOnePhase) {
  startWith({});
  const u32 before = td()->ContextFlags;
  EXPECT_EQ(begin({}), lrcW_NO_EXTERNAL_PARTICIPANTS);
  ASSERT_NE(current(), nullptr);
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_COMMIT), 0u);
  EXPECT_EQ(count(tmxLOG_PREPARED), 0u);
  EXPECT_EQ(td()->ContextFlags, before);
  EXPECT_TRUE(list(false).empty());
}

TEST_F(Global, PreparesFromTheHighestRmidAndForcesThePreparedRecordAfterAll) {
  startWith({{"RM1", "fakerm"}, {"RM2", "fakerm"}}, "THREAD");
  ASSERT_EQ(begin({1, 2}), 0u);
  ASSERT_EQ(endOwnBranch(), 0u);
  ASSERT_EQ(tmiPerformPrepare(td()), 0u);
  EXPECT_EQ(verbs("fakerm"), (std::vector<std::string>{"open 1", "open 2", "prepare 2",
                                                       "prepare 1"}));
  // The queue manager's branch came last (it had nothing to apply).
  const TXPR& own = current()->Participants[0];
  EXPECT_EQ(own.History[own.HistoryIndex].Call, tmxCALL_PREPARE);
  EXPECT_EQ(own.State, txprNOT_INVOLVED);
  EXPECT_EQ(current()->State, txtbPREPARED);
  // The prepared record is on disk before any commit call.
  const auto r = records1536();
  ASSERT_FALSE(r.empty());
  ASSERT_EQ(r.back().Type, tmxLOG_PREPARED);
  EXPECT_TRUE(sameXid(*r.back().xid(), xid_));
  const TLPR head = r.back().head<TLPR>();
  EXPECT_EQ(head.Flags, tlprAT_PREPARE);
  EXPECT_EQ(head.Count, 2u);
  ASSERT_EQ(tmiPerformCommit(td()), 0u);
  EXPECT_EQ(verbs("fakerm").size(), 6u);
  EXPECT_EQ(verbs("fakerm")[4], "commit 2");
  EXPECT_EQ(verbs("fakerm")[5], "commit 1");
  current()->State = txtbPREPARED;
  ASSERT_EQ(tmiDestroyTransaction(td(), &threadAnchor()->Current, 1), 0u);
  EXPECT_EQ(count(tmxLOG_FORGET), 1u);
}

TEST_F(Global, ReadOnlyVotesLeaveAOnePhaseCommitOfTheOwnBranch) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  script("fakerm", "prepare 3\n");
  ASSERT_EQ(begin({1}), 0u);
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_COMMIT), 0u);
  EXPECT_EQ(verbs("fakerm"), (std::vector<std::string>{"open 1", "prepare 1"}));
  EXPECT_EQ(count(tmxLOG_PREPARED), 0u);
  EXPECT_EQ(count(tmxLOG_FORGET), 0u);
  EXPECT_TRUE(list(false).empty());
}

TEST_F(Global, RollbackVoteBacksTheUnitOfWorkOut) {
  startWith({{"RM1", "fakerm"}, {"RM2", "fakerm"}}, "THREAD");
  script("fakerm", "prepare 102\n");
  ASSERT_EQ(begin({1, 2}), 0u);
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_COMMIT), lrcW_BACKED_OUT);
  // RM2 voted rollback: RM1 was never prepared and is rolled back.
  EXPECT_EQ(verbs("fakerm"),
            (std::vector<std::string>{"open 1", "open 2", "prepare 2", "rollback 1"}));
  EXPECT_EQ(count(tmxLOG_PREPARED), 0u);
  EXPECT_EQ(current(), nullptr);
  EXPECT_TRUE(list(true).empty());
}

TEST_F(Global, UnavailableAtCommitLeavesTheOutcomePendingInDoubt) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  script("fakerm", "commit -7\n");
  ASSERT_EQ(begin({1}), 0u);
  const XID x = xid_;
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_COMMIT), lrcW_OUTCOME_PENDING);
  EXPECT_EQ(messages("KTL7604"), 1) << errorLogs();
  EXPECT_EQ(current(), nullptr);
  const auto indoubt = list(true);
  ASSERT_EQ(indoubt.size(), 1u);
  EXPECT_TRUE(sameXid(indoubt[0]->Xid, x));
  EXPECT_NE(indoubt[0]->Flags & txtbOUTCOME_PENDING, 0u);
  EXPECT_EQ(indoubt[0]->Participants[1].State, txprPREPARED);
  EXPECT_NE(entry(1)->Flags & trmeRETRY_COMMIT, 0u);
  EXPECT_EQ(count(tmxLOG_FORGET), 0u);
  // The connection begins again; the resource manager is back, and the
  // waiting commit is driven.
  script("fakerm", listed(x));
  EXPECT_EQ(begin({1}), 0u);
  EXPECT_EQ(messages("KTL7625"), 1) << errorLogs();
  EXPECT_TRUE(list(true).empty());
  EXPECT_EQ(calls("fakerm").back().substr(0, 9), "commit 1 ");
  EXPECT_NE(calls("fakerm").back().find(logged(x)), std::string::npos);
  EXPECT_EQ(count(tmxLOG_FORGET), 1u);
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_COMMIT), 0u);
}

TEST_F(Global, HeuristicOutcomesAreMixedWithTheirMessages) {
  startWith({{"RM1", "fakerm"}, {"RM2", "fakerm_b"}}, "THREAD");
  script("fakerm", "commit 6\n");  // XA_HEURRB: rolled back though commit was decided
  script("fakerm_b", "commit 7\n");  // XA_HEURCOM: as decided, forgotten at once
  ASSERT_EQ(begin({1, 2}), 0u);
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_COMMIT), lrcE_OUTCOME_MIXED);
  EXPECT_EQ(messages("KTL7606"), 1) << errorLogs();
  EXPECT_EQ(messages("KTL7608"), 1) << errorLogs();
  EXPECT_NE(errorLogs().find("Resource manager RM1 reported the heuristic outcome 6"),
            std::string::npos)
      << errorLogs();
  EXPECT_EQ(verbs("fakerm").back(), "forget 1");
  EXPECT_EQ(verbs("fakerm_b").back(), "forget 2");
  // Forgotten, the outcome is complete: nothing waits.
  EXPECT_TRUE(list(true).empty());
  EXPECT_EQ(count(tmxLOG_FORGET), 1u);
}

TEST_F(Global, SyncpointRefusesOtherActionsAndTheUnitOfWorkStays) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_COMMIT), lrcE_UNEXPECTED_ERROR);  // none begun
  ASSERT_EQ(begin({1}), 0u);
  EXPECT_EQ(tmxSyncPoint(td(), 3), lrcE_UNEXPECTED_ERROR);
  EXPECT_NE(current(), nullptr);
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_BACKOUT), 0u);
  EXPECT_EQ(verbs("fakerm"), (std::vector<std::string>{"open 1", "rollback 1"}));
}

TEST_F(Global, AbandonRollsBackOnlyTheOwnBranch) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  const u32 before = td()->ContextFlags;
  ASSERT_EQ(begin({1}), 0u);
  EXPECT_EQ(tmxAbandonTransaction(td()), 0u);
  EXPECT_EQ(current(), nullptr);
  EXPECT_EQ(td()->ContextFlags, before);
  EXPECT_TRUE(list(false).empty());
  // The outside branch rolls back with the application's connection.
  EXPECT_EQ(verbs("fakerm"), (std::vector<std::string>{"open 1"}));
  // Removing participants: by rmid; a bad one abandons the unit of work.
  ASSERT_EQ(begin({1}), 0u);
  const u32 one[] = {1};
  EXPECT_EQ(tmxRemoveParticipants(td(), 1, one), 0u);
  EXPECT_EQ(current()->Participants[1].State, txprNOT_INVOLVED);
  const u32 bad[] = {7};
  EXPECT_EQ(tmxRemoveParticipants(td(), 1, bad), lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(current(), nullptr);
}

// What each XA result does in each phase, on one outside participant
// (rmid 1): its state afterwards, the transaction's flag and the phase's
// result.
enum Phase { Prepare, Commit, Rollback, RollbackPrepared };
const char* phaseName(Phase p) {
  switch (p) {
    case Prepare:
      return "prepare";
    case Commit:
      return "commit";
    default:
      return "rollback";
  }
}

struct PhaseCase {
  const char* name;
  Phase phase;
  int xa;
  u32 state;  // participant 1 afterwards
  u32 flag;   // TXTB flag set (0: none)
  xcsRC result;
};

class Phases : public Global, public ::testing::WithParamInterface<PhaseCase> {};

TEST_P(Phases, ResultDecidesStateFlagAndOutcome) {
  const PhaseCase& c = GetParam();
  startWith({{"RM1", "fakerm_b"}}, "THREAD");
  script("fakerm_b", std::string(phaseName(c.phase)) + " " + std::to_string(c.xa) + "\n");
  ASSERT_EQ(begin({1}), 0u);
  TXTB* t = current();
  xcsRC rc = 0;
  switch (c.phase) {
    case Prepare:
      ASSERT_EQ(endOwnBranch(), 0u);
      rc = tmiPerformPrepare(td());
      break;
    case Commit:
      t->Participants[0].State = txprNOT_INVOLVED;
      t->Participants[1].State = txprPREPARED;
      t->State = txtbPREPARED;
      rc = tmiPerformCommit(td());
      break;
    case Rollback:
      rc = tmiRollbackTransaction(td());
      break;
    case RollbackPrepared:
      t->Participants[1].State = txprPREPARED;
      rc = tmiRollbackTransaction(td());
      break;
  }
  EXPECT_EQ(rc, c.result);
  EXPECT_EQ(t->Participants[1].State, c.state);
  EXPECT_EQ(t->Flags & (txtbOUTCOME_PENDING | txtbMIXED | txtbRM_ERROR), c.flag);
  const bool unexpected = c.result == trcE_UNEXPECTED_RM_ERROR ||
                          (c.result == lrcE_OUTCOME_MIXED && c.state == txprROLLED_BACK);
  EXPECT_EQ(messages("KTL7605"), unexpected ? 1 : 0) << errorLogs();
  t->Flags = 0;
  t->State = txtbACTIVE;
  threadAnchor()->Current = nullptr;
  tmiDestroyTransaction(td(), &t, 0);
  tmiCloseResourceMgr(td(), 0, 0);
}

constexpr u32 kP = txtbOUTCOME_PENDING, kM = txtbMIXED, kE = txtbRM_ERROR;

INSTANTIATE_TEST_SUITE_P(
    Table, Phases,
    ::testing::Values(
        PhaseCase{"PrepareOk", Prepare, tmsXA_OK, txprPREPARED, 0, 0},
        // Nobody else is left: the own branch commits alone, in one phase.
        PhaseCase{"PrepareReadOnly", Prepare, tmsXA_RDONLY, txprNOT_INVOLVED, 0,
                  trcI_ONE_PHASE_COMMIT},
        PhaseCase{"PrepareRetry", Prepare, tmsXA_RETRY, txprINVOLVED, 0, trcE_UNEXPECTED_RM_ERROR},
        PhaseCase{"PrepareHeuristic", Prepare, tmsXA_HEURCOM, txprINVOLVED, 0,
                  trcE_UNEXPECTED_RM_ERROR},
        PhaseCase{"PrepareRollback", Prepare, tmsXA_RBDEADLOCK, txprROLLED_BACK, 0,
                  trcW_ROLLBACK_TRANSACTION},
        PhaseCase{"PrepareRmFail", Prepare, tmsXAER_RMFAIL, txprINVOLVED, 0,
                  trcW_ROLLBACK_TRANSACTION},
        PhaseCase{"PrepareRmErr", Prepare, tmsXAER_RMERR, txprINVOLVED, 0, trcE_UNEXPECTED_RM_ERROR},
        PhaseCase{"CommitOk", Commit, tmsXA_OK, txprCOMMITTED, 0, 0},
        PhaseCase{"CommitReadOnly", Commit, tmsXA_RDONLY, txprPREPARED, kE, trcE_UNEXPECTED_RM_ERROR},
        PhaseCase{"CommitRetry", Commit, tmsXA_RETRY, txprPREPARED, kP, lrcW_OUTCOME_PENDING},
        PhaseCase{"CommitHeurCom", Commit, tmsXA_HEURCOM, txprCOMMITTED, 0, 0},
        PhaseCase{"CommitHeurRb", Commit, tmsXA_HEURRB, txprHEURISTIC, kM, lrcE_OUTCOME_MIXED},
        PhaseCase{"CommitHeurMix", Commit, tmsXA_HEURMIX, txprHEURISTIC, kM, lrcE_OUTCOME_MIXED},
        PhaseCase{"CommitHeurHaz", Commit, tmsXA_HEURHAZ, txprHEURISTIC, kM, lrcE_OUTCOME_MIXED},
        PhaseCase{"CommitRollback", Commit, tmsXA_RBROLLBACK, txprROLLED_BACK, 0, lrcE_OUTCOME_MIXED},
        PhaseCase{"CommitRmFail", Commit, tmsXAER_RMFAIL, txprPREPARED, kP, lrcW_OUTCOME_PENDING},
        PhaseCase{"CommitRmErr", Commit, tmsXAER_RMERR, txprROLLED_BACK, 0, lrcE_OUTCOME_MIXED},
        PhaseCase{"CommitOther", Commit, tmsXAER_PROTO, txprPREPARED, kE, trcE_UNEXPECTED_RM_ERROR},
        PhaseCase{"RollbackOk", Rollback, tmsXA_OK, txprROLLED_BACK, 0, 0},
        PhaseCase{"RollbackRb", Rollback, tmsXA_RBTIMEOUT, txprROLLED_BACK, 0, 0},
        PhaseCase{"RollbackHeurCom", Rollback, tmsXA_HEURCOM, txprHEURISTIC, kM, lrcE_OUTCOME_MIXED},
        PhaseCase{"RollbackHeurRb", Rollback, tmsXA_HEURRB, txprROLLED_BACK, 0, 0},
        PhaseCase{"RollbackHeurMix", Rollback, tmsXA_HEURMIX, txprHEURISTIC, kM, lrcE_OUTCOME_MIXED},
        PhaseCase{"RollbackUnpreparedRmFail", Rollback, tmsXAER_RMFAIL, txprROLLED_BACK, 0, 0},
        PhaseCase{"RollbackUnpreparedRmErr", Rollback, tmsXAER_RMERR, txprROLLED_BACK, 0, 0},
        PhaseCase{"RollbackPreparedRmFail", RollbackPrepared, tmsXAER_RMFAIL, txprPREPARED, kP,
                  lrcW_OUTCOME_PENDING},
        PhaseCase{"RollbackPreparedRmErr", RollbackPrepared, tmsXAER_RMERR, txprPREPARED, kP,
                  lrcW_OUTCOME_PENDING},
        PhaseCase{"RollbackRetry", Rollback, tmsXA_RETRY, txprINVOLVED, kE, trcE_UNEXPECTED_RM_ERROR},
        PhaseCase{"RollbackReadOnly", Rollback, tmsXA_RDONLY, txprINVOLVED, kE,
                  trcE_UNEXPECTED_RM_ERROR}),
    [](const ::testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });

// XAER_RMERR at commit is judged by the resource manager's kind: an
// Oracle one leaves the transaction for the administrator.
TEST_F(Global, OracleErrorAtCommitWaitsForTheAdministrator) {
  startWith({{"RM1", "fakerm_oracle"}}, "THREAD");
  script("fakerm_oracle", "commit -3\n");
  ASSERT_EQ(begin({1}), 0u);
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_COMMIT), lrcE_UNEXPECTED_ERROR);
  const auto indoubt = list(true);
  ASSERT_EQ(indoubt.size(), 1u);
  EXPECT_NE(indoubt[0]->Flags & txtbRM_ERROR, 0u);
  EXPECT_EQ(messages("KTL7605"), 1) << errorLogs();
  // Resolution leaves it alone.
  script("fakerm_oracle", "");
  EXPECT_EQ(tmxResolveXATransactions(td()), zrc_CSPRC_INDOUBTS_REMAIN);
  EXPECT_EQ(list(true).size(), 1u);
}

}  // namespace
