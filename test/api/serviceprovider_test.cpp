// The service-provider entries other components call today: the subpool
// of the calling thread's connection, and the one-object inquiry that
// answers as a verb no binding serves.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "api_support.h"
#include "lpi.h"
#include "subpool_support.h"

namespace apitest {
namespace {

class ServiceProvider : public sptest::PrivateSubpool {};

bool same(const HSUBPOOL& a, const HSUBPOOL& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_F(ServiceProvider, TheSubpoolOfTheThreadsConnectionOnly) {
  for (VKHCONN h : {0, -1, 0x4001, INT_MAX}) {
    HSUBPOOL pool = xcsIC_NULL_SUBPOOL;
    VKLONG cc = -1, rc = -1;
    lpiQueryHpool(h, &pool, &cc, &rc);
    EXPECT_EQ(cc, VKCC_FAILED);
    EXPECT_EQ(rc, VKRC_HCONN_ERROR);
    EXPECT_TRUE(same(pool, xcsIC_MINI_SUBPOOL)) << h;
  }
  Connected c;
  ASSERT_TRUE(c.ok());
  HSUBPOOL own;
  memset(&own, 0, sizeof own);
  own.Kind = xcsSUBPOOL_KIND_SHARED;
  own.Offset = 4096;
  c.pcd()->Subpool = own;
  HSUBPOOL pool = xcsIC_NULL_SUBPOOL;
  VKLONG cc = -1, rc = -1;
  lpiQueryHpool(c.hconn(), &pool, &cc, &rc);
  EXPECT_EQ(cc, VKCC_OK);
  EXPECT_EQ(rc, VKRC_NONE);
  EXPECT_TRUE(same(pool, own));
  c.pcd()->State |= zstPCD_BROKEN;
  lpiQueryHpool(c.hconn(), &pool, &cc, &rc);
  EXPECT_EQ(rc, VKRC_CONNECTION_BROKEN);
  EXPECT_TRUE(same(pool, xcsIC_MINI_SUBPOOL));
}

TEST_F(ServiceProvider, TheInquiryAnswersAsAVerbNoBindingServes) {
  LOS los;
  memcpy(los.StrucId, "LOS ", 4);
  los.Version = 1;
  los.ObjectType = lpiOT_Q_MGR;
  VKLONG selector = 2006, cc = -1, rc = -1;
  char name[48];
  lpiSPIInq1(0x4001, &los, 1, &selector, 0, nullptr, 48, name, &cc, &rc);
  EXPECT_EQ(cc, VKCC_FAILED);
  EXPECT_EQ(rc, VKRC_HCONN_ERROR);
  Connected c;
  ASSERT_TRUE(c.ok());
  lpiSPIInq1(c.hconn(), &los, 1, &selector, 0, nullptr, 48, name, &cc, &rc);
  EXPECT_EQ(rc, VKRC_HCONN_ERROR);
  c.pcd()->State |= zstPCD_BROKEN;
  lpiSPIInq1(c.hconn(), &los, 1, &selector, 0, nullptr, 48, name, &cc, &rc);
  EXPECT_EQ(rc, VKRC_CONNECTION_BROKEN);
}

}  // namespace
}  // namespace apitest
