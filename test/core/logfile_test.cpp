// Logger file operations: open modes and their results, the errno map
// (real EACCES, EROFS and ENOSPC), extension with zeros, record locks,
// deletes of files and trees, moves (also across file systems), wildcard
// names, directory searches and the search path.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "coretest.h"
#include "vklo.h"

namespace {

// Exit status by which a child tells its parent that the system lacks what the test needs; the
// parent turns it into GTEST_SKIP. It has to differ from 0 and from the 2, 3 and 4 that children
// here return themselves, or a real result would read as a skip.
constexpr int kSkipped = 77;

// Gives each test a new directory under the data root. Clean-up goes through vklodeletedir, itself
// one of the functions tested, and its result is not checked, so a failed clean-up does not fail a
// test.
class LogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = vkmtest::dataRoot() + "/" + coretest::uniqueName("files");
    // mkdir fails on a name that exists, so a test cannot start among the files of an earlier run.
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { vklodeletedir(dir_.c_str()); }

  std::string path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  // Replaces any old content. The stream is a temporary, so the file is written and closed when
  // the statement ends and the layer can open it at once. A leaf may hold a slash, as in
  // "p2/prog", if that directory exists.
  void write(const std::string& leaf, const std::string& text) {
    std::ofstream(path(leaf), std::ios::binary) << text;
  }
  // lstat looks at the name itself: a link counts as existing even when its target is gone, which
  // the tests with planted links rely on.
  static bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  // Returns -1 for a missing file, so that it differs from an empty one.
  static off_t sizeOf(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
  }

  std::string dir_;
};

// A child in a mount namespace of its own with a 64 KB tmpfs on dir;
// kSkipped when the system does not allow it.
int inMountNamespace(const std::string& dir, const std::function<int()>& fn) {
  // Returns the child's status for exitedWith, not the plain result of fn. The namespace ends with
  // the child and takes the tmpfs with it, so the parent has nothing to unmount; dir must already
  // exist.
  return vkmtest::runInChild([&] {
    // Has to come first: the two mounts below then change the child's view and not that of the
    // whole system.
    if (unshare(CLONE_NEWNS) != 0) return kSkipped;
    // A new namespace keeps the propagation of the mounts it copies. Where "/" is shared, the
    // tmpfs would show up outside as well, so the whole tree is made private before it is mounted.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kSkipped;
    if (mount("vkmtest", dir.c_str(), "tmpfs", 0, "size=64k") != 0) return kSkipped;
    return fn();
  });
}

// Runs four modes against a missing and an existing file. A result of 1 is a success that also
// says the file was already there: 0x0e then empties it, 0x0f keeps its bytes. 0x0c needs the file
// and 0x0d refuses it.
TEST_F(LogFiles, OpenModesAndTheirResults) {
  struct Case {
    u32 mode;
    bool exists;
    u32 rc;
    bool truncated;
  } cases[] = {
      {0x0c, false, hrcE_VKLO_FNEX, false}, {0x0c, true, 0, false},
      {0x0d, false, 0, false},              {0x0d, true, hrcE_VKLO_FEXS, false},
      {0x0e, false, 0, false},              {0x0e, true, 1, true},
      {0x0f, false, 0, false},              {0x0f, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.mode << " exists " << c.exists);
    const std::string p = path("f");
    // Every row starts without the file, whatever the row before left; a failure because there is
    // none does not matter.
    unlink(p.c_str());
    if (c.exists) write("f", "old data");
    int fd = -1;
    EXPECT_EQ(vkloopenp(p.c_str(), c.mode, 0, &fd), c.rc);
    // 0 and 1 both come with an open descriptor. "old data" is 8 bytes, so the size is 8 for an
    // existing file that was kept, as with 0x0f, and 0 for a new or truncated one.
    if (c.rc <= 1) {
      EXPECT_GE(fd, 0);
      EXPECT_EQ(vkloclose(fd), 0u);
      EXPECT_EQ(sizeOf(p), c.exists && !c.truncated ? 8 : 0);
    } else {
      // fd was set to -1 for this row, so a failed open must not leave another value in it.
      EXPECT_EQ(fd, -1);
    }
  }
}

TEST_F(LogFiles, MissingDirectoryIsAPathErrorAndAMissingFileIsNot) {
  int fd = -1;
  EXPECT_EQ(vkloopenp(path("nodir/f").c_str(), 0x5c, 0, &fd), hrcE_VKLO_PATH);
  EXPECT_EQ(vkloopenp(path("nofile").c_str(), 0x5c, 0, &fd), hrcE_VKLO_FNEX);
  // A name without a directory part has no path that could be missing, so the answer is that of a
  // missing file.
  EXPECT_EQ(vkloopenp("no-such-file-in-the-working-directory", 0x34, 0, &fd), hrcE_VKLO_FNEX);
  EXPECT_EQ(vkloopenp(dir_.c_str(), 0x5c, 0, &fd), hrcE_VKLO_DDIR);
  EXPECT_EQ(vkloopenp(nullptr, 0x5c, 0, &fd), hrcE_VKLO_INVALIDPARM);
}

TEST_F(LogFiles, SyncModeAccessAndExactPermissions) {
  // 0640 under this mask would come out as 0600, so the check for 0640 below shows that
  // permissions given by the caller are not cut by the mask. The mask belongs to the whole process
  // and is put back before the read-only part.
  const mode_t old = umask(077);
  int fd = -1;
  ASSERT_EQ(vkloopenp(path("sync").c_str(), 0x4d, 0640, &fd), 0u);
  // The flags are read back from the kernel, which shows how the file was really opened rather
  // than what the layer remembers.
  EXPECT_NE(fcntl(fd, F_GETFL) & O_DSYNC, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  vkloclose(fd);
  struct stat st;
  ASSERT_EQ(stat(path("sync").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // exactly, whatever the mask
  // With 0 for the permissions the default applies, and that one does go through the mask.
  ASSERT_EQ(vkloopenp(path("masked").c_str(), 0x0a, 0, &fd), 0u);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  vkloclose(fd);
  ASSERT_EQ(stat(path("masked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // 0666 under the mask
  umask(old);

  // Read-only: a write is refused as an access error, a read comes short.
  write("ro", "abc");
  ASSERT_EQ(vkloopenp(path("ro").c_str(), 0x34, 0, &fd), 0u);
  u32 n = 9;
  // The system reports a write on a read-only descriptor as EBADF, which the general map turns
  // into hrcE_VKLO_FNEX. The write therefore has to give this case an answer of its own.
  EXPECT_EQ(vklowrite(fd, "x", 1, &n), hrcE_VKLO_ACCD);
  char buf[8];
  // hrcE_VKLO_EOF does not mean that nothing was read: 8 bytes are asked for, 3 arrive, and n
  // tells how many are valid.
  EXPECT_EQ(vkloread(fd, buf, sizeof buf, &n), hrcE_VKLO_EOF);
  EXPECT_EQ(n, 3u);
  // A write of no bytes succeeds even on a descriptor that may not be written.
  EXPECT_EQ(vklowrite(fd, "", 0, &n), 0u);
  vkloclose(fd);
}

TEST_F(LogFiles, ErrnoMapOfTheFileLayer) {
  struct Case {
    int error;
    u32 rc;
  } cases[] = {{EPERM, hrcE_VKLO_DGFL},     {ENXIO, hrcE_VKLO_DGFL},   {EPIPE, hrcE_VKLO_DGFL},
               {ENOENT, hrcE_VKLO_FNEX},    {EBADF, hrcE_VKLO_FNEX},   {EINTR, hrcE_VKLO_INTRP},
               {EIO, hrcE_VKLO_DERR},       {ENOMEM, hrcE_VKLO_MEM},   {EACCES, hrcE_VKLO_ACCD},
               {EEXIST, hrcE_VKLO_FEXS},    {ENOTDIR, hrcE_VKLO_PATH}, {EISDIR, hrcE_VKLO_DDIR},
               {EINVAL, hrcE_VKLO_BPSE},    {ENFILE, hrcE_VKLO_FHSL},  {EMFILE, hrcE_VKLO_FHNL},
               {ENOSPC, hrcE_VKLO_DISK},    {ERANGE, hrcE_VKLO_RANGE_ERROR},
               {ENAMETOOLONG, hrcE_VKLO_RANGE_ERROR}};
  // The first argument names the calling function; the second is the errno to translate.
  for (const Case& c : cases) EXPECT_EQ(vkloderr(fn11::vkloread, c.error), c.rc) << c.error;
  // Anything else is recorded once and reported as unexpected.
  const int status = vkmtest::runInChild([] {
    // The count is taken by process id and compared with its value before the call, so records of
    // other processes or earlier ones do not disturb it. EXDEV is used because the table above
    // does not list it.
    const int before = coretest::recordsWithProbe(getpid(), fn11::vkloread, 0);
    CHILD_CHECK(vkloderr(fn11::vkloread, EXDEV) == hrcE_VKLO_UNEXPECTED_OS_ERROR);
    CHILD_CHECK(coretest::recordsWithProbe(getpid(), fn11::vkloread, 0) == before + 1);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

TEST_F(LogFiles, AccessDeniedForAnUnprivilegedUser) {
  // Open to nobody: root's child gives up root, any other user is refused
  // its own file.
  write("secret", "x");
  // Mode 0000 also shuts out the owner, but not root, for whom permission bits do not count; hence
  // the change of user in the child.
  chmod(path("secret").c_str(), 0000);
  const std::string p = path("secret");
  const int status = vkmtest::runInChild([&] {
    // Giving up root cannot be undone in the process, so it is done in a child and the test
    // program keeps its rights for the tests that follow.
    if (geteuid() == 0 && setuid(65534) != 0) return kSkipped;
    if (geteuid() == 0) return kSkipped;
    int fd = -1;
    CHILD_CHECK(vkloopenp(p.c_str(), 0x34, 0, &fd) == hrcE_VKLO_ACCD);
    return 0;
  });
  if (vkmtest::exitedWith(status, kSkipped)) GTEST_SKIP() << "no other user to become";
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

TEST_F(LogFiles, ReadOnlyFileSystemAndFullDisk) {
  const std::string mnt = path("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  const int status = inMountNamespace(mnt, [&] {
    // Full: a write that finds no room at all, then one that fits in part.
    int fd = -1;
    // The tmpfs holds 64 KB. The first 48 KB fit, the second chunk finds at most 16 KB left and
    // the third none, so a partial write and an empty one both give hrcE_VKLO_DISK.
    CHILD_CHECK(vkloopenp((mnt + "/big").c_str(), 0x5e, 0, &fd) == 0);
    std::vector<char> chunk(48 * 1024, 'x');
    u32 n = 0;
    CHILD_CHECK(vklowrite(fd, chunk.data(), chunk.size(), &n) == 0);
    u32 rc = vklowrite(fd, chunk.data(), chunk.size(), &n);
    CHILD_CHECK(rc == hrcE_VKLO_DISK);
    rc = vklowrite(fd, chunk.data(), chunk.size(), &n);
    // The full write must also set n to 0, not leave the count of the write before it.
    CHILD_CHECK(rc == hrcE_VKLO_DISK && n == 0);
    // Moving the pointer past the end extends the file with zeros, so on a full disk the move
    // itself fails. The target here is 1 MB.
    CHILD_CHECK(vklochgfileptr(fd, 1 << 20, 0, &n) == hrcE_VKLO_DISK);
    // Must come before the remount: a file system with a file open for writing cannot be made
    // read-only.
    vkloclose(fd);
    // Read-only: remounted, an open for writing is an access error.
    if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 2;
    CHILD_CHECK(vkloopenp((mnt + "/big").c_str(), 0x5c, 0, &fd) == hrcE_VKLO_ACCD);
    CHILD_CHECK(vkloopenp((mnt + "/new").c_str(), 0x5e, 0, &fd) == hrcE_VKLO_ACCD);
    // The same file still opens for reading, so the refusals above come from the access asked for.
    CHILD_CHECK(vkloopenp((mnt + "/big").c_str(), 0x34, 0, &fd) == 0);
    vkloclose(fd);
    return 0;
  });
  if (vkmtest::exitedWith(status, kSkipped)) GTEST_SKIP() << "no mount namespace";
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

// Follows one descriptor through growth by pointer move, growth by new size and a shrink. The
// third argument of vklochgfileptr picks the base: 0 the start, 1 the current position, 2 the end.
TEST_F(LogFiles, ExtendingWritesZerosAndNoHoles) {
  write("f", std::string(4096, 'a'));
  int fd = -1;
  ASSERT_EQ(vkloopenp(path("f").c_str(), 0x5c, 0, &fd), 0u);
  u32 pos = 0;
  // The file has 4096 bytes; going to 10000 makes it 10000 long. The move of -100 from the end,
  // which lands on 9900, confirms that.
  EXPECT_EQ(vklochgfileptr(fd, 10000, 0, &pos), 0u);
  EXPECT_EQ(pos, 10000u);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 10000);
  EXPECT_EQ(vklochgfileptr(fd, -20000, 1, &pos), 0u);  // below 0: offset 0
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(vklochgfileptr(fd, -100, 2, &pos), 0u);
  EXPECT_EQ(pos, 9900u);
  // Grow to 20000 from position 9900, then shrink to 5000.
  EXPECT_EQ(vklonewsize(fd, 20000), 0u);
  // Setting a new size leaves the position where it was, although the file grew past it.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 9900);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 20000);
  // st_blocks counts units of 512 bytes that are really allocated. 20000 bytes need at least 40 of
  // them; a file extended by a hole would have fewer.
  EXPECT_GE(st.st_blocks * 512, 20000);  // written, not a hole
  const std::string text = vkmtest::readFile(path("f"));
  EXPECT_EQ(text.substr(0, 4096), std::string(4096, 'a'));
  // Covers both ways of growing: bytes 4096 to 9999 come from the pointer move, 10000 to 19999
  // from vklonewsize.
  EXPECT_EQ(text.substr(4096), std::string(20000 - 4096, '\0'));
  EXPECT_EQ(vklonewsize(fd, 5000), 0u);
  EXPECT_EQ(sizeOf(path("f")), 5000);
  // vkloseek also stops at offset 0 instead of failing, and a base of 3 is refused.
  EXPECT_EQ(vkloseek(fd, -5, 0, &pos), 0u);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(vkloseek(fd, 0, 3, &pos), hrcE_VKLO_INVALIDPARM);
  vkloclose(fd);
}

TEST_F(LogFiles, RecordLockIsRefusedToAnotherProcess) {
  write("lock", "x");
  int fd = -1;
  ASSERT_EQ(vkloopenp(path("lock").c_str(), 0x5c, 0, &fd), 0u);
  // Neither a third argument of 0 nor the operation 4 is accepted; both are refused before the
  // lock is taken.
  EXPECT_EQ(vkloflock(fd, 1, 0), hrcE_VKLO_INVALIDPARM);
  EXPECT_EQ(vkloflock(fd, 4, 1), hrcE_VKLO_INVALIDPARM);
  ASSERT_EQ(vkloflock(fd, 1, 1), 0u);
  const std::string p = path("lock");
  // Record locks belong to a process and are not inherited over fork, so the child meets the
  // parent's lock as a stranger would. Exit status 0 means granted, 3 refused with hrcE_VKLO_SHAR,
  // 4 another error and 2 that the open failed. After a refusal the lock is asked for again to see
  // the code.
  auto tryLock = [&](u32 op) {
    return vkmtest::runInChild([&] {
      int other = -1;
      if (vkloopenp(p.c_str(), 0x5c, 0, &other) != 0) return 2;
      return vkloflock(other, op, 1) == 0 ? 0 : vkloflock(other, op, 1) == hrcE_VKLO_SHAR ? 3 : 4;
    });
  };
  EXPECT_TRUE(vkmtest::exitedWith(tryLock(2), 3));
  // Operation 3 releases the lock: the next child gets it while the parent still has the file
  // open.
  EXPECT_EQ(vkloflock(fd, 3, 1), 0u);
  EXPECT_TRUE(vkmtest::exitedWith(tryLock(1), 0));
  vkloclose(fd);
}

TEST_F(LogFiles, DeleteRefusesASecondHardLink) {
  write("one", "data");
  ASSERT_EQ(link(path("one").c_str(), path("two").c_str()), 0);
  EXPECT_EQ(vklodelete(path("one").c_str()), hrcE_VKLO_SHAR);
  EXPECT_TRUE(exists(path("one")));
  // With the other name gone the link count is back to 1 and the same delete succeeds.
  ASSERT_EQ(unlink(path("two").c_str()), 0);
  EXPECT_EQ(vklodelete(path("one").c_str()), 0u);
  EXPECT_FALSE(exists(path("one")));
  EXPECT_EQ(vklodelete(path("one").c_str()), hrcE_VKLO_FNEX);
  // A device is reported as deleted but left in place.
  EXPECT_EQ(vklodelete("/dev/null"), 0u);
  EXPECT_TRUE(exists("/dev/null"));
}

TEST_F(LogFiles, DeleteDirWorksDepthFirstAndLeavesALinkedTreeAlone) {
  const std::string outside = vkmtest::dataRoot() + "/" + coretest::uniqueName("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  std::ofstream(outside + "/keep") << "k";
  const std::string tree = path("tree");
  // Parents stand before their children, and the empty string makes the tree itself.
  for (const char* d : {"", "/a", "/a/b", "/c"}) ASSERT_EQ(mkdir((tree + d).c_str(), 0755), 0);
  for (const char* f : {"/f1", "/a/f2", "/a/b/f3", "/c/f4"}) std::ofstream(tree + f) << "x";
  // One link leads to a directory and one to a file, both outside the tree. The walk must remove
  // the links as names; following the first would delete "keep".
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/c/filelink").c_str()), 0);
  EXPECT_EQ(vklodeletedir(tree.c_str()), 0u);
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(vkmtest::readFile(outside + "/keep"), "k");
  EXPECT_EQ(vklodeletedir(outside.c_str()), 0u);

  EXPECT_EQ(vklodeletedir(""), hrcE_VKLO_PATH);
  // A name of 1025 characters is refused for its length, with the same code as an empty one.
  EXPECT_EQ(vklodeletedir(std::string(1025, 'a').c_str()), hrcE_VKLO_PATH);
  EXPECT_EQ(vklodeletedir("/dev/null"), 0u);
  // A file with a second link stops the walk; the directory stays.
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  std::ofstream(tree + "/f") << "x";
  // The second name lies outside the tree, so the walk cannot bring the link count down by itself.
  ASSERT_EQ(link((tree + "/f").c_str(), path("f.second").c_str()), 0);
  EXPECT_EQ(vklodeletedir(tree.c_str()), hrcE_VKLO_SHAR);
  EXPECT_TRUE(exists(tree + "/f"));
}

// A name that someone else made in a directory of the log: a link to a
// file the process must not write, a second hard link of one, a FIFO, a
// file of another user.  Every operation refuses it or removes only the
// name; what it points at keeps its bytes, and nothing blocks on a FIFO.
TEST_F(LogFiles, PlantedNamesAreNeverFollowedNorTheirTargetsWritten) {
  // Under the same data root as the test's directory, since a hard link cannot cross file systems.
  const std::string victim = vkmtest::dataRoot() + "/" + coretest::uniqueName("victim");
  enum Plant { kSymlink, kHardLink, kFifo, kOtherUsers };
  struct Op {
    const char* name;
    std::function<u32(const std::string&)> run;
  };
  const Op ops[] = {
      {"open existing", [](const std::string& p) {
         int fd = -1;
         const u32 rc = vkloopenp(p.c_str(), 0x5c, 0, &fd);
         if (fd >= 0) vkloclose(fd);
         return rc;
       }},
      {"create or truncate", [](const std::string& p) {
         int fd = -1;
         const u32 rc = vkloopenp(p.c_str(), 0x5e, 0660, &fd);
         if (fd >= 0) vkloclose(fd);
         return rc;
       }},
      {"create when missing", [](const std::string& p) {
         int fd = -1;
         const u32 rc = vkloopenp(p.c_str(), 0x4f, 0660, &fd);
         if (fd >= 0) vkloclose(fd);
         return rc;
       }},
      {"move away",
       [&](const std::string& p) { return vklomove(p.c_str(), path("moved").c_str()); }},
  };
  struct Row {
    Plant plant;
    u32 refused;  // what every open and the move answer
  } rows[] = {{kSymlink, hrcE_VKLO_ACCD}, {kHardLink, hrcE_VKLO_SHAR},
              {kFifo, hrcE_VKLO_ACCD}, {kOtherUsers, hrcE_VKLO_ACCD}};
  for (const Row& row : rows) {
    if (row.plant == kOtherUsers && geteuid() != 0) continue;  // chown needs root
    for (const Op& op : ops) {
      SCOPED_TRACE(testing::Message() << "plant " << row.plant << ", " << op.name);
      // Written anew for each operation, so damage done by one would be reported there and not
      // again for the next.
      std::ofstream(victim, std::ios::binary) << "the victim's bytes";
      const std::string planted = path("S0000003.LOG");
      // The last plant must go first, or making the new one would fail because the name exists.
      unlink(planted.c_str());
      unlink(path("moved").c_str());
      switch (row.plant) {
        case kSymlink: ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0); break;
        case kHardLink: ASSERT_EQ(link(victim.c_str(), planted.c_str()), 0); break;
        case kFifo: ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0); break;
        case kOtherUsers:
          write("S0000003.LOG", "theirs");
          // A group of -1 leaves the group as it is and changes the owner alone.
          ASSERT_EQ(chown(planted.c_str(), vkmtest::nobodyUid(), static_cast<gid_t>(-1)), 0);
          break;
      }
      EXPECT_EQ(op.run(planted), row.refused);
      EXPECT_EQ(vkmtest::readFile(victim), "the victim's bytes");
      EXPECT_FALSE(exists(path("moved")));
    }
    // A delete removes a link, a FIFO or a file of another user as the name
    // it is; a second hard link is refused.
    const std::string planted = path("S0000003.LOG");
    // Works on the plant left by the last operation, the move. Had the refused move taken the name
    // away, this would give hrcE_VKLO_FNEX.
    EXPECT_EQ(vklodelete(planted.c_str()), row.plant == kHardLink ? hrcE_VKLO_SHAR : 0u);
    EXPECT_EQ(exists(planted), row.plant == kHardLink);
    EXPECT_EQ(vkmtest::readFile(victim), "the victim's bytes");
    unlink(planted.c_str());
  }
  unlink(victim.c_str());
}

// A directory of the log replaced by a link to another: nothing is made,
// listed or removed through it.
TEST_F(LogFiles, ADirectoryReplacedByALinkIsNotEntered) {
  const std::string outside = vkmtest::dataRoot() + "/" + coretest::uniqueName("elsewhere");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  std::ofstream(outside + "/S0000001.LOG") << "keep";
  // The link stands in the middle of the names used below, not at their end, so a check of the
  // last part alone would miss it.
  ASSERT_EQ(symlink(outside.c_str(), path("active").c_str()), 0);
  int fd = -1;
  EXPECT_EQ(vkloopenp(path("active/S0000002.LOG").c_str(), 0x5e, 0660, &fd), hrcE_VKLO_PATH);
  EXPECT_EQ(vkloopenp(path("active/S0000001.LOG").c_str(), 0x5c, 0, &fd), hrcE_VKLO_PATH);
  EXPECT_EQ(vklodelete(path("active/S0000001.LOG").c_str()), hrcE_VKLO_PATH);
  EXPECT_EQ(vklomkdirp(path("active/sub").c_str(), 0770), hrcE_VKLO_PATH);
  vkloFindHandle* h = nullptr;
  vkloFindEntry entry;
  u32 count = 1;
  // A search reports the link like a missing directory, with hrcE_VKLO_FNEX where the open gives
  // hrcE_VKLO_PATH. The handle stays null and there is nothing to close.
  EXPECT_EQ(vklofindf(path("active/S*.LOG").c_str(), &h, &entry, &count), hrcE_VKLO_FNEX);
  EXPECT_EQ(h, nullptr);
  // A link given as the tree to delete is refused, whereas a link found inside a tree is removed
  // as a name.
  EXPECT_EQ(vklodeletedir(path("active").c_str()), hrcE_VKLO_PATH);
  EXPECT_FALSE(exists(outside + "/S0000002.LOG"));
  EXPECT_FALSE(exists(outside + "/sub"));
  EXPECT_EQ(vkmtest::readFile(outside + "/S0000001.LOG"), "keep");
  unlink(path("active").c_str());
  EXPECT_EQ(vklodeletedir(outside.c_str()), 0u);
}

// The descriptors the layer opened are known until they are closed, so a
// descriptor taken from shared memory can be told from one of this
// process's other files.
TEST_F(LogFiles, TheLayerKnowsTheDescriptorsItOpened) {
  int fd = -1;
  ASSERT_EQ(vkloopenp(path("known").c_str(), 0x4d, 0660, &fd), 0u);
  EXPECT_TRUE(vkloOwnsDescriptor(fd));
  // Descriptor 2 belongs to the process but was not opened by the layer. The two values after it
  // lie outside any usual range and must give false, not an access out of bounds.
  EXPECT_FALSE(vkloOwnsDescriptor(2));
  EXPECT_FALSE(vkloOwnsDescriptor(-1));
  EXPECT_FALSE(vkloOwnsDescriptor(1 << 30));
  EXPECT_EQ(vkloclose(fd), 0u);
  // The system hands out a closed number again for other files, so it must be forgotten on close;
  // vklodiscard has to do the same.
  EXPECT_FALSE(vkloOwnsDescriptor(fd));
  ASSERT_EQ(vkloopenp(path("known").c_str(), 0x34, 0, &fd), 0u);
  EXPECT_TRUE(vkloOwnsDescriptor(fd));
  EXPECT_EQ(vklodiscard(fd), 0u);
  EXPECT_FALSE(vkloOwnsDescriptor(fd));
}

TEST_F(LogFiles, MoveOntoAnExistingTargetMovesNothing) {
  write("src", "source");
  write("dst", "target");
  // 1 means that the target was there and nothing was moved. A caller has to tell it from 0, since
  // the source still exists.
  EXPECT_EQ(vklomove(path("src").c_str(), path("dst").c_str()), 1u);
  EXPECT_EQ(vkmtest::readFile(path("src")), "source");
  EXPECT_EQ(vkmtest::readFile(path("dst")), "target");
  EXPECT_EQ(vklomove(path("src").c_str(), path("new").c_str()), 0u);
  EXPECT_FALSE(exists(path("src")));
  EXPECT_EQ(vkmtest::readFile(path("new")), "source");
  EXPECT_EQ(vklomove(path("gone").c_str(), path("x").c_str()), hrcE_VKLO_FNEX);
  EXPECT_EQ(vklomove(path("new").c_str(), nullptr), hrcE_VKLO_INVALIDPARM);
  // The move shares the rule of the delete: a source with a second hard link is refused.
  ASSERT_EQ(link(path("new").c_str(), path("new2").c_str()), 0);
  EXPECT_EQ(vklomove(path("new").c_str(), path("x").c_str()), hrcE_VKLO_SHAR);
}

TEST_F(LogFiles, MoveAcrossFileSystemsCopiesThenDeletesTheSource) {
  const std::string mnt = path("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  const std::string target = path("moved");
  const int status = inMountNamespace(mnt, [&] {
    // 3000 numbers with commas make 13890 bytes, which fit the 64 KB tmpfs. The text keeps
    // changing, so a block lost or copied twice would show in the comparison.
    std::string data;
    for (int i = 0; i < 3000; ++i) data += std::to_string(i) + ",";
    std::ofstream(mnt + "/S0000001.LOG", std::ios::binary) << data;
    // The target lies outside the mount, where a plain rename fails with EXDEV and the bytes have
    // to be copied.
    CHILD_CHECK(vklomove((mnt + "/S0000001.LOG").c_str(), target.c_str()) == 0);
    CHILD_CHECK(vkmtest::readFile(target) == data);
    CHILD_CHECK(access((mnt + "/S0000001.LOG").c_str(), F_OK) != 0);
    return 0;
  });
  if (vkmtest::exitedWith(status, kSkipped)) GTEST_SKIP() << "no mount namespace";
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

// The cases fix where a star ends. "*.LOG" fails on "a.b.LOG" because the star stops at the first
// dot and ".b" is not ".LOG", while a star at the end takes the rest, dots included. The whole
// name must match: "S1.LOGX" does not fit "S*.LOG".
TEST_F(LogFiles, WildcardNames) {
  struct Case {
    const char* pattern;
    const char* name;
    u32 caseSensitive;
    u32 match;
  } cases[] = {
      {"S*.LOG", "S0000001.LOG", 1, 1}, {"S*", "S1.LOG", 1, 1},
      {"*.LOG", "a.b.LOG", 1, 0},       {"s*.log", "S1.LOG", 0, 1},
      {"s*.log", "S1.LOG", 1, 0},       {"*.*", "anything.at.all", 1, 1},
      {"S*.LOG", "S1.LOGX", 1, 0},      {"S0000001.LOG", "S0000001.LOG", 1, 1},
      {"S*.LOG", "T1.LOG", 1, 0},       {"*", "", 1, 1},
      {"ab", "a", 1, 0},
  };
  for (const Case& c : cases) {
    char pattern[64];
    // The matcher may shorten the pattern in place, so it gets a writable copy and not the
    // literal.
    snprintf(pattern, sizeof pattern, "%s", c.pattern);
    EXPECT_EQ(vklopmatch(pattern, c.name, c.caseSensitive), c.match)
        << c.pattern << " " << c.name;
  }
  // A closing "*.*" is cut to "*", which is why "*.*" matches names with any number of dots.
  char cut[] = "x*.*";
  vklopmatch(cut, "x", 1);
  EXPECT_STREQ(cut, "x*");
}

TEST_F(LogFiles, SearchesListMatchingFilesAndDirectoriesInBatches) {
  write("S0000001.LOG", std::string(100, 'x'));
  write("S0000002.LOG", std::string(5000, 'y'));
  write("other.txt", "o");
  write(".hidden.LOG", "h");
  ASSERT_EQ(mkdir(path("S0000003.LOG").c_str(), 0755), 0);
  // Fits the pattern but is neither a file nor a directory, so the search must pass over it.
  ASSERT_EQ(mkfifo(path("S0000004.LOG").c_str(), 0644), 0);
  std::vector<vkloFindEntry> entries(8);
  vkloFindHandle* h = nullptr;
  // On the way in the room in the array, on the way out the number of entries filled; it has to be
  // set again before every call.
  u32 count = 8;
  ASSERT_EQ(vklofindf(path("S*.LOG").c_str(), &h, entries.data(), &count), 0u);
  ASSERT_NE(h, nullptr);
  std::map<std::string, u32> found;
  for (u32 i = 0; i < count; ++i) {
    EXPECT_EQ(entries[i].NameLength, strlen(entries[i].Name));
    found[entries[i].Name] = entries[i].Size;
  }
  EXPECT_EQ(found.size(), 3u);
  EXPECT_EQ(found["S0000001.LOG"], 100u);
  EXPECT_EQ(found["S0000002.LOG"], 5000u);
  EXPECT_EQ(found.count("S0000003.LOG"), 1u);
  count = 8;
  // The first call had room for 8 and returned all 3 matches, so the next finds the end and sets
  // the count to 0.
  EXPECT_EQ(vklofindn(h, entries.data(), &count), hrcE_VKLO_EOF);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(vklofindclose(h), 0u);

  // One at a time.
  count = 1;
  // A name that ends in a slash lists the whole directory. Neither the hidden file nor the FIFO is
  // in the count of 4.
  ASSERT_EQ(vklofindf((dir_ + "/").c_str(), &h, entries.data(), &count), 0u);  // "*"
  u32 seen = count;
  while (vklofindn(h, entries.data(), &count) == 0) seen += count, count = 1;
  EXPECT_EQ(seen, 4u);  // three S files and other.txt
  vklofindclose(h);

  count = 8;
  EXPECT_EQ(vklofindf(path("nodir/*").c_str(), &h, entries.data(), &count), hrcE_VKLO_FNEX);
  EXPECT_EQ(h, nullptr);
}

TEST_F(LogFiles, SearchPathTakesTheFirstThatExists) {
  ASSERT_EQ(mkdir(path("p1").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("p2").c_str(), 0755), 0);
  write("p2/prog", "x");
  write("p1/other", "x");
  char out[512];
  // Holds a directory that does not exist and an empty entry; both are passed over and the search
  // goes on to p2.
  const std::string list = path("none") + "::" + path("p1") + ":" + path("p2");
  EXPECT_EQ(vklosearchpath(0, list.c_str(), "prog", out, sizeof out), 0u);
  EXPECT_EQ(out, path("p2/prog"));
  EXPECT_EQ(vklosearchpath(0, list.c_str(), "missing", out, sizeof out), hrcE_VKLO_PATH);
  // The result does not fit into 5 bytes, which gives a code of its own, so the caller can tell it
  // from a name not found.
  EXPECT_EQ(vklosearchpath(0, list.c_str(), "prog", out, 5), hrcE_VKLO_MEM_SIZE);
  // The name itself comes first; with the flag, the working directory next.
  const std::string self = path("p1/other");
  EXPECT_EQ(vklosearchpath(0, list.c_str(), self.c_str(), out, sizeof out), 0u);
  EXPECT_EQ(out, self);
  const int status = vkmtest::runInChild([&] {
    // The working directory belongs to the process, so it is changed in a child.
    CHILD_CHECK(vklochdir(path("p1").c_str()) == 0);
    char here[512];
    // The working directory is now p1, which has no "prog", so the search falls through to the
    // list.
    CHILD_CHECK(vklosearchpath(1, path("p2").c_str(), "prog", here, sizeof here) == 0);
    CHILD_CHECK(std::string(here) == path("p2/prog"));
    CHILD_CHECK(vklosearchpath(0, nullptr, "nothing-here", here, sizeof here) == hrcE_VKLO_PATH);
    write("p2/other", "x");
    CHILD_CHECK(vklosearchpath(1, path("p2").c_str(), "./other", here, sizeof here) == 0);
    CHILD_CHECK(std::string(here) == "./other");
    // Holds the size of the buffer on the way in and the length without the closing zero on the
    // way out.
    u32 len = sizeof here;
    CHILD_CHECK(vkloqcurdrvdir(0, here, &len) == 0 && len == strlen(here));
    char abs[512];
    u32 alen = sizeof abs;
    CHILD_CHECK(vkloqualifydir("../p2", abs, &alen) == 0);
    // The current directory ends in "p1". Cutting these 2 characters and adding "p2" gives the
    // expected name, so ".." must be resolved and not just appended.
    CHILD_CHECK(std::string(abs) == std::string(here).substr(0, len - 2) + "p2");
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

}  // namespace
