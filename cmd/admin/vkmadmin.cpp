// vkmadmin: runs the commands of the command language against a queue
// manager, typed at a terminal or read from a script on standard input.
//
//   vkmadmin [-n] [-v] [-w seconds [-x]] [QMGR] [< script]
//
//   -n   the commands are not echoed
//   -v   the commands are parsed only: nothing is run, no connection made
//   -w   indirect mode: QMGR is reached through the default queue manager,
//        waiting up to the seconds given for each reply (-x: QMGR is a
//        mainframe queue manager); -v and -w together are refused
//
// Echo, replies and messages go to standard output.  The exit status is
// the run's return code: 0 all commands ran, 10 a command failed or had a
// syntax error, 20 the queue manager could not be reached; 2 a usage
// error.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vksc.h"

namespace {

int usage() {
  fprintf(stderr, "usage: vkmadmin [-n] [-v] [-w seconds [-x]] [QMGR] [< script]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  UscScriptRequest request;
  memset(&request, 0, sizeof request);
  memcpy(request.StrucId, "uENV", 4);
  request.Version = 1;
  request.CommandQHobj = -1;
  request.ReplyQueueHobj = -1;
  bool wait = false, mainframe = false;
  int opt;
  opterr = 0;
  while ((opt = getopt(argc, argv, "+nvw:x")) != -1) {
    switch (opt) {
      case 'n':
        request.Flags |= USCF_NO_ECHO;
        break;
      case 'v':
        request.Flags |= USCF_VERIFY;
        break;
      case 'w': {
        char* end = nullptr;
        errno = 0;
        const long seconds = strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || seconds < 1 || seconds > 999999) {
          return usage();
        }
        request.ReplyWait = static_cast<int32_t>(seconds * 1000);  // milliseconds
        wait = true;
        break;
      }
      case 'x':
        mainframe = true;
        break;
      default:
        return usage();
    }
  }
  if (mainframe && !wait) return usage();
  if (wait && (request.Flags & USCF_VERIFY) != 0) return usage();
  if (mainframe) request.Flags |= USCF_MAINFRAME;
  if (argc - optind > 1) return usage();
  if (optind < argc) {
    const size_t n = strlen(argv[optind]);
    if (n > 48) return usage();
    memcpy(request.QMgrName, argv[optind], n);
  }
  request.ReportStream = stdout;
  request.InputStream = stdin;

  // The interrupt ends the run after the command that is running; a read
  // it breaks off is not restarted.
  struct sigaction on, before;
  memset(&on, 0, sizeof on);
  on.sa_handler = handler;
  sigemptyset(&on.sa_mask);
  on.sa_flags = 0;
  sigaction(SIGINT, &on, &before);
  uscRunScript(&request);
  sigaction(SIGINT, &before, nullptr);
  fflush(stdout);
  return request.ReturnCode;
}
