// A worker process for crash tests: a grandchild of the test that shares
// its shared memory, runs a body with fault points armed and is waited for.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "xcsfault.h"

namespace synctest {

// A worker process that runs body with the fault points armed.  The
// worker is a grandchild: the common services' signal monitor of this
// process would reap a child of its own before the test saw it die.  It
// shares the queue manager's shared memory (and this thread's ATAB), so
// the test reads what it left.
class Worker {
 public:
  Worker(const std::string& faults, const std::function<void()>& body) {
    if (pipe(fds_) != 0) return;
    fflush(nullptr);
    middle_ = fork();
    if (middle_ == 0) {
      const pid_t worker = fork();
      if (worker == 0) {
        if (!faults.empty()) setenv("VKM_FAULTS", faults.c_str(), 1);
        xcsFaultReset();
        body();
        _exit(::testing::Test::HasFailure() ? 6 : 0);
      }
      (void)!write(fds_[1], &worker, sizeof worker);
      int status = 0;
      waitpid(worker, &status, 0);
      (void)!write(fds_[1], &status, sizeof status);
      _exit(0);
    }
    close(fds_[1]);
    if (::read(fds_[0], &pid_, sizeof pid_) != static_cast<ssize_t>(sizeof pid_)) pid_ = 0;
  }
  // A worker still running when the test gave up is killed.
  ~Worker() {
    if (middle_ > 0 && pid_ > 0) kill(pid_, SIGKILL);
    wait();
  }
  pid_t pid() const { return pid_; }
  // Whether the worker is stopped (at a fault point armed with "stop").
  bool stopped() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T';
  }
  // The worker's wait status (-1 when it could not be had).
  int wait() {
    if (middle_ <= 0) return status_;
    if (::read(fds_[0], &status_, sizeof status_) != static_cast<ssize_t>(sizeof status_))
      status_ = -1;
    close(fds_[0]);
    waitpid(middle_, nullptr, 0);
    middle_ = 0;
    return status_;
  }

 private:
  int fds_[2] = {-1, -1};
  pid_t middle_ = 0;
  pid_t pid_ = 0;
  int status_ = -1;
};

}  // namespace synctest
