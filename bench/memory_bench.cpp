// Cost of tagged private memory against the plain heap: xcsGetMem plus
// xcsFreeMem next to malloc plus free, for a small and a page-sized block,
// and their ratio for the small one; of a small block of a shared-memory
// extent against the same; and of a block handle's conversion to its
// address.
// The calling thread has a thread block (benchroot.h starts the private
// subpool on the main thread), so the function-stack contract of both calls
// is paid as in the server.
#include <benchmark/benchmark.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "benchroot.h"
#include "ktlxshm.h"
#include "xcs.h"

namespace {

void BM_TaggedGetFree(benchmark::State& state) {
  const auto len = static_cast<u32>(state.range(0));
  for (auto _ : state) {
    void* p = nullptr;
    xcsGetMem(fn23::component, 1, len, 0, &p);
    benchmark::DoNotOptimize(p);
    xcsFreeMem(fn23::component, p);
  }
}

void BM_MallocFree(benchmark::State& state) {
  const auto len = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = malloc(len);
    benchmark::DoNotOptimize(p);
    free(p);
  }
}

// The ratio, measured in one benchmark so that both sides see the same
// machine: rounds of tagged and of plain blocks take turns, timed by the
// thread's processor time; the counters give the time of each per block
// and the quotient.  Nothing fails on the ratio: the figures are for
// reading.
using vkmbench::threadCpuNs;
constexpr int kBlocks = 4000;

void BM_TaggedAgainstMalloc(benchmark::State& state) {
  const auto len = static_cast<u32>(state.range(0));
  double taggedNs = 0, mallocNs = 0;
  for (auto _ : state) {
    double t = threadCpuNs();
    for (int i = 0; i < kBlocks; ++i) {
      void* p = nullptr;
      xcsGetMem(fn23::component, 1, len, 0, &p);
      benchmark::DoNotOptimize(p);
      xcsFreeMem(fn23::component, p);
    }
    taggedNs += threadCpuNs() - t;
    t = threadCpuNs();
    for (int i = 0; i < kBlocks; ++i) {
      void* p = malloc(len);
      benchmark::DoNotOptimize(p);
      free(p);
    }
    mallocNs += threadCpuNs() - t;
  }
  const double n = static_cast<double>(state.iterations()) * kBlocks;
  state.counters["tagged_ns"] = taggedNs / n;
  state.counters["malloc_ns"] = mallocNs / n;
  state.counters["tagged_over_malloc"] = mallocNs > 0 ? taggedNs / mallocNs : 0;
}

// A shared-memory block of 64 bytes taken from one extent and given back
// (xstAllocBlockInExtent, xstFreeBlockInExtent: the extent lock, the
// free-chunk tree's descent and merge, the block's header and trailer),
// against malloc plus free, in alternated rounds as above.  With holes > 0
// the extent first gets that many free chunks of the same size between
// live blocks, so each take descends that far into the tree.
void BM_ExtentBlockAgainstMalloc(benchmark::State& state) {
  const auto holes = static_cast<int>(state.range(0));
  ConnExtentList* list = nullptr;
  if (xstCreateConnExtentList(&list) != 0) {
    state.SkipWithError("no extent list");
    return;
  }
  const std::string path = vkmbench::dataRoot() + "/memory_bench.ext";
  i32 id = -1;
  void* base = nullptr;
  if (xstCreateExtent2(path.c_str(), 0, 1u << 20, &id, &base, list) != 0) {
    xstDestroyConnExtentList(list);
    state.SkipWithError("no extent");
    return;
  }
  const HSHMEMS noSet{0, 0, 0, {0, 0, 0, 0}};
  std::vector<HSHMEMB> kept(static_cast<size_t>(2 * holes));
  for (HSHMEMB& b : kept) xstAllocBlockInExtent(id, 64, 0, list, noSet, &b);
  for (int i = 0; i < holes; i++) xstFreeBlockInExtent(id, list, kept[static_cast<size_t>(2 * i)]);
  double blockNs = 0, mallocNs = 0;
  bool failed = false;
  for (auto _ : state) {
    double t = threadCpuNs();
    for (int i = 0; i < kBlocks; ++i) {
      HSHMEMB b{};
      failed |= xstAllocBlockInExtent(id, 64, 0, list, noSet, &b) != 0;
      benchmark::DoNotOptimize(b);
      failed |= xstFreeBlockInExtent(id, list, b) != 0;
    }
    blockNs += threadCpuNs() - t;
    t = threadCpuNs();
    for (int i = 0; i < kBlocks; ++i) {
      void* p = malloc(64);
      benchmark::DoNotOptimize(p);
      free(p);
    }
    mallocNs += threadCpuNs() - t;
  }
  if (failed) state.SkipWithError("a block was refused");
  const double n = static_cast<double>(state.iterations()) * kBlocks;
  state.counters["block_ns"] = blockNs / n;
  state.counters["malloc_ns"] = mallocNs / n;
  state.counters["block_over_malloc"] = mallocNs > 0 ? blockNs / mallocNs : 0;
  // The segment and its file go without the extent layer's destroy, which
  // looks for the file in a subpool's shmem directory.
  xstRemoveConnExtentFromList(list, id);
  shmdt(base);
  shmctl(id, IPC_RMID, nullptr);
  unlink(path.c_str());
  xstDestroyConnExtentList(list);
}

// A block handle of a set turned into the block's address: through the
// calling thread's address cache (the hit path every lock front and list
// takes), and with the thread's cache entry for the extent dropped first,
// so that each conversion takes the slow path through the process's set
// connections (the extent stays attached).
struct HandleSet {
  xihSubpoolCtl* sp = nullptr;
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB block{};
  std::string start() {
    const std::string name = "MBENCH" + std::to_string(getpid());
    xcsRC rc = xstSharedMemInitPhase1(name.c_str(), 0x1000, vkmbench::dataRoot().c_str(), &sp);
    if (rc != 0) return vkmbench::failed("xstSharedMemInitPhase1 subpool " + name, rc);
    HSHMEMB control{};
    HMTX m{};
    rc = xcsCreateSharedMemSet2(sp->Handle, "HANDLES", nullptr, 0, 64 * 1024, 0, 0, &set, &control,
                                &m);
    if (rc != 0) return vkmbench::failed("xcsCreateSharedMemSet2 HANDLES", rc);
    rc = xcsAllocateMemBlock(set, 64, 0, &block, nullptr);
    return rc == 0 ? std::string() : vkmbench::failed("xcsAllocateMemBlock", rc);
  }
  void end() {
    if (!xcsIsNullHSHMEMS(set)) xcsDestroySharedMemSet(set, 0);
    if (sp != nullptr) xstSharedMemTermPhase2(sp);
  }
};
HandleSet handles;
const bool handlesRegistered =
    (vkmbench::atSetUp([] { return handles.start(); }, [] { handles.end(); }), true);

void BM_BlockHandleToAddress(benchmark::State& state) {
  const bool miss = state.range(0) != 0;
  void* p = nullptr;
  bool failed = false;
  for (auto _ : state) {
    if (miss) xstInvalidateCacheSlot(handles.block.Shmid);
    failed |= xcsHSHMEMBtoPTRFn(&handles.block, &p) != 0;
    benchmark::DoNotOptimize(p);
  }
  if (failed || p == nullptr) state.SkipWithError("the handle was not converted");
}

}  // namespace

BENCHMARK(BM_BlockHandleToAddress)->Arg(0)->Arg(1);
BENCHMARK(BM_TaggedGetFree)->Arg(64)->Arg(4096);
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(4096);
BENCHMARK(BM_TaggedAgainstMalloc)->Arg(64)->Iterations(200);
BENCHMARK(BM_ExtentBlockAgainstMalloc)->Arg(0)->Arg(32)->Iterations(100);
