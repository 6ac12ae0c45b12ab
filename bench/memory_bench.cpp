// Cost of tagged private memory against the plain heap: xcsGetMem plus
// xcsFreeMem next to malloc plus free, for a small and a page-sized block.
// The calling thread has a thread block (the private subpool is started
// once), so the function-stack contract of both calls is paid as in the
// server.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "xcs.h"

namespace {

// Started once for the whole program and never ended: the benchmarks run
// on the main thread, which keeps its block for the program's life.
bool startPrivateServices() {
  static const bool started = [] {
    if (getenv("VKM_DATA_ROOT") == nullptr) {
      static std::string root = "/tmp/vkmbench.XXXXXX";
      if (mkdtemp(root.data()) != nullptr) {
        setenv("VKM_DATA_ROOT", root.c_str(), 1);
        atexit([] { rmdir(root.c_str()); });  // the private subpool leaves it empty
      }
    }
    HSUBPOOL h{};
    return xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) ==
               0 &&
           xihThreadBlock() != nullptr;
  }();
  return started;
}

void BM_TaggedGetFree(benchmark::State& state) {
  if (!startPrivateServices()) {
    state.SkipWithError("xcsInitialize failed");
    return;
  }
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
