/*
 * Starts a private subpool and ends it again.
 */
#include "vkmtest.h"

TEST(Startup, PrivateSubpoolStartsAndEnds) {
  HSUBPOOL h{};
  // Fatal on failure, as later calls use h.
  ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h), 0u);
  EXPECT_TRUE(xcsSameSubpool(h, xcsIC_MINI_SUBPOOL));
  EXPECT_EQ(xcsTerminate(h, xcsTERM_PRIVATE), 0u);
}
