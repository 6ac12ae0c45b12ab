// ktlhasmx, the log I/O program of a queue manager: it runs the log I/O
// loop (vklpgasn), which writes the log's pages, serves reads and space
// requests and stops the log cleanly.
//
//   ktlhasmx -l<log path> <instance name> [<instance data>]
#include "ktlhprog.h"

int main(int argc, char** argv) { return vklRunLoggerProgram(argc, argv, "ktlhasmx", vklpgasn); }
