// Support for the kernel's tests: a shared subpool of the test's own, the
// programs of the test tree, and counts of first-failure records.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "subpool_support.h"
#include "convtest.h"
#include "vkmtest.h"
#include "xcs.h"

extern char** environ;

namespace coretest {

using vkmtest::uniqueName;

// A monotonic clock in milliseconds, for time limits.
inline long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Starting common services needs the CCSID table in the data root.
[[maybe_unused]] inline const bool conversionInstalled = convtest::install();

// Runs a program of the test tree (or the program at an absolute path) with
// extra environment entries ("NAME=value") on top of the test's own, and
// returns its wait status.
// The program is the child of an intermediate process, which reports the
// status through a pipe: in a process with common services their signal
// monitor reaps any child of the process it is told about.
inline int runProgram(const std::string& name, const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnv = {}) {
  const std::string path = name[0] == '/' ? name : std::string(VKM_TEST_PROGDIR) + "/" + name;
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(nullptr);
  const pid_t middle = fork();
  if (middle == 0) {
    close(fds[0]);
    const pid_t pid = fork();
    if (pid == 0) {
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    int status = -1;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    (void)!write(fds[1], &status, sizeof status);
    _exit(0);
  }
  close(fds[1]);
  int status = -1;
  while (read(fds[0], &status, sizeof status) < 0 && errno == EINTR) {
  }
  close(fds[0]);
  waitpid(middle, nullptr, 0);
  return status;
}

// The first-failure records of a process: the file, its length now, and the number of
// records whose probe id ends with the given function and probe digits.
inline std::string recordFile(int pid) {
  char digits[32];
  snprintf(digits, sizeof digits, "%015d", pid);
  return vkmtest::dataRoot() + "/errors/KTL" + (digits + 10) + ".0.FDC";
}
// from: count only records that begin at or after that offset of the file
// (what a test wrote, when earlier tests of the same process wrote some).
inline size_t recordFileLength(int pid) { return vkmtest::readFile(recordFile(pid)).size(); }
inline int recordsWithProbe(int pid, u32 function, u32 probe, size_t from = 0) {
  char id[16];
  snprintf(id, sizeof id, "%3.3u%3.3u ", function % 1000, probe % 1000);
  const std::string text = vkmtest::readFile(recordFile(pid));
  int n = 0;
  for (size_t at = text.find("Probe Id", from); at != std::string::npos;
       at = text.find("Probe Id", at + 1)) {
    const size_t eol = text.find('\n', at);
    if (text.substr(at, eol - at).find(id) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace coretest
