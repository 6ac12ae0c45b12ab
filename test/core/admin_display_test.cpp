// DISPLAY through vkmadmin against a queue manager that qmlaunch started
// with its default objects: the text of a queue's, a namelist's and the
// queue manager's attributes, and one script that takes a queue of each
// type, a process and a namelist through their lives and leaves nothing.
#include "launch_support.h"

namespace {

using vkmtest::linesOf;

// The lines a numbered command's echo is followed by, up to the next echo.
std::vector<std::string> after(const std::string& out, int command) {
  std::vector<std::string> all = linesOf(out), mine;
  char echo[16];
  snprintf(echo, sizeof echo, "%6d : ", command);
  char next[16];
  snprintf(next, sizeof next, "%6d : ", command + 1);
  bool in = false;
  for (const std::string& l : all) {
    if (l.rfind(next, 0) == 0) break;
    if (in) mine.push_back(l);
    if (l.rfind(echo, 0) == 0) in = true;
  }
  return mine;
}

class AdminDisplay : public launchtest::LaunchTest {
 protected:
  void up() { runningWithDefaults(); }
  cmdtest::Outcome admin(const std::string& script) { return vkmadmin(script); }
};

TEST_F(AdminDisplay, TheTextOfAQueueANamelistAndTheQueueManager) {
  up();
  const cmdtest::Outcome o = admin(
      "DEFINE QLOCAL(A) MAXDEPTH(5)\n"
      "DISPLAY QLOCAL(A) MAXDEPTH CURDEPTH\n"
      "DEFINE NAMELIST(N) NAMES(X, Y, Z)\n"
      "DISPLAY NAMELIST(N) NAMES\n"
      "DISPLAY QMGR\n");
  ASSERT_EQ(o.Exit(), 0) << o.Out << o.Err << records();
  // The heading, the name in the first column, the next attribute at
  // column 44, two to a line in the order of the local queue's table.
  const auto queue = after(o.Out, 2);
  ASSERT_GE(queue.size(), 3u) << o.Out;
  EXPECT_EQ(queue[0].rfind("KTL8409: ", 0), 0u) << o.Out;
  EXPECT_EQ(queue[1].rfind("   QUEUE(A) ", 0), 0u) << o.Out;
  EXPECT_EQ(queue[1].find("MAXDEPTH(5)"), 43u) << o.Out;
  EXPECT_EQ(queue[2].rfind("   CURDEPTH(0)", 0), 0u) << o.Out;
  // The names one to a line.
  const auto names = after(o.Out, 4);
  ASSERT_GE(names.size(), 4u) << o.Out;
  EXPECT_EQ(names[0].rfind("KTL8550: ", 0), 0u) << o.Out;
  EXPECT_EQ(names[1].rfind("   NAMES(X", 0), 0u) << o.Out;
  EXPECT_EQ(names[2].rfind("        ,Y", 0), 0u) << o.Out;
  EXPECT_EQ(names[3].rfind("        ,Z)", 0), 0u) << o.Out;
  // The 34 attributes of the queue manager in two columns.
  const auto qmgr = after(o.Out, 5);
  ASSERT_GE(qmgr.size(), 18u) << o.Out;
  EXPECT_EQ(qmgr[0].rfind("KTL8408: ", 0), 0u) << o.Out;
  EXPECT_EQ(qmgr[1].rfind("   DESCR(", 0), 0u) << o.Out;
  EXPECT_EQ(qmgr[1].find("DEADQ("), 43u) << o.Out;
  EXPECT_EQ(qmgr[5].find("QMNAME(" + dir_ + ")"), 43u) << o.Out;
  EXPECT_EQ(qmgr[17].rfind("   SYNCPT", 0), 0u) << o.Out;
  EXPECT_EQ(qmgr[17].find("DISTL("), 43u) << o.Out;
}

TEST_F(AdminDisplay, AScriptTakesEachKindOfObjectThroughItsLife) {
  up();
  const std::string kinds[][2] = {{"QLOCAL", "MAXDEPTH(9)"}, {"QMODEL", "MAXDEPTH(9)"},
                                  {"QALIAS", "TARGQ(L.LOCAL)"}, {"QREMOTE", "RNAME(FAR)"},
                                  {"PROCESS", "APPLICID('app')"}, {"NAMELIST", "NAMES(ONE)"}};
  // L.LOCAL, L.MODEL, L.ALIAS, L.REMOTE, L.PROCESS, L.NAMELIST.
  auto named = [](const std::string& kind) {
    const bool queue = kind[0] == 'Q';
    return kind + "(L." + (queue ? kind.substr(1) : kind) + ")";
  };
  std::string script;
  for (const auto& k : kinds) script += "DEFINE " + named(k[0]) + " " + k[1] + "\n";
  for (const auto& k : kinds) script += "ALTER " + named(k[0]) + " DESCR('altered')\n";
  for (const auto& k : kinds) script += "DISPLAY " + named(k[0]) + " DESCR\n";
  for (const auto& k : kinds) script += "DELETE " + named(k[0]) + "\n";
  script += "DISPLAY QUEUE(*)\nDISPLAY PROCESS(*)\nDISPLAY NAMELIST(*)\n";
  const cmdtest::Outcome o = admin(script);
  EXPECT_EQ(o.Exit(), 0) << script << o.Out << o.Err << records();
  for (int c = 13; c <= 18; ++c) {
    bool altered = false;
    for (const std::string& l : after(o.Out, c)) {
      altered = altered || l.find("DESCR(altered)") != std::string::npos;
    }
    EXPECT_TRUE(altered) << c << "\n" << o.Out;
  }
  // Afterwards the system's own objects answer, and none of the script's.
  for (int c = 25; c <= 27; ++c) {
    const auto lines = after(o.Out, c);
    EXPECT_GE(lines.size(), 2u) << o.Out;
    for (const std::string& l : lines) EXPECT_EQ(l.find("(L."), std::string::npos) << l;
  }
  EXPECT_EQ(linesOf(o.Out).back(), "No commands have failed.") << o.Out;
}

}  // namespace
