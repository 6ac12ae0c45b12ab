// The inquiries of queues, processes, namelists and the queue manager run
// by the command language against a queue manager its controller runs
// (testbin's pcmrun): the objects are made through the service-provider
// entries, then DISPLAY commands are parsed, dispatched and answered as
// text, the object lists made and deleted by the kernel itself.
#include "qmrun.h"

namespace {

using namespace std::chrono_literals;

class AdminInquiry : public qmrun::QMRunTest {
 protected:
  void run() {
    build();
    startRunning();
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }
  std::string app(const std::vector<std::string>& steps) {
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/pcmrun", dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    return runProgram(all).Output;
  }
  void end() {
    const qmrun::Reply r = QMRunTest::end(1);
    EXPECT_TRUE(r.Got) << r.Output;
    EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  }
  // The report lines of a cmd step.
  static std::vector<std::string> lines(const std::string& all, const std::string& command) {
    std::vector<std::string> out;
    const std::string head = "---- cmd:" + command + "\n";
    const size_t start = all.find(head);
    const size_t end = all.find("cmd:" + command + " rc=", start == std::string::npos ? 0 : start);
    if (start == std::string::npos || end == std::string::npos) return out;
    return vkmtest::linesOf(all.substr(start + head.size(), end - start - head.size()));
  }
  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(AdminInquiry, DisplayOfEachKindOfObject) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string o = app({"conn", "def:10001:IQ.A:KQ.Q1", "def:10001:IQ.B:KQ.Q1",
                             "alias:IQ.ALIAS:IQ.A", "proc:IQ.PROC1:app1", "proc:IQ.PROC2:app2",
                             "nl:IQ.NL:N1,N2,N3",
                             "cmd:DISPLAY QLOCAL(IQ.A) MAXDEPTH CURDEPTH",
                             "cmd:DISPLAY QUEUE(IQ.*) CURDEPTH",
                             "cmd:DISPLAY QUEUE(IQ.*) TYPE(QALIAS)",
                             "cmd:DISPLAY QALIAS(IQ.*) TARGQ",
                             "cmd:DISPLAY QLOCAL(IQ.NONE)",
                             "cmd:DISPLAY PROCESS(IQ.*) APPLICID",
                             "cmd:DISPLAY NAMELIST(IQ.NL)",
                             "cmd:DISPLAY QMGR",
                             "cmd:DISPLAY QCLUSTER(*)",
                             "del:10001:IQ.B",
                             "cmd:DISPLAY QLOCAL(IQ.*)",
                             "disc"});
  EXPECT_NE(o.find("conn cc=0 reason=0"), std::string::npos) << o;
  EXPECT_NE(o.find("nl:IQ.NL:N1,N2,N3 cc=0 reason=0"), std::string::npos) << o;
  const auto one = lines(o, "DISPLAY QLOCAL(IQ.A) MAXDEPTH CURDEPTH");
  // The heading, the name in the first column, then the attributes asked
  // for in the order of the local queue's table, two to a line.
  ASSERT_EQ(one.size(), 3u) << o;
  EXPECT_EQ(one[0].rfind("KTL8409", 0), 0u) << o;
  EXPECT_EQ(one[1].rfind("   QUEUE(IQ.A) ", 0), 0u) << o;
  EXPECT_EQ(one[1].find("MAXDEPTH("), 43u) << o;
  EXPECT_EQ(one[2].rfind("   CURDEPTH(0)", 0), 0u) << o;

  const auto generic = lines(o, "DISPLAY QUEUE(IQ.*) CURDEPTH");
  EXPECT_TRUE(has(generic, "QUEUE(IQ.A)")) << o;
  EXPECT_TRUE(has(generic, "QUEUE(IQ.B)")) << o;
  EXPECT_TRUE(has(generic, "QUEUE(IQ.ALIAS)")) << o;

  // A filter alone asks for the names only.
  const auto alias = lines(o, "DISPLAY QUEUE(IQ.*) TYPE(QALIAS)");
  EXPECT_TRUE(has(alias, "QUEUE(IQ.ALIAS)")) << o;
  EXPECT_FALSE(has(alias, "TARGQ(")) << o;
  EXPECT_FALSE(has(alias, "QUEUE(IQ.A)")) << o;
  EXPECT_TRUE(has(lines(o, "DISPLAY QALIAS(IQ.*) TARGQ"), "TARGQ(IQ.A)")) << o;

  EXPECT_TRUE(has(lines(o, "DISPLAY QLOCAL(IQ.NONE)"), "KTL8147")) << o;

  const auto processes = lines(o, "DISPLAY PROCESS(IQ.*) APPLICID");
  EXPECT_TRUE(has(processes, "PROCESS(IQ.PROC1)")) << o;
  EXPECT_TRUE(has(processes, "APPLICID(app1)")) << o;
  EXPECT_TRUE(has(processes, "PROCESS(IQ.PROC2)")) << o;
  EXPECT_TRUE(has(processes, "APPLICID(app2)")) << o;

  const auto namelist = lines(o, "DISPLAY NAMELIST(IQ.NL)");
  EXPECT_TRUE(has(namelist, "NAMELIST(IQ.NL)")) << o;
  EXPECT_TRUE(has(namelist, "NAMCOUNT(3)")) << o;
  EXPECT_TRUE(has(namelist, "DESCR(a namelist)")) << o;
  // The names one to a line, the values packed behind them read in place.
  EXPECT_TRUE(has(namelist, "   NAMES(N1")) << o;
  EXPECT_TRUE(has(namelist, "        ,N2")) << o;
  EXPECT_TRUE(has(namelist, "        ,N3)")) << o;
  EXPECT_TRUE(has(namelist, "ALTDATE(20")) << o;

  const auto qmgr = lines(o, "DISPLAY QMGR");
  EXPECT_TRUE(has(qmgr, "QMNAME(" + dir_ + ")")) << o;
  EXPECT_TRUE(has(qmgr, "MAXMSGL(")) << o;
  EXPECT_TRUE(has(qmgr, "DISTL(")) << o;
  EXPECT_EQ(qmgr.size(), 18u) << o;  // the heading and 34 attributes, two to a line

  EXPECT_TRUE(has(lines(o, "DISPLAY QCLUSTER(*)"), "KTL8147")) << o;

  const auto after = lines(o, "DISPLAY QLOCAL(IQ.*)");
  EXPECT_TRUE(has(after, "QUEUE(IQ.A)")) << o;
  EXPECT_FALSE(has(after, "QUEUE(IQ.B)")) << o;
  EXPECT_NE(o.find("disc cc=0 reason=0"), std::string::npos) << o;
  end();
}

// A queue deleted while the inquiry stands between its listing and the
// queue's own inquiry (the inquiry's process stopped at the fault point
// there): under a generic name it is passed over silently, and the others
// answer; under its exact name it is not found.
TEST_F(AdminInquiry, AQueueDeletedBetweenTheListingAndItsInquiry) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string made = app({"conn", "def:10001:IQ.A:KQ.Q1", "def:10001:IQ.C:KQ.Q1", "disc"});
  struct Row {
    const char* command;
    std::vector<std::string> answered;
    bool notFound;
  } rows[] = {
      {"DISPLAY QLOCAL(IQ.*) CURDEPTH", {"IQ.A", "IQ.C"}, false},
      {"DISPLAY QLOCAL(IQ.B) CURDEPTH", {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    const std::string defined = app({"conn", "def:10001:IQ.B:KQ.Q1", "disc"});
    ASSERT_NE(defined.find("def:10001:IQ.B:KQ.Q1 cc=0"), std::string::npos) << defined;
    restarttest::Proc p;
    p.Out = vkmtest::dataRoot() + "/" + dir_ + ".listed.out";
    const coretest::Watched w = coretest::startWatched(
        {std::string(VKM_TEST_PROGDIR) + "/pcmrun", dir_, "conn", std::string("cmd:") + row.command,
         "disc"},
        "pcm.inquiry.listed=stop", p.Out);
    p.Middle = w.Middle;
    p.Pid = w.Pid;
    p.StatusFd = w.StatusFd;
    ASSERT_TRUE(vkmtest::waitFor([&] { return p.stopped(); }, 60s)) << p.output();
    const std::string removed = app({"conn", "del:10001:IQ.B", "disc"});
    EXPECT_NE(removed.find("del:10001:IQ.B cc=0"), std::string::npos) << removed;
    kill(p.Pid, SIGCONT);
    p.reap(true);
    const std::string o = p.output();
    unlink(p.Out.c_str());
    const auto shown = lines(o, row.command);
    for (const std::string& q : row.answered) EXPECT_TRUE(has(shown, "QUEUE(" + q + ")")) << o;
    EXPECT_FALSE(has(shown, "QUEUE(IQ.B)")) << o;
    EXPECT_EQ(has(shown, "KTL8147"), row.notFound) << o;
  }
  end();
}

// Objects of each kind defined, altered, displayed and deleted by command
// text, the default objects their definitions are like made beforehand
// through the service-provider entries; afterwards none is left.
TEST_F(AdminInquiry, EachKindOfObjectThroughItsLifeByCommand) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::vector<std::string> commands = {
      "DEFINE QLOCAL(IQ.L) MAXDEPTH(7)",
      "DEFINE QALIAS(IQ.AL) TARGQ(IQ.L)",
      "DEFINE PROCESS(IQ.P) APPLICID('app one')",
      "DEFINE NAMELIST(IQ.N) NAMES(A, B, C)",
      "DEFINE PROCESS(IQ.P)",
      "ALTER QLOCAL(IQ.L) MAXDEPTH(8)",
      "ALTER PROCESS(IQ.P) APPLICID('app two')",
      "ALTER NAMELIST(IQ.N) NAMES(D)",
      "ALTER QMGR DESCR('altered')",
      "DISPLAY QLOCAL(IQ.L) MAXDEPTH",
      "DISPLAY QALIAS(IQ.AL) TARGQ",
      "DISPLAY PROCESS(IQ.P) APPLICID",
      "DISPLAY NAMELIST(IQ.N) NAMES",
      "DISPLAY QMGR DESCR",
      "DELETE QALIAS(IQ.AL)",
      "DELETE QLOCAL(IQ.L)",
      "DELETE PROCESS(IQ.P)",
      "DELETE NAMELIST(IQ.N)",
      "DISPLAY QUEUE(IQ.*)",
      "DISPLAY PROCESS(IQ.*)",
      "DISPLAY NAMELIST(IQ.*)",
  };
  // The default objects the definitions are made like: qmbuild made them;
  // a queue manager the kernel's verbs made gets them here.
  const std::vector<std::string> defaults = {
      "def:10001:SYSTEM.DEFAULT.LOCAL.QUEUE:KQ.Q1", "alias:SYSTEM.DEFAULT.ALIAS.QUEUE:KQ.Q1",
      "proc:SYSTEM.DEFAULT.PROCESS:", "nl:SYSTEM.DEFAULT.NAMELIST:"};
  std::vector<std::string> steps = {"conn"};
  if (!built_) steps.insert(steps.end(), defaults.begin(), defaults.end());
  for (const std::string& c : commands) steps.push_back("cmd:" + c);
  steps.push_back("disc");
  const std::string o = app(steps);
  for (const std::string& s : built_ ? std::vector<std::string>{} : defaults) {
    EXPECT_NE(o.find(s + " cc=0 reason=0"), std::string::npos) << s << "\n" << o;
  }
  // Every command but the second process definition (no REPLACE) and the
  // three displays after the deletes succeeds.
  for (const std::string& c : commands) {
    const bool refused = c == "DEFINE PROCESS(IQ.P)" ||
                         (c.rfind("DISPLAY", 0) == 0 && c.find("(IQ.*)") != std::string::npos);
    EXPECT_NE(o.find("cmd:" + c + (refused ? " rc=4" : " rc=0")), std::string::npos)
        << c << "\n" << o;
  }
  EXPECT_TRUE(has(lines(o, "DISPLAY QLOCAL(IQ.L) MAXDEPTH"), "MAXDEPTH(8)")) << o;
  EXPECT_TRUE(has(lines(o, "DISPLAY QALIAS(IQ.AL) TARGQ"), "TARGQ(IQ.L)")) << o;
  EXPECT_TRUE(has(lines(o, "DISPLAY PROCESS(IQ.P) APPLICID"), "APPLICID(app two)")) << o;
  const auto names = lines(o, "DISPLAY NAMELIST(IQ.N) NAMES");
  EXPECT_TRUE(has(names, "NAMES(D)")) << o;
  EXPECT_FALSE(has(names, ",B")) << o;
  EXPECT_TRUE(has(lines(o, "DISPLAY QMGR DESCR"), "DESCR(altered)")) << o;
  for (const char* d : {"DISPLAY QUEUE(IQ.*)", "DISPLAY PROCESS(IQ.*)", "DISPLAY NAMELIST(IQ.*)"}) {
    EXPECT_TRUE(has(lines(o, d), "KTL8147")) << d << "\n" << o;
  }
  end();
}

// The figures of DISPLAY QUEUE(BQ.*) ALL over 1,000 local queues on a
// standard connection, against the kernel's own part of it (the object
// list and one inquiry of the local table per queue).  Timing only, so not
// run by default: --gtest_also_run_disabled_tests.
TEST_F(AdminInquiry, DISABLED_DisplayOfAThousandQueuesAgainstTheKernelsPart) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string o = app({"conn", "many:1000:BQ.:KQ.Q1", "timebase:1:BQ.*", "time:1:DISPLAY QUEUE(BQ.*) ALL",
                             "timebase:5:BQ.*", "time:5:DISPLAY QUEUE(BQ.*) ALL", "disc"});
  printf("%s", o.c_str());
  EXPECT_NE(o.find("made=1000"), std::string::npos) << o;
  end();
}

}  // namespace
