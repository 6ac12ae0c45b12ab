// XA resource-manager configuration: the accept and refuse rules of the
// XAResourceManager stanza, the table that start-up builds from the stanzas
// (every switch checked by loading it), the switch loader's sharing,
// unloading, kinds and checks of the file, and the inquiries that hand the
// table out.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tmx_support.h"

namespace {

using tmxtest::Attrs;
using tmxtest::Stanza;
using tmxtest::switchFile;
using tmxtest::TranMgr;

// A Name of 31 characters is accepted and one of 32 refused, so these two strings stand on either
// side of the limit. They have static lifetime, which keeps the c_str() pointers in the cases
// below valid.
const std::string kName31(31, 'N');
const std::string kName32(32, 'N');
// The limit for SwitchFile and the open and close strings is tested from both sides: an open
// string of 255 passes, while a switch file or a close string of 256 is refused.
const std::string kLong256(256, 's');
const std::string kLong255(255, 's');

// Whether this process has the file mapped.
bool mapped(const std::string& path) {
  // Linux lists the files mapped into the calling process here, one mapping to a line with its
  // path at the end, so the answer comes from the kernel and not from the loader's own list.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // This is a substring match: a path that is also part of another mapped file's path would
    // count as mapped.
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

struct StanzaCase {
  const char* label;
  Attrs attrs;
  // 8 when the callback accepts the stanza and 9 when it refuses it.
  u32 action;       // of the callback
  xcsRC result;     // left in the context
  // Null also means that the error log must hold no KTL message at all.
  const char* message;  // in the error log, or null
  const char* text;     // part of that message's text, or null
};

// Each case runs on a fixture object of its own, so the entry count and the message count checked
// in the body belong to one stanza.
class Stanzas : public TranMgr, public ::testing::WithParamInterface<StanzaCase> {};

// Needed only where a case should name a real switch. Other accepted cases use x.so, because the
// callback judges the attribute's text and leaves opening the file to start-up.
const std::string kSwitch = switchFile("fakerm");

// Feeds one stanza to the callback and checks its three outputs together: the action returned, the
// result left in the context and the error log. A refusal must log its message exactly once.
TEST_P(Stanzas, AcceptOrRefuse) {
  const StanzaCase& c = GetParam();
  EXPECT_EQ(stanza(c.attrs), c.action) << c.label;
  EXPECT_EQ(ctx_.Result, c.result) << c.label;
  if (c.message != nullptr) {
    EXPECT_EQ(messages(c.message), 1) << c.label << ": " << errorLogs();
    if (c.text != nullptr) {
      EXPECT_NE(errorLogs().find(c.text), std::string::npos) << errorLogs();
    }
  } else {
    // The message identifiers expected in this file all begin with KTL, so searching for the bare
    // prefix catches any of them, not just one known number.
    EXPECT_EQ(messages("KTL"), 0) << errorLogs();
  }
  // Refused or not, the entry stays in the list: entry 0 and this one.
  EXPECT_EQ(labpSessionAnchor->XARMCount, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, Stanzas,
    ::testing::Values(
        StanzaCase{"complete", {{"Name", "DB1"}, {"SwitchFile", kSwitch.c_str()}}, 8, 0, nullptr,
                   nullptr},
        StanzaCase{"name of 31", {{"Name", kName31.c_str()}, {"SwitchFile", kSwitch.c_str()}}, 8,
                   0, nullptr, nullptr},
        StanzaCase{"name of 32",
                   {{"Name", kName32.c_str()}, {"SwitchFile", kSwitch.c_str()}},
                   9,
                   lrcE_INVALID_QM_STANZA,
                   "KTL7076",
                   "The attribute Name at line 2"},
        StanzaCase{"empty name", {{"Name", ""}, {"SwitchFile", kSwitch.c_str()}}, 9,
                   lrcE_INVALID_QM_STANZA, "KTL7076", nullptr},
        StanzaCase{"the queue manager's own name",
                   {{"Name", "Halvoren"}, {"SwitchFile", kSwitch.c_str()}},
                   9,
                   lrcE_INVALID_QM_STANZA,
                   "KTL7601",
                   "name Halvoren at line 2"},
        StanzaCase{"THREAD", {{"Name", "A"}, {"SwitchFile", "x.so"}, {"ThreadOfControl", "THREAD"}},
                   8, 0, nullptr, nullptr},
        StanzaCase{"PROCESS",
                   {{"Name", "A"}, {"SwitchFile", "x.so"}, {"ThreadOfControl", "PROCESS"}}, 8, 0,
                   nullptr, nullptr},
        StanzaCase{"lower-case thread",
                   {{"Name", "A"}, {"SwitchFile", "x.so"}, {"ThreadOfControl", "thread"}},
                   9,
                   lrcE_INVALID_QM_STANZA,
                   "KTL7076",
                   "(thread)"},
        StanzaCase{"key without a value", {{"Name", "A"}, {"SwitchFile", nullptr}}, 9,
                   lrcE_INVALID_QM_STANZA, "KTL7076", nullptr},
        StanzaCase{"switch file of 256", {{"Name", "A"}, {"SwitchFile", kLong256.c_str()}}, 9,
                   lrcE_INVALID_QM_STANZA, "KTL7076", nullptr},
        StanzaCase{"empty open string",
                   {{"Name", "A"}, {"SwitchFile", "x.so"}, {"XAOpenString", ""}}, 8, 0, nullptr,
                   nullptr},
        StanzaCase{"open string of 255",
                   {{"Name", "A"}, {"SwitchFile", "x.so"}, {"XAOpenString", kLong255.c_str()}}, 8,
                   0, nullptr, nullptr},
        StanzaCase{"close string of 256",
                   {{"Name", "A"}, {"SwitchFile", "x.so"}, {"XACloseString", kLong256.c_str()}},
                   9,
                   lrcE_INVALID_QM_STANZA,
                   "KTL7076",
                   nullptr},
        StanzaCase{"unknown key",
                   {{"Name", "A"}, {"SwitchFile", "x.so"}, {"SwitchFiles", "y"}},
                   9,
                   lrcE_INVALID_QM_STANZA,
                   "KTL7075",
                   "Unknown attribute SwitchFiles at line 4"},
        StanzaCase{"no Name",
                   {{"SwitchFile", "x.so"}},
                   9,
                   lrcE_INVALID_QM_STANZA,
                   "KTL7006",
                   "Attribute Name is missing from stanza XAResourceManager at line 1"},
        StanzaCase{"no SwitchFile",
                   {{"Name", "A"}},
                   9,
                   lrcE_INVALID_QM_STANZA,
                   "KTL7006",
                   "Attribute SwitchFile is missing"}),
    [](const ::testing::TestParamInfo<StanzaCase>& info) {
      // GoogleTest wants parameter names made of letters, digits and underscores, so every other
      // character becomes an underscore: "name of 31" turns into name_of_31. Labels must still
      // differ after this, since duplicate names are rejected.
      std::string n;
      for (const char* p = info.param.label; *p != '\0'; ++p) {
        // isalnum is undefined for negative values other than EOF, and plain char may be signed,
        // hence the cast.
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return n;
    });

TEST_F(TranMgr, BadOpenStringIsNotRepeatedInTheErrorLog) {
  // 15 characters of prefix and 250 of filler make 265, which is over the limit of 255, so the
  // value is refused for its length. The marker sits near the front, where even a shortened copy
  // of the value in a message would show it.
  const std::string secret = "password=MARKER" + std::string(250, 'x');
  EXPECT_EQ(stanza({{"Name", "A"}, {"SwitchFile", "x.so"}, {"XAOpenString", secret.c_str()}}),
            9u);
  // Without this check the search for the marker would also pass if nothing had been logged.
  EXPECT_EQ(messages("KTL7076"), 1);
  EXPECT_EQ(errorLogs().find("MARKER"), std::string::npos);
}

// The second DB1 is compared with all earlier stanzas, not just the one before it: DB2 stands
// between the two.
TEST_F(TranMgr, NameOfAnEarlierStanzaIsADuplicate) {
  EXPECT_EQ(resourceManager("DB1", "fakerm"), 8u);
  EXPECT_EQ(stanza({{"Name", "DB2"}, {"SwitchFile", kSwitch.c_str()}}), 8u);
  EXPECT_EQ(stanza({{"Name", "DB1"}, {"SwitchFile", kSwitch.c_str()}}), 9u);
  EXPECT_EQ(messages("KTL7601"), 1) << errorLogs();
  // Entry 0, DB1, DB2 and the refused second DB1, which stays in the list like any refused stanza.
  EXPECT_EQ(labpSessionAnchor->XARMCount, 4u);
}

TEST_F(TranMgr, WrongCallIsRecordedAndStops) {
  // The callback accepts only a context of the queue manager's kind, so this call fails before the
  // attributes matter.
  ctx_.Kind = zutINI_VKS;
  Stanza s("XAResourceManager", {{"Name", "A"}});
  EXPECT_EQ(read(tmxXAResourceManagerCB, s), 9u);
  EXPECT_EQ(ctx_.Result, lrcE_UNEXPECTED_ERROR);
  EXPECT_NE(records().find("Callback Context"), std::string::npos);
  // The right kind is put back so that the stanza's name alone causes the second refusal.
  ctx_.Kind = zutINI_QM;
  Stanza other("Log", {{"Name", "A"}});
  EXPECT_EQ(read(tmxXAResourceManagerCB, other), 9u);
  // Both calls stop before anything is added, not even entry 0. An ordinary stanza, refused for
  // its attributes, would have left a count of 2.
  EXPECT_EQ(labpSessionAnchor->XARMCount, 0u);
}

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

TEST_F(TranMgr, WithoutStanzasOnlyEntryZeroExists) {
  ASSERT_EQ(startup1(), 0u);
  ASSERT_NE(anchor(), nullptr);
  EXPECT_EQ(anchor()->EntryCount, 1u);
  EXPECT_EQ(anchor()->ConfiguredCount, 0u);
  EXPECT_EQ(anchor()->HighestRmid, 0u);
  const TRME* e = entry(0);
  EXPECT_STREQ(e->Name, "Halvoren");
  EXPECT_EQ(e->Flags, 0x13u);
  EXPECT_EQ(e->LoggedRmid, 0u);
  EXPECT_EQ(e->SwitchFile[0], '\0');

  // Both outputs start with values that differ from the expected null and 0, so the later checks
  // can't pass on variables that were never written.
  void* table = reinterpret_cast<void*>(1);
  u32 length = 1;
  // Before the participants are known the table is not handed out.
  EXPECT_EQ(tmxSetRMConfiguration(&table, &length), lrcE_UNEXPECTED_ERROR);
  ASSERT_EQ(tmxStartup2(td()), 0u);
  EXPECT_EQ(anchor()->State, tmabREADY);
  EXPECT_EQ(tmxSetRMConfiguration(&table, &length), 0u);
  // Entry 0 is the queue manager itself and is not handed out here, so a table holding nothing
  // else gives a null pointer and length 0.
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(length, 0u);
  ASSERT_NE(threadAnchor(), nullptr);
  EXPECT_EQ(threadAnchor()->SlotCount, 1u);

  TMRMListRecord list[2];
  u32 count = 0, needed = 0;
  // One record takes 36 bytes. A buffer of 35 is one byte short, and the call then reports the
  // size it needs.
  EXPECT_EQ(tmxInquireResourceMgrs(td(), 35, list, &count, &needed),
            lpiRC_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 36u);
  EXPECT_EQ(tmxInquireResourceMgrs(td(), sizeof list, list, &count, &needed), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_STREQ(list[0].Name, "Halvoren");
  EXPECT_EQ(list[0].Rmid, 0u);
}

// The three stanzas differ in ThreadOfControl (THREAD, PROCESS, absent) and in the switch used, so
// each entry's flags can be traced to one cause.
TEST_F(TranMgr, StanzasBecomeTheTableInOrder) {
  ASSERT_EQ(resourceManager("DB1", "fakerm", "THREAD", "user=a", "close=a"), 8u);
  ASSERT_EQ(resourceManager("DB2", "fakerm_dynamic", "PROCESS"), 8u);
  ASSERT_EQ(resourceManager("DB3", "fakerm"), 8u);
  ASSERT_EQ(startup1(), 0u) << errorLogs();
  // Start-up takes the entries over into the table and leaves the stanza list empty.
  EXPECT_EQ(labpSessionAnchor->XARMCount, 0u);
  // Three stanzas plus entry 0. ConfiguredCount leaves entry 0 out, and the highest rmid is 3
  // because rmids follow stanza order from 1.
  EXPECT_EQ(anchor()->EntryCount, 4u);
  EXPECT_EQ(anchor()->ConfiguredCount, 3u);
  EXPECT_EQ(anchor()->HighestRmid, 3u);
  EXPECT_EQ(anchor()->StaticCount, 2u);  // DB2's switch asks for registration
  // Only THREAD sets a flag; PROCESS and an absent ThreadOfControl both leave it clear. The
  // dynamic flag of entry 2 comes from the loaded switch and not from the stanza.
  EXPECT_EQ(entry(1)->Flags, trmeCONFIGURED | trmeAVAILABLE | trmeTHREAD);
  EXPECT_EQ(entry(2)->Flags, trmeCONFIGURED | trmeAVAILABLE | trmeDYNAMIC);
  EXPECT_EQ(entry(3)->Flags, trmeCONFIGURED | trmeAVAILABLE);
  for (u32 i = 1; i <= 3; ++i) {
    EXPECT_EQ(entry(i)->Rmid, i);
    // This value marks an entry that no log record has been matched with yet; entry 0 has 0
    // instead.
    EXPECT_EQ(entry(i)->LoggedRmid, 0x7FFFFFFFu);
  }
  EXPECT_STREQ(entry(1)->XAOpenString, "user=a");
  EXPECT_STREQ(entry(1)->XACloseString, "close=a");
  EXPECT_STREQ(entry(2)->SwitchFile, switchFile("fakerm_dynamic").c_str());
  // Every switch was loaded to check it and unloaded again.
  EXPECT_EQ(tmxpProcess.Switches, nullptr);
  EXPECT_FALSE(mapped(switchFile("fakerm_dynamic")));

  ASSERT_EQ(tmxStartup2(td()), 0u);
  void* table = nullptr;
  u32 length = 0;
  ASSERT_EQ(tmxSetRMConfiguration(&table, &length), 0u);
  // The table handed out is not a copy: it points at entry 1 inside the anchor's own array, past
  // entry 0. Its length is in bytes, 3 entries of 824, so 2472.
  EXPECT_EQ(table, entry(1));
  EXPECT_EQ(length, 3u * 824u);
  u32 rmid = 0;
  EXPECT_EQ(tmiInquireNewRMId(7, &rmid), trcW_OLD_RMID_NOT_FOUND);
  // Set by hand to stand for a resource manager that the log knew as 7 and the present stanzas
  // number 3. The inquiry then turns 7 into 3.
  entry(3)->LoggedRmid = 7;
  EXPECT_EQ(tmiInquireNewRMId(7, &rmid), 0u);
  EXPECT_EQ(rmid, 3u);
}

struct RefusedSwitch {
  const char* label;
  std::string variant;  // empty: a file that does not exist
  const char* message;
};

class RefusedSwitches : public TranMgr, public ::testing::WithParamInterface<RefusedSwitch> {};

// DB1 is good and comes first, so the failure must name DB2 and must also release the switch
// already checked for DB1. The stanzas themselves are accepted; the fault shows only when start-up
// loads the file.
TEST_P(RefusedSwitches, StartupFails) {
  const RefusedSwitch& c = GetParam();
  ASSERT_EQ(resourceManager("DB1", "fakerm"), 8u);
  if (c.variant.empty()) {
    ASSERT_EQ(stanza({{"Name", "DB2"}, {"SwitchFile", "/nonexistent/rm.so"}}), 8u);
  } else {
    ASSERT_EQ(resourceManager("DB2", c.variant), 8u);
  }
  EXPECT_EQ(startup1(), trcE_XA_RM_INIT_FAILURE);
  EXPECT_EQ(messages(c.message), 1) << errorLogs();
  EXPECT_NE(errorLogs().find("DB2"), std::string::npos);
  // A failed start-up leaves no switch in the process-wide list, DB1's included.
  EXPECT_EQ(tmxpProcess.Switches, nullptr);
}

// The trap case expects start-up's KTL7622, the same as for a missing file. The loader's own
// message for a trap, KTL7612, is checked in a test of its own further down.
INSTANTIATE_TEST_SUITE_P(Switches, RefusedSwitches,
                         ::testing::Values(RefusedSwitch{"own", "fakerm_own", "KTL7603"},
                                           RefusedSwitch{"missing", "", "KTL7622"},
                                           RefusedSwitch{"trap", "fakerm_trap", "KTL7622"}),
                         [](const ::testing::TestParamInfo<RefusedSwitch>& info) {
                           return std::string(info.param.label);
                         });

// ---------------------------------------------------------------------------
// The loader
// ---------------------------------------------------------------------------

TEST_F(TranMgr, OneSwitchFileIsSharedAndUnloadedAtItsLastUse) {
  const std::string path = switchFile("fakerm_b");
  // The caller holds the head of the list; loading and unloading change it through the pointer
  // passed in.
  TSLE* list = nullptr;
  tmsXASwitch* a = tmsLoadXASwitch(subpool_, path.c_str(), &list, nullptr);
  ASSERT_NE(a, nullptr);
  // The second load finds the path in the list, raises its use count to 2 and returns the same
  // switch, without a second node.
  EXPECT_EQ(tmsLoadXASwitch(subpool_, path.c_str(), &list, nullptr), a);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Next, nullptr);
  EXPECT_EQ(list->UseCount, 2u);
  EXPECT_STREQ(a->name, "FakeRMTwo");
  EXPECT_TRUE(mapped(path));
  EXPECT_EQ(tmsUnloadXASwitch(subpool_, path.c_str(), &list, nullptr), 0u);
  // The first unload only lowers the count from 2 to 1. The node and the mapping go when it
  // reaches 0.
  EXPECT_TRUE(mapped(path));
  EXPECT_EQ(list->UseCount, 1u);
  EXPECT_EQ(tmsUnloadXASwitch(subpool_, path.c_str(), &list, nullptr), 0u);
  EXPECT_EQ(list, nullptr);
  EXPECT_FALSE(mapped(path));
  EXPECT_EQ(tmsUnloadXASwitch(subpool_, path.c_str(), &list, nullptr), trcE_SWITCH_NOT_LOADED);
}

// Where a switch stays loaded after its last unload.
struct KeptCase {
  const char* label;
  const char* variant;
  bool server;       // a queue manager server process
  bool environment;  // KTL_DONT_UNLOAD_XA_SWITCH set
};

// A kept file stays mapped for the rest of the process, so these cases must not use fakerm_b or
// fakerm_dynamic, which other tests expect to find unmapped.
class KeptLoaded : public TranMgr, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptLoaded, AfterTheLastUnload) {
  const KeptCase& c = GetParam();
  const std::string path = switchFile(c.variant);
  TSLE* list = nullptr;
  ASSERT_NE(tmsLoadXASwitch(subpool_, path.c_str(), &list, nullptr), nullptr);
  // Set after the load, so it is the unload that has to take notice of it. The same holds for the
  // environment variable.
  tmsSetServerProcess(c.server ? 1 : 0);
  if (c.environment) setenv("KTL_DONT_UNLOAD_XA_SWITCH", "1", 1);
  EXPECT_EQ(tmsUnloadXASwitch(subpool_, path.c_str(), &list, nullptr), 0u);
  // Both settings belong to the whole process and would change how later tests unload, so they are
  // undone before the checks.
  tmsSetServerProcess(0);
  unsetenv("KTL_DONT_UNLOAD_XA_SWITCH");
  // Keeping the file mapped does not keep its node: the list is empty as after any last unload.
  EXPECT_EQ(list, nullptr);
  EXPECT_TRUE(mapped(path));
}

// The zqt case sets neither condition, so there the switch's own kind is what keeps it loaded.
INSTANTIATE_TEST_SUITE_P(Reasons, KeptLoaded,
                         ::testing::Values(KeptCase{"server", "fakerm_oracle", true, false},
                                           KeptCase{"environment", "fakerm_sybase", false, true},
                                           KeptCase{"zqt", "fakerm_zqt", false, false}),
                         [](const ::testing::TestParamInfo<KeptCase>& info) {
                           return std::string(info.param.label);
                         });

struct KindCase {
  const char* variant;
  u32 kind;
};

class Kinds : public TranMgr, public ::testing::WithParamInterface<KindCase> {};

// The kind is worked out at load time and stored in the list node, so it has to be read before the
// unload removes that node.
TEST_P(Kinds, FromTheUpperCasedName) {
  TSLE* list = nullptr;
  const std::string path = switchFile(GetParam().variant);
  ASSERT_NE(tmsLoadXASwitch(subpool_, path.c_str(), &list, nullptr), nullptr);
  EXPECT_EQ(list->Kind, GetParam().kind);
  tmsSetServerProcess(1);  // a ZQT module stays anyway; keep every one
  tmsUnloadXASwitch(subpool_, path.c_str(), &list, nullptr);
  tmsSetServerProcess(0);
}

INSTANTIATE_TEST_SUITE_P(Names, Kinds,
                         ::testing::Values(KindCase{"fakerm", 0}, KindCase{"fakerm_sybase", 1},
                                           KindCase{"fakerm_zqt", 2}, KindCase{"fakerm_oracle", 4}),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           return std::string(info.param.variant);
                         });

TEST_F(TranMgr, TrappingEntryPointGivesItsMessageAndNoSwitch) {
  TSLE* list = nullptr;
  EXPECT_EQ(tmsLoadXASwitch(subpool_, switchFile("fakerm_trap").c_str(), &list, nullptr),
            nullptr);
  // A load that fails must not leave a node behind, or a later load of the same path would find
  // it.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(messages("KTL7612"), 1) << errorLogs();
  EXPECT_NE(errorLogs().find("fakerm_trap"), std::string::npos);
  // The process goes on, and loads another switch.
  EXPECT_NE(tmsLoadXASwitch(subpool_, switchFile("fakerm").c_str(), &list, nullptr), nullptr);
}

// A switch file is code that runs in the queue manager: only a regular
// file that nobody but root or the queue manager's user may change, reached
// by an absolute path, is loaded.
TEST_F(TranMgr, SwitchFileMustBeTrusted) {
  const std::string dir = rmDir_ + "/lib";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string good = dir + "/rm.so";
  std::ifstream from(switchFile("fakerm"), std::ios::binary);
  // The temporary stream closes at the end of this statement, so the copy is completely written
  // before anything loads it.
  std::ofstream(good, std::ios::binary) << from.rdbuf();
  ASSERT_EQ(chmod(good.c_str(), 0755), 0);
  ASSERT_EQ(symlink(good.c_str(), (dir + "/link.so").c_str()), 0);
  TSLE* list = nullptr;
  struct Case {
    std::string path;
    bool loads;
  };
  const std::string open = rmDir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  // mkdir's mode is cut by the umask, for example 0777 to 0755 under 022, while chmod sets the
  // write bits exactly. Without it the directory might not be open to others at all.
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string inOpen = open + "/rm.so";
  std::ifstream from2(switchFile("fakerm"), std::ios::binary);
  std::ofstream(inOpen, std::ios::binary) << from2.rdbuf();
  // The file's own mode is acceptable, so only the directory around it can be the reason for the
  // refusal.
  ASSERT_EQ(chmod(inOpen.c_str(), 0755), 0);
  // A trusted file and directory below a directory others may write: the
  // directory above could be swapped for one of theirs.
  const std::string deep = open + "/sub";
  ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  std::ifstream from3(switchFile("fakerm"), std::ios::binary);
  std::ofstream(deep + "/rm.so", std::ios::binary) << from3.rdbuf();
  ASSERT_EQ(chmod((deep + "/rm.so").c_str(), 0755), 0);
  ASSERT_EQ(symlink(dir.c_str(), (rmDir_ + "/linkdir").c_str()), 0);
  // The copies have the same contents, and the last case loads one of them, so the refusals come
  // from how the file is reached and not from what is in it.
  const std::vector<Case> cases{
      {"lib/rm.so", false},           // relative
      {dir, false},                   // a directory
      {inOpen, false},                // in a directory others may write
      {deep + "/rm.so", false},       // below a directory others may write
      {dir + "/link.so", false},      // a link, even to a trusted file
      {rmDir_ + "/linkdir/rm.so", false},  // through a directory link
      {good, true},
  };
  for (const Case& c : cases) {
    tmsXASwitch* sw = tmsLoadXASwitch(subpool_, c.path.c_str(), &list, nullptr);
    EXPECT_EQ(sw != nullptr, c.loads) << c.path;
    // Unloading empties the list again, so a later load has to open and check the file instead of
    // sharing a switch already in the list.
    if (sw != nullptr) tmsUnloadXASwitch(subpool_, c.path.c_str(), &list, nullptr);
  }
  // 0775 differs from 0755 only in the group's write bit. Putting the old mode back makes the same
  // file load again, which shows that this bit alone decided it.
  ASSERT_EQ(chmod(good.c_str(), 0775), 0);  // the group may change it
  EXPECT_EQ(tmsLoadXASwitch(subpool_, good.c_str(), &list, nullptr), nullptr);
  ASSERT_EQ(chmod(good.c_str(), 0755), 0);
  EXPECT_NE(tmsLoadXASwitch(subpool_, good.c_str(), &list, nullptr), nullptr);
  tmsUnloadXASwitch(subpool_, good.c_str(), &list, nullptr);
}

}  // namespace
