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

#include "vkmtest.h"

namespace attack {

inline bool canSwitchToNobody() { return geteuid() == 0 && getpwnam("nobody") != nullptr; }

// Runs fn as "nobody" in a forked child and returns a wait status made of
// its result (120 when it could not switch, 121 when it gave none).  The
// result comes back over a pipe: in a process running the library a signal
// handler may reap the child before waitpid sees it.
inline int runAsNobody(const std::function<int()>& fn) {
  if (getpwnam("nobody") == nullptr) return -1;
  return vkmtest::runAsOther(false, fn);
}

}  // namespace attack
