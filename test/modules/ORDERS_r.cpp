// A data-conversion exit for the format "ORDERS  " that the conversion
// tests install into their own exits directory.  VKM_TEST_ORDERS chooses
// what it does: "ok" copies the input reversed and reports half its
// length converted, "fail" reports failure with reason 2195, "trap"
// divides by zero.
#include <cstdlib>
#include <cstring>

#include "vkapi.h"

namespace {
volatile int zero = 0;
volatile int dividend = 7;

// A real divide by zero, which the sanitizers must let happen.
__attribute__((noinline, no_sanitize("undefined"))) int divideByZero() {
  return dividend / zero;
}
}  // namespace

// The loader's entry point of the module is its VKStart: the exit itself.
extern "C" __attribute__((visibility("default"))) void VKStart(VKDXP* parms, VKMD* md, VKLONG inLength, VKPTR in, VKLONG outLength,
                VKPTR out) {
  const char* mode = getenv("VKM_TEST_ORDERS");
  if (mode != nullptr && strcmp(mode, "trap") == 0) {
    parms->DataLength = divideByZero();
    return;
  }
  if (mode != nullptr && strcmp(mode, "fail") == 0) {
    memset(out, '!', static_cast<size_t>(outLength));
    parms->ExitResponse = VKXR_FAILED;
    parms->CompCode = VKCC_WARNING;
    parms->Reason = 2195;
    return;
  }
  const VKLONG n = inLength < outLength ? inLength : outLength;
  const char* from = static_cast<const char*>(in);
  char* to = static_cast<char*>(out);
  for (VKLONG i = 0; i < n; ++i) to[i] = from[n - 1 - i];
  parms->ExitResponse = VKXR_CONV;
  parms->CompCode = VKCC_OK;
  parms->Reason = 0;
  parms->DataLength = n / 2;
  md->CodedCharSetId = parms->CodedCharSetId;
  md->Encoding = parms->Encoding;
}
