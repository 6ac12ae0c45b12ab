// LSN arithmetic and the log page: the carry and borrow across words,
// byte-wise comparison, page starts, the text form, the 64-by-32 division
// against the compiler's own, extent names and the step after a record.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "vklp.h"

namespace {

// The helpers let cases state LSNs as 64-bit integers, so an expected result can be written as hex
// or as ordinary arithmetic.
LSN L(std::uint64_t v) { return vklpMakeLsn(v); }
std::uint64_t V(const LSN& a) { return vklpLsnValue(a); }

TEST(Lsn, StoredBigEndianByteZeroFirst) {
  // Each 16-bit word holds a different value with a zero high byte, so swapped words or swapped
  // bytes would both show.
  const LSN a = L(0x0001000200030004ull);
  const u8 want[8] = {0, 1, 0, 2, 0, 3, 0, 4};
  EXPECT_EQ(memcmp(a.Byte, want, 8), 0);
}

TEST(Lsn, AddAndSubtractCarryAcrossWordsAndWrap) {
  struct Case {
    std::uint64_t a;
    u32 n;
    std::uint64_t sum;
  } cases[] = {
      {0x00000000FFFFFFFFull, 1, 0x0000000100000000ull},
      {0x0000FFFFFFFFFFFFull, 1, 0x0001000000000000ull},
      {0xFFFFFFFFFFFFFFFFull, 1, 0},
      {0x1234, 0xFFFFFFFFu, 0x1234ull + 0xFFFFFFFFull},
      {42, 0, 42},
  };
  // Each sum is also undone. For the wrapping case, all ones plus 1 gives 0, and taking 1 from 0
  // must borrow through every word to reach all ones again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    LSN a = L(c.a);
    LSN r;
    vklpalsn(&a, c.n, &r);
    EXPECT_EQ(V(r), c.sum);
    LSN back;
    vklpdlsn(&r, c.n, &back);
    EXPECT_EQ(V(back), c.a);
    // In place.
    vklpalsn(&a, c.n, &a);
    // The in-place call comes last because it overwrites the operand; it requires that the result
    // may be the same LSN as the input.
    EXPECT_EQ(V(a), c.sum);
  }
}

// The result is 32 bits wide. Here the low words give 0x10 - 0x20, which wraps to 0xFFFFFFF0, and
// the borrow uses up the high words' difference of 1.
TEST(Lsn, DifferenceKeepsTheLowWord) {
  LSN a = L(0x0000000500000010ull);
  LSN b = L(0x0000000400000020ull);
  u32 d = 0;
  vklpslsn(&a, &b, &d);
  EXPECT_EQ(d, static_cast<u32>(0xFFFFFFF0u));
  vklpslsn(&a, &a, &d);
  EXPECT_EQ(d, 0u);
}

TEST(Lsn, ComparisonDecidesByTheFirstDifferingByte) {
  struct Case {
    std::uint64_t a, b;
    int want;
  } cases[] = {
      {0x0000000100000000ull, 0x00000000FFFFFFFFull, 1},
      {0x00000000FFFFFFFFull, 0x0000000100000000ull, -1},
      {7, 7, 0},
      {0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 1},  // bytes are unsigned
  };
  for (const Case& c : cases) {
    LSN a = L(c.a), b = L(c.b);
    // Exactly -1, 0 or 1 is required, not just the sign. In the first case byte 3 (1 against 0)
    // decides, although the later bytes are 0 against FF.
    EXPECT_EQ(vklpclsn(&a, &b), c.want) << std::hex << c.a << " " << c.b;
    EXPECT_EQ(hlgCompareLSNs(&a, &b), c.want);
  }
}

TEST(Lsn, PageStartClearsTheLowTwelveBits) {
  LSN a = L(0x123456789ABC1FFEull);
  vklpPageStartLsn(&a);
  EXPECT_EQ(V(a), 0x123456789ABC1000ull);
}

TEST(Lsn, FormatShowsFourDecimalWords) {
  // The longest text is four five-digit words, three colons and two brackets: 25 characters plus
  // the terminator.
  char text[32];
  LSN a = L(0x0001000200030004ull);
  EXPECT_EQ(vklpFormatLsn(&a, text), 9);
  EXPECT_STREQ(text, "<1:2:3:4>");
  LSN m = L(~0ull);
  vklpFormatLsn(&m, text);
  EXPECT_STREQ(text, "<65535:65535:65535:65535>");
}

TEST(Lsn, DivisionMatchesTheCompilersOverManyValues) {
  LSN all = L(~0ull);
  LSN q;
  u32 r = 0;
  // The quotient 1844674407370 needs more than 32 bits, so it comes back in an LSN while the
  // remainder fits a u32.
  EXPECT_EQ(hliBigFatDivide(&all, 10000000, &q, &r), 0u);
  EXPECT_EQ(V(q), 1844674407370ull);
  EXPECT_EQ(r, 9551615u);

  std::mt19937_64 gen(20261227);
  const u32 divisors[] = {1, 2, 3, 4096, 16777216, 10000000, 0x80000000u, 0xFFFFFFFFu};
  for (int i = 0; i < 200000; ++i) {
    // The random shift of 0 to 63 spreads the dividends over all magnitudes; unshifted values
    // would nearly all be huge.
    const std::uint64_t a = gen() >> (gen() % 64);
    // Every third round takes a fixed divisor, and since 3 and 8 share no factor all eight get
    // used. Setting the low bit keeps a random divisor from being zero.
    const u32 d = i % 3 == 0 ? divisors[i % 8] : static_cast<u32>(gen() | 1);
    LSN in = L(a);
    hliBigFatDivide(&in, d, &q, &r);
    const unsigned __int128 wide = a;
    ASSERT_EQ(V(q), static_cast<std::uint64_t>(wide / d)) << a << " / " << d;
    ASSERT_EQ(r, static_cast<u32>(wide % d)) << a << " % " << d;
  }
}

TEST(Lsn, ExtentNamesCarrySevenDigitsAndWrap) {
  struct Case {
    u32 n;
    const char* name;
  } cases[] = {{0, "S0000000.LOG"},       {42, "S0000042.LOG"},
               {9999999, "S9999999.LOG"}, {10000000, "S0000000.LOG"},
               {10000042, "S0000042.LOG"}};
  for (const Case& c : cases) {
    // Thirteen bytes hold the S, seven digits, ".LOG" and the terminator.
    char name[13];
    vklpExtentName(c.n, name);
    EXPECT_STREQ(name, c.name);
  }
}

TEST(Lsn, ExtentNumberOfAnLsnWrapsAfterTenMillionExtents) {
  const std::uint64_t extent = 4096ull * 4096;  // 4096 pages
  struct Case {
    std::uint64_t lsn;
    u32 number;
  } cases[] = {{0, 0},
               {extent - 1, 0},
               {extent, 1},
               {extent * 9999999 + 5, 9999999},
               {extent * 10000000, 0},
               {extent * 10000001 + extent / 2, 1}};
  for (const Case& c : cases) {
    LSN a = L(c.lsn);
    // With 4096 pages an extent spans 16777216 bytes, and the quotient is taken modulo ten
    // million: extent 10000001 becomes 1.
    EXPECT_EQ(vklpExtentNumber(&a, 4096), c.number) << c.lsn;
  }
}

TEST(Lsn, NextRecordFollowsDirectlyUnlessTheLastByteFilledThePage) {
  // Page 3's data runs from offset 14 to 4091.
  const std::uint64_t page = 3 * 4096ull;
  struct Case {
    std::uint64_t last;
    std::uint64_t next;
  } cases[] = {{page + 14, page + 15},
               {page + 4090, page + 4091},
               {page + 4091, page + 4096 + 14},  // +19
               {0xFFFFFFFFull - 4, 0x100000000ull + 14}};  // across the low word
  for (const Case& c : cases) {
    LSN last = L(c.last);
    LSN next;
    // From offset 4091 the step is 19: one byte on, plus the 4-byte checksum and the next page's
    // 14-byte header.
    vklpNextRecordLsn(&last, &next);
    EXPECT_EQ(V(next), c.next) << std::hex << c.last;
  }
}

TEST(Lsn, ARecordsLastByteSkipsTheTrailerAndHeaderOfEveryPageItCrosses) {
  const std::uint64_t page = 3 * 4096ull;
  // In the 16020-byte case, 92 bytes fit at offsets 4000 to 4091, three full pages take 12234, and
  // the remaining 3694 end at offset 3707 of the fourth page after the first.
  struct Case {
    std::uint64_t first;
    u32 length;
    std::uint64_t last;
  } cases[] = {
      {page + 14, 20, page + 33},                          // inside the page
      {page + 14, 4078, page + 4091},                      // fills it exactly
      {page + 14, 4079, page + 4096 + 14},                 // one byte on
      {page + 4091, 1, page + 4091},                       // the page's last byte
      {page + 4091, 2, page + 4096 + 14},
      {page + 4000, 16020, page + 4 * 4096 + 14 + 16020 - 92 - 3 * 4078 - 1},  // four pages
      {0xFFFFF000ull + 4000, 200, 0x100000000ull + 14 + 200 - 92 - 1},  // across the low word
  };
  for (const Case& c : cases) {
    LSN first = L(c.first);
    LSN last;
    vklpRecordEnd(&first, c.length, &last);
    EXPECT_EQ(V(last), c.last) << std::hex << c.first << " " << std::dec << c.length;
    // The record after it begins where vklpNextRecordLsn says.
    LSN next;
    // Only the order is checked here: the next start must lie strictly beyond the record's last
    // byte.
    vklpNextRecordLsn(&last, &next);
    EXPECT_GT(V(next), V(last));
  }
}

TEST(Lsn, PageLayoutHoldsTheDataBetweenHeaderAndChecksum) {
  // The page's count is little-endian, unlike the LSN bytes: 4078 is 0x0FEE, stored as EE 0F. The
  // data size is the 4092 bytes before the checksum less the 14 of the header.
  LogPage p{};
  p.BytesUsed = 4078;
  const auto* raw = reinterpret_cast<const u8*>(&p);
  EXPECT_EQ(raw[0] | raw[1] << 8, 4078);  // little-endian
  EXPECT_EQ(reinterpret_cast<const u8*>(&p.Checksum) - raw, 4092);
  EXPECT_EQ(sizeof p.Data, vklpPAGE_DATA);
}

}  // namespace
