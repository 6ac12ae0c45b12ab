// A whole queue manager killed in the middle of its work and started again.
// A controller process (progs/restart_qm) creates and starts the queue
// manager and defines a local queue; worker processes attach and put and
// get persistent and non-persistent messages, outside and inside units of
// work, one of them in a branch that a foreign coordinator prepared.  Then
// every process of the queue manager (controller, workers, the log I/O and
// checkpoint programs) is stopped and killed with SIGKILL, what they left
// in shared memory is removed as the next start after a crash finds it
// gone, and a new process starts the queue manager again and reports what
// its queue holds.  A second restart with no work in between must report
// the same: replay is idempotent.  The crash matrix kills the processes at
// fault points: a worker inside its commit or prepare, the checkpoint
// program inside a checkpoint, the restarting process inside its undo
// pass, the log I/O program right after a torn write.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alm.h"
#include "core_support.h"
#include "coretest.h"
#include "logimage.h"
#include "subpool_support.h"

namespace {

using namespace std::chrono_literals;

// A process's state letter from /proc (0 when it has gone).
char state(pid_t pid) {
  const std::string stat = vkmtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t at = stat.rfind(") ");
  return at == std::string::npos || at + 2 >= stat.size() ? 0 : stat[at + 2];
}

// One process of the queue manager, started through a middle process
// (coretest::startWatched); its output goes to a file.
struct Proc {
  pid_t Middle = -1, Pid = -1;
  int StatusFd = -1;
  std::string Out;
  bool Ended = false;
  int Status = -1;
  std::vector<pid_t> Helpers;  // live helper programs it reported

  std::string output() const { return vkmtest::readFile(Out); }
  bool ready() const { return output().find("\nready ") != std::string::npos ||
                              output().rfind("ready ", 0) == 0; }
  // Stopped by a signal (a fault point's stop action).
  bool stopped() const { return state(Pid) == 'T'; }
  // Collects the wait status when it has come; with wait, until it comes.
  void reap(bool wait) {
    if (Ended || StatusFd < 0) return;
    pollfd p{StatusFd, POLLIN, 0};
    if (!wait && poll(&p, 1, 0) <= 0) return;
    if (read(StatusFd, &Status, sizeof Status) != sizeof Status) Status = -1;
    close(StatusFd);
    StatusFd = -1;
    waitpid(Middle, nullptr, 0);
    Ended = true;
  }
};

// A helper program's pid, when it still runs the program named (a pid
// that ended may have been given to anybody).
bool runs(pid_t pid, const char* program) {
  if (pid <= 0) return false;
  const std::string cmdline = vkmtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  return cmdline.find(program) != std::string::npos;
}

class QueueManagerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VKM_INSTALL_ROOT", VKM_TEST_BINARY_DIR, 1);
    dir_ = vkmtest::uniqueName("RS");
    std::filesystem::create_directories(vkmtest::dataRoot() + "/log");
    // vks.ini names the queue manager and puts its log under the data root.
    vksIni_ = vkmtest::readFile(vksPath());
    std::ofstream(vksPath(), std::ios::app)
        << "QueueManager:\n   Name=" << dir_ << "\n   Prefix=" << vkmtest::dataRoot()
        << "\n   Directory=" << dir_ << "\nLogDefaults:\n   LogDefaultPath=" << vkmtest::dataRoot()
        << "/log\n";
  }
  void TearDown() override {
    if (dir_.empty()) return;
    killAll();
    sptest::SubpoolGuard(dir_, true);
    vkmtest::removeTree(sptest::subpoolDir(dir_));
    vkmtest::removeTree(vkmtest::dataRoot() + "/log/" + dir_);
    for (const Proc& p : procs_) unlink(p.Out.c_str());
    procs_.clear();
    std::ofstream(vksPath(), std::ios::trunc) << vksIni_;
    unsetenv("VKM_INSTALL_ROOT");
    dir_.clear();
  }
  // A fresh queue manager for the next row of a table.
  void again() {
    TearDown();
    SetUp();
  }

  // Starts a program of the queue manager and waits until it is ready (or
  // has ended): its output.  faults arms the program, helperFaults the
  // helper programs it starts.
  std::string run(const std::vector<std::string>& args, const std::string& faults = "",
                  const std::string& helperFaults = "") {
    Proc p;
    p.Out = vkmtest::dataRoot() + "/" + dir_ + "." + std::to_string(procs_.size()) + ".out";
    const std::string prog = std::string(VKM_TEST_PROGDIR) + "/restart_qm";
    std::vector<std::string> all = {prog, dir_};
    all.insert(all.end(), args.begin(), args.end());
    if (!helperFaults.empty()) setenv("RESTART_QM_HELPER_FAULTS", helperFaults.c_str(), 1);
    const coretest::Watched w = coretest::startWatched(all, faults, p.Out);
    unsetenv("RESTART_QM_HELPER_FAULTS");
    p.Middle = w.Middle;
    p.Pid = w.Pid;
    p.StatusFd = w.StatusFd;
    for (auto until = std::chrono::steady_clock::now() + 90s;
         !p.ready() && !p.Ended && !p.stopped() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      p.reap(false);
    }
    const std::string out = p.output();
    const size_t at = out.find("helpers=");
    if (at != std::string::npos) {
      std::istringstream helpers(out.substr(at + 8));
      pid_t pid = 0;
      char sep = 0;
      u32 state = 0;
      while (helpers >> pid >> sep >> state) {
        if (state != 0) p.Helpers.push_back(pid);
        if (!(helpers >> sep) || sep != ',') break;
      }
    }
    procs_.push_back(std::move(p));
    return out;
  }
  // The helper programs of this queue manager that still run, whoever
  // started them: a program killed before it reported its helper slots
  // leaves them.
  std::vector<pid_t> strayHelpers() const {
    std::vector<pid_t> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      std::string cmdline = vkmtest::readFile("/proc/" + name + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      const bool helper = cmdline.rfind("ktlhasmx ", 0) == 0 || cmdline.rfind("ktlzllp0 ", 0) == 0 ||
                          cmdline.rfind("ktlharmx ", 0) == 0;
      if (helper && (cmdline.find(" " + dir_ + " ") != std::string::npos ||
                     cmdline.find("-m" + dir_ + " ") != std::string::npos))
        found.push_back(pid);
    }
    return found;
  }

  // The first-failure records the last program started wrote, to show
  // with a failed step.
  std::string firstFailures() const {
    const std::string text = vkmtest::readFile(coretest::recordFile(procs_.back().Pid));
    return text.size() > 6000 ? text.substr(0, 6000) + "..." : text;
  }

  // Every process of the queue manager stopped, then killed, and what they
  // left in shared memory removed, as a start after a crash finds it.
  void killAll() {
    std::vector<pid_t> victims;
    for (Proc& p : procs_) {
      p.reap(false);
      if (!p.Ended) victims.push_back(p.Pid);
      for (pid_t h : p.Helpers) {
        if (runs(h, "ktlhasmx") || runs(h, "ktlzllp0") || runs(h, "ktlharmx")) victims.push_back(h);
      }
      p.Helpers.clear();
    }
    for (pid_t h : strayHelpers()) victims.push_back(h);
    for (pid_t v : victims) kill(v, SIGSTOP);
    for (pid_t v : victims) kill(v, SIGKILL);
    for (Proc& p : procs_) p.reap(true);
    for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem"})
      sptest::sweepFilesIn(sptest::subpoolDir(dir_) + "/" + leaf);
    vkmtest::removeSubpoolsLock(vkmtest::dataRoot());
  }

  // The steps a program printed that did not answer 0.
  static std::string failedSteps(const std::string& out) {
    std::string bad;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("step ", 0) == 0 && line.find("rc=00000000") == std::string::npos)
        bad += line + "\n";
    }
    return bad;
  }
  // What a restart reported: its message, depth and in-doubt lines.
  static std::string picture(const std::string& out) {
    std::string lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      for (const char* kind : {"msg ", "mdbad ", "depth ", "indoubt ", "branch "}) {
        if (line.rfind(kind, 0) == 0) lines += line + "\n";
      }
    }
    return lines;
  }
  // How many records of a type the log holds, read from its files (while
  // no process of the queue manager runs); -1 when they cannot be read.
  int logged(u32 type) const {
    const logimage::Decoded d =
        logimage::decode(vkmtest::dataRoot() + "/log/" + dir_ + "/active");
    if (d.records.empty() || !d.error.empty()) return -1;
    int n = 0;
    for (const logimage::Record& r : d.records) {
      ALRH h{};
      if (r.data.size() < sizeof h) return -1;
      memcpy(&h, r.data.data(), sizeof h);
      n += h.Type == type;
    }
    return n;
  }

  void create(const std::string& helperFaults = "") {
    const std::string out = run({"create"}, "", helperFaults);
    ASSERT_NE(out.find("ready "), std::string::npos) << out;
    ASSERT_EQ(failedSteps(out), "") << out;
  }
  void work(const std::vector<std::string>& steps) {
    std::vector<std::string> args = {"work"};
    args.insert(args.end(), steps.begin(), steps.end());
    const std::string out = run(args);
    ASSERT_NE(out.find("ready "), std::string::npos) << out;
    ASSERT_EQ(failedSteps(out), "") << out;
  }
  // A worker stopped at the fault point its last step passes (to be
  // killed with everything else, so that no process finishes its work in
  // between): every step before answered 0, the last never returned.
  void workStoppedInLastStep(const std::vector<std::string>& steps, const std::string& point) {
    std::vector<std::string> args = {"work"};
    args.insert(args.end(), steps.begin(), steps.end());
    const std::string out = run(args, point + "=stop");
    ASSERT_TRUE(procs_.back().stopped()) << out;
    ASSERT_EQ(failedSteps(out), "") << out;
    ASSERT_EQ(out.find("step " + steps.back() + " "), std::string::npos) << out;
    ASSERT_NE(out.find("step " + steps[steps.size() - 2] + " "), std::string::npos) << out;
  }
  // Kills everything, restarts, and gives what the restart saw.
  std::string restart(const std::string& resolve = "") {
    killAll();
    std::vector<std::string> args = {"restart"};
    if (!resolve.empty()) args.push_back(resolve);
    lastRestart_ = run(args);
    EXPECT_NE(lastRestart_.find("ready "), std::string::npos) << lastRestart_;
    EXPECT_EQ(failedSteps(lastRestart_), "") << lastRestart_ << firstFailures();
    return picture(lastRestart_);
  }

  // The log of the queue manager made next: two primary files and one
  // secondary of the fewest pages there may be (the stanza SetUp wrote
  // last goes on).
  void smallLog() {
    std::ofstream(vksPath(), std::ios::app)
        << "   LogPrimaryFiles=2\n   LogSecondaryFiles=1\n   LogFilePages=64\n";
  }

  static std::string vksPath() { return vkmtest::dataRoot() + "/vks.ini"; }

  std::string dir_, vksIni_, lastRestart_;
  std::vector<Proc> procs_;
};

constexpr const char* kNoneInDoubt = "indoubt 0 rc=10807058\n";
// The foreign coordinator's branch as the enquiry lists it.
constexpr const char* kForeignInDoubt = "indoubt 1 rc=10807058\nbranch 46524e47 FOREIGN.GLOBAL.1.BR1\n";

// Persistent messages put outside any unit of work come back in priority
// order, first in first out within a priority, with their data and
// descriptors; non-persistent ones are gone.
TEST_F(QueueManagerRestart, PersistentMessagesOutsideUnitsOfWorkSurviveAndNonPersistentOnesAreGone) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_NO_FATAL_FAILURE(work({"p5:first five", "n5:lost five", "p5:second five", "p2:two",
                                "p9:nine", "n0:lost zero"}));
  const std::string want =
      std::string("msg 9 1 nine\nmsg 5 1 first five\nmsg 5 1 second five\nmsg 2 1 two\n"
                  "depth 4 0\n") + kNoneInDoubt;
  EXPECT_EQ(restart(), want);
  EXPECT_EQ(restart(), want);
}

// Units of work: what committed is back, what was backed out or still open
// is gone (and the message an open unit of work got is back).
TEST_F(QueueManagerRestart, CommittedUnitsOfWorkSurviveAndOpenOrBackedOutOnesAreRolledBack) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_NO_FATAL_FAILURE(work({"p4:before"}));
  ASSERT_NO_FATAL_FAILURE(work({"s5:committed one", "s5:committed two", "C"}));
  ASSERT_NO_FATAL_FAILURE(work({"s5:backed out", "B"}));
  ASSERT_NO_FATAL_FAILURE(work({"s6:open put", "g"}));
  const std::string want =
      std::string("msg 5 1 committed one\nmsg 5 1 committed two\nmsg 4 1 before\n"
                  "depth 3 0\n") + kNoneInDoubt;
  EXPECT_EQ(restart(), want);
  EXPECT_EQ(restart(), want);
}

// A branch a foreign coordinator prepared stays in doubt across restarts,
// its messages invisible but counted, until the coordinator commits or
// rolls it back.
TEST_F(QueueManagerRestart, APreparedForeignBranchStaysInDoubtUntilItsCoordinatorResolvesIt) {
  for (const char* outcome : {"commit", "rollback"}) {
    SCOPED_TRACE(outcome);
    ASSERT_NO_FATAL_FAILURE(create());
    ASSERT_NO_FATAL_FAILURE(work({"p4:plain"}));
    ASSERT_NO_FATAL_FAILURE(work({"X", "s5:in doubt", "E", "P"}));
    const std::string indoubt = std::string("msg 4 1 plain\ndepth 2 1\n") + kForeignInDoubt;
    EXPECT_EQ(restart(), indoubt);
    EXPECT_EQ(restart(), indoubt);
    const std::string resolved = restart(outcome);
    const std::string after = std::string(outcome) == "commit"
                                  ? "msg 5 1 in doubt\nmsg 4 1 plain\ndepth 2 0\n"
                                  : "msg 4 1 plain\ndepth 1 0\n";
    EXPECT_EQ(resolved, indoubt + after + kNoneInDoubt);
    // What the coordinator decided holds at the next restart.
    EXPECT_EQ(restart(), after + kNoneInDoubt);
    again();
  }
}

// The same branch resolved by its coordinator before any crash, from
// another process: what the restart then finds is the outcome alone.
TEST_F(QueueManagerRestart, APreparedForeignBranchResolvedBeforeTheCrashKeepsItsOutcome) {
  for (const char* step : {"Y", "Z"}) {
    SCOPED_TRACE(step);
    ASSERT_NO_FATAL_FAILURE(create());
    ASSERT_NO_FATAL_FAILURE(work({"p4:plain"}));
    ASSERT_NO_FATAL_FAILURE(work({"X", "s5:in doubt", "E", "P"}));
    ASSERT_NO_FATAL_FAILURE(work({step}));
    const std::string want = std::string(step) == "Y"
                                 ? "msg 5 1 in doubt\nmsg 4 1 plain\ndepth 2 0\n"
                                 : "msg 4 1 plain\ndepth 1 0\n";
    EXPECT_EQ(restart(), want + kNoneInDoubt);
    EXPECT_EQ(restart(), want + kNoneInDoubt);
    again();
  }
}

// The crash matrix, for the moments of one unit of work: everything killed
// (the worker at a fault point, or after its last step returned), and the
// outcome two restarts agree on.  A commit killed after its forced record
// is finished by the restart with no second commit record.
TEST_F(QueueManagerRestart, EveryKillMomentOfAUnitOfWorkRestartsToItsOutcome) {
  const struct {
    const char* Name;
    std::vector<std::string> Steps;
    const char* Point;   // the worker is stopped there, inside its last step
    std::string Want;    // after the message "plain" put first
    int Commits;         // commit records in the log after the restarts
  } rows[] = {
      {"puts and a get under syncpoint, no commit", {"s5:open one", "s6:open two", "g"}, "",
       std::string("msg 2 1 plain\ndepth 1 0\n") + kNoneInDoubt, 0},
      {"right after the forced commit record", {"s5:one", "s5:two", "C"},
       "atxPerformCommit.logged",
       std::string("msg 5 1 one\nmsg 5 1 two\nmsg 2 1 plain\ndepth 3 0\n") + kNoneInDoubt, 1},
      {"right after the forced prepare record", {"X", "s5:branch", "E", "P"},
       "atxPerformPrepare.logged", std::string("msg 2 1 plain\ndepth 2 1\n") + kForeignInDoubt,
       0},
      {"right after a persistent put outside a unit of work returned", {"n1:gone", "p7:just put"},
       "", std::string("msg 7 1 just put\nmsg 2 1 plain\ndepth 2 0\n") + kNoneInDoubt, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.Name);
    ASSERT_NO_FATAL_FAILURE(create());
    ASSERT_NO_FATAL_FAILURE(work({"p2:plain"}));
    if (*r.Point == '\0') {
      ASSERT_NO_FATAL_FAILURE(work(r.Steps));
    } else {
      ASSERT_NO_FATAL_FAILURE(workStoppedInLastStep(r.Steps, r.Point));
    }
    EXPECT_EQ(restart(), r.Want);
    EXPECT_EQ(restart(), r.Want);
    killAll();
    EXPECT_EQ(logged(774), r.Commits);
    again();
  }
}

// A checkpoint killed between its begin and its end record counts for
// nothing: the next restart redoes from the checkpoint before it, and finds
// the same outcome, however much the killed one had hardened.  The
// checkpoint program is stopped in its third checkpoint, and killed with
// everything else: its first (at its start) and its second (after the
// first worker) completed.  A put after the stop forces the log, so that
// the begin record is on disk.
TEST_F(QueueManagerRestart, ACheckpointKilledBeforeItsEndRecordIsRedoneFromTheOneBefore) {
  for (const char* point : {"aocPerformCheckpoint.begun", "aocPerformCheckpoint.hardened"}) {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(create(std::string(point) + "=stop@3"));
    ASSERT_NO_FATAL_FAILURE(work({"p3:before", "s4:committed", "C", "K"}));
    // Killed with a unit of work open: a put and a get.
    const std::string out = run({"work", "p6:after", "s7:committed later", "C", "s5:open", "g",
                                 "K", "p1:forced"});
    EXPECT_EQ(failedSteps(out), "step K rc=40406109\n") << out;  // the program has stopped
    killAll();
    EXPECT_EQ(logged(1025), logged(1026) + 1);  // the killed one has no end record
    const std::string want = std::string(
                                 "msg 7 1 committed later\nmsg 6 1 after\nmsg 4 1 committed\n"
                                 "msg 3 1 before\nmsg 1 1 forced\ndepth 5 0\n") +
                             kNoneInDoubt;
    EXPECT_EQ(restart(), want);
    EXPECT_EQ(restart(), want);
    again();
  }
}

// The restarting process killed inside its undo pass, rolling back the
// open unit of work (after its soft log was undone, after its end record):
// the restart after it ends where an undisturbed one would, and the commit
// that the undo pass finishes is still written once.
TEST_F(QueueManagerRestart, ARestartKilledInsideItsUndoPassEndsAsAnUndisturbedOne) {
  const std::string want =
      std::string("msg 6 1 one\nmsg 6 1 two\nmsg 2 1 plain\ndepth 3 0\n") + kNoneInDoubt;
  for (const char* point : {"atxPerformRollback.undone", "atxPerformRollback.ended"}) {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(create());
    ASSERT_NO_FATAL_FAILURE(work({"p2:plain"}));
    ASSERT_NO_FATAL_FAILURE(work({"s5:open one", "g"}));
    ASSERT_NO_FATAL_FAILURE(
        workStoppedInLastStep({"s6:one", "s6:two", "C"}, "atxPerformCommit.logged"));
    killAll();
    const std::string killed = run({"restart"}, std::string(point) + "=stop");
    EXPECT_TRUE(procs_.back().stopped()) << killed;
    EXPECT_EQ(killed.find("step start "), std::string::npos) << killed;
    EXPECT_EQ(restart(), want);
    EXPECT_EQ(restart(), want);
    killAll();
    EXPECT_EQ(logged(774), 1);
    again();
  }
}

// A prepared branch copied forward (its soft-log images and the record
// that moves its chain), the queue manager killed before the checkpoint
// that would follow: the restart's redo meets those records, finds the
// branch in doubt where it was moved to, and its coordinator's commit
// gives its message.  The checkpoint program stops right after the copy;
// others' load then fills the small log.
TEST_F(QueueManagerRestart, ABranchCopiedForwardJustBeforeTheKillIsInDoubtAfterIt) {
  smallLog();
  ASSERT_NO_FATAL_FAILURE(create("alsReduceLogHead.reduced=stop"));
  ASSERT_NO_FATAL_FAILURE(work({"p4:plain"}));
  ASSERT_NO_FATAL_FAILURE(work({"X", "s5:in doubt", "E", "P"}));
  ASSERT_FALSE(procs_.front().Helpers.empty());
  const pid_t program = static_cast<pid_t>(procs_.front().Helpers.front());
  ASSERT_TRUE(runs(program, "ktlzllp0"));
  // The load ends at the first refusal of a full log; a checkpoint program
  // that a busy machine holds back reaches its copy later, so the load goes
  // on, a round at a time, until the program has stopped there.
  for (int round = 0; round < 8 && state(program) != 'T'; ++round) {
    ASSERT_NO_FATAL_FAILURE(work({"f3000"}));
    for (int i = 0; i < 50 && state(program) != 'T'; ++i) usleep(100000);
  }
  EXPECT_EQ(state(program), 'T');
  killAll();
  EXPECT_GE(logged(776), 1);
  EXPECT_GE(logged(266), 1);
  const std::string indoubt = std::string("msg 4 1 plain\ndepth 2 1\n") + kForeignInDoubt;
  EXPECT_EQ(restart(), indoubt);
  EXPECT_EQ(restart(), indoubt);
  EXPECT_EQ(restart("commit"),
            indoubt + "msg 5 1 in doubt\nmsg 4 1 plain\ndepth 2 0\n" + kNoneInDoubt);
}

// A torn last log page: the restart's log I/O program tears its first
// write (the page the restart's first records went to) and dies before it
// says the write is done, so that restart fails.  The next one finds the
// log without the half-written records (that restart's start-up marker is
// not there) and everything before them; the log then takes records again.
TEST_F(QueueManagerRestart, ATornLastLogPageLosesOnlyTheHalfWrittenRecords) {
  ASSERT_NO_FATAL_FAILURE(create());
  ASSERT_NO_FATAL_FAILURE(work({"p2:plain", "s5:one", "C"}));
  killAll();
  const int startups = logged(1027);
  ASSERT_GT(startups, 0);
  const std::string torn =
      run({"restart"}, "", "WriteBuffers2.torn=short@1,WriteBuffers2.written=kill@1");
  EXPECT_NE(failedSteps(torn), "") << torn;
  const std::string want = std::string("msg 5 1 one\nmsg 2 1 plain\ndepth 2 0\n") + kNoneInDoubt;
  EXPECT_EQ(restart(), want);
  killAll();
  EXPECT_EQ(logged(1027), startups + 1);
  EXPECT_EQ(restart(), want);
  ASSERT_NO_FATAL_FAILURE(work({"p8:after the tear"}));
  EXPECT_EQ(restart(), std::string("msg 8 1 after the tear\nmsg 5 1 one\nmsg 2 1 plain\ndepth 3 0\n") +
                           kNoneInDoubt);
}

}  // namespace
