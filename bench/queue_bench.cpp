// Cost of a 1 KiB message through the queue operations layer, on a
// running queue manager (configured and started through the facade on the
// program's data root, with the default recovery log, its ring of write
// pages from VKM_LOG_BUFFER_PAGES when set, and the build tree's log I/O
// and checkpoint programs), with 1 thread and with 8 threads, on
// one queue or each on a queue of its own.
//
// Non-persistent: one put and one get (aqmPutMessage, aqmGetMessage) on a
// loaded local queue, each call under the queue's entry mutex as the
// facade holds it (aocLockQHandle / aocUnlockQHandle).  Baseline in the
// same run: the same messages through a std::deque guarded by a
// process-shared pthread mutex, copied in on put and out on get.
// EntryMutex measures the two lock and unlock pairs a put and a get pay
// for the entry mutex alone.
//
// Persistent, on logged queues sharing the log: a put and a get (a)
// outside syncpoint, (b) under syncpoint with a commit (apiSyncPoint, the
// transaction manager's syncpoint) after the put and after the get, (c)
// under syncpoint with one commit per 100 puts and one per 100 gets.
// Baseline in the same run, on a preallocated file beside the log: raw
// group commit, records of a put's log size (192 + 448 + 1024 bytes)
// appended with write, two per message, and one fdatasync per commit
// point; with several threads one fdatasync covers every record appended
// before it.  Counters: forced_writes_per_msg is the log's page writes
// (its I/O program's write calls) per message, syncs_per_msg the
// baseline's fdatasync calls per message and fdatasync_us their mean
// latency.  The data root must be on a disk-backed file system: tmpfs,
// where fdatasync costs nothing, is refused.
//
// Ratios, each from alternated rounds inside one benchmark (least, median
// and greatest over the rounds as counters): eight threads putting and
// getting on one queue against one thread (eight_over_one); a put+get on a
// queue that holds 1,000 messages against one on an empty queue
// (loaded_over_empty, and loaded_over_empty_cpu from the thread's processor
// time, beside floor_over_empty_cpu, the least the write and read of a
// loaded pair leave possible); persistent messages under syncpoint with one commit
// per 100, eight threads each on a queue of its own against one thread
// (BM_BatchedEightOverOne's eight_over_one).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aqm.h"
#include "benchqm.h"

namespace {

constexpr u32 kQueues = 8;
constexpr u32 kMessage = 1024;
constexpr u32 kGetInUow = 0x2;  // a get's option: under syncpoint
constexpr u32 kBatch = 100;     // messages per commit in the batched case

constexpr u32 kLoadedDepth = 1000;  // the loaded queue's depth

struct World {
  vkmbench::RunningQM qm{"QBENCH"};
  QHandle handles[kQueues] = {};
  LQH* queues[kQueues] = {};
  // Two queues of the depth case: one empty, one that holds kLoadedDepth
  // non-persistent messages.
  LQH* empty = nullptr;
  LQH* loaded = nullptr;

  std::string queue(const std::string& name, QHandle* h, LQH** e) {
    std::string error = qm.makeQueue(name, 0, h);
    void* p = nullptr;
    if (error.empty() && (xcsHSHMEMBtoPTRFn(h, &p) != 0 || p == nullptr)) {
      error = "no entry for a queue's handle";
    }
    *e = static_cast<LQH*>(p);
    return error;
  }
  std::string setUp() {
    std::string error = qm.start("queue_bench");
    for (u32 i = 0; i < kQueues && error.empty(); ++i) {
      error = queue("BENCH.Q" + std::to_string(i), &handles[i], &queues[i]);
    }
    QHandle h{};
    if (error.empty()) error = queue("BENCH.EMPTY", &h, &empty);
    if (error.empty()) error = queue("BENCH.LOADED", &h, &loaded);
    if (error.empty()) qm.printGroupCommit("queue_bench");
    return error;
  }
};

World world;
const bool registered = [] {
  vkmbench::atSetUp([] { return world.setUp(); }, [] { world.qm.stop(); });
  return true;
}();

u32 queueIndex(const benchmark::State& state, bool ownQueue) {
  return ownQueue ? static_cast<u32>(state.thread_index()) % kQueues : 0;
}

// One benchmark thread's connection (RunningQM::attach), and the messages
// it puts and the buffers it gets into.
struct Connection {
  xcsRC Attached = 0;
  ThreadData* Td = world.qm.attach(&Attached);
  qotest::Header Put{0, 0};
  qotest::Header PersistentPut{1, 0};
  qotest::Header Got{0, 0};
  std::vector<char> Data = std::vector<char>(kMessage, 'm');
  std::vector<char> Buffer = std::vector<char>(kMessage);
  // A non-persistent put and get straight through the layer.
  xcsRC putGet(LQH* e) {
    const void* part = Data.data();
    const u32 length = kMessage;
    xcsRC rc = qotest::locked(Td, e, [&] {
      return aqmPutMessage(Td, e, 0, Put.Bytes.data(), static_cast<u32>(Put.Bytes.size()), 1,
                           &part, &length, 0);
    });
    if (rc != 0) return rc;
    u32 total = 0;
    return qotest::locked(Td, e, [&] {
      return aqmGetMessage(Td, e, NULL_HQC, kMessage, 0, 0, 0,
                           reinterpret_cast<uintptr_t>(Got.Bytes.data()),
                           reinterpret_cast<uintptr_t>(Buffer.data()),
                           reinterpret_cast<uintptr_t>(&total), 0, 0, 0);
    });
  }
  // A non-persistent put alone.
  xcsRC put(LQH* e) {
    const void* part = Data.data();
    const u32 length = kMessage;
    return qotest::locked(Td, e, [&] {
      return aqmPutMessage(Td, e, 0, Put.Bytes.data(), static_cast<u32>(Put.Bytes.size()), 1,
                           &part, &length, 0);
    });
  }
  // A persistent put through the facade, under syncpoint or not.
  xcsRC put(QHandle q, bool syncpoint) {
    xcsRC rc = apiLockQHandle(Td, q, apiLOCK_ENTRY);
    if (rc != 0) return rc;
    const void* part = Data.data();
    const u32 length = kMessage;
    rc = apiPutMessage(Td, q, syncpoint ? aqhPUT_SYNCPOINT : 0, PersistentPut.Bytes.data(),
                       static_cast<u32>(PersistentPut.Bytes.size()), 1, &part, &length, 0);
    return zutWorse(rc, apiUnlockQHandle(Td, q, apiLOCK_ENTRY));
  }
  xcsRC get(QHandle q, bool syncpoint) {
    xcsRC rc = apiLockQHandle(Td, q, apiLOCK_ENTRY);
    if (rc != 0) return rc;
    u32 total = 0;
    void* report = nullptr;
    u32 reportLength = 0;
    rc = apiGetMessage(Td, q, NULL_HQC, kMessage, syncpoint ? kGetInUow : 0, 0, 0,
                       reinterpret_cast<uintptr_t>(Got.Bytes.data()),
                       reinterpret_cast<uintptr_t>(Buffer.data()),
                       reinterpret_cast<uintptr_t>(&total), reinterpret_cast<uintptr_t>(&report),
                       reinterpret_cast<uintptr_t>(&reportLength), 0);
    if (report != nullptr) xcsFreeMem(fn04::component, report);
    return zutWorse(rc, apiUnlockQHandle(Td, q, apiLOCK_ENTRY));
  }
  xcsRC begin() { return apiSyncPointCheck(Td); }
  xcsRC commit() { return apiSyncPoint(Td, nullptr, atmRMID_OWN, 0, atmSP_COMMIT); }
};

void QueuePutGet(benchmark::State& state, bool ownQueue) {
  Connection c;
  if (c.Attached != 0) {
    state.SkipWithError(("attach " + std::to_string(c.Attached)).c_str());
    return;
  }
  LQH* e = world.queues[queueIndex(state, ownQueue)];
  for (auto _ : state) {
    if (c.putGet(e) != 0) {
      state.SkipWithError("put or get failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_QueuePutGet(benchmark::State& state) { QueuePutGet(state, false); }
void BM_QueuePutGetOwnQueue(benchmark::State& state) { QueuePutGet(state, true); }

// The entry mutex alone: the two lock and unlock pairs of a put and a get.
void BM_EntryMutex(benchmark::State& state) {
  Connection c;
  LQH* e = world.queues[0];
  for (auto _ : state) {
    for (int n = 0; n < 2; ++n) {
      if (aocLockQHandle(c.Td, e) != 0) {
        state.SkipWithError("lock failed");
        return;
      }
      aocUnlockQHandle(c.Td, e);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// The baseline: a deque of message copies under a process-shared mutex.
struct Baseline {
  pthread_mutex_t Mutex;
  std::deque<std::vector<char>> Messages;
  Baseline() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&Mutex, &a);
    pthread_mutexattr_destroy(&a);
  }
};
Baseline baselines[kQueues];

void DequePutGet(benchmark::State& state, bool ownQueue) {
  Baseline& b = baselines[ownQueue ? static_cast<u32>(state.thread_index()) % kQueues : 0];
  std::vector<char> data(kMessage, 'm'), out(kMessage);
  for (auto _ : state) {
    pthread_mutex_lock(&b.Mutex);
    b.Messages.emplace_back(kMessage);
    memcpy(b.Messages.back().data(), data.data(), kMessage);
    pthread_mutex_unlock(&b.Mutex);
    pthread_mutex_lock(&b.Mutex);
    memcpy(out.data(), b.Messages.front().data(), kMessage);
    b.Messages.pop_front();
    pthread_mutex_unlock(&b.Mutex);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_DequePutGet(benchmark::State& state) { DequePutGet(state, false); }
void BM_DequePutGetOwnQueue(benchmark::State& state) { DequePutGet(state, true); }

// The persistent cases: how often a message's put and get commit.
enum Commits { kOutside, kEach, kBatched };
u32 perIteration(Commits how) { return how == kBatched ? kBatch : 1; }

xcsRC persistentPutGet(Connection& c, QHandle q, Commits how) {
  const bool syncpoint = how != kOutside;
  const u32 n = perIteration(how);
  xcsRC rc = syncpoint ? c.begin() : 0;
  for (u32 i = 0; i < n && rc == 0; ++i) rc = c.put(q, syncpoint);
  if (rc == 0 && syncpoint) rc = c.commit();
  if (rc == 0 && syncpoint) rc = c.begin();
  for (u32 i = 0; i < n && rc == 0; ++i) rc = c.get(q, syncpoint);
  if (rc == 0 && syncpoint) rc = c.commit();
  return rc;
}

// Every thread on a queue of its own (the one-thread case on the first).
void BM_PersistentPutGet(benchmark::State& state, Commits how) {
  Connection c;
  if (c.Attached != 0) {
    state.SkipWithError(("attach " + std::to_string(c.Attached)).c_str());
    return;
  }
  const QHandle q = world.handles[queueIndex(state, true)];
  // The threads start and end their loops together: what thread 0 reads
  // before and after its loop brackets every message.
  const std::uint64_t writes = state.thread_index() == 0 ? world.qm.logWrites() : 0;
  for (auto _ : state) {
    const xcsRC rc = persistentPutGet(c, q, how);
    if (rc != 0) {
      state.SkipWithError(("put, get or commit " + std::to_string(rc)).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * perIteration(how));
  if (state.thread_index() == 0 && state.iterations() > 0) {
    const double messages =
        static_cast<double>(state.iterations()) * perIteration(how) * state.threads();
    state.counters["forced_writes_per_msg"] =
        static_cast<double>(world.qm.logWrites() - writes) / messages;
  }
}

// Raw group commit: records appended with write to a preallocated file,
// written over in place as the log's extents are (a sync carries no change
// of the file's size), and fdatasync at each commit point.  A committer
// whose records a running fdatasync may not cover waits for it and then
// syncs itself, unless a later one has covered it meanwhile.
class RawLog {
 public:
  static constexpr u32 kRecord = 192 + 448 + kMessage;

  explicit RawLog(const std::string& path) : path_(path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    const std::vector<char> zero(1 << 20, 0);
    for (u32 i = 0; i < kFileBytes / zero.size(); ++i) {
      if (write(fd_, zero.data(), zero.size()) != static_cast<ssize_t>(zero.size())) {
        fail();
        return;
      }
    }
    if (fdatasync(fd_) != 0 || lseek(fd_, 0, SEEK_SET) != 0) fail();
  }
  ~RawLog() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  // Appends one record; returns its number, 0 after a failed write.
  std::uint64_t append(const char* record) {
    std::lock_guard<std::mutex> l(m_);
    if (at_ + kRecord > kFileBytes) {
      if (lseek(fd_, 0, SEEK_SET) != 0) return 0;
      at_ = 0;
    }
    if (write(fd_, record, kRecord) != static_cast<ssize_t>(kRecord)) return 0;
    at_ += kRecord;
    return ++appended_;
  }
  // Waits until the records up to number upto are durable; false after a
  // failed fdatasync.
  bool sync(std::uint64_t upto) {
    std::unique_lock<std::mutex> l(m_);
    while (durable_ < upto && !failed_) {
      if (syncing_) {
        synced_.wait(l);
        continue;
      }
      syncing_ = true;
      const std::uint64_t target = appended_;
      l.unlock();
      const auto t0 = std::chrono::steady_clock::now();
      const bool done = fdatasync(fd_) == 0;
      const auto t1 = std::chrono::steady_clock::now();
      l.lock();
      ++syncs_;
      syncNanos_ += static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
      if (!done) failed_ = true;
      durable_ = std::max(durable_, target);
      syncing_ = false;
      synced_.notify_all();
    }
    return !failed_;
  }
  std::uint64_t syncs() {
    std::lock_guard<std::mutex> l(m_);
    return syncs_;
  }
  std::uint64_t syncNanos() {
    std::lock_guard<std::mutex> l(m_);
    return syncNanos_;
  }

 private:
  static constexpr u32 kFileBytes = 64u << 20;
  void fail() {
    close(fd_);
    fd_ = -1;
  }

  std::string path_;
  int fd_ = -1;
  std::mutex m_;
  std::condition_variable synced_;
  u32 at_ = 0;
  std::uint64_t appended_ = 0, durable_ = 0, syncs_ = 0, syncNanos_ = 0;
  bool syncing_ = false, failed_ = false;
};

std::unique_ptr<RawLog> rawLog;
const bool rawLogRegistered = [] {
  vkmbench::atSetUp(
      [] {
        rawLog = std::make_unique<RawLog>(vkmbench::dataRoot() + "/log/baseline.dat");
        return rawLog->ok() ? std::string() : std::string("the baseline file could not be written");
      },
      [] { rawLog.reset(); });
  return true;
}();

// The baseline of a persistent case: a record per put and per get, and a
// sync at each of the case's commit points.
bool rawPutGet(const char* record, Commits how) {
  const u32 n = perIteration(how);
  for (int half = 0; half < 2; ++half) {
    std::uint64_t last = 0;
    for (u32 i = 0; i < n; ++i) {
      last = rawLog->append(record);
      if (last == 0) return false;
      if (how != kBatched && !rawLog->sync(last)) return false;
    }
    if (how == kBatched && !rawLog->sync(last)) return false;
  }
  return true;
}

void BM_RawGroupCommit(benchmark::State& state, Commits how) {
  const std::vector<char> record(RawLog::kRecord, 'b');
  std::uint64_t syncs = 0, nanos = 0;
  if (state.thread_index() == 0) {
    syncs = rawLog->syncs();
    nanos = rawLog->syncNanos();
  }
  for (auto _ : state) {
    if (!rawPutGet(record.data(), how)) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * perIteration(how));
  if (state.thread_index() == 0 && state.iterations() > 0) {
    const double messages =
        static_cast<double>(state.iterations()) * perIteration(how) * state.threads();
    const std::uint64_t n = rawLog->syncs() - syncs;
    state.counters["syncs_per_msg"] = static_cast<double>(n) / messages;
    if (n > 0) {
      state.counters["fdatasync_us"] =
          static_cast<double>(rawLog->syncNanos() - nanos) / 1000.0 / static_cast<double>(n);
    }
  }
}

// ---------------------------------------------------------------------------
// Ratios, each measured inside one benchmark so that both sides see the
// same machine: rounds of the two cases take turns, and the counters give
// the ratio's least, median and greatest value over the rounds (the
// machine is shared, so a ratio within one run says more than a time).
// ---------------------------------------------------------------------------

// Worker threads with a connection each, kept for the program's run: a
// round runs the same work on the first n of them at once and takes the
// wall time from their common start to the last one's end.
class Crew {
 public:
  using Work = std::function<xcsRC(Connection&, u32 worker)>;
  static constexpr u32 kSize = 8;

  Crew() {
    for (u32 i = 0; i < kSize; ++i) threads_.emplace_back([this, i] { run(i); });
    std::unique_lock<std::mutex> l(m_);
    changed_.wait(l, [&] { return ready_ == kSize; });
  }
  ~Crew() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
      ++round_;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  // The round's wall time in nanoseconds; the first code other than 0 a
  // worker met (an attach's as well) in *rc.
  double round(u32 n, const Work& work, xcsRC* rc) {
    std::unique_lock<std::mutex> l(m_);
    work_ = &work;
    active_ = n;
    done_ = 0;
    rc_ = attached_;
    const double start = vkmbench::wallNs();
    ++round_;
    changed_.notify_all();
    changed_.wait(l, [&] { return done_ == n; });
    const double took = vkmbench::wallNs() - start;
    *rc = rc_;
    return took;
  }

 private:
  void run(u32 i) {
    Connection c;
    std::unique_lock<std::mutex> l(m_);
    if (c.Attached != 0 && attached_ == 0) attached_ = c.Attached;
    ++ready_;
    changed_.notify_all();
    for (u64 seen = round_;;) {
      changed_.wait(l, [&] { return round_ != seen; });
      seen = round_;
      if (stop_) return;
      if (i >= active_) continue;
      const Work* w = work_;
      l.unlock();
      const xcsRC rc = (*w)(c, i);
      l.lock();
      if (rc != 0 && rc_ == 0) rc_ = rc;
      if (++done_ == active_) changed_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  const Work* work_ = nullptr;
  u64 round_ = 0;
  u32 ready_ = 0, active_ = 0, done_ = 0;
  xcsRC rc_ = 0, attached_ = 0;
  bool stop_ = false;
};

std::unique_ptr<Crew> crew;
Crew& theCrew() {
  if (!crew) crew = std::make_unique<Crew>();
  return *crew;
}
const bool crewRegistered = [] {
  vkmbench::atSetUp([] { return std::string(); }, [] { crew.reset(); });
  return true;
}();

using vkmbench::ratioCounters;

// The work of a round: each message's count of repetitions per worker,
// short when VKM_BENCH_QUICK is set.
u32 perWorker(u32 full) { return vkmbench::minTime(1) < 1 ? 1 : full; }
constexpr int kRounds = 3;

// Rounds of one worker and of all eight doing the same work take turns,
// one pair per iteration; the counters give eight_over_one, the eight's
// rate over the one's.  The one-worker round's mean wall time, 0 after a
// failure (the benchmark then fails with what, and the code).
double eightOverOne(benchmark::State& state, const Crew::Work& work, const char* what) {
  std::vector<double> ratios;
  double ones = 0;
  for (auto _ : state) {
    xcsRC rc = 0, rc8 = 0;
    const double one = theCrew().round(1, work, &rc);
    const double eight = theCrew().round(Crew::kSize, work, &rc8);
    if (rc != 0 || rc8 != 0) {
      state.SkipWithError((what + std::to_string(rc != 0 ? rc : rc8)).c_str());
      return 0;
    }
    ratios.push_back(Crew::kSize * one / eight);
    ones += one;
  }
  ratioCounters(state, "eight_over_one", ratios);
  return ratios.empty() ? 0 : ones / static_cast<double>(ratios.size());
}

// Eight threads on one queue against one thread on it: the rate of
// non-persistent put+get pairs of eight workers over that of one.
void BM_EightOnOneQueueOverOne(benchmark::State& state) {
  const u32 n = perWorker(20000);
  const Crew::Work work = [n](Connection& c, u32) -> xcsRC {
    for (u32 i = 0; i < n; ++i) {
      if (const xcsRC rc = c.putGet(world.queues[0]); rc != 0) return rc;
    }
    return 0;
  };
  eightOverOne(state, work, "put or get ");
}

// The least a loaded put+get can cost over an empty one: a message past
// the queue's buffer is one gathering write of its record (header and
// data) and one read of its first run, here on a scratch file of the data
// root at the positions a loaded queue's records take in turn.
class FileFloor {
 public:
  static constexpr u32 kHeader = 448, kRun = 1536, kPlaces = kLoadedDepth;

  FileFloor() : path_(vkmbench::dataRoot() + "/floor.dat") {
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ftruncate(fd_, off_t{kPlaces} * kRun) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileFloor() {
    if (fd_ < 0) return;
    close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  // n pairs of one write and one read; false when one fails.
  bool pairs(u32 n) {
    for (u32 i = 0; i < n; ++i, ++next_) {
      iovec parts[2] = {{header_, kHeader}, {data_, kMessage}};
      const off_t put = off_t{(next_ + kPlaces - 1) % kPlaces} * kRun;
      const off_t get = off_t{next_ % kPlaces} * kRun;
      if (pwritev(fd_, parts, 2, put) != kHeader + kMessage) return false;
      if (pread(fd_, run_, kRun, get) != kRun) return false;
    }
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  u32 next_ = 0;
  char header_[kHeader] = {};
  char data_[kMessage] = {};
  char run_[kRun] = {};
};

// A queue that holds messages against an empty one: the time of a
// non-persistent put+get pair on a queue of depth kLoadedDepth (the put
// joins its end, the get takes its oldest, so the depth stays) over that on
// the empty queue, one thread.  With the default buffer (64 KiB) the
// queue's in-memory buffer holds only the first few of a loaded queue's
// messages: the others are on its file.  VKM_QUEUE_BUFFER_BYTES (benchqm.h)
// of 2 MiB or more holds them all (buffer_bytes says what the queue took).
// floor_over_empty_cpu is the least that ratio can be: the empty pair's
// processor time plus that of a file write and read of a loaded pair's
// sizes (FileFloor), over the empty pair's, from the same rounds.
void BM_LoadedQueueOverEmpty(benchmark::State& state) {
  Connection c;
  const u32 n = perWorker(20000);
  const auto pairs = [&](LQH* e) -> xcsRC {
    for (u32 i = 0; i < n; ++i) {
      if (const xcsRC rc = c.putGet(e); rc != 0) return rc;
    }
    return 0;
  };
  xcsRC rc = c.Attached;
  while (rc == 0 && aqWord(aqEntryAttrs(world.loaded), aqa::CurrentDepth) < kLoadedDepth) {
    rc = c.put(world.loaded);
  }
  // The thread's processor time beside the wall time: on a shared machine
  // a descheduled round moves the wall ratio, not the processor one.
  const auto cpuNs = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return 1e9 * static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec);
  };
  std::vector<double> ratios, cpuRatios, floorRatios;
  FileFloor floor;
  if (!floor.ok()) {
    state.SkipWithError("no scratch file for the write and read floor");
    return;
  }
  for (auto _ : state) {
    if (rc != 0) break;
    double t = vkmbench::wallNs();
    double c = cpuNs();
    rc = pairs(world.empty);
    const double empty = vkmbench::wallNs() - t;
    const double emptyCpu = cpuNs() - c;
    t = vkmbench::wallNs();
    c = cpuNs();
    if (rc == 0) rc = pairs(world.loaded);
    const double loaded = vkmbench::wallNs() - t;
    const double loadedCpu = cpuNs() - c;
    c = cpuNs();
    if (rc == 0 && !floor.pairs(n)) {
      state.SkipWithError("the write and read floor's file failed");
      return;
    }
    const double floorCpu = cpuNs() - c;
    ratios.push_back(loaded / empty);
    cpuRatios.push_back(loadedCpu / emptyCpu);
    floorRatios.push_back((emptyCpu + floorCpu) / emptyCpu);
    state.counters["empty_ns"] = empty / n;
    state.counters["loaded_ns"] = loaded / n;
  }
  if (rc != 0) {
    state.SkipWithError(("put or get " + std::to_string(rc)).c_str());
    return;
  }
  state.counters["depth"] = aqWord(aqEntryAttrs(world.loaded), aqa::CurrentDepth);
  // The loaded queue's buffer as its control block took it from the tuning.
  HSHMEMB control = aqEntryBlock(world.loaded)->ControlBlock;
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&control, &p) == 0 && p != nullptr) {
    state.counters["buffer_bytes"] = static_cast<const AQSC*>(p)->Control.BufferSize;
  }
  ratioCounters(state, "loaded_over_empty", ratios);
  ratioCounters(state, "loaded_over_empty_cpu", cpuRatios);
  ratioCounters(state, "floor_over_empty_cpu", floorRatios);
}

// Batched commits: eight threads each on a queue of its own against one
// thread, persistent messages under syncpoint, one commit per 100 puts and
// one per 100 gets.  A round is some twenty commits of each worker (most
// of a second), five rounds of each: the log's writes on a shared disk
// vary from one write to the next by several times.
void BM_BatchedEightOverOne(benchmark::State& state) {
  const u32 n = perWorker(20);
  const Crew::Work work = [n](Connection& c, u32 worker) -> xcsRC {
    for (u32 i = 0; i < n; ++i) {
      if (const xcsRC rc = persistentPutGet(c, world.handles[worker % kQueues], kBatched); rc != 0)
        return rc;
    }
    return 0;
  };
  const double one = eightOverOne(state, work, "put, get or commit ");
  if (one > 0) state.counters["one_msgs_per_s"] = 1e9 * n * kBatch / one;
}

BENCHMARK(BM_QueuePutGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_QueuePutGetOwnQueue)->Threads(8)->UseRealTime();
BENCHMARK(BM_EntryMutex)->Threads(1)->UseRealTime();
BENCHMARK(BM_DequePutGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DequePutGetOwnQueue)->Threads(8)->UseRealTime();
BENCHMARK(BM_EightOnOneQueueOverOne)->Iterations(kRounds)->UseRealTime();
BENCHMARK(BM_LoadedQueueOverEmpty)->Iterations(kRounds)->UseRealTime();
BENCHMARK(BM_BatchedEightOverOne)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(BM_PersistentPutGet, outside, kOutside)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_RawGroupCommit, outside, kOutside)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_PersistentPutGet, commit_each, kEach)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_RawGroupCommit, commit_each, kEach)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_PersistentPutGet, commit_100, kBatched)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_RawGroupCommit, commit_100, kBatched)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
