// vkmget: an installation check.  Gets the messages of a queue outside
// syncpoint and prints each on a line of its own, until none arrives
// within the wait:
//   vkmget [-w seconds] QUEUE [QMGR]
// The wait is 2 seconds unless -w gives another; without QMGR the default
// queue manager.  Exit status: 0 the queue was read until no message came,
// 1 a verb failed (shown with its completion code and reason), 2 bad usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vkmqcheck.h"

namespace {

int usage() {
  fprintf(stderr, "usage: vkmget [-w seconds] QUEUE [QMGR]\n");
  return 2;
}

constexpr long kMaxWaitSeconds = 2000000;  // what a wait interval in ms holds

}  // namespace

int main(int argc, char** argv) {
  long waitSeconds = 2;
  int opt;
  while ((opt = getopt(argc, argv, "w:")) != -1) {
    if (opt != 'w') return usage();
    char* end = nullptr;
    waitSeconds = strtol(optarg, &end, 10);
    if (end == optarg || *end != '\0' || waitSeconds < 0 || waitSeconds > kMaxWaitSeconds)
      return usage();
  }
  if (optind >= argc || argc - optind > 2 || strlen(argv[optind]) > 48 ||
      (argc - optind == 2 && strlen(argv[optind + 1]) > 48)) {
    return usage();
  }
  vkmq::Queue q{"vkmget"};
  if (!q.open(argv[optind], optind + 1 < argc ? argv[optind + 1] : nullptr,
              VKOO_INPUT_AS_Q_DEF)) {
    return 1;
  }
  int status = 0;
  std::vector<char> buffer(4 * 1024 * 1024);
  for (;;) {
    VKMD md = vkmq::stringDescriptor(VKPER_NOT_PERSISTENT);
    VKGMO gmo = VKGMO_DEFAULT;
    gmo.Options = VKGMO_WAIT | VKGMO_NO_SYNCPOINT | VKGMO_FAIL_IF_QUIESCING |
                  VKGMO_ACCEPT_TRUNCATED_MSG;
    gmo.WaitInterval = static_cast<VKLONG>(waitSeconds * 1000);
    VKLONG length = 0, cc = 0, reason = 0;
    VKGET(q.Hconn, q.Hobj, &md, &gmo, static_cast<VKLONG>(buffer.size()), buffer.data(), &length,
          &cc, &reason);
    if (reason == VKRC_NO_MSG_AVAILABLE) break;
    if (cc == VKCC_FAILED) {
      vkmq::showFailure("vkmget", "VKGET", cc, reason);
      status = 1;
      break;
    }
    const size_t shown = std::min(static_cast<size_t>(length), buffer.size());
    fwrite(buffer.data(), 1, shown, stdout);
    fputc('\n', stdout);
  }
  fflush(stdout);
  if (!q.close()) status = 1;
  return status;
}
