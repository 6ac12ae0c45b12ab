// Large persistent messages on a running queue manager (configured and
// started through the facade on the program's data root, with the default
// recovery log and the build tree's log I/O and checkpoint programs): a
// message of 64 KiB and one of 1 MiB, each longer than the default log
// buffer ring of 17 pages (the put logs it in records of at most 16,000
// bytes), put under syncpoint and committed (apiPutMessage under the
// queue's entry mutex, apiSyncPoint), then got under syncpoint and
// committed.
//
// Baseline in the same run, on a preallocated file beside the log: the
// same bytes written with one pwrite in place and made durable with one
// fdatasync.  Each benchmark iteration is one round of baseline, put and
// commit, get and commit, so the rounds alternate; the counters give the
// put+commit time over the baseline's (put_over_write min, median, max),
// the put+commit's spread (put_max_over_min), the medians of put+commit
// and get+commit in milliseconds, the log's page writes (its I/O
// program's write calls) per put and commit, the ring's pages
// (log_buffer_pages), and the median share of the put+commit's wall time
// that it and the log I/O program spent runnable without a processor
// (put_runqueue_share).  VKM_LARGE_ROUNDS sets the rounds (default 5),
// VKM_LOG_BUFFER_PAGES the queue manager's LogBufferPages.  Each size
// first makes untimed rounds for VKM_LARGE_WARMUP_MS (default 500, at
// least two rounds; 0: none): the measured rounds then meet a settled queue
// manager, not the start-up checkpoint that the checkpoint program makes
// as it starts (its syncs of the queue files and of the checkpoint file
// share the disk with the first rounds).  The
// data root must be on a disk-backed file system: tmpfs, where fdatasync
// costs nothing, is refused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchqm.h"
#include "zll.h"

namespace {

constexpr u32 kGetInUow = 0x2;  // a get's option: under syncpoint
constexpr u32 kMaxMessage = 1 << 20;
constexpr u32 kFileBytes = 16 << 20;  // the baseline's file: 16 MiB

struct World {
  vkmbench::RunningQM qm{"LBENCH"};
  QHandle queue{};
  std::string file;
  int fd = -1;
  std::uint64_t at = 0;

  std::string setUp() {
    std::string error = qm.start("large_bench");
    if (error.empty()) error = qm.makeQueue("LARGE.Q", 1, &queue);
    if (!error.empty()) return error;
    file = vkmbench::dataRoot() + "/large_bench.raw";
    fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return "baseline file";
    const std::vector<char> zero(1 << 20, 0);
    for (u32 i = 0; i < kFileBytes / zero.size(); ++i) {
      if (write(fd, zero.data(), zero.size()) != static_cast<ssize_t>(zero.size())) {
        return "baseline file write";
      }
    }
    if (fdatasync(fd) != 0) return "baseline file sync";
    return "";
  }
  void tearDown() {
    if (fd >= 0) close(fd);
    if (!file.empty()) unlink(file.c_str());
    qm.stop();
  }
  // The baseline: n bytes written in place after the last ones, and one
  // fdatasync; false on a failure.
  bool writeAndSync(const std::vector<char>& data) {
    if (at + data.size() > kFileBytes) at = 0;
    const ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
    at += data.size();
    return n == static_cast<ssize_t>(data.size()) && fdatasync(fd) == 0;
  }
};

World world;
const bool registered = [] {
  vkmbench::atSetUp([] { return world.setUp(); }, [] { world.tearDown(); });
  return true;
}();

int rounds() {
  const char* v = getenv("VKM_LARGE_ROUNDS");
  const int n = v != nullptr ? atoi(v) : 5;
  return n > 0 ? n : 5;
}

xcsRC put(ThreadData* td, qotest::Header& header, const std::vector<char>& data) {
  xcsRC rc = apiSyncPointCheck(td);
  if (rc != 0) return rc;
  rc = apiLockQHandle(td, world.queue, apiLOCK_ENTRY);
  if (rc != 0) return rc;
  const void* part = data.data();
  const u32 length = static_cast<u32>(data.size());
  rc = apiPutMessage(td, world.queue, aqhPUT_SYNCPOINT, header.Bytes.data(),
                     static_cast<u32>(header.Bytes.size()), 1, &part, &length, 0);
  rc = zutWorse(rc, apiUnlockQHandle(td, world.queue, apiLOCK_ENTRY));
  if (rc != 0) return rc;
  return apiSyncPoint(td, nullptr, atmRMID_OWN, 0, atmSP_COMMIT);
}

xcsRC get(ThreadData* td, qotest::Header& header, std::vector<char>& buffer) {
  xcsRC rc = apiSyncPointCheck(td);
  if (rc != 0) return rc;
  rc = apiLockQHandle(td, world.queue, apiLOCK_ENTRY);
  if (rc != 0) return rc;
  u32 total = 0;
  void* report = nullptr;
  u32 reportLength = 0;
  rc = apiGetMessage(td, world.queue, NULL_HQC, static_cast<u32>(buffer.size()), kGetInUow, 0, 0,
                     reinterpret_cast<uintptr_t>(header.Bytes.data()),
                     reinterpret_cast<uintptr_t>(buffer.data()),
                     reinterpret_cast<uintptr_t>(&total), reinterpret_cast<uintptr_t>(&report),
                     reinterpret_cast<uintptr_t>(&reportLength), 0);
  if (report != nullptr) xcsFreeMem(fn04::component, report);
  rc = zutWorse(rc, apiUnlockQHandle(td, world.queue, apiLOCK_ENTRY));
  if (rc == 0 && total != buffer.size()) rc = 1;
  if (rc != 0) return rc;
  return apiSyncPoint(td, nullptr, atmRMID_OWN, 0, atmSP_COMMIT);
}

int warmUpMs() {
  const char* v = getenv("VKM_LARGE_WARMUP_MS");
  const int n = v != nullptr ? atoi(v) : 500;
  return n >= 0 ? n : 500;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

void BM_LargePersistent(benchmark::State& state) {
  const auto size = static_cast<u32>(state.range(0));
  xcsRC attached = 0;
  ThreadData* td = world.qm.attach(&attached);
  if (attached != 0 || size > kMaxMessage) {
    state.SkipWithError("attach");
    return;
  }
  qotest::Header putHeader{1, 0}, gotHeader{0, 0};
  std::vector<char> data(size), buffer(size);
  for (u32 i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i % 23);
  std::vector<double> ratios, puts, gets, queued;
  std::uint64_t writes = 0;  // the log's page writes during the puts and commits
  i32 logIo = 0;
  u32 logIoState = 0;
  zllLookupAsyncProcess(zllSLOT_LOG_IO, &logIo, &logIoState);
  const int self = getpid(), tid = gettid();
  // Untimed rounds first (see the top of the file).
  const double settled = vkmbench::wallNs() + warmUpMs() * 1e6;
  for (int round = 0; warmUpMs() > 0 && (round < 2 || vkmbench::wallNs() < settled); ++round) {
    xcsRC rc = world.writeAndSync(data) ? put(td, putHeader, data) : 1;
    if (rc == 0) rc = get(td, gotHeader, buffer);
    if (rc != 0) {
      state.SkipWithError(("warm-up round " + std::to_string(rc)).c_str());
      return;
    }
  }
  for (auto _ : state) {
    const double t0 = vkmbench::wallNs();
    if (!world.writeAndSync(data)) {
      state.SkipWithError("baseline write");
      break;
    }
    const double t1 = vkmbench::wallNs();
    const std::uint64_t before = world.qm.logWrites();
    const auto s1 = vkmbench::schedTimes(self, tid), p1 = vkmbench::schedTimes(logIo, logIo);
    xcsRC rc = put(td, putHeader, data);
    const double t2 = vkmbench::wallNs();
    const auto s2 = vkmbench::schedTimes(self, tid), p2 = vkmbench::schedTimes(logIo, logIo);
    queued.push_back((s2.wait - s1.wait + p2.wait - p1.wait) / (t2 - t1));
    writes += world.qm.logWrites() - before;
    if (rc == 0) rc = get(td, gotHeader, buffer);
    const double t3 = vkmbench::wallNs();
    if (rc != 0) {
      state.SkipWithError(("put, get or commit " + std::to_string(rc)).c_str());
      break;
    }
    if (buffer != data) {
      state.SkipWithError("the message got differs from the one put");
      break;
    }
    ratios.push_back((t2 - t1) / (t1 - t0));
    puts.push_back(t2 - t1);
    gets.push_back(t3 - t2);
  }
  if (ratios.empty()) return;
  state.counters["put_over_write_min"] = quantile(ratios, 0);
  state.counters["put_over_write_median"] = quantile(ratios, 0.5);
  state.counters["put_over_write_max"] = quantile(ratios, 1);
  state.counters["put_max_over_min"] = quantile(puts, 1) / quantile(puts, 0);
  state.counters["put_ms_median"] = quantile(puts, 0.5) / 1e6;
  state.counters["get_ms_median"] = quantile(gets, 0.5) / 1e6;
  state.counters["log_writes_per_put"] =
      static_cast<double>(writes) / static_cast<double>(ratios.size());
  state.counters["log_buffer_pages"] = world.qm.bufferPages();
  state.counters["put_runqueue_share"] = quantile(queued, 0.5);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_LargePersistent)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(rounds())
    ->UseRealTime();

}  // namespace
