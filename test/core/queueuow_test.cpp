// Puts and gets inside a unit of work, ended through the transaction
// manager's syncpoint: the outcome walk commits or backs out every change
// on its queues, in the images and in the files.
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <vector>

#include "aql.h"
#include "queueuow_support.h"
#include "worker_support.h"
#include "xcsfault.h"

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

namespace {

// The outcome of a unit of work with changes on two queues: backout walks
// the soft log from its last entry back (one compensation record per
// persistent put, newest first), and a queue whose commit cannot write a
// deferred link is marked damaged while the other queue is still
// committed.
class QueueUowWalk : public Uow {
 protected:
  // The queue layer's compensation records written after the LSN, by QID
  // hash, in log order.
  std::vector<u32> compensations(const LSN& after) {
    LSN at{};
    EXPECT_EQ(logmgrtest::writeTagged(td(), {9, 9, 9}, 16, almLOG_FORCE, &at), 0u);
    std::vector<logmgrtest::Scanned> all;
    EXPECT_EQ(logmgrtest::scanAll(almThread(td())->Logger, &all), 0u);
    std::vector<u32> out;
    for (const auto& s : all) {
      if (logmgrtest::lsnValue(s.At) <= logmgrtest::lsnValue(after)) continue;
      const ALRH* h = reinterpret_cast<const ALRH*>(s.Bytes.data());
      if (h->Owner == almOWNER_QUEUE && h->Type == aqlt::Compensation) out.push_back(h->Object.Hash);
    }
    return out;
  }
};

TEST_F(QueueUowWalk, BackoutUndoesTheNewestChangeFirst) {
  LQH* a = q_[0];
  LQH* b = q_[1];
  LSN from{};
  ASSERT_EQ(logmgrtest::writeTagged(td(), {9, 9, 9}, 16, almLOG_FORCE, &from), 0u);
  begin();
  for (LQH* q : {a, a, b}) ASSERT_EQ(putOne(q, 1, "walked", kPutInUow), 0u);
  ASSERT_EQ(end(kBackout), 0u);
  EXPECT_EQ(compensations(from), (std::vector<u32>{aqEntryQid(b).Hash, aqEntryQid(a).Hash,
                                                   aqEntryQid(a).Hash}));
  for (LQH* q : {a, b}) {
    EXPECT_EQ(depth(q), 0u);
    EXPECT_EQ(uncommitted(q), 0u);
  }
}

TEST_F(QueueUowWalk, AQueueThatCannotBeCommittedIsMarkedDamagedAndTheNextIsCommitted) {
  LQH* a = q_[0];
  LQH* b = q_[1];
  begin();
  ASSERT_EQ(putOne(a, 1, "first", kPutInUow), 0u);
  ASSERT_EQ(putOne(b, 1, "second", kPutInUow), 0u);
  // The first file write of the commit is the first queue's deferred link.
  setenv("VKM_FAULTS", "adiWriteFile.ENOSPC=fail", 1);
  xcsFaultReset();
  const xcsRC rc = end(kCommit);
  unsetenv("VKM_FAULTS");
  xcsFaultReset();
  EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(aqEntryDamaged(a));
  EXPECT_FALSE(aqEntryDamaged(b));
  EXPECT_EQ(uncommitted(b), 0u);
  const Got g = get(td(), b);
  ASSERT_EQ(g.Code, 0u);
  EXPECT_EQ(g.Data, "second");
}

// Scratchpad data: a write names an existing slot and a piece inside it,
// or nothing is written.
class PadData : public Uow {
 protected:
  static constexpr u32 kSize = 100, kSlots = 3;
  void SetUp() override {
    Uow::SetUp();
    if (HasFatalFailure()) return;
    pad_ = makePad("PAD.DATA", kSize, kSlots);
    ASSERT_NE(pad_, nullptr);
    ASSERT_EQ(setPad(pad_, 0, 0, 0, std::string(kSize, 'o')), 0u);
  }
  LQH* pad_ = nullptr;
};

TEST_F(PadData, AWriteOutsideItsSlotIsRefusedAndWritesNothing) {
  struct Case {
    i32 Slot, Offset, Length;
  };
  const Case cases[] = {{-1, 0, 3}, {3, 0, 3},  {0, -1, 3},
                        {0, 0, -1}, {0, 98, 3}, {0, 101, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Slot << "/" << c.Offset << "/" << c.Length);
    EXPECT_EQ(setPad(pad_, 0, c.Slot, c.Offset, "abc", c.Length), arcE_BAD_PARAMETER);
    EXPECT_EQ(padText(pad_, 0, kSize), std::string(kSize, 'o'));
  }
  // Data shorter than the length says.
  EXPECT_EQ(setPad(pad_, 0, 0, 0, "abc", 10), lrcE_BUFFER_LENGTH_ERROR);
  EXPECT_EQ(padText(pad_, 0, kSize), std::string(kSize, 'o'));
  // A piece that ends at the slot's end is written.
  ASSERT_EQ(setPad(pad_, 0, 0, 97, "xyz"), 0u);
  EXPECT_EQ(padText(pad_, 0, kSize), std::string(97, 'o') + "xyz");
}

TEST_F(PadData, AQueryAsksForRoomShowsTheHolderAndCutsItsPiece) {
  const HSHMEMB h = begin();
  ASSERT_EQ(setPad(pad_, aqhSP_IN_UOW, 1, 0, std::string(kSize, 'n')), 0u);
  // Both halves of a held slot, one of a free slot.
  struct Room {
    i32 Slot;
    u32 Needed;
  };
  for (const Room& r : {Room{1, 232}, Room{0, 132}}) {
    const Query q = queryPad(pad_, aqhSP_READ | aqhSP_READ_OTHER, r.Slot, 0, 100, 100);
    EXPECT_EQ(q.Code, lrcE_BUFFER_LENGTH_ERROR);
    EXPECT_EQ(q.Length, r.Needed);
  }
  const ATXN* t = txntest::tranOf(h);
  const Query held = queryPad(pad_, aqhSP_READ | aqhSP_READ_OTHER, 1, 0, 100);
  ASSERT_EQ(held.Code, 0u);
  EXPECT_EQ(memcmp(held.Buffer.data() + 12, "LIBR", 4), 0);
  EXPECT_EQ(held.word(16), 38u);
  EXPECT_EQ(held.word(20), t->Number.High);
  EXPECT_EQ(held.word(24), t->Number.Low);
  EXPECT_EQ(held.word(28), t->State & 0xFFFF);
  EXPECT_EQ(held.data(0, 100), std::string(kSize, 'n'));
  EXPECT_EQ(held.data(100, 100), std::string(kSize, '\0'));
  // The piece is cut to the slot; a slot that does not exist is refused.
  const Query cut = queryPad(pad_, aqhSP_READ, 0, 5, 1000);
  ASSERT_EQ(cut.Code, 0u);
  EXPECT_EQ(cut.word(28), 0u);
  EXPECT_EQ(cut.data(0, kSize - 5), std::string(kSize - 5, 'o'));
  EXPECT_EQ(queryPad(pad_, aqhSP_READ, -1, 0, 10).Code, arcE_BAD_PARAMETER);
  ASSERT_EQ(end(kBackout), 0u);
}

// A slot written inside a unit of work is held until the outcome: commit
// keeps the new contents (on file too), backout gives the old ones back
// unless the write was meant to stay; either way the slot is released.
TEST_F(PadData, AWriteInAUnitOfWorkHoldsItsSlotUntilTheOutcome) {
  struct Case {
    u32 Action;
    bool Stay;
    char Want;
  };
  const Case cases[] = {
      {kCommit, false, 'n'}, {kBackout, false, 'o'}, {kBackout, true, 'n'}, {kCommit, true, 'n'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Action << "/" << c.Stay);
    ASSERT_EQ(setPad(pad_, 0, 0, 0, std::string(kSize, 'o')), 0u);
    begin();
    const u32 options = aqhSP_IN_UOW | (c.Stay ? aqhSP_STAY : 0);
    ASSERT_EQ(setPad(pad_, options, 0, 0, std::string(kSize, 'n')), 0u);
    EXPECT_NE(block(pad_)->Flags & aqf::SlotInUse, 0u);
    EXPECT_EQ(setPad(pad_, aqhSP_IN_UOW, 0, 0, "again"), lrcE_OBJECT_IN_USE);
    EXPECT_EQ(padText(pad_, 0, kSize), std::string(kSize, 'n'));
    ASSERT_EQ(end(c.Action), 0u);
    EXPECT_EQ(padText(pad_, 0, kSize), std::string(kSize, c.Want));
    EXPECT_EQ(queryPad(pad_, aqhSP_READ, 0, 0, 1).word(28), 0u);
    EXPECT_EQ(block(pad_)->Flags & aqf::SlotInUse, 0u);
    if (c.Action == kCommit) {
      // The selector the unit of work left for its commit is on file.
      ASSERT_EQ(call(pad_, [&] {
                  return qftest::runOp(td(), pad_,
                                       [&](aqipThread* x) { return aqsReleaseQCtl(x, pad_); });
                }),
                0u);
      aqipThread x;
      aqsInitContext(&x, td(), pad_);
      aqpClose(&x, pad_);
      ASSERT_EQ(call(pad_, [&] { return aqmDoAccessScratchPad(td(), pad_); }), 0u);
      ASSERT_EQ(call(pad_, [&] { return aqmLoadScratchPad(td(), pad_); }), 0u);
      EXPECT_EQ(padText(pad_, 0, kSize), std::string(kSize, 'n'));
    }
  }
}

}  // namespace

namespace {

// A process killed inside the outcome walk, before or after an entry's
// commit point: the next bracket on the queue finishes or undoes that
// entry, the unit of work still counts as active for the entries left,
// and the walk made again applies exactly those.
class QueueUowCrash : public Uow {};

TEST_F(QueueUowCrash, EveryEntryIsAppliedOrNotNeverHalf) {
  struct Case {
    const char* Faults;
    u32 Applied;  // entries the queue shows committed after its repair
  };
  const Case cases[] = {{"aqhSyncPointAction.started=kill@2", 1},
                        {"aqhSyncPointAction.committed=kill@2", 2}};
  u32 i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Faults);
    LQH* q = q_[i++];
    const HSHMEMB h = begin();
    for (const char* text : {"one", "two", "three"}) ASSERT_EQ(putOne(q, 1, text, kPutInUow), 0u);
    const int status = synctest::Worker(c.Faults, [&] {
                         aqmSyncPoint(td(), h, atmSP_COMMIT);
                       }).wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The worker ran on this thread's connection area: it died inside the
    // walk, which a later call of this thread never meets.
    conn().DestroyInProgress = 0;
    conn().UowState = 0;
    EXPECT_NE(block(q)->OperationState, 0u);
    ASSERT_EQ(call(q, [&] { return aqmDoRecoverQueue(td(), q); }), 0u);
    EXPECT_EQ(block(q)->OperationState, 0u);
    EXPECT_EQ(uncommitted(q), 3 - c.Applied);
    EXPECT_EQ(depth(q), 3u);
    EXPECT_EQ(aqmQueryActive(td(), h), arcE_STILL_ACTIVE);
    // The walk made again applies what is left, once.
    ASSERT_EQ(call(q, [&] { return aqmSyncPoint(td(), h, atmSP_COMMIT); }), 0u);
    EXPECT_EQ(uncommitted(q), 0u);
    EXPECT_EQ(aqmQueryActive(td(), h), 0u);
    ASSERT_EQ(end(kCommit), 0u);
    reopen(q);
    std::vector<std::string> got;
    for (Got g = get(td(), q); g.Code == 0; g = get(td(), q)) got.push_back(g.Data);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
  }
}

}  // namespace
