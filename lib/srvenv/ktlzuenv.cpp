// libqmsrvenv: the environment check of the server bindings.
//
// This installation checks nothing: every call may go on, so the answer is
// 0.  A test build (VKM_FAULT_INJECTION) answers 1 while a test has armed
// the fault point "srvenv.check" with "fail" (lib/cs/inc/xcsfault.h), so
// that the callers' refusal with 2012 can be tested.  The library does not
// link the common services, which come in threaded and unthreaded builds:
// the fault point is found in whichever build the process has loaded.
#include "zutenv.h"

#ifndef VKM_FAULT_INJECTION
#define VKM_FAULT_INJECTION 0
#endif

#if VKM_FAULT_INJECTION
#include <dlfcn.h>

namespace {
constexpr int kFaultFail = 1;  // XCS_FAULT_FAIL
using FaultPointFn = int (*)(const char*);

bool refusedByTest() {
  // Looked up on every call: the common services may be loaded after us.
  auto fp = reinterpret_cast<FaultPointFn>(dlsym(RTLD_DEFAULT, "xcsFaultPoint"));
  return fp != nullptr && fp("srvenv.check") == kFaultFail;
}
}  // namespace
#endif

extern "C" int zutCheckEnvironment(int /*caller*/) {
#if VKM_FAULT_INJECTION
  if (refusedByTest()) return 1;
#endif
  return 0;
}
