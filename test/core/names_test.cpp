// Names, exit codes and first-failure records: both name checkers and the
// queue manager name check over one table, the name and string
// conversions, the exit-code map and its reverse, the messages a command
// shows for its result, zutAlors, and the three kinds of record.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core_support.h"
#include "zut.h"
#include "zutrc.h"

namespace {

using coretest::Holder;
using coretest::uniqueName;
using sptest::SubpoolGuard;
using vkmtest::Child;

// A 48-byte name field: text, then blanks (or the raw bytes given).
std::string field(const std::string& text) { return text + std::string(48 - text.size(), ' '); }

// The same with a NUL at position at.
std::string fieldWithNul(const std::string& text, size_t at) {
  // The text may be at most 48 bytes long. The blank count is unsigned, so a longer text would
  // wrap it to a huge number and the string constructor would throw.
  std::string f = field(text);
  // The NUL replaces a blank rather than being inserted, so the field stays 48 bytes. "ABC" with
  // position 10 gives the text, seven blanks, the NUL and 37 more blanks.
  f[at] = '\0';
  return f;
}

}  // namespace

// One row drives both checkers, which must agree on validity and on the position. The position is
// preset to 99, so a Pos of 99 says the checker left it alone. A stored -1 means a valid name
// without an asterisk, and any other value is the asterisk's index: "ABC*" gives 3, and 47 letters
// with an asterisk give 47.
TEST(Names, BothCheckersAndTheQueueManagerCheck) {
  const struct {
    std::string Name;
    bool Blank, Generic;  // allowed
    bool Valid;
    i32 Pos;  // stored only when generic names are allowed and the name is valid
  } cases[] = {
      {field("SYSTEM.DEFAULT.LOCAL.QUEUE"), false, false, true, 99},
      {std::string(48, 'A'), false, false, true, 99},
      {std::string(48, 'A'), false, true, true, -1},
      {field("a/b_c%d.9"), false, false, true, 99},
      {field("ABC*"), false, true, true, 3},
      {field("ABC*"), false, false, false, 99},
      {std::string(47, 'B') + "*", false, true, true, 47},
      {field("*"), false, true, true, 0},
      {field("A*B"), false, true, false, 99},
      {field("AB CD"), true, true, false, 99},
      {field(""), false, false, false, 99},
      {field(""), true, false, true, 99},
      {field(""), true, true, true, -1},
      {field("AB-C"), false, false, false, 99},
      {fieldWithNul("ABC", 10), false, false, false, 99},
      {fieldWithNul("ABC", 47), true, false, false, 99},
      {std::string("ABC\0", 4) + std::string(44, ' '), true, true, false, 99},
      {field("X"), false, true, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The checkers receive a bare pointer and no length, so a row of the wrong size has to stop
    // the test before they run.
    ASSERT_EQ(c.Name.size(), 48u);
    i32 pos = 99;
    EXPECT_EQ(zutCheckValidName(c.Name.data(), c.Blank, c.Generic, &pos),
              c.Valid ? 0u : zrcW_OBJECT_NAME_ERROR);
    EXPECT_EQ(pos, c.Pos);
    // Preset again, or a value stored by the first checker could pass for one stored by the
    // second.
    pos = 99;
    // This checker takes as bits in one word the two permissions that the other takes as separate
    // arguments.
    const u32 flags = (c.Blank ? zapNAME_BLANK_OK : 0) | (c.Generic ? zapNAME_GENERIC_OK : 0);
    EXPECT_EQ(zapCheckValidName(c.Name.data(), flags, &pos),
              c.Valid ? 0u : zapW_OBJECT_NAME_ERROR);
    EXPECT_EQ(pos, c.Pos);
    // A temporary queue manager name is not checked at all.
    EXPECT_EQ(zapCheckValidName(c.Name.data(), flags | zapNAME_TEMP_QMGR, &pos), 0u);
    // Rows that allow generic names are skipped because the queue manager check is compared with a
    // check that refuses them.
    if (!c.Generic) {
      // The 9s are neither success nor error values here, so the zeros expected for a valid name
      // must really be stored by the call.
      u32 cc = 9, reason = 9;
      // The expectation comes from a fresh check with blanks allowed, not from the row's Valid.
      // The all-blank row with Blank false is invalid in the table, yet as a queue manager name it
      // must give 0.
      const bool qmValid = zutCheckValidName(c.Name.data(), 1, 0, &pos) == 0;
      EXPECT_EQ(zutCheckQMName(c.Name.data(), &cc, &reason), qmValid ? 0u : 2u);
      EXPECT_EQ(cc, qmValid ? 0u : 2u);
      EXPECT_EQ(reason, qmValid ? 0u : VKRC_Q_MGR_NAME_ERROR);
    }
  }
  // A name ending in a NUL is made valid by converting it from a string.
  char name[48];
  // The three characters are followed by 45 blanks and no terminator within the field, which is
  // why the result is compared by length below.
  zutCvtVKNameFromStr("QM1", name, 48);
  i32 pos = 0;
  EXPECT_EQ(zutCheckValidName(name, 0, 0, &pos), 0u);
  EXPECT_EQ(std::string(name, 48), field("QM1"));
}

TEST(Names, NameAndStringConversions) {
  char s[64];
  zutCvtVKName2Str(field("QM.ONE").data(), s, 48);
  EXPECT_STREQ(s, "QM.ONE");
  // With no trailing blank to drop, the terminator lands after the 48th character, so the output
  // buffer needs 49 bytes.
  zutCvtVKName2Str(std::string(48, 'Z').data(), s, 48);
  EXPECT_EQ(std::string(s), std::string(48, 'Z'));
  // The explicit length 5 keeps the bytes behind the NUL in the field. The conversion must stop at
  // that NUL and not bring back "CD".
  zutCvtVKName2Str(std::string("AB\0CD", 5).append(43, ' ').data(), s, 48);
  EXPECT_STREQ(s, "AB");

  char n[12];
  // A source longer than the field is cut to its size without an error, here from 11 characters to
  // 8.
  zutCvtVKNameFromStr("alongername", n, 8);
  EXPECT_EQ(std::string(n, 8), "alongern");
  zutCvtVKNameFromStr("ab", n, 8);
  EXPECT_EQ(std::string(n, 8), "ab      ");

  // Trailing blanks and NULs are dropped in any mixture, while a blank inside the name stays. An
  // all-blank user keeps one blank instead of becoming an empty string, and a full 12-character
  // user needs a 13-byte buffer.
  const struct {
    std::string User, Expected;
  } users[] = {{"vkm         ", "vkm"},
               {std::string(12, ' '), " "},
               {std::string("ab\0\0  \0 \0\0 \0", 12), "ab"},
               {"a b         ", "a b"},
               {"abcdefghijkl", "abcdefghijkl"}};
  for (const auto& u : users) {
    zutCvtVKUser2Str(u.User.data(), s, 12);
    EXPECT_EQ(std::string(s), u.Expected) << u.User;
  }

  char b[8];
  // Padding starts at the first NUL and runs to the end of the field, so the leftover "xyzzy" is
  // overwritten too. Without a NUL, as in the next case, nothing changes.
  memcpy(b, "ab\0xyzzy", 8);
  zutBlankPad(b, 8);
  EXPECT_EQ(std::string(b, 8), "ab      ");
  memcpy(b, "abcdefgh", 8);
  zutBlankPad(b, 8);
  EXPECT_EQ(std::string(b, 8), "abcdefgh");

  EXPECT_EQ(zutIsItBlank(field("").data()), 1u);
  EXPECT_EQ(zutIsItBlank(std::string(48, '\0').data()), 1u);
  // Three blanks and then a NUL count as blank whatever follows, because the test of the name ends
  // at the NUL.
  EXPECT_EQ(zutIsItBlank(std::string("   \0X", 5).append(43, 'X').data()), 1u);
  EXPECT_EQ(zutIsItBlank(field("  X").data()), 0u);
}

// Every row of the exit-code map, its edges, and the reverse map.
TEST(ExitCodes, MapAndReverseMap) {
  // Many codes keep their low byte: 0x7052 gives 0x52 and 0x10007020 gives 32. The edges 0x7000
  // and 0x70FF fall to 71, while their neighbours 0x7001 and 0x70FE give 1 and 254. A reason code
  // maps alike bare or inside a 0x2080 code: 2035 and 0x208007F3 (0x7F3 is 2035) both give 119.
  const struct {
    xcsRC Code;
    u32 Exit;
  } to[] = {
      {0, 0},           {0x7001, 1},        {0x7052, 0x52},     {0x70FE, 254},
      {0x7000, 71},     {0x70FF, 71},       {2035, 119},        {2056, 70},
      {2058, 72},       {2059, 40},         {2071, 69},         {2085, 133},
      {2162, 49},       {2195, 71},         {0x10007020, 32},   {0x20007018, 24},
      {0x20007022, 34}, {0x20007023, 35},   {0x20007024, 36},   {0x20007055, 85},
      {0x20007069, 105},{0x20007087, 135},  {0x20007091, 145},  {0x20007092, 146},
      {0x20007093, 147},{0x20007094, 148},  {0x20007095, 149},  {0x20007096, 150},
      {0x20007097, 151},{0x208007F3, 119},  {0x208007FA, 136},  {0x20800808, 70},
      {0x2080080A, 72}, {0x2080080B, 40},   {0x20800817, 69},   {0x20800825, 133},
      {0x20800872, 49}, {0x20800893, 71},   {0x20807070, 112},  {0x40007072, 114},
      // 519 cannot be an exit status: the code ends as an unexpected error
      {0x20007207, 71}, {0x20806034, 71},   {0x12345678, 71},
  };
  for (const auto& c : to) {
    // The map overwrites its argument, so it works on a copy and the row's code is still there for
    // the failure text.
    xcsRC code = c.Code;
    zutMapRCTo8bit(&code);
    EXPECT_EQ(code, c.Exit) << std::hex << c.Code;
  }
  // This is not a true inverse, since several codes share one exit code. 0x20007018 survives the
  // round trip through 24 (0x18), but 71 (0x47) comes back as 0x20008101 whichever code led to it.
  // The 0x207 row shows that the input is not cut to 8 bits.
  const struct {
    u32 Exit;
    xcsRC Message;
  } from[] = {
      {0, 0},          {0x03, 0x8106},     {0x05, 0x10008107}, {0x07, 0x8109},
      {0x08, 0x20008110}, {0x10, 0x20008118}, {0x18, 0x20007018}, {0x20, 0x10007020},
      {0x22, 0x20007022}, {0x23, 0x20007023}, {0x28, 0x20008146}, {0x30, 0x7030},
      {0x31, 0x10008108}, {0x45, 0x20008103}, {0x46, 0x20008153}, {0x47, 0x20008101},
      {0x48, 0x20007048}, {0x49, 0x8001},     {0x50, 0x8002},     {0x51, 0x8003},
      {0x52, 0x8004},     {0x55, 0x20007055}, {0x69, 0x20007069}, {0x70, 0x20807070},
      {0x72, 0x40007072}, {0x9B, 0x20008070}, {0x9C, 0x20008071}, {0x9D, 0x20008069},
      {0x207, 0x20007207}, {0x11, 0x20007011}, {0x60, 0x20007060},
  };
  for (const auto& c : from) {
    xcsRC code = c.Exit;
    zutMapRCFrom8bit(&code);
    EXPECT_EQ(code, c.Message) << std::hex << c.Exit;
  }
}

// The message a command shows for its exit code and code.
TEST(ExitCodes, DisplayCSPError) {
  // The checks run in a child process, where a failed gtest expectation would not reach the
  // parent. The child therefore reports through its exit status, and 0 means that it got to the
  // end.
  Child c([] {
    HSUBPOOL own{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr,
                              &own) == 0);
    // Exit 0 shows nothing, even beside an error code. With 0x52 the exit code decides the
    // message; with 71 a code that has its own message shows that one, and 0x20800893 falls back
    // to KTL8101 with the code in hexadecimal.
    const struct {
      u32 Exit;
      xcsRC Code;
      const char* Shown;  // nullptr: nothing
    } cases[] = {
        {0, 0x20800893, nullptr},
        {0x52, 0x20800893, "Queue manager ended."},
        {71, 0x20007006, "KTL7006"},
        {71, 0x20800893, "KTL8101: An unexpected error occurred (20800893)."},
        // its own message still, though the exit code cannot say 519
        {71, 0x20007207, "KTL7207: The user identifier is too long."},
        {24, 0x20007018, "KTL7018"},
    };
    for (const auto& k : cases) {
      // Preset to 1 so that the zero required in the silent case must come from the call.
      xcsRC rc = 1;
      const std::string text = coretest::captureStderr(
          [&] { rc = zutDisplayCSPError(own, k.Exit, k.Code, xcsMakeInserts()); });
      if (k.Shown == nullptr) {
        CHILD_CHECK(rc == 0 && text.empty());
      } else if (text.find(k.Shown) == std::string::npos) {
        fprintf(stderr, "exit %u code %#x showed [%s]\n", k.Exit, k.Code, text.c_str());
        return 1;
      }
    }
    xcsTerminate(own, xcsTERM_PRIVATE);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(c.wait(), 0));
}

// zutAlors always answers 2/2195; a stop-all code first records that the
// queue manager ends after a failure.
TEST(ExitCodes, AlorsWithStopAllSetsStatus64) {
  const std::string dir = uniqueName("ALO");
  // Declared before the holder, the guard is destroyed after it.
  SubpoolGuard guard(dir, true);
  Holder holder(dir, 2);
  ASSERT_TRUE(holder.ready());
  Child c([&] {
    HSUBPOOL h{};
    HSHMEMS set{};
    CHILD_CHECK(coretest::attachAnchor(dir, &h, &set) == 0);
    u32 cc = 0, reason = 0, status = 0;
    CHILD_CHECK(zutAlors(xecSTOP, &cc, &reason) == 2195 && cc == 2 && reason == 2195);
    // The plain stop must leave the status at 2. This has to be read before the stop-all call,
    // which changes it to 64.
    CHILD_CHECK(zapInquireStatus(&status) == 0 && status == 2);
    cc = reason = 0;
    CHILD_CHECK(zutAlors(xecSTOP_ALL, &cc, &reason) == 2195 && cc == 2 && reason == 2195);
    CHILD_CHECK(zapInquireStatus(&status) == 0 && status == 64);
    xcsDisconnectSharedMem(set);
    xcsTerminate(h, xcsTERM_DETACH);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(c.wait(), 0));
  // The holder is ended after the child has been waited for, so it is still there while the child
  // uses the anchor.
  EXPECT_TRUE(vkmtest::exitedWith(holder.end(), 0));
}

// The fields of the three kinds of first-failure record.
TEST(FirstFailure, ZErrorOSErrorAndCSError) {
  Child c([] {
    HSUBPOOL own{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr,
                              &own) == 0);
    // The order of these three calls fixes the record numbers 0, 1 and 2 used below.
    CHILD_CHECK(zutPDCROnZError(33, 12, 3, nullptr) == 0);
    CHILD_CHECK(zutPDCROnOSError(ENOENT, 33, 71, 4, "mkdir", "/var/vkm/qmgrs/QM1") == 0);
    CHILD_CHECK(zutDoPDCROnCSError(0x20806034, 32, 292, 109, nullptr) == 0);
    char digits[32];
    // Padding to 15 digits and skipping the first 10 leaves the last five digits of the process
    // id: 1234 gives 01234, and 1234567 gives 34567.
    snprintf(digits, sizeof digits, "%015d", getpid());
    // A process appends its records to one file; each begins with its box.
    const std::string all =
        vkmtest::readFile(vkmtest::dataRoot() + "/errors/KTL" + (digits + 10) + ".0.FDC");
    std::vector<size_t> starts;
    for (size_t at = all.find("| Probe Id"); at != std::string::npos;
         at = all.find("| Probe Id", at + 1)) {
      starts.push_back(at);
    }
    CHILD_CHECK(starts.size() == 3);
    // The end of the file serves as a fourth start, so the last record can be cut out like the
    // others. A slice runs from one "Probe Id" line to the next and so ends with the top of the
    // following box.
    starts.push_back(all.size());
    auto record = [&](int n) { return all.substr(starts[n], starts[n + 1] - starts[n]); };
    // The six-digit strings join two of the call's numbers, three digits each: 12 and 3 give
    // 012003, 292 and 109 give 292109. Arith1 shows the code in decimal and in hexadecimal. A row
    // must fill all three strings, as the loop searches for each without a null test.
    const struct {
      const char* Lines[3];
    } expected[] = {
        {{"Probe Id          :- ", "Major Errorcode   :- xecF_E_UNEXPECTED_RC ", "012003"}},
        {{"Major Errorcode   :- xecF_E_UNEXPECTED_SYSTEM_RC",
          "Comment1          :- No such file or directory: mkdir: /var/vkm/qmgrs/QM1:", "071004"}},
        {{"Major Errorcode   :- xecF_E_UNEXPECTED_RC ", "Arith1            :- 545284148 20806034",
          "292109"}},
    };
    for (int n = 0; n < 3; ++n) {
      const std::string text = record(n);
      for (const char* l : expected[n].Lines) {
        if (text.find(l) == std::string::npos) {
          fprintf(stderr, "record %d lacks [%s]:\n%s\n", n, l, text.c_str());
          return 1;
        }
      }
    }
    // The internal error's inserts are empty.
    CHILD_CHECK(record(0).find("Arith1") == std::string::npos ||
                record(0).find("Arith1            :- 0 0") != std::string::npos);
    xcsTerminate(own, xcsTERM_PRIVATE);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(c.wait(), 0));
}
