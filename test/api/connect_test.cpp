// Connect and disconnect against a standard binding of the test's own: a
// queue manager's IPC subpool made by the test, named in vks.ini, and a
// binding table whose VKCONN and VKDISC slots answer as the test says.
// Connect resolves the name, makes the thread's descriptor and hands it to
// the binding; what it made is taken back when the binding refuses; the
// handle is good on its own thread only and not after the disconnect; a
// thread that ends connected is cleared up.
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "api_support.h"
#include "lpi.h"
#include "ipcc_support.h"

namespace {

struct Binding {
  int Connects = 0;
  int Disconnects = 0;
  int ClearUps = 0;
  VKLONG ConnectFlags = -1;
  VKLONG AgentClass = -1;
  VKLONG DiscCommit = -1;
  VKLONG DiscKeep = -1;
  u32 StateAtDisc = 0;
  VKLONG ConnectCompCode = VKCC_OK;
  VKLONG ConnectReason = VKRC_NONE;
  std::string Directory;
};
Binding* gBinding = nullptr;

BindingFunctionTable standardTable() {
  BindingFunctionTable t{};
  t.ConnectToAgent = [](const char*, const char*, const char*, CLIAS*, PCD*, VKLONG, VKLONG*,
                        VKLONG*) { return 0u; };
  t.BreakConnection = [](PCD* pcd) {
    pcd->State |= zstPCD_BROKEN;
    return 0u;
  };
  t.ClearUpAgent = [](PCD**, CLIAS*) {
    ++gBinding->ClearUps;
    return 0u;
  };
  t.VKCONN = [](const char*, u32* locked, int*, CLIAS*, PCD*, const char* directory,
                const char*, VKLONG* ccsid, VKHCONN* agentHconn, VKLONG* maxMsgLength,
                VKLONG flags, VKLONG agentClass, VKLONG* result, VKLONG* cc, VKLONG* rc) {
    ++gBinding->Connects;
    EXPECT_EQ(*locked, 1u) << "the local thread lock is held";
    gBinding->ConnectFlags = flags;
    gBinding->AgentClass = agentClass;
    gBinding->Directory = directory;
    *cc = gBinding->ConnectCompCode;
    *rc = gBinding->ConnectReason;
    if (*cc == VKCC_FAILED) return 1u;
    *ccsid = 819;
    *agentHconn = 42;
    *maxMsgLength = 1000;
    *result = 0;
    return 0u;
  };
  t.VKDISC = [](PCD* pcd, VKLONG commit, VKLONG keep, VKLONG*, VKLONG* cc, VKLONG* rc) {
    ++gBinding->Disconnects;
    gBinding->DiscCommit = commit;
    gBinding->DiscKeep = keep;
    gBinding->StateAtDisc = pcd->State;
    *cc = VKCC_OK;
    *rc = VKRC_NONE;
    return 0u;
  };
  t.VKCMIT = [](PCD*, VKLONG* cc, VKLONG* rc) {
    *cc = VKCC_OK;
    *rc = VKRC_NONE;
    return 0u;
  };
  return t;
}

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(apitest::kConversionInstalled);
    gBinding = &binding_;
    IPCCFunctionArray = standardTable();
    name_ = vkmtest::uniqueName("CN");
    ASSERT_TRUE(qm_->make(name_));
    setenv("VK_CONNECT_TYPE", "STANDARD", 1);
  }
  void TearDown() override {
    qm_.reset();
    IPCCFunctionArray = BindingFunctionTable{};
    DefaultQMNameStr[0] = '\0';
    LastQMNameStr[0] = '\0';
    gBinding = nullptr;
  }
  Binding binding_;
  std::string name_;
  std::unique_ptr<apitest::OwnQueueManager> qm_ = std::make_unique<apitest::OwnQueueManager>();
};

struct Result {
  VKLONG CompCode = -1;
  VKLONG Reason = -1;
};

Result connect(const std::string& name, VKHCONN* h) {
  Result r;
  VKCONN(name.c_str(), h, &r.CompCode, &r.Reason);
  return r;
}

Result disconnect(VKHCONN* h) {
  Result r;
  VKDISC(h, &r.CompCode, &r.Reason);
  return r;
}

Result commit(VKHCONN h) {
  Result r;
  VKCMIT(h, &r.CompCode, &r.Reason);
  return r;
}

TEST_F(Connect, ConnectsThroughTheBindingAndDisconnects) {
  VKHCONN h = -1;
  const Result r = connect(name_, &h);
  ASSERT_EQ(r.Reason, 0) << r.CompCode;
  EXPECT_EQ(r.CompCode, VKCC_OK);
  EXPECT_GT(h, 0);
  EXPECT_EQ(binding_.Connects, 1);
  EXPECT_EQ(binding_.ConnectFlags, 7);
  EXPECT_EQ(binding_.AgentClass, 0);
  EXPECT_EQ(binding_.Directory, name_);
  PCD* pcd = zstCurrentPCD(&CLIASAnchor);
  ASSERT_NE(pcd, nullptr);
  EXPECT_EQ(pcd->Hconn, h);
  EXPECT_EQ(pcd->FunctionTable, &IPCCFunctionArray);
  EXPECT_EQ(pcd->State & (zstPCD_CONNECTED | zstPCD_DESTRUCTOR),
            zstPCD_CONNECTED | zstPCD_DESTRUCTOR);
  EXPECT_EQ(pcd->QMgrCCSID, 819);
  EXPECT_EQ(pcd->MaxMsgLength, 1000);
  EXPECT_EQ(pcd->AgentHconn, 42);
  EXPECT_EQ(pcd->ConnectOptions, 0u) << "applications connect without the system's bit";
  EXPECT_EQ(std::string(LastQMNameStr), name_);
  EXPECT_EQ(commit(h).Reason, 0);

  // Connecting again on the thread: 1/2002 and the same handle.
  VKHCONN again = -1;
  const Result twice = connect(name_, &again);
  EXPECT_EQ(twice.CompCode, VKCC_WARNING);
  EXPECT_EQ(twice.Reason, VKRC_ALREADY_CONNECTED);
  EXPECT_EQ(again, h);
  EXPECT_EQ(binding_.Connects, 1);

  VKHCONN d = h;
  const Result disc = disconnect(&d);
  EXPECT_EQ(disc.CompCode, VKCC_OK);
  EXPECT_EQ(disc.Reason, 0);
  EXPECT_EQ(d, -1);
  EXPECT_EQ(binding_.Disconnects, 1);
  EXPECT_EQ(binding_.DiscCommit, 1);
  EXPECT_EQ(binding_.DiscKeep, 0);
  EXPECT_NE(binding_.StateAtDisc & zstPCD_REUSABLE, 0u) << "the agent may keep the connection";
  EXPECT_EQ(binding_.ClearUps, 1);
  EXPECT_EQ(zstCurrentPCD(&CLIASAnchor), nullptr);
  // The old handle is refused.
  EXPECT_EQ(commit(h).Reason, VKRC_HCONN_ERROR);
  VKHCONN old = h;
  EXPECT_EQ(disconnect(&old).Reason, VKRC_HCONN_ERROR);
}

TEST_F(Connect, TheSystemsComponentsAndTheirOwnOptionsReachTheBinding) {
  VKHCONN h = -1;
  Result r;
  zrtVKCONN(name_.c_str(), &h, &r.CompCode, &r.Reason);
  ASSERT_EQ(r.Reason, 0);
  EXPECT_EQ(zstCurrentPCD(&CLIASAnchor)->ConnectOptions, zstLCNO_SYSTEM);
  ASSERT_EQ(disconnect(&h).Reason, 0);
  // The caller's own options: the keep-unit-of-work bit adds 8 to the
  // flags and is passed to the disconnect.
  LCNO lcno = zstLCNOTemplate;
  lcno.Options = 0x8000 | zstLCNO_KEEP_UOW;
  lcno.AgentClass = 3;
  lpiSPIVKConnect(name_.c_str(), &lcno, nullptr, &h, &r.CompCode, &r.Reason);
  ASSERT_EQ(r.Reason, 0);
  EXPECT_EQ(binding_.ConnectFlags, 15);
  EXPECT_EQ(binding_.AgentClass, 3);
  EXPECT_EQ(lcno.ConnectResult, 0) << "the binding's connect result";
  ASSERT_EQ(disconnect(&h).Reason, 0);
  EXPECT_EQ(binding_.DiscKeep, 1);
  // An LCNO that is none: 2195, and nothing is left.
  LCNO bad = zstLCNOTemplate;
  bad.Version = 2;
  h = 5;
  lpiSPIVKConnect(name_.c_str(), &bad, nullptr, &h, &r.CompCode, &r.Reason);
  EXPECT_EQ(r.Reason, VKRC_UNEXPECTED_ERROR);
  EXPECT_EQ(zstCurrentPCD(&CLIASAnchor), nullptr);
}

// A binding that refuses: its reason, Hconn -1, the binding cleared up and
// no descriptor left.
TEST_F(Connect, ARefusedConnectLeavesNothing) {
  binding_.ConnectCompCode = VKCC_FAILED;
  binding_.ConnectReason = VKRC_Q_MGR_NOT_AVAILABLE;
  VKHCONN h = 5;
  const Result r = connect(name_, &h);
  EXPECT_EQ(r.CompCode, VKCC_FAILED);
  EXPECT_EQ(r.Reason, VKRC_Q_MGR_NOT_AVAILABLE);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(binding_.ClearUps, 1);
  EXPECT_EQ(zstCurrentPCD(&CLIASAnchor), nullptr);
  // A stop code from the binding is 2195.
  binding_.ConnectReason = static_cast<VKLONG>(xecSTOP);
  EXPECT_EQ(connect(name_, &h).Reason, VKRC_UNEXPECTED_ERROR);
  // Once the binding answers, the next connect succeeds.
  binding_.ConnectCompCode = VKCC_OK;
  binding_.ConnectReason = 0;
  ASSERT_EQ(connect(name_, &h).Reason, 0);
  EXPECT_EQ(disconnect(&h).Reason, 0);
}

TEST_F(Connect, NamesAreResolvedFromTheIniFileOrRefused) {
  struct Row {
    const char* Name;
    std::string QMName;
    VKLONG Reason;
  };
  const Row rows[] = {
      {"NotInIniFile", vkmtest::uniqueName("NONE"), VKRC_Q_MGR_NAME_ERROR},
      {"DottedNotInIniFile", "A.B", VKRC_Q_MGR_NAME_ERROR},
      {"InvalidName", "BAD NAME", VKRC_Q_MGR_NAME_ERROR},
      {"BlankWithoutDefault", "", VKRC_Q_MGR_NOT_AVAILABLE},
  };
  for (const Row& row : rows) {
    VKHCONN h = 5;
    const Result r = connect(row.QMName, &h);
    EXPECT_EQ(r.CompCode, VKCC_FAILED) << row.Name;
    EXPECT_EQ(r.Reason, row.Reason) << row.Name;
    EXPECT_EQ(zstCurrentPCD(&CLIASAnchor), nullptr) << row.Name;
  }
  EXPECT_EQ(binding_.Connects, 0);
  // The name of the queue manager is found after those.
  VKHCONN h = -1;
  ASSERT_EQ(connect(name_, &h).Reason, 0);
  EXPECT_EQ(disconnect(&h).Reason, 0);
}

#if VKM_THREADED
// Threads of their own: the threaded library only.
TEST_F(Connect, TheHandleIsGoodOnItsOwnThreadOnly) {
  VKHCONN h = -1;
  ASSERT_EQ(connect(name_, &h).Reason, 0);
  Result other, otherDisc;
  std::thread([&] {
    other = commit(h);
    VKHCONN copy = h;
    otherDisc = disconnect(&copy);
  }).join();
  EXPECT_EQ(other.Reason, VKRC_HCONN_ERROR);
  EXPECT_EQ(otherDisc.Reason, VKRC_HCONN_ERROR);
  EXPECT_EQ(commit(h).Reason, 0) << "the first thread still works";
  EXPECT_EQ(disconnect(&h).Reason, 0);
}

TEST_F(Connect, AThreadThatEndsConnectedIsClearedUp) {
  VKHCONN h = -1;
  Result r;
  std::thread([&] { r = connect(name_, &h); }).join();
  ASSERT_EQ(r.Reason, 0);
  EXPECT_EQ(binding_.ClearUps, 1) << "the thread's destructor cleared the binding up";
  EXPECT_EQ(binding_.Disconnects, 0);
}
#endif

TEST_F(Connect, ABrokenConnectionDisconnectsWell) {
  VKHCONN h = -1;
  ASSERT_EQ(connect(name_, &h).Reason, 0);
  zstCurrentPCD(&CLIASAnchor)->State |= zstPCD_BROKEN;
  EXPECT_EQ(commit(h).Reason, VKRC_CONNECTION_BROKEN);
  const Result r = disconnect(&h);
  EXPECT_EQ(r.CompCode, VKCC_OK);
  EXPECT_EQ(r.Reason, 0);
  EXPECT_EQ(h, -1);
  EXPECT_EQ(binding_.Disconnects, 0) << "nothing is sent on a broken connection";
  EXPECT_EQ(binding_.ClearUps, 1);
}

// The fast path is asked for with connect option 1; VK_CONNECT_TYPE
// "STANDARD" keeps the standard binding, read once per process.
TEST_F(Connect, StandardConnectTypeOverridesAFastPathRequest) {
  VKCNO cno = VKCNO_DEFAULT;
  cno.Options = VKCNO_FASTPATH_BINDING;
  VKHCONN h = -1;
  Result r;
  VKCONNX(name_.c_str(), &cno, &h, &r.CompCode, &r.Reason);
  ASSERT_EQ(r.Reason, 0);
  EXPECT_EQ(OverrideFastpath, 1);
  EXPECT_EQ(zstCurrentPCD(&CLIASAnchor)->FunctionTable, &IPCCFunctionArray);
  EXPECT_EQ(zstCurrentPCD(&CLIASAnchor)->BindingFlags & zstBINDING_FASTPATH, 0u);
  EXPECT_EQ(disconnect(&h).Reason, 0);
}

}  // namespace
