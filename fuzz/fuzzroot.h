// The data root a fuzz run was given (VKM_DATA_ROOT) gets the code-set
// table: replies are worded from the message catalogue, whose texts are
// converted, and without the table every message would start the common
// services anew and fail.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>

inline void fuzzCopyCodeSetTable() {
  const char* root = getenv("VKM_DATA_ROOT");
  if (root == nullptr) return;
  const std::filesystem::path table = std::filesystem::path(root) / "conv" / "table";
  std::error_code ec;
  std::filesystem::create_directories(table, ec);
  std::filesystem::copy_file(VKM_FUZZ_CCSID_TABLE, table / "ccsid.tbl",
                             std::filesystem::copy_options::skip_existing, ec);
}
