// Cost of a 1 KiB non-persistent message put and got through the verb
// entry layer (zsqVKPUT, zsqVKGET without a wait) on local queues of a
// queue manager made and started with the kernel's own verbs, as the
// kernel tests' controller does (test/core/kernel_verbs.h), in this
// process: one connection, eight connections (threads, each its own
// connection) on one queue, and eight on eight queues.
//
// Baselines in the same run: the queue layer alone on the same queue
// (aqmPutMessage, aqmGetMessage, each under the queue's entry mutex as the
// facade holds it), and a std::deque under a process-shared pthread mutex
// with the message copied in and out.  EntryMutex is the two lock and
// unlock pairs of the entry mutex alone that a put and a get pay.
//
// HandOff: a getter waiting with WaitInterval -1 and a putter on another
// thread, each its own connection; the time is per message (a put the
// getter was not yet waiting for is stored and got from the queue).
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <deque>

#include "benchentry.h"

namespace {

constexpr u32 kQueues = 8;
constexpr i32 kMessage = 1024;

std::string queueName(u32 i) { return "KQ.B" + std::to_string(i); }

struct World {
  vkmbench::KernelQM qm{"KBENCH"};
  LQH* queues[kQueues] = {};

  std::string setUp() {
    std::vector<std::string> defines;
    for (u32 i = 0; i < kQueues; ++i) defines.push_back("define " + queueName(i));
    std::string error = qm.start(defines);
    for (u32 i = 0; i < kQueues && error.empty(); ++i) {
      QHandle h{};
      if (kverbs::findQueue(queueName(i), &h, &queues[i]) != 0) error = "no entry for " + queueName(i);
    }
    if (error.empty()) fprintf(stderr, "kernel_bench: data root %s\n", vkmbench::dataRoot().c_str());
    return error;
  }
};

World world;
const bool registered = [] {
  vkmbench::atSetUp([] { return world.setUp(); }, [] { world.qm.stop(); });
  return true;
}();

// One benchmark thread's connection with its queue open for input and
// output, its message and its buffer.
struct Connection : vkmbench::MessageConnection {
  Connection(u32 queue, bool mainThread) : MessageConnection(queueName(queue), mainThread) {}
};

u32 queueOf(const benchmark::State& state, bool ownQueue) {
  return ownQueue ? static_cast<u32>(state.thread_index()) % kQueues : 0;
}

void EntryPutGet(benchmark::State& state, bool ownQueue) {
  Connection c(queueOf(state, ownQueue), state.threads() == 1);
  if (!c.Error.empty()) {
    state.SkipWithError(c.Error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!c.put() || !c.get(0)) {
      state.SkipWithError("put or get failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_EntryPutGet(benchmark::State& state) { EntryPutGet(state, false); }
void BM_EntryPutGetOwnQueue(benchmark::State& state) { EntryPutGet(state, true); }

// The queue layer alone on the same queues.
void QueuePutGet(benchmark::State& state, bool ownQueue) {
  std::string error;
  KernelCallerContext* td = state.threads() > 1 ? vkmbench::kernelThreadContext(&error) : kverbs::ctx();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  LQH* e = world.queues[queueOf(state, ownQueue)];
  qotest::Header putHeader{0, 0}, got{0, 0};
  std::vector<char> data(kMessage, 'm'), buffer(kMessage);
  for (auto _ : state) {
    const void* part = data.data();
    const u32 length = kMessage;
    xcsRC rc = qotest::locked(td, e, [&] {
      return aqmPutMessage(td, e, 0, putHeader.Bytes.data(), static_cast<u32>(putHeader.Bytes.size()),
                           1, &part, &length, 0);
    });
    u32 total = 0;
    if (rc == 0) {
      rc = qotest::locked(td, e, [&] {
        return aqmGetMessage(td, e, NULL_HQC, kMessage, 0, 0, 0,
                             reinterpret_cast<uintptr_t>(got.Bytes.data()),
                             reinterpret_cast<uintptr_t>(buffer.data()),
                             reinterpret_cast<uintptr_t>(&total), 0, 0, 0);
      });
    }
    if (rc != 0) {
      state.SkipWithError("put or get failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_QueueLayerPutGet(benchmark::State& state) { QueuePutGet(state, false); }
void BM_QueueLayerPutGetOwnQueue(benchmark::State& state) { QueuePutGet(state, true); }

// The two lock and unlock pairs of the entry mutex alone.
void BM_EntryMutex(benchmark::State& state) {
  LQH* e = world.queues[0];
  for (auto _ : state) {
    for (int n = 0; n < 2; ++n) {
      if (aocLockQHandle(kverbs::ctx(), e) != 0) {
        state.SkipWithError("lock failed");
        return;
      }
      aocUnlockQHandle(kverbs::ctx(), e);
    }
  }
}

// A deque under a process-shared mutex, the message copied in and out.
struct SharedDeque {
  pthread_mutex_t Mutex;
  std::deque<std::vector<char>> Messages;
  SharedDeque() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&Mutex, &a);
    pthread_mutexattr_destroy(&a);
  }
};
SharedDeque deques[kQueues];

void DequePutGet(benchmark::State& state, bool ownQueue) {
  SharedDeque& d = deques[queueOf(state, ownQueue)];
  std::vector<char> data(kMessage, 'm'), buffer(kMessage);
  for (auto _ : state) {
    pthread_mutex_lock(&d.Mutex);
    d.Messages.emplace_back(data.begin(), data.end());
    pthread_mutex_unlock(&d.Mutex);
    pthread_mutex_lock(&d.Mutex);
    memcpy(buffer.data(), d.Messages.front().data(), kMessage);
    d.Messages.pop_front();
    pthread_mutex_unlock(&d.Mutex);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_DequePutGet(benchmark::State& state) { DequePutGet(state, false); }
void BM_DequePutGetOwnQueue(benchmark::State& state) { DequePutGet(state, true); }

// Thread 0 puts, thread 1 waits for each message (WaitInterval -1).
void BM_HandOff(benchmark::State& state) {
  Connection c(0, false);
  if (!c.Error.empty()) {
    state.SkipWithError(c.Error.c_str());
    return;
  }
  const bool putter = state.thread_index() == 0;
  for (auto _ : state) {
    if (!(putter ? c.put() : c.get(-1))) {
      state.SkipWithError("put or get failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_EntryPutGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_EntryPutGetOwnQueue)->Threads(8)->UseRealTime();
BENCHMARK(BM_QueueLayerPutGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_QueueLayerPutGetOwnQueue)->Threads(8)->UseRealTime();
BENCHMARK(BM_DequePutGet)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DequePutGetOwnQueue)->Threads(8)->UseRealTime();
BENCHMARK(BM_EntryMutex);
BENCHMARK(BM_HandOff)->Threads(2)->UseRealTime();

}  // namespace
