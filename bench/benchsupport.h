// Shared by the benchmarks: where the build tree is, for its ccsid.tbl and
// conversion tables.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// The build directory: the parent of the directory holding this program.
inline std::string benchBuildDir() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) abort();
  std::string p(exe, static_cast<size_t>(n));
  p = p.substr(0, p.rfind('/'));  // bench
  return p.substr(0, p.rfind('/'));
}
