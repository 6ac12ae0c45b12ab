// The tests' fixture for the local-transaction layer: one queue manager's
// data layer (cattest.h) with the layer started and this thread attached,
// and txn_peer runs on the same queue manager.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "coretest.h"
#include "txn_support.h"

namespace txntest {

class Txn : public ::testing::Test {
 protected:
  void SetUp() override {
    const cattest::Step s = qm_.create(vkmtest::uniqueName("TX"), false);
    ASSERT_TRUE(s.ok()) << s.What << ": 0x" << std::hex << s.Code;
    beforeStart();
    ASSERT_EQ(atmStartup(td()), 0u);
    ASSERT_EQ(atmInitialise(td()), 0u);
    ASSERT_EQ(startQueues(td()), 0u);
  }
  void TearDown() override {
    stopQueues(td());
    if (SessionData* s = atmSessionData(); s != nullptr && s->Started != 0) {
      s->RecFlags = 0;
      atmShutdown(td(), atmSHUTDOWN_FORCED);
    }
    qm_.end();
  }
  // Tuning and flags a test wants before the layer starts.
  virtual void beforeStart() {}

  ThreadData* td() { return qm_.td(); }
  SessionData* sd() { return atmSessionData(); }

  // A txn_peer run on this queue manager.
  cattest::PeerRun peer(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{qm_.dir()};
    all.insert(all.end(), args.begin(), args.end());
    return cattest::runProgram("txn_peer", all, env);
  }
  static bool killed(const cattest::PeerRun& run) {
    return WIFSIGNALED(run.Status) && WTERMSIG(run.Status) == SIGKILL;
  }
  static bool ranOk(const cattest::PeerRun& run) {
    return WIFEXITED(run.Status) && WEXITSTATUS(run.Status) == 0;
  }

  HSHMEMB make(const XTranid& id, uint64_t first, u32 limit = 10000) {
    HSHMEMB h = NULL_HSHMEMB;
    EXPECT_EQ(makeRecord(td(), id, first, &h, limit), 0u);
    return h;
  }
  HSHMEMB locate(const XTranid& id, xcsRC* rc = nullptr) {
    HSHMEMB h = NULL_HSHMEMB;
    const xcsRC r = atmLocateTransaction(td(), &id, &h);
    if (rc != nullptr) *rc = r;
    return h;
  }

  cattest::QMgr qm_;
};

}  // namespace txntest
