// Helpers of the start-up and thread-block tests (both library builds).
// Start-up state is process-wide, so every case runs in a forked child,
// which reports its first failed check on stderr and in its exit code.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "vkmtest.h"
#include "xcsint.h"

namespace starttest {

inline void expectChildPasses(const std::function<int()>& fn) {
  int status = vkmtest::runInChild(fn);
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << "child status " << status;
}

// A directory of its own under the data root for one child (removed with
// the root when the test program ends).
inline std::string childDir() {
  std::string d = vkmtest::dataRoot() + "/p" + std::to_string(getpid());
  mkdir(d.c_str(), 0700);
  return d;
}

// Names the service module "<dir>/svc": "<dir>/svc_r" is the threaded
// test module and "<dir>/svc" the one without threads, so the log tag
// shows which name the library loaded.  Returns the log file.
inline std::string useServiceModule(const std::string& dir) {
  std::string mods = std::string(VKM_TEST_BINARY_DIR) + "/testmodules/";
  symlink((mods + "svcmod_r.so").c_str(), (dir + "/svc_r").c_str());
  symlink((mods + "svcmod.so").c_str(), (dir + "/svc").c_str());
  std::string log = dir + "/svc.log";
  setenv("KTL_SERVICE_MODULE", (dir + "/svc").c_str(), 1);
  setenv("VKMTEST_SVC_LOG", log.c_str(), 1);
  return log;
}

inline std::vector<std::string> lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(vkmtest::readFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline xcsRC initPrivate(const char* prefix = nullptr) {
  HSUBPOOL h{};
  return xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, prefix, &h);
}
inline xcsRC termPrivate() { return xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_PRIVATE); }

}  // namespace starttest
