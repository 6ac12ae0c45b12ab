// Commit throughput through the verb entry layer: one unit of work is one
// persistent 1 KiB message put under syncpoint (zsqVKPUT) and its commit
// (zsqVKCMIT), by 1, 8 and 64 threads, each its own connection, on one
// local queue of a queue manager made and started in this process with the
// kernel's own verbs (kernelqm.h): its recovery log on the data root, its
// checkpoints and the build tree's helper programs.
//
// Baselines in the same run, on the same disk: raw group commit of 1 KiB
// records by the same numbers of threads (benchqm.h: one flusher writes
// and fdatasyncs each batch, on a file beside the log); and the data
// layer's own unit of work (apiPutMessage under the queue's entry mutex
// and apiSyncPoint, as commit_bench makes it) on the same queue from the
// same connections' threads, which shows the kernel's share.
//
// The disk's speed changes under a shared machine's load, so the 64-thread
// comparison is also made in rounds that take turns (as commit_bench's):
// in each round every thread makes 150 group commits, then as many units
// of work through the entry layer, then as many through the data layer; the counters give each kind's rate over the group commit's of the
// same round (entry_over_baseline, datalayer_over_baseline: least, median,
// greatest).
//
// Counters: forced_writes_per_uow is the log's page writes (its I/O
// program's write calls) per unit of work; syncs_per_record the flusher's
// fdatasync calls per record.  The data root must be on a disk-backed file
// system: tmpfs, where fdatasync costs nothing, is refused; the file system
// is printed.
#include <benchmark/benchmark.h>

#include <memory>

#include "benchqm.h"
#include "kernelqm.h"

namespace {

constexpr u32 kMessage = 1024;
const std::string kQueue = "KQ.COMMIT";

struct World {
  vkmbench::KernelQM qm{"KCBENCH"};
  QHandle queue{};

  std::string setUp() {
    const std::string fs = vkmbench::fileSystemOf(vkmbench::dataRoot());
    if (fs == "tmpfs") return "the data root is on tmpfs, where fdatasync costs nothing";
    fprintf(stderr, "kernel_commit_bench: data root %s on %s\n", vkmbench::dataRoot().c_str(),
            fs.c_str());
    // The depth the whole run needs: the queue is emptied between cases.
    std::string error = qm.start({"define " + kQueue + " maxdepth=640000 defpsist=1"});
    LQH* entry = nullptr;
    if (error.empty() && kverbs::findQueue(kQueue, &queue, &entry) != 0) error = "no entry for " + kQueue;
    return error;
  }
};

World world;
const bool registered = [] {
  vkmbench::atSetUp([] { return world.setUp(); }, [] { world.qm.stop(); });
  return true;
}();

// A benchmark thread's connection, its units of work through the entry
// layer and through the data layer.
struct Connection : vkmbench::EntryConnection {
  std::vector<char> Data = std::vector<char>(kMessage, 'c');
  qotest::Header Put{1};

  explicit Connection(bool mainThread) : EntryConnection(kQueue, mainThread) {}
  // The entry layer's: a persistent put under syncpoint and the commit; the
  // failing reason, 0 on success.
  u32 entryUnitOfWork() {
    u32 reason = 0;
    if (put(Data, 1, 0x2, &reason) != 0) return reason;
    u32 cc = 0;
    zsqVKCMIT(Ctx, Hconn, &cc, &reason);
    return cc == 0 ? 0 : reason;
  }
  xcsRC dataLayerUnitOfWork() {
    return vkmbench::dataLayerUnitOfWork(Ctx, world.queue, Put, Data);
  }
};

// Thread 0 empties the queue before the threads start together.
bool emptied(benchmark::State& state, const Connection& c) {
  if (state.thread_index() != 0) return true;
  const xcsRC rc = vkmbench::emptyQueue(c.Ctx, world.queue, kMessage);
  if (rc != 0) state.SkipWithError(("the queue could not be emptied: " + std::to_string(rc)).c_str());
  return rc == 0;
}

// Units of work from the benchmark's threads; entry: through the entry
// layer, else through the data layer.
void unitsOfWork(benchmark::State& state, bool entry) {
  Connection c(state.threads() == 1);
  if (!c.Error.empty()) {
    state.SkipWithError(c.Error.c_str());
    return;
  }
  if (!emptied(state, c)) return;
  // The threads start and end their loops together: what thread 0 reads
  // before and after its loop brackets every unit of work.
  const std::uint64_t writes = state.thread_index() == 0 ? vkmbench::logWrites(c.Ctx) : 0;
  for (auto _ : state) {
    const u32 failed = entry ? c.entryUnitOfWork() : c.dataLayerUnitOfWork();
    if (failed != 0) {
      state.SkipWithError(("unit of work " + std::to_string(failed)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && state.iterations() > 0) {
    // Every thread ran as many iterations as this one.
    const double units = static_cast<double>(state.iterations()) * state.threads();
    state.counters["forced_writes_per_uow"] =
        static_cast<double>(vkmbench::logWrites(c.Ctx) - writes) / units;
  }
}
void BM_EntryUnitOfWork(benchmark::State& state) { unitsOfWork(state, true); }
void BM_DataLayerUnitOfWork(benchmark::State& state) { unitsOfWork(state, false); }

void BM_GroupCommitBaseline(benchmark::State& state) {
  vkmbench::groupCommitCase(state, world.qm.logDir() + "/baseline.dat", kMessage);
}

// The 64-thread comparison in rounds.
vkmbench::Rounds rounds(64);
std::unique_ptr<vkmbench::GroupCommit> baseline;

void BM_EntryOverGroupCommit(benchmark::State& state) {
  Connection c(false);
  xcsRC failed = c.Error.empty() ? 0 : 1;
  if (state.thread_index() == 0) {
    baseline = std::make_unique<vkmbench::GroupCommit>(world.qm.logDir() + "/baseline.dat", kMessage);
    if (!baseline->ok()) failed = 1;
    if (failed == 0) failed = vkmbench::emptyQueue(c.Ctx, world.queue, kMessage);
  }
  failed = rounds.run(
      state, failed, [&]() -> xcsRC { return baseline->commit(c.Data.data()) ? 0 : 1; },
      [&]() -> xcsRC { return c.entryUnitOfWork(); }, [&] { return c.dataLayerUnitOfWork(); });
  if (failed != 0) state.SkipWithError(("a commit or unit of work " + std::to_string(failed)).c_str());
  if (state.thread_index() != 0) return;
  baseline.reset();
  rounds.counters(state, "entry_over_baseline", "datalayer_over_baseline");
}

BENCHMARK(BM_EntryUnitOfWork)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_DataLayerUnitOfWork)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_GroupCommitBaseline)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_EntryOverGroupCommit)->Threads(64)->Iterations(5)->UseRealTime();

}  // namespace
