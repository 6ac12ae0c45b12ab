// Puts and loads of one queue in a process of its own, for the put tests to
// kill at a fault point or right after a put, to compact a queue, and to
// load a queue afresh.
//   aqput_peer <queue manager> <shared block> <op> <entry> [key length persistent priority]
// ops: put (one message; "putkill" sends itself SIGKILL once the put has
// returned), compact (the image's compaction, as when sizing a media
// image), list (the image's messages), reload (heap released, built and
// loaded from the file, then list).  Prints "pid <n>", the code in hex, and
// for list one line per message: index priority persistent length hash.
// Exit 0 when it ran, 2 on bad arguments or a world that cannot be reached.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "queueput_support.h"

using namespace qftest;
using namespace puttest;

namespace {

u32 hashOf(const std::string& s) {
  u32 h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

void list(ThreadData* td, LQH* e) {
  for (const Listed& m : listIn(td, e))
    printf("%u %u %u %zu %08X\n", m.Index, m.Priority, m.Persistent, m.Data.size(), hashOf(m.Data));
}

}  // namespace

int main(int argc, char** argv) {
  cattest::QMgr qm;
  PeerStart start;
  if (!startPeer(qm, argc, argv, &start)) return 2;
  const auto& [w, td, op, i, e] = start;
  printf("pid %d\n", static_cast<int>(getpid()));
  fflush(stdout);
  xcsRC rc = 0;
  if (op == "put" || op == "putkill") {
    if (argc < 8) return 2;
    Message m;
    m.Key = static_cast<u32>(atoi(argv[5]));
    m.Length = static_cast<u32>(atoi(argv[6]));
    m.Persistent = atoi(argv[7]) != 0;
    m.Priority = static_cast<u16>(argc > 8 ? atoi(argv[8]) : 0);
    Put p(m);
    rc = putIn(td, e, p);
    w->Result[i] = rc;
    printf("%08X\n", rc);
    fflush(stdout);
    if (op == "putkill") raise(SIGKILL);
  } else if (op == "compact") {
    rc = runOp(td, e, [&](aqipThread* x) { return aqhCompactQueue(x, e, 0); });
    w->Result[i] = rc;
    printf("%08X\n", rc);
  } else if (op == "list") {
    printf("%08X\n", rc);
    list(td, e);
  } else if (op == "reload") {
    rc = reload(td, e);
    w->Result[i] = rc;
    printf("%08X\n", rc);
    list(td, e);
  } else {
    return 2;
  }
  adhTerminate(td);
  return 0;
}
