// ktlharmx, the log archive program of a queue manager with a linear or
// archived log: started by the logger at log start, before the log I/O
// program, with the queue manager's instance name and data (the subpool's
// name and prefix), it joins the queue manager's subpool and the logger's
// set "HMEMSET" and serves its message queue (vklpgart): it formats
// extents ahead of need for a linear log, or runs the archive step for an
// archived log, until the logger's stop message.  Its start-up result
// reaches the starter through the handshake that the loop posts.
//
//   ktlharmx <instance name> [<instance data>]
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
    fprintf(stderr, "usage: ktlharmx <instance name> [<instance data>]\n");
    return 2;
  }
  // An empty instance data ends the argument block early: it is absent.
  const char* name = argv[1];
  const char* data = argc > 2 ? argv[2] : "";
  HSUBPOOL subpool{};
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kSubpoolAttributes, name, data, &subpool);
  if (rc != 0 && rc != xecI_I_ALREADY_INIT) {
    fprintf(stderr, "ktlharmx: common services for %s not started (%08x)\n", name, rc);
    return 3;
  }
  // Test builds: a program that dies before its handshake.
  XCS_FAULT("ktlharmx.handshake");
  void* anchor = nullptr;
  rc = hosInitialise(name, data, hosMODE_CONNECT, 0, &anchor);
  if (rc == 0) {
    vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
    rc = vklpgart();
    hosTerminate(anchor, hosMODE_CONNECT);
    vklz_krcbp = nullptr;
  }
  xcsTerminate(subpool, xcsTERM_DETACH);
  return rc == 0 ? 0 : 1;
}
