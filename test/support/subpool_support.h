// Test support for subpools: the subpool's directory, a guard that removes
// whatever a test left of a subpool, even when the test failed, and the one
// fixture that starts a subpool for a test and ends it after.
#pragma once

#include <dirent.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vkmtest.h"
#include "xcs.h"
#include "xcsipc.h"

namespace sptest {

using vkmtest::filesIn;

inline std::string subpoolDir(const std::string& name) {
  return vkmtest::dataRoot() + "/qmgrs/" + name;
}

// Removes every segment and semaphore set keyed on a file of dir, and the
// files: the one sweep of what a test left in a subpool directory.
inline void sweepFilesIn(const std::string& dir) {
  for (const std::string& f : filesIn(dir)) {
    for (int id : {xcsFTOK_SEMAPHORE, xcsFTOK_MEMORY}) {
      const key_t k = xcsFtok(f.c_str(), id);
      if (k == static_cast<key_t>(-1)) continue;
      const int shm = shmget(k, 0, 0);
      if (shm >= 0) shmctl(shm, IPC_RMID, nullptr);
      const int sem = semget(k, 0, 0);
      if (sem >= 0) semctl(sem, 0, IPC_RMID);
    }
    unlink(f.c_str());
  }
}

// Sweeps every directory of a subpool and removes the subpools lock,
// whatever the test did.  With removeTree it also removes the subpool's
// directories and the files left in its own directory (status file and its
// companions included).
struct SubpoolGuard {
  std::string name;
  bool removeTree = false;
  explicit SubpoolGuard(std::string n, bool tree = false) : name(std::move(n)), removeTree(tree) {}
  SubpoolGuard(const SubpoolGuard&) = delete;
  SubpoolGuard& operator=(const SubpoolGuard&) = delete;
  ~SubpoolGuard() {
    for (const char* leaf : {"shmem", "isem", "esem", "msem", "ssem"}) {
      sweepFilesIn(subpoolDir(name) + "/" + leaf);
      if (removeTree) rmdir((subpoolDir(name) + "/" + leaf).c_str());
    }
    if (removeTree) {
      for (const std::string& f : filesIn(subpoolDir(name))) {
        unlink(f.c_str());
        rmdir(f.c_str());
      }
      rmdir(subpoolDir(name).c_str());
    }
    vkmtest::removeSubpoolsLock(vkmtest::dataRoot());
  }
};

// A subpool started for one test and ended after it: the process's private
// subpool, or a non-persistent shared subpool of the test's own name whose
// files, segments and semaphores are swept whatever the test left.
enum class SubpoolKind { Private, Shared };

template <SubpoolKind Kind>
class SubpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (Kind == SubpoolKind::Private) {
      ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr,
                              &subpool_),
                0u);
    } else {
      name_ = vkmtest::uniqueName("QM");
      guard_ = std::make_unique<SubpoolGuard>(name_, true);
      ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE, xcsATTR_NONPERSISTENT, name_.c_str(), nullptr,
                              &subpool_),
                0u);
    }
  }
  void TearDown() override {
    EXPECT_EQ(xcsTerminate(subpool_, Kind == SubpoolKind::Private ? xcsTERM_PRIVATE
                                                                  : xcsTERM_DESTROY),
              0u);
  }

  std::string name_;  // the shared subpool's name; empty for the private one
  std::unique_ptr<SubpoolGuard> guard_;
  HSUBPOOL subpool_{};
};

using PrivateSubpool = SubpoolTest<SubpoolKind::Private>;
using SharedSubpool = SubpoolTest<SubpoolKind::Shared>;

}  // namespace sptest
