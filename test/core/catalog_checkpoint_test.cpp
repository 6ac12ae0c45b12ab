// The catalogue's checkpoint and shutdown over a configured queue manager
// with a real log, the queue layer and the transaction manager started:
// changed queue files forced and their dirty mark cleared, the truncation
// schedule of idle and empty queue files, damage that does or does not fail
// a checkpoint, and the shutdown of every queue.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "coretest.h"
#include "datalayer_support.h"
#include "queueops_support.h"
#include "tmx.h"

namespace {

using daptest::attributes;

constexpr xcsRC kStopAll = xecSTOP_ALL;
constexpr u32 kFileSize = 70000;

class CatalogueCheckpoint : public daptest::DataLayer {
 protected:
  void SetUp() override {
    DataLayer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(restart(true, aocCOMP_ALL), 0u);
    subpool_ = qm_.subpool();
    tmxpProcess = TMProcessArea{};
    ASSERT_EQ(tmxStartup1(&subpool_), 0u);
    ASSERT_EQ(tmxStartup2(td()), 0u);
    for (u32 i = 0; i < kQueues; ++i) {
      std::vector<u8> a = attributes(aocTYPE_LOCAL_QUEUE, "CK.Q" + std::to_string(i));
      aocSetAttrWord(a.data(), qotest::kMaxDepth, 1000);
      ASSERT_EQ(create(a, aocTYPE_LOCAL_QUEUE, &q_[i]), 0u);
      ASSERT_EQ(call(q_[i], [&] { return aqmDoAccessQueue(td(), q_[i]); }), 0u);
    }
  }
  void TearDown() override {
    if (tmiThreadAnchor(td()) != nullptr) tmiDeallocateThreadAnchor(td());
    tmxShutdown();
    tmiDiscardRMConfigList();
    tmxpProcess = TMProcessArea{};
    DataLayer::TearDown();
  }

  template <class Fn>
  xcsRC call(LQH* e, Fn f) {
    return qotest::locked(td(), e, f);
  }
  AQSC* control(LQH* e) { return zslBlock<AQSC>(e->QueueBlock.ControlBlock); }
  std::string path(LQH* e) { return qm_.path(e->Detail.RealName); }
  // The queue's file grown to size bytes, as the layer knows it after the
  // growth (no write counted).
  void grow(LQH* e, u32 size) {
    std::filesystem::resize_file(path(e), size);
    control(e)->HighWater = size;
  }
  long size(LQH* e) { return qftest::fileSize(path(e)); }
  // One persistent message, outside any unit of work.
  void putPersistent(LQH* e) {
    qotest::Header h(1);
    ASSERT_EQ(qotest::put(td(), e, h, "checkpointed"), 0u);
  }

  static constexpr u32 kQueues = 3;
  HSUBPOOL subpool_{};
  LQH* q_[kQueues] = {};
};

// A queue written since the last checkpoint has its file forced and its
// dirty mark cleared; the others are left alone.  A failed force fails the
// checkpoint and leaves the mark, so that the next checkpoint tries again.
TEST_F(CatalogueCheckpoint, ChangedQueueFilesAreForcedAndTheirDirtyMarkCleared) {
  ASSERT_EQ(call(q_[0], [&] { return aqmLoadQueue(td(), q_[0]); }), 0u);
  putPersistent(q_[0]);
  ASSERT_NE(q_[0]->QueueBlock.Flags & aqf::Dirty, 0u);
  q_[1]->QueueBlock.Flags &= ~aqf::Dirty;
  EXPECT_EQ(aocPerformCheckpoint(td()), 0u);
  EXPECT_EQ(q_[0]->QueueBlock.Flags & aqf::Dirty, 0u);
  EXPECT_EQ(q_[0]->Detail.IdleCkptCount, 0u);  // it was written
  EXPECT_EQ(apiThreadAnchor(td())->LockFlags, 0u);
  EXPECT_EQ(apiThreadAnchor(td())->QLockCount, 0u);

  putPersistent(q_[0]);
  setenv("VKM_FAULTS", "adiForceFile.EIO=fail", 1);
  xcsFaultReset();
  EXPECT_NE(aocPerformCheckpoint(td()), 0u);
  EXPECT_NE(q_[0]->QueueBlock.Flags & aqf::Dirty, 0u);
  unsetenv("VKM_FAULTS");
  xcsFaultReset();
  EXPECT_EQ(aocPerformCheckpoint(td()), 0u);
  EXPECT_EQ(q_[0]->QueueBlock.Flags & aqf::Dirty, 0u);
}

// The truncation schedule over successive checkpoints: at which of them an
// empty queue's large file is cut back to its header.
struct Schedule {
  const char* Name;
  u32 FileSize;
  bool WrittenBetween;  // a write counted before every checkpoint
  bool Ghost;
  u32 Depth;
  u32 Uncommitted;
  u32 Checkpoints;
  std::vector<u32> Truncated;  // the checkpoints (from 1) that cut the file
};

class Truncation : public CatalogueCheckpoint, public ::testing::WithParamInterface<Schedule> {};

TEST_P(Truncation, AnEmptyQueueFileIsCutBackOnItsSchedule) {
  const Schedule& s = GetParam();
  LQH* e = q_[0];
  if (s.Ghost) e->Detail.Flags |= aocFLAG_REUSABLE;
  aocSetAttrWord(e->Attributes, aqa::CurrentDepth, s.Depth);
  aocSetAttrWord(e->Attributes, aocATTR_Q_UNCOMMITTED, s.Uncommitted);
  grow(e, s.FileSize);
  control(e)->WriteCount = 0;
  std::vector<u32> truncated;
  for (u32 n = 1; n <= s.Checkpoints; ++n) {
    if (s.WrittenBetween) control(e)->WriteCount = 1;
    ASSERT_EQ(aocPerformCheckpoint(td()), 0u) << n;
    if (size(e) != static_cast<long>(aqqHEADER_LEN)) {
      EXPECT_EQ(control(e)->WriteCount, 0u) << n;
      continue;
    }
    // Cut: large again, and the cut's own writes (a ghost's chain heads)
    // not counted, so that the schedule shows on its own.
    truncated.push_back(n);
    grow(e, s.FileSize);
    control(e)->WriteCount = 0;
  }
  EXPECT_EQ(truncated, s.Truncated);
  const bool eligible = (s.Depth == 0 || s.Ghost) && s.Uncommitted == 0;
  EXPECT_EQ(e->Detail.EmptyCkptCount, eligible ? s.Checkpoints : 0u);
  EXPECT_EQ(e->Detail.IdleCkptCount, s.WrittenBetween ? 0u : s.Checkpoints);
  e->Detail.Flags &= ~aocFLAG_REUSABLE;
  aocSetAttrWord(e->Attributes, aqa::CurrentDepth, 0);
  aocSetAttrWord(e->Attributes, aocATTR_Q_UNCOMMITTED, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Checkpoints, Truncation,
    ::testing::Values(
        Schedule{"NeverWrittenIsCutEveryFifthFromTheFourth", kFileSize, false, false, 0, 0, 15,
                 {4, 9, 14}},
        Schedule{"WrittenBetweenIsCutAtEveryNineteenthEmpty", kFileSize, true, false, 0, 0, 40,
                 {19, 39}},
        Schedule{"AFileOfExactlyTheLimitIsNeverCut", 66492, false, false, 0, 0, 20, {}},
        Schedule{"OneByteOverTheLimitIsCut", 66493, false, false, 0, 0, 4, {4}},
        Schedule{"AGhostIsCutFromTheSecondWhateverItsDepth", kFileSize, false, true, 5, 0, 12,
                 {2, 7, 12}},
        Schedule{"AQueueWithMessagesIsNeverCut", kFileSize, false, false, 3, 0, 20, {}},
        Schedule{"AnUncommittedMessageKeepsItsFile", kFileSize, false, false, 0, 1, 20, {}}),
    [](const auto& info) { return std::string(info.param.Name); });

// A damaged queue is passed over without failing the checkpoint, and the
// pass goes on to the next; a damaged queue manager object, whose image a
// linear log records, fails it.
TEST_F(CatalogueCheckpoint, ADamagedQueueIsPassedOverAndADamagedQueueManagerFailsIt) {
  for (LQH* e : q_) ASSERT_EQ(call(e, [&] { return aqmLoadQueue(td(), e); }), 0u);
  for (LQH* e : q_) putPersistent(e);
  q_[1]->Detail.Flags |= aocFLAG_DAMAGED;
  EXPECT_EQ(aocPerformCheckpoint(td()), 0u);
  EXPECT_EQ(q_[0]->QueueBlock.Flags & aqf::Dirty, 0u);
  EXPECT_NE(q_[1]->QueueBlock.Flags & aqf::Dirty, 0u);
  EXPECT_EQ(q_[2]->QueueBlock.Flags & aqf::Dirty, 0u);
  q_[1]->Detail.Flags &= ~aocFLAG_DAMAGED;

  LQH* qmgr = zslBlock<LQH>(asab().QMgrEntry);
  ASSERT_NE(qmgr, nullptr);
  qmgr->Detail.Flags |= aocFLAG_DAMAGED;
  EXPECT_EQ(aocPerformCheckpoint(td()), 0u);  // a circular log keeps no image
  asab().StateFlags |= asabSTATE_LINEAR_LOG;
  EXPECT_EQ(aocPerformCheckpoint(td()), kStopAll);
  EXPECT_EQ(apiThreadAnchor(td())->LockFlags, 0u);
  EXPECT_EQ(apiThreadAnchor(td())->QLockCount, 0u);
  qmgr->Detail.Flags &= ~aocFLAG_DAMAGED;
  EXPECT_EQ(aocPerformCheckpoint(td()), 0u);
  asab().StateFlags &= ~asabSTATE_LINEAR_LOG;
}

// The shutdown shuts every queue down (its control block released), passes
// over a damaged one, and deletes a temporary dynamic queue marked to be
// destroyed; the walk goes on past the deleted entry.
TEST_F(CatalogueCheckpoint, ShutdownEndsEveryQueueAndDeletesAMarkedTemporaryQueue) {
  LQH* temporary = q_[0];
  const std::string temporaryFile = path(temporary);
  temporary->Detail.Flags |= aocFLAG_TEMPORARY | aocFLAG_FINAL;
  q_[2]->Detail.Flags |= aocFLAG_DAMAGED;
  EXPECT_EQ(aocPerformShutdown(td(), 0), 0u);
  LQH* found = nullptr;
  EXPECT_EQ(find("CK.Q0", aocTYPE_LOCAL_QUEUE, &found), arcE_OBJECT_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(temporaryFile));
  EXPECT_EQ(q_[1]->QueueBlock.Flags & aqf::ControlBlock, 0u);
  EXPECT_NE(q_[2]->QueueBlock.Flags & aqf::ControlBlock, 0u);
  EXPECT_EQ(apiThreadAnchor(td())->LockFlags, 0u);
  EXPECT_EQ(apiThreadAnchor(td())->QLockCount, 0u);
  q_[2]->Detail.Flags &= ~aocFLAG_DAMAGED;
}

// A controlled shutdown and its last checkpoint leave every persistent
// message on file: the restarted data layer finds them all, in order and
// with the right depth, and none of the non-persistent ones.
TEST_F(CatalogueCheckpoint, ACleanRestartFindsEveryPersistentMessageInOrder) {
  LQH* e = q_[0];
  ASSERT_EQ(call(e, [&] { return aqmLoadQueue(td(), e); }), 0u);
  const char* const texts[] = {"P1", "N1", "P2", "N2", "P3"};
  for (const char* t : texts) {
    qotest::Header h(t[0] == 'P' ? 1 : 0);
    ASSERT_EQ(qotest::put(td(), e, h, t), 0u) << t;
  }
  EXPECT_EQ(aocAttrWord(e->Attributes, aqa::CurrentDepth), 5u);
  EXPECT_EQ(aocPerformShutdown(td(), 0), 0u);
  EXPECT_EQ(aocPerformCheckpoint(td()), 0u);

  ASSERT_EQ(restart(true, aocCOMP_ALL), 0u);
  ASSERT_EQ(find("CK.Q0", aocTYPE_LOCAL_QUEUE, &e), 0u);
  ASSERT_EQ(call(e, [&] { return aqmDoAccessQueue(td(), e); }), 0u);
  ASSERT_EQ(call(e, [&] { return aqmLoadQueue(td(), e); }), 0u);
  EXPECT_EQ(aocAttrWord(e->Attributes, aqa::CurrentDepth), 3u);
  for (const char* t : {"P1", "P2", "P3"}) {
    const qotest::Got g = qotest::get(td(), e);
    ASSERT_EQ(g.Code, 0u) << t;
    EXPECT_EQ(g.Data, t);
  }
  EXPECT_EQ(qotest::get(td(), e).Code, lrcE_NO_MSG_AVAILABLE);  // no message
}

}  // namespace
