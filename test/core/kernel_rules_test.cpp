// The rules every kernel verb follows, as the kernel's own functions apply
// them in a worker of a running queue manager: the verb return rule, the
// storage and lock mappings and the combination of two codes; and the
// cluster cache as the kernel finds it (the empty cache of libqmlink_r).
#include "kernel_support.h"
#include "kpiint.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

class KernelRules : public kerneltest::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    startQueueManager();
    worker_ = &peer();
  }
  Reply ask(const char* kind, xcsRC code, xcsRC second = 0) {
    char cmd[80];
    snprintf(cmd, sizeof cmd, "rule %s %x %x", kind, code, second);
    return worker_->ask(cmd);
  }
  Actor* worker_ = nullptr;
};

// The verb rule's table, with the probe the rule verb records under.
TEST_F(KernelRules, TheVerbReturnRuleGivesCompCodeAndReason) {
  const struct {
    xcsRC Code;
    u32 Cc, Reason;
    bool Recorded;
  } rows[] = {
      {0, 0, 0, false},
      {lrcW_CLUSTER_EXIT_LOAD_ERROR, 1, 2267, false},
      {lrcE_S_LOG_NOT_AVAILABLE, 2, 28695, false},
      {xecSTOP_ALL, 2, xecSTOP_ALL, false},
      {xecSTOP, 2, xecSTOP, false},
      {xecF_E_UNEXPECTED_RC, 2, 2195, true},
      {krcI_TICKLED, 1, 0x7302, false},
      {krcE_UNKNOWN_OBJECT_NAME, 2, 2085, false},
      {kpiRC_DAP_STILL_ACTIVE, 2, 0x7301, false},
      {arcW_PARTIAL_DELETION, 1, 0x7470, false},
      {xecS_E_UNABLE_TO_EXTEND, 2, 2195, true},
      {xecF_E_UNEXPECTED_SWITCH, 2, 2195, true},
      {arcT_FATAL_ERROR, 2, 0x7499, false},
  };
  int recorded = 0;
  for (const auto& r : rows) {
    const Reply got = ask("verb", r.Code);
    EXPECT_EQ(got.num("cc"), r.Cc) << std::hex << r.Code << " " << got;
    EXPECT_EQ(got.hex("reason"), r.Reason) << std::hex << r.Code << " " << got;
    recorded += r.Recorded ? 1 : 0;
    EXPECT_EQ(records(*worker_, fn13::kpiVKCONN, 77), recorded) << std::hex << r.Code;
  }
}

// Storage failures of the common services as every kernel function maps
// them, and a mutex's failures.
TEST_F(KernelRules, StorageAndLockFailuresAreMapped) {
  const struct {
    const char* Kind;
    xcsRC Code, Mapped;
    u32 Probe;  // the record written, 0 none
  } rows[] = {
      {"storage", xecS_E_NO_MEM, krcE_STORAGE_NOT_AVAILABLE, 0},
      {"storage", xecS_E_NO_SEG, krcE_STORAGE_NOT_AVAILABLE, 0},
      {"storage", xecS_E_NONE, krcE_STORAGE_NOT_AVAILABLE, 0},
      {"storage", xecS_E_UNABLE_TO_EXTEND, krcE_RESOURCE_PROBLEM, 0},
      {"storage", xecSTOP, xecSTOP, 0},
      {"storage", xecSTOP_ALL, xecSTOP_ALL, 0},
      {"storage", xecS_E_TOO_BIG, krcE_UNEXPECTED_ERROR, 78},
      {"storage", 0, 0, 0},
      {"lock", 0, 0, 0},
      {"lock", xecL_W_SEM_OWNER_DIED, 0, 0},
      {"lock", xecSTOP, xecSTOP, 0},
      {"lock", krcE_STORAGE_NOT_AVAILABLE, krcE_STORAGE_NOT_AVAILABLE, 0},
      {"lock", krcE_RESOURCE_PROBLEM, krcE_RESOURCE_PROBLEM, 0},
      {"lock", krcE_UNEXPECTED_ERROR, krcE_UNEXPECTED_ERROR, 0},
      {"lock", 0x20806118, krcE_UNEXPECTED_ERROR, 79},
      {"lock", xecL_W_TIMEOUT, krcE_UNEXPECTED_ERROR, 79},
  };
  int storage = 0, lock = 0;
  for (const auto& r : rows) {
    const Reply got = ask(r.Kind, r.Code);
    EXPECT_EQ(got.hex("mapped"), r.Mapped) << r.Kind << " " << std::hex << r.Code << " " << got;
    storage += r.Probe == 78 ? 1 : 0;
    lock += r.Probe == 79 ? 1 : 0;
    EXPECT_EQ(records(*worker_, fn13::kpiVKCONN, 78), storage) << std::hex << r.Code;
    EXPECT_EQ(records(*worker_, fn13::kpiVKCONN, 79), lock) << std::hex << r.Code;
  }
}

// Two codes of one verb: xecSTOP_ALL wins, else the higher severity, the
// earlier on a tie.
TEST_F(KernelRules, TwoCodesCombineByStopAllThenSeverity) {
  const struct {
    xcsRC First, Second, Combined;
  } rows[] = {
      {0, 0, 0},
      {0, lrcW_CLUSTER_EXIT_LOAD_ERROR, lrcW_CLUSTER_EXIT_LOAD_ERROR},
      {lrcW_CLUSTER_EXIT_LOAD_ERROR, krcE_UNKNOWN_OBJECT_NAME, krcE_UNKNOWN_OBJECT_NAME},
      {krcE_UNKNOWN_OBJECT_NAME, lrcW_CLUSTER_EXIT_LOAD_ERROR, krcE_UNKNOWN_OBJECT_NAME},
      {krcE_UNKNOWN_OBJECT_NAME, krcE_UNEXPECTED_ERROR, krcE_UNKNOWN_OBJECT_NAME},
      {krcE_UNEXPECTED_ERROR, xecSTOP, xecSTOP},
      {xecSTOP, xecSTOP_ALL, xecSTOP_ALL},
      {xecSTOP_ALL, xecSTOP, xecSTOP_ALL},
      {xecSTOP_ALL, 0, xecSTOP_ALL},
      {0, xecSTOP_ALL, xecSTOP_ALL},
  };
  for (const auto& r : rows) {
    const Reply got = ask("combine", r.First, r.Second);
    EXPECT_EQ(got.hex("mapped"), r.Combined) << std::hex << r.First << " " << r.Second;
  }
}

// The cluster cache behind libqmlink_r knows nothing: a connection gets a
// handle whose header has no flags, nothing is found, no choice finds an
// instance, registration sets are number 0, and no link names a record.
TEST_F(KernelRules, TheClusterCacheIsEmpty) {
  const Reply c = worker_->ask("cache");
  ASSERT_TRUE(c.ok()) << c;
  EXPECT_EQ(c["eye"], "RFCH");
  EXPECT_EQ(c.hex("flags"), 0u);
  for (const char* call : {"clq", "clqmgr", "qclqmgr", "clsub", "register", "deregister",
                           "disconnect"}) {
    EXPECT_EQ(c.hex(call), 0u) << call << " " << c;
  }
  for (const char* count : {"clqcount", "clqmgrcount", "qclqmgrcount", "clsubcount",
                            "registerset", "deregisterset", "clqset"}) {
    EXPECT_EQ(c.num(count), 0u) << count << " " << c;
  }
  for (const char* choice : {"chooseq", "chooseqmgr", "chooserepos"}) {
    EXPECT_EQ(c.hex(choice), krcE_UNKNOWN_OBJECT_NAME) << choice << " " << c;
  }
  EXPECT_EQ(c.hex("link"), 0x8cbu);
  EXPECT_EQ(c["address"], "null");
  EXPECT_EQ(c.num("calls"), 12u);
  EXPECT_EQ(records(*worker_, fn20::rfxLINK, 1), 1);
}

}  // namespace
