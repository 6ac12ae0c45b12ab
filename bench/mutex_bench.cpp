// Cost of a subpool mutex against the operating system's own: an
// uncontended request and release against a plain pthread mutex, and two
// processes handing one mutex to and fro against a robust process-shared
// pthread mutex.  The test subpool is built in the program's data root
// (benchroot.h) and removed, with its semaphores, when the program ends.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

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
                               if (xstSharedMemInitPhase1(name.c_str(), 0x1000, root.c_str(), &s.sp) != 0) {
                                 return std::string("xstSharedMemInitPhase1 failed");
                               }
                               const std::string base = root + "/qmgrs/" + name;
                               for (const char* leaf : {"isem", "esem", "msem", "ssem"}) {
                                 mkdir((base + "/" + leaf).c_str(), 0770);
                               }
                               s.ok = xllSemsInit(s.sp) == 0 && xlsGlobalInitialization(s.sp) == 0;
                               return s.ok ? std::string() : std::string("no semaphore layer");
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

void BM_SubpoolMutexUncontended(benchmark::State& state) {
  BenchSubpool& s = subpool();
  HMTX m = NULL_HMTX;
  if (!s.ok || xclCSCreateMutex(s.sp, 0, &m, 1, 0) != 0) {
    state.SkipWithError("no test subpool");
    return;
  }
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

template <typename Take, typename Give>
void handOff(benchmark::State& state, Take take, Give give) {
  for (auto _ : state) {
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
  state.SetItemsProcessed(state.iterations() * 2 * kHandOffs);
}

void BM_SubpoolMutexHandOff(benchmark::State& state) {
  BenchSubpool& s = subpool();
  HMTX m = NULL_HMTX;
  if (!s.ok || xclCSCreateMutex(s.sp, 0, &m, 1, 0) != 0) {
    state.SkipWithError("no test subpool");
    return;
  }
  handOff(state, [&] { xcsRequestMutexSemFn(&m, -1); }, [&] { xcsReleaseMutexSemFn(&m); });
  xclDeleteMutexMem(m);
}
BENCHMARK(BM_SubpoolMutexHandOff)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RobustSharedPthreadMutexHandOff(benchmark::State& state) {
  void* p = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* m = static_cast<pthread_mutex_t*>(p);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &a);
  handOff(
      state,
      [&] {
        if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
      },
      [&] { pthread_mutex_unlock(m); });
  pthread_mutex_destroy(m);
  munmap(p, sizeof(pthread_mutex_t));
}
BENCHMARK(BM_RobustSharedPthreadMutexHandOff)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
