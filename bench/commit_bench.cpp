// Commit throughput of a running queue manager: one unit of work is one
// persistent 1 KiB message put under syncpoint (apiPutMessage under the
// queue's entry mutex, as the kernel calls it) and its commit
// (apiSyncPoint), by 1, 8 and 64 attached threads sharing one local queue,
// and by 64 threads each on a queue of its own.
// The queue manager is configured and started through the facade on the
// program's data root, with the default log (its ring of write pages from
// VKM_LOG_BUFFER_PAGES when set), the build tree's log I/O and checkpoint
// programs, and checkpoints moving the log head meanwhile.
//
// Baselines in the same run: the log's own forced writes, 1 KiB records
// written with the force option through the log manager by 64 attached
// threads (what the commits' forced writes could reach at best); and, on a
// file beside the log, the same threads
// hand 1 KiB records to one flusher thread, which writes everything
// pending and makes it durable with fdatasync, then wakes that batch's
// waiters (raw group commit).
//
// Counters: forced_writes_per_uow is the log's page writes (its I/O
// program's write calls) per unit of work, syncs_per_record the flusher's
// fdatasync calls per record; put_hold_us is the mean time a put holds its
// queue's entry mutex, and on the shared queue put_hold_share the puts'
// holds together over the case's wall time (near 1: that one mutex is what
// the units of work wait for; the commit's apply step takes it besides).  The data root must be on a disk-backed file
// system: tmpfs, where fdatasync costs nothing, is refused.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "benchqm.h"

namespace {

constexpr u32 kMessage = 1024;
constexpr u32 kOwnQueues = 64;                          // queues of the own-queue case

struct World {
  vkmbench::RunningQM qm{"CBENCH"};
  QHandle queue{};
  std::vector<QHandle> own = std::vector<QHandle>(kOwnQueues);

  std::string setUp() {
    std::string error = qm.start("commit_bench");
    if (error.empty()) error = qm.makeQueue("COMMIT.Q", 1, &queue);
    for (u32 i = 0; i < kOwnQueues && error.empty(); ++i) {
      error = qm.makeQueue("COMMIT.OWN." + std::to_string(i), 1, &own[i]);
    }
    return error;
  }
  // Empties the queue between the cases, outside the timed region.
  xcsRC empty(ThreadData* td) { return vkmbench::emptyQueue(td, queue, kMessage); }
};

World world;

const bool registered = [] {
  vkmbench::atSetUp([] { return world.setUp(); }, [] { world.qm.stop(); });
  return true;
}();

// One benchmark thread's connection (RunningQM::attach), with its own
// unit of work on each iteration.
struct Connection {
  xcsRC Attached = 0;
  ThreadData* Td = world.qm.attach(&Attached);
  qotest::Header Put{1};
  std::vector<char> Data = std::vector<char>(kMessage, 'c');
  xcsRC unitOfWork(const QHandle& queue, double* heldNs = nullptr) {
    return vkmbench::dataLayerUnitOfWork(Td, queue, Put, Data, heldNs);
  }
};

// The puts' entry-mutex holds of a case, all threads together (ns).
std::atomic<std::uint64_t> putHoldNs{0};

// Units of work on the shared queue, emptied first; or each thread on a
// queue of its own.
void unitsOfWork(benchmark::State& state, bool ownQueue) {
  Connection c;
  if (c.Attached != 0) state.SkipWithError(("attach " + std::to_string(c.Attached)).c_str());
  if (!ownQueue && state.thread_index() == 0 && c.Attached == 0 && world.empty(c.Td) != 0) {
    state.SkipWithError("the queue could not be emptied");
  }
  const QHandle queue =
      ownQueue ? world.own[static_cast<u32>(state.thread_index()) % kOwnQueues] : world.queue;
  // The threads start and end their loops together: what thread 0 reads
  // before and after its loop brackets every unit of work.
  const std::uint64_t writes = state.thread_index() == 0 ? world.qm.logWrites() : 0;
  if (state.thread_index() == 0) putHoldNs = 0;
  const double start = vkmbench::wallNs();
  for (auto _ : state) {
    double held = 0;
    const xcsRC rc = c.unitOfWork(queue, &held);
    if (rc != 0) {
      state.SkipWithError(("unit of work " + std::to_string(rc)).c_str());
      break;
    }
    putHoldNs += static_cast<std::uint64_t>(held);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && state.iterations() > 0) {
    // Every thread ran as many iterations as this one.
    const double wall = vkmbench::wallNs() - start;
    const double units = static_cast<double>(state.iterations()) * state.threads();
    state.counters["forced_writes_per_uow"] =
        static_cast<double>(world.qm.logWrites() - writes) / units;
    state.counters["put_hold_us"] = static_cast<double>(putHoldNs) / units / 1000;
    if (!ownQueue) state.counters["put_hold_share"] = static_cast<double>(putHoldNs) / wall;
  }
}

void BM_CommitUnitOfWork(benchmark::State& state) { unitsOfWork(state, false); }
void BM_CommitOwnQueue(benchmark::State& state) { unitsOfWork(state, true); }

// The log's own forced writes from the same connections: a 1 KiB record
// behind a session header, forced, through the log manager, which counts
// it towards the next checkpoint as any record.
void BM_LogForcedWrite(benchmark::State& state) {
  Connection c;
  if (c.Attached != 0) state.SkipWithError(("attach " + std::to_string(c.Attached)).c_str());
  const void* parts[] = {c.Data.data()};
  const u32 lengths[] = {kMessage};
  ALRH header;
  almSessionHeader(&header, almOWNER_QUEUE, almOWNER_QUEUE + 1);
  const std::uint64_t writes = state.thread_index() == 0 ? world.qm.logWrites() : 0;
  for (auto _ : state) {
    LSN lsn{};
    const xcsRC rc = almLogIt(c.Td, &header, almLOG_FORCE, 1, parts, lengths, 0, NULL_HQC, &lsn);
    if (rc != 0) {
      state.SkipWithError(("almLogIt " + std::to_string(rc)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && state.iterations() > 0) {
    const double records = static_cast<double>(state.iterations()) * state.threads();
    state.counters["forced_writes_per_record"] =
        static_cast<double>(world.qm.logWrites() - writes) / records;
  }
}

// The same 64 connections in rounds that take turns, so that the disk's
// changing speed under a shared machine's load falls on all three alike:
// in each round every connection forces Rounds::ops() log records (as
// BM_LogForcedWrite), then makes as many units of work on the shared
// queue, then as many on its own queue.  The counters give each kind of
// unit of work's rate over the forced writes' rate of the same round
// (shared_over_forced, own_over_forced: least, median, greatest).
vkmbench::Rounds rounds(64);

void BM_UnitsOfWorkOverForcedWrites(benchmark::State& state) {
  Connection c;
  const void* parts[] = {c.Data.data()};
  const u32 lengths[] = {kMessage};
  ALRH header;
  almSessionHeader(&header, almOWNER_QUEUE, almOWNER_QUEUE + 1);
  const QHandle own = world.own[static_cast<u32>(state.thread_index()) % kOwnQueues];
  const xcsRC failed = rounds.run(
      state, c.Attached,
      [&] {
        LSN lsn{};
        return almLogIt(c.Td, &header, almLOG_FORCE, 1, parts, lengths, 0, NULL_HQC, &lsn);
      },
      [&] { return c.unitOfWork(world.queue); }, [&] { return c.unitOfWork(own); });
  if (failed != 0) state.SkipWithError(("a forced write or unit of work " + std::to_string(failed)).c_str());
  if (state.thread_index() == 0) rounds.counters(state, "shared_over_forced", "own_over_forced");
}

void BM_GroupCommitBaseline(benchmark::State& state) {
  vkmbench::groupCommitCase(state, world.qm.logDir() + "/baseline.dat", kMessage);
}

BENCHMARK(BM_LogForcedWrite)->Threads(64)->UseRealTime();
BENCHMARK(BM_CommitUnitOfWork)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_CommitOwnQueue)->Threads(64)->UseRealTime();
BENCHMARK(BM_UnitsOfWorkOverForcedWrites)->Threads(64)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GroupCommitBaseline)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace
