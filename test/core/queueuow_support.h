// Units of work over queues: the queue operations layer's fixture (local
// queues with their files, every call under the entry's mutex) with the
// real recovery log and the local-transaction layer started, this
// connection's own unit of work begun on first use and ended through the
// transaction manager's syncpoint, which applies the outcome to the queues.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aql.h"
#include "logmgr_support.h"
#include "queueops_support.h"
#include "txn_support.h"

namespace uowtest {

using namespace qotest;

// Put and get options of a change inside the caller's unit of work.
inline constexpr u32 kPutInUow = aqhPUT_SYNCPOINT, kGetInUow = 0x2;
inline constexpr u32 kCommit = atmSP_COMMIT, kBackout = atmSP_ROLLBACK;

// Entry i of the unit's current soft log.
inline const aqhSLE* softLogEntry(const ATXN* t, u32 i) {
  const ATXP* p = zslBlock<ATXP>(t->SoftLog[t->CurrentSlot]);
  return p != nullptr ? reinterpret_cast<const aqhSLE*>(atmSoftLogEntry(p, i)) : nullptr;
}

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
    // A running queue manager: restart's redo is behind it.
    qm_.asab().StateFlags |= asabSTATE_TRAN_STARTED | asabSTATE_REDO_COMPLETE;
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
    qm_.asab().StateFlags &= ~(asabSTATE_TRAN_STARTED | asabSTATE_REDO_COMPLETE);
    for (LQH* q : pads_) {
      aqipThread c;
      aqsInitContext(&c, td(), q);
      aqpClose(&c, q);
    }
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
  // The queue given up: its image released and its file closed, neither
  // accessed nor loaded, as a restart finds it.
  void giveUp(LQH* e) {
    ASSERT_EQ(call(e, [&] {
                return qftest::runOp(td(), e, [&](aqipThread* x) { return aqsReleaseQCtl(x, e); });
              }),
              0u);
    aqipThread c;
    aqsInitContext(&c, td(), e);
    aqpClose(&c, e);
  }
  // The queue given up and opened again from its file alone, as after a
  // restart.
  void reopen(LQH* e) {
    giveUp(e);
    ready(e);
  }
  // A scratchpad of count slots of size bytes, created, accessed and
  // loaded.
  LQH* makePad(const std::string& name, u32 size, u32 count) {
    LQH* e = nullptr;
    {
      cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
      EXPECT_EQ(lock.Code, 0u);
      EXPECT_EQ(cattest::makeEntry(td(), name, aocTYPE_SCRATCHPAD, &e), 0u);
    }
    if (e == nullptr) return nullptr;
    aqSetWord(e->Attributes, aqqPAD_SLOT_SIZE, size);
    aqSetWord(e->Attributes, aqqPAD_SLOT_COUNT, count);
    const ADHA f = qftest::fileAddress(e);
    EXPECT_EQ(adhCreate(td(), &f, adhCREATE_REPLACE, 0), 0u);
    EXPECT_EQ(call(e, [&] { return aqmCreateScratchPad(td(), e, e->Attributes, &f, 1); }), 0u);
    adhClose(td(), &f, 0);
    EXPECT_EQ(call(e, [&] { return aqmDoAccessScratchPad(td(), e); }), 0u);
    EXPECT_EQ(call(e, [&] { return aqmLoadScratchPad(td(), e); }), 0u);
    pads_.push_back(e);
    return e;
  }
  // A scratchpad request: slot, offset, length, the holder's fields, data.
  static std::vector<u8> request(i32 slot, i32 offset, i32 length, const std::string& data = "") {
    std::vector<u8> r(32 + data.size(), 0);
    aqSetWord(r.data(), 0, static_cast<u32>(slot));
    aqSetWord(r.data(), 4, static_cast<u32>(offset));
    aqSetWord(r.data(), 8, static_cast<u32>(length));
    memcpy(r.data() + 32, data.data(), data.size());
    return r;
  }
  xcsRC setPad(LQH* e, u32 options, i32 slot, i32 offset, const std::string& data,
               i32 length = -2) {
    const std::vector<u8> r =
        request(slot, offset, length == -2 ? static_cast<i32>(data.size()) : length, data);
    return call(e, [&] {
      return aqmSetScratchPad(td(), e, options, static_cast<u32>(r.size()), r.data());
    });
  }
  // A query: its code, the size it asked for, the request as it came back.
  struct Query {
    xcsRC Code = 0;
    u32 Length = 0;
    std::vector<u8> Buffer;
    std::string data(u32 from, u32 n) const {
      return std::string(reinterpret_cast<const char*>(Buffer.data()) + 32 + from, n);
    }
    u32 word(u32 offset) const { return aqWord(Buffer.data(), offset); }
  };
  Query queryPad(LQH* e, u32 options, i32 slot, i32 offset, i32 length, u32 bufferLength = 4096) {
    Query q;
    q.Buffer = request(slot, offset, length);
    q.Buffer.resize(bufferLength < 32 ? 32 : bufferLength);
    q.Length = bufferLength;
    q.Code = call(e, [&] { return aqmQueryScratchPad(td(), e, options, &q.Length, q.Buffer.data()); });
    return q;
  }
  // The current bytes of a slot as a query reads them.
  std::string padText(LQH* e, u32 slot, u32 n) {
    const Query q = queryPad(e, aqhSP_READ, static_cast<i32>(slot), 0, static_cast<i32>(n));
    EXPECT_EQ(q.Code, 0u);
    return q.data(0, n);
  }

  // The index of the newest message of the highest priority on q (of the
  // only message, where a test has one).
  u32 onlyIndex(LQH* q) {
    aqipThread x;
    aqsInitContext(&x, td(), q);
    for (u32 p = 10; p-- > 0;) {
      if (x.Ctl->Chains[p].Newest != 0) return x.Ctl->Chains[p].Newest;
    }
    return 0;
  }

  // A point in the log: a forced record of another owner.
  LSN mark() {
    LSN at{};
    EXPECT_EQ(logmgrtest::writeTagged(td(), {9, 9, 9}, 16, almLOG_FORCE, &at), 0u);
    return at;
  }
  // The queue layer's records written after the LSN, in log order (the
  // log forced first, so that every record can be read back).
  std::vector<std::vector<u8>> queueRecords(const LSN& after) {
    mark();
    std::vector<logmgrtest::Scanned> all;
    EXPECT_EQ(logmgrtest::scanAll(almThread(td())->Logger, &all), 0u);
    std::vector<std::vector<u8>> out;
    for (auto& s : all) {
      if (logmgrtest::lsnValue(s.At) <= logmgrtest::lsnValue(after)) continue;
      if (s.Bytes.size() < sizeof(ALRH)) continue;
      if (reinterpret_cast<const ALRH*>(s.Bytes.data())->Owner != almOWNER_QUEUE) continue;
      out.push_back(std::move(s.Bytes));
    }
    return out;
  }

  ATABConnArea& conn() { return qm_.atab()->ConnectionArea; }
  u32 depth(LQH* e) { return attr(e, aqa::CurrentDepth); }
  u32 uncommitted(LQH* e) { return attr(e, aqa::Uncommitted); }

  std::unique_ptr<logmgrtest::ScopedLog> log_;
  std::vector<LQH*> pads_;
};

}  // namespace uowtest
