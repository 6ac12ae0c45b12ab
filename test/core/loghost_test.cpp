// Logger host services: the set "HMEMSET" (create, create again, connect
// before it exists or while its header is not filled, the owner's end
// waiting for the others), mutex options, wait/post areas between
// processes, shared and private memory, and program starts with their
// failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "coretest.h"
#include "hos.h"

namespace {

// Drives the host services through a live set: the fixture creates it before a test and ends it
// afterwards, unless the test has ended it itself and cleared anchor_. Tests that need a second
// process fork a child, which drops its copy of the common services state and connects by the same
// name, so the two sides meet in the shared Anchor. A child reports through its exit status or,
// where timing or reaping matters, through a Channel. The tests that start programs pass no anchor
// and look at return codes, process ids, printed output and logged records instead.
constexpr u32 kAnchorSize = 512;

// The tests' own layout of the shared user area, which each process reads through its own anchor
// pointer. It has to fit in kAnchorSize, the size asked for when the set is created.
struct Anchor {
  char Pattern[16];
  WaitPostArea ToChild;
  WaitPostArea ToParent;
  HostMutex Mutex;
};

// Uses the steady clock, so a change of the wall clock cannot distort the measured waits.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class LogHost : public sptest::SharedSubpool {
 protected:
  void SetUp() override {
    sptest::SharedSubpool::SetUp();
    // A failed ASSERT in the base leaves only the base's function, so it has to be noticed here
    // before a set is created on top of it.
    if (HasFatalFailure()) return;
    ASSERT_EQ(hosInitialise(name_.c_str(), nullptr, hosMODE_CREATE, kAnchorSize, &anchor_), 0u);
    a_ = static_cast<Anchor*>(anchor_);
    // 13 characters and the terminating null make 14 bytes, so other processes can compare the
    // pattern with strcmp.
    memcpy(a_->Pattern, "logger anchor", 14);
  }
  void TearDown() override {
    // Null when SetUp stopped early or when the test has already ended the set; a test that calls
    // the owner's end itself must clear anchor_.
    if (anchor_ != nullptr) {
      EXPECT_EQ(hosTerminate(anchor_, hosMODE_CREATE), 0u);
    }
    sptest::SharedSubpool::TearDown();
  }
  HostAnchorHeader* header() {
    // The anchor address handed out lies 136 bytes past the header, so the tests step back to read
    // State or to change it.
    return reinterpret_cast<HostAnchorHeader*>(static_cast<char*>(anchor_) - 136);
  }
  // In a forked child: a process of its own that connects to the set.
  static u32 connectAsNewProcess(const std::string& name, void** anchor) {
    // The fork copied the parent's common services state; it is cleared first so that the connect
    // starts from nothing, as in a separately started process.
    xcsClearCS();
    return hosInitialise(name.c_str(), nullptr, hosMODE_CONNECT, 0, anchor);
  }
  // True when the calling process has no common services any more.
  static bool servicesEnded() {
    // The queried value is of no interest; only the return code tells whether the services are
    // still initialised.
    char b[8];
    u16 len = sizeof b;
    return xcsQueryValueForSubpool(xcsIC_NULL_SUBPOOL, 2, b, &len) == xecC_E_NOT_INIT;
  }

  void* anchor_ = nullptr;
  // The same address as anchor_, with a type. It is not cleared when a test ends the set, so it
  // must not be used after that.
  Anchor* a_ = nullptr;
};

TEST_F(LogHost, TheCreatorFillsTheHeaderAndOthersConnect) {
  const HostAnchorHeader* h = header();
  EXPECT_EQ(h->State, 1u);
  EXPECT_TRUE(xcsSameSubpool(h->Subpool, subpool_));
  EXPECT_FALSE(xcsIsNullHSHMEMS(h->Set));
  const int status = vkmtest::runInChild([&] {
    void* anchor = nullptr;
    CHILD_CHECK(connectAsNewProcess(name_, &anchor) == 0);
    CHILD_CHECK(strcmp(static_cast<Anchor*>(anchor)->Pattern, "logger anchor") == 0);
    CHILD_CHECK(hosTerminate(anchor, hosMODE_CONNECT) == 0);
    CHILD_CHECK(servicesEnded());
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

// Attachments in one thread share its one connection to the set: the
// first to leave must not take the set from the others, the creator
// included; only the last one gives the connection up.
TEST_F(LogHost, AttachmentsInOneThreadShareTheSetUntilTheLastLeaves) {
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(hosInitialise(name_.c_str(), nullptr, hosMODE_CONNECT, 0, &first), 0u);
  ASSERT_EQ(hosInitialise(name_.c_str(), nullptr, hosMODE_CONNECT, 0, &second), 0u);
  EXPECT_EQ(first, anchor_);
  EXPECT_EQ(hosTerminate(first, hosMODE_CONNECT), 0u);
  EXPECT_STREQ(static_cast<Anchor*>(second)->Pattern, "logger anchor");
  EXPECT_EQ(hosTerminate(second, hosMODE_CONNECT), 0u);
  // The creator's own attachment is still there for its end.
  EXPECT_STREQ(a_->Pattern, "logger anchor");
  EXPECT_EQ(header()->State, 1u);
}

TEST_F(LogHost, CreatingAgainFailsAndEndsTheServicesItStarted) {
  const int status = vkmtest::runInChild([&] {
    xcsClearCS();
    // Starts as a non-null value so that the check for null below proves the failing call cleared
    // it.
    void* anchor = reinterpret_cast<void*>(1);
    CHILD_CHECK(hosInitialise(name_.c_str(), nullptr, hosMODE_CREATE, kAnchorSize, &anchor) ==
                hrcE_ALREADY_STARTED);
    CHILD_CHECK(anchor == nullptr);
    CHILD_CHECK(servicesEnded());
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
}

TEST_F(LogHost, ConnectingToAnUnfilledOrMissingSetIsNotStarted) {
  // The set exists but looks as if its creator had not finished filling the header.
  header()->State = 0;
  auto connectOnce = [&] {
    return vkmtest::runInChild([&] {
      void* anchor = nullptr;
      CHILD_CHECK(connectAsNewProcess(name_, &anchor) == hrcE_NOT_STARTED);
      CHILD_CHECK(servicesEnded());
      return 0;
    });
  };
  EXPECT_TRUE(vkmtest::exitedWith(connectOnce(), 0));
  // Restored so that the owner's end meets a normal header; the second attempt then finds no set
  // at all.
  header()->State = 1;
  ASSERT_EQ(hosTerminate(anchor_, hosMODE_CREATE), 0u);
  anchor_ = nullptr;
  EXPECT_TRUE(vkmtest::exitedWith(connectOnce(), 0));
}

TEST_F(LogHost, TheOwnersEndWaitsForTheLastOtherProcessToLeave) {
  vkmtest::Channel connected;
  vkmtest::Child other([&] {
    void* anchor = nullptr;
    if (connectAsNewProcess(name_, &anchor) != 0) return 1;
    connected.put('c');
    // Keeps the child attached long enough for the owner to begin its end while another process is
    // still connected.
    usleep(500000);
    connected.put(hosTerminate(anchor, hosMODE_CONNECT) == 0 ? 'e' : 'f');
    return 0;
  });
  char c = 0;
  ASSERT_TRUE(connected.get(&c));
  // The clock starts only after the child's 'c' has arrived, when part of its 500 ms may be gone;
  // hence the lower bound of 300.
  const long long t0 = nowMs();
  EXPECT_EQ(hosTerminate(anchor_, hosMODE_CREATE), 0u);
  const long long spent = nowMs() - t0;
  anchor_ = nullptr;
  EXPECT_GE(spent, 300);    // it waited for the other process ...
  EXPECT_LT(spent, 20000);  // ... which posted the end event when it left
  EXPECT_TRUE(connected.get(&c));
  EXPECT_EQ(c, 'e');
}

TEST_F(LogHost, MutexOptionsFollowTheSpinSwitches) {
  // In these cases 0x1002 is present in every result. Bit 0x40 comes from the kind or from
  // KTL_HOS_SPIN, so kind 2 gives 0x1042 with that switch, but kind 0x100000 stays 0x101002.
  // KTL_HOS_NOSPIN takes the bit away and wins when both are set.
  struct Case {
    const char* spin;
    const char* nospin;
    u32 kind;
    u32 options;
  } cases[] = {
      {nullptr, nullptr, 2, 0x1002},     {nullptr, nullptr, 0x40, 0x1042},
      {nullptr, nullptr, 0x100000, 0x101002},
      {"1", nullptr, 2, 0x1042},         {"1", nullptr, 0x100000, 0x101002},
      {nullptr, "1", 0x40, 0x1002},      {"1", "1", 2, 0x1002},
  };
  // The switches are put back as they were when the test ends: left set,
  // they would turn every later test's spinning locks into plain ones, and
  // reach the programs those tests start.
  struct Restore {
    // An empty optional means the variable was not set, which differs from being set to an empty
    // string.
    std::optional<std::string> was[2];
    const char* names[2] = {"KTL_HOS_SPIN", "KTL_HOS_NOSPIN"};
    Restore() {
      for (int i = 0; i < 2; ++i) {
        // Copied into a string, because a later setenv may invalidate the pointer from getenv.
        if (const char* v = getenv(names[i])) was[i] = v;
      }
    }
    // Being a destructor, this also runs when an ASSERT in the loop returns early.
    ~Restore() {
      for (int i = 0; i < 2; ++i) {
        if (was[i]) {
          setenv(names[i], was[i]->c_str(), 1);
        } else {
          unsetenv(names[i]);
        }
      }
    }
  } restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.kind << " " << (c.spin != nullptr)
                                    << (c.nospin != nullptr));
    // Both variables are set or removed for every case, so nothing carries over from the case
    // before.
    for (auto [var, value] : {std::pair{"KTL_HOS_SPIN", c.spin}, {"KTL_HOS_NOSPIN", c.nospin}}) {
      if (value != nullptr) {
        setenv(var, value, 1);
      } else {
        unsetenv(var);
      }
    }
    EXPECT_EQ(hosMutexOptions(c.kind), c.options);
    HostMutex m{};
    ASSERT_EQ(hosCreateMutexSem(anchor_, c.kind, &m), 0u);
    EXPECT_EQ(xcsRequestMutexSemFn(&m.Mutex, -1), 0u);
    EXPECT_EQ(xcsReleaseMutexSemFn(&m.Mutex), 0u);
    EXPECT_EQ(hosDeleteMutexSem(anchor_, &m), 0u);
  }
  unsetenv("KTL_HOS_SPIN");
  unsetenv("KTL_HOS_NOSPIN");
}

TEST_F(LogHost, WaitAndPostBetweenTwoProcesses) {
  // Both areas are made before the child starts, so it can wait on ToChild as soon as it has
  // connected.
  ASSERT_EQ(hosCreateWaitPostArea(anchor_, &a_->ToChild), 0u);
  ASSERT_EQ(hosCreateWaitPostArea(anchor_, &a_->ToParent), 0u);
  // The other process reports through a channel: this process's signal
  // monitor may reap it before a wait could read its status.
  vkmtest::Channel result;
  vkmtest::Child other([&] {
    // The inner lambda gathers every exit, so the code reaches the channel whichever step fails; 1
    // to 4 name the step.
    const int rc = [&] {
      void* anchor = nullptr;
      if (connectAsNewProcess(name_, &anchor) != 0) return 1;
      auto* a = static_cast<Anchor*>(anchor);
      u32 word = 0;
      if (hosWaitWaitPostArea(anchor, &a->ToChild, 10000, &word) != 0 || word != 17) return 2;
      if (hosPostWaitPostArea(anchor, &a->ToParent, word + 1) != 0) return 3;
      return hosTerminate(anchor, hosMODE_CONNECT) == 0 ? 0 : 4;
    }();
    result.put(rc);
    return rc;
  });
  // May come before the child waits or even connects; a post stays until reset, so it is not lost.
  // The child gets 17 and answers with 18.
  EXPECT_EQ(hosPostWaitPostArea(anchor_, &a_->ToChild, 17), 0u);
  u32 word = 0;
  EXPECT_EQ(hosWaitWaitPostArea(anchor_, &a_->ToParent, 10000, &word), 0u);
  EXPECT_EQ(word, 18u);
  int rc = -1;
  EXPECT_TRUE(result.get(&rc));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(hosDeleteWaitPostArea(anchor_, &a_->ToChild), 0u);
  EXPECT_EQ(hosDeleteWaitPostArea(anchor_, &a_->ToParent), 0u);
}

TEST_F(LogHost, TimeOutsResetsAndWaitsWithoutLimit) {
  WaitPostArea& area = a_->ToChild;
  ASSERT_EQ(hosCreateWaitPostArea(anchor_, &area), 0u);
  u32 word = 0;
  long long t0 = nowMs();
  EXPECT_EQ(hosWaitWaitPostArea(anchor_, &area, 200, &word), hrcE_VKLO_SEM_TIMEOUT);
  // Allows 20 ms less than the time-out asked for.
  EXPECT_GE(nowMs() - t0, 180);
  // A post stays until reset; posting twice is no failure.
  EXPECT_EQ(hosPostWaitPostArea(anchor_, &area, 1), 0u);
  EXPECT_EQ(hosPostWaitPostArea(anchor_, &area, 2), 0u);
  // A zero time-out succeeds at once on a posted area and returns the word of the latest post, 2
  // and not 1.
  EXPECT_EQ(hosWaitWaitPostArea(anchor_, &area, 0, &word), 0u);
  EXPECT_EQ(word, 2u);
  EXPECT_EQ(hosResetWaitPostArea(anchor_, &area), 0u);
  EXPECT_EQ(hosWaitWaitPostArea(anchor_, &area, 50, &word), hrcE_VKLO_SEM_TIMEOUT);
  // A negative time-out waits until posted.
  std::thread poster([&] {
    usleep(1200000);
    hosPostWaitPostArea(anchor_, &area, 99);
  });
  t0 = nowMs();
  EXPECT_EQ(hosWaitWaitPostArea(anchor_, &area, -5, &word), 0u);
  // The poster's 1200 ms may begin before t0 is taken, so the bound is a little lower.
  EXPECT_GE(nowMs() - t0, 1100);
  // The thread uses area by reference, so it must be finished before the area is deleted.
  poster.join();
  EXPECT_EQ(word, 99u);
  EXPECT_EQ(hosDeleteWaitPostArea(anchor_, &area), 0u);
}

TEST_F(LogHost, SharedBlocksCarryTheirHandleAndPrivateBlocksAreTagged) {
  void* p = nullptr;
  ASSERT_EQ(hosAllocateSharedMem(anchor_, 1000, 0, &p), 0u);
  HSHMEMB h;
  // The handle lies directly in front of the address handed out. Resolving it gives the true start
  // of the block, and adding the handle's size leads back to p.
  memcpy(&h, static_cast<char*>(p) - sizeof h, sizeof h);
  void* q = nullptr;
  ASSERT_EQ(xcsHSHMEMBtoPTRFn(&h, &q), 0u);
  EXPECT_EQ(static_cast<char*>(q) + sizeof h, p);
  // Fills all the bytes asked for; the free that follows still depends on the handle in front
  // being intact.
  memset(p, 0xab, 1000);
  EXPECT_EQ(hosFreeSharedMem(anchor_, p), 0u);
  ASSERT_EQ(hosAllocatePrivateMem(anchor_, 64, &p), 0u);
  const xcsMemTag* tag = static_cast<const xcsMemTag*>(p) - 1;
  EXPECT_EQ(tag->Component, 11);
  EXPECT_EQ(hosFreePrivateMem(anchor_, p), 0u);
  setenv("VKM_LOCALE_ROOT", VKM_TEST_BINARY_DIR "/locale", 1);
  EXPECT_EQ(hosDisplayMessage(anchor_, xecF_E_UNEXPECTED_RC, "one", "two"), 0u);
}

TEST_F(LogHost, ExecProgramUnderLogDebugPrintsTheCommandLine) {
  const std::string out = vkmtest::dataRoot() + "/" + coretest::uniqueName("stdout");
  const std::string program = std::string(VKM_TEST_PROGDIR) + "/vklochild";
  const int status = vkmtest::runInChild([&] {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    // Set in the child only, so the switch does not reach later tests.
    setenv("VKSLOGDEBUG", "1", 1);
    i32 pid = 7;
    // Each argument ends in a null and an empty string ends the list; the literal's own terminator
    // supplies that last null. The literal is split because \0 followed directly by the digit 0
    // would be read as one octal escape.
    static const char kArgs[] = "vklochild\0exit\0" "0\0";
    CHILD_CHECK(hosExecProgram(nullptr, program.c_str(), kArgs, 0, &pid) ==
                hrcW_USER_EXEC_REQUESTED);
    CHILD_CHECK(pid == 0);
    // Without arguments the printed command line is the program path itself.
    CHILD_CHECK(hosExecProgram(nullptr, program.c_str(), nullptr, 0, &pid) ==
                hrcW_USER_EXEC_REQUESTED);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  EXPECT_EQ(vkmtest::readFile(out),
            "User program invocation requested. Command line:\nvklochild exit 0\n"
            "User program invocation requested. Command line:\n" +
                program + "\n");
}

TEST_F(LogHost, ExecFailuresByClass) {
  const std::string noexec = vkmtest::dataRoot() + "/" + coretest::uniqueName("noexec");
  // The temporary stream closes at the end of this statement, so the file is complete before chmod
  // leaves it without execute permission.
  std::ofstream(noexec) << "#!/bin/sh\n";
  chmod(noexec.c_str(), 0644);
  std::string many;
  // The null is added as a one-character string, since appending the literal "\0" would add
  // nothing.
  for (int i = 0; i < 200; ++i) many += "a" + std::string(1, '\0');
  many += '\0';
  struct Case {
    std::string program;
    const char* arguments;
    u32 rc;
    u32 probe;
  } cases[] = {
      {"/no/such/program", nullptr, hrcE_PROGRAM_EXEC_FAILED, 0},
      {noexec, nullptr, hrcE_PROGRAM_EXEC_FAILED, 0},
      {"vklochild", nullptr, hrcE_PROGRAM_EXEC_FAILED, 0},  // not absolute
      {"./vklochild", nullptr, hrcE_PROGRAM_EXEC_FAILED, 0},
      {std::string(VKM_TEST_PROGDIR) + "/vklochild", many.c_str(), hrcE_UNEXPECTED_ERROR, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // Earlier cases share a probe number and leave records under the same process id, so only the
    // increase by one is checked.
    const int before = coretest::recordsWithProbe(getpid(), 40, c.probe);
    i32 pid = 7;
    EXPECT_EQ(hosExecProgram(nullptr, c.program.c_str(), c.arguments, 0, &pid), c.rc);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(coretest::recordsWithProbe(getpid(), 40, c.probe), before + 1);
  }
  // The mapping is tested directly, which covers failures such as a resource shortage without
  // having to cause them.
  struct Map {
    xcsRC rc;
    u32 code;
  } map[] = {{xecP_E_NO_RESOURCE, hrcE_STORAGE_NOT_AVAILABLE},
             {xecP_E_PROC_LIMIT, hrcE_PROGRAM_EXEC_FAILED},
             {xecP_E_INVALID_ATTR, hrcE_BAD_PARAMETER},
             {xecP_E_INVALID_EXECFLAG, hrcE_BAD_PARAMETER},
             {xecP_E_INVALID_PID, hrcE_BAD_PARAMETER},
             {xecSTOP, hrcE_UNEXPECTED_ERROR}};
  for (const Map& m : map) EXPECT_EQ(hosExecFailureCode(m.rc), m.code) << std::hex << m.rc;
  // And a start that works.
  i32 pid = 0;
  static const char kArgs[] = "vklochild\0exit\0" "0\0";
  EXPECT_EQ(hosExecProgram(nullptr, (std::string(VKM_TEST_PROGDIR) + "/vklochild").c_str(), kArgs,
                           0, &pid),
            0u);
  EXPECT_GT(pid, 0);
}

}  // namespace
