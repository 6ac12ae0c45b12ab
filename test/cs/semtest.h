// A test subpool for the semaphore layer: its directories under the test
// program's data root, a System V segment standing in for its control set,
// and a control block in private memory.  Every set the test makes is
// tracked and must be gone when the test ends.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xihsubpool.h"
#include "vkmtest.h"
#include "xcs.h"

namespace semtest {

inline bool setExists(int semId) {
  struct semid_ds ds {};
  return semctl(semId, 0, IPC_STAT, &ds) == 0;
}

inline bool fileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class Subpool : public vkmtest::PrivateSubpool {
 protected:
  void SetUp() override {
    vkmtest::PrivateSubpool::SetUp();
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    name_ = std::string("SEM") + std::to_string(getpid()) + info->name();
    for (char& c : name_) {
      if (!isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    if (name_.size() > 60) name_.resize(60);
    base_ = vkmtest::dataRoot() + "/qmgrs/" + name_;
    mkdir((vkmtest::dataRoot() + "/qmgrs").c_str(), 0770);
    ASSERT_EQ(mkdir(base_.c_str(), 0770), 0);
    for (const char* leaf : {"isem", "esem", "msem", "ssem"}) {
      ASSERT_EQ(mkdir((base_ + "/" + leaf).c_str(), 0770), 0);
    }
    shmid_ = shmget(IPC_PRIVATE, 1 << 20, IPC_CREAT | 0600);
    ASSERT_GE(shmid_, 0);
    ctl_ = std::make_unique<xihSubpoolCtl>();
    memset(ctl_.get(), 0, sizeof(xihSubpoolCtl));
    memcpy(ctl_->EyeCatcher, "XIHQ", 4);
    snprintf(ctl_->Name, sizeof ctl_->Name, "%s", name_.c_str());
    snprintf(ctl_->DataPathPrefix, sizeof ctl_->DataPathPrefix, "%s",
             vkmtest::dataRoot().c_str());
    ctl_->OwnHandle = NULL_HSHMEMB;
    ctl_->OwnHandle.Set = HSHMEMS{1, 0, shmid_, HSUBPOOL{3, 0, 0, shmid_}};
    ctl_->OwnHandle.Shmid = shmid_;
    ctl_->SemAnchor = NULL_HSHMEMB;
    ctl_->Connectors = NULL_HQC;
  }

  void TearDown() override {
    // Whatever the test left, the purge removes; then nothing may be left.
    xllCleanUpSems(ctl_.get());
    for (int id : sets_) {
      EXPECT_FALSE(setExists(id)) << "set " << id << " left behind";
      semctl(id, 0, IPC_RMID);
    }
    for (const char* leaf : {"isem", "esem", "msem", "ssem"}) {
      EXPECT_EQ(rmdir((base_ + "/" + leaf).c_str()), 0) << leaf << " not empty";
    }
    rmdir(base_.c_str());
    shmctl(shmid_, IPC_RMID, nullptr);
    vkmtest::PrivateSubpool::TearDown();
  }

  std::string dir(const char* leaf) const { return base_ + "/" + leaf; }
  void track(int semId) { sets_.push_back(semId); }

  // A block of the test's control set, addressed as the library does.
  template <typename T>
  T* block(HSHMEMB* handle) {
    EXPECT_EQ(xcsAllocateMemBlock(ctl_->OwnHandle.Set, sizeof(T), xcsALLOC_ZERO, handle,
                                  nullptr),
              0u);
    void* p = nullptr;
    EXPECT_EQ(xcsHSHMEMBtoPTRFn(handle, &p), 0u);
    return static_cast<T*>(p);
  }

  XLAB* anchor() {
    void* p = nullptr;
    EXPECT_EQ(xcsHSHMEMBtoPTRFn(&ctl_->SemAnchor, &p), 0u);
    return static_cast<XLAB*>(p);
  }

  std::string name_;
  std::string base_;
  int shmid_ = -1;
  std::unique_ptr<xihSubpoolCtl> ctl_;
  std::vector<int> sets_;
};

}  // namespace semtest
