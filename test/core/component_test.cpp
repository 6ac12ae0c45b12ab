// A component of the system (testbin's spiapp: libqmapi_r alone, connected
// with its own local connect options) against a queue manager its
// controller runs: a queue's life through the service-provider entries,
// every entry once, the break that follows an unexpected error, identities
// adopted and altered, and the status of the queue manager asked without
// a connection.
#include <pwd.h>

#include <map>

#include "qmrun.h"
#include "stepout.h"

namespace {

using namespace std::chrono_literals;

using stepout::fields;
using stepout::num;
using stepout::outcome;

std::string text(const std::map<std::string, std::string>& f, const std::string& k) {
  auto it = f.find(k);
  return it == f.end() ? "<none>" : it->second;
}
// The connection-based entries as spiapp calls them.
const char* const kEntries[] = {
    "lpiSPIInq1", "lpiSPIPerf1", "lpiSPIRebuildObject", "lpiSPIRecordImage", "lpiSPIRefreshCache",
    "lpiSPIInqRealName", "lpiSPISet1", "lpiSPIEnquireTransactions", "lpiSPIResolveTransaction",
    "lpiSPIInquireResourceMgrs", "lpiSPIInquireXATransactions", "lpiSPIDeliverOutcome",
    "lpiSPIResolveXATransactions", "lpiSPIPrepare", "lpiSPIReportLogInfo",
    "lpiSPIGetObjectAuthority", "lpiSPISetObjectAuthority", "lpiSPICreateScratchPad",
    "lpiSPIOpenScratchPad", "lpiSPIUpdateScratchPad", "lpiSPIQueryScratchPad",
    "lpiSPICloseScratchPad", "lpiSPIDeleteScratchPad", "lpiSPIDefine", "lpiSPIPurge",
    "lpiSPIDelete", "lpiSPIAdoptUser", "lpiSPICancelWaiter", "lpiSPIInqVKName"};

class Component : public qmrun::QMRunTest {
 protected:
  void run() {
    build();
    startRunning();
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }
  std::vector<std::string> command(const std::vector<std::string>& steps) const {
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/spiapp", dir_,
                                    vkmtest::dataRoot()};
    all.insert(all.end(), steps.begin(), steps.end());
    return all;
  }
  std::string app(const std::vector<std::string>& steps) { return runProgram(command(steps)).Output; }
  std::string appAsOther(const std::vector<std::string>& steps) {
    std::string cmd;
    for (const std::string& s : command(steps)) cmd += (cmd.empty() ? "" : " ") + s;
    return commandAsOther(true, cmd);
  }
  // The end asked for: 0 controlled, 1 immediate.
  void end(u32 how = 1) {
    const qmrun::Reply r = QMRunTest::end(how);
    EXPECT_TRUE(r.Got) << r.Output;
    EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  }
};

// Define like another queue with no attributes (no attribute-error word
// comes back), inquire, set, put, get, purge and delete.
TEST_F(Component, AQueuesLifeThroughTheEntries) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string o = app({"conn", "def:KQ.L1:KQ.Q1", "inq:KQ.L1", "set:KQ.L1:77", "inq:KQ.L1",
                             "put:KQ.L1:hello", "inq:KQ.L1", "get:KQ.L1", "put:KQ.L1:again",
                             "put:KQ.L1:more", "inq:KQ.L1", "purge:KQ.L1", "inq:KQ.L1",
                             "del:KQ.L1", "inq:KQ.L1", "set:KQ.L1:5", "disc"});
  EXPECT_EQ(outcome(o, "def:KQ.L1:KQ.Q1"), "0/0") << o << records();
  EXPECT_EQ(num(fields(o, "def"), "err0"), -7) << o;
  const auto first = fields(o, "inq");
  EXPECT_EQ(num(first, "depth"), 0) << o;
  EXPECT_GT(num(first, "max"), 0) << o;
  // Two integers asked for three selectors: one per integer selector up
  // to two, the third word left alone; the name up to its end.
  EXPECT_EQ(num(first, "fence"), -7) << o;
  EXPECT_EQ(text(first, "name"), "KQ.L1") << o;
  EXPECT_EQ(outcome(o, "set:KQ.L1:77"), "0/0") << o;
  EXPECT_EQ(num(fields(o, "set"), "err0"), 0) << o;
  EXPECT_EQ(num(fields(o, "set"), "err1"), -7) << o;
  EXPECT_EQ(num(fields(o, "inq", 1), "max"), 77) << o;
  EXPECT_EQ(num(fields(o, "inq", 2), "depth"), 1) << o;
  EXPECT_EQ(outcome(o, "get:KQ.L1"), "0/0") << o;
  EXPECT_EQ(text(fields(o, "got"), "data"), "hello") << o;
  EXPECT_NE(num(fields(o, "got"), "extra"), -7) << o;  // the get's extra word came back
  EXPECT_EQ(num(fields(o, "inq", 3), "depth"), 2) << o;
  EXPECT_EQ(outcome(o, "purge:KQ.L1"), "0/0") << o;
  EXPECT_EQ(num(fields(o, "inq", 4), "depth"), 0) << o;
  EXPECT_EQ(outcome(o, "del:KQ.L1"), "0/0") << o;
  EXPECT_EQ(outcome(o, "inq:KQ.L1", 5), "2/2085") << o;
  EXPECT_EQ(num(fields(o, "inq", 5), "depth"), -7) << o;  // a failed inquire copies nothing
  // A set's reply holds its error words whatever its CompCode.
  EXPECT_EQ(outcome(o, "set:KQ.L1:5"), "2/2085") << o;
  EXPECT_EQ(num(fields(o, "set", 1), "err1"), -7) << o;
  // Neither 2085 breaks the connection.
  EXPECT_EQ(outcome(o, "disc"), "0/0") << o;
  end();
}

// Every entry on a connection of its own: each is answered by the queue
// manager (no transport failure), and one that ends with 2195 leaves its
// connection broken.  The reverse look-up always does.
TEST_F(Component, EveryEntryIsAnswered) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  std::vector<std::string> steps;
  for (const char* e : kEntries) {
    steps.push_back("conn");
    steps.push_back(std::string("one:") + e);
    steps.push_back("inq:KQ.Q1");
    steps.push_back("disc");
  }
  const std::string o = app(steps);
  int n = 0;
  for (const char* e : kEntries) {
    SCOPED_TRACE(e);
    const std::string answer = outcome(o, std::string("every ") + e);
    ASSERT_NE(answer, "none") << o;
    const long long reason = num(fields(o, std::string("every ") + e), "reason");
    EXPECT_NE(reason, 2009) << o;
    EXPECT_NE(reason, 2071) << o;
    EXPECT_NE(reason, 2018) << o;
    // After it, the connection serves on unless the entry ended with 2195.
    EXPECT_EQ(outcome(o, "inq:KQ.Q1", n), reason == 2195 ? "2/2009" : "0/0") << o;
    EXPECT_EQ(outcome(o, "disc", n), "0/0") << o;
    ++n;
  }
  EXPECT_EQ(outcome(o, "every lpiSPIInqVKName"), "2/2195") << o;
  EXPECT_EQ(outcome(o, "every lpiSPIInq1"), "0/0") << o;
  EXPECT_EQ(outcome(o, "every lpiSPIDefine"), "0/0") << o;
  EXPECT_EQ(outcome(o, "every lpiSPIDelete"), "0/0") << o;
  EXPECT_EQ(outcome(o, "every lpiSPIAdoptUser"), "0/0") << o;
  EXPECT_EQ(outcome(o, "every lpiSPIInquireResourceMgrs"), "0/0") << o;
  end();
}

// After a break every entry answers 2/2009 until the disconnect, which
// ends the connection cleanly; a cancel with options other than 0 and 1
// is refused before anything is sent, and breaks the connection too.
TEST_F(Component, AfterABreakEveryEntryAnswers2009) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string o = app({"conn", "spi:vkname", "every", "disc", "conn", "spi:cancel:2",
                             "inq:KQ.Q1", "disc"});
  EXPECT_EQ(outcome(o, "spi:vkname"), "2/2195") << o;
  for (const char* e : kEntries) EXPECT_EQ(outcome(o, std::string("every ") + e), "2/2009") << e << o;
  EXPECT_EQ(outcome(o, "disc"), "0/0") << o;
  EXPECT_EQ(outcome(o, "spi:cancel:2"), "2/2195") << o;
  EXPECT_EQ(outcome(o, "inq:KQ.Q1"), "2/2009") << o;
  EXPECT_EQ(outcome(o, "disc", 1), "0/0") << o;
  end();
}

// The identities a connection adopts: the installation's own user may take
// another's, and the queue manager then knows the connection's messages by
// that user; alter changes options and takes identities without a break.
TEST_F(Component, AdoptedAndAlteredIdentities) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  VKMTEST_SKIP_UNLESS_ROOT("takes the identity of the installation's user");
  run();
  const std::string o = app({"conn", "put:KQ.Q1:mine", "get:KQ.Q1", "adopt:vkm", "put:KQ.Q1:theirs",
                             "get:KQ.Q1", "alter:1:0x00100000", "ident", "alter:1:0x8", "ident",
                             "inq:KQ.Q1", "disc"});
  EXPECT_EQ(text(fields(o, "got"), "user"), "root") << o;
  EXPECT_EQ(outcome(o, "adopt:vkm"), "0/0") << o;
  EXPECT_EQ(text(fields(o, "got", 1), "data"), "theirs") << o;
  EXPECT_EQ(text(fields(o, "got", 1), "user"), "vkm") << o;
  EXPECT_EQ(outcome(o, "alter:1:0x00100000"), "0/0") << o;
  EXPECT_EQ(text(fields(o, "ident.value"), "uuid"), "IDA") << o;
  EXPECT_EQ(num(fields(o, "ident.value"), "offset"), 77) << o;
  EXPECT_EQ(outcome(o, "alter:1:0x8"), "2/2195") << o;
  EXPECT_EQ(num(fields(o, "ident.value", 1), "offset"), 77) << o;
  EXPECT_EQ(outcome(o, "inq:KQ.Q1"), "0/0") << o;  // alter breaks nothing
  EXPECT_EQ(outcome(o, "disc"), "0/0") << o;
  end();
}

// A member of the group that is neither root nor the installation's user
// may connect once it has the authority to, but may not take another
// user's identity.
TEST_F(Component, AnotherUserMayNotAdoptAnIdentity) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  VKMTEST_SKIP_UNLESS_ROOT("becomes another user");
  VKMTEST_SKIP_IF_ONLY_OWN_USER("an application of another user");
  run();
  vkmtest::openToGroup(qmPath("@ipcc"));
  const std::string granted = app({"conn", "setauth:" + dir_ + ":4:nobody:0x1", "disc"});
  EXPECT_EQ(outcome(granted, "setauth:" + dir_ + ":4:nobody:0x1"), "0/0") << granted;
  const std::string o = appAsOther({"conn", "adopt:vkm", "adopt:root", "inq:KQ.Q1", "disc"});
  ASSERT_EQ(outcome(o, "conn"), "0/0") << o;
  EXPECT_EQ(outcome(o, "adopt:vkm"), "2/2035") << o;
  EXPECT_EQ(outcome(o, "adopt:root"), "2/2035") << o;
  EXPECT_EQ(outcome(o, "disc"), "0/0") << o;
  end();
}

// A grant to another user through the service-provider call is stored
// with the queue manager's authorisation service: a later connection reads
// back exactly the last grant (a grant replaces the user's authorities, 0
// removes them); a user the machine does not know is refused with 2292 and
// changes nothing.
TEST_F(Component, AGrantToAnotherUserIsStoredAndReadBack) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  run();
  auto readBack = [&] {
    const std::string step = "getauth:KQ.Q1:0x10001:nobody";
    const std::string o = app({"conn", step, "disc"});
    EXPECT_EQ(outcome(o, step), "0/0") << o;
    return num(fields(o, "auth"), "value");
  };
  EXPECT_EQ(readBack(), 0);
  const struct {
    const char* Grant;
    const char* Outcome;
    long long Stored;
  } rows[] = {
      {"setauth:KQ.Q1:0x10001:nobody:0x8", "0/0", 0x8},
      {"setauth:KQ.Q1:0x10001:nobody:0x20018", "0/0", 0x20018},
      {"setauth:KQ.Q1:0x10001:nosuchusr:0x8", "2/2292", 0x20018},
      {"setauth:KQ.Q1:0x10001:nobody:0", "0/0", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Grant);
    const std::string o = app({"conn", r.Grant, "disc"});
    EXPECT_EQ(outcome(o, r.Grant), r.Outcome) << o;
    EXPECT_EQ(readBack(), r.Stored);
  }
  end();
}

// The status without a connection: running, then ended by a controlled
// end.
TEST_F(Component, TheStatusOfARunningAndAnEndedQueueManager) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("reads the controller's status block");
  run();
  std::string o = app({"status"});
  EXPECT_EQ(outcome(o, "status"), "0/0") << o;
  EXPECT_EQ(num(fields(o, "status.value"), "value"), 0) << o;
  end(0);
  o = app({"status"});
  EXPECT_EQ(outcome(o, "status"), "0/0") << o;
  EXPECT_EQ(num(fields(o, "status.value"), "value"), 1) << o;
}

// A controller killed leaves its block saying running: the status file,
// which says so too, then tells of an unexpected end; without the file the
// queue manager counts as ended.
TEST_F(Component, AKilledControllersStatus) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("reads the controller's status block");
  run();
  // The status file follows the shared status word a moment later.
  ASSERT_TRUE(vkmtest::waitFor([&] { return currentStatus() == "Running"; }))
      << currentStatus();
  kill(controller().Pid, SIGKILL);
  controller().reap(true);
  ASSERT_EQ(currentStatus(), "Running");
  std::string o = app({"status"});
  EXPECT_EQ(outcome(o, "status"), "0/0") << o;
  EXPECT_EQ(num(fields(o, "status.value"), "value"), 4) << o;
  ASSERT_EQ(unlink(qmPath("qmstatus.ini").c_str()), 0);
  o = app({"status"});
  EXPECT_EQ(outcome(o, "status"), "0/0") << o;
  EXPECT_EQ(num(fields(o, "status.value"), "value"), 1) << o;
}

}  // namespace
