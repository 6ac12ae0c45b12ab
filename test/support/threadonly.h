// The in-process lock calls that only the threaded library has, and a count
// of how many of them a loaded library defines itself.
#pragma once

#include <dlfcn.h>

#include <cstring>
#include <string>

namespace vkmtest {

inline const char* const kThreadedOnly[] = {
    "xcsCreateThreadMutexSem",  "xcsDestroyThreadMutexSem",     "xcsRequestThreadMutexSem",
    "xcsReleaseThreadMutexSem", "xcsRelinquishThreadMutexSems", "xcs_lock_global_np",
    "xcs_unlock_global_np",     "xcs_lock_load_np",             "xcs_unlock_load_np",
    "pthread_get_expiration_np",
};
inline constexpr int kThreadedOnlyCount = sizeof kThreadedOnly / sizeof kThreadedOnly[0];

// Looks the names up in the library at path (already loaded by this
// program, so dlopen only hands back its handle; loading the other build
// next to it would put two definitions of every shared global into one
// process).  Returns how many the library itself defines, or -1.
inline int countThreadedOnlyDefined(const std::string& path) {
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

}  // namespace vkmtest
