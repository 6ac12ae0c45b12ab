// Tagged private memory in the library without threads: the same block
// layout and damage handling as the threaded build.
#include <cstdlib>
#include <cstring>

#include "vkmtest.h"
#include "subpool_support.h"

namespace {

constexpr size_t kTagLen = sizeof(xcsMemTag);

// Copies the tag out instead of casting the pointer, so p needs no particular alignment.
xcsMemTag tagAt(const void* p) {
  xcsMemTag t;
  memcpy(&t, p, sizeof t);
  return t;
}
// The head tag sits directly before the caller's area, so stepping back one tag also gives the
// start of the allocation.
char* headOf(void* area) { return static_cast<char*>(area) - kTagLen; }

class PrivateMemory : public sptest::PrivateSubpool {};

TEST_F(PrivateMemory, GetReallocAndFreeKeepHeadAndTailInStep) {
  void* p = nullptr;
  ASSERT_EQ(xcsGetMem(23, 40, 0, 0, &p), 0u);
  xcsMemTag head = tagAt(headOf(p));
  EXPECT_EQ(memcmp(head.Tag, "XSPG", 4), 0);
  EXPECT_EQ(head.State, xcsMEM_IN_USE);
  EXPECT_EQ(head.Component, 23);
  EXPECT_EQ(head.Function, 40u);
  EXPECT_EQ(head.Length, 0u);
  // With length 0 the tail tag begins at p itself, and it must equal the head byte for byte.
  EXPECT_EQ(memcmp(headOf(p), p, kTagLen), 0);

  // The block may move, so p is updated and the head looked up again. Both tags take the new owner
  // and length, and the tail now starts at p + 5000.
  ASSERT_EQ(xcsReallocMem(24, 41, 5000, 0, &p), 0u);
  memset(p, 'q', 5000);
  head = tagAt(headOf(p));
  EXPECT_EQ(head.Component, 24);
  EXPECT_EQ(head.Function, 41u);
  EXPECT_EQ(head.Length, 5000u);
  EXPECT_EQ(memcmp(headOf(p), static_cast<char*>(p) + 5000, kTagLen), 0);
  EXPECT_EQ(xcsFreeMem(24, p), 0u);
}

TEST_F(PrivateMemory, OverrunIsRefusedAndTheBlockKept) {
  void* p = nullptr;
  ASSERT_EQ(xcsGetMem(23, 42, 3, 0, &p), 0u);
  // Offsets 0 to 2 belong to the caller; offset 3 is the first byte of the tail tag.
  static_cast<char*>(p)[3] = '!';
  EXPECT_EQ(xcsFreeMem(23, p), xecSTOP);
  xcsMemTag head = tagAt(headOf(p));
  EXPECT_EQ(memcmp(head.Tag, "?SPG", 4), 0);
  EXPECT_EQ(head.State, xcsMEM_DAMAGED);
  void* q = p;
  EXPECT_EQ(xcsReallocMem(23, 43, 10, 0, &q), xecSTOP);
  EXPECT_EQ(q, p);
  // The library refuses a damaged block for good, so the test releases it from its head.
  free(headOf(p));
}

}  // namespace
