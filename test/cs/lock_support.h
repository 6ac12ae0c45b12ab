// Test support for mutexes and events: a real subpool (see shm_support.h)
// with its semaphore anchor and the thread-level lock layer; everything is
// removed again when the test ends, also when it failed.
#pragma once

#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "shm_support.h"
#include "xcs.h"

namespace locktest {

inline long long nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

class Locks : public shmtest::Subpool {
 protected:
  void SetUp() override {
    shmtest::Subpool::SetUp();
    if (HasFatalFailure()) return;
    base_ = vkmtest::dataRoot() + "/qmgrs/" + name_;
    for (const char* leaf : {"isem", "esem", "msem", "ssem"}) mkdir((base_ + "/" + leaf).c_str(), 0770);
    ASSERT_EQ(xllSemsInit(sp_), 0u);
    semsUp_ = true;
    ASSERT_EQ(xlsGlobalInitialization(sp_), 0u);
    layerUp_ = true;
  }
  void TearDown() override {
    if (layerUp_) {
      EXPECT_EQ(xlsGlobalTermination(sp_), 0u);
    }
    if (semsUp_) {
      EXPECT_EQ(xllSemsTerm(sp_), 0u);
    }
    if (sp_ != nullptr) xllCleanUpSems(sp_);
    for (const char* leaf : {"isem", "esem", "msem", "ssem"})
      EXPECT_EQ(rmdir((base_ + "/" + leaf).c_str()), 0) << leaf << " not empty";
    shmtest::Subpool::TearDown();
  }
  // Waits for a child and gives its exit code (-1 when it did not exit).
  static int reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  std::string base_;
  bool semsUp_ = false;
  bool layerUp_ = false;
};

}  // namespace locktest
