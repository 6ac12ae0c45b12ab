// The resource-manager list of a connection and the calls that find it
// missing or inconsistent, in the interface library alone: the list built
// from the controller's configuration entries, a length that is not a
// multiple of 824, a connection without a list, and the checks of a
// dynamic registration against the list.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api_support.h"
#include "subpool_support.h"
#include "ztm.h"
#include "zutrc.h"

namespace {

using apitest::Connected;

// One configuration entry as the controller sends it (824 bytes).
void entry(std::vector<u8>& config, const char* name, i32 rmid, const char* switchFile,
           u32 flags) {
  const size_t at = config.size();
  config.resize(at + ztmCONFIG_ENTRY, 0);
  u8* e = config.data() + at;
  memcpy(e, "TRME", 4);
  memcpy(e + ztmCFG_NAME, name, strlen(name));
  memcpy(e + ztmCFG_RMID, &rmid, 4);
  if (switchFile != nullptr) memcpy(e + ztmCFG_SWITCH, switchFile, strlen(switchFile));
  else memset(e + ztmCFG_SWITCH, 'x', 256);  // no NUL inside its field
  memcpy(e + ztmCFG_OPEN, "open string", 11);
  memcpy(e + ztmCFG_CLOSE, "close string", 12);
  memcpy(e + ztmCFG_FLAGS, &flags, 4);
}

class Coordination : public sptest::PrivateSubpool {};

TEST_F(Coordination, TheListHoldsEachConfiguredResourceManager) {
  std::vector<u8> config;
  entry(config, "RM1", 1, "/opt/rm/one.so", 0);
  entry(config, "RM2", 7, "/opt/rm/two.so", ztmCFG_DYNAMIC | 0x10);
  entry(config, "RM3", 9, nullptr, 0);
  void* p = nullptr;
  ASSERT_EQ(ztmProcessRMConfig(config.data(), static_cast<u32>(config.size()), &p), 0u);
  auto* list = static_cast<ThreadAssocList*>(p);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list->EyeCatcher, 4), "ZTAL");
  EXPECT_EQ(list->Count, 3u);
  EXPECT_EQ(list->Size, ztmListSize(3));
  EXPECT_EQ(list->Flags, 0u);
  EXPECT_EQ(std::string(list->Entries[0].Name, 3), "RM1");
  EXPECT_EQ(list->Entries[1].RmId, 7);
  EXPECT_STREQ(list->Entries[1].SwitchFile, "/opt/rm/two.so");
  EXPECT_STREQ(list->Entries[1].OpenString, "open string");
  EXPECT_STREQ(list->Entries[1].CloseString, "close string");
  // Only the dynamic-registration bit of the configuration's flags.
  EXPECT_EQ(list->Entries[0].State, 0u);
  EXPECT_EQ(list->Entries[1].State, ztmRM_DYNAMIC);
  EXPECT_EQ(list->Entries[1].Switch, nullptr);
  // A switch file name that does not end inside its field is none at all,
  // never a shorter name.
  EXPECT_STREQ(list->Entries[2].SwitchFile, "");
  xcsFreeMem(fn30::component, p);
}

TEST_F(Coordination, AConfigurationOf825BytesIsRefused) {
  std::vector<u8> config;
  entry(config, "RM1", 1, "/opt/rm/one.so", 0);
  config.push_back(0);
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(ztmProcessRMConfig(config.data(), 825, &p), zrcM_E_UNEXPECTED_ERROR);
  EXPECT_EQ(p, reinterpret_cast<void*>(0x1));  // left as it was
}

// A connection without a list: every call says so, and a begin reply that
// names participants is an inconsistency (2195).
TEST_F(Coordination, AConnectionWithoutAListHasNoResourceManagers) {
  Connected c;
  ASSERT_TRUE(c.ok());
  PCD* pcd = c.pcd();
  u32 count = 9;
  EXPECT_EQ(ztmBeginInitialise(pcd, &count), zrcM_W_NO_RESOURCE_MGRS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(ztmDissociateParticipants(pcd), zrcM_W_NO_RESOURCE_MGRS);
  EXPECT_EQ(ztmRollbackAssociations(pcd), zrcM_W_NO_RESOURCE_MGRS);
  EXPECT_EQ(ztmTidyUpXASessions(pcd), 0u);
  EXPECT_EQ(ztmCheckRMidIsOpen(pcd, 1), trcE_TMER_PROTO);
  XID xid{};
  VKLONG cc = 0, reason = 0;
  EXPECT_EQ(ztmAssociateParticipants(pcd, &xid, 0, nullptr, &cc, &reason), zrcM_W_NO_RESOURCE_MGRS);
  EXPECT_EQ(cc, 0);
  const u32 named[1] = {1};
  EXPECT_EQ(ztmAssociateParticipants(pcd, &xid, 1, named, &cc, &reason), zrcM_E_UNEXPECTED_ERROR);
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(reason, VKRC_UNEXPECTED_ERROR);
}

// A registration is marked only for the list's own unit of work and a
// resource manager the list has.
TEST_F(Coordination, ARegistrationMustMatchTheList) {
  Connected c;
  ASSERT_TRUE(c.ok());
  PCD* pcd = c.pcd();
  tmsXAXid given{};
  given.formatID = 7;
  given.gtrid_length = 3;
  given.bqual_length = 1;
  memcpy(given.data, "abcd", 4);
  EXPECT_EQ(ztmSetAssociated(pcd, 1, &given), zrcM_E_UNEXPECTED_ERROR);  // no list
  std::vector<u8> config;
  entry(config, "RM1", 1, "/opt/rm/one.so", 0);
  ASSERT_EQ(ztmProcessRMConfig(config.data(), ztmCONFIG_ENTRY, &pcd->ThreadAssociations), 0u);
  auto* list = static_cast<ThreadAssocList*>(pcd->ThreadAssociations);
  EXPECT_EQ(ztmSetAssociated(pcd, 1, &given), zrcM_E_UNEXPECTED_ERROR);  // no XID yet
  list->Xid = XID{7, 3, 1, {'a', 'b', 'c', 'd'}};
  list->Flags |= ztmTAL_HAS_XID;
  struct Row {
    const char* Name;
    long Format, Gtrid, Bqual;
    const char* Data;
    VKLONG Rmid;
    xcsRC Result;
  } rows[] = {
      {"another format", 8, 3, 1, "abcd", 1, zrcM_E_UNEXPECTED_ERROR},
      {"another length", 7, 2, 2, "abcd", 1, zrcM_E_UNEXPECTED_ERROR},
      {"another byte", 7, 3, 1, "abce", 1, zrcM_E_UNEXPECTED_ERROR},
      {"another rmid", 7, 3, 1, "abcd", 2, zrcM_E_UNEXPECTED_ERROR},
      {"its own", 7, 3, 1, "abcd", 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    tmsXAXid x{};
    x.formatID = r.Format;
    x.gtrid_length = r.Gtrid;
    x.bqual_length = r.Bqual;
    memcpy(x.data, r.Data, 4);
    EXPECT_EQ(ztmSetAssociated(pcd, r.Rmid, &x), r.Result);
    EXPECT_EQ((list->Entries[0].State & ztmRM_ASSOCIATED) != 0, r.Result == 0);
  }
  // Not open: an rmid the list has is still not one a registration may use.
  EXPECT_EQ(ztmCheckRMidIsOpen(pcd, 1), trcE_TMER_PROTO);
  list->Entries[0].State |= ztmRM_OPEN;
  EXPECT_EQ(ztmCheckRMidIsOpen(pcd, 1), 0u);
  EXPECT_EQ(ztmCheckRMidIsOpen(pcd, 2), trcE_TMER_PROTO);
}

}  // namespace
