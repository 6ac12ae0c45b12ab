// The log manager's lifecycle with real processes and a real log: a new
// queue manager's log created where the stanzas put it (and refused where
// it cannot go, leaving nothing), start and end with the shutdown record,
// threads attaching across starts, deletion of logs in every state, and the
// report of the log files still needed on a linear log.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "arc.h"
#include "hlg.h"
#include "krc.h"
#include "logmgr_support.h"
#include "logqueues.h"
#include "vklpcb.h"
#include "zutrc.h"

namespace {

namespace fs = std::filesystem;

constexpr u16 kPages = 64;  // the smallest LogFilePages

class LogAdmin : public logmgrtest::LogManager {
 public:
  void SetUp() override {
    logmgrtest::LogManager::SetUp();
    // The installation's log directory, where logs go by default.
    fs::create_directories(vkmtest::dataRoot() + "/log");
    // Small files unless a test says otherwise.
    LogStanzaValuesBlock* v = stanzaValues();
    ASSERT_NE(v, nullptr);
    v->Defaults.FilePages = kPages;
    v->DefaultsPresent[alnFLAG_FILE_PAGES] = 1;
  }

  ASAB& asab() { return qm_.asab(); }
  ATAB* atab() { return qm_.atab(); }
  bool loggerRuns() { return qm_.anchor()->Helpers[1].State != 0; }

  // The log manager as a new queue manager's creation starts it.
  void startCreating() {
    asab().StateFlags |= asabSTATE_CREATING;
    ASSERT_EQ(almStartup(td()), 0u);
  }
  // A whole creation: start, create, end; the next start is a restart.
  void createQueueManagersLog() {
    startCreating();
    ASSERT_EQ(almCreateLog(td()), 0u);
    ASSERT_EQ(almShutdown(td(), 0), 0u);
    asab().StateFlags &= ~asabSTATE_CREATING;
  }

  HLFH control(const std::string& dir) {
    HLFH r{};
    vklpFileHandle h;
    vklpgihb(&h);
    EXPECT_EQ(vklpgolf((dir + "ktlhlctl.lfh").c_str(), &r, &h), 0u);
    vklpgclf(&h);
    return r;
  }

  // Every record of the log from its restart point, read back through a
  // logger handle of the test's own.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    ALML* t = nullptr;
    EXPECT_EQ(alsInitThread(td(), global(), &t), 0u);
    if (t == nullptr || t->Logger == nullptr) return out;
    LSN restart{};
    EXPECT_EQ(hlgQueryLogRestartLSN(t->Logger, hlgRESTART_CHECKPOINT, &restart), 0u);
    u32 rc = hlgScanLogBegin(t->Logger, restart, 0);
    if (rc == hrcE_LOG_RECD_NOT_FOUND) rc = hrcI_END_OF_LOG;  // an empty log
    std::vector<char> buffer(16000);
    while (rc == 0) {
      LSN at{};
      rc = hlgScanLogRecord(t->Logger, buffer.data(), 16000, 0, &at);
      if (rc != 0) break;
      u32 length = 0;
      memcpy(&length, buffer.data() + 8, 4);
      out.emplace_back(buffer.data(), length <= 16000 ? length : 16000);
    }
    EXPECT_EQ(rc, hrcI_END_OF_LOG);
    hlgScanLogEnd(t->Logger);
    EXPECT_EQ(alsTermThread(td(), t), 0u);
    return out;
  }
};

u32 word(const std::string& r, size_t at) {
  u32 v = 0;
  memcpy(&v, r.data() + at, 4);
  return v;
}

// A new queue manager's log in a new directory, in an existing empty one
// and as a linear log: the log is started, the thread attached, the
// volume limits are the creation's (whatever the tuning says) and the
// linear bit tells that media recovery is possible.
TEST_F(LogAdmin, CreatesAndStartsTheLogOfANewQueueManager) {
  struct Case {
    const char* What;
    bool Existing;
    u16 LogType;
  };
  const Case cases[] = {
      {"a new directory", false, alnLOGTYPE_CIRCULAR},
      {"an existing empty directory", true, alnLOGTYPE_CIRCULAR},
      {"a linear log", false, alnLOGTYPE_LINEAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    if (c.Existing) {
      ASSERT_TRUE(fs::create_directories(logPath()));
    }
    stanzaValues()->Log.LogType = c.LogType;
    stanzaValues()->LogPresent[alnFLAG_LOG_TYPE] = 1;
    tuning()[22] = 50000;
    tuning()[23] = 500;
    startCreating();
    EXPECT_FALSE(loggerRuns());
    ASSERT_EQ(almCreateLog(td()), 0u);
    ALMG* g = global();
    EXPECT_EQ(g->Flags, almgLOGGER_STARTED);
    EXPECT_TRUE(loggerRuns());
    EXPECT_EQ(g->RecordLimit, 10000u);
    EXPECT_EQ(g->RecordMinimum, 100u);
    // 5 files of 64 pages, 45 %: 144 pages.
    EXPECT_EQ(g->ByteLimit, 144u * 4096);
    EXPECT_EQ(asab().LogFileSize, kPages * 4096u);
    EXPECT_EQ((asab().StateFlags & asabSTATE_LINEAR_LOG) != 0, c.LogType == alnLOGTYPE_LINEAR);
    EXPECT_EQ(atab()->LogManagerStarted, 1u);
    struct stat st;
    ASSERT_EQ(stat(logPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0770u);
    const HLFH r = control(logPath());
    EXPECT_EQ(r.Primary, 3u);
    EXPECT_EQ(r.Secondary, 2u);
    EXPECT_EQ(r.ExtentPages, kPages);
    // The creating thread writes at once.
    char text[almLOG_INFO_TEXT_LEN];
    u32 first = 0, second = 0, used = 0;
    EXPECT_EQ(almReportLogInfo(td(), text, 0, &first, &second, &used), 0u);
    // A second creation on a running log is a caller's fault.
    EXPECT_EQ(almCreateLog(td()), krcE_UNEXPECTED_ERROR);
    ASSERT_EQ(almShutdown(td(), 0), 0u);
    EXPECT_FALSE(loggerRuns());
    EXPECT_EQ(atab()->LogManagerStarted, 0u);
    asab().StateFlags &= ~(asabSTATE_CREATING | asabSTATE_LINEAR_LOG);
    ASSERT_EQ(hlgDeleteLog(qm_.dir().c_str(), qm_.anchor()->Prefix, logPath().c_str()), 0u);
    fs::remove_all(logPath());
  }
}

// 40 primary and 30 secondary files are more than a log may have: the
// secondary files are cut to 23.
TEST_F(LogAdmin, TheFileCountIsCutTo63InTheSecondaryFiles) {
  LogStanzaValuesBlock* v = stanzaValues();
  v->Log.PrimaryFiles = 40;
  v->Log.SecondaryFiles = 30;
  v->LogPresent[alnFLAG_PRIMARY] = v->LogPresent[alnFLAG_SECONDARY] = 1;
  startCreating();
  ASSERT_EQ(almCreateLog(td()), 0u);
  const HLFH r = control(logPath());
  EXPECT_EQ(r.Primary, 40u);
  EXPECT_EQ(r.Secondary, 23u);
  // 63 x 64 x 45 / 100 = 1814.4 pages.
  EXPECT_EQ(global()->ByteLimit, 1814u * 4096);
}

// Where the log cannot go, nothing is made and a directory made for the
// creation is removed again; an empty directory that was there stays.
TEST_F(LogAdmin, ACreationThatFailsLeavesNoLogAndNoDirectoryItMade) {
  const std::string root = vkmtest::dataRoot() + "/lp-" + qm_.dir();
  const std::string dir = qm_.dir();
  // A LogDefaults path leaves room for the directory name and a "/"
  // within 234 characters.
  const std::string tooLong = root + "/" + std::string(234 - dir.size() - root.size() - 1, 'x');
  const std::string longest = tooLong.substr(0, tooLong.size() - 1);
  struct Case {
    const char* What;
    std::string DefaultPath;  // empty: the default place
    u16 LogType;
    bool Existing;            // the log directory exists, empty
    bool Crowded;             // ... and holds a file
    xcsRC Expected;
  };
  const Case cases[] = {
      {"a directory that holds files", "", alnLOGTYPE_CIRCULAR, true, true,
       lrcE_S_LOG_LOCATION_INVALID},
      {"a LogDefaults path one too long", tooLong, alnLOGTYPE_CIRCULAR, false, false,
       lrcE_S_LOG_LOCATION_INVALID},
      {"a missing ancestor", root + "/gone/deeper", alnLOGTYPE_CIRCULAR, false, false,
       lrcE_S_LOG_LOCATION_INVALID},
      {"a log the logger refuses, in a directory made for it", "", alnLOGTYPE_ARCHIVED, false,
       false, arcE_LOGGING_ERROR},
      {"a log the logger refuses, in an existing empty directory", "", alnLOGTYPE_ARCHIVED, true,
       false, arcE_LOGGING_ERROR},
      {"the longest LogDefaults path", longest, alnLOGTYPE_CIRCULAR, false, false, 0},
  };
  ASSERT_TRUE(fs::create_directories(tooLong));
  ASSERT_TRUE(fs::create_directories(longest));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    LogStanzaValuesBlock* v = stanzaValues();
    snprintf(v->LogDefaultPath, sizeof v->LogDefaultPath, "%s", c.DefaultPath.c_str());
    v->DefaultsPresent[alnFLAG_PATH] = c.DefaultPath.empty() ? 0 : 1;
    v->Log.LogType = c.LogType;
    v->LogPresent[alnFLAG_LOG_TYPE] = 1;
    const std::string where = c.DefaultPath.empty() ? logPath() : c.DefaultPath + "/" + dir + "/";
    if (c.Existing) {
      ASSERT_TRUE(fs::create_directories(where));
    }
    if (c.Crowded) std::ofstream(where + "other") << "x";
    startCreating();
    EXPECT_EQ(almCreateLog(td()), c.Expected);
    EXPECT_EQ(fs::exists(where), c.Existing || c.Expected == 0);
    if (c.Expected == 0) {
      EXPECT_TRUE(fs::exists(where + "ktlhlctl.lfh"));
    } else {
      EXPECT_FALSE(loggerRuns());
      EXPECT_EQ(global()->Flags & almgLOGGER_STARTED, 0u);
      EXPECT_FALSE(fs::exists(where + "ktlhlctl.lfh"));
      EXPECT_FALSE(fs::exists(where + "active"));
      EXPECT_EQ(fs::exists(where + "other"), c.Crowded);
    }
    ASSERT_EQ(almShutdown(td(), 0), 0u);
    if (c.Expected == 0) {
      ASSERT_EQ(hlgDeleteLog(dir.c_str(), qm_.anchor()->Prefix, where.c_str()), 0u);
    }
    fs::remove_all(where);
  }
  EXPECT_FALSE(fs::exists(root + "/gone"));
  fs::remove_all(root);
}

TEST_F(LogAdmin, CreationNeedsAStartedLogManager) {
  EXPECT_EQ(almCreateLog(td()), arcE_NOT_STARTED);
  EXPECT_FALSE(fs::exists(logPath()));
}

// A restart: the log manager's block, the session area's words and the
// running logger; the end gives all of it back.  A second start while one
// runs is refused and changes nothing.
TEST_F(LogAdmin, StartAndEndLeaveTheSessionAreaAsTheyShould) {
  createQueueManagersLog();
  memset(asab().NoTranLSN, 0xAB, sizeof asab().NoTranLSN);
  ASSERT_EQ(almStartup(td()), 0u);
  ALMG* g = global();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(memcmp(g->EyeCatcher, "ALMG", 4), 0);
  EXPECT_EQ(g->Flags, almgLOGGER_STARTED);
  EXPECT_EQ(alipGData, g);
  EXPECT_TRUE(asab().StateFlags & asabSTATE_LOG_STARTED);
  EXPECT_EQ(asab().LogFileSize, kPages * 4096u);
  const u8 zero[8] = {};
  EXPECT_EQ(memcmp(asab().NoTranLSN, zero, 8), 0);
  EXPECT_TRUE(loggerRuns());

  const HSHMEMB before = asab().LogManagerBlock;
  EXPECT_EQ(almStartup(td()), arcE_ALREADY_STARTED);
  EXPECT_TRUE(xcsSameHSHMEMB(asab().LogManagerBlock, before));
  EXPECT_EQ(g->Flags, almgLOGGER_STARTED);
  EXPECT_TRUE(loggerRuns());

  ASSERT_EQ(almInitialise(td()), 0u);
  EXPECT_EQ(atab()->LogManagerStarted, 1u);
  EXPECT_EQ(almShutdown(td(), 0), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(asab().LogManagerBlock));
  EXPECT_FALSE(asab().StateFlags & asabSTATE_LOG_STARTED);
  EXPECT_EQ(alipGData, nullptr);
  EXPECT_FALSE(loggerRuns());
  // Nothing is left to end or attach to.
  EXPECT_EQ(almShutdown(td(), 0), arcE_NOT_STARTED);
  EXPECT_EQ(almInitialise(td()), arcE_NOT_STARTED);
  EXPECT_EQ(almTerminate(td()), arcE_NOT_STARTED);
  EXPECT_EQ(atab()->LogManagerStarted, 0u);
}

// The shutdown record is written, forced, once restart has made the log
// whole, and never before; its body carries the date, the time and the
// kind of end.
TEST_F(LogAdmin, TheShutdownRecordIsWrittenOnlyAfterRedo) {
  createQueueManagersLog();
  struct Case {
    bool RedoComplete;
    u32 Kind;
  };
  const Case cases[] = {{false, 7}, {true, 2}, {false, 9}, {true, 1}};
  std::vector<u32> kinds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Kind);
    ASSERT_EQ(almStartup(td()), 0u);
    if (c.RedoComplete) asab().StateFlags |= asabSTATE_REDO_COMPLETE;
    ASSERT_EQ(almShutdown(td(), c.Kind), 0u);
    asab().StateFlags &= ~asabSTATE_REDO_COMPLETE;
    if (c.RedoComplete) kinds.push_back(c.Kind);
    // Read back in a start of its own.
    ASSERT_EQ(almStartup(td()), 0u);
    std::vector<u32> found;
    for (const std::string& r : records()) {
      ASSERT_GE(r.size(), 192u);
      if (word(r, 12) != 1024 || word(r, 16) != 1028) continue;
      EXPECT_EQ(r.substr(0, 4), "ALRH");
      EXPECT_EQ(word(r, 4), 1u);
      ASSERT_EQ(r.size(), 192u + 28);
      EXPECT_EQ(word(r, 20), 2u);  // the session's identity
      EXPECT_EQ(r.substr(168, 8), std::string(8, '\xff'));
      EXPECT_EQ(r.substr(184, 8), std::string(8, '\0'));
      const std::string body = r.substr(192);
      EXPECT_EQ(word(body, 0), 1u);
      for (char d : body.substr(4, 16)) EXPECT_TRUE(isdigit(static_cast<unsigned char>(d)));
      EXPECT_EQ(word(body, 20), 0u);
      found.push_back(word(body, 24));
    }
    EXPECT_EQ(found, kinds);
    ASSERT_EQ(almShutdown(td(), 0), 0u);
  }
  // A log manager that never started its logger has nothing to write.
  startCreating();
  asab().StateFlags |= asabSTATE_REDO_COMPLETE;
  EXPECT_EQ(almShutdown(td(), 3), 0u);
}

// A thread attaches once per start: a second attach changes nothing, and
// an attachment left from an ended start is never used again.
TEST_F(LogAdmin, AThreadAttachesAnewAfterARestart) {
  createQueueManagersLog();
  ASSERT_EQ(almStartup(td()), 0u);
  ASSERT_EQ(almInitialise(td()), 0u);
  ASSERT_EQ(almInitialise(td()), 0u);
  char text[almLOG_INFO_TEXT_LEN];
  u32 first = 0, second = 0, used = 0;
  EXPECT_EQ(almReportLogInfo(td(), text, 0, &first, &second, &used), 0u);
  EXPECT_EQ(almTerminate(td()), 0u);
  EXPECT_EQ(atab()->LogManagerStarted, 0u);
  EXPECT_EQ(almTerminate(td()), 0u);
  EXPECT_EQ(almReportLogInfo(td(), text, 0, &first, &second, &used), arcE_NOT_STARTED);

  // Attached when the log manager ends: the next start needs a new
  // attachment with a logger handle of the new logger.
  ASSERT_EQ(almInitialise(td()), 0u);
  ASSERT_EQ(almShutdown(td(), 0), 0u);
  ASSERT_EQ(almStartup(td()), 0u);
  EXPECT_EQ(almReportLogInfo(td(), text, 0, &first, &second, &used), arcE_NOT_STARTED);
  ASSERT_EQ(almInitialise(td()), 0u);
  EXPECT_EQ(almReportLogInfo(td(), text, 0, &first, &second, &used), 0u);
  EXPECT_EQ(almTerminate(td()), 0u);
}

// Deletion in every state the log of a queue manager being deleted can
// be in.
TEST_F(LogAdmin, DeletesTheLogInEveryState) {
  const std::string checkpointFile = qm_.location() + "/ktlalchk.fil";
  // A Log path that the logger takes for no log of its own: too long for
  // one, so that it calls the log damaged and removes nothing.
  const std::string damaged = vkmtest::dataRoot() + "/" + std::string(240, 'd') + "/" + qm_.dir() + "/";
  struct Case {
    const char* What;
    bool Started;   // the log manager and its logger run
    bool Damaged;   // the Log stanza names the damaged log
    void (*Change)(const std::string& logPath);
    xcsRC Expected;
  };
  const Case cases[] = {
      {"a log whose logger is still marked started", true, false, nullptr, 0},
      {"a stopped log", false, false, nullptr, 0},
      {"a log without its control file", false, false,
       [](const std::string& p) { ASSERT_EQ(unlink((p + "ktlhlctl.lfh").c_str()), 0); }, 0},
      {"a damaged log", false, true, nullptr, arcE_LOG_NOT_AVAILABLE},
  };
  ASSERT_TRUE(fs::create_directories(damaged + "active"));
  std::ofstream(damaged + "ktlhlctl.lfh") << "x";
  std::ofstream(damaged + "active/S0000000.LOG") << "x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    createQueueManagersLog();
    asab().StateFlags |= asabSTATE_DELETING;
    if (c.Started) {
      ASSERT_EQ(almStartup(td()), 0u);
      ASSERT_EQ(almInitialise(td()), 0u);
      std::ofstream(checkpointFile) << std::string(56, '\0');
    }
    if (c.Change != nullptr) c.Change(logPath());
    LogStanzaValuesBlock* v = stanzaValues();
    snprintf(v->LogPath, sizeof v->LogPath, "%s", damaged.c_str());
    v->LogPresent[alnFLAG_PATH] = c.Damaged ? 1 : 0;
    EXPECT_EQ(almDeleteLog(td()), c.Expected);
    EXPECT_FALSE(loggerRuns());
    EXPECT_FALSE(fs::exists(checkpointFile));
    EXPECT_TRUE(fs::exists(damaged + "active/S0000000.LOG"));
    EXPECT_EQ(fs::exists(logPath()), c.Damaged);
    if (c.Started) {
      EXPECT_EQ(global()->Flags & almgLOGGER_STARTED, 0u);
      EXPECT_EQ(almShutdown(td(), 0), 0u);
    }
    v->LogPresent[alnFLAG_PATH] = 0;
    asab().StateFlags &= ~asabSTATE_DELETING;
    fs::remove_all(logPath());
  }
  fs::remove_all(vkmtest::dataRoot() + "/" + std::string(240, 'd'));
}

// The files that restart (the restart point the last checkpoint reported)
// and media recovery (the highest media-recovery LSN, which never moves
// back) need, as text and as messages: on a linear log in its first file,
// and on logs that have reached their second file.  The linear log's last
// write completes its first file after its format program has stopped: the
// clean stop must not fail on the request to format another.
TEST_F(LogAdmin, ReportsTheOldestLogFilesNeeded) {
  struct Case {
    const char* What;
    u16 LogType;
    u32 Until;  // records are written up to this LSN
    const char* File;
  };
  const Case cases[] = {
      {"a linear log", alnLOGTYPE_LINEAR, 8 * 4096, "S0000000.LOG"},
      {"a linear log in its second file", alnLOGTYPE_LINEAR, kPages * 4096u, "S0000001.LOG"},
      {"a log in its second file", alnLOGTYPE_CIRCULAR, kPages * 4096u, "S0000001.LOG"},
  };
  const std::string qm = qm_.anchor()->QMgrNameString;
  auto messages = [&](const char* number, const char* file) {
    return cattest::errorLogCount(std::string("KTL") + number + ": Queue manager " + qm +
                                  " needs log file " + file + " and the files");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    stanzaValues()->Log.LogType = c.LogType;
    stanzaValues()->LogPresent[alnFLAG_LOG_TYPE] = 1;
    startCreating();
    ASSERT_EQ(almCreateLog(td()), 0u);
    ALML* w = nullptr;
    ASSERT_EQ(alsInitThread(td(), global(), &w), 0u);
    const std::string data(1024, 'r');
    const void* parts[] = {data.data()};
    const u32 lengths[] = {static_cast<u32>(data.size())};
    LSN lsn{};
    do {
      ASSERT_EQ(hlgWriteLogRecord(w->Logger, 1, parts, lengths, 0, 0, &lsn), 0u);
    } while (vklpLsnValue(lsn) < c.Until);
    ASSERT_EQ(alsTermThread(td(), w), 0u);

    auto report = [&](const char* restartFile, const char* mediaFile) {
      char text[almLOG_INFO_TEXT_LEN];
      memset(text, '#', sizeof text);
      u32 first = 0, second = 0, used = 0;
      const int restartBefore = messages("7467", restartFile);
      const int mediaBefore = messages("7468", mediaFile);
      ASSERT_EQ(almReportLogInfo(td(), text, 0, &first, &second, &used), 0u);
      EXPECT_EQ(messages("7467", restartFile), restartBefore + 1);
      EXPECT_EQ(messages("7468", mediaFile), mediaBefore + 1);
      using namespace std::string_literals;
      const std::string expected =
          qm + "\0"s + restartFile + "\0\0"s + qm + "\0"s + mediaFile + "\0\0"s;
      ASSERT_LT(used, sizeof text);
      EXPECT_EQ(std::string(text, used), expected);
      EXPECT_EQ(text[used], '#');
      EXPECT_EQ(first, 29799u);
      EXPECT_EQ(second, 29800u);
    };
    global()->RestartReported = lsn;  // as the last checkpoint reported it
    report(c.File, "S0000000.LOG");
    global()->HighestMediaLsn = lsn;  // reported by an earlier checkpoint
    report(c.File, c.File);

    ASSERT_EQ(almShutdown(td(), 0), 0u);
    asab().StateFlags &= ~(asabSTATE_CREATING | asabSTATE_LINEAR_LOG);
    ASSERT_EQ(hlgDeleteLog(qm_.dir().c_str(), qm_.anchor()->Prefix, logPath().c_str()), 0u);
    fs::remove_all(logPath());
  }
}

// A queue manager that dies with its log I/O program: the whole first
// life runs in a child, which makes its queue manager and log, writes a
// forced record and a checkpoint file and is killed together with
// ktlhasmx.  Then, in this process: a restart finds the log to be
// recovered and leaves that to the redo pass; a start for deletion reads
// the log to its end, after which the record reads back and the deletion
// removes the log, its directory and the checkpoint file.
TEST(LogManagerCrash, ARestartAfterACrashRecoversTheLogForDeletion) {
  const time_t began = time(nullptr);
  setenv("VKM_INSTALL_ROOT", VKM_TEST_BINARY_DIR, 1);
  fs::create_directories(vkmtest::dataRoot() + "/log");
  const std::string name = vkmtest::uniqueName("CR");
  const std::string logPath = vkmtest::dataRoot() + "/log/" + name + "/";
  std::string payload(700, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7 + 3);

  // What the first life tells: its log I/O program and the log programs'
  // queues.
  struct Life {
    pid_t Io;
    int Queues[3];
  };
  vkmtest::Channel ready;
  vkmtest::Child life([&] {
    xcsClearCS();
    cattest::QMgr qm;
    CHILD_CHECK(qm.create(name, false).ok());
    qm.asab().StateFlags |= asabSTATE_CREATING;
    CHILD_CHECK(almStartup(qm.td()) == 0);
    CHILD_CHECK(almCreateLog(qm.td()) == 0);
    qm.asab().StateFlags &= ~asabSTATE_CREATING;
    ALML* t = nullptr;
    CHILD_CHECK(alsInitThread(qm.td(), alipGData, &t) == 0);
    const void* parts[] = {payload.data()};
    const u32 lengths[] = {static_cast<u32>(payload.size())};
    LSN lsn{};
    CHILD_CHECK(hlgWriteLogRecord(t->Logger, 1, parts, lengths, hlgWRITE_FORCE, 0, &lsn) == 0);
    std::ofstream(qm.location() + "/ktlalchk.fil") << std::string(56, '\0');
    Life l{static_cast<pid_t>(qm.anchor()->Helpers[1].ProcessId), {-1, -1, -1}};
    const std::vector<int> queues = logqueues::named();
    std::copy_n(queues.begin(), std::min(queues.size(), std::size(l.Queues)), l.Queues);
    ready.put(l);
    for (;;) pause();
  });
  Life l{};
  ASSERT_TRUE(ready.get(&l));
  const pid_t io = l.Io;
  ASSERT_GT(io, 0);
  for (pid_t p : {life.pid, io}) kill(p, SIGSTOP);
  for (pid_t p : {life.pid, io}) kill(p, SIGKILL);
  life.wait();
  ASSERT_TRUE(vkmtest::waitFor([&] { return kill(io, 0) != 0 || vkmtest::readFile(
      "/proc/" + std::to_string(io) + "/stat").find(") Z") != std::string::npos; }));
  // Nor does a start find the killed log I/O program's message queue.
  logqueues::removeKilled(std::vector<int>(std::begin(l.Queues), std::end(l.Queues)), began);
  // What the dead queue manager had in shared memory goes with it; its
  // files stay.
  { sptest::SubpoolGuard gone(name); }

  cattest::QMgr qm;
  const cattest::Step made = qm.create(name, false);
  ASSERT_TRUE(made.ok()) << made.What << ": 0x" << std::hex << made.Code;
  auto crashRecoveryPending = [&] {
    ALML* t = nullptr;
    EXPECT_EQ(alsInitThread(qm.td(), alipGData, &t), 0u);
    if (t == nullptr || t->Logger == nullptr) return true;
    const bool pending = (t->Logger->Global->State & vklpSTATE_CRASH_RECOVERY) != 0;
    EXPECT_EQ(alsTermThread(qm.td(), t), 0u);
    return pending;
  };
  ASSERT_EQ(almStartup(qm.td()), 0u);
  EXPECT_TRUE(crashRecoveryPending());
  ASSERT_EQ(almShutdown(qm.td(), 0), 0u);

  qm.asab().StateFlags |= asabSTATE_DELETING;
  ASSERT_EQ(almStartup(qm.td()), 0u);
  EXPECT_FALSE(crashRecoveryPending());
  ALML* t = nullptr;
  ASSERT_EQ(alsInitThread(qm.td(), alipGData, &t), 0u);
  LSN restart{};
  ASSERT_EQ(hlgQueryLogRestartLSN(t->Logger, hlgRESTART_CHECKPOINT, &restart), 0u);
  ASSERT_EQ(hlgScanLogBegin(t->Logger, restart, 0), 0u);
  std::vector<std::string> found;
  std::vector<char> buffer(16000);
  u32 rc = 0;
  while (true) {
    LSN at{};
    rc = hlgScanLogRecord(t->Logger, buffer.data(), 16000, 0, &at);
    if (rc != 0) break;
    found.emplace_back(buffer.data(), payload.size());
  }
  EXPECT_EQ(rc, hrcI_END_OF_LOG);
  EXPECT_EQ(hlgScanLogEnd(t->Logger), 0u);
  ASSERT_EQ(alsTermThread(qm.td(), t), 0u);
  EXPECT_EQ(found, std::vector<std::string>{payload});

  EXPECT_EQ(almDeleteLog(qm.td()), 0u);
  EXPECT_FALSE(fs::exists(logPath));
  EXPECT_FALSE(fs::exists(qm.location() + "/ktlalchk.fil"));
  EXPECT_EQ(almShutdown(qm.td(), 0), 0u);
  unsetenv("VKM_INSTALL_ROOT");
}

}  // namespace
