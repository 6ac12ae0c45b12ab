// Scratchpad files (layout, shadow-paged writes, rollback, deferred
// selectors), the undo of an interrupted link change and the redo of an
// interrupted attribute write, with the victim killed between the steps.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "aqh.h"
#include "queueworld.h"

namespace {

using namespace qftest;

constexpr u32 kPad = 3;           // the world's entry that is a scratchpad here
constexpr u32 kSlotSize = 100, kSlots = 3;

// WTERMSIG means something only once WIFSIGNALED holds, so that is tested first. A victim that
// exits normally or dies of another signal, such as SIGSEGV, does not count as killed.
bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// The offset is in bytes and is not checked against the string's length, so the caller must know
// that four bytes are there.
u32 wordAt(const std::string& bytes, u32 offset) {
  return aqWord(reinterpret_cast<const u8*>(bytes.data()), offset);
}

void padAttributes(u8* a, u32 size, u32 count) {
  aqSetWord(a, aqqPAD_SLOT_SIZE, size);
  aqSetWord(a, aqqPAD_SLOT_COUNT, count);
}

// The fixture puts a scratchpad entry in place of one of the world's entries, so that entry(kPad),
// block(kPad) and path(kPad) lead to it. A test calls createPad() and then load() before it
// writes, reads or looks at slots; SetUp makes no file contents itself.
class ScratchPad : public QueueWorld {
 protected:
  void SetUp() override {
    QueueWorld::SetUp();
    // A fatal failure in the base SetUp returns only from the base, so it has to be tested here
    // before its heap and catalogue are used.
    if (HasFatalFailure()) return;
    startHeap();
    cattest::CatalogueLock lock(td(), aocLOCK_CHANGE);
    ASSERT_EQ(lock.Code, 0u);
    LQH* e = nullptr;
    ASSERT_EQ(cattest::makeEntry(td(), "PAD.ONE", aocTYPE_SCRATCHPAD, &e), 0u);
    padAttributes(e->Attributes, kSlotSize, kSlots);
    w_->Entry[kPad] = e->OwnHandle;
  }
  LQH* pad() { return entry(kPad); }
  // Replaces the pad's file, so a test may call it again after a damaged or refused one. It copies
  // aocATTR_MAX bytes, so the attributes passed must be at least that long. The file is closed
  // whether or not the creation succeeds, and the creation's code is what comes back.
  xcsRC createPad(const u8* attributes) {
    const ADHA a = fileAddress(pad());
    xcsRC rc = adhCreate(ctx(), &a, adhCREATE_REPLACE, 0);
    if (rc != 0) return rc;
    u8 copy[aocATTR_MAX];
    memcpy(copy, attributes, sizeof copy);
    aqipThread x;
    aqsInitContext(&x, ctx(), pad());
    rc = aqqCreateScratchPad(&x, pad(), copy, 1);
    aqpClose(&x, pad());
    return rc;
  }
  // Access and load as the operations layer does them.
  xcsRC load() {
    // The order matters: the control block comes first, then the check of the file, and the block
    // is marked accessed only if both succeed. A damaged file therefore returns its code before
    // the flags are set and before any heap is made.
    AQLayerBlock* b = block(kPad);
    return runOp(ctx(), pad(), [&](aqipThread* x) {
      xcsRC r = aqsInitQCtl(x, pad());
      if (r == 0) r = aqqAccessScratchPad(x, pad());
      if (r != 0) return r;
      b->Flags |= aqf::Accessed | aqf::NoAttach | aqf::SharedSet | aqf::ScratchPad;
      return aqsInitQHeap(x, pad());
    });
  }
  // The cast lets a lambda return a plain 0 as well as an xcsRC. An op that does nothing is still
  // useful: entering the bracket repairs what a dead process left, and the kill tests rely on
  // that.
  template <class Fn>
  xcsRC op(Fn f) {
    return runOp(ctx(), pad(), [&](aqipThread* x) { return static_cast<xcsRC>(f(x)); });
  }
  // A write as its caller makes it: the switch in memory after the file.
  xcsRC write(u32 slot, u32 offset, const std::string& text) {
    // The image's selector changes only after the file write has succeeded. After a failure the
    // old half stays current in memory.
    return op([&](aqipThread* x) {
      u32 selector = 0;
      xcsRC r = aqqUpdateScratchPad(x, pad(), 0, slot, offset, static_cast<u32>(text.size()),
                                    text.data(), &selector);
      if (r == 0) aqqPadSlot(x, slot)->Selector = selector;
      return r;
    });
  }
  // The buffer holds twice the length because which = 0x03 returns two versions end to end: "new"
  // and "old" arrive as the six bytes "newold". Trailing zero bytes are cut off, so an empty slot
  // or a version not given reads as "" (npos + 1 is 0).
  std::string read(u32 slot, u32 which = 0x01, u32 offset = 0, u32 length = 3) {
    std::string out(2 * length, '\0');
    const xcsRC rc = op([&](aqipThread* x) {
      return aqqReadScratchPad(x, pad(), which, slot, offset, length, out.data());
    });
    EXPECT_EQ(rc, 0u);
    return out.substr(0, out.find_last_not_of('\0') + 1);
  }
  // Points into the loaded image itself, so load() must have run, and a change made through the
  // pointer is seen by later operations.
  AQPADSLOT* slot(u32 n) {
    aqsInitContext(&view_, ctx(), pad());
    return reinterpret_cast<AQPADSLOT*>(ptr(block(kPad)->MessageBuffer)) + n;
  }
  std::string file() { return fileBytes(path(kPad)); }
  u32 fileSelector(u32 n) { return wordAt(file(), aqqPadSelectorAt(n)); }
  // On file a slot is a 4-byte selector followed by its two halves, and the selector's value, 0 or
  // 1, names the current half. The file is read afresh on each call.
  std::string fileHalf(u32 n, u32 half, u32 length = 3) {
    return file().substr(aqqPadSelectorAt(n) + 4 + aqqPAD_HALF * half, length);
  }
  // Both must be zero: a state left over would mean an unfinished change, a flag left over a
  // repair still to be done.
  void expectIdle() {
    EXPECT_EQ(block(kPad)->OperationState, 0u);
    EXPECT_EQ(block(kPad)->RecoveryFlags, 0u);
  }
  // Runs the operation in a separate process that works on the same directory and shared memory,
  // so that its death leaves the control data as it stood at that moment. The result is a wait
  // status for killed(). With no faults given the variable is not set, and the operation itself
  // decides how the program ends.
  int victim(const std::string& op, u32 i, const std::vector<std::string>& more,
             const std::string& faults = "") {
    std::vector<std::string> args = {qm_.dir(), handleText(shared_), op, std::to_string(i)};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<std::string> env;
    if (!faults.empty()) env.push_back("VKM_FAULTS=" + faults);
    return coretest::runProgram("aqpad_victim", args, env);
  }
  aqipThread view_;
};

TEST_F(ScratchPad, ANewFileHasTheHeaderTheAttributesAndEmptySlots) {
  ASSERT_EQ(createPad(pad()->Attributes), 0u);
  const std::string f = file();
  // A slot takes the same room on file whatever its slot size: 664 + 3 * 2052 = 6820 bytes here,
  // though each slot may hold only 100 bytes.
  ASSERT_EQ(f.size(), aqqPAD_SLOTS + aqqPAD_SLOT * kSlots);
  EXPECT_EQ(f.substr(0, 4), "AQQP");
  const u32 want[] = {1, 2716, 0, 546, 664, 28};
  for (u32 i = 0; i < 6; ++i) EXPECT_EQ(wordAt(f, 4 + 4 * i), want[i]) << i;
  EXPECT_EQ(memcmp(f.data() + 28, pad()->Attributes, aocATTR_SCRATCHPAD), 0);
  // This runs to the end of the file, so every selector is 0 and both halves of every slot are
  // blank.
  EXPECT_EQ(f.find_first_not_of('\0', 28 + aocATTR_SCRATCHPAD), std::string::npos);
  ASSERT_EQ(load(), 0u);
  EXPECT_EQ(control(kPad)->HighWater, f.size());
  EXPECT_NE(block(kPad)->Flags & aqf::Image, 0u);
}

TEST_F(ScratchPad, ShapesThatCannotBeStoredAreRefused) {
  // With 664 bytes before the slots and 2052 for each, this gives 1046531 slots and a file of
  // 2147482276 bytes; one slot more would make 2147484328, past 2^31.
  const u32 most = (0x7FFFFFFFu - aqqPAD_SLOTS) / aqqPAD_SLOT;  // the file stays below 2^31
  const u32 tooMany = most + 1;
  // Each case breaks one limit: a slot size just outside 1 to 1024, no slots, one slot too many,
  // and a count whose file size is far beyond 32 bits.
  struct Case {
    u32 size, count;
  } cases[] = {{0, 1}, {1025, 1}, {100, 0}, {100, tooMany}, {100, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.count));
    u8 a[aocATTR_MAX];
    memcpy(a, pad()->Attributes, sizeof a);
    padAttributes(a, c.size, c.count);
    EXPECT_EQ(createPad(a), arcE_BAD_PARAMETER);
    EXPECT_EQ(fileSize(path(kPad)), 0);  // nothing written
  }
  // The largest slot size with the smallest count is accepted, and its single slot gives 664 +
  // 2052 = 2716 bytes.
  u8 a[aocATTR_MAX];
  memcpy(a, pad()->Attributes, sizeof a);
  padAttributes(a, 1024, 1);
  EXPECT_EQ(createPad(a), 0u);
  EXPECT_EQ(fileSize(path(kPad)), 2716);
  // The largest shape, as a file's header gives it at access, and one
  // more slot.
  for (u32 count : {most, tooMany}) {
    SCOPED_TRACE(count);
    std::string f = file();
    // Only the count in the stored attributes is altered; the file keeps its 2716 bytes. The
    // access accepts the largest count all the same, so it judges the shape and not the file's
    // length.
    aqSetWord(reinterpret_cast<u8*>(f.data()), aqqPAD_HEADER + aqqPAD_SLOT_COUNT, count);
    writeFile(kPad, f.data(), f.size());
    aqipThread x;
    aqsInitContext(&x, ctx(), pad());
    ASSERT_EQ(runOp(ctx(), pad(), [&](aqipThread* y) { return aqsInitQCtl(y, pad()); }), 0u);
    aqsInitContext(&x, ctx(), pad());
    EXPECT_EQ(aqqAccessScratchPad(&x, pad()), count == most ? 0u : lrcE_OBJECT_DAMAGED);
    if (count == most) {
      EXPECT_EQ(control(kPad)->HighWater, aqqPAD_SLOTS + aqqPAD_SLOT * most);
    }
    aqpClose(&x, pad());
  }
}

TEST_F(ScratchPad, AFileNeverCompletedOrDestroyedIsDamaged) {
  // Killed before its eyecatcher, and destroyed: both start with "?".
  const int before = records(fn04::aqqAccessScratchPad, 1);
  // The file already has its full length when the victim dies, so its size cannot tell a finished
  // file from an unfinished one; only the eyecatcher does.
  ASSERT_TRUE(killed(victim("padcreate", kPad, {}, "aqqCreateScratchPad.beforeEyecatcher=kill")));
  EXPECT_EQ(fileSize(path(kPad)), static_cast<long>(aqqPAD_SLOTS + aqqPAD_SLOT * kSlots));
  EXPECT_EQ(file()[0], '?');
  EXPECT_EQ(load(), lrcE_OBJECT_DAMAGED);
  EXPECT_EQ(records(fn04::aqqAccessScratchPad, 1), before + 1);
  ASSERT_EQ(createPad(pad()->Attributes), 0u);
  ASSERT_EQ(load(), 0u);
  ASSERT_EQ(op([&](aqipThread* x) { return aqqDestroyScratchPad(x, pad()); }), 0u);
  EXPECT_EQ(file()[0], '?');
  aqipThread x;
  aqsInitContext(&x, ctx(), pad());
  EXPECT_EQ(aqqAccessScratchPad(&x, pad()), lrcE_OBJECT_DAMAGED);
  EXPECT_EQ(records(fn04::aqqAccessScratchPad, 1), before + 2);
}

TEST_F(ScratchPad, AWriteGoesToTheOtherHalfAndSwitchesTheSelector) {
  ASSERT_EQ(createPad(pad()->Attributes), 0u);
  ASSERT_EQ(load(), 0u);
  // The slot starts on selector 0, so the first write fills half 1 and the next one half 0.
  ASSERT_EQ(write(1, 0, "abc"), 0u);
  EXPECT_EQ(fileSelector(1), 1u);
  EXPECT_EQ(fileHalf(1, 1), "abc");
  EXPECT_EQ(fileHalf(1, 0), std::string(3, '\0'));
  EXPECT_EQ(fileSelector(0), 0u);  // the other slots untouched
  EXPECT_EQ(read(1), "abc");
  // A second write of part of the slot keeps the rest of it.
  ASSERT_EQ(write(1, 1, "XY"), 0u);
  EXPECT_EQ(fileSelector(1), 0u);
  // The "a" was carried over from half 1: the write stores the whole new contents in the other
  // half, not just the two bytes given.
  EXPECT_EQ(fileHalf(1, 0), "aXY");
  EXPECT_EQ(read(1), "aXY");
  EXPECT_EQ(read(1, 0x01, 2, 1), "Y");
  expectIdle();
  // What a load from the file finds.
  ASSERT_EQ(op([&](aqipThread* x) { return aqsReleaseQHeap(x, pad()); }), 0u);
  ASSERT_EQ(op([&](aqipThread* x) { return aqsInitQHeap(x, pad()); }), 0u);
  EXPECT_EQ(read(1), "aXY");
  // Out of the slot's bounds nothing is written or read.
  EXPECT_EQ(write(kSlots, 0, "abc"), arcE_BAD_PARAMETER);
  // Offset 98 plus 3 bytes ends at 101, one past the slot size of 100.
  EXPECT_EQ(write(0, kSlotSize - 2, "abc"), arcE_BAD_PARAMETER);
  char buffer[8];
  // Called directly because read() expects success. 1023 + 2 = 1025 lies beyond even the largest
  // slot.
  EXPECT_EQ(op([&](aqipThread* x) { return aqqReadScratchPad(x, pad(), 1, 0, 1023, 2, buffer); }),
            arcE_BAD_PARAMETER);
}

TEST_F(ScratchPad, APreviousVersionIsReadOnlyWhileTheSlotIsHeld) {
  ASSERT_EQ(createPad(pad()->Attributes), 0u);
  ASSERT_EQ(load(), 0u);
  ASSERT_EQ(write(2, 0, "old"), 0u);
  ASSERT_EQ(write(2, 0, "new"), 0u);
  // Bit 0x01 asks for the current version and 0x02 for the previous one. Without the Held state
  // the previous version is left out and the read still succeeds.
  struct Case {
    bool held;
    u32 which;
    std::string want;
  } cases[] = {{false, 0x01, "new"}, {false, 0x02, ""},       {false, 0x03, "new"},
               {true, 0x01, "new"},  {true, 0x02, "old"},     {true, 0x03, "newold"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.held) + " " + std::to_string(c.which));
    slot(2)->State = c.held ? aqpad::Held : 0;
    EXPECT_EQ(read(2, c.which), c.want);
  }
}

TEST_F(ScratchPad, AVictimKilledBeforeTheSwitchLeavesTheOldContentsCurrent) {
  ASSERT_EQ(createPad(pad()->Attributes), 0u);
  ASSERT_EQ(load(), 0u);
  // "old" is now in half 1 with selector 1, so the victim's "new" goes to half 0.
  ASSERT_EQ(write(1, 0, "old"), 0u);
  ASSERT_TRUE(killed(victim("padwrite", kPad, {"1"}, "aqqUpdateScratchPad.newHalf=kill")));
  // The new half is on file, the selector still names the old one, and the
  // change is announced.
  EXPECT_EQ(fileHalf(1, 0), "new");
  EXPECT_EQ(fileSelector(1), 1u);
  EXPECT_EQ(block(kPad)->OperationState, aqsSTATE_CHANGING);
  EXPECT_EQ(block(kPad)->RecoveryFlags, 0x80000u | aqr::LinkPending);
  // Had the dead writer got as far as the switch, the undo would write the
  // old selector back: the file is made to say so, to see it written.
  const u32 back = 0;
  {
    // The selector is written outside op(), whose bracket would run the undo first and leave
    // nothing to observe.
    aqipThread x;
    aqsInitContext(&x, ctx(), pad());
    ASSERT_EQ(aqpWriteData(&x, pad(), aqpFILE, &back, aqqPadSelectorAt(1), 4), 0u);
  }
  // The empty operation is the repair: its bracket finds the state still changing and puts the old
  // selector back.
  ASSERT_EQ(op([](aqipThread*) { return 0; }), 0u);
  expectIdle();
  EXPECT_EQ(fileSelector(1), 1u);
  EXPECT_EQ(read(1), "old");
  // The next write goes to the half the dead one used.
  ASSERT_EQ(write(1, 0, "nxt"), 0u);
  EXPECT_EQ(fileHalf(1, 0), "nxt");
  EXPECT_EQ(fileHalf(1, 1), "old");
}

TEST_F(ScratchPad, AVictimKilledAfterTheSwitchHasItsWriteCompleted) {
  ASSERT_EQ(createPad(pad()->Attributes), 0u);
  ASSERT_EQ(load(), 0u);
  ASSERT_EQ(write(1, 0, "old"), 0u);
  // Here the state is committed, so the repair goes forward instead of back: the file already
  // names half 0, and the image is brought into line with it.
  ASSERT_TRUE(killed(victim("padswitched", kPad, {"1"})));
  EXPECT_EQ(block(kPad)->OperationState, aqsSTATE_COMMITTED);
  EXPECT_EQ(fileSelector(1), 0u);
  EXPECT_EQ(slot(1)->Selector, 1u);  // the dead writer's image not yet switched
  ASSERT_EQ(op([](aqipThread*) { return 0; }), 0u);
  expectIdle();
  EXPECT_EQ(slot(1)->Selector, 0u);
  EXPECT_EQ(read(1), "new");
  EXPECT_EQ(fileSelector(1), 0u);
  EXPECT_EQ(block(kPad)->Flags & aqf::SlotInUse, 0u);
}

TEST_F(ScratchPad, ARollbackWaitsForTheDeferredSelector) {
  ASSERT_EQ(createPad(pad()->Attributes), 0u);
  ASSERT_EQ(load(), 0u);
  ASSERT_EQ(write(0, 0, "one"), 0u);
  ASSERT_EQ(write(0, 0, "two"), 0u);  // selector 0 now
  ASSERT_EQ(write(2, 0, "xyz"), 0u);  // selector 1
  // Slot 0's write set selector 0; slot 2's set 1.
  ASSERT_EQ(op([&](aqipThread* x) { return aqqRollbackScratchPad(x, pad(), 0 * 16 + 0); }), 0u);
  ASSERT_EQ(op([&](aqipThread* x) { return aqqRollbackScratchPad(x, pad(), 2 * 16 + 1); }), 0u);
  EXPECT_EQ(read(0), "one");
  EXPECT_EQ(read(2), "");
  EXPECT_EQ(fileSelector(0), 0u);  // the file not yet
  EXPECT_EQ(fileSelector(2), 1u);
  EXPECT_NE(block(kPad)->Flags & aqf::DeferredRecords, 0u);
  // One at commit, the rest at the flush.
  ASSERT_EQ(op([&](aqipThread* x) { return aqqEnsureDeferred(x, pad(), nullptr, 0, 2); }), 0u);
  EXPECT_EQ(fileSelector(2), 0u);
  EXPECT_EQ(slot(2)->State & aqpad::DeferredWrite, 0u);
  EXPECT_EQ(fileSelector(0), 0u);
  ASSERT_EQ(op([&](aqipThread* x) { return aqqFlushDeferred(x, pad()); }), 0u);
  EXPECT_EQ(fileSelector(0), 1u);
  EXPECT_EQ(slot(0)->State & aqpad::DeferredWrite, 0u);
  EXPECT_EQ(block(kPad)->Flags & aqf::DeferredRecords, 0u);
  // Nothing deferred: a checkpoint logs nothing and clears the mark.
  block(kPad)->Flags |= aqf::DeferredRecords;
  // The mark was set by hand with no slot waiting, so clearing it is the call's only visible
  // effect here.
  ASSERT_EQ(op([&](aqipThread* x) { return aqqCopyDeferred(x, pad()); }), 0u);
  EXPECT_EQ(block(kPad)->Flags & aqf::DeferredRecords, 0u);
}

TEST_F(ScratchPad, ADeferredSelectorIsNotWrittenByTheWrite) {
  ASSERT_EQ(createPad(pad()->Attributes), 0u);
  ASSERT_EQ(load(), 0u);
  // With this flag the write stores the new half but leaves the selector on file alone; the image
  // still switches, as write() does that itself.
  control(kPad)->DeferredFlags = aqd::Selector;
  ASSERT_EQ(write(1, 0, "abc"), 0u);
  EXPECT_EQ(fileHalf(1, 1), "abc");
  EXPECT_EQ(fileSelector(1), 0u);
  control(kPad)->DeferredFlags = 0;
  ASSERT_EQ(op([&](aqipThread* x) { return aqqEnsureDeferred(x, pad(), nullptr, 0, 1); }), 0u);
  EXPECT_EQ(fileSelector(1), 1u);
}

// ---------------------------------------------------------------------------
// A queue's interrupted link change and attribute write.
// ---------------------------------------------------------------------------

class QueueUndo : public ScratchPad {
 protected:
  // These tests work on entry 0, an ordinary queue, which needs its own file, access and heap
  // beside the scratchpad's setup.
  void SetUp() override {
    ScratchPad::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(create(ctx(), entry(0)), 0u);
    ASSERT_EQ(access(ctx(), entry(0)), 0u);
    ASSERT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) { return aqsInitQHeap(x, entry(0)); }), 0u);
  }
  // An operation with no work of its own, run only so that its bracket repairs the queue.
  xcsRC repair() { return runOp(ctx(), entry(0), [](aqipThread*) { return xcsRC{0}; }); }
};

TEST_F(QueueUndo, AnInterruptedLinkChangeIsUndoneBeforeItsCommitPoint) {
  // The undone case runs first and leaves the chain empty again, so the second victim starts from
  // the same state; the committed case keeps its link.
  struct Case {
    bool committed;
    u32 want;
  } cases[] = {{false, aqqLINK_NONE}, {true, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.committed);
    std::vector<std::string> more = {"4096"};
    if (c.committed) more.push_back("committed");
    ASSERT_TRUE(killed(victim("link", 0, more)));
    // The new link is in place in both cases, so only the recorded state tells the repair whether
    // to undo or keep it.
    EXPECT_EQ(header(0).Chains[0].Low, 4096u);
    EXPECT_NE(block(0)->RecoveryFlags & aqr::LinkPending, 0u);
    ASSERT_EQ(repair(), 0u);
    EXPECT_EQ(header(0).Chains[0].Low, c.want);
    EXPECT_EQ(header(0).Chains[0].High, c.want == aqqLINK_NONE ? aqqLINK_NONE : 0u);
    EXPECT_EQ(block(0)->OperationState, 0u);
    EXPECT_EQ(block(0)->RecoveryFlags, 0u);
  }
}

TEST_F(QueueUndo, AnAttributeWriteKilledBeforeItsEndIsDoneAgain) {
  // The victim dies after the commit point but before the header holds the new threshold. The
  // change can then only be completed, and the repair must leave 7 in both the header and the
  // entry's attributes.
  ASSERT_TRUE(killed(victim("attrs", 0, {"7"}, "aqqSetQAttrs.committed=kill")));
  EXPECT_EQ(block(0)->OperationState, aqsSTATE_COMMITTED);
  EXPECT_NE(block(0)->RecoveryFlags & aqr::RepairFile, 0u);
  EXPECT_NE(aqWord(header(0).Attributes, aqa::PriorityThreshold), 7u);
  ASSERT_EQ(repair(), 0u);
  EXPECT_EQ(aqWord(header(0).Attributes, aqa::PriorityThreshold), 7u);
  EXPECT_EQ(aqWord(aqEntryAttrs(entry(0)), aqa::PriorityThreshold), 7u);
  EXPECT_EQ(block(0)->OperationState, 0u);
  EXPECT_EQ(block(0)->RecoveryFlags, 0u);
}

}  // namespace
