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
      {0x00000000, 0, 0, false},          {0x108008db, 1, 2267, false},
      {0x20007017, 2, 28695, false},      {0x40406110, 2, 0x40406110, false},
      {0x40406109, 2, 0x40406109, false}, {0x20006118, 2, 2195, true},
      {0x00807302, 1, 0x7302, false},     {0x20800825, 2, 2085, false},
      {0x20807301, 2, 0x7301, false},     {0x10807470, 1, 0x7470, false},
      {0x20806073, 2, 2195, true},        {0x20006120, 2, 2195, true},
      {0x40807499, 2, 0x7499, false},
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
      {"storage", 0x20006035, 0x20800817, 0}, {"storage", 0x20806036, 0x20800817, 0},
      {"storage", 0x20006037, 0x20800817, 0}, {"storage", 0x20806073, 0x20800836, 0},
      {"storage", 0x40406109, 0x40406109, 0}, {"storage", 0x40406110, 0x40406110, 0},
      {"storage", 0x20806039, 0x20800893, 78}, {"storage", 0, 0, 0},
      {"lock", 0, 0, 0},                      {"lock", 0x10806079, 0, 0},
      {"lock", 0x40406109, 0x40406109, 0},    {"lock", 0x20800817, 0x20800817, 0},
      {"lock", 0x20800836, 0x20800836, 0},    {"lock", 0x20800893, 0x20800893, 0},
      {"lock", 0x20806118, 0x20800893, 79},   {"lock", 0x10806020, 0x20800893, 79},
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
      {0, 0x108008db, 0x108008db},
      {0x108008db, 0x20800825, 0x20800825},
      {0x20800825, 0x108008db, 0x20800825},
      {0x20800825, 0x20800893, 0x20800825},
      {0x20800893, 0x40406109, 0x40406109},
      {0x40406109, 0x40406110, 0x40406110},
      {0x40406110, 0x40406109, 0x40406110},
      {0x40406110, 0, 0x40406110},
      {0, 0x40406110, 0x40406110},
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
    EXPECT_EQ(c.hex(choice), 0x20800825u) << choice << " " << c;
  }
  EXPECT_EQ(c.hex("link"), 0x8cbu);
  EXPECT_EQ(c["address"], "null");
  EXPECT_EQ(c.num("calls"), 12u);
  EXPECT_EQ(records(*worker_, 12, 1), 1);  // rfxLINK's record
}

}  // namespace
