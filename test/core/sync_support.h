// Test support for units of work that end through syncpoint: a queue
// manager's data layer with the local-transaction layer started (txntest)
// and a real log, the local-transaction records read back with the
// logger's scan, more connections of this process, soft-log work that
// names no queue, and a worker process killed at a fault point.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logmgr_support.h"
#include "worker_support.h"
#include "txn_support_fixture.h"
#include "xcsfault.h"
#include "aocint.h"
#include "zutrc.h"

namespace synctest {

using txntest::lsn;
using txntest::tranOf;
using txntest::value;

// One local-transaction record as the scan gives it back.
struct Record {
  u32 Type;
  uint64_t At;
  uint64_t Previous;
  XTranid Tranid;
  std::vector<u8> Body;
  u32 word(size_t i) const {
    u32 w = 0;
    memcpy(&w, Body.data() + 4 * i, 4);
    return w;
  }
};

// A connection of this process besides the fixture's: its own context and
// transaction anchor.
struct Connection {
  ATAB Anchor{};
  ThreadData Context{};
};

class SyncLog : public txntest::Txn {
 protected:
  static constexpr u32 kLocal = atmCTX_TRANSACTIONAL | atmCTX_RMI_OPENED;

  void SetUp() override {
    Txn::SetUp();
    if (HasFatalFailure()) return;
    log_ = std::make_unique<logmgrtest::ScopedLog>(qm_);
    ASSERT_EQ(log_->Code, 0u);
    td()->ContextFlags = kLocal;
  }
  void TearDown() override {
    for (auto& c : connections_) {
      aqmTerminate(&c->Context);
      logmgrtest::detach(&c->Context);
      atmTerminate(&c->Context);
    }
    connections_.clear();
    log_.reset();
    Txn::TearDown();
  }
  std::string logPath() const { return logmgrtest::logPathOf(qm_); }

  atmpThreadData* thread(ThreadData* ctx = nullptr) {
    return atmThreadData(ctx != nullptr ? ctx : td());
  }
  ATMPair pair(ThreadData* ctx = nullptr) { return atmPair(ctx != nullptr ? ctx : td()); }

  // Another connection, attached to the layer and the log, XA-open.
  ThreadData* connect(u32 flags = kLocal) {
    connections_.push_back(std::make_unique<Connection>());
    Connection& c = *connections_.back();
    c.Context = *td();
    c.Context.ContextFlags = flags;
    memcpy(c.Anchor.EyeCatcher, "ATAB", 4);
    c.Context.DataThreadBlock = &c.Anchor;
    EXPECT_EQ(atmInitialise(&c.Context), 0u);
    EXPECT_EQ(aqmInitialise(&c.Context), 0u);
    EXPECT_EQ(logmgrtest::attach(&c.Context), 0u);
    EXPECT_EQ(atxOpen(atmPair(&c.Context), "", atmThreadData(&c.Context)->Rmid), 0u);
    return &c.Context;
  }

  // The connection's unit of work, started on first use.
  HSHMEMB begin(ThreadData* ctx = nullptr) {
    ctx = ctx != nullptr ? ctx : td();
    EXPECT_EQ(atmSyncPointCheck(ctx), 0u);
    return atmThreadData(ctx)->CurrentTran;
  }
  // Its start record before a persistent change, inside an operation.
  LSN harden(ThreadData* ctx = nullptr) {
    ctx = ctx != nullptr ? ctx : td();
    LSN first{};
    EXPECT_EQ(atmStartOp(ctx), 0u);
    EXPECT_EQ(atmHardenTransaction(ctx, atmThreadData(ctx)->CurrentTran, &first), 0u);
    EXPECT_EQ(atmCompleteOp(ctx), 0u);
    return first;
  }
  // Soft-log work that names no queue (flag word without 0x2).
  static void addWork(const HSHMEMB& h, ThreadData* ctx) {
    ASSERT_EQ(txntest::addWork(h, ctx), 0u);
  }
  xcsRC syncpoint(u32 action, const XTranid* id = nullptr, u32 flags = 0,
                  ThreadData* ctx = nullptr) {
    return atmSyncPoint(ctx != nullptr ? ctx : td(), id, atmRMID_OWN, flags, action);
  }

  // The local-transaction records in log order (a forced record of
  // another owner first puts everything before it on disk).
  std::vector<Record> records() {
    LSN at{};
    EXPECT_EQ(logmgrtest::writeTagged(td(), {9, 9, 9}, 16, almLOG_FORCE, &at), 0u);
    std::vector<logmgrtest::Scanned> all;
    EXPECT_EQ(logmgrtest::scanAll(logmgrtest::thread(td())->Logger, &all), 0u);
    std::vector<Record> out;
    for (const auto& s : all) {
      ALRH h{};
      memcpy(&h, s.Bytes.data(), sizeof h);
      if (h.Owner != almOWNER_TRANSACTION) continue;
      out.push_back({h.Type, value(s.At), value(h.PreviousLsn), h.Tranid,
                     {s.Bytes.begin() + sizeof h, s.Bytes.end()}});
    }
    return out;
  }
  static std::vector<u32> types(const std::vector<Record>& r) {
    std::vector<u32> t;
    for (const Record& x : r) t.push_back(x.Type);
    return t;
  }
  // Every log extent's bytes as the files hold them.
  std::string onDisk() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(logPath())) {
      if (e.is_regular_file()) all += vkmtest::readFile(e.path().string());
    }
    return all;
  }

  using Worker = synctest::Worker;
  static int inWorker(const std::string& faults, const std::function<void()>& body) {
    return Worker(faults, body).wait();
  }
  static bool killedBySignal(int status) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::unique_ptr<logmgrtest::ScopedLog> log_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace synctest
