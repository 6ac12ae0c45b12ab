// Unique tags of a shared subpool: two processes connected to one subpool
// draw their batches from the subpool's counter, so their tags never meet.
// Both processes are children of the test; a guard removes whatever
// segments, semaphore sets and files a failed case leaves behind.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "subpool_support.h"
#include "vkmtest.h"
#include "xcs.h"
#include "xcsint.h"
#include "xihsubpool.h"

namespace {

using sptest::SubpoolGuard;
using sptest::filesIn;
using sptest::subpoolDir;

using vkmtest::Channel;
using vkmtest::Child;

// 300 tags span two batches of 256, so each round takes a batch while the
// other process holds one of its own.  Fits one atomic pipe write.
constexpr int kTags = 300;
struct Round {
  xcsRC rc;
  xcsUNIQUETAG tag[kTags];
};

Round takeTags(HSUBPOOL h) {
  Round r{};
  for (int i = 0; i < kTags && r.rc == 0; i++) r.rc = xcsGetUniqueTag(&r.tag[i], h);
  return r;
}

}  // namespace

// A takes tags, B connects and takes tags, A takes more: with the batches
// drawn per process both would start from the same counter in the same
// second; drawn from the subpool, no tag repeats.
TEST(SharedSubpoolTags, TwoProcessesGetDisjointTags) {
  const std::string name = "TAG" + std::to_string(getpid() % 100000);
  SubpoolGuard guard(name);
  Channel fromA, toA, fromB, toB;
  Child a([&] {
    HSUBPOOL h{};
    Round r{xcsInitialize(xcsSCOPE_CREATE, xcsATTR_NONPERSISTENT, name.c_str(), nullptr, &h), {}};
    if (r.rc != 0) {
      fromA.put(r);
      return 1;
    }
    fromA.put(takeTags(h));
    char go = 0;
    if (!toA.get(&go)) return 90;
    fromA.put(takeTags(h));
    if (!toA.get(&go)) return 90;
    return xcsTerminate(h, xcsTERM_DESTROY) == 0 ? 0 : 2;
  });
  std::vector<Round> rounds(3);
  ASSERT_TRUE(fromA.get(&rounds[0]));
  ASSERT_EQ(rounds[0].rc, 0u);

  Child b([&] {
    HSUBPOOL h{};
    Round r{xcsInitialize(xcsSCOPE_CONNECT, xcsATTR_NONPERSISTENT, name.c_str(), nullptr, &h),
            {}};
    if (r.rc != 0) {
      fromB.put(r);
      return 1;
    }
    fromB.put(takeTags(h));
    return xcsTerminate(h, xcsTERM_DETACH) == 0 ? 0 : 2;
  });
  ASSERT_TRUE(fromB.get(&rounds[1]));
  ASSERT_EQ(rounds[1].rc, 0u);
  EXPECT_TRUE(vkmtest::exitedWith(b.wait(), 0));

  toA.put('g');
  ASSERT_TRUE(fromA.get(&rounds[2]));
  ASSERT_EQ(rounds[2].rc, 0u);
  toA.put('g');
  EXPECT_TRUE(vkmtest::exitedWith(a.wait(), 0));

  std::set<std::pair<u32, u32>> seen;
  for (const Round& r : rounds) {
    for (const xcsUNIQUETAG& t : r.tag) {
      EXPECT_NE(t.Seconds, 0u);
      EXPECT_TRUE(seen.insert({t.Seconds, t.Counter}).second)
          << std::hex << t.Seconds << ":" << t.Counter << " given twice";
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(3 * kTags));
}
