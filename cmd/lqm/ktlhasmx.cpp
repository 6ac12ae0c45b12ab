// ktlhasmx, the log I/O program of a queue manager: started by the logger
// at log start with the queue manager's instance name and data (the
// subpool's name and prefix), it joins the queue manager's subpool and the
// logger's set "HMEMSET" and runs the log I/O loop until the logger stops
// it.  Its start-up result reaches the starter through the handshake that
// the loop posts.
//
//   ktlhasmx <instance name> [<instance data>]
#include <cstdio>

#include "hlg.h"
#include "hos.h"
#include "xcsfault.h"

namespace {

// The queue manager's own subpool, as its processes join it.
constexpr u16 kSubpoolAttributes = xcsATTR_NONPERSISTENT | 0x2;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '\0') {
    fprintf(stderr, "usage: ktlhasmx <instance name> [<instance data>]\n");
    return 2;
  }
  // An empty instance data ends the argument block early: it is absent.
  const char* name = argv[1];
  const char* data = argc > 2 ? argv[2] : "";
  HSUBPOOL subpool{};
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kSubpoolAttributes, name, data, &subpool);
  if (rc != 0 && rc != xecI_I_ALREADY_INIT) {
    fprintf(stderr, "ktlhasmx: common services for %s not started (%08x)\n", name, rc);
    return 3;
  }
  // Test builds: a program that dies before its handshake.
  XCS_FAULT("ktlhasmx.handshake");
  void* anchor = nullptr;
  rc = hosInitialise(name, data, hosMODE_CONNECT, 0, &anchor);
  if (rc == 0) {
    vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
    rc = vklpgasn();
    hosTerminate(anchor, hosMODE_CONNECT);
    vklz_krcbp = nullptr;
  }
  xcsTerminate(subpool, xcsTERM_DETACH);
  return rc == 0 ? 0 : 1;
}
