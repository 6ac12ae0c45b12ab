// A private data root for a benchmark that starts common services: a fresh
// directory under /tmp with the build tree's coded character set table,
// exported as VKM_DATA_ROOT, and the private subpool started on it.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "xcs.h"

// Makes the root from a mkdtemp template and starts common services;
// false when any step fails.
inline bool benchStartPrivate(std::string* root, HSUBPOOL* mini) {
  if (mkdtemp(root->data()) == nullptr) return false;
  setenv("VKM_DATA_ROOT", root->c_str(), 1);
  // Starting common services reads the build tree's CCSID table.
  mkdir((*root + "/conv").c_str(), 0755);
  mkdir((*root + "/conv/table").c_str(), 0755);
  const std::string copy = std::string("cp " VKM_BENCH_BINARY_DIR "/conv/table/ccsid.tbl '") +
                           *root + "/conv/table/'";
  if (system(copy.c_str()) != 0) return false;
  setenv("VKM_CONV_DIR", VKM_BENCH_BINARY_DIR "/conv/iconv", 1);
  return xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, mini) == 0;
}
