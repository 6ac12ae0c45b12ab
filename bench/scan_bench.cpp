// Reading the log back: a scan (hlgScanLogBegin + hlgScanLogRecord) over a
// 64 MiB log of 1 KiB records, as the restart's recovery scan (the log
// started after a crash, reading in batches of half the log buffer) and
// as a scan of a running log (reads of at most four pages), against a
// plain sequential read of the same extent files with a warm cache; and
// hlgReadLogRecord of a recent record (in the write pages) and of old
// ones (from disk).  The log is written by the tests' image writer into
// the data root; the log I/O program's place is taken by the reader's
// test peer of the build tree (testbin/vklr_io_peer).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "benchroot.h"
#include "logimage.h"
#include "reader_support.h"

namespace {

using u64 = std::uint64_t;

constexpr u32 kExtents = 16;
constexpr u32 kExtentPages = 1024;  // 16 x 4 MiB = 64 MiB
constexpr u32 kRing = 256;          // log buffer pages: 512 KiB recovery batches
constexpr size_t kRecord = 1024;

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
  if (xcsInitialize(xcsSCOPE_CREATE, xcsATTR_NONPERSISTENT, name.c_str(), nullptr, &subpool) != 0)
    return "subpool";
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
  if (rc != hrcI_END_OF_LOG || records != lsns.size()) state.SkipWithError("scan incomplete");
}

void BM_RecoveryScan(benchmark::State& state) {
  VKLPDBCB* cb = logger.cb;
  for (auto _ : state) {
    // As a start after a crash leaves the log.
    cb->Flags = (cb->Flags & ~vklpCB_RECOVERY_BITS) | vklpCB_RECOVERY_SCAN;
    cb->RecoveryState = hrcE_VKLP_RECOVERY;
    logger.g->State |= vklpSTATE_CRASH_RECOVERY | vklpSTATE_FIRST_WRITE;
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
  for (auto _ : state) {
    for (u32 n = 0; n < kExtents; ++n) {
      const int fd = open((logPath + "active/" + logimage::extentName(n)).c_str(), O_RDONLY);
      while (read(fd, buffer.data(), buffer.size()) > 0) {
      }
      close(fd);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kExtents *
                          (kExtentPages + 2) * vklpPAGE_SIZE);
}
BENCHMARK(BM_SequentialRead)->Unit(benchmark::kMillisecond)->MinTime(vkmbench::minTime(2));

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
