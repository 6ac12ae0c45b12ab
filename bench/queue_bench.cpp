// Cost of a non-persistent message through the queue operations layer: one
// put and one get of a 1 KiB message (aqmPutMessage, aqmGetMessage) on a
// loaded local queue, each call under the queue's entry mutex as the
// facade holds it (aocLockQHandle / aocUnlockQHandle), with 1 thread, with
// 8 threads on one queue and with 8 threads each on a queue of its own.
// Baseline in the same run: the same messages through a std::deque guarded
// by a process-shared pthread mutex, copied in on put and out on get, at
// the same thread counts.  EntryMutex measures the two lock and unlock
// pairs a put and a get pay for the entry mutex alone.
//
// The queue manager is made on the program's data root by the library's
// own start (subpool, session anchor, directory tree, process anchor, the
// data layer and its catalogue tables), with local queues defined in the
// catalogue and their files written through the layer.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "aqm.h"
#include "benchroot.h"
#include "queueops_support.h"

namespace {

constexpr u32 kQueues = 8;
constexpr u32 kMessage = 1024;

struct World {
  std::string dir = "QBENCH";
  HSUBPOOL subpool{};
  ThreadData td{};
  u32 components = 0;
  LQH* queues[kQueues] = {};
  bool started = false;

  std::string location() const { return vkmbench::dataRoot() + "/qmgrs/" + dir; }

  std::string setUp() {
    xcsRC rc = xcsInitialize(xcsSCOPE_CREATE, cattest::kQMgrAttributes, dir.c_str(),
                             vkmbench::dataRoot().c_str(), &subpool);
    if (rc != 0) return "subpool " + std::to_string(rc);
    started = true;
    LSAB* anchor = nullptr;
    rc = zslCreateSessionAnchor(subpool, vkmbench::dataRoot().c_str(), dir.c_str(), dir.c_str(),
                                zslSTATUS_RUNNING, &anchor);
    if (rc != 0) return "session anchor " + std::to_string(rc);
    rc = zutCreateQMDirTree(dir.c_str(), vkmbench::dataRoot().c_str(), 0);
    if (rc != 0) return "directories " + std::to_string(rc);
    HSHMEMS sessionSet{};
    rc = zutCreateProcessAnchor(subpool, &sessionSet);
    if (rc != 0) return "process anchor " + std::to_string(rc);
    memset(&anchor->DataLayerArea, 0, sizeof anchor->DataLayerArea);
    td.Subpool = subpool;
    td.DataThreadBlockHandle = NULL_HSHMEMB;
    td.LoadSubpool = xcsIC_NULL_SUBPOOL;
    rc = aocStartDAP(&td, aocCOMP_FILES | aocCOMP_TABLES, location().c_str(), &components);
    if (rc != 0) return "data layer " + std::to_string(rc);
    rc = aqmStartup(&td);
    if (rc != 0) return "queue layer " + std::to_string(rc);
    for (u32 i = 0; i < kQueues; ++i) {
      LQH* e = nullptr;
      rc = qotest::makeLocal(&td, "BENCH.Q" + std::to_string(i), &e);
      if (rc == 0) rc = qotest::locked(&td, e, [&] { return aqmDoAccessQueue(&td, e); });
      if (rc == 0) rc = qotest::locked(&td, e, [&] { return aqmLoadQueue(&td, e); });
      if (rc != 0) return "queue " + std::to_string(i) + ": " + std::to_string(rc);
      queues[i] = e;
    }
    return "";
  }
  void tearDown() {
    if (aqipGData != nullptr) aqmShutdown(&td, 0);
    if (components != 0) aocStopDAP(&td, components, 0);
    if (started) xcsTerminate(subpool, xcsTERM_DESTROY);
    labpSessionAnchor = nullptr;
    labpProcessAnchor = nullptr;
  }
};

World world;
const bool registered = [] {
  vkmbench::atSetUp([] { return world.setUp(); }, [] { world.tearDown(); });
  return true;
}();

// One benchmark thread's own context and anchor, with the layer started
// for it, and the message it puts and the buffers it gets into.
struct Caller {
  ThreadData Td;
  ATAB Anchor{};
  qotest::Header Put{0, 0};
  qotest::Header Got{0, 0};
  std::vector<char> Data = std::vector<char>(kMessage, 'm');
  std::vector<char> Buffer = std::vector<char>(kMessage);
  bool Ok = false;
  Caller() : Td(world.td) {
    memcpy(Anchor.EyeCatcher, "ATAB", 4);
    Td.DataThreadBlock = &Anchor;
    Td.DataThreadBlockHandle = NULL_HSHMEMB;
    Ok = aqmInitialise(&Td) == 0;
  }
  ~Caller() {
    aqmTerminate(&Td);
    adhTerminate(&Td);
  }
  xcsRC putGet(LQH* e) {
    const void* part = Data.data();
    const u32 length = kMessage;
    xcsRC rc = qotest::locked(&Td, e, [&] {
      return aqmPutMessage(&Td, e, 0, Put.Bytes.data(), static_cast<u32>(Put.Bytes.size()), 1,
                           &part, &length, 0);
    });
    if (rc != 0) return rc;
    u32 total = 0;
    return qotest::locked(&Td, e, [&] {
      return aqmGetMessage(&Td, e, NULL_HQC, kMessage, 0, 0, 0,
                           reinterpret_cast<uintptr_t>(Got.Bytes.data()),
                           reinterpret_cast<uintptr_t>(Buffer.data()),
                           reinterpret_cast<uintptr_t>(&total), 0, 0, 0);
    });
  }
};

LQH* queueFor(const benchmark::State& state, bool ownQueue) {
  return world.queues[ownQueue ? static_cast<u32>(state.thread_index()) % kQueues : 0];
}

void QueuePutGet(benchmark::State& state, bool ownQueue) {
  Caller c;
  if (!c.Ok) {
    state.SkipWithError("the layer did not start for the thread");
    return;
  }
  LQH* e = queueFor(state, ownQueue);
  for (auto _ : state) {
    if (c.putGet(e) != 0) {
      state.SkipWithError("put or get failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_QueuePutGet(benchmark::State& state) { QueuePutGet(state, false); }
void BM_QueuePutGetOwnQueue(benchmark::State& state) { QueuePutGet(state, true); }

// The entry mutex alone: the two lock and unlock pairs of a put and a get.
void BM_EntryMutex(benchmark::State& state) {
  Caller c;
  LQH* e = queueFor(state, false);
  for (auto _ : state) {
    for (int n = 0; n < 2; ++n) {
      if (aocLockQHandle(&c.Td, e) != 0) {
        state.SkipWithError("lock failed");
        return;
      }
      aocUnlockQHandle(&c.Td, e);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// The baseline: a deque of message copies under a process-shared mutex.
struct Baseline {
  pthread_mutex_t Mutex;
  std::deque<std::vector<char>> Messages;
  Baseline() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&Mutex, &a);
    pthread_mutexattr_destroy(&a);
  }
};
Baseline baselines[kQueues];

void DequePutGet(benchmark::State& state, bool ownQueue) {
  Baseline& b = baselines[ownQueue ? static_cast<u32>(state.thread_index()) % kQueues : 0];
  std::vector<char> data(kMessage, 'm'), out(kMessage);
  for (auto _ : state) {
    pthread_mutex_lock(&b.Mutex);
    b.Messages.emplace_back(kMessage);
    memcpy(b.Messages.back().data(), data.data(), kMessage);
    pthread_mutex_unlock(&b.Mutex);
    pthread_mutex_lock(&b.Mutex);
    memcpy(out.data(), b.Messages.front().data(), kMessage);
    b.Messages.pop_front();
    pthread_mutex_unlock(&b.Mutex);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_DequePutGet(benchmark::State& state) { DequePutGet(state, false); }
void BM_DequePutGetOwnQueue(benchmark::State& state) { DequePutGet(state, true); }

BENCHMARK(BM_QueuePutGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_QueuePutGetOwnQueue)->Threads(8)->UseRealTime();
BENCHMARK(BM_EntryMutex)->Threads(1)->UseRealTime();
BENCHMARK(BM_DequePutGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DequePutGetOwnQueue)->Threads(8)->UseRealTime();

}  // namespace
