// The queue manager as the resource manager of an outside transaction
// manager, with real processes: the test transaction manager (testbin's
// testtm) loads the switch module vkmxa_r by path and drives it against a
// queue manager run by its controller; vkclient reads what the queue holds.
// Two-phase commit and rollback, recovery of prepared branches (also after
// the whole queue manager was killed), and the one-phase and monitor
// models.
#include <fstream>

#include "qmrun.h"
#include "tmx_support.h"
#include "vkapi.h"

namespace {

using namespace std::chrono_literals;

// The flags words as testtm takes them (hex).
const std::string kSuccess = "4000000";   // TMSUCCESS
// 0x1000000 and 0x800000 together: each recover step opens and closes its own scan, so a later
// recover starts again from the first branch and not where the one before stopped.
const std::string kScan = "1800000";      // TMSTARTRSCAN | TMENDRSCAN

class XAResource : public qmrun::QMRunTest {
 protected:
  void SetUp() override {
    QMRunTest::SetUp();
    VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
    // The variable belongs to the whole test process, so TearDown takes it out again and no later
    // test in the same process runs with it.
    setenv("VK_CONNECT_TYPE", "STANDARD", 1);
  }
  void TearDown() override {
    unsetenv("VK_CONNECT_TYPE");
    QMRunTest::TearDown();
  }
  // Returns void because ASSERT_EQ can only be used in such a function. A test that has to change
  // something between the build and the start calls the two steps itself.
  void run() {
    build();
    startRunning();
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }
  // testtm with the queue manager's name as xa_info and the steps: what
  // it printed.
  std::string tm(const std::vector<std::string>& steps) {
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/testtm",
                                    std::string(VKM_TEST_BINARY_DIR) + "/lib/vkmxa_r", dir_};
    // Each call is one process with its own steps in order, so a second call shares nothing with
    // the first but what the queue manager keeps.
    all.insert(all.end(), steps.begin(), steps.end());
    return runProgram(all).Output;
  }
  // The messages the queue holds, got by an application without syncpoint.
  std::string drain() {
    // The gets take the messages off the queue, so a second call does not see them again and the
    // next round of a loop starts with an empty queue.
    const std::string out =
        runProgram({std::string(VKM_TEST_PROGDIR) + "/vkclient", dir_, "conn", "open:KQ.Q1",
                    "drain:300", "close", "disc"})
            .Output;
    std::string got;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      // Only lines that begin with "got " count: "got one" and "got two" give "one;two;", and an
      // empty queue gives "".
      if (line.rfind("got ", 0) == 0) got += line.substr(4) + ";";
    }
    return got;
  }
  // The work of one branch up to its prepare.
  static std::vector<std::string> prepared(const std::string& gtrid,
                                           const std::vector<std::string>& texts) {
    // With "GA" and {"a"} the steps are start:GA, put:a, end:GA:4000000, prepare:GA. The end has
    // to come before the prepare, since XA prepares only a branch that no thread is still working
    // in.
    std::vector<std::string> steps = {"start:" + gtrid};
    for (const std::string& t : texts) steps.push_back("put:" + t);
    steps.push_back("end:" + gtrid + ":" + kSuccess);
    steps.push_back("prepare:" + gtrid);
    return steps;
  }
  // The first list is taken by value and extended, so calls can be nested and the steps keep the
  // order in which they are written.
  static std::vector<std::string> join(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
};

// The added newline ties the match to the end of a line, so "rc=1" is not found in "rc=10". The
// start is not tied: any line ending in the text matches.
bool has(const std::string& out, const std::string& line) {
  return out.find(line + "\n") != std::string::npos;
}

TEST_F(XAResource, PreparedWorkIsCommittedOrRolledBackAsTheManagerSays) {
  run();
  struct Row {
    const char* Outcome;
    const char* Expected;
  };
  // Each round has a branch name of its own, Gcommit or Grollback, and puts the same two messages,
  // so only the outcome can make the difference in what the queue holds.
  for (const Row& r : {Row{"commit", "one;two;"}, Row{"rollback", ""}}) {
    const std::string g = std::string("G") + r.Outcome;
    const std::string out =
        tm(join(join({"open:1", "conn", "oq:KQ.Q1"}, prepared(g, {"one", "two"})),
                {"recover:8:" + kScan, r.Outcome + (":" + g), "recover:8:" + kScan, "close",
                 "disc"}));
    EXPECT_TRUE(has(out, "open:1 rc=0")) << out;
    EXPECT_TRUE(has(out, "start:" + g + " rc=0")) << out;
    EXPECT_TRUE(has(out, "put:one cc=0 reason=0")) << out;
    EXPECT_TRUE(has(out, "prepare:" + g + " rc=0")) << out;
    // The prepared branch is listed until its outcome.
    EXPECT_NE(out.find("recover:8:" + kScan + " rc=1\nxid=" + g + "\n"), std::string::npos)
        << out;
    EXPECT_TRUE(has(out, std::string(r.Outcome) + ":" + g + " rc=0")) << out;
    // The first scan printed rc=1, so this rc=0 can only come from the scan after the outcome: the
    // branch is no longer listed.
    EXPECT_NE(out.find("recover:8:" + kScan + " rc=0\n"), std::string::npos) << out;
    EXPECT_TRUE(has(out, "close rc=0")) << out;
    EXPECT_EQ(drain(), r.Expected) << r.Outcome << "\n" << out;
  }
}

TEST_F(XAResource, NothingIsSeenBeforeTheOutcomeAndRecoverGivesAtMostTheCount) {
  run();
  // The steps end without close or disc while both branches are prepared. The scan before any work
  // shows that no branch is left over to disturb the counts below.
  const std::string first =
      tm(join(join(join({"open:1", "conn", "oq:KQ.Q1", "recover:8:" + kScan},
                        prepared("GA", {"a"})),
                   prepared("GB", {"b"})),
              {"recover:1:" + kScan, "exit"}));
  EXPECT_NE(first.find("recover:8:" + kScan + " rc=0\n"), std::string::npos)
      << "none yet\n" << first;
  EXPECT_TRUE(has(first, "prepare:GB rc=0")) << first;
  EXPECT_TRUE(has(first, "recover:1:" + kScan + " rc=1")) << first;
  EXPECT_EQ(drain(), "") << "prepared work is not seen";
  // Another process finds both branches and gives them different outcomes, so only the message of
  // GA may turn up afterwards.
  const std::string second =
      tm({"open:1", "recover:8:" + kScan, "commit:GA", "rollback:GB", "close"});
  EXPECT_TRUE(has(second, "recover:8:" + kScan + " rc=2")) << second;
  EXPECT_TRUE(has(second, "commit:GA rc=0")) << second;
  EXPECT_TRUE(has(second, "rollback:GB rc=0")) << second;
  EXPECT_EQ(drain(), "a;");
}

TEST_F(XAResource, APreparedBranchOutlivesTheQueueManagerKilled) {
  run();
  const std::string before =
      tm(join(join({"open:1", "conn", "oq:KQ.Q1"}, prepared("GK", {"kept1", "kept2"})),
              {"exit"}));
  ASSERT_TRUE(has(before, "prepare:GK rc=0")) << before;
  killQueueManager();
  // Not run(), which would build again: the branch has to be found in the queue manager that was
  // killed.
  startRunning();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  EXPECT_EQ(drain(), "") << "still in doubt";
  const std::string after = tm({"open:1", "recover:8:" + kScan, "commit:GK", "close"});
  EXPECT_NE(after.find("rc=1\nxid=GK\n"), std::string::npos) << after;
  EXPECT_TRUE(has(after, "commit:GK rc=0")) << after;
  EXPECT_EQ(drain(), "kept1;kept2;");
}

TEST_F(XAResource, TheOnePhaseModelCommitsAndRollsBackAtDetach) {
  run();
  struct Row {
    const char* Type;
    const char* Expected;
  };
  // The steps differ only in the detach type: after 4 the message is on the queue, after 5 it is
  // gone. The application's own cmit fails in both rounds, so it cannot be what decides.
  for (const Row& r : {Row{"4", "once;"}, Row{"5", ""}}) {
    const std::string out = tm({"attach1", "open:1", "conn", "oq:KQ.Q1", "put:once", "cmit",
                                std::string("detach1:") + r.Type});
    EXPECT_TRUE(has(out, "open:1 rc=-6")) << "xa_open is refused\n" << out;
    EXPECT_TRUE(has(out, "conn cc=0 reason=0")) << out;
    EXPECT_TRUE(has(out, "registered")) << out;
    EXPECT_TRUE(has(out, "put:once cc=0 reason=0")) << out;
    EXPECT_TRUE(has(out, "cmit cc=2 reason=2012")) << out;
    EXPECT_EQ(drain(), r.Expected) << r.Type << "\n" << out;
  }
}

TEST_F(XAResource, TheMonitorIsToldOfEachNewConnection) {
  run();
  // Three connects but two notices: the second conn comes while the first connection still stands
  // and is not told, the third follows a disc and is new again.
  const std::string out = tm({"txpk", "conn", "conn", "disc", "conn", "disc"});
  size_t n = 0;
  for (size_t at = out.find("notified\n"); at != std::string::npos;
       at = out.find("notified\n", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 2u) << out;
}

// ax_reg of an outside resource manager that registers dynamically
// (fakerm_dynamic, named in qm.ini as rmid 1 and opened by VKBEGIN).
TEST_F(XAResource, RegistrationOfAnOutsideResourceManager) {
  tmxtest::copySwitchFiles();
  build();
  {
    // Added after build() and before startRunning(), so the stanza is there when the queue manager
    // starts. The inner block closes the stream, which writes the text out before that.
    std::ofstream ini(qmPath("qm.ini"), std::ios::app);
    ini << "XAResourceManager:\n   Name=dyn\n   SwitchFile=" << tmxtest::switchFile("fakerm_dynamic")
        << "\n   XAOpenString=o\n   XACloseString=c\n   ThreadOfControl=THREAD\n";
  }
  startRunning();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  const std::string out =
      tm({"axreg:1", "conn", "axreg:1", "begin", "axreg:9", "axreg:1", "cmit", "axreg:1", "disc"});
  // axreg:1 is called four times, so the checks match it together with the line printed before it
  // to tell which call is meant.
  EXPECT_NE(out.find("conn cc=0 reason=0\naxreg:1 rc=-3\n"), std::string::npos)
      << "not open before the begin\n" << out;
  EXPECT_NE(out.find("switch=Halvoren_XA_RMI\naxreg:1 rc=-3\n"), std::string::npos)
      << "no connection\n" << out;
  EXPECT_TRUE(has(out, "begin cc=0 reason=0")) << out;
  EXPECT_TRUE(has(out, "axreg:9 rc=-3")) << "not open\n" << out;
  EXPECT_NE(out.find("axreg:1 rc=0\nformat=5655373\n"), std::string::npos)
      << "the global unit of work's XID\n" << out;
  // In XA a format of -1 marks the null XID: the call after the cmit still succeeds but has no
  // unit of work to name.
  EXPECT_NE(out.find("cmit cc=0 reason=0\naxreg:1 rc=0\nformat=-1\n"), std::string::npos)
      << "no global unit of work\n" << out;
}

}  // namespace
