// The per-process installable services of the agent binding: the start
// connects the queue manager's "PLUGSET" by its name and starts the user
// identifier service in this process when the set's lists configure it;
// the stop ends what was started and disconnects the set.
#include <cstring>

#include "api_support.h"
#include "subpool_support.h"
#include "xcsshm.h"
#include "zfp.h"
#include "zii.h"

namespace {

// The queue manager's name as the calls take it: a 48-character field.
struct QMName {
  char Field[48];
  QMName() {
    memset(Field, ' ', sizeof Field);
    memcpy(Field, "QM", 2);
  }
};
const QMName kQM;

class PlugServices : public sptest::SharedSubpool {
 protected:
  void TearDown() override {
    if (!xcsIsNullHSHMEMS(made_)) xcsDestroySharedMemSet(made_, 0);
    sptest::SharedSubpool::TearDown();
  }
  // "PLUGSET" as the controller builds it, with the eyecatcher given; the
  // user identifier service configured when asked, with no components.
  void make(const char* eyeCatcher, bool configured) {
    HSHMEMB header{};
    HMTX mutex{};
    ASSERT_EQ(xcsCreateSharedMemSet2(subpool_, "PLUGSET", nullptr, 3, 4280 * 4, sizeof(ZFPS),
                                     xcsSHM_CLEAR | xcsSHM_GROWABLE, &made_, &header, &mutex),
              0u);
    ZFPS* h = zslBlock<ZFPS>(header);
    ASSERT_NE(h, nullptr);
    memcpy(h->EyeCatcher, eyeCatcher, 4);
    h->FirstService = NULL_HSHMEMB;
    h->FirstComponent = NULL_HSHMEMB;
    for (HSHMEMB& d : h->Data) d = NULL_HSHMEMB;
    if (!configured) return;
    HSHMEMB entry{};
    ASSERT_EQ(xcsAllocateMemBlock(made_, sizeof(ServiceEntry), xcsSHM_CLEAR, &entry, nullptr), 0u);
    auto* e = zslBlock<ServiceEntry>(entry);
    memcpy(e->Name, zfpUSERID_SERVICE, strlen(zfpUSERID_SERVICE));
    e->EntryPoints = 4;
    e->Next = NULL_HSHMEMB;
    h->FirstService = entry;
    madeHeader_ = header;
  }
  HSHMEMS made_{};
  HSHMEMB madeHeader_{};
};

TEST_F(PlugServices, TheUserIdentifierServiceStartsAndStopsInThisProcess) {
  make("ZFPS", true);
  HSHMEMS set{};
  HSHMEMB header{};
  ASSERT_EQ(ziiStartAllPlugServices(subpool_, kQM.Field, &set, &header), 0u);
  EXPECT_EQ(set.Shmid, made_.Shmid);
  EXPECT_TRUE(xcsSameHSHMEMB(header, madeHeader_));
  ASSERT_NE(zfpPlugProcess.UserIdService, nullptr);
  EXPECT_EQ(memcmp(zfpPlugProcess.UserIdService->Name, zfpUSERID_SERVICE,
                   strlen(zfpUSERID_SERVICE)),
            0);
  EXPECT_EQ(ziiStopAllPlugServices(kQM.Field, set), 0u);
  EXPECT_EQ(zfpPlugProcess.UserIdService, nullptr);
  // Nothing left to stop.
  EXPECT_EQ(ziiStopAllPlugServices(kQM.Field, NULL_HSHMEMS), 0u);
}

TEST_F(PlugServices, AServiceTheSetDoesNotConfigureIsNotStarted) {
  make("ZFPS", false);
  HSHMEMS set{};
  HSHMEMB header{};
  ASSERT_EQ(ziiStartAllPlugServices(subpool_, kQM.Field, &set, &header), 0u);
  EXPECT_FALSE(xcsIsNullHSHMEMS(set));
  EXPECT_EQ(zfpPlugProcess.UserIdService, nullptr);
  EXPECT_EQ(ziiStopAllPlugServices(kQM.Field, set), 0u);
}

// No set of that name, or a set of that name that is not the controller's:
// null handles, nothing started.
TEST_F(PlugServices, WithoutTheControllersSetNothingStarts) {
  for (const char* eyeCatcher : {"", "ZFPX"}) {
    if (*eyeCatcher != '\0') make(eyeCatcher, true);
    HSHMEMS set{};
    HSHMEMB header{};
    EXPECT_NE(ziiStartAllPlugServices(subpool_, kQM.Field, &set, &header), 0u) << eyeCatcher;
    EXPECT_TRUE(xcsIsNullHSHMEMS(set)) << eyeCatcher;
    EXPECT_TRUE(xcsIsNullHSHMEMB(header)) << eyeCatcher;
    EXPECT_EQ(zfpPlugProcess.UserIdService, nullptr) << eyeCatcher;
  }
}

}  // namespace
