// The main of the logger's two programs beside the queue manager (the log
// I/O program ktlhasmx and the log archive program ktlharmx).  Each is
// started by the logger at log start with the log's path and the queue
// manager's instance name and data (the subpool's name and prefix),
// records them as its own (every path it uses is built from them, never
// from the control block's copies in shared memory), joins the queue
// manager's subpool and the logger's set "HMEMSET", and runs its loop
// until the logger stops it; its start-up result reaches the starter
// through the handshake the loop posts.  It ends by itself, as a crash
// would leave the log, once the process that started it has ended or when
// it is sent SIGTERM, SIGINT or SIGHUP (zllWatchOwner, zll.h).  Exit codes:
// 0 the loop ended cleanly, 1 it failed, ended by itself or the set could
// not be joined, 2 usage (0 for --help), 3 no common services.
//
//   <program> -l<log path> <instance name> [<instance data>]
#pragma once

#include <cstdio>
#include <cstring>
#include <string>

#include "hlg.h"
#include "hos.h"
#include "xcsfault.h"
#include "zll.h"

inline int vklRunLoggerProgram(int argc, char** argv, const char* program, u32 (*loop)()) {
  const bool help = argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
  const bool hasLog = argc >= 2 && strncmp(argv[1], "-l", 2) == 0 && argv[1][2] != '\0';
  if (help || !hasLog || argc < 3 || argv[2][0] == '\0') {
    fprintf(help ? stdout : stderr, "usage: %s -l<log path> <instance name> [<instance data>]\n",
            program);
    return help ? 0 : 2;
  }
  // An empty instance data ends the argument block early: it is absent.
  const char* logPath = argv[1] + 2;
  const char* name = argv[2];
  const char* data = argc > 3 ? argv[3] : "";
  if (vklpSetProgramLog(name, data, logPath) != 0) {
    fprintf(stderr, "%s: %s is not a log path\n", program, logPath);
    return 2;
  }
  // The queue manager's own subpool, as its processes join it.
  constexpr u16 kSubpoolAttributes = xcsATTR_NONPERSISTENT | 0x2;
  HSUBPOOL subpool{};
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kSubpoolAttributes, name, data, &subpool);
  if (rc != 0 && rc != xecI_I_ALREADY_INIT) {
    fprintf(stderr, "%s: common services for %s not started (%08x)\n", program, name, rc);
    return 3;
  }
  // From here on the program ends by itself once its starter has gone.
  zllWatchOwner();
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
