// The application-side coordination of outside resource managers, with
// real processes: a queue manager whose qm.ini names test resource
// managers (test/xarm), and an application (testbin's vkclient) whose
// VKBEGIN, VKCMIT, VKBACK and VKDISC drive them.  The application's
// resource managers log into a directory of their own, apart from the
// queue manager's, so each side's calls are seen alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "qmrun.h"
#include "tmx_support.h"

namespace {

using qmrun::QMRunTest;
using namespace std::chrono_literals;

// A resource manager of the configuration: its stanza name and switch file.
struct RM {
  std::string Name;
  std::string Switch;
};

class Coordination : public QMRunTest {
 protected:
  void SetUp() override {
    QMRunTest::SetUp();
    setenv("VK_CONNECT_TYPE", "STANDARD", 1);
    tmxtest::copySwitchFiles();
    rmDir_ = vkmtest::dataRoot() + "/" + dir_ + ".rm";
    for (const char* side : {"/qm", "/app"}) std::filesystem::create_directories(rmDir_ + side);
    chmod(rmDir_.c_str(), 0755);
    // The queue manager's processes write its side: started by qmlaunch,
    // they run as "vkm".
    chmod((rmDir_ + "/qm").c_str(), 0777);
    setenv("FAKERM_DIR", (rmDir_ + "/qm").c_str(), 1);
  }
  void TearDown() override {
    QMRunTest::TearDown();
    unsetenv("FAKERM_DIR");
    unsetenv("VK_CONNECT_TYPE");
    vkmtest::removeTree(rmDir_);
  }

  // The queue manager made with the resource managers' stanzas and run.
  void runQM(const std::vector<RM>& rms) {
    build();
    {
      std::ofstream ini(qmPath("qm.ini"), std::ios::app);
      for (const RM& r : rms) {
        ini << "XAResourceManager:\n   Name=" << r.Name << "\n   SwitchFile=" << r.Switch
            << "\n   XAOpenString=open" << r.Name << "\n   XACloseString=close" << r.Name
            << "\n   ThreadOfControl=THREAD\n";
      }
    }
    startRunning();
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }
  static std::string sw(const char* variant) { return tmxtest::switchFile(variant); }

  // The application's side of a variant: its script and its log.
  void script(const std::string& variant, const std::string& text, const char* side = "/app") {
    std::ofstream(rmDir_ + side + "/" + variant + ".ctl", std::ios::trunc) << text;
  }
  std::string log(const std::string& variant, const char* side = "/app") const {
    return vkmtest::readFile(rmDir_ + side + "/" + variant + ".log");
  }
  // The verbs of a variant's log, in order ("open start end ...").
  std::string verbs(const std::string& variant, const char* side = "/app") const {
    std::istringstream in(log(variant, side));
    std::string line, all;
    while (std::getline(in, line)) all += (all.empty() ? "" : " ") + line.substr(0, line.find(' '));
    return all;
  }
  // The flags word of the first logged call of a verb (-1 when none).
  long flagsOf(const std::string& variant, const std::string& verb) const {
    std::istringstream in(log(variant));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string v;
      long rmid = 0, flags = 0;
      if (f >> v >> rmid >> flags && v == verb) return flags;
    }
    return -1;
  }

  // vkclient with its steps, its resource managers logging on the
  // application's side (more: further environment for it alone).
  std::string app(const std::vector<std::string>& steps,
                  const std::vector<std::pair<std::string, std::string>>& more = {},
                  const char* program = "vkclient") {
    setenv("FAKERM_DIR", (rmDir_ + "/app").c_str(), 1);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& [k, v] : more) {
      const char* was = getenv(k.c_str());
      saved.emplace_back(k, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
      setenv(k.c_str(), v.c_str(), 1);
    }
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/" + program, dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    const std::string out = runProgram(all).Output;
    for (const auto& [k, v] : saved) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    setenv("FAKERM_DIR", (rmDir_ + "/qm").c_str(), 1);
    return out;
  }
  size_t startApp(const std::vector<std::string>& steps) {
    setenv("FAKERM_DIR", (rmDir_ + "/app").c_str(), 1);
    std::vector<std::string> all = {dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    const size_t i = startProgram("vkclient", all);
    setenv("FAKERM_DIR", (rmDir_ + "/qm").c_str(), 1);
    return i;
  }
  static bool has(const std::string& out, const std::string& line) {
    return out.find(line + "\n") != std::string::npos || out.find(line + " ") != std::string::npos;
  }

  std::string rmDir_;
};

const std::vector<std::string> kWork = {"conn", "open:KQ.Q1", "begin", "putsp:work", "cmit",
                                        "get", "close", "disc"};

// Without resource managers a begin has no participants (the queue
// manager's warning 2121) and the unit of work is the queue manager's
// alone.
TEST_F(Coordination, WithoutResourceManagersTheUnitOfWorkIsTheQueueManagers) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM({});
  const std::string o = app(kWork);
  EXPECT_TRUE(has(o, "begin cc=1 reason=2121")) << o;
  EXPECT_TRUE(has(o, "cmit cc=0 reason=0")) << o;
  EXPECT_TRUE(has(o, "get cc=0 reason=0 data=work")) << o;
}

// Two resource managers: each is opened with its own open string in the
// application, starts its branch with the queue manager's XID and ends it
// with TMSUCCESS; the queue manager prepares and commits them; the
// disconnect closes them.
TEST_F(Coordination, TwoResourceManagersCommitWithTheQueueManager) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM({{"RM1", sw("fakerm")}, {"RM2", sw("fakerm_b")}});
  const std::string o = app(kWork);
  EXPECT_TRUE(has(o, "begin cc=0 reason=0")) << o << records();
  EXPECT_TRUE(has(o, "cmit cc=0 reason=0")) << o;
  EXPECT_TRUE(has(o, "get cc=0 reason=0 data=work")) << o;
  for (const char* v : {"fakerm", "fakerm_b"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(verbs(v), "open start end close") << log(v);
    EXPECT_EQ(flagsOf(v, "end"), tmsTMSUCCESS) << log(v);
    const std::string qm = verbs(v, "/qm");
    EXPECT_NE(qm.find("commit"), std::string::npos) << log(v, "/qm");
  }
  EXPECT_NE(log("fakerm").find("open 1 0 openRM1"), std::string::npos) << log("fakerm");
  EXPECT_NE(log("fakerm_b").find("open 2 0 openRM2"), std::string::npos) << log("fakerm_b");
  EXPECT_NE(log("fakerm").find("close 1 0 closeRM1"), std::string::npos) << log("fakerm");
}

// What an outside resource manager answers at the begin, row by row: the
// begin's outcome and the commit's.
TEST_F(Coordination, TheAnswersAtTheBeginDecideTheUnitOfWork) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  struct Row {
    const char* Name;
    const char* Script;  // for the second resource manager, application side
    const char* Begin;
    const char* Commit;
    const char* Get;
    int Messages7624;
  };
  const Row rows[] = {
      // XAER_RMFAIL at xa_start: reported, and the work goes on with the other.
      {"rmfail", "start -7\n", "begin cc=1 reason=2122", "cmit cc=0 reason=0",
       "get cc=0 reason=0 data=work", 0},
      // XA_RBROLLBACK at xa_start: the commit backs out.
      {"rbrollback", "start 100\n", "begin cc=0 reason=0", "cmit cc=1 reason=2003",
       "get cc=2 reason=2033", 0},
      // XAER_OUTSIDE: the resource manager does work outside any unit.
      {"outside", "start -9\n", "begin cc=2 reason=2128", "cmit cc=0 reason=0",
       "get cc=0 reason=0 data=work", 0},
      // XAER_RMERR at xa_open: not available, and the queue manager's
      // participant that is not open counts as failed at xa_start.
      {"rmerr", "open -3\n", "begin cc=1 reason=2122", "cmit cc=0 reason=0",
       "get cc=0 reason=0 data=work", 0},
      // A signal inside xa_open: XAER_RMERR with KTL7624, the same.
      {"signal", "open crash\n", "begin cc=1 reason=2122", "cmit cc=0 reason=0",
       "get cc=0 reason=0 data=work", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    runQM({{"RM1", sw("fakerm")}, {"RM2", sw("fakerm_b")}});
    script("fakerm_b", r.Script);
    const std::string o = app(kWork);
    EXPECT_TRUE(has(o, r.Begin)) << o << records();
    EXPECT_TRUE(has(o, r.Commit)) << o;
    EXPECT_TRUE(has(o, r.Get)) << o;
    EXPECT_TRUE(has(o, "disc cc=0 reason=0")) << o;
    EXPECT_EQ(messages("KTL7624"), r.Messages7624) << errorLog();
    again();
  }
}

// The same answers to an application of the fast path, whose kernel runs
// the resource managers' branches in its own process: one that failed at
// xa_start, or is not open, is reported to the queue manager at the
// begin's tidy-up, so it takes no part in the commit (no prepare or commit
// of its own, and no close once it has failed), while the other commits
// with the unit of work.
TEST_F(Coordination, AFastPathBeginReportsTheParticipantsThatFailed) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  VKMTEST_SKIP_UNLESS_ROOT("the fast path runs as the installation's user or trusted");
  const struct {
    const char* Name;
    const char* Script;  // for the second resource manager
    const char* Begin;
    const char* SecondVerbs;
  } rows[] = {
      {"rmfail", "start -7\n", "begin cc=1 reason=2122", "open start"},
      {"rmerr", "open -3\n", "begin cc=1 reason=2122", "open"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    runQM({{"RM1", sw("fakerm")}, {"RM2", sw("fakerm_b")}});
    script("fakerm_b", r.Script);
    const std::string o = app({"conn", "open:KQ.Q1", "begin", "puts:work", "cmit", "get", "close",
                               "disc"},
                              {{"VK_CONNECT_TYPE", "FASTPATH"}}, "fastapp");
    EXPECT_TRUE(has(o, r.Begin)) << o << records();
    EXPECT_TRUE(has(o, "cmit cc=0 reason=0")) << o;
    EXPECT_TRUE(has(o, "get cc=0 reason=0 data=work")) << o;
    EXPECT_TRUE(has(o, "disc cc=0 reason=0")) << o;
    const std::string first = verbs("fakerm");
    EXPECT_NE(first.find("commit"), std::string::npos) << log("fakerm");
    EXPECT_EQ(verbs("fakerm_b"), r.SecondVerbs) << log("fakerm_b");
    again();
  }
}

// KTL_MOD_ZQTXA makes every xa_end fail the branch (TMFAIL).
TEST_F(Coordination, KtlModZqtxaEndsEveryBranchWithTmfail) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM({{"RM1", sw("fakerm")}, {"RM2", sw("fakerm_b")}});
  const std::string o = app({"conn", "begin", "back", "begin", "cmit", "disc"}, {{"KTL_MOD_ZQTXA", ""}});
  EXPECT_TRUE(has(o, "begin cc=0 reason=0")) << o;
  for (const char* v : {"fakerm", "fakerm_b"}) {
    std::istringstream in(log(v));
    std::string line;
    int ends = 0;
    while (std::getline(in, line)) {
      if (line.rfind("end ", 0) != 0) continue;
      ++ends;
      EXPECT_NE(line.find(" " + std::to_string(tmsTMFAIL) + " "), std::string::npos) << line;
    }
    EXPECT_EQ(ends, 2) << log(v);
  }
}

// A switch file that cannot be loaded is skipped, and loaded at the next
// begin once it can be; one that its group may write is never loaded.
// Both are there, and safe, when the queue manager starts.
TEST_F(Coordination, ASwitchThatCannotBeLoadedIsSkippedAndTriedAgain) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  const std::string late = rmDir_ + "/late.so", open = rmDir_ + "/open.so";
  for (const std::string& f : {late, open}) {
    std::filesystem::copy_file(sw("fakerm_b"), f);
    chmod(f.c_str(), 0755);
  }
  runQM({{"RM1", sw("fakerm")}, {"RM2", late}, {"RM3", open}});
  std::filesystem::rename(late, late + ".away");
  chmod(open.c_str(), 0775);
  const size_t c = startApp({"conn", "begin", "cmit", "sleep:3", "begin", "cmit", "disc"});
  ASSERT_TRUE(vkmtest::waitFor(
      [&] { return vkmtest::readFile(clients_[c].Out).find("cmit") != std::string::npos; }, 30s));
  EXPECT_EQ(log("fakerm_b"), "");  // neither file was loaded
  std::filesystem::rename(late + ".away", late);
  clients_[c].reap(true);
  const std::string o = vkmtest::readFile(clients_[c].Out);
  EXPECT_TRUE(has(o, "cmit cc=0 reason=0")) << o;
  EXPECT_TRUE(has(o, "disc cc=0 reason=0")) << o;
  // The late one was opened at the second begin, under its rmid; the one
  // its group may write never was.
  EXPECT_NE(log("fakerm_b").find("open 2 0 openRM2"), std::string::npos) << log("fakerm_b");
  EXPECT_EQ(log("fakerm_b").find("openRM3"), std::string::npos) << log("fakerm_b");
  EXPECT_EQ(verbs("fakerm"), "open start end start end close") << log("fakerm");
}

// A disconnect with the unit of work still open ends the branches and
// commits it as the queue manager's disconnect does; one marked
// rollback-only backs out instead, its branch rolled back in the
// application.  Either way the resource managers are closed.
TEST_F(Coordination, ADisconnectEndsTheOpenUnitOfWork) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM({{"RM1", sw("fakerm")}, {"RM2", sw("fakerm_b")}});
  std::string o = app({"conn", "open:KQ.Q1", "begin", "putsp:kept", "disc"});
  EXPECT_TRUE(has(o, "disc cc=0 reason=0")) << o;
  o = app({"conn", "open:KQ.Q1", "get", "close", "disc"});
  EXPECT_TRUE(has(o, "get cc=0 reason=0 data=kept")) << o;
  EXPECT_EQ(verbs("fakerm"), "open start end close") << log("fakerm");
  std::filesystem::remove(rmDir_ + "/app/fakerm.log");
  std::filesystem::remove(rmDir_ + "/app/fakerm_b.log");
  script("fakerm_b", "start 100\n");
  o = app({"conn", "open:KQ.Q1", "begin", "putsp:gone", "disc"});
  EXPECT_TRUE(has(o, "disc cc=0 reason=0")) << o;
  o = app({"conn", "open:KQ.Q1", "get", "close", "disc"});
  EXPECT_TRUE(has(o, "get cc=2 reason=2033")) << o;
  EXPECT_EQ(verbs("fakerm"), "open start end close") << log("fakerm");
  EXPECT_EQ(verbs("fakerm_b"), "open start rollback close") << log("fakerm_b");
}

// A resource manager that registers itself needs the dynamic-registration
// module, loaded once at the first begin from the installation's library
// directory; without it there the begin fails (2195) with KTL5358.
TEST_F(Coordination, ADynamicResourceManagerNeedsTheRegistrationModule) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM({{"RM1", sw("fakerm_dynamic")}});
  std::string o = app({"conn", "begin", "cmit", "disc"});
  EXPECT_FALSE(has(o, "begin cc=2")) << o << records();
  EXPECT_TRUE(has(o, "disc cc=0 reason=0")) << o;
  EXPECT_EQ(verbs("fakerm_dynamic").rfind("open", 0), 0u) << log("fakerm_dynamic");
  EXPECT_EQ(messages("KTL5358"), 0) << errorLog();
  const std::string empty = rmDir_ + "/install";
  std::filesystem::create_directories(empty + "/lib");
  o = app({"conn", "begin", "disc"}, {{"VKM_INSTALL_ROOT", empty}});
  EXPECT_TRUE(has(o, "begin cc=2 reason=2195")) << o;
  EXPECT_EQ(messages("KTL5358"), 1) << errorLog();
}

// The application killed (SIGKILL) once the queue manager has prepared
// its unit of work: a persistent message under it, and a resource manager
// that could not be told to commit (XAER_RMFAIL).  After the whole queue
// manager is killed and started again, the in-doubt resolution tells the
// resource manager to commit, and the message is there: its outcome is
// what the resource manager was told.
TEST_F(Coordination, AnApplicationKilledDuringTheTwoPhaseCommitGetsTheOutcomeItsParticipantWasTold) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM({{"RM1", sw("fakerm")}});
  script("fakerm", "commit -7\n", "/qm");
  std::string o = app({"conn", "open:KQ.Q1", "begin", "putsp:durable", "cmit", "die"});
  EXPECT_TRUE(has(o, "begin cc=0 reason=0")) << o;
  const std::string told = verbs("fakerm", "/qm");
  ASSERT_NE(told.find("prepare"), std::string::npos) << log("fakerm", "/qm") << o;
  EXPECT_EQ(told.find("rollback"), std::string::npos) << log("fakerm", "/qm");
  // The resource manager keeps the prepared branch and lists it when the
  // queue manager asks after its restart.
  const std::string qmLog = log("fakerm", "/qm");
  const size_t at = qmLog.find("prepare ");
  std::istringstream line(qmLog.substr(at, qmLog.find('\n', at) - at));
  std::string verb, rmid, flags, xid;
  line >> verb >> rmid >> flags >> xid;
  std::replace(xid.begin(), xid.end(), '/', ' ');
  killQueueManager();
  script("fakerm", "xid " + xid + "\n", "/qm");
  startRunning();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  const std::string resolved = runProgram({std::string(VKM_TEST_PROGDIR) + "/qmapp",
                                           vkmtest::dataRoot(), dir_, "conn", "spi:resolvexa",
                                           "disc:0"}).Output;
  o = app({"conn", "open:KQ.Q1", "get", "close", "disc"});
  EXPECT_TRUE(has(o, "get cc=0 reason=0 data=durable")) << o << resolved;
  // The resource manager was told to commit the branch, before the crash
  // and after; never to roll it back.
  std::replace(xid.begin(), xid.end(), ' ', '/');
  const std::string after = log("fakerm", "/qm");
  int commits = 0;
  for (size_t k = after.find("commit 1 "); k != std::string::npos; k = after.find("commit 1 ", k + 1)) {
    if (after.compare(after.find(' ', k + 9) + 1, xid.size(), xid) == 0) ++commits;
  }
  EXPECT_EQ(commits, 2) << after << resolved;
  EXPECT_EQ(after.find("rollback"), std::string::npos) << after;
}

}  // namespace
