// Module loader: the search order of the load types, one table entry and
// count per resolved path, the entry-point protocol, the codes of missing
// and broken modules, KTL_INHIBIT_DLCLOSE, xcsQueryProcAddr and the loader
// without subpools.
//
// Every test works on its own copies of the test modules (a copy is its own
// object for the dynamic loader), so what one test leaves loaded cannot
// change what another sees; whether an object is still mapped is asked
// with RTLD_NOLOAD.
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "loader_support.h"
#include "subpool_support.h"

using namespace loadtest;

namespace {

class Loader : public sptest::PrivateSubpool {
 protected:
  void SetUp() override {
    sptest::PrivateSubpool::SetUp();
    dir_ = testDir();
  }
  // A fresh copy of test module `module` at dir_/<name>.
  std::string place(const char* module, const std::string& name) {
    return placeModule(module, dir_ + "/" + name);
  }
  std::string dir_;
};

int callInt(void* fn) { return reinterpret_cast<int (*)()>(fn)(); }

}  // namespace

TEST_F(Loader, LoadTypeThreeFindsTheNameInTheExitsDirectory) {
  const std::string name = uniqueName("svc");
  mkdir((vkmtest::dataRoot() + "/exits").c_str(), 0700);
  const std::string path = placeModule("ldstart", vkmtest::dataRoot() + "/exits/" + name);

  void* entry = nullptr;
  void* handle = nullptr;
  ASSERT_EQ(xcsLoadFunction(name.c_str(), xcsIC_MINI_SUBPOOL, &entry, &handle, 3), 0u);
  EXPECT_EQ(callInt(entry), 42);
  EXPECT_TRUE(mapped(path));
  // Types 1 and 4 look in the install library directory only.
  for (int type : {1, 4}) {
    void* e = &entry;
    void* h = &handle;
    EXPECT_EQ(xcsLoadFunction(name.c_str(), xcsIC_MINI_SUBPOOL, &e, &h, type),
              xecU_I_FUNCTION_NOT_FOUND)
        << type;
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(xcsUnloadFunction(handle), 0u);
  EXPECT_FALSE(mapped(path));
}

TEST_F(Loader, ClientExitPathIsSearchedDirectoryByDirectory) {
  const std::string first = dir_ + "/first";
  const std::string second = dir_ + "/second";
  mkdir(first.c_str(), 0700);
  mkdir(second.c_str(), 0700);
  const std::string inSecond = placeModule("ldstart", second + "/exit");
  placeModule("ldplugin", second + "/typed_r");  // load type 0 appends "_r"
  CSCtrl->ExitPathRead = 1;
  CSCtrl->ExitPathFound = 1;
  snprintf(CSCtrl->ExitPath, sizeof CSCtrl->ExitPath, "%s:%s", first.c_str(), second.c_str());

  void* entry = nullptr;
  void* handle = nullptr;
  ASSERT_EQ(xcsLoadFunction("exit", xcsIC_MINI_SUBPOOL, &entry, &handle, 2), 0u);
  EXPECT_EQ(callInt(entry), 42);
  EXPECT_TRUE(mapped(inSecond));

  // A module in an earlier directory wins from then on.
  const std::string inFirst = placeModule("ldnoentry", first + "/exit");
  void* e2 = nullptr;
  EXPECT_EQ(xcsLoadFunction("exit", xcsIC_MINI_SUBPOOL, &e2, nullptr, 2), xecU_E_ERROR_IN_DLL);
  EXPECT_TRUE(mapped(inFirst));

  void* typed = nullptr;
  void* typedHandle = nullptr;
  ASSERT_EQ(xcsLoadFunction("typed", xcsIC_MINI_SUBPOOL, &typed, &typedHandle, 0), 0u);
  EXPECT_EQ(callInt(typed), 43);

  // In no directory: not found, and no message.
  EXPECT_EQ(xcsLoadFunction("absent", xcsIC_MINI_SUBPOOL, &e2, nullptr, 2),
            xecU_I_FUNCTION_NOT_FOUND);
  // Without an exit path the bare name goes to the dynamic loader, and its
  // failure is a failed load, not a missing module.
  CSCtrl->ExitPathFound = 0;
  EXPECT_EQ(xcsLoadFunction("exit", xcsIC_MINI_SUBPOOL, &e2, nullptr, 2), xecU_S_LOAD_FAILED);

  EXPECT_EQ(xcsUnloadFunction(handle), 0u);
  EXPECT_EQ(xcsUnloadFunction(typedHandle), 0u);
  EXPECT_FALSE(mapped(inSecond));
}

TEST_F(Loader, SecondLoadSharesHandleAndNeedsTwoUnloads) {
  const std::string path = place("ldstart", "twice.so");
  void* e1 = nullptr;
  void* h1 = nullptr;
  void* e2 = nullptr;
  void* h2 = nullptr;
  ASSERT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, &e1, &h1, 2), 0u);
  ASSERT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, &e2, &h2, 2), 0u);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(xcsUnloadFunction(h1), 0u);
  EXPECT_TRUE(mapped(path)) << "closed while a reference was left";
  EXPECT_EQ(xcsUnloadFunction(h1), 0u);
  EXPECT_FALSE(mapped(path));
  // A handle that is no longer in the table changes nothing.
  EXPECT_EQ(xcsUnloadFunction(h1), 0u);
}

TEST_F(Loader, PlugInitGivesTheEntryOncePerTableEntry) {
  const std::string path = place("ldplugin", "plugin.so");
  const std::string name = uniqueName("plug");
  mkdir((vkmtest::dataRoot() + "/exits").c_str(), 0700);
  // A second name of the same file (exits are never loaded through a
  // symbolic link).
  ASSERT_EQ(link(path.c_str(), (vkmtest::dataRoot() + "/exits/" + name).c_str()), 0);

  void* entry = nullptr;
  void* handle = nullptr;
  ASSERT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, &entry, &handle, 2), 0u);
  void* again = nullptr;
  ASSERT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, &again, nullptr, 2), 0u);
  EXPECT_EQ(entry, dlsym(handle, "ldPluginEntry"));
  EXPECT_EQ(again, entry);
  auto* calls = static_cast<int*>(dlsym(handle, "ldPlugInitCalls"));
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(*calls, 1);

  // The same object reached through another path is another table entry,
  // with its own count and its own VKPlugInit call.
  void* other = nullptr;
  void* otherHandle = nullptr;
  ASSERT_EQ(xcsLoadFunction(name.c_str(), xcsIC_MINI_SUBPOOL, &other, &otherHandle, 3), 0u);
  EXPECT_EQ(otherHandle, handle);
  EXPECT_EQ(*calls, 2);

  for (int i = 0; i < 2; ++i) EXPECT_EQ(xcsUnloadFunction(handle), 0u);
  EXPECT_TRUE(mapped(path)) << "the second path's entry still holds the object";
  EXPECT_EQ(xcsUnloadFunction(handle), 0u);
  EXPECT_FALSE(mapped(path));
}

TEST_F(Loader, TableGrowsPastItsFirstFiftyEntries) {
  const std::string path = place("ldstart", "many.so");
  void* first = nullptr;
  constexpr int kPaths = 120;  // two doublings
  for (int i = 0; i < kPaths; ++i) {
    // Names of the one file: exits are never loaded through a symbolic link.
    std::string name = dir_ + "/many" + std::to_string(i);
    ASSERT_EQ(link(path.c_str(), name.c_str()), 0);
    void* h = nullptr;
    void* e = nullptr;
    ASSERT_EQ(xcsLoadFunction(name.c_str(), xcsIC_MINI_SUBPOOL, &e, &h, 2), 0u) << i;
    if (i == 0) first = h;
    ASSERT_EQ(h, first) << i;
  }
  for (int i = 0; i < kPaths - 1; ++i) EXPECT_EQ(xcsUnloadFunction(first), 0u);
  EXPECT_TRUE(mapped(path));
  EXPECT_EQ(xcsUnloadFunction(first), 0u);
  EXPECT_FALSE(mapped(path));
}

struct FailCase {
  const char* what;
  const char* module;  // test module copied into place, or nullptr
  const char* text;    // file contents written instead, or nullptr for none
  int loadType;
  xcsRC rc;
};

TEST_F(Loader, ModulesThatCannotServeGiveTheirCodes) {
  const FailCase cases[] = {
      {"no entry point", "ldnoentry", nullptr, 2, xecU_E_ERROR_IN_DLL},
      {"no entry point, type 4 asking for one", "ldnoentry", nullptr, 4, xecU_E_ERROR_IN_DLL},
      {"VKPlugInit gives no entry", "ldnullinit", nullptr, 2, xecU_S_LOAD_FAILED},
      {"not a shared object", nullptr, "just some text\n", 2, xecU_S_LOAD_FAILED},
      {"no file", nullptr, nullptr, 2, xecU_I_FUNCTION_NOT_FOUND},
      {"no file, type 1", nullptr, nullptr, 1, xecU_I_FUNCTION_NOT_FOUND},
  };
  int n = 0;
  for (const FailCase& c : cases) {
    const std::string path = dir_ + "/fail" + std::to_string(n++);
    if (c.module != nullptr) placeModule(c.module, path);
    if (c.text != nullptr) std::ofstream(path) << c.text;
    int sentinel = 0;
    void* entry = &sentinel;
    void* handle = &sentinel;
    EXPECT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, &entry, &handle, c.loadType),
              c.rc)
        << c.what;
    EXPECT_EQ(entry, nullptr) << c.what;
    EXPECT_EQ(handle, nullptr) << c.what;
  }
}

TEST_F(Loader, ObjectWithoutEntryStaysAndLaterLoadsFail) {
  const std::string path = place("ldnoentry", "noentry.so");
  void* entry = nullptr;
  EXPECT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, &entry, nullptr, 2),
            xecU_E_ERROR_IN_DLL);
  EXPECT_TRUE(mapped(path));
  EXPECT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, &entry, nullptr, 2),
            xecU_S_LOAD_FAILED);
}

// The service module is bound by its export names only.
TEST_F(Loader, TypeFourWithoutEntryPointerNeedsNoEntryPoint) {
  const std::string path = place("ldnoentry", "service.so");
  void* handle = nullptr;
  ASSERT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, nullptr, &handle, 4), 0u);
  ASSERT_NE(handle, nullptr);
  void* again = nullptr;
  ASSERT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, nullptr, &again, 4), 0u);
  EXPECT_EQ(again, handle);
  EXPECT_EQ(xcsUnloadFunction(handle), 0u);
  EXPECT_EQ(xcsUnloadFunction(handle), 0u);
  EXPECT_FALSE(mapped(path));
  // Other load types still want the entry point.
  const std::string other = place("ldnoentry", "notservice.so");
  EXPECT_EQ(xcsLoadFunction(other.c_str(), xcsIC_MINI_SUBPOOL, nullptr, &handle, 2),
            xecU_E_ERROR_IN_DLL);
}

TEST_F(Loader, TypeFiveKeepsTheObjectForTheProcess) {
  void* self = nullptr;
  ASSERT_EQ(xcsLoadFunction("libqmcommon_r.so", xcsIC_MINI_SUBPOOL, nullptr, &self, 5), 0u);
  void* known = dlopen("libqmcommon_r.so", RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(self, known);
  if (known != nullptr) dlclose(known);

  const std::string path = place("ldnoentry", "pinned.so");
  void* handle = nullptr;
  ASSERT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, nullptr, &handle, 5), 0u);
  EXPECT_EQ(xcsUnloadFunction(handle), 0u);  // not counted: nothing to drop
  EXPECT_TRUE(mapped(path));
}

// KTL_INHIBIT_DLCLOSE is read once per process, the first time an object
// would be closed, so the check runs in a freshly executed copy of this
// program (LoaderInhibitInChild) that has closed nothing yet.
TEST(LoaderInhibit, InhibitDlcloseKeepsTheObjectMapped) {
  const std::string path = placeModule("ldstart", testDir() + "/inhibit.so");
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setenv("KTL_INHIBIT_DLCLOSE", "1", 1);
    setenv("VKMTEST_INHIBIT_MODULE", path.c_str(), 1);
    vkmtest::execSelf("LoaderInhibitInChild.*");
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(vkmtest::exitedWith(status, 0)) << status;
}

TEST(LoaderInhibitInChild, LastUnloadLeavesTheObjectMapped) {
  const char* module = getenv("VKMTEST_INHIBIT_MODULE");
  if (module == nullptr) GTEST_SKIP() << "runs in the child of LoaderInhibit only";
  const std::string path = module;
  HSUBPOOL h{};
  ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h),
            0u);
  void* handle = nullptr;
  void* entry = nullptr;
  ASSERT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, &entry, &handle, 2), 0u);
  EXPECT_EQ(xcsUnloadFunction(handle), 0u);
  EXPECT_TRUE(mapped(path));
  // The table entry itself was freed: the next load takes a new one and
  // finds the same object.
  void* again = nullptr;
  ASSERT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, &entry, &again, 2), 0u);
  EXPECT_EQ(again, handle);
  EXPECT_EQ(xcsUnloadFunction(again), 0u);
  EXPECT_TRUE(mapped(path));
  // The plain loader follows the same setting.
  void* plain = load(path.c_str(), 0, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(unload(plain), 0);
  EXPECT_TRUE(mapped(path));
  EXPECT_EQ(xcsTerminate(h, xcsTERM_PRIVATE), 0u);
}

TEST_F(Loader, QueryProcAddrFindsExportsAndLeavesMissesUntouched) {
  const std::string path = place("ldstart", "query.so");
  void* entry = nullptr;
  void* handle = nullptr;
  ASSERT_EQ(xcsLoadFunction(path.c_str(), xcsIC_MINI_SUBPOOL, &entry, &handle, 2), 0u);
  void* address = nullptr;
  ASSERT_EQ(xcsQueryProcAddr(handle, "ldExtra", &address), 0u);
  EXPECT_EQ(callInt(address), 7);

  int sentinel = 0;
  void* untouched = &sentinel;
  EXPECT_EQ(xcsQueryProcAddr(handle, "ldMissing", &untouched), xecU_I_FUNCTION_NOT_FOUND);
  EXPECT_EQ(untouched, &sentinel);
  // No handle must not mean "search the whole process".
  EXPECT_EQ(xcsQueryProcAddr(nullptr, "xcsLoadFunction", &untouched),
            xecU_I_FUNCTION_NOT_FOUND);
  EXPECT_EQ(untouched, &sentinel);
  EXPECT_EQ(xcsUnloadFunction(handle), 0u);
}

TEST_F(Loader, PlainLoaderSearchesTheLibraryPathAndLeavesTheEnvironment) {
  const std::string empty = dir_ + "/empty";
  const std::string lib = dir_ + "/lib";
  mkdir(empty.c_str(), 0700);
  mkdir(lib.c_str(), 0700);
  const std::string path = placeModule("ldplugin", lib + "/plain.so");
  const char* before = getenv("LD_LIBRARY_PATH");
  const std::string saved = before != nullptr ? before : "(unset)";
  const std::string libraryPath = empty + "::" + lib;

  void* entry = load("plain.so", 0, libraryPath.c_str());
  ASSERT_NE(entry, nullptr) << dlerror();
  EXPECT_EQ(callInt(entry), 43);
  const char* after = getenv("LD_LIBRARY_PATH");
  EXPECT_EQ(after != nullptr ? after : "(unset)", saved);

  // Found in its table again: VKPlugInit is asked on every call.
  EXPECT_EQ(load("plain.so", 0, libraryPath.c_str()), entry);
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(*static_cast<int*>(dlsym(h, "ldPlugInitCalls")), 2);
  dlclose(h);

  EXPECT_EQ(unload(entry), 0);
  EXPECT_FALSE(mapped(path));

  errno = 0;
  EXPECT_EQ(load((dir_ + "/nothing.so").c_str(), 0, nullptr), nullptr);
  EXPECT_EQ(errno, ENOENT);
  const std::string noEntry = place("ldnoentry", "plainnoentry.so");
  errno = 0;
  EXPECT_EQ(load(noEntry.c_str(), 0, nullptr), nullptr);
  EXPECT_EQ(errno, ENOEXEC);
}

// An exit runs with the server's ids: it is loaded only from where nobody
// but the trusted users can change it, by an absolute path or a name in
// the exits directory alike; a refused one is a module that does not load.
TEST_F(Loader, ExitsAreLoadedOnlyFromPlacesNobodyElseCanChange) {
  const std::string good = place("ldstart", "good.so");
  const std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);  // writable by all, not sticky
  const std::string inOpen = placeModule("ldstart", open + "/inopen.so");
  const std::string writable = place("ldstart", "writable.so");
  ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
  const std::string linked = dir_ + "/link.so";
  ASSERT_EQ(symlink(good.c_str(), linked.c_str()), 0);
  const std::string exits = vkmtest::dataRoot() + "/exits";
  mkdir(exits.c_str(), 0700);
  const std::string exitLink = uniqueName("xl");
  ASSERT_EQ(symlink(good.c_str(), (exits + "/" + exitLink).c_str()), 0);
  struct Case {
    std::string name;
    int loadType;
    bool loads;
  };
  const std::string dotted = dir_ + "/../" + dir_.substr(dir_.rfind('/') + 1) + "/good.so";
  std::vector<Case> cases = {
      {good, 2, true},    {inOpen, 2, false},   {writable, 2, false},
      {linked, 2, false}, {exitLink, 3, false}, {dotted, 2, false},
  };
  std::string foreign;
  if (geteuid() == 0) {
    foreign = place("ldstart", "foreign.so");
    ASSERT_EQ(chown(foreign.c_str(), vkmtest::nobodyUid(), static_cast<gid_t>(-1)), 0);
    cases.push_back({foreign, 2, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* entry = nullptr;
    void* handle = nullptr;
    const xcsRC rc =
        xcsLoadFunction(c.name.c_str(), xcsIC_MINI_SUBPOOL, &entry, &handle, c.loadType);
    if (c.loads) {
      ASSERT_EQ(rc, 0u);
      EXPECT_EQ(callInt(entry), 42);
      EXPECT_EQ(xcsUnloadFunction(handle), 0u);
    } else {
      EXPECT_NE(rc, 0u);
      EXPECT_EQ(handle, nullptr);
    }
  }
  EXPECT_FALSE(mapped(inOpen));
  EXPECT_FALSE(mapped(writable));
  unlink((exits + "/" + exitLink).c_str());
}
