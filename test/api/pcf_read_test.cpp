// Reading command messages into bags: the header into the system items,
// lists into items in list order, character sets, a table of malformed
// messages (each refused with 2303 and the bag left with its system items,
// nothing allocated from a bad count), the selector checks, and messages
// the library wrote read back and written again unchanged.
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "pcf_support.h"

namespace {

using bagtest::Bag;
using bagtest::failed;
using bagtest::kOk;
using bagtest::kSystemOrder;
using bagtest::Result;
using pcftest::Msg;

Result read(const Bag& bag, const Msg& m) {
  Result r;
  zaiPCFMsgToBag(m.length(), m.data(), bag.record(), &r.CompCode, &r.Reason);
  return r;
}

TEST(PcfRead, AnIntegerOfTheWrongLengthLeavesOnlyTheSystemItemsFromTheHeader) {
  Bag bag;
  ASSERT_EQ(bag.addInteger(77, 1), kOk) << "gone after any read";
  // 56 bytes: the header and an integer parameter that says 20.
  Msg m;
  m.header(2, 13, 1, 3, 0, 2, 3008).words({3, 20, 5, 7, 0});
  ASSERT_EQ(m.length(), 56);
  EXPECT_EQ(read(bag, m), failed(VKRC_BAG_CONVERSION_ERROR));
  EXPECT_EQ(bag.selectors(), kSystemOrder);
  EXPECT_EQ(bag.integer(SYS_TYPE), 2);
  EXPECT_EQ(bag.integer(SYS_COMMAND), 13);
  EXPECT_EQ(bag.integer(SYS_MSG_SEQ_NUMBER), 3);
  EXPECT_EQ(bag.integer(SYS_CONTROL), 0);
  EXPECT_EQ(bag.integer(SYS_COMP_CODE), 2);
  EXPECT_EQ(bag.integer(SYS_REASON), 3008);
}

TEST(PcfRead, AnIntegerListBecomesItemsInListOrder) {
  Bag bag;
  EXPECT_EQ(read(bag, Msg().header(2, 13, 2).integers(1002, {30, 10, 20}).integer(5, 1)), kOk);
  EXPECT_EQ(bag.userSelectors(), (std::vector<VKLONG>{1002, 1002, 1002, 5}));
  EXPECT_EQ(bag.integer(1002, 0), 30);
  EXPECT_EQ(bag.integer(1002, 1), 10);
  EXPECT_EQ(bag.integer(1002, 2), 20);
}

TEST(PcfRead, TheBagKeepsItsCharacterSetAndStringsTakeTheirParameters) {
  Bag bag;
  Result r;
  vkSetInteger(bag.handle(), SYS_CCSID, INDEX_NONE, 819, &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
  const Msg m =
      Msg().header(2, 13, 2).string(2016, 500, "Q1").strings(3010, 1208, 3, {"AB", "CDE"});
  ASSERT_EQ(read(bag, m), kOk);
  EXPECT_EQ(bag.integer(SYS_CCSID), 819);
  char buffer[8];
  VKLONG length = 0, ccsid = 0;
  vkInquireString(bag.handle(), 2016, 0, 8, buffer, &length, &ccsid, &r.CompCode, &r.Reason);
  EXPECT_EQ(ccsid, 500);
  EXPECT_EQ(length, 2);
  // String-list elements are their whole width, zero padding included.
  vkInquireString(bag.handle(), 3010, 0, 8, buffer, &length, &ccsid, &r.CompCode, &r.Reason);
  EXPECT_EQ(ccsid, 1208);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(std::string(buffer, 3), std::string("AB\0", 3));
  EXPECT_EQ(bag.string(3010, 1), "CDE");
}

TEST(PcfRead, BytesAfterTheCountedParametersAreIgnored) {
  Bag bag;
  const Msg m = Msg().header(8, 0, 1).integer(5, 1).raw("trailing, not a parameter");
  EXPECT_EQ(read(bag, m), kOk);
  EXPECT_EQ(bag.userSelectors(), (std::vector<VKLONG>{5}));
}

// Malformed messages: each is refused with 2303, the bag keeps only its
// system items, and nothing is allocated from a count before it is
// checked (the zero-width list of 2^31 - 1 elements would otherwise make
// as many items).
struct Malformed {
  const char* Name;
  std::function<Msg()> Make;
};

class PcfMalformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(PcfMalformed, IsRefusedWithOnlyTheSystemItemsLeft) {
  Bag bag;
  ASSERT_EQ(bag.addString(3001, "before"), kOk);
  const Msg m = GetParam().Make();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read(bag, m), failed(VKRC_BAG_CONVERSION_ERROR));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(bag.selectors(), kSystemOrder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PcfMalformed,
    ::testing::Values(
        Malformed{"ShorterThanAHeader", [] { return Msg().header(8, 0, 0).truncate(35); }},
        Malformed{"HeaderLength", [] { return Msg().header(8, 0, 0).patch(4, 40).zeros(4); }},
        Malformed{"HeaderVersion", [] { return Msg().header(8, 0, 0).patch(8, 2); }},
        Malformed{"NegativeParameterCount", [] { return Msg().header(8, 0, -1); }},
        Malformed{"ParameterCountAboveWhatIsThere",
                  [] { return Msg().header(8, 0, 2).integer(5, 1); }},
        Malformed{"HugeParameterCount",
                  [] { return Msg().header(8, 0, 0x7FFFFFFF).integer(5, 1); }},
        Malformed{"LessThanAParameterStart", [] { return Msg().header(8, 0, 1).word(3); }},
        Malformed{"StrucLengthPastTheEnd",
                  [] { return Msg().header(8, 0, 1).string(3001, 0, "ABCD").patch(40, 28); }},
        Malformed{"StrucLengthNegative",
                  [] { return Msg().header(8, 0, 1).integer(5, 1).patch(40, -16); }},
        Malformed{"StrucLengthBelowTheFixedPart",
                  [] {
                    return Msg().header(8, 0, 1).words({4, 12, 3001, 0});
                  }},
        Malformed{"UnknownType",
                  [] {
                    return Msg().header(8, 0, 1).words({9, 16, 5, 1});
                  }},
        Malformed{"StringLengthNegative",
                  [] {
                    return Msg().header(8, 0, 1).words({4, 24, 3001, 0, -1, 0});
                  }},
        Malformed{"StringLengthPastStrucLength",
                  [] {
                    return Msg().header(8, 0, 1).words({4, 24, 3001, 0, 5}).raw("ABCD");
                  }},
        Malformed{"StringStrucLengthNotOfFour",
                  [] {
                    return Msg().header(8, 0, 1).words({4, 22, 3001, 0, 2}).raw("AB");
                  }},
        Malformed{"IntegerListCountPastStrucLength",
                  [] {
                    return Msg().header(8, 0, 1).words({5, 24, 7, 3, 1, 2});
                  }},
        Malformed{"IntegerListCountNegative",
                  [] {
                    return Msg().header(8, 0, 1).words({5, 16, 7, -1});
                  }},
        Malformed{"IntegerListHugeCount",
                  [] {
                    return Msg().header(8, 0, 1).words({5, 20, 7, 0x7FFFFFFF, 1});
                  }},
        // 0x10000 elements of 0x10000 bytes: 2^32, which 32-bit arithmetic
        // would take for 0 and accept.
        Malformed{"StringListCountTimesWidthWraps32Bits",
                  [] {
                    return Msg().header(8, 0, 1).words({6, 24, 3010, 0, 0x10000, 0x10000});
                  }},
        Malformed{"StringListWidthNegative",
                  [] {
                    return Msg().header(8, 0, 1).words({6, 24, 3010, 0, 1, -1});
                  }},
        Malformed{"StringListZeroWidthMoreElementsThanBytes",
                  [] {
                    return Msg().header(8, 0, 1).words({6, 24, 3010, 0, 0x7FFFFFFF, 0});
                  }},
        Malformed{
            "GoodParametersThenABadOne",
            [] {
              return Msg().header(8, 0, 3).integer(5, 1).string(3001, 0, "OK").words({3, 16, 6});
            }}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PcfRead, SelectorsOfTheMessageAreChecked) {
  Bag unchecked;
  EXPECT_EQ(read(unchecked, Msg().header(8, 0, 1).integer(-5, 1)),
            failed(VKRC_SELECTOR_OUT_OF_RANGE));
  EXPECT_EQ(read(unchecked, Msg().header(8, 0, 1).integer(2500, 1)), kOk);
  EXPECT_EQ(read(unchecked, Msg().header(8, 0, 2).integer(5, 1).string(5, 0, "X")),
            failed(VKRC_INCONSISTENT_ITEM_TYPE));
  EXPECT_EQ(unchecked.selectors(), kSystemOrder);
  Bag checked(BAG_CHECK_SELECTORS);
  EXPECT_EQ(read(checked, Msg().header(8, 0, 1).integer(2500, 1)),
            failed(VKRC_SELECTOR_OUT_OF_RANGE));
  EXPECT_EQ(read(checked, Msg().header(8, 0, 1).strings(20, 0, 1, {"A"})),
            failed(VKRC_SELECTOR_OUT_OF_RANGE));
  EXPECT_EQ(checked.selectors(), kSystemOrder);
}

TEST(PcfRead, AZeroWidthListAsLongAsTheMessageIsRead) {
  Bag bag;
  // 60 bytes of message: up to 60 empty strings.
  EXPECT_EQ(read(bag, Msg().header(8, 0, 1).words({6, 24, 3010, 0, 20, 0})), kOk);
  EXPECT_EQ(bag.count(3010), 20);
  EXPECT_EQ(bag.string(3010, 19), "");
}

// Damaged copies of a message holding every parameter type: words set to
// the values that trip length arithmetic, bytes flipped, the length cut.
// Each copy sits in a block of exactly its length, so that a read past its
// end is caught by the address sanitizer; every read ends in success or one
// of the reader's reasons, and a failed one leaves only the system items.
TEST(PcfRead, DamagedMessagesNeverReadPastTheirEnd) {
  const std::vector<unsigned char> good = Msg()
                                              .header(8, 0, 4)
                                              .integer(5, 7)
                                              .string(3001, 819, "QNAME")
                                              .integers(7, {1, 2, 3})
                                              .strings(3010, 0, 3, {"A", "BCD"})
                                              .bytes();
  const std::int32_t kSharp[] = {0,  -1, 1,  3,  4,  5,   6,          16,
                                 20, 24, 28, 36, 60, -16, 0x7FFFFFFF, INT32_MIN};
  std::mt19937 random(20261228);
  Bag bag;
  int failures = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<unsigned char> m = good;
    const int damages = 1 + static_cast<int>(random() % 3);
    for (int d = 0; d < damages; ++d) {
      const size_t word = random() % (m.size() / 4);
      switch (random() % 3) {
        case 0: {
          const std::int32_t w = kSharp[random() % std::size(kSharp)];
          memcpy(m.data() + 4 * word, &w, 4);
          break;
        }
        case 1:
          m[random() % m.size()] ^= static_cast<unsigned char>(1u << (random() % 8));
          break;
        default:
          m.resize(random() % m.size());
          break;
      }
      if (m.size() < 4) break;
    }
    const auto block = std::make_unique<unsigned char[]>(std::max<size_t>(m.size(), 1));
    if (!m.empty()) memcpy(block.get(), m.data(), m.size());
    Result r;
    zaiPCFMsgToBag(static_cast<VKLONG>(m.size()), block.get(), bag.record(), &r.CompCode,
                   &r.Reason);
    SCOPED_TRACE(pcftest::hex(m));
    if (r == kOk) {
      EXPECT_LE(bag.count(SEL_ANY_USER), static_cast<VKLONG>(m.size()));
      continue;
    }
    ++failures;
    EXPECT_EQ(r.CompCode, VKCC_FAILED);
    EXPECT_TRUE(r.Reason == VKRC_BAG_CONVERSION_ERROR || r.Reason == VKRC_SELECTOR_OUT_OF_RANGE ||
                r.Reason == VKRC_INCONSISTENT_ITEM_TYPE)
        << r.Reason;
    EXPECT_EQ(bag.selectors(), kSystemOrder);
  }
  EXPECT_GT(failures, 1000) << "the damages should mostly be found";
}

// What the library writes, it reads back into the same bag, and writes
// again byte for byte.
TEST(PcfRoundTrip, AWrittenMessageReadsBackAndWritesTheSame) {
  Bag admin(BAG_ADMIN);
  Result r;
  vkAddInquiry(admin.handle(), 2016, &r.CompCode, &r.Reason);
  vkAddInquiry(admin.handle(), 20, &r.CompCode, &r.Reason);
  ASSERT_EQ(admin.addString(2016, "SYSTEM.DEFAULT.LOCAL.QUEUE"), kOk);
  ASSERT_EQ(admin.addInteger(20, 1), kOk);
  ASSERT_EQ(admin.addString(3010, "A"), kOk);
  ASSERT_EQ(admin.addString(3010, "LONGER"), kOk);
  const pcftest::Written first = pcftest::write(admin, 13);
  ASSERT_EQ(first.Result, kOk);
  Bag reread(BAG_ADMIN);
  ASSERT_EQ(read(reread, Msg().raw(std::string(first.Bytes.begin(), first.Bytes.end()))), kOk);
  EXPECT_EQ(reread.integer(SYS_COMMAND), 13);
  EXPECT_EQ(reread.userSelectors(), (std::vector<VKLONG>{2016, 20, 1002, 1002, 3010, 3010}));
  const pcftest::Written second = pcftest::write(reread, 13);
  ASSERT_EQ(second.Result, kOk);
  EXPECT_EQ(second.Bytes, first.Bytes);
}

}  // namespace
