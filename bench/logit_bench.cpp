// Unforced 1 KiB records through the log manager (almLogIt: a session
// header, the counters under ALMG's mutex) from 1 and 8 threads, each
// attached with a logger handle of its own, against the same 192-byte
// header and 1 KiB body handed to hlgWriteLogRecord directly by the same
// kind of thread, in the same run and on the same log.  The log manager
// adds a header check and a counter update under its mutex; the aim is
// within 1.3 times the baseline.
//
// The queue manager is the least the log manager needs: its subpool and
// session anchor, the data layer's catalogue set for ALMG, the log created
// under the data root and started by almStartup with the build tree's
// log I/O program.  The restart point follows the writes, so the circular
// log's extents are reused rather than the log filling up.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "alm.h"
#include "benchanchor.h"
#include "benchroot.h"
#include "vklpcb.h"

namespace {

constexpr u16 kQMgrAttributes = 0x2202;
constexpr u32 kBody = 1024;
constexpr xcsRC kGettingFull = 0x10806717;

std::string name;
std::string logPath;
HSUBPOOL qmgr{};
LSAB* anchor = nullptr;
bool started = false;
pid_t logIo = 0;  // the log I/O program the logger started
std::atomic<u32> sinceRestart{0};

// Whether pid is a child of this process that has not been reaped: only
// such a pid is waited for.
bool ownChild(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  long parent = 0;
  return sscanf(line.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
         parent == static_cast<long>(getpid());
}

// The log I/O program's end: it detaches from the subpool's segments and
// the trace segment as it goes, so it must have gone before they and the
// data root are removed, or it could make the trace segment again.
void awaitLogIo() {
  if (!ownChild(logIo)) return;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    const pid_t got = waitpid(logIo, nullptr, WNOHANG);
    if (got == logIo || got < 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string setUp() {
  name = "QMLOGIT" + std::to_string(getpid());
  // The log I/O program is started from <installation root>/bin.
  setenv("VKM_INSTALL_ROOT", vkmbench::buildDir().c_str(), 1);
  if (std::string error = vkmbench::makeQueueManagerSubpool(name, kQMgrAttributes, &qmgr, &anchor);
      !error.empty()) {
    return error;
  }
  ASAB& sa = anchor->DataLayerArea;
  memset(&sa, 0, sizeof sa);
  memcpy(sa.EyeCatcher, "ASAB", 4);
  sa.QueueSet = sa.TranSet = NULL_HSHMEMS;
  sa.LogManagerBlock = NULL_HSHMEMB;
  sa.NoObjectQid[0] = sa.NoObjectQid[1] = 0xFFFFFFFF;
  reinterpret_cast<XTranid*>(sa.NoTranIdentity)->Leading = 2;
  HSHMEMB base{};
  HMTX mutex{};
  xcsRC rc = xcsCreateSharedMemSet2(qmgr, aocCATALOGUE_SET, nullptr, 3, 131072, 256,
                                    xcsSHM_CLEAR | xcsSHM_MUTEX | xcsSHM_GROWABLE,
                                    &sa.CatalogueSet, &base, &mutex);
  if (rc != 0) return vkmbench::failed("xcsCreateSharedMemSet2 catalogue set", rc);
  logPath = vkmbench::dataRoot() + "/log/" + name + "/";
  std::filesystem::create_directories(logPath);
  HCFG c = alnDEFAULT_HCFG;
  c.PrimaryFiles = 4;
  c.SecondaryFiles = 2;
  c.FilePages = 1024;
  c.BufferPages = 64;
  rc = hlgCreateLog(name.c_str(), vkmbench::dataRoot().c_str(), logPath.c_str(), &c);
  if (rc != 0) return vkmbench::failed("hlgCreateLog " + name + " at " + logPath, rc);
  KernelCallerContext context{};
  context.Subpool = qmgr;
  rc = almStartup(&context);
  if (rc != 0) return vkmbench::failed("almStartup (log manager) " + name, rc);
  started = true;
  logIo = static_cast<pid_t>(anchor->Helpers[1].ProcessId);
  return {};
}

void tearDown() {
  KernelCallerContext context{};
  context.Subpool = qmgr;
  if (started) almShutdown(&context, 0);
  awaitLogIo();
  hlgDeleteLog(name.c_str(), vkmbench::dataRoot().c_str(), logPath.c_str());
  zslDestroySessionAnchor(&anchor);
  xcsTerminate(qmgr, xcsTERM_DESTROY);
}

// A benchmark thread attached as the data layer attaches one: its own
// transaction anchor, attached to the log manager.
struct Attached {
  ATAB Anchor{};
  KernelCallerContext Context{};
  ALML* Thread = nullptr;
  Attached() {
    Context.Subpool = qmgr;
    Context.DataThreadBlock = &Anchor;
    if (almInitialise(&Context) == 0) Thread = almThread(&Context);
  }
  ~Attached() {
    if (Thread != nullptr) almTerminate(&Context);
  }
};

// The restart point follows the writes.
void followRestart(LoggerLocalAnchor* logger, const LSN& lsn) {
  if (sinceRestart.fetch_add(1) % 512 == 511) {
    hlgSetLogRestartLSN(logger, hlgRESTART_CHECKPOINT, lsn);
  }
}

void BM_LogIt(benchmark::State& state) {
  Attached a;
  if (a.Thread == nullptr) {
    state.SkipWithError("almInitialise");
    return;
  }
  std::vector<u8> body(kBody, static_cast<u8>(state.thread_index()));
  const void* parts[] = {body.data()};
  const u32 lengths[] = {kBody};
  ALRH header;
  almSessionHeader(&header, almOWNER_QUEUE, almOWNER_QUEUE + 1);
  for (auto _ : state) {
    LSN lsn{};
    const xcsRC rc = almLogIt(&a.Context, &header, 0, 1, parts, lengths, 0, NULL_HQC, &lsn);
    if (rc != 0) {
      state.SkipWithError(("almLogIt " + std::to_string(rc)).c_str());
      break;
    }
    followRestart(a.Thread->Logger, lsn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogIt)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: the same header and body straight to the logger.
void BM_WriteLogRecord(benchmark::State& state) {
  Attached a;
  if (a.Thread == nullptr) {
    state.SkipWithError("almInitialise");
    return;
  }
  std::vector<u8> body(kBody, static_cast<u8>(state.thread_index()));
  ALRH header;
  almSessionHeader(&header, almOWNER_QUEUE, almOWNER_QUEUE + 1);
  header.Length = sizeof header + kBody;
  const void* parts[] = {&header, body.data()};
  const u32 lengths[] = {sizeof header, kBody};
  for (auto _ : state) {
    LSN lsn{};
    const u32 rc = hlgWriteLogRecord(a.Thread->Logger, 2, parts, lengths, 0, 0, &lsn);
    if (rc != 0 && rc != kGettingFull) {
      state.SkipWithError(("hlgWriteLogRecord " + std::to_string(rc)).c_str());
      break;
    }
    followRestart(a.Thread->Logger, lsn);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLogRecord)->Threads(1)->Threads(8)->UseRealTime();

[[maybe_unused]] const bool registered = (vkmbench::atSetUp(setUp, tearDown), true);

}  // namespace
