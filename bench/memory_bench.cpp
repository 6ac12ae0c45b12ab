// Cost of tagged private memory against the plain heap: xcsGetMem plus
// xcsFreeMem next to malloc plus free, for a small and a page-sized block,
// and their ratio for the small one.
// The calling thread has a thread block (benchroot.h starts the private
// subpool on the main thread), so the function-stack contract of both calls
// is paid as in the server.
#include <benchmark/benchmark.h>
#include <cstdlib>

#include "benchroot.h"
#include "xcs.h"

namespace {

void BM_TaggedGetFree(benchmark::State& state) {
  const auto len = static_cast<u32>(state.range(0));
  for (auto _ : state) {
    void* p = nullptr;
    xcsGetMem(23, 1, len, 0, &p);
    benchmark::DoNotOptimize(p);
    xcsFreeMem(23, p);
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
      xcsGetMem(23, 1, len, 0, &p);
      benchmark::DoNotOptimize(p);
      xcsFreeMem(23, p);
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

}  // namespace

BENCHMARK(BM_TaggedGetFree)->Arg(64)->Arg(4096);
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(4096);
BENCHMARK(BM_TaggedAgainstMalloc)->Arg(64)->Iterations(200);
