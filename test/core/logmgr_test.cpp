// The log manager's start-up with real processes: a queue manager's data
// layer made by the catalogue fixture, its log created under the test's
// data root and started with the build tree's log I/O program, the tuning
// values settled, each thread's attachment, and starts that fail and leave
// nothing behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "alm.h"
#include "cattest.h"
#include "core_support.h"
#include "hlg.h"
#include "logmgr_support.h"
#include "vklpcb.h"
#include "zutrc.h"

namespace {

using logmgrtest::LogManager;

// Every tuning value the start settles: the default for "not given", the
// cut to a multiple before the bounds (toward zero), and each bound.
TEST_F(LogManager, TuningValuesAreSettledBeforeAnyLogIsStarted) {
  struct Case {
    u32 Slot;
    i32 Given;
    i32 Settled;
  };
  const Case cases[][9] = {
      // CheckPointLogRecdMax, Min, WaitLen, LogThreshold, GC threshold,
      // adjust, retries, I/O time-out, under time-out.
      {{22, -1, 10000}, {23, -1, 100}, {24, -1, 30}, {54, -1, 90}, {55, -1, 0},
       {59, -1, 3}, {56, -1, 3}, {57, -1, 1000}, {58, -1, 10000}},
      {{22, 12345, 12300}, {23, 1999, 1990}, {24, 7, 5}, {54, 74, 75}, {55, -3, 0},
       {59, -3, 0}, {56, 0, 1}, {57, 9, 10}, {58, 9, 10}},
      {{22, 500, 1000}, {23, -5, 0}, {24, 61, 60}, {54, 101, 100}, {55, 26, 25},
       {59, 101, 100}, {56, 11, 10}, {57, 10001, 10000}, {58, 20001, 20000}},
      {{22, 200000, 100000}, {23, 2500, 2000}, {24, 4, 5}, {54, 75, 75}, {55, 25, 25},
       {59, 100, 100}, {56, 10, 10}, {57, 10, 10}, {58, 10, 10}},
      {{22, -150, 1000}, {23, 0, 0}, {24, 12, 10}, {54, 100, 100}, {55, 0, 0},
       {59, 0, 0}, {56, 1, 1}, {57, 10000, 10000}, {58, 20000, 20000}},
  };
  qm_.asab().StateFlags |= asabSTATE_CREATING;
  for (const auto& row : cases) {
    for (const Case& c : row) tuning()[c.Slot] = c.Given;
    ASSERT_EQ(alsInitGlobal(td()), 0u);
    for (const Case& c : row) {
      EXPECT_EQ(tuning()[c.Slot], c.Settled) << "slot " << c.Slot << " given " << c.Given;
    }
    ASSERT_EQ(alsTermGlobal(td()), 0u);
  }
}

TEST_F(LogManager, ARecordMinimumAboveTheMaximumBecomesTheMaximum) {
  qm_.asab().StateFlags |= asabSTATE_CREATING;
  tuning()[22] = 1500;
  tuning()[23] = 3000;
  ASSERT_EQ(alsInitGlobal(td()), 0u);
  EXPECT_EQ(tuning()[22], 1500);
  EXPECT_EQ(tuning()[23], 1500);  // 2000 by its own bound first
}

// A queue manager being configured gets its log manager block, but its
// log is made afterwards: nothing is started.
TEST_F(LogManager, AQueueManagerBeingConfiguredStartsNoLogger) {
  qm_.asab().StateFlags |= asabSTATE_CREATING;
  memset(qm_.asab().NoTranLSN, 0xAB, sizeof qm_.asab().NoTranLSN);
  ASSERT_EQ(alsInitGlobal(td()), 0u);
  ALMG* g = global();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(memcmp(g->EyeCatcher, "ALMG", 4), 0);
  EXPECT_EQ(g->Version, 1u);
  EXPECT_EQ(g->Flags, 0u);
  EXPECT_EQ(alipGData, g);
  EXPECT_TRUE(qm_.asab().StateFlags & asabSTATE_LOG_STARTED);
  const u8 zero[8] = {};
  EXPECT_EQ(memcmp(qm_.asab().NoTranLSN, zero, 8), 0);
  EXPECT_EQ(qm_.anchor()->Helpers[1].State, 0u);
  // A thread attaches without a logger handle.
  ALML* t = nullptr;
  ASSERT_EQ(alsInitThread(td(), g, &t), 0u);
  EXPECT_EQ(memcmp(t->Cell->EyeCatcher, "ALML", 4), 0);
  EXPECT_EQ(t->Cell->Flags, 0u);
  EXPECT_EQ(t->Logger, nullptr);
  EXPECT_EQ(alsTermThread(td(), t), 0u);
  EXPECT_EQ(alsTermGlobal(td()), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(qm_.asab().LogManagerBlock));
  EXPECT_FALSE(qm_.asab().StateFlags & asabSTATE_LOG_STARTED);
  EXPECT_EQ(alipGData, nullptr);
}

TEST_F(LogManager, StartsTheLoggerOnTheQueueManagersLogAndStopsIt) {
  createLog();
  ASSERT_EQ(alsInitGlobal(td()), 0u);
  ALMG* g = global();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Flags, almgLOGGER_STARTED);
  EXPECT_EQ(g->RecordLimit, 10000u);
  EXPECT_EQ(g->RecordMinimum, 100u);
  // 45 % of the log's pages, in whole pages: 5 x 16 x 45 / 100 = 36.
  EXPECT_EQ(g->ByteLimit, 36u * 4096);
  EXPECT_EQ(qm_.asab().LogFileSize, kFilePages * 4096u);
  EXPECT_FALSE(qm_.asab().StateFlags & asabSTATE_LINEAR_LOG);
  const u32 pid = qm_.anchor()->Helpers[1].ProcessId;
  EXPECT_EQ(qm_.anchor()->Helpers[1].State, 1u);
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0);

  // Two attachments, each with a logger handle of its own.
  ALML* a = nullptr;
  ALML* b = nullptr;
  ASSERT_EQ(alsInitThread(td(), g, &a), 0u);
  ASSERT_EQ(alsInitThread(td(), g, &b), 0u);
  EXPECT_EQ(a->Cell->Flags, almlLOGGER_OPEN);
  ASSERT_NE(a->Logger, nullptr);
  EXPECT_NE(a->Logger, b->Logger);
  EXPECT_FALSE(xcsSameHQC(a->Cell->Self, b->Cell->Self));
  EXPECT_EQ(alsTermThread(td(), a), 0u);
  EXPECT_EQ(alsTermThread(td(), b), 0u);

  EXPECT_EQ(alsTermGlobal(td()), 0u);
  EXPECT_EQ(qm_.anchor()->Helpers[1].State, 0u);
  EXPECT_FALSE(qm_.asab().StateFlags & asabSTATE_LOG_STARTED);
  // The log stayed: a second start finds it again.
  ASSERT_EQ(alsInitGlobal(td()), 0u);
  EXPECT_EQ(alsTermGlobal(td()), 0u);
}

// The stanzas of qm.ini: LogDefaults first, then Log; a file count above
// 63 in all is cut in the secondary files.
TEST_F(LogManager, StanzaValuesApplyAndTheFileCountIsCutTo63) {
  createLog(40, 40);
  LogStanzaValuesBlock* v = stanzaValues();
  ASSERT_NE(v, nullptr);
  v->Defaults = alnDEFAULT_HCFG;
  v->Defaults.PrimaryFiles = 30;
  v->DefaultsPresent[alnFLAG_PRIMARY] = 1;
  v->Log = alnDEFAULT_HCFG;
  v->Log.PrimaryFiles = 40;
  v->Log.SecondaryFiles = 40;
  v->LogPresent[alnFLAG_PRIMARY] = 1;
  v->LogPresent[alnFLAG_SECONDARY] = 1;
  ASSERT_EQ(alsInitGlobal(td()), 0u);
  ALMG* g = global();
  ASSERT_NE(g, nullptr);
  // 63 x 16 x 45 / 100 = 453.6 pages.
  EXPECT_EQ(g->ByteLimit, 453u * 4096);
}

TEST_F(LogManager, TheLogPathOfTheLogStanzaIsUsed) {
  const std::string elsewhere = std::string(vkmtest::dataRoot()) + "/elsewhere-" + qm_.dir();
  std::filesystem::create_directories(elsewhere);
  HCFG c = alnDEFAULT_HCFG;
  c.FilePages = kFilePages;
  ASSERT_EQ(hlgCreateLog(qm_.anchor()->DirectoryName, qm_.anchor()->Prefix,
                         (elsewhere + "/").c_str(), &c),
            0u);
  LogStanzaValuesBlock* v = stanzaValues();
  snprintf(v->LogPath, sizeof v->LogPath, "%s", elsewhere.c_str());  // no trailing "/"
  v->LogPresent[alnFLAG_PATH] = 1;
  ASSERT_EQ(alsInitGlobal(td()), 0u);
  EXPECT_EQ(global()->Flags, almgLOGGER_STARTED);
  EXPECT_EQ(alsTermGlobal(td()), 0u);
  std::error_code ec;
  std::filesystem::remove_all(elsewhere, ec);
}

// A queue manager being deleted after a crash: the start reads its log to
// the end, so the logger knows where the log ends and a second user may
// attach; a restart (not deleting) leaves that to the redo pass.
TEST_F(LogManager, DeletingAfterACrashReadsTheLogToItsEnd) {
  createLog();
  const std::string ctl = logPath() + "ktlhlctl.lfh";
  auto clearCleanStop = [&] {
    HLFH r{};
    vklpFileHandle h;
    vklpgihb(&h);
    ASSERT_EQ(vklpgolf(ctl.c_str(), &r, &h), 0u);
    r.Flags &= ~vklpLFH_WRITE_FIRST;
    ASSERT_EQ(vklpgulf(&r, &h), 0u);
    vklpgclf(&h);
  };
  // The logger's state as a user of it sees it (the anchor its handle
  // names: the test program has its own copy of the logger's globals).
  auto crashState = [&] {
    ALML* t = nullptr;
    EXPECT_EQ(alsInitThread(td(), global(), &t), 0u);
    if (t == nullptr || t->Logger == nullptr) return ~0u;
    const u32 state = t->Logger->Global->State & vklpSTATE_CRASH_RECOVERY;
    EXPECT_EQ(alsTermThread(td(), t), 0u);
    return state;
  };

  clearCleanStop();
  ASSERT_EQ(alsInitGlobal(td()), 0u);  // restarting: recovery is left to redo
  EXPECT_NE(crashState(), 0u);
  ASSERT_EQ(alsTermGlobal(td()), 0u);

  clearCleanStop();
  qm_.asab().StateFlags |= asabSTATE_DELETING;
  ASSERT_EQ(alsInitGlobal(td()), 0u);
  EXPECT_EQ(crashState(), 0u);
  // Users attach again as usual.
  ALML* a = nullptr;
  ALML* b = nullptr;
  ASSERT_EQ(alsInitThread(td(), global(), &a), 0u);
  ASSERT_EQ(alsInitThread(td(), global(), &b), 0u);
  EXPECT_EQ(alsTermThread(td(), b), 0u);
  EXPECT_EQ(alsTermThread(td(), a), 0u);
}

// The session anchor's names are in shared memory: a start whose anchor
// names another queue manager than the one this process attached is
// refused before anything is made.
TEST_F(LogManager, AnAnchorRenamedByAnotherProcessIsRefused) {
  createLog();
  char* name = qm_.anchor()->DirectoryName;
  const char saved = name[0];
  name[0] = saved == 'X' ? 'Y' : 'X';
  EXPECT_EQ(alsInitGlobal(td()), lrcE_UNEXPECTED_ERROR);
  name[0] = saved;
  EXPECT_TRUE(xcsIsNullHSHMEMB(qm_.asab().LogManagerBlock));
  EXPECT_EQ(qm_.anchor()->Helpers[1].State, 0u);
  ASSERT_EQ(alsInitGlobal(td()), 0u);
}

// Starts that fail leave the data layer as they found it: no block, the
// started bit clear, no log I/O program.
TEST_F(LogManager, FailedStartsLeaveNothingBehind) {
  struct Case {
    const char* What;
    void (*Prepare)(LogManager*);
    xcsRC Expected;
  };
  const Case cases[] = {
      {"no log directory", [](LogManager*) {}, lrcE_S_LOG_LOCATION_INVALID},
      {"a directory without a log",
       [](LogManager* t) { std::filesystem::create_directories(t->logPath()); },
       lrcE_S_LOG_NOT_AVAILABLE},
      {"a log without its control file",
       [](LogManager* t) {
         t->createLog();
         ASSERT_EQ(unlink((t->logPath() + "ktlhlctl.lfh").c_str()), 0);
       },
       lrcE_S_LOG_NOT_AVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    c.Prepare(this);
    EXPECT_EQ(alsInitGlobal(td()), c.Expected);
    EXPECT_TRUE(xcsIsNullHSHMEMB(qm_.asab().LogManagerBlock));
    EXPECT_FALSE(qm_.asab().StateFlags & asabSTATE_LOG_STARTED);
    EXPECT_EQ(alipGData, nullptr);
    EXPECT_EQ(qm_.anchor()->Helpers[1].State, 0u);
    std::error_code ec;
    std::filesystem::remove_all(logPath(), ec);
  }
}

}  // namespace
