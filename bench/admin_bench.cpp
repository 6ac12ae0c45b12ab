// Cost of one DEFINE QLOCAL(BQ.n) REPLACE with three attributes on a
// running queue manager: the service-provider define (lpiSPIDefine, the
// baseline) against the same definition as command text through the
// command runner (uscRunCommand, the text written to a null stream), over
// the fast-path connection and over the standard (agent) connection.  The
// queue manager is made with the kernel's own verbs in this process, with
// the default local queue the definitions are like, and then run by the
// build tree's qmexecctl; each case's worker (admin_bench_worker) connects
// before the case's rounds, and a round tells it to make n definitions.
// Counter: ns_per_define.  At the end the aims' ratios are printed: the
// fast-path command within 1.2 x the baseline, the agent-bound one within
// 1.5 x.  A case whose connection cannot be made (no fast path) is skipped.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "benchcontroller.h"
#include "benchworker.h"

namespace {

using vkmbench::Worker;

struct World {
  std::string dir = "ADMBENCH";
  pid_t controller = -1;
  Worker worker;
  std::string workerFor;
  std::map<std::string, double> results;  // ns per definition

  std::string setUp() {
    if (std::string error = vkmbench::startQueueManager(dir); !error.empty()) return error;
    for (const char* line : {"define SYSTEM.DEFAULT.LOCAL.QUEUE",
                             "define SYSTEM.CLUSTER.COMMAND.QUEUE"}) {
      if (std::string error = vkmbench::step(line); !error.empty()) return error;
    }
    if (std::string error = vkmbench::endKernelHere(dir); !error.empty()) return error;
    controller = vkmbench::startController(dir);
    return controller > 0 ? "" : "fork";
  }
  void tearDown() {
    auto ratio = [&](const char* of, const char* to) {
      if (results.count(of) == 0 || results.count(to) == 0) return;
      printf("admin_bench: %s / %s = %.2f\n", of, to, results[of] / results[to]);
    };
    ratio("text/fastpath", "spi/fastpath");
    ratio("text/standard", "spi/fastpath");
    ratio("text/standard", "spi/standard");
    vkmbench::stopWorker(worker);
    if (controller > 0) {
      kill(-controller, SIGKILL);
      waitpid(controller, nullptr, 0);
    }
  }
  std::string workerOf(const std::string& what) {
    if (what == workerFor) return "";
    vkmbench::stopWorker(worker);
    workerFor.clear();
    const std::string mode = what.substr(0, what.find('/'));
    const std::string binding = what.substr(what.find('/') + 1);
    if (std::string error = vkmbench::spawnWorker(
            {vkmbench::buildDir() + "/bench/admin_bench_worker", dir, mode, binding}, &worker);
        !error.empty()) {
      return error;
    }
    const std::string line = vkmbench::readLine(worker);
    if (line != "ready") return "worker: " + line;
    workerFor = what;
    return "";
  }
};
World world;

const bool registered = [] {
  vkmbench::atSetUp([] { return world.setUp(); }, [] { world.tearDown(); });
  return true;
}();

void Define(benchmark::State& state, const std::string& what) {
  std::string error = world.workerOf(what);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  constexpr long kPerRound = 50;
  const std::string line = std::to_string(kPerRound) + "\n";
  double total = 0;
  long rounds = 0;
  for (auto _ : state) {
    const double start = vkmbench::wallNs();
    if (write(world.worker.To, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      state.SkipWithError("write to the worker");
      return;
    }
    const std::string got = vkmbench::readLine(world.worker);
    if (got != "done") {
      state.SkipWithError(("worker: " + got).c_str());
      return;
    }
    const double ns = vkmbench::wallNs() - start;
    state.SetIterationTime(ns / 1e9);
    total += ns;
    ++rounds;
  }
  const double each = total / (static_cast<double>(rounds) * kPerRound);
  state.counters["ns_per_define"] = each;
  state.SetItemsProcessed(kPerRound * rounds);
  world.results[what] = each;
}

void BM_SpiDefineFastPath(benchmark::State& s) { Define(s, "spi/fastpath"); }
void BM_CommandFastPath(benchmark::State& s) { Define(s, "text/fastpath"); }
void BM_SpiDefineAgent(benchmark::State& s) { Define(s, "spi/standard"); }
void BM_CommandAgent(benchmark::State& s) { Define(s, "text/standard"); }
BENCHMARK(BM_SpiDefineFastPath)->UseManualTime()->MinTime(vkmbench::minTime(0.5));
BENCHMARK(BM_CommandFastPath)->UseManualTime()->MinTime(vkmbench::minTime(0.5));
BENCHMARK(BM_SpiDefineAgent)->UseManualTime()->MinTime(vkmbench::minTime(0.5));
BENCHMARK(BM_CommandAgent)->UseManualTime()->MinTime(vkmbench::minTime(0.5));

}  // namespace
