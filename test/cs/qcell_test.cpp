// Handles, the address cache and quick cells: conversions and their codes,
// the display text, cache placement and refill after an extent's slot is
// dropped, and quick cells to exhaustion, growth and shrinking.
#include <cstring>
#include <functional>
#include <set>

#include "shm_support.h"

namespace {

class Cells : public shmtest::Subpool {
 protected:
  void SetUp() override {
    shmtest::Subpool::SetUp();
    HSHMEMB cb{};
    HMTX cm{};
    ASSERT_EQ(xcsCreateSharedMemSet2(handle_, "CELLS", nullptr, 0, 256 * 1024, 0, xcsSHM_GROWABLE,
                                     &set_, &cb, &cm),
              0u);
  }
  void TearDown() override {
    EXPECT_EQ(xcsDestroySharedMemSet(set_, 0), 0u);
    shmtest::Subpool::TearDown();
  }
  xstQuickCellBlock* header(HQCB b) {
    void* p = nullptr;
    EXPECT_EQ(xcsHSHMEMBtoPTRFn(&b, &p), 0u);
    return static_cast<xstQuickCellBlock*>(p);
  }
  // A block of eight 16-byte cells and the first n cells taken from it.
  HQCB smallBlock(std::vector<HQC>* cells, int n) {
    HQCB b = NULL_HQCB;
    EXPECT_EQ(xcsAllocateQuickCellBlock(set_, 16, 8, &b), 0u);
    cells->resize(static_cast<size_t>(n));
    for (HQC& c : *cells) EXPECT_EQ(xcsAllocateQuickCell(b, &c), 0u);
    return b;
  }
  HSHMEMS set_ = NULL_HSHMEMS;
};

TEST_F(Cells, ZeroSizesAreRefused) {
  HQCB b = NULL_HQCB;
  EXPECT_EQ(xcsAllocateQuickCellBlock(set_, 0, 10, &b), xecS_E_BLOCKSIZEZERO);
  EXPECT_EQ(xcsAllocateQuickCellBlock(set_, 10, 0, &b), xecS_E_INIT_ALLOCATION_ZERO);
  EXPECT_EQ(xcsAllocateQuickCellBlock(set_, 0, 0, &b), xecS_E_INIT_ALLOCATION_ZERO);
  HQC c{};
  EXPECT_EQ(xcsAllocateQuickCell(NULL_HQCB, &c), xecS_E_INVALID_HQCB);
  EXPECT_EQ(xcsFreeQuickCellBlock(set_, NULL_HQCB), xecS_E_INVALID_HQCB);
}

TEST_F(Cells, CellsToExhaustionGrowAndShrinkTheChain) {
  HQCB b = NULL_HQCB;
  ASSERT_EQ(xcsAllocateQuickCellBlock(set_, 10, 1024, &b), 0u);
  xstQuickCellBlock* h = header(b);
  EXPECT_EQ(memcmp(h->EyeCatcher, "XSQB", 4), 0);
  EXPECT_EQ(h->CellSize, 12u);
  const HSHMEMB firstExtent = h->FirstExtent;
  std::vector<HQC> cells(1025);
  for (int i = 0; i < 1024; i++) {
    ASSERT_EQ(xcsAllocateQuickCell(b, &cells[i]), 0u) << i;
    EXPECT_EQ(cells[i].QCNumber, i);
    EXPECT_TRUE(xcsSameHSHMEMB(cells[i].Extent, firstExtent));
    void* p = nullptr;
    ASSERT_EQ(xcsHQCtoPTRFn(&cells[i], &p), 0u);
    memset(p, 0x5A, 12);
  }
  EXPECT_EQ(cells[1].Offset - cells[0].Offset, 48u) << "12-byte cells in 48-byte slots";
  ASSERT_EQ(xcsAllocateQuickCell(b, &cells[1024]), 0u);
  EXPECT_FALSE(xcsSameHSHMEMB(cells[1024].Extent, firstExtent));
  EXPECT_TRUE(xcsSameHSHMEMB(h->FirstExtent, cells[1024].Extent)) << "newest extent first";
  // The first extent of the chain stays even when empty.
  ASSERT_EQ(xcsFreeQuickCell(b, cells[1024]), 0u);
  EXPECT_TRUE(xcsSameHSHMEMB(h->FirstExtent, cells[1024].Extent));
  // The older one goes with its last cell.
  for (int i = 0; i < 1024; i++) ASSERT_EQ(xcsFreeQuickCell(b, cells[i]), 0u) << i;
  void* x = nullptr;
  xcsHSHMEMBtoPTRFn(&h->FirstExtent, &x);
  EXPECT_TRUE(xcsIsNullHSHMEMB(static_cast<xstQuickCellExtent*>(x)->Next));
  EXPECT_EQ(xcsFreeQuickCellBlock(set_, b), 0u);
  EXPECT_EQ(memcmp(h->EyeCatcher, "coal", 4), 0);
  EXPECT_EQ(xcsAllocateQuickCell(b, &cells[0]), xecS_E_INVALID_HQCB);
}

TEST_F(Cells, CountNotAMultipleOf32NeverGivesACellPastTheEnd) {
  HQCB b = NULL_HQCB;
  ASSERT_EQ(xcsAllocateQuickCellBlock(set_, 8, 40, &b), 0u);
  std::set<std::pair<i32, u32>> seen;
  for (int i = 0; i < 100; i++) {
    HQC c{};
    ASSERT_EQ(xcsAllocateQuickCell(b, &c), 0u);
    EXPECT_LT(c.QCNumber, 40);
    EXPECT_TRUE(seen.insert({c.Extent.Shmid, c.Extent.Offset + c.Offset}).second);
  }
  EXPECT_EQ(xcsFreeQuickCellBlock(set_, b), 0u);
}

TEST_F(Cells, ConversionsAndTheirCodes) {
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(xcsHSHMEMBtoPTRFn(&NULL_HSHMEMB, &p), 0u);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(xcsHQCtoPTRFn(&NULL_HQC, &p), xecS_E_INVALID_HSMB);
  EXPECT_EQ(p, nullptr);
  HSHMEMB b{};
  ASSERT_EQ(xcsAllocateMemBlock(set_, 200, 0, &b, nullptr), 0u);
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&b, &p), 0u);
  HSHMEMB back{};
  ASSERT_EQ(xcsPTRtoHSHMEMB(static_cast<char*>(p) + 10, &back), 0u);
  EXPECT_EQ(back.Shmid, b.Shmid);
  EXPECT_EQ(back.Offset, b.Offset + 10);
  EXPECT_EQ(back.Set.Valid, 0u);
  int local = 0;
  EXPECT_EQ(xcsPTRtoHSHMEMB(&local, &back), xecS_E_NOT_CONNECTED);
  EXPECT_STREQ(xllDisplayHSHMEMBasString(&local), "<BadPtr>");
  char want[40];
  snprintf(want, sizeof want, "%d_%u", b.Shmid, b.Offset);
  EXPECT_STREQ(xllDisplayHSHMEMBasString(p), want);
  HQC q = NULL_HQC;
  q.Offset = 136;
  q.Extent.Shmid = 5;
  q.Extent.Offset = 1000;
  EXPECT_STREQ(xllDisplayHQCasString(q), "5_1136");
  // A block of a set this process is not connected to.
  HSHMEMB stray = b;
  stray.Set.Shmid = 0x7FFFFFF0;
  stray.Shmid = 0x7FFFFFF0;
  EXPECT_EQ(xcsHSHMEMBtoPTRFn(&stray, &p), xecS_E_NOT_CONNECTED);
  EXPECT_EQ(xcsFreeMemBlock(set_, b), 0u);
}

// Cell and block handles are read from shared memory, where any attached
// process can write them: a handle that does not name a slot of its cell
// extent, or reaches past the segment, gives no address.
TEST_F(Cells, HandlesOutsideTheirExtentOrSlotGiveNoAddress) {
  std::vector<HQC> taken;
  const HQCB b = smallBlock(&taken, 2);
  const HQC good = taken[0], second = taken[1];
  void* p = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(&good, &p), 0u);
  const u32 slot = second.Offset - good.Offset;
  struct Case {
    const char* what;
    HQC cell;
  };
  auto with = [&](auto change) {
    HQC c = good;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"offset far past the segment", with([](HQC& c) { c.Offset = 0x7FFFFFF0u; })},
      {"offset between slots", with([](HQC& c) { c.Offset += 4; })},
      {"number of another slot", with([&](HQC& c) { c.QCNumber = second.QCNumber; })},
      {"number past the extent", with([&](HQC& c) { c.QCNumber = 8, c.Offset += 7 * slot; })},
      {"negative number", with([](HQC& c) { c.QCNumber = -1; })},
      {"extent offset past the segment", with([](HQC& c) { c.Extent.Offset = 0x7FFFFF00u; })},
      {"extent offset inside the header", with([](HQC& c) { c.Extent.Offset = 8; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(xcsHQCtoPTRFn(&c.cell, &p), xecS_E_INVALID_HSMB);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(xcsHQCtoPTRFn_t(xihThreadBlock(), &c.cell), nullptr);
  }
  HSHMEMB far = good.Extent;
  far.Offset = 0x7FFFFF00u;
  EXPECT_EQ(xcsHSHMEMBtoPTRFn_t(xihThreadBlock(), &far), nullptr);
  EXPECT_EQ(xcsFreeQuickCell(b, good), 0u);
  EXPECT_EQ(xcsFreeQuickCell(b, second), 0u);
  EXPECT_EQ(xcsFreeQuickCellBlock(set_, b), 0u);
}

// A cell given back twice is refused: a second mark would hand it to two
// owners.
TEST_F(Cells, SecondFreeOfACellIsRefused) {
  std::vector<HQC> taken;
  const HQCB b = smallBlock(&taken, 2);
  const HQC c = taken[0], keep = taken[1];
  ASSERT_EQ(xcsFreeQuickCell(b, c), 0u);
  EXPECT_NE(xcsFreeQuickCell(b, c), 0u);
  HQC again{}, next{};
  ASSERT_EQ(xcsAllocateQuickCell(b, &again), 0u);
  ASSERT_EQ(xcsAllocateQuickCell(b, &next), 0u);
  EXPECT_FALSE(again.QCNumber == next.QCNumber && xcsSameHSHMEMB(again.Extent, next.Extent));
  for (const HQC& h : {keep, again, next}) EXPECT_EQ(xcsFreeQuickCell(b, h), 0u);
  EXPECT_EQ(xcsFreeQuickCellBlock(set_, b), 0u);
}

// The links of a cell block's chain are in shared memory.  Each row makes a
// block of eight-cell extents, forges a link that sends the chain round, and
// runs one walk in a child with ten seconds: it must answer the damaged
// chain's code (the old walks hung with the cell lock held).
TEST_F(Cells, ForgedCycleInTheChainEndsTheWalks) {
  auto extent = [](const HQC& c) {
    void* p = nullptr;
    EXPECT_EQ(xcsHSHMEMBtoPTRFn(&c.Extent, &p), 0u);
    return static_cast<xstQuickCellExtent*>(p);
  };
  struct Case {
    const char* what;
    int taken;  // cells taken: eight to an extent, the newest extent first
    std::function<void(std::vector<HQC>&)> forge;
    std::function<xcsRC(HQCB, std::vector<HQC>&)> run;
  } cases[] = {
      {"a take with every extent full", 16,
       [&](std::vector<HQC>& c) { extent(c[0])->Next = c[8].Extent; },
       [](HQCB b, std::vector<HQC>&) {
         HQC c{};
         return xcsAllocateQuickCell(b, &c);
       }},
      {"the emptied extent's predecessor off the round", 24,
       [&](std::vector<HQC>& c) { extent(c[8])->Next = c[16].Extent; },
       [](HQCB b, std::vector<HQC>& c) {
         for (int i = 0; i < 7; i++) EXPECT_EQ(xcsFreeQuickCell(b, c[i]), 0u);
         return xcsFreeQuickCell(b, c[7]);
       }},
      {"the free of the block", 16,
       [&](std::vector<HQC>& c) { extent(c[0])->Next = c[8].Extent; },
       [this](HQCB b, std::vector<HQC>&) { return xcsFreeQuickCellBlock(set_, b); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HQC> cells;
    const HQCB b = smallBlock(&cells, c.taken);
    c.forge(cells);
    EXPECT_EQ(shmtest::inChild([&] { return c.run(b, cells) == xecSTOP_ALL ? 0 : 1; }), 0)
        << "-1: the child crashed or hung; 1: answered otherwise";
    EXPECT_EQ(header(b)->Lock.LockWord, xllSPIN_FREE) << "the cell lock is given back";
  }
}

// The lock-order watch of test builds: the first-failure records of this
// process from a take against the ranks (probe 1 of xcsLockRankCheck).
int rankRecords() {
  char id[16];
  snprintf(id, sizeof id, "%3.3u%3.3u ", fn23::xcsLockRankCheck.Index % 1000, 1u);
  const std::string text = vkmtest::readFile(vkmtest::recordFile(getpid(), 0));
  int n = 0;
  for (size_t at = text.find("Probe Id"); at != std::string::npos;
       at = text.find("Probe Id", at + 1)) {
    if (text.substr(at, text.find('\n', at) - at).find(id) != std::string::npos) ++n;
  }
  return n;
}

// A chain that grows by an extent, gives an emptied extent back and is
// freed takes the set's lock with no cell lock held, and its conversions
// that miss the thread's cache under the cell lock find the attached
// extent without the set-connection lock: nothing against the ranks (the
// old take and free asked for the set lock under the cell lock, and the
// conversion for the set-connection lock, which is watched where a
// conversion asks for it).
TEST_F(Cells, GrowingAndShrinkingTheChainTakesNoLockAgainstTheOrder) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "the watch is built in test builds only";
  const int before = rankRecords();
  std::vector<HQC> cells;
  const HQCB b = smallBlock(&cells, 8);
  // The cell block's extent filled up, so that the chain's next extent lies
  // in another segment of the set, which the take finds under the cell lock
  // only (the block's own segment is converted before it is taken).
  std::vector<HSHMEMB> fillers;
  for (u32 size : {4096u, 512u, 64u}) {
    for (int i = 0; i < 1000; i++) {
      HSHMEMB f{};
      ASSERT_EQ(xcsAllocateMemBlock(set_, size, 0, &f, nullptr), 0u);
      fillers.push_back(f);
      if (f.Shmid != b.Shmid) break;
    }
  }
  HSHMEMB other{};
  auto missNextConversion = [&] { xstInvalidateCacheSlot(other.Shmid); };
  auto extentOf = [](const HQC& c) {
    void* p = nullptr;
    EXPECT_EQ(xcsHSHMEMBtoPTRFn(&c.Extent, &p), 0u);
    return static_cast<xstQuickCellExtent*>(p);
  };
  HQC ninth{};
  ASSERT_EQ(xcsAllocateQuickCell(b, &ninth), 0u);
  ASSERT_NE(ninth.Extent.Shmid, b.Shmid) << "the second cell extent in another segment";
  other = ninth.Extent;
  // The last free of the first extent's cells looks for its predecessor
  // from the chain's head, in the other segment.
  for (const HQC& c : cells) {
    missNextConversion();
    EXPECT_EQ(xcsFreeQuickCell(b, c), 0u);
  }
  for (const HSHMEMB& f : fillers) EXPECT_EQ(xcsFreeMemBlock(set_, f), 0u);
  EXPECT_TRUE(xcsSameHSHMEMB(header(b)->FirstExtent, ninth.Extent)) << "the emptied one is gone";
  EXPECT_TRUE(xcsIsNullHSHMEMB(extentOf(ninth)->Next));
  missNextConversion();
  EXPECT_EQ(xcsFreeQuickCellBlock(set_, b), 0u);
  EXPECT_EQ(rankRecords(), before);
  EXPECT_EQ(xcsLockRanksHeld(), 0u);
}

// The library's locks are watched: each row notes a lock of one rank as
// held and allocates a block, which takes a set's locks (ranks 7 and 8):
// against the ranks they write records, in order none.
TEST_F(Cells, OnlyATakeAgainstTheLibrarysRanksIsRecorded) {
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "the watch is built in test builds only";
  struct Row {
    const char* what;
    u32 held;
    bool recorded;
  } rows[] = {
      {"under a cell lock", csrank::Cells, true},
      {"under a semaphore-list lock", csrank::SemList, true},
      {"under the set-connection lock", csrank::SetConnections, false},
      {"under a kernel lock", 29, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const int before = rankRecords();
    int marker = 0;
    xcsLockRankTaken(r.held, &marker);
    HSHMEMB b{};
    EXPECT_EQ(xcsAllocateMemBlock(set_, 64, 0, &b, nullptr), 0u);
    EXPECT_EQ(xcsLockRanksHeld(), std::uint64_t{1} << r.held) << "the set lock is given back";
    xcsLockRankGiven(&marker);
    const int after = rankRecords();
    EXPECT_EQ(xcsFreeMemBlock(set_, b), 0u);
    // A record for each lock of the allocation below the one held.
    if (r.recorded) {
      EXPECT_GT(after, before);
    } else {
      EXPECT_EQ(after, before);
    }
  }
}

TEST_F(Cells, CacheSlotsAndRefillAfterTheSlotIsDropped) {
  XIHT* t = xihThreadBlock();
  ASSERT_NE(t, nullptr);
  HSHMEMB b{};
  ASSERT_EQ(xcsAllocateMemBlock(set_, 64, 0, &b, nullptr), 0u);
  void* p = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&b, &p), 0u);
  strcpy(static_cast<char*>(p), "cached");
  auto cached = [&](i32 id) {
    for (u32 i = 0; i < 4; i++) {
      if (t->AddressCache[((id & 63) + i) & 63].Shmid == id) return true;
    }
    return false;
  };
  EXPECT_TRUE(cached(b.Shmid));
  // Dropping this thread's slots (as a detach does) and converting again
  // goes through the slow path to the same bytes.
  xstInvalidateCacheSlot(b.Shmid);
  EXPECT_FALSE(cached(b.Shmid));
  void* again = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&b, &again), 0u);
  EXPECT_STREQ(static_cast<char*>(again), "cached");
  EXPECT_TRUE(cached(b.Shmid));
  // Five extents with one home slot: the fifth pushes one out.
  xihAddressCacheEntry copy[64];
  memcpy(copy, t->AddressCache, sizeof copy);
  for (auto& e : t->AddressCache) e.Shmid = -2;
  char bases[5];
  for (int i = 0; i < 5; i++) xstRecordInCache(t, 64 * (i + 1) + 7, &bases[i], 4096);
  int present = 0;
  for (int i = 0; i < 5; i++) present += cached(64 * (i + 1) + 7) ? 1 : 0;
  EXPECT_EQ(present, 4);
  EXPECT_TRUE(cached(64 * 5 + 7)) << "the newest is kept";
  EXPECT_EQ(t->AddressCache[7].Shmid, 64 * 5 + 7) << "in its home slot";
  memcpy(t->AddressCache, copy, sizeof copy);
  EXPECT_EQ(xcsFreeMemBlock(set_, b), 0u);
}

}  // namespace
