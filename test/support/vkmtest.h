// Test support: a private data root per test program, removed at exit, and
// helpers for running code in a child process.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "xcs.h"

namespace vkmtest {

// The data root of this test program (a fresh directory under $TMPDIR),
// also exported as VKM_DATA_ROOT so the library uses it.
const std::string& dataRoot();

// Removes the trace lock semaphore and trace control segment keyed on
// <root>/errors, if they exist.  Done for the program's root at exit.
void removeTraceIpc(const std::string& root);
// Removes the machine-wide subpools lock of a data root (keyed on its
// vks.ini); nothing in the library removes it.
void removeSubpoolsLock(const std::string& root);

// Runs fn in a forked child and returns its wait status.  The child ends
// with _exit(fn()).
int runInChild(const std::function<int()>& fn);

// Status helpers.
inline bool exitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// Starts and ends the private subpool around a test.
class PrivateSubpool : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  HSUBPOOL subpool_{};
};

}  // namespace vkmtest
