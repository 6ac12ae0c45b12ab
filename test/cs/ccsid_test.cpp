// The CCSID table of a process: reading ccsid.tbl, bad lines, the process
// CCSID from the locale (each locale of the codeset table), the queries and
// xcsSetlocale.  Anything that needs another LANG or another ccsid.tbl runs
// in a forked child.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "convtest.h"
#include "vkmtest.h"
#include "subpool_support.h"
#include "xcsint.h"

namespace {

[[maybe_unused]] const bool installed = convtest::install();

// Starts common services in a child with the given LANG (nullptr: unset).
void startWithLang(const char* lang) {
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  unsetenv("LANGUAGE");
  if (lang == nullptr) {
    unsetenv("LANG");
  } else {
    setenv("LANG", lang, 1);
  }
  // The parent may have settled its locale already; start from "C" so that
  // LANG decides, as it does in a fresh process.
  setlocale(LC_ALL, "C");
}

i32 processCcsid() { return CSCtrl->Conversion.DefaultCCSID; }

struct LangCase {
  const char* Lang;
  const char* Codeset;
  i32 Ccsid;
};

// Every row of the locale table, plus the fallbacks.
const LangCase kLangCases[] = {
    {nullptr, "ISO8859-1", 819},       {"", "ISO8859-1", 819},
    {"C", "ISO8859-1", 819},           {"C.UTF-8", "ISO8859-1", 819},
    {"xx_YY", "ISO8859-1", 819},       {"de_DE.ISO8859-15", "ISO8859-15", 923},
    {"ja_XX.whatever", "eucJP", 954},  {"ar", "ISO8859-6", 1089},
    {"bu", "ISO8859-5", 915},          {"co", "ISO8859-1", 819},
    {"ca", "ISO8859-1", 819},          {"cs", "ISO8859-2", 912},
    {"cy", "ISO8859-1", 819},          {"da", "ISO8859-1", 819},
    {"de", "ISO8859-1", 819},          {"el", "ISO8859-7", 813},
    {"en", "ISO8859-1", 819},          {"eo", "ISO8859-1", 819},
    {"es", "ISO8859-1", 819},          {"eu", "ISO8859-1", 819},
    {"fi", "ISO8859-1", 819},          {"fr", "ISO8859-1", 819},
    {"fy", "ISO8859-1", 819},          {"ga", "ISO8859-1", 819},
    {"gd", "ISO8859-1", 819},          {"hr", "ISO8859-2", 912},
    {"hu", "ISO8859-2", 912},          {"is", "ISO8859-1", 819},
    {"it", "ISO8859-1", 819},          {"iw", "ISO8859-8", 916},
    {"ja", "eucJP", 954},              {"ja_JP.EUC", "eucJP", 954},
    {"ja_JP.PCK", "Orvane-943", 943},  {"ji", "ISO8859-8", 916},
    {"kl", "ISO8859-1", 819},          {"ko", "eucKR", 970},
    {"lv", "ISO8859-2", 912},          {"mk", "ISO8859-5", 915},
    {"nl", "ISO8859-1", 819},          {"no", "ISO8859-1", 819},
    {"pl", "ISO8859-2", 912},          {"POSIX", "ISO8859-1", 819},
    {"pt", "ISO8859-1", 819},          {"ro", "ISO8859-2", 912},
    {"ru", "ISO8859-5", 915},          {"sh", "ISO8859-2", 912},
    {"sl", "ISO8859-2", 912},          {"sk", "ISO8859-2", 912},
    {"sr", "ISO8859-5", 915},          {"sv", "ISO8859-1", 819},
    {"tr", "ISO8859-9", 920},          {"uk", "ISO8859-5", 915},
    {"zh", "eucCN", 1383},             {"zh_CN", "eucCN", 1383},
    {"big5", "Orvane-950", 950},       {"zh_TW.big5", "Orvane-950", 950},
    {"BIG5", "Orvane-950", 950},       {"zh_TW.BIG5", "Orvane-950", 950},
    {"tchinese", "eucTW", 964},        {"zh_TW", "eucTW", 964},
    {"zh_TW.eucTW", "eucCN", 1383},     {"ja_JP.PCKX", "eucJP", 954},
};

TEST(CcsidTable, EveryListedLocaleStartsWithItsCcsid) {
  for (const LangCase& c : kLangCases) {
    SCOPED_TRACE(c.Lang != nullptr ? c.Lang : "(unset)");
    int status = vkmtest::runInChild([&] {
      startWithLang(c.Lang);
      HSUBPOOL h{};
      if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0) {
        return 1;
      }
      char codeset[32];
      if (xxxGetCodeset(codeset) != 0 || strcmp(codeset, c.Codeset) != 0) return 2;
      if (processCcsid() != c.Ccsid) return 3;
      // The initialisation itself succeeded (start-up does not pass its code on).
      if (xxxInitialize(nullptr) != 0 || processCcsid() != c.Ccsid) return 4;
      i32 own = 0;
      if (xcsGetQMCCSID(&own) != 0 || own != c.Ccsid) return 5;
      return xcsTerminate(h, xcsTERM_PRIVATE) == 0 ? 0 : 6;
    });
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
  }
}

// Runs fn in a child whose data root holds the given ccsid.tbl.
int withTable(const std::string& table, const std::function<int()>& fn) {
  return vkmtest::runInChild([&] {
    std::string root = vkmtest::dataRoot() + "/t" + std::to_string(getpid());
    mkdir(root.c_str(), 0755);
    convtest::writeCcsidTable(root, table);
    setenv("VKM_DATA_ROOT", root.c_str(), 1);
    startWithLang("C");
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0) {
      return 100;
    }
    int r = fn();
    xcsTerminate(h, xcsTERM_PRIVATE);
    return r;
  });
}

const std::string kBase =
    "819 819 0 819 1 3 0 ISO8859-1\n"
    "500 500 0 500 1 1 0 Orvane-500\n";

u32 kindOf(i32 ccsid) {
  u32 pair[2] = {0, 0};
  return xcsQueryCCSIDType(ccsid, pair) == 0 ? pair[0] * 10 + pair[1] : 0;
}

TEST(CcsidTable, EachBrokenRuleMakesABadLine) {
  const char* bad[] = {
      "1000 1 0 1 1 1\n",             // good: no range index, no name
      "65535 1 0 1 1 1 0 x\n",         // CCSID not below 65535
      "1001 65535 0 1 1 1 0 x\n",      // base page
      "1002 1 0 65535 1 1 0 x\n",      // single-byte page
      "1003 1 0 1 4 1 0 x\n",          // width class
      "1004 1 0 1 1 7 0 x\n",          // kind
      "1005 1 5 1 1 1 0 x\n",          // single-byte with a double-byte page
      "1006 1 0 0 1 1 0 x\n",          // single-byte without a single-byte page
      "1007 1 0 5 2 1 0 x\n",          // double-byte EBCDIC with a single-byte page
      "1008 1 5 0 3 2 1 x\n",          // mixed without a single-byte page
      "1009 1 5 5 3 2 20 x\n",         // PC range index above 19
      "1010 1 5 5 3 3 11 x\n",         // ISO range index above 10
      "1011 1 0 1 1 1 0 abcdefghijabcdefghijabcdefghijabc\n",  // name of 33
      "1012 1 0 1 1\n",                // missing fields count as 99999
      "1013 x 0 1 1 1 0 x\n",          // not a number
      "##P\n20 1 81 9F\n",             // P index above 19
      "##P\n2 0\n",                    // no ranges
      "##P\n2 1 9F 81\n",              // first above last
      "##P\n2 1 81 100\n",             // beyond a byte
      "##EUC\n10 1 1\n",               // EUC index above 9
      "##EUC\n2 5 1 1 1 1 1\n",        // five code sets
      "##EUC\n2 2 1 4\n",              // width 4
      "##MSC\n0 819\n",                // from CCSID 0
      "##MSC\n819 65535\n",            // to CCSID too large
  };
  for (size_t i = 0; i < sizeof bad / sizeof bad[0]; i++) {
    SCOPED_TRACE(bad[i]);
    const bool expectGood = i == 0;
    int status = withTable(kBase + bad[i], [&] {
      const xcsConversionState& cs = CSCtrl->Conversion;
      if (cs.BadLineCount != (expectGood ? 0u : 1u)) return 1;
      // The good lines are there; a bad CCSID line is not.
      if (kindOf(819) != 31 || kindOf(500) != 11) return 2;
      if (expectGood && kindOf(1000) != 11) return 3;
      return 0;
    });
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
  }
}

TEST(CcsidTable, FourBadLinesGiveThreeMessagesAndAreSkipped) {
  int status = withTable(kBase + "bad one\n1 2 3\n1003 1 0 1 4 1 0 x\n##MSC\n0 0\n850 850 0 850 1 2 0 y\n",
                         [] {
                           const xcsConversionState& cs = CSCtrl->Conversion;
                           if (cs.BadLineCount != 4 || cs.BadLineMessages != 3) return 1;
                           return kindOf(819) == 31 ? 0 : 2;
                         });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

// What a user sees on standard error names the file, and for a bad line
// the line's number and text.
TEST(CcsidTable, MessagesNameTheFileAndTheLine) {
  struct Case {
    const char* what;
    bool writeTable;
    const char* expect;  // with <table> for the table's path
  };
  const Case cases[] = {
      {"bad line", true,
       "Line 3 of the coded character set table <table> is not valid: bad one"},
      {"missing table", false, "The configuration file <table> was not found."},
  };
  for (const Case& c : cases) {
    const std::string root = vkmtest::dataRoot() + "/msg" + std::to_string(&c - cases);
    const std::string table = root + "/conv/table/ccsid.tbl";
    const std::string err = root + ".stderr";
    int status = vkmtest::runInChild([&] {
      mkdir(root.c_str(), 0755);
      if (c.writeTable) convtest::writeCcsidTable(root, kBase + "bad one\n");
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || dup2(fd, 2) < 0) return 1;
      setenv("VKM_DATA_ROOT", root.c_str(), 1);
      setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
      startWithLang("C");
      HSUBPOOL h{};
      if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) == 0) {
        xcsTerminate(h, xcsTERM_PRIVATE);
      }
      return 0;
    });
    ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << c.what;
    // Messages on standard error are broken into lines: compare words.
    std::string text, seen = vkmtest::readFile(err);
    for (char ch : seen) {
      if (ch == '\n') ch = ' ';
      if (ch != ' ' || (!text.empty() && text.back() != ' ')) text += ch;
    }
    std::string expect = c.expect;
    expect.replace(expect.find("<table>"), 7, table);
    EXPECT_NE(text.find(expect), std::string::npos) << c.what << ": " << seen;
  }
}

TEST(CcsidTable, LaterLineForTheSameCcsidWins) {
  int status = withTable(kBase + "1000 1 0 1 1 1 0 a\n1000 2 0 2 1 2 0 b\n", [] {
    const CcsidNode* n =
        xxxFindNode(static_cast<const CcsidNode*>(CSCtrl->CodeSetTree), 1000);
    if (n == nullptr || n->BaseCodePage != 2 || n->EncodingKind != 2) return 1;
    return strcmp(n->CodesetName, "b") == 0 ? 0 : 2;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(CcsidTable, MappingPairsChainFromTheLocaleCcsid) {
  const std::string table = kBase + "850 850 0 850 1 2 0 y\n1252 1252 0 1252 1 2 0 z\n" +
                            "##MSC\n850 500\n819 1252\n1252 850\n";
  int status = withTable(table, [] { return processCcsid() == 850 ? 0 : 1; });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(CcsidTable, DefaultLinesSetTheDefaults) {
  const std::string table = kBase + "default 0 500 0 1 0\n##P\ndefault 0 819 0 2 0\n"
                                    "default 0 37 0 3 0\n";
  int status = withTable(table, [] {
    const xcsConversionState& cs = CSCtrl->Conversion;
    if (cs.DefaultEbcdicCCSID != 500 || cs.DefaultAsciiCCSID != 819) return 1;
    return cs.BadLineCount == 0 ? 0 : 2;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(CcsidTable, LocaleCodesetWithoutALineFailsTheInitialisation) {
  // Start-up itself fails on such a table, so the process starts with a
  // good one and initialises again once it is replaced.
  int status = withTable(kBase, [] {
    convtest::writeCcsidTable(getenv("VKM_DATA_ROOT"), "500 500 0 500 1 1 0 Orvane-500\n");
    if (xxxInitialize(nullptr) != xecX_S_REQUEST_FAILED) return 1;
    // The tables are usable all the same; the process keeps 819.
    return processCcsid() == 819 && kindOf(500) == 11 ? 0 : 2;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(CcsidTable, MissingFileFailsAndLeavesNoTree) {
  int status = vkmtest::runInChild([] {
    std::string root = vkmtest::dataRoot() + "/empty" + std::to_string(getpid());
    mkdir(root.c_str(), 0755);
    // Start-up itself fails without the table: start with it, then move
    // to a root that has none.
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0) {
      return 1;
    }
    setenv("VKM_DATA_ROOT", root.c_str(), 1);
    if (xxxInitialize(nullptr) != xecX_S_REQUEST_FAILED) return 2;
    u32 pair[2];
    if (xcsQueryCCSIDType(819, pair) != xecC_E_NOT_INIT) return 3;
    u32 len = 4;
    char out[4];
    if (xcsConvertString(819, 500, "ab", 2, out, &len, 0) != xecC_E_NOT_INIT) return 4;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(CcsidTable, GetQMCCSIDRefusesDoubleByteAndUnknownProcessCcsids) {
  struct Case {
    const char* Msc;
    xcsRC Expected;
  } cases[] = {{"", 0}, {"819 300\n", xecX_E_INVALID_CCSID}, {"819 4242\n", xecX_S_REQUEST_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Msc);
    int status = withTable(kBase + "300 300 300 0 2 1 0 d\n##MSC\n" + c.Msc, [&] {
      i32 own = 0;
      return xcsGetQMCCSID(&own) == c.Expected ? 0 : 1;
    });
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
  }
}

TEST(CcsidStartUp, QueriesNeedInitialisation) {
  int status = vkmtest::runInChild([] {
    u32 pair[2];
    i32 own;
    if (xcsQueryCCSIDType(819, pair) != xecC_E_NOT_INIT) return 1;
    if (xcsGetQMCCSID(&own) != xecC_E_NOT_INIT) return 2;
    if (xcsCCSIDCompatible(819, 500) != xecC_E_NOT_INIT) return 3;
    u32 len = 4;
    char out[4];
    return xcsConvertString(819, 500, "ab", 2, out, &len, 0) == xecC_E_NOT_INIT ? 0 : 4;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

class CcsidQueries : public sptest::PrivateSubpool {};

TEST_F(CcsidQueries, QueryTypeGivesKindAndWidth) {
  struct Case {
    i32 Ccsid;
    xcsRC Rc;
    u32 Kind, Width;
  } cases[] = {{500, 0, 1, 1},     {819, 0, 3, 1},   {850, 0, 2, 1},  {930, 0, 1, 3},
               {300, 0, 1, 2},     {943, 0, 2, 3},   {1200, 0, 4, 2}, {1208, 0, 5, 3},
               {954, 0, 6, 3},     {4242, xecX_E_INVALID_CCSID, 0, 0}};
  for (const Case& c : cases) {
    u32 pair[2] = {0, 0};
    EXPECT_EQ(xcsQueryCCSIDType(c.Ccsid, pair), c.Rc) << c.Ccsid;
    if (c.Rc == 0) {
      EXPECT_EQ(pair[0], c.Kind) << c.Ccsid;
      EXPECT_EQ(pair[1], c.Width) << c.Ccsid;
    }
  }
}

TEST_F(CcsidQueries, CompatibleCcsids) {
  struct Case {
    i32 A, B;
    xcsRC Rc;
  } cases[] = {
      {500, 500, 0},
      {500, 37, 0},                                // two EBCDIC outside the group
      {930, 37, xecX_W_INCOMPATIBLE_CCSIDS},       // one of them in the group
      {37, 290, xecX_W_INCOMPATIBLE_CCSIDS},
      {930, 290, 0},                               // both in the group
      {1390, 930, 0},
      {1279, 37, xecX_W_INCOMPATIBLE_CCSIDS},
      {819, 1208, 0},                              // ASCII-like kinds
      {850, 954, 0},
      {1200, 13488, 0},                            // UCS-2
      {1200, 1208, xecX_W_INCOMPATIBLE_CCSIDS},
      {500, 819, xecX_W_INCOMPATIBLE_CCSIDS},
      {4242, 819, xecX_E_FROM_CCSID},
      {819, 4242, xecX_E_TO_CCSID},
      {4242, 4242, 0},                             // equal CCSIDs need no look-up
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xcsCCSIDCompatible(c.A, c.B), c.Rc) << c.A << " " << c.B;
  }
}

TEST(Setlocale, NamedLocaleWithoutBufferIsSetAndReported) {
  int status = vkmtest::runInChild([] {
    setlocale(LC_ALL, "C");
    if (xcsSetlocale(LC_CTYPE, "C.UTF-8", nullptr, 0) != xecF_E_INVALID_PARAMETER) return 1;
    const char* now = setlocale(LC_CTYPE, nullptr);
    if (now == nullptr || strcmp(now, "C.UTF-8") != 0) return 2;
    char small[4];
    if (xcsSetlocale(LC_CTYPE, nullptr, small, sizeof small) != xecE_E_INVALID_BUFFLEN) return 3;
    if (strcmp(small, "C.U") != 0) return 4;
    char buf[64];
    if (xcsSetlocale(LC_CTYPE, "no_SUCH.locale", buf, sizeof buf) != xecI_S_FAIL) return 5;
    if (xcsSetlocale(LC_ALL, "", buf, sizeof buf) != 0 || buf[0] == '\0') return 6;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

}  // namespace
