// Extents: segment size, key and mode from the backing file, the "XSSC"
// header, attaching through the file from a second process, removal with
// the file, the 128-extent limit, keys shared with live segments, and the
// extent lock of a holder that died mid-change.
#include <sys/stat.h>

#include <cstring>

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
  ConnExtentList* list_ = nullptr;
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

// A key that another file also yields: a live segment under it is never
// taken over; a left-over one of the same file is.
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
  strcpy(f, "someone else's");
  i32 id = -1;
  void* base = nullptr;
  EXPECT_EQ(xstCreateExtent2(p.c_str(), 0, 100, &id, &base, list_), xecSTOP) << "attached";
  EXPECT_STREQ(f, "someone else's");
  // Detached, but its header names another backing file.
  auto* h = reinterpret_cast<xstExtentHeader*>(f);
  memcpy(h->EyeCatcher, "XSSC", 4);
  h->TotalSize = 8192;
  h->NameOffset = 48;
  strcpy(f + 48, "/elsewhere/OTHER.000");
  shmdt(f);
  EXPECT_EQ(xstCreateExtent2(p.c_str(), 0, 100, &id, &base, list_), xecSTOP) << "other file";
  EXPECT_TRUE(shmtest::segmentExists(foreign));
  // Left over by an earlier run of this very extent: taken over.
  f = static_cast<char*>(shmat(foreign, nullptr, 0));
  strcpy(f + 48, p.c_str());
  shmdt(f);
  ASSERT_EQ(xstCreateExtent2(p.c_str(), 0, 100, &id, &base, list_), 0u);
  EXPECT_EQ(id, foreign);
  EXPECT_EQ(xstDestroyExtentBySHMID(list_, id), 0u);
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

}  // namespace
