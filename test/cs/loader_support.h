// Helpers of the module-loader tests (both library builds): private copies
// of the test modules and a check whether an object is still mapped.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>

#include "vkmtest.h"
#include "xcsint.h"

namespace loadtest {

using vkmtest::uniqueName;

// A name no other test of this program uses.
// A directory of its own under the data root.
inline std::string testDir() {
  std::string d = vkmtest::dataRoot() + "/" + uniqueName("ld");
  mkdir(d.c_str(), 0700);
  return d;
}

// Copies build/testmodules/<module>.so to `to`.  A copy is a file of its
// own, so the dynamic loader treats it as an object of its own.
inline std::string placeModule(const char* module, const std::string& to) {
  std::ifstream in(std::string(VKM_TEST_BINARY_DIR "/testmodules/") + module + ".so",
                   std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return to;
}

// True while the object at `path` is loaded in this process.
inline bool mapped(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h != nullptr) dlclose(h);
  return h != nullptr;
}

}  // namespace loadtest
