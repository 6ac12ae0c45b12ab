// Cost of subpool mutexes and events against the operating system's own:
// - an uncontended request and release against pthread_mutex_lock/unlock
//   in a process that has more than one thread (a single-threaded process
//   lets glibc drop the lock prefix);
// - processes started behind a barrier taking one mutex in turn (2, and 4
//   on 2 cores), against a robust process-shared pthread mutex used the
//   same way: ns per take and owner changes per 1,000 takes;
// - release-to-obtained latency for a waiter asleep in another process;
// - an event post with no waiter, and post-to-wake between two processes
//   against a futex ping-pong.
// The subpool lives in a private data root (with the build tree's
// ccsid.tbl, as an installation has it) removed with its semaphores at the
// end.
#include <benchmark/benchmark.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ktlxshph.h"
#include "benchsupport.h"
#include "xcs.h"

namespace {

std::string buildDir() { return benchBuildDir(); }

long long nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// The data root an installation lays out, and a shared subpool with its
// semaphore anchor and thread-level lock layer.
struct BenchSubpool {
  xihSubpoolCtl* sp = nullptr;
  HSUBPOOL mini{};
  std::string root;
  bool ok = false;

  BenchSubpool() {
    char templ[] = "/tmp/vkmmtxbench.XXXXXX";
    if (mkdtemp(templ) == nullptr) return;
    root = templ;
    for (const char* d : {"/errors", "/trace", "/qmgrs", "/conv", "/conv/table"})
      mkdir((root + d).c_str(), 0775);
    std::ofstream(root + "/vks.ini").flush();
    std::ifstream in(buildDir() + "/conv/table/ccsid.tbl");
    std::stringstream table;
    table << in.rdbuf();
    std::ofstream(root + "/conv/table/ccsid.tbl") << table.str();
    setenv("VKM_DATA_ROOT", root.c_str(), 1);
    setenv("VKM_CONV_DIR", (buildDir() + "/conv/iconv").c_str(), 1);
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &mini) != 0)
      return;
    const std::string name = "BENCH" + std::to_string(getpid());
    if (xstSharedMemInitPhase1(name.c_str(), 0x1000, root.c_str(), &sp) != 0) return;
    const std::string base = root + "/qmgrs/" + name;
    for (const char* leaf : {"isem", "esem", "msem", "ssem"}) mkdir((base + "/" + leaf).c_str(), 0770);
    ok = xllSemsInit(sp) == 0 && xlsGlobalInitialization(sp) == 0;
  }
  ~BenchSubpool() {
    if (sp != nullptr) {
      xlsGlobalTermination(sp);
      xllSemsTerm(sp);
      xllCleanUpSems(sp);
      xstSharedMemTermPhase2(sp);
    }
    xcsTerminate(mini, xcsTERM_DETACH);
    std::string cmd = "rm -rf '" + root + "'";
    (void)!system(cmd.c_str());
  }
};

BenchSubpool& subpool() {
  static BenchSubpool s;
  return s;
}

// A second thread, started before any baseline runs, so that glibc's locks
// take their multi-threaded path in every benchmark.
[[maybe_unused]] const bool gSecondThread = [] {
  std::thread([] {
    for (;;) pause();
  }).detach();
  return true;
}();

HMTX makeMutex(benchmark::State& state, u32 attributes = 0) {
  HMTX m = NULL_HMTX;
  if (!subpool().ok || xclCSCreateMutex(subpool().sp, 0, &m, 1, attributes) != 0) {
    state.SkipWithError("no test subpool");
    return NULL_HMTX;
  }
  return m;
}

template <typename T>
T* sharedPage() {
  void* p = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) abort();
  return new (p) T{};
}
template <typename T>
void freePage(T* p) {
  p->~T();
  munmap(p, sizeof(T));
}

struct RobustMutex {
  pthread_mutex_t m;
  RobustMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&m, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~RobustMutex() { pthread_mutex_destroy(&m); }
  void lock() {
    if (pthread_mutex_lock(&m) == EOWNERDEAD) pthread_mutex_consistent(&m);
  }
  void unlock() { pthread_mutex_unlock(&m); }
};

// ---------------------------------------------------------------------------
// Uncontended.
// ---------------------------------------------------------------------------
void BM_SubpoolMutexUncontended(benchmark::State& state) {
  HMTX m = makeMutex(state);
  if (xcsIsNullHQC(m)) return;
  for (auto _ : state) {
    xcsRequestMutexSemFn(&m, -1);
    xcsReleaseMutexSemFn(&m);
  }
  xclDeleteMutexMem(m);
}
BENCHMARK(BM_SubpoolMutexUncontended);

void BM_PthreadMutexUncontended(benchmark::State& state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    benchmark::ClobberMemory();
    pthread_mutex_unlock(&m);
  }
}
BENCHMARK(BM_PthreadMutexUncontended);

// ---------------------------------------------------------------------------
// Processes taking one mutex in turn.
// ---------------------------------------------------------------------------
constexpr int kTakes = 20000;
constexpr int kMaxProcs = 4;

struct Arena {
  pthread_barrier_t start;
  std::atomic<long long> endNs[kMaxProcs];
  std::atomic<int> failures;
  int lastOwner;       // written under the mutex
  long long changes;   // written under the mutex
  RobustMutex robust;
  Arena() {
    pthread_barrierattr_t a;
    pthread_barrierattr_init(&a);
    pthread_barrierattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(&start, &a, 1);  // re-made for each round
    pthread_barrierattr_destroy(&a);
  }
};

void keepToTwoCores() {
  cpu_set_t have;
  CPU_ZERO(&have);
  if (sched_getaffinity(0, sizeof have, &have) != 0) return;
  cpu_set_t two;
  CPU_ZERO(&two);
  int n = 0;
  for (int c = 0; c < CPU_SETSIZE && n < 2; ++c) {
    if (CPU_ISSET(c, &have)) {
      CPU_SET(c, &two);
      ++n;
    }
  }
  sched_setaffinity(0, sizeof two, &two);
}

// procs processes, forked before the clock starts and released together by
// a barrier, each taking the lock kTakes times.  Reports ns per take and
// owner changes per 1,000 takes.
void inTurn(benchmark::State& state, const std::function<bool()>& take,
            const std::function<void()>& give) {
  const int procs = static_cast<int>(state.range(0));
  const bool twoCores = state.range(1) != 0;
  auto* arena = sharedPage<Arena>();
  long long changes = 0;
  for (auto _ : state) {
    pthread_barrier_destroy(&arena->start);
    pthread_barrierattr_t a;
    pthread_barrierattr_init(&a);
    pthread_barrierattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(&arena->start, &a, static_cast<unsigned>(procs + 1));
    pthread_barrierattr_destroy(&a);
    arena->lastOwner = -1;
    arena->changes = 0;
    std::vector<pid_t> kids;
    fflush(nullptr);
    for (int p = 0; p < procs; ++p) {
      pid_t k = fork();
      if (k == 0) {
        if (twoCores) keepToTwoCores();
        pthread_barrier_wait(&arena->start);
        for (int i = 0; i < kTakes; ++i) {
          if (!take()) arena->failures++;
          if (arena->lastOwner != p) {
            arena->lastOwner = p;
            arena->changes++;
          }
          give();
        }
        arena->endNs[p] = nowNs();
        _exit(0);
      }
      kids.push_back(k);
    }
    pthread_barrier_wait(&arena->start);
    const long long t0 = nowNs();
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    long long t1 = t0;
    for (int p = 0; p < procs; ++p) t1 = std::max(t1, arena->endNs[p].load());
    state.SetIterationTime(static_cast<double>(t1 - t0) / 1e9);
    changes += arena->changes;
  }
  const double takes = static_cast<double>(state.iterations()) * procs * kTakes;
  state.counters["ns_per_take"] =
      benchmark::Counter(takes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["changes_per_1000"] = 1000.0 * static_cast<double>(changes) / takes;
  if (arena->failures.load() != 0) state.SkipWithError("a take failed");
  freePage(arena);
}

void BM_SubpoolMutexInTurn(benchmark::State& state) {
  HMTX m = makeMutex(state);
  if (xcsIsNullHQC(m)) return;
  inTurn(state, [&] { return xcsRequestMutexSemFn(&m, -1) == 0; },
         [&] { xcsReleaseMutexSemFn(&m); });
  xclDeleteMutexMem(m);
}

void BM_RobustPthreadMutexInTurn(benchmark::State& state) {
  auto* r = sharedPage<RobustMutex>();
  inTurn(state, [&] { r->lock(); return true; }, [&] { r->unlock(); });
  freePage(r);
}

#define IN_TURN_CASES(b)                                                                 \
  BENCHMARK(b)->Args({2, 0})->Args({4, 1})->ArgNames({"procs", "two_cores"})->UseManualTime() \
      ->Unit(benchmark::kMillisecond)->Iterations(5)
IN_TURN_CASES(BM_SubpoolMutexInTurn);
IN_TURN_CASES(BM_RobustPthreadMutexInTurn);

// ---------------------------------------------------------------------------
// Release to obtained, for a waiter asleep in another process.
// ---------------------------------------------------------------------------
struct Relay {
  std::atomic<int> go{0}, waiting{0}, done{0};
  std::atomic<long long> stamp{0}, total{0};
};
constexpr int kWakeRounds = 200;

void wakeLatency(benchmark::State& state, const std::function<void()>& take,
                 const std::function<void()>& give) {
  auto* r = sharedPage<Relay>();
  for (auto _ : state) {
    r->go = r->waiting = r->done = 0;
    r->total = 0;
    fflush(nullptr);
    pid_t k = fork();
    if (k == 0) {
      for (int i = 1; i <= kWakeRounds; ++i) {
        while (r->go.load() != i) sched_yield();
        r->waiting = i;
        take();
        r->total += nowNs() - r->stamp.load();
        give();
        r->done = i;
      }
      _exit(0);
    }
    for (int i = 1; i <= kWakeRounds; ++i) {
      take();
      r->go = i;
      while (r->waiting.load() != i) sched_yield();
      usleep(2000);  // long enough for the waiter to be asleep
      r->stamp = nowNs();
      give();
      while (r->done.load() != i) sched_yield();
    }
    waitpid(k, nullptr, 0);
    state.SetIterationTime(static_cast<double>(r->total.load()) / 1e9);
  }
  state.counters["ns_release_to_obtained"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kWakeRounds,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  freePage(r);
}

void BM_SubpoolMutexWakeLatency(benchmark::State& state) {
  HMTX m = makeMutex(state);
  if (xcsIsNullHQC(m)) return;
  wakeLatency(state, [&] { xcsRequestMutexSemFn(&m, -1); }, [&] { xcsReleaseMutexSemFn(&m); });
  xclDeleteMutexMem(m);
}
BENCHMARK(BM_SubpoolMutexWakeLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

void BM_RobustPthreadMutexWakeLatency(benchmark::State& state) {
  auto* r = sharedPage<RobustMutex>();
  wakeLatency(state, [&] { r->lock(); }, [&] { r->unlock(); });
  freePage(r);
}
BENCHMARK(BM_RobustPthreadMutexWakeLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

// ---------------------------------------------------------------------------
// Events.
// ---------------------------------------------------------------------------
void BM_SubpoolEventPostNoWaiter(benchmark::State& state) {
  HEV e = NULL_HEV;
  if (!subpool().ok || xcsCreateTypedEventSem(subpool().sp->Handle, 1, 0, &e) != 0) {
    state.SkipWithError("no test subpool");
    return;
  }
  for (auto _ : state) xcsPostEventSem(e);
  xcsCloseEventSem(e);
}
BENCHMARK(BM_SubpoolEventPostNoWaiter);

constexpr int kPingPongs = 5000;

// Round trips between two processes: each side waits for its event, resets
// it and posts the other's.  Reports ns per post-to-wake (half a trip).
void pingPong(benchmark::State& state, const std::function<void(int)>& wait,
              const std::function<void(int)>& post) {
  for (auto _ : state) {
    fflush(nullptr);
    pid_t k = fork();
    if (k == 0) {
      for (int i = 0; i < kPingPongs; ++i) {
        wait(0);
        post(1);
      }
      _exit(0);
    }
    const long long t0 = nowNs();
    for (int i = 0; i < kPingPongs; ++i) {
      post(0);
      wait(1);
    }
    const long long t1 = nowNs();
    waitpid(k, nullptr, 0);
    state.SetIterationTime(static_cast<double>(t1 - t0) / 1e9);
  }
  state.counters["ns_post_to_wake"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPingPongs * 2,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SubpoolEventPingPong(benchmark::State& state) {
  HEV e[2] = {NULL_HEV, NULL_HEV};
  for (HEV& x : e) {
    if (!subpool().ok || xcsCreateTypedEventSem(subpool().sp->Handle, 1, 0, &x) != 0) {
      state.SkipWithError("no test subpool");
      return;
    }
  }
  pingPong(
      state,
      [&](int i) {
        xcsWaitEventSem(e[i], -1);
        xcsResetEventSem(e[i]);
      },
      [&](int i) { xcsPostEventSem(e[i]); });
  for (HEV& x : e) xcsCloseEventSem(x);
}
BENCHMARK(BM_SubpoolEventPingPong)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

struct Futexes {
  std::atomic<u32> w[2];
};
long futex(std::atomic<u32>* a, int op, u32 v) {
  return syscall(SYS_futex, reinterpret_cast<u32*>(a), op, v, nullptr, nullptr, 0);
}

void BM_FutexPingPong(benchmark::State& state) {
  auto* f = sharedPage<Futexes>();
  pingPong(
      state,
      [&](int i) {
        while (f->w[i].exchange(0) == 0) futex(&f->w[i], FUTEX_WAIT, 0);
      },
      [&](int i) {
        f->w[i].store(1);
        futex(&f->w[i], FUTEX_WAKE, 1);
      });
  freePage(f);
}
BENCHMARK(BM_FutexPingPong)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
