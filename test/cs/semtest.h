// A test subpool for the semaphore layer: a real shared subpool built under
// the test program's data root, with the semaphore directories beside its
// shmem directory.  Every set the test makes is tracked and must be gone
// when the test ends, and so must the subpool's segments.
#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "shm_support.h"
#include "xihsubpool.h"
#include "vkmtest.h"
#include "subpool_support.h"
#include "xcs.h"

namespace semtest {

// Waits (up to five seconds) until a request sleeps on the semaphore: the
// kernel counts it among the semaphore's waiters.
inline bool requestWaits(int semId, int semNum) {
  for (int i = 0; i < 5000; i++) {
    if (semctl(semId, semNum, GETNCNT) > 0) return true;
    usleep(1000);
  }
  return false;
}

inline bool setExists(int semId) {
  struct semid_ds ds {};
  return semctl(semId, 0, IPC_STAT, &ds) == 0;
}

inline bool fileExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

class Subpool : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    sptest::PrivateSubpool::SetUp();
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
    // A real subpool: its control block lives in its "SUBPOOL" set, and
    // the semaphore layer takes its blocks from that set.
    sweeper_.dir = shmtest::shmemDir(name_);
    xihSubpoolCtl* sp = nullptr;
    ASSERT_EQ(xstSharedMemInitPhase1(name_.c_str(), 0x1000, vkmtest::dataRoot().c_str(), &sp),
              0u);
    ctl_.p = sp;
    shmid_ = sp->OwnHandle.Set.Shmid;
  }

  void TearDown() override {
    if (ctl_.get() != nullptr) {
      // Whatever the test left, the purge removes; then nothing may be left.
      xllCleanUpSems(ctl_.get());
      for (int id : sets_) {
        EXPECT_FALSE(setExists(id)) << "set " << id << " left behind";
        semctl(id, 0, IPC_RMID);
      }
      EXPECT_EQ(xstSharedMemTermPhase2(ctl_.get()), 0u);
      ctl_.p = nullptr;
      EXPECT_FALSE(shmtest::segmentExists(shmid_));
      EXPECT_TRUE(shmtest::filesIn(sweeper_.dir).empty());
    }
    for (const char* leaf : {"isem", "esem", "msem", "ssem"}) {
      EXPECT_EQ(rmdir((base_ + "/" + leaf).c_str()), 0) << leaf << " not empty";
    }
    sweeper_.sweep();
    rmdir(sweeper_.dir.c_str());
    rmdir(base_.c_str());
    sptest::PrivateSubpool::TearDown();
  }

  std::string dir(const char* leaf) const { return base_ + "/" + leaf; }
  void track(int semId) { sets_.push_back(semId); }

  // A zeroed quick cell of the cell block *cells, which is made in the
  // subpool's own set on first use.
  template <typename T>
  T* quickCell(HQCB* cells, HQC* handle) {
    if (xcsIsNullHSHMEMB(*cells)) {
      EXPECT_EQ(xcsAllocateQuickCellBlock(ctl_->OwnHandle.Set, sizeof(T), 16, cells), 0u);
    }
    *handle = NULL_HQC;
    EXPECT_EQ(xcsAllocateQuickCell(*cells, handle), 0u);
    void* p = nullptr;
    EXPECT_EQ(xcsHQCtoPTRFn(handle, &p), 0u);
    if (p != nullptr) memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
  }

  XLAB* anchor() {
    void* p = nullptr;
    EXPECT_EQ(xcsHSHMEMBtoPTRFn(&ctl_->SemAnchor, &p), 0u);
    return static_cast<XLAB*>(p);
  }

  std::string name_;
  std::string base_;
  int shmid_ = -1;  // first extent of the subpool's own set
  // The subpool's control block, in its shared memory (not owned here).
  struct ControlBlock {
    xihSubpoolCtl* p = nullptr;
    xihSubpoolCtl* get() const { return p; }
    xihSubpoolCtl* operator->() const { return p; }
  } ctl_;
  shmtest::Sweeper sweeper_;
  std::vector<int> sets_;
};

}  // namespace semtest
