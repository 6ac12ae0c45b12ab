// The queue operations layer: its start and stop, a queue's life through
// its entry points, the code table of the layer's checks, the put's
// argument rules, get and browse, and the checkpoint, truncation and
// shutdown of a queue.  Every call is made with the entry's mutex held.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "queueops_support.h"

namespace {

using namespace qotest;

using QueueOps = World;

// ---------------------------------------------------------------------------
// The layer's start and stop.
// ---------------------------------------------------------------------------

TEST_F(QueueOps, TheLayerStartsOnceAndRefusesWorkWhileNotStarted) {
  const int before = records(fn04::aqmStartup, 0);
  EXPECT_EQ(aqmStartup(td()), arcE_ALREADY_STARTED);  // already started
  EXPECT_EQ(records(fn04::aqmStartup, 0), before + 1);
  EXPECT_EQ(aqmInitialise(td()), 0u);
  EXPECT_EQ(qm_.atab()->ConnectionArea.State, 1u);
  EXPECT_EQ(aqmTerminate(td()), 0u);
  EXPECT_EQ(qm_.atab()->ConnectionArea.State, 0u);
  // A thread that has not started the layer is refused with a record.
  const int refused = records(fn04::aqmDoAccessQueue, 0);
  EXPECT_EQ(call(q_[0], [&] { return aqmDoAccessQueue(td(), q_[0]); }), arcE_NOT_STARTED);
  EXPECT_EQ(records(fn04::aqmDoAccessQueue, 0), refused + 1);
  EXPECT_EQ(flags(q_[0]) & aqf::Accessed, 0u);
  ASSERT_EQ(aqmInitialise(td()), 0u);
  EXPECT_EQ(call(q_[0], [&] { return aqmDoAccessQueue(td(), q_[0]); }), 0u);
  ASSERT_EQ(aqmShutdown(td(), 0), 0u);
  EXPECT_EQ(aqipGData, nullptr);
  EXPECT_EQ(aqmShutdown(td(), 0), arcE_NOT_STARTED);
  EXPECT_EQ(qm_.atab()->ConnectionArea.State, 0u);
  EXPECT_EQ(aqmInitialise(td()), arcE_NOT_STARTED);
}

// ---------------------------------------------------------------------------
// Access.
// ---------------------------------------------------------------------------

TEST_F(QueueOps, AccessSetsTheMarksOnceAndASecondAccessReadsNothing) {
  ASSERT_EQ(call(q_[0], [&] { return aqmDoAccessQueue(td(), q_[0]); }), 0u);
  const u32 marks = aqf::Local | aqf::Recoverable | aqf::Predefined | aqf::Accessed |
                    aqf::NoAttach | aqf::SharedSet | aqf::ControlBlock;
  EXPECT_EQ(flags(q_[0]) & marks, marks);
  EXPECT_EQ(flags(q_[0]) & aqf::Logging, 0u);  // no recovery log runs
  // Without its file the queue still answers: nothing is read again.
  ASSERT_EQ(unlink(path(q_[0]).c_str()), 0);
  EXPECT_EQ(call(q_[0], [&] { return aqmDoAccessQueue(td(), q_[0]); }), 0u);
  EXPECT_EQ(block(q_[0])->OperationState, 0u);
}

TEST_F(QueueOps, AccessOfAFileThatCannotBeReadFreesTheControlBlock) {
  ASSERT_EQ(unlink(path(q_[1]).c_str()), 0);
  EXPECT_NE(call(q_[1], [&] { return aqmDoAccessQueue(td(), q_[1]); }), 0u);
  EXPECT_EQ(flags(q_[1]) & (aqf::Accessed | aqf::ControlBlock), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(block(q_[1])->ControlBlock));
}

// A model queue's definition has a file but no local mark.
TEST_F(QueueOps, TheLocalQueueOperationsRefuseAnObjectWithoutTheLocalMark) {
  LQH* m = nullptr;
  ASSERT_EQ(makeLocal(td(), "QO.MODEL", &m, aqqQTYPE_MODEL), 0u);
  ASSERT_EQ(call(m, [&] { return aqmDoAccessQueue(td(), m); }), 0u);
  ASSERT_EQ(flags(m) & aqf::Local, 0u);
  Header h;
  HQC cursor{};
  std::string data = "x";
  const void* part = data.data();
  const u32 length = 1;
  u32 total = 0;
  const struct {
    const char* Name;
    xcsRC Code;
  } cases[] = {
      {"load", call(m, [&] { return aqmLoadQueue(td(), m); })},
      {"unload", call(m, [&] { return aqmUnloadQueue(td(), m); })},
      {"purge", call(m, [&] { return aqmPurgeQueue(td(), m); })},
      {"put", call(m, [&] {
         return aqmPutMessage(td(), m, 0, h.Bytes.data(), 540, 1, &part, &length, 0);
       })},
      {"get", call(m, [&] {
         return aqmGetMessage(td(), m, NULL_HQC, 0, 0, 0, 0,
                              reinterpret_cast<uintptr_t>(h.Bytes.data()), 0,
                              reinterpret_cast<uintptr_t>(&total), 0, 0, 0);
       })},
      {"browse create", call(m, [&] { return aqmBrowseCreate(td(), m, &cursor); })},
      {"browse destroy", call(m, [&] { return aqmBrowseDestroy(td(), m, cursor); })},
      {"browse unlock", call(m, [&] { return aqmBrowseUnlock(td(), m, cursor); })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Code, arcE_BAD_PARAMETER) << c.Name;
}

// ---------------------------------------------------------------------------
// The put's argument rules.
// ---------------------------------------------------------------------------

TEST_F(QueueOps, APutWithoutOneToFourPartsOrAWholeHeaderIsRefusedWithoutARecord) {
  LQH* e = q_[0];
  ASSERT_EQ(call(e, [&] { return aqmDoAccessQueue(td(), e); }), 0u);
  Header h(0, 0, 600);
  char bytes[8] = "abcdefg";
  const void* parts[5] = {bytes, bytes, bytes, bytes, bytes};
  const u32 lengths[5] = {1, 1, 1, 1, 1};
  const struct {
    const char* Name;
    u32 HeaderLength, Parts;
  } cases[] = {{"no part", 540, 0}, {"five parts", 540, 5}, {"short header", 539, 1}};
  const int before = records(fn04::aqmPutMessage, 1);
  for (const auto& c : cases) {
    EXPECT_EQ(call(e, [&] {
                return aqmPutMessage(td(), e, 0, h.Bytes.data(), c.HeaderLength, c.Parts, parts,
                                     lengths, 0);
              }),
              arcE_BAD_PARAMETER)
        << c.Name;
  }
  EXPECT_EQ(records(fn04::aqmPutMessage, 1), before);
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 0u);
}

// A queue's file system full is normal running: the put fails with the
// space code, no first-failure record is written (so no report of an
// internal error), and the error log names the file once; the next put
// after the space is back goes through.
TEST_F(QueueOps, AFullFileSystemIsReportedAsFullNotAsAnInternalError) {
  LQH* e = q_[1];
  ready(e);
  const std::string said = "The file system that holds " + path(e) + " is full";
  const auto inLogs = [&] { return cattest::errorLogCount(said); };
  const int messages = inLogs();
  const size_t recorded = coretest::recordFileLength(getpid());
  setenv("VKM_FAULTS", "adiWriteFile.ENOSPC=fail@1+,adiSetFSize.ENOSPC=fail@1+", 1);
  xcsFaultReset();
  Header h(1);
  const std::string data(20000, 'F');
  for (int i = 0; i < 3; ++i) {
    const xcsRC rc = put(td(), e, h, data);
    EXPECT_TRUE(rc == lrcE_RESOURCE_PROBLEM || rc == lrcE_Q_SPACE_NOT_AVAILABLE) << std::hex << rc;
  }
  unsetenv("VKM_FAULTS");
  xcsFaultReset();
  EXPECT_EQ(coretest::recordFileLength(getpid()), recorded);
  EXPECT_EQ(inLogs() - messages, 1);
  EXPECT_EQ(put(td(), e, h, data), 0u);
  EXPECT_EQ(attr(e, aqa::CurrentDepth), 1u);
}

// ---------------------------------------------------------------------------
// Truncation and shutdown.
// ---------------------------------------------------------------------------

TEST_F(QueueOps, TruncationEmptiesTheChainsOfAPooledQueueAndCutsItsFile) {
  LQH* e = q_[0];
  ASSERT_EQ(call(e, [&] { return aqmDoAccessQueue(td(), e); }), 0u);
  // A pooled queue's file that still counts messages, with chain heads.
  const int fd = open(path(e).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const u32 heads[20] = {2048, 0, 2560, 0};
  ASSERT_EQ(pwrite(fd, heads, sizeof heads, aqqCHAIN_OFFSET), static_cast<ssize_t>(sizeof heads));
  ASSERT_EQ(ftruncate(fd, 65536), 0);
  close(fd);
  aqSetWord(aqEntryAttrs(e), aqa::CurrentDepth, 2);
  // With the deferred-records mark nothing happens.
  block(e)->Flags |= aqf::DeferredRecords;
  EXPECT_EQ(call(e, [&] { return aqmTruncateQueue(td(), e); }), 0u);
  EXPECT_EQ(qftest::fileSize(path(e)), 65536);
  block(e)->Flags &= ~aqf::DeferredRecords;
  ASSERT_EQ(call(e, [&] { return aqmTruncateQueue(td(), e); }), 0u);
  EXPECT_EQ(qftest::fileSize(path(e)), 956);
  AQQF h{};
  const std::string bytes = qftest::fileBytes(path(e));
  memcpy(&h, bytes.data(), sizeof h);
  for (u32 p = 0; p < aqqPRIORITIES; ++p) {
    EXPECT_EQ(h.Chains[p].Low, aqqLINK_NONE) << p;
    EXPECT_EQ(h.Chains[p].High, aqqLINK_NONE) << p;
  }
  EXPECT_EQ(memcmp(h.EyeCatcher, "AQQF", 4), 0);
}

// ---------------------------------------------------------------------------
// Media image sizes and the media image at shutdown.
// ---------------------------------------------------------------------------

// The size keeps the last persistent message of the file range.  While the
// queue is open nothing moves; once it is not, compaction first brings the
// last message into the free space a get left, and a queue whose heap is
// gone is loaded for the computation and given up again.
TEST_F(QueueOps, TheMediaImageSizeCompactsAnIdleQueueAndCountsPersistentMessages) {
  LQH* e = q_[0];
  ASSERT_EQ(call(e, [&] { return aqmDoAccessQueue(td(), e); }), 0u);
  ASSERT_EQ(call(e, [&] { return aqmLoadQueue(td(), e); }), 0u);
  const u32 g = static_cast<AQSC*>(zslBlock<AQSC>(block(e)->ControlBlock))->Control.Granularity;
  auto size = [&] {
    u32 n = 0;
    EXPECT_EQ(call(e, [&] { return aqmImageSize(td(), e, &n); }), 0u);
    return n;
  };
  auto putKey = [&](u32 key, u32 persistence) {
    Header h(persistence);
    h.id(vkmd::MsgId, key);
    return put(td(), e, h, "data");
  };
  ASSERT_EQ(putKey(1, 0), 0u);
  EXPECT_EQ(size(), 956u);  // nothing persistent
  for (u32 k = 2; k <= 4; ++k) ASSERT_EQ(putKey(k, 1), 0u);
  ASSERT_EQ(get(td(), e).Code, 0u);  // 1, from the buffer
  ASSERT_EQ(get(td(), e).Code, 0u);  // 2, the file's first granule
  EXPECT_EQ(size(), 2048 + 3 * g);   // open: 3 and 4 stay where they are
  ASSERT_EQ(call(e, [&] { return aqmUnloadQueue(td(), e); }), 0u);
  EXPECT_EQ(size(), 2048 + 2 * g);  // 4 moved into the first granule
  EXPECT_EQ(flags(e) & aqf::Heap, aqf::Heap);
  // The heap released by the checkpoints' unload steps: loaded, sized and
  // released again.
  for (int step = 0; step < 2; ++step)
    ASSERT_EQ(call(e, [&] { return aqmCheckPointQueue(td(), e); }), 0u);
  ASSERT_EQ(flags(e) & (aqf::Heap | aqf::InUse), 0u);
  EXPECT_EQ(size(), 2048 + 2 * g);
  EXPECT_EQ(flags(e) & (aqf::Heap | aqf::Image | aqf::InUse), 0u);
  EXPECT_EQ(block(e)->OperationState, 0u);
  // The moved message is still read in its place, after 3.
  ASSERT_EQ(call(e, [&] { return aqmLoadQueue(td(), e); }), 0u);
  for (u32 k : {3u, 4u}) {
    Got m = get(td(), e);
    ASSERT_EQ(m.Code, 0u);
    EXPECT_EQ(aqWord(m.H.md() + vkmd::MsgId, 0), k);
    EXPECT_EQ(m.Data, "data");
  }
  EXPECT_EQ(get(td(), e).Code, lrcE_NO_MSG_AVAILABLE);
}

// A queue whose image was given up is loaded only for the size and given
// up again: the next checkpoint and load still find every message.
TEST_F(QueueOps, AQueueSizedWithoutItsImageKeepsItsMessagesForTheNextLoad) {
  LQH* e = q_[0];
  ASSERT_EQ(call(e, [&] { return aqmDoAccessQueue(td(), e); }), 0u);
  ASSERT_EQ(call(e, [&] { return aqmLoadQueue(td(), e); }), 0u);
  for (u32 k = 1; k <= 3; ++k) {
    Header h(k == 2 ? 0 : 1);
    h.id(vkmd::MsgId, k);
    ASSERT_EQ(put(td(), e, h, "m" + std::to_string(k)), 0u);
  }
  ASSERT_EQ(call(e, [&] { return aqmUnloadQueue(td(), e); }), 0u);
  for (int step = 0; step < 3; ++step)
    ASSERT_EQ(call(e, [&] { return aqmCheckPointQueue(td(), e); }), 0u);
  ASSERT_EQ(flags(e) & aqf::Heap, 0u);
  u32 size = 0;
  ASSERT_EQ(call(e, [&] { return aqmImageSize(td(), e, &size); }), 0u);
  EXPECT_GT(size, 2048u);
  ASSERT_EQ(flags(e) & aqf::Heap, 0u);
  // The catalogue's and media imaging's next checkpoint of the queue.
  ASSERT_EQ(call(e, [&] { return aqmCheckPointQueue(td(), e); }), 0u);
  EXPECT_EQ(flags(e) & (aqf::Heap | aqf::Rechain | aqf::UnwrittenBuffer), 0u);
  ASSERT_EQ(call(e, [&] { return aqmLoadQueue(td(), e); }), 0u);
  for (u32 k : {1u, 2u, 3u}) {
    Got g = get(td(), e);
    ASSERT_EQ(g.Code, 0u) << k;
    EXPECT_EQ(aqWord(g.H.md() + vkmd::MsgId, 0), k);
  }
  EXPECT_EQ(get(td(), e).Code, lrcE_NO_MSG_AVAILABLE);
}

// A scratchpad's image is its file: the slots' count gives the size, and a
// scratchpad without its image is loaded for the computation and given up.
TEST_F(QueueOps, AScratchPadsMediaImageSizeFollowsItsSlotCount) {
  LQH* pad = accessedPad("QO.PAD", 5);
  ASSERT_TRUE(pad != nullptr && !HasFailure());
  u32 size = 0;
  ASSERT_EQ(call(pad, [&] { return aqmImageSize(td(), pad, &size); }), 0u);
  EXPECT_EQ(size, 4u * 2052 + 2716);
  EXPECT_EQ(flags(pad) & (aqf::Heap | aqf::Image | aqf::InUse), 0u);
  EXPECT_EQ(block(pad)->OperationState, 0u);
}

// Shutdown recounts, compacts and cuts the file after its last message on
// either kind of log, and releases the control block; a queue without its
// image has nothing to cut.  (On a linear log an empty queue's shutdown
// also records its media image; media images are still to come, and the
// call records nothing yet.)
TEST_F(QueueOps, ShutdownCutsTheFileAfterItsLastMessageOnEitherLog) {
  u32& state = qm_.asab().StateFlags;
  const u32 saved = state;
  struct Case {
    const char* Name;
    bool Linear, Loaded, Message;
  } cases[] = {
      {"empty, linear", true, true, false},
      {"holding a message, linear", true, true, true},
      {"without its image, linear", true, false, false},
      {"empty, circular", false, true, false},
      {"holding a message, circular", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    LQH* e = nullptr;
    ASSERT_EQ(makeLocal(td(), std::string("QO.SHUT.") + (c.Linear ? "L" : "C") +
                                  (c.Loaded ? "I" : "N") + (c.Message ? "M" : "E"),
                        &e),
              0u);
    ASSERT_EQ(call(e, [&] { return aqmDoAccessQueue(td(), e); }), 0u);
    u32 g = 0;
    if (c.Loaded) {
      ASSERT_EQ(call(e, [&] { return aqmLoadQueue(td(), e); }), 0u);
      g = zslBlock<AQSC>(block(e)->ControlBlock)->Control.Granularity;
      if (c.Message) {
        Header h(1);
        ASSERT_EQ(put(td(), e, h, "kept"), 0u);
      }
      ASSERT_EQ(call(e, [&] { return aqmUnloadQueue(td(), e); }), 0u);
    }
    const long before = qftest::fileSize(path(e));
    state = c.Linear ? (saved | asabSTATE_LINEAR_LOG) : (saved & ~asabSTATE_LINEAR_LOG);
    const xcsRC rc = call(e, [&] { return aqmShutdownQueue(td(), e, 0); });
    state = saved;
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(flags(e) & (aqf::ControlBlock | aqf::Accessed), 0u);
    const long cut = !c.Loaded ? before : c.Message ? 2048 + static_cast<long>(g) : 956;
    EXPECT_EQ(qftest::fileSize(path(e)), cut);
  }
}

// A shutdown that is not forced leaves a queue that holds messages of
// unresolved units of work exactly as it was; a forced one releases it.
TEST_F(QueueOps, ANonForcedShutdownOfAQueueWithUncommittedMessagesChangesNothing) {
  LQH* e = q_[1];
  ASSERT_EQ(call(e, [&] { return aqmDoAccessQueue(td(), e); }), 0u);
  const int fd = open(path(e).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 32768), 0);
  close(fd);
  aqSetWord(aqEntryAttrs(e), aqa::Uncommitted, 2);
  EXPECT_EQ(call(e, [&] { return aqmShutdownQueue(td(), e, 0); }), lrcE_Q_NOT_EMPTY);
  EXPECT_EQ(flags(e) & (aqf::Accessed | aqf::ControlBlock), aqf::Accessed | aqf::ControlBlock);
  EXPECT_EQ(qftest::fileSize(path(e)), 32768);
  EXPECT_EQ(block(e)->OperationState, 0u);
  // Forced: the file is forced and the control block goes.
  EXPECT_EQ(call(e, [&] { return aqmShutdownQueue(td(), e, 1); }), 0u);
  EXPECT_EQ(flags(e) & (aqf::Accessed | aqf::ControlBlock), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(block(e)->ControlBlock));
  // Without uncommitted messages a shutdown needs no force; it also runs on
  // a queue that was never accessed.
  aqSetWord(aqEntryAttrs(q_[2]), aqa::Uncommitted, 0);
  EXPECT_EQ(call(q_[2], [&] { return aqmShutdownQueue(td(), q_[2], 0); }), 0u);
}

// The same for a scratchpad whose slot is in use: a shutdown that is not
// forced ends at once with the queue-not-empty code and releases nothing;
// a forced one goes through.
TEST_F(QueueOps, ANonForcedShutdownOfAScratchPadWithASlotInUseChangesNothing) {
  LQH* pad = accessedPad("QO.BUSY", 2);
  ASSERT_TRUE(pad != nullptr && !HasFailure());
  block(pad)->Flags |= aqf::SlotInUse;
  const std::string file = qftest::fileBytes(path(pad));
  EXPECT_EQ(call(pad, [&] { return aqmShutdownQueue(td(), pad, 0); }), lrcE_Q_NOT_EMPTY);
  EXPECT_EQ(flags(pad) & (aqf::Accessed | aqf::ControlBlock), aqf::Accessed | aqf::ControlBlock);
  EXPECT_FALSE(xcsIsNullHSHMEMB(block(pad)->ControlBlock));
  EXPECT_EQ(block(pad)->OperationState, 0u);
  EXPECT_EQ(qftest::fileBytes(path(pad)), file);
  EXPECT_EQ(call(pad, [&] { return aqmShutdownQueue(td(), pad, 1); }), 0u);
  EXPECT_TRUE(xcsIsNullHSHMEMB(block(pad)->ControlBlock));
  block(pad)->Flags &= ~aqf::SlotInUse;
}

}  // namespace
