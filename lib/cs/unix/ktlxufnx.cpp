// Loading modules by name: xcsLoadFunction, xcsUnloadFunction and
// xcsQueryProcAddr, and the smaller loader load/unload for callers that have
// no subpool.
//
// xcsLoadFunction turns a name and a load type into candidate paths, opens
// each resolved path once and counts its users in a module table; the entry
// function is the export "VKStart", or else the result of calling
// "VKPlugInit".  The table is created on first use and lives as long as
// the process.  Paths are always passed to dlopen whole: the environment
// (LD_LIBRARY_PATH) is never changed, because that would reach every program
// the process starts and does not steer dlopen at run time anyway.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ktlxinit.h"
#include "xcsguard.h"
#include "xihsubpool.h"
#include "xcsint.h"

namespace {

constexpr u32 kFirstTableSize = 50;
constexpr u32 kMsgErrorLog = 0xf0000010;
constexpr u32 kMsgStderr = 32;

using PlugInitFn = void* (*)();

// "KTL_INHIBIT_DLCLOSE", read the first time an object would be closed:
// 0 not read yet, 1 set (never close), 2 not set.  Shared by both loaders,
// which run under different locks, hence atomic.
std::atomic<u32> InhibitDlclose{0};

bool closingInhibited() {
  u32 v = InhibitDlclose.load(std::memory_order_relaxed);
  if (v == 0) {
    v = secure_getenv("KTL_INHIBIT_DLCLOSE") != nullptr ? 1 : 2;
    InhibitDlclose.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

void closeObject(void* handle) {
  if (!closingInhibited()) dlclose(handle);
}

// Entry point of a loaded object: "VKStart", else what "VKPlugInit"
// returns.  *exported is false when the object has neither.
void* entryPoint(void* handle, bool* exported) {
  *exported = true;
  if (void* start = dlsym(handle, "VKStart")) return start;
  if (void* init = dlsym(handle, "VKPlugInit")) {
    return reinterpret_cast<PlugInitFn>(init)();
  }
  *exported = false;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Module table of xcsLoadFunction: one entry per resolved path that was
// opened (Path NULL marks a free entry).  Guarded by the load lock, which
// also keeps dlerror paired with the call that failed.
// ---------------------------------------------------------------------------
struct LoadEntry {
  char* Path;
  void* Handle;
  void* Entry;
  i32 Count;
};
LoadEntry* load_map = nullptr;
u32 load_map_size = kFirstTableSize;

LoadEntry* findPath(const char* path) {
  for (u32 i = 0; i < load_map_size; ++i) {
    if (load_map[i].Path != nullptr && strcmp(load_map[i].Path, path) == 0) return &load_map[i];
  }
  return nullptr;
}

LoadEntry* findHandle(void* handle) {
  for (u32 i = 0; i < load_map_size; ++i) {
    if (load_map[i].Path != nullptr && load_map[i].Handle == handle) return &load_map[i];
  }
  return nullptr;
}

// A free entry, doubling the table when it is full; NULL when it cannot
// grow.
template <typename Entry>
Entry* freeEntry(Entry*& table, u32& size) {
  for (u32 i = 0; i < size; ++i) {
    if (table[i].Path == nullptr) return &table[i];
  }
  if (size > 0x7FFFFFFFu / sizeof(Entry)) return nullptr;
  auto* grown = static_cast<Entry*>(realloc(table, sizeof(Entry) * size * 2));
  if (grown == nullptr) return nullptr;
  memset(grown + size, 0, sizeof(Entry) * size);
  table = grown;
  Entry* first = &table[size];
  size *= 2;
  return first;
}

// In a user namespace that maps only some ids, the owners it does not map
// (root's files among them) show as the overflow id; nobody inside can
// change what they own.  -1 outside such a namespace.
u32 readProcNumber(const char* path) {
  FILE* f = fopen(path, "re");
  unsigned long v = 0xFFFFFFFFul;
  if (f != nullptr) {
    if (fscanf(f, "%lu", &v) != 1) v = 0xFFFFFFFFul;
    fclose(f);
  }
  return static_cast<u32>(v);
}
uid_t unmappedOwner() {
  static const uid_t id = [] {
    FILE* f = fopen("/proc/self/uid_map", "re");
    unsigned long inside = 0, outside = 0, count = 0;
    const bool whole = f != nullptr && fscanf(f, "%lu %lu %lu", &inside, &outside, &count) == 3 &&
                       inside == 0 && outside == 0 && count == 4294967295ul;
    if (f != nullptr) fclose(f);
    return whole || f == nullptr ? static_cast<uid_t>(-1)
                                 : static_cast<uid_t>(readProcNumber("/proc/sys/kernel/overflowuid"));
  }();
  return id;
}

// Nobody outside the trusted users and the installation's group can change
// what the object holds or names.  A sticky directory may be writable by
// its group and by all: nobody removes or replaces another's entries there.
bool nodeIsSafe(const struct stat& st, bool directory) {
  const uid_t owner = st.st_uid;
  const uid_t unmapped = unmappedOwner();
  if (owner != geteuid() && !xcsIsTrustedOwner(owner) &&
      (unmapped == static_cast<uid_t>(-1) || owner != unmapped)) {
    return false;
  }
  if (directory && (st.st_mode & S_ISVTX) != 0) return true;
  const gid_t group = xcsInstallationGroup();
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 &&
      (group == static_cast<gid_t>(-1) || st.st_gid != group)) {
    return false;
  }
  return (st.st_mode & S_IWOTH) == 0;
}

// Exits are found through the exit path of qm.ini and the data root's
// exits directory; what is loaded from there runs with the server's ids.
bool isExitLoad(int loadType) { return loadType == 0 || loadType == 2 || loadType == 3; }

// State of one xcsLoadFunction call while it walks its candidates.
struct Attempt {
  int loadType;
  bool entryWanted;      // the caller asked for the entry function
  char lastPath[xcsPATH_LEN] = "";
  bool lookedUp = false;  // lastPath was first looked for in the table
  void* handle = nullptr;
  void* entry = nullptr;
  LoadEntry* slot = nullptr;  // table entry of the result
  bool fresh = false;         // opened by this call, to be entered in the table
  xcsRC rc = xecU_S_LOAD_FAILED;
};

// Tries one candidate path.  Returns true when the search is over (found
// in the table or opened).
bool tryPath(Attempt& a, const char* path, bool useTable) {
  snprintf(a.lastPath, sizeof a.lastPath, "%s", path);
  a.lookedUp = useTable;
  if (useTable) {
    if (LoadEntry* e = findPath(path)) {
      e->Count++;
      a.slot = e;
      a.handle = e->Handle;
      a.entry = e->Entry;
      a.rc = 0;
      return true;
    }
  }
  // A bare name is left to the dynamic loader's own search; any other
  // exit must lie where only the trusted users can change it.
  if (isExitLoad(a.loadType) && strchr(path, '/') != nullptr && !xcsPathIsSafe(path)) {
    a.rc = xecU_S_LOAD_FAILED;
    return false;
  }
  void* h = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr) {
    a.rc = xecU_S_LOAD_FAILED;
    return false;
  }
  a.handle = h;
  a.fresh = a.loadType != 5;  // the library's own file stays out of the table
  a.rc = 0;
  return true;
}

// Joins directory and name; false when the result would not fit, in which
// case no file can exist at that path.
bool joinPath(char* out, const char* directory, const char* separator, const char* name) {
  int n = snprintf(out, xcsPATH_LEN, "%s%s%s", directory, separator, name);
  return n >= 0 && static_cast<u32>(n) < xcsPATH_LEN;
}

void tryJoined(Attempt& a, const char* directory, const char* separator, const char* name) {
  char path[xcsPATH_LEN];
  if (joinPath(path, directory, separator, name)) {
    tryPath(a, path, true);
    return;
  }
  // Longer than any path the system can open: nothing exists there.
  // Kept for the message, cut to the buffer.
  if (snprintf(a.lastPath, sizeof a.lastPath, "%s%s%s", directory, separator, name) < 0) {
    a.lastPath[0] = '\0';
  }
  a.lookedUp = false;
  a.rc = xecU_I_FUNCTION_NOT_FOUND;
}

// Each directory of a ":"-separated list in turn, until one gives the
// module.
void tryDirectories(Attempt& a, const char* list, const char* name) {
  const char* p = list;
  for (;;) {
    const char* end = strchr(p, ':');
    size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    char directory[xcsPATH_LEN];
    if (len < sizeof directory) {
      memcpy(directory, p, len);
      directory[len] = '\0';
      tryJoined(a, directory, "/", name);
      if (a.rc == 0) return;
    }
    if (end == nullptr) return;
    p = end + 1;
  }
}

// A directory value of the subpool (xcsQueryValueForSubpool); on failure
// the code is the result.
bool queryDirectory(Attempt& a, HSUBPOOL subpool, u16 selector, char* directory) {
  u16 length = static_cast<u16>(xcsPATH_LEN);
  xcsRC rc = xcsQueryValueForSubpool(subpool, selector, directory, &length);
  if (rc != 0) {
    a.rc = rc;
    return false;
  }
  directory[xcsPATH_LEN - 1] = '\0';
  return true;
}

// Without a configured exit path, a channel exit (type 2) is left to the
// dynamic loader's own search; a conversion exit (type 0) is named by a
// message and is looked for in the install library directory only.
void tryUnconfigured(Attempt& a, HSUBPOOL subpool, const char* name, bool useTable) {
  if (a.loadType != 0) {
    tryPath(a, name, useTable);
    return;
  }
  char directory[xcsPATH_LEN];
  u16 length = static_cast<u16>(xcsPATH_LEN);
  if (xcsQueryValueForSubpool(subpool, 13, directory, &length) != 0) {
    snprintf(a.lastPath, sizeof a.lastPath, "%s", name);
    a.rc = xecU_S_LOAD_FAILED;
    return;
  }
  directory[xcsPATH_LEN - 1] = '\0';
  tryJoined(a, directory, "/", name);
}

// Step of the search order that needs the exit path of a queue-manager
// subpool or of the client.
void tryExitPath(Attempt& a, HSUBPOOL subpool, xihSubpoolCtl* ctl, const char* name) {
  if (ctl != nullptr) {
    u32 read = 0;
    u32 found = 0;
    char list[xcsPATH_LEN];
    xihSubpoolExitPath(ctl, &read, &found, list);
    if (read && found) {
      tryDirectories(a, list, name);
    } else if (read) {
      tryUnconfigured(a, subpool, name, true);
    } else {
      snprintf(a.lastPath, sizeof a.lastPath, "%s", name);
      a.rc = xecU_S_LOAD_FAILED;
    }
    return;
  }
  if (CSCtrl != nullptr && CSCtrl->ExitPathRead && CSCtrl->ExitPathFound) {
    tryDirectories(a, CSCtrl->ExitPath, name);
  } else {
    tryUnconfigured(a, subpool, name, false);
  }
}

// Resolves the name by the load type and opens it (or finds it in the
// table).  Sets a.rc, a.handle, a.entry and a.slot/a.fresh.
void resolveAndOpen(Attempt& a, const char* name, HSUBPOOL subpool, xihSubpoolCtl* ctl,
                    bool subpoolTyped) {
  const int type = a.loadType;
  char directory[xcsPATH_LEN];
  if (name[0] == '/') {
    tryPath(a, name, true);
  } else if (type == 1 || type == 4 || type == 5 || strcmp(name, "ktlzfu") == 0 ||
             strcmp(name, "ktlzfa") == 0) {
    if (type == 5) {
      // The library's own file is normally in memory already under this
      // name (its soname): take that object rather than map a second copy
      // from the install directory.
      if (void* h = dlopen(name, RTLD_NOW | RTLD_GLOBAL | RTLD_NOLOAD)) {
        snprintf(a.lastPath, sizeof a.lastPath, "%s", name);
        a.handle = h;
        a.rc = 0;
        return;
      }
    }
    if (!queryDirectory(a, subpool, type == 5 ? 18 : 13, directory)) return;
    tryJoined(a, directory, "/", name);
  } else if (type != 0 && type != 2) {
    if (!queryDirectory(a, subpool, 10, directory)) return;
    tryJoined(a, directory, "/exits/", name);
  } else {
    tryExitPath(a, subpool, subpoolTyped ? ctl : nullptr, name);
  }
}

// Steps after a fresh open: the table entry and the entry point.
void enterFresh(Attempt& a) {
  LoadEntry* e = freeEntry(load_map, load_map_size);
  if (e == nullptr) {
    closeObject(a.handle);
    a.handle = nullptr;
    a.rc = xecF_E_UNEXPECTED_RC;
    return;
  }
  char* copy = strdup(a.lastPath);
  if (copy == nullptr) {
    // The object stays open: it may already have run its constructors.
    a.handle = nullptr;
    a.rc = xecF_E_UNEXPECTED_RC;
    return;
  }
  *e = LoadEntry{copy, a.handle, nullptr, 1};
  a.slot = e;
  // "VKPlugInit" runs under the load lock and must not load modules.
  bool exported = false;
  e->Entry = entryPoint(a.handle, &exported);
  a.entry = e->Entry;
  // The service module is bound by its export names alone and asks for no
  // entry function.
  if (!exported && !(a.loadType == 4 && !a.entryWanted)) a.rc = xecU_E_ERROR_IN_DLL;
}

}  // namespace

XCS_API bool xcsPathIsSafe(const char* path) {
  XTR_FUNCTION(fn24::xcsPathIsSafe);
  if (path == nullptr || path[0] != '/') return false;
  int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  struct stat st {};
  bool ok = fstat(dir, &st) == 0 && nodeIsSafe(st, true);
  const char* p = path;
  while (ok) {
    while (*p == '/') ++p;
    const char* end = strchr(p, '/');
    const size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
    char part[256];
    if (len == 0 || len >= sizeof part) {
      ok = false;
      break;
    }
    memcpy(part, p, len);
    part[len] = '\0';
    if (strcmp(part, ".") == 0 || strcmp(part, "..") == 0) {
      ok = false;
      break;
    }
    const bool last = end == nullptr || end[strspn(end, "/")] == '\0';
    const int next = openat(dir, part, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
    close(dir);
    dir = next;
    if (dir < 0 || fstat(dir, &st) != 0) {
      ok = false;
      break;
    }
    if (last) {
      ok = S_ISREG(st.st_mode) && nodeIsSafe(st, false);
      break;
    }
    ok = S_ISDIR(st.st_mode) && nodeIsSafe(st, true);
    p = end;
  }
  if (dir >= 0) close(dir);
  return ok;
}

XCS_API xcsRC xcsLoadFunction(const char* objectName, HSUBPOOL subpool, void** entry,
                              void** module, int loadType) {
  XTR_FUNCTION(fn24::xcsLoadFunction);
  XTR_PARMS("ObjectName(%s) LoadType(%d)", objectName != nullptr ? objectName : "", loadType);
  Attempt a;
  a.loadType = loadType;
  a.entryWanted = entry != nullptr;
  i32 count = 0;
  // The subpool is looked up before the load lock is taken: the look-up
  // takes the global lock, and the load lock is a leaf (lib/cs/README.md).
  xihSubpoolCtl* ctl = nullptr;
  bool subpoolTyped = false;
  if (xihHANDLEtoSUBPOOLFn(subpool, &ctl) == 0 && ctl != nullptr) {
    subpoolTyped = (xihSubpoolHandle(ctl).Attributes & xcsATTR_TYPE_MASK) != 0;
  }
  {
    xcsGuard<xcsLoadLock> lock;
    dlerror();  // the error text read below is this call's own

    // The name, with the "_r" of load type 0 in the threaded build.  A
    // name that does not fit is refused: cut short it could name another
    // module.
    char name[xcsPATH_LEN] = {};
    const char* suffix = (VKM_THREADED && loadType == 0) ? "_r" : "";
    const size_t nameLength = objectName != nullptr ? strlen(objectName) : 0;
    const bool nameFits = objectName != nullptr && nameLength + strlen(suffix) < sizeof name;
    if (nameFits) {
      memcpy(name, objectName, nameLength);
      strcat(name, suffix);
    } else if (objectName != nullptr) {
      memcpy(name, objectName, sizeof name - 1);
    }

    if (load_map == nullptr) {
      load_map = static_cast<LoadEntry*>(calloc(load_map_size, sizeof(LoadEntry)));
      if (load_map == nullptr) XTR_RETURN(xecF_E_UNEXPECTED_RC);
    }

    if (!nameFits || name[0] == '\0') {
      snprintf(a.lastPath, sizeof a.lastPath, "%s", name);
      a.rc = xecU_S_LOAD_FAILED;
    } else {
      resolveAndOpen(a, name, subpool, ctl, subpoolTyped);
      if (a.rc == xecU_S_LOAD_FAILED && a.lookedUp && a.handle == nullptr &&
          access(a.lastPath, F_OK) != 0) {
        a.rc = xecU_I_FUNCTION_NOT_FOUND;
      }
      if (a.rc == 0 && a.fresh) enterFresh(a);
      if (a.rc == 0) {
        const bool entryNeeded = loadType != 5 && !(loadType == 4 && entry == nullptr);
        if (a.handle == nullptr || (entryNeeded && a.entry == nullptr)) {
          a.rc = xecU_S_LOAD_FAILED;
        }
      }
    }
    if (a.slot != nullptr) count = a.slot->Count;

    if (a.rc == 0) {
      if (entry != nullptr) *entry = a.entry;
      if (module != nullptr) *module = a.handle;
    } else {
      if (entry != nullptr) *entry = nullptr;
      if (module != nullptr) *module = nullptr;
      char error[512] = "";
      if (const char* text = dlerror()) snprintf(error, sizeof error, "%s", text);
      XTR_PARMS("Module(%s) ErrorString(%s) count(%d)", a.lastPath, error, count);
      const XMSA inserts = xcsMakeInserts(a.rc, 0, a.lastPath, error);
      if (a.rc == xecF_E_UNEXPECTED_RC) xcsPDCR(fn24::xcsLoadFunction, 1, a.rc, inserts, nullptr, 0);
      if (a.rc != xecU_I_FUNCTION_NOT_FOUND) {
        xcsDisplayMessageForSubpool(subpool, a.rc, inserts, kMsgErrorLog);
        if (subpoolTyped) xcsDisplayMessageForSubpool(subpool, a.rc, inserts, kMsgStderr);
      }
    }
  }
  XTR_PARMS("Handle(%lX) Function(%p) Module(%s) Count(%d)",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a.handle)), a.entry,
            a.lastPath, count);
  XTR_RETURN(a.rc);
}

XCS_API xcsRC xcsUnloadFunction(void* module) {
  XTR_FUNCTION(fn24::xcsUnloadFunction);
  XTR_PARMS("Modhandle(%lX)", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(module)));
  xcsGuard<xcsLoadLock> lock;
  if (load_map == nullptr || module == nullptr) XTR_RETURN(0);
  LoadEntry* e = findHandle(module);
  if (e == nullptr) XTR_RETURN(0);
  e->Count--;
  XTR_PARMS("Count(%d)", e->Count);
  if (e->Count < 1) {
    closeObject(e->Handle);
    free(e->Path);
    *e = LoadEntry{};
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xcsQueryProcAddr(void* module, const char* name, void** address) {
  XTR_FUNCTION(fn24::xcsQueryProcAddr);
  XTR_PARMS("Modhandle(%lX), ProcessName(%s)",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(module)),
            name != nullptr ? name : "");
  void* p = nullptr;
  char error[512] = "";
  {
    xcsGuard<xcsLoadLock> lock;
    // A NULL handle would make dlsym search every object of the process.
    if (module != nullptr && name != nullptr) {
      dlerror();
      p = dlsym(module, name);
    }
    if (p == nullptr) {
      if (const char* text = dlerror()) snprintf(error, sizeof error, "%s", text);
    }
  }
  if (p == nullptr) {
    XTR_PARMS("Handle(%lX) errno(%d) Error String(%s)",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(module)), errno, error);
    XTR_RETURN(xecU_I_FUNCTION_NOT_FOUND);
  }
  *address = p;
  XTR_PARMS("Handle(%lX) FunctionAddress(%p)",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(module)), p);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// The loader without subpools.  Its table has no counts: a path is opened
// once and closed by the first unload of its entry function.  Guarded by
// the global lock.
// ---------------------------------------------------------------------------
namespace {

struct PlainEntry {
  char* Path;
  void* Handle;
  void* Entry;
};
PlainEntry* plain_map = nullptr;
u32 plain_map_size = kFirstTableSize;

// Opens `path`; a path without "/" is first looked for in each directory of
// libraryPath.  *tried receives the path that was handed to dlopen.
void* openPlain(const char* path, const char* libraryPath, char* tried) {
  if (libraryPath != nullptr && strchr(path, '/') == nullptr) {
    const char* p = libraryPath;
    for (;;) {
      const char* end = strchr(p, ':');
      size_t len = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
      // An empty element would mean the working directory, which is never
      // searched for code.
      if (len > 0) {
        int n = snprintf(tried, xcsPATH_LEN, "%.*s/%s", static_cast<int>(len), p, path);
        if (n > 0 && static_cast<u32>(n) < xcsPATH_LEN && access(tried, F_OK) == 0) {
          return dlopen(tried, RTLD_NOW);
        }
      }
      if (end == nullptr) break;
      p = end + 1;
    }
  }
  snprintf(tried, xcsPATH_LEN, "%s", path);
  return dlopen(path, RTLD_NOW);
}

}  // namespace

XCS_API void* load(const char* path, int, const char* libraryPath) {
  xcsGuard<xcsGlobalLock> lock;
  if (path == nullptr) {
    errno = ENOENT;
    return nullptr;
  }
  if (plain_map == nullptr) {
    plain_map = static_cast<PlainEntry*>(calloc(plain_map_size, sizeof(PlainEntry)));
    if (plain_map == nullptr) return nullptr;
  }
  PlainEntry* e = nullptr;
  for (u32 i = 0; i < plain_map_size && e == nullptr; ++i) {
    if (plain_map[i].Path != nullptr && strcmp(plain_map[i].Path, path) == 0) e = &plain_map[i];
  }
  if (e == nullptr) {
    char tried[xcsPATH_LEN];
    void* h = openPlain(path, libraryPath, tried);
    if (h == nullptr) {
      xcsDisplayDlopenError(tried);
      errno = ENOENT;
      return nullptr;
    }
    e = freeEntry(plain_map, plain_map_size);
    char* copy = e != nullptr ? strdup(path) : nullptr;
    if (copy == nullptr) {
      closeObject(h);
      errno = ENOMEM;
      return nullptr;
    }
    *e = PlainEntry{copy, h, nullptr};
  }
  // Asked again on every call, also for an object that was already open.
  bool exported = false;
  e->Entry = entryPoint(e->Handle, &exported);
  if (e->Entry == nullptr) {
    errno = ENOEXEC;
    return nullptr;
  }
  return e->Entry;
}

XCS_API int unload(void* entry) {
  xcsGuard<xcsGlobalLock> lock;
  if (plain_map == nullptr || entry == nullptr) return 0;
  for (u32 i = 0; i < plain_map_size; ++i) {
    PlainEntry& e = plain_map[i];
    if (e.Path != nullptr && e.Entry == entry) {
      closeObject(e.Handle);
      free(e.Path);
      e = PlainEntry{};
      break;
    }
  }
  return 0;
}

XCS_API xcsRC xcsDisplayDlopenError(const char* path) {
  const char* error = dlerror();
  auto len16 = [](const char* s) {
    size_t n = strlen(s);
    return static_cast<u16>(n > 0xFFFF ? 0xFFFF : n);
  };
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "dynamic load attempted on", path, len16(path));
  if (error != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "load error", error, len16(error));
  return xcsPDCR(fn24::xstCreateSet, 0, 0, xcsMakeInserts(), chain, 0x3100);
}
