// Cost of the function-stack contract: a small function with XTR_FUNCTION
// and XTR_RETURN against the same function without them, with the calling
// thread's block present and trace off.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <string>
#include <unistd.h>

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

// One private connection for the whole run, so the thread has a block.
struct Connection {
  HSUBPOOL h{};
  std::string root;
  Connection() {
    char templ[] = "/tmp/vkmbench.XXXXXX";
    if (mkdtemp(templ) != nullptr) {
      root = templ;
      setenv("VKM_DATA_ROOT", templ, 1);
    }
    xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h);
  }
  ~Connection() {
    xcsTerminate(h, xcsTERM_PRIVATE);
    if (!root.empty()) rmdir(root.c_str());
  }
};
Connection& connection() {
  static Connection c;
  return c;
}

void BM_Plain(benchmark::State& state) {
  connection();
  u32 i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(plain(i++));
}
BENCHMARK(BM_Plain);

void BM_Contract(benchmark::State& state) {
  connection();
  if (xihThreadBlock() == nullptr) state.SkipWithError("no thread block");
  u32 i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(traced(i++));
}
BENCHMARK(BM_Contract);

}  // namespace
