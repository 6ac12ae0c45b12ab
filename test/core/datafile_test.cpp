// The data-file layer: files by address through the thread's file-control
// table, the operating-system calls and their errno classes (in worker
// processes: another user, fault points, mounts of their own), directories,
// object file names and the mangled names.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adh.h"
#include "arc.h"
#include "cattest.h"
#include "coretest.h"
#include "zutrc.h"

namespace {

constexpr xcsRC kEofReached = arcW_EOF_REACHED, kPastEof = arcE_PAST_EOF,
                kObjectMissing = arcE_OBJECT_MISSING, kObjectExists = arcE_OBJECT_EXISTS,
                kBadParameter = arcE_BAD_PARAMETER, kLocationInvalid = arcE_LOCATION_INVALID,
                kNameError = lrcE_S_OBJECT_NAME_ERROR, kUnexpected = lrcE_UNEXPECTED_ERROR,
                kResourceProblem = lrcE_RESOURCE_PROBLEM, kQSpace = arcE_Q_SPACE_NOT_AVAILABLE;
constexpr xcsRC kFileError = arcE_FILE_ERROR, kNotStarted = arcE_NOT_STARTED;
constexpr u32 kFnReadFile = fn01::adiReadFile, kFnOpen = fn01::adhOpen, kFnCreateDir = fn01::adiCreateDir;

std::string readAll(const std::string& path) { return vkmtest::readFile(path); }

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void removeTree(const std::string& path) {
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      removeTree(path + "/" + e->d_name);
    }
    closedir(d);
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// The descriptors of this process open on files under dir.
int openUnder(const std::string& dir) {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    target[len] = '\0';
    if (strncmp(target, dir.c_str(), dir.size()) == 0) ++n;
  }
  closedir(d);
  return n;
}

ADHA address(const std::string& name, u32 id, const std::string& base = "") {
  ADHA a{};
  memcpy(a.EyeCatcher, "ADHA", 4);
  a.Version = 1;
  snprintf(a.FileName, sizeof a.FileName, "%s", name.c_str());
  snprintf(a.BaseDirectory, sizeof a.BaseDirectory, "%s", base.c_str());
  a.FileId[0] = id;
  a.FileId[1] = ~id;
  return a;
}

// One thread's data-layer context with its transaction anchor.
struct ThreadContext {
  ATAB Anchor{};
  KernelCallerContext Context{};
  explicit ThreadContext(HSUBPOOL subpool) {
    memcpy(Anchor.EyeCatcher, "ATAB", 4);
    Context.Subpool = subpool;
    Context.DataThreadBlock = &Anchor;
  }
  ADIFTable& table() { return Anchor.FileTable; }
  ADIF* slotOf(const ADHA& a) {
    for (u32 i = 0; i < table().InUse; ++i)
      if (table().Slots[i].FileId[0] == a.FileId[0]) return &table().Slots[i];
    return nullptr;
  }
};

// A queue manager's data layer as far as the file layer needs it: the
// session anchor with its ASAB and catalogue set, the layer started and
// this thread's table initialised on a data location of the test's own.
class DataFile : public sptest::SharedSubpool {
 protected:
  void SetUp() override {
    sptest::SharedSubpool::SetUp();
    if (HasFatalFailure()) return;
    dir_ = vkmtest::dataRoot() + "/" + coretest::uniqueName("df");
    ASSERT_EQ(mkdir(dir_.c_str(), 0770), 0);
    anchor_ = std::make_unique<LSAB>();
    saved_ = labpSessionAnchor;
    labpSessionAnchor = anchor_.get();
    HSHMEMB first{};
    HMTX mutex{};
    ASSERT_EQ(xcsCreateSharedMemSet2(subpool_, "ObjCatalog", nullptr, 0, 64 * 1024, 0, 0, &set_,
                                     &first, &mutex),
              0u);
    ASAB& a = anchor_->DataLayerArea;
    memcpy(a.EyeCatcher, "ASAB", 4);
    a.CatalogueSet = set_;
    snprintf(a.DataLocation, sizeof a.DataLocation, "%s", dir_.c_str());
    main_ = std::make_unique<ThreadContext>(subpool_);
    ASSERT_EQ(adhStartup(ctx()), 0u);
    ASSERT_EQ(adhInitialise(ctx()), 0u);
    ASSERT_EQ(adhSetLocation(ctx(), dir_.c_str()), 0u);
    umask(022);  // the layer's files and directories must not depend on it
  }
  void TearDown() override {
    if (main_) {
      EXPECT_EQ(adhTerminate(ctx()), 0u);
      EXPECT_EQ(main_->table().Slots, nullptr);
      EXPECT_EQ(adhShutdown(ctx()), 0u);
      EXPECT_EQ(adipGData, nullptr);
      EXPECT_TRUE(xcsIsNullHSHMEMB(anchor_->DataLayerArea.DataFileBlock));
    }
    if (!xcsIsNullHSHMEMS(set_)) {
      EXPECT_EQ(xcsDestroySharedMemSet(set_, 0), 0u);
    }
    labpSessionAnchor = saved_;
    unsetenv("VKM_TEST_NAME_MAX");
    unsetenv("VKREMLOG");
    removeTree(dir_);
    sptest::SharedSubpool::TearDown();
  }

  KernelCallerContext* ctx() { return &main_->Context; }
  ADIFTable& table() { return main_->table(); }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  int records(u32 fn, u32 probe) const { return coretest::recordsWithProbe(getpid(), fn, probe); }

  // Creates a file of the given bytes through the layer and closes it.
  void makeFile(const ADHA& a, const std::string& bytes) {
    ASSERT_EQ(adhCreate(ctx(), &a, adhCREATE_REPLACE, 0), 0u);
    if (!bytes.empty()) {
      ASSERT_EQ(adhWrite(ctx(), &a, 0, bytes.data(), 0, static_cast<u32>(bytes.size())), 0u);
    }
    ASSERT_EQ(adhClose(ctx(), &a, 0), 0u);
  }

  std::string dir_;
  std::unique_ptr<LSAB> anchor_;
  LSAB* saved_ = nullptr;
  HSHMEMS set_{};
  std::unique_ptr<ThreadContext> main_;
};

TEST_F(DataFile, StartupMakesTheGlobalBlockInTheDataLayerSet) {
  ASSERT_NE(adipGData, nullptr);
  EXPECT_EQ(memcmp(adipGData->EyeCatcher, "ADIG", 4), 0);
  EXPECT_TRUE(xcsSameHSHMEMS(adipGData->Set, set_));
  EXPECT_STREQ(adipGData->DataLocation, dir_.c_str());
  void* p = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&anchor_->DataLayerArea.DataFileBlock, &p), 0u);
  EXPECT_EQ(p, adipGData);
  // Another thread attaches the same block.
  std::thread([&] {
    ThreadContext other(subpool_);
    EXPECT_EQ(adhInitialise(&other.Context), 0u);
    EXPECT_EQ(adipGData, p);
    EXPECT_EQ(adhTerminate(&other.Context), 0u);
  }).join();
}

TEST_F(DataFile, FilesAreReachedByAddressAndOpenedOnDemand) {
  const ADHA a = address("q1", 1);
  makeFile(a, "hello, world");
  u32 open = 9;
  ASSERT_EQ(adhQueryOpen(ctx(), &a, &open), 0u);
  EXPECT_EQ(open, 0u);
  char buf[5] = {};
  u32 got = 0;
  ASSERT_EQ(adhRead(ctx(), &a, 0, buf, 7, 5, &got), 0u);  // opens it
  EXPECT_EQ(std::string(buf, 5), "world");
  ASSERT_EQ(adhQueryOpen(ctx(), &a, &open), 0u);
  EXPECT_EQ(open, 1u);
  EXPECT_EQ(adhOpen(ctx(), &a), 0u);  // already open: the same slot
  EXPECT_EQ(table().InUse, 1u);
  ASSERT_EQ(adhReSize(ctx(), &a, 5), 0u);
  ASSERT_EQ(adhForce(ctx(), &a), 0u);
  EXPECT_EQ(readAll(path("q1")), "hello");
  EXPECT_EQ(adhClose(ctx(), &a, 0), 0u);
  EXPECT_EQ(adhClose(ctx(), &a, 0), 0u);  // not open counts as closed
  EXPECT_EQ(table().InUse, 0u);
  EXPECT_EQ(adhCheckFile(ctx(), &a), 0u);
  const ADHA missing = address("nothing", 2);
  EXPECT_EQ(adhCheckFile(ctx(), &missing), kObjectMissing);
}

TEST_F(DataFile, BaseDirectoryOfTheAddressOverridesTheDataLocation) {
  const std::string other = path("elsewhere");
  ASSERT_EQ(mkdir(other.c_str(), 0770), 0);
  const ADHA a = address("f", 3, other);
  makeFile(a, "x");
  EXPECT_EQ(readAll(other + "/f"), "x");
  EXPECT_FALSE(exists(path("f")));
}

TEST_F(DataFile, CreateReplacesOrRefusesAnExistingFile) {
  const ADHA a = address("q", 4);
  makeFile(a, "old contents");
  EXPECT_EQ(adhCreate(ctx(), &a, 0, 0), kObjectExists);
  EXPECT_EQ(table().InUse, 0u);  // the failed create gave its slot back
  EXPECT_EQ(readAll(path("q")), "old contents");
  ASSERT_EQ(adhOpen(ctx(), &a), 0u);
  ASSERT_EQ(adhCreate(ctx(), &a, adhCREATE_REPLACE, 0), 0u);  // closes the open one first
  EXPECT_EQ(table().InUse, 1u);
  EXPECT_EQ(readAll(path("q")), "");
  EXPECT_EQ(modeOf(path("q")), 0770u);
}

TEST_F(DataFile, OpenOfAMissingFileRecordsUnlessMissingFilesAreExpected) {
  const ADHA a = address("absent", 5);
  struct Case {
    u32 mode;
    int records;
  } cases[] = {{0, 1}, {1, 0}};
  for (const Case& c : cases) {
    anchor_->DataLayerMode = c.mode;
    const int before = records(fn01::adhOpen, 1);
    EXPECT_EQ(adhOpen(ctx(), &a), kObjectMissing);
    EXPECT_EQ(records(fn01::adhOpen, 1) - before, c.records) << "mode " << c.mode;
    EXPECT_EQ(table().InUse, 0u);
  }
}

TEST_F(DataFile, ThePastEndReadAndTheShortReadFlag) {
  const ADHA a = address("short", 6);
  makeFile(a, std::string(140, 'e'));
  char buf[100];
  struct Case {
    u32 flags;
    xcsRC rc;
    u32 reported;  // length handed back (99: left alone)
    int records;
  } cases[] = {
      {adhSHORT_READ_OK, kEofReached, 40, 0},
      {0, kPastEof, 99, 1},
  };
  for (const Case& c : cases) {
    u32 got = 99;
    const int before = records(fn01::adiReadFile, 3);
    EXPECT_EQ(adhRead(ctx(), &a, c.flags, buf, 100, 100, &got), c.rc);
    EXPECT_EQ(got, c.reported);
    EXPECT_EQ(records(fn01::adiReadFile, 3) - before, c.records);
  }
  u32 got = 99;
  EXPECT_EQ(adhRead(ctx(), &a, adhSHORT_READ_OK, buf, 0, 0, &got), 0u);
  EXPECT_EQ(got, 0u);
}

TEST_F(DataFile, FlagOneGoesOnWhereTheLastTransferEnded) {
  const ADHA a = address("seq", 7);
  ASSERT_EQ(adhCreate(ctx(), &a, adhCREATE_REPLACE, 0), 0u);
  const std::string one(10, '1'), two(20, '2'), three(5, '3');
  const void* bufs[] = {one.data(), two.data()};
  const u32 lens[] = {10, 20};
  ASSERT_EQ(adhWriteBuffers(ctx(), &a, 0, 0, 2, bufs, lens), 0u);
  ADIF* slot = main_->slotOf(a);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->Position, 30);
  // Flag 0x01 ignores the position given and goes on at the end.
  ASSERT_EQ(adhWrite(ctx(), &a, adhCURRENT_POSITION, three.data(), 1000, 5), 0u);
  EXPECT_EQ(readAll(path("seq")), one + two + three);
  EXPECT_EQ(slot->Position, 35);
  // Positions do not depend on the descriptor's own offset: moving it
  // behind the layer's back changes nothing.
  ASSERT_EQ(lseek(slot->FileDescriptor, 0, SEEK_SET), 0);
  ASSERT_EQ(adhWrite(ctx(), &a, adhCURRENT_POSITION, "Z", 0, 1), 0u);
  EXPECT_EQ(readAll(path("seq")), one + two + three + "Z");
  ASSERT_EQ(adhWrite(ctx(), &a, 0, "Y", 2, 1), 0u);
  EXPECT_EQ(readAll(path("seq")).substr(0, 4), "11Y1");
  char c = 0;
  u32 got = 0;
  ASSERT_EQ(adhRead(ctx(), &a, adhCURRENT_POSITION, &c, 0, 1, &got), 0u);
  EXPECT_EQ(c, '1');  // right behind the last write
  // Just after opening, going on means the start of the file.
  ASSERT_EQ(adhClose(ctx(), &a, 0), 0u);
  ASSERT_EQ(adhRead(ctx(), &a, adhCURRENT_POSITION, &c, 77, 1, &got), 0u);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(main_->slotOf(a)->Position, 1);
}

TEST_F(DataFile, TheHundredAndFirstFileClosesTheLeastRecentlyUsed) {
  std::vector<ADHA> files;
  for (u32 i = 0; i < 101; ++i) files.push_back(address("f" + std::to_string(i), 100 + i));
  for (u32 i = 0; i < 100; ++i) {
    ASSERT_EQ(adhCreate(ctx(), &files[i], adhCREATE_REPLACE, 0), 0u);
    ASSERT_EQ(adhWrite(ctx(), &files[i], 0, &i, 0, sizeof i), 0u);
  }
  EXPECT_EQ(table().Capacity, 100u);
  // Touch file 0 so that file 1 is now the least recently used.
  u32 v = 0, got = 0;
  ASSERT_EQ(adhRead(ctx(), &files[0], 0, &v, 0, sizeof v, &got), 0u);
  ASSERT_EQ(adhCreate(ctx(), &files[100], adhCREATE_REPLACE, 0), 0u);
  EXPECT_EQ(table().InUse, 100u);
  EXPECT_EQ(table().Capacity, 100u);
  EXPECT_EQ(openUnder(dir_), 100);
  u32 open = 0;
  ASSERT_EQ(adhQueryOpen(ctx(), &files[1], &open), 0u);
  EXPECT_EQ(open, 0u);
  ASSERT_EQ(adhQueryOpen(ctx(), &files[0], &open), 0u);
  EXPECT_EQ(open, 1u);
  // Using file 1 again opens it again (closing file 2 now).
  ASSERT_EQ(adhRead(ctx(), &files[1], 0, &v, 0, sizeof v, &got), 0u);
  EXPECT_EQ(v, 1u);
  ASSERT_EQ(adhQueryOpen(ctx(), &files[2], &open), 0u);
  EXPECT_EQ(open, 0u);
  EXPECT_EQ(openUnder(dir_), 100);
}

TEST_F(DataFile, RenumberingTheStampsKeepsTheNewestAndReopensTheRest) {
  const ADHA a = address("a", 201), b = address("b", 202), c = address("c", 203);
  for (const ADHA* x : {&a, &b, &c}) makeFile(*x, std::string(1, x->FileName[0]));
  char ch;
  u32 got;
  for (const ADHA* x : {&a, &b, &c}) ASSERT_EQ(adhRead(ctx(), x, 0, &ch, 0, 1, &got), 0u);
  main_->slotOf(a)->Stamp = 0x80000005u;
  main_->slotOf(b)->Stamp = 0x10u;
  table().UseCounter = 0xFFFFFFFFu;
  ASSERT_EQ(adhRead(ctx(), &c, 0, &ch, 0, 1, &got), 0u);  // exhausts the counter
  EXPECT_EQ(ch, 'c');
  EXPECT_EQ(main_->slotOf(a)->Stamp, 6u);
  EXPECT_EQ(main_->slotOf(b)->FileDescriptor, -1);
  EXPECT_GE(main_->slotOf(c)->FileDescriptor, 0);
  EXPECT_EQ(main_->slotOf(c)->Stamp, 0x80000001u);
  EXPECT_EQ(table().UseCounter, 0x80000001u);
  // The closed one opens again when it is used.
  ASSERT_EQ(adhRead(ctx(), &b, 0, &ch, 0, 1, &got), 0u);
  EXPECT_EQ(ch, 'b');
  EXPECT_EQ(table().InUse, 3u);
}

// A slot handed out by the open is used by the same call's transfer only
// while it still holds that file, open: whatever happened to the table in
// between, the bytes come from and go to the file of the address.
TEST_F(DataFile, ATransferThroughTheOpenedSlotReachesTheAddressedFileWhateverTheTableDid) {
  struct Case {
    const char* what;
    std::function<void(ThreadContext&, const ADHA& x, ADIF* slotA)> between;
  };
  const std::vector<Case> cases = {
      {"nothing", [](ThreadContext&, const ADHA&, ADIF*) {}},
      {"an earlier slot released: b moved into a's place",
       [this](ThreadContext&, const ADHA& x, ADIF*) { ASSERT_EQ(adhClose(ctx(), &x, 0), 0u); }},
      {"a's own slot released", [this](ThreadContext& t, const ADHA&, ADIF*) {
         const ADHA a = address("a", 302);
         ASSERT_EQ(adhClose(ctx(), &a, 0), 0u);
         ASSERT_EQ(t.slotOf(a), nullptr);
       }},
      {"a's descriptor closed in place",
       [](ThreadContext&, const ADHA&, ADIF* slotA) { ASSERT_EQ(adiCloseFile(slotA), 0u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ADHA x = address("x", 301), a = address("a", 302), b = address("b", 303);
    for (const ADHA* f : {&x, &a, &b}) makeFile(*f, std::string(4, f->FileName[0]));
    ADIF* slots[3] = {};
    const ADHA* files[3] = {&x, &a, &b};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(adhOpenSlot(ctx(), files[i], &slots[i]), 0u);
    ASSERT_EQ(slots[1], main_->slotOf(a));
    c.between(*main_, x, slots[1]);
    char got[4] = {};
    u32 n = 0;
    ASSERT_EQ(adhReadSlot(ctx(), &a, slots[1], adhSHORT_READ_OK, got, 0, 4, &n), 0u);
    EXPECT_EQ(std::string(got, n), "aaaa");
    const char* part = "A";
    const u32 length = 1;
    const void* buffers[1] = {part};
    ASSERT_EQ(adhWriteSlot(ctx(), &a, slots[1], 0, 1, 1, buffers, &length), 0u);
    EXPECT_EQ(readAll(path("a")), "aAaa");
    EXPECT_EQ(readAll(path("b")), "bbbb");
    EXPECT_EQ(readAll(path("x")), "xxxx");
    for (const ADHA* f : {&x, &a, &b}) ASSERT_EQ(adhDelete(ctx(), f), 0u);
    EXPECT_EQ(table().InUse, 0u);
  }
}

TEST_F(DataFile, CreateMakesMissingDirectoriesAndDeleteRemovesTheEmptyOnes) {
  const ADHA deep = address("a/b/c/file", 301), side = address("a/side", 302);
  makeFile(address("qm.ini", 303), "");
  makeFile(side, "s");
  makeFile(deep, "d");
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(path(d)), 0770u) << d;
  EXPECT_EQ(modeOf(path("a/b/c/file")), 0770u);
  ASSERT_EQ(adhOpen(ctx(), &deep), 0u);
  ASSERT_EQ(adhDelete(ctx(), &deep), 0u);  // closes it first
  EXPECT_EQ(table().InUse, 0u);
  EXPECT_FALSE(exists(path("a/b")));
  EXPECT_TRUE(exists(path("a/side")));
  EXPECT_EQ(adhDelete(ctx(), &deep), 0u);  // a missing file is no error
  ASSERT_EQ(adhDelete(ctx(), &side), 0u);
  EXPECT_FALSE(exists(path("a")));
  EXPECT_TRUE(exists(path("qm.ini")));
}

TEST_F(DataFile, DeletePathRemovesOnlyTheEmptyDirectories) {
  ASSERT_EQ(mkdir(path("a").c_str(), 0770), 0);
  ASSERT_EQ(mkdir(path("a/b").c_str(), 0770), 0);
  ASSERT_EQ(mkdir(path("a/b/c").c_str(), 0770), 0);
  makeFile(address("a/b/other", 401), "o");
  EXPECT_EQ(aduDeletePath(path("a/b/c/file").c_str()), 0u);
  EXPECT_FALSE(exists(path("a/b/c")));
  EXPECT_TRUE(exists(path("a/b/other")));
  // Missing directories are skipped.
  EXPECT_EQ(aduDeletePath(path("x/y/z/file").c_str()), 0u);
}

TEST_F(DataFile, CreateDirAcceptsOnlyAnEmptyExistingDirectory) {
  struct Case {
    const char* name;
    std::vector<const char*> entries;
    xcsRC rc;
  } cases[] = {
      {"empty", {}, 0},
      {"lostfound", {"lost+found"}, 0},
      {"full", {"lost+found", "data"}, kUnexpected},
      {"plain", {"data"}, kUnexpected},
  };
  for (const Case& c : cases) {
    const std::string d = path(c.name);
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    for (const char* e : c.entries) ASSERT_EQ(mkdir((d + "/" + e).c_str(), 0700), 0);
    const int before = records(fn01::adiCreateDir, 1);
    EXPECT_EQ(adiCreateDir(d.c_str()), c.rc) << c.name;
    EXPECT_EQ(records(fn01::adiCreateDir, 1) - before, c.rc == 0 ? 0 : 1) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(modeOf(d), 0770u) << c.name;
    }
  }
  EXPECT_EQ(adiCreateDir(path("fresh").c_str()), 0u);
  EXPECT_EQ(modeOf(path("fresh")), 0770u);
}

TEST_F(DataFile, PathSlicesAndDirectoryCounts) {
  u32 count = 9, prefix = 9;
  EXPECT_EQ(aduCountPathDirectories("/a/bb/c/file", &count, &prefix), 0u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(prefix, 0u);
  struct Case {
    const char* path;
    u32 n;
    const char* slice;
  } cases[] = {
      {"/a/bb/c/file", 0, ""},       {"/a/bb/c/file", 1, "/a"},
      {"/a/bb/c/file", 3, "/a/bb/c"}, {"/a/bb/c/file", 9, "/a/bb/c/file"},
      {"rel/x/file", 0, "rel"},      {"rel/x/file", 1, "rel/x"},
  };
  for (const Case& c : cases) {
    char buf[64];
    EXPECT_EQ(aduSlicePath(c.path, c.n, 0, buf), 0u);
    EXPECT_STREQ(buf, c.slice) << c.path << " " << c.n;
  }
}

TEST_F(DataFile, NameLengthLimitOfTheLastComponent) {
  const long max = pathconf(dir_.c_str(), _PC_NAME_MAX);
  ASSERT_GT(max, 8);
  struct Case {
    const char* remlog;
    long limit;
  } cases[] = {{nullptr, max}, {"1", 256}};
  for (const Case& c : cases) {
    if (c.remlog) setenv("VKREMLOG", c.remlog, 1);
    const std::string fits = path(std::string(static_cast<size_t>(c.limit - 4), 'n'));
    const std::string over = path(std::string(static_cast<size_t>(c.limit - 3), 'n'));
    EXPECT_EQ(adiCheckFile(fits.c_str()), kObjectMissing) << c.limit;
    EXPECT_EQ(adiCheckFile(over.c_str()), kNameError) << c.limit;
  }
  unsetenv("VKREMLOG");
  // A directory counts as missing; a name ending in "/" has an empty last
  // component.
  EXPECT_EQ(adiCheckFile(dir_.c_str()), kObjectMissing);
  EXPECT_EQ(adiCheckFile((dir_ + "/").c_str()), kObjectMissing);
  // Under a missing directory only the existence is checked.
  EXPECT_EQ(adiCheckFile(path("none/" + std::string(static_cast<size_t>(max - 3), 'n')).c_str()),
            kObjectMissing);
}

TEST_F(DataFile, SetLocationLimits) {
  std::string deep = dir_ + "/";
  ASSERT_LT(deep.size(), 120u);
  deep += std::string(127 - deep.size(), 'L');
  ASSERT_EQ(deep.size(), 127u);
  ASSERT_EQ(mkdir(deep.c_str(), 0770), 0);
  ASSERT_EQ(mkdir((deep + "M").c_str(), 0770), 0);
  makeFile(address("plainfile", 501), "p");
  struct Case {
    std::string path;
    xcsRC rc;
  } cases[] = {
      {deep, 0},
      {deep + "M", kBadParameter},
      {"", kBadParameter},
      {path("missing"), kLocationInvalid},
      {path("plainfile"), kLocationInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(adhSetLocation(ctx(), c.path.c_str()), c.rc) << c.path;
    EXPECT_STREQ(adipGData->DataLocation, c.rc == 0 ? c.path.c_str() : deep.c_str());
  }
  EXPECT_EQ(adhSetLocation(ctx(), nullptr), kBadParameter);
}

TEST_F(DataFile, ObjectFileNames) {
  struct Case {
    const char* dir;
    const char* name;
    u32 length;
    const char* file;
    const char* expected;
  } cases[] = {
      {"queues", "A.B/C D     ", 12, nullptr, "queues/A!B&C"},
      {nullptr, "SYSTEM.DEFAULT.LOCAL.QUEUE", 26, nullptr, "SYSTEM!DEFAULT!LOCAL!QUEUE"},
      {"queues", "ABCDEFGH", 4, "q", "queues/ABCD/q"},
      {"namelist", "..", 2, nullptr, "namelist/!!"},
  };
  for (const Case& c : cases) {
    char out[adhNAME_LEN];
    memset(out, 'z', sizeof out);
    EXPECT_EQ(adhTranslateName(ctx(), c.dir, c.name, c.length, c.file, 0x002E0000, 1, out), 0u);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST_F(DataFile, MangledNamesWhenTheFileSystemCannotHoldTheName) {
  setenv("VKM_TEST_NAME_MAX", "12", 1);  // components of up to 8 characters
  ASSERT_EQ(mkdir(path("queues").c_str(), 0770), 0);
  struct Case {
    const char* dir;
    const char* name;
    const char* file;
    u32 id0, id1;
    const char* expected;
  } cases[] = {
      {"queues", "SHORTQ", nullptr, 0x002E0000, 1, "queues/SHORTQ"},
      {"queues", "LONGER.NAME", nullptr, 0x002E0000, 1, "queues/@MANGLED/15000001"},
      {"queues", "LONGER.NAME", nullptr, 0x002F0000, 1, "queues/@MANGLED/00000001"},
      {"queues", "LONGER.NAME", "q", 0xABCD0000, 41, "queues/@MANGLED/0!000010/q"},
      {"queues", "LONGER.NAME", nullptr, 0, 0xFFFFFFFF, "queues/@MANGLED/00_2%AC!"},
      {nullptr, "LONGER.NAME", nullptr, 0x002E0000, 123456789, "@MANGLED/1512SBJ8"},
  };
  for (const Case& c : cases) {
    char out[adhNAME_LEN];
    EXPECT_EQ(adhTranslateName(ctx(), c.dir, c.name, 48, c.file, c.id0, c.id1, out), 0u);
    EXPECT_STREQ(out, c.expected);
  }
}

TEST_F(DataFile, ASecondThreadHasItsOwnDescriptors) {
  const ADHA a = address("shared", 601);
  makeFile(a, "0123456789");
  char c = 0;
  u32 got = 0;
  ASSERT_EQ(adhRead(ctx(), &a, 0, &c, 2, 1, &got), 0u);
  const int mine = main_->slotOf(a)->FileDescriptor;
  int theirs = -1;
  char seen = 0;
  std::thread([&] {
    ThreadContext other(subpool_);
    ASSERT_EQ(adhInitialise(&other.Context), 0u);
    ASSERT_EQ(adhRead(&other.Context, &a, 0, &seen, 7, 1, &got), 0u);
    theirs = other.slotOf(a)->FileDescriptor;
    EXPECT_EQ(adhTerminate(&other.Context), 0u);
  }).join();
  EXPECT_EQ(seen, '7');
  EXPECT_GE(theirs, 0);
  EXPECT_NE(theirs, mine);
  // The other thread's reads left this thread's position alone.
  ASSERT_EQ(adhRead(ctx(), &a, adhCURRENT_POSITION, &c, 0, 1, &got), 0u);
  EXPECT_EQ(c, '3');
  EXPECT_GE(fcntl(mine, F_GETFD), 0);
}

// What a member of the queue manager's group can leave under a data file's
// name in the group-writable tree, replayed by a group member's process
// (an ordinary user plants its own when the test does not run as root):
// no operation of the layer reads, writes, cuts or removes anything
// outside the data location through it.  Open and write refuse it (a file
// error); a replacing create and a delete take the name back and leave
// what it named alone.
TEST_F(DataFile, APlantedNameIsNeverFollowedOutOfTheDataLocation) {
  const bool root = geteuid() == 0;
  if (root && vkmtest::vkmGid() == static_cast<gid_t>(-1)) GTEST_SKIP() << "no group vkm";
  const std::string outside = vkmtest::dataRoot() + "/" + coretest::uniqueName("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0770), 0);
  const std::string victim = outside + "/p";
  const std::string precious = "precious contents";
  enum Plant { kLink, kHardLink, kDirLink, kFifo, kForeign };
  enum Op { kOpen, kWrite, kReplace, kDelete, kResize };
  struct Case {
    Plant plant;
    Op op;
    xcsRC rc;
  };
  std::vector<Case> cases;
  for (Plant p : {kLink, kHardLink, kDirLink, kFifo, kForeign}) {
    if (p == kForeign && !root) continue;  // another user's file needs another user
    const bool deep = p == kDirLink;       // the directory on the way is the link
    cases.push_back({p, kOpen, kFileError});
    cases.push_back({p, kWrite, kFileError});
    cases.push_back({p, kResize, kFileError});
    cases.push_back({p, kReplace, deep ? kFileError : 0});
    cases.push_back({p, kDelete, deep ? kFileError : 0});
  }
  u32 id = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "plant " << c.plant << " op " << c.op);
    {
      std::ofstream(victim, std::ios::trunc) << precious;
      ASSERT_EQ(chmod(victim.c_str(), 0660), 0);
    }
    const std::string name = c.plant == kDirLink ? "sub/p" : "p";
    // What the last case left: a link is removed as a link.
    if (unlink(path("sub").c_str()) != 0) vkmtest::removeTree(path("sub"));
    unlink(path("p").c_str());
    vkmtest::openToGroup(dir_);
    vkmtest::openToGroup(outside);
    const int status = vkmtest::runInChild([&] {
      if (root && !vkmtest::becomeGroupMember()) return 120;
      switch (c.plant) {
        case kLink: return symlink(victim.c_str(), path("p").c_str()) == 0 ? 0 : 1;
        case kHardLink: return link(victim.c_str(), path("p").c_str()) == 0 ? 0 : 1;
        case kDirLink: return symlink(outside.c_str(), path("sub").c_str()) == 0 ? 0 : 1;
        case kFifo: return mkfifo(path("p").c_str(), 0660) == 0 ? 0 : 1;
        case kForeign: {
          const int fd = open(path("p").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0660);
          return fd >= 0 && close(fd) == 0 ? 0 : 1;
        }
      }
      return 1;
    });
    ASSERT_TRUE(vkmtest::exitedWith(status, 0)) << status;
    const ADHA a = address(name, ++id);
    xcsRC rc = 0;
    switch (c.op) {
      case kOpen: rc = adhOpen(ctx(), &a); break;
      case kWrite: rc = adhWrite(ctx(), &a, 0, "X", 0, 1); break;
      case kResize: rc = adhReSize(ctx(), &a, 0); break;
      case kReplace: rc = adhCreate(ctx(), &a, adhCREATE_REPLACE, 0); break;
      case kDelete: rc = adhDelete(ctx(), &a); break;
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(readAll(victim), precious);
    struct stat st;
    ASSERT_EQ(lstat(victim.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (c.op == kReplace && c.rc == 0) {
      // The name holds a file of the layer's own now.
      ASSERT_EQ(lstat(path(name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      // Root gives the files it makes to the installation's user.
      const struct passwd* vkm = getpwnam("vkm");
      EXPECT_EQ(st.st_uid, geteuid() == 0 && vkm != nullptr ? vkm->pw_uid : geteuid());
      EXPECT_EQ(st.st_size, 0);
    }
    if (c.op == kDelete && c.rc == 0) {
      EXPECT_NE(lstat(path(name).c_str(), &st), 0);
    }
    adhClose(ctx(), &a, 0);
    EXPECT_EQ(table().InUse, 0u);
  }
  vkmtest::removeTree(outside);
}

// An address whose name or base leaves the data location names no file:
// the layer refuses it before any system call and takes no slot.
TEST_F(DataFile, AnAddressOutsideTheDataLocationIsRefused) {
  const std::string outside = vkmtest::dataRoot() + "/" + coretest::uniqueName("away");
  ASSERT_EQ(mkdir(outside.c_str(), 0770), 0);
  std::ofstream(outside + "/f") << "keep";
  struct Case {
    std::string name;
    std::string base;
  } cases[] = {
      {"../" + outside.substr(outside.rfind('/') + 1) + "/f", ""},
      {outside + "/f", ""},
      {"f", outside},
      {"a//f", ""},
      {"a/./f", ""},
      {"", ""},
      {"f", dir_ + "/../" + outside.substr(outside.rfind('/') + 1)},
      {"f", dir_ + "x"},  // a sibling whose name starts like the location
  };
  u32 id = 950;
  for (const Case& c : cases) {
    const ADHA a = address(c.name, ++id, c.base);
    EXPECT_EQ(adhCreate(ctx(), &a, adhCREATE_REPLACE, 0), kFileError) << c.name << " " << c.base;
    EXPECT_EQ(adhOpen(ctx(), &a), kFileError) << c.name;
    EXPECT_EQ(adhWrite(ctx(), &a, 0, "X", 0, 1), kFileError) << c.name;
    EXPECT_EQ(adhDelete(ctx(), &a), kFileError) << c.name;
    EXPECT_EQ(table().InUse, 0u);
  }
  EXPECT_EQ(readAll(outside + "/f"), "keep");
  vkmtest::removeTree(outside);
}

// ADIG's location is shared memory: a member of the group who rewrites it
// moves no file of a process of the queue manager, which keeps its own.
TEST_F(DataFile, TheSharedLocationIsOnlyACopy) {
  const std::string outside = vkmtest::dataRoot() + "/" + coretest::uniqueName("moved");
  ASSERT_EQ(mkdir(outside.c_str(), 0770), 0);
  const ADHA a = address("q", 990);
  makeFile(a, "ours");
  std::ofstream(outside + "/q") << "theirs";
  const int status = vkmtest::runInChild([&] {
    if (geteuid() == 0 && !vkmtest::becomeGroupMember()) return 120;
    snprintf(adipGData->DataLocation, sizeof adipGData->DataLocation, "%s", outside.c_str());
    return 0;
  });
  ASSERT_TRUE(vkmtest::exitedWith(status, 0));
  ASSERT_EQ(std::string(adipGData->DataLocation), outside);
  ASSERT_EQ(adhWrite(ctx(), &a, 0, "OURS", 0, 4), 0u);
  EXPECT_EQ(readAll(path("q")), "OURS");
  EXPECT_EQ(readAll(outside + "/q"), "theirs");
  // A thread that attaches later takes the process's own location too.
  std::thread([&] {
    ThreadContext other(subpool_);
    ASSERT_EQ(adhInitialise(&other.Context), 0u);
    EXPECT_EQ(adhWrite(&other.Context, &a, 0, "oURS", 0, 1), 0u);
    EXPECT_EQ(adhTerminate(&other.Context), 0u);
  }).join();
  EXPECT_EQ(readAll(path("q")), "oURS");
  EXPECT_EQ(readAll(outside + "/q"), "theirs");
  vkmtest::removeTree(outside);
}

// The queue managers that the commands make belong to the installation's
// user: a root process (a trusted application running the kernel in its
// own threads) uses their files, and a file it makes goes to that user, so
// that the queue manager's own processes take it as theirs.  Another
// user's file stays refused.
TEST_F(DataFile, RootUsesAndMakesTheInstallationUsersFiles) {
  const struct passwd* vkm = getpwnam("vkm");
  if (geteuid() != 0 || vkm == nullptr) GTEST_SKIP() << "needs root and the user vkm";
  const uid_t installation = vkm->pw_uid;
  const ADHA made = address("made", 995);
  ASSERT_EQ(adhCreate(ctx(), &made, adhCREATE_REPLACE, 0), 0u);
  ASSERT_EQ(adhWrite(ctx(), &made, 0, "new", 0, 3), 0u);
  struct stat st;
  ASSERT_EQ(lstat(path("made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, installation);
  const ADHA given = address("given", 996);
  makeFile(given, "from vkm");
  ASSERT_EQ(chown(path("given").c_str(), installation, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(adhWrite(ctx(), &given, 0, "FROM", 0, 4), 0u);
  EXPECT_EQ(readAll(path("given")), "FROM vkm");
  const struct passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) return;
  ASSERT_EQ(adhClose(ctx(), &given, 0), 0u);
  ASSERT_EQ(chown(path("given").c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(adhWrite(ctx(), &given, 0, "X", 0, 1), kFileError);
  EXPECT_EQ(readAll(path("given")), "FROM vkm");
}

// The errno classes, each in a worker process: another user, a fault point
// that fails the call with its errno, or a mount of the worker's own.
class DataFileErrors : public DataFile {
 protected:
  int run(const std::string& op, const std::string& target, xcsRC rc, const char* record,
          const std::string& fault = "", const std::string& uid = "") {
    char hex[16];
    snprintf(hex, sizeof hex, "%08X", rc);
    std::vector<std::string> args{op, target, hex, record};
    if (!uid.empty()) args.push_back(uid);
    std::vector<std::string> env;
    if (!fault.empty()) env.push_back("VKM_FAULTS=" + fault + "=fail");
    return coretest::runProgram("datafile_worker", args, env);
  }
};

TEST_F(DataFileErrors, ErrnoClassesThroughFaultPoints) {
  makeFile(address("exists", 701), "e");
  ASSERT_EQ(chmod(path("exists").c_str(), 0666), 0);
  struct Case {
    const char* op;
    const char* target;
    const char* fault;
    xcsRC rc;
    const char* record;
  } cases[] = {
      {"open", "exists", "adiOpenFile.EROFS", kLocationInvalid, "no"},
      {"open", "nothing", "", kObjectMissing, "no"},
      {"create", "exists", "", kObjectExists, "no"},
      {"create", "nodir/new", "", kLocationInvalid, "no"},
      {"create", "new1", "adiCreateFile.EROFS", kLocationInvalid, "no"},
      // A full file system is no internal error: no record, and the
      // message that names the file (below).
      {"create", "new2", "adiCreateFile.ENOSPC", kQSpace, "no"},
      {"write", "exists", "adiWriteFile.ENOSPC", kResourceProblem, "no"},
      {"resize", "exists", "adiSetFSize.ENOSPC", kQSpace, "no"},
      {"force", "exists", "adiForceFile.EIO", kUnexpected, "yes"},
      {"mkdir", "newdir", "adiCreateDir.ENOSPC", kQSpace, "no"},
      {"location", "nothing", "", kLocationInvalid, "no"},
  };
  for (const Case& c : cases) {
    const std::string full = "The file system that holds " + path(c.target) + " is full";
    const int before = cattest::errorLogCount(full);
    const int status = run(c.op, path(c.target), c.rc, c.record, c.fault);
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << c.op << " " << c.target << " " << c.fault;
    const bool noSpace = strstr(c.fault, "ENOSPC") != nullptr;
    EXPECT_EQ(cattest::errorLogCount(full) - before, noSpace ? 1 : 0) << c.op << " " << c.target;
  }
  EXPECT_FALSE(exists(path("new2")));
}

TEST_F(DataFileErrors, AShortWriteWithoutErrnoIsOutOfQueueSpace) {
  makeFile(address("exists", 702), "e");
  const int status = coretest::runProgram(
      "datafile_worker", {"write", path("exists"), "20800808", "yes"},
      {"VKM_FAULTS=adiWriteFile.short=short"});
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  EXPECT_EQ(readAll(path("exists")).size(), 2048u);
}

TEST_F(DataFileErrors, AccessDeniedAsAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const std::string closed = path("closed");
  ASSERT_EQ(mkdir(closed.c_str(), 0700), 0);
  makeFile(address("closed/file", 703), "c");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  // The data root above must be passable for the worker to reach it.
  for (std::string d = dir_; d.size() >= vkmtest::dataRoot().size(); d = d.substr(0, d.rfind('/'))) {
    struct stat st;
    if (stat(d.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) chmod(d.c_str(), st.st_mode | 0001);
  }
  EXPECT_TRUE(vkmtest::exitedWith(
      run("location", closed + "/sub", kLocationInvalid, "no", "", "65534"), 0));
  EXPECT_TRUE(
      vkmtest::exitedWith(run("open", closed + "/file", kUnexpected, "any", "", "65534"), 0));
  makeFile(address("rootonly", 704), "r");
  ASSERT_EQ(chmod(path("rootonly").c_str(), 0600), 0);
  EXPECT_TRUE(vkmtest::exitedWith(run("open", path("rootonly"), kUnexpected, "any", "", "65534"), 0));
}

TEST_F(DataFileErrors, RealReadOnlyAndFullFileSystems) {
  const std::string ro = path("ro"), small = path("small");
  ASSERT_EQ(mkdir(ro.c_str(), 0770), 0);
  ASSERT_EQ(mkdir(small.c_str(), 0770), 0);
  makeFile(address("ro/file", 705), "r");
  struct Case {
    const char* op;
    std::string target;
    xcsRC rc;
    const char* record;
  } cases[] = {
      {"robind-open", ro, kLocationInvalid, "no"},
      {"tmpfs-write", small, kResourceProblem, "no"},
  };
  const std::string full = "The file system that holds " + small + "/file is full";
  const int before = cattest::errorLogCount(full);
  for (const Case& c : cases) {
    const int status = run(c.op, c.target, c.rc, c.record);
    if (vkmtest::exitedWith(status, 77)) GTEST_SKIP() << "mounts not allowed here";
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << c.op;
  }
  // Once, however many writes found it full.
  EXPECT_EQ(cattest::errorLogCount(full) - before, 1);
  EXPECT_EQ(readAll(path("ro/file")), "r");
}

}  // namespace
