// Option parser of the command programs: the platform's getopt with its
// own messages off (the programs report bad options with their numbered
// messages), and the parser's state copied out for callers that link the
// library rather than the C runtime's variables.
#include <unistd.h>

#include "ktlxini.h"
#include "xcsint.h"

XCS_DATA_DEF int xugoptind = 1;
XCS_DATA_DEF int xugoptopt = 0;
XCS_DATA_DEF char* xugoptarg = nullptr;

XCS_API int xugGetOpt2(int argc, char* const argv[], const char* options, void* /*unused*/) {
  XTR_FUNCTION(fn24::xugGetOpt2);
  opterr = 0;
  int c = getopt(argc, argv, options);
  xugoptind = optind;
  xugoptopt = optopt;
  xugoptarg = optarg;
  XTR_RETURN(c);
}

XCS_API int xugGetOpt(int argc, char* const argv[], const char* options) {
  XTR_FUNCTION(fn24::xugGetOpt);
  XTR_RETURN(xugGetOpt2(argc, argv, options, nullptr));
}
