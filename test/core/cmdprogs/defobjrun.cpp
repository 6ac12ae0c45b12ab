// The creation of the default and system objects run alone against a
// running queue manager, as the start command and the repository manager
// run it.
//
//   defobjrun <queue manager> default|repos <replace> [stale]
//
// It connects, attaches to the connection's subpool and runs
// zslCreateDefaultObjects or zslCreateReposObjects (quiet 0); with stale
// it disconnects first and passes the handle that no longer names a
// connection.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lpi.h"
#include "zslqm.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  char qm[48];
  memset(qm, ' ', sizeof qm);
  memcpy(qm, argv[1], std::min(strlen(argv[1]), sizeof qm));
  const std::string which = argv[2];
  const u32 replace = static_cast<u32>(atoi(argv[3]));
  const bool stale = argc > 4 && std::string(argv[4]) == "stale";
  VKHCONN hconn = VKHC_UNUSABLE_HCONN;
  VKLONG cc = 0, reason = 0;
  VKCONN(qm, &hconn, &cc, &reason);
  printf("conn cc=%d reason=%d\n", static_cast<int>(cc), static_cast<int>(reason));
  if (cc == VKCC_FAILED) return 1;
  HSUBPOOL pool{};
  lpiQueryHpool(hconn, &pool, &cc, &reason);
  xcsRC rc = xcsInitialize(xcsSCOPE_BY_HANDLE, xcsATTR_PRIVATE, nullptr, nullptr, &pool);
  printf("attach rc=%08x\n", rc);
  const VKHCONN used = hconn;
  if (stale) VKDISC(&hconn, &cc, &reason);
  if (which == "default") {
    zslCreateDefaultObjects(used, pool, argv[1], 0, replace);
  } else {
    zslCreateReposObjects(used, pool, argv[1], 0, replace);
  }
  fflush(stderr);
  if (!stale) VKDISC(&hconn, &cc, &reason);
  xcsTerminate(pool, xcsTERM_DETACH);
  return 0;
}
