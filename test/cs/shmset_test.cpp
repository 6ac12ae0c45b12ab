// Sets and blocks: creation refusals and anonymous names, the subpool's
// limit of 100 sets, block layout and clearing, growth into a next extent,
// refused double frees and mismatched handles, and a second process that
// connects by name and reads what the first wrote.
#include <sys/stat.h>

#include <cstring>

#include "shm_support.h"

namespace {

using shmtest::Subpool;

class Sets : public Subpool {
 protected:
  xcsRC create(const char* name, u32 size, u32 control, u32 options, HSHMEMS* set) {
    HSHMEMB cb{};
    HMTX cm{};
    return xcsCreateSharedMemSet2(handle_, name, nullptr, 0, size, control, options, set, &cb, &cm);
  }
  std::string extentFile(const char* set, int n) {
    char buf[32];
    snprintf(buf, sizeof buf, "%s.%03d", set, n);
    return shmtest::shmemDir(name_) + "/" + buf;
  }
};

TEST_F(Sets, CreationRefusals) {
  struct Case {
    const char* name;
    u32 size;
    u32 control;
    u32 options;
    xcsRC want;
  } cases[] = {
      {"ELEVENCHARS", 1000, 0, 0, xecS_E_INVALID_NAME},
      {"", 1000, 0, 0, xecS_E_INVALID_NAME},
      {"a/b", 1000, 0, 0, xecS_E_INVALID_NAME},
      {"../x", 1000, 0, 0, xecS_E_INVALID_NAME},
      {".", 1000, 0, 0, xecS_E_INVALID_NAME},
      {"..", 1000, 0, 0, xecS_E_INVALID_NAME},
      {"ZERO", 0, 0, 0, xecS_E_INVALID_SIZE},
      {"ONE", 1, 0, 0, xecS_E_MUST_BE_FINITE},
      {"SMALL", 100, 200, 0, xecS_E_CONTROL_SIZE_BAD},
      {"ELEVENCHARS", 1000, 0, xcsSHM_MUTEX, xecS_E_CONTROL_SIZE_BAD},
      {"TENCHARSOK", 1000, 0, 0, 0},
      {"TENCHARSOK", 1000, 0, 0, xecS_E_SET_EXISTS},
      {"TWO", 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    HSHMEMS set = NULL_HSHMEMS;
    EXPECT_EQ(create(c.name, c.size, c.control, c.options, &set), c.want) << c.name << " " << c.size;
  }
  EXPECT_TRUE(shmtest::filesIn(shmtest::shmemDir(name_)).size() == 3u);  // SUBPOOL + 2
}

TEST_F(Sets, UnnamedSetsAreAnonAndTheHundredAndFirstIsRefused) {
  std::vector<HSHMEMS> sets;
  for (int i = 0; i < 3; i++) {
    HSHMEMS s = NULL_HSHMEMS;
    ASSERT_EQ(create(nullptr, 100, 0, 0, &s), 0u);
    sets.push_back(s);
  }
  for (int i = 0; i < 3; i++) {
    char name[16];
    snprintf(name, sizeof name, "Anon%03d", i + 1);
    HSHMEMS h = NULL_HSHMEMS;
    HSHMEMB cb{};
    HMTX cm{};
    EXPECT_EQ(xcsConnectSharedMem(handle_, name, 0, &h, &cb, &cm), xecS_W_ALREADY_CONNECTED);
    EXPECT_TRUE(xcsSameHSHMEMS(h, sets[i])) << name;
    EXPECT_EQ(access(extentFile(name, 0).c_str(), F_OK), 0) << name;
  }
  // "SUBPOOL" and the three above: 96 more fit, the next is refused.
  for (int i = 0; i < 96; i++) {
    HSHMEMS s = NULL_HSHMEMS;
    ASSERT_EQ(create(nullptr, 2, 0, 0, &s), 0u) << i;
  }
  // The refused set is not left made: no backing file, no segment attached.
  auto attachedSegments = [] {
    const std::string maps = vkmtest::readFile("/proc/self/maps");
    size_t n = 0;
    for (size_t at = maps.find("/SYSV"); at != std::string::npos; at = maps.find("/SYSV", at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t before = attachedSegments();
  HSHMEMS s = NULL_HSHMEMS;
  EXPECT_EQ(create("LAST", 2, 0, 0, &s), xecSTOP);
  EXPECT_NE(access(extentFile("LAST", 0).c_str(), F_OK), 0);
  EXPECT_EQ(attachedSegments(), before);
}

TEST_F(Sets, BlocksCarryHeaderAndTrailerAndAreClearedOnRequest) {
  HSHMEMS set = NULL_HSHMEMS;
  ASSERT_EQ(create("BLOCKS", 64 * 1024, 0, 0, &set), 0u);
  for (u32 size : {2u, 13u, 100u, 4096u}) {
    for (u32 options : {0u, xcsSHM_CLEAR}) {
      HSHMEMB b = NULL_HSHMEMB;
      HMTX m = NULL_HMTX;
      ASSERT_EQ(xcsAllocateMemBlock(set, size, options, &b, &m), 0u);
      EXPECT_TRUE(xcsIsNullHQC(m));
      void* p = nullptr;
      ASSERT_EQ(xcsHSHMEMBtoPTRFn(&b, &p), 0u);
      auto* h = reinterpret_cast<xstBlockHeader*>(static_cast<char*>(p) - 88);
      EXPECT_EQ(memcmp(h->EyeCatcher, "XSHB", 4), 0);
      EXPECT_GE(h->Size, size + 108);
      EXPECT_LE(h->Size, ((size + 3) & ~3u) + 108 + 12);
      const char* end = reinterpret_cast<char*>(h) + h->Size;
      EXPECT_EQ(memcmp(end - 20, "XSHE", 4), 0);
      for (int i = 0; i < 16; i++) EXPECT_EQ(end[-16 + i], i);
      if (options & xcsSHM_CLEAR) {
        std::string zeros(size, '\0');
        EXPECT_EQ(memcmp(p, zeros.data(), size), 0);
      }
      memset(p, 0xA5, size);  // the whole data area is the caller's
      EXPECT_TRUE(xstCheckTailEye(h) && xstCheckTailBlock(h));
      ASSERT_EQ(xcsFreeMemBlock(set, b), 0u);
      EXPECT_NE(memcmp(h->EyeCatcher, "XSHB", 4), 0);
      EXPECT_EQ(xcsFreeMemBlock(set, b), xecS_E_INVALID_HSMB) << "double free";
    }
  }
  HSHMEMB b = NULL_HSHMEMB;
  EXPECT_EQ(xcsAllocateMemBlock(set, 1, 0, &b, nullptr), xecS_E_MUST_BE_FINITE);
  EXPECT_EQ(xcsAllocateMemBlock(set, 0, 0, &b, nullptr), xecS_E_BLOCKSIZEZERO);
  EXPECT_EQ(xcsAllocateMemBlock(NULL_HSHMEMS, 8, 0, &b, nullptr), xecS_E_INVALID_HSMS);
  EXPECT_EQ(xcsDestroySharedMemSet(set, 0), 0u);
}

TEST_F(Sets, DoubleFreeAfterMergeDoesNotCorruptTheFreeTree) {
  HSHMEMS set = NULL_HSHMEMS;
  ASSERT_EQ(create("MERGE", 8192, 0, 0, &set), 0u);
  HSHMEMB a{}, b{}, c{};
  ASSERT_EQ(xcsAllocateMemBlock(set, 500, 0, &a, nullptr), 0u);
  ASSERT_EQ(xcsAllocateMemBlock(set, 500, 0, &b, nullptr), 0u);
  ASSERT_EQ(xcsAllocateMemBlock(set, 500, 0, &c, nullptr), 0u);
  ASSERT_EQ(xcsFreeMemBlock(set, a), 0u);
  ASSERT_EQ(xcsFreeMemBlock(set, b), 0u);  // merges with a's chunk
  EXPECT_EQ(xcsFreeMemBlock(set, b), xecS_E_INVALID_HSMB);
  EXPECT_EQ(xcsFreeMemBlock(set, a), xecS_E_INVALID_HSMB);
  // The tree still hands out exactly the room there is.
  HSHMEMB d{}, e{};
  EXPECT_EQ(xcsAllocateMemBlock(set, 1100, 0, &d, nullptr), 0u);
  EXPECT_EQ(xcsAllocateMemBlock(set, 500, 0, &e, nullptr), 0u);
  EXPECT_NE(d.Offset, e.Offset);
  EXPECT_EQ(xcsDestroySharedMemSet(set, 0), 0u);
}

TEST_F(Sets, GrowableSetGrowsIntoTheNextExtentOthersRefuse) {
  HSHMEMS fixed = NULL_HSHMEMS, grows = NULL_HSHMEMS;
  ASSERT_EQ(create("FIXED", 2000, 0, 0, &fixed), 0u);
  ASSERT_EQ(create("GROWS", 2000, 0, xcsSHM_GROWABLE, &grows), 0u);
  HSHMEMB b{};
  EXPECT_EQ(xcsAllocateMemBlock(fixed, 5000, 0, &b, nullptr), xecS_E_NO_MEM);
  EXPECT_NE(access(extentFile("FIXED", 1).c_str(), F_OK), 0);
  ASSERT_EQ(xcsAllocateMemBlock(grows, 5000, 0, &b, nullptr), 0u);
  EXPECT_NE(b.Shmid, grows.Shmid) << "block lies in the new extent";
  EXPECT_EQ(access(extentFile("GROWS", 1).c_str(), F_OK), 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(b.Shmid, IPC_STAT, &ds), 0);
  EXPECT_GE(ds.shm_segsz, 5000u + 108u);
  void* p = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&b, &p), 0u);
  memset(p, 1, 5000);
  const int second = b.Shmid;
  EXPECT_EQ(xcsFreeMemBlock(grows, b), 0u);
  EXPECT_EQ(xcsDestroySharedMemSet(grows, 0), 0u);
  EXPECT_FALSE(shmtest::segmentExists(second));
  EXPECT_FALSE(shmtest::segmentExists(grows.Shmid));
  EXPECT_NE(access(extentFile("GROWS", 1).c_str(), F_OK), 0);
  EXPECT_EQ(xcsDestroySharedMemSet(fixed, 0), 0u);
}

// A set with all its 128 extents is full: a block that fits none of them
// gets no memory (a code its caller answers, as for a set that may not
// grow), no stop and no record, and one that fits the room left is still
// given; the extension service asked for a 129th extent makes none and
// answers the request.
TEST_F(Sets, AGrowableSetAtItsLastExtentAnswersNoMemory) {
  HSHMEMS set = NULL_HSHMEMS;
  ASSERT_EQ(create("FILLS", 2000, 0, xcsSHM_GROWABLE, &set), 0u);
  // Extents of at most 8192 bytes: each holds one block of 5000.
  sp_->ExtentSizeHi = 8192;
  xstSetControlBlock* scb = nullptr;
  ConnExtentList* extents = nullptr;
  ASSERT_EQ(xihGetSetConnDetailsFromListBySH(CSCtrl->SetConnections, set, &scb, nullptr, nullptr,
                                             nullptr, &extents),
            0u);
  std::vector<HSHMEMB> blocks;
  while (scb->ExtentList.highwater < xstMAX_EXTENTS) {
    HSHMEMB b{};
    ASSERT_EQ(xcsAllocateMemBlock(set, 5000, 0, &b, nullptr), 0u) << scb->ExtentList.highwater;
    blocks.push_back(b);
  }
  EXPECT_EQ(blocks.size(), xstMAX_EXTENTS - 1);
  const size_t recordsBefore = vkmtest::filesIn(vkmtest::dataRoot() + "/errors").size();
  HSHMEMB refused{};
  EXPECT_EQ(xcsAllocateMemBlock(set, 5000, 0, &refused, nullptr), xecS_E_NO_MEM);
  EXPECT_EQ(scb->ExtentList.highwater, xstMAX_EXTENTS);
  EXPECT_NE(access(extentFile("FILLS", 128).c_str(), F_OK), 0);
  HSHMEMB small{};
  EXPECT_EQ(xcsAllocateMemBlock(set, 1000, 0, &small, nullptr), 0u);
  const u32 count = scb->ExtensionCount;
  scb->ExtensionRequested = 1;
  scb->RequestedExtensionSize = 8192;
  EXPECT_EQ(xcsCheckExtendMemory(handle_), 0u);
  EXPECT_EQ(scb->ExtensionRequested, 0u);
  EXPECT_EQ(scb->ExtensionCount, count + 1);
  EXPECT_EQ(scb->ExtentList.highwater, xstMAX_EXTENTS);
  EXPECT_EQ(vkmtest::filesIn(vkmtest::dataRoot() + "/errors").size(), recordsBefore);
  std::vector<int> shmids;
  for (u32 i = 0; i < xstMAX_EXTENTS; ++i) shmids.push_back(scb->ExtentList.Shmids[i]);
  EXPECT_EQ(xcsFreeMemBlock(set, small), 0u);
  for (const HSHMEMB& b : blocks) EXPECT_EQ(xcsFreeMemBlock(set, b), 0u);
  EXPECT_EQ(xcsDestroySharedMemSet(set, 0), 0u);
  for (int id : shmids) EXPECT_FALSE(shmtest::segmentExists(id)) << id;
}

// The set name in the set control block is written by every attached
// process: a name rewritten to leave shmem makes no file anywhere when the
// set grows.
TEST_F(Sets, RewrittenSetNameNeverPlacesAnExtentFileOutsideShmem) {
  HSHMEMS grows = NULL_HSHMEMS;
  ASSERT_EQ(create("GROWN", 2000, 0, xcsSHM_GROWABLE, &grows), 0u);
  xstSetControlBlock* scb = nullptr;
  ConnExtentList* extents = nullptr;
  ASSERT_EQ(xihGetSetConnDetailsFromListBySH(CSCtrl->SetConnections, grows, &scb, nullptr,
                                             nullptr, nullptr, &extents),
            0u);
  char saved[sizeof scb->Name];
  memcpy(saved, scb->Name, sizeof saved);
  const std::string outside = vkmtest::dataRoot() + "/qmgrs/x.001";
  for (const char* bad : {"../../x", "..", "a/b"}) {
    SCOPED_TRACE(bad);
    snprintf(scb->Name, sizeof scb->Name, "%s", bad);
    HSHMEMB b{};
    EXPECT_NE(xcsAllocateMemBlock(grows, 5000, 0, &b, nullptr), 0u);
    EXPECT_NE(access(outside.c_str(), F_OK), 0);
    EXPECT_NE(access((vkmtest::dataRoot() + "/qmgrs/" + name_ + "/a").c_str(), F_OK), 0);
  }
  memcpy(scb->Name, saved, sizeof saved);
  EXPECT_EQ(xcsDestroySharedMemSet(grows, 0), 0u);
}

TEST_F(Sets, FreeWithAnotherSetsHandleIsStopAndChangesNothing) {
  HSHMEMS one = NULL_HSHMEMS, two = NULL_HSHMEMS;
  ASSERT_EQ(create("ONE", 4000, 0, 0, &one), 0u);
  ASSERT_EQ(create("TWO", 4000, 0, 0, &two), 0u);
  HSHMEMB b{};
  ASSERT_EQ(xcsAllocateMemBlock(one, 64, 0, &b, nullptr), 0u);
  EXPECT_EQ(xcsFreeMemBlock(two, b), xecSTOP);
  EXPECT_EQ(xcsFreeMemBlock(one, b), 0u);
  EXPECT_EQ(xcsDestroySharedMemSet(one, 0), 0u);
  EXPECT_EQ(xcsDestroySharedMemSet(two, 0), 0u);
}

TEST_F(Sets, ControlBlockIsMadeWithTheSet) {
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB cb = NULL_HSHMEMB;
  HMTX cm{};
  ASSERT_EQ(xcsCreateSharedMemSet2(handle_, "CTL", nullptr, 0, 300, 300, xcsSHM_CLEAR, &set, &cb,
                                   &cm),
            0u);
  EXPECT_FALSE(xcsIsNullHSHMEMB(cb));
  EXPECT_TRUE(xcsIsNullHQC(cm));
  HSHMEMS again = NULL_HSHMEMS;
  HSHMEMB cb2{};
  EXPECT_EQ(xcsConnectSharedMem(handle_, "CTL", 0, &again, &cb2, &cm), xecS_W_ALREADY_CONNECTED);
  EXPECT_TRUE(xcsSameHSHMEMB(cb, cb2));
  EXPECT_EQ(xcsDestroySharedMemSet(set, 0), 0u);
}

// A forked child drops what it inherited, attaches the subpool and the set
// afresh by name, and reads through a block handle what the parent wrote.
TEST_F(Sets, SecondProcessConnectsByNameAndReadsThroughAHandle) {
  HSHMEMS set = NULL_HSHMEMS;
  ASSERT_EQ(create("SHARED", 8000, 0, 0, &set), 0u);
  HSHMEMB b{};
  ASSERT_EQ(xcsAllocateMemBlock(set, 64, xcsSHM_CLEAR, &b, nullptr), 0u);
  char* p = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&b, reinterpret_cast<void**>(&p)), 0u);
  strcpy(p, "written by the parent");
  const std::string spName = name_;
  int status = vkmtest::runInChild([&]() {
    xcsClearCS();
    HSUBPOOL mini{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &mini) != 0)
      return 1;
    xihSubpoolCtl* sp = nullptr;
    if (ConnectToSubpoolSharedMem(spName.c_str(), vkmtest::dataRoot().c_str(), 0x1000, &sp) != 0)
      return 2;
    HSHMEMS h = NULL_HSHMEMS;
    HSHMEMB cb{};
    HMTX cm{};
    if (xcsConnectSharedMem(sp->Handle, "SHARED", 0, &h, &cb, &cm) != 0) return 3;
    if (!xcsSameHSHMEMS(h, set)) return 4;
    char* q = nullptr;
    if (xcsHSHMEMBtoPTRFn(&b, reinterpret_cast<void**>(&q)) != 0 || q == nullptr) return 5;
    if (strcmp(q, "written by the parent") != 0) return 7;
    strcpy(q + 32, "child");
    if (xcsDisconnectSharedMem(h) != 0) return 8;  // the parent stays connected
    if (DisconnectFromSubpoolSharedMem(sp) != 0) return 9;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  EXPECT_STREQ(p + 32, "child");
  // The child's entries are gone again; the parent is the last one.
  EXPECT_EQ(xcsDisconnectSharedMem(set), xecS_I_NO_OTHER_CONNS);
  HSHMEMS h = NULL_HSHMEMS;
  HSHMEMB cb{};
  HMTX cm{};
  ASSERT_EQ(xcsConnectSharedMem(handle_, "SHARED", 0, &h, &cb, &cm), 0u);
  EXPECT_EQ(xcsDestroySharedMemSet(h, 0), 0u);
  HSHMEMS gone = NULL_HSHMEMS;
  EXPECT_EQ(xcsConnectSharedMem(handle_, "SHARED", 0, &gone, &cb, &cm), xecS_E_MEM_SET_NOT_FOUND);
}

// A conditional destroy leaves a set that another living process is
// connected to; once that process has disconnected, or was killed (a killed
// process never takes itself off the list), the set goes.
TEST_F(Sets, ConditionalDestroyWhileAnotherProcessIsConnected) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "disconnected");
    HSHMEMS set = NULL_HSHMEMS;
    ASSERT_EQ(create(killed ? "KILLED" : "INUSE", 4000, 0, 0, &set), 0u);
    int toChild[2], toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const std::string spName = name_;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      xihSubpoolCtl* sp = nullptr;
      HSHMEMS h = NULL_HSHMEMS;
      char c = shmtest::childConnectToSet(spName, killed ? "KILLED" : "INUSE", &sp, &h) ? 'c' : 'x';
      (void)!write(toParent[1], &c, 1);
      (void)!read(toChild[0], &c, 1);
      xcsDisconnectSharedMem(h);
      DisconnectFromSubpoolSharedMem(sp);
      _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(toParent[0], &c, 1), 1);
    EXPECT_EQ(c, 'c');
    EXPECT_EQ(xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED), xecS_E_SEG_IN_USE);
    EXPECT_TRUE(shmtest::segmentExists(set.Shmid));
    if (killed) kill(pid, SIGKILL);
    (void)!write(toChild[1], &c, 1);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!killed) {
      EXPECT_TRUE(vkmtest::exitedWith(status, 0));
    }
    EXPECT_EQ(xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED), 0u);
    EXPECT_FALSE(shmtest::segmentExists(set.Shmid));
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
  }
}

// A conditional destroy by a process with no connection of its own to the
// set: its temporary connection is the only one, so the set goes.  A list
// whose count its table cannot hold (written by another process) is never
// read past its table: the set stays.
TEST_F(Sets, ConditionalDestroyWithoutOwnConnectionAndWithABadCount) {
  struct Case {
    const char* what;
    bool badCount;
  };
  for (const Case& c : {Case{"no connection of its own", false},
                        Case{"count beyond the table", true}}) {
    SCOPED_TRACE(c.what);
    HSHMEMS set = NULL_HSHMEMS;
    ASSERT_EQ(create("LONE", 4000, 0, 0, &set), 0u);
    xstSetControlBlock* scb = nullptr;
    ConnExtentList* extents = nullptr;
    ASSERT_EQ(xihGetSetConnDetailsFromListBySH(CSCtrl->SetConnections, set, &scb, nullptr,
                                               nullptr, nullptr, &extents),
              0u);
    void* base = nullptr;
    ASSERT_EQ(xstGetConnExtentDetails(extents, set.Shmid, &base), 0u);
    const size_t offset = static_cast<size_t>(reinterpret_cast<char*>(scb) - static_cast<char*>(base));
    const xcsRC gone = xcsDisconnectSharedMem(set);
    ASSERT_TRUE(gone == 0 || gone == xecS_I_NO_OTHER_CONNS) << gone;
    if (c.badCount) {
      // Another process writes the count after the last one went.
      void* raw = shmat(set.Shmid, nullptr, 0);
      ASSERT_NE(raw, reinterpret_cast<void*>(-1));
      auto* list = &reinterpret_cast<xstSetControlBlock*>(static_cast<char*>(raw) + offset)->ConnProcesses;
      list->Count = list->Capacity + 1000;
      shmdt(raw);
    }
    const std::string spName = name_;
    const int status = vkmtest::runInChild([&] {
      xcsClearCS();
      HSUBPOOL mini{};
      xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &mini);
      xihSubpoolCtl* sp = nullptr;
      if (ConnectToSubpoolSharedMem(spName.c_str(), vkmtest::dataRoot().c_str(), 0x1000, &sp) !=
          0) {
        return 1;
      }
      const xcsRC rc = xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED);
      DisconnectFromSubpoolSharedMem(sp);
      return (rc == 0) == !c.badCount ? 0 : 2;
    });
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
    EXPECT_EQ(shmtest::segmentExists(set.Shmid), c.badCount);
    if (c.badCount) {
      void* raw = shmat(set.Shmid, nullptr, 0);
      ASSERT_NE(raw, reinterpret_cast<void*>(-1));
      reinterpret_cast<xstSetControlBlock*>(static_cast<char*>(raw) + offset)->ConnProcesses.Count = 0;
      shmdt(raw);
      EXPECT_EQ(xcsDestroySharedMemSet(set, 0), 0u);
    }
  }
}

}  // namespace
