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
//
// The same run: DISPLAY QUEUE(BQ.*) ALL over the thousand local queues
// BQ.0 .. BQ.999 through the command runner against the kernel's own part
// of it over the fast path (the object list, one inquiry of the local
// queues' attributes per name, the list deleted).  Counter:
// ns_per_display; aims: fast path within 2 x the baseline, agent-bound
// within 4 x.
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
    ratio("display/fastpath", "list/fastpath");
    ratio("display/standard", "list/fastpath");
    ratio("display/standard", "list/standard");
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

// One round: one inquiry of the thousand queues.
void Display(benchmark::State& state, const std::string& what) {
  std::string error = world.workerOf(what);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  double total = 0;
  long rounds = 0;
  for (auto _ : state) {
    const double start = vkmbench::wallNs();
    if (write(world.worker.To, "1\n", 2) != 2) {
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
  const double each = total / static_cast<double>(rounds);
  state.counters["ns_per_display"] = each;
  state.counters["ns_per_queue"] = each / 1000;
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

void BM_ListFastPath(benchmark::State& s) { Display(s, "list/fastpath"); }
void BM_DisplayFastPath(benchmark::State& s) { Display(s, "display/fastpath"); }
void BM_ListAgent(benchmark::State& s) { Display(s, "list/standard"); }
void BM_DisplayAgent(benchmark::State& s) { Display(s, "display/standard"); }
BENCHMARK(BM_ListFastPath)->UseManualTime()->MinTime(vkmbench::minTime(1.0));
BENCHMARK(BM_DisplayFastPath)->UseManualTime()->MinTime(vkmbench::minTime(1.0));
BENCHMARK(BM_ListAgent)->UseManualTime()->MinTime(vkmbench::minTime(1.0));
BENCHMARK(BM_DisplayAgent)->UseManualTime()->MinTime(vkmbench::minTime(1.0));

}  // namespace
