// Start-up and shutdown of the common services (threaded build): attribute
// analysis, connection counting, terminate options, the service module's
// notifications, the recorded names and the forked child.
#include <pthread.h>
#include <pwd.h>

#include <cstring>
#include <thread>

#include "xihsubpool.h"
#include "ktlxinit.h"
#include "startup_support.h"

using namespace starttest;

namespace {

// Runs fn on a new thread and returns its result.
template <typename F>
auto onThread(F fn) {
  decltype(fn()) result{};
  std::thread th([&] { result = fn(); });
  th.join();
  return result;
}

// Stands in for a connected shared subpool until shared subpools exist:
// puts one entry for `handle` into the process's subpool connection list,
// so that xcsTerminate finds a control block for it.
struct FakeSharedSubpool {
  alignas(8) char block[64] = "XIHQ";
  xihSubpoolConn entry{};
  HSUBPOOL handle{xcsSUBPOOL_KIND_SHARED, 0, xcsATTR_PERSISTENT, 4242};
  FakeSharedSubpool() {
    entry.Subpool = reinterpret_cast<xihSubpoolCtl*>(block);
    entry.Handle = handle;
    CSCtrl->SubpoolConnections = xcsListHeader{1, 1, &entry};
  }
  ~FakeSharedSubpool() {
    if (CSCtrl != nullptr) CSCtrl->SubpoolConnections = xcsListHeader{0, 0, nullptr};
  }
};

}  // namespace

struct AttrCase {
  u16 attributes;
  bool typeAccepted;  // passes attribute analysis
  xcsRC rc;           // result of scope 48 with the name "QM1"
  bool shared;        // a shared subpool was made (and is destroyed again)
};

TEST(StartupAttributes, TypeBitsDecideTheSubpoolType) {
  const AttrCase cases[] = {
      {0x1000, true, 0, true},                         // persistent
      {0x4000, true, 0, true},                         // persistent too
      {0x2000, true, xecI_S_INVALID_SOURCE, false},    // non-persistent: no scope 48
      {0x8000, true, 0, false},                        // private
      {0x0800, true, 0, false},                        // client
      {0x3000, false, xecI_S_FAIL, false},             // two type bits
      {0x8800, false, xecI_S_FAIL, false},
      {0x0000, false, xecI_S_FAIL, false},             // no type bit
      {0x0183, false, xecI_S_FAIL, false},             // only non-type bits
  };
  for (const AttrCase& c : cases) {
    SCOPED_TRACE(c.attributes);
    expectChildPasses([&] {
      HSUBPOOL h = xcsIC_NULL_SUBPOOL;
      xcsRC rc = xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, c.attributes, "QM1", nullptr, &h);
      CHILD_CHECK(rc == c.rc);
      // An accepted type starts the process.  (A refused one is recorded,
      // and the record's message may start the process for its own texts.)
      if (c.typeAccepted) CHILD_CHECK(xihProcessBlockIsInitialized == 1);
      if (rc == 0 && c.shared) {
        CHILD_CHECK(h.Kind == xcsSUBPOOL_KIND_SHARED && h.Attributes == c.attributes);
        CHILD_CHECK(xcsTerminate(h, xcsTERM_DESTROY) == 0);
      } else if (rc == 0) {
        CHILD_CHECK(memcmp(&h, &xcsIC_MINI_SUBPOOL, sizeof h) == 0);
        CHILD_CHECK(xcsTerminate(h, xcsTERM_DETACH) == 0);
      } else {
        // A failed call leaves no private services and no connection.
        CHILD_CHECK(CSCtrl == nullptr);
        XIHT* t = xihThreadBlock();
        CHILD_CHECK(t == nullptr || (t->ConnectionCount == 0 && t->Flags == 0));
      }
      return 0;
    });
  }
}

TEST(StartupAttributes, SharedTypeFailsAndLeavesNoConnection) {
  expectChildPasses([] {
    CHILD_CHECK(initPrivate() == 0);
    HSUBPOOL h = xcsIC_NULL_SUBPOOL;
    // A name that would leave the qmgrs directory is refused.
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PERSISTENT, "Q/M1", nullptr,
                              &h) == xecS_E_INVALID_NAME);
    CHILD_CHECK(memcmp(&h, &xcsIC_NULL_SUBPOOL, sizeof h) == 0);
    // The private connection made before is untouched.
    CHILD_CHECK(CSCtrl != nullptr && CSCtrl->xihAllInitsCount == 1);
    CHILD_CHECK(xihThreadBlock()->StartQMName[0] == '\0');
    CHILD_CHECK(termPrivate() == 0);
    CHILD_CHECK(CSCtrl == nullptr);
    return 0;
  });
}

TEST(StartupConnections, PrivateServicesLastUntilTheLastTerminate) {
  expectChildPasses([] {
    CHILD_CHECK(xcsTerminate(xcsIC_MINI_SUBPOOL, xcsTERM_PRIVATE) == xecC_E_NOT_INIT);
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(memcmp(xihProcess.EyeCatcher, "XIHP", 4) == 0);
    CHILD_CHECK(xihProcess.Length == sizeof(xihProcessBlock));
    CHILD_CHECK(xihProcess.xihPID == getpid());
    CHILD_CHECK(xihProcess.Threaded == 1);
    CHILD_CHECK(memcmp(CSCtrl->EyeCatcher, "XIH ", 4) == 0);
    CHILD_CHECK(CSCtrl->Length == sizeof(xcsControlBlock));
    xcsControlBlock* first = CSCtrl;
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(CSCtrl == first && CSCtrl->xihAllInitsCount == 2);
    CHILD_CHECK(xihThreadBlock()->ConnectionCount == 2);

    // A second thread's connection counts for the process and its thread.
    CHILD_CHECK(onThread([] { return initPrivate(); }) == 0);
    CHILD_CHECK(CSCtrl->xihAllInitsCount == 3);
    // The main thread cannot end more connections than it made.
    CHILD_CHECK(termPrivate() == 0);
    CHILD_CHECK(termPrivate() == 0);
    CHILD_CHECK(termPrivate() == xecC_E_NOT_INIT);
    CHILD_CHECK(CSCtrl != nullptr && CSCtrl->Initialised == 1 && CSCtrl->xihAllInitsCount == 1);

    // A terminate with any option on the private handle ends one
    // connection, here the last: the private services end.
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(xcsTerminate(xcsIC_MINI_SUBPOOL, 99) == 0);
    CHILD_CHECK(CSCtrl != nullptr && CSCtrl->xihAllInitsCount == 1);
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(termPrivate() == 0);
    // The thread that made the last one has ended; its count stayed with its
    // block, so the process-wide count cannot be brought down from here.
    CHILD_CHECK(CSCtrl->xihAllInitsCount == 1);
    return 0;
  });
}

TEST(StartupConnections, RestartAfterTheLastTerminate) {
  expectChildPasses([] {
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(termPrivate() == 0);
    CHILD_CHECK(CSCtrl == nullptr);
    CHILD_CHECK(termPrivate() == xecC_E_NOT_INIT);
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(CSCtrl != nullptr && CSCtrl->Initialised == 1 && CSCtrl->xihAllInitsCount == 1);
    CHILD_CHECK(xihThreadBlock()->ConnectionCount == 1);
    CHILD_CHECK(termPrivate() == 0);
    CHILD_CHECK(CSCtrl == nullptr);
    return 0;
  });
}

TEST(StartupConnections, MiniPrefixAndUserAreRecorded) {
  expectChildPasses([] {
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(strcmp(CSCtrl->DataPathPrefix, vkmtest::dataRoot().c_str()) == 0);
    CHILD_CHECK(CSCtrl->RealUid == getuid());
    char expected[8];
    struct passwd* pw = getpwuid(getuid());
    xihFormatUserName(pw != nullptr ? pw->pw_name : nullptr, expected);
    CHILD_CHECK(memcmp(CSCtrl->UserName, expected, 8) == 0);
    CHILD_CHECK(termPrivate() == 0);
    CHILD_CHECK(initPrivate("/somewhere/else") == 0);
    CHILD_CHECK(strcmp(CSCtrl->DataPathPrefix, "/somewhere/else") == 0);
    CHILD_CHECK(termPrivate() == 0);
    return 0;
  });
}

TEST(StartupConnections, ClientSubpoolReadsTheExitPath) {
  expectChildPasses([] {
    HSUBPOOL h = xcsIC_NULL_SUBPOOL;
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_CLIENT, nullptr, nullptr, &h) ==
                0);
    CHILD_CHECK(memcmp(&h, &xcsIC_MINI_SUBPOOL, sizeof h) == 0);
    CHILD_CHECK(CSCtrl->ExitPathRead == 1);
    CHILD_CHECK(xcsTerminate(h, xcsTERM_DETACH) == 0);
    return 0;
  });
}

TEST(StartupScope64, MiniHandleNamesNoSubpool) {
  expectChildPasses([] {
    HSUBPOOL h = xcsIC_MINI_SUBPOOL;
    CHILD_CHECK(xcsInitialize(xcsSCOPE_BY_HANDLE, xcsATTR_PRIVATE, nullptr, nullptr, &h) ==
                xecI_S_NOT_INIT);
    CHILD_CHECK(CSCtrl == nullptr);  // the private services it started are ended
    CHILD_CHECK(initPrivate() == 0);
    h = xcsIC_NULL_SUBPOOL;
    CHILD_CHECK(xcsInitialize(xcsSCOPE_BY_HANDLE, 0, nullptr, nullptr, &h) == xecI_S_NOT_INIT);
    CHILD_CHECK(CSCtrl != nullptr && CSCtrl->xihAllInitsCount == 1);
    CHILD_CHECK(termPrivate() == 0);
    return 0;
  });
}

TEST(StartupTerminate, QuiesceOnlyPrints) {
  expectChildPasses([] {
    CHILD_CHECK(initPrivate() == 0);
    FakeSharedSubpool fake;
    int p[2];
    CHILD_CHECK(pipe(p) == 0);
    fflush(stdout);
    int saved = dup(1);
    dup2(p[1], 1);
    xcsRC rc = xcsTerminate(fake.handle, xcsTERM_QUIESCE);
    fflush(stdout);
    dup2(saved, 1);
    close(p[1]);
    char out[200] = {};
    ssize_t n = read(p[0], out, sizeof out - 1);
    CHILD_CHECK(rc == 0);
    CHILD_CHECK(n >= 0 && strcmp(out, "I'd quiesce the subpool now, if I knew how!\n") == 0);
    CHILD_CHECK(CSCtrl != nullptr && CSCtrl->xihAllInitsCount == 1);
    CHILD_CHECK(xihThreadBlock()->ConnectionCount == 1);
    return 0;
  });
}

TEST(StartupTerminate, UnknownOptionAndUnknownHandle) {
  expectChildPasses([] {
    CHILD_CHECK(initPrivate() == 0);
    {
      FakeSharedSubpool fake;
      for (u16 option : {0, 3, 9, 0xFFFF}) {
        CHILD_CHECK(xcsTerminate(fake.handle, option) == xecI_S_INVALID_SCOPE);
      }
      // A handle of no connected subpool.
      HSUBPOOL other = fake.handle;
      other.Shmid = 4243;
      CHILD_CHECK(xcsTerminate(other, xcsTERM_DETACH) == xecC_E_NOT_INIT);
      CHILD_CHECK(xcsTerminate(xcsIC_NULL_SUBPOOL, xcsTERM_DETACH) == xecC_E_NOT_INIT);
      CHILD_CHECK(xcsTerminate(xcsIC_SYSTEM_SUBPOOL, xcsTERM_DETACH) == xecC_E_NOT_INIT);
    }
    CHILD_CHECK(CSCtrl != nullptr && CSCtrl->xihAllInitsCount == 1);
    CHILD_CHECK(termPrivate() == 0);
    return 0;
  });
}

TEST(StartupNames, IpccSuffixIsCut) {
  const std::string longName = std::string(120, 'Q') + "/@ipcc";
  const struct {
    const char* name;
    std::string recorded;
  } cases[] = {
      {"QM1/@ipcc", "QM1"},
      {"QM1\\@ipcc", "QM1"},
      {"QM1.@ipcc", "QM1"},
      {"/@ipcc", ""},
      {"QM1@ipcc", "QM1@ipcc"},
      {"@ipcc", "@ipcc"},
      {"QM1", "QM1"},
      {"", ""},
      {"QM1/@ipcc/", "QM1/@ipcc/"},
      {"QM1/@IPCC", "QM1/@IPCC"},
      {"QM1/@ipc", "QM1/@ipc"},
      {longName.c_str(), std::string(99, 'Q')},
  };
  for (const auto& c : cases) {
    char field[xihQMNAME_LEN];
    memset(field, 'x', sizeof field);
    xihRecordStartName(field, c.name);
    EXPECT_EQ(std::string(field), c.recorded) << c.name;
  }
}

TEST(StartupNames, LoginNameFormatting) {
  const struct {
    const char* login;
    const char field[8];
    xcsRC rc;
  } cases[] = {
      {"vkm", {'v', 'k', 'm', ' ', ' ', ' ', ' ', ' '}, 0},
      {"abcdefgh", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, 0},
      {"abcdefghi", {'U', 'N', 'K', 'N', 'O', 'W', 'N', '\0'}, xecX_E_NOT_AUTH},
      {nullptr, {'U', 'N', 'K', 'N', 'O', 'W', 'N', '\0'}, 0},  // no passwd entry
      {"", {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}, 0},
  };
  for (const auto& c : cases) {
    char field[8];
    memset(field, 'x', sizeof field);
    EXPECT_EQ(xihFormatUserName(c.login, field), c.rc) << (c.login ? c.login : "(null)");
    EXPECT_EQ(memcmp(field, c.field, 8), 0) << (c.login ? c.login : "(null)");
  }
}

TEST(StartupNames, TraceOptionsAreDecimalOrDefault) {
  const struct {
    const char* text;
    u32 mask;
  } cases[] = {
      {nullptr, 0x34FFFF},     {"123", 123},         {"0", 0},
      {"4294967295", 0xFFFFFFFFu}, {"4294967296", 0x34FFFF}, {"abc", 0x34FFFF},
      {"12x", 0x34FFFF},       {"", 0x34FFFF},       {"-1", 0x34FFFF},
      {" 5", 0x34FFFF},        {"+5", 0x34FFFF},     {"0x10", 0x34FFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xihParseTraceOptions(c.text), c.mask) << (c.text ? c.text : "(null)");
  }
}

TEST(StartupOptions, ScanMemoryBlocksOnlyForExactlyON) {
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"ON", true}, {"on", false}, {"ONE", false}, {"", false}, {" ON", false},
               {nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    expectChildPasses([&] {
      // Start with the opposite state: every xcsInitialize sets the bit anew.
      setenv("KTL_SCAN_MEMORY_BLOCKS", c.on ? "off" : "ON", 1);
      CHILD_CHECK(initPrivate() == 0);
      CHILD_CHECK(((CSCtrl->Options & xcsOPT_SCAN_MEMORY_BLOCKS) != 0) == !c.on);
      if (c.value != nullptr) {
        setenv("KTL_SCAN_MEMORY_BLOCKS", c.value, 1);
      } else {
        unsetenv("KTL_SCAN_MEMORY_BLOCKS");
      }
      CHILD_CHECK(initPrivate() == 0);
      CHILD_CHECK(((CSCtrl->Options & xcsOPT_SCAN_MEMORY_BLOCKS) != 0) == c.on);
      return 0;
    });
  }
}

TEST(StartupServiceModule, FlagsOfEachNotification) {
  expectChildPasses([] {
    std::string log = useServiceModule(childDir());
    CHILD_CHECK(initPrivate() == 0);  // first connection of the first thread
    CHILD_CHECK(xihProcess.ServiceModule != nullptr);
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(onThread([] {
                  if (initPrivate() != 0) return 1;  // first connection of a thread
                  if (initPrivate() != 0) return 2;
                  if (termPrivate() != 0) return 3;
                  return termPrivate() != 0 ? 4 : 0;
                }) == 0);
    CHILD_CHECK(termPrivate() == 0);
    CHILD_CHECK(termPrivate() == 0);  // the last: the private services end
    CHILD_CHECK(xihProcess.ServiceModule == nullptr);
    CHILD_CHECK(xihProcess.ServiceInitTermPresent == 0);
    const std::vector<std::string> expected = {"r 7",  "r 2",  "r 6",  "r 2",  "r 16",
                                               "r 16", "r 16", "r 16", "r 40"};
    CHILD_CHECK(lines(log) == expected);

    // Started again, the process and this thread are announced again.
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(termPrivate() == 0);
    std::vector<std::string> again = expected;
    again.insert(again.end(), {"r 7", "r 16", "r 40"});
    CHILD_CHECK(lines(log) == again);
    return 0;
  });
}

TEST(StartupServiceModule, EndOnAThreadThatWasNeverAnnounced) {
  expectChildPasses([] {
    CHILD_CHECK(initPrivate() == 0);  // no module yet
    std::string log = useServiceModule(childDir());
    CHILD_CHECK(onThread([] { return initPrivate() == 0 && termPrivate() == 0; }));
    CHILD_CHECK(termPrivate() == 0);
    const std::vector<std::string> expected = {"r 7", "r 16", "r 16", "r 8"};
    CHILD_CHECK(lines(log) == expected);
    return 0;
  });
}

TEST(StartupServiceModule, MissingModuleFailsTheCall) {
  expectChildPasses([] {
    std::string dir = childDir();
    setenv("KTL_SERVICE_MODULE", (dir + "/nosuchmodule").c_str(), 1);
    xcsRC rc = initPrivate();
    CHILD_CHECK(rc == xecU_S_LOAD_FAILED || rc == xecU_I_FUNCTION_NOT_FOUND);
    CHILD_CHECK(CSCtrl == nullptr);
    CHILD_CHECK(xihThreadBlock()->ConnectionCount == 0);
    CHILD_CHECK((xihThreadFlags(xihThreadBlock()) & xihTF_INITIALIZE_RUNNING) == 0);
    // An empty value names no module.
    setenv("KTL_SERVICE_MODULE", "", 1);
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(termPrivate() == 0);
    return 0;
  });
}

TEST(StartupWorkingDirectory, SavesAndChanges) {
  expectChildPasses([] {
    std::string dir = childDir();
    std::string a = dir + "/a", b = dir + "/b";
    mkdir(a.c_str(), 0700);
    mkdir(b.c_str(), 0700);
    CHILD_CHECK(chdir(a.c_str()) == 0);
    char saved[4096];
    char cwd[4096];
    CHILD_CHECK(xcsSetWorkingDirectory(b.c_str(), saved) == 0);
    CHILD_CHECK(a == saved);
    CHILD_CHECK(getcwd(cwd, sizeof cwd) != nullptr && b == cwd);
    // Empty: no change, but the current directory is still saved.
    CHILD_CHECK(xcsSetWorkingDirectory("", saved) == 0);
    CHILD_CHECK(b == saved);
    CHILD_CHECK(getcwd(cwd, sizeof cwd) != nullptr && b == cwd);
    // NULL: the data root.
    CHILD_CHECK(xcsSetWorkingDirectory(nullptr, nullptr) == 0);
    CHILD_CHECK(getcwd(cwd, sizeof cwd) != nullptr && vkmtest::dataRoot() == cwd);
    CHILD_CHECK(SetWorkingDirectory((dir + "/missing").c_str(), saved) == xecSTOP);
    // A current directory that was removed saves as empty and goes on.
    CHILD_CHECK(chdir(a.c_str()) == 0);
    CHILD_CHECK(rmdir(a.c_str()) == 0);
    CHILD_CHECK(xcsSetWorkingDirectory(b.c_str(), saved) == 0);
    CHILD_CHECK(saved[0] == '\0');
    CHILD_CHECK(getcwd(cwd, sizeof cwd) != nullptr && b == cwd);
    return 0;
  });
}

TEST(StartupFork, ChildTakesItsOwnIdentity) {
  expectChildPasses([] {
    CHILD_CHECK(initPrivate() == 0);
    // A second registered thread that the forked child will not have.
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    XIHT* other = nullptr;
    std::thread th([&] {
      __atomic_store_n(&other, xihQueryThreadEntry(), __ATOMIC_RELEASE);
      pthread_mutex_lock(&m);
      pthread_mutex_unlock(&m);
    });
    while (__atomic_load_n(&other, __ATOMIC_ACQUIRE) == nullptr) usleep(1000);
    XIHT* self = xihThreadBlock();
    CHILD_CHECK(xihProcess.LastThread == other);

    int status = vkmtest::runInChild([self] {
      // The fork handler has already re-stamped the id and dropped the
      // parent's other threads.
      CHILD_CHECK(xihProcess.xihPID == getpid());
      CHILD_CHECK(xihProcess.FirstThread == self && xihProcess.LastThread == self);
      CHILD_CHECK(self->Next == nullptr && self->Prev == nullptr);
      CHILD_CHECK(xcsClearCS() == 0);
      CHILD_CHECK(CSCtrl == nullptr);
      CHILD_CHECK(xihProcessBlockIsInitialized == 0);
      CHILD_CHECK(xihProcess.xihPID == getpid());
      CHILD_CHECK(xihThreadBlock() == self && self->ConnectionCount == 0);
      // The child starts the common services of its own.
      CHILD_CHECK(initPrivate() == 0);
      CHILD_CHECK(CSCtrl != nullptr && CSCtrl->xihAllInitsCount == 1);
      CHILD_CHECK(self->ConnectionCount == 1);
      CHILD_CHECK(termPrivate() == 0);
      CHILD_CHECK(CSCtrl == nullptr);
      return 0;
    });
    CHILD_CHECK(vkmtest::exitedWith(status, 0));
    // The parent keeps everything.
    CHILD_CHECK(xihProcess.xihPID == getpid());
    CHILD_CHECK(xihProcess.LastThread == other && self->Next == other);
    CHILD_CHECK(CSCtrl != nullptr && CSCtrl->xihAllInitsCount == 1);
    pthread_mutex_unlock(&m);
    th.join();
    CHILD_CHECK(termPrivate() == 0);
    return 0;
  });
}
