// The usage texts after a syntax error: which text each error record
// selects, the texts themselves against a test catalogue whose words are
// known, the word fetch, the fixing of a word to its width, the breaking
// of long texts, the alternative form of messages, and the bounds of the
// text buffer.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "pcm_support.h"
#include "usage.h"
#include "vkmtest.h"
#include "vksc_test.h"

namespace pcmtest {
namespace {

// The words of the test catalogue: the message number's last two digits
// after a letter that names the kind.
const std::map<u32, std::string> kWords = {
    {0x5618, "int"},      {0x5619, "str"},     {0x5620, "chl"},   {0x5621, "prc"},
    {0x5622, "que"},      {0x5623, "conn"},    {0x5624, "gchl"},  {0x5625, "gprc"},
    {0x5626, "gque"},     {0x5627, "alias"},   {0x5628, "model"}, {0x5629, "local"},
    {0x5630, "remote"},   {0x5631, "nl"},      {0x5632, "gnl"},   {0x5633, "gqmgr"},
    {0x5634, "gcluster"}, {0x5636, "cluster"},
};

// Four upper-case hex digits, zero-padded. makeCatalogue writes them as message numbers, which
// gencat reads as decimal, so id 0x5618 becomes message 5618. This works only for ids whose hex
// digits are all 0 to 9, as every key of kWords is.
std::string hex4(u32 n) {
  char b[8];
  snprintf(b, sizeof b, "%04X", n);
  return b;
}

// A catalogue from gencat source lines under its own locale root.
std::string makeCatalogue(const std::string& tag, const std::map<u32, std::string>& words) {
  const std::string root = vkmtest::dataRoot() + "/usage-" + tag;
  const std::string dir = root + "/C/LC_MESSAGES";
  // mkdir makes one level at a time, so the parents come first. The results are ignored because
  // the directories may be there from an earlier run.
  mkdir(root.c_str(), 0755);
  mkdir((root + "/C").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  // gencat wants the message numbers of a set in ascending order. Message 1 stands first, and the
  // std::map yields its keys sorted, so the lines that follow keep the order.
  std::string lines = "$quote \"\n$set 1\n1 \"819\"\n";
  for (const auto& [n, w] : words) lines += hex4(n) + " \"" + w + "\"\n";
  {
    // The block closes the stream, and so flushes the source to disk, before gencat reads it.
    std::ofstream out(dir + "/ktl.msg", std::ios::trunc);
    out << lines;
  }
  // gencat merges into a catalogue that already exists, so an old one is removed first; otherwise
  // words of an earlier run could survive.
  unlink((dir + "/ktl.cat").c_str());
  const std::string cmd = "gencat " + dir + "/ktl.cat " + dir + "/ktl.msg";
  // A failed gencat marks the test as failed, but the root is still returned and the caller goes
  // on.
  EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
  return root;
}

// The static is built on the first call only, so gencat runs once for this catalogue although
// every Usage test asks for it in SetUp.
const std::string& testCatalogue() {
  static const std::string root = makeCatalogue("words", kWords);
  return root;
}

// The text a function writes, in a buffer of the text buffer's size with
// guard bytes behind it.
std::string textOf(UscUsageText* f) {
  std::vector<char> buffer(usage::kTextRoom + 16, '#');
  // The function must return the length of its text without the NUL; the check against the size of
  // the C string below holds it to that.
  const int32_t n = f(buffer.data());
  for (size_t i = usage::kTextRoom; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');
  const std::string text(buffer.data());
  EXPECT_EQ(n, static_cast<int32_t>(text.size()));
  return text;
}

// An unknown name fails the test and yields the first text instead of a null pointer, so a caller
// can still call the result.
UscUsageText* byName(const std::string& name) {
  for (const usage::Named& n : usage::allTexts()) {
    if (name == n.name) return n.text;
  }
  ADD_FAILURE() << "no usage text " << name;
  return usage::allTexts()[0].text;
}

// Splits at newlines and keeps empty pieces: n newlines give n + 1 lines. The usage texts start
// with a newline, so lines[0] is empty and the first visible line is lines[1].
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(line);
  return lines;
}

// Points the message lookup at the test catalogue through the environment, which the whole process
// shares. TearDown sets the installed catalogue's root rather than the value found before. Tests
// declared with plain TEST don't get this and set the variable themselves when they need a certain
// catalogue.
class Usage : public ::testing::Test {
 protected:
  void SetUp() override { setenv("VKM_LOCALE_ROOT", testCatalogue().c_str(), 1); }
  void TearDown() override { setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1); }
};

// Fills up with blanks but never cuts: a string of n or more characters comes back unchanged.
std::string pad(std::string s, size_t n) {
  if (s.size() < n) s.resize(n, ' ');
  return s;
}

// A context whose text buffer already holds the runner's line.
struct Appended {
  // Holds BufferLength bytes and 16 guard bytes. ctx.pTextBuffer points into this vector, so it
  // must not be resized while ctx is in use.
  std::vector<char> buffer;
  PcmContext ctx{};
  // The line and its NUL must fit in length, as nothing here checks it: a line of 50 characters
  // needs a length of at least 51.
  explicit Appended(const std::string& line, int32_t length = 16384, int32_t flags = 0)
      : buffer(static_cast<size_t>(length) + 16, '#') {
    // The NUL is copied too, because it marks where the runner's line ends and the usage text is
    // to be appended.
    memcpy(buffer.data(), line.c_str(), line.size() + 1);
    ctx.pTextBuffer = buffer.data();
    ctx.BufferLength = length;
    ctx.Flags = flags;
  }
  // Builds the error record, lets uscReturnSyntaxText append the chosen text and returns the line
  // and the text together. Each call appends to what the buffer already holds, so a test that
  // wants one text alone takes a new Appended.
  std::string run(int32_t verb, int32_t object, int32_t channel = 0) {
    const int32_t error[USC_ERR_VALUES] = {1, verb, object, channel};
    uscReturnSyntaxText(&ctx, error);
    for (size_t i = static_cast<size_t>(ctx.BufferLength); i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], '#') << "written past the buffer";
    }
    // The length is bounded by the buffer because it may hold no NUL at all, as in the last case
    // of TheTextStopsAtTheEndOfTheBuffer.
    return std::string(buffer.data(),
                       strnlen(buffer.data(), static_cast<size_t>(ctx.BufferLength)));
  }
};

// ---------------------------------------------------------------------
// What the library offers, and that every text is selected.
// ---------------------------------------------------------------------
TEST(UsageTexts, EveryTextIsExportedAndSelectedByACell) {
  const auto& all = usage::allTexts();
  ASSERT_EQ(all.size(), 76u);
  // A set, because many cells share one text: out of the three tables only the distinct functions
  // remain.
  std::set<UscUsageText*> reached;
  for (const auto& row : usage::SyntaxArray) reached.insert(row.begin(), row.end());
  reached.insert(usage::SyntaxDefineChannelArray.begin(), usage::SyntaxDefineChannelArray.end());
  reached.insert(usage::SyntaxAlterChannelArray.begin(), usage::SyntaxAlterChannelArray.end());
  std::set<std::string> names;
  for (const usage::Named& n : all) {
    EXPECT_TRUE(names.insert(n.name).second) << n.name << " twice";
    EXPECT_EQ(reached.count(n.text), 1u) << n.name << " is selected by no cell";
  }
  // Every listed text was found among the cells above, so equal sizes mean that the two
  // collections are the same and no cell holds an extra function.
  EXPECT_EQ(reached.size(), all.size()) << "a cell holds a function not in the list";
  const std::string symbols = vksctest::exportedSymbols();
  // The skip comes after the table checks, so those still count where the symbols cannot be read.
  if (symbols.empty()) GTEST_SKIP() << "nm is not available";
  std::vector<std::string> exported = {"uscReturnSyntaxText", "GetTranslatedText", "addCharsandPad",
                                       "FormatString"};
  for (const usage::Named& n : all) exported.push_back(n.name);
  for (const std::string& name : exported) {
    // The blank before and the newline after make the whole symbol match; without them a longer
    // name that contains this one would pass.
    EXPECT_NE(symbols.find(" " + name + "\n"), std::string::npos) << name;
  }
}

// ---------------------------------------------------------------------
// Texts written as they stand.
// ---------------------------------------------------------------------
TEST_F(Usage, FixedTextsAreWrittenVerbatim) {
  struct Case {
    const char* name;
    std::string text;
  };
  // A word with its closing characters fills 23 columns, a field of 24 bytes less the NUL: "int)
  // ]" has 6 characters, so 17 blanks follow.
  const std::string int23 = "int) ]" + std::string(17, ' ');
  const Case cases[] = {
      {"CommandWrong",
       "\n    ALTER\n    CLEAR\n    DEFINE\n    DELETE\n    DISPLAY\n    END\n    PING\n"
       "    REFRESH\n    RESET\n    RESOLVE\n    RESUME\n    START\n    STOP\n    SUSPEND"},
      {"TypeStopChannelWrong", "\n  STOP CHANNEL(chl)  [ MODE( QUIESCE | FORCE ) ]"},
      {"TypeStartListenerWrong", "\n  START LISTENER       [ TRPTYPE( LU62 | TCP ) ]"},
      {"TypePingQmgrWrong", "\n  PING QMGR"},
      {"TypeRefreshSecurityWrong", "\n  REFRESH SECURITY [ (*) ]"},
      {"TypeResetChannelWrong", "\n  RESET CHANNEL(chl)  [ SEQNUM( 1 | " + int23},
      {"TypeJoinWrong", "\n    RESUME QMGR CLUSTER (" + pad("cluster)  ", 23) +
                            "\n    RESUME QMGR CLUSNL (" + pad("nl)  ", 23)},
      {"TypeStartChinitWrong", "\n  START CHINIT  [ INITQ(str) ]"},
      {"TypeAlterNamelistWrong", "\n  ALTER NAMELIST(" + pad("nl)  ", 23) + "\n     [ DESCR(" +
                                     pad("str) ]", 23) + " \n     [ NAMES(" + pad("str) ]", 23)},
      {"TypeDisplayProcessWrong",
       "\n  DISPLAY PROCESS(gprc)\n     [ ALL      ] [ ALTDATE  ] [ ALTTIME  ][ APPLICID ] "
       "[ APPLTYPE ]\n     [ DESCR    ] [ ENVRDATA ] [ USERDATA ]"},
      {"TypeDisplayChstatusWrong",
       "\n  DISPLAY CHSTATUS(gchl)\n     [ CURRENT | SAVED ] [ ALL ]\n     [ CONNAME(conn) ] "
       "[ XMITQ(que) ]\n"
       "     [ CURLUWID ] [ CURMSGS  ] [ CURSEQNO ] [ INDOUBT  ] [ LSTLUWID ]\n"
       "     [ LSTSEQNO ] [ STATUS   ] [ BATCHES  ] [ BATCHSZ  ] [ BUFSRCVD ]\n"
       "     [ BUFSSENT ] [ BYTSRCVD ] [ BYTSSENT ] [ CHSTADA  ] [ CHSTATI  ]\n"
       "     [ HBINT    ] [ JOBNAME  ] [ LONGRTS  ] [ LSTMSGDA ] [ LSTMSGTI ]\n"
       "     [ MCASTAT  ] [ MSGS     ] [ NPMSPEED ] [ SHORTRTS ] [ STOPREQ  ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(textOf(byName(c.name)), c.text);
  }
}

// The texts keep their oddities: a later fix is a deliberate one.
TEST_F(Usage, TheTextsKeepTheirOddities) {
  EXPECT_NE(textOf(TypeDisplayQMgrWrong).find("[ CLWLWEN  ]"), std::string::npos);
  const std::string clusrcvr = textOf(TypeDefineChannelClusRcvrWrong);
  // The two checks work as a pair: the first finds the unit with blanks after its parenthesis, the
  // second makes sure that the form with a bracket there is nowhere in the text.
  EXPECT_NE(clusrcvr.find("[ MCATYPE( PROCESS | THREAD )   "), std::string::npos);
  EXPECT_EQ(clusrcvr.find("[ MCATYPE( PROCESS | THREAD ) ]"), std::string::npos);
  EXPECT_NE(textOf(TypeAlterChannelRqstrWrong).find("[TPNAME(str) ]"), std::string::npos);
  EXPECT_NE(textOf(TypeAlterQmgrWrong).find("[ CCSID(" + pad("int) ]", 23) + ")"),
            std::string::npos);
}

// ---------------------------------------------------------------------
// The selection.
// ---------------------------------------------------------------------
TEST_F(Usage, TheErrorRecordSelectsTheText) {
  struct Case {
    int32_t verb, object, channel;
    const char* name;
  };
  // Codes without an entry of their own fall back one level. Verbs 15, 99 and -1 give CommandWrong
  // whatever the object is; verb 2 with object 16 or -5 gives the same text as object 0; verb 2,
  // object 8 with channel code 9 or -1 gives the general channel text. The channel code decides
  // only for verbs 2 and 3 with object 8.
  const Case cases[] = {
      {0, 0, 0, "CommandWrong"},
      {15, 6, 0, "CommandWrong"},
      {99, 8, 3, "CommandWrong"},
      {-1, 6, 0, "CommandWrong"},
      {2, 0, 0, "TypeDefineWrong"},
      {2, 16, 0, "TypeDefineWrong"},
      {2, -5, 0, "TypeDefineWrong"},
      {2, 6, 0, "TypeDefineQLocalWrong"},
      {2, 7, 0, "TypeDefineWrong"},
      {2, 8, 0, "TypeDefineChannelWrong"},
      {2, 8, 1, "TypeDefineChannelSdrWrong"},
      {2, 8, 6, "TypeDefineChannelSvrconnWrong"},
      {2, 8, 8, "TypeDefineChannelClusRcvrWrong"},
      {2, 8, 9, "TypeDefineChannelWrong"},
      {2, 8, -1, "TypeDefineChannelWrong"},
      {3, 8, 0, "TypeAlterChannelWrong"},
      {3, 8, 7, "TypeAlterChannelClusSdrWrong"},
      {3, 8, 100, "TypeAlterChannelWrong"},
      {3, 1, 0, "TypeAlterQmgrWrong"},
      {3, 15, 0, "TypeAlterWrong"},
      // The other verbs of a channel: the table alone, the channel code unread.
      {1, 8, 5, "TypeDeleteChannelWrong"},
      {5, 8, 2, "TypePingChannelWrong"},
      {6, 8, 99, "TypeStartChannelWrong"},
      {8, 8, 1, "TypeStopChannelWrong"},
      {7, 8, 4, "TypeResetChannelWrong"},
      {10, 8, 3, "TypeResolveChannelWrong"},
      {9, 8, 8, "TypeDisplayChannelWrong"},
      {11, 0, 0, "TypeJoinWrong"},
      {11, 12, 0, "TypeJoinWrong"},
      {11, 15, 0, "TypeJoinWrong"},
      {12, 1, 0, "TypeLeaveWrong"},
      {12, 13, 0, "TypeLeaveWrong"},
      {9, 10, 0, "TypeDisplayWrong"},
      {9, 15, 0, "TypeDisplayWrong"},
      {9, 12, 0, "TypeDisplayClusQMgrWrong"},
      {9, 13, 0, "TypeDisplayClusQMgrWrong"},
      {9, 9, 0, "TypeDisplayQClusterWrong"},
      {7, 12, 0, "TypeResetClusterWrong"},
      {7, 13, 0, "TypeResetClusterWrong"},
      {7, 0, 0, "TypeResetWrong"},
      {13, 15, 0, "TypeRefreshSecurityWrong"},
      {13, 12, 0, "TypeRefreshClusterWrong"},
      {13, 1, 0, "TypeRefreshWrong"},
      {6, 9, 0, "TypeStartChinitWrong"},
      {6, 10, 0, "TypeStartListenerWrong"},
      {5, 1, 0, "TypePingQmgrWrong"},
      {4, 6, 0, "TypeClearQlocalWrong"},
      {4, 3, 0, "TypeClearWrong"},
      {14, 4, 0, "TypeEndWrong"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.verb << "/" << c.object << "/" << c.channel);
    const std::string line = "KTL8426: usage line";
    Appended a(line);
    // The text follows the line with nothing in between, since it brings its own leading newline.
    // The expected text comes from the same function called directly, so this checks the selection
    // and the appending, not the wording.
    EXPECT_EQ(a.run(c.verb, c.object, c.channel), line + textOf(byName(c.name)));
  }
  // With an empty line the text starts at the first byte of the buffer. The results from here on
  // are compared with literals, independent of byName.
  Appended refresh("");
  EXPECT_EQ(refresh.run(13, 15), "\n  REFRESH SECURITY [ (*) ]");
  Appended define("");
  const auto lines = linesOf(define.run(2, 0));
  // The empty piece before the leading newline, then seven objects, one to a line.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], "    DEFINE CHANNEL");
  EXPECT_EQ(lines[7], "    DEFINE QREMOTE");
  Appended generic("");
  EXPECT_EQ(generic.run(2, 8, 0),
            "\n  DEFINE CHANNEL(chl)\n  CHLTYPE( SDR | SVR | RCVR | RQSTR | CLNTCONN | SVRCONN | "
            "CLUSSDR | CLUSRCVR )");
}

// ---------------------------------------------------------------------
// The grids.
// ---------------------------------------------------------------------

// A grid line: the four blanks the previous line leaves, a unit of 40 and
// the first 35 characters of the right-hand unit.
std::string gridLine(const std::string& left, const std::string& right, bool last = false) {
  // The visible line is 4 + 40 + 35 = 79 characters, and the newline makes it 80. A right-hand
  // unit is 40 wide as well: 35 columns here, one under the newline, and the 4 blanks that open
  // the next line.
  return "    " + pad(left, 40) + (last ? right : pad(right, 35));
}

TEST_F(Usage, TheLocalQueueGrid) {
  // Worked through for TRIGTYPE, which is 80 wide: its first 35 characters end with "DEPTH |", the
  // newline replaces the blank after them, and 44 columns remain for the next line. "NONE ) ]"
  // takes 8 of these and 36 are blanks, so USAGE starts at column 44, where right-hand units
  // start.
  const std::vector<std::string> expected = {
      "",
      pad("  DEFINE QLOCAL(que)", 79),
      gridLine("[ BOQNAME(str) ]", "[ BOTHRESH(int) ]"),
      gridLine("[ CLUSNL(nl) ]", "[ CLUSTER(cluster) ]"),
      gridLine("[ DEFBIND( NOTFIXED | OPEN ) ]", "[ DEFPRTY(int) ]"),
      gridLine("[ DEFPSIST( NO | YES ) ]", "[ DESCR(str) ]"),
      gridLine("[ DEFSOPT( EXCL | SHARED ) ]", "[ DISTL( NO | YES ) ]"),
      gridLine("[ GET( ENABLED | DISABLED ) ]", "[ INITQ(str) ]"),
      gridLine("[ LIKE(local) ]", "[ MAXDEPTH(int) ]"),
      gridLine("[ MAXMSGL(int) ]", "[ MSGDLVSQ( PRIORITY | FIFO ) ]"),
      gridLine("[ NOHARDENBO | HARDENBO ]", "[ NOREPLACE | REPLACE ]"),
      gridLine("[ NOSHARE | SHARE ]", "[ NOTRIGGER | TRIGGER ]"),
      gridLine("[ PROCESS(str) ]", "[ PUT( ENABLED | DISABLED ) ]"),
      gridLine("[ QDEPTHHI(int) ]", "[ QDEPTHLO(int) ]"),
      gridLine("[ QDPHIEV( ENABLED | DISABLED ) ]", "[ QDPLOEV( ENABLED | DISABLED ) ]"),
      gridLine("[ QDPMAXEV( ENABLED | DISABLED ) ]", "[ QSVCIEV( NONE | HIGH | OK ) ]"),
      gridLine("[ QSVCINT(int) ]", "[ RETINTVL(int) ]"),
      gridLine("[ SCOPE( QMGR | CELL ) ]", "[ TRIGDATA(str) ]"),
      gridLine("[ TRIGDPTH(int) ]", "[ TRIGMPRI(int) ]"),
      // TRIGMPRI is 80 wide: TRIGTYPE starts in a right-hand half, and the
      // break falls on the blank after "DEPTH |".
      gridLine("", "[ TRIGTYPE( FIRST | EVERY | DEPTH |"),
      "NONE ) ]" + std::string(36, ' ') + "[ USAGE( NORMAL | XMITQ ) ]",
  };
  EXPECT_EQ(linesOf(textOf(TypeDefineQLocalWrong)), expected);
}

TEST_F(Usage, GridsLineUpTheirUnits) {
  struct Case {
    const char* name;
    const char* header;  // the header's visible text
    size_t lead;         // blanks before the first unit on the second line
    const char* first;   // the first unit
  };
  const Case cases[] = {
      {"TypeDefineQAliasWrong", "  DEFINE QALIAS(que)", 4, "[ CLUSNL(nl) ]"},
      {"TypeDefineQModelWrong", "  DEFINE QMODEL(que)", 4, "[ BOQNAME(str) ]"},
      {"TypeDefineQRemoteWrong", "  DEFINE QREMOTE(que)", 4, "[ CLUSNL(nl) ]"},
      {"TypeAlterQAliasWrong", "  ALTER QALIAS(que)", 4, "[ CLUSNL(nl) ]"},
      {"TypeAlterQLocalWrong", "  ALTER QLOCAL(que)", 4, "[ FORCE ]"},
      {"TypeAlterQModelWrong", "  ALTER QMODEL(que)", 4, "[ BOQNAME(str) ]"},
      {"TypeAlterQRemoteWrong", "  ALTER QREMOTE(que)", 4, "[ CLUSNL(nl) ]"},
      {"TypeAlterQmgrWrong", "  ALTER QMGR  [ FORCE ]", 4, "[ AUTHOREV( ENABLED | DISABLED ) ]"},
      {"TypeAlterChannelSdrWrong", "  ALTER CHANNEL(chl)                        CHLTYPE( SDR )", 4,
       "[ BATCHINT(int) ]"},
      {"TypeAlterChannelSvrconnWrong",
       "  ALTER CHANNEL(chl)                        CHLTYPE( SVRCONN )", 4, "[ DESCR(str) ]"},
      {"TypeDefineChannelSdrWrong", "  DEFINE CHANNEL(chl)", 5, "CHLTYPE( SDR )"},
      {"TypeDefineChannelSvrWrong", "  DEFINE CHANNEL(chl)", 5, "CHLTYPE( SVR )"},
      {"TypeDefineChannelRcvrWrong", "  DEFINE CHANNEL(chl)", 5, "CHLTYPE( RCVR )"},
      {"TypeDefineChannelRqstrWrong", "  DEFINE CHANNEL(chl)", 5, "CHLTYPE( RQSTR )"},
      {"TypeDefineChannelClntconnWrong", "  DEFINE CHANNEL(chl)", 5, "CHLTYPE( CLNTCONN )"},
      {"TypeDefineChannelSvrconnWrong", "  DEFINE CHANNEL(chl)", 6, "CHLTYPE( SVRCONN )"},
      {"TypeDefineChannelClusSdrWrong", "  DEFINE CHANNEL(chl)", 5, "CHLTYPE( CLUSSDR )"},
      {"TypeDefineChannelClusRcvrWrong", "  DEFINE CHANNEL(chl)", 5, "CHLTYPE( CLUSRCVR )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = textOf(byName(c.name));
    // Newlines at 0 and at every multiple of 80 below the length, nowhere else.
    for (size_t i = 0; i < text.size(); ++i) {
      // Checks both directions at once: a newline missing at a multiple of 80 fails, and so does
      // one anywhere else.
      EXPECT_EQ(text[i] == '\n', i % 80 == 0) << "at " << i;
    }
    const auto lines = linesOf(text);
    // Stops the test here, because lines[1] and lines[2] are read next.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], pad(c.header, 79));
    // Compares the blanks together with the unit, so that a unit shifted by one column fails.
    EXPECT_EQ(lines[2].substr(0, c.lead + strlen(c.first)), std::string(c.lead, ' ') + c.first);
    // Every left-hand unit starts in the same column (a line that starts
    // with blanks only is the rest of a wide unit above it).
    const size_t column = c.lead - (c.lead == 6 ? 1 : 0);
    for (size_t i = 3; i < lines.size(); ++i) {
      // The usual case: the first character that is not blank stands exactly in the unit column. A
      // line of blanks only yields npos here and goes on to the checks below.
      if (lines[i].size() > column && lines[i].find_first_not_of(' ') == column) continue;
      // The rest of a unit that the line above breaks.
      if (lines[i - 1].size() == 79 && lines[i - 1][78] != ' ') continue;
      // What is left must be the blank tail of a wide unit, so its first 40 columns have to be
      // empty. The min allows for a last line that is shorter than that.
      EXPECT_EQ(lines[i].substr(0, std::min<size_t>(lines[i].size(), 40)),
                std::string(std::min<size_t>(lines[i].size(), 40), ' '))
          << "line " << i << ": " << lines[i];
    }
  }
}

TEST(UsageHelpers, FormatStringBreaksAtEveryMultipleOf80) {
  // n counts the leading newline, and the lengths lie on both sides of each break. At 80 the NUL
  // itself is at offset 80 and must stay; at 81 the last character is there and becomes a newline;
  // 161 breaks at 80 and 160, and 241 also at 240.
  for (size_t n : {1u, 79u, 80u, 81u, 160u, 161u, 241u}) {
    SCOPED_TRACE(n);
    std::string text = "\n" + std::string(n - 1, 'x');
    std::vector<char> buffer(text.begin(), text.end());
    // The vector is filled from the string's characters, which don't include the NUL that
    // FormatString needs to find the end.
    buffer.push_back('\0');
    FormatString(buffer.data());
    std::string expected = text;
    // A break overwrites the character at that offset instead of being inserted, so the text keeps
    // its length. That is why the grids must have a blank there.
    for (size_t at = 80; at < n; at += 80) expected[at] = '\n';
    EXPECT_EQ(std::string(buffer.data()), expected);
  }
}

// The size passed, 24, includes the NUL. With a word of 20 letters and the suffix ") ]" the field
// is full at 23 and gets no blanks; with ")" alone 2 blanks are added. An empty word leaves the
// suffix and 20 blanks.
TEST(UsageHelpers, AWordIsFixedTo23Columns) {
  struct Case {
    std::string word;
    const char* suffix;
    std::string out;
  };
  const Case cases[] = {
      {"int", ") ]", "int) ]" + std::string(17, ' ')},
      {"que", ")  ", "que)  " + std::string(17, ' ')},
      {"chl", ")", "chl)" + std::string(19, ' ')},
      {"", ") ]", ") ]" + std::string(20, ' ')},
      {std::string(20, 'w'), ") ]", std::string(20, 'w') + ") ]"},
      {std::string(20, 'w'), ")", std::string(20, 'w') + ")  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + c.suffix);
    char buffer[24 + 8];
    memset(buffer, '#', sizeof buffer);
    memcpy(buffer, c.word.c_str(), c.word.size() + 1);
    addCharsandPad(buffer, c.suffix, 24);
    EXPECT_EQ(std::string(buffer), c.out);
    // Checks the table itself: every expected result must be 23 characters long.
    EXPECT_EQ(c.out.size(), 23u);
    for (size_t i = 24; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << i;
  }
}

// ---------------------------------------------------------------------
// The words.
// ---------------------------------------------------------------------
struct FetchLog {
  std::vector<u32> types;
};
// fakeFetch is called through a plain function pointer and can capture nothing, so the log is
// handed over here. Null means no logging, which the thread test relies on: its threads would
// otherwise push into one vector at once.
FetchLog* fetchLog = nullptr;

// A catalogue whose alternative texts differ: "P" then the number for the
// plain form, "A" then the number for the alternative one.
xcsRC fakeFetch(u32 id, u32 type, XMSA inserts, char* buffer, u32 length, char**, char**) {
  // The inserts must arrive freshly initialised, with the eye-catcher set and the argument fields
  // checked here empty.
  EXPECT_EQ(std::string(inserts.EyeCatcher, 4), "XMSA");
  EXPECT_EQ(inserts.Arith1, 0u);
  EXPECT_EQ(inserts.Comment1, nullptr);
  if (fetchLog != nullptr) fetchLog->types.push_back(type);
  // Bit 16 is the difference between the two options: 7 has it clear and gives "P5618", 23 = 16 +
  // 7 has it set and gives "A5618". Both words are five characters long, so the layouts can be
  // compared position by position.
  const std::string word = ((type & 16) ? "A" : "P") + hex4(id);
  snprintf(buffer, length, "%s", word.c_str());
  return 0;
}

TEST_F(Usage, TheAlternativeFormFetchesWithOption23AndKeepsTheLayout) {
  FetchLog log;
  fetchLog = &log;
  usage::FetchMessage* const saved = usage::fetchMessage;
  usage::fetchMessage = fakeFetch;
  for (const usage::Named& n : usage::allTexts()) {
    SCOPED_TRACE(n.name);
    const int32_t error[USC_ERR_VALUES] = {0, 0, 0, 0};
    (void)error;
    std::string texts[2];
    for (int alt = 0; alt < 2; ++alt) {
      // Emptied for each run, so that the check of the options below sees only the fetches of this
      // text in this form.
      log.types.clear();
      // Each text through uscReturnSyntaxText: find its cell.
      bool found = false;
      // Searches the cells in ascending order and stops at the first one that selects this text;
      // which one it is does not matter, as the cells that share a text give the same result.
      for (int32_t v = 0; v < usage::kVerbs && !found; ++v) {
        for (int32_t o = 0; o < usage::kObjects && !found; ++o) {
          for (int32_t c = 0; c < usage::kChannelCodes && !found; ++c) {
            const int32_t e[USC_ERR_VALUES] = {0, v, o, c};
            if (usage::choose(e) != n.text) continue;
            Appended a("", 16384, alt ? PCMF_ALT_MESSAGES : 0);
            texts[alt] = a.run(v, o, c);
            found = true;
          }
        }
      }
      ASSERT_TRUE(found);
      // A text without words fetches nothing and passes with an empty log, as CommandWrong does.
      for (u32 t : log.types) EXPECT_EQ(t, alt ? 23u : 7u);
    }
    // Has to hold before the loop, which indexes both texts with one counter.
    ASSERT_EQ(texts[0].size(), texts[1].size());
    for (size_t i = 0; i < texts[0].size(); ++i) {
      // Only the first letter of a fetched word may differ. A letter P in the fixed part of a text
      // is the same in both forms and is not looked at.
      if (texts[0][i] != texts[1][i]) {
        EXPECT_EQ(texts[0][i], 'P');
        EXPECT_EQ(texts[1][i], 'A');
      }
    }
  }
  usage::fetchMessage = saved;
  fetchLog = nullptr;
  // A direct call fetches in the plain form.
  char word[24];
  usage::fetchMessage = fakeFetch;
  FetchLog direct;
  fetchLog = &direct;
  // The last text above was built in the alternative form on this same thread, so fetching with
  // option 7 here also shows that the form does not outlast the call that set it.
  GetTranslatedText(0x5618, word, sizeof word);
  usage::fetchMessage = saved;
  fetchLog = nullptr;
  EXPECT_EQ(std::string(word), "P5618");
  EXPECT_EQ(direct.types, std::vector<u32>{7});
}

// Texts of contexts of both forms built at once on several threads: each
// thread's words are fetched in its own context's form.
TEST_F(Usage, ThreadsOfBothFormsKeepTheirOwnOption) {
  usage::FetchMessage* const saved = usage::fetchMessage;
  // Set before the first thread starts and put back after the last join, so that no thread reads
  // the pointer while it changes.
  usage::fetchMessage = fakeFetch;
  // One slot per thread: each writes only its own, so no lock is needed, and an empty string means
  // no failure.
  std::vector<std::string> failures(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      const bool alt = (t % 2) != 0;
      for (int round = 0; round < 200 && failures[t].empty(); ++round) {
        Appended a("", 16384, alt ? PCMF_ALT_MESSAGES : 0);
        const std::string text = a.run(2, 6);
        // Two conditions: no word of the other form anywhere, and the queue word present in the
        // thread's own form. The second catches a text whose words are missing altogether.
        if (text.find(alt ? "(P56" : "(A56") != std::string::npos ||
            text.find(alt ? "(A5622" : "(P5622") == std::string::npos) {
          failures[t] = text;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  usage::fetchMessage = saved;
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

TEST(UsageWords, ALongCatalogueWordIsCutAt20) {
  const std::string long40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  std::map<u32, std::string> words = kWords;
  for (auto& [n, w] : words) w = long40;
  const std::string root = makeCatalogue("long", words);
  setenv("VKM_LOCALE_ROOT", root.c_str(), 1);
  char word[24 + 8];
  memset(word, '#', sizeof word);
  // From a 24-byte buffer the word may use only 20, because 3 characters of suffix such as ") ]"
  // and the NUL must still fit behind it.
  GetTranslatedText(0x5622, word, 24);
  EXPECT_EQ(std::string(word), long40.substr(0, 20));
  // A 20-byte buffer keeps 19 and its NUL.
  char shortWord[20 + 8];
  memset(shortWord, '#', sizeof shortWord);
  GetTranslatedText(0x5620, shortWord, 20);
  EXPECT_EQ(std::string(shortWord), long40.substr(0, 19));
  // The byte behind the 20-byte buffer must still be the guard.
  EXPECT_EQ(shortWord[20], '#');
  const auto lines = linesOf(textOf(TypeDefineQLocalWrong));
  EXPECT_EQ(lines[1], pad("  DEFINE QLOCAL(" + long40.substr(0, 20) + ")  ", 79));
  // Here the word is cut to 19 characters, while the queue header above keeps 20: this text takes
  // its channel word through a buffer of 20 bytes.
  EXPECT_EQ(textOf(TypeStopChannelWrong),
            "\n  STOP CHANNEL(" + long40.substr(0, 19) + ")  [ MODE( QUIESCE | FORCE ) ]");
  // Every text is written whole, whatever its words.
  for (const usage::Named& n : usage::allTexts()) {
    SCOPED_TRACE(n.name);
    EXPECT_GT(textOf(n.text).size(), 1u);
  }
  setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
}

TEST(UsageWords, TheInstalledCatalogueHasEveryWord) {
  setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
  XMSA inserts = xcsMakeInserts(0x5618);
  char missing[256];
  // Fetches a number to learn what text comes back when there is no message. Its opening
  // characters then serve as the mark to look for in the real words and texts.
  xcsGetMessage(0x20006090, xcsMSG_NO_PREFIX | xcsMSG_STRIP_NEWLINE, inserts, missing,
                sizeof missing, nullptr, nullptr);
  const std::string notAMessage = std::string(missing).substr(0, 20);
  // An empty mark would be found at position 0 of every string and make all the searches below
  // fail.
  ASSERT_FALSE(notAMessage.empty());
  std::set<std::string> seen;
  // Only the numbers of kWords are used here; the words come from the installed catalogue.
  for (const auto& [n, testWord] : kWords) {
    SCOPED_TRACE(hex4(n));
    char word[24];
    GetTranslatedText(n, word, sizeof word);
    EXPECT_GT(strlen(word), 0u);
    // The fetch into 24 bytes would keep up to 20 characters, so a word too long for the smaller
    // buffer shows up as 20 and fails here.
    EXPECT_LE(strlen(word), 19u);  // also whole in a 20-byte buffer
    EXPECT_EQ(std::string(word).find(notAMessage.substr(0, 10)), std::string::npos) << word;
    // Each word must differ from the others, or two kinds of value would look the same in the
    // usage texts.
    EXPECT_TRUE(seen.insert(word).second) << word << " twice";
  }
  for (const usage::Named& n : usage::allTexts()) {
    SCOPED_TRACE(n.name);
    EXPECT_EQ(textOf(n.text).find(notAMessage.substr(0, 10)), std::string::npos);
  }
}

// ---------------------------------------------------------------------
// The buffer.
// ---------------------------------------------------------------------
TEST_F(Usage, TheTextStopsAtTheEndOfTheBuffer) {
  const std::string line(50, 'L');
  // The line and its NUL take 51 bytes. A length of 51 therefore leaves no room for the text, 52
  // leaves room for its newline only, and 100 for 49 characters. The grid is longer than even 300
  // allows, so the result always fills length - 1.
  for (int32_t length : {51, 52, 60, 100, 300}) {
    SCOPED_TRACE(length);
    Appended a(line, length);
    const std::string text = a.run(2, 6);  // the local-queue grid
    EXPECT_EQ(text.size(), static_cast<size_t>(length - 1));
    EXPECT_EQ(text.substr(0, 50), line);
    EXPECT_EQ(text,
              (line + textOf(TypeDefineQLocalWrong)).substr(0, static_cast<size_t>(length - 1)));
  }
  // A buffer without its NUL gets nothing.
  Appended full("", 20);
  // Overwrites the NUL of the empty line as well, so the 20 bytes hold no end of text. The guard
  // bytes behind them are still checked by run.
  memset(full.buffer.data(), 'L', 20);
  full.run(0, 0);
  EXPECT_EQ(std::string(full.buffer.data(), 20), std::string(20, 'L'));
}

TEST_F(Usage, TheLongestTextAndLineFitTheBuffer) {
  // The maximum is carried over both passes, first with the test catalogue's words and then with
  // the installed ones, since the length of a text depends on its words.
  size_t longest = 0;
  for (const usage::Named& n : usage::allTexts())
    longest = std::max(longest, textOf(n.text).size());
  // With the installed catalogue's words and the longest message line.
  setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
  for (const usage::Named& n : usage::allTexts())
    longest = std::max(longest, textOf(n.text).size());
  const size_t line = 1 + 250;  // the newline and a message of the runner
  // The text and the line together must stay below half of the room, which leaves a margin for
  // longer words or texts.
  EXPECT_LT(longest + line, usage::kTextRoom / 2) << longest;
}

}  // namespace
}  // namespace pcmtest
