// The queue layer's shared memory: the tuning clamps of the global queue
// heap, control block and heap sizes, browse cursors, and the operation
// bracket across processes (a victim killed inside a change, a fault
// inside a bracket, a second process on the same heap).
#include <csignal>
#include <cstring>
#include <string>

#include "ktlxshm.h"
#include "lcs.h"
#include "queueworld.h"

namespace {

using namespace qftest;


// The usable length of a shared block.
u32 blockLength(void* p) {
  // The header lies directly in front of the address callers hold, so it is found by stepping
  // back. Size must cover the header and 20 bytes more, or the unsigned subtraction wraps to a
  // huge length.
  const auto* h = reinterpret_cast<const xstBlockHeader*>(static_cast<char*>(p) - xstBLOCK_HEADER);
  return h->Size - xstBLOCK_HEADER - 20;
}

TEST_F(QueueWorld, TheGlobalHeapClampsTheTuningValues) {
  using namespace aqtune;
  // The top bit makes this the lowest i32. The cases using it expect the lower limit, such as 100
  // for the cache size, so the value counts as negative without being taken for the unset mark -1.
  constexpr i32 kBig = static_cast<i32>(0x80000000u);  // 2147483648 as stored
  // A given -1 yields the slot's default, except for SetMsgCacheSize, where -1 stays. Other values
  // are held to a range and rounded down to a step: granularity 1000 gives 512, cache size 1001
  // gives 1000, and 99 rises to 100. A zero in LogRecsPerUnloadPhase2 is kept as a real setting.
  struct Case {
    u32 slot;
    i32 given, want;
  } cases[] = {
      {DefaultQGranularity, -1, 512},      {DefaultQGranularity, 1000, 512},
      {DefaultQGranularity, 1024, 1024},   {DefaultQGranularity, 8192, 4096},
      {DefaultMsgCacheSize, -1, 512},      {DefaultMsgCacheSize, 99, 100},
      {DefaultMsgCacheSize, 1001, 1000},   {DefaultMsgCacheSize, 70000, 64000},
      {DefaultMsgCacheSize, kBig, 100},    {DefaultQBufferSize, -1, 65536},
      {DefaultQBufferSize, 70000, 69632},  {DefaultQBufferSize, 1000, 32768},
      {DefaultQBufferSize, 200000000, 104857600},
      {DefaultQFileSize, -1, 2147483647},  {DefaultQFileSize, 1000, 20971520},
      {DefaultQFileSize, kBig, 20971520},  {DefaultQFileSize, 30000001, 30000001},
      {LogRecsPerUnloadPhase1, -1, 5},     {LogRecsPerUnloadPhase1, 2000, 1000},
      {LogRecsPerUnloadPhase2, -1, 20},    {LogRecsPerUnloadPhase2, 0, 0},
      {DefaultQMemSetSize, -1, 300000},    {DefaultQMemSetSize, 123456, 120000},
      {DefaultQMemSetSize, 5000, 30000},   {DefaultQMemSetSize, 9000000, 3000000},
      {SetMsgCacheSize, -1, -1},           {SetMsgCacheSize, 70000, 64000},
      {SetMsgCacheSize, 99, 100},          {SetMsgCacheSize, 4001, 4000},
      {DefaultQGroupCellCount, -1, 2048},  {DefaultQGroupCellCount, 100, 64},
      {DefaultQGroupCellCount, 40000, 32768},
      {DefaultQGroupCellCount, kBig, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.slot) + " " + std::to_string(c.given));
    // Starting the heap writes the clamped values back into these slots, so all are reset or one
    // case's result would feed the next.
    for (i32& v : labpSessionAnchor->Tuning.Value) v = -1;
    // The buffer size is checked with a granularity of 1024: 70000 holds 68 whole units, giving
    // 69632. This has to come before the next line, which overwrites the slot again in the
    // granularity cases.
    tuning(DefaultQGranularity) = c.slot == DefaultQBufferSize ? 1024 : -1;
    tuning(c.slot) = c.given;
    startHeap();
    EXPECT_EQ(tuning(c.slot), c.want);
    aqipThread x;
    aqsInitContext(&x, ctx(), nullptr);
    // Released in every round, so that the next startHeap builds from the new tuning values.
    ASSERT_EQ(aqsReleaseGlobalHeap(&x), 0u);
  }
}

TEST_F(QueueWorld, TheGlobalHeapIsPublishedAndReleased) {
  // The variable has to exist only while the heap starts, since GetPerf is expected to be set from
  // it. It is removed straight afterwards so that later tests in this process do not inherit it.
  setenv("VKGETPERF", "", 1);
  startHeap();
  unsetenv("VKGETPERF");
  AQMG* g = static_cast<AQMG*>(ptr(qm_.asab().QueueLayerBlock));
  ASSERT_NE(g, nullptr);
  // The handle published in the anchor and this process's own pointer must lead to the same block;
  // the release below has to clear both.
  EXPECT_EQ(g, aqipGData);
  EXPECT_EQ(std::string(g->EyeCatcher, 4), "AQMG");
  EXPECT_EQ(g->LowPriority, 0u);
  EXPECT_EQ(g->HighPriority, 9u);
  EXPECT_EQ(g->GetPerf, 1u);
  EXPECT_TRUE(xcsSameHSHMEMS(g->Set, queueSet()));
  EXPECT_FALSE(xcsIsNullHSHMEMB(g->CursorCells));
  EXPECT_TRUE(xcsIsNullHSHMEMB(g->GroupCells));
  aqipThread x;
  aqsInitContext(&x, ctx(), nullptr);
  ASSERT_EQ(aqsReleaseGlobalHeap(&x), 0u);
  EXPECT_EQ(aqipGData, nullptr);
  EXPECT_TRUE(xcsIsNullHSHMEMB(qm_.asab().QueueLayerBlock));
}

// An accessed queue with its heap built, and operations on it.
class QueueHeap : public QueueWorld {
 protected:
  void SetUp() override {
    QueueWorld::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the set-up would go on with a half-built world.
    if (HasFatalFailure()) return;
    startHeap();
    for (u32 i = 0; i < kEntries; ++i) {
      ASSERT_EQ(create(ctx(), entry(i)), 0u);
      ASSERT_EQ(access(ctx(), entry(i)), 0u);
    }
  }
  // The build runs inside an operation bracket, which supplies the context and closes the recovery
  // state when the build ends.
  xcsRC buildHeap(u32 i) {
    return runOp(ctx(), entry(i), [&](aqipThread* x) { return aqsInitQHeap(x, entry(i)); });
  }
  xcsRC releaseHeap(u32 i) {
    return runOp(ctx(), entry(i), [&](aqipThread* x) { return aqsReleaseQHeap(x, entry(i)); });
  }
  // A bracket with no work: it repairs what an earlier operation left.
  xcsRC repair(u32 i) {
    // The work itself returns 0, so any other code comes from the bracket, for instance
    // lrcE_OBJECT_DAMAGED.
    return runOp(ctx(), entry(i), [](aqipThread*) { return xcsRC{0}; });
  }
  xcsRC allocCursor(u32 i, HQC* cursor) {
    return runOp(ctx(), entry(i), [&](aqipThread* x) { return aqsAllocBcid(x, entry(i), cursor); });
  }
  xcsRC check(u32 i, const HQC& cursor) {
    // The resolved cell address is dropped; callers want just the verdict on the handle.
    return runOp(ctx(), entry(i), [&](aqipThread* x) {
      AQHB* c = nullptr;
      return aqsCheckBcid(x, entry(i), &cursor, &c);
    });
  }
  // Asks for the first link and reads the end mark: 1 means there was no link to find. It looks at
  // the list without a bracket, so it can show a half-done change without repairing it first.
  bool cursorListEmpty(u32 i) {
    AQSC* c = control(i);
    u32 atEnd = 0;
    FNCLink link{};
    lcsFNCLinkFind(&c->CursorList, lcsFIND_FIRST, &atEnd, &link);
    return atEnd == 1;
  }
  // Both words are zero when no change is under way and none is waiting for repair.
  void expectIdle(u32 i) {
    EXPECT_EQ(block(i)->OperationState, 0u);
    EXPECT_EQ(block(i)->RecoveryFlags, 0u);
  }
  // WTERMSIG has a meaning only after WIFSIGNALED holds, so the order of the two tests matters.
  bool killedBySigkill(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
};

TEST_F(QueueHeap, ControlBlockAndHeapSizesFollowTheControlWords) {
  AQSC* c = control(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(blockLength(c) >= sizeof(AQSC), true);
  // Tuned: granularity 1024, cache 1000, 131072-byte buffer, 30000000 file.
  c->Control = AQQCTL{1, 1024, 0, 1000, 30000000, 131072};
  ASSERT_EQ(buildHeap(0), 0u);
  AQLayerBlock* b = block(0);
  EXPECT_NE(b->Flags & aqf::Heap, 0u);
  // These come to 29294 file units and 127 buffer units; the division drops the last partial unit.
  const u32 fileUnits = (30000000 - 2048) / 1024, bufferUnits = (131072 - 1024) / 1024;
  // Here 0 + 57 + 2 = 59, which fits one group of 256, so the space directory needs a single
  // 36-byte handle.
  const u32 s = bufferUnits / 512 + fileUnits / 512 + 2;
  // Here 0 + 3 = 3, so the index directory needs 5 handles, or 180 bytes, and the summary map 6
  // bytes.
  const u32 idx = bufferUnits / 8192 + fileUnits / 8192;
  struct Want {
    const char* what;
    HSHMEMB* h;
    u32 length;
  } want[] = {
      {"buffer", &b->MessageBuffer, 131072},
      {"space directory", &b->SpaceDirectory, (s / 256 + 1) * 36},
      {"message table", &b->MessageTable, 96 + 1000 * 116},
      {"index directory", &b->IndexDirectory, (idx + 2) * 36},
      {"summary map", &b->SummaryMap, idx + 3},
  };
  for (const Want& wn : want) {
    SCOPED_TRACE(wn.what);
    void* p = ptr(*wn.h);
    ASSERT_NE(p, nullptr);
    // The allocator may round a request up, so the length is accepted from the wanted size to less
    // than 64 bytes above it.
    EXPECT_GE(blockLength(p), wn.length);
    EXPECT_LT(blockLength(p), wn.length + 64);
  }
  EXPECT_EQ(std::string(static_cast<char*>(ptr(b->MessageBuffer)), 4), "AQQB");
  EXPECT_EQ(aqWord(static_cast<u8*>(ptr(b->MessageBuffer)), 4), 1u);
  EXPECT_TRUE(xcsSameHSHMEMS(b->SpaceBlockSet, queueSet()));
  EXPECT_TRUE(xcsSameHSHMEMS(b->QueueSet, queueSet()));
  expectIdle(0);
}

// Built and released many times over in a set that cannot grow: a block
// kept back anywhere would run it out.
TEST_F(QueueHeap, AReleasedHeapGivesEveryBlockBack) {
  HSHMEMS fixed{};
  // The restart leaves queue 0 without an accessed control block, which is why it is accessed
  // again before Control is changed.
  restartInFixedSet(4 * 1024 * 1024, &fixed);
  aqipThread x;
  aqsInitContext(&x, ctx(), entry(0));
  ASSERT_EQ(access(ctx(), entry(0)), 0u);
  // With a 1 MiB buffer in a 4 MiB set, a buffer that was not returned would make the build fail
  // within the first few of the 40 rounds.
  control(0)->Control.BufferSize = 1024 * 1024;
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(buildHeap(0), 0u);
    // Three cursors are left allocated on purpose, so that the heap is released with a list that
    // is not empty.
    HQC cursors[3];
    for (HQC& h : cursors) ASSERT_EQ(allocCursor(0, &h), 0u);
    ASSERT_EQ(releaseHeap(0), 0u);
    AQLayerBlock* b = block(0);
    for (const HSHMEMB* h : {&b->MessageBuffer, &b->SpaceDirectory, &b->MessageTable, &b->IndexDirectory,
                             &b->SummaryMap})
      ASSERT_TRUE(xcsIsNullHSHMEMB(*h));
    ASSERT_EQ(b->Flags & (aqf::Heap | aqf::Image), 0u);
    expectIdle(0);  // the bracket's end cleared the state the release left
    // The cursors went with the list's header cell; their cells go back here.
    for (HQC& h : cursors) xcsFreeQuickCell(aqipGData->CursorCells, h);
  }
  // Taken down from the inside out: the control block, then the global heap, then the set that
  // held both.
  ASSERT_EQ(aqsReleaseQCtl(&x, entry(0)), 0u);
  ASSERT_EQ(aqsReleaseGlobalHeap(&x), 0u);
  EXPECT_EQ(xcsDestroySharedMemSet(fixed, 1), 0u);
}

// Both queues get a heap and a cursor, so the refused handle is a live one that merely belongs to
// the other queue.
TEST_F(QueueHeap, CursorsAreCheckedAgainstTheirQueue) {
  ASSERT_EQ(buildHeap(0), 0u);
  ASSERT_EQ(buildHeap(1), 0u);
  HQC mine{}, other{};
  ASSERT_EQ(allocCursor(0, &mine), 0u);
  ASSERT_EQ(allocCursor(1, &other), 0u);
  EXPECT_FALSE(cursorListEmpty(0));
  AQHB* c = nullptr;
  // The cell's address is fetched once here and used again for the release, which takes the cell
  // and not the handle.
  ASSERT_EQ(xcsHQCtoPTRFn(&mine, reinterpret_cast<void**>(&c)), 0u);
  EXPECT_EQ(std::string(c->EyeCatcher, 4), "AQHB");
  EXPECT_EQ(c->Priority, 9);
  EXPECT_TRUE(xcsSameHQC(c->Own, mine));
  EXPECT_EQ(check(0, mine), 0u);
  EXPECT_EQ(check(0, other), arcE_BAD_PARAMETER);  // another queue's cursor
  EXPECT_EQ(check(0, NULL_HQC), arcE_BAD_PARAMETER);
  EXPECT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) { return aqsReleaseBcid(x, entry(0), c); }),
            0u);
  EXPECT_TRUE(cursorListEmpty(0));
  // The variable still holds the old handle value, yet the check must refuse it once its cell is
  // freed.
  EXPECT_EQ(check(0, mine), arcE_BAD_PARAMETER);  // freed
  expectIdle(0);
}

TEST_F(QueueHeap, AVictimKilledInsideTheControlBlockBuildIsRepaired) {
  aqipThread x;
  aqsInitContext(&x, ctx(), entry(0));
  // SetUp has already built the control block; it is released so that the victim's access has to
  // build one and reaches the kill point.
  ASSERT_EQ(aqsReleaseQCtl(&x, entry(0)), 0u);
  ASSERT_TRUE(killedBySigkill(victim("access", 0, "aqsInitQCtl.stored=kill")));
  AQLayerBlock* b = block(0);
  EXPECT_EQ(b->OperationState, aqsSTATE_CHANGING);
  EXPECT_EQ(b->RecoveryFlags, aqr::ReleaseCtl);
  // The victim dies with the handle stored but the flag not yet set. Repair therefore cannot go by
  // the flag: ReleaseCtl in the recovery flags is what tells it that a block has to be freed.
  EXPECT_FALSE(xcsIsNullHSHMEMB(b->ControlBlock));
  EXPECT_EQ(b->Flags & aqf::ControlBlock, 0u);
  ASSERT_EQ(repair(0), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(b->ControlBlock));
  expectIdle(0);
  ASSERT_EQ(access(ctx(), entry(0)), 0u);
  EXPECT_EQ(control(0)->HighWater, aqqHEADER_LEN);
}

TEST_F(QueueHeap, AVictimKilledInsideTheHeapBuildIsRepaired) {
  ASSERT_TRUE(killedBySigkill(victim("heap", 0, "aqsInitQHeap.partial=kill")));
  AQLayerBlock* b = block(0);
  EXPECT_EQ(b->OperationState, aqsSTATE_CHANGING);
  EXPECT_EQ(b->RecoveryFlags, aqr::ReleaseHeap);
  // The kill falls midway through the allocations: the first two blocks exist and the message
  // table does not. Repair has to free what is there and accept null handles for the rest.
  EXPECT_FALSE(xcsIsNullHSHMEMB(b->MessageBuffer));
  EXPECT_FALSE(xcsIsNullHSHMEMB(b->SpaceDirectory));
  EXPECT_TRUE(xcsIsNullHSHMEMB(b->MessageTable));
  ASSERT_EQ(repair(0), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(b->MessageBuffer));
  EXPECT_TRUE(xcsIsNullHSHMEMB(b->SpaceDirectory));
  expectIdle(0);
  ASSERT_EQ(buildHeap(0), 0u);  // a later build starts afresh
  EXPECT_NE(b->Flags & aqf::Heap, 0u);
}

TEST_F(QueueHeap, AVictimKilledInsideACursorChangeIsRepaired) {
  ASSERT_EQ(buildHeap(0), 0u);
  ASSERT_EQ(buildHeap(1), 0u);
  // Allocation: the half-linked cursor is taken out and freed.
  ASSERT_TRUE(killedBySigkill(victim("alloc", 0, "aqsAllocBcid.linked=kill")));
  EXPECT_EQ(block(0)->OperationState, aqsSTATE_CHANGING);
  EXPECT_EQ(block(0)->RecoveryFlags, aqr::CursorList);
  // The anchor lies in the shared control block, so its state outlives the victim and tells the
  // repair to take the linked cursor out again.
  EXPECT_EQ(control(0)->CursorAnchor.State, lcsANCHOR_TAKE_OUT);
  EXPECT_FALSE(cursorListEmpty(0));
  ASSERT_EQ(repair(0), 0u);
  EXPECT_TRUE(cursorListEmpty(0));
  EXPECT_EQ(control(0)->CursorAnchor.State, lcsANCHOR_IDLE);
  expectIdle(0);
  // Release: the cursor comes off the list and is freed; its handle is
  // refused afterwards.
  ASSERT_EQ(allocCursor(1, &w_->Cursor[1]), 0u);
  ASSERT_TRUE(killedBySigkill(victim("release", 1, "aqsReleaseBcid.unlinked=kill")));
  EXPECT_EQ(block(1)->OperationState, aqsSTATE_CHANGING);
  EXPECT_EQ(block(1)->RecoveryFlags, aqr::CursorList);
  ASSERT_EQ(repair(1), 0u);
  EXPECT_TRUE(cursorListEmpty(1));
  expectIdle(1);
  EXPECT_EQ(check(1, w_->Cursor[1]), arcE_BAD_PARAMETER);
  // The other queue was never touched.
  expectIdle(0);
}

TEST_F(QueueHeap, AFaultInsideABracketStopsAndMarksTheObjectDamaged) {
  // An exit status of 0 shows that the fault was caught and the victim ran on to its normal end,
  // with the bracket returning xecSTOP_ALL.
  ASSERT_TRUE(vkmtest::exitedWith(victim("segv", 2), 0));
  EXPECT_EQ(w_->Result[2], xecSTOP_ALL);
  EXPECT_EQ(coretest::recordsWithProbe(w_->Pid[2], fn04::aqsStartQOp, 0), 1);
  EXPECT_TRUE(aqEntryDamaged(entry(2)));
  // Only a destroy or a release gets through now.
  EXPECT_EQ(repair(2), lrcE_OBJECT_DAMAGED);
  // With a destroy in progress the same empty bracket succeeds on the damaged entry. The mark is
  // reset so that the next part runs under normal conditions.
  conn().DestroyInProgress = 1;
  EXPECT_EQ(repair(2), 0u);
  conn().DestroyInProgress = 0;
  // The same in this process: the thread goes on, its stack back in place.
  XIHT* t = xihThreadBlock();
  // Taken before the fault, because recovery leaves the nested calls without their normal returns
  // and must put the depth back itself.
  const u32 depth = t->StackDepth;
  EXPECT_EQ(runOp(ctx(), entry(3), [](aqipThread*) {
              faultNow();
              return xcsRC{0};
            }),
            xecSTOP_ALL);
  EXPECT_EQ(t->StackDepth, depth);
  // A negative index means that no recovery point is left set up, so a later fault cannot jump
  // into the finished bracket.
  EXPECT_LT(t->RecoveryIndex, 0);
  EXPECT_TRUE(aqEntryDamaged(entry(3)));
}

TEST_F(QueueHeap, APurgeCutShortIsPurgedAgainByTheNextBracket) {
  ASSERT_EQ(buildHeap(0), 0u);
  aqipThread x;
  aqsInitContext(&x, ctx(), entry(0));
  ASSERT_EQ(aqpWriteData(&x, entry(0), aqpFILE, "\0\x20\0\0\0\0\0\0", 36, 8), 0u);
  // Data at offset 8192 makes the file longer than the 956-byte header, so the test can see
  // whether the purge has cut it.
  ASSERT_EQ(aqpWriteData(&x, entry(0), aqpFILE, "message", 8192, 7), 0u);
  aqpClose(&x, entry(0));
  // A depth other than zero makes the later reset to 0 visible.
  aqSetWord(aqEntryAttrs(entry(0)), aqa::CurrentDepth, 5);
  ASSERT_TRUE(killedBySigkill(victim("purge", 0, "aqqPurgeQueue.chains=kill")));
  EXPECT_EQ(block(0)->OperationState, aqsSTATE_CHANGING);
  EXPECT_EQ(block(0)->RecoveryFlags, aqr::PurgeAgain);
  // The entry's depth holds this mark while the purge is unfinished. After the repair the entry
  // reads 0, while the header in the file keeps the mark.
  EXPECT_EQ(aqWord(aqEntryAttrs(entry(0)), aqa::CurrentDepth), 0xFFFFFFFFu);
  EXPECT_GT(fileSize(path(0)), 956);
  ASSERT_EQ(repair(0), 0u);
  expectIdle(0);
  EXPECT_EQ(fileSize(path(0)), 956);
  const AQQF h = header(0);
  EXPECT_EQ(h.Chains[0].Low, aqqLINK_NONE);
  EXPECT_EQ(aqWord(h.Attributes, aqa::CurrentDepth), 0xFFFFFFFFu);
  const u8* a = aqEntryAttrs(entry(0));
  for (u32 w : {aqa::CurrentDepth, aqa::AboveThreshold, aqa::Uncommitted}) EXPECT_EQ(aqWord(a, w), 0u);
  EXPECT_NE(block(0)->Flags & aqf::Heap, 0u);  // nothing unwritten: the heap stays
}

// A scratchpad's image is one block of its slots, read from its file.
TEST_F(QueueHeap, AScratchPadHeapIsItsSlotsFromTheFile) {
  LQH* e = entry(3);
  e->ObjType = 512;
  aqSetWord(e->Attributes, 60, 2);  // two slots
  // The file has 664 bytes in front, then slots of 2052 bytes each: slot 0 starts at 664 and slot
  // 1 at 2716. Each text begins 4 bytes into its slot.
  std::string file(664 + 2 * 2052, '\0');
  memcpy(&file[664 + 4], "slot zero", 9);
  memcpy(&file[664 + 2052 + 4], "slot one", 8);
  writeFile(3, file.data(), file.size());
  block(3)->Flags |= aqf::ScratchPad;
  ASSERT_EQ(buildHeap(3), 0u);
  EXPECT_EQ(block(3)->Flags & (aqf::Heap | aqf::Image), aqf::Heap | aqf::Image);
  const char* image = static_cast<const char*>(ptr(block(3)->MessageBuffer));
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(std::string(image + 40 + 4, 9), "slot zero");
  // In memory each slot has 40 bytes in front of it, so slots are 2092 bytes apart and the text of
  // slot 1 begins at 2092 + 40 + 4 = 2136.
  EXPECT_EQ(std::string(image + 2092 + 40 + 4, 8), "slot one");
  EXPECT_TRUE(xcsIsNullHSHMEMB(block(3)->SpaceDirectory));
  ASSERT_EQ(releaseHeap(3), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(block(3)->MessageBuffer));
}

// Bits 17..31 choose the space page, 9..16 the space block, 0..8 the
// 32-byte entry; the context caches the last conversion.
TEST_F(QueueHeap, ASpaceIndexNamesItsEntry) {
  ASSERT_EQ(buildHeap(0), 0u);
  HSHMEMB page{}, spaceBlock{};
  ASSERT_EQ(xcsAllocateMemBlock(queueSet(), 256 * sizeof(HSHMEMB), xcsSHM_CLEAR, &page, nullptr), 0u);
  ASSERT_EQ(xcsAllocateMemBlock(queueSet(), 512 * 32, xcsSHM_CLEAR, &spaceBlock, nullptr), 0u);
  // The chain is linked by hand to match the index below: directory place 1 holds the page, and
  // page place 3 holds the space block.
  static_cast<HSHMEMB*>(ptr(page))[3] = spaceBlock;
  static_cast<HSHMEMB*>(ptr(block(0)->SpaceDirectory))[1] = page;
  // This is 131072 + 1536 + 5 = 132613: page 1, block 3, entry 5, which lies 160 bytes into the
  // block.
  const u32 index = (1u << 17) | (3u << 9) | 5u;
  EXPECT_EQ(runOp(ctx(), entry(0), [&](aqipThread* x) {
              void* e = nullptr;
              aqtIdxToSpcFn(xihThreadBlock(), x, index, &e);
              EXPECT_EQ(e, static_cast<char*>(ptr(spaceBlock)) + 5 * 32);
              EXPECT_EQ(x->CachedIndex, index);
              EXPECT_EQ(x->CachedEntry, e);
              void* again = nullptr;
              // The next index stays in the same page and block, so its entry must lie 32 bytes
              // after the cached one.
              EXPECT_EQ(aqtIdxToNewSpcFn(x, index + 1, &again), 0u);
              EXPECT_EQ(again, static_cast<char*>(ptr(spaceBlock)) + 6 * 32);
              return xcsRC{0};
            }),
            0u);
  ASSERT_EQ(releaseHeap(0), 0u);  // the page and the block go with the heap
  EXPECT_TRUE(xcsIsNullHSHMEMB(block(0)->SpaceDirectory));
}

// A block without the shared-set and no-attach flags keeps its heap in a
// set of its own, connected to while operations run and destroyed with
// the heap.
TEST_F(QueueHeap, AHeapWithoutTheSharedSetFlagHasASetOfItsOwn) {
  // The flags have to be cleared before the build, since the build is what chooses the set the
  // blocks come from.
  block(0)->Flags &= ~(aqf::SharedSet | aqf::NoAttach);
  ASSERT_EQ(buildHeap(0), 0u);
  AQLayerBlock* b = block(0);
  ASSERT_FALSE(xcsIsNullHSHMEMS(b->QueueSet));
  EXPECT_FALSE(xcsSameHSHMEMS(b->QueueSet, queueSet()));
  // The connection is still recorded after the build's bracket has ended, so the buffer can be
  // read here outside an operation.
  EXPECT_TRUE(xcsSameHSHMEMB(conn().Connected, entry(0)->OwnHandle));
  EXPECT_EQ(std::string(static_cast<char*>(ptr(b->MessageBuffer)), 4), "AQQB");
  ASSERT_EQ(releaseHeap(0), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMS(b->QueueSet));
  expectIdle(0);
}

TEST_F(QueueHeap, ASecondProcessWorksOnTheHeapThroughItsOwnHandles) {
  ASSERT_EQ(buildHeap(0), 0u);
  // The victim leaves its mark in the message table through its own mapping; reading it back here
  // shows that both processes reach the same memory.
  ASSERT_TRUE(vkmtest::exitedWith(victim("peek", 0), 0));
  EXPECT_EQ(std::string(static_cast<char*>(ptr(block(0)->MessageTable)), 4), "SEEN");
}

}  // namespace
