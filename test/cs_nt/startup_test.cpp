// Start-up, shutdown and the single thread block of the build without
// threads.
#include <cstring>

#include "../cs/startup_support.h"

using namespace starttest;

// Initialisation is counted: the control block lives from the first start to the matching last
// terminate, after which a new start builds it again.
TEST(StartupNT, PrivateServicesLastUntilTheLastTerminate) {
  expectChildPasses([] {
    // A terminate without a start is refused with a code of its own.
    CHILD_CHECK(termPrivate() == xecC_E_NOT_INIT);
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(xihProcess.Threaded == 0);
    CHILD_CHECK(xihProcess.Length == sizeof(xihProcessBlock));
    CHILD_CHECK(CSCtrl->Length == sizeof(xcsControlBlock));
    CHILD_CHECK(xihProcessBlockIsInitialized == 1);
    CHILD_CHECK(initPrivate() == 0);
    // The second start reuses the control block and raises both the process count and the thread's
    // connection count to 2.
    CHILD_CHECK(CSCtrl->xihAllInitsCount == 2 && xihThreadAddress->ConnectionCount == 2);
    CHILD_CHECK(termPrivate() == 0);
    CHILD_CHECK(CSCtrl != nullptr && CSCtrl->xihAllInitsCount == 1);
    CHILD_CHECK(termPrivate() == 0);
    // The count went from 2 to 1 to 0, and only the last step clears the pointer.
    CHILD_CHECK(CSCtrl == nullptr);
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(CSCtrl != nullptr && CSCtrl->Initialised == 1);
    CHILD_CHECK(termPrivate() == 0);
    return 0;
  });
}

TEST(StartupNT, ServiceModuleNameTakesNoSuffix) {
  expectChildPasses([] {
    std::string log = useServiceModule(childDir());
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(initPrivate() == 0);
    CHILD_CHECK(termPrivate() == 0);
    CHILD_CHECK(termPrivate() == 0);
    CHILD_CHECK(xihProcess.ServiceModule == nullptr);
    // The log is compared as a whole, so the order and number of the module's calls matter: two
    // nested starts and terminates give five lines, not a full set for each pair.
    const std::vector<std::string> expected = {"nt 7", "nt 2", "nt 16", "nt 16", "nt 40"};
    CHILD_CHECK(lines(log) == expected);
    return 0;
  });
}

TEST(ThreadBlockNT, OneBlockInThreadAddress) {
  expectChildPasses([] {
    // A test program that ran other tests first has its block already; the
    // child starts without one, as a new process does.
    xihThreadAddress = nullptr;
    // The list ends are cleared together with the address; otherwise the new block would not be
    // the only one, both first and last.
    xihProcess.FirstThread = xihProcess.LastThread = nullptr;
    CHILD_CHECK(xihThreadAddress == nullptr);
    CHILD_CHECK(xppInitialize() == 0);
    XIHT* t = xihThreadAddress;
    CHILD_CHECK(t != nullptr && xihQueryThreadEntry() == t);
    CHILD_CHECK(xihProcess.FirstThread == t && xihProcess.LastThread == t);
    CHILD_CHECK(memcmp(t->EyeCatcher, "XIHT", 4) == 0 && t->Length == sizeof(XIHT));
    CHILD_CHECK(t->RecoveryIndex == -1 && t->State == xihTS_NO_SIGNALS);
    // Entry 63 is checked to show that the initial values reach that far into the cache.
    CHILD_CHECK(t->WaitSocket[0] == -1 && t->AddressCache[63].Shmid == -2);
    const u32 tid = t->xihTid;
    // A non-zero value here makes the reset by the second initialisation visible.
    t->ProbeQuiet = 1;
    // Again: the same block, re-initialised, with the next number.
    CHILD_CHECK(xppInitialize() == 0);
    CHILD_CHECK(xihThreadAddress == t && t->xihTid == tid + 1 && t->ProbeQuiet == 0);
    CHILD_CHECK(xihProcess.FirstThread == t && xihProcess.LastThread == t);
    // The lookup checks the eye-catcher, so one changed byte makes it return null although the
    // address is still set. Terminating still succeeds after that.
    t->EyeCatcher[0] = '?';
    CHILD_CHECK(xihQueryThreadEntry() == nullptr);
    CHILD_CHECK(xppTerminate() == 0);
    return 0;
  });
}

TEST(StartupNT, ForkedChildClearsAndStartsAgain) {
  expectChildPasses([] {
    CHILD_CHECK(initPrivate() == 0);
    XIHT* self = xihThreadAddress;
    int status = vkmtest::runInChild([self] {
      // The parent did the initialising, yet the copied process block must already hold the
      // child's own process id.
      CHILD_CHECK(xihProcess.xihPID == getpid());
      CHILD_CHECK(xcsClearCS() == 0);
      CHILD_CHECK(CSCtrl == nullptr && xihProcessBlockIsInitialized == 0);
      // Clearing keeps the thread block at its inherited address but sets its connection count to
      // zero.
      CHILD_CHECK(xihThreadAddress == self && self->ConnectionCount == 0);
      CHILD_CHECK(initPrivate() == 0);
      // The count is 1, not 2: the start inherited from the parent no longer counts.
      CHILD_CHECK(CSCtrl->xihAllInitsCount == 1);
      CHILD_CHECK(termPrivate() == 0);
      return 0;
    });
    CHILD_CHECK(vkmtest::exitedWith(status, 0));
    CHILD_CHECK(xihProcess.xihPID == getpid());
    // The child worked on its own copy, so the parent's single start is still open and needs its
    // own terminate.
    CHILD_CHECK(CSCtrl != nullptr && CSCtrl->xihAllInitsCount == 1);
    CHILD_CHECK(termPrivate() == 0);
    return 0;
  });
}
