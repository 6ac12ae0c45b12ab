// A worker of bench/api_bench: an application as a user builds it (vkapi.h,
// libqmapi_r), connected through its agent, putting and getting 1 KiB
// messages on its queue when told.
//
//   api_app_worker <queue manager> <queue> <persistent 0|1> [fast]
//
// With "fast" it connects through the fast path as a trusted component of
// the system, and prints on its standard error what one forced-stop check
// of the fast path costs.
// It connects (waiting up to a minute while the queue manager is not yet
// running) and opens its queue, prints "ready", and then for each line
// "<n>" on its input makes n puts each followed by a get without waiting,
// and prints "done" (or "fail <what> <reason>").  It disconnects at the end
// of its input.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <chrono>

#include "benchconnect.h"
#include "lpi.h"
#include "vkapi.h"
#include "zst.h"

namespace {

constexpr VKLONG kMessage = 1024;

void blankName(char* field, const char* name) {
  const size_t n = strlen(name);
  memset(field, ' ', 48);
  memcpy(field, name, n > 48 ? 48 : n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const bool fast = argc > 4 && strcmp(argv[4], "fast") == 0;
  if (!fast) setenv("VK_CONNECT_TYPE", "STANDARD", 1);
  const bool persistent = atoi(argv[3]) != 0;
  VKHCONN hconn = VKHC_UNUSABLE_HCONN;
  VKLONG cc = 0, reason = 0;
  if (!vkmbench::connectWaiting(argv[1], &hconn, &reason, fast)) {
    printf("fail conn %d\n", static_cast<int>(reason));
    return 1;
  }
  VKOD od;
  memset(&od, 0, sizeof od);
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = VKOD_VERSION_1;
  od.ObjectType = VKOT_Q;
  blankName(od.ObjectName, argv[2]);
  blankName(od.ObjectQMgrName, "");
  blankName(od.DynamicQName, "");
  memset(od.AlternateUserId, ' ', sizeof od.AlternateUserId);
  VKHOBJ hobj = VKHO_UNUSABLE_HOBJ;
  VKOPEN(hconn, &od, VKOO_INPUT_SHARED | VKOO_OUTPUT, &hobj, &cc, &reason);
  if (cc != VKCC_OK) {
    printf("fail open %d\n", static_cast<int>(reason));
    return 1;
  }
  if (fast) {
    // The forced-stop check every fast-path verb makes twice.
    const char* root = getenv("VKM_INSTALL_ROOT");
    const std::string path = std::string(root != nullptr ? root : "/opt/vkm") + "/lib/apibind_r";
    void* m = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto check = m != nullptr ? reinterpret_cast<xcsRC (*)(PCD*)>(dlsym(m, "zifShutdownOnForce"))
                              : nullptr;
    PCD* pcd = zstCurrentPCD(&CLIASAnchor);
    if (check != nullptr && pcd != nullptr) {
      constexpr int kChecks = 100000;
      const auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < kChecks; ++k) check(pcd);
      const double ns =
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
              .count();
      fprintf(stderr, "api_app_worker: one forced-stop check %.1f ns\n", ns / kChecks);
    }
  }
  printf("ready\n");
  fflush(stdout);
  std::vector<char> data(kMessage, 'm'), buffer(kMessage);
  for (std::string line; std::getline(std::cin, line);) {
    const long n = atol(line.c_str());
    const char* failed = nullptr;
    for (long k = 0; k < n && failed == nullptr; ++k) {
      VKMD md;
      memset(&md, 0, sizeof md);
      memcpy(md.StrucId, "MD  ", 4);
      md.Version = VKMD_VERSION_2;
      md.MsgType = VKMT_DATAGRAM;
      md.Expiry = VKEI_UNLIMITED;
      md.Priority = VKPRI_PRIORITY_AS_Q_DEF;
      md.Encoding = VKENC_NATIVE;
      md.Persistence = persistent ? VKPER_PERSISTENT : VKPER_NOT_PERSISTENT;
      md.MsgSeqNumber = 1;
      md.OriginalLength = VKOL_UNDEFINED;
      VKPMO pmo;
      memset(&pmo, 0, sizeof pmo);
      memcpy(pmo.StrucId, "PMO ", 4);
      pmo.Version = VKPMO_VERSION_1;
      pmo.Options = VKPMO_NO_SYNCPOINT;
      VKPUT(hconn, hobj, &md, &pmo, kMessage, data.data(), &cc, &reason);
      if (cc != VKCC_OK) {
        failed = "put";
        break;
      }
      VKMD gmd;
      memset(&gmd, 0, sizeof gmd);
      memcpy(gmd.StrucId, "MD  ", 4);
      gmd.Version = VKMD_VERSION_2;
      VKGMO gmo = VKGMO_DEFAULT;
      gmo.Options = VKGMO_NO_SYNCPOINT;
      VKLONG length = 0;
      VKGET(hconn, hobj, &gmd, &gmo, kMessage, buffer.data(), &length, &cc, &reason);
      if (cc != VKCC_OK || length != kMessage) failed = "get";
    }
    if (failed != nullptr) {
      printf("fail %s %d\n", failed, static_cast<int>(reason));
    } else {
      printf("done\n");
    }
    fflush(stdout);
  }
  VKCLOSE(hconn, &hobj, VKCO_NONE, &cc, &reason);
  VKDISC(&hconn, &cc, &reason);
  return 0;
}
