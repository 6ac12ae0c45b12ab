// The function-stack contract in the build without threads: the single
// block behind xihThreadAddress takes the stack and history.
#include "vkmtest.h"
#include "subpool_support.h"

namespace {

__attribute__((noinline)) xcsRC traced(u32* depth) {
  VKMTEST_FUNCTION(23, 99);
  *depth = xihThreadAddress->StackDepth;
  XTR_RETURN(7);
}

class NtContract : public sptest::PrivateSubpool {};

TEST_F(NtContract, SingleBlockRecordsEntryAndExit) {
  XIHT* t = xihThreadAddress;
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(xihThreadBlock(), t);
  u32 before = t->StackDepth;
  u32 inside = 0;
  t->HistoryIndex = 10;
  traced(&inside);
  const u32 id = xtrFunctionId(23, 99);
  EXPECT_EQ(inside, before + 1);
  EXPECT_EQ(t->FunctionStack[before], id);
  EXPECT_EQ(t->StackDepth, before);
  EXPECT_EQ(t->History[10], id);
  EXPECT_EQ(t->History[11], (7u << 16) | (id & 0xFFFF));
  EXPECT_EQ(t->HistoryIndex, 12u);
}

}  // namespace
