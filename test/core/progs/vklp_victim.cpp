// Makes one logger call that a test has armed a fault point in
// (VKM_FAULTS), so the test can see what a process killed there leaves:
//   vklp_victim update <control file>   reads it and writes one update
//   vklp_victim header <extent file>    reads its header and rewrites it
//   vklp_victim create <subpool> <log path> <primary> <pages>
//       creates a circular log in the test's "HMEMSET"
// Exit status: 0 when the call succeeded, 10 + the low byte of its code
// otherwise (a killed victim never gets there).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vklpcb.h"

namespace {
int result(u32 rc) { return rc == 0 ? 0 : 10 + static_cast<int>(rc & 0x3f); }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "update") {
    vklpFileHandle h;
    vklpgihb(&h);
    HLFH r;
    u32 rc = vklpgolf(argv[2], &r, &h);
    if (rc != 0) return 3;
    r.OldestExtent = 4242;
    return result(vklpgulf(&r, &h));
  }
  if (mode == "header") {
    vklpFileHandle h;
    vklpgixb(&h);
    LogExtentHeader x;
    if (hpiOpenExtentFile(argv[2], &x, &h) != 0) return 3;
    x.Flags |= vklpXHDR_ARCHIVED;
    return result(vklpgulf(&x, &h));
  }
  if (mode == "create" && argc == 6) {
    void* anchor = nullptr;
    if (hosInitialise(argv[2], nullptr, hosMODE_CONNECT, 0, &anchor) != 0) return 4;
    vklz_krcbp = static_cast<LoggerGlobalAnchor*>(anchor);
    LCFS c;
    memset(&c, 0, sizeof c);
    c.Primary = static_cast<u16>(atoi(argv[4]));
    c.Secondary = 1;
    c.ExtentPages = static_cast<u16>(atoi(argv[5]));
    c.ExtentUsagePercent = 100;
    c.Handles[0] = c.Handles[1] = -1;
    char path[512];
    char active[512];
    snprintf(path, sizeof path, "%s", argv[3]);
    const u32 rc = vklpgcdl(path, active, &c);
    hosTerminate(anchor, hosMODE_CONNECT);
    return result(rc);
  }
  return 2;
}
