// The in-process mutexes, the process-wide locks and the expiry routine
// exist only in the threaded library: a process without threads needs none
// of them, and the libraries above are built without their calls.  The
// threaded library's side of this is checked in test/cs/threadmutex_test.cpp.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "threadonly.h"
#include "vkmtest.h"

namespace {


TEST(ThreadedOnly, TheLibraryWithoutThreadsHasNoInProcessLocks) {
  EXPECT_EQ(vkmtest::countThreadedOnlyDefined(std::string(VKM_TEST_LIBDIR) + "/libqmcommon.so"), 0);
}

}  // namespace
