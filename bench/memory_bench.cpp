// Cost of tagged private memory against the plain heap: xcsGetMem plus
// xcsFreeMem next to malloc plus free, for a small and a page-sized block.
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

}  // namespace

BENCHMARK(BM_TaggedGetFree)->Arg(64)->Arg(4096);
BENCHMARK(BM_MallocFree)->Arg(64)->Arg(4096);
