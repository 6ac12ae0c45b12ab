// Writes the new qm.ini of the queue manager named by its argument, so that
// a test can kill the write at a fault point armed in its environment.
#include <cstdio>

#include "xcs.h"
#include "zut.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HSUBPOOL subpool{};
  if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &subpool) != 0) {
    return 3;
  }
  xcsRC rc = zutCreateQMIniFile(subpool, argv[1]);
  xcsTerminate(subpool, xcsTERM_PRIVATE);
  return rc == 0 ? 0 : 1;
}
