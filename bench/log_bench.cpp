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
// The aims' cases run their kinds of work in alternated rounds within one
// run, so that the disk's changing speed on a shared machine falls on all
// of them alike, and print each ratio's least, median and greatest value
// over the rounds (counters *_min, *_median, *_max):
//   BM_Aim1_*: 64 forced writers against raw group commit at 64 records
//     per flush (one write and one fdatasync per batch, one thread) and
//     against the model of the log's protocol (logmodel.h), in each
//     write-integrity mode; one forced writer against one page written
//     and fdatasync'ed (time per record, log over page);
//   BM_Aim2_GroupCommit: the commit option with group commit on
//     (GroupCommitWaiters 2) over the same forced writes with it off, at
//     1, 8 and 64 writers.
//
// The log lives under the data root, which is on the build tree's file
// system unless TMPDIR says otherwise; the restart point follows the
// writes, so the circular log's extents are reclaimed and reused.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "benchanchor.h"
#include "benchroot.h"
#include "logmodel.h"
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
  if (rc != 0) return vkmbench::failed("hlgStartLog " + name + " at " + logPath, rc);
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
  if (std::string error = vkmbench::makeQueueManagerSubpool(name, kQMgrAttributes, &qmgr, &anchor);
      !error.empty()) {
    return error;
  }
  logPath = vkmbench::dataRoot() + "/log/" + name + "/";
  std::filesystem::create_directories(logPath);
  HCFG c = config();
  const xcsRC rc = hlgCreateLog(name.c_str(), vkmbench::dataRoot().c_str(), logPath.c_str(), &c);
  if (rc != 0) return vkmbench::failed("hlgCreateLog " + name + " at " + logPath, rc);
  return startLog();
}

void tearDown() {
  stopLog();
  hlgDeleteLog(name.c_str(), vkmbench::dataRoot().c_str(), logPath.c_str());
  zslDestroySessionAnchor(&anchor);
  xcsTerminate(qmgr, xcsTERM_DESTROY);
}

// The log of a benchmark's mode (group commit, write integrity), restarted
// in its set-up step, before any of its threads runs: a restart while they
// attach would stop the log under them.  Its error, if any, fails the run.
std::string restartError;
template <bool Group, u16 Integrity>
void restartFor(const benchmark::State&) {
  if (Group == groupCommit && Integrity == writeIntegrity && started) return;
  stopLog();
  groupCommit = Group;
  writeIntegrity = Integrity;
  restartError = startLog();
}

// The thread's logger user, attached for its run; null once the case has
// been failed (the log's restart failed, or the attach).
LoggerLocalAnchor* attachUser(benchmark::State& state) {
  if (!restartError.empty()) {
    state.SkipWithError(restartError.c_str());
    return nullptr;
  }
  LoggerLocalAnchor* user = nullptr;
  if (hlgInitialise(name.c_str(), vkmbench::dataRoot().c_str(), &user) != 0) {
    state.SkipWithError("hlgInitialise");
    return nullptr;
  }
  return user;
}

// One logger user per benchmark thread, attached for the thread's run.
void forcedWrites(benchmark::State& state, bool group) {
  LoggerLocalAnchor* user = attachUser(state);
  if (user == nullptr) return;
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
BENCHMARK(BM_ForcedWrite)
    ->Setup(restartFor<false, alnWRITE_TRIPLE>)
    ->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_ForcedWriteGroupCommit)
    ->Setup(restartFor<true, alnWRITE_TRIPLE>)
    ->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
// The other write-integrity modes (the log's default is TripleWrite): a
// partial tail page costs DoubleWrite and TripleWrite a second synchronous
// write, SingleWrite none.
void BM_ForcedWriteDoubleWrite(benchmark::State& state) { forcedWrites(state, false); }
void BM_ForcedWriteSingleWrite(benchmark::State& state) { forcedWrites(state, false); }
BENCHMARK(BM_ForcedWriteDoubleWrite)
    ->Setup(restartFor<false, alnWRITE_DOUBLE>)
    ->Threads(1)->Threads(64)->UseRealTime();
BENCHMARK(BM_ForcedWriteSingleWrite)
    ->Setup(restartFor<false, alnWRITE_SINGLE>)
    ->Threads(1)->Threads(64)->UseRealTime();

// A preformatted file of the log's extent size in the same directory.
int baselineFile() {
  const std::string path = logPath + "baseline.dat";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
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

// ---------------------------------------------------------------------------
// The aims: kinds of work in alternated rounds.
// ---------------------------------------------------------------------------

// Records each thread writes in each turn (one when VKM_BENCH_QUICK makes
// the run as short as it gets).
u32 turnOps() { return vkmbench::minTime(1) < 1 ? 1 : 100; }
// Rounds of a case: 3, or VKM_BENCH_ROUNDS.
int rounds() {
  const char* r = getenv("VKM_BENCH_ROUNDS");
  return r != nullptr && atoi(r) > 0 ? atoi(r) : 3;
}

// The turns of a case: every thread does its share of one kind of work,
// then waits for the others; the last to arrive marks the time and gets
// the next kind ready (prepare).  Odd rounds take the kinds in the
// reverse order, so that neither kind always follows the other.  Made in
// the case's set-up step, before its threads run.
struct TurnMark {
  void operator()() noexcept;
};
std::vector<double> marks;
std::function<void(u32 kind)> prepare;
u32 kindsPerRound = 1;
std::unique_ptr<std::barrier<TurnMark>> turns;
// The kind of work of turn t (0 is the first turn of the first round).
u32 kindOfTurn(size_t t) {
  const u32 at = static_cast<u32>(t % kindsPerRound);
  return (t / kindsPerRound) % 2 == 0 ? at : kindsPerRound - 1 - at;
}
void TurnMark::operator()() noexcept {
  const u32 next = kindOfTurn(marks.size());
  marks.push_back(vkmbench::wallNs());
  if (prepare) prepare(next);
}
void makeTurns(const benchmark::State& state, u32 kinds, std::function<void(u32)> ready) {
  marks.clear();
  kindsPerRound = kinds;
  prepare = std::move(ready);
  turns = std::make_unique<std::barrier<TurnMark>>(state.threads());
}

// One thread's rounds: in each iteration each kind of work in turn, ops
// times on this thread.  A thread that failed still arrives at every turn.
// Returns the first failure's text.
std::string runRounds(benchmark::State& state, std::vector<std::function<u32()>> kinds) {
  std::string failed;
  turns->arrive_and_wait();
  size_t turn = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      auto& work = kinds[kindOfTurn(turn++)];
      for (u32 i = 0; i < turnOps() && failed.empty(); ++i) {
        const u32 rc = work();
        if (rc != 0) failed = "failed with " + std::to_string(rc);
      }
      turns->arrive_and_wait();
    }
  }
  return failed;
}

// On thread 0 after the rounds: the ratio of kind a's rate over kind b's
// in each round, when a turn of a did itemsA items and one of b itemsB,
// as counters name_min, name_median and name_max; printed too.
void ratio(benchmark::State& state, const std::string& what, const char* name, u32 a,
           double itemsA, u32 b, double itemsB) {
  std::vector<double> r;
  for (size_t at = 0; at + kindsPerRound < marks.size(); at += kindsPerRound) {
    // The turns of kinds a and b in this round.
    size_t ka = at, kb = at;
    for (size_t t = at; t < at + kindsPerRound; ++t) {
      if (kindOfTurn(t) == a) ka = t;
      if (kindOfTurn(t) == b) kb = t;
    }
    const double ta = marks[ka + 1] - marks[ka];
    const double tb = marks[kb + 1] - marks[kb];
    if (ta > 0 && tb > 0) r.push_back((itemsA / ta) / (itemsB / tb));
  }
  if (r.empty()) return;
  std::sort(r.begin(), r.end());
  state.counters[std::string(name) + "_min"] = r.front();
  state.counters[std::string(name) + "_median"] = r[r.size() / 2];
  state.counters[std::string(name) + "_max"] = r.back();
  double load = 0;
  getloadavg(&load, 1);
  fprintf(stderr, "\n%s: %s over %u rounds: min %.3f median %.3f max %.3f (load average %.1f)\n",
          what.c_str(), name, static_cast<u32>(r.size()), r.front(), r[r.size() / 2],
          r.back(), load);
}

const char* modeName() {
  return writeIntegrity == alnWRITE_SINGLE   ? "SingleWrite"
         : writeIntegrity == alnWRITE_DOUBLE ? "DoubleWrite"
                                             : "TripleWrite";
}

// A forced write of the thread's user; 0 when it succeeded.
u32 forceOne(LoggerLocalAnchor* user, const std::vector<u8>& record, u32 option) {
  const void* parts[1] = {record.data()};
  const u32 lengths[1] = {kRecord};
  LSN lsn{};
  const u32 rc = hlgWriteLogRecord(user, 1, parts, lengths, option, 0, &lsn);
  if (rc != 0 && rc != hrcW_LOG_GETTING_FULL) return rc;
  if (sinceRestart.fetch_add(1) % 512 == 511) hlgSetLogRestartLSN(user, hlgRESTART_CHECKPOINT, lsn);
  return 0;
}

std::unique_ptr<vkmbench::LogModel> model;
int rawFile = -1;

template <u16 Integrity>
void aim1SetUp(const benchmark::State& state) {
  restartFor<false, Integrity>(state);
  const auto mode = Integrity == alnWRITE_SINGLE   ? vkmbench::LogModel::Mode::Single
                    : Integrity == alnWRITE_DOUBLE ? vkmbench::LogModel::Mode::Double
                                                   : vkmbench::LogModel::Mode::Triple;
  model = std::make_unique<vkmbench::LogModel>(logPath + "model.dat", mode, kExtentPages);
  rawFile = baselineFile();
  makeTurns(state, 3, {});
}
void aim1TearDown(const benchmark::State&) {
  model.reset();
  if (rawFile >= 0) close(rawFile);
  rawFile = -1;
  turns.reset();
}

// Raw group commit's flush at n records: one write of the pages that hold
// them and one fdatasync, at successive offsets of the file.
u32 rawFlush(u32 n) {
  static off_t at = 0;
  static std::vector<char> batch;
  batch.resize((n + 2) / 3 * 4096, 'r');
  const off_t size = off_t{kExtentPages} * 4096;
  if (at + static_cast<off_t>(batch.size()) > size) at = 0;
  if (pwrite(rawFile, batch.data(), batch.size(), at) != static_cast<ssize_t>(batch.size()) ||
      fdatasync(rawFile) != 0) {
    return 1;
  }
  at += static_cast<off_t>(batch.size());
  return 0;
}

// 64 forced writers: raw group commit at 64 records per flush (thread 0
// writes as many records as the 64 threads), the model, the log.
void BM_Aim1_ForcedWriters(benchmark::State& state) {
  if (!model || !model->ok() || rawFile < 0) {
    state.SkipWithError("baseline files");
    return;
  }
  LoggerLocalAnchor* user = attachUser(state);
  if (user == nullptr) return;
  const u32 threads = static_cast<u32>(state.threads());
  const std::vector<u8> record(kRecord, static_cast<u8>(state.thread_index()));
  const bool first = state.thread_index() == 0;
  const std::string failed = runRounds(
      state, {[&] { return first ? rawFlush(threads) : 0u; },
              [&] {
                return model->commit(reinterpret_cast<const char*>(record.data()), kRecord) ? 0u
                                                                                            : 1u;
              },
              [&] { return forceOne(user, record, hlgWRITE_FORCE); }});
  hlgTerminate(user);
  if (!failed.empty()) state.SkipWithError(failed.c_str());
  if (first) {
    const double records = static_cast<double>(threads) * turnOps();
    const std::string what = std::string("aim 1, 64 forced writers, ") + modeName();
    ratio(state, what, "log_over_raw", 2, records, 0, records);
    ratio(state, what, "log_over_model", 2, records, 1, records);
    ratio(state, what, "model_over_raw", 1, records, 0, records);
  }
}
BENCHMARK(BM_Aim1_ForcedWriters)
    ->Name("BM_Aim1_ForcedWriters/TripleWrite")
    ->Setup(aim1SetUp<alnWRITE_TRIPLE>)->Teardown(aim1TearDown)
    ->Threads(64)->Iterations(rounds())->UseRealTime();
BENCHMARK(BM_Aim1_ForcedWriters)
    ->Name("BM_Aim1_ForcedWriters/SingleWrite")
    ->Setup(aim1SetUp<alnWRITE_SINGLE>)->Teardown(aim1TearDown)
    ->Threads(64)->Iterations(rounds())->UseRealTime();
BENCHMARK(BM_Aim1_ForcedWriters)
    ->Name("BM_Aim1_ForcedWriters/DoubleWrite")
    ->Setup(aim1SetUp<alnWRITE_DOUBLE>)->Teardown(aim1TearDown)
    ->Threads(64)->Iterations(rounds())->UseRealTime();

// One forced writer against one page written and fdatasync'ed: the
// counter is the log's time per record over the page's (aim: 1.5 at most).
void BM_Aim1_OneWriter(benchmark::State& state) {
  if (rawFile < 0) {
    state.SkipWithError("baseline file");
    return;
  }
  LoggerLocalAnchor* user = attachUser(state);
  if (user == nullptr) return;
  const std::vector<u8> record(kRecord, 1);
  const std::vector<char> page(4096, 'p');
  off_t at = 0;
  const std::string failed =
      runRounds(state, {[&] {
                          const bool ok = pwrite(rawFile, page.data(), page.size(), at) == 4096 &&
                                          fdatasync(rawFile) == 0;
                          at = (at + 4096) % (off_t{kExtentPages} * 4096);
                          return ok ? 0u : 1u;
                        },
                        [&] { return forceOne(user, record, hlgWRITE_FORCE); }});
  hlgTerminate(user);
  if (!failed.empty()) state.SkipWithError(failed.c_str());
  // Time over time: the page's rate over the log's.
  ratio(state, "aim 1, one forced writer", "log_time_over_page_write", 0, 1, 1, 1);
}
void oneWriterSetUp(const benchmark::State& state) {
  restartFor<false, alnWRITE_TRIPLE>(state);
  rawFile = baselineFile();
  makeTurns(state, 2, {});
}
void oneWriterTearDown(const benchmark::State&) {
  if (rawFile >= 0) close(rawFile);
  rawFile = -1;
  turns.reset();
}
BENCHMARK(BM_Aim1_OneWriter)
    ->Setup(oneWriterSetUp)->Teardown(oneWriterTearDown)
    ->Threads(1)->Iterations(rounds())->UseRealTime();

// Group commit on over off: the same commit-forced records, with the
// log's GroupCommitWaiters set to 0 and to 2 in turns (the setting is read
// at every write, and by the log I/O program at every wait).
void BM_Aim2_GroupCommit(benchmark::State& state) {
  LoggerLocalAnchor* user = attachUser(state);
  if (user == nullptr) return;
  const std::vector<u8> record(kRecord, static_cast<u8>(state.thread_index()));
  const auto commit = [&] { return forceOne(user, record, hlgWRITE_COMMIT); };
  const std::string failed = runRounds(state, {commit, commit});
  hlgTerminate(user);
  if (!failed.empty()) state.SkipWithError(failed.c_str());
  if (state.thread_index() == 0) {
    const double records = static_cast<double>(state.threads()) * turnOps();
    ratio(state, "aim 2, group commit, " + std::to_string(state.threads()) + " writers",
          "on_over_off", 1, records, 0, records);
  }
}
void aim2SetUp(const benchmark::State& state) {
  restartFor<false, alnWRITE_TRIPLE>(state);
  makeTurns(state, 2, [](u32 kind) {
    if (started && vklz_krcbp != nullptr) {
      __atomic_store_n(&vklz_krcbp->GroupCommitWaiters, kind == 1 ? 2u : 0u, __ATOMIC_SEQ_CST);
    }
  });
}
// The last turn's end set the setting back to off, as the log was started.
void aim2TearDown(const benchmark::State&) { turns.reset(); }
BENCHMARK(BM_Aim2_GroupCommit)
    ->Setup(aim2SetUp)->Teardown(aim2TearDown)
    ->Threads(1)->Threads(8)->Threads(64)->Iterations(rounds())->UseRealTime();

[[maybe_unused]] const bool registered = (vkmbench::atSetUp(setUp, tearDown), true);

}  // namespace
