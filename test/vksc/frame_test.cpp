// The command processor frame: the checked unpacker and the selector-list
// unpacker against malformed and well-formed messages (tables of cases),
// the name checks, the requester identity, the error responses byte for
// byte, the dead-lettering of a response that cannot be put, and the
// channel-code and date mappings.
#include <dirent.h>

#include <ctime>

#include "bagread.h"
#include "vkmtest.h"
#include "pcm_support.h"

namespace pcmtest {
namespace {

// The tables of a processor that takes a queue name (2016, up to 48), a
// description (2013, up to 64), the names (2020, up to 96), a message exit
// list (3509, up to 128), CURDEPTH (3) and MAXDEPTH (15), and force and
// replace.
constexpr int32_t kAllowed[] = {2016, 2013, 2020, 3509, 3, 15};
// Parallel to kAllowed by index: the greatest length of the value at the same position, so 2016
// may have 48 characters and 3509 up to 128. The integers 3 and 15 have no length and hold 0. Both
// tables and the 6 passed to the unpacker have to change together.
constexpr int32_t kMax[] = {48, 64, 96, 128, 0, 0};

// The unpacker's outputs, preset to values that a successful call has to replace: codes and counts
// start at -1, and force and replace at 1, so that a default of 0 is seen to be written. foundIds
// and intValues have six slots, one for each entry of kAllowed.
struct Unpacked {
  int32_t compCode = -1, reason = -1;
  int32_t force = 1, replace = 1;
  int32_t found = -1, ints = -1, area = 0;
  int32_t foundIds[6] = {}, intValues[6] = {};
  int32_t remaining = 0;
  unsigned char stringArea[512];
  unsigned char* next = nullptr;
};

class Frame : public PcmFixture {
 protected:
  // Runs the unpacker over the message as it would lie in the command buffer: past the 36-byte
  // header, with the remaining length reduced by the same 36. A negative parmCount means that the
  // count is read from the header at offset 32. The returned next points into command_, which
  // belongs to the fixture, so it stays valid after the return.
  Unpacked unpack(const Msg& m, const int32_t* idReasons = nullptr, int32_t areaLength = 512,
                  int32_t parmCount = -1) {
    memcpy(command_.data(), m.bytes().data(), m.bytes().size());
    Unpacked u;
    // The area length goes in as the room available and comes back as the bytes used.
    u.area = areaLength;
    // A filler other than zero or blank, so that padding the unpacker must write itself cannot
    // appear by chance.
    memset(u.stringArea, 0xEE, sizeof u.stringArea);
    void* p = command_.data() + 36;
    u.remaining = m.length() - 36;
    pcmUnpackMsgParms(&ctx_, parmCount >= 0 ? parmCount : get32(m.bytes().data() + 32), &u.remaining,
                      &p, 6, kAllowed, idReasons, kMax, &u.force, &u.replace, &u.found, u.foundIds,
                      &u.ints, u.intValues, &u.area, u.stringArea, &u.compCode, &u.reason);
    u.next = static_cast<unsigned char*>(p);
    return u;
  }
  // The error responses put: reason and the parameter's id and value.
  std::vector<std::vector<int32_t>> errors() const {
    // Each response becomes {reason, parameter id, parameter value}. A response without a
    // parameter reads as {reason, 0, 0}, the form the 3016 rows below expect.
    std::vector<std::vector<int32_t>> out;
    for (const Sent& s : f_.puts) {
      out.push_back({s.header().Reason, s.parmId(), s.parmValue()});
    }
    return out;
  }
};

using Errors = std::vector<std::vector<int32_t>>;

// One refused message. The responses in expected are compared as a whole, so their number and
// their order both count.
struct UnpackCase {
  const char* name;
  Msg message;
  Errors expected;
};

// Each row: a message whose parameters the unpacker refuses, and the error
// responses it must draw, in order.
std::vector<UnpackCase> unpackCases() {
  // Exactly the maximum of 2016; with one more character it is 49 and must draw 3011.
  const std::string q48(48, 'Q');
  // In the rows with 1012 the third number is the id of the refused parameter. Whether the walk
  // goes on depends on the error: a structure length of 23 ends it, so the unknown integer 77
  // behind it draws nothing, while after the misplaced integer list the unknown string 77 still
  // draws its 3015.
  return {
      {"IntegerLengthNot16", Msg().integer(3, 1, 20).string(2016, "A"), {{3009, 1012, 3}}},
      {"StringLengthNotMultipleOf4StopsTheWalk", Msg().string(2016, "ABC", 23).integer(77, 1),
       {{3010, 1012, 2016}}},
      {"StringLongerThanItsStructure", Msg().string(2016, "ABCD", 20, 5), {{3010, 1012, 2016}}},
      {"StringEmpty", Msg().string(2016, ""), {{3011, 1012, 2016}}},
      {"StringAboveItsMaximum", Msg().string(2016, q48 + "Q"), {{3011, 1012, 2016}}},
      {"ForceNotZeroOrOne", Msg().integer(1005, 2), {{3012, 1012, 1005}}},
      {"ReplaceNotZeroOrOne", Msg().integer(1006, 2), {{3025, 1012, 1006}}},
      {"IntegerListWhereParametersAreExpectedAndTheWalkGoesOn",
       Msg().intList(1002, {1, 2}).string(77, "X"), {{3013, 1012, 1002}, {3015, 1012, 77}}},
      {"IntegerIdNotAccepted", Msg().integer(99, 1), {{3014, 1012, 99}}},
      {"StringIdNotAccepted", Msg().string(2017, "X"), {{3015, 1012, 2017}}},
      {"TwoUnknownStringsTwoResponses", Msg().string(2017, "X").string(2018, "Y"),
       {{3015, 1012, 2017}, {3015, 1012, 2018}}},
      {"ParameterCountAboveThoseThere", Msg().string(2016, "A").parameterCount(3), {{3016, 0, 0}}},
      {"ForceTwice", Msg().integer(1005, 1).integer(1005, 0), {{3017, 1012, 1005}}},
      {"IntegerTwice", Msg().integer(3, 1).integer(3, 2), {{3017, 1012, 3}}},
      {"StringTwice", Msg().string(2016, "A").string(2016, "B"), {{3018, 1012, 2016}}},
      {"ListOfAnIdThatIsNoList", Msg().list(2016, {"A"}, 4), {{3015, 1012, 2016}}},
      {"ExitListWithWidth0", Msg().list(3509, {}, 0, 0), {{3011, 1012, 3509}}},
      // Hardening: a StrucLength below the fixed part or past the message.
      {"StrucLength0", Msg().raw(3, 0, 3, 16), {{3016, 0, 0}}},
      {"StrucLength8", Msg().raw(4, 8, 2016, 20), {{3016, 0, 0}}},
      {"StrucLengthHuge", Msg().raw(3, 0x7FFFFFFC, 3, 16), {{3016, 0, 0}}},
      {"StringShorterThanItsFixedPart", Msg().raw(4, 16, 2016, 16), {{3016, 0, 0}}},
      {"OtherTypeNotMultipleOf4", Msg().raw(9, 18, 1, 20).integer(3, 1), {{3016, 0, 0}}},
      {"ListCountNegative", Msg().list(2020, {"A"}, 48, -1), {{3010, 1012, 2020}}},
      {"ListCountHuge", Msg().list(2020, {"A"}, 48, 0x40000000), {{3010, 1012, 2020}}},
      {"StringLengthNegative", Msg().string(2016, "ABCD", 24, -8), {{3011, 1012, 2016}}},
  };
}

// The caller learns just the pair 2 and 3008, whatever went wrong; the detail travels in the
// responses. Those carry Control 0, so none of them ends the command's answer.
TEST_F(Frame, UnpackerAnswersEachRefusalWithItsErrorResponse) {
  for (UnpackCase& c : unpackCases()) {
    SCOPED_TRACE(c.name);
    // The fake keeps its puts from row to row, so without this the responses of earlier rows would
    // be compared again.
    f_.puts.clear();
    const Unpacked u = unpack(c.message);
    EXPECT_EQ(errors(), c.expected);
    EXPECT_EQ(u.compCode, 2);
    EXPECT_EQ(u.reason, 3008);
    for (const Sent& s : f_.puts) {
      EXPECT_EQ(s.header().Control, 0);
      EXPECT_EQ(s.header().CompCode, 2);
    }
  }
}

TEST_F(Frame, IdReasonsReplaceTheReasonOfAnIdNotAccepted) {
  // Pairs of an id and the reason to give for it, ended by a 0 in the id's place. 2017 draws 4052
  // and 99 draws 4053; 98 is not in the list and keeps the usual 3014 of an integer.
  const int32_t reasons[] = {2017, 4052, 99, 4053, 0};
  unpack(Msg().string(2017, "X").integer(99, 1).integer(98, 1), reasons);
  EXPECT_EQ(errors(), (Errors{{4052, 1012, 2017}, {4053, 1012, 99}, {3014, 1012, 98}}));
}

// The accepted path with each kind of parameter in one message: two strings, an integer, the force
// flag, a names list and an exit list.
TEST_F(Frame, UnpackerCopiesEachKindOfValueIntoItsSlot) {
  // Integers and strings as the interface library's bag writer lays them.
  const std::vector<vkscpcf::Item> items = {
      {2016, vkscpcf::kItemString, 0, "Q1", 0},
      {3, vkscpcf::kItemInteger, 7, "", 0},
      {1005, vkscpcf::kItemInteger, 1, "", 0},
      {2013, vkscpcf::kItemString, 0, "my queue", 0},
  };
  Bytes bagged = vkscbag::writeFromBag(13, items);
  ASSERT_FALSE(bagged.empty());
  Msg m;
  Bytes all = bagged;
  // A names list and an exit list follow the bag's parameters.
  Msg tail = Msg().list(2020, {"A", "B"}, 4).list(3509, {"EXIT"}, 8);
  // The tail was built as a message of its own, so its 36-byte header is left out when its
  // parameters are appended.
  all.insert(all.end(), tail.bytes().begin() + 36, tail.bytes().end());
  // The bag wrote a count of 4. Without adding the two appended lists the unpacker would be told
  // to stop before them and bytes would be left over.
  put32(all, 32, get32(all.data() + 32) + 2);
  memcpy(command_.data(), all.data(), all.size());
  Unpacked u;
  void* p = command_.data() + 36;
  u.remaining = static_cast<int32_t>(all.size()) - 36;
  u.area = 512;
  pcmUnpackMsgParms(&ctx_, get32(all.data() + 32), &u.remaining, &p, 6, kAllowed, nullptr, kMax,
                    &u.force, &u.replace, &u.found, u.foundIds, &u.ints, u.intValues, &u.area,
                    u.stringArea, &u.compCode, &u.reason);
  EXPECT_TRUE(f_.puts.empty());
  EXPECT_EQ(u.compCode, 0);
  // On success the remaining length and the pointer move together: nothing is left, and the
  // pointer stands just behind the last parameter.
  EXPECT_EQ(u.remaining, 0);
  EXPECT_EQ(static_cast<unsigned char*>(p), command_.data() + all.size());
  EXPECT_EQ(u.force, 1);
  // The message has no 1006, so the 0 is the unpacker's own default written over the preset 1.
  EXPECT_EQ(u.replace, 0);
  ASSERT_EQ(u.found, 5);
  // The ids come in message order, not in the order of kAllowed. Six parameters were sent but five
  // are found, as 1005 goes to the force flag instead of the found list. The exit list is found
  // too, though it takes no room in the string area.
  EXPECT_EQ(std::vector<int32_t>(u.foundIds, u.foundIds + 5),
            (std::vector<int32_t>{2016, 3, 2013, 2020, 3509}));
  ASSERT_EQ(u.ints, 1);
  EXPECT_EQ(u.intValues[0], 7);
  // 48 for the queue, 64 for the description, 8 + 2 x 4 for the names.
  ASSERT_EQ(u.area, 48 + 64 + 16);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(u.stringArea), 48), "Q1" + std::string(46, ' '));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(u.stringArea) + 48, 64),
            "my queue" + std::string(56, ' '));
  // The names start at 112, behind the 48 and 64 bytes of the two strings. Their slot is a count,
  // a width and then the names at that width, which is why "A" and "B" fill 8 bytes with their
  // blanks.
  EXPECT_EQ(get32(u.stringArea + 112), 2);
  EXPECT_EQ(get32(u.stringArea + 116), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(u.stringArea) + 120, 8), "A   B   ");
}

// A plain string for the names id is stored in the form of a list, so that a processor reads one
// layout for both. "ABC" gives the count 1, the width 3 and 3 characters, 8 + 3 = 11 bytes,
// without padding to the maximum of 96.
TEST_F(Frame, ASingleNameTakesTheSlotOfAOneNameList) {
  const Unpacked u = unpack(Msg().string(2020, "ABC"));
  EXPECT_EQ(u.compCode, 0);
  ASSERT_EQ(u.area, 11);
  EXPECT_EQ(get32(u.stringArea), 1);
  EXPECT_EQ(get32(u.stringArea + 4), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.stringArea) + 8, 3), "ABC");
}

// The maximum is inclusive. A names list with count 0 and width 0 still counts as found, unlike an
// exit list of width 0, which the refusal table answers with 3011.
TEST_F(Frame, StringOfExactlyItsMaximumIsTakenAndAnEmptyNamesListToo) {
  const Unpacked u = unpack(Msg().string(2016, std::string(48, 'Q')).list(2020, {}, 0, 0));
  EXPECT_TRUE(f_.puts.empty());
  EXPECT_EQ(u.compCode, 0);
  EXPECT_EQ(u.found, 2);
}

// The first-failure records in the program's errors directory.
size_t records() {
  size_t n = 0;
  // A directory that cannot be opened counts as no records, so a first count taken before it
  // exists is 0.
  if (DIR* d = opendir(vkmtest::errorsDir().c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The size test comes first because compare throws when its start lies past the end, which
      // size() - 4 would do for a shorter name after wrapping round.
      n += name.size() > 4 && name.compare(name.size() - 4, 4, ".FDC") == 0;
    }
    closedir(d);
  }
  return n;
}

// Of the 60 bytes of area the queue name takes 48 and leaves 12, too few for the 64 of the
// description. The walk still goes on to the unknown integer 99, whose 3014 therefore comes before
// the 2195 sent at the end.
TEST_F(Frame, AFullStringAreaWritesARecordAndOneUnexpectedErrorAfterTheWalk) {
  const size_t before = records();
  const Unpacked u = unpack(Msg().string(2016, "A").string(2013, "B").integer(99, 1), nullptr, 60);
  EXPECT_GT(records(), before);
  // The description no longer fits: nothing of it is stored.
  EXPECT_EQ(errors(), (Errors{{3014, 1012, 99}, {2195, 1013, 5 * 65536 + 3}}));
  // The found count and the used area stay as they were after the queue name, so a caller sees no
  // half-stored parameter.
  EXPECT_EQ(u.found, 1);
  EXPECT_EQ(u.area, 48);
  EXPECT_EQ(u.compCode, 2);
}

// ---------------------------------------------------------------------
// Selector lists.
// ---------------------------------------------------------------------
constexpr int32_t kSelectors[] = {3, 15, 2016, 1009};

// One selector list. An empty expected means that the list is accepted and values is compared;
// otherwise values is not looked at.
struct ListCase {
  const char* name;
  Msg message;
  Errors expected;
  std::vector<int32_t> values;  // when accepted
};

std::vector<ListCase> listCases() {
  // The value 1009 stands for the whole table when it is alone; next to another selector it is an
  // ordinary entry of kSelectors. In {44, 45, 3, 3} the 44 draws 2067, the 45 draws nothing since
  // one unknown selector was already answered, and the second 3 still draws 3026.
  return {
      {"AllAloneGivesTheWholeTable", Msg().intList(1002, {1009}), {}, {3, 15, 2016, 1009}},
      {"ValuesInPlace", Msg().intList(1002, {15, 3}), {}, {15, 3}},
      {"AllWithAnotherIsTakenValueByValue", Msg().intList(1002, {1009, 3}), {}, {1009, 3}},
      {"Duplicate", Msg().intList(1002, {3, 15, 3}), {{3026, 1014, 3}}, {}},
      {"ZeroSelector", Msg().intList(1002, {0}), {{2067, 1014, 0}}, {}},
      {"SelectorNotAccepted", Msg().intList(1002, {3, 44, 45}), {{2067, 1014, 44}}, {}},
      {"AfterTheFirstErrorOnlyDuplicates", Msg().intList(1002, {44, 45, 3, 3}),
       {{2067, 1014, 44}, {3026, 1014, 3}}, {}},
      {"NotAList", Msg().integer(1002, 1), {{3013, 1012, 1002}}, {}},
      {"WrongId", Msg().intList(1003, {3}), {{3047, 1012, 1003}}, {}},
      {"CountNegative", Msg().intList(1002, {3}, -1), {{3027, 1012, 1002}}, {}},
      {"CountPastItsStructure", Msg().intList(1002, {3}, 2), {{3028, 1012, 1002}}, {}},
      {"CountHuge", Msg().intList(1002, {3}, 0x40000000), {{3028, 1012, 1002}}, {}},
      {"StrucLengthPastTheMessage", Msg().intList(1002, {3}, 1, 0x7FFFFFFC), {{3016, 0, 0}}, {}},
      {"NothingLeft", Msg(), {{3016, 0, 0}}, {}},
  };
}

TEST_F(Frame, SelectorListUnpackerTable) {
  for (ListCase& c : listCases()) {
    SCOPED_TRACE(c.name);
    f_.puts.clear();
    memcpy(command_.data(), c.message.bytes().data(), c.message.bytes().size());
    void* p = command_.data() + 36;
    int32_t remaining = c.message.length() - 36, count = -1, cc = -1, rc = -1;
    const int32_t* values = nullptr;
    // 1009 is the value that asks for everything, 1002 the id the list must have, and 4 the number
    // of entries in kSelectors. The array is read through the returned pointer and is not copied
    // into storage of the test.
    pcmUnpackIntList(&ctx_, &remaining, &p, 1009, 1002, 4, kSelectors, &count, &values, &cc, &rc);
    EXPECT_EQ(errors(), c.expected);
    if (c.expected.empty()) {
      EXPECT_EQ(cc, 0);
      EXPECT_EQ(std::vector<int32_t>(values, values + count), c.values);
      EXPECT_EQ(remaining, 0);
    } else {
      EXPECT_EQ(cc, 2);
      EXPECT_EQ(rc, 3008);
    }
  }
}

// ---------------------------------------------------------------------
// Names.
// ---------------------------------------------------------------------
TEST(Names, CharacterClasses) {
  // The table gives 1 for a character of a name, 2 for a blank, 3 for the asterisk and 0 for the
  // rest. The casts matter because a plain char can be negative and would then index before the
  // table.
  EXPECT_EQ(valid_table[static_cast<unsigned char>('A')], 1);
  EXPECT_EQ(valid_table[static_cast<unsigned char>('z')], 1);
  EXPECT_EQ(valid_table[static_cast<unsigned char>('9')], 1);
  for (char c : std::string("./_%")) EXPECT_EQ(valid_table[static_cast<unsigned char>(c)], 1) << c;
  EXPECT_EQ(valid_table[static_cast<unsigned char>(' ')], 2);
  EXPECT_EQ(valid_table[static_cast<unsigned char>('*')], 3);
  // int{'-'} gives the list one element type; a bare character among the integers would not let
  // the loop's type be deduced.
  for (int c : {0, int{'-'}, int{'+'}, int{'('}, 0x80, 0xFF}) EXPECT_EQ(valid_table[c], 0) << c;
}

TEST(Names, CheckTable) {
  struct Case {
    // blank and generic are the switches passed to the check: the first admits a name of blanks
    // alone, the second a closing asterisk.
    std::string name;
    int32_t blank, generic;
    int32_t valid, genericLength;
  };
  // genericLength is the number of characters before the asterisk, so "AB*" gives 2, and -1 for a
  // valid name without one. The 99 put in beforehand stays when generic is off or the name is
  // refused. The names with a NUL inside are built with an explicit length, since a literal alone
  // would end at the NUL.
  const Case cases[] = {
      {"ABC", 0, 0, 1, 99},
      {"AB C", 0, 0, 0, 99},
      {"ABC  ", 0, 0, 1, 99},
      {"    ", 0, 0, 0, 99},
      {"    ", 1, 0, 1, 99},
      {"AB*", 0, 0, 0, 99},
      {"AB*", 0, 1, 1, 2},
      {"AB* ", 0, 1, 1, 2},
      {"AB*C", 0, 1, 0, 99},
      {"ABC", 0, 1, 1, -1},
      {std::string(48, 'A'), 0, 0, 1, 99},
      {std::string(49, 'A'), 0, 0, 0, 99},
      {std::string("A\0BC", 4), 0, 0, 0, 99},
      {std::string("A \0", 3), 0, 0, 1, 99},
      {"A-B", 0, 0, 0, 99},
  };
  for (const Case& c : cases) {
    int32_t g = 99;
    EXPECT_EQ(pcmCheckValidNameVKM(c.name.data(), static_cast<int32_t>(c.name.size()), c.blank,
                                   c.generic, &g),
              c.valid)
        << "'" << c.name << "'";
    EXPECT_EQ(g, c.genericLength) << "'" << c.name << "'";
  }
}

TEST(Names, ClusterSenderPlaceholderTable) {
  struct Case {
    std::string name;
    int32_t valid;
  };
  // The placeholder is required, and the whole name, placeholder included, may have 20 characters:
  // 6 + 8 + 6 is accepted and one more is refused. Trailing blanks are accepted, a blank inside is
  // not.
  const Case cases[] = {
      {"TO.+QMNAME+", 1},      {"+QMNAME+.CL", 1},   {"+QMNAME+", 1},
      {"A+QMNAME+B", 1},       {"+QMNAME+A B", 0},   {"TO.QM1", 0},
      {"A-B+QMNAME+", 0},      {"+QMNAME+   ", 1},   {"ABCDEF+QMNAME+GHIJKL", 1},
      {"ABCDEF+QMNAME+GHIJKLM", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pcmCheckValidNameCClusSdr(c.name.data(), static_cast<int32_t>(c.name.size()), 0, 0,
                                        nullptr),
              c.valid)
        << c.name;
  }
  // This check takes text that the name checks would refuse, here with blanks inside.
  EXPECT_EQ(pcmCheckQualifiedName("anything at all", 15, 0), 1);
}

// ---------------------------------------------------------------------
// The requester identity.
// ---------------------------------------------------------------------
TEST(Requester, SecurityIdentityFromTheAccountingToken) {
  // The first byte of the token is a length, and the values sit on both sides of its accepted
  // range of 3 to 30. For 2 and 31 the result is 40 zero bytes.
  for (int n : {2, 3, 30, 31}) {
    SCOPED_TRACE(n);
    u8 token[32];
    for (int i = 0; i < 32; ++i) token[i] = static_cast<u8>(0x40 + i);
    token[0] = static_cast<u8>(n);
    token[31] = 11;
    u8 out[40];
    // The filler shows that the bytes behind the identity are cleared as well.
    memset(out, 0xEE, sizeof out);
    pcm::securityFromToken(token, out);
    u8 expected[40] = {};
    if (n >= 3 && n <= 30) {
      // The result begins with its own length, 7 more than the token's. Token bytes 1 and 2 go to
      // places 2 and 3 and the rest from place 10, so a length of 3 copies the single byte
      // token[3] and one of 30 ends at place 37.
      expected[0] = static_cast<u8>(n + 7);
      expected[1] = 1;
      expected[2] = token[1];
      expected[3] = token[2];
      expected[9] = 5;
      for (int i = 10; i <= n + 7; ++i) expected[i] = token[i - 7];
    }
    EXPECT_EQ(Bytes(out, out + 40), Bytes(expected, expected + 40));
  }
  // The length 3 is acceptable here, so the zeros can come only from the last byte, which must be
  // 11.
  u8 token[32] = {3};
  token[31] = 10;  // not 11
  u8 out[40];
  pcm::securityFromToken(token, out);
  EXPECT_EQ(Bytes(out, out + 40), Bytes(40, 0));
}

TEST_F(Frame, ABlankRequesterIsRefusedOutsideScriptMode) {
  LOS los;
  ASSERT_TRUE(pcm::setRequester(&ctx_, &los));
  EXPECT_EQ(std::string(los.UserIdentifier, 12), "alice       ");
  EXPECT_TRUE(f_.puts.empty());
  memset(requestMd_.UserIdentifier, ' ', 12);
  EXPECT_FALSE(pcm::setRequester(&ctx_, &los));
  EXPECT_EQ(errors(), (Errors{{2035, 0, 0}}));
  // The user is still blank; the script flag alone changes the outcome.
  ctx_.Flags = PCMF_SCRIPT;
  EXPECT_TRUE(pcm::setRequester(&ctx_, &los));
}

// ---------------------------------------------------------------------
// Responses.
// ---------------------------------------------------------------------
TEST_F(Frame, ErrorResponsesByteForByteWithRisingSequenceNumbers) {
  ctx_.Command = 13;
  // The number in the context is the one the next response takes; it is raised after each, so two
  // responses use 5 and 6 and leave 7.
  ctx_.ReplySeqNumber = 5;
  int32_t a = -1, b = -1;
  pcmSendNonDataReplyMsg(&ctx_, 2, 3015, 1012, 2017, 0, &a, &b);
  pcmSendNonDataReplyMsg(&ctx_, 2, 3019, 0, 0, 0, &a, &b);
  EXPECT_EQ(a, 0);
  ASSERT_EQ(f_.puts.size(), 2u);
  // Nine header integers, 36 bytes, and then one integer parameter of 16 bytes. The eighth integer
  // is the reason and the ninth the parameter count.
  const int32_t first[] = {2, 36, 1, 13, 5, 0, 2, 3015, 1, 3, 16, 1012, 2017};
  EXPECT_EQ(f_.puts[0].bytes, Bytes(reinterpret_cast<const u8*>(first),
                                    reinterpret_cast<const u8*>(first) + sizeof first));
  // With a parameter id of 0 no parameter is added, so the count is 0 and the message ends with
  // the header.
  const int32_t second[] = {2, 36, 1, 13, 6, 0, 2, 3019, 0};
  EXPECT_EQ(f_.puts[1].bytes, Bytes(reinterpret_cast<const u8*>(second),
                                    reinterpret_cast<const u8*>(second) + sizeof second));
  EXPECT_EQ(ctx_.ReplySeqNumber, 7);
  // The message identifier is left to the queue manager.
  EXPECT_EQ(f_.puts[0].msgId, Bytes(24, 0));
}

TEST_F(Frame, AResponseCarriesTheRequestsMessageIdentifierWhenAskedTo) {
  memset(requestMd_.MsgId, 0x5A, 24);
  // An old identifier in the reply descriptor must not reach the put: the first response shows
  // zeros and the second the request's bytes, neither of them 0x11.
  memset(replyMd_.MsgId, 0x11, 24);
  int32_t a, b;
  pcmSendNonDataReplyMsg(&ctx_, 2, 3015, 0, 0, 0, &a, &b);
  requestMd_.Report = 128;
  pcmSendNonDataReplyMsg(&ctx_, 2, 3015, 0, 0, 0, &a, &b);
  ASSERT_EQ(f_.puts.size(), 2u);
  EXPECT_EQ(f_.puts[0].msgId, Bytes(24, 0));
  EXPECT_EQ(f_.puts[1].msgId, Bytes(24, 0x5A));
}

TEST_F(Frame, StringErrorResponse) {
  int32_t a, b;
  std::string name = "Q1";
  // The call is given a length of 48, so the string must really have that many bytes.
  name.resize(48, ' ');
  pcmSendNonDataReplyMsgString(&ctx_, 2, 2085, 2016, 48, name.data(), 0, &a, &b);
  pcmSendNonDataReplyMsgString(&ctx_, 2, 2085, 2016, 0, name.data(), 0, &a, &b);
  ASSERT_EQ(f_.puts.size(), 2u);
  // The parameter is 20 fixed bytes and 48 characters, 68 in all, and its text starts at 36 + 20 =
  // 56. The second call passes length 0 and sends a header without a parameter.
  ASSERT_EQ(f_.puts[0].bytes.size(), 36u + 68u);
  EXPECT_EQ(get32(f_.puts[0].bytes.data() + 36 + 4), 68);
  EXPECT_EQ(get32(f_.puts[0].bytes.data() + 36 + 16), 48);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f_.puts[0].bytes.data()) + 56, 48), name);
  EXPECT_EQ(f_.puts[1].bytes.size(), 36u);
}

TEST_F(Frame, AResponseThatCannotBePutIsDeadLetteredOncePerCommand) {
  f_.putCompCode = 2;
  f_.putReason = 2051;  // put inhibited
  int32_t a, b;
  ctx_.Command = 8;
  pcmSendNonDataReplyMsg(&ctx_, 2, 3015, 1012, 2017, 0, &a, &b);
  // The first output is the reason of the failed put, not its completion code.
  EXPECT_EQ(a, 2051);
  ASSERT_EQ(f_.deadLetters.size(), 1u);
  const Sent& dl = f_.deadLetters[0];
  // A dead-letter header of 172 bytes in front of the response of 36 + 16 = 52. The header keeps
  // the put's reason at 8, the queue the response was meant for at 12 and the response's format at
  // 116.
  ASSERT_EQ(dl.bytes.size(), 172u + 52u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dl.bytes.data()), 4), "DLH ");
  EXPECT_EQ(get32(dl.bytes.data() + 4), 1);
  EXPECT_EQ(get32(dl.bytes.data() + 8), 2051);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dl.bytes.data()) + 12, 7), "REPLY.Q");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dl.bytes.data()) + 116, 8), "VKADMIN ");
  EXPECT_EQ(get32(dl.bytes.data() + 124), 6);
  EXPECT_EQ(dl.format, "VKDEAD  ");
  // The response follows, marked last.
  EXPECT_EQ(get32(dl.bytes.data() + 172 + 20), 1);
  EXPECT_EQ(get32(dl.bytes.data() + 172 + 28), 3015);
  // This flag is what holds back further error responses and a second dead letter for the same
  // command.
  EXPECT_EQ(ctx_.RepliesSuppressed, 1);
  EXPECT_TRUE(f_.shown.empty());
  // The descriptor has its format back; a later error response is not put.
  EXPECT_EQ(std::string(replyMd_.Format, 8), "VKADMIN ");
  pcmSendNonDataReplyMsg(&ctx_, 2, 3016, 0, 0, 0, &a, &b);
  EXPECT_EQ(f_.puts.size(), 1u);
  EXPECT_EQ(f_.deadLetters.size(), 1u);
  // A data response is still put, in its own format; a second failure is
  // not dead-lettered again.
  int32_t cc, rc;
  const int32_t data[] = {2, 36, 1, 8, 9, 1, 0, 0, 0};
  pcmSendReplyMsg(&ctx_, sizeof data, const_cast<int32_t*>(data), &cc, &rc);
  ASSERT_EQ(f_.puts.size(), 2u);
  EXPECT_EQ(f_.puts[1].format, "VKADMIN ");
  pcmHandlePutError(ctx_.Hconn, &ctx_, sizeof data, const_cast<int32_t*>(data), rc);
  EXPECT_EQ(f_.deadLetters.size(), 1u);
}

TEST_F(Frame, DeadLetterFailuresReachTheOperator) {
  // first and second are the two numbers shown to the operator. When no queue name can be had they
  // are the inquiry's reason and completion code; when the dead-letter put fails they are its
  // reason and that of the original put.
  struct Case {
    const char* name;
    int32_t inqCompCode, put1CompCode;
    size_t deadLetters;
    uint32_t first, second;
  };
  const Case cases[] = {
      {"NoDeadLetterQueueName", 2, 0, 0, 2085, 2},
      {"DeadLetterPutFails", 0, 2, 1, 2053, 2051},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_ = Fakes();
    f_.putCompCode = 2;
    f_.putReason = 2051;
    f_.inqCompCode = c.inqCompCode;
    f_.inqReason = 2085;
    f_.put1CompCode = c.put1CompCode;
    f_.put1Reason = 2053;
    // The previous case left the flag set, and with it this case would put nothing and show
    // nothing.
    ctx_.RepliesSuppressed = 0;
    int32_t a, b;
    pcmSendNonDataReplyMsg(&ctx_, 2, 3015, 0, 0, 0, &a, &b);
    EXPECT_EQ(f_.deadLetters.size(), c.deadLetters);
    ASSERT_EQ(f_.shown.size(), 1u);
    EXPECT_EQ(f_.shown[0].code, 0x20008507u);
    EXPECT_EQ(f_.shown[0].first, c.first);
    EXPECT_EQ(f_.shown[0].second, c.second);
    EXPECT_EQ(f_.shown[0].text1, "SYSTEM.ADMIN.COMMAND.QUEUE");
    EXPECT_EQ(f_.shown[0].destination, 0xF0000002u);
    // The connection's subpool, as the context names none.
    EXPECT_EQ(memcmp(&f_.shown[0].pool, &xcsIC_MINI_SUBPOOL, sizeof(HSUBPOOL)), 0);
    EXPECT_EQ(ctx_.RepliesSuppressed, 1);
    EXPECT_EQ(std::string(replyMd_.Format, 8), "VKADMIN ");
  }
}

TEST_F(Frame, TheOperatorMessageGoesToTheContextsSubpool) {
  // With a subpool in the context the message goes there instead of to the connection's own, as in
  // the test before.
  ctx_.Hsubpool = {{xcsSUBPOOL_KIND_SHARED, 64, 0, 5}};
  f_.putCompCode = 2;
  f_.inqCompCode = 2;
  int32_t a, b;
  pcmSendNonDataReplyMsg(&ctx_, 2, 3015, 0, 0, 0, &a, &b);
  ASSERT_EQ(f_.shown.size(), 1u);
  EXPECT_EQ(memcmp(&f_.shown[0].pool, &ctx_.Hsubpool, sizeof(HSUBPOOL)), 0);
}

TEST_F(Frame, TheOperatorMessageReachesTheErrorLog) {
  // Puts the real display verb back in place of the fake, so that the message travels on to the
  // log file.
  pcm::pcmVerbs.Display = saved_.Display;
  f_.putCompCode = 2;
  f_.putReason = 2051;
  f_.inqCompCode = 2;
  f_.inqReason = 2085;
  int32_t a, b;
  pcmSendNonDataReplyMsg(&ctx_, 2, 3015, 0, 0, 0, &a, &b);
  std::string log;
  if (FILE* f = fopen((vkmtest::dataRoot() + "/errors/KTLERR01.LOG").c_str(), "r")) {
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) log.append(chunk, n);
    fclose(f);
  }
  // The log can hold the same message from earlier tests, so the last one is taken and its inserts
  // are searched from there on. A log that could not be opened is empty and fails here.
  const size_t at = log.rfind("KTL8507");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_NE(log.find("2085", at), std::string::npos);
  EXPECT_NE(log.find("SYSTEM.ADMIN.COMMAND.QUEUE", at), std::string::npos);
}

TEST_F(Frame, TheDeadLetterPutIsCutToTheQueuesMaximumLength) {
  f_.putCompCode = 2;
  f_.putReason = 2051;
  f_.maxMsgLength = 100;
  int32_t a, b;
  pcmSendNonDataReplyMsg(&ctx_, 2, 3015, 1012, 1, 0, &a, &b);
  ASSERT_EQ(f_.deadLetters.size(), 1u);
  // The whole would be 172 + 52 = 224 bytes.
  EXPECT_EQ(f_.deadLetters[0].bytes.size(), 100u);
  // A response longer than the 236-byte buffer goes whole in a block.
  f_.maxMsgLength = 999999;
  // The first dead letter set the flag, which would hold back the second.
  ctx_.RepliesSuppressed = 0;
  // 100 integers are 400 bytes; with the header in front the dead letter has 572.
  std::vector<int32_t> big(100, 0);
  big[0] = 2;
  pcmHandlePutError(ctx_.Hconn, &ctx_, 400, big.data(), 2051);
  ASSERT_EQ(f_.deadLetters.size(), 2u);
  EXPECT_EQ(f_.deadLetters[1].bytes.size(), 572u);
}

// Suppression lasts for one command. The second run puts its response normally, which it could not
// do if the flag were still set.
TEST_F(Frame, TheDispatcherClearsSuppressionAfterTheCommand) {
  f_.putCompCode = 2;
  f_.putReason = 2051;
  run(Msg(8));  // a processor that answers with one error response
  EXPECT_EQ(f_.deadLetters.size(), 1u);
  EXPECT_EQ(ctx_.RepliesSuppressed, 0);
  f_.putCompCode = 0;
  run(Msg(8));
  EXPECT_EQ(f_.deadLetters.size(), 1u);
  EXPECT_EQ(f_.puts.back().format, "VKADMIN ");
}

TEST_F(Frame, BuildingAttributes) {
  // ids and lengths describe data piece by piece: 3 at 0, 2016 at 4, 2020 at 52, 2013 at 196. A
  // piece that is not selected is passed over by its length, so a wrong length would shift the
  // values behind it.
  const int32_t ids[] = {3, 2016, 2020, 2013, 0, 3509};
  const int32_t lengths[] = {4, 48, 144, 8, 4, 8};
  Bytes data(4 + 48 + 144 + 8 + 4 + 8, ' ');
  put32(data, 0, 42);
  memcpy(data.data() + 4, "QUEUE", 5);
  data[4 + 5] = '\0';  // a NUL after 5 characters
  memcpy(data.data() + 52, std::string(144, 'N').data(), 144);
  memcpy(data.data() + 196, "DESCRIPT", 8);
  const int32_t selectors[] = {3, 2016, 2020, 3509};
  Bytes out(1024, 0xEE);
  int32_t added = -1, length = 36;
  pcmBuildMsgParms(6, ids, lengths, 4, selectors, 13, data.data(), &added, &length, out.data());
  // Four selectors give three parameters; 3509, whose bytes are blank here, adds none. The length
  // starts at the 36 of a header, but out receives the parameters from its first byte: 16 for the
  // integer, 20 + 8 for QUEUE and 24 + 144 for the names.
  EXPECT_EQ(added, 3);
  EXPECT_EQ(length, 36 + 16 + 28 + 168);
  EXPECT_EQ(get32(out.data() + 12), 42);
  // QUEUE: StringLength 8, three zero bytes after the five characters.
  EXPECT_EQ(get32(out.data() + 16 + 4), 28);
  EXPECT_EQ(get32(out.data() + 16 + 16), 8);
  EXPECT_EQ(Bytes(out.begin() + 16 + 20, out.begin() + 16 + 28),
            (Bytes{'Q', 'U', 'E', 'U', 'E', 0, 0, 0}));
  // NAMES: one list of three 48-character names.
  EXPECT_EQ(get32(out.data() + 44), VKCFT_STRING_LIST);
  EXPECT_EQ(get32(out.data() + 44 + 4), 168);
  EXPECT_EQ(get32(out.data() + 44 + 16), 3);
  EXPECT_EQ(get32(out.data() + 44 + 20), 48);
}

TEST(ChannelReasons, MappingTable) {
  struct Case {
    uint32_t code;
    int32_t reason, parmId, value;
  };
  // Known codes map to a reason without a parameter, and xecP_E_PROC_LIMIT comes back as itself.
  // The last row shows a code answered by 2195, with the code itself as the value under 1013.
  const Case cases[] = {
      {rrcE_NO_PROTOCOL_SPECIFIED, 3092, 0, 0},
      {rrcE_NO_COMMS_LIBRARY, 3092, 0, 0},
      {rrcE_ALLOCATE_FAILED, 4009, 0, 0},
      {rrcE_NOT_FOUND, 4032, 0, 0},
      {rrcW_CHANNEL_NOT_ACTIVE, 4064, 0, 0},
      {rrcI_CHANNEL_CLOSED, 4090, 0, 0},
      {xecP_E_PROC_LIMIT, xecP_E_PROC_LIMIT, 0, 0},
      {rrcE_ABNORMAL_CHANNEL_END, 2195, 1013, static_cast<int32_t>(rrcE_ABNORMAL_CHANNEL_END)},
  };
  for (const Case& c : cases) {
    // The presets show that both outputs are written even when there is no parameter.
    int32_t id = -1, value = -1;
    EXPECT_EQ(pcmMapChannelReason(c.code, &id, &value), c.reason) << std::hex << c.code;
    EXPECT_EQ(id, c.parmId);
    EXPECT_EQ(value, c.value);
  }
}

TEST(DateAndTime, TextsOfACtimeForm) {
  // Both texts fill their arrays without a closing NUL, so they are read by length.
  char time[8], date[12];
  pcm::formatCtimeText("Tue Mar  5 14:07:09 2024", time, date);
  EXPECT_EQ(std::string(time, 8), "14.07.09");
  EXPECT_EQ(std::string(date, 12), "2024-03-05  ");
  pcm::formatCtimeText("Sun Dec 31 23:59:59 2023", time, date);
  EXPECT_EQ(std::string(date, 12), "2023-12-31  ");
  // A month name that is not known comes out as 12.
  pcm::formatCtimeText("Sun Xyz 31 23:59:59 2023", time, date);
  EXPECT_EQ(std::string(date, 12), "2023-12-31  ");
  // The same through a time value.
  struct tm t = {};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  // Lets mktime decide about summer time. It works in local time, so the expected text holds in
  // any zone as long as the formatting is local too.
  t.tm_isdst = -1;
  const int64_t value = mktime(&t);
  FormatTimeAndDate(&value, time, date);
  EXPECT_EQ(std::string(time, 8), "14.07.09");
  EXPECT_EQ(std::string(date, 12), "2024-03-05  ");
}

}  // namespace
}  // namespace pcmtest
