// A control command on the frame for the frame's tests: it ends with the
// result its arguments name, as a real command would.
//
//   cmdframe [-z] RESULT   the body returns RESULT (strtoul base 0)
//   cmdframe ?             "?" alone: the usage only
//   cmdframe -y            an unknown option: 0x7027 with "-y" as the offending word
//   cmdframe -ids          prints the Uid and Gid lines of /proc/self/status
//                          and the supplementary groups, returns 0
//   cmdframe -segv         a synchronous signal in the body
//
// The usage messages are qmbuild's, the success message 0x7049 (0x8001);
// the closing message names the queue manager "QMFRAME".
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "zslcm.h"

namespace {

xcsRC body(zslCommand* c, int argc, char** argv) {
  int i = 1;
  if (argc == 2 && strcmp(argv[1], "?") == 0) {
    c->UsageOnly = 1;
    return 0x7027;
  }
  if (i < argc && strcmp(argv[i], "-z") == 0) {
    c->Quiet = 1;
    ++i;
  }
  if (i >= argc) return 0;
  const char* word = argv[i];
  if (strcmp(word, "-y") == 0) {
    c->BadArgument = word;
    return 0x7027;
  }
  if (strcmp(word, "-ids") == 0) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 ||
          line.rfind("Groups:", 0) == 0) {
        printf("%s\n", line.c_str());
      }
    }
    fflush(stdout);
    return 0;
  }
  if (strcmp(word, "-segv") == 0) {
    raise(SIGSEGV);
    return 0;
  }
  return static_cast<xcsRC>(strtoul(word, nullptr, 0));
}

}  // namespace

int main(int argc, char** argv) {
  zslCommand c = zslCommandOf(argv[0], {0x5600, 0x5601, 0x5602}, 0x7049);
  c.QMName = "QMFRAME";
  return static_cast<int>(zslCommandMain(&c, argc, argv, body));
}
