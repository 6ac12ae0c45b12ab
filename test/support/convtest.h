// Test support for the conversion tests: puts the build tree's ccsid.tbl
// into the test program's data root and points the library at the build
// tree's conversion tables, before any test starts.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "vkmtest.h"

namespace convtest {

inline std::string buildConvDir() { return std::string(VKM_TEST_BINARY_DIR) + "/conv"; }

// Writes text as <root>/conv/table/ccsid.tbl.
inline void writeCcsidTable(const std::string& root, const std::string& text) {
  mkdir((root + "/conv").c_str(), 0755);
  mkdir((root + "/conv/table").c_str(), 0755);
  FILE* f = fopen((root + "/conv/table/ccsid.tbl").c_str(), "w");
  if (f == nullptr) abort();
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

inline std::string installedCcsidTable() {
  return vkmtest::readFile(buildConvDir() + "/table/ccsid.tbl");
}

inline bool install() {
  writeCcsidTable(vkmtest::dataRoot(), installedCcsidTable());
  setenv("VKM_CONV_DIR", (buildConvDir() + "/iconv").c_str(), 1);
  return true;
}

}  // namespace convtest
