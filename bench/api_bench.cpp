// Cost of a 1 KiB message put and got (VKPUT, then VKGET without a wait)
// by applications through their agents on a running queue manager, and the
// same work through the verb entry layer (zsqVKCONN, zsqVKPUT, zsqVKGET) in
// the worker's own process, each non-persistent and persistent outside
// syncpoint (every persistent put forces the log), from 1 process and from
// 16, each on a queue of its own; and the same applications connected
// through the fast path (the module apibind_r, the kernel in their own
// threads).  Socket: the same request and reply bytes
// ("ZMPU" with 1 KiB, "ZRPU"; "ZMGE", "ZRGE" with 1 KiB) over a Unix-domain
// socket, two round trips per put and get, by 1 and by 16 process pairs.
//
// The queue manager is made with the kernel's own verbs in this process (as
// the kernel tests' controller does, test/core/kernel_verbs.h), which first
// serves the entry-layer workers (api_entry_worker) attached to it; then it
// is ended and run by the build tree's qmexecctl for the applications
// (api_app_worker, libqmapi_r alone).  Each benchmark's workers are started
// before its rounds; a round tells every worker to make n puts and gets and
// lasts until the last has done them.  Counters: ns_per_putget, the time of
// one put and get in one process, and putgets_per_s, the rate of all
// processes together.  At the end the ratios of the aims are printed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "benchroot.h"
#include "kernel_verbs.h"
#include "benchcontroller.h"
#include "benchentry.h"
#include "benchworker.h"
#include "zimsg.h"

extern char** environ;

namespace {

constexpr int kQueues = 16;
constexpr int kMessage = 1024;

std::string queueName(int i) { return "KQ.A" + std::to_string(i); }

using vkmbench::readLine;
using vkmbench::spawnWorker;
using vkmbench::step;
using vkmbench::stopWorker;
using vkmbench::Worker;

// The socket baseline's pair: this client, forked, and its server, forked
// by it.  Only sockets and pipes are used there; both leave with _exit.
std::string forkSocketPair(Worker* w) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipe";
  const pid_t pid = fork();
  if (pid < 0) return "fork";
  if (pid == 0) {
    // Nothing of the other workers' pipes stays open here, or their ends
    // would never be seen closed.
    if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(1);
    close_range(3, ~0u, 0);
    in[0] = 0;
    out[1] = 1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) _exit(1);
    constexpr size_t kPut = zimZMPULength(0, kMessage), kPutReply = zimZRPULength(0, 0),
                     kGet = zmge::kLength, kGetReply = zrge::kData + kMessage;
    static char request[kPut], reply[kGetReply];
    memcpy(request, "ZMPU", 4);
    memcpy(reply, "ZRGE", 4);
    const auto exact = [](int fd, char* p, size_t n, bool write) {
      while (n > 0) {
        const ssize_t k = write ? ::write(fd, p, n) : ::read(fd, p, n);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
      }
      return true;
    };
    const pid_t server = fork();
    if (server == 0) {
      close(sv[0]);
      static char buf[kPut];
      for (;;) {
        if (!exact(sv[1], buf, kPut, false) || !exact(sv[1], reply, kPutReply, true)) _exit(0);
        if (!exact(sv[1], buf, kGet, false) || !exact(sv[1], reply, kGetReply, true)) _exit(0);
      }
    }
    close(sv[1]);
    static char back[kGetReply];
    dprintf(out[1], "ready\n");
    char line[64];
    size_t have = 0;
    for (;;) {
      const ssize_t k = read(in[0], line + have, sizeof line - 1 - have);
      if (k <= 0) break;
      have += static_cast<size_t>(k);
      line[have] = '\0';
      char* nl = strchr(line, '\n');
      if (nl == nullptr) continue;
      const long n = atol(line);
      have = 0;
      bool ok = true;
      for (long i = 0; i < n && ok; ++i) {
        ok = exact(sv[0], request, kPut, true) && exact(sv[0], back, kPutReply, false) &&
             exact(sv[0], request, kGet, true) && exact(sv[0], back, kGetReply, false);
      }
      dprintf(out[1], ok ? "done\n" : "fail socket\n");
    }
    close(sv[0]);
    waitpid(server, nullptr, 0);
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  w->Pid = pid;
  w->To = in[1];
  w->From = fdopen(out[0], "r");
  return "";
}

enum class Path { Socket, Entry, Agent, Fast };

void printAims();

struct World {
  std::string dir = "APIBENCH";
  bool kernelHere = false;
  pid_t controller = -1;
  std::vector<Worker> workers;
  std::string workersFor;  // what the running workers are
  std::map<std::string, std::pair<double, double>> results;  // ns per put+get, rate

  std::string setUp() {
    const std::string root = vkmbench::dataRoot();
    if (std::string error = vkmbench::startQueueManager(dir); !error.empty()) return error;
    kernelHere = true;
    for (int i = 0; i < kQueues; ++i) {
      const std::string error = step("define " + queueName(i));
      if (!error.empty()) return error;
    }
    // The repository manager's queue, which the controller's stand-in reads.
    const std::string error = step("define SYSTEM.CLUSTER.COMMAND.QUEUE");
    if (!error.empty()) return error;
    fprintf(stderr, "api_bench: data root %s\n", root.c_str());
    return "";
  }

  void stopWorkers() {
    for (Worker& w : workers) stopWorker(w);
    workers.clear();
    workersFor.clear();
  }

  // The kernel of this process ended, and the queue manager run by its
  // controller instead.
  std::string toController() {
    if (controller > 0) return "";
    stopWorkers();
    if (kernelHere) {
      const std::string error = vkmbench::endKernelHere(dir);
      if (!error.empty()) return error;
      kernelHere = false;
    }
    controller = vkmbench::startController(dir);
    return controller > 0 ? "" : "fork";
  }

  void tearDown() {
    printAims();
    stopWorkers();
    if (kernelHere) {
      step("stop 1");
      step("terminate");
      step("shutdown 0");
    }
    if (controller > 0) {
      // The controller and everything it started, which share its group.
      kill(-controller, SIGKILL);
      waitpid(controller, nullptr, 0);
    }
  }

  std::string workersOf(Path path, bool persistent, int procs) {
    const std::string what = std::to_string(static_cast<int>(path)) + "/" +
                             std::to_string(persistent) + "/" + std::to_string(procs);
    if (what == workersFor) return "";
    stopWorkers();
    if (path == Path::Entry && !kernelHere) return "the entry layer runs before the agents only";
    if (path == Path::Agent || path == Path::Fast) {
      const std::string error = toController();
      if (!error.empty()) return error;
    }
    const std::string bin = vkmbench::buildDir() + "/bench/";
    for (int p = 0; p < procs; ++p) {
      Worker w;
      std::string error;
      if (path == Path::Socket) {
        error = forkSocketPair(&w);
      } else {
        std::vector<std::string> argv = {
            bin + (path == Path::Entry ? "api_entry_worker" : "api_app_worker"), dir,
            queueName(p), persistent ? "1" : "0"};
        if (path == Path::Fast) argv.push_back("fast");
        error = spawnWorker(argv, &w);
      }
      workers.push_back(w);
      if (!error.empty()) return error;
    }
    for (Worker& w : workers) {
      const std::string line = readLine(w);
      if (line != "ready") return "worker: " + line;
    }
    workersFor = what;
    return "";
  }

  // One round: every worker makes n puts and gets; the time until the
  // last has done them (ns), or -1 with the error.
  double round(long n, std::string* error) {
    const std::string line = std::to_string(n) + "\n";
    const double start = vkmbench::wallNs();
    for (Worker& w : workers) {
      if (write(w.To, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        *error = "write to a worker";
        return -1;
      }
    }
    for (Worker& w : workers) {
      const std::string got = readLine(w);
      if (got != "done") {
        *error = "worker: " + got;
        return -1;
      }
    }
    return vkmbench::wallNs() - start;
  }
};

World world;
const bool registered = [] {
  vkmbench::atSetUp([] { return world.setUp(); }, [] { world.tearDown(); });
  return true;
}();

const char* pathName(Path p) {
  return p == Path::Socket  ? "socket"
         : p == Path::Entry ? "entry"
         : p == Path::Agent ? "agent"
                            : "fast";
}

void PutGet(benchmark::State& state, Path path, bool persistent) {
  const int procs = static_cast<int>(state.range(0));
  std::string error = world.workersOf(path, persistent, procs);
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const long n = persistent ? 20 : 200;
  double total = 0;
  long rounds = 0;
  for (auto _ : state) {
    const double ns = world.round(n, &error);
    if (ns < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(ns / 1e9);
    total += ns;
    ++rounds;
  }
  const double each = total / (static_cast<double>(rounds) * n);
  const double rate = static_cast<double>(procs) * n * rounds / (total / 1e9);
  state.counters["ns_per_putget"] = each;
  state.counters["putgets_per_s"] = rate;
  state.SetItemsProcessed(static_cast<int64_t>(procs) * n * rounds);
  world.results[std::string(pathName(path)) + (persistent ? "/p/" : "/np/") + std::to_string(procs)] =
      {each, rate};
}

void BM_SocketRoundTrips(benchmark::State& state) { PutGet(state, Path::Socket, false); }
void BM_EntryNonPersistent(benchmark::State& state) { PutGet(state, Path::Entry, false); }
void BM_EntryPersistent(benchmark::State& state) { PutGet(state, Path::Entry, true); }
void BM_AgentNonPersistent(benchmark::State& state) { PutGet(state, Path::Agent, false); }
void BM_AgentPersistent(benchmark::State& state) { PutGet(state, Path::Agent, true); }
void BM_FastNonPersistent(benchmark::State& state) { PutGet(state, Path::Fast, false); }
void BM_FastPersistent(benchmark::State& state) { PutGet(state, Path::Fast, true); }

// The entry layer's benchmarks run while this process holds the kernel,
// so they come before the agents'.
BENCHMARK(BM_SocketRoundTrips)->Arg(1)->Arg(16)->UseManualTime()->MinTime(vkmbench::minTime(0.3));
BENCHMARK(BM_EntryNonPersistent)->Arg(1)->Arg(16)->UseManualTime()->MinTime(vkmbench::minTime(0.3));
BENCHMARK(BM_EntryPersistent)->Arg(1)->Arg(16)->UseManualTime()->MinTime(vkmbench::minTime(0.3));
BENCHMARK(BM_AgentNonPersistent)->Arg(1)->Arg(16)->UseManualTime()->MinTime(vkmbench::minTime(0.3));
BENCHMARK(BM_AgentPersistent)->Arg(1)->Arg(16)->UseManualTime()->MinTime(vkmbench::minTime(0.3));
BENCHMARK(BM_FastNonPersistent)->Arg(1)->Arg(16)->UseManualTime()->MinTime(vkmbench::minTime(0.3));
BENCHMARK(BM_FastPersistent)->Arg(1)->Arg(16)->UseManualTime()->MinTime(vkmbench::minTime(0.3));

// The aims, from what ran.
void printAims() {
  {
    auto& r = world.results;
    const auto has = [&](std::initializer_list<const char*> keys) {
      for (const char* k : keys)
        if (r.count(k) == 0) return false;
      return true;
    };
    const auto ns = [&](const char* k) { return r[k].first; };
    const auto rate = [&](const char* k) { return r[k].second; };
    if (r.empty()) return;
    fprintf(stderr, "api_bench: ns per put+get, one process:");
    for (const auto& [k, v] : r) fprintf(stderr, " %s=%.0f", k.c_str(), v.first);
    fprintf(stderr, "\napi_bench: put+gets per second, all processes:");
    for (const auto& [k, v] : r) fprintf(stderr, " %s=%.0f", k.c_str(), v.second);
    fprintf(stderr, "\n");
    if (has({"agent/np/1", "entry/np/1", "socket/np/1"})) {
      fprintf(stderr,
              "api_bench: non-persistent, 1 application: (agent - entry) / two socket round trips "
              "= %.2f (aim <= 1.0); agent / entry = %.2f (aim <= 2.5)\n",
              (ns("agent/np/1") - ns("entry/np/1")) / ns("socket/np/1"),
              ns("agent/np/1") / ns("entry/np/1"));
    }
    if (has({"agent/np/16", "agent/np/1", "entry/np/16"})) {
      fprintf(stderr,
              "api_bench: non-persistent, 16 applications: rate / 1-application rate = %.2f "
              "(aim >= 8); rate / entry's 16-process rate = %.2f (aim >= 0.5)\n",
              rate("agent/np/16") / rate("agent/np/1"), rate("agent/np/16") / rate("entry/np/16"));
    }
    if (has({"agent/p/1", "entry/p/1"})) {
      fprintf(stderr, "api_bench: persistent, 1 application: agent / entry = %.2f (aim <= 1.2)\n",
              ns("agent/p/1") / ns("entry/p/1"));
    }
    if (has({"fast/np/1", "entry/np/1", "agent/np/1"})) {
      fprintf(stderr,
              "api_bench: fast path, non-persistent, 1 application: fast / entry = %.2f (aim <= "
              "1.3); fast / agent = %.2f (aim <= 0.5)\n",
              ns("fast/np/1") / ns("entry/np/1"), ns("fast/np/1") / ns("agent/np/1"));
    }
    if (has({"fast/np/16", "entry/np/16"})) {
      fprintf(stderr,
              "api_bench: fast path, non-persistent, 16 applications: rate / entry's 16-process "
              "rate = %.2f (aim >= 0.8)\n",
              rate("fast/np/16") / rate("entry/np/16"));
    }
    if (has({"fast/p/1", "entry/p/1"})) {
      fprintf(stderr,
              "api_bench: fast path, persistent, 1 application: fast / entry = %.2f (aim <= 1.1)\n",
              ns("fast/p/1") / ns("entry/p/1"));
    }
    if (has({"agent/p/16", "entry/p/16"})) {
      fprintf(stderr,
              "api_bench: persistent, 16 applications: rate / entry's 16-process rate = %.2f "
              "(aim >= 0.8)\n",
              rate("agent/p/16") / rate("entry/p/16"));
    }
  }
}

}  // namespace
