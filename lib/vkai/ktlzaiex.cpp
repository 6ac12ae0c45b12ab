// Executing administration commands with bags.  For now only the trace of
// a bag's contents lives here, and it writes nothing: the commands' calls
// and the trace's lines come with the units that send bags to the command
// server.  Callers reach it only with detailed trace on.
#include "zai.h"

XCS_API void zaiTraceBagContents(u16 /*component*/, u16 /*function*/, zaiBAG* /*bag*/) {
  XTR_FUNCTION(fn25::zaiTraceBagContents);
}
