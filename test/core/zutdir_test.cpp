// Directory trees of a queue manager on a private data root: the trees and
// their modes under two creation masks, empty directories, the clean-up of
// a failed creation, check and repair, mangled names, deletion that goes on
// past failures and never follows a link, the log directory of a sibling
// queue manager, and the group of the IPC semaphore directory.
#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "convtest.h"
#include "vkmtest.h"
#include "subpool_support.h"
#include "zut.h"
#include "zutrc.h"

namespace {

[[maybe_unused]] const bool kConversionTables = convtest::install();

bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}
mode_t modeOf(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
void touch(const std::string& p) { std::ofstream(p).flush(); }

const std::vector<std::string> kDataTree = {
    "",         "dce",  "plugcomp", "isem",        "esem",
    "msem",     "ssem", "shmem",    "shmem/PerQUEUE", "startprm",
    "errors",   "auth", "auth/queues", "auth/queues/@MANGLED", "auth/procdef",
    "auth/procdef/@MANGLED", "auth/namelist", "auth/namelist/@MANGLED", "auth/qmanager",
    "auth/qmanager/@MANGLED"};
const std::vector<std::string> kIpccTree = {"@ipcc",      "@ipcc/isem",  "@ipcc/esem",
                                            "@ipcc/msem", "@ipcc/ssem",  "@ipcc/shmem",
                                            "@ipcc/shmem/PerQUEUE"};

mode_t expectedMode(const std::string& sub) {
  return sub == "ssem" || sub == "errors" || sub == "@ipcc/ssem" ? 01777 : 0775;
}

class Trees : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    sptest::PrivateSubpool::SetUp();
    // A data root of each test's own, inside the program's.
    root_ = vkmtest::dataRoot() + "/trees_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    rm(root_);
  }
  void TearDown() override {
    umask(022);
    rm(root_);
    sptest::PrivateSubpool::TearDown();
  }
  // Removes a tree whose directories a test made unreadable or unwritable
  // (not through system(): a queue-manager process's signal monitor reaps
  // the shell before system() can).
  static void rm(const std::string& p) {
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      chmod(p.c_str(), (st.st_mode & 07777) | S_IRWXU);
      if (DIR* d = opendir(p.c_str())) {
        while (dirent* e = readdir(d)) {
          if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) rm(p + "/" + e->d_name);
        }
        closedir(d);
      }
      ASSERT_EQ(rmdir(p.c_str()), 0) << p;
    } else {
      ASSERT_EQ(unlink(p.c_str()), 0) << p;
    }
  }
  // Lets an unprivileged user reach the test roots.
  static void reachable() { ASSERT_EQ(chmod(vkmtest::dataRoot().c_str(), 0755), 0); }
  std::string qm(const std::string& dir) { return root_ + "/qmgrs/" + dir; }
  std::string root_;
};

TEST_F(Trees, TreesAndModesUnderEitherMask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    rm(root_);
    umask(mask);
    ASSERT_EQ(zutEnsureQMDirTree(root_.c_str()), 0u);
    EXPECT_EQ(modeOf(root_ + "/qmgrs/@SYSTEM/ssem"), 01777u);
    EXPECT_EQ(modeOf(root_ + "/qmgrs/@SYSTEM/errors"), 01777u);
    EXPECT_EQ(modeOf(root_ + "/qmgrs/@SYSTEM/shmem/PerQUEUE"), 0775u);
    EXPECT_EQ(modeOf(root_ + "/errors"), 0775u);
    ASSERT_EQ(zutCreateQMDirs("QM1", root_.c_str()), 0u);
    for (const auto& sub : kDataTree) EXPECT_EQ(modeOf(qm("QM1") + "/" + sub), expectedMode(sub)) << sub;
    for (const auto& sub : kIpccTree) EXPECT_EQ(modeOf(qm("QM1") + "/" + sub), expectedMode(sub)) << sub;
    EXPECT_EQ(zutCheckIfInstalled("QM1", root_.c_str()), 0u);
  }
}

TEST_F(Trees, OnlyLostAndFoundCountsAsEmpty) {
  ASSERT_EQ(zutEnsureQMDirTree(root_.c_str()), 0u);
  ASSERT_EQ(mkdir(qm("QM1").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((qm("QM1") + "/lost+found").c_str(), 0700), 0);
  EXPECT_EQ(zutCreateQMDirs("QM1", root_.c_str()), 0u);
  EXPECT_EQ(zutCheckIfInstalled("QM1", root_.c_str()), 0u);
  EXPECT_TRUE(exists(qm("QM1") + "/lost+found"));

  ASSERT_EQ(mkdir(qm("QM2").c_str(), 0775), 0);
  touch(qm("QM2") + "/precious");
  EXPECT_EQ(zutCreateQMDirs("QM2", root_.c_str()), lpiRC_OS_OBJECT_EXISTS);
  EXPECT_TRUE(exists(qm("QM2") + "/precious"));
  EXPECT_FALSE(exists(qm("QM2") + "/dce"));
  // A link is never an empty directory.
  ASSERT_EQ(mkdir((root_ + "/elsewhere").c_str(), 0775), 0);
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), qm("QM3").c_str()), 0);
  EXPECT_EQ(zutCreateQMDirs("QM3", root_.c_str()), lpiRC_OS_OBJECT_EXISTS);
  EXPECT_FALSE(exists(root_ + "/elsewhere/dce"));
}

// A mkdir failed part-way (the n-th, through a fault point in a program of
// its own): the queue manager directory goes again, whichever tree failed.
TEST_F(Trees, AFailurePartWayRemovesWhatTheCallMade) {
  ASSERT_EQ(zutEnsureQMDirTree(root_.c_str()), 0u);
  // 1 the queue manager directory, 2-20 the data tree, 21-27 the IPC tree.
  for (int n : {1, 2, 12, 20, 21, 24, 27}) {
    SCOPED_TRACE(n);
    int status = vkmtest::runInChild([&] {
      setenv("VKM_FAULTS", ("zut.mkdir=fail@" + std::to_string(n)).c_str(), 1);
      execl(VKM_TEST_PROGDIR "/zutmkdirs", "zutmkdirs", "QM1", root_.c_str(),
            static_cast<char*>(nullptr));
      return 127;
    });
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(lpiRC_FILE_TREE_CREATION_ERROR & 0xFF));
    EXPECT_FALSE(exists(qm("QM1")));
  }
  // An existing empty directory is accepted but never removed by a failure
  // of the call that found it... it is: the tree counts as begun.
  int status = vkmtest::runInChild([&] {
    setenv("VKM_FAULTS", "zut.mkdir=fail@28", 1);
    execl(VKM_TEST_PROGDIR "/zutmkdirs", "zutmkdirs", "QM1", root_.c_str(),
          static_cast<char*>(nullptr));
    return 127;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  EXPECT_EQ(zutCheckIfInstalled("QM1", root_.c_str()), 0u);
}

TEST_F(Trees, CheckAndRepair) {
  ASSERT_EQ(zutEnsureQMDirTree(root_.c_str()), 0u);
  EXPECT_EQ(zutCheckIfInstalled("QM1", root_.c_str()), lpiRC_Q_MGR_DOES_NOT_EXIST);
  ASSERT_EQ(zutCreateQMDirs("QM1", root_.c_str()), 0u);
  // Only root gives the IPC semaphore directory to the user vkm; for any
  // other user the modes change all the same.
  ASSERT_EQ(zutSetGroupId(qm("QM1").c_str(), "vkm"), geteuid() == 0 ? 0u : VKRC_UNEXPECTED_ERROR);
  ASSERT_EQ(rmdir((qm("QM1") + "/auth/namelist/@MANGLED").c_str()), 0);
  ASSERT_EQ(rmdir((qm("QM1") + "/auth/namelist").c_str()), 0);
  ASSERT_EQ(rmdir((qm("QM1") + "/@ipcc/isem").c_str()), 0);
  // The data tree is checked first: the IPC tree is not looked at.
  EXPECT_EQ(zutCheckIfInstalled("QM1", root_.c_str()), lpiRC_FILE_ERROR);
  EXPECT_EQ(zutAddMangledQMDirs("QM1", root_.c_str()), 0u);
  EXPECT_TRUE(exists(qm("QM1") + "/auth/namelist/@MANGLED"));
  EXPECT_EQ(modeOf(qm("QM1") + "/ssem"), 0770u);  // a repair leaves what it finds
  EXPECT_FALSE(exists(qm("QM1") + "/@ipcc/isem"));
  EXPECT_EQ(zutCheckQMDirs("QM1", root_.c_str()), 0u);
  EXPECT_EQ(zutCheckIPCCDirs("QM1", root_.c_str()), lpiRC_FILE_ERROR);
}

TEST_F(Trees, MangledNames) {
  ASSERT_EQ(zutEnsureQMDirTree(root_.c_str()), 0u);
  char dir[49];
  ASSERT_EQ(zutCreateMangledDirs("A.B/C", root_.c_str(), dir), 0u);
  EXPECT_STREQ(dir, "A!B&C");
  touch(qm("A!B&C") + "/inuse");
  ASSERT_EQ(zutCreateMangledDirs("A.B/C", root_.c_str(), dir), 0u);
  EXPECT_STREQ(dir, "A!B&C.000");

  const std::string twenty = "ABCDEFGHIJKLMNOPQRST";
  ASSERT_EQ(zutCreateMangledDirs(twenty.c_str(), root_.c_str(), dir), 0u);
  EXPECT_EQ(std::string(dir), twenty);
  touch(qm(twenty) + "/inuse");
  ASSERT_EQ(zutCreateMangledDirs(twenty.c_str(), root_.c_str(), dir), 0u);
  EXPECT_STREQ(dir, "ABCDEFGH");
  touch(qm("ABCDEFGH") + "/inuse");
  ASSERT_EQ(zutCreateMangledDirs(twenty.c_str(), root_.c_str(), dir), 0u);
  EXPECT_STREQ(dir, "ABCDEFGH.000");
  for (int i = 0; i < 64; ++i) {
    char name[16];
    snprintf(name, sizeof name, "ABCDEFGH.%03d", i);
    mkdir(qm(name).c_str(), 0775);
    touch(qm(name) + "/inuse");
  }
  strcpy(dir, "unchanged");
  EXPECT_EQ(zutCreateMangledDirs(twenty.c_str(), root_.c_str(), dir),
            lpiRC_FILE_TREE_CREATION_ERROR);
  EXPECT_STREQ(dir, "unchanged");
}

TEST_F(Trees, DeletionGoesOnPastFailuresAndNeverFollowsLinks) {
  ASSERT_EQ(zutEnsureQMDirTree(root_.c_str()), 0u);
  ASSERT_EQ(zutCreateQMDirs("QM1", root_.c_str()), 0u);
  const std::string outside = root_ + "/outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0775), 0);
  touch(outside + "/keep");
  ASSERT_EQ(symlink(outside.c_str(), (qm("QM1") + "/errors/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (qm("QM1") + "/ssem/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (qm("QM1") + "/@ipcc/ssem/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (qm("QM1") + "/errors/filelink").c_str()), 0);
  touch(qm("QM1") + "/shmem/PerQUEUE/segment");

  EXPECT_EQ(zutDeleteQMDirs("QM1", root_.c_str(), ""), 0u);  // no log step
  EXPECT_FALSE(exists(qm("QM1")));
  EXPECT_TRUE(exists(outside + "/keep"));

}

TEST_F(Trees, DeletionOfAnUnemptiableStepGoesOn) {
  // As an unprivileged user a directory without write permission cannot be
  // emptied; every other step still runs and the last failure is returned.
  ASSERT_EQ(zutEnsureQMDirTree(root_.c_str()), 0u);
  ASSERT_EQ(zutCreateQMDirs("QM2", root_.c_str()), 0u);
  touch(qm("QM2") + "/dce/file");
  ASSERT_EQ(system(("chmod -R a+rwx " + root_).c_str()), 0);
  ASSERT_EQ(chmod((qm("QM2") + "/dce").c_str(), 0555), 0);
  // Root's child gives up root; any other user is unprivileged already.
  const bool root = geteuid() == 0;
  passwd* nobody = getpwnam("nobody");
  ASSERT_TRUE(nobody != nullptr || !root);
  if (root) reachable();
  int status = vkmtest::runInChild([&] {
    if (root && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) return 90;
    xcsRC rc = zutDeleteQMDirTree("QM2", root_.c_str());
    return rc == lpiRC_FILE_TREE_DELETION_ERROR ? 0 : 91;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  EXPECT_FALSE(exists(qm("QM2") + "/startprm"));
  EXPECT_FALSE(exists(qm("QM2") + "/auth"));
  EXPECT_TRUE(exists(qm("QM2") + "/dce/file"));
}

TEST_F(Trees, LogDirectoryWithoutSlashSparesTheSibling) {
  ASSERT_EQ(zutEnsureQMDirTree(root_.c_str()), 0u);
  ASSERT_EQ(zutCreateQMDirs("QM12", root_.c_str()), 0u);
  const std::string log = root_ + "/log";
  ASSERT_EQ(system(("mkdir -p " + log + "/QM12/active " + log + "/QM1/active").c_str()), 0);
  touch(log + "/QM1/active/S0000000.LOG");
  std::string arg = log + "/QM12";
  EXPECT_EQ(zutDeleteQMDirs("QM12", root_.c_str(), arg.c_str()), 0u);
  EXPECT_EQ(arg, log + "/QM12");  // the caller's string is left alone
  EXPECT_FALSE(exists(log + "/QM12"));
  EXPECT_TRUE(exists(log + "/QM1/active/S0000000.LOG"));
  EXPECT_FALSE(exists(qm("QM12")));

  ASSERT_EQ(zutCreateQMDirs("QM1", root_.c_str()), 0u);
  EXPECT_EQ(zutDeleteQMDirs("QM1", root_.c_str(), (log + "/QM1/").c_str()), 0u);
  EXPECT_FALSE(exists(log + "/QM1"));
  EXPECT_TRUE(exists(log));
}

TEST_F(Trees, SetGroupIdModesAndOwner) {
  group* g = getgrnam("vkm");
  passwd* u = getpwnam("vkm");
  ASSERT_NE(g, nullptr) << "user and group vkm are made by .ci/run";
  ASSERT_NE(u, nullptr);
  const gid_t gid = g->gr_gid;
  const uid_t uid = u->pw_uid;
  ASSERT_EQ(zutEnsureQMDirTree(root_.c_str()), 0u);
  ASSERT_EQ(zutCreateQMDirs("QM1", root_.c_str()), 0u);
  if (geteuid() == 0) {
    ASSERT_EQ(zutSetGroupId(qm("QM1").c_str(), "vkm"), 0u);
    EXPECT_EQ(modeOf(qm("QM1") + "/ssem"), 0770u);
    EXPECT_EQ(modeOf(qm("QM1") + "/@ipcc/ssem"), 02770u);
    struct stat st;
    ASSERT_EQ(stat((qm("QM1") + "/@ipcc/ssem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
  }
  EXPECT_EQ(zutSetGroupId(qm("QM1").c_str(), "no-such-group-here"), VKRC_UNEXPECTED_ERROR);
  EXPECT_EQ(zutSetGroupId(qm("QM9").c_str(), "vkm"), VKRC_UNEXPECTED_ERROR);

  // As an unprivileged owner the modes change but the chown fails: root
  // gives the tree to nobody and becomes nobody; any other user is such an
  // owner already.
  ASSERT_EQ(zutCreateQMDirs("QM2", root_.c_str()), 0u);
  const bool root = geteuid() == 0;
  passwd* nobody = getpwnam("nobody");
  ASSERT_TRUE(nobody != nullptr || !root);
  const uid_t owner = root ? nobody->pw_uid : geteuid();
  if (root) {
    reachable();
    ASSERT_EQ(chown(qm("QM2").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(system(("chown -R " + std::to_string(nobody->pw_uid) + ":" +
                      std::to_string(nobody->pw_gid) + " " + qm("QM2")).c_str()),
              0);
  }
  int status = vkmtest::runInChild([&] {
    if (root && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) return 90;
    return zutSetGroupId(qm("QM2").c_str(), "vkm") == VKRC_UNEXPECTED_ERROR ? 0 : 91;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  EXPECT_EQ(modeOf(qm("QM2") + "/ssem"), 0770u);
  EXPECT_EQ(modeOf(qm("QM2") + "/@ipcc/ssem"), 02770u);
  struct stat st;
  ASSERT_EQ(stat((qm("QM2") + "/@ipcc/ssem").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner);
}

// errors, ssem and @ipcc/ssem are written by processes of every user: one
// of them may make files of its own there, but neither remove nor replace
// the queue manager's (an error log, a wait socket).
TEST_F(Trees, AnotherUserCannotRemoveOrReplaceFilesInTheSharedDirectories) {
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and 'nobody'";
  ASSERT_EQ(zutEnsureQMDirTree(root_.c_str()), 0u);
  ASSERT_EQ(zutCreateQMDirs("QM1", root_.c_str()), 0u);
  reachable();
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((root_ + "/qmgrs").c_str(), 0755), 0);
  const std::vector<std::string> shared = {qm("QM1") + "/errors", qm("QM1") + "/ssem",
                                           qm("QM1") + "/@ipcc/ssem",
                                           root_ + "/qmgrs/@SYSTEM/errors",
                                           root_ + "/qmgrs/@SYSTEM/ssem"};
  for (const std::string& dir : shared) {
    std::ofstream(dir + "/KTLERR01.LOG") << "the queue manager's\n";
  }
  const int status = vkmtest::runInChild([&] {
    CHILD_CHECK(vkmtest::becomeNobody());
    for (const std::string& dir : shared) {
      const std::string mine = dir + "/KTLERR01.LOG";
      CHILD_CHECK(unlink(mine.c_str()) != 0 && errno == EPERM);
      const std::string planted = dir + "/planted";
      std::ofstream(planted) << "mine\n";
      CHILD_CHECK(rename(planted.c_str(), mine.c_str()) != 0 && errno == EPERM);
      CHILD_CHECK(unlink(planted.c_str()) == 0);  // its own file it may remove
    }
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  for (const std::string& dir : shared) {
    std::ifstream in(dir + "/KTLERR01.LOG");
    std::string line;
    EXPECT_TRUE(std::getline(in, line) && line == "the queue manager's") << dir;
  }
}

}  // namespace
