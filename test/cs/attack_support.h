// Test support for replaying attacks of a less trusted local user: a forked
// child that gives up root for "nobody" before it runs its part.  The tests
// that use it need root (the normal case here) and skip otherwise.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace attack {

inline bool canSwitchToNobody() { return geteuid() == 0 && getpwnam("nobody") != nullptr; }

// Runs fn as "nobody" in a forked child and returns its wait status; the
// child ends with _exit(fn()), or 120 when it could not switch.
inline int runAsNobody(const std::function<int()>& fn) {
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0 || geteuid() != uid) {
      _exit(120);
    }
    _exit(fn());
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace attack
