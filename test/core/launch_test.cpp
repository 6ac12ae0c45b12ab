// The start and end commands qmlaunch and qmend between real processes:
// the commands, the execution controller, its agents, the repository
// manager's stand-in and applications.
#include <gtest/gtest.h>
#include <sys/sem.h>

#include "launch_support.h"
#include "xcslrc.h"
#include "zutrc.h"
#include "zsl.h"

namespace {

using launchtest::LaunchTest;
using namespace std::chrono_literals;

// Whether a command's standard error holds the message as the display
// writes it.
bool shows(const cmdtest::Outcome& o, u32 number, XMSA inserts = xcsMakeInserts()) {
  return o.Err.find(cmdtest::displayed(number, inserts)) != std::string::npos;
}
XMSA named(const std::string& name) { return xcsMakeInserts(0, 0, nullptr, nullptr, name.c_str()); }

class Launch : public LaunchTest {
 protected:
  // A process of the installation that holds the global lock and, with
  // qm, the queue manager's lock too, as the commands take them, until it
  // is killed (it is in children_).
  pid_t holdLock(bool qm) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      setenv("VKM_DATA_ROOT", root().c_str(), 1);
      if (as_.Known() && (setgroups(0, nullptr) != 0 || setresgid(as_.Gid, as_.Gid, as_.Gid) != 0 ||
                          setresuid(as_.Uid, as_.Uid, as_.Uid) != 0))
        _exit(125);
      HSUBPOOL subpool{};
      if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &subpool) != 0)
        _exit(124);
      if (zslEnqueue(nullptr) != 0) _exit(123);
      if (qm && (zslEnqueue(dir_.c_str()) != 0 || zslDequeue(nullptr) != 0)) _exit(122);
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    const bool ok = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    children_.push_back(pid);
    EXPECT_TRUE(ok) << "the lock holder did not take its lock";
    return pid;
  }
  void release(pid_t holder) {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    children_.erase(std::remove(children_.begin(), children_.end(), holder), children_.end());
  }

  // An application started with its steps (test/core/apps/vkclient), left
  // running; its output file's stem.
  std::string startApp(const std::vector<std::string>& steps) {
    const std::string out = root() + "/app" + std::to_string(children_.size());
    std::vector<std::string> args = {dir_};
    args.insert(args.end(), steps.begin(), steps.end());
    children_.push_back(start(cmdtest::testProgram("vkclient"), args, out));
    return out;
  }
  bool appSays(const std::string& out, const std::string& text, std::chrono::milliseconds limit) {
    return vkmtest::waitFor(
        [&] { return vkmtest::readFile(out + ".out").find(text) != std::string::npos; }, limit);
  }
  // Running, with the repository manager's stand-in connected.
  void up() {
    create();
    const cmdtest::Outcome o = launch({dir_});
    ASSERT_EQ(o.Exit(), 0) << o.Err << records();
  }
  // Running, with an application holding a connection in a get that waits
  // a minute: a controlled end stays quiescing.
  std::string upWithApplication() {
    up();
    const std::string app = startApp({"conn", "open:KQ.Q1", "get:60000", "close", "disc"});
    EXPECT_TRUE(appSays(app, "open:KQ.Q1 cc=0", 30s)) << vkmtest::readFile(app + ".out");
    std::this_thread::sleep_for(500ms);  // into the waiting get
    return app;
  }
};

// The start command's arguments, none of which gets as far as a
// controller.
TEST_F(Launch, ArgumentsAreCheckedBeforeAnythingStarts) {
  const std::string program = cmdtest::binProgram("qmlaunch");
  const std::string longName(49, 'Q');
  // The global lock held: only what is refused before the lock ends.
  const pid_t holder = holdLock(false);
  const struct Row {
    std::vector<std::string> Args;
    int Exit;
    std::string Err;
  } rows[] = {
      {{"?"}, 0, cmdtest::displayed(0x5607)},
      {{"-x", dir_}, 39,
       cmdtest::displayed(lrcE_CSPRC_INVALID_OPTION,
                          xcsMakeInserts(0x7027, 0, "-x", program.c_str(), dir_.c_str())) +
           cmdtest::displayed(0x5607)},
      {{longName}, 72, ""},
      {{dir_, "more"}, 39,
       cmdtest::displayed(lrcE_CSPRC_INVALID_OPTION,
                          xcsMakeInserts(0x7027, 0, "more", program.c_str(), dir_.c_str())) +
           cmdtest::displayed(0x5607)},
      {{"/x"}, 39, ""},
      {{"-c", "-z", "-y", dir_}, 39, ""},
  };
  for (const Row& r : rows) {
    const cmdtest::Outcome o = launch(r.Args);
    EXPECT_EQ(o.Exit(), r.Exit) << r.Args[0] << "\n" << o.Err;
    if (!r.Err.empty()) {
      EXPECT_EQ(o.Err, r.Err) << r.Args[0];
    }
  }
  release(holder);
  // No name and no default queue manager.
  const cmdtest::Outcome o = launch({});
  EXPECT_EQ(o.Exit(), 16) << o.Err;
  EXPECT_TRUE(controllers().empty());
}

TEST_F(Launch, StartsOnceAndEndsImmediatelyLeavingNothing) {
  up();
  EXPECT_EQ(status(), zslSTATUS_RUNNING);
  EXPECT_EQ(controllers().size(), 1u);
  EXPECT_FALSE(pidsOf({"clusrepd"}).empty());
  // A second start finds it running.
  const cmdtest::Outcome again = launch({dir_});
  EXPECT_EQ(again.Exit(), 5) << again.Err;
  EXPECT_EQ(controllers().size(), 1u);
  const cmdtest::Outcome down = end({"-i", dir_});
  EXPECT_EQ(down.Exit(), 0) << down.Err;
  EXPECT_TRUE(shows(down, 0x8004, named(dir_))) << down.Err;
  EXPECT_TRUE(controllers().empty());
  EXPECT_EQ(currentStatus(), "EndedImmediately") << errorLog() << records();
  EXPECT_TRUE(waitGone()) << queueManagerPids().size();
  EXPECT_EQ(ipcLeft(), std::vector<std::string>{});
}

TEST_F(Launch, ShowsTheStartAfterTheRepositoryManagerConnected) {
  create();
  const cmdtest::Outcome o = launch({dir_});
  ASSERT_EQ(o.Exit(), 0) << o.Err << records();
  EXPECT_EQ(o.Err, cmdtest::displayed(0x8003, named(dir_)));
  EXPECT_EQ(status(), zslSTATUS_RUNNING);
  const cmdtest::Outcome quiet = end({"-i", "-z", dir_});
  EXPECT_EQ(quiet.Exit(), 0);
  EXPECT_EQ(quiet.Err, "");
}

// A controller of the test's install root that fails its start in a
// given way.
TEST_F(Launch, AFailedControllerIsReportedByItsResult) {
  const struct Row {
    const char* Name;
    const char* Script;
    int Exit;
  } rows[] = {
      {"writes 2195", "printf '\\223\\010\\000\\000' > \"$ecrc\"", 71},
      {"writes nothing", "true", 40},
      {"writes 3 bytes", "printf '\\223\\010\\000' > \"$ecrc\"", 40},
      {"leaves a link", "ln -s /dev/zero \"$ecrc\"", 40},
  };
  create();
  installRoot_ = root() + "/inst";
  std::filesystem::create_directories(installRoot_ + "/bin");
  for (const Row& r : rows) {
    const std::string script = installRoot_ + "/bin/qmexecctl";
    std::ofstream(script, std::ios::trunc)
        << "#!/bin/sh\necrc=\"$VKM_DATA_ROOT/qmgrs/$2/startprm/ECRC\"\n" << r.Script << "\n";
    chmod(script.c_str(), 0755);
    chmod(installRoot_.c_str(), 0755);
    chmod((installRoot_ + "/bin").c_str(), 0755);
    const cmdtest::Outcome o = launch({dir_});
    EXPECT_EQ(o.Exit(), r.Exit) << r.Name << "\n" << o.Err << records();
  }
}

TEST_F(Launch, AProcessStillAttachedToTheInterfaceSubpoolStopsTheStart) {
  const std::string app = upWithApplication();
  // Everything of the queue manager killed but the application.
  for (pid_t p : pidsOf({"qmexecctl", "qmagent", "clusrepd", "ktlzlwa0", "runvkchi", "ktlhasmx",
                         "ktlharmx", "ktlzllp0"}))
    kill(p, SIGKILL);
  ASSERT_TRUE(vkmtest::waitFor([&] { return controllers().empty(); }, 10s));
  // What the dead queue manager left of its own subpool goes; the
  // interface subpool stays, held by the application.
  for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem"})
    sptest::sweepFilesIn(qmPath(leaf));
  const auto began = std::chrono::steady_clock::now();
  const cmdtest::Outcome o = launch({dir_});
  EXPECT_EQ(o.Exit(), 24) << o.Err << records();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 8s);
  EXPECT_TRUE(shows(o, zrc_CSPRC_IPCC_PROCESSES_REMAIN)) << o.Err;
  EXPECT_TRUE(shows(o, 0x8042, xcsMakeInserts(static_cast<u32>(children_.back())))) << o.Err;
  EXPECT_TRUE(controllers().empty());
}

// The queue manager's lock: the start waits for it; a start killed in its
// wait for the controller frees it and leaves the controller running.
TEST_F(Launch, TheQueueManagersLockIsWaitedForAndFreedByADeadHolder) {
  create();
  const pid_t holder = holdLock(true);
  const std::string out = root() + "/first";
  const pid_t first = start(cmdtest::binProgram("qmlaunch"), {dir_}, out);
  children_.push_back(first);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << vkmtest::readFile(out + ".err");
  EXPECT_TRUE(controllers().empty());
  release(holder);
  // Now it starts the controller and waits for it: killed then.
  ASSERT_TRUE(vkmtest::waitFor([&] { return !controllers().empty(); }, 20s));
  std::this_thread::sleep_for(500ms);
  release(first);
  const int id = semget(xcsFtok(qmPath().c_str(), 'S'), 0, 0);
  ASSERT_GE(id, 0);
  EXPECT_EQ(semctl(id, 0, GETVAL), 0);
  ASSERT_TRUE(vkmtest::waitFor([&] { return status() == zslSTATUS_RUNNING; }, 60s));
  EXPECT_EQ(controllers().size(), 1u);
  const cmdtest::Outcome next = launch({dir_});
  EXPECT_EQ(next.Exit(), 5) << next.Err;
  const cmdtest::Outcome down = end({"-i", dir_});
  EXPECT_EQ(down.Exit(), 0) << down.Err;
  EXPECT_TRUE(waitGone());
}

// The end command's arguments and the queue managers it cannot reach.
TEST_F(Launch, EndArgumentsAndUnreachableQueueManagers) {
  const std::string program = cmdtest::binProgram("qmend");
  const struct Row {
    std::vector<std::string> Args;
    int Exit;
  } rows[] = {
      {{"-i", "-p", dir_}, 39}, {{"-c", "-c", dir_}, 39}, {{}, 72}, {{"-x", dir_}, 39},
      {{"-i", dir_, "more"}, 39}, {{std::string(49, 'Q')}, 72},
  };
  for (const Row& r : rows) {
    const cmdtest::Outcome o = end(r.Args);
    EXPECT_EQ(o.Exit(), r.Exit) << (r.Args.empty() ? "" : r.Args[0]) << "\n" << o.Err;
  }
  const cmdtest::Outcome usage = end({"?"});
  EXPECT_EQ(usage.Exit(), 0);
  EXPECT_EQ(usage.Err, cmdtest::displayed(0x5605));
  const cmdtest::Outcome both = end({"-i", "-p", dir_});
  EXPECT_EQ(both.Err, cmdtest::displayed(lrcE_CSPRC_INVALID_OPTION, xcsMakeInserts(0x7027, 0, "-p",
                                                                    program.c_str(), dir_.c_str())) +
                          cmdtest::displayed(0x5605));
  // Created, never started.
  create();
  const cmdtest::Outcome idle = end({"-i", dir_});
  EXPECT_EQ(idle.Exit(), 40) << idle.Err;
  // No stanza.
  writeVks(false);
  const cmdtest::Outcome unknown = end({dir_});
  EXPECT_EQ(unknown.Exit(), 16) << unknown.Err;
}

// Each end kind of a running queue manager: the command returns once the
// controller has gone, with the status its kind records.
struct EndKind {
  const char* Name;
  const char* Option;
  const char* Status;
};
class EndKinds : public Launch, public ::testing::WithParamInterface<EndKind> {};

TEST_P(EndKinds, ReturnOnceTheControllerHasGone) {
  up();
  const std::vector<pid_t> was = controllers();
  ASSERT_EQ(was.size(), 1u);
  const cmdtest::Outcome o = end({GetParam().Option, dir_});
  EXPECT_EQ(o.Exit(), 0) << o.Err;
  EXPECT_TRUE(shows(o, 0x8004, named(dir_))) << o.Err;
  EXPECT_NE(kill(was[0], 0), 0);
  EXPECT_EQ(currentStatus(), GetParam().Status) << errorLog();
  EXPECT_TRUE(waitGone());
}
INSTANTIATE_TEST_SUITE_P(Kinds, EndKinds,
                         ::testing::Values(EndKind{"Immediate", "-i", "EndedImmediately"},
                                           EndKind{"Preemptive", "-p", "EndedPreemptive"},
                                           EndKind{"Waited", "-w", "Ended"}),
                         [](const ::testing::TestParamInfo<EndKind>& i) { return i.param.Name; });

// A controlled end while an application holds a connection: the command
// returns at once and the queue manager quiesces; a start, a second
// controlled end and a waited end then meet the end under way.
TEST_F(Launch, AControlledEndLeavesAQuiescingQueueManager) {
  const std::string app = upWithApplication();
  const cmdtest::Outcome first = end({"-c", dir_});
  EXPECT_EQ(first.Exit(), 0) << first.Err;
  EXPECT_EQ(first.Err, cmdtest::displayed(0x7030, named(dir_)));
  EXPECT_EQ(controllers().size(), 1u);
  EXPECT_EQ(status(), zslSTATUS_QUIESCING);
  const cmdtest::Outcome starting = launch({dir_});
  EXPECT_EQ(starting.Exit(), 49) << starting.Err;
  const cmdtest::Outcome second = end({"-c", dir_});
  EXPECT_EQ(second.Exit(), 49) << second.Err;
  // A waited end shows its progress at once, then waits.
  const std::string out = root() + "/waited";
  const pid_t waited = start(cmdtest::binProgram("qmend"), {"-w", dir_}, out);
  children_.push_back(waited);
  const std::string progress = cmdtest::displayed(0x8078, xcsMakeInserts(0, 0, dir_.c_str()));
  EXPECT_TRUE(vkmtest::waitFor(
      [&] { return vkmtest::readFile(out + ".err").find(progress) != std::string::npos; }, 10s))
      << vkmtest::readFile(out + ".err");
  EXPECT_EQ(waitpid(waited, nullptr, WNOHANG), 0);
  // The immediate end ends the application's get and the queue manager.
  const cmdtest::Outcome now = end({"-i", dir_});
  EXPECT_EQ(now.Exit(), 0) << now.Err;
  EXPECT_TRUE(appSays(app, "get:60000 cc=2 reason=", 20s)) << vkmtest::readFile(app + ".out");
  const std::string said = vkmtest::readFile(app + ".out");
  EXPECT_TRUE(said.find("reason=2162") != std::string::npos ||
              said.find("reason=2009") != std::string::npos)
      << said;
  int st = 0;
  EXPECT_TRUE(vkmtest::waitFor([&] { return waitpid(waited, &st, WNOHANG) == waited; }, 20s));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << vkmtest::readFile(out + ".err");
  EXPECT_TRUE(waitGone());
}

// A waited and quiet end waits without a word.
TEST_F(Launch, AQuietWaitedEndWaitsSilently) {
  const std::string app = upWithApplication();
  const std::string out = root() + "/quiet";
  const pid_t waited = start(cmdtest::binProgram("qmend"), {"-w", "-z", dir_}, out);
  children_.push_back(waited);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(waitpid(waited, nullptr, WNOHANG), 0);
  EXPECT_EQ(controllers().size(), 1u);
  EXPECT_EQ(end({"-i", "-z", dir_}).Exit(), 0);
  int st = 0;
  EXPECT_TRUE(vkmtest::waitFor([&] { return waitpid(waited, &st, WNOHANG) == waited; }, 20s));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(vkmtest::readFile(out + ".err"), "");
}

// Somebody who is neither root nor the installation's user is refused by
// both commands before they read or start anything.
TEST_F(Launch, AnotherUserIsRefusedByBoth) {
  VKMTEST_SKIP_UNLESS_ROOT("makes a user");
  const std::string user = "lq" + std::to_string(getpid() % 100000);
  ASSERT_EQ(std::system(("useradd -M -N " + user + " 2>/dev/null").c_str()), 0);
  const cmdtest::Ids other = cmdtest::userIds(user.c_str());
  up();
  for (const char* program : {"qmlaunch", "qmend"}) {
    const cmdtest::Outcome o =
        cmdtest::runCommand(cmdtest::binProgram(program), {"-i", dir_}, root(),
                            {"VKM_INSTALL_ROOT=" + installRoot_}, other);
    EXPECT_EQ(o.Exit(), 119) << program << o.Err;
  }
  EXPECT_EQ(controllers().size(), 1u);
  EXPECT_EQ(status(), zslSTATUS_RUNNING);
  std::system(("userdel " + user + " 2>/dev/null").c_str());
}

}  // namespace

namespace {

// The objects of the table as the inquiry program prints them.
struct Expected {
  const char* Item;  // kind:name
  const char* Line;  // what follows "cc=0 reason=0"
};
const Expected kDefaults[] = {
    {"local:SYSTEM.DEFAULT.LOCAL.QUEUE", "15=5000 13=4194304 23=1 4=2 5=0 12=0 41=20 28=1 descr="},
    {"model:SYSTEM.DEFAULT.MODEL.QUEUE", "15=5000 13=4194304 23=0 4=4 5=0 12=0 41=20 28=1 7=3 descr="},
    {"alias:SYSTEM.DEFAULT.ALIAS.QUEUE", "5=0 descr="},
    {"remote:SYSTEM.DEFAULT.REMOTE.QUEUE", "5=0 descr="},
    {"local:SYSTEM.DEFAULT.INITIATION.QUEUE",
     "15=1000 13=1000 23=1 4=2 5=0 12=0 41=20 28=0 descr=Halvoren Default Initiation Queue"},
    {"local:SYSTEM.ADMIN.COMMAND.QUEUE",
     "15=3000 13=9000 23=0 4=4 5=0 12=0 41=20 28=0 descr=Halvoren Administration Command Queue"},
    {"local:SYSTEM.TXPK.INITIATION.QUEUE",
     "15=1000 13=1000 23=1 4=2 5=0 12=0 41=20 28=0 descr=Halvoren Default TXPK Initiation queue"},
    {"model:SYSTEM.VKSC.REPLY.QUEUE",
     "15=3000 13=9000 23=0 4=4 5=0 12=0 41=20 28=0 7=3 descr=Halvoren VKSC Reply Queue"},
    {"local:SYSTEM.DEAD.LETTER.QUEUE",
     "15=640000 13=4194304 23=1 4=2 5=0 12=0 41=20 28=0 descr=Halvoren Default Dead Letter Queue"},
    {"process:SYSTEM.DEFAULT.PROCESS", "1=6 descr="},
    {"local:SYSTEM.CHANNEL.INITQ",
     "15=1000 13=2000 23=0 4=4 5=0 12=0 41=20 28=0 descr=Halvoren Channel Initiation Queue"},
    {"local:SYSTEM.CHANNEL.SYNCQ",
     "15=20000 13=20000 23=1 4=2 5=1 12=0 41=40 28=0 descr=Halvoren Channel Sync Queue"},
    {"local:SYSTEM.ADMIN.QMGR.EVENT",
     "15=3000 13=9000 23=0 4=4 5=0 12=0 41=20 28=0 descr=Halvoren Queue Manager Related Event Queue"},
    {"local:SYSTEM.ADMIN.PERFM.EVENT",
     "15=3000 13=9000 23=0 4=4 5=0 12=0 41=20 28=0 descr=Halvoren Performance Related Event Queue"},
    {"local:SYSTEM.ADMIN.CHANNEL.EVENT",
     "15=3000 13=9000 23=0 4=4 5=0 12=0 41=20 28=0 descr=Halvoren Channel Related Event Queue"},
    {"local:SYSTEM.CLUSTER.TRANSMIT.QUEUE",
     "15=640000 13=4194304 23=1 4=2 5=0 12=1 41=20 28=1 descr=Halvoren Cluster Transmission Queue"},
    {"local:SYSTEM.CLUSTER.COMMAND.QUEUE",
     "15=640000 13=4194304 23=1 4=2 5=0 12=0 41=20 28=1 descr=Halvoren Cluster Command Queue"},
    {"local:SYSTEM.CLUSTER.REPOSITORY.QUEUE",
     "15=640000 13=4194304 23=1 4=2 5=0 12=0 41=20 28=1 descr=Halvoren Cluster Repository Queue"},
    {"namelist:SYSTEM.DEFAULT.NAMELIST", "descr="},
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The queue manager that qmrun creates has one of the objects already
// (the repository manager's command queue): it is replaced.
TEST_F(Launch, CreateModeDefinesTheDefaultObjectsAndEndsAgain) {
  create();
  const cmdtest::Outcome made = launch({"-c", dir_});
  ASSERT_EQ(made.Exit(), 0) << made.Err << records();
  EXPECT_EQ(made.Err, cmdtest::displayed(0x8050, xcsMakeInserts(0, 0, dir_.c_str())) +
                          cmdtest::displayed(0x8048, xcsMakeInserts(18, 1, "10")) +
                          cmdtest::displayed(0x8051) + cmdtest::displayed(0x8052) +
                          cmdtest::displayed(0x8068))
      << errorLog();
  EXPECT_TRUE(controllers().empty());
  EXPECT_EQ(count(errorLog(), "KTL8058"), 2) << errorLog();
  EXPECT_EQ(count(errorLog(), "KTL8048"), 1) << errorLog();
  // The objects as the table gives them.
  ASSERT_EQ(launch({dir_}).Exit(), 0);
  std::vector<std::string> items;
  for (const Expected& e : kDefaults) items.push_back(e.Item);
  std::vector<std::string> args = {dir_};
  args.insert(args.end(), items.begin(), items.end());
  const cmdtest::Outcome seen = run(cmdtest::testProgram("objinq"), args);
  for (const Expected& e : kDefaults) {
    const std::string name = std::string(e.Item).substr(std::string(e.Item).find(':') + 1);
    EXPECT_NE(seen.Out.find(name + " cc=0 reason=0 " + e.Line + "\n"), std::string::npos)
        << e.Item << "\n" << seen.Out;
  }
  ASSERT_EQ(end({"-i", dir_}).Exit(), 0);
  // Again: every object replaced.
  const cmdtest::Outcome again = launch({"-c", dir_});
  ASSERT_EQ(again.Exit(), 0) << again.Err;
  EXPECT_TRUE(shows(again, 0x8048, xcsMakeInserts(0, 19, "10"))) << again.Err;
  EXPECT_TRUE(controllers().empty());
}

// On a queue manager that has every object, a run without replace makes
// nothing and replaces nothing; the channels still fail, the definition
// file being out of reach.  The repository variant makes its six objects
// in its order, leaves the channels out of its counts and shows no 0x8052.
TEST_F(Launch, TheRunsWithoutReplaceAndTheRepositoryVariant) {
  create();
  ASSERT_EQ(launch({"-c", "-z", dir_}).Exit(), 0);
  ASSERT_EQ(launch({"-z", dir_}).Exit(), 0);
  const std::string program = cmdtest::testProgram("defobjrun");
  const cmdtest::Outcome keep = run(program, {dir_, "default", "0"});
  EXPECT_EQ(keep.Err, cmdtest::displayed(0x8050, xcsMakeInserts(0, 0, dir_.c_str())) +
                          cmdtest::displayed(0x8048, xcsMakeInserts(0, 0, "10")) +
                          cmdtest::displayed(0x8051) + cmdtest::displayed(0x8052))
      << keep.Out;
  const cmdtest::Outcome repos = run(program, {dir_, "repos", "0"});
  EXPECT_EQ(repos.Err, cmdtest::displayed(0x8050, xcsMakeInserts(0, 0, dir_.c_str())) +
                           cmdtest::displayed(0x8048, xcsMakeInserts(0, 0, "0")))
      << repos.Out;
  // Through a handle that names no connection every object fails, in the
  // order of the run: the error log names them so.
  const size_t before = errorLog().size();
  const cmdtest::Outcome stale = run(program, {dir_, "repos", "1", "stale"});
  EXPECT_TRUE(shows(stale, 0x8048, xcsMakeInserts(0, 0, "6"))) << stale.Err;
  EXPECT_TRUE(shows(stale, 0x8051)) << stale.Err;
  EXPECT_FALSE(shows(stale, 0x8052)) << stale.Err;
  const std::string log = errorLog().substr(before);
  size_t at = 0;
  for (const char* name : {"SYSTEM.CHANNEL.SYNCQ", "SYSTEM.CHANNEL.INITQ",
                           "SYSTEM.CLUSTER.TRANSMIT.QUEUE", "SYSTEM.CLUSTER.COMMAND.QUEUE",
                           "SYSTEM.CLUSTER.REPOSITORY.QUEUE", "SYSTEM.DEFAULT.NAMELIST"}) {
    const size_t found = log.find(std::string(name) + " ", at);
    EXPECT_NE(found, std::string::npos) << name << "\n" << log;
    if (found != std::string::npos) at = found;
  }
  EXPECT_EQ(count(log, "KTL8059"), 6) << log;
  EXPECT_EQ(count(log, "SYSTEM.DEF.CLUSSDR"), 1) << log;
  EXPECT_EQ(end({"-i", dir_}).Exit(), 0);
}

// A preemptive end between two defines of the create mode: every later
// object fails with the broken connection (0x20008053), and the start
// command still ends with the controller gone.
TEST_F(Launch, APreemptiveEndBetweenTwoDefinesFailsEveryLaterObject) {
  create();
  const std::string out = root() + "/create";
  const pid_t first = start(cmdtest::binProgram("qmlaunch"), {"-c", dir_}, out,
                            {"VKM_FAULTS=zsl.define=stop@5"});
  children_.push_back(first);
  auto state = [](pid_t pid) {
    const std::string stat = vkmtest::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '-';
  };
  ASSERT_TRUE(vkmtest::waitFor([&] { return state(first) == 'T'; }, 60s))
      << vkmtest::readFile(out + ".err") << records();
  const std::vector<pid_t> controller = controllers();
  ASSERT_EQ(controller.size(), 1u);
  // The controller is the stopped command's child: it stays a zombie, which
  // the end command's wait takes for the controller, until the command
  // goes on and reaps it.
  const pid_t ender = start(cmdtest::binProgram("qmend"), {"-p", dir_}, root() + "/ender");
  children_.push_back(ender);
  EXPECT_TRUE(vkmtest::waitFor([&] { return state(controller[0]) != 'S' &&
                                            state(controller[0]) != 'R'; }, 60s));
  kill(first, SIGCONT);
  int st = 0;
  EXPECT_TRUE(vkmtest::waitFor([&] { return waitpid(first, &st, WNOHANG) == first; }, 60s));
  EXPECT_TRUE(vkmtest::waitFor([&] { return waitpid(ender, &st, WNOHANG) == ender; }, 60s));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << vkmtest::readFile(root() + "/ender.err");
  children_.clear();
  const std::string log = errorLog();
  // Objects 1 to 4 were made before the end; the define the command was
  // stopped in may still reach an agent that has not ended yet; every one
  // after it fails.
  EXPECT_EQ(log.find("SYSTEM.DEFAULT.REMOTE.QUEUE"), std::string::npos) << log;
  const int broken = count(log, "KTL8053");
  EXPECT_TRUE(broken == 14 || broken == 15) << log;
  EXPECT_NE(log.find("SYSTEM.ADMIN.COMMAND.QUEUE"), std::string::npos) << log;
  EXPECT_NE(log.find("SYSTEM.DEFAULT.NAMELIST"), std::string::npos) << log;
  EXPECT_TRUE(controllers().empty());
  EXPECT_TRUE(waitGone());
}

}  // namespace
