// Administration commands from an application (testbin's bagapp) against
// a queue manager run by its controller, with testbin's cmdserver_stub in
// the command server's place: the request as the server reads it, the
// options, the outcomes by the replies, replies that are long, damaged or
// meant for another request, the temporary reply queue gone on every way
// out; and bags put and got on a queue, converted on the way.
#include <filesystem>

#include "qmrun.h"
#include "vkapi.h"

namespace {

using namespace std::chrono_literals;

class AdminExec : public qmrun::QMRunTest {
 protected:
  void SetUp() override {
    QMRunTest::SetUp();
    setenv("VK_CONNECT_TYPE", "STANDARD", 1);
    // The stand-in holds the command queue: the controller starts no
    // command server of its own.
    faults_ = "zxc.cmdserver=fail";
  }
  void TearDown() override {
    unsetenv("VK_CONNECT_TYPE");
    QMRunTest::TearDown();
  }

  // The queue manager with the command queue and the reply queues' model,
  // run in normal mode.
  void run() {
    build({"admin"});
    startRunning();
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  }

  // The stand-in command server with its script, once it holds the queue.
  size_t server(const std::vector<std::string>& script) {
    std::vector<std::string> args = {dir_};
    args.insert(args.end(), script.begin(), script.end());
    const size_t i = startProgram("cmdserver_stub", args);
    EXPECT_TRUE(vkmtest::waitFor([&] { return serverOut(i).find("ready\n") != std::string::npos; },
                                 30s))
        << serverOut(i);
    return i;
  }
  std::string serverOut(size_t i) { return vkmtest::readFile(clients_[i].Out); }
  // What the server printed once it has ended (it ends after its request,
  // or when a reply finds the reply queue gone).
  std::string serverEnd(size_t i) {
    EXPECT_TRUE(vkmtest::waitFor(
        [&] {
          clients_[i].reap(false);
          return clients_[i].Ended;
        },
        30s))
        << serverOut(i);
    return serverOut(i);
  }

  // bagapp with its steps (and fault points armed), run to its end: what
  // it printed.
  std::string app(const std::vector<std::string>& steps, const std::string& faults = "") {
    std::vector<std::string> all = {std::string(VKM_TEST_PROGDIR) + "/bagapp", dir_};
    all.insert(all.end(), steps.begin(), steps.end());
    if (faults.empty()) return runProgram(all).Output;
    const std::string out = vkmtest::dataRoot() + "/" + dir_ + ".faults.out";
    const coretest::Watched w = coretest::startWatched(all, faults, out);
    restarttest::Proc p;
    p.Middle = w.Middle;
    p.Pid = w.Pid;
    p.StatusFd = w.StatusFd;
    p.reap(true);
    const std::string printed = vkmtest::readFile(out);
    unlink(out.c_str());
    return printed;
  }

  static long field(const std::string& out, const std::string& head, const std::string& key) {
    return vkmtest::fieldOf(out, head, key);
  }
  static std::string text(const std::string& out, const std::string& head, const std::string& key) {
    const size_t line = out.find(head);
    if (line == std::string::npos) return "";
    const size_t at = out.find(" " + key + "=", line);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return out.substr(from, out.find_first_of(" \n", from) - from);
  }

  // The queues of the queue manager by their directories (a deleted
  // queue's directory waits as a ghost to be removed later).
  std::string queueFiles() const {
    std::string names;
    for (const auto& e : std::filesystem::directory_iterator(qmPath("queues"))) {
      const std::string name = e.path().filename().string();
      if (name.rfind("!!GHOST!", 0) != 0) names += name + "\n";
    }
    return names;
  }
};

// Command 2 with one inquiry, no options and no queues of the caller's:
// one request message as the server reads it, through a
// temporary reply queue that is gone afterwards.
TEST_F(AdminExec, OneRequestThroughATemporaryReplyQueueThatIsDeletedAfterwards) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string files = queueFiles();
  const size_t s = server({"ok"});
  const std::string out = app({"exec"});
  EXPECT_EQ(field(out, "exec ", "cc"), 0) << out;
  EXPECT_EQ(field(out, "exec ", "reason"), 0) << out;
  EXPECT_EQ(field(out, "exec ", "replies"), 1) << out;
  EXPECT_NE(out.find("reply 0 cc=0 reason=0 control=1 seq=1 items=1\n"), std::string::npos) << out;
  const std::string seen = serverEnd(s);
  EXPECT_EQ(field(seen, "request ", "type"), VKMT_REQUEST) << seen;
  EXPECT_EQ(text(seen, "request ", "format"), "VKADMIN") << seen;
  EXPECT_EQ(field(seen, "request ", "expiry"), 300) << seen;
  EXPECT_EQ(field(seen, "request ", "command"), 2) << seen;
  EXPECT_EQ(field(seen, "request ", "params"), 1) << seen;
  const std::string replyTo = text(seen, "request ", "replyto");
  EXPECT_EQ(replyTo.rfind("VKAI.REPLY.", 0), 0u) << seen;
  ASSERT_FALSE(replyTo.empty());
  const std::string again = app({"open:" + replyTo});
  EXPECT_NE(again.find("open:" + replyTo + " cc=2 reason=2085\n"), std::string::npos) << again;
  EXPECT_EQ(queueFiles(), files);
}

// The options bag: the wait interval decides the request's expiry and how
// long replies are waited for; anything else in it is refused before a
// queue is opened (no server runs for those rows).
TEST_F(AdminExec, TheWaitIntervalGivesTheExpiryAndTheWait) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const struct {
    const char* Option;
    const char* Script;  // nullptr: no server
    long Reason;
    long Expiry;
    long AtLeastMs;
  } rows[] = {
      {"wait=5000", "silent", VKRC_NO_MSG_AVAILABLE, 50, 4900},
      {"wait=-1", "ok", VKRC_NONE, -1, 0},
      {"wait=50", "silent", VKRC_NO_MSG_AVAILABLE, 1, 0},
      {"other", nullptr, VKRC_OPTIONS_ERROR, 0, 0},
      {"waitstr", nullptr, VKRC_WAIT_INTERVAL_ERROR, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Option);
    const size_t s = r.Script != nullptr ? server({r.Script}) : 0;
    const std::string out = app({std::string("exec:") + r.Option});
    EXPECT_EQ(field(out, "exec", "reason"), r.Reason) << out;
    EXPECT_GE(field(out, "exec", "ms"), r.AtLeastMs) << out;
    if (r.Script != nullptr) {
      EXPECT_EQ(field(serverEnd(s), "request ", "expiry"), r.Expiry) << serverOut(s);
    }
  }
}

// The outcome by the replies, and the calls that fail before or after the
// queues were opened.
TEST_F(AdminExec, TheOutcomeFollowsTheReplies) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string files = queueFiles();
  const struct {
    const char* Name;
    std::vector<std::string> Script;  // empty: no server
    const char* Step;
    long CompCode, Reason, Replies, LastCompCode;
  } rows[] = {
      {"second of three failed", {"ok", "fail", "ok"}, "exec", 1, 3008, 3, 0},
      {"all failed", {"fail", "fail", "fail"}, "exec", 2, 3008, 3, 2},
      {"silence", {"silent"}, "exec:wait=1000", 2, 2033, 0, 0},
      {"one reply, then silence", {"ok", "stop"}, "exec:wait=1000", 1, 2033, 1, 0},
      {"no server", {}, "exec", 2, 2322, 0, 0},
      {"a user bag as request", {}, "exec:user", 2, 2300, 0, 0},
      {"a long reply", {"big:10000"}, "exec", 0, 0, 1, 0},
      {"a damaged reply among good ones", {"ok", "bad", "ok"}, "exec", 1, 3008, 3, 0},
      {"a reply for another request", {"stray", "ok"}, "exec", 0, 0, 1, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    const size_t s = r.Script.empty() ? 0 : server(r.Script);
    const std::string out = app({r.Step});
    EXPECT_EQ(field(out, "exec", "cc"), r.CompCode) << out;
    EXPECT_EQ(field(out, "exec", "reason"), r.Reason) << out;
    EXPECT_EQ(field(out, "exec", "replies"), r.Replies) << out;
    if (r.Replies > 0) {
      EXPECT_EQ(field(out, "exec", "rcc"), r.LastCompCode) << out;
    }
    if (!r.Script.empty()) serverEnd(s);
    if (std::string(r.Name) == "second of three failed") {
      EXPECT_NE(out.find("reply 1 cc=2 reason=3008 control=0 seq=2"), std::string::npos) << out;
      EXPECT_NE(out.find("reply 2 cc=0 reason=0 control=1 seq=3"), std::string::npos) << out;
    }
    if (std::string(r.Name) == "a damaged reply among good ones") {
      EXPECT_NE(out.find("reply 1 cc=2 reason=2303"), std::string::npos) << out;
      EXPECT_NE(out.find("reply 2 cc=0 reason=0 control=1 seq=3 items=1"), std::string::npos) << out;
    }
    if (std::string(r.Name) == "a long reply") {
      EXPECT_NE(out.find("reply 0 cc=0 reason=0 control=1 seq=1 items=1"), std::string::npos) << out;
    }
    EXPECT_EQ(queueFiles(), files);
  }
}

// ReplyBag -2 is refused once both queues are open (so a server must hold
// the command queue), and both are closed again: the server sees no
// request, nothing holds the command queue for output and no reply queue
// is left.
TEST_F(AdminExec, NoResponseBagIsRefusedAfterTheQueuesWereOpenedAndBothAreClosed) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string files = queueFiles();
  const size_t s = server({"ok", "hold=2"});
  const std::string out = app({"exec:noreply", "opprocs:SYSTEM.ADMIN.COMMAND.QUEUE"});
  EXPECT_EQ(field(out, "exec", "cc"), 2) << out;
  EXPECT_EQ(field(out, "exec", "reason"), VKRC_HBAG_ERROR) << out;
  EXPECT_EQ(field(out, "opprocs", "count"), 0) << out;
  EXPECT_EQ(queueFiles(), files);
  EXPECT_EQ(serverOut(s).find("request "), std::string::npos) << serverOut(s);
}

// Bags put and got on a queue: the descriptor's encoding and format are
// checked before the put, a get without a bag takes the next message
// whatever it is, a get into a bag refuses what is not a command message
// after the get, and a big-endian event message in CCSID 500 is converted
// on the way.
TEST_F(AdminExec, BagsArePutAndGotOnAQueue) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string out =
      app({"putbag:KQ.Q1:enc=273", "putbag:KQ.Q1:fmt=VKSTR", "putstr:KQ.Q1", "putbag:KQ.Q1",
           "getbag:KQ.Q1:none", "getbag:KQ.Q1", "putstr:KQ.Q1", "getbag:KQ.Q1",
           "getbag:KQ.Q1:none", "putbe:KQ.Q1", "getbag:KQ.Q1:conv"});
  const char* const expected[] = {
      "putbag:KQ.Q1:enc=273 cc=2 reason=2308\n",
      "putbag:KQ.Q1:fmt=VKSTR cc=2 reason=2317\n",
      "putstr:KQ.Q1 cc=0 reason=0\n",
      "putbag:KQ.Q1 cc=0 reason=0\n",
      "getbag:KQ.Q1:none cc=0 reason=0 format=VKSTR    ",
      "getbag:KQ.Q1 cc=0 reason=0 format=VKPCF    ccsid=850 encoding=546\n"
      "item 1 int=7\nitem 2001 str=QNAM ccsid=0\n",
      "getbag:KQ.Q1 cc=2 reason=2317 format=VKSTR    ",
      "getbag:KQ.Q1:none cc=2 reason=2033",
      "putbe:KQ.Q1 cc=0 reason=0\n",
      "getbag:KQ.Q1:conv cc=0 reason=0 format=VKEVENT  ccsid=850 encoding=546\n"
      "item 1 int=7\nitem 2001 str=QNAM ccsid=850\n",
  };
  size_t at = 0;
  for (const char* e : expected) {
    const size_t found = out.find(e, at);
    EXPECT_NE(found, std::string::npos) << e << "\n" << out;
    if (found != std::string::npos) at = found;
  }
}

}  // namespace

namespace {

// A reply that cannot be made a bag half-way (its storage refused) ends
// the gathering: the reply before it stays, the call fails with the
// reason, and the temporary reply queue is deleted all the same.
TEST_F(AdminExec, AReplyThatCannotBeReadHalfWayKeepsTheOnesBeforeIt) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const std::string files = queueFiles();
  const size_t s = server({"ok", "ok", "ok"});
  const std::string out = app({"exec"}, "zai.reply.bag=fail@2");
  EXPECT_EQ(field(out, "exec", "cc"), 2) << out;
  EXPECT_EQ(field(out, "exec", "reason"), VKRC_STORAGE_NOT_AVAILABLE) << out;
  EXPECT_EQ(field(out, "exec", "replies"), 1) << out;
  serverEnd(s);
  EXPECT_EQ(queueFiles(), files);
}

}  // namespace

namespace {

// With queues of the caller's, the replies come to the caller's queue by
// its name, and both handles are left open.
TEST_F(AdminExec, TheCallersOwnQueuesAreUsedAndLeftOpen) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  run();
  const size_t s = server({"ok", "ok"});
  const std::string out = app({"exec:own=KQ.Q1"});
  EXPECT_EQ(field(out, "exec", "cc"), 0) << out;
  EXPECT_EQ(field(out, "exec", "replies"), 2) << out;
  EXPECT_NE(out.find("own cc=0 reason=0\nown cc=0 reason=0\n"), std::string::npos) << out;
  EXPECT_EQ(text(serverEnd(s), "request ", "replyto"), "KQ.Q1") << serverOut(s);
}

}  // namespace
