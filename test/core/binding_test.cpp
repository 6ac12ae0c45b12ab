// The agent binding with real processes: an application (progs qmapp)
// that fills the standard binding's table drives its slots through the
// controller and an agent against the kernel; the raw client (qmrun)
// sends what no library would.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "command_support.h"
#include "qmrun.h"
#include "stepout.h"
#include "xcsfn.h"

namespace {

using qmrun::QMRunTest;
using namespace std::chrono_literals;

using stepout::fields;
using stepout::num;
using stepout::outcome;

constexpr u32 kWhileCreating = 0x20000;
constexpr int kOpenAll = 0x2 | 0x8 | 0x10 | 0x20 | 0x40;  // input, browse, output, inquire, set

class Binding : public QMRunTest {
 protected:
  void runQM() {
    create();
    start(true);
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }
  // qmapp with its steps, run to its end: what it printed.
  std::string app(const std::vector<std::string>& steps) {
    const size_t i = startApp(steps);
    clients_[i].reap(true);
    return vkmtest::readFile(clients_[i].Out);
  }
  size_t startApp(const std::vector<std::string>& steps) {
    std::vector<std::string> all = {vkmtest::dataRoot(), dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    return startProgram("qmapp", all);
  }
  std::string out(size_t i) { return vkmtest::readFile(clients_[i].Out); }
  bool waitOut(size_t i, const std::string& text, std::chrono::seconds limit = 30s) {
    return vkmtest::waitFor([&] { return out(i).find(text) != std::string::npos; }, limit);
  }
  static bool recordWith(const std::string& text) {
    for (const std::string& f : vkmtest::filesIn(vkmtest::errorsDir()))
      if (vkmtest::readFile(f).find(text) != std::string::npos) return true;
    return false;
  }
  std::string rawConnect(const std::vector<std::string>& actions, const std::string& wait = "10") {
    std::vector<std::string> args = {"connect", wait, "1", std::to_string(kWhileCreating), "0"};
    args.insert(args.end(), actions.begin(), actions.end());
    return client(args);
  }
  void end() {
    const qmrun::Reply r = send("ZMSH", 1020, {1});
    EXPECT_TRUE(r.Got) << r.Output;
    EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  }
};

// Every verb over one connection, for a persistent and a non-persistent
// message: the outcome of each step and the fields copied back.
TEST_F(Binding, TheVerbsOverOneConnection) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  for (int persistent : {1, 0}) {
    SCOPED_TRACE(persistent);
    const std::string p = std::to_string(persistent);
    const std::string o = app({"conn", "open:KQ.Q1:" + std::to_string(kOpenAll), "put:" + p + ":0:100",
                               "inq", "browse", "unlock", "get:0:100", "set",
                               "put1:KQ.Q1:" + p + ":0:50", "get:0:100", "put:" + p + ":1:30", "back",
                               "get:0:100", "put:" + p + ":1:40", "cmit", "get:0:100", "get:0:100",
                               "close", "disc:0"});
    const auto c = fields(o, "connected");
    EXPECT_EQ(outcome(o, "conn"), "0/0") << o << records();
    EXPECT_EQ(num(c, "segment"), 1033424) << o;
    EXPECT_EQ(num(c, "maxmsg"), 4194304) << o;
    EXPECT_GT(num(c, "ccsid"), 0) << o;
    struct Row {
      const char* Step;
      int Nth;
      const char* Outcome;
    };
    const std::string put = "put:" + p + ":0:100", put1 = "put1:KQ.Q1:" + p + ":0:50";
    const Row rows[] = {
        {"open:KQ.Q1:122", 0, "0/0"},
        {put.c_str(), 0, "0/0"},
        {"inq", 0, "0/0"},
        {"browse", 0, "0/0"},
        {"unlock", 0, "0/0"},
        {"get:0:100", 0, "0/0"},
        {"set", 0, "0/0"},
        {put1.c_str(), 0, "0/0"},
        {"get:0:100", 1, "0/0"},
        {"back", 0, "0/0"},
        {"get:0:100", 2, "2/2033"},  // the backed-out put is gone
        {"cmit", 0, "0/0"},
        {"get:0:100", 3, "0/0"},     // the committed one is there
        {"get:0:100", 4, "2/2033"},
        {"close", 0, "0/0"},
        {"disc:0", 0, "0/0"},
    };
    for (const Row& r : rows) EXPECT_EQ(outcome(o, r.Step, r.Nth), r.Outcome) << r.Step << "\n" << o;
    // Copied back: the put's message identifier, the got message's
    // persistence and length, the data byte for byte and nothing past it.
    EXPECT_NE(fields(o, "put")["md.msgid"], "0000000000000000") << o;
    for (int n : {0, 1, 3}) {
      const auto g = fields(o, "got", n == 0 ? 1 : n + 1);  // "got" 0 is the browse
      EXPECT_EQ(num(g, "md.persistence"), persistent) << n << "\n" << o;
      EXPECT_EQ(num(g, "same"), 1) << o;
      EXPECT_EQ(num(g, "fence"), 1) << o;
    }
    EXPECT_EQ(num(fields(o, "got", 1), "length"), 100) << o;
    EXPECT_EQ(num(fields(o, "got", 2), "length"), 50) << o;
    EXPECT_EQ(num(fields(o, "got", 4), "length"), 40) << o;
    // The integer and the character attribute, the name up to its end.
    EXPECT_EQ(num(fields(o, "inq", 1), "depth"), 1) << o;
    EXPECT_EQ(fields(o, "inq", 1)["name"], "KQ.Q1") << o;
    EXPECT_EQ(num(fields(o, "closed"), "handle"), -1) << o;
    EXPECT_EQ(num(fields(o, "disconnected"), "handle"), -1) << o;
  }
  end();
}

// A handle that is not the connection's own gets the handle error; a
// message longer than a pipe message travels in segments both ways and
// arrives whole; a large buffer that finds a short message gets it in one
// reply; a buffer shorter than the message truncates it, within the buffer.
TEST_F(Binding, HandlesAndLengths) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const std::string o = app({"conn", "open:KQ.Q1:" + std::to_string(kOpenAll), "put:0:0:3145728",
                             "get:0:4194304", "put:0:0:10", "get:0:2000000", "put:0:0:2000000",
                             "get:0:1500000", "get:0:1500000:64" /* accept truncated */,
                             "put:0:0:100:bad", "put:0:0:2000000:bad", "inq:bad", "get:0:100", "put:0:0:7",
                             "get:0:100", "badhandle", "get:0:100", "close", "disc"});
  EXPECT_EQ(outcome(o, "put:0:0:3145728"), "0/0") << o << records();
  const auto big = fields(o, "got", 0);
  EXPECT_EQ(outcome(o, "get:0:4194304"), "0/0") << o;
  EXPECT_EQ(num(big, "length"), 3145728) << o;
  EXPECT_EQ(num(big, "same"), 1) << o;
  EXPECT_EQ(num(big, "fence"), 1) << o;
  const auto small = fields(o, "got", 1);
  EXPECT_EQ(outcome(o, "get:0:2000000"), "0/0") << o;
  EXPECT_EQ(num(small, "length"), 10) << o;
  EXPECT_EQ(num(small, "same"), 1) << o;
  // Too long for the buffer and not accepted truncated: the message stays.
  EXPECT_EQ(outcome(o, "get:0:1500000"), "1/2080") << o;
  // Accepted truncated: the warning survives the segments, the buffer is
  // filled and not overrun.
  EXPECT_EQ(outcome(o, "get:0:1500000:64"), "1/2079") << o;
  const auto cut = fields(o, "got", 3);
  EXPECT_EQ(num(cut, "length"), 2000000) << o;
  EXPECT_EQ(num(cut, "same"), 1) << o;
  EXPECT_EQ(num(cut, "fence"), 1) << o;
  // A buffer that cannot be read: the put fails with the buffer's reason
  // and sends nothing, whether whole or in segments; the connection goes on.
  EXPECT_EQ(outcome(o, "put:0:0:100:bad"), "2/2004") << o;
  EXPECT_EQ(outcome(o, "put:0:0:2000000:bad"), "2/2004") << o;
  // A character area that cannot be written: 2007, the reply released.
  EXPECT_EQ(outcome(o, "inq:bad"), "2/2007") << o;
  EXPECT_EQ(outcome(o, "get:0:100", 0), "2/2033") << o;
  EXPECT_EQ(outcome(o, "put:0:0:7"), "0/0") << o;
  EXPECT_EQ(outcome(o, "get:0:100", 1), "0/0") << o;
  EXPECT_EQ(outcome(o, "get:0:100", 2), "2/2019") << o;
  end();
}

// A process's trace, read back from its files (the older part first):
// per record the type (the type word's top byte), the component and
// function it names, and the data of a variable record (a parameter
// text without its closing zero).
constexpr u32 kText = 6, kData = 7, kParms = 0x1A;
struct TraceRecord {
  u32 Type, Component, Function;
  std::string Data;
};
std::vector<TraceRecord> traceOf(pid_t pid) {
  const std::string base = vkmtest::dataRoot() + "/trace/KTL" + std::to_string(pid);
  const std::string bytes = vkmtest::readFile(base + ".TRS") + vkmtest::readFile(base + ".TRC");
  std::vector<TraceRecord> out;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    u32 hook, word;
    memcpy(&hook, bytes.data() + at, 4);
    memcpy(&word, bytes.data() + at + 4, 4);
    const size_t body = hook & 0xFFFF, size = (8 + body + 3) & ~size_t{3};
    if (at + size > bytes.size()) break;
    TraceRecord r{word >> 24, (word >> 16) & 0xFF, word & 0xFFFF, {}};
    if ((hook & 0x000F0000) != 0x000E0000 && body > 16) r.Data = bytes.substr(at + 24, body - 16);
    while (r.Type == kParms && !r.Data.empty() && r.Data.back() == '\0') r.Data.pop_back();
    out.push_back(std::move(r));
    at += size;
  }
  return out;
}

// The data record that follows each text record beginning with label.
std::vector<std::string> tracedUnder(const std::vector<TraceRecord>& t, const std::string& label) {
  std::vector<std::string> found;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].Type == kText && t[i].Data.rfind(label, 0) == 0 && t[i + 1].Type == kData) {
      found.push_back(t[i + 1].Data);
    }
  }
  return found;
}
// The sizes of the messages a process made on its end of a pipe (the
// pipe's parameter record "Terminus(n) RequestedSize(size)"), in order.
std::vector<u32> messagesMade(const std::vector<TraceRecord>& t, u32 terminus) {
  std::vector<u32> sizes;
  const std::string head = "Terminus(" + std::to_string(terminus) + ") RequestedSize(";
  for (const TraceRecord& r : t) {
    if (r.Type == kParms && r.Data.rfind(head, 0) == 0)
      sizes.push_back(std::stoul(r.Data.substr(head.size())));
  }
  return sizes;
}
u32 wordAt(const std::string& data, size_t offset) {
  u32 w = 0;
  if (offset + 4 <= data.size()) memcpy(&w, data.data() + offset, 4);
  return w;
}

// What travels on the connection pipe, seen in the trace of the
// application and of its agent.  A put of 3 MB goes as 4 segments
// rewritten in one message, each but the last answered "ZRSX", and is
// dispatched once; its get with a 4 MB buffer comes back in 5 segments,
// the agent's first message (one 65,536-byte segment and its header)
// replaced by a larger one once the reply's length is known.  A get with a
// buffer of 2,000,000 bytes that finds 10 bytes is one "ZRGE".
TEST_F(Binding, SegmentsOnTheWire) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  VKMTEST_SKIP_UNLESS_INSTALLATION_USER("the trace commands make the trace lock and area");
  runQM();
  auto traceCommand = [&](const char* program, const std::vector<std::string>& args) {
    const cmdtest::Outcome o =
        cmdtest::runCommand(cmdtest::binProgram(program), args, vkmtest::dataRoot());
    EXPECT_EQ(o.Status, 0) << program << " " << o.Out << o.Err;
  };
  traceCommand("qmtraceon",
               {"-e", "-t", "commentary", "-t", "lqmflows", "-t", "lqmdata", "-t", "parms"});
  const std::string open = "open:KQ.Q1:" + std::to_string(kOpenAll);
  struct Run {
    std::vector<std::string> Steps;
    size_t App = 0;
  };
  Run runs[] = {{{"conn", open, "pid", "put:0:0:3145728", "close", "disc"}},
                {{"conn", open, "pid", "get:0:4194304", "close", "disc"}},
                {{"conn", open, "pid", "put:0:0:10", "get:0:2000000", "close", "disc"}}};
  for (Run& r : runs) {
    r.App = startApp(r.Steps);
    clients_[r.App].reap(true);
  }
  traceCommand("qmtraceoff", {"-e"});
  const std::string put = out(runs[0].App), get = out(runs[1].App), small = out(runs[2].App);
  ASSERT_EQ(outcome(put, "put:0:0:3145728"), "0/0") << put << records();
  ASSERT_EQ(outcome(get, "get:0:4194304"), "0/0") << get;
  EXPECT_EQ(num(fields(get, "got"), "length"), 3145728) << get;
  EXPECT_EQ(num(fields(get, "got"), "same"), 1) << get;
  ASSERT_EQ(outcome(small, "get:0:2000000"), "0/0") << small;
  EXPECT_EQ(num(fields(small, "got"), "length"), 10) << small;

  // The put: one message of 786,602 bytes (8 of them the native put
  // options' extra width), 4 segments, 3 of them answered "ZRSX", the last
  // by the put's reply.
  const auto putTrace = traceOf(clients_[runs[0].App].Pid);
  ASSERT_FALSE(putTrace.empty()) << "the application wrote no trace";
  const std::vector<u32> made = messagesMade(putTrace, 0);
  EXPECT_EQ(std::count(made.begin(), made.end(), 786602u), 1) << ::testing::PrintToString(made);
  const auto acks = tracedUnder(putTrace, "IPCC Segment Reply");
  ASSERT_EQ(acks.size(), 3u);
  for (const std::string& a : acks) EXPECT_EQ(a.substr(0, 4), "ZRSX");
  const auto replies = tracedUnder(putTrace, "IPCC Reply Message ");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].substr(0, 4), "ZRPU");
  EXPECT_EQ(replies[0].size(), 20u);

  // The get: 5 segments of 629,244 bytes each, flagged first, middle and
  // last, the total the 492-byte reply header and the data.
  const auto segs = tracedUnder(traceOf(clients_[runs[1].App].Pid), "Offset(");
  ASSERT_EQ(segs.size(), 5u);
  for (size_t k = 0; k < segs.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(segs[k].size(), 32u);
    EXPECT_EQ(segs[k].substr(0, 4), "ZMSX");
    EXPECT_EQ(wordAt(segs[k], 20), k == 0 ? 1u : k == 4 ? 2u : 0u);
    EXPECT_EQ(wordAt(segs[k], 24), 629244u);
    EXPECT_EQ(wordAt(segs[k], 28), 3145728u + 492u);
  }
  EXPECT_EQ(segs[0].substr(32), "");

  // The small get: its reply, prepared for segments, comes as one "ZRGE"
  // in the message of one segment.
  const auto smallTrace = traceOf(clients_[runs[2].App].Pid);
  EXPECT_TRUE(tracedUnder(smallTrace, "Offset(").empty());
  EXPECT_EQ(std::count_if(smallTrace.begin(), smallTrace.end(),
                          [](const TraceRecord& r) {
                            return r.Type == kParms && r.Data == "MessageReceived (65568 bytes)";
                          }),
            1);

  // The agents: the put's 3 "ZRSX" and one dispatch; for the long get a
  // first message of 65,568 bytes, then one of 629,276.
  auto agentOf = [&](const std::string& o) {
    return static_cast<pid_t>(num(fields(o, "pids"), "agent"));
  };
  const pid_t putAgent = agentOf(put), getAgent = agentOf(get), smallAgent = agentOf(small);
  const auto putAgentTrace = traceOf(putAgent);
  ASSERT_FALSE(putAgentTrace.empty()) << "the agent wrote no trace";
  const std::vector<u32> answered = messagesMade(putAgentTrace, 1);
  EXPECT_EQ(std::count(answered.begin(), answered.end(), 20u), 3)
      << ::testing::PrintToString(answered);
  size_t puts = 0;
  for (const TraceRecord& r : putAgentTrace) {
    puts += r.Type == 2 && r.Component == fn29::component && r.Function == fn29::zlaVKPUT.Index;
  }
  EXPECT_EQ(puts, smallAgent == putAgent ? 2u : 1u);  // the long put once (and the short one)
  const std::vector<u32> replied = messagesMade(traceOf(getAgent), 1);
  auto first = std::find(replied.begin(), replied.end(), 65568u);
  ASSERT_NE(first, replied.end()) << ::testing::PrintToString(replied);
  ASSERT_NE(first + 1, replied.end());
  EXPECT_EQ(first[1], 629276u) << ::testing::PrintToString(replied);
  end();
}

// Requests no library would send, each on a connection of its own: no
// reply, a first-failure record, the end of that connection only: the
// agent lives on and goes on serving the connection it already has.
TEST_F(Binding, MalformedRequestsEndTheirConnectionOnly) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const size_t other = startClient({"connect", "10", "1", std::to_string(kWhileCreating), "0", "st",
                                    "hold:4", "co"});
  ASSERT_TRUE(vkmtest::waitFor(
      [&] { return out(other).find("holding") != std::string::npos; }, 30s))
      << out(other) << records();
  struct Case {
    const char* Action;
    const char* Before;  // what comes back before the malformed part
  };
  const Case cases[] = {
      {"badput", ""},
      {"segout", "reply eye=ZRSX code=2025"},
      {"segbig", ""},
      {"co:77", ""},  // a reuse count other than the block's
  };
  std::vector<long long> agents;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Action);
    const std::string o = rawConnect({"st", c.Action});
    EXPECT_NE(o.find("noreply"), std::string::npos) << o;
    if (*c.Before != 0) {
      EXPECT_NE(o.find(c.Before), std::string::npos) << o;
    }
    agents.push_back(num(fields(o, "zrsa"), "agentpid"));
  }
  EXPECT_TRUE(recordWith("BadMsg")) << records();
  clients_[other].reap(true);
  // The first case met the agent of the other connection, which went on
  // serving it.
  EXPECT_EQ(agents[0], num(fields(out(other), "zrsa"), "agentpid")) << out(other);
  EXPECT_NE(out(other).find("reply eye=ZRCO code=2006 cc=0 reason=0 len=40"), std::string::npos)
      << out(other) << records();
  end();
}

// The agent killed while a get waits without limit: the get ends with
// 2/2009 within one heartbeat, and the connection's next verb too.
TEST_F(Binding, ADeadAgentBreaksTheConnection) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const size_t a = startApp({"conn", "open:KQ.Q1:" + std::to_string(kOpenAll), "pid", "get:-1:100",
                             "put:0:0:10", "disc"});
  ASSERT_TRUE(waitOut(a, "pids ")) << out(a) << records();
  std::this_thread::sleep_for(1s);
  const pid_t agent = static_cast<pid_t>(num(fields(out(a), "pids"), "agent"));
  ASSERT_GT(agent, 0);
  kill(agent, SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitOut(a, "get:-1:100 ", 30s)) << out(a);
  EXPECT_LE(std::chrono::steady_clock::now() - killed, 12s);
  clients_[a].reap(true);
  const std::string o = out(a);
  EXPECT_EQ(outcome(o, "get:-1:100"), "2/2009") << o;
  EXPECT_EQ(outcome(o, "put:0:0:10"), "2/2009") << o;
}

// The controller killed while a get waits: the get ends with 2/2009 at the
// next expiry of its wait.
TEST_F(Binding, ADeadControllerBreaksTheConnection) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const size_t a = startApp({"conn", "open:KQ.Q1:" + std::to_string(kOpenAll), "pid", "get:-1:100"});
  ASSERT_TRUE(waitOut(a, "pids ")) << out(a) << records();
  std::this_thread::sleep_for(1s);
  const pid_t controllerPid = static_cast<pid_t>(num(fields(out(a), "pids"), "controller"));
  ASSERT_GT(controllerPid, 0);
  kill(controllerPid, SIGKILL);
  ASSERT_TRUE(waitOut(a, "get:-1:100 ", 30s)) << out(a);
  EXPECT_EQ(outcome(out(a), "get:-1:100"), "2/2009") << out(a);
}

// A disconnect that allows reuse leaves the thread waiting on its agent's
// free chain, and without a next application it ends after one
// heartbeat; a disconnect that leaves a unit of work open never waits.
// Thread clean-up of a connected descriptor backs out its unit of work.
TEST_F(Binding, ReuseAndThreadCleanup) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  auto blockStates = [&] {
    std::vector<long long> states;
    const std::string all = client({"agents"});
    for (int n = 0;; ++n) {
      const auto f = fields(all, "block", n);
      if (f.empty()) return states;
      states.push_back(std::stoll(f.at("state"), nullptr, 16));
    }
  };
  auto waiting = [&] {
    for (long long s : blockStates())
      if ((s & zslCONN_WAITING) != 0) return true;
    return false;
  };
  const std::string a = app({"conn", "reuse", "disc"});
  ASSERT_EQ(outcome(a, "disc"), "0/0") << a << records();
  ASSERT_TRUE(vkmtest::waitFor(waiting, 5s)) << client({"agents"});
  const auto waited = std::chrono::steady_clock::now();
  EXPECT_TRUE(vkmtest::waitFor([&] { return !waiting(); }, 30s)) << client({"agents"});
  EXPECT_GE(std::chrono::steady_clock::now() - waited, 5s);

  const std::string kept = app({"conn:15", "open:KQ.Q1:" + std::to_string(kOpenAll), "put:1:1:20",
                                "reuse", "disc:0:1"});
  EXPECT_EQ(outcome(kept, "disc:0:1"), "0/0") << kept << records();
  EXPECT_EQ(num(fields(kept, "disconnected"), "left"), 1) << kept;
  EXPECT_FALSE(vkmtest::waitFor(waiting, 3s)) << client({"agents"});

  const std::string c = app({"conn", "open:KQ.Q1:" + std::to_string(kOpenAll), "put:1:1:20", "cleanup"});
  EXPECT_EQ(outcome(c, "put:1:1:20"), "0/0") << c;
  EXPECT_EQ(num(fields(c, "cleaned"), "handle"), -1) << c;
  const std::string d = app({"conn", "open:KQ.Q1:" + std::to_string(kOpenAll), "get:0:100", "disc"});
  EXPECT_EQ(outcome(d, "get:0:100"), "2/2033") << d;
  end();
}

// The thread a disconnect left waiting for reuse goes to the next
// application of its class: the controller answers with the start flag
// clear (no "ZMST"), the block's reuse count one up, the same agent; the
// connection then works.
TEST_F(Binding, AWaitingThreadIsHandedToTheNextApplication) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  auto waiting = [&] {
    const std::string all = client({"agents"});
    for (int n = 0;; ++n) {
      const auto f = fields(all, "block", n);
      if (f.empty()) return false;
      if ((std::stoll(f.at("state"), nullptr, 16) & zslCONN_WAITING) != 0) return true;
    }
  };
  const std::string a = app({"conn", "reuse", "disc"});
  ASSERT_EQ(outcome(a, "disc"), "0/0") << a << records();
  ASSERT_TRUE(vkmtest::waitFor(waiting, 5s)) << client({"agents"});
  const std::string b = app({"conn", "open:KQ.Q1:" + std::to_string(kOpenAll), "put:0:0:20",
                             "get:0:100", "disc"});
  EXPECT_EQ(outcome(b, "conn"), "0/0") << b << records();
  const auto first = fields(a, "connected");
  const auto next = fields(b, "connected");
  EXPECT_EQ(num(first, "start"), 1) << a;
  EXPECT_EQ(num(next, "start"), 0) << b;
  EXPECT_EQ(num(next, "reuse"), num(first, "reuse") + 1) << a << b;
  EXPECT_EQ(num(next, "agentpid"), num(first, "agentpid")) << a << b;
  EXPECT_EQ(outcome(b, "get:0:100"), "0/0") << b;
  EXPECT_EQ(outcome(b, "disc"), "0/0") << b;
  end();
}

// The agent killed at a point of a verb that the kernel has carried out
// but not yet answered: the application gets 2/2009, and after a restart
// the queue holds what the kernel did, no more and no less.
TEST_F(Binding, AnAgentKilledBeforeItsReply) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
#if !VKM_FAULT_INJECTION
  GTEST_SKIP() << "needs the test build's fault points";
#endif
  struct Case {
    const char* Point;
    std::vector<std::string> Steps;
    const char* Killed;  // the step that gets 2/2009
    std::vector<int> Found;  // the lengths a restart finds, in order
  };
  const Case cases[] = {
      // A persistent put outside syncpoint: on the queue exactly once.
      {"agent-put-before-reply", {"put:1:0:100"}, "put:1:0:100", {100}},
      // A commit: the unit of work's messages are there.
      {"agent-commit-before-reply", {"put:1:1:10", "put:1:1:20", "cmit"}, "cmit", {10, 20}},
      // A put under syncpoint and no commit: the unit of work is backed out.
      {"agent-syncpoint-put", {"put:1:1:30"}, "put:1:1:30", {}},
  };
  create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Point);
    faults_ = std::string(c.Point) + "=kill";
    start(true);
    faults_.clear();
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
    std::vector<std::string> steps = {"conn", "open:KQ.Q1:" + std::to_string(kOpenAll)};
    steps.insert(steps.end(), c.Steps.begin(), c.Steps.end());
    const std::string o = app(steps);
    EXPECT_EQ(outcome(o, c.Killed), "2/2009") << o << records();
    // The queue manager is stopped as a crash stops it, and started again.
    killQueueManager();
    start(true);
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
    std::vector<std::string> gets = {"conn", "open:KQ.Q1:" + std::to_string(kOpenAll)};
    for (size_t i = 0; i <= c.Found.size(); ++i) gets.push_back("get:0:1000");
    gets.push_back("disc");
    const std::string g = app(gets);
    for (size_t i = 0; i < c.Found.size(); ++i) {
      EXPECT_EQ(outcome(g, "get:0:1000", static_cast<int>(i)), "0/0") << g;
      EXPECT_EQ(num(fields(g, "got", static_cast<int>(i)), "length"), c.Found[i]) << g;
    }
    EXPECT_EQ(outcome(g, "get:0:1000", static_cast<int>(c.Found.size())), "2/2033") << g;
    end();
  }
}

// Waiting gets of 1 MB each pin their reply's first message (65,568
// bytes) in the pipes' message set while they wait.  Here the set is held
// at its 2,000,000 bytes (the test build refuses its growth; a running
// queue manager's set grows by extents instead): the get that finds no
// room for its reply gets "ZZ01" (2/2071), and the others are unharmed:
// each gets its message when one comes.  How many the set held is printed.
TEST_F(Binding, WaitingGetsPinTheirReplies) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
#if !VKM_FAULT_INJECTION
  GTEST_SKIP() << "needs the test build's fault points";
#endif
  faults_ = "shm-extend.IPCCPSet_msg=fail@1+";
  runQM();
  const std::string open = "open:KQ.Q1:" + std::to_string(kOpenAll);
  const std::string get = "get:-1:1048576";
  // Whether the agent has the application's get in hand (its connection
  // block owes a reply).
  auto inHand = [&](pid_t app) {
    std::istringstream lines(client({"agents"}));
    const std::string key = " applpid=" + std::to_string(app) + " ";
    for (std::string l; std::getline(lines, l);) {
      const size_t at = l.find(" state=");
      if (l.find(key) != std::string::npos && at != std::string::npos) {
        return (std::stoul(l.substr(at + 7), nullptr, 16) & 0x100) != 0;
      }
    }
    return false;
  };
  std::vector<size_t> waiting;
  size_t refused = SIZE_MAX;
  constexpr int kMost = 64;
  for (int i = 0; i < kMost && refused == SIZE_MAX; ++i) {
    const size_t a = startApp({"conn", open, "pid", get});
    const pid_t pid = clients_[a].Pid;
    auto answered = [&] { return out(a).find(get + " ") != std::string::npos; };
    ASSERT_TRUE(vkmtest::waitFor(
        [&] { return answered() || (waitOut(a, "pids ", 0s) && inHand(pid)); }, 30s))
        << out(a) << records();
    if (answered()) {
      refused = a;
    } else {
      waiting.push_back(a);
    }
  }
  printf("waiting 1 MB gets held by the 2,000,000-byte message set: %zu\n", waiting.size());
  ASSERT_NE(refused, SIZE_MAX) << "all " << kMost << " gets waited";
  EXPECT_EQ(outcome(out(refused), "conn"), "0/0") << out(refused);
  EXPECT_EQ(outcome(out(refused), get), "2/2071") << out(refused);
  EXPECT_GT(waiting.size(), 0u);
  std::vector<std::string> puts = {"conn", open};
  for (size_t i = 0; i < waiting.size(); ++i) puts.push_back("put:0:0:10");
  const std::string p = app(puts);
  EXPECT_EQ(outcome(p, "put:0:0:10", static_cast<int>(waiting.size()) - 1), "0/0") << p << records();
  for (size_t a : waiting) {
    ASSERT_TRUE(waitOut(a, get + " ", 30s)) << out(a);
    clients_[a].reap(true);
    EXPECT_EQ(outcome(out(a), get), "0/0") << out(a);
    EXPECT_EQ(num(fields(out(a), "got"), "length"), 10) << out(a);
  }
  end();
}

// An application of another user, a member of the installation's group:
// the kernel knows it by its own name, whatever its connect says.  Its
// claim to be root does not pass: the kernel refuses "nobody", which has
// no authority here.  The installation's own claim is taken: root claiming
// "nobody" is refused the same way.
TEST_F(Binding, AnotherUserIsKnownByItsOwnName) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  VKMTEST_SKIP_UNLESS_ROOT("becomes another user");
  VKMTEST_SKIP_IF_ONLY_OWN_USER("an application of another user");
  runQM();
  vkmtest::openToGroup(qmPath("@ipcc/shmem"));
  const std::string file = vkmtest::dataRoot() + "/" + dir_ + ".other.out";
  const std::string cmd = std::string(VKM_TEST_PROGDIR) + "/qmapp " + vkmtest::dataRoot() + " " +
                          dir_ + " claim:root conn >" + file + " 2>&1";
  { std::ofstream(file).flush(); }
  chmod(file.c_str(), 0666);
  vkmtest::runAsOther(true, [&] { return WEXITSTATUS(std::system(cmd.c_str())); });
  const std::string o = vkmtest::readFile(file);
  unlink(file.c_str());
  EXPECT_EQ(outcome(o, "conn"), "2/2035") << o << records();
  const std::string r = app({"claim:nobody", "conn"});
  EXPECT_EQ(outcome(r, "conn"), "2/2035") << r;
  const std::string own = app({"conn", "disc"});
  EXPECT_EQ(outcome(own, "conn"), "0/0") << own;
  end();
}

}  // namespace

namespace {

// A queue's life through the service-provider slots: define like another
// queue with no attributes, inquire, set, purge, delete.
TEST_F(Binding, AQueuesLifeThroughTheServiceProviderSlots) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const std::string o = app({"conn", "spidef:KQ.S1:KQ.Q1", "spiinq:KQ.S1", "spiset:KQ.S1:77",
                             "spiinq:KQ.S1", "open:KQ.S1:16", "put:0:0:10", "close", "spiinq:KQ.S1",
                             "spipurge:KQ.S1", "spiinq:KQ.S1", "spidel:KQ.S1", "spiinq:KQ.S1",
                             "spiset:KQ.S1:5", "disc"});
  EXPECT_EQ(outcome(o, "spidef:KQ.S1:KQ.Q1"), "0/0") << o << records();
  // No selectors: no attribute-error word is written.
  EXPECT_EQ(num(fields(o, "spidef"), "err0"), -7) << o;
  const auto first = fields(o, "spiinq");
  EXPECT_EQ(num(first, "depth"), 0) << o;
  EXPECT_GT(num(first, "max"), 0) << o;
  // Two integer selectors of three, two integers asked for: the third
  // word is left alone; the name up to its end.
  EXPECT_EQ(num(first, "fence"), -7) << o;
  EXPECT_EQ(first.at("name"), "KQ.S1") << o;
  EXPECT_EQ(outcome(o, "spiset:KQ.S1:77"), "0/0") << o;
  // One selector: one error word copied, the next left alone.
  EXPECT_EQ(num(fields(o, "spiset"), "err0"), 0) << o;
  EXPECT_EQ(num(fields(o, "spiset"), "err1"), -7) << o;
  EXPECT_EQ(num(fields(o, "spiinq", 1), "max"), 77) << o;
  EXPECT_EQ(num(fields(o, "spiinq", 2), "depth"), 1) << o;
  EXPECT_EQ(outcome(o, "spipurge:KQ.S1"), "0/0") << o;
  EXPECT_EQ(num(fields(o, "spiinq", 3), "depth"), 0) << o;
  EXPECT_EQ(outcome(o, "spidel:KQ.S1"), "0/0") << o;
  EXPECT_EQ(outcome(o, "spiinq:KQ.S1", 4), "2/2085") << o;
  // A set's reply holds its error words whatever its CompCode.
  EXPECT_EQ(outcome(o, "spiset:KQ.S1:5"), "2/2085") << o;
  EXPECT_EQ(num(fields(o, "spiset", 1), "err1"), -7) << o;
  const auto g = fields(o, "spiinq", 4);
  EXPECT_EQ(num(g, "depth"), -7) << o;  // a failed inquire copies nothing
  EXPECT_EQ(outcome(o, "disc"), "0/0") << o;
  end();
}

// Every service-provider request through its slot gets a reply of its own
// on one connection, which goes on serving; what the replies copy back.
TEST_F(Binding, EveryServiceProviderRequestIsAnswered) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const std::vector<std::string> steps = {
      "spidef:KQ.S2:KQ.Q1", "spiperf:KQ.S2", "rebuild:KQ.S2", "record:KQ.S2", "refresh:KQ.S2",
      "realname:KQ.S2", "pad:create:KQ.PAD", "pad:open:KQ.PAD", "pad:update:HELLO",
      "pad:query:16:SEED", "pad:close", "pad:delete:KQ.PAD", "getauth:KQ.Q1:root",
      "setauth:KQ.Q1:root:0x8", "adopt:vkm", "spi:prepare", "spi:resolvexa", "spi:deliver",
      "spi:resolve", "spi:rms:64", "spi:rms:0", "spi:enquire:64", "spi:xatx:64", "spi:loginfo:64",
      "spi:cancel:0", "spi:vkname", "spiinq:KQ.S2"};
  std::vector<std::string> all = {"conn"};
  all.insert(all.end(), steps.begin(), steps.end());
  all.push_back("disc");
  const std::string o = app(all);
  for (const std::string& step : steps) {
    const auto f = fields(o, step);
    ASSERT_FALSE(f.empty()) << step << "\n" << o;
    const long long cc = num(f, "cc"), reason = num(f, "reason");
    EXPECT_TRUE(cc >= 0 && cc <= 2) << step << "\n" << o;
    EXPECT_NE(reason, 2009) << step << "\n" << o;
    EXPECT_NE(reason, 2071) << step << "\n" << o;
  }
  // The reverse look-up is never provided.
  EXPECT_EQ(outcome(o, "spi:vkname"), "2/2195") << o;
  // Resource managers: the count with room, the required length alone
  // without.
  EXPECT_EQ(outcome(o, "spi:rms:64"), "0/0") << o;
  EXPECT_EQ(num(fields(o, "spiout", 4), "count"), 1) << o;
  EXPECT_EQ(num(fields(o, "spiout", 4), "second"), -7) << o;
  EXPECT_EQ(outcome(o, "spi:rms:0"), "1/28726") << o;
  EXPECT_EQ(num(fields(o, "spiout", 5), "count"), -7) << o;
  EXPECT_GT(num(fields(o, "spiout", 5), "second"), 0) << o;
  EXPECT_EQ(outcome(o, "getauth:KQ.Q1:root"), "0/0") << o;
  EXPECT_NE(num(fields(o, "auth"), "value"), -7) << o;
  EXPECT_EQ(outcome(o, "adopt:vkm"), "0/0") << o;
  EXPECT_EQ(outcome(o, "spiinq:KQ.S2"), "0/0") << o;
  EXPECT_EQ(outcome(o, "disc"), "0/0") << o;
  end();
}

// A query sends the caller's bytes and answers into the same buffer; a
// close that fails leaves the caller's handle as it was.
TEST_F(Binding, ScratchPadCallsKeepTheCallersAreas) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  const std::string o = app({"conn", "pad:handle:77", "pad:query:8:SEEDSEED", "pad:close", "disc"});
  const auto q = fields(o, "padquery");
  EXPECT_EQ(num(q, "length"), 8) << o;
  EXPECT_EQ(q.at("data").substr(0, 8), "SEEDSEED") << o;
  EXPECT_EQ(q.at("data").substr(8), "########") << o;  // nothing past the buffer
  EXPECT_EQ(outcome(o, "pad:close"), "2/2019") << o;
  EXPECT_EQ(num(fields(o, "pad"), "handle"), 77) << o;
  end();
}

// Requests that say more than they carry, and codes the family does not
// have: no reply, the connection ended; a well-formed request answers
// with its reply at its size.
TEST_F(Binding, MalformedServiceProviderRequests) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  runQM();
  struct Case {
    const char* Request;
    const char* Answer;  // "" for none
  };
  const Case cases[] = {
      {"req:ZVDI:5002:196", "reply eye=ZWDI code=6002 cc=2 reason=2018 len=24"},
      {"req:ZVI1:5003:144:132=2:136=5", "reply eye=ZWI1 code=6003 cc=2 reason=2018 len=37"},
      {"req:ZVTQ:5020:31", "reply eye=ZWTQ code=6020 cc=2 reason=2018 len=27"},
      {"req:ZVDE:5001:132", "reply eye=ZWDE code=6001 cc=2 reason=2018 len=20"},
      {"req:ZVDI:5002", ""},                          // shorter than its fixed part
      {"req:ZVDI:5002:196:180=1", ""},                // one selector more than it carries
      {"req:ZVDI:5002:196:184=0xffffffff", ""},       // a negative count
      {"req:ZVS1:5010:148:140=0x7fffffff", ""},       // characters past the end
      {"req:ZVI1:5003:144:128=0x40000000", ""},       // selectors far past the end
      {"req:ZVTQ:5020:40:24=100", ""},                // a buffer past the end
      {"req:ZVTU:5021:31:24=0x80000000", ""},
      {"req:ZVIM:5004:28:16=2", ""},
      {"req:ZVSA:5015:140:64=4:132=0x41414141", ""},  // an entity name without its end
      {"req:ZVGA:5014:136:68=9", ""},
      {"req:ZVXX:5029", ""},                          // the unused code
      {"req:ZVDE:5031:132", ""},
      {"req:ZVDE:5002:196", ""},                      // an eyecatcher not of its code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Request);
    // An answered request is sent twice: the connection goes on.
    const bool answered = *c.Answer != 0;
    const std::string o = answered ? rawConnect({"st", c.Request, c.Request})
                                   : rawConnect({"st", c.Request}, "2");
    if (answered) {
      EXPECT_NE(o.find(c.Answer), std::string::npos) << o << records();
      EXPECT_EQ(o.find("noreply"), std::string::npos) << o;
    } else {
      EXPECT_NE(o.find("noreply"), std::string::npos) << o;
      EXPECT_EQ(o.find("reply eye=ZW"), std::string::npos) << o;
    }
  }
  EXPECT_TRUE(recordWith("BadMsg")) << records();
  // The agent serves other connections still.
  const std::string own = app({"conn", "spiinq:KQ.Q1", "disc"});
  EXPECT_EQ(outcome(own, "spiinq:KQ.Q1"), "0/0") << own;
  end();
}

}  // namespace
