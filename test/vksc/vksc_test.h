// What the command parser's test sources share: the texts of the golden
// table (parse_test.cpp), which the thread, mutation and fuzz runs start
// from, and one parse with its complete outcome.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "vksc.h"

namespace vksctest {

// Every command text of the golden table, in its order.
const std::vector<std::string>& goldenTexts();

// One call of uscParse: the buffer is filled with kSentinel first and the
// length and error record preset, so that what the parser left untouched
// shows.
inline constexpr unsigned char kSentinel = 0xA5;
inline constexpr int32_t kLengthUnset = -7777;

struct Outcome {
  uint32_t reason = 0;
  int32_t length = kLengthUnset;
  int32_t error[USC_ERR_VALUES] = {-1, -1, -1, -1};
  std::vector<unsigned char> buffer = std::vector<unsigned char>(USC_PARSE_BUFFER_LENGTH, kSentinel);

  bool operator==(const Outcome& o) const {
    for (int i = 0; i < USC_ERR_VALUES; ++i) {
      if (error[i] != o.error[i]) return false;
    }
    return reason == o.reason && length == o.length && buffer == o.buffer;
  }
};

// The dynamic symbols libqmlink_r defines, as nm lists them; empty when nm
// cannot be run.
inline std::string exportedSymbols() {
  std::string symbols;
  FILE* nm = popen("nm -D --defined-only '" VKM_TEST_QMLINK "' 2>/dev/null", "r");
  if (nm == nullptr) return symbols;
  char line[512];
  while (fgets(line, sizeof line, nm) != nullptr) symbols += line;
  if (pclose(nm) != 0) symbols.clear();
  return symbols;
}

inline Outcome parse(const std::string& text) {
  Outcome o;
  o.reason = uscParse(text.c_str(), o.buffer.data(), &o.length, o.error);
  return o;
}

}  // namespace vksctest
