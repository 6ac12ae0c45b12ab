// Machine and queue manager ini files on real files in the test data root:
// the new qm.ini line by line (plain, without authorisation, restricted
// mode) and its write killed half-way; the vks.ini pre-read and its edge
// cases; the default queue manager; QueueManager stanzas; ExitProperties;
// qmstatus.ini; the inserts of the readers' messages.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "convtest.h"
#include "vkmtest.h"
#include "subpool_support.h"
#include "zsl.h"
#include "zut.h"
#include "zutrc.h"

namespace {

// Runs the ini file functions on real files under the test data root and checks their return
// codes, the text they leave behind and the messages they log. A typical test writes an ini text
// with writeFile, calls a zut function, then looks at its outputs, reads the file back or searches
// errorLogs. The fixtures QMStatus and NewQMIni build on IniFiles: its SetUp runs before theirs
// and its TearDown after, because it resets vks.ini, the logs and the private subpool they work
// in. Tests share process-wide state, namely the data root, the environment, the stanza
// registrations and two reader counters, so each fixture puts its files back and each test writes
// the vks.ini it needs.
const std::string kCatalogueRoot = VKM_TEST_BINARY_DIR "/locale";
// The constant exists for its initialiser: install() runs during static initialisation, before a
// test can start. Nothing reads the value, hence maybe_unused.
[[maybe_unused]] const bool kConversionTables = convtest::install();

std::string root() { return vkmtest::dataRoot(); }
std::string vksIni() { return root() + "/vks.ini"; }

// Replaces the whole file. The stream is closed when the function returns, so the code under test
// opens a complete text and not one still held in a buffer.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Splits without the newlines, so a text with and one without a final newline give the same lines:
// "a\nb\n" and "a\nb" both become a, b. Empty lines in the middle stay as empty strings.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// lstat does not follow links, so a dangling symbolic link counts as existing. Any failure of
// lstat reads as absent.
bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Everything the error logs of the data root hold, lines joined (the log
// breaks long messages).
std::string errorLogs() {
  std::string all;
  for (int n = 1; n <= 3; ++n) {
    all += vkmtest::readFile(root() + "/errors/KTLERR0" + std::to_string(n) + ".LOG");
  }
  // Each newline becomes exactly one space, so a search for a whole sentence still matches where a
  // line break took the place of a space.
  for (char& c : all) {
    if (c == '\n') c = ' ';
  }
  return all;
}
// Removes the three logs that errorLogs reads, so a message left by an earlier test cannot satisfy
// a search, or spoil a check that a message is absent.
void clearErrorLogs() {
  for (int n = 1; n <= 3; ++n) unlink((root() + "/errors/KTLERR0" + std::to_string(n) + ".LOG").c_str());
}

// vks.ini exists in every installation (the subpools lock is keyed on
// it): a test that removes it puts an empty one back.
class IniFiles : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    setenv("VKM_LOCALE_ROOT", kCatalogueRoot.c_str(), 1);
    // VKSNOAUT changes what a new qm.ini contains and adds a log message, so a value inherited
    // from the caller's environment would break the line by line comparison.
    unsetenv("VKSNOAUT");
    // Must come before the base SetUp: the subpools lock is keyed on vks.ini, so the file has to
    // be there when the subpool is set up.
    writeFile(vksIni(), "");
    clearErrorLogs();
    sptest::PrivateSubpool::SetUp();
  }
  void TearDown() override {
    // The base goes first, while vks.ini is still as the test left it; the empty file for the next
    // test is written after that.
    sptest::PrivateSubpool::TearDown();
    unsetenv("VKSNOAUT");
    writeFile(vksIni(), "");
  }
  // Holds the return code and the four outputs as strings, so that a test can compare them after
  // the buffers of preRead are gone. The member order must match the braces in its return
  // statement.
  struct PreRead {
    xcsRC rc;
    std::string prefix, directory, defaultPrefix, defaultName;
  };
  PreRead preRead(const char* qm) {
    // Each buffer starts as "x", which tells an output set to empty from one never written. The 49
    // byte buffers take a name of 48 characters and its terminator.
    char p[4096] = "x", d[49] = "x", dp[4096] = "x", dn[49] = "x";
    xcsRC rc = zutPreReadMachineIniFile(0, qm, p, d, dp, dn);
    return {rc, p, d, dp, dn};
  }
};

// ---------------------------------------------------------------------------
// vks.ini pre-read
// ---------------------------------------------------------------------------

struct PreReadCase {
  // The label goes into SCOPED_TRACE, so a failure names its row. The other fields are the vks.ini
  // text and the four outputs expected when QMA is asked for.
  const char* name;
  const char* vks;
  const char* prefix;
  const char* directory;
  const char* defaultPrefix;
  const char* defaultName;
};

TEST_F(IniFiles, PreReadTable) {
  // All rows expect return code 0, so a queue manager that is not found or a refused value shows
  // only as empty outputs. Prefix and directory come as a pair: with Prefix=/pa but no Directory,
  // both are expected empty. The two defaults do not depend on the queue manager: the third row
  // finds no QMA and still gives /d. The first row names QMB before QMA, so a reader that took the
  // first stanza would return /pb.
  const PreReadCase cases[] = {
      {"all found",
       "AllQueueManagers:\n DefaultPrefix=/d\nDefaultQueueManager:\n Name=QMA\n"
       "QueueManager:\n Name=QMB\n Prefix=/pb\n Directory=DB\n"
       "QueueManager:\n Name=QMA\n Prefix=/pa\n Directory=DA\n",
       "/pa", "DA", "/d", "QMA"},
      {"two DefaultPrefix lines leave it empty",
       "AllQueueManagers:\n DefaultPrefix=/d\n DefaultPrefix=/e\n"
       "QueueManager:\n Name=QMA\n Prefix=/pa\n Directory=DA\n",
       "/pa", "DA", "", ""},
      {"the other two AllQueueManagers keys are ignored",
       "AllQueueManagers:\n DefaultFilePrefix=/x\n DefaultPrefix=/d\n ConvEBCDICNewline=NL\n",
       "", "", "/d", ""},
      {"Prefix before another queue manager's Name leaves no trace",
       "QueueManager:\n Prefix=/other\n Name=QMB\n Directory=DB\n", "", "", "", ""},
      {"Directory missing from the matching stanza",
       "QueueManager:\n Name=QMA\n Prefix=/pa\n", "", "", "", ""},
      {"a nameless stanza names nobody",
       "QueueManager:\n Prefix=/pa\n Directory=DA\n", "", "", "", ""},
      {"a missing queue manager is empty outputs",
       "QueueManager:\n Name=QMB\n Prefix=/pb\n Directory=DB\n", "", "", "", ""},
      {"Directory of 49 characters is refused",
       "QueueManager:\n Name=QMA\n Prefix=/pa\n"
       " Directory=1234567890123456789012345678901234567890123456789\n",
       "", "", "", ""},
      {"a default name of 49 characters is refused",
       "DefaultQueueManager:\n Name=1234567890123456789012345678901234567890123456789\n", "", "",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(vksIni(), c.vks);
    PreRead r = preRead("QMA");
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.prefix, c.prefix);
    EXPECT_EQ(r.directory, c.directory);
    EXPECT_EQ(r.defaultPrefix, c.defaultPrefix);
    EXPECT_EQ(r.defaultName, c.defaultName);
  }
}

TEST_F(IniFiles, PreReadOfAMissingFileIsAnUnexpectedError) {
  // TearDown writes an empty vks.ini again, so the removal does not reach the next test.
  unlink(vksIni().c_str());
  PreRead r = preRead("QMA");
  EXPECT_EQ(r.rc, VKRC_UNEXPECTED_ERROR);
  EXPECT_EQ(r.prefix, "x");  // untouched after a failed walk
}

TEST_F(IniFiles, MessagesCarryLineFileKeyAndValue) {
  writeFile(vksIni(),
            "AllQueueManagers:\n DefaultPrefix\n"
            "QueueManager:\n Name=QMA\n Prefix=/pa\n Colour=blue\n"
            "QueueManager:\n Name=QMC\n Prefix=/pc\n");
  // Two reads, because each stanza has its own flaw: QMA has the unknown key Colour, QMC has no
  // Directory. The checks search the log for a text and do not count it, so a message logged by
  // both reads does no harm.
  preRead("QMA");
  preRead("QMC");
  std::string log = errorLogs();
  // KTL7075: the key, line 4, the file; never the value.
  EXPECT_NE(log.find("Unknown attribute Colour at line 6 of the ini file " + vksIni()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("blue"), std::string::npos);
  // KTL7076: an empty value shows as ().
  EXPECT_NE(log.find("The attribute DefaultPrefix at line 2 of the ini file " + vksIni() +
                     " has an invalid value ()"),
            std::string::npos)
      << log;
  // KTL7006: the header's line, the stanza and the missing key.
  EXPECT_NE(log.find("Attribute Directory is missing from stanza QueueManager at line 7 of the "
                     "ini file " + vksIni()),
            std::string::npos)
      << log;
}

// ---------------------------------------------------------------------------
// Default queue manager, QueueManager stanzas, ExitProperties
// ---------------------------------------------------------------------------

size_t count(const std::string& text, const std::string& what) {
  // The search restarts one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(IniFiles, DefaultQueueManagerDefinedReplacedAndUndefined) {
  writeFile(vksIni(), "AllQueueManagers:\n DefaultPrefix=/d\n");
  char name48[48];
  char name[49];
  // No DefaultQueueManager stanza at all gives the key-not-found warning. A stanza that is there
  // but lacks a Name gives a different code, as DefaultQueueManagerNameMustBeValid checks.
  EXPECT_EQ(zutObtainDefaultQMName(name48, name), lrcW_KEY_NOT_FOUND);

  EXPECT_EQ(zutDefineDefaultQM("QM1"), 0u);  // appended
  EXPECT_EQ(zutObtainDefaultQMName(name48, name), 0u);
  EXPECT_STREQ(name, "QM1");
  // name48 is padded with blanks to its full 48 characters, here 3 + 45, and has no terminator. It
  // must therefore be compared by length, never as a C string.
  EXPECT_EQ(std::string(name48, 48), "QM1" + std::string(45, ' '));

  EXPECT_EQ(zutDefineDefaultQM("QM2"), 0u);  // replaced in place
  std::string text = vkmtest::readFile(vksIni());
  // Reading back QM2 alone would not prove the replacement, since a second stanza could hide
  // behind the first. The counts show that one header and one Name line remain.
  EXPECT_EQ(count(text, "DefaultQueueManager:"), 1u) << text;
  EXPECT_EQ(count(text, "Name="), 1u) << text;
  EXPECT_EQ(zutObtainDefaultQMName(name48, name), 0u);
  EXPECT_STREQ(name, "QM2");

  EXPECT_EQ(zutUnDefineDefaultQM(), 0u);
  text = vkmtest::readFile(vksIni());
  EXPECT_EQ(text.find("DefaultQueueManager"), std::string::npos) << text;
  // Removing the default must leave the neighbouring AllQueueManagers stanza in place.
  EXPECT_NE(text.find("DefaultPrefix=/d"), std::string::npos);
  EXPECT_EQ(zutObtainDefaultQMName(name48, name), lrcW_KEY_NOT_FOUND);
}

TEST_F(IniFiles, DefaultQueueManagerNameMustBeValid) {
  // Three failures with three different codes: a Name with a character that is not allowed, a
  // stanza without a Name, and no file. The constants carry different prefixes and are not
  // interchangeable.
  writeFile(vksIni(), "DefaultQueueManager:\n Name=bad*name\n");
  char name48[48], name[49];
  EXPECT_EQ(zutObtainDefaultQMName(name48, name), lrcE_INVALID_DEFQM_STANZA);
  writeFile(vksIni(), "DefaultQueueManager:\n Colour=blue\n");
  EXPECT_EQ(zutObtainDefaultQMName(name48, name), lpiRC_INVALID_DEFQM_STANZA);
  unlink(vksIni().c_str());
  EXPECT_EQ(zutObtainDefaultQMName(name48, name), lrcE_UNEXPECTED_ERROR);
}

TEST_F(IniFiles, CreateQMStanzaLeavesExactlyOneOfTheName) {
  writeFile(vksIni(), "QueueManager:\n Name=QMA\n Prefix=/old\n Directory=OLD\n"
                      "QueueManager:\n Name=QMB\n Prefix=/pb\n Directory=DB\n");
  // QMA already has a stanza, so creating it again must replace the old one: /old has to
  // disappear, while QMB stays.
  EXPECT_EQ(zutCreateQMStanza(subpool_, "QMA", "/new", "NEW"), 0u);
  std::string text = vkmtest::readFile(vksIni());
  EXPECT_EQ(count(text, "Name=QMA"), 1u) << text;
  EXPECT_EQ(text.find("/old"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=QMB"), std::string::npos);
  PreRead r = preRead("QMA");
  EXPECT_EQ(r.prefix, "/new");
  EXPECT_EQ(r.directory, "NEW");
  // Name, Prefix, Directory in that order.
  size_t at = text.find("Name=QMA");
  // Both comparisons are needed. find returns npos, the largest value, for a missing text, so the
  // first would pass without a Prefix line; the second then fails.
  EXPECT_LT(at, text.find("Prefix=/new"));
  EXPECT_LT(text.find("Prefix=/new"), text.find("Directory=NEW"));

  // A delete answers 0x7061 after it has removed the stanza.
  EXPECT_EQ(zutDeleteQMStanza(subpool_, "QMA"), lpiRC_KEY_NOT_FOUND);
  text = vkmtest::readFile(vksIni());
  EXPECT_EQ(text.find("QMA"), std::string::npos) << text;
  EXPECT_NE(text.find("Name=QMB"), std::string::npos);
}

TEST_F(IniFiles, ExitPropertiesIsReadFromVksIniOnly) {
  // CLWLMode is case sensitive: FAST gives 1, while fast is an error. An empty value or a missing
  // stanza gives 0 without an error. The row with two FAST lines expects an error and mode 1
  // together, so the output is set even when the call fails.
  struct {
    const char* vks;
    xcsRC rc;
    u32 mode;
  } cases[] = {
      {"ExitProperties:\n CLWLMode=FAST\n", 0, 1},
      {"ExitProperties:\n CLWLMode=SAFE\n", 0, 0},
      {"ExitProperties:\n CLWLMode\n", 0, 0},
      {"AllQueueManagers:\n DefaultPrefix=/d\n", 0, 0},
      {"ExitProperties:\n CLWLMode=fast\n", lpiRC_INVALID_QM_STANZA, 0},
      {"ExitProperties:\n CLWLMode=FAST\n CLWLMode=FAST\n", lpiRC_INVALID_QM_STANZA, 1},
      {"ExitProperties:\n Speed=FAST\n", lpiRC_INVALID_QM_STANZA, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vks);
    writeFile(vksIni(), c.vks);
    // 99 is not an expected mode, so a call that left the output alone would fail the check, in
    // the error rows too.
    u32 mode = 99;
    EXPECT_EQ(zutObtainWLMExitMode(0, subpool_, &mode), c.rc);
    EXPECT_EQ(mode, c.mode);
  }
  // The same stanza in a queue manager's qm.ini has no effect.
  std::string dir = root() + "/qmgrs/QMX";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  writeFile(vksIni(), "QueueManager:\n Name=QMX\n Prefix=" + root() + "\n Directory=QMX\n");
  writeFile(dir + "/qm.ini", "ExitProperties:\n CLWLMode=FAST\n");
  u32 mode = 99;
  EXPECT_EQ(zutObtainWLMExitMode(0, subpool_, &mode), 0u);
  EXPECT_EQ(mode, 0u);
  // Starts at a value other than the expected 1, which shows that the walk set it although qm.ini
  // says nothing about the channel initiator.
  u32 chinit = 7;
  EXPECT_EQ(zutReadQMIniFile(0, subpool_, "QMX", &chinit), 0u);
  EXPECT_EQ(chinit, 1u);
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// ---------------------------------------------------------------------------
// The readers the layers above register
// ---------------------------------------------------------------------------

int gProbeReads = 0, gSecondReads = 0;
// A reader is a plain function pointer without state of its own, so the two probes count their
// calls in globals. The test that uses them has to reset both first.
u32 probeReader(void*, StanzaLine*, StanzaLine*, StanzaLine*) {
  ++gProbeReads;
  return zutCB_KEEP;
}
u32 secondReader(void*, StanzaLine*, StanzaLine*, StanzaLine*) {
  ++gSecondReads;
  return zutCB_KEEP;
}

// The walks know no reader of another layer by name: every stanza of the
// log, the XA manager and the installable services reaches its reader only
// because the layer's library registered it when it was loaded.
TEST_F(IniFiles, EveryLayerRegistersItsStanzasAtLoad) {
  // builds tells whether the row must also have a Build function; of these five only Log has one.
  // The test registers nothing itself, so a layer whose library was not loaded shows up as a null
  // row.
  struct {
    u32 kind;
    const char* stanza;
    bool builds;
  } rows[] = {{zutINI_VKS, "LogDefaults", false}, {zutINI_QM, "Log", true},
              {zutINI_QM, "XAResourceManager", false}, {zutINI_QM, "Service", false},
              {zutINI_QM, "ServiceComponent", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.stanza);
    const zutStanzaRow* row = zutFindStanza(r.kind, r.stanza);
    ASSERT_NE(row, nullptr);
    EXPECT_NE(row->Read, nullptr);
    EXPECT_EQ(row->Build != nullptr, r.builds);
  }
  EXPECT_EQ(zutFindStanza(zutINI_QM, "LogDefaults"), nullptr) << "kinds are apart";
}

TEST_F(IniFiles, AWalkHandsAStanzaToTheFirstReaderRegisteredForIt) {
  // Static storage keeps these rows valid for the rest of the process, because the test never
  // takes its registrations back.
  static constexpr zutStanzaRow kFirst[] = {{zutINI_QM, "WalkProbe", probeReader, nullptr}};
  static constexpr zutStanzaRow kAgain[] = {{zutINI_QM, "WalkProbe", secondReader, nullptr},
                                            {zutINI_VKS, "WalkProbe", secondReader, nullptr}};
  ASSERT_EQ(zutRegisterStanzas(kFirst, 1), 0u);
  // A second registration of the same kind and stanza still returns 0. It is not an error, but the
  // qm.ini walk goes on using the first reader.
  ASSERT_EQ(zutRegisterStanzas(kAgain, 2), 0u);
  std::string dir = root() + "/qmgrs/QMW";
  ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
  writeFile(vksIni(), "QueueManager:\n Name=QMW\n Prefix=" + root() + "\n Directory=QMW\n");
  // WalkProbeToo begins with the name of the registered stanza, so it would raise the count to 3
  // if names were matched by prefix.
  writeFile(dir + "/qm.ini", "WalkProbe:\n Key=1\nWalkProbeToo:\n Key=2\nWalkProbe:\n Key=3\n");
  gProbeReads = gSecondReads = 0;
  // The channel initiator output may be null when the caller does not want it.
  EXPECT_EQ(zutReadQMIniFile(0, subpool_, "QMW", nullptr), 0u);
  EXPECT_EQ(gProbeReads, 2) << "both WalkProbe stanzas, the other one to nobody";
  EXPECT_EQ(gSecondReads, 0) << "the second registration of the qm.ini stanza is not taken";
  // The vks.ini walk hands the same name to the reader registered for that kind.
  writeFile(vksIni(), "WalkProbe:\n Key=1\n");
  EXPECT_EQ(zutReadMachineIniFile(0, subpool_, "QMW"), 0u);
  EXPECT_EQ(gSecondReads, 1);
  EXPECT_EQ(gProbeReads, 2);
  // Rows that do not fit are refused whole.
  std::vector<zutStanzaRow> many(zutSTANZA_ROWS, {zutINI_QM, "Another", probeReader, nullptr});
  // Sized in advance so that the strings never move: each row holds a pointer from c_str(), which
  // a growing vector could invalidate.
  std::vector<std::string> names(zutSTANZA_ROWS);
  for (u32 i = 0; i < zutSTANZA_ROWS; ++i) {
    names[i] = "Another" + std::to_string(i);
    many[i].Stanza = names[i].c_str();
  }
  EXPECT_EQ(zutRegisterStanzas(many.data(), zutSTANZA_ROWS), lrcE_UNEXPECTED_ERROR);
  EXPECT_EQ(zutFindStanza(zutINI_QM, "Another0"), nullptr);
  ASSERT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// ---------------------------------------------------------------------------
// qmstatus.ini
// ---------------------------------------------------------------------------

class QMStatus : public IniFiles {
 protected:
  void SetUp() override {
    // Runs first because it sets up the data root and the subpool; the status file is created by
    // each test itself.
    IniFiles::SetUp();
    file_ = root() + "/qmstatus.ini";
  }
  void TearDown() override {
    unlink(file_.c_str());
    IniFiles::TearDown();
  }
  // Browses the status file and hands each QueueManagerStatus stanza to zutQMStatusCallback, with
  // rec carrying the request in and the answer out. The tests pass mode 0 to read and 1 for an
  // update or a delete. The return value is that of the walk; what became of the request is in
  // rec->Result, so both need checking.
  xcsRC walk(u32 mode, QMStatusRecord* rec) {
    return xcsBrowseIniCallback(file_.c_str(), mode, rec, "QueueManagerStatus",
                                zutQMStatusCallback, 0);
  }
  std::string file_;
};

TEST_F(QMStatus, ReadUpdateAndDelete) {
  writeFile(file_, "QueueManagerStatus:\n CurrentStatus=EndedImmediately\n CmdSvrStatus=Ended\n");
  QMStatusRecord rec{};
  rec.Action = zutQMSTATUS_READ;
  ASSERT_EQ(walk(0, &rec), 0u);
  EXPECT_EQ(rec.Result, 0u);
  EXPECT_EQ(rec.CurrentStatus, 2u);
  EXPECT_EQ(rec.CmdSvrStatus, 1u);

  // Each code of each key written and read back.
  for (u32 code = 0; code < 5; ++code) {
    // The third value is the CurrentStatus code, the fourth selects the key to change (0 for
    // CurrentStatus, 1 for CmdSvrStatus), and the fifth is the CmdSvrStatus code. With selector 0
    // the fifth value is ignored: it is 0 here, and the file still reads back 1.
    QMStatusRecord up{0, zutQMSTATUS_UPDATE, code, 0, 0};
    ASSERT_EQ(walk(1, &up), 0u);
    EXPECT_EQ(up.Result, 0u);
    // An all-zero record is used as a read request, so these tests depend on a zero Action meaning
    // read.
    QMStatusRecord back{};
    ASSERT_EQ(walk(0, &back), 0u);
    EXPECT_EQ(back.CurrentStatus, code);
    EXPECT_EQ(back.CmdSvrStatus, 1u);  // the other key untouched
  }
  // Selector 1 makes the last value count: code 4 is written as the word EndedUnexpectedly. The 0
  // given for CurrentStatus is not the one in use.
  QMStatusRecord cmd{0, zutQMSTATUS_UPDATE, 0, 1, 4};
  ASSERT_EQ(walk(1, &cmd), 0u);
  EXPECT_NE(vkmtest::readFile(file_).find("CmdSvrStatus=EndedUnexpectedly"), std::string::npos);

  QMStatusRecord del{0, zutQMSTATUS_DELETE, 0, 0, 0};
  ASSERT_EQ(walk(1, &del), 0u);
  EXPECT_EQ(vkmtest::readFile(file_).find("QueueManagerStatus"), std::string::npos);
}

TEST_F(QMStatus, InvalidCodesLeaveTheFileUnchanged) {
  const std::string text = "QueueManagerStatus:\n   CurrentStatus=Running\n   CmdSvrStatus=Running\n";
  struct {
    u32 selector, current, cmd;
  } cases[] = {{0, 5, 0}, {1, 0, 2}, {1, 0, 3}};
  for (const auto& c : cases) {
    writeFile(file_, text);
    QMStatusRecord up{0, zutQMSTATUS_UPDATE, c.current, c.selector, c.cmd};
    walk(1, &up);
    EXPECT_EQ(up.Result, lpiRC_INI_INVALID_VALUE);
    // The text is compared byte for byte, with its three-space indents, so even a rewrite that
    // changed nothing but the layout would fail.
    EXPECT_EQ(vkmtest::readFile(file_), text);
  }
  // The same check in the other direction: a word in the file that stands for no code makes the
  // read fail through Result.
  writeFile(file_, "QueueManagerStatus:\n CurrentStatus=Sleeping\n");
  QMStatusRecord rec{};
  walk(0, &rec);
  EXPECT_EQ(rec.Result, lpiRC_INI_INVALID_VALUE);
}

TEST_F(QMStatus, UpdateAddsAMissingKey) {
  writeFile(file_, "QueueManagerStatus:\n CmdSvrStatus=Running\n");
  QMStatusRecord up{0, zutQMSTATUS_UPDATE, 3, 0, 0};
  ASSERT_EQ(walk(1, &up), 0u);
  EXPECT_EQ(up.Result, 0u);
  QMStatusRecord back{};
  ASSERT_EQ(walk(0, &back), 0u);
  EXPECT_EQ(back.CurrentStatus, 3u);
  // Running reads back as 0, so adding CurrentStatus left the existing key alone.
  EXPECT_EQ(back.CmdSvrStatus, 0u);
}

// ---------------------------------------------------------------------------
// A new qm.ini
// ---------------------------------------------------------------------------

const std::vector<std::string> kHeading = {
    "#*******************************************************************#",
    "#* Module Name: qm.ini                                             *#",
    "#* Type       : Halvoren queue manager configuration file          *#",
    "#  Function   : Define the configuration of a single queue manager *#",
    "#*                                                                 *#",
    "#*******************************************************************#",
    "#* Notes      :                                                    *#",
    "#* 1) This file defines the configuration of the queue manager     *#",
    "#*                                                                 *#",
    "#*******************************************************************#",
};
// Separates the parts of the generated file. It stands before the place of the RestrictedMode
// stanza and again after it.
const std::string kBlank = "#*                                                                 *#";

// Builds the expected file in the order it is written: heading, ExitPath, the authorisation
// stanzas, RestrictedMode, Log. With auth false both the Service and the ServiceComponent stanza
// drop out. A null group drops RestrictedMode but neither kBlank line, so the two then follow each
// other.
std::vector<std::string> expectedQMIni(bool auth, const char* group) {
  std::vector<std::string> v = kHeading;
  v.push_back("ExitPath:");
  v.push_back(std::string("   ExitsDefaultPath=") + VKM_BUILD_DATA_ROOT + "/exits/");
  if (auth) {
    for (const char* l :
         {"Service:", "   Name=AuthorizationService", "   EntryPoints=9", "ServiceComponent:",
          "   Service=AuthorizationService", "   Name=Halvoren.UNIX.auth.service"}) {
      v.push_back(l);
    }
    v.push_back(std::string("   Module=") + VKM_BUILD_INSTALL_ROOT + "/lib/ktlzfu");
    v.push_back("   ComponentDataSize=0");
  }
  v.push_back(kBlank);
  if (group != nullptr) {
    v.push_back("RestrictedMode:");
    v.push_back(std::string("   ApplicationGroup=") + group);
  }
  v.push_back(kBlank);
  for (const char* l : {"Log:", "   LogPrimaryFiles=3", "   LogSecondaryFiles=2",
                        "   LogFilePages=1024", "   LogType=CIRCULAR", "   LogBufferPages=17"}) {
    v.push_back(l);
  }
  v.push_back(std::string("   LogPath=") + VKM_BUILD_DATA_ROOT + "/log/QMN/");
  return v;
}

class NewQMIni : public IniFiles {
 protected:
  void SetUp() override {
    IniFiles::SetUp();
    dir_ = root() + "/qmgrs/QMN";
    // Clears what an interrupted run may have left, then creates the directory empty. A failed
    // assertion here keeps the test body from running.
    ASSERT_EQ(system(("rm -rf " + dir_ + " && mkdir -p " + dir_).c_str()), 0);
    // Has to follow IniFiles::SetUp, which empties vks.ini. The new qm.ini is located through this
    // stanza: the data root as Prefix and QMN as Directory lead to qmgrs/QMN/qm.ini below the
    // root.
    writeFile(vksIni(), "QueueManager:\n Name=QMN\n Prefix=" + root() + "\n Directory=QMN\n");
    file_ = dir_ + "/qm.ini";
  }
  void TearDown() override {
    ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0);
    IniFiles::TearDown();
  }
  std::string dir_, file_;
};

TEST_F(NewQMIni, PlainAndWithoutAuthorisation) {
  ASSERT_EQ(zutCreateQMIniFile(subpool_, "QMN"), 0u);
  EXPECT_EQ(linesOf(vkmtest::readFile(file_)), expectedQMIni(true, nullptr));
  EXPECT_EQ(errorLogs().find("KTL5530"), std::string::npos);

  // Removes the first result, so that the comparison below can only see what the second creation
  // wrote.
  unlink(file_.c_str());
  setenv("VKSNOAUT", "1", 1);
  ASSERT_EQ(zutCreateQMIniFile(subpool_, "QMN"), 0u);
  EXPECT_EQ(linesOf(vkmtest::readFile(file_)), expectedQMIni(false, nullptr));
  // Not unnoticed: the operator is told, naming the queue manager.
  EXPECT_NE(errorLogs().find("KTL5530: Access to the objects of queue manager QMN is not checked"),
            std::string::npos)
      << errorLogs();
  // The temporary name must be gone after a successful creation, as the file is renamed into
  // place.
  EXPECT_FALSE(exists(file_ + ".new"));

  // The file reads back: the walk keeps every stanza and starts the channel
  // initiator by default.
  u32 chinit = 0;
  EXPECT_EQ(zutReadQMIniFile(0, subpool_, "QMN", &chinit), 0u);
  EXPECT_EQ(chinit, 1u);
}

TEST_F(NewQMIni, UnknownQueueManagerGives2195) {
  // The vks.ini of this fixture names only QMN, so there is no directory to create the file in.
  EXPECT_EQ(zutCreateQMIniFile(subpool_, "NOSUCHQM"), VKRC_UNEXPECTED_ERROR);
}

// A process killed inside the write leaves qm.ini absent or complete.
TEST_F(NewQMIni, KilledWriteLeavesNoPartialFile) {
  for (const char* point : {"zut.qmini.beforeRename", "zut.qmini.afterRename"}) {
    SCOPED_TRACE(point);
    unlink(file_.c_str());
    // The kill must hit a separate process. VKM_FAULTS is set in the child alone, so the later
    // creation in the test process runs without the fault, and exec starts zutmkini with the
    // variable already in place.
    int status = vkmtest::runInChild([&] {
      setenv("VKM_FAULTS", (std::string(point) + "=kill").c_str(), 1);
      execl(VKM_TEST_PROGDIR "/zutmkini", "zutmkini", "QMN", static_cast<char*>(nullptr));
      // Reached only when exec fails. 127 is then an ordinary exit and not a death by SIGKILL, so
      // the assertion below reports it instead of letting the test pass without a kill.
      return 127;
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Either state is accepted at either point: no file, or every expected line. What must never
    // appear is a shorter one.
    if (exists(file_)) {
      EXPECT_EQ(linesOf(vkmtest::readFile(file_)), expectedQMIni(true, nullptr));
    }
    // The next creation is not disturbed by what the dead one left.
    unlink(file_.c_str());
    ASSERT_EQ(zutCreateQMIniFile(subpool_, "QMN"), 0u);
    EXPECT_EQ(linesOf(vkmtest::readFile(file_)), expectedQMIni(true, nullptr));
    EXPECT_FALSE(exists(file_ + ".new"));
  }
}

}  // namespace
