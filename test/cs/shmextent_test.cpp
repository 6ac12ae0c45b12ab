// Extents: segment size, key and mode from the backing file, the "XSSC"
// header, attaching through the file from a second process, removal with
// the file, the 128-extent limit, keys shared with live segments, and the
// extent lock of a holder that died mid-change, and headers, control blocks
// and block sizes that another attached process rewrote.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <vector>

#include "attack_support.h"
#include "shm_support.h"

namespace {

class Extents : public shmtest::Subpool {
 protected:
  void SetUp() override {
    shmtest::Subpool::SetUp();
    ASSERT_EQ(xstCreateConnExtentList(&list_), 0u);
  }
  void TearDown() override {
    xstDestroyConnExtentList(list_);
    shmtest::Subpool::TearDown();
  }
  std::string path(const char* file) { return shmtest::shmemDir(name_) + "/" + file; }
  // An extent of the subpool made for a test of forged contents, and its
  // size by the kernel (0 when it could not be made).
  u32 forgeable(const char* file, u32 size, i32* id, void** base) {
    struct shmid_ds ds;
    if (xstCreateExtent2(path(file).c_str(), 0, size, id, base, list_) != 0 ||
        shmctl(*id, IPC_STAT, &ds) != 0) {
      return 0;
    }
    return static_cast<u32>(ds.shm_segsz);
  }
  static constexpr HSHMEMS kNoSet{0, 0, 0, {0, 0, 0, 0}};
  ConnExtentList* list_ = nullptr;
  // Taking over the lock of a dead holder needs the installation's lock.
  shmtest::FixLockFile fixLock_;
};

TEST_F(Extents, SizeKeyModeHeaderAndSecondProcessAttach) {
  for (u32 attrs : {0u, 0x100u}) {
    const std::string p = path(attrs ? "EVERY.000" : "GROUP.000");
    i32 id = -1;
    void* base = nullptr;
    ASSERT_EQ(xstCreateExtent2(p.c_str(), attrs, 1001, &id, &base, list_), 0u);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    const u32 nameSpace = (static_cast<u32>(p.size()) + 1 + 3) & ~3u;
    EXPECT_EQ(ds.shm_segsz, 48u + nameSpace + 1004u);
    EXPECT_EQ(ds.shm_perm.__key, xcsFtok(p.c_str(), 'S'));
    const unsigned mode = attrs ? 0666 : 0660;
    EXPECT_EQ(ds.shm_perm.mode & 0777, mode);
    struct stat st;
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_EQ(st.st_size, 0);
    auto* h = static_cast<xstExtentHeader*>(base);
    EXPECT_EQ(memcmp(h->EyeCatcher, "XSSC", 4), 0);
    EXPECT_EQ(h->Shmid, id);
    EXPECT_EQ(h->RequestedSize, 1001u);
    EXPECT_STREQ(static_cast<char*>(base) + h->NameOffset, p.c_str());
    strcpy(static_cast<char*>(base) + ds.shm_segsz - 16, "marker");
    int status = vkmtest::runInChild([&]() {
      ConnExtentList* l = nullptr;
      xstCreateConnExtentList(&l);
      void* b = nullptr;
      i32 got = -1;
      if (xstConnectExtentViaFile(p.c_str(), &b, &got, l) != 0 || got != id) return 1;
      return strcmp(static_cast<char*>(b) + ds.shm_segsz - 16, "marker") == 0 ? 0 : 3;
    });
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
    ASSERT_EQ(xstDestroyExtentBySHMID(list_, id), 0u);
    EXPECT_FALSE(shmtest::segmentExists(id));
    EXPECT_NE(access(p.c_str(), F_OK), 0);
    EXPECT_EQ(xstDeleteExtentFile(p.c_str()), 0u) << "a file already gone is fine";
  }
}

TEST_F(Extents, MissingDirectoryAndMissingSegment) {
  i32 id = -1;
  void* base = nullptr;
  const std::string bad = vkmtest::dataRoot() + "/no/such/dir/X.000";
  EXPECT_EQ(xstCreateExtent2(bad.c_str(), 0, 100, &id, &base, list_), xecSTOP);
  const std::string lone = path("LONE.000");
  ASSERT_EQ(xstCreateExtentFile(lone.c_str(), 0660), 0u);
  EXPECT_EQ(xstConnectExtentViaFile(lone.c_str(), &base, &id, list_), xecS_E_MEM_SET_NOT_FOUND);
  EXPECT_EQ(xstDeleteExtentFile(lone.c_str()), 0u);
}

TEST_F(Extents, OnlyHundredAndTwentyEightExtentsFitTheList) {
  xstExtentList l;
  xstInitExtentList(&l);
  xstExtentHeader h{};
  for (int i = 0; i < 128; i++) {
    h.Shmid = 1000 + i;
    ASSERT_EQ(xstAddExtentToList(&l, &h), 0u) << i;
  }
  h.Shmid = 5000;
  EXPECT_EQ(xstAddExtentToList(&l, &h), xecSTOP);
  EXPECT_EQ(l.highwater, 128u);
}

// A segment under the key with the header of this very file: one in use
// is never taken over; a left-over one is.  (Segments that are no extent
// of this file: keyclash_test.cpp.)
TEST_F(Extents, SegmentUnderTheKeyIsTakenOverOnlyWhenUnusedAndOurs) {
  const std::string p = path("KEYED.000");
  ASSERT_EQ(xstCreateExtentFile(p.c_str(), 0660), 0u);
  const key_t key = xcsFtok(p.c_str(), 'S');
  const int foreign = shmget(key, 8192, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_GE(foreign, 0);
  struct Rm {
    int id;
    ~Rm() { shmctl(id, IPC_RMID, nullptr); }
  } rm{foreign};
  char* f = static_cast<char*>(shmat(foreign, nullptr, 0));
  ASSERT_NE(f, reinterpret_cast<char*>(-1));
  auto* h = reinterpret_cast<xstExtentHeader*>(f);
  memcpy(h->EyeCatcher, "XSSC", 4);
  h->TotalSize = 8192;
  h->NameOffset = 48;
  strcpy(f + 48, p.c_str());
  strcpy(f + 4096, "in use");
  i32 id = -1;
  void* base = nullptr;
  EXPECT_EQ(xstCreateExtent2(p.c_str(), 0, 100, &id, &base, list_), xecSTOP) << "attached";
  EXPECT_STREQ(f + 4096, "in use");
  EXPECT_EQ(xcsFtok(p.c_str(), 'S'), key) << "the file of a live extent was made afresh";
  shmdt(f);
  EXPECT_TRUE(shmtest::segmentExists(foreign));
  // Left over by an earlier run of this very extent: taken over.
  ASSERT_EQ(xstCreateExtent2(p.c_str(), 0, 100, &id, &base, list_), 0u);
  EXPECT_FALSE(shmtest::segmentExists(foreign)) << "the left-over goes, a fresh one is made";
  struct shmid_ds ds {};
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.__key, key);
  EXPECT_EQ(xstDestroyExtentBySHMID(list_, id), 0u);
}

// Another user's segment under the key, even one with a perfect header of
// this very file, is never taken over (it would be root's extent with the
// other user's access), and stays.
TEST_F(Extents, SegmentOfAnotherUserUnderTheKeyIsNeverTakenOver) {
  if (!attack::canSwitchToNobody()) GTEST_SKIP() << "needs root and 'nobody'";
  const std::string p = path("PLANT.000");
  ASSERT_EQ(xstCreateExtentFile(p.c_str(), 0660), 0u);
  const key_t key = xcsFtok(p.c_str(), 'S');
  vkmtest::Channel made;
  const int status = attack::runAsNobody([&] {
    const int id = shmget(key, 8192, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) return 1;
    char* f = static_cast<char*>(shmat(id, nullptr, 0));
    if (f == reinterpret_cast<char*>(-1)) return 2;
    auto* h = reinterpret_cast<xstExtentHeader*>(f);
    memcpy(h->EyeCatcher, "XSSC", 4);
    h->TotalSize = 8192;
    h->NameOffset = 48;
    strcpy(f + 48, p.c_str());
    shmdt(f);
    made.put(id);
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  int planted = -1;
  ASSERT_TRUE(made.get(&planted));
  struct Rm {
    int id;
    ~Rm() { shmctl(id, IPC_RMID, nullptr); }
  } rm{planted};
  i32 id = -1;
  void* base = nullptr;
  EXPECT_EQ(xstCreateExtent2(p.c_str(), 0, 100, &id, &base, list_), xecSTOP);
  EXPECT_TRUE(shmtest::segmentExists(planted));
}

// The header of an extent is writable by every process attached to it: the
// destroy takes the size from the kernel and removes only the extent's own
// backing file, whatever file and size the header claims.
TEST_F(Extents, DestroyIgnoresTheFileAndSizeTheHeaderClaims) {
  const std::string victimDir = vkmtest::dataRoot() + "/victim_" + name_;
  ASSERT_EQ(mkdir(victimDir.c_str(), 0700), 0);
  const std::string victim = victimDir + "/precious";
  FILE* v = fopen(victim.c_str(), "w");
  ASSERT_NE(v, nullptr);
  fputs("keep", v);
  fclose(v);
  const std::string p = path("CLAIM.000");
  // Neighbours the claimed size would run into.
  i32 other = -1;
  void* otherBase = nullptr;
  ASSERT_EQ(xstCreateExtent2(path("NEXT.000").c_str(), 0, 4096, &other, &otherBase, list_), 0u);
  struct Case {
    const char* what;
    std::string claimed;  // the name written into the header
  };
  for (const Case& c : {Case{"a file elsewhere", victim},
                        Case{"a walk out of shmem", shmtest::shmemDir(name_) + "/../../../" +
                                                        victim.substr(victim.rfind("victim_"))},
                        Case{"a link in shmem", shmtest::shmemDir(name_) + "/LINK.000"}}) {
    SCOPED_TRACE(c.what);
    i32 id = -1;
    void* base = nullptr;
    ASSERT_EQ(xstCreateExtent2(p.c_str(), 0, 1000, &id, &base, list_), 0u);
    auto* h = static_cast<xstExtentHeader*>(base);
    const std::string link = shmtest::shmemDir(name_) + "/LINK.000";
    unlink(link.c_str());
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // Room for the claimed name: put it at the end of the data area.
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    const u32 at = static_cast<u32>(ds.shm_segsz - c.claimed.size() - 1);
    memcpy(static_cast<char*>(base) + at, c.claimed.c_str(), c.claimed.size() + 1);
    h->NameOffset = at;
    h->TotalSize = 0x7FFFFFFF;
    EXPECT_EQ(xstDestroyExtentBySHMID(list_, id), 0u);
    EXPECT_FALSE(shmtest::segmentExists(id));
    EXPECT_EQ(vkmtest::readFile(victim), "keep");
    struct stat st;
    EXPECT_EQ(lstat(link.c_str(), &st), 0) << "the link is no backing file of the extent";
    unlink(link.c_str());
    xstDeleteExtentFile(p.c_str());
  }
  EXPECT_TRUE(shmtest::segmentExists(other));
  EXPECT_EQ(memcmp(otherBase, "XSSC", 4), 0);
  EXPECT_EQ(xstDestroyExtentBySHMID(list_, other), 0u);
  unlink(victim.c_str());
  rmdir(victimDir.c_str());
}

TEST_F(Extents, ExtentLockOfADeadHolderStopsAll) {
  const std::string p = path("LOCK.000");
  i32 id = -1;
  void* base = nullptr;
  ASSERT_EQ(xstCreateExtent2(p.c_str(), 0, 256, &id, &base, list_), 0u);
  auto* h = static_cast<xstExtentHeader*>(base);
  int status = vkmtest::runInChild([&]() {
    xstSerialiseExtent(h);  // dies holding it, owner record set
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  EXPECT_NE(h->Owner.ProcessId, 0);
  EXPECT_EQ(xstSerialiseExtent(h), xecSTOP_ALL);
  if (XIHT* t = xihThreadBlock()) t->HeldExtentLock = nullptr;
  h->Owner = xllOwnerRecord{0, 0};
  ASSERT_EQ(xstSerialiseExtent(h), 0u);
  xstReleaseSerialisationOnExtent(h);
  if (XIHT* t = xihThreadBlock()) t->HeldExtentLock = nullptr;
  EXPECT_EQ(xstDestroyExtentBySHMID(list_, id), 0u);
}

// A set's first extent whose header (or control block) another attached
// process rewrote: the offsets and the count are bounded by the segment's
// size as the kernel gives it and by what a set can hold, never by the
// header's TotalSize, and the attach is refused with nothing left attached
// or listed.  Connecting anyway would read the control block (or the name,
// or the extent ids) gigabytes past the segment.
TEST_F(Extents, ForgedFirstExtentIsRefusedAtAttach) {
  const std::string root = vkmtest::dataRoot();
  HSHMEMS set{};
  i32 first = -1;
  xstSetControlBlock* scb = nullptr;
  u32 lo = 0;
  i32 hi = 0x7FFFFFFF;
  ASSERT_EQ(xstCreateSet(root.c_str(), name_.c_str(), "FORGE", nullptr, 2000, 2000, 0, 0, 0, &set,
                         &first, &scb, list_, &lo, &hi),
            0u);
  auto* h = reinterpret_cast<xstExtentHeader*>(reinterpret_cast<char*>(scb) - set.Offset);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(first, IPC_STAT, &ds), 0);
  const u32 segSize = static_cast<u32>(ds.shm_segsz);
  const xstExtentHeader good = *h;
  const u32 goodCount = scb->ExtentList.highwater;
  struct Case {
    const char* what;
    u32 totalSize, nameOffset, controlOffset, count;
    bool byIdToo;  // the name is checked only on the way through the file
  } cases[] = {
      {"control block 4 GiB out", 0xFFFFFFFFu, good.NameOffset, 0xFFFF0000u, goodCount, true},
      {"control block over the end", 0xFFFFFFFFu, good.NameOffset, segSize - 8, goodCount, true},
      {"control block over the header", good.TotalSize, good.NameOffset, 8, goodCount, true},
      {"control block misaligned", good.TotalSize, good.NameOffset, good.SetControlOffset + 2,
       goodCount, true},
      {"name 4 GiB out", 0xFFFFFFFFu, 0xFFFFF000u, good.SetControlOffset, goodCount, false},
      {"name past the end", 0xFFFFFFFFu, segSize, good.SetControlOffset, goodCount, false},
      {"more extents than a set holds", good.TotalSize, good.NameOffset, good.SetControlOffset,
       0x10000u, true},
  };
  ConnExtentList* other = nullptr;
  ASSERT_EQ(xstCreateConnExtentList(&other), 0u);
  const i32 listed = scb->ConnProcesses.Count;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    h->TotalSize = c.totalSize;
    h->NameOffset = c.nameOffset;
    h->SetControlOffset = c.controlOffset;
    scb->ExtentList.highwater = c.count;
    HSHMEMS got{};
    xstSetControlBlock* s = nullptr;
    i32 id = -1;
    EXPECT_EQ(xstConnSharedMemSetByName(root.c_str(), name_.c_str(), "FORGE", 0, &got, nullptr, &id,
                                        &s, other),
              xecS_E_MEM_SET_NOT_FOUND);
    EXPECT_EQ(other->ExtentCount, 0) << "the refused extent is detached again";
    if (c.byIdToo) {
      EXPECT_EQ(xstConnSharedMemSet(first, &got, &s, nullptr, other), xecS_E_INVALID_HSMS);
      EXPECT_EQ(other->ExtentCount, 0);
    }
    EXPECT_EQ(scb->ConnProcesses.Count, listed) << "nothing listed";
    *h = good;
    scb->ExtentList.highwater = goodCount;
  }
  // Unforged, both ways in work.
  HSHMEMS got{};
  xstSetControlBlock* s = nullptr;
  ASSERT_EQ(xstConnSharedMemSet(first, &got, &s, nullptr, other), 0u);
  EXPECT_EQ(got.Offset, set.Offset);
  EXPECT_EQ(xstDisconnectFromSet(s, other), xecS_I_NO_OTHER_CONNS);
  i32 id = -1;
  ASSERT_EQ(xstConnSharedMemSetByName(root.c_str(), name_.c_str(), "FORGE", 0, &got, nullptr, &id,
                                      &s, other),
            0u);
  EXPECT_EQ(id, first);
  EXPECT_EQ(xstDisconnectFromSet(s, other), xecS_I_NO_OTHER_CONNS);
  EXPECT_EQ(other->ExtentCount, 0);
  xstDestroyConnExtentList(other);
  EXPECT_EQ(xstDestroySet(scb, list_), 0u);
  EXPECT_FALSE(shmtest::segmentExists(first));
}

// A segment id from shared memory that names a segment too small for an
// extent header is no extent.
TEST_F(Extents, SegmentTooSmallForAHeaderIsNoExtent) {
  const int tiny = shmget(IPC_PRIVATE, 16, IPC_CREAT | 0600);
  ASSERT_GE(tiny, 0);
  void* base = nullptr;
  EXPECT_EQ(xstConnectExtent(tiny, &base, list_), xecS_E_INVALID_HANDLE);
  EXPECT_EQ(list_->ExtentCount, 0);
  shmctl(tiny, IPC_RMID, nullptr);
}

// Detaching takes the segment id from the process's own record of the
// attachment: a header naming another attached extent must not take that
// one off the list (it would stay listed at an address no longer mapped).
TEST_F(Extents, DetachIgnoresTheSegmentIdTheHeaderClaims) {
  i32 a = -1, b = -1;
  void* baseA = nullptr;
  void* baseB = nullptr;
  ASSERT_EQ(xstCreateExtent2(path("A.000").c_str(), 0, 256, &a, &baseA, list_), 0u);
  ASSERT_EQ(xstCreateExtent2(path("B.000").c_str(), 0, 256, &b, &baseB, list_), 0u);
  static_cast<xstExtentHeader*>(baseA)->Shmid = b;
  EXPECT_EQ(xstDisconnectExtent(baseA, list_), 0u);
  void* p = nullptr;
  EXPECT_EQ(xstGetConnExtentDetails(list_, a, &p), xecS_E_NOT_CONNECTED);
  ASSERT_EQ(xstGetConnExtentDetails(list_, b, &p), 0u);
  EXPECT_EQ(p, baseB);
  EXPECT_EQ(memcmp(p, "XSSC", 4), 0) << "still mapped";
  ASSERT_EQ(xstConnectExtent(a, &p, list_), 0u);
  EXPECT_EQ(xstDestroyExtentBySHMID(list_, a), 0u);
  EXPECT_EQ(xstDestroyExtentBySHMID(list_, b), 0u);
}

// Block frees and allocations bound what shared memory says (the block's
// size, the tree's root, the header's TotalSize) by the kernel's size, so
// nothing is read or carved past the segment.
TEST_F(Extents, ForgedBlockSizeTreeRootAndTotalSizeStayInsideTheSegment) {
  i32 id = -1;
  void* base = nullptr;
  const u32 segSize = forgeable("BLK.000", 2048, &id, &base);
  ASSERT_NE(segSize, 0u);
  auto* h = static_cast<xstExtentHeader*>(base);
  const HSHMEMS zero = kNoSet;
  HSHMEMB blk{};
  ASSERT_EQ(xstAllocBlockInExtent(id, 100, 0, list_, zero, &blk), 0u);
  auto* bh = reinterpret_cast<xstBlockHeader*>(static_cast<char*>(base) + blk.Offset);
  const u32 tree = h->FreeTree;
  const u32 size = bh->Size;
  bh->Size = 0x7FFFFFF0u;
  EXPECT_EQ(xstFreeBlockInExtent(id, list_, blk), xecS_E_INVALID_HSMB);
  EXPECT_EQ(h->FreeTree, tree) << "no chunk reaching past the segment was given back";
  bh->Size = size;
  h->TotalSize = 0xFFFFFFFFu;
  HSHMEMB far = blk;
  far.Offset = 0x7FFF0000u;
  EXPECT_EQ(xstFreeBlockInExtent(id, list_, far), xecS_E_INVALID_HSMB);
  far.Offset = segSize - 8;
  EXPECT_EQ(xstFreeBlockInExtent(id, list_, far), xecS_E_INVALID_HSMB);
  h->FreeTree = 0xFFFFFF00u;
  HSHMEMB more{};
  EXPECT_EQ(xstAllocBlockInExtent(id, 100, 0, list_, zero, &more), xecSTOP);
  h->FreeTree = tree;
  EXPECT_EQ(xstFreeBlockInExtent(id, list_, blk), 0u);
  EXPECT_EQ(xstDestroyExtentBySHMID(list_, id), 0u);
}

// Links deeper in an extent's free-chunk tree that another attached
// process rewrote: every node the allocation or the free follows is kept
// inside the segment by the kernel's size, word-aligned and in address
// order, and a walk cannot go round a cycle.  A damaged tree is answered
// with xecSTOP, nothing outside it touched.  Each row runs in a child with
// ten seconds: on the old code the rows crashed (a link 4 GiB out), hung
// (a cycle) or answered 0 having carved a free node into a live block.
TEST_F(Extents, ForgedLinksDeeperInTheFreeTreeAreDamageNotFollowed) {
  i32 id = -1;
  void* base = nullptr;
  const u32 segSize = forgeable("TREE.000", 4096, &id, &base);
  ASSERT_NE(segSize, 0u) << "no extent";
  // Six blocks A..F; B and D given back: the tree is the tail T with B
  // below it and D below B, the free neighbour of E.
  HSHMEMB blk[6];
  for (HSHMEMB& b : blk) ASSERT_EQ(xstAllocBlockInExtent(id, 100, 0, list_, kNoSet, &b), 0u);
  ASSERT_EQ(xstFreeBlockInExtent(id, list_, blk[1]), 0u);
  ASSERT_EQ(xstFreeBlockInExtent(id, list_, blk[3]), 0u);
  char* p = static_cast<char*>(base);
  auto node = [&](u32 off) { return reinterpret_cast<xstFreeNode*>(p + off); };
  const u32 T = static_cast<xstExtentHeader*>(base)->FreeTree, B = blk[1].Offset, D = blk[3].Offset, A = blk[0].Offset;
  ASSERT_EQ(node(T)->Lower, B);
  ASSERT_EQ(node(B)->Higher, D);
  ASSERT_EQ(node(D)->Lower, 0u);
  const std::vector<char> image(p, p + segSize);
  enum Op { kAlloc, kFree };
  struct Case {
    const char* what;
    Op op;
    std::function<void()> forge;
  } cases[] = {
      {"a deeper link 4 GiB out", kAlloc, [&] { node(D)->Lower = 0xFFFFFF00u; }},
      {"a deeper link past the segment", kAlloc, [&] { node(D)->Higher = segSize + 64; }},
      {"a cycle back up the tree", kAlloc, [&] { node(D)->Higher = B; }},
      {"a deeper node larger than the segment", kAlloc, [&] { node(D)->Size = 0x7FFFFFF0u; }},
      {"a misaligned link", kAlloc, [&] { node(B)->Higher = D + 2; }},
      {"a higher link into a live block below", kAlloc, [&] { node(B)->Higher = A; }},
      {"a neighbour's link 4 GiB out, met by a merge", kFree,
       [&] { node(D)->Lower = 0xFFFFFF00u; }},
      {"a node linked to itself", kFree, [&] { node(B)->Higher = B; }},
      {"a neighbour's size past the segment", kFree, [&] { node(D)->Size = segSize; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.forge();
    const int got = shmtest::inChild([&] {
      HSHMEMB more{};
      const xcsRC rc = c.op == kAlloc ? xstAllocBlockInExtent(id, 16, 0, list_, kNoSet, &more)
                                      : xstFreeBlockInExtent(id, list_, blk[4]);
      // Nothing was carved into the live block A.
      const auto* a = reinterpret_cast<const xstBlockHeader*>(p + A);
      const bool aWhole = xstCheckHead(a) && a->Size == blk[1].Offset - A;
      return rc == xecSTOP && aWhole ? 0 : 1;
    });
    EXPECT_EQ(got, 0) << "-1: the child crashed or hung; 1: answered otherwise";
    memcpy(p, image.data(), segSize);
  }
  // The tree as it was serves and takes blocks again.
  HSHMEMB more{};
  ASSERT_EQ(xstAllocBlockInExtent(id, 16, 0, list_, kNoSet, &more), 0u);
  EXPECT_EQ(xstFreeBlockInExtent(id, list_, more), 0u);
  EXPECT_EQ(xstFreeBlockInExtent(id, list_, blk[4]), 0u);
  EXPECT_EQ(xstDestroyExtentBySHMID(list_, id), 0u);
}

}  // namespace
