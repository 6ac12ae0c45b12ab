// Scratch pads between real processes through the entry layer: opened by
// several connections and loaded until the last close, refused deletion
// while open, updates inside and outside a unit of work, a failed load
// that gives back what the open took, the close of a handle that is not a
// pad's, the authority every pad verb needs, and the slot's contents after
// a process killed inside an update.
#include <pwd.h>

#include "kernel_support.h"

namespace {

using kerneltest::Actor;
using kerneltest::Reply;
using namespace std::chrono_literals;

class KernelScratchPad : public kerneltest::KernelTest {
 protected:
  static std::string state(Actor& a) {
    const Reply r = a.ask("padstate");
    EXPECT_EQ(r.rc(), 0u) << r;
    return r["open"] + "/" + r["loaded"];
  }
  static std::string slot(Actor& a) {
    const Reply r = a.ask("spad query c p opts=1");
    EXPECT_TRUE(r.ok()) << r;
    return r["data"];
  }
  // A worker connected through the entry layer as "vkm".
  Actor& worker() {
    Actor& w = peer();
    run(w, {"zconn c user=vkm"});
    return w;
  }
};

// Two connections in two processes open one pad: it stays loaded until
// the second close; a delete while a handle is open is refused and
// changes nothing, after the close it removes the pad.
TEST_F(KernelScratchPad, APadStaysLoadedUntilItsLastCloseAndIsDeletedOnlyWhenClosed) {
  startQueueManager();
  Actor& one = worker();
  Actor& two = worker();
  run(one, {"spad create c p KQ.PAD"});
  EXPECT_EQ(one.ask("spad create c p KQ.PAD").reason(), 4001u);
  EXPECT_EQ(state(one), "0/0");
  run(one, {"spad open c p KQ.PAD"});
  EXPECT_EQ(state(two), "1/1");
  run(two, {"spad open c p KQ.PAD", "spad update c p data=shared"});
  EXPECT_EQ(state(one), "2/1");
  EXPECT_EQ(slot(one), "shared");
  run(one, {"spad close c p"});
  EXPECT_EQ(state(two), "1/1") << "still open in the other process";
  EXPECT_EQ(slot(two), "shared");
  EXPECT_EQ(one.ask("spad delete c p KQ.PAD").reason(), 4004u);
  EXPECT_EQ(slot(two), "shared");
  run(two, {"spad close c p"});
  EXPECT_EQ(state(one), "0/0");
  run(one, {"spad open c p KQ.PAD"});
  EXPECT_EQ(slot(one), "shared") << "loaded again from its file";
  run(one, {"spad close c p", "spad delete c p KQ.PAD"});
  EXPECT_EQ(one.ask("spad open c p KQ.PAD").reason(), 2085u);
}

// An update under syncpoint belongs to the unit of work: backed out it
// leaves the old data, committed the new; without syncpoint support it is
// refused 2072 and holds nothing (another process still writes the slot).
TEST_F(KernelScratchPad, AnUpdateUnderSyncpointFollowsItsUnitOfWork) {
  startQueueManager();
  Actor& w = worker();
  run(w, {"spad create c p KQ.PAD", "spad open c p KQ.PAD", "spad update c p data=old",
          "spad update c p opts=4 data=backedout", "zback c"});
  EXPECT_EQ(slot(w), "old");
  run(w, {"spad update c p opts=4 data=committed", "zcmit c"});
  EXPECT_EQ(slot(w), "committed");

  Actor& other = worker();
  run(other, {"spad open c p KQ.PAD", "flags 0"});
  const Reply refused = other.ask("spad update c p opts=4 data=refused");
  EXPECT_EQ(refused.cc(), 2u) << refused;
  EXPECT_EQ(refused.reason(), 2072u) << refused;
  run(w, {"spad update c p data=after"});
  EXPECT_EQ(slot(w), "after");
  EXPECT_EQ(state(w), "2/1");
}

// A close given a queue's handle records the fault, answers 0 and closes
// nothing of the queue.
TEST_F(KernelScratchPad, TheCloseOfAHandleThatIsNotAPadsClosesNothing) {
  startQueueManager();
  Actor& w = worker();
  run(w, {"zopen c h KQ.Q1"});
  EXPECT_EQ(w.ask("counts KQ.Q1").num("open"), 1u);
  const Reply r = w.ask("spad close c h");
  EXPECT_EQ(r.cc(), 0u) << r;
  EXPECT_EQ(r.reason(), 0u) << r;
  EXPECT_EQ(records(w, fn13::kpiSPICloseScratchPad.Index, 2), 1);
  EXPECT_EQ(w.ask("counts KQ.Q1").num("open"), 1u);
}

// An open whose load fails gives back the handle, the open count and the
// loaded mark before it reports the failure; the next open loads.
TEST_F(KernelScratchPad, AFailedLoadLeavesNoHandleCountOrMark) {
  startQueueManager();
  Actor& w = peer("kpiSPIOpenScratchPad.load=fail");
  run(w, {"zconn c user=vkm", "spad create c p KQ.PAD"});
  const u32 handles = w.ask("spad open c p -").num("count");
  const Reply failed = w.ask("spad open c p KQ.PAD");
  EXPECT_EQ(failed.cc(), 2u) << failed;
  EXPECT_EQ(failed.reason(), 2101u) << failed;
  EXPECT_EQ(failed.num("count"), handles) << failed;
  EXPECT_EQ(state(w), "0/0");
  const Reply opened = w.ask("spad open c p KQ.PAD");
  EXPECT_TRUE(opened.ok()) << opened;
  EXPECT_EQ(opened.num("count"), handles + 1) << opened;
  EXPECT_EQ(state(w), "1/1");
  run(w, {"zdisc c"});
  EXPECT_EQ(state(w), "0/0") << "the disconnect closes the pad as a close does";
}

// Every pad verb needs set authority on the queue manager object: a
// connection without it is refused with an authority event.
TEST_F(KernelScratchPad, PadsNeedSetAuthorityOnTheQueueManager) {
  if (getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  Actor& q = startQueueManager();
  run(q, {"grant nobody 1", "events"});
  Actor& owner = worker();
  run(owner, {"spad create c p KQ.PAD"});
  Actor& w = peer();
  run(w, {"zconn c user=nobody"});
  for (const char* line : {"spad create c p KQ.OTHER", "spad open c p KQ.PAD",
                           "spad delete c p KQ.PAD"}) {
    const Reply r = w.ask(line);
    EXPECT_EQ(r.cc(), 2u) << line << ": " << r;
    EXPECT_EQ(r.reason(), 2035u) << line << ": " << r;
    const Reply e = w.ask("sevent");
    EXPECT_EQ(e.num("ereason"), 2035u) << line << ": " << e;
    EXPECT_EQ(e.num("kind"), 4u) << line << ": " << e;
    EXPECT_EQ(e["euser"], "nobody") << line << ": " << e;
  }
  EXPECT_EQ(state(owner), "0/0");
  run(q, {"grant nobody 21"});
  run(w, {"spad open c p KQ.PAD", "spad close c p"});
}

// A process killed inside an update under syncpoint, after the slot's
// write and before any commit: after the restart the slot holds the old
// data.  Committed before the kill, the new data.
TEST_F(KernelScratchPad, AKilledUpdateLeavesTheOldDataAndACommittedOneTheNew) {
  const struct {
    const char* Steps;  // after the pad is opened
    const char* Expected;
  } rows[] = {
      {"spad update c p opts=4 data=uncommitted", "before"},
      {"spad update c p opts=4 data=committed;zcmit c;spad update c p opts=4 data=later",
       "committed"},
  };
  bool created = false;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Steps);
    if (!created) {
      startQueueManager();
      Actor& w = worker();
      run(w, {"spad create c p KQ.PAD", "spad open c p KQ.PAD", "spad update c p data=before"});
      w.kill();
      created = true;
    }
    // The fault point is passed at the last update of the steps.
    std::vector<std::string> steps;
    std::istringstream in(row.Steps);
    for (std::string s; std::getline(in, s, ';');) steps.push_back(s);
    int updates = 0;
    for (const std::string& s : steps) updates += s.rfind("spad update", 0) == 0;
    Actor& victim = peer("kpiSPIUpdateScratchPad.written=kill@" + std::to_string(updates));
    run(victim, {"zconn c user=vkm", "spad open c p KQ.PAD"});
    for (size_t i = 0; i + 1 < steps.size(); ++i) run(victim, {steps[i]});
    EXPECT_EQ(victim.ask(steps.back(), 20s).Line, "") << "killed inside the update";
    victim.kill();
    killAll();
    Actor& again = start("kernel_qm");
    run(again, {"session start", "startup", "initialise"});
    Actor& w = worker();
    run(w, {"spad open c p KQ.PAD"});
    EXPECT_EQ(slot(w), row.Expected);
    run(w, {"spad update c p data=before", "spad close c p"});
    w.kill();
  }
}

}  // namespace
