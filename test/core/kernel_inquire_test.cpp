// Inquiries by attribute selector: the selector walk checked against the
// attribute table as data (every selector for every object type and queue
// class), and the two inquire verbs between real processes against one
// queue manager: their refusals, warnings and precedence, the caller's
// arrays left as they were on failure, namelists' names, damaged queues,
// the display authority of the service-provider inquire, and counts far
// beyond what the selectors need.
#include <pwd.h>

#include <string>
#include <vector>

#include "aoc.h"
#include "kernel_support.h"
#include "kpiint.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;

// ---------------------------------------------------------------------------
// The attribute table as data: for each selector its width (0 an integer),
// what each column answers (local, alias, remote and cluster queues, then
// queue manager, process definition, namelist) and the field it reads in
// each record (-1: none).  CMDLEVEL (520), CLUSTER and CLUSNL (one field
// and its flag) and NAMES (the names) are computed.
// ---------------------------------------------------------------------------
struct Expected {
  i32 Selector;
  u32 Width;
  const char* Cells;
  int Queue, QMgr, Process, Namelist;
};

// clang-format off
const Expected kExpected[] = {
  {1, 0, "EEEEEFE", -1, -1, 120, -1},   {2, 0, "EEEEFEE", -1, 232, -1, -1},
  {3, 0, "FNNNEEE", 364, -1, -1, -1},   {4, 0, "FNNNEEE", 332, -1, -1, -1},
  {5, 0, "FFFFEEE", 136, -1, -1, -1},   {6, 0, "FFFFEEE", 132, -1, -1, -1},
  {7, 0, "FNNNEEE", 348, -1, -1, -1},   {8, 0, "FNNNEEE", 336, -1, -1, -1},
  {9, 0, "FFNSEEE", 124, -1, -1, -1},   {10, 0, "FFFFEEE", 128, -1, -1, -1},
  {11, 0, "EEEEFEE", -1, 236, -1, -1},  {12, 0, "FNNNEEE", 352, -1, -1, -1},
  {13, 0, "FNNNFEE", 272, 244, -1, -1}, {14, 0, "EEEEFEE", -1, 180, -1, -1},
  {15, 0, "FNNNEEE", 268, -1, -1, -1},  {16, 0, "FNNNEEE", 340, -1, -1, -1},
  {17, 0, "FNNNEEE", 356, -1, -1, -1},  {18, 0, "FNNNEEE", 360, -1, -1, -1},
  {19, 0, "EEEEEEF", -1, -1, -1, 140},  {20, 0, "FFFFEEE", 56, -1, -1, -1},
  {21, 0, "FNNNEEE", 344, -1, -1, -1},  {22, 0, "FNNNEEE", 276, -1, -1, -1},
  {23, 0, "FNNNEEE", 328, -1, -1, -1},  {24, 0, "FNNNEEE", 436, -1, -1, -1},
  {25, 0, "EEEEFEE", -1, 128, -1, -1},  {26, 0, "FNNNEEE", 444, -1, -1, -1},
  {27, 0, "EEEEEEE", -1, -1, -1, -1},   {28, 0, "FNNNEEE", 440, -1, -1, -1},
  {29, 0, "FNNNEEE", 448, -1, -1, -1},  {30, 0, "EEEEFEE", -1, 248, -1, -1},
  {31, 0, "EEEEFEE", -1, -1, -1, -1},   {32, 0, "EEEEFEE", -1, 120, -1, -1},
  {33, 0, "EEEEFEE", -1, 240, -1, -1},  {34, 0, "FNNNFEE", 544, 328, -1, -1},
  {35, 0, "EEEEEEE", -1, -1, -1, -1},   {39, 0, "EEEEEEE", -1, -1, -1, -1},
  {40, 0, "FNNNEEE", 516, -1, -1, -1},  {41, 0, "FNNNEEE", 520, -1, -1, -1},
  {42, 0, "FNNNEEE", 524, -1, -1, -1},  {43, 0, "FNNNEEE", 528, -1, -1, -1},
  {44, 0, "FNNNEEE", 532, -1, -1, -1},  {45, 0, "FFFSEEE", 140, -1, -1, -1},
  {46, 0, "FNNNEEE", 540, -1, -1, -1},  {47, 0, "EEEEFEE", -1, 300, -1, -1},
  {48, 0, "EEEEFEE", -1, 304, -1, -1},  {49, 0, "EEEEFEE", -1, 308, -1, -1},
  {50, 0, "EEEEFEE", -1, 312, -1, -1},  {51, 0, "EEEEEEE", -1, -1, -1, -1},
  {52, 0, "EEEEFEE", -1, 320, -1, -1},  {53, 0, "EEEEFEE", -1, 324, -1, -1},
  {54, 0, "FNNNEEE", 536, -1, -1, -1},  {55, 0, "EEEEFEE", -1, 332, -1, -1},
  {56, 0, "EEEEFEE", -1, 336, -1, -1},  {57, 0, "EEEEEEE", -1, -1, -1, -1},
  {58, 0, "EEEEFEE", -1, 812, -1, -1},  {59, 0, "EEEEEEE", -1, -1, -1, -1},
  {60, 0, "EEEEEEE", -1, -1, -1, -1},   {61, 0, "FFFFEEE", 196, -1, -1, -1},
  {999, 0, "EEEEEEE", -1, -1, -1, -1},
  {2001, 256, "EEEEEFE", -1, -1, 124, -1}, {2002, 48, "NFNNEEE", 220, -1, -1, -1},
  {2003, 48, "EEEEFEE", -1, 184, -1, -1},  {2004, 12, "FNNNFEE", 368, 724, -1, -1},
  {2005, 8, "FNNNFEE", 380, 736, -1, -1},  {2006, 48, "EEEEFEE", -1, 132, -1, -1},
  {2007, 128, "EEEEEFE", -1, -1, 380, -1}, {2008, 48, "FNNNEEE", 388, -1, -1, -1},
  {2009, 64, "EEEEEEF", -1, -1, -1, 56},   {2010, 48, "EEEEEEF", -1, -1, -1, 8},
  {2011, 64, "EEEEEFE", -1, -1, 56, -1},   {2012, 48, "FNNNEFE", 220, -1, 8, -1},
  {2013, 64, "FFFFEEE", 60, -1, -1, -1},   {2014, 64, "EEEEFEE", -1, 56, -1, -1},
  {2015, 48, "EEEEFEE", -1, 8, -1, -1},    {2016, 48, "FFFFEEE", 8, -1, -1, -1},
  {2017, 48, "NNFNEEE", 268, -1, -1, -1},  {2018, 48, "NNFNEEE", 220, -1, -1, -1},
  {2019, 48, "FNNNEEE", 280, -1, -1, -1},  {2020, 0, "EEEEEEF", -1, -1, -1, -1},
  {2021, 128, "EEEEEFE", -1, -1, 508, -1}, {2022, 48, "EEEEEEE", -1, -1, -1, -1},
  {2023, 64, "FNNNEEE", 452, -1, -1, -1},  {2024, 48, "NNFNEEE", 316, -1, -1, -1},
  {2025, 48, "EEEEFEE", -1, 252, -1, -1},  {2026, 128, "EEEEFEE", -1, 340, -1, -1},
  {2027, 12, "FFFSFFF", 200, 744, 636, 120}, {2028, 8, "FFFSFFF", 212, 756, 648, 132},
  {2029, 48, "FFFSEEE", -1, -1, -1, -1},   {2030, 48, "FFFSEEE", -1, -1, -1, -1},
  {2031, 48, "EEEEEEE", -1, -1, -1, -1},   {2032, 48, "EEEEFEE", -1, 764, -1, -1},
  {2033, 128, "EEEEFEE", -1, 468, -1, -1}, {2034, 32, "EEEEFEE", -1, 596, -1, -1},
  {2035, 48, "EEEEFEE", -1, 628, -1, -1},  {2036, 48, "EEEEFEE", -1, 676, -1, -1},
  {2037, 12, "EEEEEEE", -1, -1, -1, -1},   {2038, 8, "EEEEEEE", -1, -1, -1, -1},
};
// clang-format on

constexpr u32 kObjectTypes[] = {1, 1, 1, 1, 4, 2, 0x400};
constexpr u32 kQueueTypes[] = {1, 3, 6, 7};
constexpr i32 kUnset = 0x5a5a5a5a;
constexpr u32 kCharRoom = 300;

// A record whose every byte tells its offset, the queue type set; the
// names of a namelist: two, each its number repeated.
std::vector<u8> patterned(u32 column, u32 clusterFlags) {
  std::vector<u8> r(aocATTR_MAX + 64);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<u8>('A' + i % 23);
  if (column < 4) {
    aocSetAttrWord(r.data(), 56, kQueueTypes[column]);
    aocSetAttrWord(r.data(), 192, clusterFlags);
  }
  if (column == 6) {
    aocSetAttrWord(r.data(), 140, 2);
    aocSetAttrWord(r.data(), 144, 48);
  }
  return r;
}

struct Walked {
  xcsRC Rc;
  i32 Value;
  std::string Text;
};

Walked walk(u32 column, i32 selector, const std::vector<u8>& source, const std::string& names) {
  std::vector<u8> record = source;
  i32 value = kUnset;
  std::string text(kCharRoom, '~');
  const xcsRC rc = kqiAttrsToSelectors(nullptr, nullptr, kObjectTypes[column], record.data(),
                                       reinterpret_cast<const u8*>(names.data()), 1, &selector, 1,
                                       &value, kCharRoom, text.data(), nullptr);
  return {rc, value, text};
}

// Every selector for every object type and queue class answers as the
// table says: the error, the stop, the not-applicable value, or the field
// at its place in the record.
TEST(InquireTable, EverySelectorAnswersForEveryObjectTypeAsTheTableSays) {
  const std::string names = std::string(48, '1') + std::string(48, '2');
  const char* columns[] = {"local", "alias", "remote", "cluster", "qmgr", "process", "namelist"};
  for (const Expected& x : kExpected) {
    for (u32 column = 0; column < 7; ++column) {
      for (u32 flags : {0u, 1u}) {
        const std::string why = std::to_string(x.Selector) + " on " + columns[column] +
                                " cluster flags " + std::to_string(flags);
        const std::vector<u8> record = patterned(column, flags);
        const Walked w = walk(column, x.Selector, record, names);
        const bool integer = x.Selector < 2000;
        const std::string nothing(kCharRoom, '~');
        switch (x.Cells[column]) {
          case 'E':
            EXPECT_EQ(w.Rc, krcE_SELECTOR_ERROR) << why;
            EXPECT_EQ(w.Value, kUnset) << why;
            EXPECT_EQ(w.Text, nothing) << why;
            break;
          case 'S':
            EXPECT_EQ(w.Rc, lrcW_SELECTOR_NOT_FOR_TYPE) << why;
            EXPECT_EQ(w.Value, kUnset) << why;
            EXPECT_EQ(w.Text, nothing) << why;
            break;
          case 'N':
            EXPECT_EQ(w.Rc, lrcW_SELECTOR_NOT_FOR_TYPE) << why;
            if (integer) {
              EXPECT_EQ(w.Value, -1) << why;
            } else {
              EXPECT_EQ(w.Text, std::string(x.Width, '*') + nothing.substr(x.Width)) << why;
            }
            break;
          case 'F': {
            EXPECT_EQ(w.Rc, 0u) << why;
            const int at = column < 4 ? x.Queue : column == 4 ? x.QMgr : column == 5 ? x.Process
                                                                                    : x.Namelist;
            if (x.Selector == 31) {
              EXPECT_EQ(w.Value, 520) << why;
            } else if (integer) {
              ASSERT_GE(at, 0) << why;
              EXPECT_EQ(w.Value, static_cast<i32>(aocAttrWord(record.data(), at))) << why;
            } else if (x.Selector == 2020) {
              EXPECT_EQ(w.Text.substr(0, 96), names) << why;
              EXPECT_EQ(w.Text.substr(96), nothing.substr(96)) << why;
            } else if (x.Selector == 2029 || x.Selector == 2030) {
              const bool field = (flags == 1) == (x.Selector == 2030);
              const std::string v = field ? std::string(record.begin() + 144, record.begin() + 192)
                                          : std::string(48, ' ');
              EXPECT_EQ(w.Text.substr(0, 48), v) << why;
            } else {
              ASSERT_GE(at, 0) << why;
              EXPECT_EQ(w.Text.substr(0, x.Width),
                        std::string(record.begin() + at, record.begin() + at + x.Width))
                  << why;
              EXPECT_EQ(w.Text.substr(x.Width), nothing.substr(x.Width)) << why;
            }
            break;
          }
        }
      }
    }
  }
}

// The walk's frame on one record: the order of selectors, the slots and
// the warnings' precedence, one row each.
TEST(InquireTable, TheWalkKeepsItsOrderAndTheWarningsTheirPrecedence) {
  const struct {
    u32 Column;
    std::vector<i32> Selectors;
    u32 Ints, Chars;
    xcsRC Rc;
    std::vector<i32> Values;  // kUnset: untouched
    std::string Text;         // '#': a record byte
  } rows[] = {
      {0, {}, 2, 10, 0, {kUnset, kUnset}, "~~~~~~~~~~"},
      {0, {15, 3}, 1, 0, lrcW_INT_ATTR_COUNT_TOO_SMALL, {1}, ""},
      {0, {15, 3, 2016}, 1, 10, lrcW_INT_ATTR_COUNT_TOO_SMALL, {1}, "~~~~~~~~~~"},
      {0, {2016, 15, 3}, 1, 10, lrcW_INT_ATTR_COUNT_TOO_SMALL, {1}, "~~~~~~~~~~"},
      {2, {3, 2024}, 1, 48, lrcW_SELECTOR_NOT_FOR_TYPE, {-1}, std::string(48, '#')},
      {2, {15, 3}, 1, 0, lrcW_SELECTOR_NOT_FOR_TYPE, {-1}, ""},
      {0, {2016, 2013}, 0, 60, lrcW_CHAR_ATTRS_TOO_SHORT, {}, std::string(48, '#') + "~~~~~~~~~~~~"},
      {0, {2013, 2016}, 0, 60, lrcW_CHAR_ATTRS_TOO_SHORT, {}, std::string(48, '#') + "~~~~~~~~~~~~"},
      {0, {15, 999, 3}, 2, 0, krcE_SELECTOR_ERROR, {1, kUnset}, ""},
      {3, {10, 9, 6}, 3, 0, lrcW_SELECTOR_NOT_FOR_TYPE, {1, kUnset, kUnset}, ""},
  };
  for (const auto& r : rows) {
    std::vector<u8> record = patterned(r.Column, 0);
    aocSetAttrWord(record.data(), 268, 1);  // MAXDEPTH
    aocSetAttrWord(record.data(), 128, 1);  // PUT
    std::vector<i32> ints(r.Ints + 1, kUnset);
    std::string text(r.Chars + 1, '~');
    const xcsRC rc = kqiAttrsToSelectors(nullptr, nullptr, kObjectTypes[r.Column], record.data(),
                                         nullptr, static_cast<u32>(r.Selectors.size()),
                                         r.Selectors.data(), r.Ints, ints.data(), r.Chars,
                                         text.data(), nullptr);
    std::string why;
    for (i32 s : r.Selectors) why += std::to_string(s) + " ";
    EXPECT_EQ(rc, r.Rc) << why;
    for (size_t i = 0; i < r.Values.size(); ++i) EXPECT_EQ(ints[i], r.Values[i]) << why << i;
    EXPECT_EQ(ints[r.Ints], kUnset) << why;
    std::string expected = r.Text;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (expected[i] == '#') expected[i] = static_cast<char>(text[i] == '~' ? '#' : text[i]);
    }
    EXPECT_EQ(text.substr(0, r.Chars), expected) << why;
    EXPECT_EQ(text[r.Chars], '~') << why;
    if (!r.Text.empty() && r.Text[0] == '#') {
      const u32 at = r.Column == 2 && r.Selectors.back() == 2024 ? 316 : 8;
      EXPECT_EQ(text.substr(0, 48), std::string(record.begin() + at, record.begin() + at + 48)) << why;
    }
  }
}

// A namelist's names: written whole into 48-character slots, blank-padded
// from their stored width, or not at all.
TEST(InquireTable, NamesAreWrittenWholeOrNotAtAll) {
  std::vector<u8> record = patterned(6, 0);
  aocSetAttrWord(record.data(), 140, 3);
  aocSetAttrWord(record.data(), 144, 8);
  const std::string names = "FIRST   SECOND  THIRD   ";
  i32 selector = 2020;
  for (u32 room : {143u, 144u}) {
    std::string text(room + 1, '~');
    const xcsRC rc = kqiAttrsToSelectors(nullptr, nullptr, 0x400, record.data(),
                                         reinterpret_cast<const u8*>(names.data()), 1, &selector,
                                         0, nullptr, room, text.data(), nullptr);
    if (room == 143) {
      EXPECT_EQ(rc, lrcW_CHAR_ATTRS_TOO_SHORT);
      EXPECT_EQ(text, std::string(144, '~'));
    } else {
      EXPECT_EQ(rc, 0u);
      EXPECT_EQ(text, "FIRST" + std::string(43, ' ') + "SECOND" + std::string(42, ' ') + "THIRD" +
                          std::string(43, ' ') + "~");
    }
  }
  // A count or a width no names block holds is refused, nothing written.
  for (const auto& [count, width] : {std::pair<u32, u32>{257, 8}, {3, 49}}) {
    aocSetAttrWord(record.data(), 140, count);
    aocSetAttrWord(record.data(), 144, width);
    std::string text(20, '~');
    EXPECT_EQ(kqiAttrsToSelectors(nullptr, nullptr, 0x400, record.data(),
                                  reinterpret_cast<const u8*>(names.data()), 1, &selector, 0,
                                  nullptr, 20, text.data(), nullptr),
              krcE_OBJECT_DAMAGED)
        << count << " " << width;
    EXPECT_EQ(text, std::string(20, '~'));
  }
}

// ---------------------------------------------------------------------------
// The verbs between processes.
// ---------------------------------------------------------------------------
class KernelInquire : public kerneltest::KernelTest {
 protected:
  // One inquire a row: its answer and what it left in the arrays.
  struct Row {
    const char* Line;
    u32 Cc, Reason;
    const char* Vals;
    std::string Text;
  };
  void check(Actor& w, std::initializer_list<Row> rows) const {
    for (const Row& r : rows) {
      const Reply a = w.ask(local(r.Line));
      EXPECT_EQ(a.cc(), r.Cc) << r.Line << ": " << a;
      EXPECT_EQ(a.reason(), r.Reason) << r.Line << ": " << a;
      EXPECT_EQ(a["vals"], r.Vals) << r.Line << ": " << a;
      EXPECT_EQ(a["text"], r.Text) << r.Line << ": " << a;
    }
  }
};

// The inquire through handles of each kind (the entry layer's, which
// hands it to kpiVKINQ): its refusals, warnings and their precedence, one
// row each; a failed inquire leaves the caller's arrays as they were.
TEST_F(KernelInquire, TheInquireVerbAnswersThroughItsHandle) {
  Actor& q = startQueueManager();
  run(q, {"define KQ.XMIT usage=1", "define KQ.REMOTE type=remote rname=RQ rqmname=QM2 xmitq=KQ.XMIT",
          "define KQ.ALIAS type=alias targq=KQ.Q1", "define KQ.HURT"});
  Actor& w = peer();
  run(w, {"zconn c user=vkm", "zopen c out KQ.Q1 opts=0x10", "zopen c inq KQ.Q1 opts=0x20",
          "zopen c rem KQ.REMOTE opts=0x20", "zopen c ali KQ.ALIAS opts=0x20",
          "zopen c hurt KQ.HURT opts=0x20", "damage KQ.HURT"});
  const std::string q1 = "KQ.Q1";
  check(w, {
      {"zinq c out sels=3 ints=1", 2, 2038, "~", "-"},
      {"zinq c inq sels= ints=2 chars=4", 0, 0, "~,~", "~~~~"},
      {"zinq c inq sels=999,3 ints=2", 2, 2067, "~,~", "-"},
      {"zinq c inq sels=3,999 ints=2 chars=4", 2, 2067, "~,~", "~~~~"},
      {"zinq c rem sels=3,2024 ints=1 chars=48", 1, 2068, "-1", "KQ.XMIT"},
      {"zinq c inq sels=15,3 ints=1", 1, 2022, "10000", "-"},
      {"zinq c inq sels=15,3,2016 ints=1 chars=10", 1, 2022, "10000", "~~~~~~~~~~"},
      {"zinq c inq sels=2016,2013 chars=60", 1, 2008, "-", q1 + std::string(43, '_') + "~~~~~~~~~~~~"},
      {"zinq c inq sels=2013,2016 chars=60", 1, 2008, "-", q1 + std::string(43, '_') + "~~~~~~~~~~~~"},
      {"zinq c inq sels=20,3,17,18 ints=4", 0, 0, "1,0,0,1", "-"},
      {"zinq c ali sels=20 ints=1", 0, 0, "3", "-"},
      {"zinq c ali sels=2002 chars=48", 0, 0, "-", q1},
      {"zinq c ali sels=15 ints=1", 1, 2068, "-1", "-"},
      {"zinq c hurt sels=3 ints=1", 2, 2101, "~", "-"},
  });
}

// Counts far beyond what the selectors can fill: the inquire reads and
// writes no more of the caller's arrays than its selectors need (ASan
// checks it), or answers 2071; it never wraps its scratch size.
TEST_F(KernelInquire, HugeCountsAreAnsweredWithoutReadingBeyondTheSelectors) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"connect c user=vkm", "open c inq KQ.Q1 opts=0x20"});
  for (const char* line : {"inq c inq sels=15 ints=0x40000000 chars=0xffffffff",
                           "inq c inq sels=2016,15 ints=0xffffffff chars=0x7fffffff",
                           "inq c inq sels=2016 ints=0x40000001 chars=48"}) {
    const Reply a = w.ask(line);
    ASSERT_FALSE(a.Line.empty()) << line;
    if (a.cc() == 2) {
      EXPECT_EQ(a.reason(), 2071u) << line << ": " << a;
    } else {
      EXPECT_EQ(a.cc(), 0u) << line << ": " << a;
    }
  }
  const Reply both = w.ask("inq c inq sels=2016,15 ints=0x40000000 chars=0x40000000");
  EXPECT_EQ(both.cc(), 0u) << both;
  EXPECT_EQ(both["vals"].substr(0, 6), "10000,") << both;
  EXPECT_EQ(both["text"].substr(0, 5), "KQ.Q1") << both;
}

// A scratch area that cannot be had is 2071, the caller's arrays as they
// were.
TEST_F(KernelInquire, AScratchAreaThatCannotBeHadIsNoStorage) {
  startQueueManager();
  Actor& w = peer("kpiVKINQ.scratch=fail");
  run(w, {"connect c user=vkm", "open c inq KQ.Q1 opts=0x20"});
  const Reply refused = w.ask("inq c inq sels=2016,15 ints=1 chars=48");
  EXPECT_EQ(refused.cc(), 2u) << refused;
  EXPECT_EQ(refused.reason(), 2071u) << refused;
  EXPECT_EQ(refused["vals"], "~") << refused;
  EXPECT_EQ(refused["text"], std::string(48, '~')) << refused;
  EXPECT_TRUE(w.ask("inq c inq sels=2016,15 ints=1 chars=48").ok()) << "the next one has it";
}

// The service-provider inquire names its object: every object type, a
// namelist's names by the room given, an unknown name.
TEST_F(KernelInquire, TheServiceProviderInquireNamesItsObject) {
  Actor& q = startQueueManager();
  run(q, {"definenl KQ.NL names=ONE,TWO,THREE", "defineproc KQ.PROC applicid=RUNME"});
  Actor& w = peer();
  run(w, {"connect c user=vkm"});
  const std::string pad45(45, '_');
  check(w, {
      {"spiinq c 1 KQ.NONE sels=3 ints=1", 2, 2085, "~", "-"},
      {"spiinq c 0x400 KQ.NL sels=19,2020 ints=1 chars=143", 1, 2008, "3", std::string(143, '~')},
      {"spiinq c 0x400 KQ.NL sels=2020 chars=144", 0, 0, "-",
       "ONE" + pad45 + "TWO" + pad45 + "THREE"},
      {"spiinq c 0x400 KQ.NL sels=2010,2004 chars=48", 2, 2067, "-", "KQ.NL"},
      {"spiinq c 2 KQ.PROC sels=2012,2001 chars=304", 0, 0, "-",
       "KQ.PROC" + std::string(41, '_') + "RUNME"},
      {"spiinq c 4 @ sels=31,27 ints=2", 2, 2067, "520,~", "-"},
      {"spiinq c 4 @ sels=31,59 ints=2", 2, 2067, "520,~", "-"},
      {"spiinq c 4 @ sels=2031 chars=48", 2, 2067, "-", std::string(48, '~')},
      {"spiinq c 0x10001 KQ.Q1 sels=999,3 ints=2", 2, 2067, "~,~", "-"},
      {"spiinq c 0x10001 KQ.Q1 sels=3,999 ints=2", 2, 2067, "0,~", "-"},
  });
  const Reply qm = w.ask(local("spiinq c 4 @ sels=2015 chars=48"));
  EXPECT_EQ(qm["text"], local("@")) << qm;
}

// A refused service-provider inquire: 2035 and the not-authorised event of
// an inquire command, naming the alternate user when one is given.
TEST_F(KernelInquire, ARefusedServiceProviderInquireRecordsItsEvent) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  Actor& q = startQueueManager();
  run(q, {"definenl KQ.NL names=ONE", "grant nobody 1", "events"});
  Actor& w = peer();
  run(w, {"connect c user=nobody"});
  const Reply refused = w.ask("spiinq c 0x400 KQ.NL sels=19 ints=1");
  EXPECT_EQ(refused.reason(), 2035u) << refused;
  EXPECT_EQ(refused["vals"], "~") << refused;
  Reply e = w.ask("event c");
  EXPECT_EQ(e.num("ereason"), 2035u) << e;
  EXPECT_EQ(e.num("kind"), 4u) << e;
  EXPECT_EQ(e.num("ecmd"), 36u) << e;
  EXPECT_EQ(e["euser"], "nobody") << e;
  const Reply qmRefused = w.ask(local("spiinq c 4 @ sels=31 ints=1"));
  EXPECT_EQ(qmRefused.reason(), 2035u) << qmRefused;
  EXPECT_EQ(w.ask("event c").num("ecmd"), 2u);
  // An allowed user asking for an alternate user that is refused: the
  // event names the alternate user.
  run(w, {"connect v user=vkm"});
  const Reply alt = w.ask("spiinq v 0x400 KQ.NL sels=19 ints=1 alt=nobody");
  EXPECT_EQ(alt.reason(), 2035u) << alt;
  e = w.ask("event v");
  EXPECT_EQ(e.num("ereason"), 2035u) << e;
  EXPECT_EQ(e.num("ecmd"), 36u) << e;
  EXPECT_EQ(e["euser"], "nobody") << e;
  EXPECT_TRUE(w.ask("spiinq v 0x400 KQ.NL sels=19 ints=1").ok());
  ASSERT_TRUE(q.ask("grant nobody 40000 object=KQ.NL type=0x400").ok());
  const Reply allowed = w.ask("spiinq c 0x400 KQ.NL sels=19 ints=1");
  EXPECT_TRUE(allowed.ok()) << allowed;
  EXPECT_EQ(allowed["vals"], "1") << allowed;
}

// An entry that holds depth -1 (the queue's messages not in memory) is
// loaded for CURDEPTH; when the load fails its code is the answer, the
// values before CURDEPTH are written and the walk ends there.
TEST_F(KernelInquire, AFailedLoadForCurrentDepthEndsTheWalk) {
  startQueueManager();
  // The worker's load is refused, as for a queue without room; its
  // connection stays its current one across the script's define.
  Actor& w = peer("apiLoadQueue.noSpace=fail");
  run(w, {"zconn c user=vkm", "define KQ.COLD"});
  ASSERT_EQ(w.ask("depth KQ.COLD unknown").num("depth"), 0xffffffffu);
  const Reply cold = w.ask("sinq c 0x10001 KQ.COLD sels=15,3,20 ints=3");
  EXPECT_EQ(cold.cc(), 2u) << cold;
  EXPECT_EQ(cold.reason(), 2056u) << cold;
  EXPECT_EQ(cold["vals"], "10000,~,~") << cold;
  const Reply before = w.ask("sinq c 0x10001 KQ.COLD sels=15,20 ints=2");
  EXPECT_TRUE(before.ok()) << "no load without CURDEPTH: " << before;
}

}  // namespace
