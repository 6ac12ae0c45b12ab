// The image's steps for checkpoint and shutdown on a heap built directly:
// the image-size scan over the file and buffer ranges, the depth recount
// in both modes, and cursors taken off a message that is being removed.
#include <cstring>

#include "aqmint.h"
#include "queueimage_support.h"
#include "queueworld.h"

namespace {

using namespace qftest;
using imgtest::Msg;

// Granularity 512, 64 file units of which the buffer's 8 are taken: the
// file range holds 1..56 and the buffer range 58..65.
constexpr AQQCTL kSmall{1, 512, 0, 100, 2048 + 512 * 64, 1024 + 512 * 8};
constexpr u32 kBufferFirst = 58;

class QueueSize : public QueueWorld {
 protected:
  void SetUp() override {
    QueueWorld::SetUp();
    if (HasFatalFailure()) return;
    startHeap();
    ASSERT_EQ(create(ctx(), entry(0)), 0u);
    ASSERT_EQ(access(ctx(), entry(0)), 0u);
    control(0)->Control = kSmall;
    for (u32 w : {aqa::CurrentDepth, aqa::Uncommitted, aqa::AboveThreshold, aqa::Enqueued,
                  aqa::Dequeued, aqa::HighDepth})
      aqSetWord(aqEntryAttrs(entry(0)), w, 0);
    ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) { return aqsInitQHeap(x, entry(0)); }), 0u);
    block(0)->Flags |= aqf::Image;
  }
  template <class Fn>
  xcsRC op(Fn f) {
    return runOp(ctx(), entry(0), [&](aqipThread* x) { return xcsRC{f(x)}; });
  }
  u32 put(const Msg& m) {
    u32 index = 0;
    EXPECT_EQ(op([&](aqipThread* x) { return imgtest::put(x, entry(0), m, &index); }), 0u);
    return index;
  }
  u32 size(u32 options) {
    u32 s = 0;
    EXPECT_EQ(op([&](aqipThread* x) { return aqhImageSize(x, entry(0), options, &s); }), 0u);
    return s;
  }
  i32 counter(u32 w) { return static_cast<i32>(aqWord(aqEntryAttrs(entry(0)), w)); }
};

Msg message(bool persistent, u16 priority = 0, u32 length = 10) {
  Msg m;
  m.Persistent = persistent;
  m.Priority = priority;
  m.Length = length;
  return m;
}

TEST_F(QueueSize, TheImageSizeKeepsTheLastUsedIndexOfItsRange) {
  // Nothing in either range: the bare header, the buffer's own start.
  EXPECT_EQ(size(0x1), 956u);
  EXPECT_EQ(size(0x0), 1024u);
  // Non-persistent messages take the buffer first.
  for (int i = 0; i < 3; ++i) EXPECT_GE(put(message(false)), kBufferFirst);
  EXPECT_EQ(size(0x0), 1024u + 3 * 512);
  EXPECT_EQ(size(0x1), 956u);
  // Ten persistent messages of one granule: the tenth is index 10.
  u32 last = 0;
  for (int i = 0; i < 10; ++i) last = put(message(true));
  ASSERT_EQ(last, 10u);
  EXPECT_EQ(size(0x3), 2048u + 10 * 512);
  // Fill the buffer: a non-persistent message goes to the file range, past
  // the persistent ones; the persistent count ignores it.
  for (int i = 0; i < 5; ++i) put(message(false));
  const u32 spill = put(message(false));
  ASSERT_LT(spill, kBufferFirst);
  EXPECT_EQ(size(0x3), 2048u + 10 * 512);
  EXPECT_EQ(size(0x1), 2048u + spill * 512);
}

TEST_F(QueueSize, TheRecountCountsEveryMessageOrOnlyThePersistentOnes) {
  aqSetWord(aqEntryAttrs(entry(0)), aqa::PriorityThreshold, 5);
  put(message(true, 7));
  put(message(true, 1));
  put(message(false, 9));
  put(message(false, 0));
  // Wrong counters are set right by mode 0; the highest depth only rises.
  aqSetWord(aqEntryAttrs(entry(0)), aqa::CurrentDepth, 17);
  aqSetWord(aqEntryAttrs(entry(0)), aqa::AboveThreshold, 0);
  aqSetWord(aqEntryAttrs(entry(0)), aqa::HighDepth, 2);
  ASSERT_EQ(op([&](aqipThread* x) { return aqhReCalculateDepth(x, entry(0), 0); }), 0u);
  EXPECT_EQ(counter(aqa::CurrentDepth), 4);
  EXPECT_EQ(counter(aqa::AboveThreshold), 2);
  EXPECT_EQ(counter(aqa::HighDepth), 4);
  // Mode 1 writes the persistent count into the file and leaves the entry.
  ASSERT_EQ(op([&](aqipThread* x) { return aqhReCalculateDepth(x, entry(0), 1); }), 0u);
  EXPECT_EQ(counter(aqa::CurrentDepth), 4);
  EXPECT_EQ(aqWord(header(0).Attributes, aqa::CurrentDepth), 2u);
  // Without the image nothing is counted.
  block(0)->Flags &= ~aqf::Image;
  aqSetWord(aqEntryAttrs(entry(0)), aqa::CurrentDepth, 17);
  ASSERT_EQ(op([&](aqipThread* x) { return aqhReCalculateDepth(x, entry(0), 0); }), 0u);
  EXPECT_EQ(counter(aqa::CurrentDepth), 17);
}

TEST_F(QueueSize, CursorsOnARemovedMessageLoseTheirPositionAndLogicalStart) {
  const u32 a = put(message(false));
  const u32 b = put(message(false));
  HQC cells[3]{};
  AQHB* cur[3]{};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(op([&](aqipThread* x) { return aqsAllocBcid(x, entry(0), &cells[i]); }), 0u);
    ASSERT_EQ(op([&](aqipThread* x) { return aqsCheckBcid(x, entry(0), &cells[i], &cur[i]); }), 0u);
  }
  cur[0]->State |= aqcur::Positioned | aqcur::BrowseLock;
  cur[0]->Index = a;
  cur[1]->State |= aqcur::Positioned | aqcur::GroupStateValid | aqcur::StartValid;
  cur[1]->Index = b;
  cur[1]->StartIndex = a;
  cur[1]->Mode |= aqcur::LogicalLock;
  cur[2]->State |= aqcur::Positioned;
  cur[2]->Index = b;
  ASSERT_EQ(op([&](aqipThread* x) { return aqhMoveBcid(x, entry(0), a); }), 0u);
  EXPECT_EQ(cur[0]->State & (aqcur::Positioned | aqcur::BrowseLock), 0);
  EXPECT_EQ(cur[1]->State & (aqcur::Positioned | aqcur::StartValid), aqcur::Positioned);
  EXPECT_EQ(cur[1]->Mode & aqcur::LogicalLock, 0);
  EXPECT_EQ(cur[2]->State & aqcur::Positioned, aqcur::Positioned);
}

}  // namespace
