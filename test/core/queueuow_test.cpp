// Puts and gets inside a unit of work, ended through the transaction
// manager's syncpoint: the outcome walk commits or backs out every change
// on its queues, in the images and in the files.
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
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

// Each change inside a unit of work has its soft-log entry: the queue, the
// message, the kind (a get's with the message's priority, a put's with the
// stay bit), in use, of the queue layer, completed, logged when the
// message is persistent, and then the LSN of its record.
TEST_F(QueueUow, EachChangeInAUnitOfWorkFillsItsSoftLogEntry) {
  struct Case {
    const char* What;
    bool Get;
    u32 Persistence, Priority, Options;
    u32 Kind, State;
  };
  constexpr u32 kDone = aqhsl::InUse | aqhsl::Queue | aqhsl::Completed;
  const Case cases[] = {
      {"persistent put", false, 1, 2, 0, aqhsl::Put, kDone | aqhsl::Logged},
      {"non-persistent put", false, 0, 2, 0, aqhsl::Put, kDone},
      {"put made to stay", false, 1, 2, aqhPUT_KEEP, aqhsl::Put | aqhsl::StayingPut,
       kDone | aqhsl::Logged},
      {"persistent get", true, 1, 3, 0, aqhsl::Get | 3 << 8, kDone | aqhsl::Logged},
      {"non-persistent get", true, 0, 5, 0, aqhsl::Get | 5 << 8, kDone},
  };
  LQH* q = q_[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Header message(c.Persistence, c.Priority);
    if (c.Get) {
      ASSERT_EQ(put(td(), q, message, "entry"), 0u);
    }
    const HSHMEMB h = begin();
    if (c.Get) {
      ASSERT_EQ(get(td(), q, kGetInUow).Code, 0u);
    } else {
      ASSERT_EQ(put(td(), q, message, "entry", kPutInUow | c.Options), 0u);
    }
    const ATXN* t = txntest::tranOf(h);
    ASSERT_EQ(t->EntriesUsed, 1u);
    const aqhSLE* e = softLogEntry(t, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(aqhSameHandle(e->Queue, aqEntryHandle(q)));
    EXPECT_EQ(e->Index, onlyIndex(q));
    EXPECT_EQ(e->Kind, c.Kind);
    EXPECT_EQ(e->State, c.State);
    EXPECT_EQ(e->Number, 0u);
    if (c.Persistence == 1) {
      EXPECT_EQ(memcmp(e->RecordLSN, &t->LastLSN, sizeof t->LastLSN), 0);
    }
    ASSERT_EQ(end(kBackout), 0u);
    while (get(td(), q).Code == 0) {
    }
  }
}

// A message put and then got by one unit of work is gone either way:
// commit takes it for good; backout of the get leaves it put-uncommitted,
// and the backout of the put then removes it, from the file too.
TEST_F(QueueUow, AMessagePutAndGotInOneUnitOfWorkIsGoneEitherWay) {
  for (const u32 action : {kCommit, kBackout}) {
    SCOPED_TRACE(action);
    LQH* q = q_[0];
    begin();
    ASSERT_EQ(putOne(q, 1, "both", kPutInUow), 0u);
    const Got g = get(td(), q, kGetInUow);
    ASSERT_EQ(g.Code, 0u);
    EXPECT_EQ(g.Data, "both");
    EXPECT_EQ(uncommitted(q), 2u);
    EXPECT_EQ(depth(q), 0u);
    ASSERT_EQ(end(action), 0u);
    EXPECT_EQ(uncommitted(q), 0u);
    EXPECT_EQ(depth(q), 0u);
    EXPECT_EQ(get(td(), q).Code, lrcE_NO_MSG_AVAILABLE);
    reopen(q);
    EXPECT_EQ(depth(q), 0u);
  }
}

// A put made to stay on backout is kept by the backout and made available
// as a commit would, on file too.
TEST_F(QueueUow, APutMadeToStayIsKeptByABackout) {
  LQH* q = q_[1];
  begin();
  ASSERT_EQ(putOne(q, 1, "stays", kPutInUow | aqhPUT_KEEP), 0u);
  ASSERT_EQ(end(kBackout), 0u);
  EXPECT_EQ(uncommitted(q), 0u);
  reopen(q);
  const Got g = get(td(), q);
  ASSERT_EQ(g.Code, 0u);
  EXPECT_EQ(g.Data, "stays");
}

// The links a unit of work's puts defer are logged by a checkpoint, one
// redo write of a link each, in one record (the split at 987 to a record
// is the checkpoint's list for selectors and links alike, tested with the
// queue log records); the commit writes them, and the file alone then
// holds every message in order.
TEST_F(QueueUow, ACheckpointLogsDeferredLinksAndTheCommitWritesThem) {
  constexpr u32 kMessages = 5;
  LQH* q = q_[2];
  begin();
  for (u32 k = 0; k < kMessages; ++k) {
    ASSERT_EQ(putOne(q, 1, std::to_string(k), kPutInUow), 0u) << k;
  }
  const LSN from = mark();
  ASSERT_EQ(call(q, [&] { return aqmCheckPointQueue(td(), q); }), 0u);
  std::vector<u32> counts;
  for (const std::vector<u8>& r : queueRecords(from)) {
    const ALRH* h = reinterpret_cast<const ALRH*>(r.data());
    if (h->Type != aqlt::Deferred) continue;
    const u32 n = aqWord(r.data() + sizeof(ALRH), 4);
    EXPECT_EQ(h->Length, sizeof(ALRH) + 8 + n * (8 + 8));
    counts.push_back(n);
  }
  EXPECT_EQ(counts, (std::vector<u32>{kMessages}));
  ASSERT_EQ(end(kCommit), 0u);
  reopen(q);
  ASSERT_EQ(depth(q), kMessages);
  for (u32 k = 0; k < kMessages; ++k) {
    const Got g = get(td(), q);
    ASSERT_EQ(g.Code, 0u);
    EXPECT_EQ(g.Data, std::to_string(k));
  }
}

// A backed-out get counts the backout in the message, on file, up to the
// largest count, which stays.
TEST_F(QueueUow, ABackedOutGetCountsUpToTheLargestBackoutCount) {
  struct Case {
    u32 Before, After;
  };
  const Case cases[] = {{0, 1}, {2147483646, 2147483647}, {2147483647, 2147483647}};
  LQH* q = q_[1];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Before);
    ASSERT_EQ(putOne(q, 1, "counted"), 0u);
    // The count as earlier backouts left it in the record, whose position
    // the file's chain head of priority 0 gives.
    giveUp(q);
    {
      std::fstream f(path(q), std::ios::in | std::ios::out | std::ios::binary);
      u32 at = 0;
      f.seekg(aqqCHAIN_OFFSET);
      f.read(reinterpret_cast<char*>(&at), sizeof at);
      ASSERT_TRUE(f.good());
      f.seekp(at + aqrh::Backout);
      f.write(reinterpret_cast<const char*>(&c.Before), sizeof c.Before);
      ASSERT_TRUE(f.good());
    }
    ready(q);
    begin();
    ASSERT_EQ(get(td(), q, kGetInUow).Code, 0u);
    ASSERT_EQ(end(kBackout), 0u);
    reopen(q);
    Got g = get(td(), q);
    ASSERT_EQ(g.Code, 0u);
    EXPECT_EQ(g.H.get(vkmd::BackoutCount), c.After);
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
    std::vector<u32> out;
    for (const std::vector<u8>& r : queueRecords(after)) {
      const ALRH* h = reinterpret_cast<const ALRH*>(r.data());
      if (h->Type == aqlt::Compensation) out.push_back(h->Object.Hash);
    }
    return out;
  }
};

TEST_F(QueueUowWalk, BackoutUndoesTheNewestChangeFirst) {
  LQH* a = q_[0];
  LQH* b = q_[1];
  const LSN from = mark();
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
// keeps the new contents, backout gives the old ones back unless the write
// was meant to stay; either way the slot is released, and the file says
// the same as the image.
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
    {
      // The file agrees with the image once the scratchpad is shut down
      // and loaded again.
      ASSERT_EQ(call(pad_, [&] { return aqmShutdownQueue(td(), pad_, 0); }), 0u);
      giveUp(pad_);
      ASSERT_EQ(call(pad_, [&] { return aqmDoAccessScratchPad(td(), pad_); }), 0u);
      ASSERT_EQ(call(pad_, [&] { return aqmLoadScratchPad(td(), pad_); }), 0u);
      EXPECT_EQ(padText(pad_, 0, kSize), std::string(kSize, c.Want));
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
    u32 Action;
    const char* Faults;
    u32 Applied;  // entries the queue shows applied after its repair
  };
  const Case cases[] = {{kCommit, "aqhSyncPointAction.started=kill@2", 1},
                        {kCommit, "aqhSyncPointAction.committed=kill@2", 2},
                        {kBackout, "aqhSyncPointAction.started=kill@2", 1},
                        {kBackout, "aqhSyncPointAction.committed=kill@2", 2}};
  u32 i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Action << " " << c.Faults);
    LQH* q = q_[i++ % kQueues];
    const bool commit = c.Action == kCommit;
    const HSHMEMB h = begin();
    for (const char* text : {"one", "two", "three"}) ASSERT_EQ(putOne(q, 1, text, kPutInUow), 0u);
    const int status = synctest::Worker(c.Faults, [&] {
                         aqmSyncPoint(td(), h, c.Action);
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
    EXPECT_EQ(depth(q), commit ? 3u : 3 - c.Applied);
    EXPECT_EQ(aqmQueryActive(td(), h), arcE_STILL_ACTIVE);
    // The walk made again applies what is left, once.
    ASSERT_EQ(call(q, [&] { return aqmSyncPoint(td(), h, c.Action); }), 0u);
    EXPECT_EQ(uncommitted(q), 0u);
    EXPECT_EQ(aqmQueryActive(td(), h), 0u);
    ASSERT_EQ(end(c.Action), 0u);
    reopen(q);
    std::vector<std::string> got;
    for (Got g = get(td(), q); g.Code == 0; g = get(td(), q)) got.push_back(g.Data);
    const std::vector<std::string> kept = {"one", "two", "three"};
    EXPECT_EQ(got, commit ? kept : std::vector<std::string>());
  }
}

}  // namespace

namespace {

// The outcome walk's order: which entries it applies, in which direction,
// and how many queue-operation brackets a run of entries takes.  A worker
// killed at a fault point shows how far a walk had come.
class QueueUowOrder : public Uow {
 protected:
  // The outcome applied to the queues.  The walk takes no entry lock, and
  // a worker killed inside it holds none: only this process runs here.
  xcsRC outcome(HSHMEMB h, u32 phase) { return aqmSyncPoint(td(), h, phase); }
  // A worker killed inside the walk leaves this thread's connection area
  // as the walk had it; a later call of this thread never meets that.
  void afterKill() {
    conn().DestroyInProgress = 0;
    conn().UowState = 0;
  }
  static bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
  static bool exited(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  u32 drain(LQH* q) {
    u32 n = 0;
    while (get(td(), q).Code == 0) ++n;
    return n;
  }
};

// Entries that wait for no outcome (one of another layer, one of the
// queue layer never completed, whose index names no message) are passed
// over: no queue is taken, in any phase.
TEST_F(QueueUowOrder, AUnitWithoutACompletedQueueChangeTakesNoQueue) {
  const HSHMEMB h = begin();
  ASSERT_EQ(txntest::addWork(h, td()), 0u);
  SoftLogEntry* raw = nullptr;
  ASSERT_EQ(atmAllocNewSLE(td(), h, 0, &raw), 0u);
  aqhSLE* e = reinterpret_cast<aqhSLE*>(raw);
  e->Queue = aqEntryHandle(q_[0]);
  e->Index = 0xFFFF;
  e->Kind = aqhsl::Put;
  e->State = aqhsl::InUse | aqhsl::Queue;
  e->Number = 1;
  txntest::tranOf(h)->EntriesUsed += 1;
  for (const u32 phase : {atmSP_PREPARE, kCommit, kBackout}) {
    SCOPED_TRACE(phase);
    const int status = synctest::Worker("aqmSyncPoint.taken=kill", [&] {
                         EXPECT_EQ(outcome(h, phase), 0u);
                       }).wait();
    EXPECT_TRUE(exited(status)) << status;
  }
  EXPECT_EQ(block(q_[0])->OperationState, 0u);
  EXPECT_EQ(end(kBackout), 0u);
}

// The walk answers only 0 or xecSTOP_ALL: without the queue layer started
// on this thread it touches no queue, records why and stops everything.
TEST_F(QueueUowOrder, AWalkWithoutTheQueueLayerStartedStopsEverything) {
  LQH* q = q_[0];
  const HSHMEMB h = begin();
  ASSERT_EQ(putOne(q, 1, "waits", kPutInUow), 0u);
  const int before = records(fn04::aqmSyncPoint, 0);
  ASSERT_EQ(aqmTerminate(td()), 0u);
  EXPECT_EQ(outcome(h, kCommit), xecSTOP_ALL);
  ASSERT_EQ(aqmInitialise(td()), 0u);
  EXPECT_GT(records(fn04::aqmSyncPoint, 0), before);
  EXPECT_EQ(uncommitted(q), 1u);
  ASSERT_EQ(end(kBackout), 0u);
  EXPECT_EQ(uncommitted(q), 0u);
  EXPECT_EQ(depth(q), 0u);
}

// Consecutive entries of one queue share a bracket; a queue met again
// after another is taken again.  Killed as it takes its last queue, the
// walk has committed every run before and nothing of the last.
TEST_F(QueueUowOrder, ARunOfEntriesOnOneQueueSharesItsBracket) {
  struct Case {
    const char* Pattern;  // the queue of each change, in soft-log order
    u32 Brackets;
  };
  const Case cases[] = {{"AAB", 2}, {"ABA", 3}, {"ABBAA", 3}};
  auto queue = [&](char k) { return q_[k - 'A']; };
  for (const Case& c : cases) {
    const std::string p = c.Pattern;
    for (const u32 kill : {c.Brackets + 1, c.Brackets}) {
      SCOPED_TRACE(testing::Message() << p << " killed at bracket " << kill);
      const HSHMEMB h = begin();
      for (const char k : p) ASSERT_EQ(putOne(queue(k), 0, std::string(1, k), kPutInUow), 0u);
      const int status =
          synctest::Worker("aqmSyncPoint.taken=kill@" + std::to_string(kill), [&] {
            EXPECT_EQ(outcome(h, kCommit), 0u);
          }).wait();
      const size_t lastRun = p.find_last_not_of(p.back()) + 1;
      for (const char k : {'A', 'B'}) {
        u32 left = 0;
        if (kill > c.Brackets) {
          EXPECT_TRUE(exited(status)) << status;
        } else {
          ASSERT_TRUE(killed(status)) << status;
          if (k == p.back()) left = static_cast<u32>(p.size() - lastRun);
        }
        EXPECT_EQ(uncommitted(queue(k)), left) << k;
      }
      afterKill();
      ASSERT_EQ(end(kCommit), 0u);
      for (const char k : {'A', 'B'}) {
        EXPECT_EQ(uncommitted(queue(k)), 0u);
        EXPECT_EQ(drain(queue(k)), static_cast<u32>(std::count(p.begin(), p.end(), k))) << k;
      }
    }
  }
}

// Backout of a unit begun normally walks from its last entry, commit from
// its first; a unit rebuilt at restart has the two swapped; prepare always
// starts at the first.  The first entry applied is the one a kill at the
// start of its action leaves mid-operation.
TEST_F(QueueUowOrder, TheWalkDirectionFollowsThePhaseAndHowTheUnitBegan) {
  struct Case {
    u32 Phase;
    bool Rebuilt;
    u32 First;  // the queue of the first entry applied
  };
  const Case cases[] = {{atmSP_PREPARE, false, 0}, {kCommit, false, 0}, {kBackout, false, 1},
                        {atmSP_PREPARE, true, 0},  {kCommit, true, 1},  {kBackout, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Phase << (c.Rebuilt ? " rebuilt" : " begun"));
    const HSHMEMB h = begin();
    ASSERT_EQ(putOne(q_[0], 1, "first", kPutInUow), 0u);
    ASSERT_EQ(putOne(q_[1], 1, "second", kPutInUow), 0u);
    txntest::tranOf(h)->Reinstated = c.Rebuilt ? 1 : 0;
    const int status = synctest::Worker("aqhSyncPointAction.started=kill", [&] {
                         outcome(h, c.Phase);
                       }).wait();
    ASSERT_TRUE(killed(status)) << status;
    afterKill();
    txntest::tranOf(h)->Reinstated = 0;
    EXPECT_NE(block(q_[c.First])->OperationState, 0u);
    EXPECT_EQ(block(q_[1 - c.First])->OperationState, 0u);
    ASSERT_EQ(end(kBackout), 0u);
    for (LQH* q : {q_[0], q_[1]}) {
      EXPECT_EQ(block(q)->OperationState, 0u);
      EXPECT_EQ(uncommitted(q), 0u);
      EXPECT_EQ(depth(q), 0u);
    }
  }
}

// aqmQueryActive repairs a queue that a dead process left inside a change
// of the unit of work: undone before its commit point, the entry never
// completes and the unit holds nothing; finished after it, the entry
// completes and the unit is active.
TEST_F(QueueUowOrder, QueryActiveRepairsAQueueLeftMidChange) {
  struct Case {
    bool Get;
    const char* Faults;
    xcsRC Want;
  };
  const Case cases[] = {{false, "aqqWriteMsg.written=kill", 0},
                        {true, "aqhGetMessage.committed=kill", arcE_STILL_ACTIVE}};
  LQH* q = q_[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Faults);
    if (c.Get) {
      ASSERT_EQ(putOne(q, 1, "there"), 0u);
    }
    const HSHMEMB h = begin();
    const int status = synctest::Worker(c.Faults, [&] {
                         if (c.Get) {
                           get(td(), q, kGetInUow);
                         } else {
                           putOne(q, 1, "half", kPutInUow);
                         }
                       }).wait();
    ASSERT_TRUE(killed(status)) << status;
    afterKill();
    EXPECT_EQ(aqmQueryActive(td(), h), c.Want);
    EXPECT_EQ(block(q)->OperationState, 0u);
    ASSERT_EQ(end(kBackout), 0u);
    EXPECT_EQ(uncommitted(q), 0u);
    EXPECT_EQ(drain(q), c.Get ? 1u : 0u);
  }
}

}  // namespace

namespace {

// The outcome walk on queues that cannot be backed out as usual.
class QueueUowBackout : public QueueUowWalk {};

// Backout of an entry whose queue carries the destroyed mark runs no
// rollback (no compensation record, the message left in the image) but
// its sync point action still counts the entry out of the uncommitted
// count.
TEST_F(QueueUowBackout, ADestroyedQueueSkipsTheRollbackAndStillCountsTheEntryOut) {
  for (const bool destroyed : {false, true}) {
    SCOPED_TRACE(destroyed);
    LQH* q = destroyed ? q_[2] : q_[0];
    const LSN from = mark();
    begin();
    ASSERT_EQ(putOne(q, 1, "on a destroyed queue", kPutInUow), 0u);
    if (destroyed) block(q)->Flags |= aqf::Destroyed;
    ASSERT_EQ(end(kBackout), 0u);
    block(q)->Flags &= ~aqf::Destroyed;
    EXPECT_EQ(uncommitted(q), 0u);
    EXPECT_EQ(compensations(from).size(), destroyed ? 0u : 1u);
    EXPECT_EQ(depth(q), destroyed ? 1u : 0u);
  }
}

// A rollback that damages its queue (its file is gone when the unlink is
// written) marks the queue damaged; the entry's sync point action still
// takes the message out of the image, and the older entry on the other
// queue is backed out.
TEST_F(QueueUowBackout, ARollbackThatDamagesItsQueueStillEndsTheEntryAndTheWalkGoesOn) {
  LQH* a = q_[0];
  LQH* b = q_[1];
  const HSHMEMB h = begin();
  ASSERT_EQ(putOne(b, 1, "older", kPutInUow), 0u);
  ASSERT_EQ(putOne(a, 1, "newer", kPutInUow), 0u);
  // Prepared, both links are on file: the backout must unlink them there.
  for (LQH* q : {a, b}) ASSERT_EQ(aocLockQHandle(td(), q), 0u);
  const xcsRC prepared = aqmSyncPoint(td(), h, atmSP_PREPARE);
  for (LQH* q : {a, b}) aocUnlockQHandle(td(), q);
  ASSERT_EQ(prepared, 0u);
  {
    aqipThread c;
    aqsInitContext(&c, td(), a);
    aqpClose(&c, a);
  }
  const std::string file = path(a);
  ASSERT_EQ(rename(file.c_str(), (file + ".away").c_str()), 0);
  const xcsRC rc = end(kBackout);
  ASSERT_EQ(rename((file + ".away").c_str(), file.c_str()), 0);
  EXPECT_EQ(rc, 0u);
  EXPECT_TRUE(aqEntryDamaged(a));
  EXPECT_EQ(uncommitted(a), 0u);
  EXPECT_EQ(depth(a), 0u);
  EXPECT_FALSE(aqEntryDamaged(b));
  EXPECT_EQ(uncommitted(b), 0u);
  reopen(b);
  EXPECT_EQ(depth(b), 0u);
}

}  // namespace

namespace {

// The restart's in-doubt rebuild through the queue layer's entry points:
// queue log records and soft-log image records of one unit of work.
class QueueUowRebuild : public QueueUowOrder {
 protected:
  // A record of the unit t about object e (none for an image record).
  static std::vector<u8> record(LQH* e, u32 type, const std::vector<u32>& body, const ATXN* t,
                                u64 lsn, u64 previous) {
    std::vector<u8> r(sizeof(ALRH) + 4 * body.size());
    ALRH* h = reinterpret_cast<ALRH*>(r.data());
    almSessionHeader(h, almOWNER_QUEUE, type);
    h->Length = static_cast<u32>(r.size());
    h->Tranid = t->Tranid;
    if (e != nullptr) h->Object = aqEntryQid(e);
    h->RecordLsn = txntest::lsn(lsn);
    h->PreviousLsn = txntest::lsn(previous);
    memcpy(r.data() + sizeof(ALRH), body.data(), 4 * body.size());
    return r;
  }
  // A soft-log image record: its count, then QID, index and kind of each.
  static std::vector<u8> image(const std::vector<aqlSLIMAGE>& entries, const ATXN* t, u64 lsn,
                               u64 previous) {
    std::vector<u32> body = {1, static_cast<u32>(entries.size())};
    for (const aqlSLIMAGE& i : entries) body.insert(body.end(), {i.Qid[0], i.Qid[1], i.Index, i.Kind});
    return record(nullptr, aqlt::SoftLogImage, body, t, lsn, previous);
  }
  static aqlSLIMAGE imageOf(LQH* e, u32 index, u32 kind) {
    const QID q = aqEntryQid(e);
    return aqlSLIMAGE{{q.Hash, q.Uid}, index, kind};
  }
  u32 spaceFlags(LQH* q, u32 index) {
    aqipThread x;
    aqsInitContext(&x, td(), q);
    void* p = nullptr;
    aqtIdxToSpcFn(xihThreadBlock(), &x, index, &p);
    return p != nullptr ? static_cast<const AQHSPC*>(p)->Flags : 0;
  }
  static const aqhSLE* sle(const ATXN* t, u32 i) { return softLogEntry(t, i); }
  static u64 lsnOf(const u32 (&l)[2]) {
    LSN v;
    static_assert(sizeof v == sizeof l);
    memcpy(&v, l, sizeof v);
    return txntest::value(v);
  }
  // The unit a rebuild fills, hardened as the in-doubt pass finds it: on
  // the log, with its log-space handle.
  HSHMEMB inDoubt() {
    const HSHMEMB h = begin();
    LSN first{};
    EXPECT_EQ(atmHardenTransaction(td(), h, &first), 0u);
    return h;
  }
  xcsRC rebuild(LQH* e, HSHMEMB h, const std::vector<u8>& r) {
    return call(e, [&] { return aqmRebuildSoftLog(td(), e, h, r.data()); });
  }
};

// A put and a scratchpad write of an in-doubt unit rebuilt newest first
// through the queue layer, the queue accessed and loaded on the way: the
// entries come back completed with the records' LSNs, the message
// put-uncommitted, the slot held; the unit's backout then removes the
// message from the file and gives the slot its old contents.
TEST_F(QueueUowRebuild, AnInDoubtUnitIsRebuiltFromItsRecordsAndThenBacksOut) {
  LQH* q = q_[0];
  LQH* pad = makePad("PAD.REBUILD", 50, 2);
  ASSERT_NE(pad, nullptr);
  ASSERT_EQ(putOne(q, 1, "in doubt"), 0u);
  const u32 index = onlyIndex(q);
  ASSERT_NE(index, 0u);
  // The unit's write reached the file before the restart: slot 1 holds
  // the new contents, in the half its selector now names.
  ASSERT_EQ(setPad(pad, 0, 1, 0, std::string(50, 'o')), 0u);
  ASSERT_EQ(setPad(pad, 0, 1, 0, std::string(50, 'n')), 0u);
  u32 selector = 0;
  {
    aqipThread x;
    aqsInitContext(&x, td(), pad);
    selector = aqqPadSlot(&x, 1)->Selector & 15;
  }
  giveUp(q);
  ASSERT_EQ(flags(q) & (aqf::Accessed | aqf::Image), 0u);

  const HSHMEMB h = inDoubt();
  const ATXN* t = txntest::tranOf(h);
  const std::vector<u8> padRecord =
      record(pad, aqlt::ScratchPad, {1, aqhsl::ScratchPad, 1, 0, 0, selector}, t, 0x3000, 0x2000);
  const std::vector<u8> putRecord = record(q, aqlt::Put, {3, index}, t, 0x2000, 0x1000);
  ASSERT_EQ(rebuild(pad, h, padRecord), 0u);
  ASSERT_EQ(rebuild(q, h, putRecord), 0u);
  EXPECT_NE(flags(q) & aqf::Image, 0u);

  ASSERT_EQ(t->EntriesUsed, 2u);
  struct Want {
    LQH* Object;
    u32 Index, Kind;
    u64 Lsn, Previous;
  };
  const Want want[] = {{pad, 1 * 16 + selector, aqhsl::ScratchPad, 0x3000, 0x2000},
                       {q, index, aqhsl::Put, 0x2000, 0x1000}};
  for (u32 i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const aqhSLE* e = sle(t, i);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(aqhSameHandle(e->Queue, aqEntryHandle(want[i].Object)));
    EXPECT_EQ(e->Index, want[i].Index);
    EXPECT_EQ(e->Kind, want[i].Kind);
    EXPECT_EQ(e->State, 0x0Fu);
    EXPECT_EQ(e->Number, i);
    EXPECT_EQ(lsnOf(e->RecordLSN), want[i].Lsn);
    EXPECT_EQ(lsnOf(e->PreviousLSN), want[i].Previous);
  }
  EXPECT_NE(spaceFlags(q, index) & aqs::PutUncommitted, 0u);
  EXPECT_EQ(uncommitted(q), 1u);
  const Query held = queryPad(pad, aqhSP_READ, 1, 0, 50);
  ASSERT_EQ(held.Code, 0u);
  EXPECT_EQ(held.word(20), t->Number.High);
  EXPECT_EQ(held.word(24), t->Number.Low);
  EXPECT_EQ(setPad(pad, aqhSP_IN_UOW, 1, 0, "x"), lrcE_OBJECT_IN_USE);

  ASSERT_EQ(end(kBackout), 0u);
  EXPECT_EQ(uncommitted(q), 0u);
  EXPECT_EQ(padText(pad, 1, 50), std::string(50, 'o'));
  EXPECT_EQ(queryPad(pad, aqhSP_READ, 1, 0, 1).word(28), 0u);
  reopen(q);
  EXPECT_EQ(depth(q), 0u);
}

// A record named for a rebuild must be the queue layer's and of this unit
// of work, and an image record's entries must lie inside it: else a
// record with it, arcE_BAD_PARAMETER and nothing rebuilt.
TEST_F(QueueUowRebuild, ARecordOfAnotherOwnerOrUnitIsRefusedWithAReport) {
  LQH* q = q_[0];
  ASSERT_EQ(putOne(q, 1, "not this unit's"), 0u);
  const u32 index = onlyIndex(q);
  const HSHMEMB h = inDoubt();
  const ATXN* t = txntest::tranOf(h);
  struct Case {
    const char* What;
    bool Image;
    std::function<void(std::vector<u8>*)> Spoil;
    u32 Probe;
  };
  auto header = [](std::vector<u8>* r) { return reinterpret_cast<ALRH*>(r->data()); };
  const Case cases[] = {
      {"another owner", false,
       [&](std::vector<u8>* r) { header(r)->Owner = almOWNER_CATALOGUE; }, 1},
      {"another unit", false, [&](std::vector<u8>* r) { reinterpret_cast<u8*>(&header(r)->Tranid)[4] ^= 0xFF; }, 1},
      {"image of another owner", true,
       [&](std::vector<u8>* r) { header(r)->Owner = almOWNER_CATALOGUE; }, 1},
      {"image of another unit", true, [&](std::vector<u8>* r) { reinterpret_cast<u8*>(&header(r)->Tranid)[4] ^= 0xFF; }, 1},
      {"image counting more entries than it holds", true,
       [&](std::vector<u8>* r) { aqSetWord(r->data() + sizeof(ALRH), 4, 2); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    std::vector<u8> r = c.Image ? image({imageOf(q, index, aqhsl::Put)}, t, 0x2000, 0x1000)
                                : record(q, aqlt::Put, {3, index}, t, 0x2000, 0x1000);
    c.Spoil(&r);
    const u16 fn = c.Image ? fn04::aqmRebuildSLImage : fn04::aqmRebuildSoftLog;
    const int before = records(fn, c.Probe);
    const xcsRC rc = c.Image ? aqmRebuildSLImage(td(), h, r.data()) : rebuild(q, h, r);
    EXPECT_EQ(rc, arcE_BAD_PARAMETER);
    EXPECT_EQ(records(fn, c.Probe), before + 1);
    EXPECT_EQ(t->EntriesUsed, 0u);
    EXPECT_EQ(uncommitted(q), 0u);
  }
  ASSERT_EQ(end(kBackout), 0u);
}

// A soft-log image record's entries are rebuilt last to first, each on the
// queue its QID names; only the record's first entry keeps the record's
// previous LSN, the others chain to the record itself.
TEST_F(QueueUowRebuild, AnImageIsAppliedLastEntryFirstAndOnlyTheFirstKeepsThePreviousLsn) {
  LQH* a = q_[0];
  LQH* b = q_[1];
  LQH* c = q_[2];
  for (LQH* q : {a, b, c}) ASSERT_EQ(putOne(q, 1, "imaged"), 0u);
  const HSHMEMB h = inDoubt();
  const ATXN* t = txntest::tranOf(h);
  const std::vector<aqlSLIMAGE> entries = {imageOf(a, onlyIndex(a), aqhsl::Put),
                                           imageOf(b, onlyIndex(b), aqhsl::Put),
                                           imageOf(c, onlyIndex(c), aqhsl::Put)};
  giveUp(b);
  ASSERT_EQ(aqmRebuildSLImage(td(), h, image(entries, t, 0x9000, 0x8000).data()), 0u);
  ASSERT_EQ(t->EntriesUsed, 3u);
  LQH* order[] = {c, b, a};
  const u64 previous[] = {0x9000, 0x9000, 0x8000};
  for (u32 i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const aqhSLE* e = sle(t, i);
    EXPECT_TRUE(aqhSameHandle(e->Queue, aqEntryHandle(order[i])));
    EXPECT_EQ(e->Index, entries[2 - i].Index);
    EXPECT_EQ(e->State, 0x0Fu);
    EXPECT_EQ(lsnOf(e->RecordLSN), 0x9000u);
    EXPECT_EQ(lsnOf(e->PreviousLSN), previous[i]);
    EXPECT_EQ(uncommitted(order[i]), 1u);
  }
  ASSERT_EQ(end(kCommit), 0u);
  for (LQH* q : {a, b, c}) EXPECT_EQ(drain(q), 1u);
}

// A queue located as damaged during the image rebuild: on a circular log
// it stays damaged and the next entry is rebuilt; on a linear log one that
// holds uncommitted messages is not rebuilt from its media image and ends
// the rebuild as damaged, and one that holds none is handed to the media
// rebuild, whose failure ends the rebuild.
TEST_F(QueueUowRebuild, AWoundedQueueStaysDamagedOnACircularLogAndTheRebuildGoesOn) {
  LQH* a = q_[0];
  LQH* b = q_[1];
  struct Case {
    const char* What;
    bool Linear;
    bool Busy;
    u32 Rebuilt;  // entries rebuilt
  };
  const Case cases[] = {{"circular", false, false, 1},
                        {"linear, with uncommitted messages", true, true, 0},
                        {"linear", true, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    for (LQH* q : {a, b}) ASSERT_EQ(putOne(q, 1, "imaged"), 0u);
    const HSHMEMB h = inDoubt();
    const ATXN* t = txntest::tranOf(h);
    const std::vector<aqlSLIMAGE> entries = {imageOf(b, onlyIndex(b), aqhsl::Put),
                                             imageOf(a, onlyIndex(a), aqhsl::Put)};
    aocMarkDamagedObject(td(), a);
    ASSERT_TRUE(aqEntryDamaged(a));
    if (c.Linear) qm_.asab().StateFlags |= asabSTATE_LINEAR_LOG;
    if (c.Busy) aqSetWord(aqEntryAttrs(a), aqa::Uncommitted, 1);
    const xcsRC rc = aqmRebuildSLImage(td(), h, image(entries, t, 0x9000, 0x8000).data());
    qm_.asab().StateFlags &= ~asabSTATE_LINEAR_LOG;
    if (c.Busy) aqSetWord(aqEntryAttrs(a), aqa::Uncommitted, 0);
    if (!c.Linear) {
      EXPECT_EQ(rc, 0u);
    } else if (c.Busy) {
      EXPECT_EQ(rc, lrcE_OBJECT_DAMAGED);
    } else {
      EXPECT_NE(rc, 0u);
      EXPECT_NE(rc, lrcE_OBJECT_DAMAGED);
    }
    EXPECT_TRUE(aqEntryDamaged(a));
    ASSERT_EQ(t->EntriesUsed, c.Rebuilt);
    if (c.Rebuilt != 0) {
      EXPECT_TRUE(aqhSameHandle(sle(t, 0)->Queue, aqEntryHandle(b)));
    }
    EXPECT_EQ(uncommitted(b), c.Rebuilt);
    ASSERT_EQ(end(kCommit), 0u);
    // a is made whole again for the next case.
    a->Detail.Flags &= ~aocFLAG_DAMAGED;
    reopen(a);
    for (LQH* q : {a, b}) EXPECT_EQ(drain(q), 1u);
  }
}

}  // namespace

namespace {

class PadUow : public PadData {};

// A write inside a unit of work that cannot join one writes nothing and
// holds nothing: the local-transaction layer not started, or the unit
// marked for backout.
TEST_F(PadUow, AWriteThatCannotJoinItsUnitOfWorkWritesNothing) {
  struct Case {
    const char* What;
    xcsRC Want;
  };
  const Case cases[] = {{"transaction layer stopped", lrcE_SYNCPOINT_NOT_AVAILABLE},
                        {"unit marked for backout", lrcE_BACKED_OUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const HSHMEMB h = begin();
    ATXN* t = txntest::tranOf(h);
    const bool stopped = c.Want == lrcE_SYNCPOINT_NOT_AVAILABLE;
    if (stopped) qm_.asab().StateFlags &= ~asabSTATE_TRAN_STARTED;
    else t->State |= atxnROLLBACK_ONLY;
    EXPECT_EQ(setPad(pad_, aqhSP_IN_UOW, 2, 0, std::string(kSize, 'n')), c.Want);
    if (stopped) qm_.asab().StateFlags |= asabSTATE_TRAN_STARTED;
    EXPECT_EQ(t->EntriesUsed, 0u);
    EXPECT_EQ(block(pad_)->OperationState, 0u);
    EXPECT_EQ(block(pad_)->Flags & aqf::SlotInUse, 0u);
    const Query q = queryPad(pad_, aqhSP_READ, 2, 0, kSize);
    EXPECT_EQ(q.word(28), 0u);
    EXPECT_EQ(q.data(0, kSize), std::string(kSize, '\0'));
    end(kBackout);
  }
}

// The soft-log entry of a write inside a unit of work: the scratchpad, the
// slot and its new selector, the kind (with the stay bit), completed, and
// the LSN of the write's record, which is the unit's last.
TEST_F(PadUow, AWriteInAUnitOfWorkFillsItsSoftLogEntry) {
  for (const bool stay : {false, true}) {
    SCOPED_TRACE(stay);
    const HSHMEMB h = begin();
    ASSERT_EQ(setPad(pad_, aqhSP_IN_UOW | (stay ? aqhSP_STAY : 0), 1, 10, "abc"), 0u);
    const ATXN* t = txntest::tranOf(h);
    ASSERT_EQ(t->EntriesUsed, 1u);
    const aqhSLE* e = softLogEntry(t, 0);
    ASSERT_NE(e, nullptr);
    u32 selector = 0;
    {
      aqipThread x;
      aqsInitContext(&x, td(), pad_);
      selector = aqqPadSlot(&x, 1)->Selector & 15;
    }
    EXPECT_TRUE(aqhSameHandle(e->Queue, aqEntryHandle(pad_)));
    EXPECT_EQ(e->Index, 1 * 16 + selector);
    EXPECT_EQ(e->Kind, aqhsl::ScratchPad | (stay ? aqhsl::StayingScratchPad : 0));
    EXPECT_EQ(e->State, aqhsl::InUse | aqhsl::Queue | aqhsl::Completed | aqhsl::Logged);
    EXPECT_EQ(e->Number, 0u);
    EXPECT_EQ(memcmp(e->RecordLSN, &t->LastLSN, 8), 0);
    EXPECT_NE(txntest::value(t->LastLSN), 0u);
    ASSERT_EQ(end(kCommit), 0u);
  }
}

}  // namespace

namespace {

class PadHeld : public PadData {};

// A write outside any unit of work to a slot a unit of work holds is
// refused like one inside another unit: it would land in the half the
// holder's backout returns to, and the holder's commit would make the
// holder's half current again, losing it.
TEST_F(PadHeld, AWriteOutsideAUnitOfWorkToAHeldSlotIsRefused) {
  for (const u32 action : {kCommit, kBackout}) {
    SCOPED_TRACE(action);
    ASSERT_EQ(setPad(pad_, 0, 1, 0, std::string(kSize, 'o')), 0u);
    begin();
    ASSERT_EQ(setPad(pad_, aqhSP_IN_UOW, 1, 0, std::string(kSize, 'n')), 0u);
    EXPECT_EQ(setPad(pad_, 0, 1, 0, std::string(kSize, 'x')), lrcE_OBJECT_IN_USE);
    EXPECT_EQ(padText(pad_, 1, kSize), std::string(kSize, 'n'));
    ASSERT_EQ(end(action), 0u);
    EXPECT_EQ(padText(pad_, 1, kSize), std::string(kSize, action == kCommit ? 'n' : 'o'));
    // Released, the slot takes writes from anyone again.
    ASSERT_EQ(setPad(pad_, 0, 1, 0, std::string(kSize, 'x')), 0u);
    EXPECT_EQ(padText(pad_, 1, kSize), std::string(kSize, 'x'));
  }
}

}  // namespace
