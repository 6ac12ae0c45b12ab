// The command server ktlpcsea under a real queue manager: the controller
// starts it once the queue manager runs and watches it, it answers
// command messages on the command queue (through vkExecute and by hand,
// testbin's cmdsend), refuses what it must refuse, and ends with the queue
// manager.
#include <sys/wait.h>

#include <filesystem>

#include "qmrun.h"
#include "vkapi.h"

namespace {

using namespace std::chrono_literals;

class CmdServer : public qmrun::QMRunTest {
 protected:
  void SetUp() override {
    QMRunTest::SetUp();
    setenv("VK_CONNECT_TYPE", "STANDARD", 1);
  }
  void TearDown() override {
    unsetenv("VK_CONNECT_TYPE");
    QMRunTest::TearDown();
  }

  // The queue manager with the command queue and the reply queues' model,
  // run in normal mode until its command server serves.
  void run() {
    create({"admin"});
    startRunning();
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
    ASSERT_TRUE(waitCmdSvr("Running")) << cmdSvrStatus() << controller().output() << records();
  }

  // qmstatus.ini's CmdSvrStatus value ("" without one).
  std::string cmdSvrStatus() const {
    const std::string text = vkmtest::readFile(qmPath("qmstatus.ini"));
    const size_t at = text.find("CmdSvrStatus=");
    if (at == std::string::npos) return "";
    const size_t from = at + 13;
    return text.substr(from, text.find('\n', from) - from);
  }
  bool waitCmdSvr(const std::string& wanted, std::chrono::seconds limit = 60s) {
    return vkmtest::waitFor([&] { return cmdSvrStatus() == wanted; }, limit);
  }

  // testbin's cmdsend with its steps: what it printed.
  std::string cmdsend(const std::vector<std::string>& steps) {
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/cmdsend", dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    return runProgram(all).Output;
  }
  std::string admin(const std::string& text) {
    const std::string in = vkmtest::dataRoot() + "/" + dir_ + ".admin.in";
    { std::ofstream(in) << text << "\n"; }
    const std::string cmd = std::string(VKM_TEST_BINARY_DIR) + "/bin/vkmadmin " + dir_ + " <" + in + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    unlink(in.c_str());
    return out;
  }

  // testbin's csvstart ("spi" or "trusted") with fault points armed, left
  // running: its index in clients_.
  size_t startCsv(const std::string& how, const std::string& faults = "", const std::string& qm = "") {
    restarttest::Proc p;
    p.Out = vkmtest::dataRoot() + "/" + dir_ + ".csv" + std::to_string(clients_.size()) + ".out";
    const std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/csvstart",
                                          qm.empty() ? dir_ : qm, how};
    const coretest::Watched w = coretest::startWatched(all, faults, p.Out);
    p.Middle = w.Middle;
    p.Pid = w.Pid;
    p.StatusFd = w.StatusFd;
    clients_.push_back(std::move(p));
    return clients_.size() - 1;
  }
  // What it printed once it has ended.
  std::string csvResult(size_t i) {
    EXPECT_TRUE(vkmtest::waitFor(
        [&] {
          clients_[i].reap(false);
          return clients_[i].Ended;
        },
        90s));
    return vkmtest::readFile(clients_[i].Out);
  }
  std::string csv(const std::string& how, const std::string& faults = "", const std::string& qm = "") {
    return csvResult(startCsv(how, faults, qm));
  }
  // The server's pid once exactly one runs (0 when none or more do).
  pid_t oneServer() {
    std::vector<pid_t> p;
    vkmtest::waitFor([&] { return (p = commandServerPids()).size() == 1; }, 30s);
    return p.size() == 1 ? p[0] : 0;
  }
  void killServer(pid_t pid) {
    kill(pid, SIGKILL);
    EXPECT_TRUE(vkmtest::waitFor([&] { return commandServerPids().empty(); }, 30s));
  }
  // Whether a process made or attached a shared-memory segment that is
  // still there (its pid as a segment's creator or last attacher).
  static bool touchedSharedMemory(pid_t pid) {
    std::istringstream in(vkmtest::readFile("/proc/sysvipc/shm"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string key, id, perms, size;
      long cpid = 0, lpid = 0;
      f >> key >> id >> perms >> size >> cpid >> lpid;
      if (cpid == pid || lpid == pid) return true;
    }
    return false;
  }

  static long field(const std::string& out, const std::string& head, const std::string& key) {
    return vkmtest::fieldOf(out, head, key);
  }
  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// The controller starts the server once the queue manager runs, and it
// answers vkExecute: inquire queue manager gives one reply with every
// attribute.
TEST_F(CmdServer, InquireQueueManagerThroughVkExecute) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  EXPECT_EQ(commandServerPids().size(), 1u);
  const std::string out = cmdsend({"execqm"});
  EXPECT_EQ(field(out, "execqm ", "cc"), 0) << out;
  EXPECT_EQ(field(out, "execqm ", "replies"), 1) << out;
  EXPECT_NE(out.find("reply 0 cc=0 reason=0 items=34\n"), std::string::npos) << out;
}

// Define and delete of a queue through vkExecute: what vkmadmin shows.
TEST_F(CmdServer, DefineAndDeleteThroughVkExecute) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string made = cmdsend({"execdefine:CMDSV.Q1"});
  EXPECT_EQ(field(made, "execdefine:", "cc"), 0) << made;
  EXPECT_NE(admin("DISPLAY QLOCAL(CMDSV.Q1)").find("QUEUE(CMDSV.Q1)"), std::string::npos);
  const std::string again = cmdsend({"execdefine:CMDSV.Q1"});
  EXPECT_EQ(field(again, "execdefine:", "cc"), 2) << again;
  const std::string gone = cmdsend({"execdelete:CMDSV.Q1"});
  EXPECT_EQ(field(gone, "execdelete:", "cc"), 0) << gone;
  EXPECT_EQ(admin("DISPLAY QLOCAL(CMDSV.Q1)").find("QUEUE(CMDSV.Q1)"), std::string::npos);
}

// Requests the server refuses before a processor sees them: one refusal
// each (or a dead letter when there is nowhere to answer), and the server
// answers the next request.
TEST_F(CmdServer, BadRequestsAreRefusedAndTheServerGoesOn) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  faults_ = "zxc.cmdserver=fail";
  create({"admin"});
  startRunning();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  // A dead-letter queue, and a command queue whose MAXMSGL is raised once
  // the server has opened it.
  const std::string setup = admin(
      "DEFINE QLOCAL(CMDSV.DLQ)\nALTER QMGR DEADQ(CMDSV.DLQ)\n"
      "ALTER QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) MAXMSGL(2000)");
  ASSERT_EQ(count(setup, "No commands have failed."), 1) << setup;
  ASSERT_EQ(csv("trusted"), "result=00000000 insert=0\n") << records();
  ASSERT_EQ(count(admin("ALTER QLOCAL(SYSTEM.ADMIN.COMMAND.QUEUE) MAXMSGL(8000)"), "No commands have failed."), 1);
  const struct {
    const char* Step;
    const char* Replies;  // the replies, as cmdsend prints them, without "first="
    int DeadLetters;
  } rows[] = {
      {"raw:badfmt", "reply cc=2 reason=3023 control=1 params=0", 0},
      {"raw:short", "reply cc=2 reason=3016 control=1 params=0", 0},
      {"raw:negcount", "reply cc=2 reason=3006 control=0 params=0\nreply cc=2 reason=3008 control=1 params=0", 0},
      {"raw:command=99", "reply cc=2 reason=3007 control=0 params=0\nreply cc=2 reason=3008 control=1 params=0", 0},
      {"raw:big=4000", "reply cc=2 reason=3016 control=1 params=0", 0},
      {"raw:inqqm:datagram:wait=500", "", 1},
      {"raw:badfmt:replyto=NO.SUCH.QUEUE:wait=500", "", 1},
  };
  int dead = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Step);
    const std::string out = cmdsend({r.Step});
    std::string replies;
    for (const std::string& l : vkmtest::linesOf(out)) {
      if (l.rfind("reply ", 0) == 0) replies += (replies.empty() ? "" : "\n") + l.substr(0, l.find(" first="));
    }
    EXPECT_EQ(replies, r.Replies) << out;
    dead += r.DeadLetters;
    const std::string d = cmdsend({"depth:CMDSV.DLQ"});
    EXPECT_EQ(field(d, "depth:", "depth"), dead) << d;
    const std::string next = cmdsend({"raw:inqqm"});
    EXPECT_NE(next.find("reply cc=0 reason=0 control=1"), std::string::npos) << next;
  }
  EXPECT_EQ(commandServerPids().size(), 1u);
}

// Who may send commands: the requester is the request's UserIdentifier.
// A blank one (a set-identity put of a group member) gets one error
// response 2035 and no object; a requester that may not put to its reply
// queue gets no reply there (the server opens it as the requester) and
// the request goes to the dead-letter queue once, with no object made.
TEST_F(CmdServer, TheRequesterIsCheckedNotTheServer) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string setup = admin("DEFINE QLOCAL(CMDSV.DLQ)\nALTER QMGR DEADQ(CMDSV.DLQ)");
  ASSERT_EQ(count(setup, "No commands have failed."), 1) << setup;

  const std::string blank = cmdsend({"raw:define=CMDSV.BLANK:user=", "depth:CMDSV.BLANK"});
  EXPECT_NE(blank.find("reply cc=2 reason=2035 control=1 params=0 first=-\n"), std::string::npos)
      << blank;
  EXPECT_EQ(field(blank, "raw:", "replies"), 1) << blank;
  EXPECT_EQ(field(blank, "depth:", "reason"), VKRC_UNKNOWN_OBJECT_NAME) << blank;

  const std::string other =
      cmdsend({"raw:define=CMDSV.OTHER:user=nobody:wait=1000", "depth:CMDSV.OTHER", "depth:CMDSV.DLQ"});
  EXPECT_EQ(field(other, "raw:", "cc"), 0) << other;
  EXPECT_EQ(field(other, "raw:", "replies"), 0) << other;
  EXPECT_EQ(field(other, "depth:CMDSV.OTHER", "reason"), VKRC_UNKNOWN_OBJECT_NAME) << other;
  EXPECT_TRUE(vkmtest::waitFor([&] { return field(cmdsend({"depth:CMDSV.DLQ"}), "depth:", "depth") == 1; }, 10s))
      << other << errorLog();
  // The server still answers its own group.
  const std::string next = cmdsend({"raw:inqqm"});
  EXPECT_NE(next.find("reply cc=0 reason=0 control=1"), std::string::npos) << next;
}

// The requester is a real user of the machine, who holds only what was
// granted to it (through the service-provider grant, as root): put on its
// reply queue, and nothing on the queues its commands name.  Its define,
// its delete and its define as an escape are refused with 2035 (the
// requester is checked, not the server's user vkm) and change nothing; a
// delete becomes possible once delete is granted on that queue; and a
// reply queue it may not put to gets no reply, the request one dead
// letter.
TEST_F(CmdServer, AUserOfTheMachineGetsWhatItWasGranted) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  VKMTEST_SKIP_UNLESS_ROOT("makes a user");
  VKMTEST_SKIP_IF_ONLY_OWN_USER("a requester of another user");
  const vkmtest::MachineUser u("csu");
  ASSERT_TRUE(u.Made) << u.Name;
  run();
  const std::string setup = admin(
      "DEFINE QLOCAL(CMDSV.DLQ)\nALTER QMGR DEADQ(CMDSV.DLQ)\nDEFINE QLOCAL(CMDSV.UREPLY)\n"
      "DEFINE QLOCAL(CMDSV.UNOPUT)\nDEFINE QLOCAL(CMDSV.UY)");
  ASSERT_EQ(count(setup, "No commands have failed."), 1) << setup;
  auto grant = [&](const std::string& queue, const char* authority) {
    const std::string step = "setauth:" + queue + ":0x10001:" + u.Name + ":" + authority;
    const std::string o = runProgram({std::string(VKM_TEST_PROGDIR) + "/spiapp", dir_, vkmtest::dataRoot(),
                                      "conn", step, "disc"})
                              .Output;
    EXPECT_NE(o.find(step + " cc=0 reason=0"), std::string::npos) << o;
  };
  grant("CMDSV.UREPLY", "0x8");  // put
  const std::string as = ":user=" + u.Name + ":replyq=CMDSV.UREPLY";
  auto replies = [](const std::string& out) {
    std::string r;
    for (const std::string& l : vkmtest::linesOf(out))
      if (l.rfind("reply ", 0) == 0) r += (r.empty() ? "" : "\n") + l.substr(0, l.find(" first="));
    return r;
  };

  // A refusal is the processor's error response (2035), then its last
  // response: the command failed.
  const std::string notAuthorized =
      "reply cc=2 reason=2035 control=0 params=0\nreply cc=2 reason=3008 control=1 params=0";
  const std::string define = cmdsend({"raw:define=CMDSV.UX" + as, "depth:CMDSV.UX"});
  EXPECT_EQ(replies(define), notAuthorized) << define;
  EXPECT_EQ(field(define, "depth:", "reason"), VKRC_UNKNOWN_OBJECT_NAME) << define;

  const std::string escape = cmdsend({"raw:escape=DEFINE QLOCAL(CMDSV.UX)" + as, "depth:CMDSV.UX"});
  EXPECT_NE(escape.find("\ntext KTL8135"), std::string::npos) << escape;
  EXPECT_EQ(field(escape, "depth:", "reason"), VKRC_UNKNOWN_OBJECT_NAME) << escape;

  const std::string refused = cmdsend({"raw:delete=CMDSV.UY" + as, "depth:CMDSV.UY"});
  EXPECT_EQ(replies(refused), notAuthorized) << refused;
  EXPECT_EQ(field(refused, "depth:", "depth"), 0) << refused;
  grant("CMDSV.UY", "0x20000");  // delete
  const std::string deleted = cmdsend({"raw:delete=CMDSV.UY" + as, "depth:CMDSV.UY"});
  EXPECT_EQ(replies(deleted), "reply cc=0 reason=0 control=1 params=0") << deleted;
  EXPECT_EQ(field(deleted, "depth:", "reason"), VKRC_UNKNOWN_OBJECT_NAME) << deleted;

  const std::string noPut =
      cmdsend({"raw:define=CMDSV.UX:user=" + u.Name + ":replyq=CMDSV.UNOPUT:wait=1000", "depth:CMDSV.UX"});
  EXPECT_EQ(replies(noPut), "") << noPut;
  EXPECT_EQ(field(noPut, "depth:", "reason"), VKRC_UNKNOWN_OBJECT_NAME) << noPut;
  EXPECT_TRUE(vkmtest::waitFor([&] { return field(cmdsend({"depth:CMDSV.DLQ"}), "depth:", "depth") == 1; }, 10s))
      << errorLog();
  EXPECT_EQ(field(cmdsend({"depth:CMDSV.UNOPUT"}), "depth:", "depth"), 0);
}

// A user of the machine in the queue manager's group connects on its own
// connect grant, and its own put to the command queue is refused at the
// open (2035): it holds nothing there.  The same put to a queue it was
// granted put on goes through, so the refusal is the command queue's.
TEST_F(CmdServer, AUserOfTheMachineMayNotPutToTheCommandQueue) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  VKMTEST_SKIP_UNLESS_ROOT("makes a user");
  VKMTEST_SKIP_IF_ONLY_OWN_USER("an application of another user");
  const vkmtest::MachineUser u("csp");
  ASSERT_TRUE(u.Made) << u.Name;
  run();
  ASSERT_EQ(count(admin("DEFINE QLOCAL(CMDSV.UOWN)"), "No commands have failed."), 1);
  vkmtest::openToGroup(qmPath("@ipcc"));
  auto spiapp = [&](const std::string& steps) {
    return std::string(VKM_TEST_PROGDIR) + "/spiapp " + dir_ + " " + vkmtest::dataRoot() + " " + steps;
  };
  for (const std::string& grant : {"setauth:" + dir_ + ":4:" + u.Name + ":0x1",  // connect
                                  "setauth:CMDSV.UOWN:0x10001:" + u.Name + ":0x8"}) {  // put
    const std::string o = runProgram({std::string(VKM_TEST_PROGDIR) + "/spiapp", dir_,
                                      vkmtest::dataRoot(), "conn", grant, "disc"})
                              .Output;
    ASSERT_NE(o.find(grant + " cc=0 reason=0"), std::string::npos) << o;
  }
  const std::string o = commandAsOther(
      true, spiapp("conn put:SYSTEM.ADMIN.COMMAND.QUEUE:x put:CMDSV.UOWN:x disc"), u.Name.c_str());
  EXPECT_NE(o.find("conn cc=0 reason=0"), std::string::npos) << o;
  EXPECT_NE(o.find("put:SYSTEM.ADMIN.COMMAND.QUEUE:x cc=2 reason=2035"), std::string::npos) << o;
  EXPECT_NE(o.find("put:CMDSV.UOWN:x cc=0 reason=0"), std::string::npos) << o;
  EXPECT_NE(o.find("disc cc=0 reason=0"), std::string::npos) << o;
  EXPECT_EQ(field(cmdsend({"depth:CMDSV.UOWN"}), "depth:", "depth"), 1);
}

// The start routines' results, by what the control block and the server
// say (the controller starts no server of its own here).
TEST_F(CmdServer, StartResults) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  faults_ = "zxc.cmdserver=fail";
  create({"admin"});
  startRunning();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  EXPECT_TRUE(commandServerPids().empty());

  // An unknown queue manager: no shared memory touched.
  for (const char* how : {"spi", "trusted"}) {
    const size_t i = startCsv(how, "", "NO.SUCH.QM");
    EXPECT_EQ(csvResult(i), "result=20008146 insert=0\n") << how;
    EXPECT_FALSE(touchedSharedMemory(clients_[i].Pid)) << how;
  }

  // Another holder of the command queue: the server reports 2042.
  const size_t stub = startProgram("cmdserver_stub", {dir_, "hold=1", "silent"});
  ASSERT_TRUE(vkmtest::waitFor(
      [&] { return vkmtest::readFile(clients_[stub].Out).find("ready\n") != std::string::npos; }, 30s));
  EXPECT_EQ(csv("trusted"), "result=20008510 insert=0\n");
  EXPECT_EQ(csv("spi"), "result=20008510 insert=0\n");
  // The stand-in ends after one request, which it leaves unanswered.
  cmdsend({"raw:inqqm:wait=100"});
  clients_[stub].reap(true);
  EXPECT_TRUE(commandServerPids().empty());

  // Started, then running for both routines.
  EXPECT_EQ(csv("trusted"), "result=00000000 insert=0\n") << records();
  const pid_t first = oneServer();
  ASSERT_NE(first, 0);
  EXPECT_TRUE(waitCmdSvr("Running"));
  EXPECT_EQ(csv("spi"), "result=20008195 insert=0\n");
  EXPECT_EQ(csv("trusted"), "result=20008195 insert=0\n");

  // A dead server's mutex is found with its owner gone: a new one starts.
  killServer(first);
  EXPECT_EQ(csv("spi"), "result=00000000 insert=0\n") << records();
  const pid_t second = oneServer();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  killServer(second);

  // A second start while the first waits for a late post.
  const size_t slow = startCsv("trusted", "pcs.post=short");
  ASSERT_TRUE(vkmtest::waitFor([&] { return commandServerPids().size() == 1; }, 30s));
  EXPECT_EQ(csv("spi"), "result=20008192 insert=0\n");
  EXPECT_EQ(csv("trusted"), "result=20008192 insert=0\n");
  EXPECT_EQ(csvResult(slow), "result=00000000 insert=0\n");
  killServer(oneServer());

  // No post within the wait (shortened in this build).
  EXPECT_EQ(csv("spi", "pcs.post=fail,pcm.cmdserver.wait=short"), "result=20008514 insert=60\n");
  killServer(oneServer());

  EXPECT_TRUE(vkmtest::waitFor([&] { return commandServerPids().empty(); }, 30s));
}

// The start's wait ends while its server is held at one of two places
// (stopped there): between its claim of the post and the post, the start
// waits for that post and reports what the server said; before its claim,
// the start claims first, reports its time-out and closes its event, and
// the server, let go, posts nothing and serves.
TEST_F(CmdServer, AStartThatTimesOutAndItsServerAgreeWhoPosts) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  faults_ = "zxc.cmdserver=fail";
  create({"admin"});
  startRunning();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  const auto stopped = [](pid_t pid) {
    const std::string stat = vkmtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
  };
  struct Case {
    const char* Point;
    bool Claimed;  // held after its claim
    const char* Result;
  } cases[] = {{"pcs.post.claimed", true, "result=00000000 insert=0\n"},
               {"pcs.post", false, "result=20008514 insert=60\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Point);
    const size_t starter = startCsv("spi", std::string(c.Point) + "=stop,pcm.cmdserver.wait=short");
    pid_t server = 0;
    ASSERT_TRUE(vkmtest::waitFor(
        [&] {
          const std::vector<pid_t> p = commandServerPids();
          server = p.size() == 1 ? p[0] : 0;
          return server != 0 && stopped(server);
        },
        60s))
        << records();
    if (c.Claimed) {
      // The start's wait (shortened in this build) began before the server
      // did: it has ended by now.
      sleep(4);
      EXPECT_EQ(kill(server, SIGCONT), 0);
      EXPECT_EQ(csvResult(starter), c.Result) << records();
    } else {
      EXPECT_EQ(csvResult(starter), c.Result) << records();
      EXPECT_EQ(kill(server, SIGCONT), 0);
    }
    ASSERT_TRUE(waitCmdSvr("Running")) << cmdSvrStatus();
    const std::string next = cmdsend({"raw:inqqm"});
    EXPECT_NE(next.find("reply cc=0 reason=0 control=1"), std::string::npos) << next;
    EXPECT_EQ(commandServerPids(), std::vector<pid_t>{server});
    killServer(server);
  }
}

// The control block is open to the whole group.  A member that keeps
// rewriting the start's event word, with an event of its own or with bytes
// that name no object, gets nothing posted: the server posts only the
// event its starter named in its arguments, refuses the block's word with
// a record, and serves all the same (its starter is left to its time-out).
TEST_F(CmdServer, AForgedEventInTheControlBlockIsNeverPosted) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  faults_ = "zxc.cmdserver=fail";
  create({"admin"});
  startRunning();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  // The server's record of a refused event (its probe).
  auto refusals = [] {
    int n = 0;
    for (const std::string& f : vkmtest::filesIn(vkmtest::errorsDir()))
      n += count(vkmtest::readFile(f), "Probe Id          :- PC135001");
    return n;
  };
  for (const char* kind : {"event", "garbage"}) {
    SCOPED_TRACE(kind);
    const int before = refusals();
    const std::string stop = vkmtest::dataRoot() + "/" + dir_ + ".forge." + kind;
    const size_t forger = startProgram("csvstart", {dir_, "forge", kind, stop});
    ASSERT_TRUE(vkmtest::waitFor([&] { return clients_[forger].output().find("forging\n") != std::string::npos; },
                                 30s))
        << clients_[forger].output();
    const size_t starter = startCsv("trusted");
    EXPECT_TRUE(vkmtest::waitFor([&] { return refusals() > before; }, 60s)) << records();
    ASSERT_TRUE(waitCmdSvr("Running")) << cmdSvrStatus();
    const pid_t server = oneServer();
    ASSERT_NE(server, 0);
    const std::string next = cmdsend({"raw:inqqm"});
    EXPECT_NE(next.find("reply cc=0 reason=0 control=1"), std::string::npos) << next;
    // Its starter waits for an event nobody posts.
    clients_[starter].reap(false);
    EXPECT_FALSE(clients_[starter].Ended) << vkmtest::readFile(clients_[starter].Out);
    kill(clients_[starter].Pid, SIGKILL);
    clients_[starter].reap(true);
    { std::ofstream(stop).flush(); }
    clients_[forger].reap(true);
    unlink(stop.c_str());
    EXPECT_NE(clients_[forger].output().find("posted=0\n"), std::string::npos) << clients_[forger].output();
    EXPECT_EQ(commandServerPids(), std::vector<pid_t>{server});
    killServer(server);
  }
}

// The server ends with the queue manager, controlled (0) or immediate
// (1): it records its own ending and no process is left.
class CmdServerEnd : public CmdServer, public ::testing::WithParamInterface<u32> {};

TEST_P(CmdServerEnd, EndsWithTheQueueManager) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const qmrun::Reply r = send("ZMSH", 1020, {GetParam()});
  ASSERT_TRUE(r.Got) << r.Output;
  EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  EXPECT_EQ(cmdSvrStatus(), "Ended");
  EXPECT_TRUE(vkmtest::waitFor([&] { return commandServerPids().empty(); }, 10s));
  EXPECT_EQ(messages("KTL5010"), 0);
}
INSTANTIATE_TEST_SUITE_P(Types, CmdServerEnd, ::testing::Values(0u, 1u));

// A server killed in the middle of a define (its agent stopped inside the
// kernel's define): the controller marks it EndedUnexpectedly, starts a
// new one with KTL5010, and the queue is whole or absent.
TEST_F(CmdServer, AServerKilledInADefineIsStartedAgain) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  faults_ = "kqiDefineNewObject.created=stop";
  run();
  const pid_t first = oneServer();
  ASSERT_NE(first, 0);
  const size_t sender = startProgram("cmdsend", {dir_, "raw:define=CMDSV.KILLED"});
  auto stopped = [&] {
    for (pid_t a : agentPids()) {
      const std::string stat = vkmtest::readFile("/proc/" + std::to_string(a) + "/stat");
      const size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return a;
    }
    return pid_t{0};
  };
  pid_t agent = 0;
  ASSERT_TRUE(vkmtest::waitFor([&] { return (agent = stopped()) != 0; }, 30s)) << records();
  kill(first, SIGKILL);
  kill(agent, SIGCONT);
  EXPECT_TRUE(vkmtest::waitFor([&] { return messages("KTL5010") == 1; }, 60s)) << errorLog();
  ASSERT_TRUE(waitCmdSvr("Running")) << cmdSvrStatus();
  const pid_t second = oneServer();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  clients_[sender].reap(true);
  // Whole or absent: the new server defines it, or finds it there.
  const std::string out = cmdsend({"raw:define=CMDSV.KILLED", "depth:CMDSV.KILLED"});
  EXPECT_TRUE(out.find("reply cc=0 reason=0 control=1") != std::string::npos ||
              out.find("reply cc=2 reason=4001") != std::string::npos)
      << out;
  EXPECT_EQ(field(out, "depth:", "depth"), 0) << out;
}

// pcmSPIStrCmdSvr refuses a user outside the installation before it looks
// at the queue manager.
TEST_F(CmdServer, AnOutsiderMayNotStartTheServer) {
  VKMTEST_SKIP_UNLESS_ROOT("runs the start as another user");
  const std::string out = "/tmp/csvstart." + std::to_string(getpid()) + ".out";
  { std::ofstream(out).flush(); }
  chmod(out.c_str(), 0666);
  const std::string cmd = std::string(VKM_TEST_PROGDIR) + "/csvstart " + dir_ + " spi >" + out + " 2>/dev/null";
  vkmtest::runAsOther(false, [&] { return WEXITSTATUS(std::system(cmd.c_str())); });
  EXPECT_EQ(vkmtest::readFile(out), "result=20008135 insert=0\n");
  unlink(out.c_str());
}

}  // namespace
