// The queue manager status word under its mutex: the mask and the rule
// that 64 is final, the values that record how a run ended, and an update
// cut off by a process killed in its middle, which the next caller undoes.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "core_support.h"
#include "zutrc.h"

namespace {

using coretest::Holder;
using coretest::uniqueName;
using sptest::SubpoolGuard;
using vkmtest::Child;

struct Outputs {
  u32 Status = 0xDEAD;
  i32 C1 = -999;
  i32 C2 = -999;
};

}  // namespace

// A table of updates applied in order to one anchor; refused calls leave
// the outputs untouched.
TEST(StatusUpdate, MaskFinalStatusAndEndValues) {
  const std::string dir = uniqueName("STU");
  SubpoolGuard guard(dir, true);
  Holder holder(dir, 1);
  ASSERT_TRUE(holder.ready());
  Child c([&] {
    HSUBPOOL h{};
    HSHMEMS set{};
    CHILD_CHECK(coretest::attachAnchor(dir, &h, &set) == 0);
    const struct {
      u32 Mask, New;
      i32 D1, D2;
      xcsRC Rc;
      u32 Status;
      i32 C1, C2;
    } cases[] = {
        // status 1: the mask must meet the status
        {0x7fff, 2, 3, 5, 0, 2, 3, 5},
        {4, 8, 0, 0, zapW_FAIL, 0, 0, 0},
        {2, zslSTATUS_KEEP, -1, 0, 0, 2, 2, 5},
        {0x7fff, 64, 1, 1, 0, 64, 3, 6},
        // 64 is final: a pure query, also with negative deltas, passes
        {0x7fff, zslSTATUS_KEEP, 0, 0, 0, 64, 3, 6},
        {0x7fff, zslSTATUS_KEEP, -2, -1, 0, 64, 1, 5},
        {0x7fff, zslSTATUS_KEEP, 1, 0, zapW_FAIL, 0, 0, 0},
        {0x7fff, zslSTATUS_KEEP, 0, 1, zapW_FAIL, 0, 0, 0},
        {0x7fff, 2, 0, 0, zapW_FAIL, 0, 0, 0},
        {0x7fff, 64, 0, 0, zapW_FAIL, 0, 0, 0},
        {0x7fff, 256, 0, 0, zapW_FAIL, 0, 0, 0},
        {0x7fff, 8192, 0, 0, zapW_FAIL, 0, 0, 0},
        {0x7fff, 1024, 1, 0, zapW_FAIL, 0, 0, 0},
        // ... but how the run ended is recorded once more
        {4, 2048, 0, 0, zapW_FAIL, 0, 0, 0},
        {0x7fff, 2048, 0, -1, 0, 2048, 1, 4},
    };
    int row = 0;
    for (const auto& k : cases) {
      Outputs o;
      const xcsRC rc = zapInquireAndUpdateStatus(k.Mask, k.New, k.D1, k.D2, &o.Status, &o.C1, &o.C2);
      if (rc != k.Rc) {
        fprintf(stderr, "row %d: rc %#x\n", row, rc);
        return 10 + row;
      }
      const Outputs want = k.Rc == 0 ? Outputs{k.Status, k.C1, k.C2} : Outputs{};
      if (o.Status != want.Status || o.C1 != want.C1 || o.C2 != want.C2) {
        fprintf(stderr, "row %d: %u %d %d\n", row, o.Status, o.C1, o.C2);
        return 10 + row;
      }
      ++row;
    }
    u32 s = 0;
    CHILD_CHECK(zapInquireStatus(&s) == 0 && s == 2048);
    xcsDisconnectSharedMem(set);
    xcsTerminate(h, xcsTERM_DETACH);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(c.wait(), 0));
  EXPECT_TRUE(vkmtest::exitedWith(holder.end(), 0));
}

// The status calls of a process without an anchor fail, they do not crash.
TEST(StatusUpdate, WithoutAnAnchorTheCallsFail) {
  Child c([] {
    labpSessionAnchor = nullptr;
    u32 s = 0;
    Outputs o;
    CHILD_CHECK(zapInquireStatus(&s) == zapE_UNEXPECTED_ERROR);
    CHILD_CHECK(zapInquireAndUpdateStatus(0x7fff, 2, 0, 0, &o.Status, &o.C1, &o.C2) ==
                zapE_UNEXPECTED_ERROR);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(c.wait(), 0));
}

// A process killed inside an update, after the shadow was taken and the
// flag set: the next reader takes the mutex from the dead owner and sees
// the old status and counters; so does the next updater.
TEST(StatusUpdate, UpdateCutOffByADeadProcessIsUndone) {
  const std::string dir = uniqueName("STK");
  SubpoolGuard guard(dir, true);
  Holder holder(dir, 1);
  ASSERT_TRUE(holder.ready());
  auto attachAnd = [&](auto body) {
    return [&, body] {
      HSUBPOOL h{};
      HSHMEMS set{};
      CHILD_CHECK(coretest::attachAnchor(dir, &h, &set) == 0);
      const int rc = body();
      xcsDisconnectSharedMem(set);
      xcsTerminate(h, xcsTERM_DETACH);
      return rc;
    };
  };
  Child setup(attachAnd([] {
    Outputs o;
    CHILD_CHECK(zapInquireAndUpdateStatus(0x7fff, 2, 5, 7, &o.Status, &o.C1, &o.C2) == 0);
    return 0;
  }));
  ASSERT_TRUE(vkmtest::exitedWith(setup.wait(), 0));

  // A process of its own, so that the arming starts with it.
  const int vs = coretest::runProgram("fault_victim", {"status", dir, coretest::root()},
                                      {"VKM_FAULTS=zapStatusUpdate=kill"});
  ASSERT_TRUE(WIFSIGNALED(vs) && WTERMSIG(vs) == SIGKILL) << vs;

  Child reader(attachAnd([] {
    // The dead process's half-done update is still in the block.
    const ZSLStatusBlock& sb = labpSessionAnchor->StatusBlock;
    CHILD_CHECK(sb.UpdateFlag == 1 && sb.Status == 4 && sb.Counter1 == 15);
    u32 s = 0;
    CHILD_CHECK(zapInquireStatus(&s) == 0);
    CHILD_CHECK(s == 2);
    CHILD_CHECK(sb.UpdateFlag == 0 && sb.Counter1 == 5 && sb.Counter2 == 7);
    Outputs o;
    CHILD_CHECK(zapInquireAndUpdateStatus(0x7fff, zslSTATUS_KEEP, 0, 0, &o.Status, &o.C1,
                                          &o.C2) == 0);
    CHILD_CHECK(o.Status == 2 && o.C1 == 5 && o.C2 == 7);
    return 0;
  }));
  EXPECT_TRUE(vkmtest::exitedWith(reader.wait(), 0));
  EXPECT_TRUE(vkmtest::exitedWith(holder.end(), 0));
}
