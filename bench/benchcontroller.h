// For the benchmarks that make their queue manager with the kernel's own
// verbs in their process and then let the build tree's controller run it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "benchentry.h"
#include "benchroot.h"
#include "kernel_verbs.h"

namespace vkmbench {

// The kernel of this process ended and the interface subpool's tree made,
// as the create command leaves them; an error text, empty on success.
inline std::string endKernelHere(const std::string& dir) {
  for (const char* line : {"terminate", "shutdown 0"}) {
    const std::string error = step(line);
    if (!error.empty()) return error;
  }
  const xcsRC rc = zutCreateIPCCDirTree(dir.c_str(), dataRoot().c_str());
  if (rc != 0) return failed("zutCreateIPCCDirTree (the interface subpool's tree) " + dir, rc);
  plugtest::stopAuthorization();
  xcsTerminate(kverbs::state().Subpool, xcsTERM_DESTROY);
  return "";
}

// qmexecctl -m dir started in a process group of its own (its pid, or -1).
inline pid_t startController(const std::string& dir) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    const std::string prog = buildDir() + "/bin/qmexecctl";
    execl(prog.c_str(), prog.c_str(), "-m", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

}  // namespace vkmbench
