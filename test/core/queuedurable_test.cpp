// Persistent puts and gets outside syncpoint are durable through the log
// alone: a process killed right after its calls return, the queue file put
// back as it was before them (what an operating-system crash leaves of
// writes nobody forced), and redo of the queue's records from the log
// brings back exactly what the calls did, the same bytes however often it
// runs.
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <vector>

#include "queuefile_support.h"
#include "queueuow_support.h"
#include "worker_support.h"

using namespace uowtest;

namespace {

class QueueDurable : public Uow {
 protected:
  std::vector<std::string> messages(LQH* q) {
    std::vector<std::string> out;
    for (Got g = get(td(), q); g.Code == 0; g = get(td(), q)) out.push_back(g.Data);
    return out;
  }
};

TEST_F(QueueDurable, ChangesOutsideSyncpointSurviveTheLossOfTheirFileWrites) {
  struct Case {
    const char* What;
    std::vector<std::string> Before;  // on the queue, and in its file copy
    u32 Puts, Gets;                   // what the killed process did
    std::vector<std::string> After;
  };
  const std::vector<std::string> three = {"one", "two", "three"};
  const Case cases[] = {
      {"puts", {}, 3, 0, three},
      {"a get", three, 0, 1, {"two", "three"}},
      {"puts and gets", {"one"}, 2, 2, {"three"}},
  };
  u32 i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    LQH* q = q_[i++];
    for (const std::string& m : c.Before) ASSERT_EQ(putOne(q, 1, m), 0u);
    const std::string copy = qftest::fileBytes(path(q));
    const LSN from = mark();
    const int status = synctest::Worker("", [&] {
                         for (u32 k = 0; k < c.Puts; ++k) {
                           EXPECT_EQ(putOne(q, 1, three[c.Before.size() + k]), 0u);
                         }
                         for (u32 k = 0; k < c.Gets; ++k) EXPECT_EQ(get(td(), q).Code, 0u);
                         if (!::testing::Test::HasFailure()) kill(getpid(), SIGKILL);
                       }).wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The restart: no image, the file as the last force left it, then the
    // redo of every record of the queue since.
    giveUp(q);
    std::ofstream(path(q), std::ios::binary | std::ios::trunc)
        .write(copy.data(), static_cast<std::streamsize>(copy.size()));
    std::vector<std::vector<u8>> records;
    for (std::vector<u8>& r : queueRecords(from)) {
      const QID of = reinterpret_cast<const ALRH*>(r.data())->Object;
      if (of.Hash == aqEntryQid(q).Hash && of.Uid == aqEntryQid(q).Uid) records.push_back(std::move(r));
    }
    ASSERT_FALSE(records.empty());
    std::string once;
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::vector<u8>& r : records) {
        ASSERT_EQ(call(q, [&] { return aqmReplayLog(td(), q, r.data()); }), 0u);
      }
      if (pass == 0) once = qftest::fileBytes(path(q));
    }
    EXPECT_EQ(qftest::fileBytes(path(q)), once);
    ready(q);
    EXPECT_EQ(depth(q), c.After.size());
    EXPECT_EQ(messages(q), c.After);
  }
}

}  // namespace
