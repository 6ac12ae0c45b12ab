// Test service module: appends "<tag> <flags>" for every ServiceInitTerm
// call to the file named by VKMTEST_SVC_LOG.  The tag tells which build's
// module was loaded.  It exports no entry point and no trace hooks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void ServiceInitTerm(void* subpool,
                                                                       void* thread,
                                                                       unsigned flags) {
  (void)subpool;
  const char* path = getenv("VKMTEST_SVC_LOG");
  if (path == nullptr) return;
  char line[64];
  int n = snprintf(line, sizeof line, "%s %u%s\n", SVCMOD_TAG, flags,
                   thread == nullptr ? " nothread" : "");
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, static_cast<size_t>(n)) < 0) {
    // nothing to do: the test sees the line missing
  }
  close(fd);
}
