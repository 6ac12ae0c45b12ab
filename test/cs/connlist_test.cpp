// Connection lists: thread registrations and their growth, a thread's
// connections dropped at its end, the set-connection cursor, and the
// connected processes of a set as other processes come and go.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "shm_support.h"

namespace {

class Conns : public shmtest::Subpool {
 protected:
  void SetUp() override {
    shmtest::Subpool::SetUp();
    HSHMEMB cb{};
    HMTX cm{};
    ASSERT_EQ(xcsCreateSharedMemSet2(handle_, "CONNS", nullptr, 0, 16 * 1024, 0, 0, &set_, &cb,
                                     &cm),
              0u);
    ASSERT_EQ(xihGetSetConnDetailsFromListBySH(CSCtrl->SetConnections, set_, &scb_, nullptr,
                                               nullptr, nullptr, &extents_),
              0u);
  }
  void TearDown() override {
    EXPECT_EQ(xcsDestroySharedMemSet(set_, 0), 0u);
    shmtest::Subpool::TearDown();
  }
  // A set of 16 KiB more in the subpool, and this process's connection to it.
  void makeSet(const char* name, HSHMEMS* set, xstSetControlBlock** scb,
               ConnExtentList** extents) {
    HSHMEMB cb{};
    HMTX cm{};
    ASSERT_EQ(xcsCreateSharedMemSet2(handle_, name, nullptr, 0, 16 * 1024, 0, 0, set, &cb, &cm),
              0u);
    ASSERT_EQ(xihGetSetConnDetailsFromListBySH(CSCtrl->SetConnections, *set, scb, nullptr,
                                               nullptr, nullptr, extents),
              0u);
  }
  std::vector<i32> processes() {
    i32 pids[64];
    i32 n = xstListConnProcesses(&scb_->ConnProcesses, extents_, pids, 64);
    return std::vector<i32>(pids, pids + (n < 0 ? 0 : n < 64 ? n : 64));
  }
  HSHMEMS set_ = NULL_HSHMEMS;
  xstSetControlBlock* scb_ = nullptr;
  ConnExtentList* extents_ = nullptr;
};

TEST_F(Conns, RegistrationIsOncePerThreadAndTheArrayGrows) {
  HSHMEMS h = NULL_HSHMEMS;
  HSHMEMB cb{};
  HMTX cm{};
  EXPECT_EQ(xcsConnectSharedMem(handle_, "CONNS", 0, &h, &cb, &cm), xecS_W_ALREADY_CONNECTED);
  EXPECT_EQ(extents_->ThreadCount, 1);
  ConnExtentList* l = nullptr;
  ASSERT_EQ(xstCreateConnExtentList(&l), 0u);
  XIHT* t = xihThreadBlock();
  const u32 mine = t->xihTid;
  for (u32 i = 0; i < 17; i++) {
    t->xihTid = 1000 + i;
    ASSERT_EQ(xstRegisterConnectionToSet(l), 0u);
  }
  t->xihTid = mine;
  EXPECT_EQ(l->ThreadCount, 17);
  EXPECT_EQ(l->ThreadCapacity, 32);
  for (u32 i = 0; i < 17; i++) EXPECT_EQ(l->Threads[i], 1000 + i);
  EXPECT_EQ(xstUnregisterConnectionFromSet(l), xecS_E_NOT_CONNECTED);
  xstDestroyConnExtentList(l);
}

struct ThreadArgs {
  HSUBPOOL subpool;
  int result = -1;
  int registeredWhileRunning = 0;
  ConnExtentList* extents = nullptr;
};

void* connectAndEnd(void* arg) {
  auto* a = static_cast<ThreadArgs*>(arg);
  HSUBPOOL mini{};
  if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &mini) != 0) {
    return nullptr;
  }
  HSHMEMS h = NULL_HSHMEMS;
  HSHMEMB cb{};
  HMTX cm{};
  a->result = static_cast<int>(xcsConnectSharedMem(a->subpool, "CONNS", 0, &h, &cb, &cm));
  a->registeredWhileRunning = a->extents->ThreadCount;
  // The thread's last connection ends without a disconnect.
  xcsTerminate(mini, xcsTERM_DETACH);
  return nullptr;
}

TEST_F(Conns, ThreadEndDropsItsRegistrationAndClearsItsCache) {
  ThreadArgs a{handle_};
  a.extents = extents_;
  pthread_t th;
  ASSERT_EQ(pthread_create(&th, nullptr, connectAndEnd, &a), 0);
  pthread_join(th, nullptr);
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.registeredWhileRunning, 2);
  EXPECT_EQ(extents_->ThreadCount, 1) << "only the main thread stays registered";
  EXPECT_EQ(processes().size(), 1u);
  // Thread end with nothing registered still empties the address cache.
  XIHT* t = xihThreadBlock();
  HSHMEMB b{};
  ASSERT_EQ(xcsAllocateMemBlock(set_, 16, 0, &b, nullptr), 0u);
  ASSERT_EQ(xstUnregisterConnectionFromSet(extents_), 0u);
  EXPECT_EQ(xstThreadDestructor(nullptr, nullptr), 0u);
  for (const auto& e : t->AddressCache) EXPECT_EQ(e.Shmid, -2);
  ASSERT_EQ(xstRegisterConnectionToSet(extents_), 0u);
  EXPECT_EQ(xcsFreeMemBlock(set_, b), 0u);
}

TEST_F(Conns, CursorWalksTheConnectionsInSetIdOrder) {
  xcsListHeader list{};
  xstSetControlBlock dummy{};
  ASSERT_EQ(xihAddSetConnToList(&list, HSHMEMS{1, 0, 77, {}}, &dummy, 77, "X", nullptr), 0u);
  i32 cursor = -1;
  xstSetControlBlock* s = nullptr;
  char* name = nullptr;
  ConnExtentList* x = nullptr;
  EXPECT_EQ(xihGetNextSetConnDetailsFromList(&list, &s, &cursor, &name, &x), 0u);
  EXPECT_EQ(cursor, 77);
  EXPECT_EQ(xihGetNextSetConnDetailsFromList(&list, &s, &cursor, &name, &x), xecS_E_NOT_CONNECTED);
  ASSERT_EQ(xihAddSetConnToList(&list, HSHMEMS{1, 0, 5, {}}, &dummy, 5, "Y", nullptr), 0u);
  cursor = -1;
  EXPECT_EQ(xihGetNextSetConnDetailsFromList(&list, &s, &cursor, &name, &x), 0u);
  EXPECT_EQ(cursor, 5);
  EXPECT_EQ(xihGetNextSetConnDetailsFromList(&list, &s, &cursor, &name, &x), 0u);
  EXPECT_EQ(cursor, 77);
  EXPECT_EQ(xihRemoveCurrentSetConnFromList(&list, 77), 0u);
  EXPECT_EQ(xihRemoveCurrentSetConnFromList(&list, 5), 0u);
  EXPECT_EQ(xihRemoveCurrentSetConnFromList(&list, 5), xecS_E_NOT_CONNECTED);
  free(list.Entries);
}

// Children connect and report; the set lists each one while it is
// connected, and a process id that stands twice loses one occurrence.
TEST_F(Conns, ConnectedProcessesOfASet) {
  EXPECT_EQ(processes(), std::vector<i32>{xihProcess.xihPID});
  const std::string spName = name_;
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  std::vector<pid_t> kids;
  for (int k = 0; k < 3; k++) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      xihSubpoolCtl* sp = nullptr;
      HSHMEMS h = NULL_HSHMEMS;
      char c = shmtest::childConnectToSet(spName, "CONNS", &sp, &h) ? 'c' : 'x';
      (void)!write(ready[1], &c, 1);
      (void)!read(go[0], &c, 1);
      const xcsRC rc = xcsDisconnectSharedMem(h);
      DisconnectFromSubpoolSharedMem(sp);
      _exit(rc == 0 ? 0 : 1);
    }
    kids.push_back(pid);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'c');
  }
  std::vector<i32> want{xihProcess.xihPID};
  for (pid_t p : kids) want.push_back(p);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(processes(), want);
  for (size_t k = 0; k < kids.size(); k++) (void)!write(go[1], "g", 1);
  for (pid_t p : kids) {
    int status = 0;
    waitpid(p, &status, 0);
    EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  }
  EXPECT_EQ(processes(), std::vector<i32>{xihProcess.xihPID});
  // Twice the same id: one removal leaves one.
  ASSERT_EQ(xstAddConnProcessToList(&scb_->ConnProcesses, scb_, extents_, set_, 4242, nullptr,
                                    nullptr),
            0u);
  ASSERT_EQ(xstAddConnProcessToList(&scb_->ConnProcesses, scb_, extents_, set_, 4242, nullptr,
                                    nullptr),
            0u);
  EXPECT_EQ(xstDeleteConnProcessFromList(&scb_->ConnProcesses, 4242), 0u);
  EXPECT_EQ(processes().size(), 2u);
  EXPECT_EQ(xstDeleteConnProcessFromList(&scb_->ConnProcesses, 4242), 0u);
  EXPECT_EQ(processes().size(), 1u);
  for (int fd : {go[0], go[1], ready[0], ready[1]}) close(fd);
}

TEST_F(Conns, TableGrowsPast32IntoANewBlock) {
  const HSHMEMB before = scb_->ConnProcesses.list;
  for (i32 i = 0; i < 40; i++) {
    ASSERT_EQ(xstAddConnProcessToList(&scb_->ConnProcesses, scb_, extents_, set_, 900000 + i,
                                      nullptr, nullptr),
              0u);
  }
  EXPECT_EQ(scb_->ConnProcesses.Capacity, 64);
  EXPECT_FALSE(xcsSameHSHMEMB(before, scb_->ConnProcesses.list));
  std::vector<i32> p = processes();
  ASSERT_EQ(p.size(), 41u);
  EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
  for (i32 i = 0; i < 40; i++) {
    ASSERT_EQ(xstDeleteConnProcessFromList(&scb_->ConnProcesses, 900000 + i), 0u);
  }
  EXPECT_EQ(processes().size(), 1u);
}

// The connected-process list's count, capacity and table handle, and the
// links of the set's block list, as another attached process may rewrite
// them: the table is used only where its capacity fits its block and the
// block its segment by the kernel's size, and a walk over the block list
// longer than the set's extents can hold blocks is a cycle.  Each row runs
// in a child with ten seconds, against the set's first extent as it was:
// on the old code the rows crashed (4 GiB of ids cleared), hung (a cycle),
// wrote ids over the next chunk or read ids past the segment.
TEST_F(Conns, ForgedProcessListAndBlockListStayInsideTheSet) {
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(set_.Shmid, IPC_STAT, &ds), 0);
  const u32 segSize = static_cast<u32>(ds.shm_segsz);
  char* first = reinterpret_cast<char*>(scb_) - set_.Offset;
  ASSERT_EQ(memcmp(first, "XSSC", 4), 0);
  HSHMEMB blk[3];
  xstBlockHeader* hdr[3];
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(xcsAllocateMemBlock(set_, 64, 0, &blk[i], nullptr), 0u);
    ASSERT_EQ(xstExtractBlockHdrAddrFromBH(&blk[i], extents_, &hdr[i]), 0u);
    ASSERT_EQ(blk[i].Shmid, set_.Shmid) << "all in the first extent";
  }
  ConnProcessList* list = &scb_->ConnProcesses;
  xstBlockHeader* table = nullptr;
  ASSERT_EQ(xstExtractBlockHdrAddrFromBH(&list->list, extents_, &table), 0u);
  ASSERT_NE(table, nullptr);
  const std::vector<char> image(first, first + segSize);
  struct Case {
    const char* what;
    std::function<void()> forge;
    std::function<bool()> run;  // true: answered as it must
  } cases[] = {
      {"clear-all: more ids than the table's block holds",
       [&] { list->Count = list->Capacity = 48; },
       [&] {
         return xstDeleteAllConnProcsFromList(list) == 0 && xstCheckTailEye(table) == 1 &&
                xstCheckTailBlock(table) == 1;
       }},
      {"clear-all: a count of 4 GiB of ids", [&] { list->Count = list->Capacity = 0x40000000; },
       [&] { return xstDeleteAllConnProcsFromList(list) == 0; }},
      {"add: more ids than the table's block holds", [&] { list->Count = list->Capacity = 48; },
       [&] {
         return xstAddConnProcessToList(list, scb_, extents_, set_, 4242, nullptr, nullptr) ==
                xecSTOP;
       }},
      {"list: the table past the segment's end",
       [&] { list->list.Offset = (segSize - xstBLOCK_HEADER - 8) & ~3u; },
       [&] {
         i32 pids[64];
         return xstListConnProcesses(list, extents_, pids, 64) == -1;
       }},
      {"free: a block list that goes round a cycle", [&] { hdr[1]->Next = blk[2]; },
       [&] { return xcsFreeMemBlock(set_, blk[0]) == xecSTOP; }},
      {"scan: a block list that goes round a cycle", [&] { hdr[1]->Next = blk[2]; },
       [&] { return xstScanMemBlocksInSet(scb_, extents_) == xecSTOP; }},
      {"scan: a block size 2 GiB past its header", [&] { hdr[1]->Size = 0x7FFFFFF0u; },
       [&] { return xstScanMemBlocksInSet(scb_, extents_) == xecSTOP_ALL; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.forge();
    EXPECT_EQ(shmtest::inChild([&] { return c.run() ? 0 : 1; }), 0)
        << "-1: the child crashed or hung; 1: answered otherwise";
    memcpy(first, image.data(), segSize);
  }
  EXPECT_EQ(processes(), std::vector<i32>{xihProcess.xihPID});
  for (int i = 2; i >= 0; i--) EXPECT_EQ(xcsFreeMemBlock(set_, blk[i]), 0u);
}

// A segment id in a set's extent list that names a segment outside the set
// (here one the test made itself, with no key) is left alone by the set's
// destroy: not cleared, not removed.  The set's own extents go as before,
// the first one too when its id in the list is the forged one (the destroy
// knows it as the attachment that holds the list).  On the old code the
// foreign segment was zeroed and removed, and in the last row the set's
// first extent was left behind.
TEST_F(Conns, DestroyLeavesASegmentTheExtentListWronglyNames) {
  struct Case {
    const char* what;
    bool replaceSecond;  // else the foreign id is listed after the extents
    bool replaceFirst = false;  // the list's first id, which the destroy once took for its own
  } cases[] = {{"in place of the second extent", true},
               {"after the set's extents", false},
               {"in place of the first extent", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HSHMEMS set = NULL_HSHMEMS;
    xstSetControlBlock* scb = nullptr;
    ConnExtentList* extents = nullptr;
    ASSERT_NO_FATAL_FAILURE(makeSet("FORGED", &set, &scb, &extents));
    const std::string file = shmtest::shmemDir(name_) + "/FORGED.001";
    const char* path = file.c_str();
    i32 second = -1;
    void* at = nullptr;
    u32 lo = 0, got = 0;
    i32 hi = 0x7FFFFFFF;
    ASSERT_EQ(xstCreateExtent(name_.c_str(), path, 0, 8 * 1024, &second, &at, extents, &lo, &hi,
                              8 * 1024, &got),
              0u);
    ASSERT_EQ(xstSerialiseExtentList(&scb->ExtentList), 0u);
    ASSERT_EQ(xstAddExtentToList(&scb->ExtentList, static_cast<xstExtentHeader*>(at)), 0u);
    ASSERT_EQ(xstReleaseSerialisationOnExtentList(&scb->ExtentList), 0u);

    const int foreign = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    ASSERT_GE(foreign, 0);
    void* fp = shmat(foreign, nullptr, 0);
    ASSERT_NE(fp, reinterpret_cast<void*>(-1));
    memset(fp, 0x5A, 4096);
    memcpy(fp, "XSSC", 4);  // looks like an extent's header
    xstExtentList* list = &scb->ExtentList;
    if (c.replaceFirst) {
      list->Shmids[0] = foreign;
    } else if (c.replaceSecond) {
      list->Shmids[1] = foreign;
    } else {
      list->Shmids[list->highwater] = foreign;
      list->highwater = list->highwater + 1;
    }
    const i32 first = set.Shmid;
    xcsDestroySharedMemSet(set, 0);
    struct shmid_ds fds {};
    // Still attached here: a removed segment stays until then, marked.
    const bool kept =
        shmctl(foreign, IPC_STAT, &fds) == 0 && (fds.shm_perm.mode & SHM_DEST) == 0;
    bool intact = true;
    for (int i = 4; i < 4096; i++) intact = intact && static_cast<char*>(fp)[i] == 0x5A;
    EXPECT_TRUE(kept) << "the foreign segment was removed";
    EXPECT_TRUE(intact) << "the foreign segment was cleared";
    EXPECT_FALSE(shmtest::segmentExists(first)) << "the set's own first extent was left";
    if (!c.replaceSecond) {
      EXPECT_FALSE(shmtest::segmentExists(second));
    }
    shmdt(fp);
    shmctl(foreign, IPC_RMID, nullptr);
    if (c.replaceSecond) {
      // Not listed, so not the destroy's: the test removes it and its file.
      shmdt(at);
      shmctl(second, IPC_RMID, nullptr);
      unlink(path);
    }
  }
}

// Segments of the test's own that a forged handle or a forged first-extent
// id could name: one with no key, one keyed by a file outside the subpool's
// shmem directory, one keyed by a link in that directory to such a file.
// Each carries an extent header that names the file of its key.
class ForeignSegments {
 public:
  enum Kind { kNoKey, kFileElsewhere, kLinkInShmem };
  ForeignSegments(const std::string& shmemDir, Kind kind, size_t size, const void* image) {
    const std::string elsewhere = vkmtest::dataRoot() + "/" + vkmtest::uniqueName("ELSE");
    if (kind != kNoKey) {
      file_ = elsewhere;
      if (FILE* f = fopen(file_.c_str(), "w")) fclose(f);
    }
    std::string named = file_;
    if (kind == kLinkInShmem) {
      link_ = shmemDir + "/LINKS.000";  // as long as the set's own file name
      if (symlink(file_.c_str(), link_.c_str()) != 0) return;
      named = link_;
    }
    const key_t key = kind == kNoKey ? IPC_PRIVATE : xcsFtok(file_.c_str(), xcsFTOK_SEMAPHORE);
    id_ = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    if (id_ < 0) return;
    base_ = shmat(id_, nullptr, 0);
    if (base_ == reinterpret_cast<void*>(-1)) {
      base_ = nullptr;
      return;
    }
    if (image != nullptr) {
      memcpy(base_, image, size);
    } else {
      memset(base_, 0x5A, size);
      memcpy(base_, "XSSC", 4);
    }
    // The header names the file (or link) of the key, at its name offset.
    auto* h = static_cast<xstExtentHeader*>(base_);
    if (named.empty()) named = shmemDir + "/CONNS.000";
    const u32 at = image != nullptr ? h->NameOffset : 48;
    if (at + named.size() + 1 <= size) {
      h->NameOffset = at;
      memcpy(static_cast<char*>(base_) + at, named.c_str(), named.size() + 1);
    }
    image_.assign(static_cast<char*>(base_), static_cast<char*>(base_) + size);
  }
  ~ForeignSegments() {
    if (base_ != nullptr) shmdt(base_);
    if (id_ >= 0) shmctl(id_, IPC_RMID, nullptr);
    if (!link_.empty()) unlink(link_.c_str());
    if (!file_.empty()) unlink(file_.c_str());
  }
  bool made() const { return base_ != nullptr; }
  i32 id() const { return id_; }
  // Attachments by the kernel, and whether the bytes are still the test's.
  u64 attached() const {
    struct shmid_ds ds {};
    return shmctl(id_, IPC_STAT, &ds) == 0 ? ds.shm_nattch : 0;
  }
  bool intact() const { return memcmp(base_, image_.data(), image_.size()) == 0; }

 private:
  std::string file_, link_;
  i32 id_ = -1;
  void* base_ = nullptr;
  std::vector<char> image_;
};

struct ForeignCase {
  const char* what;
  ForeignSegments::Kind kind;
};
constexpr ForeignCase kForeign[] = {
    {"a segment with no key", ForeignSegments::kNoKey},
    {"a segment keyed by a file outside the subpool", ForeignSegments::kFileElsewhere},
    {"a segment keyed by a link in the shmem directory", ForeignSegments::kLinkInShmem},
};

// A block handle read from shared memory that names a segment which is no
// extent of the set is refused before the segment is attached: the
// conversion gives no address, and neither the connection nor the kernel
// shows the segment attached by this process.  On the old code each row
// was attached and converted to an address inside the foreign segment.
TEST_F(Conns, ForgedBlockHandleAttachesNoSegmentOutsideTheSet) {
  for (const ForeignCase& c : kForeign) {
    SCOPED_TRACE(c.what);
    ForeignSegments foreign(shmtest::shmemDir(name_), c.kind, 8192, nullptr);
    ASSERT_TRUE(foreign.made());
    const u64 before = foreign.attached();
    HSHMEMB forged{};
    forged.Offset = 1024;
    forged.Shmid = foreign.id();
    forged.Set = set_;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_NE(xcsHSHMEMBtoPTRFn(&forged, &p), 0u);
    EXPECT_EQ(p, nullptr);
    void* at = nullptr;
    EXPECT_EQ(xstGetConnExtentDetails(extents_, foreign.id(), &at), xecS_E_NOT_CONNECTED);
    EXPECT_EQ(foreign.attached(), before) << "the foreign segment was attached";
    EXPECT_TRUE(foreign.intact());
  }
  // The set's own blocks convert as before.
  HSHMEMB own{};
  ASSERT_EQ(xcsAllocateMemBlock(set_, 64, 0, &own, nullptr), 0u);
  void* p = nullptr;
  EXPECT_EQ(xcsHSHMEMBtoPTRFn(&own, &p), 0u);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(xcsFreeMemBlock(set_, own), 0u);
}

// A set's first-extent id in the subpool's set list (shared memory) that
// names a copy of the set's first extent in a segment of the test's own is
// refused when the set is connected by name: nothing of the copy is
// attached or written.  On the old code the copy was joined as the set.
TEST_F(Conns, ForgedFirstExtentIdJoinsNoCopyOfTheSet) {
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(set_.Shmid, IPC_STAT, &ds), 0);
  const char* first = reinterpret_cast<const char*>(scb_) - set_.Offset;
  xihSubpoolSetRef* ref = nullptr;
  for (i32 i = 0; i < sp_->SetList.Count; i++) {
    if (strncmp(sp_->SetList.Entries[i].Name, "CONNS", xcsSHM_NAME_LEN) == 0) {
      ref = &sp_->SetList.Entries[i];
    }
  }
  ASSERT_NE(ref, nullptr);
  for (const ForeignCase& c : kForeign) {
    SCOPED_TRACE(c.what);
    ForeignSegments copy(shmtest::shmemDir(name_), c.kind, ds.shm_segsz, first);
    ASSERT_TRUE(copy.made());
    const u64 before = copy.attached();
    const i32 genuine = ref->SetID;
    ref->SetID = copy.id();
    ConnExtentList* list = nullptr;
    ASSERT_EQ(xstCreateConnExtentList(&list), 0u);
    HSHMEMS h{};
    i32 id = -1;
    xstSetControlBlock* scb = nullptr;
    const xcsRC rc = xstConnSetInSPbyName(handle_, sp_, "CONNS", &h, &id, &scb, list);
    ref->SetID = genuine;
    EXPECT_EQ(rc, xecS_E_INVALID_HSMS);
    if (rc == 0) xstDisconnectFromSet(scb, list);
    EXPECT_EQ(list->ExtentCount, 0);
    xstDestroyConnExtentList(list);
    EXPECT_EQ(copy.attached(), before);
    EXPECT_TRUE(copy.intact()) << "the copy was written";
  }
  EXPECT_EQ(processes(), std::vector<i32>{xihProcess.xihPID});
}

// An id in a set's connected-process list stands for a user of the set only
// when that process is alive and has the set's first extent attached.  A
// live process that has not (here one that exec'd, which drops the
// attachments: what a reused or forged id names) does not keep the set
// from an if-unused destroy; one that has (a forked child) does.  On the
// old code the first row answered "in use" for ever.
TEST_F(Conns, ForgedLivePidKeepsNoSetInUse) {
  struct Case {
    const char* what;
    bool attached;
  } cases[] = {{"a live process without the set attached", false},
               {"a live process with the set attached", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HSHMEMS set = NULL_HSHMEMS;
    xstSetControlBlock* scb = nullptr;
    ConnExtentList* extents = nullptr;
    ASSERT_NO_FATAL_FAILURE(makeSet("INUSE", &set, &scb, &extents));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = fork();
    if (other == 0) {
      if (!c.attached) {
        close(ready[0]);
        fcntl(ready[1], F_SETFD, FD_CLOEXEC);  // closed by the exec: the parent knows it ran
        execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
      }
      close(ready[1]);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char b;
    while (read(ready[0], &b, 1) > 0) {
    }
    close(ready[0]);
    ASSERT_GT(other, 0);
    ASSERT_EQ(xstAddConnProcessToList(&scb->ConnProcesses, scb, extents, set, other, nullptr,
                                      nullptr),
              0u);
    u32 inUse = 9;
    EXPECT_EQ(xstIsConnProcessListInUse(&scb->ConnProcesses, &inUse), 0u);
    EXPECT_EQ(inUse, c.attached ? 1u : 0u);
    if (!c.attached) {
      // The check took the id off the list: it is forged again for the destroy.
      ASSERT_EQ(xstAddConnProcessToList(&scb->ConnProcesses, scb, extents, set, other, nullptr,
                                        nullptr),
                0u);
    }
    const xcsRC rc = xcsDestroySharedMemSet(set, xcsSHM_DESTROY_IF_UNUSED);
    EXPECT_EQ(rc, c.attached ? xecS_E_SEG_IN_USE : 0u);
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    if (rc != 0) {
      EXPECT_EQ(xcsDestroySharedMemSet(set, 0), 0u);
    }
    EXPECT_FALSE(shmtest::segmentExists(set.Shmid));
  }
}

// A subpool that counts its connectors in a chain of quick cells.  The
// links are in shared memory: a chain that goes round (a forged link)
// ends the walks at the cells the subpool's set can hold.
class ConnectorChain : public Conns {
 protected:
  u16 attributes() const override { return 0x1000 | xcsATTR_PERSISTENT_ALT; }
  // A connect takes the installation's lock.
  shmtest::FixLockFile fixLock_;
};

// Each row runs in a child with ten seconds, the chain one cell that links
// to itself, for a process that has ended.  On the old code every row hung.
// The damaged chain is not taken for a stale subpool: nothing is removed.
TEST_F(ConnectorChain, ForgedCycleEndsTheConnectorWalks) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  HQCB cells = NULL_HQCB;
  ASSERT_EQ(xcsAllocateQuickCellBlock(sp_->OwnHandle.Set, sizeof(xihConnectorCell), 16, &cells),
            0u);
  HQC h = NULL_HQC;
  ASSERT_EQ(xcsAllocateQuickCell(cells, &h), 0u);
  void* p = nullptr;
  ASSERT_EQ(xcsHQCtoPTRFn(&h, &p), 0u);
  auto* cell = static_cast<xihConnectorCell*>(p);
  cell->ProcessId = dead;
  cell->ConnectionCount = 1;
  cell->Next = h;
  const HQC saved = sp_->Connectors;
  sp_->Connectors = h;
  struct Case {
    const char* what;
    std::function<bool()> run;
  } cases[] = {
      {"a detach's stale-subpool check",
       [&] {
         // The detach finds the chain damaged: it may fail, but it returns.
         xcsTerminate(handle_, xcsTERM_DETACH);
         return true;
       }},
      {"list of the subpool's processes",
       [&] {
         xcsProcessListNode* list = nullptr;
         xcsGetProcessListForSubpool(handle_, &list);
         return list == nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shmtest::inChild([&] { return c.run() ? 0 : 1; }), 0)
        << "-1: the child crashed or hung; 1: answered otherwise";
    EXPECT_TRUE(shmtest::segmentExists(subpoolShmid_));
  }
  sp_->Connectors = saved;
  cell->Next = NULL_HQC;
  EXPECT_EQ(xcsFreeQuickCell(cells, h), 0u);
  EXPECT_EQ(xcsFreeQuickCellBlock(sp_->OwnHandle.Set, cells), 0u);
}

}  // namespace
