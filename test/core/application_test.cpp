// An application of the queue manager as a user builds it (testbin's
// vkclient: C, vkapi.h, libqmapi_r alone) against a queue manager run by
// its controller in normal mode, which runs once its repository manager
// has connected: the connects it is refused, its messages, a connection
// that breaks when its agent is killed, a persistent message that outlives
// the whole queue manager killed, and the ends with the repository manager
// connected.
#include <set>

#include "convtest.h"
#include "qmrun.h"
#include "vkapi.h"

namespace {

using namespace std::chrono_literals;

class Application : public qmrun::QMRunTest {
 protected:
  void SetUp() override {
    QMRunTest::SetUp();
    setenv("VK_CONNECT_TYPE", "STANDARD", 1);
  }
  void TearDown() override {
    unsetenv("VK_CONNECT_TYPE");
    QMRunTest::TearDown();
  }

  // vkclient with the queue manager's name (or another) and the steps, run
  // to its end: what it printed.
  std::string app(const std::vector<std::string>& steps, const std::string& qm = "") {
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/vkclient",
                                    qm.empty() ? dir_ : qm};
    all.insert(all.end(), steps.begin(), steps.end());
    return runProgram(all).Output;
  }

  // vkclient as another user (a member of the installation's group or
  // not): what it printed; root only.
  std::string appAsOther(bool groupMember, const std::vector<std::string>& steps) {
    std::string cmd = "VK_CONNECT_TYPE=STANDARD " + std::string(VKM_TEST_PROGDIR) + "/vkclient " +
                      dir_;
    for (const std::string& s : steps) cmd += " " + s;
    return commandAsOther(groupMember, cmd);
  }

  // The queue manager made and run in normal mode, until it runs.
  void run() {
    build();
    startRunning();
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }
  // vkclient left running with its steps: its index in clients_.
  size_t startApp(const std::vector<std::string>& steps) {
    std::vector<std::string> all = {dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    return startProgram("vkclient", all);
  }
  std::string appOut(size_t i) { return vkmtest::readFile(clients_[i].Out); }
  // The end asked for (word 0 controlled, 1 immediate), and its outcome.
  void endWith(u32 how) {
    const qmrun::Reply r = end(how);
    ASSERT_TRUE(r.Got) << r.Output;
    EXPECT_EQ(r.CompCode, 0u);
    EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  }

  static std::string refused(VKLONG reason) {
    return "conn cc=2 reason=" + std::to_string(reason);
  }
};

// Before any agent is asked for: a queue manager that does not run, a name
// vks.ini does not know.
TEST_F(Application, ConnectsRefusedBeforeAnAgentIsAskedFor) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  create();
  std::string out = app({"conn"});
  EXPECT_NE(out.find(refused(VKRC_Q_MGR_NOT_AVAILABLE)), std::string::npos) << out;
  out = app({"conn"}, vkmtest::uniqueName("NOQM"));
  EXPECT_NE(out.find(refused(VKRC_Q_MGR_NAME_ERROR)), std::string::npos) << out;
}

// A user outside the queue manager's group is refused at the subpool's
// start: 2035.
TEST_F(Application, AUserOutsideTheGroupIsNotAuthorised) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  VKMTEST_SKIP_UNLESS_ROOT("a client of another user");
  VKMTEST_SKIP_IF_ONLY_OWN_USER("a client of another user");
  create();
  start(true);
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  vkmtest::openToGroup(qmPath("@ipcc/shmem"));
  const std::string out = appAsOther(false, {"conn"});
  EXPECT_NE(out.find(refused(VKRC_NOT_AUTHORIZED)), std::string::npos) << out;
  const qmrun::Reply r = send("ZMSH", 1020, {1});
  EXPECT_TRUE(r.Got) << r.Output;
  EXPECT_EQ(waitEnd(), 0);
}


// Everything of one application's connection: connect (again: 1/2002 and
// the same handle), open, puts and gets, close, disconnect (again: 2018).
TEST_F(Application, AnApplicationPutsAndGetsThroughItsAgent) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string out = app({"conn", "conn", "open:KQ.Q1", "put:hello", "putp:kept", "get",
                               "get", "get", "close", "disc", "disc"});
  const char* const expected[] = {"conn cc=0 reason=0\n",
                                  "conn cc=1 reason=2002\n",
                                  "open:KQ.Q1 cc=0 reason=0\n",
                                  "put:hello cc=0 reason=0\n",
                                  "putp:kept cc=0 reason=0\n",
                                  "get cc=0 reason=0 data=hello\n",
                                  "get cc=0 reason=0 data=kept\n",
                                  "get cc=2 reason=2033\n",
                                  "close cc=0 reason=0\n",
                                  "disc cc=0 reason=0 hconn=-1\n",
                                  "disc cc=2 reason=2018 hconn=-1\n"};
  std::string all;
  for (const char* line : expected) all += line;
  EXPECT_EQ(out, all) << records();
  endWith(1);
}

// A message put in CCSID 500 and got with the convert option into 850 comes
// back as its 850 text with the descriptor saying 850; asked for in 500 it
// is the bytes as they were put.
TEST_F(Application, AGetConvertsTheMessageIntoTheCallersCCSID) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  ASSERT_TRUE(convtest::install());
  const std::string text = "Hi,[1+1=2]!";
  auto hex = [](const std::string& bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
      snprintf(two, sizeof two, "%02x", c);
      out += two;
    }
    return out;
  };
  // The text in CCSID 500, as the put sends it.
  const std::string ebcdic = "\xc8\x89\x6b\x4a\xf1\x4e\xf1\x7e\xf2\x5a\x4f";
  const std::string put = "putin:500:" + text;
  const std::string out = app({"conn", "open:KQ.Q1", put, put, "getconv:850", "getconv:500",
                               "close", "disc"});
  EXPECT_NE(out.find(put + " cc=0 reason=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("getconv:850 cc=0 reason=0 ccsid=850 hex=" + hex(text) + "\n"),
            std::string::npos)
      << out << records();
  EXPECT_NE(out.find("getconv:500 cc=0 reason=0 ccsid=500 hex=" + hex(ebcdic) + "\n"),
            std::string::npos)
      << out << records();
  endWith(1);
}

// The ends with the repository manager connected: a controlled end ends
// once the stand-in has left, as "Ended"; an immediate one as
// "EndedImmediately".
TEST_F(Application, EndsWithTheRepositoryManagerConnected) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  const struct {
    u32 How;
    const char* Status;
  } rows[] = {{0, "Ended"}, {1, "EndedImmediately"}};
  for (const auto& row : rows) {
    run();
    ASSERT_TRUE(vkmtest::waitFor([&] { return !repositoryPids().empty(); }, 30s));
    endWith(row.How);
    EXPECT_EQ(currentStatus(), row.Status) << row.How;
    EXPECT_TRUE(repositoryPids().empty()) << row.How;
    EXPECT_EQ(ecrc(), 0) << row.How;
    again();
  }
}

// The agent killed while the application waits in a get: 2009 within 10
// seconds; every later verb gets 2009 without reaching anybody, and the
// disconnect ends it well.
TEST_F(Application, AConnectionWhoseAgentIsKilledBreaks) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const size_t i = startApp({"conn", "open:KQ.Q1", "get:60000", "put:late", "close", "disc"});
  ASSERT_TRUE(vkmtest::waitFor([&] { return appOut(i).find("open:KQ.Q1 cc=0") != std::string::npos; },
                               30s))
      << appOut(i);
  std::this_thread::sleep_for(500ms);  // into the waiting get
  const auto killed = std::chrono::steady_clock::now();
  for (pid_t p : agentPids()) kill(p, SIGKILL);
  ASSERT_TRUE(vkmtest::waitFor([&] { return appOut(i).find("get:60000 ") != std::string::npos; },
                               30s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  ASSERT_TRUE(vkmtest::waitFor([&] { return appOut(i).find("disc ") != std::string::npos; }, 30s))
      << appOut(i);
  const std::string out = appOut(i);
  for (const char* line : {"get:60000 cc=2 reason=2009\n", "put:late cc=2 reason=2009\n",
                           "close cc=2 reason=2009\n", "disc cc=0 reason=0 hconn=-1\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
}

// A persistent message put and acknowledged before the controller, the
// agents and the helpers are all killed is got after a new start.
TEST_F(Application, APersistentMessageOutlivesTheQueueManagerKilled) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  std::string out = app({"conn", "open:KQ.Q1", "putp:durable", "close", "disc"});
  ASSERT_NE(out.find("putp:durable cc=0 reason=0"), std::string::npos) << out;
  killQueueManager();
  startRunning();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  out = app({"conn", "open:KQ.Q1", "get", "close", "disc"});
  EXPECT_NE(out.find("get cc=0 reason=0 data=durable"), std::string::npos) << out;
  endWith(1);
}

// Sixteen applications started at once all connect: those that find the
// controller's request pipe taken wait their turn (they have no wait event
// of their own yet).  As the test's user every connect succeeds; as
// another member of the group every one reaches the kernel, which knows
// that user and refuses it 2035, and none is turned away 2059.
TEST_F(Application, ApplicationsConnectingAtOnceAllReachTheirAgent) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  constexpr int kApps = 16;
  const std::string one = "VK_CONNECT_TYPE=STANDARD " + std::string(VKM_TEST_PROGDIR) +
                          "/vkclient " + dir_ + " conn disc";
  std::string all = "(";
  for (int a = 0; a < kApps; ++a) all += one + " & ";
  all += "wait)";
  const auto count = [](const std::string& out, const std::string& line) {
    int n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  const auto started = std::chrono::steady_clock::now();
  std::string out = runProgram({"/bin/sh", "-c", all}).Output;
  EXPECT_EQ(count(out, "conn cc=0 reason=0\n"), kApps) << out << records();
  EXPECT_EQ(count(out, "disc cc=0 reason=0"), kApps) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  if (geteuid() == 0 && !vkmtest::onlyOwnUserMapped()) {
    vkmtest::openToGroup(qmPath("@ipcc/shmem"));
    out = commandAsOther(true, all);
    EXPECT_EQ(count(out, refused(VKRC_NOT_AUTHORIZED) + "\n"), kApps) << out << records();
    EXPECT_EQ(count(out, refused(VKRC_Q_MGR_NOT_AVAILABLE)), 0) << out;
  }
  endWith(1);
}

// An application stopped while it holds the request pipe (its request to
// the controller sent, the answer not taken), the next ones waiting behind
// it, and then killed: the waiters take the pipe over from the dead holder
// within their wait's cycle and connect.  The time counts from the kill,
// not from the start of the programs, which a loaded machine stretches: the
// waiters, already waiting then, take the pipe over within one cycle (30 s)
// and the controller, held by the dead holder's request, goes on at its
// next watch (10 s): about 40 s here.  On a loaded machine a waiter can
// miss its first turn and take the pipe over at the next cycle (67 s was
// seen under CI's load), so the bound allows a second cycle: what it
// catches is waiters that never go on.
TEST_F(Application, ConnectsWaitingBehindAKilledHolderGoOn) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  if (!VKM_FAULT_INJECTION) GTEST_SKIP() << "needs the fault points";
  run();
  const std::string client = "VK_CONNECT_TYPE=STANDARD " + std::string(VKM_TEST_PROGDIR) +
                             "/vkclient " + dir_ + " conn disc";
  std::string script = "(VKM_FAULTS=zcpSendOnPipe=stop " + client + " & holder=$!; sleep 1; ";
  for (int a = 0; a < 4; ++a) script += client + " & ";
  script += "sleep 1; echo killed at $(date +%s%N); kill -9 $holder; wait)";
  const std::string out = runProgram({"/bin/sh", "-c", script}).Output;
  const auto ended = std::chrono::system_clock::now();
  const size_t mark = out.find("killed at ");
  ASSERT_NE(mark, std::string::npos) << out;
  const std::chrono::nanoseconds sinceEpoch(std::stoll(out.substr(mark + 10)));
  const std::chrono::system_clock::time_point killed{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(sinceEpoch)};
  int connected = 0;
  for (size_t at = out.find("conn cc=0 reason=0\n"); at != std::string::npos;
       at = out.find("conn cc=0 reason=0\n", at + 1)) {
    ++connected;
  }
  EXPECT_EQ(connected, 4) << out << records();
  EXPECT_LT(ended - killed, 80s) << out;
  EXPECT_NE(app({"conn", "disc"}).find("conn cc=0 reason=0"), std::string::npos);
  endWith(1);
}

// Sixteen applications of two threads each, every thread with its own
// connection, all started at once: they connect together, and put and get
// at once on one queue and on four.  Every message is got once, none is
// lost.
TEST_F(Application, ConcurrentApplicationsLoseAndDoubleNothing) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  constexpr int kApps = 16, kThreads = 2, kEach = 40;
  const struct {
    const char* What;
    std::vector<std::string> Queues;
  } rows[] = {{"one queue", {"KQ.Q1"}}, {"four queues", {"KQ.Q1", "KQ.Q2", "KQ.Q3", "KQ.Q4"}}};
  for (const auto& row : rows) {
    build({"queues=4"});
    startRunning();
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
    std::vector<size_t> apps;
    for (int a = 0; a < kApps; ++a) {
      std::vector<std::string> args = {dir_, std::to_string(a), std::to_string(kThreads),
                                       std::to_string(kEach)};
      args.insert(args.end(), row.Queues.begin(), row.Queues.end());
      apps.push_back(startProgram("vkthreads", args));
    }
    std::multiset<std::string> got;
    for (size_t i : apps) {
      ASSERT_TRUE(vkmtest::waitFor(
          [&] { return appOut(i).find("thread " + std::to_string(kThreads - 1) + " ") !=
                       std::string::npos; },
          120s))
          << row.What << "\n" << appOut(i) << records();
      const std::string out = appOut(i);
      std::istringstream in(out);
      int ended = 0;
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("got ", 0) == 0) got.insert(line.substr(4));
        if (line.rfind("thread ", 0) == 0) {
          ++ended;
          EXPECT_NE(line.find("conn=0/0 open=0/0 put=0/0 get=0/0 close=0/0 disc=0/0"),
                    std::string::npos)
              << row.What << ": " << line;
        }
      }
      EXPECT_EQ(ended, kThreads) << row.What << "\n" << out;
    }
    EXPECT_EQ(got.size(), static_cast<size_t>(kApps * kThreads * kEach)) << row.What;
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size())
        << row.What << ": none twice";
    endWith(1);
    again();
  }
}

}  // namespace
