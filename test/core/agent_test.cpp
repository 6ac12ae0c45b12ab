// Agents through the controller, with real processes: the controller's
// admission of "ZMSA", the parameter file and start of qmagent, the choice
// of an agent, "ZMST" and the connection threads, and the identity the
// kernel gives every requester.
#include <gtest/gtest.h>

#include <pwd.h>

#include <map>
#include <regex>

#include "qmrun.h"
#include "rfi.h"

namespace {

using qmrun::QMRunTest;
using namespace std::chrono_literals;

constexpr u32 kWhileCreating = 0x20000;

// The fields of the first line of out that begins with what, as numbers.
std::map<std::string, long long> fields(const std::string& out, const std::string& what,
                                        int nth = 0) {
  std::map<std::string, long long> f;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(what + " ", 0) != 0 || nth-- > 0) continue;
    std::istringstream words(line.substr(what.size()));
    for (std::string w; words >> w;) {
      const size_t eq = w.find('=');
      if (eq == std::string::npos) continue;
      const std::string v = w.substr(eq + 1);
      if (v.empty()) continue;
      if (v.find_first_not_of("0123456789") == std::string::npos) {
        f[w.substr(0, eq)] = std::stoll(v);
      } else if (v.find_first_not_of("0123456789abcdef") == std::string::npos) {
        f[w.substr(0, eq)] = std::stoll(v, nullptr, 16);
      }
    }
    return f;
  }
  return f;
}

class Agents : public QMRunTest {
 protected:
  // A queue manager in create mode with extra tuning lines.
  void runQM(const std::string& tuning = "") {
    create();
    if (!tuning.empty()) {
      std::ofstream(qmPath("qm.ini"), std::ios::app) << "TuningParameters:\n" << tuning;
    }
    start(true);
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }
  std::string connect(const std::vector<std::string>& more = {}, u32 threaded = 1,
                      u32 options = kWhileCreating, int cls = 0) {
    std::vector<std::string> args = {"connect", "10", std::to_string(threaded),
                                     std::to_string(options), std::to_string(cls)};
    args.insert(args.end(), more.begin(), more.end());
    return client(args);
  }
  // The pid of every agent and its count, from the anchors.
  std::vector<std::map<std::string, long long>> agentRows() {
    const std::string out = client({"agents"});
    std::vector<std::map<std::string, long long>> rows;
    for (int n = 0;; ++n) {
      auto f = fields(out, "agent", n);
      if (f.empty()) break;
      rows.push_back(f);
    }
    return rows;
  }
  std::map<std::string, long long> anchorOf(long long pid) {
    for (auto& r : agentRows())
      if (r["pid"] == pid) return r;
    return {};
  }
  std::string clientOut(size_t i) { return vkmtest::readFile(clients_[i].Out); }
  // Whether a first-failure record holds the text.
  static bool recordWith(const std::string& text) {
    for (const std::string& f : vkmtest::filesIn(vkmtest::errorsDir()))
      if (vkmtest::readFile(f).find(text) != std::string::npos) return true;
    return false;
  }
  void end() {
    const qmrun::Reply r = send("ZMSH", 1020, {1});
    EXPECT_TRUE(r.Got) << r.Output;
    EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  }
};


// The admission of "ZMSA", checked in the order the controller checks:
// each refusal is a "ZRSA" of 312 bytes and the configuration's.
TEST_F(Agents, AdmissionRefusesInOrder) {
  struct Row {
    const char* What;
    u32 Options;
    long long Class;
    u32 Reason;
  };
  runQM();
  const std::vector<Row> running = {
      {"create mode without 0x20000", 0, 0, 2217},
      {"class index 3", kWhileCreating, 3, 2195},
      {"class index -1", kWhileCreating, -1, 2195},
  };
  auto check = [&](const Row& r) {
    SCOPED_TRACE(r.What);
    const std::string out = connect({}, 1, r.Options, static_cast<int>(r.Class));
    auto z = fields(out, "zrsa");
    ASSERT_FALSE(z.empty()) << out << records();
    EXPECT_EQ(z["cc"], 2) << out;
    EXPECT_EQ(z["reason"], r.Reason) << out;
    EXPECT_EQ(z["len"], 312 + z["config"]) << out;
    EXPECT_EQ(z["agentpid"], 0) << out;
  };
  for (const Row& r : running) check(r);
  EXPECT_TRUE(agentPids().empty());
  // A connection that holds the queue manager while it quiesces.
  const size_t held = startClient({"connect", "10", "1", std::to_string(kWhileCreating), "0", "st",
                                   "hold:60"});
  ASSERT_TRUE(vkmtest::waitFor([&] { return clientOut(held).find("holding") != std::string::npos; },
                               30s))
      << clientOut(held) << records();
  const qmrun::Reply q = send("ZMSH", 1020, {0});
  ASSERT_TRUE(q.Got) << q.Output;
  EXPECT_EQ(q.CompCode, 0u);
  ASSERT_EQ(status(), zslSTATUS_QUIESCING);
  check({"quiescing without 0x20", kWhileCreating, 0, 2161});
  const qmrun::Reply i = send("ZMSH", 1020, {1});
  ASSERT_TRUE(i.Got) << i.Output;
  check({"ending", kWhileCreating | 0x20, 0, 2162});
  kill(clients_[held].Pid, SIGKILL);
  EXPECT_EQ(waitEnd(), 0) << controller().output() << records();

  // Normal mode before the repository manager has connected (an
  // environment check that refuses every connect keeps it out).
  again();
  create();
  faults_ = "srvenv.check=fail@1+";
  start(false);
  ASSERT_EQ(status(), zslSTATUS_STARTING) << controller().output() << records();
  check({"normal mode before the repository", 0, 0, 2059});
  const qmrun::Reply r = send("ZMSH", 1020, {1});
  EXPECT_TRUE(r.Got) << r.Output;
  EXPECT_EQ(waitEnd(), 0);
}

// A request whose pid is not the pid of the process the kernel reports for
// the socket is refused, whatever else it says.
TEST_F(Agents, ARequesterThatIsNotItsPidIsRefused) {
  runQM();
  const std::string out = connect({"pid=" + std::to_string(getppid())});
  auto z = fields(out, "zrsa");
  EXPECT_EQ(z["cc"], 2) << out;
  EXPECT_EQ(z["reason"], 2035) << out;
  EXPECT_TRUE(agentPids().empty());
  // The refused connection left nothing that misleads the next one.
  const std::string good = connect();
  EXPECT_EQ(fields(good, "zrsa")["cc"], 0) << good << records();
  end();
}

// The user and group in the connection block are the kernel's, not the
// request's: a client of another user gets its own uid recorded.
TEST_F(Agents, TheVerifiedUserReachesTheConnectionBlock) {
  VKMTEST_SKIP_UNLESS_ROOT("a client of another user");
  VKMTEST_SKIP_IF_ONLY_OWN_USER("a client of another user");
  runQM();
  vkmtest::openToGroup(qmPath("@ipcc/shmem"));
  const std::string out = clientAsOther(true, {"connect", "10", "1", std::to_string(kWhileCreating),
                                               "0"});
  auto z = fields(out, "zrsa");
  ASSERT_EQ(z["cc"], 0) << out << records();
  ASSERT_NE(z["uid"], 0) << out;
  const std::string blocks = client({"agents"});
  auto b = fields(blocks, "block");
  EXPECT_EQ(b["applpid"], z["pid"]) << blocks;
  EXPECT_EQ(b["uid"], z["uid"]) << blocks;
  end();
}

// Which agent a connection gets, for the class's limits: one class per
// row, each with its AgentClassLimit (soft, hard, threshold), the
// connections made one after another, and for each the agent it must get
// (0 the first agent of the class started, 1 the second...).
TEST_F(Agents, TheChoiceOfAnAgent) {
  struct Row {
    const char* What;
    const char* Limits;
    std::vector<int> AgentOf;
    long long Start;
  };
  const std::vector<Row> rows = {
      {"two connections share a multi-threaded agent", "(63,64,500)", {0, 0}, 1},
      {"hard limit 1: an agent each, no ZMST", "(1,1,500)", {0, 1, 2}, 0},
      {"at the threshold: up to the hard limit, then a new agent", "(1,2,1)", {0, 0, 1}, 1},
  };
  std::string tuning;
  for (size_t c = 0; c < rows.size(); ++c) {
    tuning += "   AgentClassLimit" + std::to_string(c + 1) + "=" + rows[c].Limits + "\n";
  }
  runQM(tuning);
  size_t agents = 0;
  for (size_t c = 0; c < rows.size(); ++c) {
    const Row& r = rows[c];
    SCOPED_TRACE(r.What);
    std::vector<long long> started;
    for (size_t i = 0; i < r.AgentOf.size(); ++i) {
      const std::string out = connect({}, 1, kWhileCreating, static_cast<int>(c));
      auto z = fields(out, "zrsa");
      ASSERT_EQ(z["cc"], 0) << out << records();
      EXPECT_EQ(z["start"], r.Start) << out;
      const long long pid = z["agentpid"];
      if (static_cast<size_t>(r.AgentOf[i]) == started.size()) started.push_back(pid);
      ASSERT_LT(static_cast<size_t>(r.AgentOf[i]), started.size()) << out;
      EXPECT_EQ(pid, started[r.AgentOf[i]]) << "connection " << i << "\n" << out;
    }
    agents += started.size();
    auto f = fields(client({"agents"}), "class=" + std::to_string(c));
    EXPECT_EQ(f["agents"], static_cast<long long>(started.size())) << client({"agents"});
  }
  EXPECT_EQ(agentRows().size(), agents);
}

// "ZMST" starts the connection's thread and is answered 0/0; one that
// names no block of the agent is answered 2/2195 with a record, and the
// agent goes on serving the next.
TEST_F(Agents, StartConnectionAndAMadeUpHandle) {
  runQM();
  const std::string bad = connect({"stbad"});
  auto r = fields(bad, "reply");
  EXPECT_EQ(r["code"], 2021) << bad;
  EXPECT_EQ(r["cc"], 2) << bad;
  EXPECT_EQ(r["reason"], 2195) << bad;
  EXPECT_TRUE(recordWith("zlaConnectAppl")) << records();
  const std::string good = connect({"st"});
  auto g = fields(good, "reply");
  EXPECT_EQ(g["code"], 2021) << good << records();
  EXPECT_EQ(g["cc"], 0) << good;
  EXPECT_EQ(g["reason"], 0) << good;
  EXPECT_EQ(fields(good, "zrsa")["agentpid"], fields(bad, "zrsa")["agentpid"]);
  // A block of another agent (class 0's) named on class 1's agent pipe is
  // refused there and stays its own agent's.
  const std::string mine = connect();
  const long long block = fields(mine, "zrsa")["block"];
  const std::string theirs = connect({"stblock:" + std::to_string(block)}, 1, kWhileCreating, 1);
  EXPECT_NE(fields(theirs, "zrsa")["agentpid"], fields(mine, "zrsa")["agentpid"]) << theirs;
  EXPECT_EQ(fields(theirs, "reply")["cc"], 2) << theirs;
  EXPECT_EQ(fields(theirs, "reply")["reason"], 2195) << theirs;
  const std::string own = connect({"stblock:" + std::to_string(block)});
  EXPECT_EQ(fields(own, "reply")["cc"], 0) << own << records();
  end();
}

// The agent's command line: what it refuses, its message and its exit
// status (the low 8 bits of 0x7024).
TEST_F(Agents, AgentArgumentsItRefuses) {
  create();
  struct Case {
    const char* What;
    std::vector<std::string> Args;
    const char* Stderr;
  };
  const std::vector<Case> cases = {
      {"only -m", {"-m" + dir_}, "KTL7965"},
      {"-m twice", {"-m" + dir_, "-m" + dir_}, "KTL7965"},
      {"-f with a directory", {"-m" + dir_, "-f../x"}, "KTL7965"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string out = vkmtest::dataRoot() + "/agent.args.out";
    std::vector<std::string> argv = {std::string(VKM_TEST_BINARY_DIR) + "/bin/qmagent"};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const coretest::Watched w = coretest::startWatched(argv, "", out);
    restarttest::Proc p;
    p.Middle = w.Middle;
    p.Pid = w.Pid;
    p.StatusFd = w.StatusFd;
    p.reap(true);
    ASSERT_TRUE(WIFEXITED(p.Status));
    EXPECT_EQ(WEXITSTATUS(p.Status), 36);
    const std::string text = vkmtest::readFile(out);
    EXPECT_NE(text.find(c.Stderr), std::string::npos) << text;
    unlink(out.c_str());
  }
}

// With KTL_DEBUG naming a wrapper the controller prints the agent's command
// line and starts the wrapper with the agent's arguments; the parameter
// file is 96 bytes beginning "ZXAP", gone once the agent runs, and the next
// agent's file is ip1.
TEST_F(Agents, TheParameterFileAndTheDebugWrapper) {
  create();
  std::ofstream(qmPath("qm.ini"), std::ios::app) << "TuningParameters:\n   AgentClassLimit1=(1,1,500)\n";
  const std::string wrapper = vkmtest::dataRoot() + "/wrap.sh";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nn=${2#-f}\ncp \"" << qmPath("startprm") << "/$n\" \"" << vkmtest::dataRoot()
      << "/copy.$n\"\nexec " << VKM_TEST_BINARY_DIR << "/bin/qmagent \"$@\"\n";
  }
  chmod(wrapper.c_str(), 0755);
  setenv("KTL_DEBUG", ("StartAgent(" + wrapper + ")").c_str(), 1);
  start(true);
  unsetenv("KTL_DEBUG");
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  for (const char* file : {"ip0", "ip1"}) {
    SCOPED_TRACE(file);
    const std::string out = connect();
    ASSERT_EQ(fields(out, "zrsa")["cc"], 0) << out << records();
    EXPECT_NE(controller().output().find(wrapper + " qmagent -m" + dir_ + " -f" + file + "\n"),
              std::string::npos)
        << controller().output();
    const std::string copy = vkmtest::readFile(vkmtest::dataRoot() + "/copy." + file);
    EXPECT_EQ(copy.size(), 96u);
    EXPECT_EQ(copy.substr(0, 4), "ZXAP");
    struct stat st;
    EXPECT_NE(stat(qmPath(std::string("startprm/") + file).c_str(), &st), 0);
  }
  EXPECT_NE(controller().output().find("Running"), std::string::npos);
  end();
}

// The connection thread at work: a request while the queue manager ends
// immediately gets "ZZZZ"/9999 2/2162; a request of no family gets no
// reply and a "BadMessage" record; a segment that claims more than came is
// refused and the agent serves on.
TEST_F(Agents, ConnectionThreadRequests) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  // A connection of the agent that goes on being served.
  const size_t other = startClient({"connect", "10", "1", std::to_string(kWhileCreating), "0", "st",
                                    "hold:3", "co"});
  ASSERT_TRUE(vkmtest::waitFor([&] { return clientOut(other).find("holding") != std::string::npos; },
                               30s))
      << clientOut(other) << records();
  const std::string zq = connect({"st", "req:ZQAB:1000"});
  EXPECT_EQ(fields(zq, "zrsa")["agentpid"], fields(clientOut(other), "zrsa")["agentpid"]) << zq;
  EXPECT_NE(zq.find("noreply"), std::string::npos) << zq;
  EXPECT_TRUE(recordWith("BadMessage")) << records();
  const std::string seg = connect({"st", "seg"});
  EXPECT_NE(seg.find("noreply"), std::string::npos) << seg;
  clients_[other].reap(true);
  const std::string served = clientOut(other);
  EXPECT_NE(served.find("reply eye=ZRCO code=2006 cc=0 reason=0 len=40"), std::string::npos)
      << served << records();

  const size_t held = startClient({"connect", "10", "1", std::to_string(kWhileCreating), "0", "st",
                                   "hold:4", "req:ZMCO:1005"});
  ASSERT_TRUE(vkmtest::waitFor([&] { return clientOut(held).find("holding") != std::string::npos; },
                               30s))
      << clientOut(held) << records();
  const qmrun::Reply i = send("ZMSH", 1020, {1});
  ASSERT_TRUE(i.Got) << i.Output;
  clients_[held].reap(true);
  const std::string out = clientOut(held);
  EXPECT_NE(out.find("reply eye=ZZZZ code=9999 cc=2 reason=2162 len=20"), std::string::npos) << out;
  EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
}

// An application killed while its connection waits: the thread ends after
// its heartbeat and one immediate poll, and the agent, left without
// connections, ends at its next heartbeat, its anchor marked 0x4 and 0x8.
TEST_F(Agents, AKilledApplicationAndAnIdleAgentEnd) {
  runQM();
  const size_t held = startClient({"connect", "10", "1", std::to_string(kWhileCreating), "0", "st",
                                   "hold:120"});
  ASSERT_TRUE(vkmtest::waitFor([&] { return clientOut(held).find("holding") != std::string::npos; },
                               30s))
      << clientOut(held) << records();
  const long long agent = fields(clientOut(held), "zrsa")["agentpid"];
  kill(clients_[held].Pid, SIGKILL);
  clients_[held].reap(true);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(vkmtest::waitFor([&] { return anchorOf(agent)["ended"] == 1; }, 40s))
      << client({"agents"});
  EXPECT_LE(std::chrono::steady_clock::now() - killed, 25s);
  // Marked ending and gone by the agent, then removed by the controller.
  ASSERT_TRUE(vkmtest::waitFor([&] {
    auto a = anchorOf(agent);
    return a.empty() || (a["state"] & 0xC) == 0xC;
  }, 40s)) << client({"agents"});
  EXPECT_TRUE(vkmtest::waitFor([&] { return agentPids().empty(); }, 10s));
  EXPECT_TRUE(vkmtest::waitFor([&] { return anchorOf(agent).empty(); }, 30s)) << client({"agents"});
  end();
}

}  // namespace

namespace {

// A block waiting on its agent's free chain (put there by a test point as
// a disconnect allowing reuse would) is handed to the next application of
// the same kind: the same agent, its reuse count 1, no "ZMST"; the new
// application's connect reaches the waiting thread.
TEST_F(Agents, AWaitingBlockIsHandedOut) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
#if !VKM_FAULT_INJECTION
  GTEST_SKIP() << "needs the test build's fault points";
#endif
  create();
  faults_ = "agent-park-block=fail@1";
  start(true);
  faults_.clear();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  const std::string first = connect({"st"});
  ASSERT_EQ(fields(first, "reply")["cc"], 0) << first << records();
  ASSERT_TRUE(vkmtest::waitFor(
      [&] { return client({"agents"}).find("state=40010") != std::string::npos; }, 10s))
      << client({"agents"});
  const std::string next = connect({"co"});
  auto z = fields(next, "zrsa");
  EXPECT_EQ(z["cc"], 0) << next << records();
  EXPECT_EQ(z["start"], 0) << next;
  EXPECT_EQ(z["reuse"], 1) << next;
  EXPECT_EQ(z["agentpid"], fields(first, "zrsa")["agentpid"]) << next;
  EXPECT_NE(next.find("reply eye=ZRCO code=2006 cc=0 reason=0 len=40"), std::string::npos)
      << next << records();
  end();
}

// With a soft limit of 2, a hard limit of 4, a threshold of 2 and agents
// that hold 4 and 1 connections, the next connection goes to the agent
// that holds 1: it is below the class's share, the other only below its
// hard limit.  Two of the first agent's three connections end when their
// applications are killed.
TEST_F(Agents, TheAgentBelowTheShareIsPreferred) {
  runQM("   AgentClassLimit1=(2,4,2)\n");
  // X gets connections 1, 2 and 6; Y 3, 4, 5 and 7.
  std::vector<size_t> heldOnX;
  std::vector<long long> agentOf;
  for (int i = 0; i < 7; ++i) {
    const bool hold = i == 0 || i == 1;
    if (hold) {
      const size_t c = startClient({"connect", "10", "1", std::to_string(kWhileCreating), "0", "st",
                                    "hold:120"});
      ASSERT_TRUE(vkmtest::waitFor(
          [&] { return clientOut(c).find("holding") != std::string::npos; }, 30s))
          << clientOut(c) << records();
      heldOnX.push_back(c);
      agentOf.push_back(fields(clientOut(c), "zrsa")["agentpid"]);
    } else {
      const std::string out = connect();
      ASSERT_EQ(fields(out, "zrsa")["cc"], 0) << out << records();
      agentOf.push_back(fields(out, "zrsa")["agentpid"]);
    }
  }
  const long long x = agentOf[0], y = agentOf[2];
  ASSERT_NE(x, y);
  EXPECT_EQ(agentOf, (std::vector<long long>{x, x, y, y, y, x, y}));
  for (size_t c : heldOnX) kill(clients_[c].Pid, SIGKILL);
  ASSERT_TRUE(vkmtest::waitFor([&] { return anchorOf(x)["count"] == 1; }, 40s))
      << client({"agents"});
  EXPECT_EQ(anchorOf(y)["count"], 4) << client({"agents"});
  const std::string out = connect();
  EXPECT_EQ(fields(out, "zrsa")["agentpid"], x) << out << client({"agents"});
  for (pid_t p : agentPids()) kill(p, SIGKILL);
}

}  // namespace

namespace {

// A single-threaded agent (hard limit 1) serves its one connection on its
// own pipe without "ZMST": the first request arrives there and is
// answered; the agent ends once the connection has.
TEST_F(Agents, ASingleThreadedAgentServesOnItsOwnPipe) {
  runQM("   AgentClassLimit1=(1,1,500)\n");
  const std::string out = connect({"req:ZMCM:1004", "req:ZMCM:1004"});
  auto z = fields(out, "zrsa");
  ASSERT_EQ(z["cc"], 0) << out << records();
  EXPECT_EQ(z["start"], 0) << out;
  // A commit on no connection: the entry layer's handle error.
  EXPECT_EQ(fields(out, "reply", 0)["reason"], 2018) << out << records();
  EXPECT_EQ(fields(out, "reply", 1)["reason"], 2018) << out;
  const long long agent = z["agentpid"];
  EXPECT_TRUE(vkmtest::waitFor([&] {
    auto a = anchorOf(agent);
    return a.empty() || (a["state"] & 0xC) == 0xC;
  }, 45s)) << client({"agents"});
  end();
}

}  // namespace

namespace {

// Supervision of agents and applications by the controller's pass (the
// health thread's, every ECHeartBeatLen seconds).
class Supervision : public Agents {
 protected:
  // How many first-failure records the controller wrote at the probe (its
  // identifier, "ZX" with the function and probe numbers).
  static int recordsAt(const std::string& probe) {
    const std::string line = "Probe Id          :- " + probe;
    int n = 0;
    for (const std::string& f : vkmtest::filesIn(vkmtest::errorsDir())) {
      const std::string r = vkmtest::readFile(f);
      for (size_t at = r.find(line); at != std::string::npos; at = r.find(line, at + 1)) ++n;
    }
    return n;
  }
  // The blocks of the agent, from the anchors.
  std::vector<std::map<std::string, long long>> blocksOf(long long agent) {
    const std::string out = client({"agents"});
    std::vector<std::map<std::string, long long>> rows;
    for (int n = 0;; ++n) {
      auto f = fields(out, "block", n);
      if (f.empty()) break;
      if (f["agent"] == agent) rows.push_back(f);
    }
    return rows;
  }
  // The state words (hexadecimal in the listing) of the agent's anchor, or
  // of its blocks; -1 for an anchor that is not there.
  std::vector<long long> statesOf(const std::string& line, long long agent) {
    const std::string who = line == "agent" ? " pid=" + std::to_string(agent) + " "
                                            : "block agent=" + std::to_string(agent) + " ";
    std::vector<long long> found;
    std::istringstream in(client({"agents"}));
    for (std::string l; std::getline(in, l);) {
      const size_t state = l.find(" state=");
      if (l.rfind(line + " ", 0) != 0 || l.find(who) == std::string::npos || state == std::string::npos)
        continue;
      found.push_back(std::stoll(l.substr(state + 7), nullptr, 16));
    }
    return found;
  }
  long long classCount(const char* what, int cls = 0) {
    return fields(client({"agents"}), "class=" + std::to_string(cls))[what];
  }
  size_t holdingClient(const std::vector<std::string>& more) {
    std::vector<std::string> args = {"connect", "10", "1", std::to_string(kWhileCreating), "0"};
    args.insert(args.end(), more.begin(), more.end());
    const size_t c = startClient(args);
    EXPECT_TRUE(vkmtest::waitFor(
        [&] { return clientOut(c).find("holding") != std::string::npos; }, 30s))
        << clientOut(c) << records();
    return c;
  }
};

// Agents killed from outside, as a table: one record for each, the agent
// marked gone for good and its blocks ended, each block deleted once its
// application has let go, and the agent removed with its last block; the
// next connection of the class gets a new agent and is served.
TEST_F(Supervision, AKilledAgentIsFoundAndRemoved) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  struct Row {
    const char* What;
    bool Held;  // an application still connected when the agent dies
  };
  const std::vector<Row> rows = {
      {"an agent whose application has let go", false},
      {"an agent with a connected application", true},
  };
  runQM();
  const std::string dead = "ZX080004";  // zrcX_AGENT_DEAD
  long long fresh = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    size_t held = 0;
    long long agent = 0;
    if (r.Held) {
      // Its end of the connection pipe stays attached.
      held = holdingClient({"st", "co", "hold:120"});
      agent = fields(clientOut(held), "zrsa")["agentpid"];
    } else {
      const std::string out = connect();
      ASSERT_EQ(fields(out, "zrsa")["cc"], 0) << out << records();
      agent = fields(out, "zrsa")["agentpid"];
    }
    ASSERT_GT(agent, 0);
    ASSERT_EQ(classCount("agents"), 1) << client({"agents"});
    const int before = recordsAt(dead);
    kill(static_cast<pid_t>(agent), SIGKILL);
    if (r.Held) {
      // Marked gone in one pass, its block ended in the next.
      ASSERT_TRUE(vkmtest::waitFor([&] {
        auto blocks = statesOf("block", agent);
        return blocks.size() == 1 && (blocks[0] & 0x80) != 0;
      }, 40s)) << client({"agents"});
      const auto anchor = statesOf("agent", agent);
      ASSERT_EQ(anchor.size(), 1u) << client({"agents"});
      EXPECT_NE(anchor[0] & 0x8, 0) << client({"agents"});
      // The class count drops in the same pass, just after the mark.
      EXPECT_TRUE(vkmtest::waitFor([&] { return classCount("agents") == 0; }, 5s))
          << client({"agents"});
      // The application lets go: the block goes, and the agent with it.
      kill(clients_[held].Pid, SIGKILL);
      clients_[held].reap(true);
    }
    ASSERT_TRUE(vkmtest::waitFor([&] { return anchorOf(agent).empty(); }, 30s))
        << client({"agents"});
    EXPECT_EQ(recordsAt(dead), before + 1) << records();
    EXPECT_EQ(classCount("agents"), 0) << client({"agents"});
    EXPECT_EQ(classCount("connections"), 0) << client({"agents"});
    const std::string next = connect({"st"});
    EXPECT_EQ(fields(next, "zrsa")["cc"], 0) << next << records();
    EXPECT_NE(fields(next, "zrsa")["agentpid"], agent) << next;
    EXPECT_EQ(fields(next, "reply")["cc"], 0) << next << records();
    fresh = fields(next, "zrsa")["agentpid"];
  }
  // The last new agent, idle, ends by itself: it is removed without a
  // record.
  const int before = recordsAt(dead);
  ASSERT_TRUE(vkmtest::waitFor([&] { return anchorOf(fresh).empty(); }, 60s))
      << client({"agents"});
  EXPECT_EQ(recordsAt(dead), before) << records();
  end();
}

// An application killed while its end of the connection pipe is attached:
// its block is deleted once the agent has ended the connection, and the
// recovery token is used only when it names a lock block of that thread;
// any other gives one record and is not used.
TEST_F(Supervision, AKilledApplicationsConnectionIsDeleted) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  struct Row {
    const char* What;
    const char* Token;
    int Records;  // of the deletion's token check
  };
  const std::vector<Row> rows = {
      {"the thread's own lock block", "tok=own", 0},
      {"a lock block of another thread", "tok=other", 1},
  };
  runQM();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    const std::string refused = "ZX082001";  // the token refused
    const int before = recordsAt(refused);
    const size_t held = holdingClient({r.Token, "st", "co", "hold:120"});
    const long long agent = fields(clientOut(held), "zrsa")["agentpid"];
    const long long appl = fields(clientOut(held), "zrsa")["pid"];
    ASSERT_NE(clientOut(held).find("token thread="), std::string::npos) << clientOut(held);
    ASSERT_EQ(classCount("connections"), 1) << client({"agents"});
    kill(clients_[held].Pid, SIGKILL);
    clients_[held].reap(true);
    ASSERT_TRUE(vkmtest::waitFor([&] {
      for (auto& b : blocksOf(agent))
        if (b["applpid"] == appl) return false;
      return true;
    }, 60s)) << client({"agents"});
    EXPECT_TRUE(vkmtest::waitFor([&] { return classCount("connections") == 0; }, 10s))
        << client({"agents"});
    EXPECT_EQ(recordsAt(refused), before + r.Records) << records();
  }
  end();
}

// The checkpoint program killed under a running queue manager: KTL5008 on
// the controller's standard error and in the error log, and the queue
// manager ends unexpectedly.
TEST_F(Supervision, ACheckpointProgramThatDiesEndsTheQueueManager) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const auto helper = fields(client({"agents"}), "helper slot=0");
  ASSERT_EQ(helper.at("state"), 1) << client({"agents"});
  const long long pid = helper.at("pid");
  ASSERT_GT(pid, 1);
  kill(static_cast<pid_t>(pid), SIGKILL);
  waitEnd(60s);
  ASSERT_TRUE(controller().Ended) << controller().output() << records();
  EXPECT_NE(controller().output().find("KTL5008"), std::string::npos) << controller().output();
  EXPECT_GE(messages("KTL5008"), 1) << errorLog();
  EXPECT_EQ(currentStatus(), "EndedUnexpectedly");
  EXPECT_EQ(ecrc(), xecSTOP_ALL);
}

// A fast-path application whose process has gone leaves the list and the
// count drops; a live one stays, and the queue manager runs on.
TEST_F(Supervision, AFastPathApplicationThatDiesLeavesTheList) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  auto sleeper = [] {
    const pid_t p = fork();
    if (p == 0) {
      pause();
      _exit(0);
    }
    return p;
  };
  const pid_t dies = sleeper(), lives = sleeper();
  for (pid_t p : {dies, lives}) {
    const std::string out = client({"fastpath", std::to_string(p), "1"});
    ASSERT_NE(out.find("step fastpath rc=00000000"), std::string::npos) << out;
  }
  EXPECT_EQ(fields(client({"agents"}), "fastpath")["count"], 2);
  kill(dies, SIGKILL);
  waitpid(dies, nullptr, 0);
  EXPECT_TRUE(vkmtest::waitFor(
      [&] { return fields(client({"agents"}), "fastpath")["count"] == 1; }, 30s))
      << client({"agents"}) << records();
  EXPECT_TRUE(recordWith("10007159")) << records();
  EXPECT_EQ(status(), zslSTATUS_RUNNING);
  // Not attached to the session set: the end does not signal it.
  kill(lives, SIGKILL);
  waitpid(lives, nullptr, 0);
  EXPECT_TRUE(vkmtest::waitFor(
      [&] { return fields(client({"agents"}), "fastpath")["count"] == 0; }, 30s))
      << client({"agents"});
  end();
}

// An agent that never ends (held by a test point) is killed when all
// agents are stopped, after about 36 seconds with the default tuning, and
// the end completes.
TEST_F(Supervision, AnAgentThatNeverEndsIsKilledAtTheEnd) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
#if !VKM_FAULT_INJECTION
  GTEST_SKIP() << "needs the test build's fault points";
#endif
  create();
  faults_ = "agent-end=stop";
  start(true);
  faults_.clear();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  const size_t held = holdingClient({"st", "hold:120"});
  const long long agent = fields(clientOut(held), "zrsa")["agentpid"];
  ASSERT_GT(agent, 0);
  const auto sent = std::chrono::steady_clock::now();
  const qmrun::Reply r = send("ZMSH", 1020, {2});
  EXPECT_TRUE(r.Got) << r.Output;
  EXPECT_GE(waitEnd(120s), 0) << controller().output() << records();
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(took, 30s);
  EXPECT_LE(took, 90s);
  EXPECT_TRUE(vkmtest::waitFor([&] { return agentPids().empty(); }, 10s));
  EXPECT_EQ(currentStatus(), "EndedPreemptive");
}

// The cluster workload server: none without an exit; with one, started at
// once, and started again after the request loop's next supervision pass
// when it has been killed, with KTL5010 naming the old process the first
// time and nothing for a second restart within 600 seconds.  A pid written
// into its block that is not the server's is never signalled.
class Workload : public Supervision {
 protected:
  // Enough refused requests for the request loop to run its supervision
  // pass (every tenth request).
  void passes() {
    for (int i = 0; i < 11; ++i) connect({}, 1, kWhileCreating, 3);
  }
  long long serverAfter(long long old) {
    long long found = 0;
    vkmtest::waitFor([&] {
      passes();
      const auto pids = workloadPids();
      found = pids.size() == 1 && pids[0] != old ? pids[0] : 0;
      return found != 0;
    }, 40s);
    return found;
  }
};

TEST_F(Workload, NoServerWithoutAnExit) {
  runQM();
  passes();
  EXPECT_TRUE(workloadPids().empty());
  end();
}

TEST_F(Workload, AKilledServerIsStartedAgain) {
  create({"clwlexit=WLMEXIT(choose)"});
  start(true);
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  ASSERT_TRUE(vkmtest::waitFor([&] { return workloadPids().size() == 1; }, 20s));
  const long long first = workloadPids()[0];
  const std::string block = client({"zlwl", "0"});
  // The server recorded itself (the check wrote 0 over it: the controller
  // does not rely on the block).
  EXPECT_NE(block.find("zlwl pid=" + std::to_string(first) + " flags=0"), std::string::npos)
      << block;
  kill(static_cast<pid_t>(first), SIGKILL);
  const long long second = serverAfter(first);
  ASSERT_NE(second, 0) << controller().output() << records();
  // On standard error without its number, as warnings are shown there.
  const std::string warning =
      "The cluster workload server, process id " + std::to_string(first) + ", has ended";
  EXPECT_NE(controller().output().find(warning), std::string::npos) << controller().output();
  EXPECT_EQ(messages("KTL5010"), 1) << errorLog();
  // Again within 600 seconds: restarted, nothing shown.
  kill(static_cast<pid_t>(second), SIGKILL);
  const long long third = serverAfter(second);
  ASSERT_NE(third, 0) << controller().output() << records();
  EXPECT_EQ(messages("KTL5010"), 1) << errorLog();
  // An unrelated live process named in the block: the end, which kills
  // the servers that remain, leaves it alone.
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    pause();
    _exit(0);
  }
  const std::string wrote = client({"zlwl", std::to_string(sleeper)});
  ASSERT_NE(wrote.find("step zlwl rc=00000000"), std::string::npos) << wrote;
  passes();
  const qmrun::Reply r = send("ZMSH", 1020, {2});
  EXPECT_TRUE(r.Got) << r.Output;
  EXPECT_GE(waitEnd(), 0) << controller().output() << records();
  EXPECT_EQ(kill(sleeper, 0), 0);
  EXPECT_TRUE(vkmtest::waitFor([&] { return workloadPids().empty(); }, 10s));
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
}

// An initialised exit is terminated once in the controller at the stop:
// the module and function are taken from the queue manager object's
// CLWLEXIT, after leading blanks, and a module that does not load or lacks
// the function is reported by its message; the end goes on.
TEST_F(Workload, TheExitIsEndedAtTheStop) {
  struct Row {
    const char* What;
    std::string Exit;  // "+" for a blank
    const char* Message;
    std::string Names;  // what the message names
  };
  const std::string module = VKM_TEST_KTLZFU;
  const std::vector<Row> rows = {
      {"a module that does not load", "++nosuchmod(fn)", "KTL7210", "nosuchmod"},
      {"a function the module lacks", "++" + module + "(nofn)", "KTL7212", "nofn"},
      {"the module and its function", "++" + module + "(VKStart)", nullptr, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.What);
    if (&r != &rows.front()) again();
    create({"clwlexit=" + r.Exit});
    start(true);
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
    ASSERT_TRUE(vkmtest::waitFor([&] { return workloadPids().size() == 1; }, 20s));
    // As the cluster cache marks an exit it has initialised.
    const std::string marked = client({"zlwl", "-", "2"});
    ASSERT_NE(marked.find("step zlwl rc=00000000"), std::string::npos) << marked;
    end();
    EXPECT_TRUE(vkmtest::waitFor([&] { return workloadPids().empty(); }, 10s));
    // Every connection of the run loads the exit as well and says the same
    // when it cannot.
    for (const char* m : {"KTL7210", "KTL7212"}) {
      const bool expected = r.Message != nullptr && std::string(m) == r.Message;
      if (expected) {
        EXPECT_GE(messages(m), 1) << m << "\n" << errorLog();
      } else {
        EXPECT_EQ(messages(m), 0) << m << "\n" << errorLog();
      }
    }
    if (r.Message != nullptr) {
      EXPECT_NE(errorLog().find(r.Names), std::string::npos) << errorLog();
    }
  }
}

// At the end of the run the fast-path applications still listed are
// killed only while they are attached to the session set: an entry naming
// an unrelated process leaves that process alone.
TEST_F(Supervision, OnlyAttachedFastPathApplicationsAreKilledAtTheEnd) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const size_t attached = startClient({"attachhold", "120"});
  ASSERT_TRUE(vkmtest::waitFor(
      [&] { return clientOut(attached).find("holding") != std::string::npos; }, 30s))
      << clientOut(attached);
  ASSERT_NE(clientOut(attached).find("step attachhold rc=00000000"), std::string::npos)
      << clientOut(attached);
  const pid_t stranger = fork();
  if (stranger == 0) {
    pause();
    _exit(0);
  }
  for (pid_t p : {static_cast<pid_t>(clients_[attached].Pid), stranger}) {
    const std::string out = client({"fastpath", std::to_string(p), "1"});
    ASSERT_NE(out.find("step fastpath rc=00000000"), std::string::npos) << out;
  }
  const qmrun::Reply r = send("ZMSH", 1020, {2});
  EXPECT_TRUE(r.Got) << r.Output;
  EXPECT_GE(waitEnd(120s), 0) << controller().output() << records();
  clients_[attached].reap(true);
  EXPECT_TRUE(WIFSIGNALED(clients_[attached].Status) &&
              WTERMSIG(clients_[attached].Status) == SIGKILL)
      << clients_[attached].Status;
  EXPECT_EQ(kill(stranger, 0), 0);
  kill(stranger, SIGKILL);
  waitpid(stranger, nullptr, 0);
}

// A requester killed after it took its turn on the request pipe leaves
// the pipe out of step: the controller's side of the pipe catches up (its
// receive ends at its heartbeat, and the health thread cancels it when it
// finds the ends apart), and the next requester is served within about
// one heartbeat.
TEST_F(Supervision, ARequesterKilledOutOfStepLeavesTheRequestPipeUsable) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const std::string left = client({"outofstep"});
  ASSERT_NE(left.find("step outofstep rc=00000000"), std::string::npos) << left;
  const auto asked = std::chrono::steady_clock::now();
  const std::string next = connect();
  EXPECT_EQ(fields(next, "zrsa")["cc"], 0) << next << records();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 25s);
  end();
}

// The size of a new cache set as cases: a static cache grows by whole MiB
// of repository data, a dynamic one follows the total between its bounds.
TEST(CacheSize, ByTypeAndRepositoryTotal) {
  constexpr u64 kMiB = 1048576;
  const struct {
    u32 Type;
    u64 Total;
    u64 Size;
  } rows[] = {
      {rfiCACHE_STATIC, 0, 2 * kMiB},
      {rfiCACHE_STATIC, kMiB - 1, 2 * kMiB},
      {rfiCACHE_STATIC, kMiB, 3 * kMiB},
      {rfiCACHE_STATIC, 5 * kMiB + 12345, 7 * kMiB},
      {rfiCACHE_STATIC, 40 * kMiB, 42 * kMiB},
      {rfiCACHE_DYNAMIC, 0, kMiB},
      {rfiCACHE_DYNAMIC, kMiB - 1, kMiB},
      {rfiCACHE_DYNAMIC, kMiB + 1, kMiB + 1},
      {rfiCACHE_DYNAMIC, 16 * kMiB, 16 * kMiB},
      {rfiCACHE_DYNAMIC, 16 * kMiB + 1, 16 * kMiB},
      {rfiCACHE_DYNAMIC, 1ull << 40, 16 * kMiB},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(rfiCacheSetSize(r.Type, r.Total), r.Size) << r.Type << " " << r.Total;
  }
}

// The cluster cache shell the controller builds at start-up in "@ipcc".
class CacheShell : public Agents {
 protected:
  void runCache(const std::string& cacheType) {
    runQM(cacheType.empty() ? "" : "   ClusterCacheType=" + cacheType + "\n");
  }
  // The shell's header, once the controller has built it and, when asked,
  // has restored the repository queue into it.  A queue manager started to
  // be created runs before the controller builds the cache (no repository
  // manager's connection is awaited), so the header is there while the
  // restore still goes on.
  std::map<std::string, long long> cache(bool restored = false) {
    std::string out;
    vkmtest::waitFor([&] {
      out = client({"cache"});
      if (out.rfind("cache ", 0) != 0) return false;
      const size_t at = out.find(" flags=");
      if (!restored || at == std::string::npos) return !restored;
      return (std::stoul(out.substr(at + 7), nullptr, 16) & rfiHDR_RESTORED) != 0;
    }, 20s);
    auto f = fields(out, "cache");
    EXPECT_FALSE(f.empty()) << out << controller().output() << records();
    return f;
  }
};

// Without a repository queue: an empty cache of the type's least size,
// its header as built, the controller registered first.
TEST_F(CacheShell, WithoutARepositoryQueueTheCacheIsEmpty) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("the queue manager's sets belong to the group vkm");
  const struct {
    const char* Type;
    u32 Value;
    u32 Size;
  } rows[] = {{"STATIC", 0, 2097152}, {"DYNAMIC", 1, 1048576}};
  for (const auto& row : rows) {
    runCache(row.Type);
    auto f = cache();
    // The hash tables follow the header and the block table; the
    // registration area (its size word, 284 bytes) is the first area.
    const long long hashEnd = 11360 + 4 * 5 * 1021;
    EXPECT_EQ(f["size"], row.Size) << row.Type;
    EXPECT_EQ(f["entry"], row.Size) << row.Type;
    EXPECT_EQ(f["type"], row.Value) << row.Type;
    EXPECT_EQ(f["blocks"], 1) << row.Type;
    EXPECT_EQ(f["flags"], 0) << row.Type;
    EXPECT_EQ(f["hash"], 1021) << row.Type;
    EXPECT_EQ(f["hoff"], 4 * 1021) << row.Type;
    EXPECT_EQ(f["reg"], hashEnd + 4) << row.Type;
    EXPECT_EQ(f["used"], hashEnd + 4 + 284) << row.Type;
    EXPECT_EQ(f["pid"], controller().Pid) << row.Type;
    end();
    again();
  }
}

// The repository queue's messages size the cache (a static cache by whole
// MiB plus 2 MiB, a dynamic one by their total) and are read back into it,
// a message longer than the restore's first buffer after the buffer grew;
// with BRALENDBG each one read is shown.
TEST_F(CacheShell, TheRepositoryQueueSizesAndFillsTheCache) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("the queue manager's sets belong to the group vkm");
  const struct {
    const char* Type;
    u32 Size;
  } rows[] = {{"STATIC", 3145728}, {"DYNAMIC", 150000 + 1000000}};
  setenv("BRALENDBG", "1", 1);
  for (const auto& row : rows) {
    create({"repository=150000,1000000"});
    std::ofstream(qmPath("qm.ini"), std::ios::app)
        << "TuningParameters:\n   ClusterCacheType=" << row.Type << "\n";
    start(true);
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
    auto f = cache(true);
    EXPECT_EQ(f["size"], row.Size) << row.Type;
    EXPECT_EQ(f["flags"], 22) << row.Type;  // 0x22 as printed: shown, restored
    const std::string out = controller().output();
    size_t shown = 0;
    for (size_t at = out.find("VKGET Object"); at != std::string::npos;
         at = out.find("VKGET Object", at + 1))
      ++shown;
    EXPECT_EQ(shown, 2u) << row.Type << out;
    EXPECT_EQ(out.find("VKGET Checkpoint"), std::string::npos) << out;
    end();
    again();
  }
  unsetenv("BRALENDBG");
}

}  // namespace
