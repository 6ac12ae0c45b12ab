// vkmput: an installation check.  Puts each line of standard input (without
// its newline) as one string message on a queue, outside syncpoint:
//   vkmput [-p] QUEUE [QMGR]
// -p makes the messages persistent; without QMGR the default queue manager.
// Exit status: 0 every line put, 1 a verb failed (shown with its completion
// code and reason), 2 bad usage.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "vkmqcheck.h"

namespace {

int usage() {
  fprintf(stderr, "usage: vkmput [-p] QUEUE [QMGR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  VKLONG persistence = VKPER_NOT_PERSISTENT;
  int opt;
  while ((opt = getopt(argc, argv, "p")) != -1) {
    if (opt != 'p') return usage();
    persistence = VKPER_PERSISTENT;
  }
  if (optind >= argc || argc - optind > 2 || strlen(argv[optind]) > 48 ||
      (argc - optind == 2 && strlen(argv[optind + 1]) > 48)) {
    return usage();
  }
  vkmq::Queue q{"vkmput"};
  if (!q.open(argv[optind], optind + 1 < argc ? argv[optind + 1] : nullptr, VKOO_OUTPUT))
    return 1;
  int status = 0;
  // Each line, the last one also without its newline.
  std::string line;
  while (status == 0 && std::getline(std::cin, line)) {
    VKMD md = vkmq::stringDescriptor(persistence);
    VKPMO pmo{};
    memcpy(pmo.StrucId, "PMO ", 4);
    pmo.Version = VKPMO_VERSION_1;
    pmo.Options = VKPMO_NO_SYNCPOINT | VKPMO_FAIL_IF_QUIESCING;
    VKLONG cc = 0, reason = 0;
    VKPUT(q.Hconn, q.Hobj, &md, &pmo, static_cast<VKLONG>(line.size()), line.data(), &cc,
          &reason);
    if (cc == VKCC_FAILED) {
      vkmq::showFailure("vkmput", "VKPUT", cc, reason);
      status = 1;
    }
  }
  if (!q.close()) status = 1;
  return status;
}
