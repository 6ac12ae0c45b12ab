// The exported verbs as an application meets them with no queue manager to
// reach: every verb on any handle gets 2/2018, connect makes its argument
// checks and then finds no queue manager (2058 for a name the machine's
// ini file does not hold, 2059 for a blank name with no default), and a
// refused environment check (libqmsrvenv's test build) gives 2012 where
// connect's order allows.
#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "api_support.h"
#include "subpool_support.h"
#include "zii.h"

namespace {

struct Result {
  VKLONG CompCode = -1;
  VKLONG Reason = -1;
};

using Verb = std::function<Result(VKHCONN)>;

struct VerbRow {
  const char* Name;
  Verb Call;
};

const VerbRow kVerbs[] = {
    {"VKDISC",
     [](VKHCONN h) {
       Result r;
       VKDISC(&h, &r.CompCode, &r.Reason);
       return r;
     }},
    {"VKOPEN",
     [](VKHCONN h) {
       Result r;
       VKOD od{};
       VKHOBJ o = -1;
       VKOPEN(h, &od, VKOO_OUTPUT, &o, &r.CompCode, &r.Reason);
       return r;
     }},
    {"VKCLOSE",
     [](VKHCONN h) {
       Result r;
       VKHOBJ o = 5;
       VKCLOSE(h, &o, VKCO_NONE, &r.CompCode, &r.Reason);
       return r;
     }},
    {"VKGET",
     [](VKHCONN h) {
       Result r;
       VKMD md{};
       VKGMO gmo = VKGMO_DEFAULT;
       char b[8];
       VKLONG n = 0;
       VKGET(h, 5, &md, &gmo, sizeof b, b, &n, &r.CompCode, &r.Reason);
       return r;
     }},
    {"VKPUT",
     [](VKHCONN h) {
       Result r;
       VKMD md{};
       VKPMO pmo{};
       VKPUT(h, 5, &md, &pmo, 2, "hi", &r.CompCode, &r.Reason);
       return r;
     }},
    {"VKPUT1",
     [](VKHCONN h) {
       Result r;
       VKOD od{};
       VKMD md{};
       VKPMO pmo{};
       VKPUT1(h, &od, &md, &pmo, 2, "hi", &r.CompCode, &r.Reason);
       return r;
     }},
    {"VKINQ",
     [](VKHCONN h) {
       Result r;
       VKLONG sel = 1, ints = 0;
       char chars[4];
       VKINQ(h, 5, 1, &sel, 1, &ints, sizeof chars, chars, &r.CompCode, &r.Reason);
       return r;
     }},
    {"VKSET",
     [](VKHCONN h) {
       Result r;
       VKLONG sel = 1, ints = 0;
       VKSET(h, 5, 1, &sel, 1, &ints, 0, nullptr, &r.CompCode, &r.Reason);
       return r;
     }},
    {"VKCMIT",
     [](VKHCONN h) {
       Result r;
       VKCMIT(h, &r.CompCode, &r.Reason);
       return r;
     }},
    {"VKBACK",
     [](VKHCONN h) {
       Result r;
       VKBACK(h, &r.CompCode, &r.Reason);
       return r;
     }},
    {"VKBEGIN",
     [](VKHCONN h) {
       Result r;
       VKBO bo = VKBO_DEFAULT;
       VKBEGIN(h, &bo, &r.CompCode, &r.Reason);
       return r;
     }},
};

class Verbs : public sptest::PrivateSubpool {};

TEST_F(Verbs, EveryVerbOnAnyHandleGets2018) {
  const VKHCONN handles[] = {0, -1, 1, 0x4001, INT_MAX, INT_MIN};
  for (const VerbRow& v : kVerbs) {
    for (VKHCONN h : handles) {
      const Result r = v.Call(h);
      EXPECT_EQ(r.CompCode, VKCC_FAILED) << v.Name << " " << h;
      EXPECT_EQ(r.Reason, VKRC_HCONN_ERROR) << v.Name << " " << h;
    }
  }
  Result r;
  VKDISC(nullptr, &r.CompCode, &r.Reason);
  EXPECT_EQ(r.Reason, VKRC_HCONN_ERROR);
}

// Without common services started, the same answers.
TEST(VerbsBeforeStartUp, EveryVerbGets2018) {
  for (const VerbRow& v : kVerbs) EXPECT_EQ(v.Call(0x4001).Reason, VKRC_HCONN_ERROR) << v.Name;
}

// Connect: the arguments are checked in their order; then no queue
// manager can be reached.
struct ConnectRow {
  const char* Name;
  std::function<Result()> Call;
  VKLONG Reason;
};

VKCNO cno(const char* id, VKLONG version, VKLONG options) {
  VKCNO c = VKCNO_DEFAULT;
  memcpy(c.StrucId, id, 4);
  c.Version = version;
  c.Options = options;
  return c;
}

Result connectx(const char* name, VKCNO* options, bool system = false) {
  Result r;
  VKHCONN h = 12345;
  if (system) {
    zrtVKCONNX(name, options, &h, &r.CompCode, &r.Reason);
  } else {
    VKCONNX(name, options, &h, &r.CompCode, &r.Reason);
  }
  return r;
}

const ConnectRow kConnects[] = {
    {"NameNotInIniFile",
     [] {
       Result r;
       VKHCONN h;
       VKCONN("QM1", &h, &r.CompCode, &r.Reason);
       return r;
     },
     VKRC_Q_MGR_NAME_ERROR},
    {"BlankName",
     [] {
       Result r;
       VKHCONN h;
       VKCONN("", &h, &r.CompCode, &r.Reason);
       return r;
     },
     VKRC_Q_MGR_NOT_AVAILABLE},
    {"NullName",
     [] {
       Result r;
       VKHCONN h;
       VKCONN(nullptr, &h, &r.CompCode, &r.Reason);
       return r;
     },
     VKRC_Q_MGR_NAME_ERROR},
    {"NullHandle",
     [] {
       Result r;
       VKCONN("QM1", nullptr, &r.CompCode, &r.Reason);
       return r;
     },
     VKRC_HCONN_ERROR},
    {"NullHandleAndName",
     [] {
       Result r;
       VKCONN(nullptr, nullptr, &r.CompCode, &r.Reason);
       return r;
     },
     VKRC_HCONN_ERROR},
    {"SystemComponent",
     [] {
       Result r;
       VKHCONN h;
       zrtVKCONN("QM1", &h, &r.CompCode, &r.Reason);
       return r;
     },
     VKRC_Q_MGR_NAME_ERROR},
    {"NullOptions", [] { return connectx("QM1", nullptr); }, VKRC_CNO_ERROR},
    {"NullOptionsSystem", [] { return connectx("QM1", nullptr, true); }, VKRC_CNO_ERROR},
    {"BadOptionsAndNullHandle",
     [] {
       Result r;
       VKCNO c = cno("CNO ", 3, 0);
       VKCONNX("QM1", &c, nullptr, &r.CompCode, &r.Reason);
       return r;
     },
     VKRC_HCONN_ERROR},
};

// Connect options as VKCONNX and zrtVKCONNX are given them.
struct OptionsRow {
  const char* Name;
  const char* StrucId;
  VKLONG Version;
  VKLONG Options;
  VKLONG Reason;
};

const OptionsRow kOptions[] = {
    {"Version3", "CNO ", 3, 0, VKRC_CNO_ERROR},
    {"BadEyecatcher", "CON ", 1, 0, VKRC_CNO_ERROR},
    {"Options2", "CNO ", 1, 2, VKRC_OPTIONS_ERROR},
    {"Fastpath", "CNO ", 2, 1, VKRC_Q_MGR_NAME_ERROR},
    {"Standard", "CNO ", 1, 0, VKRC_Q_MGR_NAME_ERROR},
};

TEST_F(Verbs, ConnectChecksItsArgumentsThenFindsNoQueueManager) {
  for (const ConnectRow& c : kConnects) {
    const Result r = c.Call();
    EXPECT_EQ(r.CompCode, VKCC_FAILED) << c.Name;
    EXPECT_EQ(r.Reason, c.Reason) << c.Name;
  }
  for (const OptionsRow& o : kOptions) {
    for (bool system : {false, true}) {
      VKCNO c = cno(o.StrucId, o.Version, o.Options);
      const Result r = connectx("QM1", &c, system);
      EXPECT_EQ(r.CompCode, VKCC_FAILED) << o.Name;
      EXPECT_EQ(r.Reason, o.Reason) << o.Name << (system ? " system" : "");
    }
  }
}

#if VKM_FAULT_INJECTION
// libqmsrvenv's test build refuses while the test arms its fault point.
class RefusedEnvironment : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    sptest::PrivateSubpool::SetUp();
    setenv("VKM_FAULTS", "srvenv.check=fail@1+", 1);
    xcsFaultReset();
  }
  void TearDown() override {
    unsetenv("VKM_FAULTS");
    xcsFaultReset();
    sptest::PrivateSubpool::TearDown();
  }
};

TEST_F(RefusedEnvironment, Gives2012InConnectsOrder) {
  Result r;
  VKHCONN h = 0;
  VKCONN("QM1", &h, &r.CompCode, &r.Reason);
  EXPECT_EQ(r.CompCode, VKCC_FAILED);
  EXPECT_EQ(r.Reason, VKRC_ENVIRONMENT_ERROR);
  // The options are not looked at; the handle and name checks still run
  // and their reasons stand.
  VKCNO bad = cno("CNO ", 3, 0);
  EXPECT_EQ(connectx("QM1", &bad).Reason, VKRC_ENVIRONMENT_ERROR);
  VKCONN("QM1", nullptr, &r.CompCode, &r.Reason);
  EXPECT_EQ(r.Reason, VKRC_HCONN_ERROR);
  VKCONN(nullptr, &h, &r.CompCode, &r.Reason);
  EXPECT_EQ(r.Reason, VKRC_Q_MGR_NAME_ERROR);
}

TEST_F(RefusedEnvironment, Gives2012BeforeTheHandleIsLookedAt) {
  apitest::Connected a;
  ASSERT_TRUE(a.ok());
  for (const VerbRow& v : kVerbs)
    EXPECT_EQ(v.Call(a.hconn()).Reason, VKRC_ENVIRONMENT_ERROR) << v.Name;
  for (const VerbRow& v : kVerbs) EXPECT_EQ(v.Call(-1).Reason, VKRC_ENVIRONMENT_ERROR) << v.Name;
  EXPECT_EQ(a.pcd()->CallInProgress, 0u);
}
#endif

// What an application finds in the library it linked: every verb, the
// system components' connects, the empty entries (which take nothing and
// do nothing), the descriptor operations and the exported data.
TEST(Exports, TheLibraryCarriesEveryName) {
  void* lib = dlopen(VKM_TEST_APILIB, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << VKM_TEST_APILIB;
  const char* const names[] = {"VKCONN",
                               "VKCONNX",
                               "zrtVKCONN",
                               "zrtVKCONNX",
                               "VKDISC",
                               "VKOPEN",
                               "VKCLOSE",
                               "VKGET",
                               "VKPUT",
                               "VKPUT1",
                               "VKINQ",
                               "VKSET",
                               "VKCMIT",
                               "VKBACK",
                               "VKBEGIN",
                               "zstInsertPCD2",
                               "zstInsertPCD",
                               "zstDeletePCD",
                               "zstDeletePCD2",
                               "zstVerifyPCD2",
                               "zstVerifyPCD",
                               "zstGetPcdByTid",
                               "zstGetPcdByRmid",
                               "zstInitCS",
                               "CLIASAnchor",
                               "FastFunctionArray",
                               "IPCCFunctionArray",
                               "zstVKCONN",
                               "zstVKCONNX",
                               "zstVKConnect",
                               "zstVKDISC",
                               "zstVKOPEN",
                               "zstVKCLOSE",
                               "zstVKGET",
                               "zstVKPUT",
                               "zstVKPUT1",
                               "zstVKINQ",
                               "zstVKSET",
                               "zstVKCMIT",
                               "zstVKBACK",
                               "zstVKBEGIN",
                               "zstBrowseUnlock",
                               "zstCheckODAddressability",
                               "zstCheckPMOAddressability",
                               "zstVKThreadDestructor",
                               "zstSyncPointCheck",
                               "zstSetVKModel",
                               "b1PHASEModel",
                               "bTXPKModel",
                               "bZERLNModel",
                               "zstCallBackFn",
                               "zstTXPKCallBackFn",
                               "DefaultQMName",
                               "DefaultQMNameStr",
                               "LastQMNameStr",
                               "szLastPrefix",
                               "szLastQMDirectory",
                               "OverrideFastpath",
                               "ztmInitialise",
                               "ztmDissociateParticipants",
                               "ztmTidyUpXASessions",
                               "ztmMarkTranForLocalRollback",
                               "ztmRollbackInstead",
                               "ztmAnchor",
                               "ztmProcessRMConfig",
                               "ztmBeginInitialise",
                               "ztmAssociateParticipants",
                               "ztmBeginTidyUp",
                               "ztmRollbackAssociations",
                               "ztmCheckRMidIsOpen",
                               "ztmSetAssociated",
                               "ztmRemoveParticipant",
                               "ztmLoadAXSupport",
                               "ztmXAOpen",
                               "ztmXAClose",
                               "ztmXAStart",
                               "ztmXAEnd",
                               "ztmXARollback",
                               "ziiInitialise",
                               "lpiQueryHpool",
                               "lpiSPIVKConnect",
                               "lpiSPIInq1"};
  for (const char* n : names) EXPECT_NE(dlsym(lib, n), nullptr) << n;
  const char* const empty[] = {"rzstVKCONN",  "rzstVKDISC", "rzstVKCONNX", "rzstVKOPEN",
                               "rzstVKCLOSE", "rzstVKGET",  "rzstVKPUT",   "rzstVKPUT1",
                               "rzstVKINQ",   "rzstVKSET",  "rzstVKCMIT",  "rzstVKBACK",
                               "rzstVKBEGIN"};
  for (const char* n : empty) {
    auto* e = reinterpret_cast<void (*)(void)>(dlsym(lib, n));
    ASSERT_NE(e, nullptr) << n;
    e();
  }
  auto* anchor = static_cast<CLIAS*>(dlsym(lib, "CLIASAnchor"));
  ASSERT_NE(anchor, nullptr);
  EXPECT_EQ(std::string(anchor->EyeCatcher, 4), "ZSTA");
  EXPECT_FALSE(zstTableFilled(IPCCFunctionArray));
  EXPECT_FALSE(zstTableFilled(FastFunctionArray));
  // The agent binding fills slots 0 to 55 and 57 to 59; slot 56 is
  // nobody's.
  EXPECT_EQ(ziiInitialise(&IPCCFunctionArray), 0u);
  EXPECT_TRUE(zstTableFilled(IPCCFunctionArray));
  const auto* slots = reinterpret_cast<void* const*>(&IPCCFunctionArray);
  for (u32 i = 0; i < zstBINDING_SLOTS; ++i) EXPECT_EQ(slots[i] != nullptr, i != 56) << i;
  const char* const binding[] = {
      "ziiConnectToAgent", "ziiStartAgent",        "ziiSendReceiveAgent",   "ziiVSendReceiveAgent",
      "ziiSendReceiveEC",  "ziiCreateIPCCMessage", "ziiAgentCreateMessage", "ziiHealthCheck",
      "ziiFinishedWithAgent", "ziiThreadCleanup", "ziiBreakConnection",    "ziiClearUpAgent",
      "ziiVKCONN",         "ziiVKDISC",            "ziiVKOPEN",             "ziiVKCLOSE",
      "ziiVKPUT",          "ziiVKPUT1",            "ziiVKGET",              "ziiVKSET",
      "ziiVKINQ",          "ziiVKCMIT",            "ziiVKBACK",             "ziiVKBEGIN",
      "ziiBrowseUnlock",
      "ziiSPIDefine", "ziiSPIDelete", "ziiSPIPerf1", "ziiSPIPurge", "ziiSPIInq1", "ziiSPISet1",
      "ziiSPIInqRealName", "ziiSPIInqVKName", "ziiSPIRebuildObject", "ziiSPIRecordImage",
      "ziiSPIEnquireTransactions", "ziiSPIResolveTransaction", "ziiSPIInquireResourceMgrs",
      "ziiSPIInquireXATransactions", "ziiSPIDeliverOutcome", "ziiSPIResolveXATransactions",
      "ziiSPIAdoptUser", "ziiSPISetObjectAuthority", "ziiSPIGetObjectAuthority",
      "ziiSPICreateScratchPad", "ziiSPIDeleteScratchPad", "ziiSPIOpenScratchPad",
      "ziiSPICloseScratchPad", "ziiSPIQueryScratchPad", "ziiSPIUpdateScratchPad", "ziiSPIPrepare",
      "ziiSPIRefreshCache", "ziiSPIReportLogInfo", "ziiSPICancelWaiter",
      "ziiXAOpen", "ziiXAClose", "ziiXAStart", "ziiXAEnd", "ziiXAPrepare", "ziiXACommit",
      "ziiXARollback", "ziiXARecover", "ziiAXReg", "ziiAXUnreg", "ziiRemoveParticipant",
      "ziiBeginTidyUp", "ziiRollbackInstead"};
  for (const char* n : binding) EXPECT_NE(dlsym(lib, n), nullptr) << n;
  dlclose(lib);
}

}  // namespace
