// Gets and puts through the queue operations layer in a process of its
// own, for the tests to kill at a fault point or to run beside others.
//   aqops_peer <queue manager> <shared block> get <queue>
//   aqops_peer <queue manager> <shared block> stress <queue> <count> <key> <queues>
// get: one get with the entry's mutex held; its code in the shared block.
// stress: two threads, each putting <count> messages of its own keys
// (<key> upwards) to the queues <queue> .. <queue> + <queues> - 1 in turn
// and getting one message after each put; the keys each got are written,
// one a line, to <data dir>/got.<pid>.<thread>.  Exit 0 when it ran, 2 on
// bad arguments or a world that cannot be reached, 3 when a call failed.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "queueops_support.h"

using namespace qftest;
using namespace qotest;

namespace {

// One thread's own context and anchor, with the layer started for it.
struct Thread {
  ThreadData Td;
  ATAB Anchor{};
  explicit Thread(const ThreadData& from) : Td(from) {
    memcpy(Anchor.EyeCatcher, "ATAB", 4);
    Td.DataThreadBlock = &Anchor;
  }
};

bool stress(ThreadData* td, Shared* w, u32 first, u32 queues, u32 count, u32 key, u32 thread) {
  std::vector<u32> got;
  bool ok = true;
  for (u32 n = 0; n < count && ok; ++n) {
    LQH* e = entryAt(w->Entry[first + n % queues]);
    Header h(0, n % 10);
    h.id(vkmd::MsgId, key + n);
    const std::string data = "message " + std::to_string(key + n);
    ok = put(td, e, h, data) == 0;
    Got g = get(td, e);
    if (g.Code == 0) got.push_back(aqWord(g.H.md() + vkmd::MsgId, 0));
    else if (g.Code != lrcE_NO_MSG_AVAILABLE) ok = false;
  }
  const std::string path = std::string(w->DataDir) + "/got." + std::to_string(getpid()) + "." +
                           std::to_string(thread);
  if (FILE* f = fopen(path.c_str(), "w")) {
    for (u32 k : got) fprintf(f, "%u\n", k);
    fclose(f);
  } else {
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  cattest::QMgr qm;
  Shared* w = attachWorld(qm, argv);
  if (w == nullptr) return 2;
  ThreadData* td = qm.td();
  const std::string op = argv[3];
  const int i = atoi(argv[4]);
  if (i < 0 || i >= static_cast<int>(kEntries)) return 2;
  LQH* e = entryAt(w->Entry[i]);
  w->Pid[i] = getpid();
  int status = 0;
  if (op == "get") {
    const Got g = get(td, e);
    w->Result[i] = g.Code;
  } else if (op == "stress") {
    if (argc < 8) return 2;
    const u32 count = static_cast<u32>(atoi(argv[5]));
    const u32 key = static_cast<u32>(atoi(argv[6]));
    const u32 queues = static_cast<u32>(atoi(argv[7]));
    if (i + queues > kQueues) return 2;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        Thread self(*td);
        if (aqmInitialise(&self.Td) != 0 ||
            !stress(&self.Td, w, static_cast<u32>(i), queues, count, key + t * count, t))
          ++failed;
        aqmTerminate(&self.Td);
        adhTerminate(&self.Td);
      });
    }
    for (std::thread& t : threads) t.join();
    if (failed != 0) status = 3;
  } else {
    return 2;
  }
  adhTerminate(td);
  return status;
}
