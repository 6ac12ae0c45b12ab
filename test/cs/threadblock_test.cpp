// Thread control blocks and the thread registry (threaded build).
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "startup_support.h"

using namespace starttest;

namespace {

// A registered thread that stays alive until released, so that the
// registry holds its block meanwhile.
class ParkedThread {
 public:
  ParkedThread() {
    th_ = std::thread([this] {
      block_.store(xihQueryThreadEntry());
      while (!release_.load()) usleep(500);
      if (onRelease_) onRelease_(block_.load());
    });
    while (block_.load() == nullptr) usleep(500);
  }
  ~ParkedThread() { join(); }
  XIHT* block() const { return block_.load(); }
  // Runs fn on the parked thread just before it ends.
  void join(std::function<void(XIHT*)> fn = nullptr) {
    if (!th_.joinable()) return;
    onRelease_ = std::move(fn);
    release_.store(true);
    th_.join();
  }

 private:
  std::atomic<XIHT*> block_{nullptr};
  std::atomic<bool> release_{false};
  std::function<void(XIHT*)> onRelease_;
  std::thread th_;
};

// Walks the registry; returns the number of blocks, or -1 when the links
// are inconsistent (a Prev that does not mirror a Next, or a wrong tail).
int registryLength() {
  int n = 0;
  XIHT* prev = nullptr;
  for (XIHT* x = xihProcess.FirstThread; x != nullptr; x = x->Next) {
    if (x->Prev != prev || ++n > 1000) return -1;
    prev = x;
  }
  return prev == xihProcess.LastThread ? n : -1;
}

int checkInitialValues(const XIHT* t) {
  CHILD_CHECK(memcmp(t->EyeCatcher, "XIHT", 4) == 0);
  CHILD_CHECK(t->Length == sizeof(XIHT));
  CHILD_CHECK(t->StackDepth == 20);
  CHILD_CHECK(t->RecoveryIndex == -1);
  CHILD_CHECK(t->State == xihTS_NO_SIGNALS);
  CHILD_CHECK(t->VerbNesting == 0 && t->DumpListOpen == 0 && t->LibraryThread == 0);
  for (const auto& e : t->AddressCache) CHILD_CHECK(e.Shmid == -2 && e.Address == nullptr);
  for (u32 i = 0; i < xihWAIT_SOCKET_SLOTS; i++) {
    CHILD_CHECK(t->WaitSocket[i] == -1 && t->WaitSocketPath[i] == nullptr);
  }
  CHILD_CHECK(t->DestructorList == nullptr && t->ConnectionCount == 0);
  return 0;
}

}  // namespace

TEST(ThreadBlock, NewThreadGetsNextNumberAndIsAppended) {
  expectChildPasses([] {
    CHILD_CHECK(xppInitialize() == 0);
    XIHT* main = xihThreadBlock();
    CHILD_CHECK(main != nullptr && xihQueryThreadEntry() == main);
    const u32 before = xihProcess.ThreadCounter;
    const int rc = [&] {
      int result = 0;
      std::thread th([&] {
        XIHT* t = xihQueryThreadEntry();
        result = [&] {
          CHILD_CHECK(t != nullptr && t != main);
          CHILD_CHECK(checkInitialValues(t) == 0);
          CHILD_CHECK(pthread_equal(t->ThreadId, pthread_self()));
          CHILD_CHECK(t->xihTid == before + 1 && xihProcess.ThreadCounter == before + 1);
          CHILD_CHECK(xihProcess.LastThread == t && t->Prev == main && main->Next == t);
          CHILD_CHECK(xihQueryThreadEntry() == t);  // later calls: the same block
          CHILD_CHECK(xihProcess.ThreadCounter == before + 1);
          CHILD_CHECK(registryLength() == 2);
          return 0;
        }();
      });
      th.join();
      return result;
    }();
    CHILD_CHECK(rc == 0);
    return 0;
  });
}

// The process's set-up may come after other threads have made and listed
// their blocks: it makes the calling thread's block afresh, in place and
// listed once, and leaves the others listed, so that they end normally (a
// thread whose block is missing from the registry stops the process at its
// end).
TEST(ThreadBlock, XppInitializeKeepsTheOtherThreadsBlocks) {
  expectChildPasses([] {
    CHILD_CHECK(xppInitialize() == 0);
    XIHT* main = xihThreadBlock();
    ParkedThread a, b;
    CHILD_CHECK(registryLength() == 3);
    main->ProbeQuiet = 1;
    main->RecoveryIndex = 4;
    const u32 before = xihProcess.ThreadCounter;
    CHILD_CHECK(xppInitialize() == 0);
    CHILD_CHECK(xihThreadBlock() == main);  // re-initialised in place
    CHILD_CHECK(registryLength() == 3);
    int listed = 0;
    for (XIHT* x = xihProcess.FirstThread; x != nullptr; x = x->Next) {
      listed += x == main;
      CHILD_CHECK(x == main || x == a.block() || x == b.block());
    }
    CHILD_CHECK(listed == 1);
    CHILD_CHECK(main->xihTid == before + 1);
    CHILD_CHECK(main->ProbeQuiet == 0 && main->RecoveryIndex == -1 && main->State == 4);
    a.join();
    b.join();
    CHILD_CHECK(registryLength() == 1 && xihProcess.FirstThread == main);
    return 0;
  });
}

TEST(ThreadBlock, EndingBlockGivesNull) {
  expectChildPasses([] {
    CHILD_CHECK(xppInitialize() == 0);
    ParkedThread t;
    int result = -1;
    t.join([&](XIHT* b) {
      b->EyeCatcher[0] = '?';
      const u32 before = xihProcess.ThreadCounter;
      result = xihQueryThreadEntry() == nullptr && xihThreadBlock() == b &&
                       xihProcess.ThreadCounter == before
                   ? 0
                   : 1;
      b->EyeCatcher[0] = 'X';  // let the thread end free it as usual
    });
    CHILD_CHECK(result == 0);
    return 0;
  });
}

TEST(ThreadBlock, DamagedBlockIsReinitialisedAndRegisteredAgain) {
  expectChildPasses([] {
    CHILD_CHECK(xppInitialize() == 0);
    XIHT* main = xihThreadBlock();
    ParkedThread damaged;
    ParkedThread last;
    XIHT* d = damaged.block();
    CHILD_CHECK(registryLength() == 3 && main->Next == d && d->Next == last.block());
    int result = -1;
    damaged.join([&](XIHT* b) {
      const u32 before = xihProcess.ThreadCounter;
      // Damage beyond the eyecatcher: its links cannot be trusted either.
      memset(b, 0x5A, offsetof(XIHT, Flags));
      XIHT* again = xihQueryThreadEntry();
      result = [&] {
        CHILD_CHECK(again == b);
        CHILD_CHECK(checkInitialValues(b) == 0);
        CHILD_CHECK(b->xihTid == before + 1);
        // Unlinked from its old place and appended once at the tail.
        CHILD_CHECK(registryLength() == 3);
        CHILD_CHECK(main->Next == last.block() && xihProcess.LastThread == b);
        return 0;
      }();
    });
    CHILD_CHECK(result == 0);
    return 0;
  });
}

TEST(ThreadBlock, XppTerminateWithoutPoolThreads) {
  expectChildPasses([] {
    CHILD_CHECK(xppInitialize() == 0);
    CHILD_CHECK(xppTerminate() == 0);
    return 0;
  });
}
