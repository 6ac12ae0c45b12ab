// The main of the logger's two programs beside the queue manager (the log
// I/O program ktlhasmx and the log archive program ktlharmx).  Each is
// started by the logger at log start with the queue manager's instance
// name and data (the subpool's name and prefix), joins the queue manager's
// subpool and the logger's set "HMEMSET", and runs its loop until the
// logger stops it; its start-up result reaches the starter through the
// handshake the loop posts.  Exit codes: 0 the loop ended cleanly, 1 it
// failed or the set could not be joined, 2 usage, 3 no common services.
#pragma once

#include <cstdio>
#include <string>

#include "hlg.h"
#include "hos.h"
#include "xcsfault.h"

inline int vklRunLoggerProgram(int argc, char** argv, const char* program, u32 (*loop)()) {
  if (argc < 2 || argv[1][0] == '\0') {
    fprintf(stderr, "usage: %s <instance name> [<instance data>]\n", program);
    return 2;
  }
  // An empty instance data ends the argument block early: it is absent.
  const char* name = argv[1];
  const char* data = argc > 2 ? argv[2] : "";
  // The queue manager's own subpool, as its processes join it.
  constexpr u16 kSubpoolAttributes = xcsATTR_NONPERSISTENT | 0x2;
  HSUBPOOL subpool{};
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kSubpoolAttributes, name, data, &subpool);
  if (rc != 0 && rc != xecI_I_ALREADY_INIT) {
    fprintf(stderr, "%s: common services for %s not started (%08x)\n", program, name, rc);
    return 3;
  }
  // Test builds: a program that dies before its handshake
  // ("<program>.handshake").
  XCS_FAULT((std::string(program) + ".handshake").c_str());
  void* anchor = nullptr;
  rc = hosInitialise(name, data, hosMODE_CONNECT, 0, &anchor);
  if (rc == 0) {
    vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
    rc = loop();
    hosTerminate(anchor, hosMODE_CONNECT);
    vklz_krcbp = nullptr;
  }
  xcsTerminate(subpool, xcsTERM_DETACH);
  return rc == 0 ? 0 : 1;
}
