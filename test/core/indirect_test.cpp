// vkmadmin in indirect mode (-w) against a queue manager that qmlaunch
// started, with testbin's escserver at the far end of the command queue:
// a script's replies as in direct mode, a server that does not answer,
// replies that arrive late, replies that cannot be read, and a mainframe
// target's batches; the dynamic reply queue gone after every run.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "launch_support.h"

namespace {

using namespace std::chrono_literals;

// The lines of a text, without the empty lines at its end (the last
// count is a message with its own newline).
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines = launchtest::linesOf(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

using launchtest::messageIds;

std::string message(u32 code, u32 n = 0) { return launchtest::counted(code, n); }

class Indirect : public launchtest::LaunchTest {
 protected:
  void TearDown() override {
    for (pid_t p : servers_) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
    LaunchTest::TearDown();
  }

  // Created and running, the default queue manager: indirect mode goes
  // through it.  Its own command server runs when asked for (once it
  // serves); otherwise the controller starts none, and the command queue
  // is the stand-in's.
  void up(bool commandServer = false) {
    writeVks(true, "DefaultQueueManager:\n   Name=" + dir_ + "\n");
    create();
    const cmdtest::Outcome made = launch({"-c", dir_});
    ASSERT_EQ(made.Exit(), 0) << made.Err << records();
    std::vector<std::string> env;
    if (!commandServer) env.push_back("VKM_FAULTS=zxc.cmdserver=fail");
    const cmdtest::Outcome o = launch({dir_}, env);
    ASSERT_EQ(o.Exit(), 0) << o.Err << records();
    if (commandServer) {
      ASSERT_TRUE(vkmtest::waitFor(
          [&] {
            return vkmtest::readFile(qmPath("qmstatus.ini")).find("CmdSvrStatus=Running") !=
                   std::string::npos;
          },
          60s))
          << vkmtest::readFile(qmPath("qmstatus.ini")) << records();
    }
  }

  // vkmadmin with the arguments (the queue manager last), the script on
  // its standard input.
  cmdtest::Outcome admin(const std::string& script, std::vector<std::string> args) {
    const std::string path = root() + "/script." + std::to_string(scripts_++);
    std::ofstream(path, std::ios::trunc | std::ios::binary) << script;
    chmod(path.c_str(), 0644);
    args.push_back(dir_);
    std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" < " + path, cmdtest::binProgram("vkmadmin")};
    all.insert(all.end(), args.begin(), args.end());
    return cmdtest::runCommand("/bin/sh", all, root(), {"VKM_INSTALL_ROOT=" + installRoot_}, as_);
  }

  // escserver in the mode, once it holds its queue: its output file.
  std::string server(const std::string& mode) {
    const std::string out = root() + "/server." + std::to_string(servers_.size());
    servers_.push_back(start(cmdtest::testProgram("escserver"), {dir_, mode}, out));
    EXPECT_TRUE(vkmtest::waitFor(
        [&] { return vkmtest::readFile(out + ".out").find("ready\n") != std::string::npos; }, 30s))
        << vkmtest::readFile(out + ".out") << vkmtest::readFile(out + ".err");
    return out + ".out";
  }

  // The reply queues the server was told of; each must be gone.
  void expectReplyQueuesGone(const std::string& serverOut) {
    const std::string seen = vkmtest::readFile(serverOut);
    size_t at = 0, found = 0;
    while ((at = seen.find(" replyto=", at)) != std::string::npos) {
      at += 9;
      const std::string name = seen.substr(at, seen.find('\n', at) - at);
      EXPECT_EQ(name.rfind("KTL.", 0), 0u) << name;
      const cmdtest::Outcome o = run(cmdtest::testProgram("objinq"), {dir_, "local:" + name});
      EXPECT_NE(o.Out.find(name + " cc=2 reason=2085"), std::string::npos) << o.Out;
      ++found;
    }
    EXPECT_GT(found, 0u) << seen;
  }

  // The lines after the echo of the first command, without the closing
  // lines.
  static std::vector<std::string> replies(const std::string& out, size_t closing) {
    std::vector<std::string> lines = linesOf(out);
    lines.resize(lines.size() >= closing ? lines.size() - closing : 0);
    return lines;
  }

  std::vector<pid_t> servers_;
  int scripts_ = 0;
};

// The script runs through the command server with the replies that direct
// mode gives it, the commands as escapes of the user who runs vkmadmin.
TEST_F(Indirect, AScriptThroughTheCommandServerRepliesAsInDirectMode) {
  up();
  const std::string script =
      "DEFINE QLOCAL(E1) MAXDEPTH(10)\n"
      "ALTER QLOCAL(E1) MAXDEPTH(20)\n"
      "DISPLAY QUEUE(E1) MAXDEPTH\n"
      "DELETE QLOCAL(E1)\n";
  const cmdtest::Outcome direct = admin(script, {});
  ASSERT_EQ(direct.Exit(), 0) << direct.Out;
  const std::string seen = server("serve");
  const cmdtest::Outcome o = admin(script, {"-w", "10"});
  EXPECT_EQ(o.Exit(), 0) << o.Out << o.Err;
  EXPECT_EQ(replies(o.Out, 2), replies(direct.Out, 3)) << o.Out << direct.Out;
  EXPECT_EQ(messageIds(o.Out), (std::vector<std::string>{"KTL8006", "KTL8008", "KTL8409", "KTL8007"}))
      << o.Out;
  const std::vector<std::string> lines = linesOf(o.Out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back(), message(0x8418, 4)) << o.Out;
  EXPECT_EQ(lines[lines.size() - 2], message(0x8401, 4)) << o.Out;
  // The closing line ends the output as direct mode's last line does: one
  // newline, no empty line after it.
  const std::string last = message(0x8418, 4) + "\n";
  EXPECT_EQ(o.Out.substr(o.Out.size() - std::min(o.Out.size(), last.size())), last) << o.Out;
  ASSERT_GE(direct.Out.size(), 2u);
  EXPECT_NE(direct.Out.substr(direct.Out.size() - 2), "\n\n") << direct.Out;
  const std::string requests = vkmtest::readFile(seen);
  EXPECT_NE(requests.find("request format=VKADMIN  command=38 user="), std::string::npos) << requests;
  expectReplyQueuesGone(seen);
}

// The same script through the queue manager's own command server.
TEST_F(Indirect, AScriptThroughKtlpcseaRepliesAsInDirectMode) {
  up(true);
  const std::string script =
      "DEFINE QLOCAL(E2) MAXDEPTH(10)\n"
      "ALTER QLOCAL(E2) MAXDEPTH(20)\n"
      "DISPLAY QUEUE(E2) MAXDEPTH\n"
      "DELETE QLOCAL(E2)\n"
      "DELETE QLOCAL(E2)\n";
  const cmdtest::Outcome direct = admin(script, {});
  ASSERT_EQ(direct.Exit(), 10) << direct.Out;
  const cmdtest::Outcome o = admin(script, {"-w", "10"});
  // The failed delete's text comes back; its summary is no text.
  EXPECT_EQ(o.Exit(), 0) << o.Out << o.Err;
  EXPECT_EQ(replies(o.Out, 2), replies(direct.Out, 3)) << o.Out << direct.Out;
  EXPECT_EQ(messageIds(o.Out),
            (std::vector<std::string>{"KTL8006", "KTL8008", "KTL8409", "KTL8007", "KTL8147"}))
      << o.Out;
  EXPECT_EQ(linesOf(o.Out).back(), message(0x8418, 5)) << o.Out;
  const cmdtest::Outcome gone = run(cmdtest::testProgram("objinq"), {dir_, "local:E2"});
  EXPECT_NE(gone.Out.find("E2 cc=2 reason=2085"), std::string::npos) << gone.Out;
}

// An application sends text commands as escapes through vkExecute: each
// text comes back as escape responses, the last flagged last.
TEST_F(Indirect, AnApplicationsEscapesComeBackAsText) {
  up();
  server("serve");
  const cmdtest::Outcome o =
      run(cmdtest::testProgram("bagapp"),
          {dir_, "exec:escape=DEFINE QLOCAL(E1) MAXDEPTH(7)", "exec:escape=DISPLAY QUEUE(E1) MAXDEPTH",
           "exec:escape=DELETE QLOCAL(E1)", "exec:escape=DELETE QLOCAL(E1)"});
  const std::vector<std::string> lines = linesOf(o.Out);
  std::vector<std::string> replies;
  for (const std::string& l : lines) {
    // An escape reply as far as its message number.
    const size_t text = l.find(" text=");
    if (l.rfind("reply ", 0) == 0) replies.push_back(text == std::string::npos ? l : l.substr(0, text + 13));
  }
  EXPECT_EQ(replies, (std::vector<std::string>{
                         "reply 0 cc=0 reason=0 control=1 seq=1 items=2 text=KTL8006",
                         "reply 0 cc=0 reason=0 control=1 seq=1 items=2 text=KTL8409",
                         "reply 0 cc=0 reason=0 control=1 seq=1 items=2 text=KTL8007",
                         // The failure's text, then the command's summary.
                         "reply 0 cc=2 reason=2085 control=0 seq=1 items=2 text=KTL8147",
                         "reply 1 cc=2 reason=3008 control=1 seq=2 items=0"}))
      << o.Out;
  EXPECT_NE(o.Out.find("|   QUEUE(E1)"), std::string::npos) << o.Out;
  EXPECT_NE(o.Out.find("MAXDEPTH(7)"), std::string::npos) << o.Out;
}

// Nobody serves the command queue: each command waits in vain; a target
// that cannot be reached ends the run at its start.
TEST_F(Indirect, NoAnswerIsATimeOutAndAnUnknownTargetEndsTheRun) {
  up();
  const cmdtest::Outcome o = admin("DEFINE QLOCAL(T1)\nDEFINE QLOCAL(T2)\n", {"-w", "1"});
  EXPECT_EQ(o.Exit(), 10) << o.Out;
  EXPECT_EQ(messageIds(o.Out), (std::vector<std::string>{"KTL8416", "KTL8416"})) << o.Out;
  EXPECT_EQ(linesOf(o.Out).back(), message(0x8418, 0)) << o.Out;

  const std::vector<std::string> far = {"-c",
                                        "exec \"$0\" -w 1 NO.SUCH.QM < /dev/null",
                                        cmdtest::binProgram("vkmadmin")};
  const cmdtest::Outcome unknown =
      cmdtest::runCommand("/bin/sh", far, root(), {"VKM_INSTALL_ROOT=" + installRoot_}, as_);
  EXPECT_EQ(unknown.Exit(), 20) << unknown.Out;
  EXPECT_EQ(messageIds(unknown.Out).size(), 1u) << unknown.Out;
}

// The server answers each command only when the next one came: every
// command times out, and the replies of the first two are reported at
// the end, each under its heading.
TEST_F(Indirect, LateRepliesAreReportedAtTheEnd) {
  up();
  const std::string seen = server("behind");
  const cmdtest::Outcome o =
      admin("DEFINE QLOCAL(L1)\nDEFINE QLOCAL(L2)\nDEFINE QLOCAL(L3)\n", {"-w", "2"});
  EXPECT_EQ(o.Exit(), 10) << o.Out;
  EXPECT_EQ(messageIds(o.Out), (std::vector<std::string>{"KTL8416", "KTL8416", "KTL8416", "KTL8006",
                                                         "KTL8006"}))
      << o.Out;
  const std::vector<std::string> lines = linesOf(o.Out);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), message(0x8422)), 2) << o.Out;
  EXPECT_EQ(lines.back(), message(0x8418, 2)) << o.Out;
  expectReplyQueuesGone(seen);
}

// Replies that cannot be read are one line each, and the command's last
// reply still ends it.
TEST_F(Indirect, UnreadableRepliesAreOneLineEach) {
  up();
  server("malformed");
  const cmdtest::Outcome o = admin("PING QMGR\n", {"-w", "10"});
  EXPECT_EQ(o.Exit(), 0) << o.Out;
  EXPECT_EQ(messageIds(o.Out), (std::vector<std::string>{"KTL8101", "KTL8101", "KTL8101"})) << o.Out;
  const std::vector<std::string> lines = linesOf(o.Out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "MALFORMED DONE") << o.Out;
  EXPECT_EQ(lines.back(), message(0x8418, 1)) << o.Out;
}

// A mainframe target: the text itself goes to its command input, and a
// count reply with reason 4 announces another batch.
TEST_F(Indirect, AMainframeTargetAnswersInBatches) {
  up();
  ASSERT_EQ(admin("DEFINE QLOCAL(SYSTEM.COMMAND.INPUT)\n", {}).Exit(), 0);
  const std::string seen = server("mainframe:4:0");
  const cmdtest::Outcome o = admin("DISPLAY QMGR\n", {"-w", "10", "-x"});
  // A mainframe's replies are not judged: the run counts as warned.
  EXPECT_EQ(o.Exit(), 10) << o.Out;
  const std::vector<std::string> lines = linesOf(o.Out);
  ASSERT_GE(lines.size(), 7u) << o.Out;
  EXPECT_EQ(lines[0], "     1 : DISPLAY QMGR");
  EXPECT_EQ(lines[1].rfind("CSQN205I   COUNT= 2", 0), 0u) << o.Out;
  EXPECT_EQ(lines[2], "BATCH 1: DISPLAY QMGR");
  EXPECT_EQ(lines[4], "BATCH 2: DISPLAY QMGR");
  EXPECT_EQ(lines.back(), message(0x8418, 1)) << o.Out;
  EXPECT_NE(vkmtest::readFile(seen).find("request format=VKSTR    command="), std::string::npos);
  expectReplyQueuesGone(seen);
}

}  // namespace
