// Units of work over queues: the queue operations layer's fixture (local
// queues with their files, every call under the entry's mutex) with the
// real recovery log and the local-transaction layer started, this
// connection's own unit of work begun on first use and ended through the
// transaction manager's syncpoint, which applies the outcome to the queues.
#pragma once

#include <memory>
#include <string>

#include "logmgr_support.h"
#include "queueops_support.h"
#include "txn_support.h"

namespace uowtest {

using namespace qotest;

// Put and get options of a change inside the caller's unit of work.
inline constexpr u32 kPutInUow = aqhPUT_SYNCPOINT, kGetInUow = 0x2;
inline constexpr u32 kCommit = atmSP_COMMIT, kBackout = atmSP_ROLLBACK;

class Uow : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    if (HasFatalFailure()) return;
    logmgrtest::setSessionIdentity();
    log_ = std::make_unique<logmgrtest::ScopedLog>(qm_);
    ASSERT_EQ(log_->Code, 0u);
    ASSERT_EQ(atmStartup(td()), 0u);
    ASSERT_EQ(atmInitialise(td()), 0u);
    qm_.asab().StateFlags |= asabSTATE_TRAN_STARTED;
    ASSERT_EQ(aqmInitialise(td()), 0u);
    td()->ContextFlags = atmCTX_TRANSACTIONAL | atmCTX_RMI_OPENED;
    for (LQH* q : q_) ready(q);
  }
  void TearDown() override {
    aqmTerminate(td());
    if (SessionData* s = atmSessionData(); s != nullptr && s->Started != 0) {
      s->RecFlags = 0;
      atmTerminate(td());
      atmShutdown(td(), atmSHUTDOWN_FORCED);
    }
    qm_.asab().StateFlags &= ~asabSTATE_TRAN_STARTED;
    for (LQH* q : q_) {
      aqipThread c;
      aqsInitContext(&c, td(), q);
      aqpClose(&c, q);
    }
    log_.reset();
    World::TearDown();
  }

  // The connection's unit of work (begun on first use).
  HSHMEMB begin() {
    EXPECT_EQ(atmSyncPointCheck(td()), 0u);
    return atmThreadData(td())->CurrentTran;
  }
  xcsRC end(u32 action) { return atmSyncPoint(td(), nullptr, atmRMID_OWN, 0, action); }

  xcsRC putOne(LQH* e, u32 persistence, const std::string& data, u32 options = 0) {
    Header h(persistence);
    return put(td(), e, h, data, options);
  }
  // The queue given up and opened again from its file alone, as after a
  // restart.
  void reopen(LQH* e) {
    ASSERT_EQ(call(e, [&] {
                return qftest::runOp(td(), e, [&](aqipThread* x) { return aqsReleaseQCtl(x, e); });
              }),
              0u);
    aqipThread c;
    aqsInitContext(&c, td(), e);
    aqpClose(&c, e);
    ready(e);
  }
  u32 depth(LQH* e) { return attr(e, aqa::CurrentDepth); }
  u32 uncommitted(LQH* e) { return attr(e, aqa::Uncommitted); }

  std::unique_ptr<logmgrtest::ScopedLog> log_;
};

}  // namespace uowtest
