// The qm.ini stanzas the kernel utilities read themselves, on a session
// anchor in a real session set: every tuning key (numbers, words, unknown
// keys, a second stanza), the agent class keys, Chinit, RestrictedMode
// read and built, and the new qm.ini of a restricted-mode queue manager.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "convtest.h"
#include "zut_support.h"
#include "vkmtest.h"
#include "zsl.h"
#include "zut.h"
#include "zutrc.h"

namespace {

// Set while the program's static objects are initialised, so the conversion tables are installed
// before the first test runs. Nothing reads the value itself.
[[maybe_unused]] const bool kConversionTables = convtest::install();

// Replaces what the file held. The stream is closed when the function returns, so code called next
// reads the whole text.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

using zuttest::Session;

// ---------------------------------------------------------------------------
// TuningParameters
// ---------------------------------------------------------------------------

constexpr const char* kNumericKeys[62] = {
    "KernelMemSetSize", "ObjCatMemSetSize", "QueueMemSetSize", "TransMemSetSize",
    "SetMsgCacheSize", "DefaultMsgCacheSize", "DefaultQBufferSize", "DefaultQGranularity",
    "IPCCCacheSize", "IPCCECSetSize", "IPCCECPrimSetSize", "IPCCInitSetSize",
    "IPCCMsgSetSize", "IPCCExtensionSize", "AgentHeartBeatLen", "ApplHeartBeatLen",
    "VKGETHeartBeatLen", "ECHeartBeatLen", "ECEndPauseLen", "ECEndAgentWaitLen",
    "ECEndIPCCWaitLen", "ECPlugMemSetSize", "CheckPointLogRecdMax", "CheckPointLogRecdMin",
    "CheckPointWaitLen", "TranPrimaryElements", "TranSecondaryElements", "DefaultQFileSize",
    "DefaultQMemSetSize", "MaxQDepthLimit", "TranMgrMemSetSize", "LogRecsPerUnloadPhase1",
    "LogRecsPerUnloadPhase2", "DefaultQGroupCellCount", "FastTransferBuffer", nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, "RefreshTime", "SubLifetime", "PubLifetime", "GraceTime", "MaintainTime",
    "CLWLMaxCalls", "OAMHeartBeatLen", "LogThresholdPercentage", "GroupCommitThreshold",
    "GroupCommitRetries", "GroupCommitIOTimeout", "GroupCommitUnderTimeout",
    "GroupCommitAdjust", nullptr, "OAMShmemSetSize"};

// The index in kNumericKeys is the slot number. The null entries are the slots that take no plain
// number: 35 to 46 belong to the agent class keys and 60 to ClusterCacheType, which have tests of
// their own.
TEST_F(Session, EveryNumericKeyGoesToItsSlot) {
  for (u32 slot = 0; slot < 62; ++slot) {
    if (kNumericKeys[slot] == nullptr) continue;
    SCOPED_TRACE(kNumericKeys[slot]);
    // A different number for each slot, RefreshTime in slot 47 getting 1047 for example, so a
    // value stored in the wrong place cannot pass for the right one.
    const std::string value = std::to_string(1000 + slot);
    Stanza s("TuningParameters", {{kNumericKeys[slot], value.c_str()}});
    EXPECT_EQ(read(zutTuningCB, s), zutCB_KEEP);
    EXPECT_EQ(ctx_->Result, 0u);
    // All the other slots have to be -1, which also shows that nothing from an earlier stanza
    // stays behind.
    for (u32 i = 0; i < 62; ++i) EXPECT_EQ(slots()[i], i == slot ? static_cast<i32>(1000 + slot) : -1);
    // Words and numbers with something after them are passed over.
    for (const char* bad : {"abc", "12x", "1 2", ""}) {
      Stanza w("TuningParameters", {{kNumericKeys[slot], bad}});
      // A bad value is no error to the caller: the result is still KEEP. The slot held a good
      // number before the first bad one, so -1 here means the reader cleared it.
      EXPECT_EQ(read(zutTuningCB, w), zutCB_KEEP);
      EXPECT_EQ(slots()[slot], -1) << bad;
    }
  }
}

TEST_F(Session, TuningEdgeCases) {
  // One stanza mixes good and bad lines, to show that a bad line neither ends the reading nor
  // spoils its neighbours. The order matters for AgentClassMap, which comes twice, and for
  // IPCCCacheSize, which comes last and has a leading blank.
  Stanza s("TuningParameters", {{"KernelMemSetSize", "300000"},
                                {"ObjCatMemSetSize", "abc"},
                                {"QueueMemSetSize", "12x"},
                                {"KernelMemSet", "5"},
                                {"TransMemSetSize", nullptr},
                                {"ClusterCacheType", "static"},
                                {"AgentClassMap", "(2)"},
                                {"AgentClassLimit4", "(1,2,3)"},
                                {"AgentClassLimit2", "(70,30,0)"},
                                {"AgentClassMap", "9"},
                                {"IPCCCacheSize", " 2048"}});
  EXPECT_EQ(read(zutTuningCB, s), zutCB_KEEP);
  EXPECT_EQ(ctx_->Result, 0u);
  EXPECT_EQ(slots()[0], 300000);  // stored as given; start-up normalises it
  EXPECT_EQ(slots()[1], -1);      // not a number: passed over
  EXPECT_EQ(slots()[2], -1);
  EXPECT_EQ(slots()[3], -1);      // no value
  EXPECT_EQ(slots()[8], 2048);    // read after the bad lines
  EXPECT_EQ(slots()[60], -1);     // lower case is not STATIC
  // "(2)" is stored as 2 - 1 = 1 and the two places not given repeat it. The later line "9" has no
  // parentheses and is passed over; had it counted, these slots would not still be 1.
  for (u32 i : {35u, 36u, 37u}) EXPECT_EQ(slots()[i], 1);
  // The three numbers of AgentClassLimit2 go to slots three apart: 70 to 39, 30 to 42, 0 to 45.
  // Zero is a real value here, and -1 means not set.
  EXPECT_EQ(slots()[39], 70);
  EXPECT_EQ(slots()[42], 30);
  EXPECT_EQ(slots()[45], 0);
  // The slots between them stay unset, so AgentClassLimit4 is not taken for a key and its 1, 2 and
  // 3 land nowhere.
  for (u32 i : {38u, 40u, 41u, 43u, 44u, 46u}) EXPECT_EQ(slots()[i], -1) << i;
}

TEST_F(Session, AgentClassMapAndCacheTypeTable) {
  // Each number is stored less one, and a number outside 1 to 3 leaves its slot at -1: "(1,4,2)"
  // gives 0, -1, 1. A short list repeats its last number, so "(2,3)" gives 1, 2, 2. Without
  // parentheses or digits nothing is set.
  struct {
    const char* value;
    i32 c1, c2, c3;
  } maps[] = {{"(1,4,2)", 0, -1, 1}, {"(3,2,1)", 2, 1, 0}, {"(2,3)", 1, 2, 2}, {"1,2,3", -1, -1, -1},
              {"(x)", -1, -1, -1}};
  for (const auto& m : maps) {
    SCOPED_TRACE(m.value);
    Stanza s("TuningParameters", {{"AgentClassMap", m.value}});
    read(zutTuningCB, s);
    EXPECT_EQ(slots()[35], m.c1);
    EXPECT_EQ(slots()[36], m.c2);
    EXPECT_EQ(slots()[37], m.c3);
  }
  // The words are compared with their case, so "Dynamic" sets nothing. The first element names the
  // pair type, which the plain braces after it need.
  for (auto [value, slot] : {std::pair{"STATIC", 0}, {"DYNAMIC", 1}, {"Dynamic", -1}}) {
    Stanza s("TuningParameters", {{"ClusterCacheType", value}});
    read(zutTuningCB, s);
    EXPECT_EQ(slots()[60], slot) << value;
  }
}

TEST_F(Session, SecondTuningStanzaReplacesTheFirst) {
  Stanza a("TuningParameters", {{"KernelMemSetSize", "1"}, {"MaintainTime", "2"}});
  Stanza b("TuningParameters", {{"MaintainTime", "3"}});
  read(zutTuningCB, a);
  read(zutTuningCB, b);
  // The second stanza does not mention KernelMemSetSize, and its slot is back at -1: each stanza
  // starts from an empty table and is not merged with the one before.
  EXPECT_EQ(slots()[0], -1);
  EXPECT_EQ(slots()[51], 3);
}

TEST_F(Session, TuningReaderRefusesAWrongCall) {
  Stanza s("TuningParameters", {{"KernelMemSetSize", "1"}});
  // The fixture's context says zutINI_QM. With another kind the reader stops, puts the error into
  // Result and stores nothing, although the stanza itself is good.
  ctx_->Kind = zutINI_VKS;
  EXPECT_EQ(read(zutTuningCB, s), zutCB_STOP);
  EXPECT_EQ(ctx_->Result, lpiRC_CSPRC_UNEXPECTED_ERROR);
  EXPECT_EQ(slots()[0], -1);
}

// ---------------------------------------------------------------------------
// QueueManagerStartup
// ---------------------------------------------------------------------------

TEST_F(Session, ChinitTable) {
  // Unlike the tuning reader, this one stops at an unknown key or a word in the wrong case. A
  // repeated Chinit is refused even when both lines agree, but the first has already taken effect:
  // "No" twice leaves the flag at 0.
  struct {
    std::vector<std::pair<const char*, const char*>> lines;
    u32 result, ctxResult, flag;
  } cases[] = {
      {{{"Chinit", "Yes"}}, 0, 0, 1},
      {{{"Chinit", "No"}}, 0, 0, 0},
      {{{"Chinit", nullptr}}, 0, 0, 1},
      {{{"Chinit", "no"}}, zutCB_STOP, lpiRC_INVALID_QM_STANZA, 1},
      {{{"Chinit", "Yes"}, {"Chinit", "Yes"}}, zutCB_STOP, lpiRC_INVALID_QM_STANZA, 1},
      {{{"Chinit", "No"}, {"Chinit", "No"}}, zutCB_STOP, lpiRC_INVALID_QM_STANZA, 0},
      {{{"Speed", "Yes"}}, zutCB_STOP, lpiRC_INVALID_QM_STANZA, 1},
  };
  for (auto& c : cases) {
    // One context serves all the cases, so the flag is set back to 1 each time. Result is not,
    // which is why the accepted cases stand first in the table.
    ctx_->ChinitFlag = 1;
    Stanza s("QueueManagerStartup", c.lines);
    EXPECT_EQ(read(zutQmgrStartupCB, s), c.result);
    EXPECT_EQ(ctx_->Result, c.ctxResult);
    EXPECT_EQ(ctx_->ChinitFlag, c.flag);
  }
}

// ---------------------------------------------------------------------------
// RestrictedMode
// ---------------------------------------------------------------------------

RestrictedModeBlock* block() {
  // Null as long as the anchor has no block. Callers that use the result at once must have had a
  // block made or put there before.
  if (xcsIsNullHSHMEMB(labpSessionAnchor->RestrictedMode)) return nullptr;
  void* p = nullptr;
  EXPECT_EQ(xcsHSHMEMBtoPTRFn(&labpSessionAnchor->RestrictedMode, &p), 0u);
  return static_cast<RestrictedModeBlock*>(p);
}

TEST_F(Session, RestrictedModeRead) {
  Stanza none("RestrictedMode", {{"Other", "x"}});
  EXPECT_EQ(read(zutRestrictedModeStanzaReadCB, none), 0u);
  ASSERT_NE(block(), nullptr);  // the first read creates the block
  // Kept to show below that a later stanza writes into this block and does not get a new one.
  const HSHMEMB first = labpSessionAnchor->RestrictedMode;

  Stanza s("RestrictedMode", {{"ApplicationGroup", "staff"}, {"ApplicationGroup", "mqapps"}});
  EXPECT_EQ(read(zutRestrictedModeStanzaReadCB, s), 0u);
  EXPECT_TRUE(xcsSameHSHMEMB(first, labpSessionAnchor->RestrictedMode));
  EXPECT_STREQ(block()->Group, "mqapps");  // the last line wins
  EXPECT_EQ(block()->Flag, 0u);

  // A single blank is stored as it is and sets Flag to 1; a group name sets it back to 0.
  Stanza blank("RestrictedMode", {{"ApplicationGroup", " "}});
  read(zutRestrictedModeStanzaReadCB, blank);
  EXPECT_STREQ(block()->Group, " ");
  EXPECT_EQ(block()->Flag, 1u);

  // Twelve characters do not fit: refused, the block unchanged.
  Stanza longer("RestrictedMode", {{"ApplicationGroup", "abcdefghijkl"}});
  EXPECT_EQ(read(zutRestrictedModeStanzaReadCB, longer), 0u);
  EXPECT_STREQ(block()->Group, " ");
  EXPECT_EQ(block()->Flag, 1u);
  // The longest name that fits: eleven characters and the ending null byte.
  Stanza eleven("RestrictedMode", {{"ApplicationGroup", "abcdefghijk"}});
  read(zutRestrictedModeStanzaReadCB, eleven);
  EXPECT_STREQ(block()->Group, "abcdefghijk");
  EXPECT_EQ(ctx_->Result, 0u);  // never touched
}

TEST_F(Session, RestrictedModeBuild) {
  ctx_->Mode = zutINI_BUILD;
  StanzaLine* lines = nullptr;
  // No block has been made yet, so there is no group to write and the builder answers with an
  // error, not with an empty list.
  EXPECT_EQ(zutRestrictedModeBuildLineList(ctx_, &lines, nullptr),
            lpiRC_CSPRC_AUTHORIZATION_MISSING);
  // qmbuild's group option: 16 bytes from the session set, flag 1.
  HSHMEMB h = NULL_HSHMEMB;
  ASSERT_EQ(xcsAllocateMemBlock(labpSessionAnchor->SessionSet, 16, 0, &h, nullptr), 0u);
  // The anchor now holds the handle, and block() and the builder both find the memory through it.
  labpSessionAnchor->RestrictedMode = h;
  block()->Flag = 1;
  strcpy(block()->Group, "mqapps");
  // Stands for the lines already built: the new stanza has to be linked in front of it.
  StanzaLine tail{};
  ASSERT_EQ(zutRestrictedModeBuildLineList(ctx_, &lines, &tail), 0u);
  ASSERT_NE(lines, nullptr);
  EXPECT_EQ(lines->Kind, xcsLINE_STANZA);
  EXPECT_STREQ(lines->Key, "RestrictedMode");
  ASSERT_NE(lines->Next, nullptr);
  EXPECT_EQ(lines->Next->Kind, xcsLINE_ATTRIBUTE);
  EXPECT_STREQ(lines->Next->Key, "ApplicationGroup");
  EXPECT_STREQ(lines->Next->Value, "mqapps");
  EXPECT_EQ(lines->Next->Next, &tail);
  // The tail is a local variable, not allocated by the builder, so it is cut off before the list
  // is handed over to be freed.
  lines->Next->Next = nullptr;
  zutwFreeStanzaLines(lines);

  ctx_->Mode = zutINI_READ;  // the builder wants build mode
  EXPECT_EQ(zutRestrictedModeBuildLineList(ctx_, &lines, nullptr), lrcE_UNEXPECTED_ERROR);
}

TEST_F(Session, NewQMIniOfARestrictedQueueManager) {
  const std::string root = vkmtest::dataRoot();
  const std::string dir = root + "/qmgrs/QMR";
  std::filesystem::create_directories(dir);
  // The entry leads from the name QMR to the directory made above, which is where qm.ini is
  // expected.
  writeFile(root + "/vks.ini", "QueueManager:\n Name=QMR\n Prefix=" + root + "\n Directory=QMR\n");
  HSHMEMB h = NULL_HSHMEMB;
  ASSERT_EQ(xcsAllocateMemBlock(labpSessionAnchor->SessionSet, 16, 0, &h, nullptr), 0u);
  labpSessionAnchor->RestrictedMode = h;
  block()->Flag = 1;
  strcpy(block()->Group, "mqapps");
  unsetenv("VKSNOAUT");
  ASSERT_EQ(zutCreateQMIniFile(subpool_, "QMR"), 0u);
  const std::string text = vkmtest::readFile(dir + "/qm.ini");
  const std::string blank = "#*                                                                 *#\n";
  // The neighbouring lines are matched too, which fixes the place of the stanza: after the last
  // line of the service component and before Log, with one blank comment line on either side.
  EXPECT_NE(text.find("   ComponentDataSize=0\n" + blank + "RestrictedMode:\n"
                      "   ApplicationGroup=mqapps\n" + blank + "Log:\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string("   LogPath=") + VKM_BUILD_DATA_ROOT + "/log/QMR/\n"),
            std::string::npos)
      << text;

  // Read back, the stanza makes the same group.
  block()->Group[0] = '\0';
  u32 chinit = 0;
  // The name was emptied first, so the group found afterwards can only have come from the file.
  EXPECT_EQ(zutReadQMIniFile(0, subpool_, "QMR", &chinit), 0u);
  EXPECT_STREQ(block()->Group, "mqapps");
  // The data root also serves the other tests of this program, so the entry and the directory of
  // QMR are cleared away.
  writeFile(root + "/vks.ini", "");
  std::filesystem::remove_all(dir);
}

}  // namespace
