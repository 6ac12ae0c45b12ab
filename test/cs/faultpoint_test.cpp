// Named fault points: the armed pass acts, every other pass does nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "vkmtest.h"
#include "xcs.h"

#if VKM_FAULT_INJECTION

namespace {

// Runs the passes in a child with VKM_FAULTS set, so the parent's reading of
// the variable (once per process) is not disturbed.
int passes(const char* faults, const char* point, int n, int* results) {
  vkmtest::Channel ch;
  int status = vkmtest::runInChild([&] {
    setenv("VKM_FAULTS", faults, 1);
    xcsFaultReset();  // the parent may have passed points before
    for (int i = 0; i < n; ++i) {
      int r = xcsFaultPoint(point);
      ch.put(r);
    }
    return 0;
  });
  // The child has ended: what it wrote is in the pipe, and a pass it never
  // made reads as end of file at once.
  close(ch.fd[1]);
  ch.fd[1] = -1;
  for (int i = 0; i < n; ++i) {
    if (!ch.get(&results[i], 2000)) results[i] = -1;
  }
  return status;
}

TEST(FaultPoint, FailActsOnTheArmedPassOnlyOrFromItOn) {
  constexpr int N = XCS_FAULT_NONE, F = XCS_FAULT_FAIL;
  struct Case {
    const char* Faults;
    int Expected[4];
  } cases[] = {{"other=kill,pt=fail@3", {N, N, F, N}}, {"pt=fail@2+", {N, F, F, F}}};
  for (const Case& c : cases) {
    int r[4];
    EXPECT_TRUE(vkmtest::exitedWith(passes(c.Faults, "pt", 4, r), 0)) << c.Faults;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i], c.Expected[i]) << c.Faults << " pass " << i + 1;
  }
}

TEST(FaultPoint, KillEndsTheProcessAtThatPass) {
  int r[3];
  int status = passes("pt=kill@2", "pt", 3, r);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(r[0], XCS_FAULT_NONE);
  EXPECT_EQ(r[1], -1);
}

TEST(FaultPoint, MalformedArmingIsIgnored) {
  int r[2];
  EXPECT_TRUE(vkmtest::exitedWith(passes("pt=explode,=kill,pt=short@0,pt", "pt", 2, r), 0));
  EXPECT_EQ(r[0], XCS_FAULT_NONE);
  EXPECT_EQ(r[1], XCS_FAULT_NONE);
}

}  // namespace

#endif
