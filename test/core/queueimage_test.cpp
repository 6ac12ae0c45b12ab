// The in-memory queue image on a heap in shared memory: space by index,
// chains and counters, the message table, the search, and the group cells,
// with a second process on the same image.
#include <algorithm>
#include <csignal>
#include <functional>
#include <cstring>
#include <string>
#include <vector>

#include "atm.h"
#include "queueimage_support.h"
#include "queueworld.h"

namespace {

using namespace qftest;
using imgtest::Descriptor;
using imgtest::Msg;
using imgtest::Request;

using imgtest::kSmall;
constexpr u32 kFileLimit = 57, kBufferFirst = 58, kBufferLimit = 66;

class QueueImage : public QueueWorld {
 protected:
  void SetUp() override {
    QueueWorld::SetUp();
    if (HasFatalFailure()) return;
    startHeap();
    ASSERT_EQ(create(ctx(), entry(0)), 0u);
    ASSERT_EQ(access(ctx(), entry(0)), 0u);
    ASSERT_EQ(build(kSmall), 0u);
  }
  xcsRC build(const AQQCTL& c) { return imgtest::build(ctx(), entry(0), control(0), c); }
  xcsRC rebuild(const AQQCTL& c) {
    const xcsRC rc =
        runOp(ctx(), entry(0), [&](aqipThread* x) { return aqsReleaseQHeap(x, entry(0)); });
    return rc != 0 ? rc : build(c);
  }
  template <class Fn>
  xcsRC op(Fn f) {
    return runOp(ctx(), entry(0), [&](aqipThread* x) { return xcsRC{f(x)}; });
  }
  xcsRC put(const Msg& m, u32* index = nullptr) {
    return op([&](aqipThread* x) { return imgtest::put(x, entry(0), m, index); });
  }
  // This process's view of the image, outside any bracket.
  aqipThread* img() {
    aqsInitContext(&view_, ctx(), entry(0));
    return &view_;
  }
  AQHSPC* spc(u32 index) { return imgtest::spaceOf(img(), index); }
  AQHMTE* details(u32 index) {
    AQHSPC* s = spc(index);
    return aqhTableEntry(img()->MsgTable, s->TableEntry);
  }
  u8 mapByte(u32 index) {
    u8* p = nullptr;
    aqhIdxToPtrFn(xihThreadBlock(), img(), index, &p);
    return p == nullptr ? 0xFF : *p;
  }
  i32 counter(u32 w) { return static_cast<i32>(aqWord(aqEntryAttrs(entry(0)), w)); }
  std::vector<u32> chain(u32 p) { return imgtest::chainOf(img(), p); }
  AQSCCHAIN& chainRec(u32 p) { return control(0)->Chains[p]; }
  // Runs of a message: (index, length) from its head.
  std::vector<std::pair<u32, u32>> runs(u32 head) {
    std::vector<std::pair<u32, u32>> v;
    for (u32 i = head; i != 0 && v.size() < 1000;) {
      AQHSPC* s = spc(i);
      v.emplace_back(i, s->RunLength);
      i = s->NextRun;
    }
    return v;
  }
  // Claims one run by hand, as an earlier message would hold it.
  void claim(u32 start, u16 length, u8 value = aqhMAP_PERSISTENT) {
    u16 got = 0;
    ASSERT_EQ(op([&](aqipThread* x) {
                const aqhRANGE* r = start < kBufferFirst ? aqhFileRange(x->Ctl) : aqhBufferRange(x->Ctl);
                return aqhAllocateSpace(x, entry(0), 0, start, r->Limit, length, value, &got);
              }),
              0u);
    ASSERT_EQ(got, length);
  }
  u32 putOfLength(u32 length) {
    Msg m;
    m.Length = length;
    u32 head = 0;
    EXPECT_EQ(put(m, &head), 0u);
    return head;
  }
  // Space and a table entry for a message that no chain holds yet.
  static xcsRC unchained(aqipThread* x, u32 nonPersistent, AQHSPC** h, AQHMTE** t) {
    xcsRC rc = aqhLocateSpace(x, x->Entry, nonPersistent, 10, h);
    if (rc == 0) aqhAllocMsg(x, *h, t);
    return rc;
  }
  u32 search(const Descriptor& d, u32 getOptions, u32 match, AQHB* cursor = nullptr,
             xcsRC* code = nullptr, u32 reportClass = aqhREPORT_ANY, bool total = false) {
    Descriptor copy = d;
    u32 index = 0, length = 0;
    const xcsRC rc = op([&](aqipThread* x) {
      return aqhCheckMsgChains(x, copy.Bytes, cursor, getOptions, match, reportClass, &index,
                               total ? &length : nullptr);
    });
    if (code != nullptr) *code = rc;
    return rc == 0 ? index : 0;
  }
  xcsRC remove(u32 index, u32 action = aqhact::Get) {
    return op([&](aqipThread* x) { return aqhRemoveMsg(x, entry(0), imgtest::spaceOf(x, index), action); });
  }
  // Gets every message in search order.
  std::vector<u32> drain() {
    std::vector<u32> v;
    for (u32 i; (i = search(Descriptor(), 0, 0)) != 0 && v.size() < 1000;) {
      v.push_back(i);
      EXPECT_EQ(remove(i), 0u);
    }
    return v;
  }
  static Msg group(u32 gid, u32 seq, u32 flags, u32 length = 10) {
    Msg m;
    imgtest::setId(m.GroupId, gid);
    m.SeqNumber = seq;
    m.Flags = flags;
    m.Length = length;
    return m;
  }
  static Msg segment(u32 gid, u32 seq, u32 offset, u32 length, bool last, u32 more = 0) {
    Msg m = group(gid, seq, aqhMF_SEGMENT | (last ? aqhMF_LAST_SEGMENT : 0) | more, length);
    m.Offset = offset;
    return m;
  }
  static u8* gid(u32 g) {
    static u8 id[24];
    imgtest::setId(id, g);
    return id;
  }
  u32 allMsgs(u32 g, u32 checkTran = 0, HSHMEMB tran = NULL_HSHMEMB, AQHB* cursor = nullptr) {
    u32 all = 9;
    EXPECT_EQ(op([&](aqipThread* x) {
                return aqhChkAllMsgsAvailable(x, &all, gid(g), cursor, checkTran, tran);
              }),
              0u);
    return all;
  }
  u32 allSegments(u32 g, u32 seq, u32* length = nullptr, u32 rc = aqhREPORT_ANY,
                  u32 checkTran = 0, HSHMEMB tran = NULL_HSHMEMB) {
    u32 all = 9;
    EXPECT_EQ(op([&](aqipThread* x) {
                return aqhChkAllSegmentsAvailable(x, &all, gid(g), seq, rc, length, nullptr,
                                                  checkTran, tran);
              }),
              0u);
    return all;
  }
  static HSHMEMB tran(u32 n) {
    HSHMEMB h{};
    h.Offset = n;
    h.Shmid = 77;
    h.Set.Valid = 1;
    return h;
  }
  AVGC* groupCell(u32 g) {
    for (AVGC* c = cell<AVGC>(block(0)->GroupCellList); c != nullptr; c = cell<AVGC>(c->Next))
      if (memcmp(c->GroupId, gid(g), 24) == 0) return c;
    return nullptr;
  }
  template <class Cell>
  static Cell* cell(const HQC& h) {
    void* p = nullptr;
    if (xcsIsNullHQC(h) || xcsHQCtoPTRFn(&h, &p) != 0) return nullptr;
    return static_cast<Cell*>(p);
  }

  aqipThread view_{};
};

// ---------------------------------------------------------------------------
// Fixed-width codes.
// ---------------------------------------------------------------------------

TEST(QueueImageCodes, HashesExpiryCodesAndReportClassesWrapAsStored) {
  struct Id {
    u32 words[6];
    u16 hash;
    u8 correl;
  } ids[] = {
      {{0, 0, 0, 0, 0, 0}, 0, 0},
      {{1, 2, 3, 4, 5, 6}, 21, 21},
      // The sum wraps to 0x00010000: fold 0x0001, bytes 0+0+1+0.
      {{0xFFFFFFFF, 0x00010001, 0, 0, 0, 0}, 0x0001, 1},
      // 0x12345678: fold 0x1234 + 0x5678 = 0x68AC; bytes 0x12+0x34+0x56+0x78.
      {{0x12345678, 0, 0, 0, 0, 0}, 0x68AC, 0x14},
      // 0xFFFF0000 + 0xFFFF: fold 0xFFFF + 0xFFFF wraps to 0xFFFE.
      {{0xFFFFFFFF, 0, 0, 0, 0, 0}, 0xFFFE, 0xFC},
  };
  for (const Id& c : ids) {
    u8 id[24];
    for (u32 i = 0; i < 6; ++i) aqSetWord(id, 4 * i, c.words[i]);
    SCOPED_TRACE(c.words[0]);
    EXPECT_EQ(aqhIdHash(id), c.hash);
    EXPECT_EQ(aqhCorrelHash(id), c.correl);
  }
  struct Expiry {
    u64 putTime;
    u32 expiry, code;
  } codes[] = {
      {1000000, 0xFFFFFFFF, 0},
      {0, 1, 0},                                      // 100 ms is code 0: below 2^18
      {(u64{1} << 18) - 100, 1, 1},                   // put time + 100 ms
      {u64{1} << 42, 10, 0},                          // bits above 41 are dropped
      {(u64{1} << 42) - 1, 0xFFFFFFFE, 0x18FFFF},  // the sum needs more than 32 bits
  };
  for (const Expiry& c : codes) {
    SCOPED_TRACE(c.putTime);
    EXPECT_EQ(aqhPutExpiryCode(c.putTime, c.expiry), c.code);
  }
  struct Report {
    u32 msgType, feedback;
    u8 cls;
  } reports[] = {{4, 258, 2},     {4, 259, 3}, {4, 260, 4}, {4, 1, 1}, {8, 259, 0}, {1, 0, 0},
                  {4, 257, 1},     {4, 261, 1}, {4, 0xFFFFFFFF, 1}, {0xFFFFFFFF, 258, 0}};
  for (const Report& r : reports) EXPECT_EQ(zutReportClass(r.msgType, r.feedback), r.cls);
}

// ---------------------------------------------------------------------------
// Space.
// ---------------------------------------------------------------------------

TEST_F(QueueImage, ARecordTakesTheGranulesOfItsHeaderAndData) {
  struct Case {
    u32 length, granules;
  } cases[] = {{0, 1}, {64, 1}, {65, 2}, {576, 2}, {577, 3}, {1600, 4}};
  u32 next = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const u32 head = putOfLength(c.length);
    EXPECT_EQ(head, next);
    EXPECT_EQ(runs(head), (std::vector<std::pair<u32, u32>>{{head, c.granules}}));
    for (u32 i = head; i < head + c.granules; ++i) EXPECT_EQ(mapByte(i), aqhMAP_PERSISTENT);
    const u32 f = spc(head)->Flags;
    EXPECT_EQ(f & (aqs::FileRange | aqs::Allocated | aqs::Head | aqs::Initialised),
              aqs::FileRange | aqs::Allocated | aqs::Head | aqs::Initialised);
    next += c.granules;
  }
  EXPECT_EQ(mapByte(next), aqhMAP_FREE);
}

TEST_F(QueueImage, NonPersistentMessagesTryTheBufferFirstAndSpillIntoTheFile) {
  Msg np;
  np.Persistent = false;
  u32 a = 0, b = 0, c = 0;
  ASSERT_EQ(put(np, &a), 0u);
  EXPECT_EQ(a, kBufferFirst);
  EXPECT_EQ(spc(a)->Flags & aqs::FileRange, 0u);
  EXPECT_EQ(mapByte(a), aqhMAP_NON_PERSISTENT);
  Msg p;
  ASSERT_EQ(put(p, &b), 0u);
  EXPECT_EQ(b, 1u);  // a persistent message never uses the buffer
  // Seven buffer granules are left: 7 * 512 - 448 bytes there, the rest in
  // a file run after the persistent message, 2 granules with its part header.
  np.Length = 7 * 512 - 448 + 1000;
  ASSERT_EQ(put(np, &c), 0u);
  EXPECT_EQ(runs(c), (std::vector<std::pair<u32, u32>>{{kBufferFirst + 1, 7}, {2, 2}}));
  EXPECT_NE(spc(2)->Flags & aqs::FileRange, 0u);
  for (u32 i : {kBufferFirst + 1, kBufferLimit - 1, 2u, 3u}) EXPECT_EQ(mapByte(i), aqhMAP_NON_PERSISTENT);
  EXPECT_EQ(mapByte(4), aqhMAP_FREE);
}

TEST_F(QueueImage, ScatteredFreeSpaceGivesSeveralRunsEachWithAPartHeader) {
  // Free: 1, 3-4, 6-...; taken: 2 and 5.
  claim(2, 1);
  claim(5, 1);
  struct Case {
    u32 length;
    std::vector<std::pair<u32, u32>> runs;
  } cases[] = {
      {64 + 1008 + 496, {{1, 1}, {3, 2}, {6, 1}}},
      {64 + 1008 + 497, {{1, 1}, {3, 2}, {6, 2}}},
      {64, {{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const u32 head = putOfLength(c.length);
    EXPECT_EQ(runs(head), c.runs);
    // The next case starts on an image without this message.
    for (auto [i, n] : c.runs)
      for (u32 k = i; k < i + n; ++k) {
        u8* p = nullptr;
        aqhIdxToPtrFn(xihThreadBlock(), img(), k, &p);
        *p = 0;
      }
    aqipThread* x = img();
    aqhRemoveMsg(x, entry(0), spc(head), aqhact::Get);
  }
}

TEST_F(QueueImage, AFullQueueHandsOutNeitherIndexZeroNorTheFileLimit) {
  std::vector<u32> got;
  xcsRC rc = 0;
  for (int n = 0; n < 200 && rc == 0; ++n) {
    u32 i = 0;
    rc = put(Msg{}, &i);
    if (rc == 0) got.push_back(i);
  }
  EXPECT_EQ(rc, lrcE_Q_SPACE_NOT_AVAILABLE);
  ASSERT_EQ(got.size(), kFileLimit - 1);
  for (u32 k = 0; k < got.size(); ++k) EXPECT_EQ(got[k], k + 1);
  for (u32 i = kBufferFirst; i < kBufferLimit; ++i) EXPECT_EQ(mapByte(i), aqhMAP_FREE);
  // Non-persistent messages fill the buffer and then find the file full.
  Msg np;
  np.Persistent = false;
  got.clear();
  rc = 0;
  for (int n = 0; n < 200 && rc == 0; ++n) {
    u32 i = 0;
    rc = put(np, &i);
    if (rc == 0) got.push_back(i);
  }
  EXPECT_EQ(rc, lrcE_Q_SPACE_NOT_AVAILABLE);
  ASSERT_EQ(got.size(), kBufferLimit - kBufferFirst);
  EXPECT_EQ(got.front(), kBufferFirst);
  EXPECT_EQ(got.back(), kBufferLimit - 1);
  EXPECT_EQ(mapByte(kFileLimit), aqhMAP_FREE);
  EXPECT_EQ(counter(aqa::CurrentDepth), static_cast<i32>(kFileLimit - 1 + 8));
}

TEST_F(QueueImage, BlocksKnownFullAreSkippedThroughTheSummaryMap) {
  ASSERT_EQ(rebuild(AQQCTL{1, 512, 0, 100, 2048 + 512 * (2 * 8192 + 100), 1024 + 512 * 8}), 0u);
  claim(1, 8191);  // all of block 0
  u32 a = 0;
  ASSERT_EQ(put(Msg{}, &a), 0u);
  EXPECT_EQ(a, 8192u);  // the scan ran to block 0's end and marked it
  EXPECT_EQ(img()->SummaryMap[0], 1);
  EXPECT_EQ(img()->SummaryMap[1], 0);
  // A granule of block 0 freed behind the summary's back stays unseen; the
  // search lands on the first free index of the next block.
  u8* p = nullptr;
  aqhIdxToPtrFn(xihThreadBlock(), img(), 100, &p);
  *p = 0;
  claim(8193, 1);
  u32 b = 0;
  ASSERT_EQ(put(Msg{}, &b), 0u);
  EXPECT_EQ(b, 8194u);
  // Once the summary byte is cleared (as a release does) it is found.
  img()->SummaryMap[0] = 0;
  u32 c = 0;
  ASSERT_EQ(put(Msg{}, &c), 0u);
  EXPECT_EQ(c, 100u);
  // A block marked full whose first index is free: the skip lands on it.
  aqhIdxToPtrFn(xihThreadBlock(), img(), 8192, &p);
  *p = 0;
  img()->SummaryMap[0] = 1;
  u32 d = 0;
  ASSERT_EQ(put(Msg{}, &d), 0u);
  EXPECT_EQ(d, 8192u);
}

TEST_F(QueueImage, ABrokenClaimIsDamageWithARecord) {
  claim(3, 1);
  const int before = records(fn04::aqhAllocateSpace, 0);
  struct Case {
    u32 previous, start, limit;
    u32 probe;
  } cases[] = {
      {0, 3, kFileLimit, 0},           // already claimed
      {0, kFileLimit, kFileLimit, 0},  // at the limit
      {0, 0, kFileLimit, 0},           // index 0
      {5, 6, kFileLimit, 1},           // a previous run never claimed
  };
  int seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    u16 got = 0;
    aqipThread* x = img();
    EXPECT_EQ(aqhAllocateSpace(x, entry(0), c.previous, c.start, c.limit, 1, 1, &got), xecSTOP_ALL);
    if (c.probe == 0) ++seen;
  }
  EXPECT_EQ(records(fn04::aqhAllocateSpace, 0) - before, seen);
  EXPECT_EQ(mapByte(6), aqhMAP_FREE);
  // A short run without a place for the count.
  aqipThread* x = img();
  EXPECT_EQ(aqhAllocateSpace(x, entry(0), 0, 2, kFileLimit, 2, 1, nullptr), xecSTOP_ALL);
  EXPECT_EQ(records(fn04::aqhAllocateSpace, 2), 1);
}

// An index block that cannot be made ends the operation as damage, with
// the storage code in the records.
TEST_F(QueueImage, AnIndexBlockThatCannotBeMadeStopsTheOperation) {
  HSHMEMS fixed{};
  restartInFixedSet(1024 * 1024, &fixed);
  ASSERT_EQ(access(ctx(), entry(0)), 0u);
  ASSERT_EQ(build(kSmall), 0u);
  std::vector<HSHMEMB> hog;
  for (HSHMEMB h{}; hog.size() < 100000 && xcsAllocateMemBlock(fixed, 1024, 0, &h, nullptr) == 0;)
    hog.push_back(h);
  EXPECT_EQ(put(Msg{}), xecSTOP_ALL);
  EXPECT_EQ(records(fn04::aqhAllocSpcIdx, 0), 1);
  EXPECT_EQ(records(fn04::aqhIdxToPtrFn, 0), 1);
  EXPECT_TRUE(xcsIsNullHSHMEMB(img()->IndexDir[0]));
  for (const HSHMEMB& h : hog) xcsFreeMemBlock(fixed, h);
  EXPECT_EQ(put(Msg{}), 0u);
  aqipThread x;
  aqsInitContext(&x, ctx(), entry(0));
  ASSERT_EQ(aqsReleaseQCtl(&x, entry(0)), 0u);
  ASSERT_EQ(aqsReleaseGlobalHeap(&x), 0u);
  EXPECT_EQ(xcsDestroySharedMemSet(fixed, 1), 0u);
}

TEST_F(QueueImage, TheFileRangeFlagFollowsAWidenedLimit) {
  aqipThread* x = img();
  aqhRANGE* f = aqhFileRange(x->Ctl);
  EXPECT_EQ(spc(kBufferFirst)->Flags & aqs::FileRange, 0u);
  EXPECT_NE(spc(kFileLimit)->Flags & aqs::FileRange, 0u);
  f->Limit = kBufferLimit;
  ASSERT_EQ(aqhResetSpcBlk(x, kBufferFirst), 0u);
  EXPECT_NE(spc(kBufferFirst)->Flags & aqs::FileRange, 0u);
  EXPECT_NE(spc(kBufferLimit - 1)->Flags & aqs::FileRange, 0u);
  EXPECT_EQ(spc(kBufferLimit)->Flags & aqs::FileRange, 0u);
}

// ---------------------------------------------------------------------------
// Chains and counters.
// ---------------------------------------------------------------------------

TEST_F(QueueImage, EachActionKeepsTheCountersAndTheChain) {
  using namespace aqhact;
  // The threshold is 5: priority 7 counts above it, priority 2 does not.
  struct Case {
    u32 action;
    bool onChainBefore;
    i32 uncommitted, depth, enqueued, dequeued;
    bool onChainAfter;
  } cases[] = {
      {Put, false, 0, 1, 1, 0, true},
      {PutInUow, false, 1, 1, 1, 0, true},
      {CommitPut, true, -1, 0, 0, 0, true},
      {BackoutGet, true, -1, 1, 0, 0, true},
      {LoadFirstChain, false, 0, 1, 0, 0, true},
      {LoadSecondChain, false, 0, 1, 0, 0, true},
      {LoadInDoubtGet, false, 1, 0, 0, 0, true},
      {BackoutPut, true, -1, -1, 0, 0, false},
      {Get, true, 0, -1, 0, 1, false},
      {GetInUow, true, 1, -1, 0, 1, true},
      {CommitGet, true, -1, 0, 0, 0, false},
  };
  aqSetWord(aqEntryAttrs(entry(0)), aqa::PriorityThreshold, 5);
  for (const Case& c : cases) {
    for (u16 priority : {u16{7}, u16{2}}) {
      SCOPED_TRACE(std::to_string(c.action) + " priority " + std::to_string(priority));
      Msg m;
      m.Priority = priority;
      u32 index = 0;
      if (c.onChainBefore) {
        ASSERT_EQ(put(m, &index), 0u);
      } else {
        ASSERT_EQ(op([&](aqipThread* x) {
                    AQHSPC* h = nullptr;
                    AQHMTE* t = nullptr;
                    if (xcsRC rc = unchained(x, 0, &h, &t)) return rc;
                    t->Details.PutSeq[1] = 1000;
                    h->Flags |= priority;
                    index = h->Index;
                    return xcsRC{0};
                  }),
                  0u);
      }
      const i32 depth = counter(aqa::CurrentDepth), above = counter(aqa::AboveThreshold),
                unc = counter(aqa::Uncommitted), enq = counter(aqa::Enqueued),
                deq = counter(aqa::Dequeued), high = counter(aqa::HighDepth);
      const bool add = c.action == Put || c.action == PutInUow || c.action == CommitPut ||
                       c.action == BackoutGet || c.action >= LoadFirstChain;
      ASSERT_EQ(op([&](aqipThread* x) {
                  AQHSPC* h = imgtest::spaceOf(x, index);
                  return add ? aqhAddMsg(x, entry(0), h, c.action)
                             : aqhRemoveMsg(x, entry(0), h, c.action);
                }),
                0u);
      EXPECT_EQ(counter(aqa::Uncommitted) - unc, c.uncommitted);
      EXPECT_EQ(counter(aqa::CurrentDepth) - depth, c.depth);
      EXPECT_EQ(counter(aqa::AboveThreshold) - above, priority >= 5 ? c.depth : 0);
      EXPECT_EQ(counter(aqa::Enqueued) - enq, c.enqueued);
      EXPECT_EQ(counter(aqa::Dequeued) - deq, c.dequeued);
      EXPECT_EQ(counter(aqa::HighDepth), std::max(high, counter(aqa::CurrentDepth)));
      const std::vector<u32> v = chain(priority);
      EXPECT_EQ(std::find(v.begin(), v.end(), index) != v.end(), c.onChainAfter);
      // Clear the chain for the next case.
      if (c.onChainAfter) {
        ASSERT_EQ(remove(index, CommitGet), 0u);
      }
      EXPECT_TRUE(chain(priority).empty());
    }
  }
}

TEST_F(QueueImage, TheHintMovesOlderOnRemovalAndResetsOnOutOfOrderInsertion) {
  u32 a = 0, b = 0, c = 0;
  ASSERT_EQ(put(Msg{}, &a), 0u);
  ASSERT_EQ(put(Msg{}, &b), 0u);
  chainRec(0).Hint = b;
  ASSERT_EQ(put(Msg{}, &c), 0u);
  EXPECT_EQ(chainRec(0).Hint, b);  // placed at the newest end behind older ones
  ASSERT_EQ(remove(b), 0u);
  EXPECT_EQ(chainRec(0).Hint, a);
  EXPECT_EQ(chain(0), (std::vector<u32>{a, c}));
  // A get backed out: the message was never unlinked, but may now stand
  // before the hint.
  chainRec(0).Hint = c;
  ASSERT_EQ(remove(a, aqhact::GetInUow), 0u);
  ASSERT_EQ(op([&](aqipThread* x) { return aqhAddMsg(x, entry(0), imgtest::spaceOf(x, a), aqhact::BackoutGet); }), 0u);
  EXPECT_EQ(chainRec(0).Hint, 0u);
  // The first message put to an empty chain leaves no hint.
  ASSERT_EQ(remove(a), 0u);
  ASSERT_EQ(remove(c), 0u);
  chainRec(0).Hint = 40;
  ASSERT_EQ(put(Msg{}, &a), 0u);
  EXPECT_EQ(chainRec(0).Hint, 0u);
}

TEST_F(QueueImage, LoadedMessagesStandInPutSequenceOrder) {
  // Loaded in the order 5, 3, 3 (the second 3 later), 4, 6.
  struct Load {
    u32 seq;
    u32 action;
  } loads[] = {{5, aqhact::LoadSecondChain},
               {3, aqhact::LoadSecondChain},
               {3, aqhact::LoadInDoubtGet},
               {4, aqhact::LoadSecondChain},
               {6, aqhact::LoadSecondChain}};
  std::vector<u32> index;
  for (const Load& l : loads) {
    u32 i = 0;
    ASSERT_EQ(op([&](aqipThread* x) {
                AQHSPC* h = nullptr;
                AQHMTE* t = nullptr;
                if (xcsRC rc = unchained(x, 1, &h, &t)) return rc;
                t->Details.PutSeq[0] = 1;  // high word first: 1/seq orders after 0/anything
                t->Details.PutSeq[1] = l.seq;
                i = h->Index;
                return aqhAddMsg(x, entry(0), h, l.action);
              }),
              0u);
    index.push_back(i);
  }
  EXPECT_EQ(chain(0), (std::vector<u32>{index[2], index[1], index[3], index[0], index[4]}));
  // Newer links agree with the older ones.
  EXPECT_EQ(spc(index[4])->Older, index[0]);
  EXPECT_EQ(spc(index[2])->Older, 0u);
  EXPECT_EQ(chainRec(0).Newest, index[4]);
}

TEST_F(QueueImage, AReplacedMessageTakesTheOldPlaceInTheChain) {
  u32 a = 0, b = 0, c = 0;
  for (u32* i : {&a, &b, &c}) ASSERT_EQ(put(Msg{}, i), 0u);
  const i32 depth = counter(aqa::CurrentDepth), enq = counter(aqa::Enqueued);
  const auto replace = [&](u32 old) {
    u32 moved = 0;
    EXPECT_EQ(op([&](aqipThread* x) {
                AQHSPC* h = nullptr;
                AQHMTE* t = nullptr;
                if (xcsRC rc = unchained(x, 0, &h, &t)) return rc;
                moved = h->Index;
                AQHMTE* o = aqhTableEntry(x->MsgTable, imgtest::spaceOf(x, old)->TableEntry);
                t->Details = o->Details;
                return aqhReplaceMsg(x, entry(0), o, t);
              }),
              0u);
    return moved;
  };
  // In the middle: the hint on it moves to its older neighbour, then goes,
  // the new entry not being at the newest end.
  chainRec(0).Hint = b;
  const u32 d = replace(b);
  EXPECT_EQ(chain(0), (std::vector<u32>{a, d, c}));
  EXPECT_EQ(chainRec(0).Hint, 0u);
  // At the newest end: the hint moves to the older neighbour and stays.
  chainRec(0).Hint = c;
  const u32 e = replace(c);
  EXPECT_EQ(chain(0), (std::vector<u32>{a, d, e}));
  EXPECT_EQ(chainRec(0).Hint, d);
  EXPECT_EQ(chainRec(0).Newest, e);
  EXPECT_EQ(spc(e)->Older, d);
  EXPECT_EQ(spc(a)->Newer, d);
  EXPECT_EQ(counter(aqa::CurrentDepth), depth);
  EXPECT_EQ(counter(aqa::Enqueued), enq);
}

// ---------------------------------------------------------------------------
// The message table.
// ---------------------------------------------------------------------------

TEST_F(QueueImage, TheHomeRangeBeginsOnTheTablesFirstWholePage) {
  aqipThread* x = img();
  AQHMT* t = aqhTable(x);
  EXPECT_EQ(t->Highest, 99u);
  const auto at = [&](u32 n) { return reinterpret_cast<uintptr_t>(aqhTableEntry(x->MsgTable, n)); };
  const uintptr_t page = (at(0) + aqhPAGE - 1) / aqhPAGE * aqhPAGE;
  EXPECT_GE(at(t->HomeFirst), page);
  EXPECT_LT(at(t->HomeFirst) - page, sizeof(AQHMTE));
  if (t->HomeFirst > 0) {
    EXPECT_LT(at(t->HomeFirst - 1), page);
  }
  EXPECT_EQ(t->HomeLast - t->HomeFirst + 1u, at(t->HomeFirst) == page ? 35u : 34u);
  EXPECT_EQ(t->FreeCount, t->HomeLast - t->HomeFirst + 1u);
  EXPECT_EQ(t->HomeCount, t->FreeCount);
  EXPECT_EQ(t->Next, t->HomeLast + 1u);
  EXPECT_EQ(t->Overflow, 0u);
  // The threshold, an offset from the table's start, is 8192 bytes past
  // the page.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(x->MsgTable) + t->Threshold, page + 8192);
  // Every entry the stack hands out is a home entry; a freed one comes back.
  std::vector<u32> home;
  for (u32 n = 0; n < 3; ++n) {
    u32 i = 0;
    ASSERT_EQ(put(Msg{}, &i), 0u);
    home.push_back(spc(i)->TableEntry);
    EXPECT_GE(home.back(), t->HomeFirst);
    EXPECT_LE(home.back(), t->HomeLast);
  }
  aqhFreeMsg(x, aqhTableEntry(x->MsgTable, home[1]));
  EXPECT_EQ(aqhTableEntry(x->MsgTable, home[1])->Owner, 0u);
  u32 again = 0;
  ASSERT_EQ(put(Msg{}, &again), 0u);
  EXPECT_EQ(spc(again)->TableEntry, home[1]);
}

TEST_F(QueueImage, UnderLoadTheTableGoesRoundRobinAndPutReturnsHome) {
  // Room for every message: space is not given back by a get here.
  ASSERT_EQ(rebuild(AQQCTL{1, 512, 0, 100, 2048 + 512 * 400, 1024 + 512 * 8}), 0u);
  aqipThread* x = img();
  AQHMT* t = aqhTable(x);
  const u32 home = t->FreeCount;
  // A continuous put and get load: each message is got before the next
  // put, so the depth is never 0 at a put after the first.
  u32 keep = 0;
  ASSERT_EQ(put(Msg{}, &keep), 0u);  // the queue never empties
  std::vector<u32> entries;
  u32 prev = 0;
  for (u32 n = 0; n < 120; ++n) {
    u32 i = 0;
    ASSERT_EQ(put(Msg{}, &i), 0u);
    entries.push_back(spc(i)->TableEntry);
    if (prev != 0) {
      ASSERT_EQ(remove(prev), 0u);
    }
    prev = i;
  }
  // The first ones came off the stack, then round-robin from past the
  // home range, wrapping at the end of the table.
  for (u32 n = 0; n + 1 < home; ++n) EXPECT_LE(entries[n], t->HomeLast);
  EXPECT_EQ(entries[home - 1], t->HomeLast + 1u);
  EXPECT_EQ(entries[home], t->HomeLast + 2u);
  EXPECT_EQ(t->Overflow, 1u);
  EXPECT_NE(std::find(entries.begin(), entries.end(), 0u), entries.end());
  // An entry handed out again is taken from its message, whose cached
  // bit goes.
  AQHSPC* kept = spc(keep);
  ASSERT_NE(kept->Flags & aqs::Cached, 0u);
  const u16 next = t->Next;
  t->Next = kept->TableEntry;
  u32 thief = 0;
  ASSERT_EQ(put(Msg{}, &thief), 0u);
  EXPECT_EQ(kept->Flags & aqs::Cached, 0u);
  EXPECT_EQ(aqhTableEntry(x->MsgTable, kept->TableEntry)->Owner, thief);
  t->Next = next;
  ASSERT_EQ(remove(thief), 0u);
  // With the queue empty, the next put refills the stack.
  ASSERT_EQ(remove(prev), 0u);
  ASSERT_EQ(remove(keep), 0u);
  u32 i = 0;
  ASSERT_EQ(put(Msg{}, &i), 0u);
  EXPECT_EQ(t->Overflow, 0u);
  EXPECT_EQ(t->FreeCount, home - 1);
  EXPECT_LE(spc(i)->TableEntry, t->HomeLast);
  EXPECT_GE(spc(i)->TableEntry, t->HomeFirst);
}

TEST_F(QueueImage, DetailsThatCannotBeReadAreNotLeftInTheTable) {
  u32 a = 0;
  ASSERT_EQ(put(Msg{}, &a), 0u);
  aqipThread* x = img();
  AQHSPC* s = spc(a);
  const u16 n = s->TableEntry;
  s->Flags &= ~aqs::Cached;  // as if another message had taken its entry
  AQHMTE* m = nullptr;
  // Its record gone from the file.
  ASSERT_EQ(truncate(path(0).c_str(), 2048), 0);
  EXPECT_EQ(aqhLoadMsgDetails(x, s, &m, nullptr), lrcE_OBJECT_DAMAGED);
  EXPECT_EQ(m, nullptr);
  EXPECT_EQ(s->Flags & aqs::Cached, 0u);
  EXPECT_EQ(aqhTableEntry(x->MsgTable, s->TableEntry)->Owner, 0u);
  EXPECT_EQ(aqhTableEntry(x->MsgTable, n)->Owner, a);  // the old entry is left alone
  // The search stops with the read's code: the hash matches, the details
  // are needed.
  xcsRC rc = 0;
  EXPECT_EQ(search(Descriptor().id(vkmd::MsgId, 0), 0, aqmo::MsgId, nullptr, &rc), 0u);
  EXPECT_EQ(rc, lrcE_OBJECT_DAMAGED);
  // A space entry that is no head: damage, with a record.
  AQHSPC* tail = spc(a + 1);
  EXPECT_EQ(aqhLoadMsgDetails(x, tail, &m, nullptr), xecSTOP_ALL);
  EXPECT_EQ(records(fn04::aqhLoadMsgDetails, 0), 1);
}

// ---------------------------------------------------------------------------
// The search.
// ---------------------------------------------------------------------------

TEST_F(QueueImage, ASearchTakesTheHighestPriorityFirstAndTheOldestWithinIt) {
  std::vector<u32> nine, zero;
  for (u32 n = 0; n < 6; ++n) {
    Msg m;
    m.Priority = n % 2 == 0 ? 9 : 0;
    u32 i = 0;
    ASSERT_EQ(put(m, &i), 0u);
    (n % 2 == 0 ? nine : zero).push_back(i);
  }
  std::vector<u32> want = nine;
  want.insert(want.end(), zero.begin(), zero.end());
  EXPECT_EQ(drain(), want);
  xcsRC rc = 0;
  EXPECT_EQ(search(Descriptor(), 0, 0, nullptr, &rc), 0u);
  EXPECT_EQ(rc, lrcE_NO_MSG_AVAILABLE);
}

TEST_F(QueueImage, BrowseNextGoesOnFromTheCursorAlsoAfterItsMessageLeft) {
  // Priority 5: a (seq 1), b (2), c (3); priority 0: z (seq 0, the first put).
  u32 z = 0, a = 0, b = 0, c = 0;
  Msg low;
  ASSERT_EQ(put(low, &z), 0u);
  Msg m;
  m.Priority = 5;
  for (u32* i : {&a, &b, &c}) ASSERT_EQ(put(m, i), 0u);
  AQHB cursor{};
  cursor.State = aqcur::Positioned | aqcur::Started;
  cursor.Index = a;
  cursor.Priority = 5;
  cursor.PutSeq[1] = 1;
  EXPECT_EQ(search(Descriptor(), aqgo::BrowseNext, 0, &cursor), b);
  // b leaves while the cursor is on it: the cursor keeps its sequence
  // number and the browse goes on after it.
  cursor.Index = b;
  cursor.PutSeq[1] = 2;
  ASSERT_EQ(remove(b), 0u);
  cursor.State &= ~aqcur::Positioned;
  EXPECT_EQ(search(Descriptor(), aqgo::BrowseNext, 0, &cursor), c);
  // Past c the lower chain is searched from its oldest message, but the
  // filter is still on: z, numbered 0 like the null number, is skipped.
  cursor.PutSeq[1] = 3;
  xcsRC rc = 0;
  EXPECT_EQ(search(Descriptor(), aqgo::BrowseNext, 0, &cursor, &rc), 0u);
  EXPECT_EQ(rc, lrcE_NO_MSG_AVAILABLE);
  // A message numbered above it in the lower chain is found.
  u32 y = 0;
  ASSERT_EQ(put(low, &y), 0u);
  EXPECT_EQ(search(Descriptor(), aqgo::BrowseNext, 0, &cursor), y);
}

TEST_F(QueueImage, EachMatchOptionComparesTheDetailsAfterTheHash) {
  struct Case {
    const char* name;
    u32 match;
    std::function<void(Msg&, u32)> set;  // the field of message n
    std::function<void(AQHSPC*)> forge;  // gives the decoy the wanted hash
    Descriptor want;
  };
  u8 wanted[24];
  imgtest::setId(wanted, 2);
  const Case cases[] = {
      {"MsgId", aqmo::MsgId, [](Msg& m, u32 n) { imgtest::setId(m.MsgId, n); },
       [&](AQHSPC* s) { s->MsgIdHash = aqhIdHash(wanted); }, Descriptor().id(vkmd::MsgId, 2)},
      {"CorrelId", aqmo::CorrelId, [](Msg& m, u32 n) { imgtest::setId(m.CorrelId, n); },
       [&](AQHSPC* s) { s->CorrelIdHash = aqhCorrelHash(wanted); },
       Descriptor().id(vkmd::CorrelId, 2)},
      {"GroupId", aqmo::GroupId, [](Msg& m, u32 n) { imgtest::setId(m.GroupId, n); },
       [&](AQHSPC* s) { s->GroupIdHash = aqhIdHash(wanted); },
       Descriptor().id(vkmd::GroupId, 2)},
      {"Offset", aqmo::Offset, [](Msg& m, u32 n) { m.Offset = n; }, [](AQHSPC*) {},
       Descriptor().word(vkmd::Offset, 2)},
      {"MsgSeqNumber", aqmo::MsgSeqNumber, [](Msg& m, u32 n) { m.SeqNumber = n; },
       [](AQHSPC*) {}, Descriptor().word(vkmd::MsgSeqNumber, 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rebuild(kSmall), 0u);
    u32 decoy = 0, real = 0;
    Msg m;
    c.set(m, 1);
    ASSERT_EQ(put(m, &decoy), 0u);
    c.forge(spc(decoy));
    c.set(m, 2);
    ASSERT_EQ(put(m, &real), 0u);
    EXPECT_EQ(search(c.want, 0, c.match), real);
    // Without the option both match, and the oldest comes first.
    EXPECT_EQ(search(c.want, 0, 0), decoy);
  }
  // GroupId matching also compares the report class unless any is asked.
  ASSERT_EQ(rebuild(kSmall), 0u);
  Msg r;
  imgtest::setId(r.GroupId, 2);
  r.ReportClass = 3;
  u32 report = 0;
  ASSERT_EQ(put(r, &report), 0u);
  const Descriptor d = Descriptor().id(vkmd::GroupId, 2);
  xcsRC rc = 0;
  EXPECT_EQ(search(d, 0, aqmo::GroupId, nullptr, &rc, 1), 0u);
  EXPECT_EQ(rc, lrcE_NO_MSG_AVAILABLE);
  EXPECT_EQ(search(d, 0, aqmo::GroupId, nullptr, nullptr, 3), report);
  EXPECT_EQ(search(d, 0, aqmo::GroupId, nullptr, nullptr, aqhREPORT_ANY), report);
}

TEST_F(QueueImage, ExpiredMessagesAreHandedToTheGetUnlessAUnitOfWorkHoldsThem) {
  Msg m;
  imgtest::setId(m.MsgId, 1);
  m.Expiry = 1;  // long past
  u32 old = 0, held = 0, live = 0;
  ASSERT_EQ(put(m, &old), 0u);
  m.Action = aqhact::PutInUow;
  m.Transaction = tran(1);
  ASSERT_EQ(put(m, &held), 0u);
  Msg fresh;
  imgtest::setId(fresh.MsgId, 2);
  fresh.Expiry = 0xFFFFFF;  // far ahead
  ASSERT_EQ(put(fresh, &live), 0u);
  const Descriptor want = Descriptor().id(vkmd::MsgId, 2);
  // Without the total length the expiry is not looked at.
  EXPECT_EQ(search(want, 0, aqmo::MsgId), live);
  EXPECT_EQ(spc(old)->Flags & aqs::Expired, 0u);
  // Locating a first segment: the expired message is found whatever the
  // match, and marked.
  EXPECT_EQ(search(want, 0, aqmo::MsgId, nullptr, nullptr, aqhREPORT_ANY, true), old);
  EXPECT_NE(spc(old)->Flags & aqs::Expired, 0u);
  ASSERT_EQ(remove(old), 0u);
  // The one a unit of work put is skipped, though marked.
  EXPECT_EQ(search(want, 0, aqmo::MsgId, nullptr, nullptr, aqhREPORT_ANY, true), live);
  EXPECT_NE(spc(held)->Flags & aqs::Expired, 0u);
  EXPECT_EQ(spc(live)->Flags & aqs::Expired, 0u);
}

TEST_F(QueueImage, GotUncommittedMessagesAreSkippedAndThePlainSearchRemembersWhere) {
  u32 a = 0, b = 0, c = 0;
  for (u32* i : {&a, &b, &c}) ASSERT_EQ(put(Msg{}, i), 0u);
  ASSERT_EQ(remove(a, aqhact::GetInUow), 0u);
  spc(a)->Flags |= aqs::GotUncommitted;
  EXPECT_EQ(search(Descriptor(), 0, 0), b);
  EXPECT_EQ(chainRec(0).Hint, b);
  // A search with MsgId matching is not plain: the hint stays.
  chainRec(0).Hint = c;
  EXPECT_EQ(search(Descriptor().id(vkmd::MsgId, 0), 0, aqmo::MsgId), c);
  // With VKGETPERF every chain is searched from its oldest message.
  aqipGData->GetPerf = 1;
  chainRec(0).Hint = c;
  EXPECT_EQ(search(Descriptor(), 0, 0), b);
  aqipGData->GetPerf = 0;
  chainRec(0).Hint = c;
  EXPECT_EQ(search(Descriptor(), 0, 0), c);
}

TEST_F(QueueImage, UnderCursorOptionsNeedAPositionedCursorOnAnAvailableMessage) {
  u32 a = 0, seg = 0;
  ASSERT_EQ(put(Msg{}, &a), 0u);
  ASSERT_EQ(put(segment(7, 1, 100, 10, false), &seg), 0u);
  struct Case {
    const char* name;
    u32 options;
    u8 state;
    u32 index;
    bool lockedByOther;
    xcsRC want;
  } cases[] = {
      {"not positioned", aqgo::MsgUnderCursor, 0, a, false, lrcE_NO_MSG_UNDER_CURSOR},
      {"locked by another", aqgo::BrowseUnderCursor, aqcur::Positioned, a, true,
       lrcE_NO_MSG_UNDER_CURSOR},
      {"available", aqgo::MsgUnderCursor, aqcur::Positioned, a, false, 0},
      {"own lock", aqgo::MsgUnderCursor, aqcur::Positioned | aqcur::BrowseLock, a, true, 0},
      {"complete, Offset not 0", aqgo::MsgUnderCursor | aqgo::CompleteMsg, aqcur::Positioned,
       seg, false, lrcE_INVALID_MSG_UNDER_CURSOR},
      {"segments missing", aqgo::BrowseUnderCursor | aqgo::AllSegmentsAvailable,
       aqcur::Positioned, seg, false, lrcE_NO_MSG_AVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lockedByOther) spc(c.index)->Flags |= aqs::BrowseLocked;
    else spc(c.index)->Flags &= ~aqs::BrowseLocked;
    AQHB cursor{};
    cursor.State = c.state;
    cursor.Index = c.index;
    Request r{Descriptor()};
    AQHMTE* found = nullptr;
    const xcsRC rc = op([&](aqipThread* x) {
      return aqhLocateMessage(x, entry(0), &cursor, &r.Req, c.options, 0, aqhREPORT_ANY, &found,
                              nullptr);
    });
    EXPECT_EQ(rc, c.want);
    if (c.want == 0) {
      EXPECT_EQ(found->Owner, c.index);
    }
  }
}

TEST_F(QueueImage, LogicalOrderMatchesThatCannotHoldAreRefused) {
  // Group 4: messages 1 and 2 (persistent), the second last.
  u32 one = 0, two = 0;
  Msg m1 = group(4, 1, aqhMF_IN_GROUP);
  imgtest::setId(m1.MsgId, 11);
  ASSERT_EQ(put(m1, &one), 0u);
  Msg m2 = group(4, 2, aqhMF_IN_GROUP | aqhMF_LAST_IN_GROUP);
  imgtest::setId(m2.MsgId, 12);
  ASSERT_EQ(put(m2, &two), 0u);
  AQHB inGroup{};
  inGroup.State = aqcur::Started | aqcur::GroupStateValid;
  inGroup.Mode = aqcur::LogicalMode;
  imgtest::setId(inGroup.GroupState.GroupId, 4);
  inGroup.GroupState.GroupIdHash = aqhIdHash(inGroup.GroupState.GroupId);
  inGroup.GroupState.NextSeqNumber = 2;
  inGroup.GroupState.Flags = aqhMF_IN_GROUP;
  inGroup.GroupState.ReportClass = aqhREPORT_ANY;
  const u32 browseLogical = aqgo::BrowseNext | aqgo::LogicalOrder;
  const u32 getLogical = aqgo::LogicalOrder;
  struct Case {
    const char* name;
    u32 options, match;
    Descriptor md;
    AQHB* cursor;
    xcsRC want;
    u32 found;
  } cases[] = {
      {"browse from the start, MsgSeqNumber 2", aqgo::BrowseFirst | aqgo::LogicalOrder,
       aqmo::MsgSeqNumber, Descriptor().word(vkmd::MsgSeqNumber, 2), nullptr,
       lrcE_MATCH_OPTIONS_ERROR, 0},
      {"browse from the start, Offset 5", aqgo::BrowseFirst | aqgo::LogicalOrder, aqmo::Offset,
       Descriptor().word(vkmd::Offset, 5), nullptr, lrcE_MATCH_OPTIONS_ERROR, 0},
      {"browse from the start", aqgo::BrowseFirst | aqgo::LogicalOrder, 0, Descriptor(), nullptr,
       0, 0},
      {"browse in the group, other MsgSeqNumber", browseLogical, aqmo::MsgSeqNumber,
       Descriptor().word(vkmd::MsgSeqNumber, 3), &inGroup, lrcE_MATCH_OPTIONS_ERROR, 0},
      {"browse in the group, other MsgId", browseLogical, aqmo::MsgId,
       Descriptor().id(vkmd::MsgId, 99), &inGroup, lrcE_MATCH_OPTIONS_ERROR, 0},
      {"browse in the group", browseLogical, aqmo::MsgId, Descriptor().id(vkmd::MsgId, 12),
       &inGroup, 0, 2},
      {"get message 2, other MsgId", getLogical, aqmo::GroupId | aqmo::MsgId,
       Descriptor().id(vkmd::GroupId, 4).word(vkmd::MsgSeqNumber, 2).id(vkmd::MsgId, 99),
       nullptr, lrcE_MATCH_OPTIONS_ERROR, 0},
      {"get message 1, other MsgId", getLogical, aqmo::GroupId | aqmo::MsgId,
       Descriptor().id(vkmd::GroupId, 4).id(vkmd::MsgId, 99), nullptr, lrcE_NO_MSG_AVAILABLE,
       0},
      {"get message 3", getLogical, aqmo::GroupId,
       Descriptor().id(vkmd::GroupId, 4).word(vkmd::MsgSeqNumber, 3), nullptr,
       lrcE_NO_MSG_AVAILABLE, 0},
      {"get message 2, persistence differs", getLogical | aqgo::SyncpointIfPersistent,
       aqmo::GroupId, Descriptor().id(vkmd::GroupId, 4).word(vkmd::MsgSeqNumber, 2), nullptr,
       lrcE_INCONSISTENT_UOW, 0},
      {"get message 2", getLogical | aqgo::SyncpointIfPersistent, aqmo::GroupId,
       Descriptor().id(vkmd::GroupId, 4).word(vkmd::MsgSeqNumber, 2).word(vkmd::Persistence, 1),
       nullptr, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r{c.md};
    AQHMTE* found = nullptr;
    const xcsRC rc = op([&](aqipThread* x) {
      return aqhLocateMessage(x, entry(0), c.cursor, &r.Req, c.options, c.match, aqhREPORT_ANY,
                              &found, nullptr);
    });
    EXPECT_EQ(rc, c.want);
    if (c.want == 0) {
      EXPECT_EQ(found->Owner, c.found == 2 ? two : one);
    }
  }
}

// ---------------------------------------------------------------------------
// Groups and segments.
// ---------------------------------------------------------------------------

// A unit of work's record and soft log as the transaction manager lays
// them out: a header of two entries and an extent of four more.
class UnitOfWork : public QueueImage {
 protected:
  void SetUp() override {
    QueueImage::SetUp();
    if (HasFatalFailure()) return;
    ATXN* r = block<ATXN>(&record_, sizeof(ATXN));
    ATXP* p = block<ATXP>(&header_, sizeof(ATXP) + 2 * sizeof(SoftLogEntry));
    ATXS* x = block<ATXS>(&extent_, sizeof(ATXS) + 4 * sizeof(SoftLogEntry));
    ASSERT_TRUE(r != nullptr && p != nullptr && x != nullptr);
    memcpy(r->EyeCatcher, "ATXN", 4);
    r->Self = record_;
    r->SoftLog[0] = header_;
    memcpy(p->EyeCatcher, "ATXP", 4);
    p->EntriesOffset = sizeof(ATXP);
    p->Capacity = p->Boundary = 2;
    p->PerExtent = 4;
    p->FirstExtent = extent_;
    memcpy(x->EyeCatcher, "ATXS", 4);
    x->EntriesOffset = sizeof(ATXS);
    x->PerExtent = 4;
    x->Next = NULL_HSHMEMB;
  }
  template <class T>
  T* block(HSHMEMB* h, u32 size) {
    if (xcsAllocateMemBlock(queueSet(), size, xcsSHM_CLEAR, h, nullptr) != 0) return nullptr;
    return static_cast<T*>(ptr(*h));
  }
  // The next soft-log entry: the queue's handle, the head index, the state.
  void record(HSHMEMB queue, u32 index, u32 state) {
    ATXN* r = static_cast<ATXN*>(ptr(record_));
    SoftLogEntry* e = atmSoftLogEntry(static_cast<ATXP*>(ptr(header_)), r->EntriesUsed++);
    ASSERT_NE(e, nullptr);
    e->Entry = queue;
    aqSetWord(reinterpret_cast<u8*>(e), 36, index);
    e->Flags = state;
  }
  u32 inTrans(u32 index) { return aqhInTrans(record_, entry(0)->OwnHandle, index); }
  // Whether a caller in the given unit-of-work state and transaction may
  // have the message.
  u32 mayHave(u32 index, u32 uowState, HSHMEMB transaction) {
    u32 free = 9;
    EXPECT_EQ(op([&](aqipThread* x) {
                x->Conn->UowState = uowState;
                x->Conn->Transaction = transaction;
                xcsRC code = 0;
                free = aqhCheckMsgUnencumbered(x, index, nullptr, &code, nullptr);
                x->Conn->UowState = 0;
                x->Conn->Transaction = NULL_HSHMEMB;
                return code;
              }),
              0u);
    return free;
  }
  HSHMEMB record_{}, header_{}, extent_{};
};

TEST_F(UnitOfWork, AMessagePutInAUnitOfWorkIsForItsOwnGetsOnly) {
  Msg m;
  m.Action = aqhact::PutInUow;
  m.Transaction = record_;
  u32 mine = 0, np = 0;
  ASSERT_EQ(put(m, &mine), 0u);
  m.Persistent = false;
  ASSERT_EQ(put(m, &np), 0u);
  EXPECT_EQ(inTrans(mine), 0u);
  // Entries that do not count: not completed, another message, another
  // queue.
  record(entry(0)->OwnHandle, mine, 0x03);
  record(entry(0)->OwnHandle, mine + 7, 0x07);
  record(entry(1)->OwnHandle, mine, 0x07);
  EXPECT_EQ(inTrans(mine), 0u);
  // A completed entry, in the soft log's extent.
  record(entry(0)->OwnHandle, mine, 0x07);
  record(entry(0)->OwnHandle, np, 0x07);
  EXPECT_EQ(inTrans(mine), 1u);
  EXPECT_EQ(inTrans(np), 1u);
  HSHMEMB other{};
  EXPECT_EQ(aqhInTrans(other, entry(0)->OwnHandle, mine), 0u);
  struct Case {
    const char* name;
    u32 index, uowState;
    bool own;
    u32 want;
  } cases[] = {
      {"its own unit of work", mine, 1, true, 1},
      {"outside a unit of work", mine, 0, true, 0},
      {"another unit of work", mine, 1, false, 0},
      {"syncpoint if persistent, persistent", mine, 2, true, 1},
      {"syncpoint if persistent, not persistent", np, 2, true, 0},
      {"not persistent, its own unit of work", np, 1, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mayHave(c.index, c.uowState, c.own ? record_ : tran(9)), c.want);
  }
  // A search by another caller passes it over.
  xcsRC rc = 0;
  EXPECT_EQ(search(Descriptor(), 0, 0, nullptr, &rc), 0u);
  EXPECT_EQ(rc, lrcE_NO_MSG_AVAILABLE);
}

TEST_F(UnitOfWork, AGroupWhoseLastMemberIsUncommittedIsCompleteOnlyForItsUnitOfWork) {
  ASSERT_EQ(put(group(5, 1, aqhMF_IN_GROUP)), 0u);
  Msg last = group(5, 2, aqhMF_IN_GROUP | aqhMF_LAST_IN_GROUP);
  last.Action = aqhact::PutInUow;
  last.Transaction = record_;
  u32 two = 0;
  ASSERT_EQ(put(last, &two), 0u);
  record(entry(0)->OwnHandle, two, 0x07);
  const auto complete = [&](u32 uowState, HSHMEMB t) {
    u32 all = 9;
    EXPECT_EQ(op([&](aqipThread* x) {
                x->Conn->UowState = uowState;
                x->Conn->Transaction = t;
                const xcsRC rc = aqhChkAllMsgsAvailable(x, &all, gid(5), nullptr, uowState != 0, t);
                x->Conn->UowState = 0;
                x->Conn->Transaction = NULL_HSHMEMB;
                return rc;
              }),
              0u);
    return all;
  };
  EXPECT_EQ(complete(1, record_), 1u);
  EXPECT_EQ(complete(0, NULL_HSHMEMB), 0u);
  EXPECT_EQ(complete(1, tran(9)), 0u);
}

TEST_F(QueueImage, AGroupIsCompleteWhenEveryMemberUpToTheLastIsThere) {
  const u32 g = aqhMF_IN_GROUP, last = aqhMF_IN_GROUP | aqhMF_LAST_IN_GROUP;
  struct Case {
    const char* name;
    std::vector<std::pair<u32, u32>> members;  // (MsgSeqNumber, MsgFlags)
    u32 want;
  } cases[] = {
      {"1 2 3, none last", {{1, g}, {2, g}, {3, g}}, 0},
      {"1 and 3 last", {{1, g}, {3, last}}, 0},
      {"3 last, then 1 and 2", {{3, last}, {1, g}, {2, g}}, 1},
      {"2 1", {{2, last}, {1, g}}, 1},
      {"only the last", {{2, last}}, 0},
  };
  u32 gid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++gid;
    for (auto [seq, flags] : c.members) ASSERT_EQ(put(group(gid, seq, flags)), 0u);
    EXPECT_EQ(allMsgs(gid), c.want);
  }
  // A member got by a unit of work makes the group incomplete for everyone.
  ASSERT_EQ(put(group(200, 1, g)), 0u);
  u32 two = 0;
  ASSERT_EQ(put(group(200, 2, last), &two), 0u);
  EXPECT_EQ(allMsgs(200), 1u);
  ASSERT_EQ(remove(two, aqhact::GetInUow), 0u);
  spc(two)->Flags |= aqs::GotUncommitted;
  EXPECT_EQ(allMsgs(200), 0u);
}

TEST_F(QueueImage, AnUncommittedLastMemberCountsOnlyForItsOwnUnitOfWork) {
  ASSERT_EQ(put(group(5, 1, aqhMF_IN_GROUP)), 0u);
  Msg last = group(5, 2, aqhMF_IN_GROUP | aqhMF_LAST_IN_GROUP);
  last.Action = aqhact::PutInUow;
  last.Transaction = tran(1);
  u32 two = 0;
  ASSERT_EQ(put(last, &two), 0u);
  AVGC* cell = groupCell(5);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ(cell->Flags & (aqhGC_LAST_PRESENT | aqhGC_UNCOMMITTED),
            aqhGC_LAST_PRESENT | aqhGC_UNCOMMITTED);
  // Whether the member itself may be had is the soft log's to say; here
  // only the group cell's holder is asked.
  spc(two)->Flags &= ~aqs::PutUncommitted;
  EXPECT_EQ(allMsgs(5, 1, tran(1)), 1u);
  EXPECT_EQ(allMsgs(5, 0), 0u);
  EXPECT_EQ(allMsgs(5, 1, tran(2)), 0u);
  // After the commit every caller sees the group complete.
  ASSERT_EQ(op([&](aqipThread* x) {
              AQHSPC* h = imgtest::spaceOf(x, two);
              xcsRC rc = aqhCommitGroupCell(x, h);
              return rc != 0 ? rc : aqhAddMsg(x, entry(0), h, aqhact::CommitPut);
            }),
            0u);
  EXPECT_EQ(cell->Flags & aqhGC_UNCOMMITTED, 0u);
  EXPECT_EQ(allMsgs(5), 1u);
  EXPECT_EQ(allMsgs(5, 1, tran(2)), 1u);
  // Segments: a last segment put by a unit of work.
  ASSERT_EQ(put(segment(6, 1, 0, 100, false)), 0u);
  Msg seg = segment(6, 1, 100, 50, true);
  seg.Action = aqhact::PutInUow;
  seg.Transaction = tran(3);
  u32 lastSeg = 0;
  ASSERT_EQ(put(seg, &lastSeg), 0u);
  spc(lastSeg)->Flags &= ~aqs::PutUncommitted;  // the soft log is not asked here
  EXPECT_EQ(allSegments(6, 1), 0u);
  EXPECT_EQ(allSegments(6, 1, nullptr, aqhREPORT_ANY, 1, tran(4)), 0u);
  u32 length = 0;
  EXPECT_EQ(allSegments(6, 1, &length, aqhREPORT_ANY, 1, tran(3)), 1u);
  EXPECT_EQ(length, 150u);
  // A segmented message in no group forms its own group; its commit also
  // clears that group's mark.
  EXPECT_EQ(allMsgs(6, 1, tran(3)), 1u);
  EXPECT_EQ(allMsgs(6, 0), 0u);
  ASSERT_EQ(op([&](aqipThread* x) { return aqhCommitGroupCell(x, imgtest::spaceOf(x, lastSeg)); }), 0u);
  EXPECT_EQ(allSegments(6, 1), 1u);
  EXPECT_EQ(allMsgs(6), 1u);
}

TEST_F(QueueImage, ALogicalMessageIsCompleteWithoutGapsUpToItsLastSegment) {
  ASSERT_EQ(put(segment(8, 1, 0, 100, false)), 0u);
  ASSERT_EQ(put(segment(8, 1, 200, 30, true)), 0u);
  u32 length = 0;
  EXPECT_EQ(allSegments(8, 1, &length), 0u);  // the segment at 100 is missing
  u32 middle = 0;
  ASSERT_EQ(put(segment(8, 1, 100, 100, false), &middle), 0u);
  EXPECT_EQ(allSegments(8, 1, &length), 1u);
  EXPECT_EQ(length, 230u);
  // A segment got by a unit of work leaves a gap.
  ASSERT_EQ(remove(middle, aqhact::GetInUow), 0u);
  spc(middle)->Flags |= aqs::GotUncommitted;
  EXPECT_EQ(allSegments(8, 1), 0u);
  spc(middle)->Flags &= ~aqs::GotUncommitted;
  // Report segments: the segment length of a report is its OriginalLength,
  // and segments of another class are passed over.
  Msg r0 = segment(9, 1, 0, 4, false);
  r0.ReportClass = 2;
  r0.OriginalLength = 100;
  Msg other = segment(9, 1, 0, 4, false);
  other.ReportClass = 1;
  Msg r1 = segment(9, 1, 100, 4, true);
  r1.ReportClass = 2;
  r1.OriginalLength = 50;
  for (const Msg& m : {r0, other, r1}) ASSERT_EQ(put(m), 0u);
  EXPECT_EQ(allSegments(9, 1, &length, 2), 1u);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(allSegments(9, 1, nullptr, 1), 0u);
  // A message that is not segmented answers for itself.
  ASSERT_EQ(put(group(10, 1, aqhMF_IN_GROUP | aqhMF_LAST_IN_GROUP)), 0u);
  EXPECT_EQ(allSegments(10, 1), 1u);
  EXPECT_EQ(allSegments(10, 2), 0u);
}

TEST_F(QueueImage, CellsStandInOrderAndGoWithTheirLastMessage) {
  // Two reports with one MsgSeqNumber, classes 3 then 1: ordered 1, 3.
  Msg a = group(11, 1, aqhMF_IN_GROUP);
  a.ReportClass = 3;
  Msg b = group(11, 1, aqhMF_IN_GROUP);
  b.ReportClass = 1;
  u32 ia = 0, ib = 0, is = 0;
  ASSERT_EQ(put(a, &ia), 0u);
  ASSERT_EQ(put(b, &ib), 0u);
  ASSERT_EQ(put(segment(11, 2, 0, 10, true, aqhMF_IN_GROUP | aqhMF_LAST_IN_GROUP), &is), 0u);
  AVGC* g = groupCell(11);
  ASSERT_NE(g, nullptr);
  std::vector<std::pair<i32, u32>> order;
  for (AVMC* m = cell<AVMC>(g->Messages); m != nullptr; m = cell<AVMC>(m->Next))
    order.emplace_back(m->MsgSeqNumber, m->ReportClass);
  EXPECT_EQ(order, (std::vector<std::pair<i32, u32>>{{1, 1}, {1, 3}, {2, 0}}));
  EXPECT_EQ(std::string(g->EyeCatcher, 4), "AVGC");
  // Each message's removal deletes its cells; the last takes the group.
  for (u32 i : {ib, is, ia}) {
    SCOPED_TRACE(i);
    ASSERT_EQ(op([&](aqipThread* x) {
                return aqhDeleteGroupCell(x, aqhTableEntry(x->MsgTable, imgtest::spaceOf(x, i)->TableEntry));
              }),
              0u);
  }
  EXPECT_TRUE(xcsIsNullHQC(block(0)->GroupCellList));
  // A missing cell is damage with a record.
  EXPECT_EQ(op([&](aqipThread* x) {
              return aqhDeleteGroupCell(x, aqhTableEntry(x->MsgTable, imgtest::spaceOf(x, ia)->TableEntry));
            }),
            lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(records(fn04::aqhDeleteGroupCell, 1), 1);
  // Cells of many groups, all freed with the heap; the block's cells are
  // reused by the next heap.
  for (u32 n = 0; n < 20; ++n) ASSERT_EQ(put(segment(300 + n, 1, 0, 10, true)), 0u);
  ASSERT_EQ(op([&](aqipThread* x) { return aqhFreeAllGroupCells(x); }), 0u);
  EXPECT_TRUE(xcsIsNullHQC(block(0)->GroupCellList));
}

TEST_F(QueueImage, TheNextMessageInLogicalOrderIsFoundByTheCells) {
  ASSERT_EQ(put(group(12, 1, aqhMF_IN_GROUP)), 0u);
  u32 two = 0, s0 = 0, s1 = 0, r = 0;
  ASSERT_EQ(put(group(12, 2, aqhMF_IN_GROUP), &two), 0u);
  ASSERT_EQ(put(segment(12, 3, 0, 10, false, aqhMF_IN_GROUP), &s0), 0u);
  Msg rep = segment(12, 3, 10, 10, false, aqhMF_IN_GROUP);
  rep.ReportClass = 4;
  ASSERT_EQ(put(rep, &r), 0u);
  ASSERT_EQ(put(segment(12, 3, 10, 10, true, aqhMF_IN_GROUP | aqhMF_LAST_IN_GROUP), &s1), 0u);
  struct Case {
    const char* name;
    u32 seq, offset, flags, reportClass;
    u32 want;
  } cases[] = {
      {"message 2 of the group", 2, 0, aqhMF_IN_GROUP, aqhREPORT_ANY, two},
      {"message 4: none", 4, 0, aqhMF_IN_GROUP, aqhREPORT_ANY, 0},
      {"segment at 0", 3, 0, aqhMF_IN_GROUP | aqhMF_SEGMENT, aqhREPORT_ANY, s0},
      {"segment at 10, class 0", 3, 10, aqhMF_IN_GROUP | aqhMF_SEGMENT, 0, s1},
      {"segment at 10, class 4", 3, 10, aqhMF_IN_GROUP | aqhMF_SEGMENT, 4, r},
      {"segment at 10, class 2: any class", 3, 10, aqhMF_IN_GROUP | aqhMF_SEGMENT, 2, s1},
      {"segment at 20: none", 3, 20, aqhMF_IN_GROUP | aqhMF_SEGMENT, aqhREPORT_ANY, 0},
      {"message 2 wanted as a segment: none", 2, 0, aqhMF_SEGMENT, aqhREPORT_ANY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    aqtGRPSEGSTATE st{};
    memcpy(st.GroupId, gid(12), 24);
    st.GroupIdHash = aqhIdHash(st.GroupId);
    st.NextSeqNumber = c.seq;
    st.NextOffset = c.offset;
    st.Flags = c.flags;
    st.ReportClass = c.reportClass;
    u32 index = 0, found = 9;
    ASSERT_EQ(op([&](aqipThread* x) { return aqhFindNextLogical(x, &st, nullptr, &index, &found); }), 0u);
    EXPECT_EQ(found, c.want != 0 ? 1u : 0u);
    if (c.want != 0) {
      EXPECT_EQ(index, c.want);
    }
  }
  // A message under another cursor's browse lock is passed over.
  spc(two)->Flags |= aqs::BrowseLocked;
  AQHB mine{};
  aqtGRPSEGSTATE st{};
  memcpy(st.GroupId, gid(12), 24);
  st.GroupIdHash = aqhIdHash(st.GroupId);
  st.NextSeqNumber = 2;
  st.Flags = aqhMF_IN_GROUP;
  st.ReportClass = aqhREPORT_ANY;
  u32 index = 0, found = 9;
  ASSERT_EQ(op([&](aqipThread* x) { return aqhFindNextLogical(x, &st, &mine, &index, &found); }), 0u);
  EXPECT_EQ(found, 0u);
  mine.State = aqcur::BrowseLock | aqcur::Positioned;
  mine.Index = two;
  ASSERT_EQ(op([&](aqipThread* x) { return aqhFindNextLogical(x, &st, &mine, &index, &found); }), 0u);
  EXPECT_EQ(found, 1u);
}

TEST_F(QueueImage, TheLogicalLockIsHeldByOneGetterAtATime) {
  u32 s0 = 0;
  ASSERT_EQ(put(segment(13, 1, 0, 10, false), &s0), 0u);
  ASSERT_EQ(put(segment(13, 1, 10, 10, true)), 0u);
  const auto lock = [&](u32 action, u32* locked, u32* owner, u32 group = 13, u32 seq = 1) {
    return op([&](aqipThread* x) {
      return aqhLogicalMsgLock(x, gid(group), seq, 0, 42, action, locked, owner);
    });
  };
  u32 locked = 9, owner[2] = {9, 9};
  ASSERT_EQ(lock(aqhQUERY, &locked, owner), 0u);
  EXPECT_EQ(locked, 0u);
  ASSERT_EQ(lock(aqhLOCK, nullptr, owner), 0u);
  EXPECT_EQ(owner[1], 42u);
  ASSERT_EQ(lock(aqhQUERY, &locked, nullptr), 0u);
  EXPECT_EQ(locked, 1u);
  // A locked segment is had only through the cursor that holds the lock.
  AQHB holder{}, other{};
  holder.Mode = aqcur::LogicalLock;
  holder.PutSeq[1] = 42;
  other.Mode = aqcur::LogicalLock;
  other.PutSeq[1] = 43;
  for (auto [c, want] : {std::pair<AQHB*, u32>{&holder, 1}, {&other, 0}, {nullptr, 0}}) {
    xcsRC code = 0;
    EXPECT_EQ(aqhCheckMsgUnencumbered(img(), s0, c, &code, nullptr), want);
    EXPECT_EQ(code, 0u);
  }
  struct Case {
    const char* name;
    u32 action;
    bool place;
    u32 group, probe;
  } errors[] = {
      {"lock twice", aqhLOCK, true, 13, 3},
      {"query without a place", aqhQUERY, false, 13, 5},
      {"unknown action", 7, true, 13, 9},
      {"no such group", aqhQUERY, true, 99, 1},
  };
  for (const Case& e : errors) {
    SCOPED_TRACE(e.name);
    u32 l = 0;
    EXPECT_EQ(lock(e.action, e.place ? &l : nullptr, nullptr, e.group), lrcE_UNEXPECTED_ERROR);
    EXPECT_EQ(records(fn04::aqhLogicalMsgLock, e.probe), 1);
  }
  ASSERT_EQ(lock(aqhUNLOCK, &locked, owner), 0u);
  EXPECT_EQ(locked, 0u);
  EXPECT_EQ(owner[1], 0u);
  EXPECT_EQ(lock(aqhUNLOCK, nullptr, nullptr), lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(records(fn04::aqhLogicalMsgLock, 4), 1);
  // A message that is not a segment has no lock.
  ASSERT_EQ(put(group(14, 1, aqhMF_IN_GROUP)), 0u);
  EXPECT_EQ(lock(aqhQUERY, &locked, nullptr, 14), lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(records(fn04::aqhLogicalMsgLock, 2), 1);
}

TEST_F(QueueImage, ACompleteMessageSearchGivesTheTotalLength) {
  ASSERT_EQ(put(segment(15, 1, 0, 100, false)), 0u);
  u32 first = chain(0).front();
  Descriptor d = Descriptor().id(vkmd::GroupId, 15);
  xcsRC rc = 0;
  // Not all there: skipped.
  EXPECT_EQ(search(d, aqgo::CompleteMsg, 0, nullptr, &rc), 0u);
  EXPECT_EQ(rc, lrcE_NO_MSG_AVAILABLE);
  ASSERT_EQ(put(segment(15, 1, 100, 60, true)), 0u);
  u32 index = 0, length = 0;
  ASSERT_EQ(op([&](aqipThread* x) {
              return aqhCheckMsgChains(x, d.Bytes, nullptr, aqgo::CompleteMsg, 0, aqhREPORT_ANY,
                                       &index, &length);
            }),
            0u);
  EXPECT_EQ(index, first);
  EXPECT_EQ(length, 160u);
}

// ---------------------------------------------------------------------------
// Two processes on one image.
// ---------------------------------------------------------------------------

class SharedImage : public QueueImage {
 protected:
  int peer(const std::string& op, const std::string& faults = "") {
    std::vector<std::string> env;
    if (!faults.empty()) env.push_back("VKM_FAULTS=" + faults);
    return coretest::runProgram("aqimage_peer", {qm_.dir(), handleText(shared_), op, "0"}, env);
  }
};

TEST_F(SharedImage, AnotherProcessFindsWhatThisOnePut) {
  Msg m;
  m.Priority = 3;
  imgtest::setId(m.MsgId, 0x51);
  m.Length = 1234;
  ASSERT_EQ(put(Msg{}), 0u);
  u32 wanted = 0;
  ASSERT_EQ(put(m, &wanted), 0u);
  // The peer searches for MsgId 0x51 and reports the index and the data
  // length it read from the table through its own mapping.
  const int status = peer("search");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(w_->Result[0], 0u);
  EXPECT_EQ(w_->Result[1], wanted);
  EXPECT_EQ(w_->Result[2], 1234u);
  // The peer puts a group's last message (making the group-cell block);
  // this process sees the cells.
  ASSERT_EQ(put(group(21, 1, aqhMF_IN_GROUP)), 0u);
  const int put = peer("putlast");
  ASSERT_TRUE(WIFEXITED(put) && WEXITSTATUS(put) == 0) << put;
  EXPECT_EQ(w_->Result[0], 0u);
  EXPECT_EQ(allMsgs(21), 1u);
  EXPECT_EQ(counter(aqa::CurrentDepth), 4);
  EXPECT_EQ(chain(0).size(), 3u);
}

TEST_F(SharedImage, AProcessKilledWhileMakingTheCellBlockLeavesItToTheNext) {
  const int status = peer("putlast", "aqhAddGroupCell.blockMutex=kill");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(xcsIsNullHSHMEMB(aqipGData->GroupCells));
  // The dead owner's mutex is taken over (the mutex layer finds the owner
  // gone within its wait slice) and the block made.
  ASSERT_EQ(put(group(21, 1, aqhMF_IN_GROUP)), 0u);
  EXPECT_FALSE(xcsIsNullHSHMEMB(aqipGData->GroupCells));
  ASSERT_NE(groupCell(21), nullptr);
}

}  // namespace
