// Creates the directory trees of a queue manager (directory name, data
// root), so that a test can fail a step through a fault point armed in its
// environment.  Exits with the low byte of the result.
#include "xcs.h"
#include "zut.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  return static_cast<int>(zutCreateQMDirs(argv[1], argv[2]) & 0xFF);
}
