// Test support for start-up in an IPC namespace of its own, as a user other
// than root: a forked child leaves the test program's namespace for a fresh
// one (no set, no segment: the first set it makes gets id 0), and a data
// root of its own that the user may write.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "convtest.h"
#include "vkmtest.h"
#include "xcs.h"

namespace freshipc {

// The exit status of a child that found no way into a fresh namespace.
inline constexpr int kNoNamespace = 77;

inline bool writeProcFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// In a forked child: a fresh IPC namespace.  Root gets one directly; any
// other user inside a user namespace that maps the user and group to
// themselves, so ids, owners and permissions look the same inside.
inline bool enterFreshIpcNamespace() {
  if (geteuid() == 0) return unshare(CLONE_NEWIPC) == 0;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0) return false;
  return writeProcFile("/proc/self/setgroups", "deny") &&
         writeProcFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         writeProcFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// A data root laid out as an installation's (errors, trace, qmgrs,
// vks.ini, the build's ccsid.tbl), owned by uid:gid, outside the test program's root so that a
// user without access to that root can use it.  Removed with the object.
struct OwnDataRoot {
  std::string path;
  OwnDataRoot(uid_t uid, gid_t gid) {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/vkmfresh.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return;
    path = templ;
    for (const char* d : {"errors", "trace", "qmgrs"}) mkdir((path + "/" + d).c_str(), 0775);
    std::ofstream(path + "/vks.ini").flush();
    convtest::writeCcsidTable(path, convtest::installedCcsidTable());
    if (geteuid() == 0) {
      for (const char* p : {"", "/errors", "/trace", "/qmgrs", "/vks.ini", "/conv", "/conv/table",
                            "/conv/table/ccsid.tbl"}) {
        if (chown((path + p).c_str(), uid, gid) != 0) perror("chown");
      }
    }
  }
  ~OwnDataRoot() {
    if (!path.empty()) vkmtest::removeTree(path);
  }
  OwnDataRoot(const OwnDataRoot&) = delete;
  OwnDataRoot& operator=(const OwnDataRoot&) = delete;
};

// The installation group's id, or -1.
inline gid_t vkmGroup() {
  const group* g = getgrnam("vkm");
  return g != nullptr ? g->gr_gid : static_cast<gid_t>(-1);
}

// In a forked child of a root test: every id becomes uid:gid with no
// supplementary groups.
inline bool becomeUser(uid_t uid, gid_t gid) {
  return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
         setresuid(uid, uid, uid) == 0 && geteuid() == uid;
}

// Runs fn in a forked child that enters a fresh IPC namespace, becomes
// uid:gid when the test runs as root, and uses the data root `root` with
// short waits for the subpools lock (a lock left held fails the next wait
// in a moment, not a minute).  The child's wait status; kNoNamespace as its
// exit code when no namespace could be had.
inline int runInFreshNamespace(uid_t uid, gid_t gid, const std::string& root,
                               const std::function<int()>& fn) {
  return vkmtest::runInChild([&] {
    if (!enterFreshIpcNamespace()) return kNoNamespace;
    if (geteuid() == 0 && !becomeUser(uid, gid)) return 120;
    setenv("VKM_DATA_ROOT", root.c_str(), 1);
    setenv("VKM_FAULTS", "subpools-lock-wait=short", 1);
    xcsFaultReset();
    return fn();
  });
}

}  // namespace freshipc
