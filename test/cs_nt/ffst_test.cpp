// First-failure records in the build without threads: the record has no
// thread line, and a nested record is still dropped.
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "vkmtest.h"
#include "xcsint.h"

namespace {

using vkmtest::errorsDir;
using vkmtest::recordFile;


// Goes up once per service call. The child requires exactly 1, so a nested record that reached the
// service again would fail the check.
int serviceCalls = 0;
// Called while the outer record is being written, and raises a second one with function 7 and
// probe 7. Had that been kept, IN007007 would appear in the text.
void nestingService(u16, u16, u32, u32, XMSA, void*, u16, XIHT*) {
  ++serviceCalls;
  xcsPDCR(12, 7, 7, xecSTOP, xcsMakeInserts(), nullptr, 0);
}

// Raises the outer record. Function 1 and probe 2 become IN001002, three digits each, and
// component 12 with function 1 gives the "012 001" of the function line.
void failingFunction() {
  VKMTEST_FUNCTION(12, 1);
  xcsPDCR(12, 1, 2, xecSTOP, xcsMakeInserts(), nullptr, 0);
}

}  // namespace

TEST(FirstFailureNoThreads, RecordHasNoThreadLine) {
  mkdir(errorsDir().c_str(), 0777);
  int status = vkmtest::runInChild([] {
    HSUBPOOL h{};
    CHILD_CHECK(xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h) ==
                0);
    xihProcess.ServicePDCR = nestingService;
    xihProcess.ServicePDCRPresent = 1;
    failingFunction();
    xihProcess.ServicePDCRPresent = 0;
    const int pid = getpid();
    std::string text = vkmtest::readFile(recordFile(pid, 0));
    char line[64];
    // The process id is padded to eight digits: 4321 is looked for as 00004321.
    snprintf(line, sizeof line, "| Thread-Process    :- %08d", pid);
    CHILD_CHECK(text.find(line) != std::string::npos);
    CHILD_CHECK(text.find("| Thread            :-") == std::string::npos);
    CHILD_CHECK(text.find("IN001002") != std::string::npos);
    CHILD_CHECK(text.find("\nUnknown Function - 012 001\n") != std::string::npos);
    CHILD_CHECK(serviceCalls == 1 && text.find("IN007007") == std::string::npos);
    return 0;
  });
  EXPECT_TRUE(vkmtest::exitedWith(status, 0));
  vkmtest::removeTraceIpc(vkmtest::dataRoot());
  // With no create flag these calls only look up an existing set or segment, so a negative result
  // shows that the cleanup left neither behind.
  EXPECT_LT(semget(xcsFtok(errorsDir().c_str(), 'S'), 0, 0), 0);
  EXPECT_LT(shmget(xcsFtok(errorsDir().c_str(), 'M'), 0, 0), 0);
}
