// Log configuration on a session anchor in a real session set: the bounds
// and case rules of every key of the Log and LogDefaults stanzas, unknown
// keys and wrong calls, the creation options, the order in which defaults,
// LogDefaults and Log make the Log stanza of a new qm.ini, the LogDefaults
// stanza, and the whole round through vks.ini, a new qm.ini and its read.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aln.h"
#include "coretest.h"
#include "zut_support.h"
#include "zutrc.h"

namespace {

using zuttest::Session;

// Returned by the builders in the tests below for a wrong file kind or mode, for names that give
// no log directory, and for a LogDefaults flag that cannot be written.
constexpr xcsRC kUnexpected = lrcE_UNEXPECTED_ERROR;  // krcE_UNEXPECTED_ERROR

// Replaces the whole file, so an empty text leaves an empty file rather than the old content. The
// stream closes on return, which flushes the text before the caller has the file read.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The tests work in a loop: a reader or the creation options fill the values block that hangs on
// the session anchor, values() looks into it, and a builder turns it into a chain of stanza lines.
// Messages are checked through the error log files of the subpool, which SetUp empties first.
class LogConfig : public Session {
 protected:
  void SetUp() override {
    Session::SetUp();
    char dir[4096];
    // Goes in as the size of the buffer and comes back as the length of the text, so it must be
    // set before the call.
    u16 length = sizeof dir;
    ASSERT_EQ(xcsQueryValueForSubpool(subpool_, 6, dir, &length), 0u);
    // Ends the text at the returned length. A length of 4096 or more is cut to index 4095, so the
    // terminator stays inside the buffer.
    dir[length < sizeof dir ? length : sizeof dir - 1] = '\0';
    errors_ = std::string(dir) + "/errors";
    clearErrorLogs();
  }
  // Gives nullptr as long as the anchor holds no handle, which the tests use as proof that nothing
  // was stored. It reads through labpSessionAnchor, so that pointer must be set when it is called.
  LogStanzaValuesBlock* values() {
    if (xcsIsNullHSHMEMB(labpSessionAnchor->LogStanzaValues)) return nullptr;
    void* p = nullptr;
    EXPECT_EQ(xcsHSHMEMBtoPTRFn(&labpSessionAnchor->LogStanzaValues, &p), 0u);
    return static_cast<LogStanzaValuesBlock*>(p);
  }
  // Reads one stanza as the qm.ini walk (Log) or the vks.ini walk
  // (LogDefaults) hands it over.
  u32 readStanza(const char* name, std::vector<std::pair<const char*, const char*>> attrs) {
    // Any name but LogDefaults counts as Log here. File kind, mode and reader are chosen together
    // so that they fit; a test of a mismatch must call read() itself. ctx_->Result is not reset,
    // so an earlier error would still be seen after the call.
    const bool log = strcmp(name, "LogDefaults") != 0;
    ctx_->Kind = log ? zutINI_QM : zutINI_VKS;
    ctx_->Mode = zutINI_READ;
    Stanza s(name, std::move(attrs));
    return read(log ? alnLogStanzaReadCB : alnLogDefaultsStanzaReadCB, s);
  }
  // The number of messages of one id in the subpool's error logs.
  int messages(const char* id) {
    std::string all;
    // All three log files are joined, so a message is found whichever of them it was written to.
    for (int n = 1; n <= 3; ++n) {
      all += vkmtest::readFile(errors_ + "/KTLERR0" + std::to_string(n) + ".LOG");
    }
    int count = 0;
    // Counts occurrences of the text, not lines. The search goes on one character after the last
    // hit.
    for (size_t at = all.find(id); at != std::string::npos; at = all.find(id, at + 1)) ++count;
    return count;
  }
  std::string errorLogs() {
    std::string all;
    for (int n = 1; n <= 3; ++n) {
      all += vkmtest::readFile(errors_ + "/KTLERR0" + std::to_string(n) + ".LOG");
    }
    // A message may be broken over several lines. With blanks for the line ends, a test can search
    // for its text as one long string.
    for (char& c : all) {
      if (c == '\n') c = ' ';
    }
    return all;
  }
  void clearErrorLogs() {
    for (int n = 1; n <= 3; ++n) {
      // The result is ignored because a log file that was never written is a normal case.
      unlink((errors_ + "/KTLERR0" + std::to_string(n) + ".LOG").c_str());
    }
  }
  // A built chain as "key=value" texts (the header as its name), then freed.
  std::vector<std::string> texts(StanzaLine* first) {
    std::vector<std::string> out;
    // The chain must start with the stanza header and hold attribute lines after it; a second
    // header in the chain would fail the test. A null chain gives an empty vector.
    for (StanzaLine* l = first; l != nullptr; l = l->Next) {
      EXPECT_EQ(l->Kind, l == first ? xcsLINE_STANZA : xcsLINE_ATTRIBUTE);
      out.push_back(l->Value != nullptr ? std::string(l->Key) + "=" + l->Value : l->Key);
    }
    // The chain belongs to the caller of the builder, so it is freed here once its texts are
    // copied. The pointer passed in must not be used afterwards.
    EXPECT_EQ(alnwFreeStanzaLines(first), 0u);
    return out;
  }
  // Puts the context into build mode for the one call and back into read mode after it. The file
  // kind stays zutINI_QM.
  std::vector<std::string> buildLog() {
    ctx_->Mode = zutINI_BUILD;
    ctx_->Kind = zutINI_QM;
    StanzaLine* first = nullptr;
    EXPECT_EQ(alnLogBuildLineList(ctx_, &first), 0u);
    ctx_->Mode = zutINI_READ;
    return texts(first);
  }
  // The expected lines in the order the builder writes them. The vectors are compared element by
  // element, so a changed order fails as well as a changed value. There is no line for the write
  // integrity.
  static std::vector<std::string> logStanza(const char* primary, const char* secondary,
                                            const char* pages, const char* type,
                                            const char* buffers, const std::string& path) {
    return {"Log",
            std::string("LogPrimaryFiles=") + primary,
            std::string("LogSecondaryFiles=") + secondary,
            std::string("LogFilePages=") + pages,
            std::string("LogType=") + type,
            std::string("LogBufferPages=") + buffers,
            "LogPath=" + path};
  }
  // The log path when neither stanza nor the creation options give one: the log directory under
  // the data root, then the directory name QMR and a closing slash.
  static std::string defaultPath() { return std::string(VKM_BUILD_DATA_ROOT) + "/log/QMR/"; }

  std::string errors_;
};

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------

struct KeyCase {
  const char* stanza;
  const char* key;
  std::string value;  // "\x01" for a line without "="
  bool accepted;
  // Index into LogPresent or DefaultsPresent, and also the choice of the field that is compared.
  u32 flag;
  // Refused rows hold 0 here, which is not looked at.
  u16 stored;  // numbers and words; paths are compared with the value
};

// Different from the empty string, which stands for a line with "=" and nothing after it. Both are
// refused for a number, but they reach the reader as a null pointer and as an empty text.
const std::string kNoValue = "\x01";

TEST_F(LogConfig, ValueBoundsAndCaseRulesOfEveryKey) {
  // Numbers are tried on both sides of each limit: 2 to 62 primary files, 1 to 61 secondary files,
  // 64 to 16384 file pages, 4 to 512 buffer pages. A leading blank or plus sign is taken, anything
  // after the digits is not. LogType needs its exact case, while LogWriteIntegrity ignores case in
  // the key and in the value.
  const KeyCase cases[] = {
      {"Log", "LogPrimaryFiles", "2", true, alnFLAG_PRIMARY, 2},
      {"Log", "LogPrimaryFiles", "62", true, alnFLAG_PRIMARY, 62},
      {"Log", "LogPrimaryFiles", " 7", true, alnFLAG_PRIMARY, 7},
      {"Log", "LogPrimaryFiles", "+7", true, alnFLAG_PRIMARY, 7},
      {"Log", "LogPrimaryFiles", "1", false, alnFLAG_PRIMARY, 0},
      {"Log", "LogPrimaryFiles", "63", false, alnFLAG_PRIMARY, 0},
      {"Log", "LogPrimaryFiles", "3x", false, alnFLAG_PRIMARY, 0},
      {"Log", "LogPrimaryFiles", "3 ", false, alnFLAG_PRIMARY, 0},
      {"Log", "LogPrimaryFiles", "", false, alnFLAG_PRIMARY, 0},
      {"Log", "LogPrimaryFiles", kNoValue, false, alnFLAG_PRIMARY, 0},
      // %hu would take these modulo 65536, as 2 and 3.
      {"Log", "LogPrimaryFiles", "65538", false, alnFLAG_PRIMARY, 0},
      {"Log", "LogPrimaryFiles", "-65533", false, alnFLAG_PRIMARY, 0},
      {"Log", "LogSecondaryFiles", "0", false, alnFLAG_SECONDARY, 0},
      {"Log", "LogSecondaryFiles", "1", true, alnFLAG_SECONDARY, 1},
      {"Log", "LogSecondaryFiles", "61", true, alnFLAG_SECONDARY, 61},
      {"Log", "LogSecondaryFiles", "62", false, alnFLAG_SECONDARY, 0},
      {"Log", "LogFilePages", "63", false, alnFLAG_FILE_PAGES, 0},
      {"Log", "LogFilePages", "64", true, alnFLAG_FILE_PAGES, 64},
      {"Log", "LogFilePages", "16384", true, alnFLAG_FILE_PAGES, 16384},
      {"Log", "LogFilePages", "16385", false, alnFLAG_FILE_PAGES, 0},
      {"Log", "LogBufferPages", "3", false, alnFLAG_BUFFER_PAGES, 0},
      {"Log", "LogBufferPages", "4", true, alnFLAG_BUFFER_PAGES, 4},
      {"Log", "LogBufferPages", "512", true, alnFLAG_BUFFER_PAGES, 512},
      {"Log", "LogBufferPages", "513", false, alnFLAG_BUFFER_PAGES, 0},
      {"Log", "LogType", "CIRCULAR", true, alnFLAG_LOG_TYPE, alnLOGTYPE_CIRCULAR},
      {"Log", "LogType", "LINEAR", true, alnFLAG_LOG_TYPE, alnLOGTYPE_LINEAR},
      {"Log", "LogType", "linear", false, alnFLAG_LOG_TYPE, 0},
      {"Log", "LogType", "ARCHIVED", false, alnFLAG_LOG_TYPE, 0},
      {"Log", "LogType", "", false, alnFLAG_LOG_TYPE, 0},
      {"Log", "LogWriteIntegrity", "DoubleWrite", true, alnFLAG_WRITE_INTEGRITY, alnWRITE_DOUBLE},
      {"Log", "LogWriteIntegrity", "singlewrite", true, alnFLAG_WRITE_INTEGRITY, alnWRITE_SINGLE},
      {"Log", "LogWriteIntegrity", "TRIPLEWRITE", true, alnFLAG_WRITE_INTEGRITY, alnWRITE_TRIPLE},
      {"Log", "logwriteintegrity", "SingleWrite", true, alnFLAG_WRITE_INTEGRITY, alnWRITE_SINGLE},
      {"Log", "LogWriteIntegrity", "Single", false, alnFLAG_WRITE_INTEGRITY, 0},
      {"Log", "LogPath", std::string(4094, 'p'), true, alnFLAG_PATH, 0},
      {"Log", "LogPath", std::string(4095, 'p'), false, alnFLAG_PATH, 0},
      {"Log", "LogPath", "", false, alnFLAG_PATH, 0},
      {"LogDefaults", "LogPrimaryFiles", "40", true, alnFLAG_PRIMARY, 40},
      {"LogDefaults", "LogType", "Linear", false, alnFLAG_LOG_TYPE, 0},
      {"LogDefaults", "LogWriteIntegrity", "doublewrite", true, alnFLAG_WRITE_INTEGRITY,
       alnWRITE_DOUBLE},
      {"LogDefaults", "LogDefaultPath", std::string(4045, 'd'), true, alnFLAG_PATH, 0},
      {"LogDefaults", "LogDefaultPath", std::string(4046, 'd'), false, alnFLAG_PATH, 0},
      {"LogDefaults", "LogDefaultPath", kNoValue, false, alnFLAG_PATH, 0},
  };
  for (const auto& c : cases) {
    // Cut to 20 characters because some paths here have more than 4000.
    SCOPED_TRACE(std::string(c.stanza) + " " + c.key + "=" + c.value.substr(0, 20));
    // The counts at the end of the loop are for this row alone, so messages of earlier rows must
    // be gone.
    clearErrorLogs();
    const char* value = c.value == kNoValue ? nullptr : c.value.c_str();
    // A refused value does not stop the walk: the reader still returns zutCB_KEEP with result 0,
    // and the refusal shows just in the flag and the message.
    EXPECT_EQ(readStanza(c.stanza, {{c.key, value}}), zutCB_KEEP);
    EXPECT_EQ(ctx_->Result, 0u);
    LogStanzaValuesBlock* v = values();
    ASSERT_NE(v, nullptr);
    const bool log = strcmp(c.stanza, "Log") == 0;
    const u32* present = log ? v->LogPresent : v->DefaultsPresent;
    const HCFG& stored = log ? v->Log : v->Defaults;
    // Looks at all flags of the half, not just the one of this row. A flag left over from the row
    // before fails here: after "+7" is accepted, the row with "1" must find the primary flag back
    // at 0.
    for (u32 f = 0; f < alnFLAGS; ++f) {
      EXPECT_EQ(present[f], c.accepted && f == c.flag ? 1u : 0u) << "flag " << f;
    }
    if (c.accepted) {
      switch (c.flag) {
        case alnFLAG_PRIMARY: EXPECT_EQ(stored.PrimaryFiles, c.stored); break;
        case alnFLAG_SECONDARY: EXPECT_EQ(stored.SecondaryFiles, c.stored); break;
        case alnFLAG_FILE_PAGES: EXPECT_EQ(stored.FilePages, c.stored); break;
        case alnFLAG_BUFFER_PAGES: EXPECT_EQ(stored.BufferPages, c.stored); break;
        case alnFLAG_LOG_TYPE: EXPECT_EQ(stored.LogType, c.stored); break;
        case alnFLAG_WRITE_INTEGRITY: EXPECT_EQ(stored.WriteIntegrity, c.stored); break;
        // One operand is a std::string, so the texts are compared and not the addresses.
        case alnFLAG_PATH: EXPECT_EQ(log ? v->LogPath : v->LogDefaultPath, c.value); break;
      }
    }
    EXPECT_EQ(messages("KTL7076"), c.accepted ? 0 : 1);
    // The key itself is known in these rows, so the message for an unknown attribute must stay
    // away even when the value is bad.
    EXPECT_EQ(messages("KTL7075"), 0);
  }
}

TEST_F(LogConfig, RefusedValueIsReportedWithLineFileKeyAndValue) {
  readStanza("Log", {{"LogPrimaryFiles", "4"}, {"LogFilePages", "12x"}});
  EXPECT_NE(errorLogs().find("The attribute LogFilePages at line 3 of the ini file qm.ini has an "
                             "invalid value (12x)"),
            std::string::npos)
      << errorLogs();
  // The good line before the bad one keeps its value.
  EXPECT_EQ(values()->Log.PrimaryFiles, 4u);
}

TEST_F(LogConfig, UnknownKeysAreReportedAndTheRestIsRead) {
  // Each stanza knows only its own path key; other keys match whole and
  // with their case.
  EXPECT_EQ(readStanza("Log", {{"LogDefaultPath", "/a"},
                               {"logprimaryfiles", "4"},
                               {"LogPrimaryFile", "4"},
                               {"LogSecondaryFiles", "9"}}),
            zutCB_KEEP);
  // One message for each of the first three keys: the path key of the other stanza, the lower case
  // spelling and the name without its last letter.
  EXPECT_EQ(messages("KTL7075"), 3);
  // The blank after the key matters: without it the search would also match a message about
  // LogPrimaryFiles.
  EXPECT_NE(errorLogs().find("Unknown attribute LogPrimaryFile at line 4 of the ini file qm.ini"),
            std::string::npos)
      << errorLogs();
  EXPECT_EQ(values()->LogPresent[alnFLAG_SECONDARY], 1u);
  EXPECT_EQ(values()->Log.SecondaryFiles, 9u);
  // The path under the foreign key must not end up as the path of this stanza.
  EXPECT_EQ(values()->LogPresent[alnFLAG_PATH], 0u);

  clearErrorLogs();
  EXPECT_EQ(readStanza("LogDefaults", {{"LogPath", "/a"}, {"LogFilePages", "128"}}), zutCB_KEEP);
  EXPECT_EQ(messages("KTL7075"), 1);
  EXPECT_EQ(values()->DefaultsPresent[alnFLAG_PATH], 0u);
  EXPECT_EQ(values()->Defaults.FilePages, 128u);
  EXPECT_EQ(ctx_->Result, 0u);
}

TEST_F(LogConfig, WrongStanzaFileKindOrModeIsRefused) {
  // Leaves 5 in the block as a mark. The wrong calls below all offer 9, so a 5 afterwards shows
  // that they were turned away before any value was stored.
  ASSERT_EQ(readStanza("Log", {{"LogPrimaryFiles", "5"}}), zutCB_KEEP);
  struct {
    const char* what;
    u32 (*reader)(void*, StanzaLine*, StanzaLine*, StanzaLine*);
    const char* stanza;
    u32 kind, mode, function;
  } cases[] = {
      {"Log reader, LogDefaults stanza", alnLogStanzaReadCB, "LogDefaults", zutINI_QM,
       zutINI_READ, 0x44},
      {"Log reader, stanza name in lower case", alnLogStanzaReadCB, "log", zutINI_QM,
       zutINI_READ, 0x44},
      {"Log reader, vks.ini", alnLogStanzaReadCB, "Log", zutINI_VKS, zutINI_READ, 0x44},
      {"Log reader, build mode", alnLogStanzaReadCB, "Log", zutINI_QM, zutINI_BUILD, 0x44},
      {"LogDefaults reader, Log stanza", alnLogDefaultsStanzaReadCB, "Log", zutINI_VKS,
       zutINI_READ, 0x43},
      {"LogDefaults reader, qm.ini", alnLogDefaultsStanzaReadCB, "LogDefaults", zutINI_QM,
       zutINI_READ, 0x43},
      {"LogDefaults reader, delete mode", alnLogDefaultsStanzaReadCB, "LogDefaults", zutINI_VKS,
       zutINI_DELETE_QM, 0x43},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Several rows share a function number, so their records add up. The count is taken before the
    // call and must grow by exactly one.
    const int before = coretest::recordsWithProbe(getpid(), c.function, 1);
    ctx_->Kind = c.kind;
    ctx_->Mode = c.mode;
    // The row before left its error code here. Without the reset the check below could pass on
    // that old code.
    ctx_->Result = 0;
    Stanza s(c.stanza, {{"LogPrimaryFiles", "9"}});
    // Calls read() directly, since readStanza() would set a kind and mode that fit the reader.
    EXPECT_EQ(read(c.reader, s), zutCB_STOP);
    EXPECT_EQ(ctx_->Result, lpiRC_CSPRC_UNEXPECTED_ERROR);
    EXPECT_EQ(coretest::recordsWithProbe(getpid(), c.function, 1), before + 1);
    // Nothing read, nothing cleared.
    EXPECT_EQ(values()->Log.PrimaryFiles, 5u);
    EXPECT_EQ(values()->LogPresent[alnFLAG_PRIMARY], 1u);
    EXPECT_EQ(values()->DefaultsPresent[alnFLAG_PRIMARY], 0u);
  }
  ctx_->Mode = zutINI_READ;
}

TEST_F(LogConfig, EveryReadReplacesItsHalfsFlagsOnly) {
  readStanza("LogDefaults", {{"LogBufferPages", "64"}});
  readStanza("Log", {{"LogPrimaryFiles", "5"}, {"LogType", "LINEAR"}});
  // The second read of Log clears the primary and log type flags of the first, though it names
  // neither key. The flag from LogDefaults is in the other half and survives, so the stanza built
  // below has 3 from the defaults, 4 from Log and 64 from LogDefaults.
  readStanza("Log", {{"LogSecondaryFiles", "4"}});
  LogStanzaValuesBlock* v = values();
  EXPECT_EQ(v->LogPresent[alnFLAG_PRIMARY], 0u);
  EXPECT_EQ(v->LogPresent[alnFLAG_LOG_TYPE], 0u);
  EXPECT_EQ(v->LogPresent[alnFLAG_SECONDARY], 1u);
  EXPECT_EQ(v->DefaultsPresent[alnFLAG_BUFFER_PAGES], 1u);
  // Values without their flag count for nothing in a new Log stanza.
  EXPECT_EQ(buildLog(), logStanza("3", "4", "1024", "CIRCULAR", "64", defaultPath()));
}

TEST_F(LogConfig, WithoutASessionTheStanzaIsCheckedAndKeptNowhere) {
  // The value checks must work without an anchor: LogFilePages=1 is below 64 and still gets its
  // message.
  labpSessionAnchor = nullptr;
  EXPECT_EQ(readStanza("Log", {{"LogPrimaryFiles", "5"}, {"LogFilePages", "1"}}), zutCB_KEEP);
  EXPECT_EQ(ctx_->Result, 0u);
  EXPECT_EQ(messages("KTL7076"), 1);
  // Must come before values(), which reads through this pointer.
  labpSessionAnchor = anchor_;
  EXPECT_EQ(values(), nullptr);
}

// A session set with no room left for the values block: the read stops the
// walk with 0x7045 and keeps nothing; once there is room it goes on.
TEST_F(LogConfig, NoRoomForTheValuesStopsTheWalk) {
  std::vector<HSHMEMB> fill;
  // Fills the set with blocks of 2048 bytes until one is refused. The values block has room for a
  // path of 4094 characters and so needs more than that, which means it cannot fit either. The
  // loop ends after 4096 blocks, or 8 MiB, so a set that keeps growing skips the test.
  for (int i = 0; i < 4096; ++i) {
    HSHMEMB h = NULL_HSHMEMB;
    if (xcsAllocateMemBlock(set_, 2048, 0, &h, nullptr) != 0) break;
    fill.push_back(h);
  }
  if (fill.size() == 4096) GTEST_SKIP() << "the session set grows without limit";
  EXPECT_EQ(readStanza("Log", {{"LogPrimaryFiles", "5"}}), zutCB_STOP);
  EXPECT_EQ(ctx_->Result, 0x7045u);  // lpiRC_CSPRC_STORAGE_NOT_AVAILABLE
  EXPECT_EQ(values(), nullptr);
  // One flag is enough to make the call need the values block; with no flag set it would return 0
  // without storing anything.
  u32 flags[alnFLAGS] = {1};
  const HCFG image = alnDEFAULT_HCFG;
  const xcsRC rc = alnVoilaCommandLine(&image, nullptr, flags);
  // Either code is accepted for the lack of storage.
  EXPECT_TRUE(rc == lrcE_STORAGE_NOT_AVAILABLE || rc == lrcE_RESOURCE_PROBLEM) << std::hex << rc;
  EXPECT_EQ(values(), nullptr);
  for (const HSHMEMB& h : fill) EXPECT_EQ(xcsFreeMemBlock(set_, h), 0u);
  // The failed calls left no handle behind, so the same read now allocates the block and stores
  // the value.
  EXPECT_EQ(readStanza("Log", {{"LogPrimaryFiles", "5"}}), zutCB_KEEP);
  EXPECT_EQ(values()->Log.PrimaryFiles, 5u);
}

// ---------------------------------------------------------------------------
// Creation options
// ---------------------------------------------------------------------------

TEST_F(LogConfig, CreationOptionsThatGiveOnlyAPath) {
  u32 none[alnFLAGS] = {};
  HCFG image = alnDEFAULT_HCFG;
  // The flags decide, not the arguments: a path without alnFLAG_PATH counts as not given.
  EXPECT_EQ(alnVoilaCommandLine(&image, "/logs", none), 0u);
  EXPECT_EQ(values(), nullptr);  // no option, nothing stored

  readStanza("LogDefaults", {{"LogPrimaryFiles", "7"}, {"LogDefaultPath", "/fromvks"}});
  u32 flags[alnFLAGS] = {};
  flags[alnFLAG_PATH] = 1;
  image.PrimaryFiles = 50;  // not given: stored but never applied
  // With or without the closing slash the stored path is the same, the given directory followed by
  // QMR and one slash.
  for (const char* given : {"/logs", "/logs/"}) {
    SCOPED_TRACE(given);
    ASSERT_EQ(alnVoilaCommandLine(&image, given, flags), 0u);
    LogStanzaValuesBlock* v = values();
    // The image is stored whole, including fields without a flag. The flags beside it tell the
    // builder which of them to use.
    EXPECT_EQ(memcmp(&v->Log, &image, sizeof image), 0);
    EXPECT_EQ(memcmp(v->LogPresent, flags, sizeof flags), 0);
    EXPECT_STREQ(v->LogPath, "/logs/QMR/");
    // Only the path overrides: the file count comes from LogDefaults.
    EXPECT_EQ(buildLog(), logStanza("7", "2", "1024", "CIRCULAR", "17", "/logs/QMR/"));
  }
}

TEST_F(LogConfig, CreationPathThatWouldNotReadBackIsRefused) {
  u32 flags[alnFLAGS] = {};
  flags[alnFLAG_PATH] = 1;
  const HCFG image = alnDEFAULT_HCFG;
  // "/", the directory QMR and "/" make 4094 characters of a 4089 path.
  const std::string fits = "/" + std::string(4088, 'a');
  ASSERT_EQ(alnVoilaCommandLine(&image, fits.c_str(), flags), 0u);
  EXPECT_EQ(values()->LogPath, fits + "/QMR/");
  // One character more gives 4095, which the reader would refuse at the next start; the second is
  // the empty path.
  for (const std::string& bad : {std::string("/") + std::string(4089, 'a'), std::string()}) {
    SCOPED_TRACE(bad.size());
    EXPECT_EQ(alnVoilaCommandLine(&image, bad.c_str(), flags), lrcE_S_LOG_LOCATION_INVALID);
    // A refused call leaves the path of the last good one in place.
    EXPECT_EQ(values()->LogPath, fits + "/QMR/");
  }
  // What was stored reads back from a qm.ini line.
  readStanza("Log", {{"LogPath", values()->LogPath}});
  EXPECT_EQ(values()->LogPresent[alnFLAG_PATH], 1u);
}

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------

TEST_F(LogConfig, NewLogStanzaAppliesDefaultsThenLogDefaultsThenLog) {
  // The path keys are treated differently: "/ld" from LogDefaults gets the directory name added
  // and becomes "/ld/QMR/", while "/lp/QMR" from Log is already complete and gets just its closing
  // slash.
  struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> defaults, log;
    std::vector<std::string> expected;
  } cases[] = {
      {"defaults only", {}, {}, logStanza("3", "2", "1024", "CIRCULAR", "17", defaultPath())},
      {"LogDefaults over defaults",
       {{"LogPrimaryFiles", "10"}, {"LogDefaultPath", "/ld"}, {"LogType", "LINEAR"}},
       {},
       logStanza("10", "2", "1024", "LINEAR", "17", "/ld/QMR/")},
      {"Log over LogDefaults",
       {{"LogPrimaryFiles", "10"}, {"LogSecondaryFiles", "5"}, {"LogDefaultPath", "/ld/"}},
       {{"LogPrimaryFiles", "20"}, {"LogPath", "/lp/QMR"}, {"LogFilePages", "4096"}},
       logStanza("20", "5", "4096", "CIRCULAR", "17", "/lp/QMR/")},
      {"write integrity is never written",
       {{"LogWriteIntegrity", "SingleWrite"}},
       {{"LogWriteIntegrity", "DoubleWrite"}, {"LogBufferPages", "100"}},
       logStanza("3", "2", "1024", "CIRCULAR", "100", defaultPath())},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both stanzas are read for every case, even when empty. A read without attributes clears the
    // flags of its half, so nothing from the case before carries over.
    readStanza("LogDefaults", c.defaults);
    readStanza("Log", c.log);
    EXPECT_EQ(buildLog(), c.expected);
  }
}

TEST_F(LogConfig, StoredLogTypesAndSharedMemoryOutsideTheBounds) {
  u32 flags[alnFLAGS] = {};
  flags[alnFLAG_LOG_TYPE] = 1;
  HCFG image = alnDEFAULT_HCFG;
  // The Log reader refuses the word ARCHIVED, but the creation options can store this type and the
  // builder has a word for it.
  image.LogType = alnLOGTYPE_ARCHIVED;
  ASSERT_EQ(alnVoilaCommandLine(&image, nullptr, flags), 0u);
  EXPECT_EQ(buildLog(), logStanza("3", "2", "1024", "ARCHIVED", "17", defaultPath()));

  // A type no reader stores has its record and is written as its number,
  // which the next read reports instead of taking it for circular.
  image.LogType = 5;
  ASSERT_EQ(alnVoilaCommandLine(&image, nullptr, flags), 0u);
  const int before = coretest::recordsWithProbe(getpid(), fn02::alnLogBuildLineList, 3);
  EXPECT_EQ(buildLog(), logStanza("3", "2", "1024", "5", "17", defaultPath()));
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn02::alnLogBuildLineList, 3), before + 1);

  // Counts and sizes taken back from the values block are held to the
  // readers' bounds: a rewritten block sizes nothing.
  LogStanzaValuesBlock* v = values();
  // Takes the odd type of the last step out, so the stanza shows the default CIRCULAR again.
  v->LogPresent[alnFLAG_LOG_TYPE] = 0;
  for (u32 f : {alnFLAG_PRIMARY, alnFLAG_SECONDARY, alnFLAG_FILE_PAGES, alnFLAG_BUFFER_PAGES}) {
    v->LogPresent[f] = 1;
  }
  // Each number lies just or far outside its range. It is replaced by the default and not moved to
  // the nearest limit: 62 secondary files become 2, not 61.
  v->Log.PrimaryFiles = 0;
  v->Log.SecondaryFiles = 62;
  v->Log.FilePages = 65535;
  v->Log.BufferPages = 3;
  EXPECT_EQ(buildLog(), logStanza("3", "2", "1024", "CIRCULAR", "17", defaultPath()));
  // A directory name that is not one path component names no log.
  strcpy(labpSessionAnchor->DirectoryName, "..");
  // buildLog() expects success, so the call is made by hand. The file kind is still zutINI_QM from
  // the last buildLog().
  ctx_->Mode = zutINI_BUILD;
  StanzaLine* first = nullptr;
  // Both names are spoiled, the directory name in the anchor and the queue manager name in the
  // context, so neither can supply the path component.
  ctx_->QMName = const_cast<char*>("a/b");
  EXPECT_EQ(alnLogBuildLineList(ctx_, &first), kUnexpected);
  EXPECT_EQ(first, nullptr);
  strcpy(labpSessionAnchor->DirectoryName, "QMR");
}

TEST_F(LogConfig, OverrideAppliesOneHalfAndItsPath) {
  readStanza("LogDefaults", {{"LogPrimaryFiles", "10"}, {"LogDefaultPath", "/ld"}});
  readStanza("Log", {{"LogSecondaryFiles", "9"}, {"LogPath", "/lp/QMR"}});
  struct {
    u32 which;
    u16 primary, secondary;
    const char* path;
  } cases[] = {{alnLOG_DEFAULTS, 10, 2, "/ld/QMR/"}, {alnLOG, 3, 9, "/lp/QMR/"}};
  for (const auto& c : cases) {
    HCFG config = alnDEFAULT_HCFG;
    char path[alnPATH_LEN] = "/start/";
    EXPECT_EQ(OverrideWithIniParms(path, &config, c.which), 0u);
    EXPECT_EQ(config.PrimaryFiles, c.primary);
    EXPECT_EQ(config.SecondaryFiles, c.secondary);
    EXPECT_STREQ(path, c.path);
    // Defaults with the two checked counts copied in must equal the result byte for byte, which
    // shows that no other field was changed.
    HCFG rest = alnDEFAULT_HCFG;
    rest.PrimaryFiles = config.PrimaryFiles;
    rest.SecondaryFiles = config.SecondaryFiles;
    EXPECT_EQ(memcmp(&rest, &config, sizeof rest), 0);
  }
}

TEST_F(LogConfig, BuildersRefuseAWrongFileOrMode) {
  // Each row has one thing wrong, the file kind or the mode, so both checks are tried in both
  // builders.
  struct {
    xcsRC (*builder)(IniCallbackContext*, StanzaLine**);
    u32 kind, mode;
  } cases[] = {
      {alnLogBuildLineList, zutINI_VKS, zutINI_BUILD},
      {alnLogBuildLineList, zutINI_QM, zutINI_READ},
      {alnLogDefaultsBuildLineList, zutINI_QM, zutINI_BUILD},
      {alnLogDefaultsBuildLineList, zutINI_VKS, zutINI_READ},
  };
  for (const auto& c : cases) {
    ctx_->Kind = c.kind;
    ctx_->Mode = c.mode;
    // A pointer that is not null and must not be followed. The null found afterwards can only have
    // been written by the builder.
    StanzaLine* first = reinterpret_cast<StanzaLine*>(1);
    EXPECT_EQ(c.builder(ctx_, &first), kUnexpected);
    EXPECT_EQ(first, nullptr);
  }
}

TEST_F(LogConfig, LogDefaultsStanzaOfTheStoredValues) {
  ctx_->Mode = zutINI_BUILD;
  ctx_->Kind = zutINI_VKS;
  StanzaLine* first = reinterpret_cast<StanzaLine*>(1);
  EXPECT_EQ(alnLogDefaultsBuildLineList(ctx_, &first), 0u);
  EXPECT_EQ(first, nullptr);  // no values block: an empty list

  // The keys are given out of order on purpose. The builder writes them in its own order and
  // leaves out the ones without a flag. The path goes out as it was read, without the directory
  // name that a Log stanza would get.
  readStanza("LogDefaults", {{"LogDefaultPath", "/ld"},
                             {"LogBufferPages", "8"},
                             {"LogPrimaryFiles", "4"},
                             {"LogType", "LINEAR"}});
  values()->DefaultsPresent[alnFLAG_THIRD] = 1;  // has no line
  // readStanza() switched the context to read mode, in which the builder would refuse the call.
  ctx_->Mode = zutINI_BUILD;
  ctx_->Kind = zutINI_VKS;
  ASSERT_EQ(alnLogDefaultsBuildLineList(ctx_, &first), 0u);
  EXPECT_EQ(texts(first), (std::vector<std::string>{"LogDefaults", "LogPrimaryFiles=4",
                                                    "LogType=LINEAR", "LogBufferPages=8",
                                                    "LogDefaultPath=/ld"}));

  // One flag that cannot be written makes the whole build fail, although the four values from
  // before are still there.
  values()->DefaultsPresent[alnFLAG_WRITE_INTEGRITY] = 1;
  const int before = coretest::recordsWithProbe(getpid(), fn02::alnLogDefaultsBuildLineList, 3);
  EXPECT_EQ(alnLogDefaultsBuildLineList(ctx_, &first), kUnexpected);
  // The variable still held the chain that texts() freed, so it must be overwritten on failure
  // too, or the caller could use freed lines.
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(coretest::recordsWithProbe(getpid(), fn02::alnLogDefaultsBuildLineList, 3), before + 1);
}

// ---------------------------------------------------------------------------
// The whole round: vks.ini, a new qm.ini, its read at the next start
// ---------------------------------------------------------------------------

TEST_F(LogConfig, VksIniLogDefaultsReachTheNewQMIniAndReadBack) {
  const std::string root = vkmtest::dataRoot();
  const std::string dir = root + "/qmgrs/QMR";
  std::filesystem::create_directories(dir);
  writeFile(root + "/vks.ini",
            "QueueManager:\n Name=QMR\n Prefix=" + root + "\n Directory=QMR\n"
            "LogDefaults:\n LogPrimaryFiles=6\n LogType=LINEAR\n LogDefaultPath=" + root +
                "/logs\n");
  // Holds for the whole process, so it is taken back below before other tests run.
  setenv("VKSNOAUT", "1", 1);
  EXPECT_EQ(zutReadMachineIniFile(0, subpool_, "QMR"), 0u);
  u32 flags[alnFLAGS] = {};
  // The secondary files come from the creation options and the other values from vks.ini or the
  // defaults, so the new stanza draws on all three sources.
  flags[alnFLAG_SECONDARY] = 1;
  HCFG image = alnDEFAULT_HCFG;
  image.SecondaryFiles = 8;
  ASSERT_EQ(alnVoilaCommandLine(&image, nullptr, flags), 0u);
  ASSERT_EQ(zutCreateQMIniFile(subpool_, "QMR"), 0u);
  unsetenv("VKSNOAUT");
  const std::string text = vkmtest::readFile(dir + "/qm.ini");
  const std::string logPath = root + "/logs/QMR/";
  // 6 files, LINEAR and the path come from LogDefaults, 8 from the creation options, and 1024 and
  // 17 from the defaults. The line breaks and the three blanks before each key are part of the
  // check.
  EXPECT_NE(text.find("Log:\n   LogPrimaryFiles=6\n   LogSecondaryFiles=8\n   LogFilePages=1024\n"
                      "   LogType=LINEAR\n   LogBufferPages=17\n   LogPath=" + logPath + "\n"),
            std::string::npos)
      << text;

  // The next start reads the stanza back as the Log values.
  memset(values()->LogPresent, 0, sizeof values()->LogPresent);
  EXPECT_EQ(zutReadQMIniFile(0, subpool_, "QMR", nullptr), 0u);
  LogStanzaValuesBlock* v = values();
  for (u32 f : {alnFLAG_PRIMARY, alnFLAG_SECONDARY, alnFLAG_FILE_PAGES, alnFLAG_LOG_TYPE,
                alnFLAG_BUFFER_PAGES, alnFLAG_PATH}) {
    EXPECT_EQ(v->LogPresent[f], 1u) << f;
  }
  EXPECT_EQ(v->Log.PrimaryFiles, 6u);
  EXPECT_EQ(v->Log.SecondaryFiles, 8u);
  EXPECT_EQ(v->Log.LogType, alnLOGTYPE_LINEAR);
  EXPECT_EQ(v->LogPath, logPath);
  // What the builder writes must pass the readers' own checks: no unknown key and no refused
  // value, in vks.ini or in qm.ini.
  EXPECT_EQ(messages("KTL7075") + messages("KTL7076"), 0);
  // Leaves vks.ini empty and removes the directory, so a later test that uses the same data root
  // does not find this queue manager.
  writeFile(root + "/vks.ini", "");
  std::filesystem::remove_all(dir);
}

}  // namespace
