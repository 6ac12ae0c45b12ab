// Writing bags as command messages, byte for byte: one table of bags, each
// with the message laid out by hand (pcf_support.h) or the reason the
// write must give; the message type and format by the message's type;
// buffers too small; the work area past 40 items; the 64-bit length of a
// message too long for DataLength; and the write into a buffer of its own.
#include <functional>
#include <string>

#include "pcf_support.h"

namespace {

using bagtest::Bag;
using bagtest::failed;
using bagtest::kOk;
using bagtest::Result;
using pcftest::Msg;

// A failed ASSERT leaves only this helper, not the test that called it; the test is still marked
// as failed, but its remaining steps run.
void inquiry(const Bag& bag, VKLONG selector) {
  Result r;
  vkAddInquiry(bag.handle(), selector, &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
}
// Affects the strings added after the call; those already in the bag keep the character set they
// were added with, as the StringListsByCharacterSet row shows.
void setCCSID(const Bag& bag, VKLONG ccsid) {
  Result r;
  vkSetInteger(bag.handle(), SYS_CCSID, INDEX_NONE, ccsid, &r.CompCode, &r.Reason);
  ASSERT_EQ(r, kOk);
}

// One row of the table: a bag created with Options is filled by Fill and written for Command.
// Outcome is compared in every row, the message only where Expected is set.
struct WriteCase {
  const char* Name;
  VKLONG Options;
  VKLONG Command;
  std::function<void(const Bag&)> Fill;
  std::function<Msg()> Expected;  // null when the write fails
  Result Outcome;
};

class PcfWrite : public ::testing::TestWithParam<WriteCase> {};

// The message goes into the default 4096-byte buffer of pcftest::write, so a row that expects
// success must describe a message that fits in it.
TEST_P(PcfWrite, WritesTheMessageByteForByte) {
  const WriteCase& c = GetParam();
  Bag bag(c.Options);
  ASSERT_TRUE(bag.ok());
  c.Fill(bag);
  const pcftest::Written w = pcftest::write(bag, c.Command);
  EXPECT_EQ(w.Result, c.Outcome);
  // An empty std::function tests as false, so a row for a refused write ends here, after its
  // reason has been compared.
  if (!c.Expected) return;
  const Msg expected = c.Expected();
  EXPECT_EQ(w.DataLength, expected.length());
  EXPECT_EQ(w.Bytes, expected.bytes())
      << "got      " << pcftest::hex(w.Bytes) << "\nexpected " << pcftest::hex(expected.bytes());
}

// The last argument turns each Name into part of the test's name, so names must be unique and made
// of letters and digits only.
INSTANTIATE_TEST_SUITE_P(
    Table, PcfWrite,
    ::testing::Values(
        WriteCase{"UserBag", 0, 0,
                  [](const Bag& b) {
                    ASSERT_EQ(b.addInteger(5, 7), kOk);
                    ASSERT_EQ(b.addString(2016, "QNAM"), kOk);
                  },
                  [] { return Msg().header(8, 0, 2).integer(5, 7).string(2016, 0, "QNAM"); }, kOk},
        WriteCase{"FiveByteStringPadsWithZeros", 0, 0,
                  [](const Bag& b) { ASSERT_EQ(b.addString(3001, "ABCDE"), kOk); },
                  [] {
                    // Spelled out in words rather than with Msg::string, so the padding is checked
                    // apart from that helper's own rounding: 20 + 5 is rounded up to 28, while the
                    // length word stays 5.
                    return Msg().header(8, 0, 1).words({4, 28, 3001, 0, 5}).raw("ABCDE").zeros(3);
                  },
                  kOk},
        WriteCase{"EmptyString", 0, 0, [](const Bag& b) { ASSERT_EQ(b.addString(3001, ""), kOk); },
                  [] {
                    // An empty string is still a parameter and is counted in the header; it is
                    // just the 20 fixed bytes, with no text and no padding.
                    return Msg().header(8, 0, 1).words({4, 20, 3001, 0, 0});
                  },
                  kOk},
        WriteCase{"HeaderFromTheSystemItems", 0, 42,
                  [](const Bag& b) {
                    Result r;
                    // The results of these calls are not checked one by one; a value that was not
                    // set would show up as a different header word. The command 42 is not among
                    // them, as it comes from the argument of the write.
                    vkSetInteger(b.handle(), SYS_MSG_SEQ_NUMBER, INDEX_NONE, 3, &r.CompCode,
                                 &r.Reason);
                    vkSetInteger(b.handle(), SYS_CONTROL, INDEX_NONE, 0, &r.CompCode, &r.Reason);
                    vkSetInteger(b.handle(), SYS_COMP_CODE, INDEX_NONE, 1, &r.CompCode, &r.Reason);
                    vkSetInteger(b.handle(), SYS_REASON, INDEX_NONE, 3008, &r.CompCode, &r.Reason);
                    vkSetInteger(b.handle(), SYS_TYPE, INDEX_NONE, 2, &r.CompCode, &r.Reason);
                  },
                  [] { return Msg().header(2, 42, 0, 3, 0, 1, 3008); }, kOk},
        // Required parameters first, then the inquiries as the command's list.
        WriteCase{"InquireQueueRequiredFirstThenAttributeList", BAG_ADMIN, 13,
                  [](const Bag& b) {
                    // The inquiries go in before the name, yet the name must lead the message.
                    // Both selectors collapse into one integer list under 1002, so the header
                    // counts two parameters for three items.
                    inquiry(b, 2016);
                    inquiry(b, 20);
                    ASSERT_EQ(b.addString(2016, "Q1"), kOk);
                  },
                  [] {
                    return Msg().header(1, 13, 2).string(2016, 0, "Q1").integers(1002, {2016, 20});
                  },
                  kOk},
        WriteCase{"InquireQueueOptionalTypeAfterTheName", BAG_ADMIN, 13,
                  [](const Bag& b) {
                    // Added as inquiry, 20, 2016 and written as 2016, 20, 1002: the required name
                    // moves to the front and the attribute list to the end. A single inquiry still
                    // makes a list.
                    inquiry(b, 2016);
                    ASSERT_EQ(b.addInteger(20, 1), kOk);
                    ASSERT_EQ(b.addString(2016, "Q1"), kOk);
                  },
                  [] {
                    return Msg()
                        .header(1, 13, 3)
                        .string(2016, 0, "Q1")
                        .integer(20, 1)
                        .integers(1002, {2016});
                  },
                  kOk},
        WriteCase{"ChangeQueueWithoutName", BAG_ADMIN, 8,
                  [](const Bag& b) { ASSERT_EQ(b.addInteger(20, 1), kOk); }, nullptr,
                  failed(VKRC_PARAMETER_MISSING)},
        WriteCase{"RequiredNameTwice", BAG_ADMIN, 9,
                  [](const Bag& b) {
                    ASSERT_EQ(b.addString(2016, "A"), kOk);
                    ASSERT_EQ(b.addString(2016, "B"), kOk);
                  },
                  nullptr, failed(VKRC_SELECTOR_NOT_UNIQUE)},
        WriteCase{"RequiredNameOfTheWrongType", BAG_COMMAND | BAG_REORDER, 9,
                  [](const Bag& b) { ASSERT_EQ(b.addInteger(2016, 1), kOk); }, nullptr,
                  failed(VKRC_SELECTOR_WRONG_TYPE)},
        WriteCase{"ResumeClusterByNamelist", BAG_ADMIN, 71,
                  [](const Bag& b) { ASSERT_EQ(b.addString(2030, "NL"), kOk); },
                  [] { return Msg().header(1, 71, 1).string(2030, 0, "NL"); }, kOk},
        WriteCase{"ResumeClusterByNameBeforeNamelist", BAG_ADMIN, 72,
                  [](const Bag& b) {
                    // The namelist is added first so that the expected order can only come from
                    // the write, which puts 2029 ahead of 2030.
                    ASSERT_EQ(b.addString(2030, "NL"), kOk);
                    ASSERT_EQ(b.addString(2029, "CL"), kOk);
                  },
                  [] { return Msg().header(1, 72, 2).string(2029, 0, "CL").string(2030, 0, "NL"); },
                  kOk},
        WriteCase{"ResumeClusterWithNeither", BAG_ADMIN, 71, [](const Bag&) {}, nullptr,
                  failed(VKRC_PARAMETER_MISSING)},
        WriteCase{"InquiryForACommandWithoutAList", BAG_ADMIN, 9,
                  [](const Bag& b) {
                    // The name is supplied so that the refusal rests on the inquiry alone and not
                    // on a missing parameter.
                    ASSERT_EQ(b.addString(2016, "Q"), kOk);
                    inquiry(b, 20);
                  },
                  nullptr, failed(VKRC_INQUIRY_COMMAND_ERROR)},
        // List forms.
        WriteCase{
            "ListFormWithoutReorderKeepsApartStrings", BAG_LIST_FORM, 0,
            [](const Bag& b) {
              // The integer between the two strings breaks the run. Without BAG_REORDER the write
              // does not look past it, so each string stays a plain string parameter.
              ASSERT_EQ(b.addString(3010, "A"), kOk);
              ASSERT_EQ(b.addInteger(7, 1), kOk);
              ASSERT_EQ(b.addString(3010, "BB"), kOk);
            },
            [] {
              return Msg().header(8, 0, 3).string(3010, 0, "A").integer(7, 1).string(3010, 0, "BB");
            },
            kOk},
        WriteCase{"ListFormWithReorderMakesOneStringList", BAG_LIST_FORM | BAG_REORDER, 0,
                  [](const Bag& b) {
                    // The same items as in the row above, but here the second string is drawn
                    // forward to join the first at its place, and the integer follows the list.
                    // Three items become two parameters.
                    ASSERT_EQ(b.addString(3010, "A"), kOk);
                    ASSERT_EQ(b.addInteger(7, 1), kOk);
                    ASSERT_EQ(b.addString(3010, "BB"), kOk);
                  },
                  [] {
                    // StrucLength 28: two elements of 2, "A" and one zero byte.
                    return Msg()
                        .header(8, 0, 2)
                        .words({6, 28, 3010, 0, 2, 2})
                        .raw("A")
                        .zeros(1)
                        .raw("BB")
                        .integer(7, 1);
                  },
                  kOk},
        WriteCase{"IntegerListOfTheUnbrokenRun", BAG_LIST_FORM, 0,
                  [](const Bag& b) {
                    // Only neighbours are joined: 1 and 2 form a list, 8 ends the run, and the
                    // last 7 becomes a plain integer, giving three parameters. The first element
                    // names std::pair so that the braced ones after it take the same type.
                    for (auto [s, v] : {std::pair{7, 1}, {7, 2}, {8, 3}, {7, 4}}) {
                      ASSERT_EQ(b.addInteger(s, v), kOk);
                    }
                  },
                  [] {
                    return Msg().header(8, 0, 3).integers(7, {1, 2}).integer(8, 3).integer(7, 4);
                  },
                  kOk},
        WriteCase{"IntegerListWithReorderTakesEveryOne", BAG_LIST_FORM | BAG_REORDER, 0,
                  [](const Bag& b) {
                    // With reordering the value 4 is taken from behind selector 8, so the list
                    // holds 1, 2, 4 in the order they were added and 8 comes after it.
                    for (auto [s, v] : {std::pair{7, 1}, {7, 2}, {8, 3}, {7, 4}}) {
                      ASSERT_EQ(b.addInteger(s, v), kOk);
                    }
                  },
                  [] {
                    return Msg().header(8, 0, 2).integers(7, {1, 2, 4}).integer(8, 3);
                  },
                  kOk},
        WriteCase{"AttributeListEvenForOneValue", BAG_LIST_FORM, 0,
                  [](const Bag& b) { ASSERT_EQ(b.addInteger(1002, 20), kOk); },
                  [] { return Msg().header(8, 0, 1).integers(1002, {20}); }, kOk},
        // Strings of another character set stay out of the list, and the
        // list's width is its longest element, padded to 4 with zeros.
        WriteCase{
            "StringListsByCharacterSet", BAG_LIST_FORM | BAG_REORDER, 0,
            [](const Bag& b) {
              // This string is added before the character set changes, so it is written alone with
              // 0, though it shares selector 3010 with the two that follow.
              ASSERT_EQ(b.addString(3010, "A"), kOk);
              setCCSID(b, 850);
              ASSERT_EQ(b.addString(3010, "BBB"), kOk);
              ASSERT_EQ(b.addString(3010, "C"), kOk);
            },
            [] {
              return Msg().header(8, 0, 2).string(3010, 0, "A").strings(3010, 850, 3, {"BBB", "C"});
            },
            kOk},
        WriteCase{"NestedBag", 0, 0,
                  [](const Bag& b) {
                    zaiBAG* inner = nullptr;
                    VKLONG cc, rc;
                    zaiCreateBag(0, &inner, &cc, &rc);
                    zaiAddBag(b.record(), 4001, inner, &cc, &rc);
                    // The nested bag must be accepted when it is added, so that the refusal is
                    // known to come from the write.
                    ASSERT_EQ(rc, VKRC_NONE);
                  },
                  nullptr, failed(VKRC_NESTED_BAG_NOT_SUPPORTED)}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(PcfWriteDescriptor, TypeAndFormatFollowTheMessageType) {
  // Type 99 has no mapping of its own and gets the same pair as type 8, the fallback for types
  // other than the command, reply and event ones.
  const struct {
    VKLONG PcfType;
    VKLONG MessageType;
    const char* Format;
  } rows[] = {{1, VKMT_REQUEST, VKFMT_ADMIN},
              {2, VKMT_REPLY, VKFMT_ADMIN},
              {7, VKMT_DATAGRAM, VKFMT_EVENT},
              {8, VKMT_DATAGRAM, VKFMT_PCF},
              {99, VKMT_DATAGRAM, VKFMT_PCF}};
  for (const auto& row : rows) {
    Bag bag;
    Result r;
    vkSetInteger(bag.handle(), SYS_TYPE, INDEX_NONE, row.PcfType, &r.CompCode, &r.Reason);
    const pcftest::Written w = pcftest::write(bag, 0);
    EXPECT_EQ(w.Result, kOk);
    EXPECT_EQ(w.MessageType, row.MessageType) << row.PcfType;
    // Written::Format always holds eight characters, so the comparison covers the whole field,
    // including any trailing blanks.
    EXPECT_EQ(w.Format, row.Format) << row.PcfType;
  }
  // A failed write sets neither.
  Bag bag;
  ASSERT_EQ(bag.addInteger(5, 7), kOk);
  // The message needs 36 + 16 = 52 bytes, so 40 makes the write fail; the -1 and the question
  // marks expected below are the values pcftest::write puts there before the call.
  const pcftest::Written w = pcftest::write(bag, 0, 40);
  EXPECT_EQ(w.MessageType, -1);
  EXPECT_EQ(w.Format, "????????");
}

TEST(PcfWriteLength, ATooSmallBufferGetsTheLengthNeededAndNothingPastItsEnd) {
  Bag bag;
  ASSERT_EQ(bag.addInteger(5, 7), kOk);
  ASSERT_EQ(bag.addString(2016, "QNAM"), kOk);
  // The message is 36 + 16 + 24 = 76 bytes. The lengths fall at nothing, one short of the header,
  // exactly the header, inside the integer, exactly after it, and one byte short of the whole.
  for (VKLONG length : {0, 35, 36, 40, 52, 75}) {
    // Sixteen filler bytes lie past the length the call is told about, so an overrun lands in
    // memory the test owns and is seen in the loop below. Bytes before that length are not
    // examined, as a failed write may have filled some of them.
    std::vector<unsigned char> buffer(static_cast<size_t>(length) + 16, 0xEE);
    VKLONG dataLength = -1, type = -1;
    char format[8];
    Result r;
    zaiBagToPCFMsg(bag.record(), 0, length, buffer.data(), &dataLength, &type, format, &r.CompCode,
                   &r.Reason);
    EXPECT_EQ(r, failed(VKRC_BUFFER_LENGTH_ERROR)) << length;
    EXPECT_EQ(dataLength, 76) << length;
    for (size_t i = static_cast<size_t>(length); i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " written past a buffer of " << length;
    }
  }
}

TEST(PcfWriteLength, AMessageLongerThanDataLengthCanSayIsTooLong) {
  // One list of 2201 strings, each as wide as the longest (a million
  // bytes): more than 2^31 - 1 bytes from a bag of a few megabytes.
  Bag bag(BAG_LIST_FORM | BAG_REORDER);
  // This one string sets the width of every element: 36 + 24 + 2201 * 1000000 is 2201000060 bytes,
  // above the 2147483647 that DataLength can hold. Both options are needed for the strings to
  // become a single list.
  ASSERT_EQ(bag.addString(3010, std::string(1000000, 'L')), kOk);
  for (int i = 0; i < 2200; ++i) ASSERT_EQ(bag.addString(3010, "s"), kOk);
  unsigned char buffer[40];
  VKLONG dataLength = -1, type = -1;
  char format[8];
  Result r;
  zaiBagToPCFMsg(bag.record(), 0, sizeof buffer, buffer, &dataLength, &type, format, &r.CompCode,
                 &r.Reason);
  EXPECT_EQ(r, failed(VKRC_BUFFER_LENGTH_ERROR));
  // Kept in 32 bits, the length 2201000060 would turn into a negative number, which a caller could
  // not use to size a buffer.
  EXPECT_EQ(dataLength, 0x7FFFFFFF) << "at its largest, never a wrapped value";
  // A non-null marker, never dereferenced: finding nullptr afterwards proves that the call itself
  // cleared the pointer.
  void* own = reinterpret_cast<void*>(1);
  zaiBagToPCFMsgInVKAIBuffer(bag.record(), 0, &own, &dataLength, &type, format, &r.CompCode,
                             &r.Reason);
  EXPECT_EQ(r, failed(VKRC_BUFFER_LENGTH_ERROR));
  EXPECT_EQ(own, nullptr);
  EXPECT_EQ(dataLength, 0x7FFFFFFF);
}

TEST(PcfWriteArea, MoreThanFortyItemsInAList) {
  Bag bag(BAG_LIST_FORM | BAG_REORDER);
  Msg expected;
  // The list is 16 + 4 * 60 = 256 bytes long, and its values are appended in the loop as the same
  // numbers go into the bag.
  expected.header(8, 0, 2).words({5, 16 + 4 * 60, 7, 60});
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(bag.addInteger(7, i), kOk);
    expected.word(i);
    // Selector 8 goes in after 31 of the 60 values, so the write has to collect the other 29 from
    // behind it while keeping their order; 8 itself is written last.
    if (i == 30) {
      ASSERT_EQ(bag.addInteger(8, 99), kOk);
    }
  }
  expected.integer(8, 99);
  const pcftest::Written w = pcftest::write(bag, 0);
  EXPECT_EQ(w.Result, kOk);
  EXPECT_EQ(w.Bytes, expected.bytes());
}

TEST(PcfWriteOwnBuffer, IsExactlyAsLongAsTheMessage) {
  Bag bag;
  // Longer than the 4096 bytes pcftest::write offers by default: the message is 36 + 20 + 5000 =
  // 5056 bytes.
  const std::string big(5000, 'b');
  ASSERT_EQ(bag.addString(3001, big), kOk);
  void* buffer = nullptr;
  VKLONG dataLength = -1, type = -1;
  char format[8];
  Result r;
  zaiBagToPCFMsgInVKAIBuffer(bag.record(), 0, &buffer, &dataLength, &type, format, &r.CompCode,
                             &r.Reason);
  ASSERT_EQ(r, kOk);
  ASSERT_NE(buffer, nullptr);
  const Msg expected = Msg().header(8, 0, 1).string(3001, 0, big);
  // Asserted rather than expected, because the memcmp below reads that many bytes from the
  // library's buffer.
  ASSERT_EQ(dataLength, expected.length());
  EXPECT_EQ(memcmp(buffer, expected.data(), expected.bytes().size()), 0);
  EXPECT_EQ(type, VKMT_DATAGRAM);
  // Takes the address of the pointer so that it can set it to null once the buffer is released.
  zaiFreeVKAIBuffer(&buffer);
  EXPECT_EQ(buffer, nullptr);
  // A failed write returns no buffer.
  Bag admin(BAG_ADMIN);
  // Command 8 needs a queue name and this bag is empty, so the write fails; the marker shows that
  // the pointer is cleared on that path too.
  buffer = reinterpret_cast<void*>(1);
  zaiBagToPCFMsgInVKAIBuffer(admin.record(), 8, &buffer, &dataLength, &type, format, &r.CompCode,
                             &r.Reason);
  EXPECT_EQ(r, failed(VKRC_PARAMETER_MISSING));
  EXPECT_EQ(buffer, nullptr);
}

}  // namespace
