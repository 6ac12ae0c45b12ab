// Forced log writes: 1 KiB records written with the force option from 1, 8
// and 64 threads, each an attached logger user of its own, through a log
// started with the build tree's log I/O program; and with the commit-force
// option, which goes through group commit, with group commit on; against
// two plain baselines in the same directory and run: one 4 KiB page
// written and fdatasync'ed at a time at successive offsets of a
// preformatted file, and N 1 KiB records packed into pages with one write
// and one fdatasync per batch (N = 1, 2, 4, ... 256; the best is the
// baseline of the many-writer case).
//
// The log lives under the data root, which is on the build tree's file
// system unless TMPDIR says otherwise; the restart point follows the
// writes, so the circular log's extents are reclaimed and reused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchroot.h"
#include "aln.h"
#include "hlg.h"
#include "vklpcb.h"
#include "zsl.h"

namespace {

constexpr u16 kQMgrAttributes = 0x2202;
constexpr u32 kRecord = 1024;
constexpr u16 kExtentPages = 1024;

std::string name;
std::string logPath;
std::string binDir;
HSUBPOOL qmgr{};
LSAB* anchor = nullptr;
bool started = false;
bool groupCommit = false;
u16 writeIntegrity = alnWRITE_TRIPLE;
std::atomic<u32> sinceRestart{0};

HCFG config() {
  HCFG c = alnDEFAULT_HCFG;
  c.PrimaryFiles = 4;
  c.SecondaryFiles = 2;
  c.FilePages = kExtentPages;
  c.BufferPages = 64;
  c.GroupCommitWaiters = groupCommit ? 2 : 0;
  c.WriteIntegrity = writeIntegrity;
  return c;
}

std::string startLog() {
  HCFG c = config();
  const u32 rc = hlgStartLog(name.c_str(), vkmbench::dataRoot().c_str(), logPath.c_str(),
                             binDir.c_str(), &c);
  if (rc != 0) return "log start " + std::to_string(rc);
  started = true;
  return {};
}

void stopLog() {
  if (started) hlgStopLog(name.c_str(), vkmbench::dataRoot().c_str());
  started = false;
}

std::string setUp() {
  name = "QMLOG" + std::to_string(getpid());
  binDir = vkmbench::buildDir() + "/bin/";
  if (xcsInitialize(xcsSCOPE_CREATE, kQMgrAttributes, name.c_str(),
                    vkmbench::dataRoot().c_str(), &qmgr) != 0)
    return "queue manager subpool";
  if (zslCreateSessionAnchor(qmgr, vkmbench::dataRoot().c_str(), name.c_str(), name.c_str(),
                             zslSTATUS_RUNNING, &anchor) != 0)
    return "session anchor";
  logPath = vkmbench::dataRoot() + "/log/" + name + "/";
  std::filesystem::create_directories(logPath);
  HCFG c = config();
  if (hlgCreateLog(name.c_str(), vkmbench::dataRoot().c_str(), logPath.c_str(), &c) != 0)
    return "log creation";
  return startLog();
}

void tearDown() {
  stopLog();
  hlgDeleteLog(name.c_str(), vkmbench::dataRoot().c_str(), logPath.c_str());
  zslDestroySessionAnchor(&anchor);
  xcsTerminate(qmgr, xcsTERM_DESTROY);
}

// One logger user per benchmark thread, attached for the thread's run.
void forcedWrites(benchmark::State& state, bool group, u16 integrity = alnWRITE_TRIPLE) {
  if (state.thread_index() == 0 && (group != groupCommit || integrity != writeIntegrity)) {
    stopLog();
    groupCommit = group;
    writeIntegrity = integrity;
    const std::string e = startLog();
    if (!e.empty()) state.SkipWithError(e.c_str());
  }
  LoggerLocalAnchor* user = nullptr;
  if (hlgInitialise(name.c_str(), vkmbench::dataRoot().c_str(), &user) != 0) {
    state.SkipWithError("hlgInitialise");
    return;
  }
  std::vector<u8> record(kRecord, static_cast<u8>(state.thread_index()));
  const void* parts[1] = {record.data()};
  const u32 lengths[1] = {kRecord};
  for (auto _ : state) {
    LSN lsn{};
    const u32 rc = hlgWriteLogRecord(user, 1, parts, lengths, group ? hlgWRITE_COMMIT : hlgWRITE_FORCE,
                                     0, &lsn);
    if (rc != 0 && rc != hrcW_LOG_GETTING_FULL) {
      state.SkipWithError(("hlgWriteLogRecord " + std::to_string(rc)).c_str());
      break;
    }
    // The restart point follows the writes, so that the head moves on and
    // the log's extents are reused rather than the log filling up.
    if (sinceRestart.fetch_add(1) % 512 == 511) hlgSetLogRestartLSN(user, hlgRESTART_CHECKPOINT, lsn);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kRecord);
  hlgTerminate(user);
}

void BM_ForcedWrite(benchmark::State& state) { forcedWrites(state, false); }
void BM_ForcedWriteGroupCommit(benchmark::State& state) { forcedWrites(state, true); }
BENCHMARK(BM_ForcedWrite)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_ForcedWriteGroupCommit)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
// The other write-integrity modes (the log's default is TripleWrite): a
// partial tail page costs DoubleWrite and TripleWrite a second synchronous
// write, SingleWrite none.
void BM_ForcedWriteDoubleWrite(benchmark::State& state) {
  forcedWrites(state, false, alnWRITE_DOUBLE);
}
void BM_ForcedWriteSingleWrite(benchmark::State& state) {
  forcedWrites(state, false, alnWRITE_SINGLE);
}
BENCHMARK(BM_ForcedWriteDoubleWrite)->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_ForcedWriteSingleWrite)->Threads(1)->Threads(64)->UseRealTime();

// A preformatted file of the log's extent size in the same directory.
int baselineFile() {
  const std::string path = logPath + "baseline.dat";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return -1;
  std::vector<char> zero(1 << 20, 0);
  for (u32 i = 0; i < kExtentPages * 4096u / zero.size(); ++i) {
    if (write(fd, zero.data(), zero.size()) != static_cast<ssize_t>(zero.size())) break;
  }
  fsync(fd);
  unlink(path.c_str());
  return fd;
}

// Baseline (a): one 4 KiB page, write + fdatasync, at successive offsets.
void BM_PageWriteSync(benchmark::State& state) {
  const int fd = baselineFile();
  if (fd < 0) {
    state.SkipWithError("baseline file");
    return;
  }
  std::vector<char> page(4096, 'p');
  off_t at = 0;
  const off_t size = off_t{kExtentPages} * 4096;
  for (auto _ : state) {
    if (pwrite(fd, page.data(), page.size(), at) != 4096 || fdatasync(fd) != 0) {
      state.SkipWithError("pwrite");
      break;
    }
    at = (at + 4096) % size;
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
}
BENCHMARK(BM_PageWriteSync)->UseRealTime();

// Baseline (b): N records of 1 KiB packed into pages, one write and one
// fdatasync per batch; items are records.
void BM_BatchWriteSync(benchmark::State& state) {
  const int fd = baselineFile();
  if (fd < 0) {
    state.SkipWithError("baseline file");
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  // 3 records of 1 KiB fit the 4078 data bytes of a page.
  const size_t pages = (n + 2) / 3;
  std::vector<char> batch(pages * 4096, 'r');
  off_t at = 0;
  const off_t size = off_t{kExtentPages} * 4096;
  for (auto _ : state) {
    if (at + static_cast<off_t>(batch.size()) > size) at = 0;
    if (pwrite(fd, batch.data(), batch.size(), at) != static_cast<ssize_t>(batch.size()) ||
        fdatasync(fd) != 0) {
      state.SkipWithError("pwrite");
      break;
    }
    at += static_cast<off_t>(batch.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  close(fd);
}
BENCHMARK(BM_BatchWriteSync)->RangeMultiplier(2)->Range(1, 256)->UseRealTime();

[[maybe_unused]] const bool registered = (vkmbench::atSetUp(setUp, tearDown), true);

}  // namespace
