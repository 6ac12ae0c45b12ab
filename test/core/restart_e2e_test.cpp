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
#include <string>
#include <vector>

#include "restart_support.h"

namespace {

using restarttest::QueueManagerRestart;
using restarttest::runs;
using restarttest::state;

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
    EXPECT_EQ(logged(atxLOG_COMMIT), r.Commits);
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
    EXPECT_EQ(logged(almTYPE_BEGIN_CHECKPOINT),
              logged(almTYPE_END_CHECKPOINT) + 1);  // the killed one has no end record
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
    EXPECT_EQ(logged(atxLOG_COMMIT), 1);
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
  EXPECT_GE(logged(atxLOG_DUPLICATE), 1);
  EXPECT_GE(logged(aqlt::SoftLogImage), 1);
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
  const int startups = logged(almTYPE_STARTUP);
  ASSERT_GT(startups, 0);
  const std::string torn =
      run({"restart"}, "", "WriteBuffers2.torn=short@1,WriteBuffers2.written=kill@1");
  EXPECT_NE(failedSteps(torn), "") << torn;
  const std::string want = std::string("msg 5 1 one\nmsg 2 1 plain\ndepth 2 0\n") + kNoneInDoubt;
  EXPECT_EQ(restart(), want);
  killAll();
  EXPECT_EQ(logged(almTYPE_STARTUP), startups + 1);
  EXPECT_EQ(restart(), want);
  ASSERT_NO_FATAL_FAILURE(work({"p8:after the tear"}));
  EXPECT_EQ(restart(), std::string("msg 8 1 after the tear\nmsg 5 1 one\nmsg 2 1 plain\ndepth 3 0\n") +
                           kNoneInDoubt);
}

}  // namespace
