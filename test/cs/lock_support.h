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

#include "ktlxlfs.h"
#include "shm_support.h"
#include "xcs.h"

namespace locktest {

inline long long nowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

template <typename T>
T* cellOf(const HQC& h) {
  void* p = nullptr;
  if (xcsIsNullHQC(h) || xcsHQCtoPTRFn(&h, &p) != 0) return nullptr;
  return static_cast<T*>(p);
}

// Waiters queued on a thread-level lock whose queue starts at head that
// sleep on their own semaphores now.
inline int sleepersFrom(HQC head) {
  int n = 0;
  for (int hops = 0; !xcsIsNullHQC(head) && hops < 1000; ++hops) {
    auto* s = cellOf<xlsSRA>(head);
    if (s == nullptr) break;
    if (semctl(static_cast<int>(s->SemId), static_cast<int>(s->SemNum), GETNCNT) > 0) n++;
    head = s->Next;
  }
  return n;
}

// Waiters asleep on a mutex or event: queued and blocked on their
// semaphores (thread-level mutexes), counted as sleepers on the post
// generation (thread-level events), or blocked on the event's semaphore
// (type 4).
// The queue is walked under the lock's control lock, as the library walks it.
template <typename Cell>
int sleepersOnCell(Cell* c) {
  sembuf b{static_cast<unsigned short>(c->CtlSemNum), -1, SEM_UNDO};
  if (semop(static_cast<int>(c->CtlSemId), &b, 1) != 0) return 0;
  xlfSyncAcquire(c);
  const int n = sleepersFrom(c->Head);
  xlfSyncRelease(c);
  b.sem_op = 1;
  semop(static_cast<int>(c->CtlSemId), &b, 1);
  return n;
}

inline int sleepersOn(const HQC& lock) {
  const u32* words = cellOf<u32>(lock);
  if (words == nullptr) return 0;
  if (words[1] == xlsKIND_MUTEX) return sleepersOnCell(cellOf<xlsMutexCell>(lock));
  if (words[1] == xlsKIND_EVENT)
    return static_cast<int>(xlsAtomic(cellOf<xlsEventCell>(lock)->Sleepers).load());
  auto* c = cellOf<xllSemCell>(lock);
  return semctl(static_cast<int>(c->SemId), static_cast<int>(c->SemNum), GETZCNT);
}

// Waits (up to 20 s) until n waiters sleep on the lock.
inline bool untilAsleep(const HQC& lock, int n = 1) {
  const long long end = nowMs() + 20000;
  while (sleepersOn(lock) < n) {
    if (nowMs() > end) return false;
    usleep(1000);
  }
  return true;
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
