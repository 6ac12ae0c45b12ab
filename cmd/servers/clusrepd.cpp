// clusrepd, the cluster repository manager of a queue manager, as a
// stand-in: the execution controller starts it with the repository times
// and the queue manager's name, and it waits until the controller asks it
// to end (the controller anchor's bit "repository stop requested") or the
// queue manager has gone.  It does not connect to the queue manager yet.
//
//   clusrepd -t<refresh> -s<sub> -p<pub> -g<grace> -c<maintain> -m <queue manager>
//
// Exit status: 0 when told to end or when the queue manager has gone; the
// low 8 bits of 0x7024 (36) for an option it does not take, of 0x7048 (72)
// without a queue manager name; 1 when the queue manager's subpools or
// session anchor cannot be joined.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zsl.h"
#include "zut.h"
#include "zutini.h"
#include "zutrc.h"

namespace {

constexpr u16 kQMgrAttributes = 0x2202;
constexpr u32 kSessionSetClass = 3;
constexpr i32 kLookMs = 100;  // how often it looks whether to end
// The controller anchor's state bit "repository stop requested".
constexpr u32 kRepositoryStopping = 0x10000;

int low8(xcsRC rc) { return static_cast<int>(rc & 0xFF); }

// The queue manager has gone: its controller ended, or its status says the
// run is over.
bool queueManagerGone(const LSAB* s) {
  const u32 pid = s->Controller.ProcessId;
  if (pid == 0 || xcsCheckProcess(static_cast<i32>(pid)) != 0) return true;
  u32 status = 0;
  return zapInquireStatus(&status) != 0 || status >= zslSTATUS_ENDED;
}

// The controller has asked the manager to end.
bool toldToEnd(const LSAB* s) {
  return (std::atomic_ref<const u32>(s->Controller.State).load(std::memory_order_acquire) &
          kRepositoryStopping) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  opterr = 0;
  for (int c; (c = getopt(argc, argv, "t:s:p:g:c:m:")) != -1;) {
    if (c == 'm') {
      name = optarg;
    } else if (c == '?' || c == ':') {
      fprintf(stderr, "clusrepd: option -%c is not valid\n", optopt);
      return low8(lpiRC_CSPRC_INVALID_ARGUMENTS);
    }
  }
  if (name.empty() || name.size() > zslNAME_LEN) return low8(lpiRC_CSPRC_Q_MGR_NAME_ERROR);
  static char prefix[zutPATH_LEN];
  static char directory[zutDIRNAME_MAX + 1];
  if (zutPreReadMachineIniFile(2, name.c_str(), prefix, directory, nullptr, nullptr) != 0 ||
      prefix[0] == '\0' || directory[0] == '\0') {
    fprintf(stderr, "clusrepd: queue manager %s is not known\n", name.c_str());
    return 1;
  }
  // Only the queue manager's subpool is joined: the stand-in learns that it
  // is told to end from the controller anchor's bit "repository stop
  // requested", which the controller sets before it posts the repository
  // event ("@ipcc"'s event waits for the manager that joins "@ipcc" too).
  HSUBPOOL subpool{};
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kQMgrAttributes, directory, prefix, &subpool);
  if (rc == xecI_I_ALREADY_INIT) rc = 0;
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  void* anchor = nullptr;
  if (rc == 0) rc = xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, kSessionSetClass, &set, &block, &mutex);
  if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&block, &anchor);
  LSAB* s = static_cast<LSAB*>(anchor);
  // The anchor must be the named queue manager's.
  if (rc == 0 && (s == nullptr || memcmp(s->EyeCatcher, "LSAB", 4) != 0 ||
                  strncmp(s->QMgrNameString, name.c_str(), sizeof s->QMgrNameString) != 0)) {
    rc = xecSTOP;
  }
  if (rc != 0) {
    fprintf(stderr, "clusrepd: queue manager %s cannot be joined (%08x)\n", name.c_str(), rc);
    return 1;
  }
  labpSessionAnchor = s;
  while (!queueManagerGone(s) && !toldToEnd(s)) xcsUSleep(static_cast<u32>(kLookMs) * 1000);
  labpSessionAnchor = nullptr;
  xcsDisconnectSharedMem(set);
  xcsTerminate(subpool, xcsTERM_DETACH);
  return 0;
}
