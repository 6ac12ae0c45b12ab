// ktlharmx, the log archive program of a queue manager with a linear or
// archived log, started before the log I/O program: it serves its message
// queue (vklpgart), formatting extents ahead of need for a linear log or
// running the archive step for an archived log, until the logger's stop
// message.
//
//   ktlharmx -l<log path> <instance name> [<instance data>]
#include "ktlhprog.h"

int main(int argc, char** argv) { return vklRunLoggerProgram(argc, argv, "ktlharmx", vklpgart); }
