// The local thread lock of a process whose libraries both carry the kernel
// services' process unit: the queue manager's programs link the kernel
// library and the interface library, and each copy of the unit must take
// the one lock, or the two would serialise nothing against each other.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api_support.h"

namespace {

#if VKM_THREADED
using LockFn = xcsRC (*)(u32*);
using UnlockFn = xcsRC (*)(void);

TEST(LocalThreadLock, IsOneLockForEveryLibraryThatCarriesIt) {
  void* core = dlopen(VKM_TEST_QMCORE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(core, nullptr) << dlerror();
  auto coreLock = reinterpret_cast<LockFn>(dlsym(core, "zutLockLocalThreads"));
  auto coreUnlock = reinterpret_cast<UnlockFn>(dlsym(core, "zutUnlockLocalThreads"));
  ASSERT_NE(coreLock, nullptr);
  ASSERT_NE(coreUnlock, nullptr);
  ASSERT_NE(reinterpret_cast<void*>(coreLock), reinterpret_cast<void*>(&zutLockLocalThreads))
      << "the kernel library's own copy of the unit";
  std::atomic<int> step{0};
  std::thread kernelSide([&] {
    u32 locked = 0;
    EXPECT_EQ(coreLock(&locked), 0u);
    step = 1;
    while (step.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(coreUnlock(), 0u);
  });
  while (step.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> got{false};
  std::thread librarySide([&] {
    u32 locked = 0;
    EXPECT_EQ(zutLockLocalThreads(&locked), 0u);
    got = true;
    zutUnlockLocalThreads();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(got.load()) << "the interface library's copy took a lock the kernel's holds";
  step = 2;
  kernelSide.join();
  librarySide.join();
  EXPECT_TRUE(got.load());
}
#endif

}  // namespace
