// vkmadmin against a queue manager that qmlaunch started (its default
// objects made by the create mode): scripts that define, alter, copy,
// clear and delete queues, read back through the service-provider inquiry
// (testbin's objinq); the echo, the replies and the closing counts; usage
// texts after syntax errors; a queue manager that ends in the middle of a
// script, none at all, a user outside the installation; an interrupt in a
// long script; a thousand definitions; a run killed in a definition.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "launch_support.h"

namespace {

using namespace std::chrono_literals;

using launchtest::counted;
using launchtest::linesOf;
using launchtest::messageIds;

// The last n lines of a text.
std::vector<std::string> lastLines(const std::string& text, size_t n) {
  const std::vector<std::string> all = linesOf(text);
  return std::vector<std::string>(all.end() - static_cast<long>(std::min(n, all.size())), all.end());
}

// The closing lines of a run in direct mode.
std::vector<std::string> closing(u32 read, u32 syntax, u32 failed) {
  auto pick = [](u32 n, u32 none, u32 one, u32 more) {
    return counted(n == 0 ? none : n == 1 ? one : more, n);
  };
  return {pick(read, 0x8437, 0x8438, 0x8401), pick(syntax, 0x8439, 0x8440, 0x8402),
          pick(failed, 0x8435, 0x8436, 0x8403)};
}

class Admin : public launchtest::LaunchTest {
 protected:
  // Created with its default objects, and running.
  void up() {
    create();
    const cmdtest::Outcome made = launch({"-c", dir_});
    ASSERT_EQ(made.Exit(), 0) << made.Err << records();
    const cmdtest::Outcome o = launch({dir_});
    ASSERT_EQ(o.Exit(), 0) << o.Err << records();
  }

  // The script as a file the command's user reads.
  std::string scriptFile(const std::string& script) {
    const std::string path = root() + "/script." + std::to_string(scripts_++);
    std::ofstream(path, std::ios::trunc | std::ios::binary) << script;
    chmod(path.c_str(), 0644);
    return path;
  }

  // vkmadmin with the arguments, the script on its standard input.
  cmdtest::Outcome admin(const std::string& script, const std::vector<std::string>& args,
                         cmdtest::Ids as) {
    std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" < " + scriptFile(script),
                                    cmdtest::binProgram("vkmadmin")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::string> env = {"VKM_INSTALL_ROOT=" + installRoot_};
    return cmdtest::runCommand("/bin/sh", all, root(), env, as);
  }
  cmdtest::Outcome admin(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> a = args;
    if (a.empty() || a.back()[0] == '-') a.push_back(dir_);
    return admin(script, a, as_);
  }

  // objinq's line for each item (kind:name), without the name.
  std::map<std::string, std::string> inquire(const std::vector<std::string>& items) {
    std::vector<std::string> args = {dir_};
    args.insert(args.end(), items.begin(), items.end());
    const cmdtest::Outcome o = run(cmdtest::testProgram("objinq"), args);
    std::map<std::string, std::string> seen;
    for (const std::string& item : items) {
      const std::string name = item.substr(item.find(':') + 1);
      for (const std::string& l : linesOf(o.Out)) {
        if (l.rfind(name + " ", 0) == 0) seen[item] = l.substr(name.size() + 1);
      }
    }
    return seen;
  }

};

// Define, alter and delete, each worded with its heading; the echo numbers
// the commands; the closing counts.
TEST_F(Admin, DefineAlterAndDeleteAQueue) {
  up();
  const cmdtest::Outcome o =
      admin("DEFINE QLOCAL(A) MAXDEPTH(10)\nALTER QLOCAL(A) MAXDEPTH(20)\n");
  ASSERT_EQ(o.Exit(), 0) << o.Out << o.Err << records();
  const std::vector<std::string> lines = linesOf(o.Out);
  ASSERT_GE(lines.size(), 7u) << o.Out;
  EXPECT_EQ(lines[0], "     1 : DEFINE QLOCAL(A) MAXDEPTH(10)");
  EXPECT_EQ(lines[1].rfind("KTL8006: ", 0), 0u) << o.Out;
  EXPECT_EQ(lines[2], "     2 : ALTER QLOCAL(A) MAXDEPTH(20)");
  EXPECT_EQ(lines[3].rfind("KTL8008: ", 0), 0u) << o.Out;
  EXPECT_EQ(messageIds(o.Out), (std::vector<std::string>{"KTL8006", "KTL8008"})) << o.Out;
  EXPECT_EQ(lastLines(o.Out, 3), closing(2, 0, 0)) << o.Out;
  EXPECT_EQ(lastLines(o.Out, 1)[0], "No commands have failed.");
  EXPECT_EQ(inquire({"local:A"})["local:A"], "cc=0 reason=0 15=20 13=4194304 23=1 4=2 5=0 12=0 41=20 28=1 descr=");

  const cmdtest::Outcome gone = admin("DELETE QLOCAL(A)\n");
  EXPECT_EQ(gone.Exit(), 0) << gone.Out;
  EXPECT_EQ(messageIds(gone.Out), std::vector<std::string>{"KTL8007"}) << gone.Out;
  EXPECT_EQ(lastLines(gone.Out, 3), closing(1, 0, 0)) << gone.Out;
  EXPECT_EQ(inquire({"local:A"})["local:A"].rfind("cc=2 reason=2085", 0), 0u);
}

// Each queue type from its default object: the attributes given are set,
// the others the default object's; copy takes the from-queue's; a refusal
// names the queue.
TEST_F(Admin, EachQueueTypeFromItsDefaultObjectCopyClearAndRefusals) {
  up();
  const cmdtest::Outcome o = admin(
      "DEFINE QLOCAL(T.L) MAXDEPTH(10) DESCR('a local queue')\n"
      "DEFINE QMODEL(T.M) MAXMSGL(100) MAXDEPTH(33)\n"
      "DEFINE QALIAS(T.A) TARGQ(T.L) DEFPSIST(YES)\n"
      "DEFINE QREMOTE(T.R) RNAME(X) RQMNAME(Y) DESCR('remote')\n"
      "DEFINE QLOCAL(T.C) LIKE(T.L) MAXMSGL(77)\n"
      "CLEAR QLOCAL(T.L)\n");
  EXPECT_EQ(o.Exit(), 0) << o.Out << o.Err << records();
  const auto seen = inquire({"local:T.L", "model:T.M", "alias:T.A", "remote:T.R", "local:T.C"});
  EXPECT_EQ(seen.at("local:T.L"),
            "cc=0 reason=0 15=10 13=4194304 23=1 4=2 5=0 12=0 41=20 28=1 descr=a local queue");
  EXPECT_EQ(seen.at("model:T.M"),
            "cc=0 reason=0 15=33 13=100 23=0 4=4 5=0 12=0 41=20 28=1 7=3 descr=");
  EXPECT_EQ(seen.at("alias:T.A"), "cc=0 reason=0 5=1 descr=");
  EXPECT_EQ(seen.at("remote:T.R"), "cc=0 reason=0 5=0 descr=remote");
  EXPECT_EQ(seen.at("local:T.C"),
            "cc=0 reason=0 15=10 13=77 23=1 4=2 5=0 12=0 41=20 28=1 descr=a local queue");

  // Refusals: each command fails alone, its text names what it must.
  const cmdtest::Outcome bad = admin(
      "DEFINE QLOCAL(T.L)\n"
      "ALTER QLOCAL(NO.SUCH.Q) MAXDEPTH(3)\n"
      "DEFINE QLOCAL(T.X) LIKE(NO.SUCH.LIKE)\n"
      "DELETE QLOCAL(NO.SUCH.Q)\n"
      "DEFINE QLOCAL(T.BAD) MAXDEPTH(999999999)\n");
  EXPECT_EQ(bad.Exit(), 10) << bad.Out;
  EXPECT_NE(bad.Out.find("T.L"), std::string::npos) << bad.Out;
  EXPECT_NE(bad.Out.find("NO.SUCH.Q"), std::string::npos) << bad.Out;
  EXPECT_NE(bad.Out.find("NO.SUCH.LIKE"), std::string::npos) << bad.Out;
  EXPECT_EQ(lastLines(bad.Out, 3), closing(5, 1, 4)) << bad.Out;  // the range is the parser's
  EXPECT_EQ(inquire({"local:T.X"}).at("local:T.X").rfind("cc=2 reason=2085", 0), 0u);
  EXPECT_EQ(inquire({"local:T.BAD"}).at("local:T.BAD").rfind("cc=2 reason=2085", 0), 0u);
}

// A07's end-to-end rows: a word that is no verb, a question for the usage
// and a bad attribute, each with its usage text.
TEST_F(Admin, SyntaxErrorsShowTheirUsageText) {
  up();
  const cmdtest::Outcome foo = admin("FOO\n");
  EXPECT_EQ(foo.Exit(), 10) << foo.Out;
  const std::vector<std::string> lines = linesOf(foo.Out);
  ASSERT_GE(lines.size(), 20u) << foo.Out;
  EXPECT_EQ(lines[0], "     1 : FOO");
  EXPECT_EQ(lines[1].rfind("KTL8405: ", 0), 0u) << foo.Out;
  EXPECT_EQ(lines[2], "F");
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4].rfind("KTL8426: ", 0), 0u) << foo.Out;
  EXPECT_EQ(lines[5], "    ALTER");
  EXPECT_EQ(lines[18], "    SUSPEND");
  EXPECT_EQ(messageIds(foo.Out), (std::vector<std::string>{"KTL8405", "KTL8426"}));
  EXPECT_EQ(lastLines(foo.Out, 3), closing(1, 1, 0)) << foo.Out;

  const cmdtest::Outcome ask = admin("DEFINE ?\n");
  EXPECT_EQ(ask.Exit(), 0) << ask.Out;
  const std::vector<std::string> asked = linesOf(ask.Out);
  ASSERT_GE(asked.size(), 10u) << ask.Out;
  EXPECT_EQ(asked[0], "     1 : DEFINE ?");
  EXPECT_EQ(asked[1], "");
  EXPECT_EQ(asked[2].rfind("KTL8426: ", 0), 0u);
  EXPECT_EQ(asked[3], "    DEFINE CHANNEL");
  EXPECT_EQ(asked[9], "    DEFINE QREMOTE");
  EXPECT_EQ(messageIds(ask.Out), std::vector<std::string>{"KTL8426"});
  EXPECT_EQ(lastLines(ask.Out, 3), closing(1, 0, 0)) << ask.Out;

  const cmdtest::Outcome grid = admin("DEFINE QLOCAL(A) MAXDEPTH(10)MAXMSGL(5)\n");
  EXPECT_EQ(grid.Exit(), 10);
  EXPECT_EQ(messageIds(grid.Out).front(), "KTL8405") << grid.Out;
  EXPECT_NE(grid.Out.find("DEFINE QLOCAL"), std::string::npos) << grid.Out;
  EXPECT_NE(grid.Out.find("MAXDEPTH"), std::string::npos) << grid.Out;
  EXPECT_EQ(inquire({"local:A"}).at("local:A").rfind("cc=2 reason=2085", 0), 0u);
}

// Without a queue manager: exit 20 and its message; parse only needs none.
TEST_F(Admin, NoQueueManagerEndsAtTheStartAndVerifyNeedsNone) {
  create();
  const cmdtest::Outcome o = admin("DEFINE QLOCAL(A)\n");
  EXPECT_EQ(o.Exit(), 20) << o.Out << o.Err;
  EXPECT_EQ(messageIds(o.Out), std::vector<std::string>{"KTL8146"}) << o.Out;
  EXPECT_EQ(lastLines(o.Out, 3), closing(0, 0, 0)) << o.Out;
  const cmdtest::Outcome v = admin("DEFINE QLOCAL(A)\nFOO\n", {"-v"});
  EXPECT_EQ(v.Exit(), 10) << v.Out;
  EXPECT_EQ(messageIds(v.Out), (std::vector<std::string>{"KTL8405", "KTL8426"})) << v.Out;
  // No failure count without a run.
  EXPECT_EQ(lastLines(v.Out, 2), (std::vector<std::string>{counted(0x8401, 2), counted(0x8440, 1)}))
      << v.Out;
  EXPECT_EQ(v.Out.find(counted(0x8435)), std::string::npos) << v.Out;
  const cmdtest::Outcome n = admin("FOO\n", {"-n", "-v"});
  EXPECT_EQ(n.Out.find(" : "), std::string::npos) << n.Out;
  // Usage errors.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-v", "-w", "5", dir_}, {"-x", dir_}, {"-q"},
                                             {"A", "B"}, {std::string(49, 'Q')}, {"-w", "x", dir_}}) {
    EXPECT_EQ(admin("", args, as_).Exit(), 2) << args[0];
  }
  // Indirect mode needs the queue manager it goes through.
  EXPECT_EQ(admin("DEFINE QLOCAL(A)\n", {"-w", "5", dir_}, as_).Exit(), 20);
}

// A queue manager ended in the middle of a script: the command that finds
// it gone fails with its text, the script ends, exit 10.
TEST_F(Admin, AQueueManagerEndedInTheMiddleEndsTheScript) {
  up();
  // The script comes through a pipe that the test writes as it goes, so
  // that the queue manager ends between two commands however fast they run.
  const std::string fifo = root() + "/mid.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  chmod(fifo.c_str(), 0666);
  const std::string out = root() + "/mid";
  std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" < " + fifo,
                                   cmdtest::binProgram("vkmadmin"), "-n", dir_};
  const pid_t pid = start("/bin/sh", args, out);
  int w = -1;
  ASSERT_TRUE(vkmtest::waitFor([&] { return (w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30s));
  const int flags = fcntl(w, F_GETFL);
  fcntl(w, F_SETFL, flags & ~O_NONBLOCK);
  auto send = [&](const std::string& text) {
    return write(w, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  ASSERT_TRUE(send("DEFINE QLOCAL(M.1)\nALTER QLOCAL(M.1) MAXDEPTH(1)\n"));
  ASSERT_TRUE(vkmtest::waitFor(
      [&] { return vkmtest::readFile(out + ".out").find("KTL8008") != std::string::npos; }, 30s));
  EXPECT_EQ(end({"-i", dir_}).Exit(), 0);
  {
    // The run may end at the first of these; the rest then finds no reader.
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &before);
    send("ALTER QLOCAL(M.1) MAXDEPTH(2)\nALTER QLOCAL(M.1) MAXDEPTH(3)\n");
    close(w);
    sigaction(SIGPIPE, &before, nullptr);
  }
  int status = -1;
  ASSERT_TRUE(vkmtest::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s));
  const std::string text = vkmtest::readFile(out + ".out");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << status << text;
  const std::vector<std::string> ids = messageIds(text);
  ASSERT_FALSE(ids.empty()) << text;
  // The last command's failure is the queue manager's end; no command ran
  // after it.
  EXPECT_TRUE(ids.back() == "KTL8145" || ids.back() == "KTL8156") << text;
  const std::vector<std::string> last = lastLines(text, 3);
  EXPECT_EQ(last[2], counted(0x8436, 1)) << text;
  EXPECT_EQ(last[1], counted(0x8439)) << text;
}

// An interrupt: the command running completes, the run ends, exit 10.
TEST_F(Admin, AnInterruptEndsTheRunAfterTheCommandRunning) {
  up();
  std::string script;
  for (int i = 0; i < 2000; ++i) script += "DEFINE QLOCAL(I.Q) REPLACE MAXDEPTH(" + std::to_string(i + 1) + ")\n";
  const std::string out = root() + "/int";
  std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" < " + scriptFile(script),
                                   cmdtest::binProgram("vkmadmin"), "-n", dir_};
  const pid_t pid = start("/bin/sh", args, out);
  ASSERT_TRUE(vkmtest::waitFor(
      [&] { return vkmtest::readFile(out + ".out").find("KTL8006") != std::string::npos; }, 30s));
  // The process that runs vkmadmin: the child's child (the shell execs it).
  std::this_thread::sleep_for(200ms);
  kill(pid, SIGINT);
  int status = -1;
  ASSERT_TRUE(vkmtest::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s));
  const std::string text = vkmtest::readFile(out + ".out");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << status << text;
  const std::vector<std::string> ids = messageIds(text);
  ASSERT_FALSE(ids.empty()) << text;
  EXPECT_EQ(ids.back(), "KTL8406") << text;
  const std::vector<std::string> last = lastLines(text, 2);
  EXPECT_EQ(last, (std::vector<std::string>{counted(0x8440, 1), counted(0x8435)})) << text;
  // Every command that ran was answered whole.
  const size_t defined = static_cast<size_t>(std::count(ids.begin(), ids.end(), "KTL8006"));
  EXPECT_GT(defined, 0u);
  EXPECT_LT(defined, 2000u);
}

// A user outside the installation cannot connect: exit 20, its message,
// nothing defined.
TEST_F(Admin, AUserOutsideTheInstallationIsRefused) {
  VKMTEST_SKIP_UNLESS_ROOT("runs the program as another user");
  const cmdtest::Ids other = cmdtest::outsider();
  if (!other.Known()) GTEST_SKIP() << "no user outside the installation";
  up();
  const cmdtest::Outcome o = admin("DEFINE QLOCAL(O.Q)\n", {dir_}, other);
  EXPECT_EQ(o.Exit(), 20) << o.Out << o.Err;
  const std::vector<std::string> ids = messageIds(o.Out);
  ASSERT_FALSE(ids.empty()) << o.Out;
  EXPECT_TRUE(ids[0] == "KTL8135" || ids[0] == "KTL9508" || ids[0] == "KTL8146") << o.Out;
  EXPECT_EQ(inquire({"local:O.Q"}).at("local:O.Q").rfind("cc=2 reason=2085", 0), 0u);
}

// A thousand definitions and their deletes in one run.
// Each definition forces the log: a build with sanitizers, several times
// slower, makes a quarter of them within the test's time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kMany = 250;
#else
constexpr int kMany = 1000;
#endif

TEST_F(Admin, AThousandDefinitionsAndTheirDeletes) {
  up();
  std::string defines, deletes;
  for (int i = 0; i < kMany; ++i) {
    defines += "DEFINE QLOCAL(K." + std::to_string(i) + ") MAXDEPTH(7)\n";
    deletes += "DELETE QLOCAL(K." + std::to_string(i) + ")\n";
  }
  const cmdtest::Outcome made = admin(defines + deletes, {"-n", dir_});
  EXPECT_EQ(made.Exit(), 0) << made.Out.substr(0, 2000);
  EXPECT_EQ(messageIds(made.Out).size(), 2u * kMany);
  EXPECT_EQ(lastLines(made.Out, 3), closing(2 * kMany, 0, 0));
  const std::string last = "local:K." + std::to_string(kMany - 1);
  EXPECT_EQ(inquire({"local:K.0", last}).at(last).rfind("cc=2 reason=2085", 0), 0u);
}

TEST_F(Admin, ARunKilledInADefinitionLeavesTheQueueWholeOrAbsent) {
  up();
  std::string defines;
  for (int i = 0; i < 1000; ++i) defines += "DEFINE QLOCAL(K." + std::to_string(i) + ") MAXDEPTH(7)\n";
  const std::string out = root() + "/kill";
  std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" < " + scriptFile(defines),
                                   cmdtest::binProgram("vkmadmin"), "-n", dir_};
  const pid_t pid = start("/bin/sh", args, out);
  ASSERT_TRUE(vkmtest::waitFor(
      [&] { return vkmtest::readFile(out + ".out").find("KTL8006") != std::string::npos; }, 30s));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const size_t answered = messageIds(vkmtest::readFile(out + ".out")).size();
  ASSERT_EQ(end({"-i", dir_}).Exit(), 0);
  ASSERT_EQ(launch({dir_}).Exit(), 0) << records();
  // A run killed in a definition: after a restart the queues answered are
  // there whole; the one after them whole or not
  // at all; none later.
  std::vector<std::string> items;
  for (size_t i = 0; i < answered + 2 && i < 1000; ++i) items.push_back("local:K." + std::to_string(i));
  const auto seen = inquire(items);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& line = seen.at(items[i]);
    if (i < answered) {
      EXPECT_EQ(line.rfind("cc=0 reason=0 15=7 ", 0), 0u) << items[i] << " " << line;
    } else if (i == answered) {
      EXPECT_TRUE(line.rfind("cc=0 reason=0 15=7 ", 0) == 0 || line.rfind("cc=2 reason=2085", 0) == 0)
          << line;
    } else {
      EXPECT_EQ(line.rfind("cc=2 reason=2085", 0), 0u) << items[i] << " " << line;
    }
  }
}

}  // namespace

namespace {

// The processors' responses put to a real reply queue, as the command
// server's context puts them: error responses marked not last with rising
// sequence numbers; a reply queue that refuses the put sends the first
// response to the dead-letter queue and no other.
TEST_F(Admin, ResponsesArePutToTheReplyQueueAndDeadLetteredOnce) {
  up();
  const cmdtest::Outcome queues = admin("DEFINE QLOCAL(R.Q)\nDEFINE QLOCAL(SHUT.Q) PUT(DISABLED)\n");
  ASSERT_EQ(queues.Exit(), 0) << queues.Out;
  const cmdtest::Outcome o = run(cmdtest::testProgram("pcmapp"),
                                 {dir_, "R.Q", "create:P.Q:4", "delete2:P.Q", "create:P.Q:1",
                                  "get:R.Q", "delete:P.Q"});
  EXPECT_NE(o.Out.find("run create:P.Q:4 result=3008\n"), std::string::npos) << o.Out << o.Err;
  EXPECT_NE(o.Out.find("run create:P.Q:1 result=0\n"), std::string::npos) << o.Out;
  std::vector<std::string> got;
  for (const std::string& l : linesOf(o.Out))
    if (l.rfind("msg R.Q ", 0) == 0) got.push_back(l.substr(8));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "format=VKADMIN  type=2 command=11 seq=1 control=0 cc=2 reason=3022 count=1 1012=20",
                     "format=VKADMIN  type=2 command=12 seq=1 control=0 cc=2 reason=3022 count=1 1012=20",
                     "format=VKADMIN  type=2 command=12 seq=2 control=0 cc=2 reason=3046 count=1 1012=1007"}))
      << o.Out;

  // The reply queue refuses the put (2051) and the queue manager names no
  // dead-letter queue (2085): one dead-letter put for the two refusals,
  // and its failure in the error log once.
  const size_t logBefore = errorLog().size();
  const cmdtest::Outcome shut = run(cmdtest::testProgram("pcmapp"),
                                    {dir_, "SHUT.Q", "delete2:P.Q", "get:SHUT.Q"});
  EXPECT_NE(shut.Out.find("run delete2:P.Q result=3008\n"), std::string::npos) << shut.Out;
  EXPECT_EQ(shut.Out.find("msg SHUT.Q"), std::string::npos) << shut.Out;
  const std::string log = errorLog().substr(logBefore);
  size_t n = 0;
  for (size_t at = log.find("KTL8507:"); at != std::string::npos; at = log.find("KTL8507:", at + 1)) ++n;
  EXPECT_EQ(n, 1u) << log;
  EXPECT_NE(log.find("(reason 2085, first reason 2051)"), std::string::npos) << log;
}

}  // namespace
