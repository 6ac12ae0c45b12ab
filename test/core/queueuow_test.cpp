// Puts and gets inside a unit of work, ended through the transaction
// manager's syncpoint: the outcome walk commits or backs out every change
// on its queues, in the images and in the files.
#include "queueuow_support.h"

using namespace uowtest;

namespace {

class QueueUow : public Uow {};

// A put inside a unit of work is counted as uncommitted and hidden from a
// get outside it; commit makes it available (and, for a persistent one,
// linked on file), backout takes it away, from the file as well.
TEST_F(QueueUow, APutIsCommittedOrBackedOutOnItsQueueAndFile) {
  struct Case {
    u32 Persistence;
    u32 Action;
  };
  const Case cases[] = {{1, kCommit}, {1, kBackout}, {0, kCommit}, {0, kBackout}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Persistence << "/" << c.Action);
    LQH* q = q_[0];
    begin();
    ASSERT_EQ(putOne(q, c.Persistence, "in unit", kPutInUow), 0u);
    EXPECT_EQ(depth(q), 1u);
    EXPECT_EQ(uncommitted(q), 1u);
    ASSERT_EQ(end(c.Action), 0u);
    EXPECT_EQ(uncommitted(q), 0u);
    const bool kept = c.Action == kCommit;
    EXPECT_EQ(depth(q), kept ? 1u : 0u);
    if (c.Persistence == 1) {
      reopen(q);
      EXPECT_EQ(depth(q), kept ? 1u : 0u);
    }
    const Got g = get(td(), q);
    if (kept) {
      ASSERT_EQ(g.Code, 0u);
      EXPECT_EQ(g.Data, "in unit");
    } else {
      EXPECT_EQ(g.Code, lrcE_NO_MSG_AVAILABLE);
    }
    EXPECT_EQ(depth(q), 0u);
  }
}

// A get inside a unit of work takes the message out of sight; commit
// removes it for good, backout brings it back with its backout counted.
TEST_F(QueueUow, AGetIsCommittedOrBackedOut) {
  for (const u32 action : {kCommit, kBackout}) {
    SCOPED_TRACE(action);
    LQH* q = q_[1];
    ASSERT_EQ(putOne(q, 1, "got in unit"), 0u);
    begin();
    const Got g = get(td(), q, kGetInUow);
    ASSERT_EQ(g.Code, 0u);
    EXPECT_EQ(g.Data, "got in unit");
    EXPECT_EQ(depth(q), 0u);
    EXPECT_EQ(uncommitted(q), 1u);
    EXPECT_EQ(get(td(), q).Code, lrcE_NO_MSG_AVAILABLE);
    ASSERT_EQ(end(action), 0u);
    EXPECT_EQ(uncommitted(q), 0u);
    reopen(q);
    if (action == kCommit) {
      EXPECT_EQ(depth(q), 0u);
    } else {
      ASSERT_EQ(depth(q), 1u);
      Got again = get(td(), q);
      ASSERT_EQ(again.Code, 0u);
      EXPECT_EQ(again.H.get(vkmd::BackoutCount), 1u);
    }
  }
}

}  // namespace
