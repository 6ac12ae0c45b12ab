// vkmcheck: starts the common services with the private subpool and ends
// them again; prints what happened and exits 0 on success.
#include <cstdio>

#include "xcs.h"

int main() {
  HSUBPOOL h{};
  char name[64];
  xcsRC rc = xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &h);
  printf("xcsInitialize: %s\n", xtrFormatRC(name, rc));
  if (rc != 0) return 1;
  rc = xcsTerminate(h, xcsTERM_PRIVATE);
  printf("xcsTerminate: %s\n", xtrFormatRC(name, rc));
  return rc == 0 ? 0 : 1;
}
