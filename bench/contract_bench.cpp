// Cost of the function-stack contract: a small function with XTR_FUNCTION
// and XTR_RETURN against the same function without them, with the calling
// thread's block present and trace off.
#include <benchmark/benchmark.h>

#include "benchroot.h"
#include "xcs.h"

namespace {

__attribute__((noinline)) xcsRC plain(u32 x) {
  benchmark::DoNotOptimize(x);
  return x & 1;
}

__attribute__((noinline)) xcsRC traced(u32 x) {
  ::xtr::FunctionScope xtr_scope_{xtrFunctionId(23, 99)};  // what XTR_FUNCTION makes
  benchmark::DoNotOptimize(x);
  XTR_RETURN(x & 1);
}

void BM_Plain(benchmark::State& state) {
  u32 i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(plain(i++));
}
BENCHMARK(BM_Plain);

void BM_Contract(benchmark::State& state) {
  u32 i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(traced(i++));
}
BENCHMARK(BM_Contract);

}  // namespace
