// Test support for shared subpools: the subpool's directory and a guard that
// removes whatever a test left of a subpool, even when the test failed.
#pragma once

#include <dirent.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "vkmtest.h"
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

}  // namespace sptest
