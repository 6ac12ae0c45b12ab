// Test support for replaying attacks of a less trusted local user: a forked
// child that gives up root for "nobody" before it runs its part.  The tests
// that use it need root (the normal case here) and skip otherwise.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace attack {

inline bool canSwitchToNobody() { return geteuid() == 0 && getpwnam("nobody") != nullptr; }

// Runs fn as "nobody" in a forked child and returns a wait status made of
// its result (120 when it could not switch, 121 when it gave none).  The
// result comes back over a pipe: in a process running the library a signal
// handler may reap the child before waitpid sees it.
inline int runAsNobody(const std::function<int()>& fn) {
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) return -1;
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  int fd[2];
  if (pipe(fd) != 0) return -1;
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    unsigned char rc = 120;
    if (setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 &&
        setresuid(uid, uid, uid) == 0 && geteuid() == uid) {
      rc = static_cast<unsigned char>(fn());
    }
    ssize_t n = write(fd[1], &rc, 1);
    _exit(n == 1 ? rc : 121);
  }
  close(fd[1]);
  unsigned char rc = 121;
  while (read(fd[0], &rc, 1) < 0 && errno == EINTR) {
  }
  close(fd[0]);
  waitpid(pid, nullptr, 0);
  return (rc & 0xFF) << 8;  // as a wait status of a normal exit
}

}  // namespace attack
