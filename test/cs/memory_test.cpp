// Tagged private memory (xcsGetMem, xcsFreeMem, xcsReallocMem) and the
// address-range check xcsCheckPointer, in the threaded library.
#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vkmtest.h"
#include "subpool_support.h"

namespace {

constexpr size_t kTagLen = sizeof(xcsMemTag);

xcsMemTag tagAt(const void* p) {
  xcsMemTag t;
  memcpy(&t, p, sizeof t);
  return t;
}
const char* headOf(const void* area) { return static_cast<const char*>(area) - kTagLen; }

void expectTag(const xcsMemTag& t, const char* tag, u16 state, u16 comp, u32 fn, u32 len) {
  EXPECT_EQ(std::string(t.Tag, 4), tag);
  EXPECT_EQ(t.State, state);
  EXPECT_EQ(t.Component, comp);
  EXPECT_EQ(t.Function, fn);
  EXPECT_EQ(t.Length, len);
}

// Copies bytes through the kernel, so that a test can look at memory that
// the heap already owns again without the read itself being the fault
// (and without the address sanitizer reporting it).
bool kernelCopy(void* to, const void* from, size_t len) {
  iovec local = {to, len};
  iovec remote = {const_cast<void*>(from), len};
  return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) ==
         static_cast<long>(len);
}

size_t errorFileCount() {
  size_t n = 0;
  if (DIR* d = opendir((vkmtest::dataRoot() + "/errors").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

class PrivateMemory : public sptest::PrivateSubpool {};

TEST_F(PrivateMemory, GetWritesHeadAndIdenticalTailAroundTheArea) {
  for (u32 len : {1u, 7u, 64u, 4096u, 100000u}) {
    SCOPED_TRACE(len);
    void* p = nullptr;
    ASSERT_EQ(xcsGetMem(23, 0x12345, len, 0, &p), 0u);
    ASSERT_NE(p, nullptr);
    expectTag(tagAt(headOf(p)), "XSPG", xcsMEM_IN_USE, 23, 0x12345, len);
    EXPECT_EQ(memcmp(headOf(p), static_cast<char*>(p) + len, kTagLen), 0);
    memset(p, 0xA5, len);  // the whole area is the caller's
    EXPECT_EQ(xcsFreeMem(23, p), 0u);
  }
}

TEST_F(PrivateMemory, ZeroLengthGivesDistinctBlocksWithTailRightAfterHead) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(xcsGetMem(24, 7, 0, 0, &a), 0u);
  ASSERT_EQ(xcsGetMem(24, 8, 0, 0, &b), 0u);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  expectTag(tagAt(headOf(a)), "XSPG", xcsMEM_IN_USE, 24, 7, 0);
  EXPECT_EQ(memcmp(headOf(a), a, kTagLen), 0);  // tail at the area's own address
  EXPECT_EQ(xcsFreeMem(24, a), 0u);
  EXPECT_EQ(xcsFreeMem(24, b), 0u);
}

// The tail lies at the end of the allocation, where neither the C heap nor
// the sanitizer heap keeps its own bookkeeping of a freed chunk, so it still
// shows the freed marking; the head is where the heap links freed chunks.
TEST_F(PrivateMemory, FreeMarksTheTailFreedBeforeReleasing) {
  for (u32 len : {0u, 1u, 100u}) {
    SCOPED_TRACE(len);
    void* p = nullptr;
    void* guard = nullptr;  // keeps the heap from folding the chunk into its top
    ASSERT_EQ(xcsGetMem(23, 5, len, 0, &p), 0u);
    ASSERT_EQ(xcsGetMem(23, 5, 64, 0, &guard), 0u);
    const char* tail = static_cast<char*>(p) + len;
    ASSERT_EQ(xcsFreeMem(23, p), 0u);
    xcsMemTag after;
    ASSERT_TRUE(kernelCopy(&after, tail, sizeof after));
    expectTag(after, "?SPG", xcsMEM_FREED, 23, 5, len);
    EXPECT_EQ(xcsFreeMem(23, guard), 0u);
  }
}

// A get and a free keep the function-stack contract without a scope of
// their own: wherever the ring stands, the history gets each one's entry
// and exit in order and the stack depth comes back; a damaged block goes
// the long way after the free's entry and leaves its exit with xecSTOP.
TEST_F(PrivateMemory, GetAndFreeKeepTheFunctionStackWhereverTheRingStands) {
  XIHT* t = xihThreadBlock();
  ASSERT_NE(t, nullptr);
  const u32 get = fn23::xcsGetMem.id(), release = fn23::xcsFreeMem.id();
  const u32 depth = t->StackDepth;
  for (u32 start : {0u, xihHISTORY_SLOTS - 5, xihHISTORY_SLOTS - 4, xihHISTORY_SLOTS - 3,
                    xihHISTORY_SLOTS - 2, xihHISTORY_SLOTS - 1}) {
    SCOPED_TRACE(start);
    void* p = nullptr;
    t->HistoryIndex = start;
    ASSERT_EQ(xcsGetMem(23, 5, 64, 0, &p), 0u);
    EXPECT_EQ(t->StackDepth, depth);
    ASSERT_EQ(xcsFreeMem(23, p), 0u);
    EXPECT_EQ(t->StackDepth, depth);
    vkmtest::expectTwoCallsInHistory(t, start, get, release);
  }
  void* p = nullptr;
  ASSERT_EQ(xcsGetMem(23, 5, 8, 0, &p), 0u);
  char* head = static_cast<char*>(p) - kTagLen;
  head[1] = 'Z';
  t->HistoryIndex = 30;
  EXPECT_EQ(xcsFreeMem(23, p), xecSTOP);
  EXPECT_EQ(t->StackDepth, depth);
  // The record's own events come between; the exit is the newest event.
  EXPECT_EQ(t->History[(t->HistoryIndex + xihHISTORY_SLOTS - 1) % xihHISTORY_SLOTS],
            xtrExitWord(release, xecSTOP));
  free(head);
}

// Damage cases: the block must be reported and kept away from the heap.
// The test owns the allocation afterwards and gives it back with free().
struct Damage {
  const char* name;
  bool viaRealloc;
  bool tail;  // one byte past the area, else the head's tag
};

class PrivateMemoryDamage : public sptest::PrivateSubpool,
                            public ::testing::WithParamInterface<Damage> {};

TEST_P(PrivateMemoryDamage, IsRefusedAndTheBlockIsNotReleased) {
  const Damage d = GetParam();
  constexpr u32 kLen = 40;
  void* p = nullptr;
  ASSERT_EQ(xcsGetMem(23, 9, kLen, 0, &p), 0u);
  char* head = static_cast<char*>(p) - kTagLen;
  memset(p, 'c', kLen);
  if (d.tail) {
    static_cast<char*>(p)[kLen] = 'Z';
  } else {
    head[1] = 'Z';
  }
  std::vector<char> before(head, head + kLen + 2 * kTagLen);

  void* q = p;
  xcsRC rc = d.viaRealloc ? xcsReallocMem(23, 10, 4 * kLen, 0, &q) : xcsFreeMem(23, p);
  EXPECT_EQ(rc, xecSTOP);
  EXPECT_EQ(q, p);
  std::vector<char> after(head, head + kLen + 2 * kTagLen);  // still ours: not freed
  if (d.tail) {
    // Only the head changes: ?SPG, state 2.
    expectTag(tagAt(head), "?SPG", xcsMEM_DAMAGED, 23, 9, kLen);
    EXPECT_EQ(memcmp(before.data() + kTagLen, after.data() + kTagLen, kLen + kTagLen), 0);
    // A second attempt meets the marked head and still does not release it.
    EXPECT_EQ(xcsFreeMem(23, p), xecSTOP);
    expectTag(tagAt(head), "?SPG", xcsMEM_DAMAGED, 23, 9, kLen);
  } else {
    EXPECT_EQ(before, after);  // an unreadable head: nothing is touched
  }
  free(head);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PrivateMemoryDamage,
    ::testing::Values(Damage{"FreeTail", false, true}, Damage{"FreeHead", false, false},
                      Damage{"ReallocTail", true, true}, Damage{"ReallocHead", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrivateMemory, ReallocOfNullMakesANewBlock) {
  void* p = nullptr;
  ASSERT_EQ(xcsReallocMem(24, 77, 33, 0, &p), 0u);
  ASSERT_NE(p, nullptr);
  expectTag(tagAt(headOf(p)), "XSPG", xcsMEM_IN_USE, 24, 77, 33);
  EXPECT_EQ(memcmp(headOf(p), static_cast<char*>(p) + 33, kTagLen), 0);
  EXPECT_EQ(xcsFreeMem(24, p), 0u);
}

TEST_F(PrivateMemory, ReallocKeepsContentsAndWritesTagsOfTheNewCall) {
  void* p = nullptr;
  ASSERT_EQ(xcsGetMem(23, 1, 10, 0, &p), 0u);
  memcpy(p, "0123456789", 10);
  // Growing far enough that the heap has to move the block, then shrinking.
  for (u32 len : {200000u, 4u}) {
    SCOPED_TRACE(len);
    ASSERT_EQ(xcsReallocMem(24, 2 + len, len, 0, &p), 0u);
    expectTag(tagAt(headOf(p)), "XSPG", xcsMEM_IN_USE, 24, 2 + len, len);
    EXPECT_EQ(memcmp(headOf(p), static_cast<char*>(p) + len, kTagLen), 0);
    EXPECT_EQ(memcmp(p, "0123456789", len < 10 ? len : 10), 0);
  }
  EXPECT_EQ(xcsFreeMem(24, p), 0u);
}

// --- The heap has no room --------------------------------------------------
//
// A 4 GB request normally succeeds on this kind of machine, so these cases
// run in a child whose heap refuses it: an address-space limit for the C
// heap, or sanitizer options (the sanitizer heap would otherwise end the
// process) for which the child has to be started afresh.
constexpr u32 kHuge = 0xFFFFFFF0;
constexpr const char* kNoRoomEnv = "VKM_MEMTEST_NO_HEAP_ROOM";

TEST(PrivateMemoryNoRoom, Launch) {
  int status = vkmtest::runInChild([] {
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    asan += ":allocator_may_return_null=1:max_allocation_size_mb=1024";
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv(kNoRoomEnv, "1", 1);
    vkmtest::execSelf("PrivateMemoryNoRoomInChild.Cases");
    return 99;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 42)) << "child status " << status;
}

TEST(PrivateMemoryNoRoomInChild, Cases) {
  if (getenv(kNoRoomEnv) == nullptr) GTEST_SKIP() << "runs in the child of Launch";
#ifndef __SANITIZE_ADDRESS__
  long pages = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(fscanf(f, "%ld", &pages), 1);
  fclose(f);
  rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (256u << 20);
  rlimit rl = {limit, limit};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &rl), 0);
#endif
  HSUBPOOL h{};
  ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h),
            0u);

  void* none = reinterpret_cast<void*>(1);
  EXPECT_EQ(xcsGetMem(23, 3, kHuge, 0, &none), xecS_E_NONE);
  EXPECT_EQ(none, nullptr);

  void* fresh = reinterpret_cast<void*>(0);
  EXPECT_EQ(xcsReallocMem(23, 3, kHuge, 0, &fresh), xecS_E_NONE);
  EXPECT_EQ(fresh, nullptr);

  // A failed re-size leaves the block as it was, including a state other
  // than 0 that the head and tail carried.
  void* p = nullptr;
  ASSERT_EQ(xcsGetMem(23, 4, 24, 0, &p), 0u);
  memcpy(p, "contents of the old blk", 24);
  const u16 odd = 7;
  memcpy(const_cast<char*>(headOf(p)) + offsetof(xcsMemTag, State), &odd, 2);
  memcpy(static_cast<char*>(p) + 24 + offsetof(xcsMemTag, State), &odd, 2);
  void* q = p;
  EXPECT_EQ(xcsReallocMem(24, 99, kHuge, 0, &q), xecS_E_NONE);
  EXPECT_EQ(q, p);
  expectTag(tagAt(headOf(p)), "XSPG", odd, 23, 4, 24);
  EXPECT_EQ(memcmp(headOf(p), static_cast<char*>(p) + 24, kTagLen), 0);
  EXPECT_EQ(memcmp(p, "contents of the old blk", 24), 0);
  EXPECT_EQ(xcsFreeMem(23, p), 0u);

  EXPECT_EQ(xcsTerminate(h, xcsTERM_PRIVATE), 0u);
  // exit, not _exit: this exec'd program made a data root of its own, and
  // only its exit handlers remove that root and its trace lock and area.
  if (!::testing::Test::HasFailure()) exit(42);
}

// --- xcsCheckPointer --------------------------------------------------------

class CheckPointer : public sptest::PrivateSubpool {
 protected:
  void* map(size_t len, int prot) {
    void* p = mmap(nullptr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    maps_.push_back({p, len});
    return p;
  }
  void TearDown() override {
    for (auto& m : maps_) munmap(m.first, m.second);
    sptest::PrivateSubpool::TearDown();
  }
  std::vector<std::pair<void*, size_t>> maps_;
  const size_t page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
};

TEST_F(CheckPointer, EmptyNegativeAndWrappingRangesAreDenied) {
  char buf[16] = {};
  struct Case {
    const void* address;
    i32 length;
  } cases[] = {
      {buf, 0},
      {buf, -1},
      {buf, INT32_MIN},
      {reinterpret_cast<const void*>(UINTPTR_MAX - 9), 11},  // last byte wraps to 0
      {reinterpret_cast<const void*>(UINTPTR_MAX), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    for (u16 access : {1, 2, 4}) EXPECT_EQ(xcsCheckPointer(c.address, c.length, access),
                                           xecS_I_ACCESS_DENIED);
  }
  EXPECT_EQ(xcsCheckPointer(buf, 16, 2), 0u);
}

TEST_F(CheckPointer, UnmappedAddressIsDeniedWithoutARecord) {
  void* p = mmap(nullptr, page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  ASSERT_EQ(munmap(p, page_), 0);
  const size_t records = errorFileCount();
  EXPECT_EQ(xcsCheckPointer(p, 1, 1), xecS_I_ACCESS_DENIED);
  EXPECT_EQ(xcsCheckPointer(p, 8, 2), xecS_I_ACCESS_DENIED);
  EXPECT_EQ(errorFileCount(), records);
}

TEST_F(CheckPointer, ReadOnlyMappingIsReadableButNotWritable) {
  auto* p = static_cast<char*>(map(2 * page_, PROT_READ));
  EXPECT_EQ(xcsCheckPointer(p, static_cast<i32>(2 * page_), 1), 0u);
  EXPECT_EQ(xcsCheckPointer(p, static_cast<i32>(2 * page_), 2), xecS_I_ACCESS_DENIED);
  EXPECT_EQ(xcsCheckPointer(p + page_, 1, 4), xecS_I_ACCESS_DENIED);
}

TEST_F(CheckPointer, WriteBackLeavesTheBytesUnchanged) {
  auto* p = static_cast<char*>(map(1 << 20, PROT_READ | PROT_WRITE));
  for (size_t i = 0; i < (1 << 20); ++i) p[i] = static_cast<char>(i * 7);
  EXPECT_EQ(xcsCheckPointer(p, 1 << 20, 2), 0u);
  for (size_t i = 0; i < (1 << 20); i += 0x20000) EXPECT_EQ(p[i], static_cast<char>(i * 7));
  EXPECT_EQ(p[(1 << 20) - 1], static_cast<char>(((1 << 20) - 1) * 7));
}

// A write probe must not write anything: a byte read and stored back would
// undo a store that another thread made in between.  One thread counts in a
// word while this one probes the word's bytes for write access; no count
// may be lost.  The counting goes on until this thread has probed a while
// during it, however the two threads are scheduled on a loaded machine.
TEST_F(CheckPointer, WriteProbeKeepsAnotherThreadsStores) {
  alignas(64) static u32 counter;
  counter = 0;
  constexpr u32 kStores = 3000000;
  constexpr u32 kProbesDuring = 1000;
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::atomic<u32> probes{0};
  u32 stores = 0;
  std::thread writer([&] {
    started = true;
    while (stores < kStores || probes.load(std::memory_order_relaxed) < kProbesDuring) {
      __atomic_fetch_add(&counter, 1u, __ATOMIC_RELAXED);
      ++stores;
    }
    done = true;
  });
  while (!started) {
  }
  while (!done) {
    ASSERT_EQ(xcsCheckPointer(&counter, sizeof counter, 2), 0u);
    probes.fetch_add(1, std::memory_order_relaxed);
  }
  writer.join();
  EXPECT_GE(probes.load(), kProbesDuring);
  EXPECT_EQ(__atomic_load_n(&counter, __ATOMIC_RELAXED), stores);
}

// Above 128 KB one byte at every 128 KB step is probed as well, so a hole
// at a step point is found even though the first and last bytes are mapped.
TEST_F(CheckPointer, LargeRangeWithAHoleAtAStepPointIsDenied) {
  constexpr size_t kStep = 0x20000;
  auto* p = static_cast<char*>(map(4 * kStep, PROT_READ | PROT_WRITE));
  ASSERT_EQ(munmap(p + 2 * kStep, page_), 0);
  EXPECT_EQ(xcsCheckPointer(p, static_cast<i32>(4 * kStep), 1), xecS_I_ACCESS_DENIED);
  EXPECT_EQ(xcsCheckPointer(p, static_cast<i32>(4 * kStep), 2), xecS_I_ACCESS_DENIED);
  // Below the hole the same mapping is fine.
  EXPECT_EQ(xcsCheckPointer(p, static_cast<i32>(2 * kStep), 2), 0u);
}

TEST_F(CheckPointer, ReadableLargeBufferIsAccepted) {
  std::vector<char> big(3 << 20, 'x');
  EXPECT_EQ(xcsCheckPointer(big.data(), static_cast<i32>(big.size()), 1), 0u);
  EXPECT_EQ(xcsCheckPointer(big.data(), static_cast<i32>(big.size()), 2), 0u);
}

}  // namespace
