// Free-chunk tree over a plain memory area: rounding, splitting and taking
// whole chunks, the better-fit choice, merging with both neighbours, an
// empty or too small tree, exhaustion, and a seeded random run checked
// against a simple model of the free space after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "xcs.h"

namespace {

// An "extent" of `bytes` bytes: the root word sits at offset 0, the chunks
// start at offset 16.
class Area {
 public:
  static constexpr u32 kFirst = 16;
  explicit Area(u32 bytes) : words_(bytes / 4, 0xDEADBEEF), bytes_(bytes) { *anchor() = 0; }
  void* base() { return words_.data(); }
  u32* anchor() { return &words_[0]; }
  u32 bytes() const { return bytes_; }

  xcsRC alloc(u32 request, u32* size, u32* offset) {
    *size = request;
    return xstAllocateChunk(base(), anchor(), size, offset);
  }
  void release(u32 offset, u32 size) { ASSERT_EQ(xstFreeChunk(base(), anchor(), size, offset), 0u); }

  // The free chunks in address order (offset -> size), checking every
  // invariant of the tree on the way.
  std::map<u32, u32> chunks() {
    std::map<u32, u32> out;
    u32 visits = 0;
    walk(*anchor(), 0, bytes_, 0xFFFFFFFFu, out, visits);
    u32 end = 0;
    for (auto [off, size] : out) {
      EXPECT_GT(off, end) << "chunks at " << off << " overlap or touch the one before";
      end = off + size;
    }
    return out;
  }

 private:
  const xstFreeNode* node(u32 off) {
    return reinterpret_cast<const xstFreeNode*>(reinterpret_cast<char*>(base()) + off);
  }
  void walk(u32 off, u32 low, u32 high, u32 parentSize, std::map<u32, u32>& out, u32& visits) {
    if (off == 0) return;
    ASSERT_LT(++visits, bytes_ / 12) << "the links form a cycle";
    ASSERT_EQ(off % 4, 0u);
    ASSERT_TRUE(off >= low && off < high) << "node " << off << " out of address order";
    const xstFreeNode* n = node(off);
    ASSERT_GE(n->Size, 12u);
    ASSERT_EQ(n->Size % 4, 0u);
    ASSERT_LE(off + n->Size, bytes_);
    ASSERT_LE(n->Size, parentSize) << "node " << off << " larger than its parent";
    walk(n->Lower, low, off, n->Size, out, visits);
    out[off] = n->Size;
    walk(n->Higher, off + 1, high, n->Size, out, visits);
  }
  std::vector<u32> words_;
  u32 bytes_;
};

using Chunks = std::map<u32, u32>;

}  // namespace

TEST(FreeChunkTree, RequestsAreRoundedToWordsAndAtLeastANode) {
  const std::pair<u32, u32> cases[] = {{0, 12}, {1, 12}, {11, 12}, {12, 12},
                                       {13, 16}, {16, 16}, {17, 20}, {401, 404}};
  for (auto [request, taken] : cases) {
    Area a(4096);
    a.release(Area::kFirst, 4000);
    u32 size = 0, off = 0;
    ASSERT_EQ(a.alloc(request, &size, &off), 0u) << request;
    EXPECT_EQ(size, taken) << request;
    EXPECT_EQ(off, Area::kFirst) << request;
    EXPECT_EQ(a.chunks(), (Chunks{{Area::kFirst + taken, 4000 - taken}})) << request;
  }
}

TEST(FreeChunkTree, RemainderOfTwelveOrLessGoesWithTheAllocation) {
  struct Case {
    u32 chunk, request, taken;
    Chunks left;
  } cases[] = {
      {44, 32, 44, {}},          // exactly the rounded size + 12: all of it
      {40, 29, 40, {}},          // 29 rounds to 32, 8 left over
      {32, 32, 32, {}},          // exact fit
      {48, 32, 32, {{48, 16}}},  // one word more: a 16-byte chunk stays
  };
  for (const Case& c : cases) {
    Area a(1024);
    a.release(Area::kFirst, c.chunk);
    u32 size = 0, off = 0;
    ASSERT_EQ(a.alloc(c.request, &size, &off), 0u);
    EXPECT_EQ(size, c.taken) << c.chunk << "/" << c.request;
    EXPECT_EQ(off, Area::kFirst);
    EXPECT_EQ(a.chunks(), c.left) << c.chunk << "/" << c.request;
  }
}

TEST(FreeChunkTree, DescentTakesTheSmallerFittingChild) {
  // Root at 1024 (400 bytes); its lower child at 64 and higher at 2048.
  struct Case {
    const char* what;
    u32 lowerSize, higherSize, request, expected;
  } cases[] = {
      {"both fit, lower smaller", 40, 60, 32, 64},
      {"both fit, higher smaller", 60, 40, 32, 2048},
      {"equal children: the lower", 60, 60, 32, 64},
      {"only the higher fits", 40, 60, 48, 2048},
      {"only the lower fits", 60, 40, 48, 64},
      {"no child fits: the root", 40, 60, 100, 1024},
  };
  for (const Case& c : cases) {
    Area a(4096);
    a.release(64, c.lowerSize);
    a.release(1024, 400);
    a.release(2048, c.higherSize);
    u32 size = 0, off = 0;
    ASSERT_EQ(a.alloc(c.request, &size, &off), 0u) << c.what;
    EXPECT_EQ(off, c.expected) << c.what;
    a.chunks();
  }
}

TEST(FreeChunkTree, SplitRemainderSinksBelowLargerChildren) {
  Area a(4096);
  a.release(64, 40);
  a.release(1024, 400);
  a.release(2048, 60);
  u32 size = 0, off = 0;
  ASSERT_EQ(a.alloc(348, &size, &off), 0u);  // root keeps 52 bytes, less than 60
  EXPECT_EQ(off, 1024u);
  EXPECT_EQ(size, 348u);
  EXPECT_EQ(a.chunks(), (Chunks{{64, 40}, {1372, 52}, {2048, 60}}));
  EXPECT_EQ(*a.anchor(), 2048u) << "the largest chunk is the root";
}

TEST(FreeChunkTree, FreeingMergesWithFreeNeighbours) {
  struct Case {
    const char* what;
    std::vector<std::pair<u32, u32>> before;  // free chunks (offset, size)
    u32 off, size;                            // chunk given back
    Chunks after;
  } cases[] = {
      {"between two free chunks", {{64, 32}, {128, 32}}, 96, 32, {{64, 96}}},
      {"after a free chunk", {{64, 32}, {400, 32}}, 96, 32, {{64, 64}, {400, 32}}},
      {"before a free chunk", {{64, 32}, {400, 32}}, 368, 32, {{64, 32}, {368, 64}}},
      {"no neighbour", {{64, 32}, {400, 32}}, 200, 32, {{64, 32}, {200, 32}, {400, 32}}},
      {"between, neighbours far apart in the tree",
       {{16, 12}, {40, 500}, {552, 12}, {1000, 12}, {1024, 300}},
       564,
       436,
       {{16, 12}, {40, 500}, {552, 460}, {1024, 300}}},
  };
  for (const Case& c : cases) {
    Area a(4096);
    for (auto [off, size] : c.before) a.release(off, size);
    a.release(c.off, c.size);
    EXPECT_EQ(a.chunks(), c.after) << c.what;
  }
  // A chunk that closes both gaps at once, with the merged result the
  // largest chunk.
  Area a(4096);
  for (auto [off, size] : std::vector<std::pair<u32, u32>>{{40, 500}, {552, 12}, {1012, 12}})
    a.release(off, size);
  a.release(564, 448);
  EXPECT_EQ(a.chunks(), (Chunks{{40, 500}, {552, 472}}));
}

TEST(FreeChunkTree, EmptyOrTooSmallTreeAnswersNoMem) {
  Area a(1024);
  u32 size = 0, off = 77;
  EXPECT_EQ(a.alloc(1, &size, &off), xecS_E_NO_MEM);
  EXPECT_EQ(*a.anchor(), 0u);
  a.release(Area::kFirst, 40);
  EXPECT_EQ(a.alloc(41, &size, &off), xecS_E_NO_MEM);  // rounds to 44
  // Close to 4 GiB must not round to 0 and be served small.
  EXPECT_EQ(a.alloc(0xFFFFFFFFu, &size, &off), xecS_E_NO_MEM);
  EXPECT_EQ(a.chunks(), (Chunks{{Area::kFirst, 40}}));
  ASSERT_EQ(a.alloc(40, &size, &off), 0u);
  EXPECT_EQ(a.chunks(), Chunks{});
}

TEST(FreeChunkTree, ExhaustedAreaComesBackWholeAfterFreeingAll) {
  Area a(8192);
  const u32 room = a.bytes() - Area::kFirst;
  a.release(Area::kFirst, room);
  std::vector<std::pair<u32, u32>> taken;
  u32 total = 0;
  for (;;) {
    u32 size = 0, off = 0;
    xcsRC rc = a.alloc(100, &size, &off);
    if (rc == xecS_E_NO_MEM) break;
    ASSERT_EQ(rc, 0u);
    taken.emplace_back(off, size);
    total += size;
  }
  EXPECT_LE(room - total, 112u) << "space left though requests failed";
  std::mt19937 rng(7);
  std::shuffle(taken.begin(), taken.end(), rng);
  for (auto [off, size] : taken) a.release(off, size);
  Chunks rest = a.chunks();
  // What was never taken merges back in too.
  EXPECT_EQ(rest, (Chunks{{Area::kFirst, room}}));
}

// Seeded random allocations and frees.  The model keeps the free space as
// address-ordered intervals; after every step the tree must describe
// exactly that space, and each allocation must come out of one free
// interval, from its front.
TEST(FreeChunkTree, RandomRunMatchesAModelOfTheFreeSpace) {
  constexpr u32 kBytes = 64 * 1024;
  Area a(kBytes);
  Chunks model{{Area::kFirst, kBytes - Area::kFirst}};
  a.release(Area::kFirst, kBytes - Area::kFirst);
  std::map<u32, u32> used;  // offset -> size
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<u32> small(1, 300), large(301, 6000), pct(0, 99);

  for (int step = 0; step < 6000; ++step) {
    const bool doAlloc = used.empty() || pct(rng) < 55;
    if (doAlloc) {
      const u32 request = pct(rng) < 85 ? small(rng) : large(rng);
      const u32 wanted = std::max<u32>(12, (request + 3) & ~3u);
      u32 largest = 0;
      for (auto [o, s] : model) largest = std::max(largest, s);
      u32 size = 0, off = 0;
      xcsRC rc = a.alloc(request, &size, &off);
      if (largest < wanted) {
        ASSERT_EQ(rc, xecS_E_NO_MEM) << "step " << step;
        continue;
      }
      ASSERT_EQ(rc, 0u) << "step " << step << ": room was there";
      auto it = model.find(off);
      ASSERT_NE(it, model.end()) << "step " << step << ": not the start of a free chunk";
      const u32 chunk = it->second;
      ASSERT_GE(chunk, wanted);
      ASSERT_EQ(size, chunk - wanted > 12 ? wanted : chunk) << "step " << step;
      model.erase(it);
      if (size < chunk) model[off + size] = chunk - size;
      // No overlap with anything handed out before.
      auto next = used.lower_bound(off);
      if (next != used.end()) {
        ASSERT_LE(off + size, next->first) << "step " << step;
      }
      if (next != used.begin()) {
        auto prev = std::prev(next);
        ASSERT_LE(prev->first + prev->second, off) << "step " << step;
      }
      used[off] = size;
    } else {
      auto it = used.begin();
      std::advance(it, std::uniform_int_distribution<size_t>(0, used.size() - 1)(rng));
      u32 off = it->first, size = it->second;
      used.erase(it);
      a.release(off, size);
      // The model merges with its neighbours.
      auto next = model.lower_bound(off);
      if (next != model.end() && off + size == next->first) {
        size += next->second;
        next = model.erase(next);
      }
      if (next != model.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second == off) {
          off = prev->first;
          size += prev->second;
          model.erase(prev);
        }
      }
      model[off] = size;
    }
    ASSERT_EQ(a.chunks(), model) << "step " << step;
  }
  for (auto [off, size] : used) a.release(off, size);
  EXPECT_EQ(a.chunks(), (Chunks{{Area::kFirst, kBytes - Area::kFirst}}));
}
