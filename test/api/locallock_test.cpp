// The local thread lock of a process that loads the kernel library and the
// interface library: the queue manager's programs link both, and the kernel
// library takes the kernel services' process unit from the interface
// library, so that there is one copy of its code and its globals and one
// lock, or the two would serialise nothing against each other.
//
// The check runs in a child started afresh, with the address sanitizer's
// one-definition check on: a second copy of the unit's globals fails it.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "api_support.h"

namespace {

#if VKM_THREADED
using LockFn = xcsRC (*)(u32*);
using UnlockFn = xcsRC (*)(void);

constexpr const char* kInChildEnv = "VKM_APITEST_LOCK_CHILD";

TEST(LocalThreadLock, IsOneLockForEveryLibraryThatCarriesIt) {
  const int status = vkmtest::runInChild([] {
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    asan += ":detect_odr_violation=2";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv(kInChildEnv, "1", 1);
    vkmtest::execSelf("LocalThreadLockInChild.*");
    return 99;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 42)) << "child status " << status;
}

TEST(LocalThreadLockInChild, OneLock) {
  if (getenv(kInChildEnv) == nullptr) GTEST_SKIP() << "runs in the child of LocalThreadLock";
  void* core = dlopen(VKM_TEST_QMCORE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(core, nullptr) << dlerror();
  auto coreLock = reinterpret_cast<LockFn>(dlsym(core, "zutLockLocalThreads"));
  auto coreUnlock = reinterpret_cast<UnlockFn>(dlsym(core, "zutUnlockLocalThreads"));
  ASSERT_NE(coreLock, nullptr);
  ASSERT_NE(coreUnlock, nullptr);
  ASSERT_EQ(reinterpret_cast<void*>(coreLock), reinterpret_cast<void*>(&zutLockLocalThreads))
      << "the kernel library carries a copy of the unit of its own";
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
  // The launcher knows the check ran, and passed, by this status.
  if (!::testing::Test::HasFailure()) exit(42);
}
#endif

}  // namespace
