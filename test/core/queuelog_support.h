// The queue log records' tests: a logged local queue (entry 0) with its
// image on the catalogue's test queue manager, the real recovery log
// started under the test's data root, the local-transaction layer started,
// and the records of the log read back with the logger's own read calls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aql.h"
#include "aqm.h"
#include "logmgr_support.h"
#include "queueimage_support.h"
#include "queueworld.h"
#include "txn_support.h"

namespace qltest {

using namespace qftest;

// Granularity 512, 512 file units of which the buffer's 8 are taken.
inline constexpr AQQCTL kControl{1, 512, 0, 100, 2048 + 512 * 512, 1024 + 512 * 8};

// A record as the log holds it.
struct Record {
  LSN At{};
  std::vector<u8> Bytes;
  const ALRH& header() const { return *reinterpret_cast<const ALRH*>(Bytes.data()); }
  const u8* body() const { return Bytes.data() + sizeof(ALRH); }
  u32 word(u32 offset) const { return aqWord(body(), offset); }
};

class QueueLog : public QueueWorld {
 protected:
  void SetUp() override {
    QueueWorld::SetUp();
    if (HasFatalFailure()) return;
    logmgrtest::setSessionIdentity();
    log_ = std::make_unique<logmgrtest::ScopedLog>(qm_);
    ASSERT_EQ(log_->Code, 0u);
    ASSERT_EQ(atmStartup(td()), 0u);
    ASSERT_EQ(atmInitialise(td()), 0u);
    atmStarted_ = true;
    startHeap();
    ASSERT_EQ(create(ctx(), entry(0)), 0u);
    ASSERT_EQ(access(ctx(), entry(0)), 0u);
    block(0)->Flags |= aqf::Logging;
    control(0)->Control = kControl;
    for (u32 w : {aqa::CurrentDepth, aqa::Uncommitted, aqa::AboveThreshold, aqa::Enqueued,
                  aqa::Dequeued, aqa::HighDepth})
      aqSetWord(aqEntryAttrs(entry(0)), w, 0);
    ASSERT_EQ(op([&](aqipThread* x) { return aqsInitQHeap(x, entry(0)); }), 0u);
    ASSERT_EQ(almAllocateSpaceHdl(td(), &conn().LogSpace), 0u);
    // The logger reads the log's first record back only once its page is
    // on disk: the tests read the records after a forced first one.
    LSN first{};
    ASSERT_EQ(logmgrtest::writeTagged(td(), {9, 9, 9}, 16, almLOG_FORCE, &first), 0u);
    memcpy(conn().LastLSN, &first, 8);
    ffstFrom_ = coretest::recordFileLength(getpid());
  }
  void TearDown() override {
    if (!xcsIsNullHQC(conn().LogSpace)) almReleaseSpaceHdl(td(), conn().LogSpace);
    conn().LogSpace = NULL_HQC;
    conn().Transaction = NULL_HSHMEMB;
    conn().UowState = 0;
    if (atmStarted_) {
      if (SessionData* s = atmSessionData(); s != nullptr) s->RecFlags = 0;
      atmTerminate(td());
      atmShutdown(td(), atmSHUTDOWN_FORCED);
    }
    aqipThread c;
    aqsInitContext(&c, ctx(), entry(0));
    aqpClose(&c, entry(0));
    log_.reset();
    QueueWorld::TearDown();
  }

  // One queue operation on entry 0 inside its bracket.
  template <class Fn>
  xcsRC op(Fn f, u32 i = 0) {
    return runOp(ctx(), entry(i), [&](aqipThread* x) { return xcsRC{f(x)}; });
  }
  LoggerLocalAnchor* logger() { return almThread(td())->Logger; }
  LSN lastLsn() {
    LSN l;
    memcpy(&l, conn().LastLSN, 8);
    return l;
  }
  // The record at an LSN.
  Record read(const LSN& at) {
    Record r{at, std::vector<u8>(almMAX_RECORD)};
    const u32 rc = hlgReadLogRecord(logger(), r.Bytes.data(), almMAX_RECORD, 0, at);
    EXPECT_EQ(rc, 0u);
    r.Bytes.resize(rc == 0 ? r.header().Length : 0);
    return r;
  }
  Record last() { return read(lastLsn()); }
  // The records of owner 256 written after the LSN, oldest first.
  std::vector<Record> since(const LSN& after) {
    std::vector<logmgrtest::Scanned> all;
    EXPECT_EQ(logmgrtest::scanAll(logger(), &all), 0u);
    std::vector<Record> out;
    for (auto& s : all) {
      if (logmgrtest::lsnValue(s.At) <= logmgrtest::lsnValue(after)) continue;
      if (s.Bytes.size() < sizeof(ALRH)) continue;
      if (reinterpret_cast<const ALRH*>(s.Bytes.data())->Owner != almOWNER_QUEUE) continue;
      out.push_back({s.At, std::move(s.Bytes)});
    }
    return out;
  }
  // Hands the record to redo as the restart's redo pass would.
  xcsRC replay(const Record& r, u32 i = 0) { return aqmReplayLog(td(), entry(i), r.Bytes.data()); }
  bool hardened(const Record& r) {
    return logmgrtest::lsnValue(logger()->ControlBlock->Hardened) >=
           logmgrtest::lsnValue(r.At) + r.Bytes.size() - 1;
  }
  std::string fileAt(u32 i, u32 offset, u32 length) {
    const std::string all = fileBytes(path(i));
    return offset < all.size() ? all.substr(offset, length) : std::string();
  }
  int ffsts(u32 fn, u32 probe) { return coretest::recordsWithProbe(getpid(), fn, probe, ffstFrom_); }
  const u8* sessionIdentity() { return qm_.asab().NoTranIdentity; }

  // A unit of work of the transaction layer, with a log-space handle, as
  // the connection's transaction.
  HSHMEMB beginUow(u32 low = 1) {
    HSHMEMB h = NULL_HSHMEMB;
    EXPECT_EQ(txntest::makeRecord(td(), txntest::local(0, low), 0, &h), 0u);
    ATXN* t = txntest::tranOf(h);
    if (t != nullptr && xcsIsNullHQC(t->LogSpace)) {
      EXPECT_EQ(almAllocateSpaceHdl(td(), &t->LogSpace), 0u);
    }
    conn().Transaction = h;
    conn().UowState = 1;
    return h;
  }
  u32 held(HQC space) { return zslCell<ALSH>(space)->Bytes; }

  std::unique_ptr<logmgrtest::ScopedLog> log_;
  bool atmStarted_ = false;
  size_t ffstFrom_ = 0;
};

}  // namespace qltest
