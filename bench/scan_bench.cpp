// Reading the log back: a scan (hlgScanLogBegin + hlgScanLogRecord) over a
// log of 1 KiB records (64 MiB by default; VKM_SCAN_MIB sets its size, a
// 1 GiB log is VKM_SCAN_MIB=1024, in at most 64 extents of 4 MiB or more),
// as the restart's recovery scan (the log started after a crash, reading
// in batches of the whole log buffer) and as a scan of a running log
// (reads of at most four pages), against a plain sequential read of the
// same extent files with a warm cache; and hlgReadLogRecord of a recent
// record (in the write pages) and of old ones (from disk).  The log is
// written by the tests' image writer into the data root; the log I/O
// program's place is taken by the reader's test peer of the build tree
// (testbin/vklr_io_peer).  BM_RecoveryOverRead alternates the plain read
// and the recovery scan in rounds (VKM_SCAN_ROUNDS, default 3) and gives
// the scan's time over the read's (recovery_over_read min, median, max).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchroot.h"
#include "logimage.h"
#include "reader_support.h"

namespace {

using u64 = std::uint64_t;

constexpr size_t kRecord = 1024;

u32 envNumber(const char* name, u32 fallback) {
  const char* v = getenv(name);
  const long n = v != nullptr ? atol(v) : 0;
  return n > 0 && n < 1000000 ? static_cast<u32>(n) : fallback;
}
// Log buffer pages (VKM_SCAN_RING, 4 to 512; default 256: recovery
// batches of all of it, 1 MiB; the queue manager's default is 17).
const u32 kRing = std::clamp<u32>(envNumber("VKM_SCAN_RING", 256), 4, 512);
// The log's shape: extents of 4 MiB while at most 64 of them hold it,
// else 64 extents as large as needed (the control file lists 64 at most).
const u32 kMiB = envNumber("VKM_SCAN_MIB", 64);
const u32 kExtentPages = std::max<u32>(1024, (kMiB + 63) / 64 * 256);
const u32 kExtents = std::max<u32>(2, kMiB * 256 / kExtentPages);

HSUBPOOL subpool{};
readtest::Logger logger;
LoggerLocalAnchor* user = nullptr;
std::vector<u64> lsns;
std::string logPath;

int runPeer(const std::string& name) {
  const std::string peer = vkmbench::buildDir() + "/testbin/vklr_io_peer";
  const pid_t pid = fork();
  if (pid == 0) {
    execl(peer.c_str(), peer.c_str(), name.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string setUp() {
  const std::string name = "QMSCAN" + std::to_string(getpid());
  const xcsRC rc =
      xcsInitialize(xcsSCOPE_CREATE, xcsATTR_NONPERSISTENT, name.c_str(), nullptr, &subpool);
  if (rc != 0) return vkmbench::failed("xcsInitialize create subpool " + name, rc);
  std::string error = logger.create(name, kRing);
  if (!error.empty()) return error;
  logPath = vkmbench::dataRoot() + "/log/";
  logimage::LogDir log(logPath);
  if (!log.create(kExtents, kExtentPages)) return "log directory";
  logimage::LogStream s;
  const u64 end = u64{kExtents} * kExtentPages * vklpPAGE_SIZE - 4 * vklpPAGE_SIZE;
  for (u64 id = 0; s.next() + kRecord + 20 < end; ++id)
    lsns.push_back(s.append(logimage::recordData(id, kRecord)));
  if (!log.write(s) || !log.setEnd(s.next(), s.last(), true)) return "log pages";
  error = logger.start(logPath, false, runPeer);
  if (!error.empty()) return error;
  user = logger.user();
  return {};
}

void tearDown() {
  logger.destroy();
  xcsTerminate(subpool, xcsTERM_DESTROY);
}

const bool registered = (vkmbench::atSetUp(setUp, tearDown), true);

void scanAll(benchmark::State& state) {
  std::vector<u8> buffer(2 * kRecord);
  size_t records = 0;
  LSN at{};
  u32 rc = hlgScanLogBegin(user, vklpMakeLsn(lsns.front()), 0);
  while (rc == 0) {
    rc = hlgScanLogRecord(user, buffer.data(), static_cast<u16>(buffer.size()), 0, &at);
    if (rc == 0) ++records;
  }
  hlgScanLogEnd(user);
  if (rc != hrcI_END_OF_LOG || records != lsns.size()) {
    state.SkipWithError(("scan incomplete: code " + std::to_string(rc) + " after " +
                         std::to_string(records) + " of " + std::to_string(lsns.size()) +
                         " records")
                            .c_str());
  }
}

// As a start after a crash leaves the log.
void asAfterACrash() {
  VKLPDBCB* cb = logger.cb;
  cb->Flags = (cb->Flags & ~vklpCB_RECOVERY_BITS) | vklpCB_RECOVERY_SCAN;
  cb->RecoveryState = hrcE_VKLP_RECOVERY;
  logger.g->State |= vklpSTATE_CRASH_RECOVERY | vklpSTATE_FIRST_WRITE;
}

// Every extent file read from start to end, 1 MiB a read.
void readAll(std::vector<char>& buffer) {
  for (u32 n = 0; n < kExtents; ++n) {
    const int fd = open((logPath + "active/" + logimage::extentName(n)).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  }
}

void BM_RecoveryScan(benchmark::State& state) {
  for (auto _ : state) {
    asAfterACrash();
    scanAll(state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kExtents * kExtentPages *
                          vklpPAGE_SIZE);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lsns.size()));
}
BENCHMARK(BM_RecoveryScan)->Unit(benchmark::kMillisecond)->MinTime(vkmbench::minTime(2));

void BM_Scan(benchmark::State& state) {
  for (auto _ : state) scanAll(state);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kExtents * kExtentPages *
                          vklpPAGE_SIZE);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * lsns.size()));
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->MinTime(vkmbench::minTime(2));

// The baseline: every extent file read from start to end, 1 MiB a read.
void BM_SequentialRead(benchmark::State& state) {
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) readAll(buffer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kExtents *
                          (kExtentPages + 2) * vklpPAGE_SIZE);
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->MinTime(vkmbench::minTime(2));

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The recovery scan against the plain read in alternated rounds, one
// round an iteration.  Beside the wall-clock ratio, from the scheduler's
// figures of the reader (this thread) and the log I/O program's place
// (the peer, one thread): the processor time the scan takes in both
// processes over the read's (cpu_over_read); the busier one's alone over
// the read's, about what the ratio would be with a processor free for
// each and their work fully overlapped (busier_over_read); and the share
// of the scan's wall time the two spent runnable but without a processor
// (runqueue_share).  Medians of the rounds.
void BM_RecoveryOverRead(benchmark::State& state) {
  std::vector<char> buffer(1 << 20);
  std::vector<double> ratios, cpu, busier, queued;
  const int self = getpid(), tid = gettid(), peer = logger.peerPid;
  readAll(buffer);  // a warm cache for the first round too
  for (auto _ : state) {
    const auto r0 = vkmbench::schedTimes(self, tid);
    const double t0 = vkmbench::wallNs();
    readAll(buffer);
    const double t1 = vkmbench::wallNs();
    const auto r1 = vkmbench::schedTimes(self, tid), p1 = vkmbench::schedTimes(peer, peer);
    asAfterACrash();
    scanAll(state);
    const double t2 = vkmbench::wallNs();
    const auto r2 = vkmbench::schedTimes(self, tid), p2 = vkmbench::schedTimes(peer, peer);
    ratios.push_back((t2 - t1) / (t1 - t0));
    const double readCpu = r1.run - r0.run;
    if (readCpu > 0 && p2.run > 0) {
      cpu.push_back((r2.run - r1.run + p2.run - p1.run) / readCpu);
      busier.push_back(std::max(r2.run - r1.run, p2.run - p1.run) / readCpu);
      queued.push_back((r2.wait - r1.wait + p2.wait - p1.wait) / (t2 - t1));
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["recovery_over_read_min"] = ratios.front();
  state.counters["recovery_over_read_median"] = ratios[ratios.size() / 2];
  state.counters["recovery_over_read_max"] = ratios.back();
  state.counters["cpu_over_read"] = median(cpu);
  state.counters["busier_over_read"] = median(busier);
  state.counters["runqueue_share"] = median(queued);
  state.counters["log_mib"] = kMiB;
}
BENCHMARK(BM_RecoveryOverRead)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(envNumber("VKM_SCAN_ROUNDS", 3))
    ->UseRealTime();

// A record of the last page, as a running log holds it: the page only in
// the write pages, the hardened LSN below it.
void BM_ReadRecent(benchmark::State& state) {
  VKLPDBCB* cb = logger.cb;
  const u64 lsn = lsns.back();
  const LSN hardened = cb->Hardened;
  const u64 page = lsn & ~u64{vklpPAGE_SIZE - 1};
  logimage::LogDir log(logPath);
  log.load();
  const logimage::Page tail = *log.pageAt(page);
  memcpy(vklpBufferPage(cb, vklpREAD_PAGES), tail.b.data(), vklpPAGE_SIZE);
  cb->FillCursor = 0;
  cb->Hardened = vklpMakeLsn(page - 1);
  std::vector<u8> buffer(kRecord);
  for (auto _ : state) {
    if (hlgReadLogRecord(user, buffer.data(), kRecord, 0, vklpMakeLsn(lsn)) != 0)
      state.SkipWithError("read");
  }
  cb->Hardened = hardened;
  memset(vklpBufferPage(cb, vklpREAD_PAGES), 0, vklpPAGE_SIZE);
}
BENCHMARK(BM_ReadRecent);

// Old records far apart, so that none is in the read pages already.
void BM_ReadOld(benchmark::State& state) {
  std::vector<u8> buffer(kRecord);
  size_t i = 0;
  for (auto _ : state) {
    i = (i + 97) % lsns.size();
    if (hlgReadLogRecord(user, buffer.data(), kRecord, 0, vklpMakeLsn(lsns[i])) != 0)
      state.SkipWithError("read");
  }
}
BENCHMARK(BM_ReadOld);

}  // namespace
