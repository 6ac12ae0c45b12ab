// Gets and puts through the queue operations layer in a process of its
// own, for the tests to kill at a fault point or to run beside others.
//   aqops_peer <queue manager> <shared block> get <queue>
//   aqops_peer <queue manager> <shared block> stress <queue> <count> <key> <queues>
//   aqops_peer <queue manager> <shared block> checkpoint|checkpointkill <queue>
//   aqops_peer <queue manager> <shared block> drain <queue>
// get: one get with the entry's mutex held; its code in the shared block.
// checkpoint: one checkpoint of the queue, its code in the shared block;
// checkpointkill then dies by SIGKILL.  drain: the queue loaded and every
// message got, printing the load's code in hex, then a line "<key>
// <persistence>" a message, then the code that ended the gets.
// stress: two threads, each putting <count> messages of its own keys
// (<key> upwards) to the queues <queue> .. <queue> + <queues> - 1 in turn
// and getting one message after each put; the keys each got are written,
// one a line, to <data dir>/got.<pid>.<thread>.  Exit 0 when it ran, 2 on
// bad arguments or a world that cannot be reached, 3 when a call failed.
#include <unistd.h>

#include <csignal>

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
  cattest::QMgr qm;
  PeerStart start;
  if (!startPeer(qm, argc, argv, &start)) return 2;
  const auto& [w, td, op, i, entry] = start;
  int status = 0;
  if (op == "get") {
    const Got g = get(td, entry);
    w->Result[i] = g.Code;
  } else if (op == "checkpoint" || op == "checkpointkill") {
    w->Result[i] = locked(td, entry, [&] { return aqmCheckPointQueue(td, entry); });
    if (op == "checkpointkill") raise(SIGKILL);
  } else if (op == "drain") {
    printf("%08X\n", locked(td, entry, [&] { return aqmLoadQueue(td, entry); }));
    Got g = get(td, entry);
    for (; g.Code == 0; g = get(td, entry))
      printf("%u %u\n", aqWord(g.H.md() + vkmd::MsgId, 0), g.H.get(vkmd::Persistence));
    printf("%08X\n", g.Code);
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
