// libFuzzer target of the command parser: any bytes as a command text.
// Every result must be a message whose lengths a reader of command messages
// accepts and that nothing is written past, or a parse reason with a sane
// error record (test/vksc/pcfcheck.h); anything else, and every sanitizer
// report, stops the run.  Every error record of a failed parse also
// selects and writes its usage text, after a line in a text buffer, in
// both forms of message; the text must end within the buffer and nothing
// may be written past it.  Built and seeded as lib/vksc/README.md says.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pcfcheck.h"
#include "pcm.h"
#include "vksc.h"

namespace {

// The usage text of an error record, behind a line in a buffer of the
// runner's size with guard bytes behind it: "" when all is well.
std::string usageFault(const int32_t* error, size_t lineLength, int32_t flags) {
  constexpr int32_t kLength = 16384;
  constexpr char kGuard = 0x5A;
  std::vector<char> text(kLength + 64, kGuard);
  const size_t line = std::min(lineLength, size_t{kLength - 1});
  memset(text.data(), 'L', line);
  text[line] = '\0';
  PcmContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.pTextBuffer = text.data();
  ctx.BufferLength = kLength;
  ctx.Flags = flags;
  uscReturnSyntaxText(&ctx, error);
  for (size_t i = kLength; i < text.size(); ++i) {
    if (text[i] != kGuard) return "usage text written past the buffer";
  }
  if (memchr(text.data(), '\0', kLength) == nullptr) return "usage text without its end";
  if (strlen(text.data()) < line) return "usage text written over the line";
  return "";
}

}  // namespace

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
    for (size_t i = static_cast<size_t>(std::max(length, 0)); why.empty() && i < buffer.size();
         ++i) {
      if (buffer[i] != kSentinel) why = "written past the message";
    }
  } else {
    why = vkscpcf::badFailure(reason, error, text.size());
    if (why.empty() && length != kUnset) why = "length written on failure";
    // The record as the parser gave it, and with the input's first bytes
    // as codes, which reach every cell and the codes out of range; a line
    // that leaves only a little room cuts the text.
    if (why.empty()) why = usageFault(error, text.size() % 200, 0);
    if (why.empty() && size >= 12) {
      int32_t raw[USC_ERR_VALUES] = {0, 0, 0, 0};
      memcpy(&raw[1], data, 12);
      why = usageFault(raw, 16384 - 1 - (size % 3000), PCMF_ALT_MESSAGES);
    }
  }
  if (!why.empty()) {
    fprintf(stderr, "uscParse: %s\n", why.c_str());
    abort();
  }
  return 0;
}
