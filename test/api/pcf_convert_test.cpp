// Conversion of command messages on get (vpiConvertData, no queue
// manager): integers by encoding, strings by character set with their
// length fields rebuilt, string lists that widen, segments, the header's
// parameter count, and messages whose lengths lie, which come back as
// they were.
#include <memory>
#include <tuple>
#include <utility>
#include <string>
#include <vector>

#include "api_support.h"
#include "subpool_support.h"
#include "vkdc.h"
#include "xcsint.h"

namespace {

using Bytes = std::vector<u8>;

// A command message built field by field in one byte order.
class Pcf {
 public:
  explicit Pcf(bool big) : big_(big) {}
  Pcf& word(i32 v) {
    const u32 x = big_ ? __builtin_bswap32(static_cast<u32>(v)) : static_cast<u32>(v);
    const auto* p = reinterpret_cast<const u8*>(&x);
    b_.insert(b_.end(), p, p + 4);
    return *this;
  }
  Pcf& raw(const Bytes& v) {
    b_.insert(b_.end(), v.begin(), v.end());
    return *this;
  }
  Pcf& pad(u8 fill) {
    while (b_.size() % 4 != 0) b_.push_back(fill);
    return *this;
  }
  Pcf& header(i32 type, i32 count) { return word(type).word(36).word(1).word(2).word(1).word(1).word(0).word(0).word(count); }
  Pcf& integer(i32 selector, i32 value) { return word(3).word(16).word(selector).word(value); }
  Pcf& integers(i32 selector, const std::vector<i32>& values) {
    word(5).word(16 + 4 * static_cast<i32>(values.size())).word(selector).word(static_cast<i32>(values.size()));
    for (i32 v : values) word(v);
    return *this;
  }
  // A string, StrucLength from its length unless given.
  Pcf& string(i32 selector, i32 ccsid, const Bytes& s, u8 fill = 0, i32 strucLength = 0) {
    const i32 length = static_cast<i32>(s.size());
    word(4).word(strucLength != 0 ? strucLength : (20 + length + 3) / 4 * 4).word(selector).word(ccsid).word(length);
    return raw(s).pad(fill);
  }
  Pcf& strings(i32 selector, i32 ccsid, i32 width, const std::vector<Bytes>& elements, u8 fill = 0) {
    const i32 count = static_cast<i32>(elements.size());
    word(6).word((24 + count * width + 3) / 4 * 4).word(selector).word(ccsid).word(count).word(width);
    for (const Bytes& e : elements) raw(e);
    return pad(fill);
  }
  const Bytes& bytes() const { return b_; }

 private:
  bool big_;
  Bytes b_;
};

// Bytes converted from one CCSID to another by the common services.
Bytes convertBytes(i32 from, i32 to, const Bytes& text) {
  Bytes out(text.size() * 4 + 4);
  u32 length = static_cast<u32>(out.size());
  EXPECT_EQ(xcsConvertString(from, to, text.data(), static_cast<u32>(text.size()), out.data(),
                             &length, 0),
            0u);
  out.resize(length);
  return out;
}
// Text in a CCSID, made from its 850 form.
Bytes in(i32 ccsid, const std::string& text) {
  return convertBytes(850, ccsid, Bytes(text.begin(), text.end()));
}

// One conversion on get into the native encoding and a CCSID, with an
// invalid connection handle: CompCode and Reason.
std::pair<VKLONG, VKLONG> getConvert(VKMD& md, u8* buffer, VKLONG* dataLength, VKLONG size,
                                     i32 targetCCSID) {
  VKLONG cc = 0, reason = 0, returned = 0;
  EXPECT_EQ(vpiConvertData(VKHC_UNUSABLE_HCONN, VKENC_NATIVE, targetCCSID, 0, &md, buffer,
                           dataLength, size, &cc, &reason, &returned),
            0u);
  return {cc, reason};
}

struct Case {
  const char* Name;
  i32 SourceEncoding, SourceCCSID;
  VKLONG Flags, Offset;  // of a segment
  Bytes Message;
  i32 TargetCCSID;
  VKLONG CompCode, Reason;
  Bytes Expected;  // the buffer afterwards (the message when it is refused)
};

class PcfConversion : public sptest::PrivateSubpool {
 protected:
  void check(const Case& c) {
    SCOPED_TRACE(c.Name);
    VKMD md{};
    memcpy(md.StrucId, VKMD_STRUC_ID, 4);
    md.Version = VKMD_VERSION_2;
    md.Encoding = c.SourceEncoding;
    md.CodedCharSetId = c.SourceCCSID;
    memcpy(md.Format, VKFMT_ADMIN, 8);
    md.MsgFlags = c.Flags;
    md.Offset = c.Offset;
    md.OriginalLength = VKOL_UNDEFINED;
    Bytes buffer = c.Message;
    VKLONG dataLength = static_cast<VKLONG>(buffer.size());
    const auto [cc, reason] = getConvert(md, buffer.data(), &dataLength,
                                         static_cast<VKLONG>(buffer.size()), c.TargetCCSID);
    EXPECT_EQ(cc, c.CompCode);
    EXPECT_EQ(reason, c.Reason);
    EXPECT_EQ(buffer, c.Expected);
    if (c.Reason == 0) {
      EXPECT_EQ(md.Encoding, VKENC_NATIVE);
      EXPECT_EQ(md.CodedCharSetId, c.TargetCCSID);
    } else {
      EXPECT_EQ(md.Encoding, c.SourceEncoding);
      EXPECT_EQ(dataLength, static_cast<VKLONG>(c.Message.size()));
    }
  }
};

constexpr i32 kBig = 0x111;

// A command message of every parameter type, in one byte order and CCSID:
// the first string names the CCSID, the list and the last string carry
// unnamed (0 for the message's).
Bytes everyType(bool big, i32 ccsid, i32 unnamed) {
  return Pcf(big)
      .header(1, 5)
      .integer(1, 7)
      .string(2016, ccsid, in(ccsid, "QNAME.ONE"))
      .integers(1002, {1, 2, 3})
      .strings(2002, unnamed, 4, {in(ccsid, "ABCD"), in(ccsid, "EFGH"), in(ccsid, "IJKL")})
      .string(2003, unnamed, in(ccsid, "X1"))
      .bytes();
}

TEST_F(PcfConversion, Table) {
  const Bytes name500 = in(500, "QNAME.ONE"), name850 = in(850, "QNAME.ONE");
  const std::vector<Bytes> list500 = {in(500, "ABCD"), in(500, "EFGH"), in(500, "IJKL")};
  const Bytes every = everyType(true, 500, 0);
  const Bytes everyConverted = everyType(false, 850, 850);
  // A string of five bytes: its padding comes out as zeros.
  const Bytes five = Pcf(true).header(1, 1).string(2016, 0, in(500, "ABCDE"), 0xFF).bytes();
  const Bytes fiveConverted = Pcf(false).header(1, 1).string(2016, 850, in(850, "ABCDE")).bytes();
  // Three parameters under a count of two: the third stays as it came.
  const Bytes three = Pcf(true).header(1, 2).integer(1, 1).integer(2, 2).integer(3, 3).bytes();
  Bytes threeConverted = Pcf(false).header(1, 2).integer(1, 1).integer(2, 2).bytes();
  threeConverted.insert(threeConverted.end(), three.end() - 16, three.end());
  // A middle segment: parameters only, to the end of its data.
  const Bytes middle = Pcf(true).integer(1, 9).string(2016, 0, name500).bytes();
  const Bytes middleConverted = Pcf(false).integer(1, 9).string(2016, 850, name850).bytes();
  const Bytes middleBadType = Pcf(true).integer(1, 9).word(9).word(16).word(1).word(1).bytes();

  // Lengths that lie.
  const Bytes strucPastEnd = Pcf(true).header(1, 2).integer(1, 7).word(3).word(400).word(2).word(2).bytes();
  const Bytes strucZero = Pcf(true).header(1, 1).word(3).word(0).word(2).word(2).bytes();
  const Bytes strucNegative = Pcf(true).header(1, 1).word(4).word(-8).word(2016).word(0).word(4).raw(in(500, "ABCD")).bytes();
  const Bytes strucBelowFixed = Pcf(true).header(1, 1).word(6).word(16).word(2002).word(0).bytes();
  const Bytes stringPastStruc = Pcf(true).header(1, 1).string(2016, 0, in(500, "ABCD"), 0, 24).bytes();
  Bytes stringLonger = stringPastStruc;
  stringLonger[36 + 19] = 40;  // StringLength 40 in a structure of 24
  Bytes listLonger = Pcf(true).header(1, 1).strings(2002, 0, 4, list500).bytes();
  listLonger[36 + 19] = 4;  // Count 4 in a structure of 3 elements
  const Bytes headerLength = [] {
    Bytes b = Pcf(true).header(1, 0).bytes();
    b[7] = 40;
    return b;
  }();

  const std::vector<Case> cases = {
      {"every type, big-endian 500 to native 850", kBig, 500, 0, 0, every, 850, 0, 0, everyConverted},
      {"a five-byte string", kBig, 500, 0, 0, five, 850, 0, 0, fiveConverted},
      {"a count of two before three parameters", kBig, 500, 0, 0, three, 850, 0, 0, threeConverted},
      {"a middle segment", kBig, 500, VKMF_SEGMENT, 100, middle, 850, 0, 0, middleConverted},
      {"a middle segment with a type of none", kBig, 500, VKMF_SEGMENT, 100, middleBadType, 850, 1, 2119, middleBadType},
      {"StrucLength past the end", kBig, 500, 0, 0, strucPastEnd, 850, 1, 2119, strucPastEnd},
      {"StrucLength 0", kBig, 500, 0, 0, strucZero, 850, 1, 2119, strucZero},
      {"StrucLength negative", kBig, 500, 0, 0, strucNegative, 850, 1, 2119, strucNegative},
      {"StrucLength below the fixed part", kBig, 500, 0, 0, strucBelowFixed, 850, 1, 2119, strucBelowFixed},
      {"StringLength past StrucLength", kBig, 500, 0, 0, stringLonger, 850, 1, 2119, stringLonger},
      {"Count x StringLength past StrucLength", kBig, 500, 0, 0, listLonger, 850, 1, 2119, listLonger},
      {"a header of 40 bytes", kBig, 500, 0, 0, headerLength, 850, 1, 3002, headerLength},
  };
  for (const Case& c : cases) check(c);
}

// A string parameter without a CCSID of its own in a message of CCSID -1
// cannot be converted.
TEST_F(PcfConversion, AStringWithoutACCSIDInAMessageOfNoneIsRefused) {
  const Bytes m = Pcf(true).header(1, 1).string(2016, 0, in(500, "ABCD")).bytes();
  check({"no CCSID", kBig, -1, 0, 0, m, 850, 1, 2111, m});
}

// A list into a mixed character set in which only the second element
// grows: every element is moved to a slot of the new width and the
// shorter ones are filled with the target's blank.
TEST_F(PcfConversion, AStringListWidensToItsWidestElement) {
  const Bytes kanji = {0x93, 0xFA};  // one double-byte character of 943
  Bytes second = in(943, "12");
  second.insert(second.end(), kanji.begin(), kanji.end());
  const std::vector<Bytes> elements = {in(943, "1234"), second, in(943, "5678")};
  std::vector<Bytes> converted;
  for (const Bytes& e : elements) converted.push_back(convertBytes(943, 930, e));
  ASSERT_EQ(converted[0].size(), 4u);
  ASSERT_EQ(converted[1].size(), 6u);  // shift out, two bytes, shift in
  ASSERT_EQ(converted[2].size(), 4u);
  for (size_t i : {0u, 2u}) converted[i].insert(converted[i].end(), {0x40, 0x40});
  const Bytes m = Pcf(false).header(1, 1).strings(2002, 0, 4, elements).bytes();
  const Bytes expected = Pcf(false).header(1, 1).strings(2002, 930, 6, converted).bytes();
  ASSERT_EQ(expected.size(), 36u + 44u);
  Bytes buffer = m;
  buffer.resize(expected.size(), 0);  // room for the wider list
  VKMD md{};
  memcpy(md.StrucId, VKMD_STRUC_ID, 4);
  md.Version = VKMD_VERSION_2;
  md.Encoding = VKENC_NATIVE;
  md.CodedCharSetId = 943;
  memcpy(md.Format, VKFMT_ADMIN, 8);
  VKLONG dataLength = static_cast<VKLONG>(m.size());
  auto [cc, reason] = getConvert(md, buffer.data(), &dataLength, static_cast<VKLONG>(buffer.size()), 930);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(dataLength, static_cast<VKLONG>(expected.size()));
  EXPECT_EQ(buffer, expected);
  // Without the room for the wider list: refused, the message as it came.
  buffer = m;
  dataLength = static_cast<VKLONG>(m.size());
  md.CodedCharSetId = 943;
  md.Encoding = VKENC_NATIVE;
  std::tie(cc, reason) = getConvert(md, buffer.data(), &dataLength, static_cast<VKLONG>(buffer.size()), 930);
  EXPECT_EQ(reason, VKRC_CONVERTED_MSG_TOO_BIG);
  EXPECT_EQ(buffer, m);
  // Counts and widths that lie, element by element: converted whole or
  // given back as they came, each in a block of exactly its length.
  const i32 values[] = {0, 1, 2, 3, 4, 5, 6, 100, 0x7FFFFFFF, -1, static_cast<i32>(0x80000000)};
  // (field 0: a count whose arrays would wrap a 32-bit size, with
  // zero-width strings.)
  for (size_t field : {0u, 16u, 20u}) {
    for (i32 v : values) {
      Bytes damaged = m;
      if (field == 0) {
        const i32 wraps[] = {0x10000001, 0};
        memcpy(damaged.data() + 36 + 16, wraps, 8);
      } else {
        memcpy(damaged.data() + 36 + field, &v, 4);
      }
      std::unique_ptr<u8[]> block(new u8[damaged.size()]);
      memcpy(block.get(), damaged.data(), damaged.size());
      md.CodedCharSetId = 943;
      md.Encoding = VKENC_NATIVE;
      dataLength = static_cast<VKLONG>(damaged.size());
      std::tie(cc, reason) =
          getConvert(md, block.get(), &dataLength, static_cast<VKLONG>(damaged.size()), 930);
      if (reason != 0) {
        EXPECT_EQ(Bytes(block.get(), block.get() + damaged.size()), damaged)
            << "field " << field << " = " << v;
      }
    }
  }
}

// Every word of a message of every parameter type replaced by values that
// lie about lengths, counts and types, each in a block of exactly the
// message's length (the sanitizer builds see any access past it): each is
// converted whole or comes back exactly as it was.
TEST_F(PcfConversion, DamagedMessagesConvertOrComeBackAsTheyWere) {
  const Bytes every = everyType(true, 500, 0);
  const i32 length = static_cast<i32>(every.size());
  const i32 values[] = {0, 1, 3, 4, 5, 6, 7, 8, 15, 16, 17, 20, 24, 36, length - 36, length,
                        length + 4, 0x7FFFFFFF, -1, -4, static_cast<i32>(0x80000000)};
  int converted = 0, refused = 0;
  for (size_t at = 0; at + 4 <= every.size(); at += 4) {
    for (i32 v : values) {
      Bytes damaged = every;
      const u32 x = __builtin_bswap32(static_cast<u32>(v));
      memcpy(damaged.data() + at, &x, 4);
      for (VKLONG flags : {VKLONG{0}, VKLONG{VKMF_SEGMENT}}) {
        std::unique_ptr<u8[]> block(new u8[damaged.size()]);
        memcpy(block.get(), damaged.data(), damaged.size());
        VKMD md{};
        memcpy(md.StrucId, VKMD_STRUC_ID, 4);
        md.Version = VKMD_VERSION_2;
        md.Encoding = kBig;
        md.CodedCharSetId = 500;
        memcpy(md.Format, VKFMT_ADMIN, 8);
        md.MsgFlags = flags;
        md.Offset = flags != 0 ? 64 : 0;
        VKLONG dataLength = static_cast<VKLONG>(damaged.size());
        const VKLONG reason =
            getConvert(md, block.get(), &dataLength, static_cast<VKLONG>(damaged.size()), 850)
                .second;
        if (reason == 0) {
          ++converted;
        } else {
          ++refused;
          EXPECT_EQ(Bytes(block.get(), block.get() + damaged.size()), damaged)
              << "word " << at / 4 << " = " << v << " reason " << reason;
        }
      }
    }
  }
  EXPECT_GT(converted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
