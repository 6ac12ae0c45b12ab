// A starter of the command server: one call of pcmSPIStrCmdSvr ("spi") or
// pcmStartCommandServer ("trusted") for the queue manager named, and its
// result.
//
//   csvstart <queue manager> spi|trusted
//
// Prints "result=<8 hex digits> insert=<n>".  Exit 0; 2 on bad arguments.
//
// Or a member of the group that rewrites the start's control block:
//
//   csvstart <queue manager> forge event|garbage <stop file>
//
// writes a handle of its own into the block's event word every few
// milliseconds until the stop file exists (two minutes at most): "event"
// an event it made itself, "garbage" bytes that name no object.  It prints
// "forging" once it has written the first, and "posted=0" or "posted=1"
// (its own event was posted) at the end.  Exit 1 when it could not reach
// the block.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lpi.h"
#include "pcsvr.h"
#include "vksc.h"
#include "xcs.h"

namespace {

int forge(const char* qm, const std::string& kind, const char* stopFile) {
  char directory[49] = {};
  static char prefix[4096];
  if (lpiObtainQMDetails(qm, nullptr, directory, prefix) != 0 || directory[0] == '\0') return 1;
  HSUBPOOL pool{}, ipcc{};
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, 0x2202, directory, prefix, &pool);
  if (rc != 0 && rc != xecI_I_SYSTEM_INIT_DONE && rc != xecI_I_ALREADY_INIT) return 1;
  rc = xcsInitialize(xcsSCOPE_CONNECT, 0x4101, (std::string(directory) + "/@ipcc").c_str(), prefix, &ipcc);
  if (rc != 0 && rc != xecI_I_SYSTEM_INIT_DONE && rc != xecI_I_ALREADY_INIT) return 1;
  HSHMEMS set{};
  HSHMEMB control{};
  HMTX mutex{};
  rc = xcsCreateSharedMemSet2(ipcc, pcs::kControlSet, nullptr, pcs::kSetClass, sizeof(pcs::ControlBlock),
                              sizeof(pcs::ControlBlock), xcsSHM_CLEAR | xcsSHM_MUTEX_OWNED, &set, &control,
                              &mutex);
  if (rc == 0) {
    xcsReleaseMutexSemFn(&mutex);
  } else if (xcsConnectSharedMem(ipcc, pcs::kControlSet, pcs::kSetClass, &set, &control, &mutex) != 0) {
    return 1;
  }
  void* address = nullptr;
  if (xcsHSHMEMBtoPTRFn(&control, &address) != 0 || address == nullptr) return 1;
  auto* b = static_cast<pcs::ControlBlock*>(address);
  HEV forged{};
  const bool own = kind == "event";
  if (own) {
    if (xcsCreateTypedEventSem(ipcc, 3, 0, &forged) != 0) return 1;
  } else {
    memset(&forged, 0x5A, sizeof forged);
  }
  bool posted = false, said = false;
  for (int i = 0; i < 24000 && access(stopFile, F_OK) != 0; ++i) {
    b->Event = forged;
    if (!said) {
      printf("forging\n");
      fflush(stdout);
      said = true;
    }
    if (own) {
      if (xcsWaitEventSem(forged, 5) == 0) posted = true;
    } else {
      usleep(5000);
    }
  }
  printf("posted=%d\n", posted ? 1 : 0);
  fflush(stdout);
  if (own) xcsCloseEventSem(forged);
  xcsDisconnectSharedMem(set);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[2], "forge") == 0) return forge(argv[1], argv[3], argv[4]);
  if (argc != 3) return 2;
  const std::string how = argv[2];
  u32 result = 0, insert = 0;
  if (how == "spi") {
    XMSA inserts = xcsMakeInserts();
    result = pcmSPIStrCmdSvr(argv[1], &inserts);
    insert = inserts.Arith1;
  } else if (how == "trusted") {
    result = pcmStartCommandServer(argv[1], &insert);
  } else {
    return 2;
  }
  printf("result=%08x insert=%u\n", result, insert);
  fflush(stdout);
  return 0;
}
