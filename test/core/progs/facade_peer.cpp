// A second process on a running queue manager's data: connects to the
// queue manager the test started (facade_support.h), attaches a number of
// threads through the facade, prints its process area, detaches them one
// by one and prints it after each.
//   facade_peer <dir> <threads>
// Lines: "attached count=<n> base=<0|1> rc=<hex>" once all are attached,
// then "detached count=<n> base=<0|1> rc=<hex>" per thread.  Exit 0 when
// it ran, 3 when the connection failed, 2 on bad arguments.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "cattest.h"
#include "zut.h"

namespace {

void show(const char* what, xcsRC rc) {
  const APAB* p = apiProcessArea();
  printf("%s count=%u base=%d rc=%08x\n", what, p->AttachCount, p->BaseBlock != nullptr ? 1 : 0,
         rc);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const int threads = atoi(argv[2]);
  HSUBPOOL subpool{};
  if (xcsInitialize(xcsSCOPE_CONNECT, cattest::kQMgrAttributes, argv[1], cattest::dataRoot(),
                    &subpool) != 0)
    return 3;
  HSHMEMS session{};
  HSHMEMB block{};
  HMTX mutex{};
  void* anchor = nullptr;
  if (xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, 3, &session, &block, &mutex) != 0 ||
      xcsHSHMEMBtoPTRFn(&block, &anchor) != 0)
    return 3;
  labpSessionAnchor = static_cast<LSAB*>(anchor);
  HSHMEMS processSet{};
  if (zutCreateProcessAnchor(subpool, &processSet) != 0) return 3;
  // Each thread attaches, waits until every one has, then detaches in its
  // turn.
  std::vector<KernelCallerContext> contexts(static_cast<size_t>(threads));
  std::vector<xcsRC> codes(contexts.size(), 0);
  std::mutex m;
  std::condition_variable cv;
  size_t attached = 0, turn = 0;
  bool shown = false;
  std::vector<std::thread> running;
  for (size_t i = 0; i < contexts.size(); ++i) {
    running.emplace_back([&, i] {
      // Each thread connects itself to the subpool first, as an agent's
      // thread does: a thread's connections are its own.
      HSUBPOOL own{};
      const xcsRC connected = xcsInitialize(xcsSCOPE_CONNECT, cattest::kQMgrAttributes, argv[1],
                                            cattest::dataRoot(), &own);
      KernelCallerContext& c = contexts[i];
      c = KernelCallerContext{};
      c.Subpool = connected == 0 ? own : subpool;
      c.DataThreadBlockHandle = NULL_HSHMEMB;
      c.LoadSubpool = xcsIC_NULL_SUBPOOL;
      codes[i] = apiInitialise(&c);
      std::unique_lock<std::mutex> lock(m);
      ++attached;
      cv.notify_all();
      cv.wait(lock, [&] { return shown && turn == i; });
      show("detached", apiTerminate(&c));
      if (connected == 0) xcsTerminate(own, xcsTERM_DETACH);
      ++turn;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return attached == contexts.size(); });
    xcsRC all = 0;
    for (xcsRC rc : codes) all = all != 0 ? all : rc;
    show("attached", all);
    shown = true;
    cv.notify_all();
  }
  for (std::thread& t : running) t.join();
  return 0;
}
