// The kernel's set: the rules of every settable selector (the walk over a
// private record, in this process), then the set verbs between processes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aoc.h"
#include "kernel_support.h"
#include "kpiint.h"
#include "zsl.h"

namespace {

// ---------------------------------------------------------------------------
// The rules, in this process.
// ---------------------------------------------------------------------------

// The object columns: the four queue classes and the other object types.
enum Col : u32 { L, M, A, R, QM, PR, NL, kCols };
constexpr u32 kObjectType[kCols] = {1, 1, 1, 1, 4, 2, 1024};
constexpr u32 kQueueType[kCols] = {1, 2, 3, 6, 0, 0, 0};
const char* const kColName[kCols] = {"local", "model", "alias", "remote", "qmgr", "process",
                                     "namelist"};

std::string pad(const std::string& s, size_t n, char with = ' ') {
  std::string r = s.substr(0, n);
  r.resize(n, with);
  return r;
}

// A record as the catalogue keeps it: a name, blank names and cluster
// field, a queue's type word; a namelist's copy points at its names area.
struct Record {
  std::vector<u8> Bytes = std::vector<u8>(aocATTR_MAX + 16, 0);
  std::vector<char> Names = std::vector<char>(aocNAMES_BLOCK, '~');
  explicit Record(u32 col) {
    memcpy(Bytes.data() + 8, pad("Q1", 48).data(), 48);
    if (col <= R) {
      aocSetAttrWord(Bytes.data(), 56, kQueueType[col]);
      memset(Bytes.data() + 144, ' ', 48);  // cluster field: a blank namelist
      Bytes[192] = 1;
      if (col == L || col == M) memset(Bytes.data() + 388, ' ', 48);  // INITQ
      aocSetAttrWord(Bytes.data(), 348, col == M ? 2 : 1);          // DEFTYPE
    }
    if (col == NL) {
      char* area = Names.data();
      memcpy(Bytes.data() + aocATTR_NAMES_ADDRESS, &area, sizeof area);
    }
  }
  u32 word(u32 at) const { return aocAttrWord(Bytes.data(), at); }
  std::string text(u32 at, u32 n) const {
    return std::string(reinterpret_cast<const char*>(Bytes.data()) + at, n);
  }
};

// The session anchor's tuning values the rules read, for one test.
class Tuning {
 public:
  Tuning(i32 defaultQFileSize, i32 maxQDepthLimit) : saved_(labpSessionAnchor) {
    anchor_ = std::make_unique<LSAB>();
    memset(anchor_.get(), 0, sizeof(LSAB));
    for (i32& v : anchor_->Tuning.Value) v = -1;
    anchor_->Tuning.Value[27] = defaultQFileSize;
    anchor_->Tuning.Value[29] = maxQDepthLimit;
    labpSessionAnchor = anchor_.get();
  }
  ~Tuning() { labpSessionAnchor = saved_; }

 private:
  LSAB* saved_;
  std::unique_ptr<LSAB> anchor_;
};

struct Walk {
  xcsRC Rc = 0;
  std::vector<i32> Status;
};

Walk setOn(Record& rec, u32 col, u32 mode, const std::vector<i32>& selectors,
           const std::vector<i32>& ints, std::string chars, KCON* connection = nullptr) {
  Walk w;
  w.Status.assign(selectors.size() + 1, -7);
  w.Rc = kqiSelectorsToAttrs(nullptr, connection, mode, kObjectType[col], rec.Bytes.data(),
                             static_cast<u32>(selectors.size()), selectors.data(),
                             static_cast<u32>(ints.size()), ints.data(),
                             static_cast<u32>(chars.size()), chars.data(), w.Status.data());
  return w;
}

// Every settable selector, written down from the rules on their own: the
// objects it serves, whether applications may set it, a value it takes
// and one it refuses (none for "any"), its field and width.
struct Expected {
  i32 Selector;
  const char* Objects;  // letters L M A R, Q (queue manager), P (process), N (namelist)
  bool Application;
  i32 Good, Bad;
  bool HasBad;
  u32 At, Width;
  const char* GoodText;  // a character value taken
  const char* BadText;   // one refused as a name (4008), or null
};

// clang-format off
const Expected kExpected[] = {
    {1, "P", false, 77, 0, false, 120, 0, nullptr, nullptr},
    {4, "LM", false, -5, 0, false, 332, 0, nullptr, nullptr},
    {5, "LMAR", false, 1, 2, true, 136, 0, nullptr, nullptr},
    {6, "LMAR", false, 9, 10, true, 132, 0, nullptr, nullptr},
    {8, "LM", false, 1, -1, true, 336, 0, nullptr, nullptr},
    {9, "LMA", true, 1, 2, true, 124, 0, nullptr, nullptr},
    {10, "LMAR", true, 1, 2, true, 128, 0, nullptr, nullptr},
    {11, "Q", false, 0, -1, true, 236, 0, nullptr, nullptr},
    {12, "LM", false, 1, 2, true, 352, 0, nullptr, nullptr},
    {15, "LM", false, 640000, 640001, true, 268, 0, nullptr, nullptr},
    {16, "LM", false, 1, 2, true, 340, 0, nullptr, nullptr},
    {21, "LM", false, 0, -1, true, 344, 0, nullptr, nullptr},
    {22, "LM", false, 2147483647, -1, true, 276, 0, nullptr, nullptr},
    {23, "LM", false, 0, 2, true, 328, 0, nullptr, nullptr},
    {24, "LM", true, 1, 2, true, 436, 0, nullptr, nullptr},
    {25, "Q", false, 0, -1, true, 128, 0, nullptr, nullptr},
    {26, "LM", true, 9, 10, true, 444, 0, nullptr, nullptr},
    {28, "LM", true, 3, 4, true, 440, 0, nullptr, nullptr},
    {29, "LM", true, 1, 0, true, 448, 0, nullptr, nullptr},
    {33, "Q", false, 999999999, 0, true, 240, 0, nullptr, nullptr},
    {34, "LM", true, 1, 2, true, 544, 0, nullptr, nullptr},
    {40, "LM", false, 100, 101, true, 516, 0, nullptr, nullptr},
    {41, "LM", false, 0, -1, true, 520, 0, nullptr, nullptr},
    {42, "LM", false, 1, 2, true, 524, 0, nullptr, nullptr},
    {43, "LM", false, 1, 2, true, 528, 0, nullptr, nullptr},
    {44, "LM", false, 1, 2, true, 532, 0, nullptr, nullptr},
    {45, "LAR", false, 2, 0, true, 140, 0, nullptr, nullptr},
    {46, "LM", false, 2, 3, true, 540, 0, nullptr, nullptr},
    {47, "Q", false, 1, 2, true, 300, 0, nullptr, nullptr},
    {48, "Q", false, 1, 2, true, 304, 0, nullptr, nullptr},
    {49, "Q", false, 1, 2, true, 308, 0, nullptr, nullptr},
    {50, "Q", false, 1, 2, true, 312, 0, nullptr, nullptr},
    {52, "Q", false, 1, 2, true, 320, 0, nullptr, nullptr},
    {53, "Q", false, 1, 2, true, 324, 0, nullptr, nullptr},
    {54, "LM", false, 0, -1, true, 536, 0, nullptr, nullptr},
    {55, "Q", false, 1, 2, true, 332, 0, nullptr, nullptr},
    {56, "Q", false, 1, 2, true, 336, 0, nullptr, nullptr},
    {58, "Q", false, 0, -1, true, 812, 0, nullptr, nullptr},
    {61, "LAR", true, 1, 2, true, 196, 0, nullptr, nullptr},
    {2001, "P", false, 0, 0, false, 124, 256, "APPL ID 1", nullptr},
    {2002, "A", false, 0, 0, false, 220, 48, "BASE.Q", "BAD NAME"},
    {2006, "Q", false, 0, 0, false, 132, 48, "DLQ", "BAD NAME"},
    {2007, "P", false, 0, 0, false, 380, 128, "env data", nullptr},
    {2008, "LM", false, 0, 0, false, 388, 48, "INIT.Q", "BAD NAME"},
    {2009, "N", false, 0, 0, false, 56, 64, "a namelist", nullptr},
    {2011, "P", false, 0, 0, false, 56, 64, "a process", nullptr},
    {2012, "LM", false, 0, 0, false, 220, 48, "PROC", "BAD NAME"},
    {2013, "LMAR", false, 0, 0, false, 60, 64, "a queue", nullptr},
    {2014, "Q", false, 0, 0, false, 56, 64, "the qmgr", nullptr},
    {2017, "R", false, 0, 0, false, 268, 48, "any text", nullptr},
    {2018, "R", false, 0, 0, false, 220, 48, "any text", nullptr},
    {2019, "LM", false, 0, 0, false, 280, 48, "BACKOUT.Q", "BAD NAME"},
    {2021, "P", false, 0, 0, false, 508, 128, "user data", nullptr},
    {2023, "LM", true, 0, 0, false, 452, 64, "trigger data", nullptr},
    {2024, "R", false, 0, 0, false, 316, 48, "XMIT.Q", "BAD NAME"},
    {2025, "Q", false, 0, 0, false, 252, 48, "DEF.XMIT", "BAD NAME"},
    {2026, "Q", false, 0, 0, false, 340, 128, "chad exit", nullptr},
    {2033, "Q", false, 0, 0, false, 468, 128, "clwl exit", nullptr},
    {2034, "Q", false, 0, 0, false, 596, 32, "clwl data", nullptr},
    {2035, "Q", false, 0, 0, false, 628, 48, "REPOS1", "BAD NAME"},
    {2036, "Q", false, 0, 0, false, 676, 48, "REPOSNL1", "BAD NAME"},
};
// clang-format on

bool serves(const char* objects, u32 col) {
  const char letter = "LMARQPN"[col];
  return strchr(objects, letter) != nullptr;
}

// Every row for every object and both modes: taken where the object and
// the caller allow it (the value in its field, its status 0), refused as
// not for the type (2068, record untouched) elsewhere, a bad value 4005,
// a bad name 4008 kept in the copy.
TEST(SetRules, EverySelectorIsTakenOrRefusedForEveryObjectAndCaller) {
  Tuning tuning(2147483647, -1);
  for (const Expected& x : kExpected) {
    for (u32 col = 0; col < kCols; ++col) {
      for (u32 mode : {0u, 1u}) {
        if (mode == 1 && col > R) continue;  // the application sets only queues
        const std::string why = std::to_string(x.Selector) + " on " + kColName[col] +
                                " mode " + std::to_string(mode);
        const bool allowed = serves(x.Objects, col) && (mode == 0 || x.Application);
        const bool integer = x.Width == 0;
        Record rec(col);
        const Record before = rec;
        const std::string good = integer ? "" : pad(x.GoodText, x.Width);
        const Walk w = integer ? setOn(rec, col, mode, {x.Selector}, {x.Good}, "")
                               : setOn(rec, col, mode, {x.Selector}, {}, good);
        if (!allowed) {
          EXPECT_EQ(w.Rc, krcE_SELECTOR_NOT_FOR_TYPE) << why;
          EXPECT_EQ(w.Status[0], 2068) << why;
          EXPECT_EQ(rec.text(0, aocATTR_MAX), before.text(0, aocATTR_MAX)) << why;
          continue;
        }
        EXPECT_EQ(w.Rc, 0u) << why;
        EXPECT_EQ(w.Status[0], 0) << why;
        EXPECT_EQ(w.Status[1], -7) << why << ": one status word a selector";
        if (integer) {
          EXPECT_EQ(static_cast<i32>(rec.word(x.At)), x.Good) << why;
        } else {
          EXPECT_EQ(rec.text(x.At, x.Width), good) << why;
        }
        if (integer && x.HasBad) {
          Record bad(col);
          const Walk b = setOn(bad, col, mode, {x.Selector}, {x.Bad}, "");
          EXPECT_EQ(b.Rc, krcE_ATTRIBUTE_VALUE_INVALID) << why;
          EXPECT_EQ(b.Status[0], 4005) << why;
          EXPECT_EQ(bad.word(x.At), Record(col).word(x.At)) << why << ": not stored";
        }
        if (x.BadText != nullptr) {
          Record bad(col);
          const Walk b = setOn(bad, col, mode, {x.Selector}, {}, pad(x.BadText, x.Width));
          EXPECT_EQ(b.Rc, krcE_ATTRIBUTE_VALUE_INVALID) << why;
          EXPECT_EQ(b.Status[0], 4008) << why;
        }
      }
    }
  }
}

// Selectors the rules do not list, those inquire answers among them: the
// request fails with 2067 and nothing after them is examined.
TEST(SetRules, AnUnlistedSelectorEndsTheWalk) {
  for (i32 selector : {0, 3, 14, 17, 20, 27, 31, 57, 62, 2000, 2003, 2004, 2015, 2016, 2022,
                       2027, 2031, 2037, -1}) {
    Record rec(L);
    const Walk w = setOn(rec, L, 0, {selector, 9, 2008}, {7, 1}, pad("NOT A NAME", 48));
    EXPECT_EQ(w.Rc, krcE_SELECTOR_ERROR) << selector;
    EXPECT_EQ(w.Status[0], 0) << selector;
    EXPECT_EQ(w.Status[1], 0) << selector << ": not examined";
    EXPECT_EQ(w.Status[2], 0) << selector << ": not examined";
    EXPECT_EQ(rec.word(124), 0u) << selector;
  }
}

// The rules' own edge cases, each one request on one object.
TEST(SetRules, EdgeCases) {
  struct Case {
    const char* Why;
    u32 Col, Mode;
    std::vector<i32> Selectors, Ints;
    std::string Chars;
    xcsRC Rc;
    std::vector<i32> Status;
  };
  const std::string blank48(48, ' ');
  const std::vector<Case> cases = {
      {"TRIGTYPE 4 on a local queue", L, 0, {28}, {4}, "", krcE_ATTRIBUTE_VALUE_INVALID, {4005}},
      {"TRIGTYPE 3 on an alias", A, 0, {28}, {3}, "", krcE_SELECTOR_NOT_FOR_TYPE, {2068}},
      {"GET on a remote queue", R, 0, {9}, {1}, "", krcE_SELECTOR_NOT_FOR_TYPE, {2068}},
      {"PUT on a remote queue", R, 0, {10}, {1}, "", 0, {0}},
      {"DEFTYPE 2 on a local queue", L, 0, {7}, {2}, "", krcE_ATTRIBUTE_VALUE_INVALID, {4005}},
      {"DEFTYPE 2 on a model", M, 0, {7}, {2}, "", 0, {0}},
      {"DEFTYPE 3 on a model", M, 0, {7}, {3}, "", 0, {0}},
      {"DEFTYPE 1 on a model", M, 0, {7}, {1}, "", krcE_ATTRIBUTE_VALUE_INVALID, {4005}},
      {"queue manager MAXMSGL 32767", QM, 0, {13}, {32767}, "", krcE_ATTRIBUTE_VALUE_INVALID, {4005}},
      {"queue manager MAXMSGL 32768", QM, 0, {13}, {32768}, "", 0, {0}},
      {"queue manager MAXMSGL above the file size", QM, 0, {13}, {32769}, "",
       krcE_ATTRIBUTE_VALUE_INVALID, {4005}},
      {"queue MAXMSGL 0", L, 0, {13}, {0}, "", 0, {0}},
      {"queue MAXMSGL 104857601", L, 0, {13}, {104857601}, "", krcE_ATTRIBUTE_VALUE_INVALID, {4005}},
      {"INITQ its own name", L, 0, {2008}, {}, pad("Q1", 48), lrcE_S_OBJECT_NAME_ERROR, {0}},
      {"INITQ blank", L, 0, {2008}, {}, blank48, 0, {0}},
      {"USAGE 1 with a cluster name", L, 0, {12, 2029}, {1}, pad("CL1", 48),
       lrcE_USAGE_CLUSTER_SET_ERROR, {0, 0}},
      {"USAGE 1 on a model, which has no cluster", M, 0, {12}, {1}, "", 0, {0}},
      {"CLUSTER and CLUSNL both", L, 0, {2029, 2030}, {}, pad("CL1", 48) + pad("NL1", 48),
       lrcE_CLUSTER_SET_ERROR, {0, 0}},
      {"an integer selector with no integers left", L, 0, {9, 10}, {1}, "",
       krcE_INT_ATTR_COUNT_ERROR, {0, 2021}},
      {"a character value cut short", L, 0, {2013}, {}, "short", krcE_CHAR_ATTR_LENGTH_ERROR, {2006}},
      {"CCSID with no integers left", QM, 0, {2}, {}, "", lrcE_S_QM_CCSID_ERROR, {28816}},
      {"CCSID not in the table", QM, 0, {2}, {123456789}, "", lrcE_S_QM_CCSID_ERROR, {28816}},
      {"DEFPRTY by an application", L, 1, {6}, {5}, "", krcE_SELECTOR_NOT_FOR_TYPE, {2068}},
      {"MAXDEPTH above the limit", L, 0, {15}, {640001}, "", krcE_ATTRIBUTE_VALUE_INVALID, {4005}},
      {"MAXDEPTH negative", L, 0, {15}, {-1}, "", krcE_ATTRIBUTE_VALUE_INVALID, {4005}},
      {"TRIGDPTH 0", L, 1, {29}, {0}, "", krcE_ATTRIBUTE_VALUE_INVALID, {4005}},
      {"a selector given twice, the first refused", L, 0, {24, 24}, {2, 1}, "",
       krcE_ATTRIBUTE_VALUE_INVALID, {4005, 0}},
  };
  Tuning tuning(294912, -1);
  for (const Case& c : cases) {
    Record rec(c.Col);
    const Walk w = setOn(rec, c.Col, c.Mode, c.Selectors, c.Ints, c.Chars);
    EXPECT_EQ(w.Rc, c.Rc) << c.Why;
    for (size_t i = 0; i < c.Status.size(); ++i) EXPECT_EQ(w.Status[i], c.Status[i]) << c.Why << i;
  }
}

// The walk's codes rank: the checks after the walk over an unknown
// selector, exhausted integers or an unusable character set (the last of
// them), over the first error of the values, where 2068 and the names'
// count and length replace an earlier first error and the rest do not.
TEST(SetRules, CodesRankAsTheRulesSay) {
  struct Case {
    const char* Why;
    u32 Col;
    std::vector<i32> Selectors, Ints;
    std::string Chars;
    xcsRC Rc;
  };
  const std::vector<Case> cases = {
      {"after-walk check over 2067", L, {2008, 3}, {}, pad("Q1", 48), lrcE_S_OBJECT_NAME_ERROR},
      {"after-walk check over 2021", L, {2008, 9}, {}, pad("Q1", 48), lrcE_S_OBJECT_NAME_ERROR},
      {"the later after-walk check wins", L, {12, 2029, 2008}, {1}, pad("CL", 48) + pad("Q1", 48),
       lrcE_S_OBJECT_NAME_ERROR},
      {"2021 over a first error", L, {24, 9}, {2}, "", krcE_INT_ATTR_COUNT_ERROR},
      {"2067 over a first error", L, {24, 3}, {2}, "", krcE_SELECTOR_ERROR},
      {"the last of 2021 and 2067", L, {9, 3}, {}, "", krcE_SELECTOR_ERROR},
      {"2068 replaces an earlier 4005", L, {24, 2002}, {2}, pad("B", 48), krcE_SELECTOR_NOT_FOR_TYPE},
      {"4005 does not replace 2068", A, {28, 10}, {1, 2}, "", krcE_SELECTOR_NOT_FOR_TYPE},
      {"4008 does not replace 4005", L, {24, 2008}, {2}, pad("BAD NAME", 48),
       krcE_ATTRIBUTE_VALUE_INVALID},
      {"2006 does not replace 4005", L, {24, 2013}, {2}, "x", krcE_ATTRIBUTE_VALUE_INVALID},
  };
  Tuning tuning(2147483647, -1);
  for (const Case& c : cases) {
    Record rec(c.Col);
    EXPECT_EQ(setOn(rec, c.Col, 0, c.Selectors, c.Ints, c.Chars).Rc, c.Rc) << c.Why;
  }
}

// A refused character value is stepped over: the values after it stay in
// their places; integers are taken in order whatever the characters.
TEST(SetRules, ARefusedCharacterValueDoesNotShiftTheOthers) {
  Record rec(L);
  const Walk w = setOn(rec, L, 0, {2002, 9, 2008, 10, 2023}, {1, 1},
                       pad("BASE", 48) + pad("INIT.Q", 48) + pad("trig", 64));
  EXPECT_EQ(w.Rc, krcE_SELECTOR_NOT_FOR_TYPE);
  EXPECT_EQ(w.Status, (std::vector<i32>{2068, 0, 0, 0, 0, -7}));
  EXPECT_EQ(rec.text(388, 48), pad("INIT.Q", 48));
  EXPECT_EQ(rec.text(452, 64), pad("trig", 64));
  EXPECT_EQ(rec.word(124), 1u);
  EXPECT_EQ(rec.word(128), 1u);
}

// A NUL inside a value ends it: what follows becomes blanks.
TEST(SetRules, AValueIsCutAtItsNul) {
  Record rec(L);
  std::string descr = pad("ABCDE", 64, 'x');
  descr[5] = '\0';
  EXPECT_EQ(setOn(rec, L, 0, {2013}, {}, descr).Rc, 0u);
  EXPECT_EQ(rec.text(60, 64), pad("ABCDE", 64));
}

// The cluster field holds a cluster name or a cluster namelist (the flag
// says which); changing from one to the other blanks the first.
TEST(SetRules, TheClusterFieldHoldsOneNameAndItsFlag) {
  Record rec(L);
  EXPECT_EQ(setOn(rec, L, 0, {2030}, {}, pad("NL1", 48)).Rc, 0u);
  EXPECT_EQ(rec.text(144, 48), pad("NL1", 48));
  EXPECT_EQ(rec.Bytes[192] & 1, 1);
  Record copy = rec;
  EXPECT_EQ(setOn(copy, L, 0, {2029}, {}, pad("CL1", 48)).Rc, lrcE_CLUSTER_SET_ERROR);
  EXPECT_EQ(setOn(rec, L, 0, {2029, 2030}, {}, pad("CL1", 48) + pad("", 48)).Rc, 0u);
  EXPECT_EQ(rec.text(144, 48), pad("CL1", 48));
  EXPECT_EQ(rec.Bytes[192] & 1, 0);
}

// The queue manager's MAXMSGL, once valid, is the caller's limit at once,
// though the request fails later.
TEST(SetRules, AValidQueueManagerMaxMsgLengthIsTheConnectionsAtOnce) {
  Tuning tuning(2147483647, -1);
  KCON c{};
  c.QMgrMaxMsgLength = 4194304;
  Record rec(QM);
  const Walk w = setOn(rec, QM, 0, {13, 3}, {65536}, "", &c);
  EXPECT_EQ(w.Rc, krcE_SELECTOR_ERROR);
  EXPECT_EQ(c.QMgrMaxMsgLength, 65536u);
  Tuning small(294911, -1);
  EXPECT_EQ(setOn(rec, QM, 0, {13}, {32768}, "", &c).Rc, krcE_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(c.QMgrMaxMsgLength, 65536u);
}

// MAXDEPTH takes the controller's limit when one is set.
TEST(SetRules, MaxDepthFollowsTheLimitWhenSet) {
  Tuning tuning(2147483647, 5000);
  Record rec(L);
  EXPECT_EQ(setOn(rec, L, 0, {15}, {5000}, "").Rc, 0u);
  EXPECT_EQ(setOn(rec, L, 0, {15}, {5001}, "").Rc, krcE_ATTRIBUTE_VALUE_INVALID);
}

// A namelist's names: count, length, names; blank names are dropped, NULs
// blanked in the caller's buffer, counts and lengths out of bounds refused.
TEST(SetRules, NamesAreCheckedAndBlankOnesDropped) {
  auto names = [](i32 count, i32 length, const std::string& text) {
    std::string s(8, '\0');
    memcpy(s.data(), &count, 4);
    memcpy(s.data() + 4, &length, 4);
    return s + text;
  };
  {
    Record rec(NL);
    std::string chars = names(3, 10, pad("FIRST", 10) + pad("", 10) + pad("THIRD", 10));
    const Walk w = setOn(rec, NL, 0, {2020}, {}, chars);
    EXPECT_EQ(w.Rc, 0u);
    EXPECT_EQ(rec.word(140), 2u);
    EXPECT_EQ(rec.word(144), 10u);
    EXPECT_EQ(rec.word(148), 20u);
    EXPECT_EQ(std::string(rec.Names.data(), 21), pad("FIRST", 10) + pad("THIRD", 10) + "~");
  }
  {
    // A NUL and the rest of its name become blanks, in the caller's buffer.
    Record rec(NL);
    std::string chars = names(1, 8, std::string("AB\0XYZ12", 8));
    std::vector<i32> status(2);
    const i32 selector = 2020;
    EXPECT_EQ(kqiSelectorsToAttrs(nullptr, nullptr, 0, 1024, rec.Bytes.data(), 1, &selector, 0,
                                  nullptr, static_cast<u32>(chars.size()), chars.data(),
                                  status.data()),
              0u);
    EXPECT_EQ(chars.substr(8), pad("AB", 8));
    EXPECT_EQ(std::string(rec.Names.data(), 8), pad("AB", 8));
  }
  struct Case {
    i32 Count, Length;
    std::string Text;
    xcsRC Rc;
    i32 Status;
  };
  for (const Case& c : std::vector<Case>{
           {257, 8, "", krcE_ATTRIBUTE_VALUE_INVALID, 3068},
           {-1, 8, "", krcE_ATTRIBUTE_VALUE_INVALID, 3068},
           {1, 49, pad("A", 49), krcE_ATTRIBUTE_VALUE_INVALID, 3069},
           {1, -1, "", krcE_ATTRIBUTE_VALUE_INVALID, 3069},
           {2, 8, pad("A", 8), krcE_CHAR_ATTR_LENGTH_ERROR, 2006},
           {1, 8, pad("BAD NAME", 8), krcE_ATTRIBUTE_VALUE_INVALID, 4008},
       }) {
    Record rec(NL);
    const Record before = rec;
    const Walk w = setOn(rec, NL, 0, {2020}, {}, names(c.Count, c.Length, c.Text));
    EXPECT_EQ(w.Rc, c.Rc) << c.Count << " " << c.Length;
    EXPECT_EQ(w.Status[0], c.Status) << c.Count << " " << c.Length;
    EXPECT_EQ(rec.word(140), before.word(140)) << c.Count << " " << c.Length;
  }
  // Fewer than 8 bytes: 2006.
  Record rec(NL);
  EXPECT_EQ(setOn(rec, NL, 0, {2020}, {}, "1234567").Status[0], 2006);
  // The names of a refused namelist selector are stepped over whole.
  Record q(L);
  const Walk w = setOn(q, L, 0, {2020, 2023}, {}, names(2, 4, "AAAABBBB") + pad("trig", 64));
  EXPECT_EQ(w.Status[0], 2068);
  EXPECT_EQ(q.text(452, 64), pad("trig", 64));
}

}  // namespace

// ---------------------------------------------------------------------------
// The set verbs between processes.
// ---------------------------------------------------------------------------

namespace {

using kerneltest::Actor;
using kerneltest::Reply;
using namespace std::chrono_literals;

class KernelSetVerbs : public kerneltest::KernelTest {
 protected:
  // An integer attribute of a queue as the service-provider inquire reads it.
  static std::string attr(Actor& a, const std::string& queue, i32 selector) {
    return a.ask("spiinq c 1 " + queue + " sels=" + std::to_string(selector) + " ints=1")["vals"];
  }
  struct Row {
    const char* Line;
    u32 Cc, Reason;
  };
  static void check(Actor& a, std::initializer_list<Row> rows) {
    for (const Row& r : rows) {
      const Reply got = a.ask(r.Line);
      EXPECT_EQ(got.cc(), r.Cc) << r.Line << ": " << got;
      EXPECT_EQ(got.reason(), r.Reason) << r.Line << ": " << got;
    }
  }
};

// The application's set: the set option checked before the path, the
// rules' refusals in the application's reasons, a count of 0 storing
// nothing, and a change stored whole.
TEST_F(KernelSetVerbs, TheApplicationsSetAnswersInItsOwnReasons) {
  Actor& q = startQueueManager();
  run(q, {"alter KQ.Q1 deleted"});
  Actor& w = peer();
  run(w, {"connect c user=vkm", "define KQ.Q2", "zconn c user=vkm", "zopen c noset KQ.Q1 opts=0x20",
          "zopen c gone KQ.Q1 opts=0x40", "zopen c s KQ.Q2 opts=0x60"});
  check(w, {
      {"set c noset sels=9 ints=1", 2, 2040},
      {"set c gone sels=9 ints=1", 2, 2052},
      {"set c s sels=28 ints=5", 2, 2078},
      {"set c s sels=29 ints=0", 2, 2076},
      {"set c s sels=6 ints=5", 2, 2067},
      {"set c s sels=9 ints=2", 2, 2020},
      {"set c s sels=10 ints=-1", 2, 2020},
      {"set c s sels=24 ints=2", 2, 2075},
      {"set c s sels=26 ints=10", 2, 2077},
      {"set c s sels=24,28 ints=2,9", 2, 2078},
      {"set c s sels=34 ints=2", 2, 4005},
      {"set c s sels=61 ints=3", 2, 4005},
      {"set c s sels=3 ints=1", 2, 2067},
      {"set c s sels=9,10 ints=1", 2, 2021},
      {"set c s sels=2023 chars=short", 2, 2006},
      {"set c s sels=", 0, 0},
  });
  EXPECT_EQ(attr(w, "KQ.Q2", 9), "0");
  EXPECT_EQ(attr(w, "KQ.Q2", 24), "0");
  ASSERT_TRUE(w.ask("set c s sels=10,2023,29 ints=1,7 chars=TRIG_DATA:64").ok());
  EXPECT_EQ(attr(w, "KQ.Q2", 10), "1");
  EXPECT_EQ(attr(w, "KQ.Q2", 29), "7");
  EXPECT_EQ(w.ask("spiinq c 1 KQ.Q2 sels=2023 chars=64")["text"], "TRIG_DATA");
}

// An alias opened for set is changed itself, not its base queue; a waiter
// on the base that came through another way is not woken by it.
TEST_F(KernelSetVerbs, AnAliasOpenedForSetIsChangedItself) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"connect c user=vkm", "define KQ.ALIAS type=alias targq=KQ.Q1", "zconn c user=vkm",
          "zopen c a KQ.ALIAS opts=0x40"});
  ASSERT_TRUE(w.ask("set c a sels=9 ints=1").ok());
  EXPECT_EQ(attr(w, "KQ.ALIAS", 9), "1");
  EXPECT_EQ(attr(w, "KQ.Q1", 9), "0");
}

// Get inhibited: the waiting getters of the queue in other processes end
// with 2016; on an alias only those that opened the base through it.
TEST_F(KernelSetVerbs, GetInhibitedWakesTheWaitersItConcerns) {
  startQueueManager();
  Actor& setter = peer();
  run(setter, {"connect c user=vkm", "define KQ.ALIAS type=alias targq=KQ.Q1",
               "define KQ.OTHER type=alias targq=KQ.Q1", "zconn c user=vkm",
               "zopen c q KQ.Q1 opts=0x40", "zopen c a KQ.ALIAS opts=0x40"});
  Actor& direct = peer();
  Actor& through = peer();
  run(direct, {"zconn c user=vkm", "zopen c in KQ.OTHER opts=0x2"});
  run(through, {"zconn c user=vkm", "zopen c in KQ.ALIAS opts=0x2"});
  const std::string d = direct.send("zget c in gopts=0x1 wait=-1");
  const std::string t = through.send("zget c in gopts=0x1 wait=-1");
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(setter.ask("set c a sels=9 ints=1").ok());
  const Reply woken = through.await(t, 10s);
  EXPECT_EQ(woken.reason(), 2016u) << woken;
  // The getter through the other alias still waits; the queue's own
  // inhibit wakes it.
  const Reply still = direct.await(d, 500ms);
  EXPECT_TRUE(still.Line.empty()) << still;
  ASSERT_TRUE(setter.ask("set c q sels=9 ints=1").ok());
  const Reply now = direct.await(d, 10s);
  EXPECT_EQ(now.reason(), 2016u) << now;
}

// The administrative set: a usage change of a queue holding messages needs
// force, and a forced change makes open handles fail their next use with
// 2041; a dynamic queue is never published; both repositories refused;
// the per-selector status filled.
TEST_F(KernelSetVerbs, TheAdministrativeSetForcesWhatDisturbsOpenHandles) {
  startQueueManager();
  Actor& w = peer();
  run(w, {"connect c user=vkm", "define KQ.PMODEL type=model deftype=2",
          "open c dyn KQ.PMODEL dyn=KQ.DYN opts=0x20", "zconn z user=vkm",
          "zopen z out KQ.Q1 opts=0x10", "zput z out data=x", "zclose z out"});
  Actor& other = peer();
  run(other, {"connect c user=vkm", "zconn z user=vkm", "zopen z inq KQ.Q1 opts=0x60"});
  const Reply refused = w.ask("spiset c 0x10001 KQ.Q1 force=0 sels=12 ints=1");
  EXPECT_EQ(refused.reason(), 4004u) << refused;
  EXPECT_EQ(attr(w, "KQ.Q1", 12), "0");
  EXPECT_TRUE(other.ask("zinq z inq sels=12 ints=1").ok());
  const Reply forced = w.ask("spiset c 0x10001 KQ.Q1 force=1 sels=12 ints=1");
  EXPECT_TRUE(forced.ok()) << forced;
  EXPECT_EQ(attr(w, "KQ.Q1", 12), "1");
  EXPECT_EQ(other.ask("zinq z inq sels=12 ints=1").reason(), 2041u);
  EXPECT_EQ(other.ask("set z inq sels=9 ints=1").reason(), 2041u);

  const Reply dyn = w.ask("spiset c 0x10001 KQ.DYN force=0 sels=10,45 ints=1,2");
  EXPECT_EQ(dyn.reason(), 4067u) << dyn;
  EXPECT_EQ(dyn["status"], "0,2068,-7") << dyn;
  EXPECT_EQ(attr(w, "KQ.DYN", 10), "0");

  const Reply bad = w.ask("spiset c 0x10001 KQ.Q1 force=0 sels=24,28,2008 ints=2,1 chars=BAD_NAME:48");
  EXPECT_EQ(bad.reason(), 4005u) << bad;
  EXPECT_EQ(bad["status"], "4005,0,4008,-7") << bad;

  const Reply both = w.ask(local("spiset c 4 @ force=0 sels=2035,2036 chars=CL1:48,NL1:48"));
  EXPECT_EQ(both.reason(), 3089u) << both;
  EXPECT_TRUE(w.ask(local("spiset c 4 @ force=0 sels=2035 chars=CL1:48")).ok());
  EXPECT_EQ(w.ask(local("spiinq c 4 @ sels=2035 chars=48"))["text"], "CL1");
  EXPECT_EQ(w.ask("spiset c 0x10001 KQ.NONE force=0 sels=10 ints=1").reason(), 2085u);
}

// Process definitions and namelists: changed by name, stored whole.
TEST_F(KernelSetVerbs, NonQueueObjectsAreChangedByName) {
  Actor& q = startQueueManager();
  run(q, {"definenl KQ.NL names=ONE,TWO", "defineproc KQ.PROC applicid=RUNME"});
  Actor& w = peer();
  run(w, {"connect c user=vkm"});
  EXPECT_TRUE(w.ask("spiset c 2 KQ.PROC force=0 sels=2001,1 ints=6 chars=OTHER:256").ok());
  EXPECT_EQ(w.ask("spiinq c 2 KQ.PROC sels=2001 chars=256")["text"], "OTHER");
  EXPECT_EQ(w.ask("spiinq c 2 KQ.PROC sels=1 ints=1")["vals"], "6");
  EXPECT_TRUE(w.ask("spiset c 0x400 KQ.NL force=0 sels=2009 chars=a_list:64").ok());
  EXPECT_EQ(w.ask("spiinq c 0x400 KQ.NL sels=2009,19 ints=1 chars=64")["text"], "a_list");
  EXPECT_EQ(w.ask("spiinq c 0x400 KQ.NL sels=19 ints=1")["vals"], "2");
  const Reply wrong = w.ask("spiset c 2 KQ.PROC force=0 sels=9 ints=1");
  EXPECT_EQ(wrong.reason(), 2068u) << wrong;
}

// A refused administrative set: 2035 and one not-authorised event of a
// change command, naming the alternate user when one was given.
TEST_F(KernelSetVerbs, ARefusedAdministrativeSetRecordsItsEvent) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  Actor& q = startQueueManager();
  run(q, {"definenl KQ.NL names=ONE", "grant nobody 1", "events"});
  Actor& w = peer();
  run(w, {"connect c user=nobody", "connect v user=vkm"});
  struct {
    const char* Line;
    u32 Command;
    const char* User;
  } rows[] = {
      {"spiset c 0x400 KQ.NL force=0 sels=2009 chars=x:64", 32, "nobody"},
      {"spiset c 0x10001 KQ.Q1 force=0 sels=10 ints=1", 8, "nobody"},
      {"spiset v 0x10001 KQ.Q1 force=0 sels=10 ints=1 alt=nobody", 8, "nobody"},
  };
  for (const auto& r : rows) {
    const Reply got = w.ask(r.Line);
    EXPECT_EQ(got.reason(), 2035u) << r.Line << ": " << got;
    const Reply e = w.ask(std::string("event ") + r.Line[7]);
    EXPECT_EQ(e.num("ereason"), 2035u) << r.Line << ": " << e;
    EXPECT_EQ(e.num("kind"), 4u) << r.Line << ": " << e;
    EXPECT_EQ(e.num("ecmd"), r.Command) << r.Line << ": " << e;
    EXPECT_EQ(e["euser"], r.User) << r.Line << ": " << e;
  }
  EXPECT_EQ(w.ask("spiinq v 1 KQ.Q1 sels=10 ints=1")["vals"], "0");
}

// Two sets of one queue are serialised with its puts: a put between the
// set's check and its store waits for the store.
TEST_F(KernelSetVerbs, APutCannotComeBetweenTheChecksAndTheStore) {
  startQueueManager();
  Actor& setter = peer("kqiUpdateQAttrs.checked=stop");
  Actor& putter = peer();
  run(setter, {"connect c user=vkm"});
  run(putter, {"zconn c user=vkm", "zopen c out KQ.Q1 opts=0x10"});
  const std::string s = setter.send("spiset c 0x10001 KQ.Q1 force=0 sels=10 ints=1");
  std::this_thread::sleep_for(500ms);
  const std::string p = putter.send("zput c out data=x");
  const Reply early = putter.await(p, 500ms);
  EXPECT_TRUE(early.Line.empty()) << "the put did not wait: " << early;
  ::kill(setter.pid(), SIGCONT);
  EXPECT_TRUE(setter.await(s, 10s).ok());
  const Reply put = putter.await(p, 10s);
  EXPECT_FALSE(put.Line.empty()) << "the put ended once the set had stored";
}

// A process killed between the store and the release of the locks: the
// next locker in another process finds the new record whole.
TEST_F(KernelSetVerbs, ASetKilledAfterItsStoreLeavesTheRecordWhole) {
  startQueueManager();
  Actor& victim = peer("kqiUpdateQAttrs.stored=kill");
  run(victim, {"connect c user=vkm"});
  const std::string id =
      victim.send("spiset c 0x10001 KQ.Q1 force=0 sels=10,24,2023 ints=1,1 chars=TRIG:64");
  EXPECT_TRUE(victim.await(id, 3s).Line.empty()) << "the set was not killed";
  Actor& w = peer();
  run(w, {"connect c user=vkm"});
  const Reply r = w.ask("spiinq c 1 KQ.Q1 sels=10,24,2023 ints=2 chars=64");
  ASSERT_TRUE(r.ok()) << r;
  // Killed after its store: the whole of the new record, nothing of the old.
  EXPECT_EQ(r["vals"], "1,1") << r;
  EXPECT_EQ(r["text"], "TRIG") << r;
  // The dead setter's locks are free again: another set goes through.
  EXPECT_TRUE(w.ask("spiset c 0x10001 KQ.Q1 force=0 sels=10,2023 ints=0 chars=_:64").ok());
  EXPECT_EQ(attr(w, "KQ.Q1", 10), "0");
}

// Public names with the test name service: published when SCOPE goes to 2,
// found with their owner, withdrawn when it goes back; a name another
// queue manager publishes refuses the declare; without the service the
// lookup finds nothing and the change to SCOPE 2 is undone with 4068.
TEST_F(KernelSetVerbs, QueuesOfTheNameServiceScopeArePublishedAndWithdrawn) {
  // The component's names file, shared by the queue managers of the root.
  const std::string names = vkmtest::dataRoot() + "/pubnames";
  std::remove(names.c_str());
  startQueueManager();
  Actor& w = peer();
  run(w, {"connect c user=vkm", "define KQ.PUB", "define KQ.TAKEN"});
  EXPECT_EQ(w.ask("lookup KQ.PUB").rc(), krcE_UNKNOWN_OBJECT_NAME);
  const Reply none = w.ask("spiset c 0x10001 KQ.PUB force=0 sels=45 ints=2");
  EXPECT_EQ(none.reason(), 4068u) << none;
  EXPECT_EQ(attr(w, "KQ.PUB", 45), "1");

  run(w, {std::string("names ") + VKM_TEST_PUBNAMES});
  EXPECT_TRUE(w.ask("spiset c 0x10001 KQ.PUB force=0 sels=45 ints=2").ok());
  EXPECT_EQ(attr(w, "KQ.PUB", 45), "2");
  Actor& reader = peer();
  run(reader, {std::string("names ") + VKM_TEST_PUBNAMES});
  const Reply found = reader.ask("lookup KQ.PUB");
  EXPECT_TRUE(found.ok()) << found;
  EXPECT_EQ(found["owner"], local("@")) << found;
  EXPECT_TRUE(w.ask("declare KQ.PUB").ok()) << "a re-publish by the owner";

  run(reader, {"publish KQ.TAKEN OTHER.QM"});
  const Reply taken = w.ask("spiset c 0x10001 KQ.TAKEN force=0 sels=45 ints=2");
  EXPECT_EQ(taken.reason(), 3021u) << taken;
  EXPECT_EQ(attr(w, "KQ.TAKEN", 45), "1");
  // Withdrawing a name another queue manager publishes leaves it alone.
  EXPECT_TRUE(w.ask("withdraw KQ.TAKEN opt=1").ok());
  EXPECT_EQ(reader.ask("lookup KQ.TAKEN")["owner"], "OTHER.QM");

  EXPECT_TRUE(w.ask("spiset c 0x10001 KQ.PUB force=0 sels=45 ints=1").ok());
  EXPECT_EQ(reader.ask("lookup KQ.PUB").rc(), krcE_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(attr(w, "KQ.PUB", 45), "1");
  std::remove(names.c_str());
}

}  // namespace
