// Directory trees of a queue manager: the top-level tree of a data root
// (errors, qmgrs, the @SYSTEM subpool's tree), a queue manager's data tree
// under qmgrs/<directory name> and its IPC tree @ipcc; creating, checking,
// repairing and deleting them; a directory name for a queue manager whose
// name cannot be one; the group of the IPC semaphore directory.
//
// Creation is all or nothing per tree.  Deletion goes on past failures and
// never follows a link: errors and ssem are writable by everyone, so a link
// planted there is removed as a link and what it points at stays untouched.
//
// errors and ssem (the queue manager's, its @ipcc's and @SYSTEM's) are
// written by processes of every user: applications connected through
// @ipcc log into the queue manager's errors directory and make their wait
// sockets in @ipcc/ssem.  They keep the sticky bit, so that nobody removes
// or replaces a file of another user; a file planted under a name that a
// process wants is refused by its owner check (the error log then goes to
// the machine's).
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zut.h"
#include "zutfn.h"

using namespace zfn;

namespace {

constexpr mode_t kDirMode = 0775;
constexpr mode_t kOpenMode = 01777;  // writable by all, sticky

std::string join(const char* a, const char* b) {
  std::string s(a);
  if (!s.empty() && s.back() != '/') s += '/';
  return s + b;
}

std::string qmDir(const char* dirName, const char* dataRoot) {
  char path[zutDIR_PATH_LEN];
  zutCreateRootDirName(dataRoot, dirName, path);
  return path;
}

// Checks a path and creates it only when it is missing.
xcsRC ensure(const std::string& path) {
  xcsRC rc = zutCheckDirectory(path.c_str());
  return rc == zrcS_MISSING_DIRECTORY ? zutCreateDirectory(path.c_str()) : rc;
}

xcsRC chmodOpen(const std::string& path, fn33::Row function, u32 probe) {
  if (chmod(path.c_str(), kOpenMode) == 0) return 0;
  zutPDCROnOSError(errno, function, probe, "chmod", path.c_str());
  return lpiRC_FILE_TREE_CREATION_ERROR;
}

// The data tree below the queue manager directory, in creation order; the
// two open directories are re-moded after they are made.
struct TreeEntry {
  const char* Path;
  u32 OpenProbe;  // 0: mode 0775; else the probe of a failed chmod 01777
};
constexpr TreeEntry kDataTree[] = {
    {"dce", 0},          {"plugcomp", 0},
    {"isem", 0},         {"esem", 0},
    {"msem", 0},         {"ssem", 1},
    {"shmem", 0},        {"shmem/PerQUEUE", 0},
    {"startprm", 0},     {"errors", 2},
    {"auth", 0},         {"auth/queues", 0},
    {"auth/queues/@MANGLED", 0},   {"auth/procdef", 0},
    {"auth/procdef/@MANGLED", 0},  {"auth/namelist", 0},
    {"auth/namelist/@MANGLED", 0}, {"auth/qmanager", 0},
    {"auth/qmanager/@MANGLED", 0},
};
constexpr const char* kIpccTree[] = {"isem", "esem", "msem", "ssem", "shmem", "shmem/PerQUEUE"};
constexpr const char* kDataChecks[] = {
    "dce",           "plugcomp",      "startprm",       "errors",         "auth/queues",
    "auth/procdef",  "auth/namelist", "auth/qmanager",  "shmem/PerQUEUE", "isem",
    "esem",          "msem",          "ssem"};
constexpr const char* kIpccChecks[] = {"@ipcc/shmem/PerQUEUE", "@ipcc/isem", "@ipcc/esem",
                                       "@ipcc/msem", "@ipcc/ssem"};
constexpr const char* kDataDeletes[] = {
    "isem",     "esem",   "msem",     "ssem", "shmem/PerQUEUE", "shmem",
    "startprm", "errors", "plugcomp", "dce",  "auth/queues",    "auth/procdef",
    "auth/namelist", "auth/qmanager", "auth"};
constexpr const char* kIpccDeletes[] = {"isem", "esem", "msem", "ssem", "shmem/PerQUEUE", "shmem"};

// Removes everything inside the directory open on fd, without following
// links: subdirectories are opened relative to their parent with
// O_NOFOLLOW and emptied first.  0 or the errno of the first failure.
int emptyAt(int fd) {
  int listFd = dup(fd);
  if (listFd < 0) return errno;
  DIR* dir = fdopendir(listFd);
  if (dir == nullptr) {
    int e = errno;
    close(listFd);
    return e;
  }
  // Names first: removing while reading may skip entries.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* d = readdir(dir)) {
    if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  }
  int failure = errno;
  closedir(dir);
  for (const std::string& name : names) {
    if (failure != 0) break;
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      failure = errno == ENOENT ? 0 : errno;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int child = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        failure = errno == ENOENT ? 0 : errno;
        continue;
      }
      failure = emptyAt(child);
      close(child);
      if (failure == 0 && unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        failure = errno;
      }
    } else if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      failure = errno;
    }
  }
  return failure;
}

xcsRC deleteEach(const std::string& base, const char* const* paths, size_t count) {
  xcsRC last = 0;
  for (size_t i = 0; i < count; ++i) {
    xcsRC rc = zutDeleteDirectory(join(base.c_str(), paths[i]).c_str());
    if (rc != 0) last = rc;
  }
  return last;
}

xcsRC checkEach(const std::string& base, const char* const* paths, size_t count,
                fn33::Row function) {
  for (size_t i = 0; i < count; ++i) {
    std::string p = join(base.c_str(), paths[i]);
    if (zutCheckDirectory(p.c_str()) != 0) {
      zutPDCROnOSError(ENOENT, function, 1, "stat", p.c_str());
      return lpiRC_FILE_ERROR;
    }
  }
  return 0;
}

}  // namespace

XCS_API xcsRC zutCheckDirectory(const char* path) {
  XTR_FUNCTION(fn33::zutCheckDirectory);
  struct stat st;
  XTR_RETURN(stat(path, &st) == 0 ? 0u : zrcS_MISSING_DIRECTORY);
}

XCS_API xcsRC zutCreateDirectory(const char* path) {
  XTR_FUNCTION(fn33::zutCreateDirectory);
  xcsRC rc = 0;
  int made = mkdir(path, kDirMode);
  if (XCS_FAULT("zut.mkdir") == XCS_FAULT_FAIL) {
    if (made == 0) rmdir(path);
    made = -1;
    errno = ENOSPC;
  }
  if (made != 0) {
    if (errno != EEXIST) {
      zutPDCROnOSError(errno, fn33::zutCreateDirectory, 0, "mkdir", path);
      XTR_RETURN(lpiRC_FILE_TREE_CREATION_ERROR);
    }
    rc = zutCheckForEmptyDirectory(path);
  }
  // The mode is set explicitly so that the creation mask does not matter.
  if (rc == 0 && chmod(path, kDirMode) != 0) {
    zutPDCROnOSError(errno, fn33::zutCreateDirectory, 1, "chmod", path);
    rc = lpiRC_FILE_TREE_CREATION_ERROR;
  }
  XTR_RETURN(rc);
}

// Empty: nothing but ".", ".." and "lost+found", so that a queue manager
// directory may be the root of a file system of its own.  A link is never
// an empty directory.
XCS_API xcsRC zutCheckForEmptyDirectory(const char* path) {
  XTR_FUNCTION(fn33::zutCheckForEmptyDirectory);
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    XTR_RETURN(lpiRC_OS_OBJECT_EXISTS);
  }
  u32 count = 0;
  u32 expected = 2;
  xcsRC rc = 0;
  dirent entry;
  dirent* found = nullptr;
  while (xcsReaddir(dir, &entry, &found) != nullptr && found != nullptr) {
    ++count;
    if (strcmp(found->d_name, "lost+found") == 0) {
      expected = 3;
    } else if (strcmp(found->d_name, ".") != 0 && strcmp(found->d_name, "..") != 0) {
      rc = lpiRC_OS_OBJECT_EXISTS;
      break;
    }
  }
  if (rc == 0 && count != expected) rc = lpiRC_OS_OBJECT_EXISTS;
  closedir(dir);
  XTR_RETURN(rc);
}

XCS_API xcsRC zutEmptyDirectory(const char* path) {
  XTR_FUNCTION(fn33::zutEmptyDirectory);
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int failure = 0;
  if (fd < 0) {
    // Missing is empty; a link or a file has nothing inside to remove.
    failure = errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : errno;
  } else {
    failure = emptyAt(fd);
    close(fd);
  }
  if (failure == 0) XTR_RETURN(0u);
  char text[32];
  snprintf(text, sizeof text, "errno:%d", failure);
  xtr_text(text);
  XTR_RETURN(lpiRC_FILE_TREE_DELETION_ERROR);
}

XCS_API xcsRC zutDeleteDirectory(const char* path) {
  XTR_FUNCTION(fn33::zutDeleteDirectory);
  struct stat st;
  if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
    // A link (or anything else) in place of the directory goes as itself.
    XTR_RETURN(unlink(path) == 0 || errno == ENOENT ? 0u : lpiRC_FILE_TREE_DELETION_ERROR);
  }
  xcsRC rc = zutEmptyDirectory(path);
  if (rc != 0) XTR_RETURN(rc);
  if (rmdir(path) != 0 && errno != ENOENT && errno != EBUSY && errno != ENOTDIR) {
    XTR_RETURN(lpiRC_FILE_TREE_DELETION_ERROR);
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC zutCreateRootDirName(const char* prefix, const char* dirName, char* path) {
  XTR_FUNCTION(fn33::zutCreateRootDirName);
  size_t n = strlen(prefix);
  snprintf(path, zutDIR_PATH_LEN, "%s%sqmgrs/%s", prefix, n > 0 && prefix[n - 1] == '/' ? "" : "/",
           dirName);
  XTR_RETURN(0u);
}

XCS_API xcsRC zutEnsureQMDirTree(const char* dataRoot) {
  XTR_FUNCTION(fn33::zutEnsureQMDirTree);
  static constexpr struct {
    const char* Path;
    bool Open;  // 01777 when this call makes it
  } kTop[] = {{"", false},
              {"errors", false},
              {"qmgrs", false},
              {"qmgrs/@SYSTEM", false},
              {"qmgrs/@SYSTEM/isem", false},
              {"qmgrs/@SYSTEM/esem", false},
              {"qmgrs/@SYSTEM/msem", false},
              {"qmgrs/@SYSTEM/ssem", true},
              {"qmgrs/@SYSTEM/shmem", false},
              {"qmgrs/@SYSTEM/shmem/PerQUEUE", false},
              {"qmgrs/@SYSTEM/errors", true}};
  for (const auto& e : kTop) {
    std::string p = e.Path[0] == '\0' ? std::string(dataRoot) : join(dataRoot, e.Path);
    const bool missing = zutCheckDirectory(p.c_str()) == zrcS_MISSING_DIRECTORY;
    xcsRC rc = ensure(p);
    if (rc == 0 && missing && e.Open) rc = chmodOpen(p, fn33::zutEnsureQMDirTree, 1);
    if (rc != 0) XTR_RETURN(rc);
  }
  XTR_RETURN(0u);
}

XCS_API xcsRC zutCreateQMDirTree(const char* dirName, const char* dataRoot, u32 createNew) {
  XTR_FUNCTION(fn33::zutCreateQMDirTree);
  xcsRC rc = ensure(dataRoot);
  if (rc == 0) rc = ensure(join(dataRoot, "qmgrs"));
  if (rc != 0) XTR_RETURN(rc);
  const std::string root = qmDir(dirName, dataRoot);
  rc = createNew ? zutCreateDirectory(root.c_str()) : ensure(root);
  if (rc != 0) XTR_RETURN(rc);
  // From here the tree counts as begun.
  for (const auto& e : kDataTree) {
    std::string p = join(root.c_str(), e.Path);
    // A repair leaves the mode of a directory it finds (the group may own
    // ssem by now).
    const bool made = createNew || zutCheckDirectory(p.c_str()) == zrcS_MISSING_DIRECTORY;
    rc = createNew ? zutCreateDirectory(p.c_str()) : ensure(p);
    if (rc == 0 && made && e.OpenProbe != 0) rc = chmodOpen(p, fn33::zutCreateQMDirTree, e.OpenProbe);
    if (rc != 0) break;
  }
  if (rc != 0 && createNew) {
    zutDeleteDirectory(root.c_str());
    rc = lpiRC_FILE_TREE_CREATION_ERROR;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC zutCreateIPCCDirTree(const char* dirName, const char* dataRoot) {
  XTR_FUNCTION(fn33::zutCreateIPCCDirTree);
  const std::string ipcc = join(qmDir(dirName, dataRoot).c_str(), "@ipcc");
  xcsRC rc = zutCreateDirectory(ipcc.c_str());
  if (rc != 0) XTR_RETURN(rc);
  for (const char* sub : kIpccTree) {
    std::string p = join(ipcc.c_str(), sub);
    rc = zutCreateDirectory(p.c_str());
    if (rc == 0 && strcmp(sub, "ssem") == 0) rc = chmodOpen(p, fn33::zutCreateIPCCDirTree, 1);
    if (rc != 0) break;
  }
  if (rc != 0) zutDeleteDirectory(ipcc.c_str());
  XTR_RETURN(rc);
}

XCS_API xcsRC zutCreateQMDirs(const char* dirName, const char* dataRoot) {
  XTR_FUNCTION(fn33::zutCreateQMDirs);
  xcsRC rc = zutCreateQMDirTree(dirName, dataRoot, 1);
  if (rc != 0) XTR_RETURN(rc);
  rc = zutCreateIPCCDirTree(dirName, dataRoot);
  if (rc != 0) zutDeleteDirectory(qmDir(dirName, dataRoot).c_str());
  XTR_RETURN(rc);
}

XCS_API xcsRC zutAddMangledQMDirs(const char* dirName, const char* dataRoot) {
  XTR_FUNCTION(fn33::zutAddMangledQMDirs);
  xcsRC rc = zutCreateQMDirTree(dirName, dataRoot, 0);
  XTR_RETURN(rc == lpiRC_OS_OBJECT_EXISTS ? lpiRC_FILE_TREE_CREATION_ERROR : rc);
}

XCS_API xcsRC zutCreateMangledDirs(const char* qmName, const char* dataRoot, char* dirName) {
  XTR_FUNCTION(fn33::zutCreateMangledDirs);
  std::string name(qmName, strnlen(qmName, zutDIRNAME_MAX));
  for (char& c : name) {
    if (c == '.') c = '!';
    if (c == '/') c = '&';
  }
  xcsRC rc = zutCreateQMDirs(name.c_str(), dataRoot);
  if (rc == lpiRC_OS_OBJECT_EXISTS && name.size() >= 9) {
    name.resize(8);
    rc = zutCreateQMDirs(name.c_str(), dataRoot);
  }
  if (rc == lpiRC_OS_OBJECT_EXISTS && !name.empty()) {
    const std::string base = name;
    for (int seq = 0; seq < 64 && rc == lpiRC_OS_OBJECT_EXISTS; ++seq) {
      char suffix[8];
      snprintf(suffix, sizeof suffix, ".%03d", seq);
      name = base + suffix;
      rc = zutCreateQMDirs(name.c_str(), dataRoot);
    }
  }
  if (rc == lpiRC_OS_OBJECT_EXISTS) XTR_RETURN(lpiRC_FILE_TREE_CREATION_ERROR);
  if (rc == 0) snprintf(dirName, zutDIRNAME_MAX + 1, "%s", name.c_str());
  XTR_RETURN(rc);
}

XCS_API xcsRC zutCheckQMDirs(const char* dirName, const char* dataRoot) {
  XTR_FUNCTION(fn33::zutCheckQMDirs);
  const std::string root = qmDir(dirName, dataRoot);
  if (zutCheckDirectory(root.c_str()) != 0) XTR_RETURN(lpiRC_Q_MGR_DOES_NOT_EXIST);
  XTR_RETURN(checkEach(root, kDataChecks, std::size(kDataChecks), fn33::zutCheckQMDirs));
}

XCS_API xcsRC zutCheckIPCCDirs(const char* dirName, const char* dataRoot) {
  XTR_FUNCTION(fn33::zutCheckIPCCDirs);
  XTR_RETURN(checkEach(qmDir(dirName, dataRoot), kIpccChecks, std::size(kIpccChecks),
                       fn33::zutCheckIPCCDirs));
}

XCS_API xcsRC zutCheckIfInstalled(const char* dirName, const char* dataRoot) {
  XTR_FUNCTION(fn33::zutCheckIfInstalled);
  xcsRC rc = zutCheckQMDirs(dirName, dataRoot);
  if (rc == 0) rc = zutCheckIPCCDirs(dirName, dataRoot);
  XTR_RETURN(rc);
}

XCS_API xcsRC zutDeleteQMDirTree(const char* dirName, const char* dataRoot) {
  XTR_FUNCTION(fn33::zutDeleteQMDirTree);
  const std::string root = qmDir(dirName, dataRoot);
  xcsRC last = deleteEach(root, kDataDeletes, std::size(kDataDeletes));
  xcsRC rc = zutDeleteDirectory(root.c_str());
  XTR_RETURN(rc != 0 ? rc : last);
}

XCS_API xcsRC zutDeleteIPCCDirTree(const char* dirName, const char* dataRoot) {
  XTR_FUNCTION(fn33::zutDeleteIPCCDirTree);
  const std::string ipcc = join(qmDir(dirName, dataRoot).c_str(), "@ipcc");
  xcsRC last = deleteEach(ipcc, kIpccDeletes, std::size(kIpccDeletes));
  xcsRC rc = zutDeleteDirectory(ipcc.c_str());
  XTR_RETURN(rc != 0 ? rc : last);
}

XCS_API xcsRC zutDeleteQMDirs(const char* dirName, const char* dataRoot, const char* logDir) {
  XTR_FUNCTION(fn33::zutDeleteQMDirs);
  xcsRC rc = 0;
  if (logDir != nullptr && logDir[0] != '\0') {
    // Only a trailing "/" goes: cutting any last character would name
    // another queue manager's log ("log/QM12" is not "log/QM1").
    std::string log(logDir);
    if (log.size() > 1 && log.back() == '/') log.pop_back();
    rc = zutDeleteDirectory(log.c_str());
  }
  if (rc == 0) rc = zutDeleteIPCCDirTree(dirName, dataRoot);
  if (rc == 0) rc = zutDeleteQMDirTree(dirName, dataRoot);
  XTR_RETURN(rc);
}

XCS_API xcsRC zutSetGroupId(const char* qmPath, const char* group) {
  XTR_FUNCTION(fn33::zutSetGroupId);
  XTR_PARMS("zutSetGroupId  %s  %s ", qmPath, group);
  const std::string ssem = join(qmPath, "ssem");
  const std::string ipccSsem = join(qmPath, "@ipcc/ssem");
  if (chmod(ssem.c_str(), 0770) != 0) {
    zutPDCROnOSError(errno, fn33::zutSetGroupId, 0, "chmod", ssem.c_str());
    XTR_RETURN(VKRC_UNEXPECTED_ERROR);
  }
  if (chmod(ipccSsem.c_str(), 02770) != 0) {
    zutPDCROnOSError(errno, fn33::zutSetGroupId, 1, "chmod", ipccSsem.c_str());
    XTR_RETURN(VKRC_UNEXPECTED_ERROR);
  }
  char buffer[16384];
  struct group gr;
  struct group* grp = nullptr;
  if (getgrnam_r(group, &gr, buffer, sizeof buffer, &grp) != 0 || grp == nullptr) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "getgrnam for Group", group,
                    static_cast<u16>(strlen(group) + 1));
    zutPDCROnZError(fn33::zutSetGroupId, 2, chain);
    XTR_RETURN(VKRC_UNEXPECTED_ERROR);
  }
  const gid_t gid = grp->gr_gid;
  struct passwd pw;
  struct passwd* pwp = nullptr;
  if (getpwnam_r("vkm", &pw, buffer, sizeof buffer, &pwp) != 0 || pwp == nullptr) {
    zutPDCROnZError(fn33::zutSetGroupId, 3, nullptr);
    XTR_RETURN(VKRC_UNEXPECTED_ERROR);
  }
  const uid_t uid = pwp->pw_uid;
  if (chown(ipccSsem.c_str(), uid, gid) != 0) {
    int e = errno;
    char text[256];
    xcsStrerror(e, text, sizeof text);
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "strerror for chown", text,
                    static_cast<u16>(strlen(text) + 1));
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "chown", ipccSsem.c_str(),
                    static_cast<u16>(ipccSsem.size() + 1));
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Owner", &uid, sizeof uid);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Group", &gid, sizeof gid);
    xcsPDCR(fn33::zutSetGroupId, 4, xecF_E_UNEXPECTED_SYSTEM_RC, xcsMakeInserts(e), chain, 0);
    XTR_RETURN(VKRC_UNEXPECTED_ERROR);
  }
  XTR_RETURN(0u);
}
