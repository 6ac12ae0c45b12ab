// The authorisation component ktlzfu for real, loaded from the build tree
// by the configured path into this process's authorisation service, with
// the queue manager's auth tree on disk: root and the members of vkm hold
// everything; the creator of an object holds its initial authority; others
// are refused until a grant names them or one of their groups; explicit
// and effective gets; delete, copy and refresh; names that are not users;
// grants that outlive the processes that made them; and a writer killed
// between writing the new grants and putting them in place.
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "coretest.h"
#include "gpi.h"
#include "plug_support.h"
#include "xcsfault.h"
#include "zut_support.h"
#include "zutrc.h"

namespace {

std::string root() { return vkmtest::dataRoot(); }
std::string authTree() { return root() + "/qmgrs/QMR/auth"; }

std::string object(const char* name) {
  std::string s(name);
  s.resize(48, ' ');
  return s;
}

// Users of this machine that are neither root nor members of vkm.
constexpr const char* kCreator = "nobody";
constexpr const char* kOther = "daemon";
constexpr const char* kThird = "bin";

class KtlZfu : public zuttest::Session {
 protected:
  void SetUp() override {
    for (const char* user : {kCreator, kOther, kThird, "vkm"}) {
      if (getpwnam(user) == nullptr) GTEST_SKIP() << "no user " << user << " on this machine";
    }
    std::ofstream(root() + "/vks.ini", std::ios::trunc)
        << "QueueManager:\n   Name=QMR\n   Prefix=" << root() << "\n   Directory=QMR\n";
    zuttest::Session::SetUp();
    const xcsRC made = zutCreateQMDirs("QMR", root().c_str());
    ASSERT_TRUE(made == 0 || made == lpiRC_OS_OBJECT_EXISTS) << std::hex << made;
    clearGrants();
    plugtest::configureService(zfpAUTHORIZATION_SERVICE, gpiENTRY_POINTS);
    plugtest::configureComponent(zfpAUTHORIZATION_SERVICE, "Halvoren.UNIX.auth.service",
                                 VKM_TEST_KTLZFU, 0);
    ASSERT_EQ(plugtest::startAuthorization(subpool_), 0u);
    ASSERT_NE(zfpPlugProcess.AuthorizationService, nullptr);
    ASSERT_NE(zfpPlugProcess.AuthorizationService->First, nullptr);
    ASSERT_EQ(zfpPlugProcess.AuthorizationService->First->Version, 3u);
  }
  void TearDown() override {
    if (IsSkipped()) return;
    plugtest::stopAuthorization();
    clearGrants();
    zuttest::Session::TearDown();
    std::ofstream(root() + "/vks.ini", std::ios::trunc);
  }
  static void clearGrants() {
    for (const char* sub : {"queues", "procdef", "namelist", "qmanager"}) {
      const std::string dir = authTree() + "/" + sub;
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
          if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
      }
    }
  }
  static ZED entity(const char* name) {
    ZED z{};
    memcpy(z.EyeCatcher, "ZED ", 4);
    z.Version = 1;
    z.EntityName = name;
    return z;
  }
  xcsRC check(const char* user, const std::string& obj, u32 authority,
              u32 type = aocTYPE_LOCAL_QUEUE) {
    const ZED e = entity(user);
    return gpiCheckObjectAuthority(&td_, nullptr, &e, obj.c_str(), type, authority);
  }
  xcsRC grant(const char* name, u32 entityType, const std::string& obj, u32 authority,
              u32 type = aocTYPE_LOCAL_QUEUE) {
    const ZED e = entity(name);
    return gpiSetObjectAuthority(&td_, nullptr, &e, entityType, obj.c_str(), type, authority, 0);
  }
  u32 get(const char* name, u32 entityType, const std::string& obj, bool explicitOnly,
          xcsRC* rc = nullptr, u32 type = aocTYPE_LOCAL_QUEUE) {
    const ZED e = entity(name);
    u32 authority = 0xDEAD;
    const xcsRC r = gpiGetObjectAuthority(&td_, nullptr, &e, entityType, obj.c_str(), type,
                                          explicitOnly ? 1 : 0, &authority);
    if (rc != nullptr) *rc = r;
    return authority;
  }
  xcsRC create(const char* user, const std::string& obj, u32 type = aocTYPE_LOCAL_QUEUE) {
    const ZED e = entity(user);
    return gpiSetInitAuthority(&td_, nullptr, &e, gpiENTITY_USER, obj.c_str(), type);
  }
  ThreadData td_{};
};

constexpr u32 kInquire = 0x20;          // one bit of the initial masks
constexpr u32 kOutside = 0x40000000;    // a bit that no initial mask holds

TEST_F(KtlZfu, TheCreatorHoldsItsInitialAuthority) {
  const std::string q = object("APP.Q1");
  // Before creation nobody unprivileged holds anything, and a get works.
  EXPECT_EQ(check(kCreator, q, kInquire), lrcE_NOT_AUTHORIZED);
  xcsRC rc = 1;
  EXPECT_EQ(get(kCreator, gpiENTITY_USER, q, true, &rc), 0u);
  EXPECT_EQ(rc, 0u);
  ASSERT_EQ(create(kCreator, q), 0u);
  EXPECT_EQ(check(kCreator, q, kInquire), 0u);
  EXPECT_EQ(check(kCreator, q, gpiINIT_CREATOR), 0u);
  EXPECT_EQ(check(kCreator, q, kOutside), lrcE_NOT_AUTHORIZED);
  // The explicit get before the grant found nothing to add.
  EXPECT_EQ(get(kCreator, gpiENTITY_USER, q, true), gpiINIT_CREATOR);
  EXPECT_EQ(get("vkm", gpiENTITY_GROUP, q, true), gpiINIT_GROUP);
  // The queue manager object's creator gets its extra bit without a get.
  const std::string qm = object("QMR");
  ASSERT_EQ(create(kCreator, qm, aocTYPE_QMGR), 0u);
  EXPECT_EQ(get(kCreator, gpiENTITY_USER, qm, true, nullptr, aocTYPE_QMGR),
            gpiINIT_CREATOR | 0x10000);
}

TEST_F(KtlZfu, OthersAreRefusedUntilAGrantNamesThemOrTheirGroup) {
  const std::string q = object("APP.Q2");
  ASSERT_EQ(create(kCreator, q), 0u);
  EXPECT_EQ(check(kOther, q, kInquire), lrcE_NOT_AUTHORIZED);
  ASSERT_EQ(grant(kOther, gpiENTITY_USER, q, kInquire), 0u);
  EXPECT_EQ(check(kOther, q, kInquire), 0u);
  EXPECT_EQ(check(kOther, q, kInquire | 0x1), lrcE_NOT_AUTHORIZED);
  // A grant to the third user's group lets that user in; get tells the
  // explicit grant from the effective authority.
  EXPECT_EQ(check(kThird, q, kInquire), lrcE_NOT_AUTHORIZED);
  ASSERT_EQ(grant("bin", gpiENTITY_GROUP, q, kInquire | 0x4), 0u);
  EXPECT_EQ(check(kThird, q, kInquire | 0x4), 0u);
  EXPECT_EQ(get(kThird, gpiENTITY_USER, q, true), 0u);
  EXPECT_EQ(get(kThird, gpiENTITY_USER, q, false), kInquire | 0x4);
  // A new mask replaces the old one; an empty one takes the grant away.
  ASSERT_EQ(grant(kOther, gpiENTITY_USER, q, 0x8), 0u);
  EXPECT_EQ(check(kOther, q, kInquire), lrcE_NOT_AUTHORIZED);
  ASSERT_EQ(grant(kOther, gpiENTITY_USER, q, 0), 0u);
  EXPECT_EQ(get(kOther, gpiENTITY_USER, q, true), 0u);
  // The creator's grant is untouched by the others'.
  EXPECT_EQ(check(kCreator, q, gpiINIT_CREATOR), 0u);
}

TEST_F(KtlZfu, RootAndTheGroupVkmHoldEverything) {
  const std::string q = object("APP.Q3");
  for (const char* user : {"root", "vkm"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(check(user, q, 0xFFFFFFFF), 0u);
    EXPECT_EQ(get(user, gpiENTITY_USER, q, false), 0xFFFFFFFFu);
    EXPECT_EQ(get(user, gpiENTITY_USER, q, true), 0u);
  }
}

TEST_F(KtlZfu, NamesThatAreNoUserOrGroupAreUnknown) {
  const std::string q = object("APP.Q4");
  for (const char* name : {"nosuchuser9", "../etc", "a b", "x;rm", "-rf", "", "abcdefghijklm"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(check(name, q, kInquire), lrcE_NOT_AUTHORIZED);
    EXPECT_EQ(grant(name, gpiENTITY_USER, q, kInquire), lrcE_UNKNOWN_ENTITY);
  }
  EXPECT_EQ(grant("nosuchgroup9", gpiENTITY_GROUP, q, kInquire), lrcE_UNKNOWN_ENTITY);
  // Nothing was written for any of them.
  EXPECT_EQ(get(kOther, gpiENTITY_USER, q, true), 0u);
}

TEST_F(KtlZfu, DeleteCopyAndRefresh) {
  const std::string model = object("APP.MODEL");
  const std::string dynamic = object("AMQ.DYNAMIC.1");
  ASSERT_EQ(create(kCreator, model, aocTYPE_MODEL_QUEUE), 0u);
  ASSERT_EQ(grant(kOther, gpiENTITY_USER, model, kInquire, aocTYPE_MODEL_QUEUE), 0u);
  // A dynamic queue takes its model's authorities.
  ASSERT_EQ(gpiCopyAllObjectAuthority(&td_, nullptr, model.c_str(), dynamic.c_str(),
                                      aocTYPE_MODEL_QUEUE, 0),
            0u);
  EXPECT_EQ(check(kOther, dynamic, kInquire, aocTYPE_MODEL_QUEUE), 0u);
  EXPECT_EQ(check(kCreator, dynamic, gpiINIT_CREATOR, aocTYPE_MODEL_QUEUE), 0u);
  ASSERT_EQ(gpiDeleteObjectAuthority(&td_, nullptr, model.c_str(), aocTYPE_MODEL_QUEUE), 0u);
  EXPECT_EQ(check(kOther, model, kInquire, aocTYPE_MODEL_QUEUE), lrcE_NOT_AUTHORIZED);
  EXPECT_EQ(check(kOther, dynamic, kInquire, aocTYPE_MODEL_QUEUE), 0u);
  EXPECT_EQ(gpiDeleteObjectAuthority(&td_, nullptr, model.c_str(), aocTYPE_MODEL_QUEUE), 0u);
  EXPECT_EQ(gpiRefreshCache(&td_, nullptr), 0u);
  // Grants are kept per type: a process definition of the same name has none.
  EXPECT_EQ(check(kOther, dynamic, kInquire, aocTYPE_PROCESS), lrcE_NOT_AUTHORIZED);
}

// Every process starts the service anew; the grants are in the files.
TEST_F(KtlZfu, GrantsOutliveTheProcessesThatMadeThem) {
  const std::string q = object("APP.Q5");
  // The child's result comes through a channel: the common services'
  // signal monitor may reap it before the test does.
  auto inFreshService = [&](const std::function<int()>& body) {
    vkmtest::Channel result;
    vkmtest::runInChild([&] {
      plugtest::stopAuthorization();
      int rc = plugtest::startAuthorization(subpool_) == 0 ? body() : 99;
      plugtest::stopAuthorization();
      result.put(rc);
      return rc;
    });
    int rc = -1;
    return result.get(&rc, 5000) ? rc : -1;
  };
  EXPECT_EQ(inFreshService([&] {
    CHILD_CHECK(create(kCreator, q) == 0);
    CHILD_CHECK(grant(kOther, gpiENTITY_USER, q, kInquire) == 0);
    return 0;
  }), 0);
  plugtest::stopAuthorization();
  ASSERT_EQ(plugtest::startAuthorization(subpool_), 0u);
  EXPECT_EQ(check(kOther, q, kInquire), 0u);
  EXPECT_EQ(check(kCreator, q, gpiINIT_CREATOR), 0u);
  EXPECT_EQ(inFreshService([&] {
    CHILD_CHECK(check(kOther, q, kInquire) == 0);
    CHILD_CHECK(check(kThird, q, kInquire) == lrcE_NOT_AUTHORIZED);
    return 0;
  }), 0);
}

// A writer killed after its new grants are on disk but before they replace
// the old ones, or failing half way, leaves the old grants whole.
TEST_F(KtlZfu, AWriterKilledOrFailingLeavesTheOldGrants) {
  const std::string q = object("APP.Q6");
  ASSERT_EQ(create(kCreator, q), 0u);
  ASSERT_EQ(grant(kOther, gpiENTITY_USER, q, kInquire), 0u);
  for (const char* fault : {"ktlzfu.grants.written=kill", "ktlzfu.grants.half=short"}) {
    SCOPED_TRACE(fault);
    // The common services' signal monitor may reap the child before the
    // test does: its answer comes through a channel.
    vkmtest::Channel answer;
    vkmtest::runInChild([&] {
      xcsFaultReset();
      setenv("VKM_FAULTS", fault, 1);
      answer.put(grant(kThird, gpiENTITY_USER, q, kInquire));
      return 0;
    });
    xcsRC rc = 0;
    const bool answered = answer.get(&rc, 200);
    if (strstr(fault, "kill") != nullptr) {
      EXPECT_FALSE(answered) << std::hex << rc;  // killed before it could answer
    } else {
      ASSERT_TRUE(answered);
      EXPECT_EQ(rc, lrcE_SECURITY_ERROR);
    }
    EXPECT_EQ(check(kThird, q, kInquire), lrcE_NOT_AUTHORIZED);
    EXPECT_EQ(check(kOther, q, kInquire), 0u);
    EXPECT_EQ(check(kCreator, q, gpiINIT_CREATOR), 0u);
  }
  // The next writer is not hindered by what the killed one left.
  ASSERT_EQ(grant(kThird, gpiENTITY_USER, q, kInquire), 0u);
  EXPECT_EQ(check(kThird, q, kInquire), 0u);
}

// A service that is configured but not started refuses, and a creation
// goes no further than its initial authority.
TEST_F(KtlZfu, WithoutTheStartedServiceEverythingIsRefused) {
  plugtest::stopAuthorization();
  const std::string q = object("APP.Q7");
  EXPECT_EQ(create(kCreator, q), lrcE_SECURITY_ERROR);
  EXPECT_EQ(check("root", q, kInquire), lrcE_NOT_AUTHORIZED);
  ASSERT_EQ(plugtest::startAuthorization(subpool_), 0u);
  EXPECT_EQ(get(kCreator, gpiENTITY_USER, q, true), 0u);
}

}  // namespace
