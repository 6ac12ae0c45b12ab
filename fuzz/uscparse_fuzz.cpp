// libFuzzer target of the command parser: any bytes as a command text.
// Every result must be a message whose lengths a reader of command messages
// accepts and that nothing is written past, or a parse reason with a sane
// error record (test/vksc/pcfcheck.h); anything else, and every sanitizer
// report, stops the run.  Built and seeded as lib/vksc/README.md says.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pcfcheck.h"
#include "vksc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A text ends at its first NUL, as uscParse reads it; inputs a little
  // longer than the longest command still reach the length refusal.
  const size_t n = std::min(size, size_t{USC_MAX_COMMAND_LENGTH + 16});
  std::string text(reinterpret_cast<const char*>(data), n);
  text.resize(strlen(text.c_str()));
  constexpr unsigned char kSentinel = 0xA5;
  constexpr int32_t kUnset = -7777;
  std::vector<unsigned char> buffer(USC_PARSE_BUFFER_LENGTH, kSentinel);
  int32_t length = kUnset;
  int32_t error[USC_ERR_VALUES] = {-1, -1, -1, -1};
  const uint32_t reason = uscParse(text.c_str(), buffer.data(), &length, error);
  std::string why;
  if (reason == 0) {
    why = vkscpcf::malformed(buffer.data(), length);
    for (size_t i = static_cast<size_t>(std::max(length, 0)); why.empty() && i < buffer.size(); ++i) {
      if (buffer[i] != kSentinel) why = "written past the message";
    }
  } else {
    why = vkscpcf::badFailure(reason, error, text.size());
    if (why.empty() && length != kUnset) why = "length written on failure";
  }
  if (!why.empty()) {
    fprintf(stderr, "uscParse: %s\n", why.c_str());
    abort();
  }
  return 0;
}
