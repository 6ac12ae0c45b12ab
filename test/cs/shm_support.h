// Test support for shared-memory sets: a subpool built in a private test
// directory, and the common sweeper (subpool_support.h) kept on its shmem
// directory, so that nothing is left even when a test fails.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ktlxshm.h"
#include "subpool_support.h"
#include "vkmtest.h"

namespace shmtest {

using vkmtest::filesIn;
using vkmtest::uniqueName;

inline std::string shmemDir(const std::string& subpool) {
  return vkmtest::dataRoot() + "/qmgrs/" + subpool + "/shmem";
}

// Removes whatever a test left in one subpool directory (its shmem
// directory, for the set tests), when the test ends or on request.
struct Sweeper {
  std::string dir;
  ~Sweeper() { sweep(); }
  void sweep() { sptest::sweepFilesIn(dir); }
};

// In a forked child: drops the parent's state, starts the private services
// and connects to the set of the subpool.  True when connected.
inline bool childConnectToSet(const std::string& subpool, const char* set, xihSubpoolCtl** sp,
                              HSHMEMS* h) {
  xcsClearCS();
  HSUBPOOL mini{};
  xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &mini);
  *sp = nullptr;
  *h = NULL_HSHMEMS;
  HSHMEMB cb{};
  HMTX cm{};
  return ConnectToSubpoolSharedMem(subpool.c_str(), vkmtest::dataRoot().c_str(), 0x1000, sp) ==
             0 &&
         xcsConnectSharedMem((*sp)->Handle, set, 0, h, &cb, &cm) == 0;
}

inline bool segmentExists(int shmid) {
  struct shmid_ds ds;
  return shmctl(shmid, IPC_STAT, &ds) == 0;
}

// The installation file vks.ini, and the machine-wide lock (keyed on the
// data root) a process takes to recover a spin lock from a dead holder; the
// test's root gets its own set, removed at the end, and the file is left
// empty, as every test program's root starts with it (later tests of a
// program run whole key their locks on it).
struct FixLockFile {
  std::string path = vkmtest::dataRoot() + "/vks.ini";
  FixLockFile() {
    if (FILE* f = fopen(path.c_str(), "w")) fclose(f);
  }
  ~FixLockFile() {
    const key_t key = xcsFtok(vkmtest::dataRoot().c_str(), xcsFTOK_SEMAPHORE);
    if (key != -1) {
      const int id = semget(key, 0, 0);
      if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    if (FILE* f = fopen(path.c_str(), "w")) fclose(f);
  }
};

// Private services plus a shared subpool built in the test's data root.
class Subpool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &mini_),
              0u);
    name_ = uniqueName("SP");
    sweeper_.dir = shmemDir(name_);
    ASSERT_EQ(xstSharedMemInitPhase1(name_.c_str(), attributes(), vkmtest::dataRoot().c_str(), &sp_),
              0u);
    handle_ = sp_->Handle;
    subpoolShmid_ = handle_.Shmid;
  }
  void TearDown() override {
    if (sp_ != nullptr) {
      EXPECT_EQ(xstSharedMemTermPhase2(sp_), 0u);
    }
    EXPECT_FALSE(segmentExists(subpoolShmid_));
    EXPECT_TRUE(filesIn(sweeper_.dir).empty());
    xcsTerminate(mini_, xcsTERM_DETACH);
  }
  virtual u16 attributes() const { return 0x1000; }

  HSUBPOOL mini_{};
  std::string name_;
  Sweeper sweeper_;
  xihSubpoolCtl* sp_ = nullptr;
  HSUBPOOL handle_{};
  int subpoolShmid_ = -1;
};

// Runs fn in a forked child that has `seconds` to answer: its result
// (0-255) comes back over a pipe, -1 when the child died or hung without
// one (a signal handler of the library may reap the child, so its wait
// status is not used).  For forged shared memory that could crash or hang
// the code under test, the test's own process stays whole.
inline int inChild(const std::function<int()>& fn, unsigned seconds = 10) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    alarm(seconds);
    const unsigned char result = static_cast<unsigned char>(fn());
    if (write(fds[1], &result, 1) != 1) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  unsigned char result = 0;
  ssize_t n = -1;
  // A child that blocked its signals (a walk under a cell lock does) does
  // not end at its alarm: it is killed when its time is well past.
  pollfd pfd{fds[0], POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, static_cast<int>(seconds + 5) * 1000);
  } while (ready < 0 && errno == EINTR);
  if (ready == 1) {
    do {
      n = read(fds[0], &result, 1);
    } while (n < 0 && errno == EINTR);
  } else {
    kill(pid, SIGKILL);
  }
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return n == 1 ? result : -1;
}

}  // namespace shmtest
