// Error logs in the build without threads: no log mutex, so the lockf locks
// alone must keep writing processes apart while they rotate.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vkmtest.h"

namespace {

std::string logName(int n) {
  return vkmtest::dataRoot() + "/errors/KTLERR0" + std::to_string(n) + ".LOG";
}

// Five processes write 40 messages each, 200 entries of 467 bytes. That is over 93000 bytes
// against a limit of 2000 per log, so the files rotate many times while others are writing.
TEST(MessagesWithoutThreads, ProcessesRotateThroughTheFileLocksAlone) {
  setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
  // Set before the forks so that every child inherits the same small limit.
  setenv("VKMAXERRORLOGSIZE", "2000", 1);
  std::vector<pid_t> pids;
  for (int p = 0; p < 5; ++p) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      HSUBPOOL sp;
      // Each child initialises after the fork and so has its own subpool handle. Exit code 1 means
      // this failed, 2 that a message could not be written.
      if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &sp) != 0)
        _exit(1);
      for (int i = 0; i < 40; ++i) {
        if (xcsDisplayMessageForSubpool(sp, 0x40406109, xcsMakeInserts(), 128) != 0) _exit(2);
      }
      xcsTerminate(sp, xcsTERM_PRIVATE);
      _exit(0);
    }
    pids.push_back(pid);
  }
  // All writers must have ended before the logs are read, or a half-written entry could be taken
  // for damage.
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
  }
  // Every message is the same, so any log must be a whole number of copies of this text. A torn,
  // mixed or lost piece breaks either the size check or the comparison at its offset.
  const std::string entry =
      "KTL6109: An internal Halvoren error has occurred.\n\nEXPLANATION:\n"
      "An error has been detected, and the Halvoren error recording routine has been\n"
      "called.\nACTION:\n"
      "Use the standard facilities supplied with your system to record the problem\n"
      "identifier, and to save the generated output files. Contact your Orvane support\n"
      "center.  Do not discard these files until the problem has been resolved.\n" +
      std::string(79, '-') + "\n";
  for (int n = 1; n <= 3; ++n) {
    std::string log = vkmtest::readFile(logName(n));
    ASSERT_FALSE(log.empty()) << n;
    ASSERT_EQ(log.size() % entry.size(), 0u) << n;
    for (size_t at = 0; at < log.size(); at += entry.size()) {
      ASSERT_EQ(log.compare(at, entry.size(), entry), 0) << "file " << n << " at " << at;
    }
    unlink(logName(n).c_str());
  }
  // Rotation keeps three files; the oldest entries are dropped and no fourth log appears.
  EXPECT_NE(access(logName(4).c_str(), F_OK), 0);
}

}  // namespace
