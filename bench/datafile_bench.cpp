// Cost of the data-file layer against the bare system calls: adhWrite and
// adhRead of 4 KiB at sequential and at random positions of a 16 MiB file
// held open, against pwrite and pread on the same file in the same run;
// and one lookup by address in a full table of 100 open files (the file
// looked up in the last slot, the longest search).  Common services run in
// a private subpool so that every call pays its function-stack entry as in
// the queue manager.  The files live in a private directory removed at the
// end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "adh.h"
#include "benchroot.h"
#include "xcs.h"

namespace {

constexpr u32 kBlock = 4096;
constexpr u32 kFileSize = 16u << 20;
constexpr u32 kBlocks = kFileSize / kBlock;
constexpr u32 kTableFiles = 100;

struct Bench {
  std::string root;
  HSUBPOOL mini{};
  ATAB anchor{};
  ADIG global{};
  KernelCallerContext context{};
  ADHA file{};
  int fd = -1;  // the baseline's own descriptor on the same file
  std::vector<ADHA> table;
  std::vector<u32> random;
  std::vector<char> buffer = std::vector<char>(kBlock, 'b');
  bool ok = false;
  std::string error;  // what the set-up tried that failed

  // Whether a set-up step gave 0; its failure noted otherwise.
  bool step(const std::string& what, xcsRC rc) {
    if (rc != 0 && error.empty()) error = vkmbench::failed(what, rc);
    return rc == 0;
  }

  static ADHA address(const std::string& base, const std::string& name, u32 id) {
    ADHA a{};
    memcpy(a.EyeCatcher, "ADHA", 4);
    a.Version = 1;
    snprintf(a.FileName, sizeof a.FileName, "%s", name.c_str());
    snprintf(a.BaseDirectory, sizeof a.BaseDirectory, "%s", base.c_str());
    a.FileId[0] = id;
    a.FileId[1] = 0;
    return a;
  }

  Bench() {
    root = vkmbench::dataRoot();
    mini = vkmbench::privateSubpool();
    memcpy(anchor.EyeCatcher, "ATAB", 4);
    context.Subpool = mini;
    context.DataThreadBlock = &anchor;
    if (!step("adhInitialise", adhInitialise(&context))) return;
    const std::string dir = root + "/data";
    mkdir(dir.c_str(), 0770);
    // No queue manager started the layer: the bench holds the layer's
    // global block itself and names its directory as the data location.
    memcpy(global.EyeCatcher, "ADIG", 4);
    adipGData = &global;
    if (!step("adhSetLocation " + dir, adhSetLocation(&context, dir.c_str()))) return;
    file = address(dir, "queue", 1);
    if (!step("adhCreate " + dir + "/queue", adhCreate(&context, &file, adhCREATE_REPLACE, 0))) return;
    for (u32 b = 0; b < kBlocks; ++b)
      if (!step("adhWrite", adhWrite(&context, &file, 0, buffer.data(), b * kBlock, kBlock))) return;
    fd = open((dir + "/queue").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    std::mt19937 gen(42);
    for (int i = 0; i < 4096; ++i) random.push_back((gen() % kBlocks) * kBlock);
    for (u32 i = 0; i < kTableFiles - 1; ++i) {
      // Built with append: g++ 12 at -O3 reports a false overlap for
      // "t" + std::to_string(i).
      std::string name = "t";
      name.append(std::to_string(i));
      table.push_back(address(dir, name, 100 + i));
      if (!step("adhCreate " + dir + "/" + name, adhCreate(&context, &table.back(), adhCREATE_REPLACE, 0))) {
        return;
      }
    }
    ok = fd >= 0 && anchor.FileTable.InUse == kTableFiles;
    if (fd < 0) error = "open " + dir + "/queue";
    if (!ok && error.empty()) error = "the file table holds " + std::to_string(anchor.FileTable.InUse) + " files";
  }
  // The private subpool and the root belong to the bench helper, which
  // ends them after the benchmarks.
  ~Bench() {
    if (fd >= 0) close(fd);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

u32 sequential(uint64_t i) { return static_cast<u32>(i % kBlocks) * kBlock; }
u32 randomAt(uint64_t i) { return bench().random[i % bench().random.size()]; }

template <u32 (*Position)(uint64_t)>
void BM_AdhWrite(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) return state.SkipWithError(("set-up failed: " + b.error).c_str());
  uint64_t i = 0;
  for (auto _ : state) {
    if (adhWrite(&b.context, &b.file, 0, b.buffer.data(), Position(i++), kBlock) != 0)
      return state.SkipWithError("adhWrite");
  }
  state.SetBytesProcessed(static_cast<int64_t>(i) * kBlock);
}

template <u32 (*Position)(uint64_t)>
void BM_AdhRead(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) return state.SkipWithError(("set-up failed: " + b.error).c_str());
  uint64_t i = 0;
  u32 got = 0;
  for (auto _ : state) {
    if (adhRead(&b.context, &b.file, 0, b.buffer.data(), Position(i++), kBlock, &got) != 0)
      return state.SkipWithError("adhRead");
  }
  state.SetBytesProcessed(static_cast<int64_t>(i) * kBlock);
}

template <u32 (*Position)(uint64_t)>
void BM_Pwrite(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) return state.SkipWithError(("set-up failed: " + b.error).c_str());
  uint64_t i = 0;
  for (auto _ : state) {
    if (pwrite(b.fd, b.buffer.data(), kBlock, Position(i++)) != kBlock)
      return state.SkipWithError("pwrite");
  }
  state.SetBytesProcessed(static_cast<int64_t>(i) * kBlock);
}

template <u32 (*Position)(uint64_t)>
void BM_Pread(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) return state.SkipWithError(("set-up failed: " + b.error).c_str());
  uint64_t i = 0;
  for (auto _ : state) {
    if (pread(b.fd, b.buffer.data(), kBlock, Position(i++)) != kBlock)
      return state.SkipWithError("pread");
  }
  state.SetBytesProcessed(static_cast<int64_t>(i) * kBlock);
}

// The file in the table's last slot: the lookup compares all 100.
void BM_LookupInFullTable(benchmark::State& state) {
  Bench& b = bench();
  if (!b.ok) return state.SkipWithError(("set-up failed: " + b.error).c_str());
  ADIFTable& t = b.anchor.FileTable;
  const ADHA last = Bench::address("", "", t.Slots[t.InUse - 1].FileId[0]);
  const ADUTablePair pair{&b.context, &t};
  ADIF* slot = nullptr;
  for (auto _ : state) {
    if (aduLocateFileCtl(pair, &last, 0, &slot) != 0) return state.SkipWithError("lookup");
    benchmark::DoNotOptimize(slot);
  }
}

BENCHMARK_TEMPLATE(BM_AdhWrite, sequential);
BENCHMARK_TEMPLATE(BM_Pwrite, sequential);
BENCHMARK_TEMPLATE(BM_AdhRead, sequential);
BENCHMARK_TEMPLATE(BM_Pread, sequential);
BENCHMARK_TEMPLATE(BM_AdhWrite, randomAt);
BENCHMARK_TEMPLATE(BM_Pwrite, randomAt);
BENCHMARK_TEMPLATE(BM_AdhRead, randomAt);
BENCHMARK_TEMPLATE(BM_Pread, randomAt);
BENCHMARK(BM_LookupInFullTable);

}  // namespace
