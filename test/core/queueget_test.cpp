// Messages through the queue operations layer: a queue's life, the code
// table of the layer's state checks, the put's argument rules, get and
// browse (priority order, cursors and their locks, truncation, expiry,
// complete messages), a get killed at its fault points and repaired from
// another process, and several processes putting and getting at once.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "queueops_support.h"

namespace {

using namespace qotest;

constexpr xcsRC kBadParameter = arcE_BAD_PARAMETER, kQLoaded = arcE_Q_LOADED,
                kQNotEmpty = lrcE_Q_NOT_EMPTY, kQFull = lrcE_Q_FULL,
                kPriorityExceeds = lrcW_PRIORITY_EXCEEDS_MAXIMUM, kNoMsgLocked = lrcW_NO_MSG_LOCKED,
                kNoMsg = lrcE_NO_MSG_AVAILABLE, kTruncAccepted = lrcW_TRUNCATED_MSG_ACCEPTED,
                kTruncFailed = lrcW_TRUNCATED_MSG_FAILED, kExpired = arcI_MSG_EXPIRED,
                kInconsistentBrowse = lrcE_INCONSISTENT_BROWSE,
                kUowNotAvailable = lrcE_UOW_NOT_AVAILABLE;

constexpr u32 kBrowseFirst = aqgo::BrowseFirst, kBrowseNext = aqgo::BrowseNext,
              kLock = aqgo::Lock, kAccept = aqgo::AcceptTruncated;

Header keyed(u32 key, u32 priority = 0, u32 persistence = 0) {
  Header h(persistence, priority);
  h.id(vkmd::MsgId, key);
  return h;
}
u32 keyOf(Got& g) { return aqWord(g.H.md() + vkmd::MsgId, 0); }

class QueueGet : public World {
 protected:
  // Queue e ready, holding messages keyed 1 .. n ("m" each) at priority 0,
  // and a cursor of its own.
  HQC readyWith(LQH* e, u32 n) {
    ready(e);
    for (u32 k = 1; k <= n; ++k) {
      Header h = keyed(k);
      EXPECT_EQ(put(td(), e, h, "m"), 0u);
    }
    HQC c{};
    EXPECT_EQ(call(e, [&] { return aqmBrowseCreate(td(), e, &c); }), 0u);
    return c;
  }
  // Gets and browses in turn, each checked: its code and, when it gave a
  // message, that message's key.
  struct Step {
    u32 Options;
    HQC Cursor;
    xcsRC Code;
    u32 Key;
  };
  void steps(LQH* e, std::initializer_list<Step> list) {
    int n = 0;
    for (const Step& s : list) {
      Got g = get(td(), e, s.Options, s.Cursor);
      EXPECT_EQ(g.Code, s.Code) << "step " << n;
      if (s.Code == 0) {
        EXPECT_EQ(keyOf(g), s.Key) << "step " << n;
      }
      ++n;
    }
  }
};

// ---------------------------------------------------------------------------
// A queue's life.
// ---------------------------------------------------------------------------

TEST_F(QueueGet, AQueueLivesThroughTheLayerFromCreationToDestruction) {
  LQH* e = q_[0];
  ready(e);
  EXPECT_EQ(flags(e) & (aqf::InUse | aqf::Image), aqf::InUse | aqf::Image);
  for (u32 k = 1; k <= 3; ++k) {
    Header h = keyed(k, k == 2 ? 0 : 5);
    ASSERT_EQ(put(td(), e, h, "data " + std::to_string(k)), 0u);
  }
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 3u);
  // A browse sees the priority order and leaves the messages.
  HQC c{};
  ASSERT_EQ(call(e, [&] { return aqmBrowseCreate(td(), e, &c); }), 0u);
  steps(e, {{kBrowseFirst, c, 0, 1}, {kBrowseNext, c, 0, 3}, {kBrowseNext, c, 0, 2},
            {kBrowseNext, c, kNoMsg, 0}});
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 3u);
  // A get takes the highest priority first, oldest first within it.
  Got g = get(td(), e);
  ASSERT_EQ(g.Code, 0u);
  EXPECT_EQ(keyOf(g), 1u);
  EXPECT_EQ(g.Data, "data 1");
  EXPECT_EQ(g.Total, 6u);
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 2u);
  EXPECT_EQ(call(e, [&] { return aqmBrowseDestroy(td(), e, c); }), 0u);
  // In use, the queue cannot be purged or destroyed.
  EXPECT_EQ(call(e, [&] { return aqmPurgeQueue(td(), e); }), kQLoaded);
  EXPECT_EQ(call(e, [&] { return aqmDestroyQueue(td(), e, 1); }), kQLoaded);
  ASSERT_EQ(call(e, [&] { return aqmUnloadQueue(td(), e); }), 0u);
  EXPECT_EQ(flags(e) & aqf::InUse, 0u);
  EXPECT_EQ(flags(e) & (aqf::Dirty | aqf::UnwrittenBuffer), aqf::Dirty | aqf::UnwrittenBuffer);
  ASSERT_EQ(call(e, [&] { return aqmPurgeQueue(td(), e); }), 0u);
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 0u);
  ASSERT_EQ(call(e, [&] { return aqmDestroyQueue(td(), e, 1); }), 0u);
  EXPECT_NE(flags(e) & aqf::Destroyed, 0u);
  EXPECT_EQ(qftest::fileBytes(path(e))[0], '?');
}

// The layer's state checks, case by case.
TEST_F(QueueGet, TheStateChecksGiveTheirCodes) {
  LQH* e = q_[0];
  LQH* other = q_[1];
  ready(e);
  ready(other);
  HQC mine{}, foreign{}, freed{};
  ASSERT_EQ(call(e, [&] { return aqmBrowseCreate(td(), e, &mine); }), 0u);
  ASSERT_EQ(call(other, [&] { return aqmBrowseCreate(td(), other, &foreign); }), 0u);
  ASSERT_EQ(call(e, [&] { return aqmBrowseCreate(td(), e, &freed); }), 0u);
  ASSERT_EQ(call(e, [&] { return aqmBrowseDestroy(td(), e, freed); }), 0u);
  Header h = keyed(1);
  ASSERT_EQ(put(td(), e, h, "x"), 0u);
  const struct {
    const char* Name;
    xcsRC Code;
  } cases[] = {
      {"load again", call(e, [&] { return aqmLoadQueue(td(), e); })},
      {"release in use", call(e, [&] { return aqmReleaseQueue(td(), e); })},
      {"purge in use", call(e, [&] { return aqmPurgeQueue(td(), e); })},
      {"destroy in use", call(e, [&] { return aqmDestroyQueue(td(), e, 1); })},
      {"foreign cursor", get(td(), e, kBrowseFirst, foreign).Code},
      {"freed cursor", get(td(), e, kBrowseFirst, freed).Code},
      {"unlock foreign", call(e, [&] { return aqmBrowseUnlock(td(), e, foreign); })},
      {"unlock without a lock", call(e, [&] { return aqmBrowseUnlock(td(), e, mine); })},
  };
  const xcsRC expected[] = {0, kQLoaded, kQLoaded, kQLoaded, kBadParameter, kBadParameter,
                            kBadParameter, kNoMsgLocked};
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].Code, expected[i]) << cases[i].Name;
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 1u);
  // Unloading twice changes nothing the second time.
  ASSERT_EQ(call(e, [&] { return aqmUnloadQueue(td(), e); }), 0u);
  const u32 after = flags(e);
  EXPECT_EQ(call(e, [&] { return aqmUnloadQueue(td(), e); }), 0u);
  EXPECT_EQ(flags(e), after);
  // Messages of an unresolved unit of work hold off purge, release and
  // destroy of the image.
  aqSetWord(aqEntryAttrs(e), aqa::Uncommitted, 1);
  EXPECT_EQ(call(e, [&] { return aqmPurgeQueue(td(), e); }), kQNotEmpty);
  EXPECT_EQ(call(e, [&] { return aqmReleaseQueue(td(), e); }), kQNotEmpty);
  EXPECT_EQ(call(e, [&] { return aqmDestroyQueue(td(), e, 1); }), kQNotEmpty);
  aqSetWord(aqEntryAttrs(e), aqa::Uncommitted, 0);
  // A zombie's unload leaves it in use.
  ASSERT_EQ(call(other, [&] { return aqmUnloadQueue(td(), other); }), 0u);
  ASSERT_EQ(call(other, [&] { return aqmLoadQueue(td(), other); }), 0u);
  other->Detail.Flags |= aocFLAG_ZOMBIE;
  EXPECT_EQ(call(other, [&] { return aqmUnloadQueue(td(), other); }), 0u);
  EXPECT_NE(flags(other) & aqf::InUse, 0u);
  other->Detail.Flags &= ~aocFLAG_ZOMBIE;
}

TEST_F(QueueGet, ADamagedQueueInUseIsDestroyedAllTheSame) {
  LQH* e = q_[2];
  ready(e);
  ASSERT_EQ(aocMarkDamagedObject(td(), e), 0u);
  EXPECT_EQ(call(e, [&] { return aqmDestroyQueue(td(), e, 1); }), 0u);
  EXPECT_EQ(flags(e) & (aqf::InUse | aqf::ControlBlock), 0u);
  EXPECT_NE(flags(e) & aqf::Destroyed, 0u);
}

TEST_F(QueueGet, APutAtTheMaximumDepthIsRefusedAndChangesNothing) {
  LQH* e = q_[0];
  aqSetWord(aqEntryAttrs(e), kMaxDepth, 1);
  ready(e);
  aqSetWord(aqEntryAttrs(e), kMaxDepth, 1);
  Header a = keyed(1), b = keyed(2);
  ASSERT_EQ(put(td(), e, a, "a"), 0u);
  EXPECT_EQ(put(td(), e, b, "b"), kQFull);
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 1u);
  Got g = get(td(), e);
  EXPECT_EQ(keyOf(g), 1u);
  EXPECT_EQ(get(td(), e).Code, kNoMsg);
}

// ---------------------------------------------------------------------------
// The put's argument rules.
// ---------------------------------------------------------------------------

TEST_F(QueueGet, APriorityOutsideTheRangeIsStoredAsTheHighest) {
  LQH* e = q_[0];
  ready(e);
  for (const u32 given : {12u, 0xFFFFFFFFu}) {
    Header h = keyed(given == 12 ? 1 : 2, given);
    EXPECT_EQ(put(td(), e, h, "p"), kPriorityExceeds);
    EXPECT_EQ(h.get(vkmd::Priority), given);  // the caller's field stands
  }
  Header low = keyed(3, 0);
  ASSERT_EQ(put(td(), e, low, "p"), 0u);
  // Both went to priority 9, ahead of the priority 0 message; each keeps
  // its own descriptor.
  Got g = get(td(), e);
  EXPECT_EQ(keyOf(g), 1u);
  EXPECT_EQ(g.H.get(vkmd::Priority), 12u);
  g = get(td(), e);
  EXPECT_EQ(keyOf(g), 2u);
  g = get(td(), e);
  EXPECT_EQ(keyOf(g), 3u);
}

TEST_F(QueueGet, APersistenceAboveOneTakesTheQueueDefaultWithARecord) {
  LQH* e = q_[0];
  ready(e);
  const int before = records(fn04::aqmPutMessage, 1);
  Header h = keyed(1, 0, 2);
  EXPECT_EQ(put(td(), e, h, "p"), 0u);
  EXPECT_EQ(records(fn04::aqmPutMessage, 1), before + 1);
  EXPECT_EQ(h.get(vkmd::Persistence), 0u);
  Got g = get(td(), e);
  EXPECT_EQ(g.Code, 0u);
  EXPECT_EQ(g.H.get(vkmd::Persistence), 0u);
}

// The header's tail is the message's first bytes, then the parts in order:
// with four parts that makes five entries.
TEST_F(QueueGet, TheHeaderTailAndUpToFourPartsMakeTheMessage) {
  LQH* e = q_[0];
  ready(e);
  Header h(0, 0, 544);
  memcpy(h.Bytes.data() + 540, "head", 4);
  const char* texts[4] = {"one", "", "three", "four"};
  const void* parts[4];
  u32 lengths[4];
  for (int i = 0; i < 4; ++i) {
    parts[i] = texts[i];
    lengths[i] = static_cast<u32>(strlen(texts[i]));
  }
  ASSERT_EQ(call(e, [&] {
              return aqmPutMessage(td(), e, 0, h.Bytes.data(), 544, 4, parts, lengths, 0);
            }),
            0u);
  Got g = get(td(), e);
  ASSERT_EQ(g.Code, 0u);
  EXPECT_EQ(g.Data, "headonethreefour");
  // A bare header and one empty part: a message of no bytes.
  Header bare = keyed(7);
  ASSERT_EQ(put(td(), e, bare, ""), 0u);
  g = get(td(), e);
  EXPECT_EQ(g.Code, 0u);
  EXPECT_EQ(g.Total, 0u);
  EXPECT_EQ(keyOf(g), 7u);
}

// ---------------------------------------------------------------------------
// Get and browse.
// ---------------------------------------------------------------------------

TEST_F(QueueGet, ABrowseLockHoldsOffOtherCursorsAndGetsUntilItIsReleased) {
  LQH* e = q_[0];
  const HQC a = readyWith(e, 2);
  HQC b{};
  ASSERT_EQ(call(e, [&] { return aqmBrowseCreate(td(), e, &b); }), 0u);
  // The locked message is seen by no other cursor or get; the lock's owner
  // then takes it from under its cursor.
  steps(e, {{kBrowseFirst | kLock, a, 0, 1}, {kBrowseFirst, b, 0, 2}, {0, NULL_HQC, 0, 2},
            {0, NULL_HQC, kNoMsg, 0}, {aqgo::MsgUnderCursor, a, 0, 1}});
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 0u);
  // Released without a get, the message is seen again.
  Header h = keyed(3);
  ASSERT_EQ(put(td(), e, h, "m"), 0u);
  ASSERT_EQ(get(td(), e, kBrowseFirst | kLock, a).Code, 0u);
  EXPECT_EQ(get(td(), e).Code, kNoMsg);
  EXPECT_EQ(call(e, [&] { return aqmBrowseUnlock(td(), e, a); }), 0u);
  EXPECT_EQ(call(e, [&] { return aqmBrowseUnlock(td(), e, a); }), kNoMsgLocked);
  steps(e, {{0, NULL_HQC, 0, 3}});
}

TEST_F(QueueGet, ACursorWhoseMessageIsTakenGoesOnFromWhereItWas) {
  LQH* e = q_[0];
  const HQC c = readyWith(e, 3);
  steps(e, {{kBrowseFirst, c, 0, 1}});
  // Another process takes the message under the cursor.
  ASSERT_EQ(peer({"get", "0"}), 0);
  ASSERT_EQ(w_->Result[0], 0u);
  steps(e, {{aqgo::BrowseUnderCursor, c, lrcE_NO_MSG_UNDER_CURSOR, 0},  // no message under it
            {kBrowseNext, c, 0, 2}});
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 2u);
}

TEST_F(QueueGet, ABrowseNextInLogicalOrderOnACursorStartedWithoutItIsRefused) {
  LQH* e = q_[0];
  const HQC c = readyWith(e, 1);
  steps(e, {{kBrowseFirst, c, 0, 1},
            {kBrowseNext | aqgo::LogicalOrder, c, kInconsistentBrowse, 0},
            {kBrowseFirst | aqgo::LogicalOrder, c, 0, 1}});
}

TEST_F(QueueGet, ATruncatedMessageStaysUnlessTruncationIsAccepted) {
  LQH* e = q_[0];
  ready(e);
  Header h = keyed(1);
  ASSERT_EQ(put(td(), e, h, "0123456789"), 0u);
  Got g = get(td(), e, 0, NULL_HQC, 4);
  EXPECT_EQ(g.Code, kTruncFailed);
  EXPECT_EQ(g.Total, 10u);
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 1u);
  g = get(td(), e, kAccept, NULL_HQC, 4);
  EXPECT_EQ(g.Code, kTruncAccepted);
  EXPECT_EQ(g.Data, "0123");
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 0u);
}

TEST_F(QueueGet, AnExpiredMessageIsRemovedByWhoeverMeetsIt) {
  LQH* e = q_[0];
  ready(e);
  Header a = keyed(1), b = keyed(2), c = keyed(3), d = keyed(4);
  for (Header* h : {&a, &b, &c}) h->word(vkmd::Expiry, 1);  // a tenth of a second
  c.word(vkmd::Report, 0x200000);                          // with an expiration report
  ASSERT_EQ(put(td(), e, a, "a"), 0u);
  ASSERT_EQ(put(td(), e, d, "d"), 0u);
  usleep(250 * 1000);
  // A get drops it and returns the next message.
  Got g = get(td(), e);
  ASSERT_EQ(g.Code, 0u);
  EXPECT_EQ(keyOf(g), 4u);
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 0u);
  // A browse drops it too.
  ASSERT_EQ(put(td(), e, b, "b"), 0u);
  usleep(250 * 1000);
  HQC cur{};
  ASSERT_EQ(call(e, [&] { return aqmBrowseCreate(td(), e, &cur); }), 0u);
  EXPECT_EQ(get(td(), e, kBrowseFirst, cur).Code, kNoMsg);
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 0u);
  // Asked for a report, the get returns the expired message's data.
  ASSERT_EQ(put(td(), e, c, "expired data"), 0u);
  usleep(250 * 1000);
  g = get(td(), e);
  EXPECT_EQ(g.Code, kExpired);
  EXPECT_EQ(g.Data, "expired data");
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 0u);
}

// Two segments of one logical message, "hello " and "world".
void putSegments(ThreadData* td, LQH* e, u32 persistence) {
  const char* parts[2] = {"hello ", "world"};
  u32 offset = 0;
  for (int i = 0; i < 2; ++i) {
    Header h = keyed(10 + i, 0, persistence);
    h.id(vkmd::GroupId, 77);
    h.word(vkmd::Offset, offset);
    h.word(vkmd::MsgFlags, i == 0 ? aqhMF_SEGMENT : aqhMF_SEGMENT | aqhMF_LAST_SEGMENT);
    ASSERT_EQ(put(td, e, h, parts[i]), 0u);
    offset += static_cast<u32>(strlen(parts[i]));
  }
}

TEST_F(QueueGet, ACompleteMessageIsGatheredAndRemovedOnlyWhenItFits) {
  LQH* e = q_[0];
  ready(e);
  putSegments(td(), e, 0);
  Got g = get(td(), e, aqgo::CompleteMsg, NULL_HQC, 8);
  EXPECT_EQ(g.Code, kTruncFailed);
  EXPECT_EQ(g.Total, 11u);
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 2u);
  g = get(td(), e, aqgo::CompleteMsg, NULL_HQC, 64);
  ASSERT_EQ(g.Code, 0u);
  EXPECT_EQ(g.Data, "hello world");
  EXPECT_EQ(g.Total, 11u);
  EXPECT_NE(g.H.get(vkmd::MsgFlags) & aqhMF_LAST_SEGMENT, 0u);
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 0u);
}

TEST_F(QueueGet, ACompletePersistentMessageOutsideSyncpointIsRefused) {
  LQH* e = q_[0];
  ready(e);
  putSegments(td(), e, 1);
  EXPECT_EQ(get(td(), e, aqgo::CompleteMsg, NULL_HQC, 64).Code, kUowNotAvailable);
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 2u);
}

// A version-1 descriptor and a message with MsgFlags: the descriptor's
// extension takes 72 bytes of the buffer.
TEST_F(QueueGet, AVersionOneDescriptorLeavesRoomForItsExtension) {
  LQH* e = q_[0];
  ready(e);
  Header h = keyed(1);
  h.id(vkmd::GroupId, 5);
  h.word(vkmd::MsgFlags, aqhMF_IN_GROUP | aqhMF_LAST_IN_GROUP);
  ASSERT_EQ(put(td(), e, h, "0123456789"), 0u);
  Header v1;
  v1.word(vkmd::Version, 1);
  EXPECT_EQ(get(td(), e, 0, NULL_HQC, 72 + 9, 0, &v1).Code, kTruncFailed);
  EXPECT_EQ(get(td(), e, 0, NULL_HQC, 72 + 10, 0, &v1).Code, 0u);
}

// ---------------------------------------------------------------------------
// A get killed at its fault points, repaired by the next operation.
// ---------------------------------------------------------------------------

class GetKilled : public QueueGet, public ::testing::WithParamInterface<const char*> {};

TEST_P(GetKilled, TheNextOperationFromAnotherProcessRepairsIt) {
  LQH* e = q_[0];
  const HQC c = readyWith(e, 2);
  steps(e, {{kBrowseFirst, c, 0, 1}});
  const std::string point = GetParam();
  const int status = peer({"get", "0"}, point + "=kill");
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const bool committed = point == "aqhGetMessage.committed";
  EXPECT_EQ(block(e)->OperationState, committed ? 1u : 2u);
  // Another process's operation repairs the queue first.
  ASSERT_EQ(peer({"get", "1"}), 0);  // queue 1: a bracket of its own does not touch queue 0
  ASSERT_EQ(call(e, [&] { return aqmDoRecoverQueue(td(), e); }), 0u);
  EXPECT_EQ(block(e)->OperationState, 0u);
  // State 1 finished the removal; state 2 put the message back in place.
  EXPECT_EQ(attr(e, aqa::CurrentDepth), committed ? 1u : 2u);
  Got g = get(td(), e, aqgo::BrowseUnderCursor, c);
  EXPECT_EQ(g.Code, committed ? lrcE_NO_MSG_UNDER_CURSOR : 0u);
  g = get(td(), e);
  EXPECT_EQ(keyOf(g), committed ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Points, GetKilled,
                         ::testing::Values("aqhGetMessage.removed", "aqhGetMessage.committed"));

// ---------------------------------------------------------------------------
// An unloaded queue taken apart by checkpoints in processes that die.
// ---------------------------------------------------------------------------

// The unload leaves the image for the checkpoints: the first writes the
// buffer's messages at the file's end, the next rewrites the chains and
// releases the heap, each in a process killed right after it.  A new
// process then loads the queue again and gets every message in the order
// it was put, the non-persistent ones from the chain the rewrite made.
TEST_F(QueueGet, CheckpointsInProcessesThatDieUnloadAQueueThatThenReloadsWhole) {
  LQH* e = q_[0];
  ready(e);
  // Key, priority, persistence: the persistent and non-persistent ones of
  // a priority interleaved, one long enough to take several granules.
  const u32 puts[][3] = {{1, 0, 1}, {2, 0, 0}, {3, 5, 1}, {4, 0, 0}, {5, 5, 0}, {6, 0, 1}};
  for (const auto& m : puts) {
    Header h = keyed(m[0], m[1], m[2]);
    ASSERT_EQ(put(td(), e, h, std::string(m[0] == 4 ? 3000 : 40, 'a' + m[0])), 0u);
  }
  ASSERT_EQ(call(e, [&] { return aqmUnloadQueue(td(), e); }), 0u);
  ASSERT_EQ(flags(e) & (aqf::Dirty | aqf::UnwrittenBuffer | aqf::Heap),
            aqf::Dirty | aqf::UnwrittenBuffer | aqf::Heap);
  block(e)->Flags &= ~aqf::Dirty;  // as the catalogue's checkpoint takes it
  const int first = peer({"checkpointkill", "0"});
  ASSERT_TRUE(WIFSIGNALED(first) && WTERMSIG(first) == SIGKILL) << first;
  EXPECT_EQ(w_->Result[0], 0u);
  EXPECT_EQ(flags(e) & (aqf::Dirty | aqf::UnwrittenBuffer | aqf::Rechain | aqf::Heap),
            aqf::Dirty | aqf::Rechain | aqf::Heap);
  // The buffer went to the file behind its used range.
  const u32 unloadEnd = zslBlock<AQSC>(block(e)->ControlBlock)->UnloadEnd;
  EXPECT_GE(unloadEnd, 2048u);
  EXPECT_GT(qftest::fileSize(path(e)), static_cast<long>(unloadEnd) + 3000);
  EXPECT_EQ(block(e)->OperationState, 0u);
  block(e)->Flags &= ~aqf::Dirty;
  const int second = peer({"checkpointkill", "0"});
  ASSERT_TRUE(WIFSIGNALED(second) && WTERMSIG(second) == SIGKILL) << second;
  EXPECT_EQ(w_->Result[0], 0u);
  EXPECT_EQ(flags(e) & (aqf::Rechain | aqf::Heap | aqf::Image | aqf::InUse), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(block(e)->MessageBuffer));
  EXPECT_EQ(block(e)->OperationState, 0u);
  EXPECT_EQ(block(e)->RecoveryFlags, 0u);
  // The rewritten links are not forced yet: the next checkpoint, with
  // nothing left to unload, only forces the file.
  EXPECT_NE(flags(e) & aqf::Dirty, 0u);
  ASSERT_EQ(peer({"checkpoint", "0"}), 0);
  EXPECT_EQ(w_->Result[0], 0u);
  EXPECT_EQ(flags(e) & (aqf::Dirty | aqf::Heap), 0u);
  // Reloaded in a new process: every message once, in order.
  const cattest::PeerRun r = peerRun({"drain", "0"});
  ASSERT_EQ(r.Status, 0) << r.Out;
  EXPECT_EQ(r.Out, "00000000\n3 1\n5 0\n1 1\n2 0\n4 0\n6 1\n208007F1\n");
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 0u);
}

// ---------------------------------------------------------------------------
// Several processes at once.
// ---------------------------------------------------------------------------

// Four processes with two threads each put and get on one queue, then on
// all three: afterwards every message has been got once or is still there.
TEST_F(QueueGet, ProcessesPuttingAndGettingAtOnceLoseAndDoubleNothing) {
  for (LQH* e : q_) ready(e);
  constexpr u32 kCount = 40;
  for (const u32 queues : {1u, kQueues}) {
    int status[4] = {};
    std::vector<std::thread> runs;
    for (u32 p = 0; p < 4; ++p) {
      runs.emplace_back([&, p] {
        status[p] = peer({"stress", "0", std::to_string(kCount),
                          std::to_string(1000 * (queues * 10 + p) + 1), std::to_string(queues)});
      });
    }
    for (std::thread& t : runs) t.join();
    for (int s : status) EXPECT_TRUE(WIFEXITED(s) && WEXITSTATUS(s) == 0) << s;
    std::map<u32, int> seen;
    for (const auto& f : std::filesystem::directory_iterator(qm_.location())) {
      if (f.path().filename().string().rfind("got.", 0) != 0) continue;
      std::ifstream in(f.path());
      for (u32 k; in >> k;) ++seen[k];
      std::filesystem::remove(f.path());
    }
    for (LQH* e : q_) {
      for (Got g = get(td(), e); g.Code == 0; g = get(td(), e)) ++seen[keyOf(g)];
      EXPECT_EQ(attr(e, aqa::CurrentDepth), 0u);
      EXPECT_EQ(attr(e, aqa::Uncommitted), 0u);
    }
    u32 expected = 0;
    for (u32 p = 0; p < 4; ++p)
      for (u32 n = 0; n < 2 * kCount; ++n) {
        const u32 k = 1000 * (queues * 10 + p) + 1 + n;
        EXPECT_EQ(seen[k], 1) << k;
        ++expected;
      }
    EXPECT_EQ(seen.size(), expected);
  }
}

}  // namespace
