// Commit throughput of a running queue manager: one unit of work is one
// persistent 1 KiB message put under syncpoint (apiPutMessage under the
// queue's entry mutex, as the kernel calls it) and its commit
// (apiSyncPoint), by 1, 8 and 64 attached threads sharing one local queue,
// and by 64 threads each on a queue of its own.
// The queue manager is configured and started through the facade on the
// program's data root, with the default log, the build tree's log I/O and
// checkpoint programs, and checkpoints moving the log head meanwhile.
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
// fdatasync calls per record.  The data root must be on a disk-backed file
// system: tmpfs, where fdatasync costs nothing, is refused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <barrier>
#include <condition_variable>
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
constexpr u32 kGetInUow = 0x2;                          // a get's option: under syncpoint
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
  // Empties the queue between the cases, outside the timed region: the
  // messages are got in units of work of a thousand each.
  xcsRC empty(ThreadData* td) {
    qotest::Header header;
    std::vector<char> buffer(kMessage);
    for (;;) {
      xcsRC rc = apiSyncPointCheck(td);
      if (rc != 0) return rc;
      u32 got = 0;
      for (; got < 1000 && rc == 0; ++got) {
        rc = apiLockQHandle(td, queue, apiLOCK_ENTRY);
        if (rc != 0) return rc;
        u32 total = 0;
        void* report = nullptr;
        u32 reportLength = 0;
        rc = apiGetMessage(td, queue, NULL_HQC, kMessage, kGetInUow, 0, 0,
                           reinterpret_cast<uintptr_t>(header.Bytes.data()),
                           reinterpret_cast<uintptr_t>(buffer.data()),
                           reinterpret_cast<uintptr_t>(&total),
                           reinterpret_cast<uintptr_t>(&report),
                           reinterpret_cast<uintptr_t>(&reportLength), 0);
        if (report != nullptr) xcsFreeMem(fn04::component, report);
        apiUnlockQHandle(td, queue, apiLOCK_ENTRY);
      }
      if (rc != 0 && rc != lrcE_NO_MSG_AVAILABLE) return rc;
      const xcsRC crc = apiSyncPoint(td, nullptr, atmRMID_OWN, 0, atmSP_COMMIT);
      if (crc != 0) return crc;
      if (rc == lrcE_NO_MSG_AVAILABLE) return 0;
    }
  }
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
  xcsRC unitOfWork(const QHandle& queue) {
    xcsRC rc = apiSyncPointCheck(Td);
    if (rc != 0) return rc;
    rc = apiLockQHandle(Td, queue, apiLOCK_ENTRY);
    if (rc != 0) return rc;
    const void* part = Data.data();
    const u32 length = kMessage;
    rc = apiPutMessage(Td, queue, aqhPUT_SYNCPOINT, Put.Bytes.data(),
                       static_cast<u32>(Put.Bytes.size()), 1, &part, &length, 0);
    const xcsRC urc = apiUnlockQHandle(Td, queue, apiLOCK_ENTRY);
    if (rc != 0) return rc;
    if (urc != 0) return urc;
    return apiSyncPoint(Td, nullptr, atmRMID_OWN, 0, atmSP_COMMIT);
  }
};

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
  for (auto _ : state) {
    const xcsRC rc = c.unitOfWork(queue);
    if (rc != 0) {
      state.SkipWithError(("unit of work " + std::to_string(rc)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && state.iterations() > 0) {
    // Every thread ran as many iterations as this one.
    const double units = static_cast<double>(state.iterations()) * state.threads();
    state.counters["forced_writes_per_uow"] =
        static_cast<double>(world.qm.logWrites() - writes) / units;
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
// in each round every connection forces kRoundOps log records (as
// BM_LogForcedWrite), then makes kRoundOps units of work on the shared
// queue, then kRoundOps on its own queue.  The counters give each kind of
// unit of work's rate over the forced writes' rate of the same round
// (shared_over_forced, own_over_forced: least, median, greatest).
constexpr u32 kRoundThreads = 64;
u32 roundOps() { return vkmbench::minTime(1) < 1 ? 1 : 150; }

struct PhaseMark {
  std::vector<double>* Marks;
  void operator()() noexcept { Marks->push_back(vkmbench::wallNs()); }
};
std::vector<double> phaseMarks;
std::barrier<PhaseMark> phases(kRoundThreads, PhaseMark{&phaseMarks});

void BM_UnitsOfWorkOverForcedWrites(benchmark::State& state) {
  Connection c;
  xcsRC failed = c.Attached;
  const void* parts[] = {c.Data.data()};
  const u32 lengths[] = {kMessage};
  ALRH header;
  almSessionHeader(&header, almOWNER_QUEUE, almOWNER_QUEUE + 1);
  const QHandle own = world.own[static_cast<u32>(state.thread_index()) % kOwnQueues];
  const u32 n = roundOps();
  if (state.thread_index() == 0) phaseMarks.clear();
  // A connection that failed goes on arriving at every turn, so that the
  // others are not left waiting for it.
  const auto turn = [&](auto work) {
    for (u32 i = 0; i < n && failed == 0; ++i) failed = work();
    phases.arrive_and_wait();
  };
  phases.arrive_and_wait();
  for (auto _ : state) {
    turn([&] {
      LSN lsn{};
      return almLogIt(c.Td, &header, almLOG_FORCE, 1, parts, lengths, 0, NULL_HQC, &lsn);
    });
    turn([&] { return c.unitOfWork(world.queue); });
    turn([&] { return c.unitOfWork(own); });
  }
  if (failed != 0) state.SkipWithError(("a forced write or unit of work " + std::to_string(failed)).c_str());
  if (state.thread_index() != 0) return;
  std::vector<double> shared, ownQueue;
  for (size_t at = 0; at + 3 < phaseMarks.size(); at += 3) {
    const double forced = phaseMarks[at + 1] - phaseMarks[at];
    shared.push_back(forced / (phaseMarks[at + 2] - phaseMarks[at + 1]));
    ownQueue.push_back(forced / (phaseMarks[at + 3] - phaseMarks[at + 2]));
  }
  vkmbench::ratioCounters(state, "shared_over_forced", shared);
  vkmbench::ratioCounters(state, "own_over_forced", ownQueue);
}

// Raw group commit: records handed to one flusher that writes and
// fdatasyncs each batch and then wakes its waiters.
class GroupCommit {
 public:
  explicit GroupCommit(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    // Written over in place, as the log's extents are, so that a sync
    // carries no change of the file's size.
    const std::vector<char> zero(1 << 20, 0);
    for (u32 i = 0; i < kFileBytes / zero.size(); ++i) {
      if (write(fd_, zero.data(), zero.size()) != static_cast<ssize_t>(zero.size())) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
    fdatasync(fd_);
    flusher_ = std::thread([this] { flush(); });
  }
  ~GroupCommit() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    work_.notify_one();
    if (flusher_.joinable()) flusher_.join();
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  std::uint64_t syncs() const { return syncs_; }
  // Hands one record over and waits until it is durable; false after a
  // failed write.
  bool commit(const char* record) {
    if (fd_ < 0) return false;
    std::unique_lock<std::mutex> l(m_);
    pending_.insert(pending_.end(), record, record + kMessage);
    const std::uint64_t mine = ++handed_;
    work_.notify_one();
    done_.wait(l, [&] { return durable_ >= mine || failed_; });
    return !failed_;
  }

 private:
  static constexpr u32 kFileBytes = 64u << 20;

  void flush() {
    std::vector<char> batch;
    off_t at = 0;
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      work_.wait(l, [&] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;
      batch.swap(pending_);
      const std::uint64_t upto = handed_;
      l.unlock();
      if (at + static_cast<off_t>(batch.size()) > kFileBytes) at = 0;
      const bool wrote =
          pwrite(fd_, batch.data(), batch.size(), at) == static_cast<ssize_t>(batch.size()) &&
          fdatasync(fd_) == 0;
      at += static_cast<off_t>(batch.size());
      batch.clear();
      l.lock();
      ++syncs_;
      if (!wrote) failed_ = true;
      durable_ = upto;
      done_.notify_all();
    }
  }

  std::string path_;
  int fd_ = -1;
  std::mutex m_;
  std::condition_variable work_, done_;
  std::vector<char> pending_;
  std::uint64_t handed_ = 0, durable_ = 0, syncs_ = 0;
  bool stop_ = false, failed_ = false;
  std::thread flusher_;
};

std::unique_ptr<GroupCommit> baseline;

void BM_GroupCommitBaseline(benchmark::State& state) {
  if (state.thread_index() == 0) {
    baseline = std::make_unique<GroupCommit>(world.qm.logDir() + "/baseline.dat");
    if (!baseline->ok()) state.SkipWithError("the baseline file could not be written");
  }
  const std::vector<char> record(kMessage, 'b');
  const std::uint64_t syncs = state.thread_index() == 0 && baseline->ok() ? baseline->syncs() : 0;
  for (auto _ : state) {
    if (!baseline->commit(record.data())) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    if (state.iterations() > 0) {
      const double records = static_cast<double>(state.iterations()) * state.threads();
      state.counters["syncs_per_record"] =
          static_cast<double>(baseline->syncs() - syncs) / records;
    }
    baseline.reset();
  }
}

BENCHMARK(BM_LogForcedWrite)->Threads(64)->UseRealTime();
BENCHMARK(BM_CommitUnitOfWork)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_CommitOwnQueue)->Threads(64)->UseRealTime();
BENCHMARK(BM_UnitsOfWorkOverForcedWrites)->Threads(kRoundThreads)->Iterations(5)->UseRealTime();
BENCHMARK(BM_GroupCommitBaseline)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

}  // namespace
