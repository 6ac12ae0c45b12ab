// Cost of a subpool mutex against the operating system's own: an
// uncontended request and release against a plain pthread mutex, and two
// processes handing one mutex to and fro against a robust process-shared
// pthread mutex, each also with the ratio measured in one benchmark; and
// events between processes (a ping-pong, one post answering many).  The
// test subpool is built in the program's data root (benchroot.h) and
// removed, with its semaphores, when the program ends.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "benchroot.h"
#include "xcs.h"
#include "xihsubpool.h"

namespace {

// The test subpool, built in the program's data root before the benchmarks
// and ended after them.
struct BenchSubpool {
  xihSubpoolCtl* sp = nullptr;
  bool ok = false;
};
BenchSubpool& subpool() {
  static BenchSubpool s;
  return s;
}

const bool registered = (vkmbench::atSetUp(
                             [] {
                               BenchSubpool& s = subpool();
                               const std::string& root = vkmbench::dataRoot();
                               const std::string name = "BENCH" + std::to_string(getpid());
                               xcsRC rc = xstSharedMemInitPhase1(name.c_str(), 0x1000, root.c_str(), &s.sp);
                               if (rc != 0) {
                                 return vkmbench::failed("xstSharedMemInitPhase1 subpool " + name, rc);
                               }
                               const std::string base = root + "/qmgrs/" + name;
                               for (const char* leaf : {"isem", "esem", "msem", "ssem"}) {
                                 mkdir((base + "/" + leaf).c_str(), 0770);
                               }
                               rc = xllSemsInit(s.sp);
                               if (rc != 0) return vkmbench::failed("xllSemsInit " + name, rc);
                               rc = xlsGlobalInitialization(s.sp);
                               if (rc != 0) return vkmbench::failed("xlsGlobalInitialization " + name, rc);
                               s.ok = true;
                               return std::string();
                             },
                             [] {
                               BenchSubpool& s = subpool();
                               if (s.sp == nullptr) return;
                               xlsGlobalTermination(s.sp);
                               xllSemsTerm(s.sp);
                               xllCleanUpSems(s.sp);
                               xstSharedMemTermPhase2(s.sp);
                             }),
                         true);

// A thread-level mutex of the test subpool, or the null handle with the
// benchmark marked failed.
HMTX benchMutex(benchmark::State& state) {
  BenchSubpool& s = subpool();
  HMTX m = NULL_HMTX;
  if (!s.ok) {
    state.SkipWithError("no test subpool");
    return NULL_HMTX;
  }
  if (const xcsRC rc = xclCSCreateMutex(s.sp, 0, &m, 1, 0); rc != 0) {
    state.SkipWithError(vkmbench::failed("xclCSCreateMutex", rc).c_str());
    return NULL_HMTX;
  }
  return m;
}

void BM_SubpoolMutexUncontended(benchmark::State& state) {
  HMTX m = benchMutex(state);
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

// Two processes take the mutex in turn, each as often as the benchmark
// asks; time per take.
constexpr int kHandOffs = 20000;

// One round: this process and a forked one each take and give the mutex
// kHandOffs times.
template <typename Take, typename Give>
void handOffRound(Take take, Give give) {
  pid_t other = fork();
  if (other == 0) {
    for (int i = 0; i < kHandOffs; ++i) {
      take();
      give();
    }
    _exit(0);
  }
  for (int i = 0; i < kHandOffs; ++i) {
    take();
    give();
  }
  int status = 0;
  waitpid(other, &status, 0);
}

template <typename Take, typename Give>
void handOff(benchmark::State& state, Take take, Give give) {
  for (auto _ : state) handOffRound(take, give);
  state.SetItemsProcessed(state.iterations() * 2 * kHandOffs);
}

void BM_SubpoolMutexHandOff(benchmark::State& state) {
  HMTX m = benchMutex(state);
  if (xcsIsNullHQC(m)) return;
  handOff(state, [&] { xcsRequestMutexSemFn(&m, -1); }, [&] { xcsReleaseMutexSemFn(&m); });
  xclDeleteMutexMem(m);
}
BENCHMARK(BM_SubpoolMutexHandOff)->Unit(benchmark::kMillisecond)->Iterations(5);

// A robust process-shared pthread mutex in memory shared with forked
// children.
class RobustSharedMutex {
 public:
  RobustSharedMutex() {
    void* p = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    m_ = p == MAP_FAILED ? nullptr : static_cast<pthread_mutex_t*>(p);
    if (m_ == nullptr) return;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~RobustSharedMutex() {
    if (m_ == nullptr) return;
    pthread_mutex_destroy(m_);
    munmap(m_, sizeof(pthread_mutex_t));
  }
  RobustSharedMutex(const RobustSharedMutex&) = delete;
  RobustSharedMutex& operator=(const RobustSharedMutex&) = delete;
  bool ok() const { return m_ != nullptr; }
  void take() {
    if (pthread_mutex_lock(m_) == EOWNERDEAD) pthread_mutex_consistent(m_);
  }
  void give() { pthread_mutex_unlock(m_); }

 private:
  pthread_mutex_t* m_ = nullptr;
};

void BM_RobustSharedPthreadMutexHandOff(benchmark::State& state) {
  RobustSharedMutex m;
  if (!m.ok()) {
    state.SkipWithError("no shared mapping");
    return;
  }
  handOff(state, [&] { m.take(); }, [&] { m.give(); });
}
BENCHMARK(BM_RobustSharedPthreadMutexHandOff)->Unit(benchmark::kMillisecond)->Iterations(5);

// The ratios, each measured in one benchmark so that both sides see the
// same machine: rounds of the subpool mutex and of its reference take
// turns, and the counters give the time of each per operation and the
// quotient.  A loaded machine slows both alike; nothing here fails on a
// ratio, the figures are for reading.
using vkmbench::threadCpuNs;
using vkmbench::wallNs;

// Uncontended request and release against a pthread mutex, in rounds of
// kPairs, timed by the thread's processor time (a round preempted midway
// costs nothing extra), in a multi-threaded process as the server's are:
// while a process has one thread only the C library's mutex takes a
// cheaper path, so a second thread waits here until the case ends.
constexpr int kPairs = 4000;

void BM_SubpoolMutexAgainstPthread(benchmark::State& state) {
  HMTX m = benchMutex(state);
  if (xcsIsNullHQC(m)) return;
  std::promise<void> caseEnd;
  std::thread second([ended = caseEnd.get_future()] { ended.wait(); });
  pthread_mutex_t pm = PTHREAD_MUTEX_INITIALIZER;
  double subpoolNs = 0, pthreadNs = 0;
  for (auto _ : state) {
    double t = threadCpuNs();
    for (int i = 0; i < kPairs; ++i) {
      xcsRequestMutexSemFn(&m, -1);
      xcsReleaseMutexSemFn(&m);
    }
    subpoolNs += threadCpuNs() - t;
    t = threadCpuNs();
    for (int i = 0; i < kPairs; ++i) {
      pthread_mutex_lock(&pm);
      benchmark::ClobberMemory();
      pthread_mutex_unlock(&pm);
    }
    pthreadNs += threadCpuNs() - t;
  }
  caseEnd.set_value();
  second.join();
  xclDeleteMutexMem(m);
  const double n = static_cast<double>(state.iterations()) * kPairs;
  state.counters["subpool_ns"] = subpoolNs / n;
  state.counters["pthread_ns"] = pthreadNs / n;
  state.counters["subpool_over_pthread"] = pthreadNs > 0 ? subpoolNs / pthreadNs : 0;
}
BENCHMARK(BM_SubpoolMutexAgainstPthread)->Iterations(200);

// Two processes taking each mutex in turn, a round of each alternately,
// timed by the wall clock (both processes count).
void BM_SubpoolMutexHandOffAgainstRobust(benchmark::State& state) {
  RobustSharedMutex r;
  if (!r.ok()) {
    state.SkipWithError("no shared mapping");
    return;
  }
  HMTX m = benchMutex(state);
  if (xcsIsNullHQC(m)) return;
  double subpoolNs = 0, robustNs = 0;
  for (auto _ : state) {
    double t = wallNs();
    handOffRound([&] { xcsRequestMutexSemFn(&m, -1); }, [&] { xcsReleaseMutexSemFn(&m); });
    subpoolNs += wallNs() - t;
    t = wallNs();
    handOffRound([&] { r.take(); }, [&] { r.give(); });
    robustNs += wallNs() - t;
  }
  xclDeleteMutexMem(m);
  const double n = static_cast<double>(state.iterations()) * 2 * kHandOffs;
  state.counters["subpool_ns"] = subpoolNs / n;
  state.counters["robust_ns"] = robustNs / n;
  state.counters["subpool_over_robust"] = robustNs > 0 ? subpoolNs / robustNs : 0;
}
BENCHMARK(BM_SubpoolMutexHandOffAgainstRobust)->Unit(benchmark::kMillisecond)->Iterations(6);

// Threads of one process queueing for one mutex around a short piece of
// work, as committers queue for the log's record-append lock; time per
// take, all threads together.
void busyFor(int ns) {
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < ns);
}
constexpr int kHeldNs = 2000;
constexpr int kAwayNs = 4000;

std::atomic<int> contendedInside{0};
std::atomic<long> contendedOverlaps{0};

template <typename Take, typename Give>
void contended(benchmark::State& state, Take take, Give give) {
  for (auto _ : state) {
    if (!take()) {
      state.SkipWithError("request failed");
      break;
    }
    if (contendedInside.fetch_add(1) != 0) contendedOverlaps++;
    busyFor(kHeldNs);
    contendedInside.fetch_sub(1);
    give();
    busyFor(kAwayNs);
  }
  state.SetItemsProcessed(state.iterations());
  if (contendedOverlaps.load() != 0) state.SkipWithError("two threads held the mutex at once");
}

HMTX contendedMutex = NULL_HMTX;

void BM_SubpoolMutexContended(benchmark::State& state) {
  BenchSubpool& s = subpool();
  if (state.thread_index() == 0 && (!s.ok || xclCSCreateMutex(s.sp, 0, &contendedMutex, 1, 0) != 0))
    contendedMutex = NULL_HMTX;
  contended(
      state, [] { return xcsRequestMutexSemFn(&contendedMutex, -1) == 0; },
      [] { xcsReleaseMutexSemFn(&contendedMutex); });
  // Every thread has left the loop: the mutex goes with the run.
  if (state.thread_index() == 0 && !xcsIsNullHQC(contendedMutex)) {
    xclDeleteMutexMem(contendedMutex);
    contendedMutex = NULL_HMTX;
  }
}
BENCHMARK(BM_SubpoolMutexContended)->ThreadRange(1, 64)->UseRealTime();

pthread_mutex_t contendedPthread = PTHREAD_MUTEX_INITIALIZER;

void BM_PthreadMutexContended(benchmark::State& state) {
  contended(
      state, [] { return pthread_mutex_lock(&contendedPthread) == 0; },
      [] { pthread_mutex_unlock(&contendedPthread); });
}
BENCHMARK(BM_PthreadMutexContended)->ThreadRange(1, 64)->UseRealTime();


// Events between processes.  Ping-pong: this process posts one event and
// waits on a second, which a forked process posts when the first came
// (each side resets its event before it answers); time per round trip.
constexpr int kPingPongs = 20000;

HEV benchEvent(benchmark::State& state) {
  BenchSubpool& s = subpool();
  HEV e = NULL_HEV;
  if (!s.ok || xcsCreateTypedEventSem(s.sp->Handle, 3, 0, &e) != 0) {
    state.SkipWithError("no test subpool");
    return NULL_HEV;
  }
  return e;
}

void BM_EventPingPong(benchmark::State& state) {
  HEV ping = benchEvent(state), pong = benchEvent(state);
  if (xcsIsNullHQC(ping) || xcsIsNullHQC(pong)) return;
  for (auto _ : state) {
    const pid_t other = fork();
    if (other == 0) {
      for (int i = 0; i < kPingPongs; ++i) {
        xcsWaitEventSem(ping, -1);
        xcsResetEventSem(ping);
        xcsPostEventSem(pong);
      }
      _exit(0);
    }
    for (int i = 0; i < kPingPongs; ++i) {
      xcsPostEventSem(ping);
      xcsWaitEventSem(pong, -1);
      xcsResetEventSem(pong);
    }
    int status = 0;
    waitpid(other, &status, 0);
  }
  state.SetItemsProcessed(state.iterations() * kPingPongs);
  xcsCloseEventSem(ping);
  xcsCloseEventSem(pong);
}
BENCHMARK(BM_EventPingPong)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One post answering many sleepers: a forked process's threads (the range)
// wait on one event; once all sleep this process posts it.  Counters: the
// post call's time (post_us, what the poster's own path pays) and the time
// until the last waiter runs again (all_awake_us), means over the rounds.
void BM_EventWakeMany(benchmark::State& state) {
  const int waiters = static_cast<int>(state.range(0));
  HEV e = benchEvent(state);
  if (xcsIsNullHQC(e)) return;
  auto* shared = static_cast<std::atomic<int>*>(mmap(nullptr, 2 * sizeof(std::atomic<int>),
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (shared == MAP_FAILED) {
    state.SkipWithError("no shared mapping");
    return;
  }
  std::atomic<int>& arrived = shared[0];
  std::atomic<int>& woken = shared[1];
  double postNs = 0, awakeNs = 0;
  int rounds = 0;
  for (auto _ : state) {
    arrived = 0;
    woken = 0;
    xcsResetEventSem(e);
    const pid_t other = fork();
    if (other == 0) {
      std::vector<std::thread> ts;
      for (int i = 0; i < waiters; ++i)
        ts.emplace_back([&] {
          arrived++;
          if (xcsWaitEventSem(e, 20000) == 0) woken++;
        });
      for (auto& t : ts) t.join();
      _exit(0);
    }
    while (arrived.load() < waiters) usleep(1000);
    usleep(20000);  // past the waiters' spins: all asleep
    const double t0 = vkmbench::wallNs();
    xcsPostEventSem(e);
    const double t1 = vkmbench::wallNs();
    while (woken.load() < waiters) {
    }
    const double t2 = vkmbench::wallNs();
    int status = 0;
    waitpid(other, &status, 0);
    postNs += t1 - t0;
    awakeNs += t2 - t0;
    ++rounds;
  }
  state.counters["post_us"] = postNs / rounds / 1000;
  state.counters["all_awake_us"] = awakeNs / rounds / 1000;
  munmap(shared, 2 * sizeof(std::atomic<int>));
  xcsCloseEventSem(e);
}
BENCHMARK(BM_EventWakeMany)->Arg(1)->Arg(8)->Arg(60)->Iterations(20)->UseRealTime();

}  // namespace
