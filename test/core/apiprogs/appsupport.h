// What the test applications share: the entity descriptor of the
// authority calls as the system's components lay it out (the applications
// do not see the kernel's headers), and the reading of their steps.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "xcs.h"

struct ZED {
  char EyeCatcher[4];
  u32 Version;
  const char* EntityName;
  const char* Domain;
  u8 SecurityId[40];
};
static_assert(sizeof(ZED) == 64);

namespace {

// A step's words, split at ':'.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t c = s.find(':', at);
    out.push_back(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
    if (c == std::string::npos) return out;
    at = c + 1;
  }
}

// A blank-padded field of the text.
std::string padded(const std::string& text, size_t size = 48) {
  std::string f(size, ' ');
  memcpy(f.data(), text.data(), text.size() < size ? text.size() : size);
  return f;
}

}  // namespace
