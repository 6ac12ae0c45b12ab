// The queue manager's own branch and the opening of resource managers:
// the data layer's results as XA codes, the connection's flag word around
// the branch's open and close, forget of the branch; opens per connection
// and shared per process, availability with its messages and the recovery
// a returning resource manager triggers, the switch-load hold-off, the
// ax_reg and ax_unreg rules, and open strings kept out of trace files.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tmxlog_support.h"
#include "xcsint.h"
#include "xcstrctl.h"

namespace {

struct CodeCase {
  const char* name;
  xcsRC data;
  int xa;
};

class OwnBranchCodes : public ::testing::TestWithParam<CodeCase> {};

TEST_P(OwnBranchCodes, MapToXA) { EXPECT_EQ(tmiXACodeOf(GetParam().data), GetParam().xa); }

INSTANTIATE_TEST_SUITE_P(
    Families, OwnBranchCodes,
    ::testing::Values(CodeCase{"ok", 0, tmsXA_OK},
                      CodeCase{"rdonly", arcW_XA_RDONLY, tmsXA_RDONLY},
                      CodeCase{"retry", arcW_XA_RETRY, tmsXA_RETRY},
                      CodeCase{"outside", 0x20807591, tmsXAER_OUTSIDE},
                      CodeCase{"dupid", arcE_XAER_DUPID, tmsXAER_DUPID},
                      CodeCase{"rmfail", arcE_XAER_RMFAIL, tmsXAER_RMFAIL},
                      CodeCase{"nota", arcE_XAER_NOTA, tmsXAER_NOTA},
                      CodeCase{"async", 0x20807598, tmsXAER_ASYNC},
                      CodeCase{"rbrollback", arcI_XA_RBROLLBACK, tmsXA_RBROLLBACK},
                      CodeCase{"rbtimeout", arcI_XA_RBTIMEOUT, tmsXA_RBTIMEOUT},
                      CodeCase{"rbtransient", 0x00807527, tmsXA_RBTRANSIENT},
                      // Codes of other families are errors of the branch.
                      CodeCase{"unexpected", lrcE_UNEXPECTED_ERROR, tmsXAER_RMERR},
                      CodeCase{"participants", lrcW_NO_EXTERNAL_PARTICIPANTS, tmsXAER_RMERR},
                      CodeCase{"below", 0x208074FF, tmsXAER_RMERR},
                      CodeCase{"above", 0x2080759B, tmsXAER_RMERR}),
    [](const ::testing::TestParamInfo<CodeCase>& info) { return std::string(info.param.name); });

class Open : public tmxtest::LoggedTranMgr {
 protected:
  void TearDown() override {
    if (threadAnchor() != nullptr) threadAnchor()->Current = nullptr;
#if VKM_FAULT_INJECTION
    tmiSetHoldOffClock(nullptr);
#endif
    LoggedTranMgr::TearDown();
  }
  // A second connection of this process, with its own thread anchor.
  KernelCallerContext* other() {
    if (!other_) {
      other_ = std::make_unique<KernelCallerContext>(*static_cast<KernelCallerContext*>(td()));
      other_->TranMgrThreadAnchor = nullptr;
      EXPECT_EQ(tmiAllocateThreadAnchor(other_.get()), 0u);
    }
    return other_.get();
  }
  void dropOther() {
    if (other_ && other_->TranMgrThreadAnchor != nullptr) tmiDeallocateThreadAnchor(other_.get());
  }
  std::unique_ptr<KernelCallerContext> other_;
};

TEST_F(Open, OwnBranchRestoresTheFlagWordAndCannotForget) {
  startWith({});
  td()->ContextFlags = 0x5;
  const u32 before = td()->ContextFlags;
  ASSERT_EQ(tmiOpenResourceMgr(td(), 0, 0), 0u);
  EXPECT_EQ(td()->ContextFlags, tmxOWN_BRANCH_FLAGS);
  EXPECT_EQ(threadAnchor()->SavedFlags, before);
  EXPECT_NE(threadAnchor()->Slots[0].Flags & tmtaOPEN, 0u);
  ASSERT_EQ(tmiCloseResourceMgr(td(), 0, 0), 0u);
  EXPECT_EQ(td()->ContextFlags, before);
  EXPECT_EQ(threadAnchor()->Slots[0].Flags & tmtaOPEN, 0u);

  // Forget: the queue manager keeps no heuristic outcome.
  TXTB* t = nullptr;
  ASSERT_EQ(tmiCreateTransaction(td(), &t), 0u);
  threadAnchor()->Current = t;
  const size_t recordsBefore = records().size();
  EXPECT_EQ(tmiDAPXAForget(td(), &t->Tranid, 0, 0), tmsXAER_NOTA);
  EXPECT_GT(records().size(), recordsBefore);
  EXPECT_NE(records().find("Transaction Block"), std::string::npos);
}

// One resource manager opened by this connection and another, then closed
// by each in turn: the calls it sees after the second open and after each
// close, by its thread of control.
struct SharingCase {
  const char* name;
  const char* thread;
  std::vector<std::string> opened, firstClosed, bothClosed;
};

class OpenSharing : public Open, public ::testing::WithParamInterface<SharingCase> {};

TEST_P(OpenSharing, OpensAndClosesPerProcessOrPerConnection) {
  const SharingCase& c = GetParam();
  const bool process = std::string(c.thread) == "PROCESS";
  if (process) {
    ASSERT_EQ(xcsCreateThreadMutexSem(&tmxpProcess.ThreadMutex, 0), 0u);
  }
  startWith({{"RM1", "fakerm"}}, c.thread);
  if (process) {
    ASSERT_NE(threadAnchor()->Slots[1].Serialise, nullptr);
  }
  ASSERT_EQ(tmiOpenResourceMgr(td(), 1, 0), 0u);
  ASSERT_EQ(tmiOpenResourceMgr(other(), 1, 0), 0u);
  EXPECT_EQ(verbs("fakerm"), c.opened);
  if (process) {
    EXPECT_EQ(tmxpProcess.Serialise->Slots[1].OpenCount, 2);
  }
  ASSERT_EQ(tmiCloseResourceMgr(td(), 1, 0), 0u);
  EXPECT_EQ(verbs("fakerm"), c.firstClosed);
  ASSERT_EQ(tmiCloseResourceMgr(other(), 1, 0), 0u);
  EXPECT_EQ(verbs("fakerm"), c.bothClosed);
  if (process) {
    EXPECT_EQ(tmxpProcess.Serialise->Slots[1].OpenCount, 0);
  }
  dropOther();
}

INSTANTIATE_TEST_SUITE_P(
    Threads, OpenSharing,
    ::testing::Values(
        // Opened once for the process; the other connection keeps it open.
        SharingCase{"Process", "PROCESS", {"open 1"}, {"open 1"}, {"open 1", "close 1"}},
        SharingCase{"Thread",
                    "THREAD",
                    {"open 1", "open 1"},
                    {"open 1", "open 1", "close 1"},
                    {"open 1", "open 1", "close 1", "close 1"}}),
    [](const ::testing::TestParamInfo<SharingCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(Open, ADeferredOpenRecordsTheOpenOnlyAndItsCloseCallsNothing) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  ASSERT_EQ(tmiOpenResourceMgr(td(), 1, tmxOPEN_DEFERRED), 0u);
  EXPECT_NE(threadAnchor()->Slots[1].Flags & tmtaDEFERRED_OPEN, 0u);
  ASSERT_EQ(tmiCloseResourceMgr(td(), 1, 1), 0u);
  EXPECT_TRUE(verbs("fakerm").empty());
  EXPECT_EQ(threadAnchor()->Slots[1].Flags & (tmtaSWITCH_LOADED | tmtaOPEN), 0u);
}

TEST_F(Open, UnavailableOncePerPeriodAndRecoveredWhenBack) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  script("fakerm", "open -3\n");
  EXPECT_EQ(tmiOpenResourceMgr(td(), 1, 0), trcW_RM_NOT_AVAILABLE);
  EXPECT_EQ(tmiOpenResourceMgr(other(), 1, 0), trcW_RM_NOT_AVAILABLE);
  EXPECT_EQ(messages("KTL7604"), 1) << errorLogs();
  EXPECT_EQ(entry(1)->Flags & trmeAVAILABLE, 0u);
  EXPECT_NE(errorLogs().find("Resource manager RM1 is not available (xa_open failed)"),
            std::string::npos)
      << errorLogs();
  // Back: KTL7625 and a recovery scan of its in-doubt work.
  script("fakerm", "");
  EXPECT_EQ(tmiOpenResourceMgr(td(), 1, 0), 0u);
  EXPECT_EQ(messages("KTL7625"), 1) << errorLogs();
  EXPECT_NE(entry(1)->Flags & trmeAVAILABLE, 0u);
  EXPECT_EQ(verbs("fakerm").back(), "recover 1");
  // Another connection opening it now writes nothing more.
  EXPECT_EQ(tmiOpenResourceMgr(other(), 1, 0), 0u);
  EXPECT_EQ(messages("KTL7625"), 1);
  EXPECT_EQ(messages("KTL7604"), 1);
  tmiCloseResourceMgr(other(), 1, 0);
  dropOther();
}

TEST_F(Open, UnexpectedOpenResultIsReported) {
  startWith({{"RM1", "fakerm"}}, "THREAD");
  script("fakerm", "open -5\n");
  EXPECT_EQ(tmiOpenResourceMgr(td(), 1, 0), trcE_UNEXPECTED_RM_ERROR);
  EXPECT_EQ(messages("KTL7605"), 1) << errorLogs();
  EXPECT_NE(entry(1)->Flags & trmeAVAILABLE, 0u);  // not a matter of availability
}

#if VKM_FAULT_INJECTION
std::uint64_t fakeNow = 0;
xcsRC fakeClock(xcsTIMEVALUE* t) {
  t->High = static_cast<u32>(fakeNow >> 32);
  t->Low = static_cast<u32>(fakeNow);
  return 0;
}
#endif

TEST_F(Open, SwitchThatFailedToLoadIsHeldOffForFifteenMinutes) {
#if !VKM_FAULT_INJECTION
  GTEST_SKIP() << "the hold-off clock is a test-build seam";
#else
  // A copy of the switch file of its own, which the test takes away.
  const std::string file = rmDir_ + "/held.so";
  std::filesystem::copy_file(tmxtest::switchFile("fakerm"), file);
  sw_.push_back(file);
  ASSERT_EQ(stanza({{"Name", "RM1"}, {"SwitchFile", file.c_str()}, {"ThreadOfControl", "THREAD"}}),
            8u);
  ASSERT_EQ(startup1(), 0u);
  ASSERT_EQ(tmxStartup2(td()), 0u);
  tmiSetHoldOffClock(fakeClock);
  const std::string away = file + ".away";
  ASSERT_EQ(rename(file.c_str(), away.c_str()), 0);
  fakeNow = 10'000'000'000ull;
  EXPECT_EQ(tmiOpenResourceMgr(td(), 1, 0), trcE_SWITCH_LOAD_ERROR);
  EXPECT_EQ(messages("KTL7622"), 1) << errorLogs();
  EXPECT_NE(entry(1)->Flags & trmeLOAD_FAILED, 0u);
  // The file is back, but within the hold-off nobody tries it: no message,
  // no load.
  ASSERT_EQ(rename(away.c_str(), file.c_str()), 0);
  const std::uint64_t failed = fakeNow;
  for (std::uint64_t at : {failed + 60'000, failed - 3'600'000, failed + tmxLOAD_HOLD_OFF_MS - 1}) {
    fakeNow = at;
    EXPECT_EQ(tmiOpenResourceMgr(td(), 1, 0), trcE_SWITCH_LOAD_ERROR) << at - failed;
    EXPECT_EQ(threadAnchor()->Slots[1].Flags & tmtaSWITCH_LOADED, 0u);
  }
  EXPECT_EQ(messages("KTL7622"), 1);
  // Opening everything counts it as not available.
  EXPECT_EQ(tmiOpenAllResourceMgrs(td(), 0), trcW_RM_NOT_AVAILABLE);
  tmiCloseResourceMgr(td(), 0, 0);
  fakeNow = failed + tmxLOAD_HOLD_OFF_MS;
  EXPECT_EQ(tmiOpenResourceMgr(td(), 1, 0), 0u);
  EXPECT_NE(threadAnchor()->Slots[1].Flags & tmtaSWITCH_LOADED, 0u);
  EXPECT_EQ(entry(1)->Flags & trmeLOAD_FAILED, 0u);
  EXPECT_EQ(entry(1)->FailureTime[0] | entry(1)->FailureTime[1], 0u);
  EXPECT_EQ(tmiCloseResourceMgr(td(), 1, 1), 0u);
#endif
}

struct RegCase {
  const char* name;
  u32 rmid;
  bool inUnit;      // a global unit of work is current
  bool registered;  // the slot was registered before
  xcsRC reg;
};

class Registration : public Open, public ::testing::WithParamInterface<RegCase> {};

TEST_P(Registration, AxRegRules) {
  const RegCase& c = GetParam();
  startWith({{"RM1", "fakerm_dynamic"}, {"RM2", "fakerm"}}, "THREAD");
  ASSERT_NE(entry(1)->Flags & trmeDYNAMIC, 0u);
  XID x{};
  if (c.registered) {
    ASSERT_EQ(tmxRegisterRM(td(), 1, 0, &x, 0), 0u);
  }
  if (c.inUnit) {
    ASSERT_EQ(begin({1, 2}), 0u);
  }
  const size_t recordsBefore = records().size();
  memset(&x, 0x5A, sizeof x);
  EXPECT_EQ(tmxRegisterRM(td(), c.rmid, 0, &x, 0), c.reg);
  if (c.reg != 0) {
    EXPECT_GT(records().size(), recordsBefore);  // misuse is recorded
    return;
  }
  if (!c.inUnit) {
    EXPECT_EQ(x.formatID, -1);  // the null XID: work of its own
    EXPECT_NE(threadAnchor()->Slots[1].Flags & tmtaREGISTERED, 0u);
    EXPECT_EQ(begin({1, 2}), lrcE_UOW_IN_PROGRESS);
    EXPECT_EQ(tmxUnregisterRM(td(), 1, 0), 0u);
    EXPECT_EQ(tmxUnregisterRM(td(), 1, 0), trcE_TMER_PROTO);
    EXPECT_EQ(begin({1, 2}), 0u);
  } else {
    EXPECT_TRUE(sameXid(x, current()->Xid));
    EXPECT_EQ(current()->Participants[1].State, txprINVOLVED);
    const TXPR& p = current()->Participants[1];
    EXPECT_EQ(p.History[p.HistoryIndex].Call, tmxCALL_AX_REG);
    EXPECT_EQ(p.History[p.HistoryIndex].Result, 0);
    // Once in, it cannot leave.
    EXPECT_EQ(tmxRegisterRM(td(), 1, 0, &x, 0), trcE_TMER_PROTO);
    EXPECT_EQ(p.History[p.HistoryIndex].Result, -3);
  }
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_BACKOUT), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Registration,
    ::testing::Values(RegCase{"NoUnit", 1, false, false, 0},
                      RegCase{"InUnit", 1, true, false, 0},
                      RegCase{"OwnBranch", 0, false, false, trcE_TMER_INVAL},
                      RegCase{"BeyondConfigured", 3, false, false, trcE_TMER_INVAL},
                      RegCase{"NotDynamic", 2, false, false, trcE_TMER_TMERR},
                      RegCase{"Twice", 1, false, true, trcE_TMER_PROTO}),
    [](const ::testing::TestParamInfo<RegCase>& info) { return std::string(info.param.name); });

TEST_F(Open, UnregisterRules) {
  startWith({{"RM1", "fakerm_dynamic"}, {"RM2", "fakerm"}}, "THREAD");
  EXPECT_EQ(tmxUnregisterRM(td(), 0, 0), trcE_TMER_INVAL);
  EXPECT_EQ(tmxUnregisterRM(td(), 2, 0), trcE_TMER_TMERR);
  EXPECT_EQ(tmxUnregisterRM(td(), 1, 0), trcE_TMER_PROTO);  // never registered
  ASSERT_EQ(begin({1, 2}), 0u);
  XID x{};
  ASSERT_EQ(tmxRegisterRM(td(), 1, 0, &x, 0), 0u);
  // Registered inside a unit of work: it takes part until syncpoint.
  EXPECT_EQ(tmxUnregisterRM(td(), 1, 0), trcE_TMER_PROTO);
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_COMMIT), 0u);
  EXPECT_EQ(verbs("fakerm_dynamic").back(), "commit 1");
}

// The open string of a resource manager can carry credentials: with every
// trace option on, from reading the stanza to the end of a unit of work,
// it appears in no trace file.
TEST_F(Open, OpenStringNeverReachesTheTraceFile) {
  auto* area = static_cast<xtrTraceControl*>(xihProcess.TraceControlArea);
  if (area == nullptr) GTEST_SKIP() << "no trace control area in this process";
  auto setTrace = [&](u32 options) {
    ASSERT_EQ(xtrGetTraceLock(), 0u);
    area->ChangeCounter++;
    area->GlobalOptions = options;
    area->ChangeCounter++;
    ASSERT_EQ(xtrReleaseTraceLock(), 0u);
    ASSERT_EQ(xtrEstablishTraceStatus(), 0u);
  };
  const std::string traceFile =
      vkmtest::dataRoot() + "/trace/KTL" + std::to_string(getpid()) + ".TRC";
  std::filesystem::create_directories(vkmtest::dataRoot() + "/trace");
  unlink(traceFile.c_str());
  setTrace(xtrOPT_ALL);
  startWith({{"RM1", "fakerm"}}, "THREAD", "user=app password=MARKER7");
  script("fakerm", "commit -7\n");
  EXPECT_EQ(begin({1}), 0u);
  EXPECT_EQ(tmxSyncPoint(td(), tmxACTION_COMMIT), lrcW_OUTCOME_PENDING);
  script("fakerm", "");
  EXPECT_EQ(tmxResolveXATransactions(td()), 0u);
  EXPECT_EQ(tmiCloseAllResourceMgrs(td(), 1), 0u);
  setTrace(0);
  const std::string traced = vkmtest::readFile(traceFile);
  unlink(traceFile.c_str());
  EXPECT_NE(traced.find("xa_open >>"), std::string::npos) << "nothing traced";
  EXPECT_NE(traced.find("not shown"), std::string::npos);
  EXPECT_EQ(traced.find("MARKER7"), std::string::npos);
  EXPECT_EQ(records().find("MARKER7"), std::string::npos);
  EXPECT_EQ(errorLogs().find("MARKER7"), std::string::npos);
  // The resource manager itself got it.
  EXPECT_NE(calls("fakerm")[0].find("password=MARKER7"), std::string::npos);
}

}  // namespace
