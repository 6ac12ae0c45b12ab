// clusrepd, the cluster repository manager of a queue manager, as a
// stand-in: the execution controller starts it with the repository times
// and the queue manager's name, and it waits on the session anchor's
// repository event until the controller posts it (the request to end) or
// the queue manager has gone.  It does not connect to the queue manager yet.
//
//   clusrepd -t<refresh> -s<sub> -p<pub> -g<grace> -c<maintain> -m <queue manager>
//
// Exit status: 0 when told to end or when the queue manager has gone; the
// low 8 bits of 0x7024 (36) for an option it does not take, of 0x7048 (72)
// without a queue manager name; 1 when the queue manager's subpools or
// session anchor cannot be joined, or its event cannot be waited on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xcsmutex.h"
#include "zsl.h"
#include "zut.h"
#include "zutini.h"
#include "zutrc.h"

namespace {

constexpr u16 kQMgrAttributes = 0x2202;
// "@ipcc", where the event lives, is joined as the controller made it: not
// open to everybody.
constexpr u16 kIpccAttributes = 0x4001;
constexpr u32 kSessionSetClass = 3;
// How long one wait lasts before the manager looks whether the queue
// manager is still there.
constexpr i32 kLookMs = 1000;

int low8(xcsRC rc) { return static_cast<int>(rc & 0xFF); }

// The queue manager has gone: its controller ended, or its status says the
// run is over.
bool queueManagerGone(const LSAB* s) {
  const u32 pid = s->Controller.ProcessId;
  if (pid == 0 || xcsCheckProcess(static_cast<i32>(pid)) != 0) return true;
  u32 status = 0;
  return zapInquireStatus(&status) != 0 || status >= zslSTATUS_ENDED;
}

// Waits until the event is posted (0) or the queue manager has gone (0),
// or the wait fails (1).
int waitToEnd(const LSAB* s, HEV event) {
  for (;;) {
    const xcsRC rc = xcsWaitEventSem(event, kLookMs);
    if (rc == 0) return 0;
    if (queueManagerGone(s)) return 0;
    if (rc != xecL_W_TIMEOUT && rc != xecL_E_INTERRUPT) {
      fprintf(stderr, "clusrepd: the repository event cannot be waited on (%08x)\n", rc);
      return 1;
    }
  }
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
  HSUBPOOL subpool{}, ipcc{};
  bool poolJoined = false, ipccJoined = false, setConnected = false;
  xcsRC rc = xcsInitialize(xcsSCOPE_CONNECT, kQMgrAttributes, directory, prefix, &subpool);
  if (rc == xecI_I_ALREADY_INIT) rc = 0;
  poolJoined = rc == 0;
  const std::string ipccName = std::string(directory) + "/@ipcc";
  if (rc == 0) {
    rc = xcsInitialize(xcsSCOPE_CONNECT, kIpccAttributes, ipccName.c_str(), prefix, &ipcc);
    if (rc == xecI_I_ALREADY_INIT) rc = 0;
    ipccJoined = rc == 0;
  }
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  void* anchor = nullptr;
  if (rc == 0) {
    rc = xcsConnectSharedMem(subpool, zslSESSION_SET_NAME, kSessionSetClass, &set, &block, &mutex);
    setConnected = rc == 0;
  }
  if (rc == 0) rc = xcsHSHMEMBtoPTRFn(&block, &anchor);
  LSAB* s = static_cast<LSAB*>(anchor);
  // The anchor must be the named queue manager's, and its event one the
  // controller made before it started the manager.
  if (rc == 0 && (s == nullptr || memcmp(s->EyeCatcher, "LSAB", 4) != 0 ||
                  strncmp(s->QMgrNameString, name.c_str(), sizeof s->QMgrNameString) != 0 ||
                  xcsIsNullHQC(s->RepositoryEvent))) {
    rc = xecSTOP;
  }
  int exitCode = 1;
  if (rc != 0) {
    fprintf(stderr, "clusrepd: queue manager %s cannot be joined (%08x)\n", name.c_str(), rc);
  } else {
    labpSessionAnchor = s;
    exitCode = waitToEnd(s, s->RepositoryEvent);
    labpSessionAnchor = nullptr;
  }
  if (setConnected) xcsDisconnectSharedMem(set);
  if (ipccJoined) xcsTerminate(ipcc, xcsTERM_DETACH);
  if (poolJoined) xcsTerminate(subpool, xcsTERM_DETACH);
  return exitCode;
}
