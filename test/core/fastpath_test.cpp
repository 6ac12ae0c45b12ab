// The fast-path binding: applications (testbin's fastapp, linked with
// libqmapi_r alone) that connect with the fast-path option run the kernel in
// their own threads through the module apibind_r, against a queue manager
// that its controller runs.  The table the module fills, the connects it
// refuses (each leaving nothing attached), two threads' lifecycle, the
// verbs, the forced stops and the agent binding beside it.
#include <fstream>
#include <set>
#include <sstream>

#include "arc.h"
#include "qmrun.h"
#include "vkapi.h"

namespace {

using namespace std::chrono_literals;

class FastPath : public qmrun::QMRunTest {
 protected:
  void SetUp() override {
    QMRunTest::SetUp();
    unsetenv("VK_CONNECT_TYPE");
  }

  // fastapp with the queue manager's name (or another) and the steps, run
  // to its end: what it printed.
  std::string app(const std::vector<std::string>& steps, const std::string& qm = "") {
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/fastapp",
                                    qm.empty() ? dir_ : qm};
    all.insert(all.end(), steps.begin(), steps.end());
    return runProgram(all).Output;
  }
  // vkclient, the agent binding's application, as app.
  std::string agentApp(const std::vector<std::string>& steps) {
    setenv("VK_CONNECT_TYPE", "STANDARD", 1);
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/vkclient", dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    std::string out = runProgram(all).Output;
    unsetenv("VK_CONNECT_TYPE");
    return out;
  }
  size_t startApp(const std::vector<std::string>& steps) {
    std::vector<std::string> all = {dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    return startProgram("fastapp", all);
  }
  std::string appOut(size_t i) { return vkmtest::readFile(clients_[i].Out); }
  bool printed(size_t i, const std::string& text, std::chrono::seconds limit = 30s) {
    return vkmtest::waitFor([&] { return appOut(i).find(text) != std::string::npos; }, limit);
  }

  // The queue manager made and run in normal mode, until it runs.
  void run(const std::vector<std::string>& more = {}) {
    create(more);
    startRunning();
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }
  void endWith(u32 how) {
    const qmrun::Reply r = send("ZMSH", 1020, {how});
    ASSERT_TRUE(r.Got) << r.Output;
    EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  }
  // A new start of the queue manager that has ended: once every process of
  // the last run has gone, until it runs.
  void restart() {
    for (size_t k = 0; k < clients_.size(); ++k) clients_[k].reap(true);
    vkmtest::waitFor(
        [&] {
          for (const char* p : {"qmexecctl", "qmagent", "clusrepd", "ktlzlwa0", "runvkchi", "ktlpcsea",
                                "ktlhasmx", "ktlharmx", "ktlzllp0"}) {
            if (!serverPids(p, dir_).empty()) return false;
          }
          return true;
        },
        60s);
    killQueueManager();
    startRunning();
    ASSERT_EQ(status(), zslSTATUS_RUNNING)
        << "ecrc=" << ecrc() << " " << controller().output() << records();
  }
  static bool has(const std::string& out, const std::string& line) {
    return out.find(line) != std::string::npos;
  }
};

#define FASTPATH_SKIPS()                                                              \
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager"); \
  VKMTEST_SKIP_UNLESS_ROOT("the fast path runs as the installation's user or trusted")

// After the connect the table holds every entry of the module by its name
// but slot 56, and a second fill writes the same; the module has no
// VKStart.  The application's messages travel through the fast path.
TEST_F(FastPath, TheTableAndAConnectionsVerbs) {
  FASTPATH_SKIPS();
  run();
  const std::string out = app({"state", "conn", "table", "state", "open:KQ.Q1", "put:one",
                               "putp:two", "inq", "get", "get", "get", "close", "disc", "state"});
  for (const char* line :
       {"conn cc=0 reason=0\n", "table cc=0 reason=0 table=ok\n", "open:KQ.Q1 cc=0 reason=0\n",
        "put:one cc=0 reason=0\n", "putp:two cc=0 reason=0\n", "inq cc=0 reason=0 depth=2\n",
        "get cc=0 reason=0 data=one\n", "get cc=0 reason=0 data=two\n", "get cc=2 reason=2033\n",
        "close cc=0 reason=0\n", "disc cc=0 reason=0\n"}) {
    EXPECT_TRUE(has(out, line)) << line << out << records();
  }
  EXPECT_TRUE(has(out, "threads=1 session=1 anchor=1 services=1 list=1")) << out;
  EXPECT_TRUE(has(out, "disc cc=0 reason=0\nstate cc=0 reason=0 threads=0 session=0 anchor=0"))
      << out;
  endWith(1);
}

// The connects the fast path refuses, each leaving nothing attached: no
// count, no session anchor, no shared memory mapped.  A queue manager that
// does not run takes none (2059).  Root without the
// trusted option is neither trusted nor vkm:vkm (2012); a user outside the
// installation's group fails at the subpool (2035); a quiescing queue
// manager takes no new connection (2161).
TEST_F(FastPath, RefusedConnectsLeaveNothingAttached) {
  FASTPATH_SKIPS();
  const std::string nothing = "threads=0 session=0 anchor=0 services=0 list=- sysv=0";
  create();
  std::string out = app({"conn", "state"});
  EXPECT_TRUE(has(out, "conn cc=2 reason=2059\nstate cc=0 reason=0 " + nothing)) << out;
  startRunning();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  out = app({"connx", "state"});
  EXPECT_TRUE(has(out, "connx cc=2 reason=2012\nstate cc=0 reason=0 " + nothing)) << out;
  if (!vkmtest::onlyOwnUserMapped()) {
    vkmtest::openToGroup(qmPath("@ipcc/shmem"));
    out = commandAsOther(false, std::string(VKM_TEST_PROGDIR) + "/fastapp " + dir_ + " conn state");
    EXPECT_TRUE(has(out, "conn cc=2 reason=2035\nstate cc=0 reason=0 " + nothing)) << out;
  }
  // Quiescing: a controlled end waits for the agent's application.
  const size_t holder = startProgram("vkclient", {dir_, "conn", "sleep:8", "disc"});
  ASSERT_TRUE(printed(holder, "conn cc=0")) << appOut(holder);
  startClient(sendArgs("send", "ZMSH", 1020, {0}));
  ASSERT_TRUE(vkmtest::waitFor([&] { return status() == zslSTATUS_QUIESCING; }, 30s));
  out = app({"conn", "state"});
  EXPECT_TRUE(has(out, "conn cc=2 reason=2161\nstate cc=0 reason=0 " + nothing)) << out;
  EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
}

// Two threads connect and both are listed; when the first disconnects the
// services and the process anchor stay; when the second does, everything
// goes and the count is 0.
TEST_F(FastPath, TwoThreadsConnectAndLeave) {
  FASTPATH_SKIPS();
  run();
  const std::string out = app({"two"});
  EXPECT_TRUE(has(out, "two both threads=2 session=1 anchor=1 services=1 list=2")) << out;
  EXPECT_TRUE(has(out, "two one threads=1 session=1 anchor=1 services=1 list=1")) << out;
  EXPECT_TRUE(has(out, "two cc=0 reason=0 threads=0 session=0 anchor=0 services=0 list=- sysv=0"))
      << out;
  EXPECT_NE(client({"agents"}).find("fastpath count=0"), std::string::npos);
  endWith(1);
}

// An open of a list of two queues from object records that end at a guard
// page, with no response records: the kernel works on the module's copies
// and scratch records, so nothing beyond the caller's records is touched;
// a put to the list reaches both.  Begin without outside resource managers
// warns that none takes part (1/2121) and begins a unit of work that
// commits.
TEST_F(FastPath, AListOpenAndABeginWithoutOutsideResourceManagers) {
  FASTPATH_SKIPS();
  run({"queues=2"});
  std::string out = app({"conn", "open2:KQ.Q1:KQ.Q2", "put:both", "close", "open:KQ.Q2", "get",
                         "close", "open:KQ.Q1", "get", "begin", "puts:inunit", "cmit", "get",
                         "close", "disc"});
  for (const char* line :
       {"open2:KQ.Q1:KQ.Q2 cc=0 reason=0 known=2\n", "put:both cc=0 reason=0\n",
        "get cc=0 reason=0 data=both\nclose cc=0 reason=0\nopen:KQ.Q1 cc=0 reason=0\n"
        "get cc=0 reason=0 data=both\n",
        "begin cc=1 reason=2121\nputs:inunit cc=0 reason=0\ncmit cc=0 reason=0\n"
        "get cc=0 reason=0 data=inunit\n"}) {
    EXPECT_TRUE(has(out, line)) << line << out << records();
  }
  endWith(1);
}

// The XA and service-provider slots the fast path answers itself: the
// recovery scan's flags (start and end of scan each add their bit; a scan
// with neither is the kernel's to refuse), a negative count (XAER_INVAL)
// and a count of 0; the resolve of XA
// transactions is not offered (2/2012); the backout in place of a global
// unit of work reports 1/2003 and leaves nothing of the unit.
TEST_F(FastPath, XAAndServiceProviderSlots) {
  FASTPATH_SKIPS();
  run();
  const std::string out =
      app({"conn", "xarecover:10:1800000", "xarecover:10:0", "xarecover:-1:0", "xarecover:0:1800000",
           "resolvexa", "open:KQ.Q1", "begin", "puts:undone", "rollback", "get", "close", "disc"});
  EXPECT_TRUE(has(out, "returned=0 scan=7008a rest=untouched\n")) << out;
  EXPECT_TRUE(has(out, "returned=0 scan=4008a rest=untouched\nxarecover:-1:0")) << out;
  EXPECT_TRUE(has(out, "xarecover:-1:0 cc=0 reason=0 rc=-5 returned=0 scan=4008a\n")) << out;
  // A count of 0 allocates nothing and copies nothing, whatever the kernel says.
  EXPECT_TRUE(has(out, "returned=0 scan=7008a rest=untouched\nresolvexa")) << out;
  EXPECT_TRUE(has(out, "resolvexa cc=2 reason=2012\n")) << out;
  EXPECT_TRUE(has(out, "puts:undone cc=0 reason=0\nrollback cc=1 reason=2003\nget cc=2 reason=2033"))
      << out;
  endWith(1);
}

// Branches that a transaction manager prepared through the agent binding
// and left in doubt, seen through the fast path's table with the arguments
// the switch entries pass: a recovery scan into 10 XIDs fills exactly the
// 3 there are, as published XIDs, and leaves the rest as it was.  The
// commit and rollback slots take the kernel's block of a branch: the
// kernel refuses the outcome on a connection that no xa_open made
// (XAER_PROTO), a block without an XID the slot refuses itself
// (XAER_INVAL), and the branches stay in doubt, their work unseen.
TEST_F(FastPath, TheRecoveryScanAndTheOutcomesOfPreparedBranches) {
  FASTPATH_SKIPS();
  run();
  setenv("VK_CONNECT_TYPE", "STANDARD", 1);
  std::vector<std::string> steps = {std::string(VKM_TEST_PROGDIR) + "/testtm",
                                    std::string(VKM_TEST_BINARY_DIR) + "/lib/vkmxa_r", dir_,
                                    "open:1", "conn", "oq:KQ.Q1"};
  for (const char* g : {"GA", "GB", "GC"}) {
    for (const std::string& step : {std::string("start:") + g, std::string("put:") + g,
                                    std::string("end:") + g + ":4000000",
                                    std::string("prepare:") + g}) {
      steps.push_back(step);
    }
  }
  steps.push_back("exit");
  const std::string prepared = runProgram(steps).Output;
  unsetenv("VK_CONNECT_TYPE");
  ASSERT_TRUE(has(prepared, "prepare:GC rc=0\n")) << prepared;
  const std::string out = app({"conn", "xarecover:10:1800000", "xacommit:GA", "xarollback:GB",
                               "xacommit:-", "xarollback:-", "xarecover:10:1800000", "disc"});
  const std::string format = std::to_string(0x544D5841) + "/";
  const std::string scan = "xarecover:10:1800000 cc=0 reason=0 rc=0 returned=3 scan=7008a";
  size_t first = out.find(scan);
  ASSERT_NE(first, std::string::npos) << out << records();
  const std::string line = out.substr(first, out.find('\n', first) - first);
  for (const char* g : {"GA", "GB", "GC"}) {
    EXPECT_NE(line.find(" xid=" + format + g + "/b1"), std::string::npos) << g << " " << line;
  }
  EXPECT_NE(line.find(" rest=untouched"), std::string::npos) << line;
  const std::string proto = std::to_string(arcE_XAER_PROTO);
  for (const std::string& outcome :
       {"xacommit:GA cc=0 reason=0 rc=" + proto, "xarollback:GB cc=0 reason=0 rc=" + proto,
        std::string("xacommit:- cc=0 reason=0 rc=-5"),
        std::string("xarollback:- cc=0 reason=0 rc=-5\n") + line}) {
    EXPECT_TRUE(has(out, outcome + "\n")) << outcome << "\n" << out;
  }
  const std::string back = agentApp({"conn", "open:KQ.Q1", "get", "close", "disc"});
  EXPECT_TRUE(has(back, "get cc=2 reason=2033\n")) << back;
  endWith(1);
}

// A fast-path application killed with a unit of work open, after a
// persistent put outside syncpoint: the controller's supervision takes its
// entry off the list, the other applications (agent and fast path) go on,
// an immediate end ends normally, and after a restart the persistent
// message is there and the one put under syncpoint never appears.
TEST_F(FastPath, AKilledApplicationLeavesTheOthersGoingOn) {
  FASTPATH_SKIPS();
  run({"queues=2"});
  const size_t victim = startApp({"conn", "open:KQ.Q1", "putp:kept", "puts:lost", "sleep:120"});
  ASSERT_TRUE(printed(victim, "puts:lost cc=0 reason=0")) << appOut(victim);
  EXPECT_NE(client({"agents"}).find("fastpath count=1"), std::string::npos);
  kill(clients_[victim].Pid, SIGKILL);
  clients_[victim].reap(true);
  EXPECT_TRUE(vkmtest::waitFor(
      [&] { return client({"agents"}).find("fastpath count=0") != std::string::npos; }, 60s))
      << client({"agents"});
  std::string out = agentApp({"conn", "open:KQ.Q2", "put:agent", "get", "close", "disc"});
  EXPECT_TRUE(has(out, "get cc=0 reason=0 data=agent\n")) << out;
  out = app({"conn", "open:KQ.Q2", "put:fast", "get", "close", "disc"});
  EXPECT_TRUE(has(out, "get cc=0 reason=0 data=fast\n")) << out;
  endWith(1);
  restart();
  out = agentApp({"conn", "open:KQ.Q1", "get", "get", "close", "disc"});
  EXPECT_TRUE(has(out, "get cc=0 reason=0 data=kept\nget cc=2 reason=2033\n")) << out;
  endWith(1);
}

// Eight fast-path applications of four threads each and four applications
// of the agent binding on one queue: every message is got once, none is
// lost or doubled, and every application ends with all its threads.
TEST_F(FastPath, FastPathAndAgentApplicationsShareAQueue) {
  FASTPATH_SKIPS();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kEach = 5;  // the sanitizers' kernel is many times slower
#else
  constexpr int kEach = 40;
#endif
  constexpr int kFast = 8, kFastThreads = 4, kAgents = 4, kAgentThreads = 2;
  run();
  std::vector<size_t> fast, agents;
  for (int a = 0; a < kFast; ++a) {
    fast.push_back(startApp({"threads:" + std::to_string(kFastThreads) + ":" +
                             std::to_string(kEach) + ":KQ.Q1"}));
  }
  setenv("VK_CONNECT_TYPE", "STANDARD", 1);
  for (int a = 0; a < kAgents; ++a) {
    agents.push_back(startProgram("vkthreads", {dir_, std::to_string(a),
                                                std::to_string(kAgentThreads),
                                                std::to_string(kEach), "KQ.Q1"}));
  }
  unsetenv("VK_CONNECT_TYPE");
  std::multiset<std::string> got;
  auto collect = [&](size_t i, const std::string& last, const std::string& clean, int threads) {
    // Until the last line comes, or the application has ended without it.
    vkmtest::waitFor(
        [&] {
          if (appOut(i).find(last) != std::string::npos) return true;
          clients_[i].reap(false);
          return clients_[i].Ended;
        },
        180s);
    ASSERT_NE(appOut(i).find(last), std::string::npos)
        << "ended=" << clients_[i].Ended << " status=" << clients_[i].Status << "\n"
        << appOut(i) << records();
    std::istringstream in(appOut(i));
    int ended = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("got ", 0) == 0) got.insert(line.substr(4));
      if (line.rfind("thread ", 0) == 0) {
        ++ended;
        EXPECT_NE(line.find(clean), std::string::npos) << line;
      }
    }
    EXPECT_EQ(ended, threads) << appOut(i);
  };
  for (size_t i : fast) collect(i, "threads:", "failed=0", kFastThreads);
  for (size_t i : agents) {
    collect(i, "thread " + std::to_string(kAgentThreads - 1) + " ",
            "conn=0/0 open=0/0 put=0/0 get=0/0 close=0/0 disc=0/0", kAgentThreads);
  }
  EXPECT_EQ(got.size(), static_cast<size_t>((kFast * kFastThreads + kAgents * kAgentThreads) * kEach));
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "none twice";
  endWith(1);
}

// The forced stops.  Once an immediate end has begun, a verb fails with
// 2162 without entering the kernel, and the connection is broken and
// cleared up (a put after it: 2009, nothing put); with the connect option
// 0x100000 the work goes on; a preemptive end fails it with 2162 even so.
// The end runs to its end; after a restart the first message is there and
// the second is not.
TEST_F(FastPath, PutsDuringAnEndAsTheConnectOptionsSay) {
  FASTPATH_SKIPS();
  const struct {
    u32 How;
    const char* Options;
    const char* Second;
  } rows[] = {
      {1, "1", "inq cc=2 reason=2162 depth=-1\nputp:b cc=2 reason=2009\nstate cc=0 reason=0 "
               "threads=0 session=0"},
      {1, "100001", "inq cc=0 reason=0 depth=1\n"},
      {2, "100001", "inq cc=2 reason=2162 depth=-1\n"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Options);
    run();
    const std::string go = vkmtest::dataRoot() + "/" + dir_ + ".go";
    const size_t i = startApp({std::string("conn:") + row.Options, "open:KQ.Q1", "putp:a",
                               "waitfor:" + go, "inq", "putp:b", "state"});
    ASSERT_TRUE(printed(i, "putp:a cc=0")) << appOut(i);
    startClient(sendArgs("send", "ZMSH", 1020, {row.How}));
    const u32 ending = row.How == 1 ? zslSTATUS_ENDING_IMMEDIATE : zslSTATUS_ENDING_PREEMPTIVE;
    ASSERT_TRUE(vkmtest::waitFor([&] { return status() == ending; }, 30s));
    { std::ofstream(go).flush(); }
    EXPECT_TRUE(printed(i, row.Second)) << appOut(i) << records();
    EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
    unlink(go.c_str());
    // What is left of the application (the end kills one still attached).
    clients_[i].reap(true);
    if (row.Options[1] == '\0') {
      restart();
      const std::string back = agentApp({"conn", "open:KQ.Q1", "get", "get", "close", "disc"});
      EXPECT_TRUE(has(back, "get cc=0 reason=0 data=a\nget cc=2 reason=2033\n")) << back;
      endWith(1);
    }
    again();
  }
}

}  // namespace
