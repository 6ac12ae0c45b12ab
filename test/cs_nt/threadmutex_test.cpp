// The in-process mutexes, the process-wide locks and the expiry routine
// exist only in the threaded library: a process without threads needs none
// of them, and the libraries above are built without their calls.  The
// threaded library's side of this is checked in test/cs/threadmutex_test.cpp.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "vkmtest.h"

namespace {

const char* const kThreadedOnly[] = {
    "xcsCreateThreadMutexSem",  "xcsDestroyThreadMutexSem",     "xcsRequestThreadMutexSem",
    "xcsReleaseThreadMutexSem", "xcsRelinquishThreadMutexSems", "xcs_lock_global_np",
    "xcs_unlock_global_np",     "xcs_lock_load_np",             "xcs_unlock_load_np",
    "pthread_get_expiration_np",
};
constexpr int kThreadedOnlyCount = sizeof kThreadedOnly / sizeof kThreadedOnly[0];

// Looks the names up in the library at path (already loaded by this
// program, so dlopen only hands back its handle; loading the other build
// next to it would put two definitions of every shared global into one
// process).  Returns how many the library itself defines, or -1.
int countDefined(const std::string& path) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return -1;
  const std::string base = path.substr(path.rfind('/'));
  int found = 0;
  for (const char* name : kThreadedOnly) {
    void* sym = dlsym(lib, name);
    Dl_info info;
    if (sym != nullptr && dladdr(sym, &info) != 0 && info.dli_fname != nullptr &&
        strstr(info.dli_fname, base.c_str()) != nullptr) {
      ++found;
    }
  }
  dlclose(lib);
  return found;
}

TEST(ThreadedOnly, TheLibraryWithoutThreadsHasNoInProcessLocks) {
  EXPECT_EQ(countDefined(std::string(VKM_TEST_LIBDIR) + "/libqmcommon.so"), 0);
}

}  // namespace
