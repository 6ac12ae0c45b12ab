// The local-transaction layer's start and stop, connections, the XA
// recover listing, and whether a connection still has work.
#include <atomic>
#include <thread>

#include "arc.h"
#include "txn_support_fixture.h"
#include "zutrc.h"

using namespace txntest;

namespace {

class TxnLayer : public Txn {
 protected:
  // A second connection of this process: its own context and ATAB.
  struct Connection {
    ATAB Anchor{};
    ThreadData Context{};
  };
  void connect(Connection* c) {
    c->Context = *td();
    memcpy(c->Anchor.EyeCatcher, "ATAB", 4);
    c->Context.DataThreadBlock = &c->Anchor;
  }
};

// TranPrimaryElements and TranSecondaryElements are cut down to their step
// first, then held within their bounds; a new soft log takes them.
TEST_F(TxnLayer, TuningValuesAreSettledAtStart) {
  struct Case {
    i32 Primary, PrimaryOut, Secondary, SecondaryOut;
  };
  const Case cases[] = {
      {-1, 128, -1, 1024}, {100, 96, 100, 128},    {2000, 1024, 5000, 4096},
      {31, 32, 300, 256},  {1024, 1024, 4096, 4096}, {-5, 32, 129, 128},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(atmShutdown(td(), atmSHUTDOWN_FORCED), 0u);
    i32* tv = qm_.anchor()->Tuning.Value;
    tv[atmTUNING_PRIMARY] = c.Primary;
    tv[atmTUNING_SECONDARY] = c.Secondary;
    ASSERT_EQ(atmStartup(td()), 0u);
    EXPECT_EQ(tv[atmTUNING_PRIMARY], c.PrimaryOut) << c.Primary;
    EXPECT_EQ(tv[atmTUNING_SECONDARY], c.SecondaryOut) << c.Secondary;
    ASSERT_EQ(atmInitialise(td()), 0u);
    const ATXN* r = tranOf(make(local(0, 1), 10, 100000));
    const ATXP* p = zslBlock<ATXP>(r->SoftLog[0]);
    EXPECT_EQ(p->Capacity, static_cast<u32>(c.PrimaryOut));
    EXPECT_EQ(p->PerExtent, static_cast<u32>(c.SecondaryOut));
    const ATXN* small = tranOf(make(local(0, 2), 20, 5));
    EXPECT_EQ(zslBlock<ATXP>(small->SoftLog[0])->Capacity, 15u);
  }
}

// A second start is refused and leaves the table as it was; a normal stop
// is refused while a connection is associated with a transaction, and the
// layer stays started until it is not.
TEST_F(TxnLayer, StartAndStopAreGuarded) {
  ATXN* r = tranOf(make(xa("BRANCH"), 10));
  EXPECT_EQ(atmStartup(td()), arcE_ALREADY_STARTED);
  EXPECT_EQ(sd()->Started, 1u);
  xcsRC rc = 1;
  EXPECT_EQ(tranOf(locate(xa("BRANCH"), &rc)), r);
  r->State |= atxnASSOCIATED;
  EXPECT_EQ(atmShutdown(td(), atmSHUTDOWN_NORMAL), lrcE_S_STILL_ACTIVE);
  EXPECT_EQ(sd()->Started, 1u);
  EXPECT_TRUE(qm_.asab().StateFlags & asabSTATE_TRAN_STARTED);
  EXPECT_EQ(tranOf(locate(xa("BRANCH"), &rc)), r);
  r->State &= ~atxnASSOCIATED;
  EXPECT_EQ(atmShutdown(td(), atmSHUTDOWN_NORMAL), 0u);
  EXPECT_EQ(sd()->Started, 0u);
  EXPECT_FALSE(qm_.asab().StateFlags & asabSTATE_TRAN_STARTED);
  EXPECT_TRUE(xcsIsNullHSHMEMB(sd()->ListBlock));
  EXPECT_EQ(atmShutdown(td(), atmSHUTDOWN_NORMAL), arcE_NOT_STARTED);
}

// Each connection gets the next rmid, counted on across a restart of the
// layer; the counter's end is refused.
TEST_F(TxnLayer, ConnectionsAreNumbered) {
  Connection a, b;
  connect(&a);
  connect(&b);
  const u32 first = atmThreadData(td())->Rmid;
  ASSERT_EQ(atmInitialise(&a.Context), 0u);
  EXPECT_EQ(atmThreadData(&a.Context)->Rmid, first + 1);
  EXPECT_EQ(atmThreadData(&a.Context)->XAWord, atmXA_IDLE);
  EXPECT_EQ(atmInitialise(&a.Context), 0u);
  EXPECT_EQ(atmThreadData(&a.Context)->Rmid, first + 1);
  ASSERT_EQ(atmTerminate(&a.Context), 0u);
  EXPECT_EQ(atmThreadData(&a.Context)->Initialised, 0u);
  ASSERT_EQ(atmShutdown(td(), atmSHUTDOWN_FORCED), 0u);
  ASSERT_EQ(atmStartup(td()), 0u);
  ASSERT_EQ(atmInitialise(&b.Context), 0u);
  EXPECT_EQ(atmThreadData(&b.Context)->Rmid, first + 2);
  sd()->ConnectionCounter = 0x7FFFFFFF;
  EXPECT_EQ(atmInitialise(&a.Context), lrcE_RESOURCE_PROBLEM);
  EXPECT_EQ(atmThreadData(&a.Context)->Initialised, 0u);
  atmTerminate(&b.Context);
}

// Without waiting the table mutex is asked for at most 10 ms, and a busy
// mutex is no damage.
TEST_F(TxnLayer, ATryForTheTableMutexTimesOutQuietly) {
  Connection other;
  connect(&other);
  std::atomic<int> phase{0};
  std::thread holder([&] {
    if (atmLockTTMutex(&other.Context, 1) == 0) phase = 1;
    while (phase.load() != 2) usleep(1000);
    atmUnlockTTMutex(&other.Context, 0);
  });
  while (phase.load() == 0) usleep(1000);
  const long long start = coretest::nowMs();
  EXPECT_EQ(atmLockTTMutex(td(), 0), xecL_W_TIMEOUT);
  EXPECT_LT(coretest::nowMs() - start, 2000);
  EXPECT_EQ(qm_.atab()->LockFlags, 0u);
  phase = 2;
  holder.join();
  EXPECT_EQ(sd()->RecFlags, 0u);
  ASSERT_EQ(atmLockTTMutex(td(), 0), 0u);
  EXPECT_EQ(qm_.atab()->LockFlags, atabLOCK_TRAN_TABLE);
  EXPECT_EQ(atmUnlockTTMutex(td(), 0), 0u);
}

// A connection reuses the blocks of its last unit of work.
TEST_F(TxnLayer, ReleasedRecordsAreReusedByTheirConnection) {
  HSHMEMB h = make(local(0, 1), 10);
  tranOf(h)->State |= atxnENDED;
  const XTranid id = local(0, 1);
  ASSERT_EQ(attReleaseTransaction(atmPair(td()), &id), 0u);
  const atmpThreadData* t = atmThreadData(td());
  EXPECT_TRUE(xcsSameHSHMEMB(t->SpareTran, h));
  HSHMEMB again = make(local(0, 2), 20);
  EXPECT_TRUE(xcsSameHSHMEMB(again, h));
  EXPECT_TRUE(xcsIsNullHSHMEMB(t->SpareTran));
  EXPECT_TRUE(xcsIsNullHQC(t->SpareCell));
  EXPECT_EQ(tranOf(again)->OriginalNumber.Low, 2u);
}

class TxnEnquire : public TxnLayer {
 protected:
  void SetUp() override {
    TxnLayer::SetUp();
    const struct {
      XTranid Id;
      uint64_t First;
      u32 State;
    } made[] = {
        {xa("A"), 10, atxnPREPARED}, {local(0, 5), 15, atxnPREPARED},
        {xa("B"), 20, atxnPREPARED}, {xa("D"), 25, atxnACTIVE},
        {xa("C"), 30, atxnPREPARED},
    };
    for (const auto& m : made) {
      ATXN* r = tranOf(make(m.Id, m.First));
      r->State = (r->State & ~atxnSTATE_MASK) | m.State;
      r->EntriesUsed = static_cast<u32>(m.First);
    }
  }
  std::string keyOf(const std::vector<u8>& buf, size_t at) {
    u32 len = 0;
    memcpy(&len, buf.data() + at + 4, 4);
    return std::string(reinterpret_cast<const char*>(buf.data() + at + 12), len);
  }
};

TEST_F(TxnEnquire, KeysOfXaBranchesWithoutHeader) {
  std::vector<u8> buf(10 * 140);
  u32 n = 0;
  EXPECT_EQ(atmEnquireTransactions(td(), 0, static_cast<u32>(buf.size()), 0x40092 | atmENQ_START,
                                   buf.data(), &n),
            kEndOfList);
  ASSERT_EQ(n, 3u);
  EXPECT_EQ(keyOf(buf, 0), "A");
  EXPECT_EQ(keyOf(buf, 140), "B");
  EXPECT_EQ(keyOf(buf, 280), "C");
  EXPECT_EQ(atmThreadData(td())->XAWord & atmXA_SCANNING, 0u);
}

TEST_F(TxnEnquire, EveryFieldWithHeaderAndLengths) {
  const u32 options = 0x1 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | atmENQ_START;
  std::vector<u8> buf(4096);
  u32 n = 0;
  ASSERT_EQ(atmEnquireTransactions(td(), atxnPREPARED, static_cast<u32>(buf.size()), options,
                                   buf.data(), &n),
            kEndOfList);
  ASSERT_EQ(n, 4u);
  const u32 entry = 8 + 12 + 152 + 144 + 8 + 8;
  u32 h[4];
  memcpy(h, buf.data(), sizeof h);
  EXPECT_EQ(memcmp(buf.data(), "LIBH", 4), 0);
  EXPECT_EQ(h[1], 16u);
  EXPECT_EQ(h[2], entry);
  EXPECT_EQ(h[3], 6u);
  // The second in LSN order is the local unit of work (first LSN 15).
  const u8* e = buf.data() + 16 + entry;
  u32 w[3];
  EXPECT_EQ(memcmp(e, "LIBR", 4), 0);
  memcpy(w, e + 4, 4);
  EXPECT_EQ(w[0], options & 0xFFFF);
  memcpy(w, e + 8, 12);
  EXPECT_EQ(w[0], 8u);
  EXPECT_EQ(w[1], 0u);
  EXPECT_EQ(w[2], 5u);
  XTranid id;
  memcpy(w, e + 20, 4);
  EXPECT_EQ(w[0], 148u);
  memcpy(&id, e + 24, sizeof id);
  EXPECT_EQ(id.Kind, atmKIND_LOCAL);
  memcpy(w, e + 172, 4);
  EXPECT_EQ(w[0], 140u);
  EXPECT_EQ(memcmp(e + 176, id.Key, 140), 0);
  memcpy(w, e + 316, 12);
  EXPECT_EQ(w[0], 4u);
  EXPECT_EQ(w[1] & atxnSTATE_MASK, atxnPREPARED);
  EXPECT_EQ(w[2], 4u);
  memcpy(w, e + 328, 4);
  EXPECT_EQ(w[0], 15u);
  // Active only.
  ASSERT_EQ(atmEnquireTransactions(td(), atxnACTIVE, static_cast<u32>(buf.size()),
                                   0x4 | atmENQ_START, buf.data(), &n),
            kEndOfList);
  EXPECT_EQ(n, 1u);
}

// A full buffer keeps the scan's place for the next call; a continuation
// without a scan, or a buffer too short for one entry, is refused.
TEST_F(TxnEnquire, FullBufferThenContinue) {
  const u32 options = 0x40092;
  std::vector<u8> buf(2 * 140);
  u32 n = 0;
  EXPECT_EQ(atmEnquireTransactions(td(), 0, 280, options | atmENQ_START, buf.data(), &n),
            kEndOfList);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(keyOf(buf, 140), "B");
  EXPECT_TRUE(atmThreadData(td())->XAWord & atmXA_SCANNING);
  EXPECT_EQ(atmEnquireTransactions(td(), 0, 280, options, buf.data(), &n), kEndOfList);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(keyOf(buf, 0), "C");
  EXPECT_EQ(atmEnquireTransactions(td(), 0, 280, options, buf.data(), &n), kInvalid);
  // Ending the scan with a full buffer keeps no place.
  EXPECT_EQ(atmEnquireTransactions(td(), 0, 140, options | atmENQ_START | atmENQ_END,
                                   buf.data(), &n),
            kEndOfList);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(atmEnquireTransactions(td(), 0, 280, options, buf.data(), &n), kInvalid);
  EXPECT_EQ(atmEnquireTransactions(td(), 0, 139, options | atmENQ_START, buf.data(), &n),
            kInvalid);
  EXPECT_EQ(atmEnquireTransactions(td(), 0, 4096, 0x2 | atmENQ_START, buf.data(), &n),
            kInvalid);
  EXPECT_EQ(atmEnquireTransactions(td(), 0, 16 + 139, 0x10 | atmENQ_START, buf.data(), &n),
            kInvalid);
}

// A connection's unit of work: left while its soft log holds work, ended
// and released when it holds none; an XA branch stays for its coordinator.
TEST_F(TxnLayer, QueryActiveEndsAnEmptyUnitOfWork) {
  atmpThreadData* t = atmThreadData(td());
  EXPECT_EQ(atmQueryActive(td()), 0u);
  struct Case {
    XTranid Id;
    u32 Used;
    xcsRC Result;
    bool Stays;
  };
  const Case cases[] = {
      {local(0, 1), 1, lrcE_S_STILL_ACTIVE, true},
      {local(0, 2), 0, 0, false},
      {xa("BRANCH"), 0, lrcE_S_STILL_ACTIVE, true},
  };
  // The connection is XA-open, as the check that starts a unit of work
  // leaves it; the units never hardened, so ending one writes nothing.
  ASSERT_EQ(atxOpen(atmPair(td()), "", t->Rmid), 0u);
  for (const Case& c : cases) {
    const HSHMEMB h = make(c.Id, 0);
    if (c.Used != 0) {
      ASSERT_EQ(addWork(h, td()), 0u);
    }
    t->Flags |= atmHAS_TRAN;
    t->CurrentTran = h;
    EXPECT_EQ(atmQueryActive(td()), c.Result);
    xcsRC rc = 1;
    locate(c.Id, &rc);
    EXPECT_EQ(rc, c.Stays ? 0u : arcE_XAER_NOTA);
    EXPECT_EQ((t->Flags & atmHAS_TRAN) != 0, c.Stays);
    EXPECT_EQ(t->DataMutexFlags, 0u);
    t->Flags = 0;
  }
}

}  // namespace
