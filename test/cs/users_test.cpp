// Restricted mode and its membership checks, and the system-call wrappers.
// Checks that depend on who runs them switch to "nobody" in a forked child
// (CI runs as root, where every file is readable).  The same source runs
// against the build without threads (test/cs_nt includes it).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "convtest.h"
#include "vkmtest.h"
#include "xcsint.h"

namespace {

// A data root that "nobody" may walk through (the test program's own root
// is private to its owner), removed again at the end.
class OpenRoot {
 public:
  OpenRoot() {
    char templ[] = "/tmp/vkmusers.XXXXXX";
    if (mkdtemp(templ) != nullptr) path_ = templ;
    // mkdtemp creates the directory with mode 0700, so this chmod is what lets another uid walk
    // in. If mkdtemp failed, path_ stays empty, and both the table write and the destructor's
    // removal are skipped.
    chmod(path_.c_str(), 0755);
    // Start-up needs the CCSID table of the root.
    if (!path_.empty()) convtest::writeCcsidTable(path_, convtest::installedCcsidTable());
  }
  ~OpenRoot() {
    // ADD_FAILURE records the problem without returning, which is the form a destructor can use.
    // The whole tree goes at once because tests add directories and files below the root.
    std::string cmd = "rm -rf '" + path_ + "'";
    if (!path_.empty() && system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << path_;
  }
  // Makes qmgrs/<qm>/ and returns the path of its qm.ini.
  std::string qmIni(const std::string& qm) const {
    // Results are ignored because either directory may already exist. The qm.ini itself is not
    // created, so a caller can put a file, a directory or nothing at the returned path.
    mkdir((path_ + "/qmgrs").c_str(), 0755);
    mkdir((path_ + "/qmgrs/" + qm).c_str(), 0755);
    return path_ + "/qmgrs/" + qm + "/qm.ini";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeIni(const std::string& path, const std::string& group, mode_t mode = 0644) {
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // chmod takes the permissions away. Setting the mode explicitly also makes it independent of the
  // umask.
  std::ofstream(path) << "RestrictedMode:\n   ApplicationGroup=" << group << "\n";
  chmod(path.c_str(), mode);
}

struct passwd* nobody() { return getpwnam("nobody"); }

// In a child: use root as the data root, become uid/gid when running as
// root, start the private services, then run fn.
int asUser(const std::string& root, uid_t uid, gid_t gid, const std::function<int()>& fn) {
  // Environment, ids and CSCtrl are changed in the child only, so the next test starts from the
  // parent's state. Exit codes 80 and 81 mark a failed set-up, apart from the small numbers fn
  // returns for its own checks.
  return vkmtest::runInChild([&] {
    setenv("VKM_DATA_ROOT", root.c_str(), 1);
    if (geteuid() == 0) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups. Emptying the supplementary groups keeps root's own memberships from counting for
      // the new user.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) return 80;
    }
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 81;
    return fn();
  });
}

// The application group as if qm.ini had named it.
void presetGroup(const char* group) {
  // Callers run this after xcsInitialize, and may call it repeatedly in one process to change the
  // group. The name is cut to 11 characters, so a longer one would stand for a different group;
  // tests that take names from the system skip those.
  CSCtrl->RestrictedRead = 1;
  CSCtrl->RestrictedMode = 1;
  CSCtrl->RestrictedIniState = xgrINI_READ;
  memset(CSCtrl->ApplicationGroup, 0, sizeof CSCtrl->ApplicationGroup);
  snprintf(CSCtrl->ApplicationGroup, sizeof CSCtrl->ApplicationGroup, "%.11s", group);
}

// Returns an empty string when the gid has no group entry, which the caller treats as a reason to
// skip. The name is copied because getgrgid returns static storage.
std::string primaryGroupName(const struct passwd* pw) {
  struct group* g = getgrgid(pw->pw_gid);
  return g != nullptr ? g->gr_name : "";
}

}  // namespace

// ---- restricted mode -----------------------------------------------------

TEST(RestrictedMode, MissingQmIniIsNotRestricted) {
  OpenRoot root;
  int status = asUser(root.path(), getuid(), getgid(), [] {
    // This query has to come first. It finds no qm.ini and leaves RestrictedRead at 0, yet
    // afterwards xgrValidateGroupId accepts, while in a process that never asked it refuses (see
    // the next test).
    if (xgrGetQMIniRestrictedMode("QM1") != 0) return 1;
    if (CSCtrl->RestrictedRead != 0) return 2;  // nothing was read
    if (xgrValidateGroupId() != 0) return 3;
    if (xgrValidateUser("/var/vkm", "QM1") != 0) return 4;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(RestrictedMode, GroupIdRefusedBeforeSettingsAreRead) {
  int status = vkmtest::runInChild([] {
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 81;
    return xgrValidateGroupId() == xecX_E_NOT_AUTH ? 0 : 1;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(RestrictedMode, UnreadableQmIniRefuses) {
  struct passwd* pw = nobody();
  if (geteuid() == 0 && pw == nullptr) GTEST_SKIP() << "no user 'nobody'";
  OpenRoot root;
  // Mode 0000 does not stop root, hence the switch to "nobody" below. A test run by an ordinary
  // user keeps its own ids, since the mode shuts out the owner as well.
  writeIni(root.qmIni("QM1"), "nogroup", 0000);
  const uid_t uid = geteuid() == 0 ? pw->pw_uid : getuid();
  const gid_t gid = geteuid() == 0 ? pw->pw_gid : getgid();
  int status = asUser(root.path(), uid, gid, [] {
    // The user check runs first so that the failed read of QM1 is already known when the group
    // check is made. QM2 comes last to show that the refusal for QM1 does not carry over to
    // another queue manager.
    if (xgrValidateUser("/var/vkm", "QM1") != xecX_E_NOT_AUTH) return 1;
    if (xgrValidateGroupId() != xecX_E_NOT_AUTH) return 2;
    // A queue manager without a qm.ini next to it is not restricted.
    if (xgrValidateUser("/var/vkm", "QM2") != 0) return 3;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(RestrictedMode, QmIniThatIsNoFileRefusesAndIpccEndingIsCut) {
  OpenRoot root;
  // Unlike a file with mode 0000, a directory cannot be read as a file even by root, so this case
  // needs no change of user.
  mkdir(root.qmIni("QM1").c_str(), 0755);  // a directory where the file should be
  int status = asUser(root.path(), getuid(), getgid(), [] {
    if (xgrValidateUser("", "QM1") != xecX_E_NOT_AUTH) return 1;
    if (xgrValidateUser("", "QM1/@ipcc") != xecX_E_NOT_AUTH) return 2;  // same qm.ini
    // QM2 has no qm.ini, so acceptance here shows that the ending alone does not cause a refusal.
    if (xgrValidateUser("", "QM2/@ipcc") != 0) return 3;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(RestrictedMode, NamesLeavingTheQueueManagerDirectoryRefuse) {
  OpenRoot root;
  writeIni(root.qmIni("QM1"), "root");
  int status = asUser(root.path(), getuid(), getgid(), [] {
    // The first two names resolve to the existing qm.ini, whose group a root run belongs to, so
    // only the name itself can cause the refusal. For ".." there is no qm.ini at the resulting
    // place; treated as a plain missing file, it would count as not restricted.
    for (const char* name : {"../qmgrs/QM1", "QM1/../QM1", "..", ".", ""}) {
      if (xgrValidateUser("", name) != xecX_E_NOT_AUTH) return 1;
    }
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(RestrictedMode, EffectiveGroupDecidesForGroupIdCheck) {
  struct passwd* pw = nobody();
  if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and 'nobody'";
  const std::string own = primaryGroupName(pw);
  // presetGroup keeps 11 characters, so a longer name would be cut and no longer match the user's
  // group.
  if (own.empty() || own.size() > 11) GTEST_SKIP() << "nobody's group has no usable name";
  OpenRoot root;
  writeIni(root.qmIni("QM1"), own);
  int status = asUser(root.path(), pw->pw_uid, pw->pw_gid, [own] {
    presetGroup(own.c_str());
    if (xgrValidateGroupId() != 0) return 1;     // own primary group
    presetGroup("root");
    if (xgrValidateGroupId() != xecX_E_NOT_AUTH) return 2;  // not a member
    presetGroup("nosuchgroup");
    if (xgrValidateGroupId() != xecX_E_NOT_AUTH) return 3;
    // ApplicationGroup still holds "nosuchgroup" here, so acceptance shows that the flag decides
    // and not the name left behind.
    CSCtrl->RestrictedMode = 0;                  // no application group
    if (xgrValidateGroupId() != 0) return 4;
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(RestrictedMode, RealIdsDecideForUserCheck) {
  struct passwd* pw = nobody();
  if (geteuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and 'nobody'";
  OpenRoot root;
  writeIni(root.qmIni("QM1"), "root");
  const uid_t nuid = pw->pw_uid;
  const gid_t ngid = pw->pw_gid;
  // asUser does not fit here: setuid called by root replaces real, effective and saved ids
  // together, while this case needs real and effective ids that differ.
  int status = vkmtest::runInChild([&] {
    setenv("VKM_DATA_ROOT", root.path().c_str(), 1);
    HSUBPOOL h{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) != 0)
      return 81;
    // Real ids "nobody", effective ids still root.
    if (setregid(ngid, 0) != 0 || setreuid(nuid, 0) != 0) return 80;
    presetGroup("root");
    // Same process and same group, but two answers: the effective gid 0 satisfies the group check,
    // while the user check looks at the real ids and refuses.
    if (xgrValidateGroupId() != 0) return 1;  // effective group root
    if (xgrValidateUser("", "QM1") != xecX_E_NOT_AUTH) return 2;  // real group nogroup
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

TEST(RestrictedMode, ListedMemberIsAccepted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take another user's ids";
  // Any group that lists a user whose primary group is another one.
  std::string groupName;
  uid_t uid = 0;
  gid_t gid = 0;
  setgrent();
  while (struct group* g = getgrent()) {
    for (char** m = g->gr_mem; m != nullptr && *m != nullptr && groupName.empty(); ++m) {
      struct passwd* pw = getpwnam(*m);
      // The primary group must differ, otherwise the gid alone would satisfy the checks and the
      // member list would not be tested. The length limit is the one of presetGroup.
      if (pw != nullptr && pw->pw_gid != g->gr_gid && strlen(g->gr_name) <= 11) {
        // Copied out because getgrent reuses its storage. A filled groupName also ends the inner
        // loop, and then the outer one.
        groupName = g->gr_name;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
      }
    }
    if (!groupName.empty()) break;
  }
  endgrent();
  if (groupName.empty()) GTEST_SKIP() << "no group with a listed member here";
  OpenRoot root;
  writeIni(root.qmIni("QM1"), groupName);
  // asUser drops the supplementary groups and sets the user's primary gid, so the process does not
  // hold the group itself. Acceptance has to come from the group's member list.
  int status = asUser(root.path(), uid, gid, [groupName] {
    presetGroup(groupName.c_str());
    if (xgrValidateGroupId() != 0) return 1;
    return xgrValidateUser("", "QM1") == 0 ? 0 : 2;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "status " << status;
}

// ---- wrappers ------------------------------------------------------------

TEST(Wrappers, ErrorTextIsCutAndTerminated) {
  char buf[64];
  EXPECT_EQ(xcsStrerror(ENOENT, buf, sizeof buf), 0u);
  EXPECT_STREQ(buf, "No such file or directory");
  char small[8];
  // Filled with non-zero bytes so that the terminator must come from the call. Eight bytes hold
  // the seven characters of "No such" and the final zero.
  memset(small, 'x', sizeof small);
  EXPECT_EQ(xcsStrerror(ENOENT, small, sizeof small), 0u);
  EXPECT_STREQ(small, "No such");
  EXPECT_EQ(xcsStrerror(99999, buf, sizeof buf), 0u);
  EXPECT_GT(strlen(buf), 0u);
  EXPECT_EQ(xcsStrerror(ENOENT, nullptr, 16), 0u);
}

TEST(Wrappers, UserAndGroupLookups) {
  char buf[4096];
  struct passwd pw, *pwr = nullptr;
  ASSERT_EQ(xcsGetpwuid(0, &pw, buf, sizeof buf, &pwr), 0);
  ASSERT_NE(pwr, nullptr);
  EXPECT_STREQ(pwr->pw_name, "root");
  ASSERT_EQ(xcsGetpwnam("root", &pw, buf, sizeof buf, &pwr), 0);
  ASSERT_NE(pwr, nullptr);
  EXPECT_EQ(pwr->pw_uid, 0u);
  // A missing name is not an error: the call returns 0 and sets the result pointer to null.
  // Callers must therefore test both values.
  ASSERT_EQ(xcsGetpwnam("no-such-user-here", &pw, buf, sizeof buf, &pwr), 0);
  EXPECT_EQ(pwr, nullptr);

  struct group gr, *grr = nullptr;
  ASSERT_EQ(xcsGetgrgid(0, &gr, buf, sizeof buf, &grr), 0);
  ASSERT_NE(grr, nullptr);
  EXPECT_STREQ(grr->gr_name, "root");
  ASSERT_EQ(xcsGetgrnam("root", &gr, buf, sizeof buf, &grr), 0);
  ASSERT_NE(grr, nullptr);
  EXPECT_EQ(grr->gr_gid, 0u);
  EXPECT_EQ(xcsGetgrnam("no-such-group-here", &gr, buf, sizeof buf, &grr), 0);
  EXPECT_EQ(grr, nullptr);
  // A buffer too small for the record: the error comes back (twice tried).
  char tiny[1];
  // One byte cannot hold the record, so the threaded build reports ERANGE; the build without
  // threads is expected to succeed despite the tiny buffer.
  EXPECT_EQ(xcsGetgrnam("root", &gr, tiny, sizeof tiny, &grr), VKM_THREADED ? ERANGE : 0);

  EXPECT_EQ(xcsSetgrent(nullptr), 0);
  bool sawRoot = false;
  int err = 0;
  while (struct group* g = xcsGetgrent(&gr, buf, sizeof buf, nullptr, &err)) {
    if (strcmp(g->gr_name, "root") == 0) sawRoot = true;
  }
  xcsEndgrent(nullptr);
  EXPECT_TRUE(sawRoot);
  EXPECT_EQ(xcsSetpwent(nullptr), 0);
  xcsEndpwent(nullptr);
}

TEST(Wrappers, DirectoryEntries) {
  const std::string dir = vkmtest::dataRoot() + "/readdir";
  mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/one") << "1";
  DIR* d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  struct dirent entry, *result = nullptr;
  int files = 0;
  // The walk also yields "." and "..", so only the name "one" is counted. Each hit sets result to
  // the caller's entry, and the end of the directory sets it to null.
  while (xcsReaddir(d, &entry, &result) != nullptr) {
    EXPECT_EQ(result, &entry);
    if (strcmp(entry.d_name, "one") == 0) ++files;
  }
  EXPECT_EQ(result, nullptr);
  closedir(d);
  EXPECT_EQ(files, 1);
  EXPECT_EQ(xcsReaddir(nullptr, &entry, &result), nullptr);
  unlink((dir + "/one").c_str());
  rmdir(dir.c_str());
}

TEST(Wrappers, TimeConversions) {
  const time_t when = 951782400;  // 2000-02-29 00:00:00 UTC
  struct tm tm {};
  ASSERT_EQ(xcsGmtime(&when, &tm), &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 2000 gives 100 and February gives 1.
  EXPECT_EQ(tm.tm_year, 100);
  EXPECT_EQ(tm.tm_mon, 1);
  EXPECT_EQ(tm.tm_mday, 29);
  ASSERT_EQ(xcsLocaltime(&when, &tm), &tm);
  char buf[64];
  ASSERT_EQ(xcsCtime(&when, buf), buf);
  // The local day depends on the time zone, 28 or 29 February, but the year is 2000 in all of
  // them.
  EXPECT_NE(strstr(buf, "2000"), nullptr);
  EXPECT_EQ(xcsOpenlog("vkmtest", 0, 0, nullptr), 0);
}

TEST(Wrappers, ZeroFiller) {
  const std::string path = vkmtest::dataRoot() + "/zeros";
  // The lengths cover nothing, less than one 1024-byte block, whole blocks, and blocks with a
  // rest. 2500 is 2 * 1024 + 452, so fclear returns 452; for 2048 it returns 0, just as for 0,
  // which is why the file size is checked too.
  for (u32 length : {0u, 1000u, 2048u, 2500u}) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fclear(fd, length), static_cast<int>(length % 1024)) << length;
    struct stat st;
    fstat(fd, &st);
    EXPECT_EQ(st.st_size, static_cast<off_t>(length));
    close(fd);
    EXPECT_EQ(vkmtest::readFile(path), std::string(length, '\0'));
  }
  EXPECT_EQ(fclear(-1, 2048), -1);
  unlink(path.c_str());
}

TEST(Wrappers, AccessOfRealUser) {
  EXPECT_EQ(xufCheckEffectiveRights(vkmtest::dataRoot().c_str(), F_OK), 0);
  EXPECT_EQ(xufCheckEffectiveRights((vkmtest::dataRoot() + "/missing").c_str(), F_OK), -1);
}

TEST(Wrappers, SleepsAndYield) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(xcsUSleep(50000), 0);
  // Only the lower bound is checked, since a busy machine may wake the process later than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_EQ(xcsSleep(0), 0u);
  EXPECT_EQ(xcsYield(), 0);
}

TEST(Select, ShortTimeoutIsOnePlainSelect) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fd_set rs;
  FD_ZERO(&rs);
  FD_SET(fds[0], &rs);
  struct timeval tv {0, 20000};
  EXPECT_EQ(xcsSelect(fds[0] + 1, &rs, nullptr, nullptr, &tv), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // The timed-out select has cleared the set, so the descriptor must be added again. The timeout
  // is also refilled, because Linux writes the remaining time into it.
  FD_SET(fds[0], &rs);
  tv = {19, 0};
  EXPECT_EQ(xcsSelect(fds[0] + 1, &rs, nullptr, nullptr, &tv), 1);
  EXPECT_TRUE(FD_ISSET(fds[0], &rs));
  close(fds[0]);
  close(fds[1]);
}

TEST(Select, LongWaitEndsWhenDescriptorBecomesReady) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int other[2];
  ASSERT_EQ(pipe(other), 0);
  // Runs once without a limit and once with 50 seconds. In both rounds the byte written after 100
  // ms must end the wait, long before the 5 seconds allowed below.
  for (struct timeval* limit : {static_cast<struct timeval*>(nullptr), new timeval{50, 0}}) {
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_EQ(write(fds[1], "x", 1), 1);
    });
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(fds[0], &rs);
    FD_SET(other[0], &rs);
    const int n = std::max(fds[0], other[0]) + 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(xcsSelect(n, &rs, nullptr, nullptr, limit), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The caller's set tells which descriptor is ready.
    EXPECT_TRUE(FD_ISSET(fds[0], &rs));
    EXPECT_FALSE(FD_ISSET(other[0], &rs));
    writer.join();
    char c;
    // Takes the byte out again; otherwise the second round would find the pipe ready at once and
    // not wait at all.
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    // Deleting the null limit of the first round does nothing.
    delete limit;
  }
  for (int fd : {fds[0], fds[1], other[0], other[1]}) close(fd);
}

TEST(Wrappers, SocketCallsPassThrough) {
  int s = cma_socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  // Has the layout of the system's Unix socket address: the family followed by a 108-byte path. No
  // socket exists at that path, so connect must fail and the wrapper must hand back -1.
  struct sockaddr_un {
    sa_family_t family;
    char path[108];
  } addr{AF_UNIX, "/nonexistent/socket"};
  EXPECT_EQ(cma_connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), -1);
  EXPECT_EQ(cma_close(s), 0);
  // The descriptor is already closed, so the second close fails and its -1 must reach the caller.
  EXPECT_EQ(cma_close(s), -1);
}
