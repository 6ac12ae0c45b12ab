// Makes one call that a test has armed a fault point in (VKM_FAULTS), so
// the test can see what a process killed there leaves behind:
//   fault_victim status <directory name> <prefix>
//       an update of the queue manager status (4, counters +10 and +20)
//   fault_victim send <directory name> <prefix> <pipe handle in hex>
//       attaches as initiator, builds a 64-byte request with value 77 and
//       sends it
// Ends normally when the call returns.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xcs.h"
#include "zcp.h"
#include "zsl.h"

namespace {

bool fromHex(const char* hex, void* out, size_t n) {
  if (strlen(hex) != 2 * n) return false;
  unsigned char* b = static_cast<unsigned char*>(out);
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (sscanf(hex + 2 * i, "%2x", &v) != 1) return false;
    b[i] = static_cast<unsigned char>(v);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  HSUBPOOL h{};
  if (xcsInitialize(xcsSCOPE_CONNECT, 0x2202, argv[2], argv[3], &h) != 0) return 3;
  const std::string mode = argv[1];
  if (mode == "status") {
    HSHMEMS set{};
    HSHMEMB block{};
    HMTX mutex{};
    void* p = nullptr;
    if (xcsConnectSharedMem(h, zslSESSION_SET_NAME, 3, &set, &block, &mutex) != 0 ||
        xcsHSHMEMBtoPTRFn(&block, &p) != 0) {
      return 4;
    }
    labpSessionAnchor = static_cast<LSAB*>(p);
    u32 status = 0;
    i32 c1 = 0, c2 = 0;
    zapInquireAndUpdateStatus(0x7fff, 4, 10, 20, &status, &c1, &c2);
  } else if (mode == "send" && argc == 5) {
    ZCP1 handle{};
    if (!fromHex(argv[4], &handle, sizeof handle)) return 5;
    ZCP2* p = nullptr;
    if (zcpAttachPipe(h, nullptr, handle, zcpINITIATOR, &p, 10, 1) != 0) return 6;
    void* data = nullptr;
    if (zcpCreateMessage(p, zcpINITIATOR, 64, &data) != 0) return 7;
    u32* w = static_cast<u32*>(data);
    memset(w, 0, 64);
    memcpy(w, "TREQ", 4);
    w[1] = 1;   // reply
    w[2] = 40;  // of 40 bytes
    w[4] = 77;
    zcpSendOnPipe(p, zcpINITIATOR);
  } else {
    return 2;
  }
  xcsTerminate(h, xcsTERM_DETACH);
  return 0;
}
