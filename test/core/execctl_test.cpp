// The execution controller qmexecctl run as a real process through the
// qmrun fixture: its arguments, its start in create and normal mode, the
// requests of its pipe and the three ends.
#include <gtest/gtest.h>

#include "qmrun.h"

namespace {

using qmrun::QMRunTest;
using namespace std::chrono_literals;

constexpr u32 kEnd = 1020;      // "ZMSH"
constexpr u32 kConnect = 1018;  // "ZMSA"
constexpr u32 kWhileCreating = 0x20000;  // a connection admitted in create mode
// The environment check of libqmsrvenv's test build refusing every connect of
// the processes the controller starts: the repository manager cannot connect.
constexpr char kRepositoryKeptOut[] = "srvenv.check=fail@1+";

class ExecCtl : public QMRunTest {
 protected:
  // The state letter of /proc/<pid>/stat ('T' stopped), '-' once gone.
  static char processState(pid_t pid) {
    const std::string stat = vkmtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '-';
  }
};

// Options the controller refuses: its exit status, whether a result file
// is written and what standard error says.
TEST_F(ExecCtl, ArgumentsItRefuses) {
  create();
  struct Case {
    const char* What;
    std::vector<std::string> Args;
    int Exit;
    bool ResultFile;
    std::string Stderr;
  };
  const std::string longName(49, 'Q');
  const std::vector<Case> cases = {
      {"no -m", {}, 72, false, ""},
      {"-x", {"-m", dir_, "-x"}, 36, false, "KTL7027"},
      {"49 characters", {"-m", longName}, 72, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    startWith(c.Args, 0);
    EXPECT_EQ(waitEnd(), c.Exit) << controller().output();
    EXPECT_EQ(ecrcExists(), c.ResultFile);
    if (!c.Stderr.empty()) {
      const std::string out = controller().output();
      EXPECT_NE(out.find(c.Stderr), std::string::npos) << out;
      EXPECT_NE(out.find("-x"), std::string::npos) << out;
      EXPECT_NE(out.find("qmexecctl"), std::string::npos) << out;
    }
  }
}

// Each end type from a queue manager started in create mode: the reply,
// the result file and qmstatus.ini; an unknown type first is refused with
// 2195 and changes nothing.
TEST_F(ExecCtl, TheThreeEndsInCreateMode) {
  struct Case {
    u32 Type;
    const char* Status;
  };
  for (const Case& c : {Case{0, "Ended"}, Case{1, "EndedImmediately"}, Case{2, "EndedPreemptive"}}) {
    SCOPED_TRACE(c.Status);
    again();
    create();
    start(true);
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
    // The status file follows the shared status word a moment later.
    EXPECT_TRUE(vkmtest::waitFor([&] { return currentStatus() == "Running"; }))
        << currentStatus();
    const qmrun::Reply bad = send("ZMSH", kEnd, {3});
    ASSERT_TRUE(bad.Got) << bad.Output << records();
    EXPECT_EQ(bad.Eye, "ZRSH");
    EXPECT_EQ(bad.CompCode, 2u);
    EXPECT_EQ(bad.Reason, 2195u);
    EXPECT_EQ(status(), zslSTATUS_RUNNING);

    const qmrun::Reply r = send("ZMSH", kEnd, {c.Type});
    ASSERT_TRUE(r.Got) << r.Output << records();
    EXPECT_EQ(r.Eye, "ZRSH");
    EXPECT_EQ(r.Code, 2020u);
    EXPECT_EQ(r.CompCode, 0u);
    EXPECT_EQ(r.Reason, 0u);
    EXPECT_EQ(r.Pid, static_cast<u32>(controller().Pid));
    EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
    EXPECT_EQ(currentStatus(), c.Status);
    EXPECT_EQ(ecrc(), 0);
    EXPECT_EQ(messages("KTL8003"), 1);
    EXPECT_EQ(messages("KTL8004"), 1);
    EXPECT_EQ(messages("KTL7030"), c.Type == 0 ? 1 : 0);
  }
}

// Requests the controller does not serve end the queue manager: no reply,
// "EndedUnexpectedly", the stop code in the result file (the exit status
// is the final status update's, 0).
TEST_F(ExecCtl, AMalformedRequestEndsTheQueueManager) {
  struct Case {
    const char* Eye;
    u32 Code;
  };
  for (const Case& c : {Case{"ZQAB", kConnect}, Case{"ZMPU", 1006}}) {
    SCOPED_TRACE(c.Eye);
    again();
    create();
    start(true);
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
    const qmrun::Reply r = send(c.Eye, c.Code, {0, 0}, 3);
    EXPECT_FALSE(r.Got) << r.Output;
    EXPECT_EQ(waitEnd(), 0) << controller().output();
    EXPECT_EQ(currentStatus(), "EndedUnexpectedly");
    EXPECT_EQ(ecrc(), xecSTOP);
    EXPECT_EQ(messages("KTL8004"), 1);
  }
}

// In normal mode the queue manager waits at status 1 for its repository
// manager: connections are refused with 2059, and an immediate end is
// carried out once the stand-in has ended, which it does as soon as the
// controller posts the repository event (well inside the 61 turns the
// controller would wait for it).  The stand-in is kept from connecting by
// an environment check that refuses its every connect (it tries again
// once a second).
TEST_F(ExecCtl, NormalModeWaitsForTheRepositoryManager) {
  create();
  faults_ = kRepositoryKeptOut;
  start(false);
  ASSERT_EQ(status(), zslSTATUS_STARTING) << controller().output() << records();
  ASSERT_TRUE(vkmtest::waitFor([&] { return !repositoryPids().empty(); }, 30s))
      << controller().output() << records();
  const std::string a = client({"connect", "30", "1", "0", "0"});
  EXPECT_NE(a.find("zrsa cc=2 reason=2059 "), std::string::npos) << a << records();
  EXPECT_EQ(status(), zslSTATUS_STARTING);

  const auto began = std::chrono::steady_clock::now();
  const qmrun::Reply r = send("ZMSH", kEnd, {1});
  ASSERT_TRUE(r.Got) << r.Output << records();
  EXPECT_EQ(r.CompCode, 0u);
  EXPECT_EQ(r.Reason, 0u);
  EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  // A queue manager that never ran gains no status stanza.
  EXPECT_EQ(currentStatus(), "");
  EXPECT_EQ(ecrc(), 0);
  EXPECT_TRUE(repositoryPids().empty());
}

// Nothing of "@ipcc" is open to everybody: its files and System V objects
// are the group's; a user outside the group is refused at the subpool's
// start, a member of the group is let in.
TEST_F(ExecCtl, TheInterfaceSubpoolIsTheGroupsAlone) {
  create();
  start(true);
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  EXPECT_EQ(worldOpenIpccFiles(), "");
  EXPECT_EQ(worldOpenIpc(), "");
  if (geteuid() == 0) {
    vkmtest::openToGroup(qmPath("@ipcc/shmem"));
    const std::string outsider = clientAsOther(false, {"status"});
    EXPECT_EQ(outsider.find("status="), std::string::npos) << outsider;
    char notAuth[16];
    snprintf(notAuth, sizeof notAuth, "rc=%08x", xecX_E_NOT_AUTH);
    EXPECT_NE(outsider.find(notAuth), std::string::npos) << outsider;
    const std::string member = clientAsOther(true, {"status"});
    EXPECT_NE(member.find("status=2"), std::string::npos) << member;
  }
  const qmrun::Reply r = send("ZMSH", kEnd, {1});
  EXPECT_TRUE(r.Got) << r.Output;
  EXPECT_EQ(waitEnd(), 0);
}

// A controller killed with its children while it runs: once what they left
// in shared memory is gone, a new controller replays the log and ends
// normally.
TEST_F(ExecCtl, AKilledQueueManagerStartsAgain) {
  create();
  start(true);
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  killQueueManager();
  start(true);
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  const qmrun::Reply r = send("ZMSH", kEnd, {1});
  ASSERT_TRUE(r.Got) << r.Output;
  EXPECT_EQ(r.CompCode, 0u);
  EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  EXPECT_EQ(currentStatus(), "EndedImmediately");
  EXPECT_EQ(ecrc(), 0);
}

// An immediate end while the repository manager runs waits for it; one
// that never ends is waited for at most 61 turns of a second.
TEST_F(ExecCtl, AnImmediateEndWaitsForTheRepositoryManagerAtMost61Turns) {
  create();
  faults_ = kRepositoryKeptOut;
  start(false);
  ASSERT_EQ(status(), zslSTATUS_STARTING) << controller().output() << records();
  ASSERT_TRUE(vkmtest::waitFor([&] { return !repositoryPids().empty(); }, 30s));
  const std::vector<pid_t> stopped = repositoryPids();
  for (pid_t p : stopped) kill(p, SIGSTOP);
  // Each one stopped before the end is asked for.
  for (pid_t p : stopped) {
    EXPECT_TRUE(vkmtest::waitFor([&] { return processState(p) == 'T'; }, 10s))
        << p << " " << processState(p);
  }
  const auto began = std::chrono::steady_clock::now();
  const qmrun::Reply r = send("ZMSH", kEnd, {1});
  ASSERT_TRUE(r.Got) << r.Output;
  EXPECT_EQ(r.CompCode, 0u);
  EXPECT_EQ(waitEnd(110s), 0) << controller().output() << records();
  const auto took = std::chrono::steady_clock::now() - began;
  // What the controller waited for, when it did not wait its turns.
  auto why = [&] {
    std::string states;
    for (pid_t p : stopped) states += std::to_string(p) + ":" + processState(p) + " ";
    return "repository manager " + states + "\n" + controller().output() + records();
  };
  EXPECT_GE(took, 55s) << why();
  EXPECT_LE(took, 100s) << why();
  EXPECT_EQ(ecrc(), 0);
}

// The authorisation service is part of the start: one that cannot start
// (a service of fewer than two entry points) stops it before the kernel
// starts.
TEST_F(ExecCtl, AnAuthorisationServiceThatCannotStartStopsTheStart) {
  create();
  const std::string ini = qmPath("qm.ini");
  std::string text = vkmtest::readFile(ini);
  const size_t at = text.find("EntryPoints=9");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, 13, "EntryPoints=1");
  std::ofstream(ini, std::ios::trunc) << text;
  start(true);
  EXPECT_EQ(waitEnd(), 0) << controller().output();
  const long long result = ecrc();
  EXPECT_NE(result, 0);
  EXPECT_NE(result, -1);
  EXPECT_NE(currentStatus(), "Running");
  EXPECT_EQ(messages("KTL8003"), 0);
}

// "PLUGSET" publishes qm.ini's services and components in stanza order (a
// component whose module cannot be loaded is published all the same and
// left out of the service); a set size that is not a multiple of 4280 is
// cut down, not refused.
TEST_F(ExecCtl, PlugsetPublishesTheStanzasInOrder) {
  create();
  std::ofstream(qmPath("qm.ini"), std::ios::app)
      << "ServiceComponent:\n   Service=AuthorizationService\n   Name=Second.component\n"
      << "   Module=" << vkmtest::dataRoot() << "/no-such-module\n   ComponentDataSize=0\n"
      << "TuningParameters:\n   ECPlugMemSetSize=10000\n";
  start(true);
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  // Two components of no data: the cut-down size and 108 bytes each.
  EXPECT_EQ(plugset(),
            "service=AuthorizationService\ncomponent=Halvoren.UNIX.auth.service\n"
            "component=Second.component\nsize=8776\n");
  const qmrun::Reply r = send("ZMSH", kEnd, {1});
  EXPECT_TRUE(r.Got) << r.Output;
  EXPECT_EQ(waitEnd(), 0);
}

// The size "PLUGSET" is made with: ECPlugMemSetSize cut down to a multiple
// of 4280 within 4280 and 65536 (4280 without the key), and 108 bytes more
// for each component (the new qm.ini has one, of no data).
TEST_F(ExecCtl, ThePlugsetSize) {
  struct Case {
    const char* What;
    const char* SetSize;  // nullptr: no key
    bool Components;
    u32 Size;
  };
  const Case cases[] = {
      {"no components, no key", nullptr, false, 4280},
      {"no key", nullptr, true, 4280 + 108},
      {"10000", "10000", true, 8560 + 108},
      {"100", "100", true, 4280 + 108},
      {"100000", "100000", true, 65536 + 108},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    again();
    create();
    std::string ini = vkmtest::readFile(qmPath("qm.ini"));
    if (!c.Components) {
      // Both stanzas of the authorisation service go.
      const size_t from = ini.find("Service:\n");
      const size_t to = ini.find("ComponentDataSize=0\n", from);
      ASSERT_NE(to, std::string::npos) << ini;
      ini.erase(from, to + 20 - from);
    }
    if (c.SetSize != nullptr) {
      ini += std::string("TuningParameters:\n   ECPlugMemSetSize=") + c.SetSize + "\n";
    }
    std::ofstream(qmPath("qm.ini"), std::ios::trunc) << ini;
    start(true);
    ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
    const std::string out = plugset();
    EXPECT_EQ(out.find("component=") != std::string::npos, c.Components) << out;
    EXPECT_NE(out.find("size=" + std::to_string(c.Size) + "\n"), std::string::npos) << out;
    const qmrun::Reply r = send("ZMSH", kEnd, {1});
    EXPECT_TRUE(r.Got) << r.Output;
    EXPECT_EQ(waitEnd(), 0);
  }
}

// End requests one after another while a connection keeps the queue
// manager from ending at once: each reply and the status it leaves.  The
// quiesce is written to the log once, however many turns of the loop it
// lasts, and the immediate end after it ends the run.
TEST_F(ExecCtl, EndRequestsInARowWhileAConnectionHoldsTheQueueManager) {
  create();
  start(true);
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  const size_t held = startClient(
      {"connect", "10", "1", std::to_string(kWhileCreating), "0", "st", "hold:120"});
  const std::string heldOut = clients_[held].Out;
  ASSERT_TRUE(vkmtest::waitFor(
      [&] { return vkmtest::readFile(heldOut).find("holding") != std::string::npos; }, 30s))
      << vkmtest::readFile(heldOut) << records();
  struct Step {
    u32 Type;
    u32 CompCode, Reason;
    u32 StatusAfter;
  };
  const Step steps[] = {
      {3, 2, 2195, zslSTATUS_RUNNING},
      {0, 0, 0, zslSTATUS_QUIESCING},
      {0, 2, 2162, zslSTATUS_QUIESCING},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.Type);
    const qmrun::Reply r = send("ZMSH", kEnd, {s.Type});
    ASSERT_TRUE(r.Got) << r.Output << records();
    EXPECT_EQ(r.Eye, "ZRSH");
    EXPECT_EQ(r.CompCode, s.CompCode);
    EXPECT_EQ(r.Reason, s.Reason);
    EXPECT_EQ(status(), s.StatusAfter);
  }
  // The loop waits half a heartbeat (5 seconds) at a time while it
  // quiesces: a few of its turns pass.
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(status(), zslSTATUS_QUIESCING);
  EXPECT_EQ(messages("KTL7030"), 1);
  const qmrun::Reply r = send("ZMSH", kEnd, {1});
  ASSERT_TRUE(r.Got) << r.Output << records();
  EXPECT_EQ(r.CompCode, 0u);
  EXPECT_EQ(r.Reason, 0u);
  EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  EXPECT_EQ(currentStatus(), "EndedImmediately");
  EXPECT_EQ(vkmtest::readFile(ecrcPath()), std::string(4, '\0'));
  EXPECT_EQ(messages("KTL7030"), 1);
}

// Only a requester the kernel vouches for, of root, the installation's user
// or the controller's own user, ends the queue manager; any other "ZMSH" is
// answered 2/2035 and changes nothing.
TEST_F(ExecCtl, OnlyATrustedRequesterEndsTheQueueManager) {
  create();
  start(true);
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  struct Case {
    const char* What;
    bool Other;  // as a member of the group that is none of those users
    const char* How;
  };
  const Case cases[] = {
      {"not connected to the controller's socket", false, "sendalone"},
      {"a member of the group", true, "send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::vector<std::string> args = sendArgs(c.How, "ZMSH", kEnd, {1});
    std::string out;
    if (c.Other) {
      if (geteuid() != 0 || vkmtest::onlyOwnUserMapped()) continue;
      vkmtest::openToGroup(qmPath("@ipcc/shmem"));
      out = clientAsOther(true, args);
    } else {
      out = client(args);
    }
    const qmrun::Reply r = reply(out);
    ASSERT_TRUE(r.Got) << out << records();
    EXPECT_EQ(r.Eye, "ZRSH");
    EXPECT_EQ(r.CompCode, 2u);
    EXPECT_EQ(r.Reason, 2035u);
    EXPECT_EQ(status(), zslSTATUS_RUNNING);
  }
  const qmrun::Reply r = send("ZMSH", kEnd, {1});
  ASSERT_TRUE(r.Got) << r.Output;
  EXPECT_EQ(r.CompCode, 0u);
  EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  EXPECT_EQ(currentStatus(), "EndedImmediately");
}

// "Running" is recorded before the start message: a status file that
// cannot be written ends the start with its code, and the message is never
// written.
TEST_F(ExecCtl, RunningIsRecordedBeforeTheStartMessage) {
#if !VKM_FAULT_INJECTION
  GTEST_SKIP() << "needs the test build's fault points";
#endif
  create();
  faults_ = "zxc.statusfile=fail@1";
  start(true);
  faults_.clear();
  EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  EXPECT_EQ(ecrc(), xecU_E_INI_FILE_ERROR);
  EXPECT_EQ(messages("KTL8003"), 0);
  start(true);
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  // The status file, then the start message, follow the shared status word.
  EXPECT_TRUE(vkmtest::waitFor([&] { return messages("KTL8003") == 1; })) << records();
  EXPECT_EQ(currentStatus(), "Running");
  const qmrun::Reply r = send("ZMSH", kEnd, {1});
  EXPECT_TRUE(r.Got) << r.Output;
  EXPECT_EQ(waitEnd(), 0);
}

}  // namespace

namespace {

// The command line of a process, its arguments joined by blanks.
std::string commandLine(pid_t pid) {
  std::string c = vkmtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(c.begin(), c.end(), '\0', ' ');
  return c;
}

// In normal mode with "Chinit=Yes" the controller starts the channel
// initiator runvkchi -m QM, which ends with the queue manager; the
// repository manager gets the five times under the defaults, then -m and
// the name.
TEST_F(ExecCtl, TheServersOfANormalStart) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  create();
  std::ofstream(qmPath("qm.ini"), std::ios::app) << "QueueManagerStartup:\n   Chinit=Yes\n";
  startRunning();
  ASSERT_EQ(status(), zslSTATUS_RUNNING) << controller().output() << records();
  std::vector<pid_t> chinit;
  ASSERT_TRUE(vkmtest::waitFor([&] {
    chinit = serverPids("runvkchi ", " -m " + dir_ + " ");
    return !chinit.empty() && !repositoryPids().empty();
  }, 30s)) << controller().output() << records();
  EXPECT_EQ(chinit.size(), 1u);
  const std::string repository = commandLine(repositoryPids()[0]);
  EXPECT_NE(repository.find("clusrepd -t2332800 -s2592000 -p2592000 -g5184000 -c3600 -m " + dir_ +
                            " "),
            std::string::npos)
      << repository;
  const qmrun::Reply r = send("ZMSH", kEnd, {1});
  ASSERT_TRUE(r.Got) << r.Output << records();
  EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  EXPECT_TRUE(vkmtest::waitFor(
      [&] { return serverPids("runvkchi ", " -m " + dir_ + " ").empty(); }, 10s));
}

// A queue manager with its channel initiator, made and ended by the
// commands where they run (qmbuild, qmlaunch, qmend -i): once the
// controller has ended no server of the queue manager runs any more, and
// the normal end wrote no first-failure record.
TEST_F(ExecCtl, AnImmediateEndLeavesNoServerAndNoRecord) {
  VKMTEST_SKIP_OUTSIDE_INSTALLATION("only the group vkm connects to a queue manager");
  build();
  if (vkmtest::readFile(qmPath("qm.ini")).find("Chinit=") == std::string::npos) {
    std::ofstream(qmPath("qm.ini"), std::ios::app) << "QueueManagerStartup:\n   Chinit=Yes\n";
  }
  startRunning();
  ASSERT_TRUE(vkmtest::waitFor([&] { return !channelPids().empty() && !repositoryPids().empty(); },
                               30s))
      << controller().output() << records();
  const size_t before = vkmtest::filesIn(vkmtest::errorsDir()).size();
  end(1);
  EXPECT_EQ(waitEnd(), 0) << controller().output() << records();
  EXPECT_EQ(channelPids(), std::vector<pid_t>{}) << "the channel initiator outlived the controller";
  EXPECT_EQ(repositoryPids(), std::vector<pid_t>{});
  EXPECT_EQ(workloadPids(), std::vector<pid_t>{});
  EXPECT_EQ(vkmtest::filesIn(vkmtest::errorsDir()).size(), before) << records();
}

}  // namespace
