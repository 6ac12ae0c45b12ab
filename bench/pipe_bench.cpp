// Cost of a pipe round trip between two processes: the initiator builds a
// 100-byte in-line request, sends it and receives a 100-byte reply; the
// responder receives, builds the reply, releases the request and sends.
// In the same run, by the same two processes: a ping-pong through two
// process-shared POSIX semaphores in shared memory (the floor for any
// cross-process hand-over), and a ping-pong through the pipe's own two
// events alone, which is the events' share of the round trip.
// Counters: microseconds per round trip of each, and pipe/semaphore.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "benchroot.h"
#include "xcs.h"
#include "zcp.h"
#include "zsl.h"

namespace {

constexpr int kRoundTrips = 20000;
constexpr u32 kMessage = 100;

struct Semaphores {
  sem_t ToChild;
  sem_t ToParent;
};

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The child's side of each phase, as often as the parent asks.
int child(const std::string& dir, ZCP1 handle, Semaphores* s, int iterations) {
  HSUBPOOL h{};
  if (xcsInitialize(xcsSCOPE_CONNECT, 0x2202, dir.c_str(), nullptr, &h) != 0) return 1;
  ZCP2* p = nullptr;
  if (zcpAttachPipe(h, nullptr, handle, zcpRESPONDER, &p, -1, 1) != 0) return 2;
  PipeTerminus& t0 = p->Terminus[zcpINITIATOR];
  PipeTerminus& t1 = p->Terminus[zcpRESPONDER];
  sem_post(&s->ToParent);  // attached
  for (int it = 0; it < iterations; ++it) {
    for (int i = 0; i < kRoundTrips; ++i) {
      void* data = nullptr;
      void* reply = nullptr;
      if (zcpReceiveOnPipe(p, zcpRESPONDER, &data, zcpWAIT_FOREVER) != 0) return 3;
      if (zcpCreateMessage(p, zcpRESPONDER, kMessage, &reply) != 0) return 4;
      memcpy(reply, data, 8);
      zcpDeleteMessage(p, zcpRESPONDER);
      zcpSendOnPipe(p, zcpRESPONDER);
    }
    for (int i = 0; i < kRoundTrips; ++i) {
      sem_wait(&s->ToChild);
      sem_post(&s->ToParent);
    }
    for (int i = 0; i < kRoundTrips; ++i) {
      xcsWaitEventSem(t1.Event, -1);
      xcsResetEventSem(t1.Event);
      xcsPostEventSem(t0.Event);
    }
  }
  zcpDetachPipe(p, zcpRESPONDER, 1);
  xcsTerminate(h, xcsTERM_DETACH);
  return 0;
}

void BM_PipeRoundTripAgainstSemaphores(benchmark::State& state) {
  const std::string dir = "PB" + std::to_string(getpid());
  HSUBPOOL h{};
  LSAB* anchor = nullptr;
  ZCP1 handle{};
  HSHMEMS messageSet{};
  // The pipe as the controller makes it, with the default tuning: a
  // 9216-byte in-line area.
  xcsRC rc = xcsInitialize(xcsSCOPE_CREATE, 0x2202, dir.c_str(), nullptr, &h);
  if (rc != 0) {
    state.SkipWithError(vkmbench::failed("xcsInitialize create queue manager subpool " + dir, rc).c_str());
    return;
  }
  rc = zslCreateSessionAnchor(h, vkmbench::dataRoot().c_str(), dir.c_str(), dir.c_str(), 1, &anchor);
  if (rc != 0) {
    state.SkipWithError(vkmbench::failed("zslCreateSessionAnchor " + dir, rc).c_str());
    return;
  }
  anchor->Tuning.Value[15] = 10;  // ApplHeartBeatLen, as the controller settles it
  rc = zcpInitTuningParms();
  if (rc == 0) {
    rc = zcpCreatePipe(h, "BENCHPIPE", NULL_HSHMEMS, 1, &handle, zcpPIPE_EXCLUSIVE | zcpPIPE_MSGSET,
                       &messageSet, 10);
  }
  if (rc != 0) {
    state.SkipWithError(vkmbench::failed("zcpInitTuningParms and zcpCreatePipe BENCHPIPE", rc).c_str());
    return;
  }
  void* shm = mmap(nullptr, sizeof(Semaphores), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* s = static_cast<Semaphores*>(shm);
  sem_init(&s->ToChild, 1, 0);
  sem_init(&s->ToParent, 1, 0);
  const int iterations = static_cast<int>(state.max_iterations);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(child(dir, handle, s, iterations));

  ZCP2* p = nullptr;
  sem_wait(&s->ToParent);
  rc = zcpAttachPipe(h, nullptr, handle, zcpINITIATOR, &p, -1, 1);
  if (rc != 0) {
    state.SkipWithError(vkmbench::failed("zcpAttachPipe initiator", rc).c_str());
    kill(pid, SIGKILL);
    return;
  }
  PipeTerminus& t0 = p->Terminus[zcpINITIATOR];
  PipeTerminus& t1 = p->Terminus[zcpRESPONDER];
  double pipeTime = 0, semTime = 0, eventTime = 0;
  bool failed = false;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips && !failed; ++i) {
      void* data = nullptr;
      void* reply = nullptr;
      failed = zcpCreateMessage(p, zcpINITIATOR, kMessage, &data) != 0;
      memset(data, 'r', kMessage);
      zcpSendOnPipe(p, zcpINITIATOR);
      failed = failed || zcpReceiveOnPipe(p, zcpINITIATOR, &reply, zcpWAIT_FOREVER) != 0;
      zcpDeleteMessage(p, zcpINITIATOR);
    }
    pipeTime += seconds(t);
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      sem_post(&s->ToChild);
      sem_wait(&s->ToParent);
    }
    semTime += seconds(t);
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < kRoundTrips; ++i) {
      xcsResetEventSem(t0.Event);
      xcsPostEventSem(t1.Event);
      xcsWaitEventSem(t0.Event, -1);
    }
    eventTime += seconds(t);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (failed) state.SkipWithError("round trip failed");
  const double n = static_cast<double>(state.iterations()) * kRoundTrips;
  state.counters["pipe_us"] = pipeTime / n * 1e6;
  state.counters["sem_us"] = semTime / n * 1e6;
  state.counters["events_us"] = eventTime / n * 1e6;
  state.counters["pipe_over_sem"] = pipeTime / semTime;
  state.counters["events_share"] = eventTime / pipeTime;
  zcpDetachPipe(p, zcpINITIATOR, 0);
  zcpDeletePipe(h, handle, 1);
  zslDestroySessionAnchor(&anchor);
  xcsTerminate(h, xcsTERM_DETACH);
  sem_destroy(&s->ToChild);
  sem_destroy(&s->ToParent);
  munmap(shm, sizeof(Semaphores));
}
BENCHMARK(BM_PipeRoundTripAgainstSemaphores)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
