// The image's repair after a victim died inside a put or a get, the reset
// of a purge, the unload's last step, and compaction's choice of the last
// message and its stops.
#include <atomic>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aqh.h"
#include "queueimage_support.h"
#include "queueworld.h"
#include "txn_support.h"

namespace {

using namespace qftest;
using imgtest::Msg;

using imgtest::kSmall;
// Index of the first granule a non-persistent message takes: on an empty buffer put(10, false)
// returns 58, while persistent messages fill the indexes from 1.
constexpr u32 kBufferFirst = 58;

// Only death by SIGKILL counts, so a victim that exits on its own, or dies of another signal,
// fails the test instead of passing for one killed at the chosen point.
bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// Gives each test one queue with a freshly built image. The tests break the image, either through
// a victim process or by setting its words by hand, then run an operation and compare the chains,
// the map, the message table and the counters with what a repair must leave.
class ImageRepair : public QueueWorld {
 protected:
  void SetUp() override {
    QueueWorld::SetUp();
    if (HasFatalFailure()) return;
    startHeap();
    ASSERT_EQ(create(ctx(), entry(0)), 0u);
    ASSERT_EQ(access(ctx(), entry(0)), 0u);
    ASSERT_EQ(imgtest::build(ctx(), entry(0), control(0), kSmall), 0u);
    // Set by hand, since compaction leaves a queue without this flag alone.
    block(0)->Flags |= aqf::Image;
  }
  template <class Fn>
  xcsRC op(Fn f) {
    return runOp(ctx(), entry(0), [&](aqipThread* x) { return static_cast<xcsRC>(f(x)); });
  }
  // Returns the index of the message's first granule, so that tests can check where it was placed.
  // EXPECT is used because ASSERT cannot leave a function that returns a value.
  u32 put(u32 length, bool persistent = true, u16 priority = 0) {
    Msg m;
    m.Length = length;
    m.Persistent = persistent;
    m.Priority = priority;
    u32 head = 0;
    EXPECT_EQ(op([&](aqipThread* x) { return imgtest::put(x, entry(0), m, &head); }), 0u);
    return head;
  }
  // The context is set up again at each call, so what is read through it is the image as it stands
  // now, also after another process has changed it. All calls share view_, and a pointer kept from
  // an earlier call sees the newer contents.
  aqipThread* img() {
    aqsInitContext(&view_, ctx(), entry(0));
    return &view_;
  }
  AQHSPC* spc(u32 index) { return imgtest::spaceOf(img(), index); }
  u8 mapByte(u32 index) {
    u8* p = nullptr;
    aqhIdxToPtrFn(xihThreadBlock(), img(), index, &p);
    return p == nullptr ? 0xFF : *p;
  }
  // The granules the map holds taken, in order.
  std::vector<u32> taken() {
    // The scan covers 1 to 56 and the first eight granules of the buffer, 58 to 65. Index 57, just
    // before the buffer, is passed over. A message placed beyond 65 would not show here.
    std::vector<u32> v;
    for (u32 i = 1; i < kBufferFirst + 8; ++i)
      if (i != kBufferFirst - 1 && mapByte(i) != aqhMAP_FREE) v.push_back(i);
    return v;
  }
  // Signed, so that a counter lowered once too often shows as a negative number rather than a huge
  // one.
  i32 counter(u32 w) { return static_cast<i32>(aqWord(aqEntryAttrs(entry(0)), w)); }
  std::vector<u32> chain(u32 p = 0) { return imgtest::chainOf(img(), p); }
  // A message owns one entry however many granules it takes: a message of one granule and one of
  // five give 2.
  u32 tableOwners() {
    u32 n = 0;
    for (u32 i = 0; i < kSmall.MsgCacheSize; ++i) n += aqhTableEntry(img()->MsgTable, i)->Owner != 0;
    return n;
  }
  // The operation itself does nothing. A repair that is due runs as part of entering the
  // operation, so a nonzero return code is the repair's.
  xcsRC repair() { return op([](aqipThread*) { return 0; }); }
  // Both words must be zero, or the next operation would still find work to repair.
  void expectIdle() {
    EXPECT_EQ(block(0)->OperationState, 0u);
    EXPECT_EQ(block(0)->RecoveryFlags, 0u);
  }
  // Runs the victim as a separate process that reaches the same queue through the shared handle,
  // so what it leaves half done stays visible here after its death. The result is a wait status,
  // to be read with killed().
  int victim(const std::string& what, const std::vector<std::string>& more) {
    std::vector<std::string> args = {qm_.dir(), handleText(shared_), what, "0"};
    args.insert(args.end(), more.begin(), more.end());
    return coretest::runProgram("aqpad_victim", args, {});
  }
  aqipThread view_;
};

TEST_F(ImageRepair, APutKilledWhileBeingAddedIsTakenOutAgain) {
  const u32 first = put(10);
  ASSERT_EQ(first, 1u);
  // 2000 bytes take five granules after the first message's one.
  ASSERT_TRUE(killed(victim("put", {"2000"})));
  // These checks show that the victim had already linked its message, taken granules 2 to 6 and
  // raised the depth. Without them the checks after the repair could pass with nothing to undo.
  EXPECT_EQ(block(0)->OperationState, aqsSTATE_CHANGING);
  EXPECT_EQ(chain(), (std::vector<u32>{1, 2}));
  EXPECT_EQ(taken(), (std::vector<u32>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(counter(aqa::CurrentDepth), 2);
  EXPECT_EQ(tableOwners(), 2u);
  ASSERT_EQ(repair(), 0u);
  expectIdle();
  EXPECT_EQ(chain(), (std::vector<u32>{1}));
  EXPECT_EQ(control(0)->Chains[0].Newest, 1u);
  EXPECT_EQ(taken(), (std::vector<u32>{1}));
  EXPECT_EQ(counter(aqa::CurrentDepth), 1);
  EXPECT_EQ(counter(aqa::Enqueued), 1);
  // The high-water mark had no right to reach 2 either, as the second message was never fully put.
  EXPECT_EQ(counter(aqa::HighDepth), 1);
  EXPECT_EQ(tableOwners(), 1u);
  EXPECT_EQ(img()->SummaryMap[0], 0u);
  // The space is there for the next put.
  EXPECT_EQ(put(2000), 2u);
}

TEST_F(ImageRepair, AGetKilledInsideItsRemovalIsUndoneOrFinishedByItsState) {
  // The victim dies with the image looking the same in both cases. Uncommitted, message 1 goes
  // back to the front of the chain and the depth returns to 3; committed, the removal is finished,
  // granule 1 is freed and the depth stays 2.
  struct Case {
    bool committed;
    std::vector<u32> chain, taken;
    i32 depth;
  } cases[] = {{false, {1, 2, 3}, {1, 2, 3}, 3}, {true, {2, 3}, {2, 3}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.committed);
    ASSERT_EQ(put(10), 1u);
    ASSERT_EQ(put(10), 2u);
    ASSERT_EQ(put(10), 3u);
    std::vector<std::string> more = {"0"};
    if (c.committed) more.push_back("committed");
    ASSERT_TRUE(killed(victim("get", more)));
    EXPECT_EQ(chain(), (std::vector<u32>{2, 3}));
    EXPECT_EQ(counter(aqa::CurrentDepth), 2);
    ASSERT_EQ(repair(), 0u);
    expectIdle();
    EXPECT_EQ(chain(), c.chain);
    EXPECT_EQ(taken(), c.taken);
    EXPECT_EQ(counter(aqa::CurrentDepth), c.depth);
    // The purge that ends the first case leaves nothing in this counter, so the second case
    // expects exactly 1.
    EXPECT_EQ(counter(aqa::Dequeued), c.committed ? 1 : 0);
    EXPECT_EQ(tableOwners(), c.taken.size());
    EXPECT_EQ(control(0)->Chains[0].Oldest, c.chain.front());
    // The back link is checked as well: an undone get must restore both directions, and a finished
    // one must leave message 2 with no older neighbour.
    EXPECT_EQ(spc(c.chain.front())->Older, 0u);
    // Empty again for the next case.
    ASSERT_EQ(op([&](aqipThread* x) { return aqsPurgeQueue(x, entry(0)); }), 0u);
  }
}

// The unit of work's part of an operation: its soft-log entry completed
// (state 1) or cleared (state 2), its last LSN taken or its registration
// given up.
TEST_F(ImageRepair, TheOperationsSoftLogEntryFollowsItsState) {
  ASSERT_EQ(atmStartup(td()), 0u);
  ASSERT_EQ(atmInitialise(td()), 0u);
  HSHMEMB h{};
  ASSERT_EQ(txntest::makeRecord(td(), txntest::local(0, 7), 100, &h), 0u);
  ATXN* r = txntest::tranOf(h);
  SoftLogEntry* sle = nullptr;
  ASSERT_EQ(atmAllocNewSLE(td(), h, 0, &sle), 0u);
  // The allocation does not count the entry as used; the caller does that.
  ++r->EntriesUsed;
  // Comparing the rows shows what each flag brings about. With 0x4000 the record takes the queue's
  // LSN 500 and stays registered; with 0x10000 it keeps 100 and its registration word becomes 0.
  // In state 1, 0x2000 adds bit 0x4 to the entry and 0x8000 leaves it clear; in state 2, 0x20000
  // clears bit 0x2 too.
  struct Case {
    const char* what;
    u32 state, flags;
    u32 want;       // the entry's flags afterwards
    u64 last;       // the record's last LSN afterwards
    u32 operation;  // its registration word afterwards
  } cases[] = {
      {"completed, last LSN", 1, 0x80 | 0x2000 | 0x4000, 0x6, 500, 1},
      {"completed, unregistered", 1, 0x80 | 0x2000 | 0x10000, 0x6, 100, 0},
      {"reopened", 1, 0x80 | 0x8000 | 0x4000, 0x2, 500, 1},
      {"undone", 2, 0x80 | 0x2000 | 0x20000 | 0x10000, 0x0, 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Entry, LSN and registration start from the same values in each case, so no result can be
    // left over from the case before.
    sle->Flags = 0x2;
    r->LastLSN = txntest::lsn(100);
    r->Operation = 1;
    AQSC* q = control(0);
    q->UnitOfWork = h;
    q->UowSLE = 0;
    const LSN five = txntest::lsn(500);
    memcpy(q->UowLastLSN, &five, sizeof five);
    // Zero is no message index, so the repair has just the unit of work's part to deal with.
    q->OpIndex = 0;
    block(0)->OperationState = c.state;
    block(0)->RecoveryFlags = c.flags;
    ASSERT_EQ(repair(), 0u);
    expectIdle();
    EXPECT_EQ(sle->Flags & 0x6, c.want);
    EXPECT_EQ(txntest::value(r->LastLSN), c.last);
    EXPECT_EQ(r->Operation, c.operation);
  }
  // A soft-log entry that is not there is damage, and the repair is tried
  // again by the next operation.
  const int before = records(fn04::aqhRecoverQueue, 0);
  control(0)->UowSLE = 5000;
  block(0)->OperationState = 1;
  block(0)->RecoveryFlags = 0x80 | 0x2000;
  EXPECT_EQ(repair(), lrcE_OBJECT_DAMAGED);
  EXPECT_EQ(records(fn04::aqhRecoverQueue, 0), before + 1);
  EXPECT_EQ(block(0)->OperationState, 1u);
  control(0)->UowSLE = 0;
  // State and flags are still those of the failed attempt; correcting the entry number alone lets
  // the same repair go through.
  EXPECT_EQ(repair(), 0u);
  EXPECT_EQ(sle->Flags & 0x4, 0x4u);
  atmTerminate(td());
  atmSessionData()->RecFlags = 0;
  atmShutdown(td(), atmSHUTDOWN_FORCED);
}

// A repair whose take of the unit of work's data mutex fails gives back no
// data mutex: the recovery hold this thread has of another unit of work
// stays, and the holder of the one asked for keeps it.
TEST_F(ImageRepair, ARepairThatCannotTakeTheDataMutexGivesNoneBack) {
  ASSERT_EQ(atmStartup(td()), 0u);
  ASSERT_EQ(atmInitialise(td()), 0u);
  HSHMEMB held{}, busy{};
  ASSERT_EQ(txntest::makeRecord(td(), txntest::local(0, 7), 100, &held), 0u);
  ASSERT_EQ(txntest::makeRecord(td(), txntest::local(0, 8), 200, &busy), 0u);
  ASSERT_EQ(atmRecoveryAcquireDataMutex(td(), held), 0u);
  std::atomic<int> phase{0};
  // The mutex must be owned by another thread for the repair to be refused it. Phase 1 says it is
  // held, 2 asks the holder to let go, and 3 is reached only if the holder still owned it then and
  // could release it.
  std::thread holder([&] {
    HMTX m = txntest::tranOf(busy)->DataMutex;
    if (xcsRequestMutexSemFn(&m, -1) == 0) phase = 1;
    while (phase.load() != 2) usleep(10000);
    u32 mine = 0;
    if (xcsQueryMutexSem(m, &mine) == 0 && mine != 0 && xcsReleaseMutexSemFn(&m) == 0) phase = 3;
  });
  while (phase.load() == 0) usleep(1000);
  control(0)->UnitOfWork = busy;
  block(0)->OperationState = 1;
  block(0)->RecoveryFlags = 0x80 | 0x2000;
  EXPECT_NE(repair(), 0u);
  // The thread's recovery hold is on the first unit of work, not the busy one. A repair that
  // released on its failure path without having acquired would clear this flag.
  EXPECT_EQ(atmThreadData(td())->DataMutexFlags, atmDM_RECOVERY);
  u32 mine = 0;
  ASSERT_EQ(xcsQueryMutexSem(txntest::tranOf(held)->DataMutex, &mine), 0u);
  EXPECT_NE(mine, 0u);
  phase = 2;
  holder.join();
  EXPECT_EQ(phase.load(), 3);
  EXPECT_EQ(atmRecoveryReleaseDataMutex(td(), held), 0u);
  // Cleared by hand, so that no later operation tries the repair again for a unit of work that is
  // about to go away.
  block(0)->OperationState = 0;
  block(0)->RecoveryFlags = 0;
  control(0)->UnitOfWork = NULL_HSHMEMB;
  atmTerminate(td());
  atmSessionData()->RecFlags = 0;
  atmShutdown(td(), atmSHUTDOWN_FORCED);
}

TEST_F(ImageRepair, APurgeEmptiesTheImageAndUnpositionsTheCursors) {
  // The three messages cover two priorities and both storage areas, the file's granules and the
  // buffer.
  put(10);
  put(600, true, 4);
  put(10, false);
  HQC cell{};
  ASSERT_EQ(op([&](aqipThread* x) { return aqsAllocBcid(x, entry(0), &cell); }), 0u);
  AQHB* cursor = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(&cell, reinterpret_cast<void**>(&cursor)), 0u);
  // The cursor is placed on the second message: index 2, right after the first message's single
  // granule, with priority 4. The purge frees that granule, so a position left standing would
  // point at whatever is put there next.
  cursor->State = aqcur::Positioned | aqcur::BrowseLock | aqcur::Started;
  cursor->Priority = 4;
  cursor->PutSeq[1] = 2;
  cursor->Index = 2;
  ASSERT_EQ(op([&](aqipThread* x) { return aqsPurgeQueue(x, entry(0)); }), 0u);
  expectIdle();
  for (u32 p = 0; p < aqqPRIORITIES; ++p) {
    const AQSCCHAIN& ch = control(0)->Chains[p];
    EXPECT_EQ(ch.Oldest, 0u);
    EXPECT_EQ(ch.Newest, 0u);
    EXPECT_EQ(ch.Hint, 0u);
    // The two kinds of link mark emptiness differently: image indexes use 0, file links use
    // aqqLINK_NONE.
    EXPECT_EQ(ch.FileHead, aqqLINK_NONE);
    EXPECT_EQ(ch.FileHead2, aqqLINK_NONE);
  }
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(tableOwners(), 0u);
  EXPECT_EQ(counter(aqa::CurrentDepth), 0);
  // Position and browse lock go, but a cursor that was started stays started.
  EXPECT_EQ(cursor->State, aqcur::Started);
  EXPECT_EQ(cursor->Priority, 9);
  EXPECT_EQ(cursor->PutSeq[0], 0u);
  EXPECT_EQ(cursor->PutSeq[1], 0u);
  EXPECT_EQ(block(0)->Flags & aqf::DeferredRecords, 0u);
  // The image takes messages from the first index again.
  EXPECT_EQ(put(10), 1u);
  EXPECT_EQ(put(10, false), kBufferFirst);
}

TEST_F(ImageRepair, TheLastMessageIsTheOneWhoseLastRunStartsFurthestInTheFile) {
  AQHSPC* last = nullptr;
  EXPECT_EQ(op([&](aqipThread* x) { return aqhFindLastMsg(x, entry(0), &last); }),
            arcW_END_OF_LIST);
  put(10, false);  // the buffer is not the file
  EXPECT_EQ(op([&](aqipThread* x) { return aqhFindLastMsg(x, entry(0), &last); }),
            arcW_END_OF_LIST);
  // The priorities are out of step with the placement, so the answer can only come from where the
  // runs lie and not from the chain order.
  put(10, true, 3);                    // index 1
  const u32 big = put(1500, true, 0);  // one run of 2..5
  put(10, true, 9);                    // index 6
  ASSERT_EQ(big, 2u);
  ASSERT_EQ(op([&](aqipThread* x) { return aqhFindLastMsg(x, entry(0), &last); }), 0u);
  EXPECT_EQ(last->Index, 6u);
  // Without the message at 6 the long message's run lies furthest.
  ASSERT_EQ(op([&](aqipThread* x) {
              // Taking a message out needs both steps: the first removes it from its chain, the
              // second frees its granules.
              AQHSPC* s = imgtest::spaceOf(x, 6);
              aqhRemoveMsg(x, entry(0), s, aqhact::Get);
              return aqhReleaseSpace(x, entry(0), 6);
            }),
            0u);
  ASSERT_EQ(op([&](aqipThread* x) { return aqhFindLastMsg(x, entry(0), &last); }), 0u);
  EXPECT_EQ(last->Index, 2u);
}

TEST_F(ImageRepair, CompactionStopsWhenAMoveWouldGainNothing) {
  // Two messages of one granule each fill 1 and 2 with no gap below them, so moving the last one
  // could not shorten the file.
  put(10);
  put(10);
  const std::vector<u32> before = taken();
  const u32 owners = tableOwners();
  ASSERT_EQ(op([&](aqipThread* x) { return aqhCompactQueue(x, entry(0), 0); }), 0u);
  expectIdle();
  EXPECT_EQ(taken(), before);
  EXPECT_EQ(chain(), (std::vector<u32>{1, 2}));
  EXPECT_EQ(tableOwners(), owners);
  EXPECT_EQ(counter(aqa::CurrentDepth), 2);
}

// Before the call chain 0 runs 1, 58, 2 and chain 5 holds 59. Dropping the buffer's messages must
// join 1 and 2 around the removed one, empty chain 5 and lower the depth from 4 to 2.
TEST_F(ImageRepair, CompactionAtShutdownFirstDropsWhatTheFileDoesNotLink) {
  put(10);
  put(10, false);
  put(10, false, 5);
  put(10);
  ASSERT_EQ(taken(), (std::vector<u32>{1, 2, kBufferFirst, kBufferFirst + 1}));
  ASSERT_EQ(op([&](aqipThread* x) { return aqhCompactQueue(x, entry(0), 1); }), 0u);
  expectIdle();
  EXPECT_EQ(chain(0), (std::vector<u32>{1, 2}));
  EXPECT_TRUE(chain(5).empty());
  EXPECT_EQ(taken(), (std::vector<u32>{1, 2}));
  EXPECT_EQ(counter(aqa::CurrentDepth), 2);
  EXPECT_EQ(tableOwners(), 2u);
}

TEST_F(ImageRepair, CompactionWaitsForOpenersAndUnitsOfWork) {
  // A non-persistent message is what compaction at shutdown would drop, so its survival shows that
  // compaction did not start. Declining is no error: the call still returns 0.
  put(10, false);
  struct Case {
    u32 flags;
    u32 uncommitted;
  } cases[] = {{aqf::InUse, 0}, {0, 1}, {aqf::Image, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The OR comes first, so that the XOR of the last case is sure to turn Image off.
    block(0)->Flags = (block(0)->Flags | aqf::Image) ^ c.flags;
    aqSetWord(aqEntryAttrs(entry(0)), aqa::Uncommitted, c.uncommitted);
    ASSERT_EQ(op([&](aqipThread* x) { return aqhCompactQueue(x, entry(0), 1); }), 0u);
    EXPECT_EQ(taken(), (std::vector<u32>{kBufferFirst}));  // nothing dropped
  }
}

TEST_F(ImageRepair, TheLastUnloadStepReleasesTheHeap) {
  put(10);
  ASSERT_EQ(op([&](aqipThread* x) { return aqhUnloadQueue(x, entry(0)); }), 0u);
  expectIdle();
  EXPECT_EQ(block(0)->Flags & (aqf::Heap | aqf::Image), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(block(0)->SpaceDirectory));
  EXPECT_TRUE(xcsIsNullHSHMEMB(block(0)->MessageBuffer));
}

// ---------------------------------------------------------------------------
// Deferred links on an image whose uncommitted entries the test sets.
// ---------------------------------------------------------------------------

constexpr u32 kNone = aqqLINK_NONE;
// File offset of a granule, 512 bytes each and counted from 1: index 1 lies at aqhFILE_BASE, index
// 4 at aqhFILE_BASE + 1536.
u32 at(u32 index) { return aqhFILE_BASE + (index - 1) * 512; }

// Starts from four messages of one granule in priority 2, at indexes 1 to 4. The tests change
// flags only, so the image's chain stays 1, 2, 3, 4 and the flags alone decide which neighbours
// count as linked on file.
class DeferredLinks : public ImageRepair {
 protected:
  void SetUp() override {
    ImageRepair::SetUp();
    if (HasFatalFailure()) return;
    for (u32 i = 1; i <= 4; ++i) ASSERT_EQ(put(10, true, 2), i);
  }
  // The flags of message i: linked, or as a unit of work left it.
  enum Kind { Linked, DeferredPut, DeferredGet, DeferredPutGot };
  void set(u32 i, Kind k) {
    constexpr u32 mine = aqs::Linked | aqs::PutUncommitted | aqs::GotUncommitted | aqs::Deferred;
    // Indexed by Kind, so the order here must follow the enum. A put that was got again carries
    // all four bits.
    const u32 bits[] = {aqs::Linked, aqs::Linked | aqs::PutUncommitted | aqs::Deferred,
                        aqs::GotUncommitted | aqs::Deferred, mine};
    // Other flags, such as the persistent one, are kept.
    spc(i)->Flags = (spc(i)->Flags & ~mine) | bits[k];
  }
  // Returns the file offset of the link word to write and the value to store there. The 2 is the
  // priority SetUp put the messages in.
  std::pair<u32, u32> link(u32 i, u32 mode) {
    u32 position = 0, value = 0;
    EXPECT_EQ(op([&](aqipThread* x) {
                return aqqGetDeferredLink(x, entry(0), imgtest::spaceOf(x, i), 2, mode, &position,
                                          &value);
              }),
              0u);
    return {position, value};
  }
  // Reads the file again at each call. The temporary string lives until aqWord has returned, so
  // the pointer into it stays valid.
  u32 fileLink(u32 position) { return aqWord(reinterpret_cast<const u8*>(fileBytes(path(0)).data()), position); }
};

TEST_F(DeferredLinks, APutsLinkPointsAtItsRecordAGetsAtItsSuccessor) {
  // A link sits 8 bytes into the predecessor's record; without a predecessor it is the priority's
  // head, 36 + 8 * 2 = 52 for priority 2. Normally a deferred get still counts as on file and a
  // deferred put does not: a put of 4 hangs behind 3, and a get of 3 stores no successor. With
  // aqqDEFER_UNLINKED both count as carried out, so the put hangs behind 2 and the get stores 4.
  struct Case {
    const char* what;
    std::vector<std::pair<u32, Kind>> kinds;
    u32 target, mode, position, value;
  } cases[] = {
      {"put after a linked one", {{4, DeferredPut}}, 4, aqqDEFER_PUT, at(3) + 8, at(4)},
      {"put first in its priority", {{1, DeferredPut}}, 1, aqqDEFER_PUT, 36 + 8 * 2, at(1)},
      {"get between linked ones", {{3, DeferredGet}}, 3, aqqDEFER_GET, at(2) + 8, at(4)},
      {"get of the newest", {{4, DeferredGet}}, 4, aqqDEFER_GET, at(3) + 8, kNone},
      {"put behind a deferred get that counts", {{3, DeferredGet}, {4, DeferredPut}}, 4,
       aqqDEFER_PUT, at(3) + 8, at(4)},
      {"put behind a deferred get that does not", {{3, DeferredGet}, {4, DeferredPut}}, 4,
       aqqDEFER_PUT | aqqDEFER_UNLINKED, at(2) + 8, at(4)},
      {"get before a deferred put that counts", {{3, DeferredGet}, {4, DeferredPut}}, 3,
       aqqDEFER_GET, at(2) + 8, kNone},
      {"get before a deferred put that does not", {{3, DeferredGet}, {4, DeferredPut}}, 3,
       aqqDEFER_GET | aqqDEFER_UNLINKED, at(2) + 8, at(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (u32 i = 1; i <= 4; ++i) set(i, Linked);
    for (const auto& [i, k] : c.kinds) set(i, k);
    EXPECT_EQ(link(c.target, c.mode), std::make_pair(c.position, c.value));
  }
}

TEST_F(DeferredLinks, AFlushWritesEveryDeferredLinkButAPutGotAgain) {
  set(2, DeferredPut);
  set(3, DeferredGet);
  set(4, DeferredPutGot);
  // The entries were marked by hand, so the queue-wide mark that says there are some is set by
  // hand too.
  block(0)->Flags |= aqf::DeferredRecords;
  block(0)->RecoveryFlags = 0;
  ASSERT_EQ(op([&](aqipThread* x) { return aqqFlushDeferred(x, entry(0)); }), 0u);
  EXPECT_EQ(fileLink(at(1) + 8), at(2));
  EXPECT_EQ(fileLink(at(2) + 8), kNone);  // the got message's successor waits
  EXPECT_EQ(spc(2)->Flags & aqs::Deferred, 0u);
  EXPECT_EQ(spc(3)->Flags & aqs::Deferred, 0u);
  EXPECT_NE(spc(4)->Flags & aqs::Deferred, 0u);
  // The queue-wide mark is dropped although message 4 keeps its own.
  EXPECT_EQ(block(0)->Flags & aqf::DeferredRecords, 0u);
  // One at commit.
  set(4, DeferredPut);
  // Message 4 is now a plain deferred put, handled by itself. Message 3 is got and no longer
  // linked, so the link goes into message 2's record.
  ASSERT_EQ(op([&](aqipThread* x) {
              return aqqEnsureDeferred(x, entry(0), imgtest::spaceOf(x, 4), aqqDEFER_PUT, 0);
            }),
            0u);
  EXPECT_EQ(fileLink(at(2) + 8), at(4));
  EXPECT_EQ(spc(4)->Flags & aqs::Deferred, 0u);
}

}  // namespace
