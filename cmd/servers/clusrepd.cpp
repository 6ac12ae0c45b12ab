// clusrepd, the cluster repository manager of a queue manager.  So far it
// keeps no repository (that work is still to come), only the life the
// controller relies on: the execution controller starts it with the repository times
// and the queue manager's name.  It connects as the repository manager
// (which lets the controller mark the queue manager running), stays
// connected, and disconnects and ends when the controller posts the
// session anchor's repository event (the request to end), when a command
// message with command 1022 is got from "SYSTEM.CLUSTER.COMMAND.QUEUE", when
// its connection breaks, or when the queue manager has gone.
//
//   clusrepd -t<refresh> -s<sub> -p<pub> -g<grace> -c<maintain> -m <queue manager>
//
// Exit status: 0 when told to end, when the queue manager or the connection
// has gone; the low 8 bits of 0x7024 (36) for an option it does not take,
// of 0x7048 (72) without a queue manager name; 1 when the queue manager's
// subpools or session anchor cannot be joined, the connect is refused for
// good (an unknown name, a user not let in), or its event cannot be
// waited on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lpi.h"
#include "vkapi.h"
#include "xcsmutex.h"
#include "zst.h"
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
// The local connect option of the repository manager's connection.
constexpr u32 kRepositoryManager = 0x8000;
// The command that tells the repository manager to end.
constexpr VKLONG kEndCommand = 1022;
constexpr char kCommandQueue[] = "SYSTEM.CLUSTER.COMMAND.QUEUE";

int low8(xcsRC rc) { return static_cast<int>(rc & 0xFF); }

// The queue manager has gone: its controller ended, or its status says the
// run is over.
bool queueManagerGone(const LSAB* s) {
  const u32 pid = s->Controller.ProcessId;
  if (pid == 0 || xcsCheckProcess(static_cast<i32>(pid)) != 0) return true;
  u32 status = 0;
  return zapInquireStatus(&status) != 0 || status >= zslSTATUS_ENDED;
}

enum class Next { Wait, End, Failed };

// The event: posted (End), not yet (Wait), or not to be waited on.
Next lookAtEvent(const LSAB* s, HEV event, i32 ms) {
  const xcsRC rc = xcsWaitEventSem(event, ms);
  if (rc == 0 || queueManagerGone(s)) return Next::End;
  if (rc != xecL_W_TIMEOUT && rc != xecL_E_INTERRUPT) {
    fprintf(stderr, "clusrepd: the repository event cannot be waited on (%08x)\n", rc);
    return Next::Failed;
  }
  return Next::Wait;
}

// One waiting get from the command queue: End for the end command or a
// broken connection, Wait otherwise.
Next lookAtQueue(VKHCONN hconn, VKHOBJ queue) {
  VKMD md{};
  memcpy(md.StrucId, "MD  ", 4);
  md.Version = VKMD_VERSION_2;
  VKGMO gmo = VKGMO_DEFAULT;
  gmo.Options = VKGMO_WAIT | VKGMO_ACCEPT_TRUNCATED_MSG | VKGMO_FAIL_IF_QUIESCING;
  gmo.WaitInterval = kLookMs;
  char buffer[4096];
  VKLONG length = 0, cc = 0, rc = 0;
  VKGET(hconn, queue, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
  if (rc == VKRC_CONNECTION_BROKEN || rc == VKRC_Q_MGR_STOPPING) return Next::End;
  if (cc == VKCC_FAILED) return Next::Wait;
  PcfHeader h;
  if (length < static_cast<VKLONG>(sizeof h) || memcmp(md.Format, VKFMT_ADMIN, 8) != 0) {
    return Next::Wait;
  }
  memcpy(&h, buffer, sizeof h);
  return h.Command == kEndCommand ? Next::End : Next::Wait;
}

// Connects as the repository manager.  The controller may not serve
// connects yet when it has just started the manager (it starts it before
// its request loop runs), so a refused connect is tried again once a
// second until the request to end; a name the machine does not know or a
// user the queue manager refuses end the manager at once.
Next connectAsRepository(const std::string& name, const LSAB* s, HEV event, VKHCONN* hconn) {
  for (VKLONG said = 0;;) {
    LCNO lcno = zstLCNOTemplate;
    lcno.Options = kRepositoryManager;
    VKLONG cc = 0, rc = 0;
    lpiSPIVKConnect(name.c_str(), &lcno, nullptr, hconn, &cc, &rc);
    if (cc != VKCC_FAILED) return Next::Wait;
    if (rc == VKRC_Q_MGR_NAME_ERROR || rc == VKRC_NOT_AUTHORIZED) {
      fprintf(stderr, "clusrepd: the connect to queue manager %s is refused (%d)\n",
              name.c_str(), static_cast<int>(rc));
      return Next::Failed;
    }
    if (rc != said) {
      fprintf(stderr, "clusrepd: the connect to queue manager %s failed (%d); trying again\n",
              name.c_str(), static_cast<int>(rc));
      said = rc;
    }
    if (const Next next = lookAtEvent(s, event, kLookMs); next != Next::Wait) return next;
  }
}

// Connected as the repository manager until one of the ends; the command
// queue is read while it can be opened, else the event alone is watched.
int serve(const std::string& name, const LSAB* s, HEV event) {
  VKHCONN hconn = VKHC_UNUSABLE_HCONN;
  VKLONG cc = 0, rc = 0;
  if (const Next next = connectAsRepository(name, s, event, &hconn); next != Next::Wait) {
    return next == Next::Failed ? 1 : 0;
  }
  VKOD od{};
  memcpy(od.StrucId, "OD  ", 4);
  od.Version = VKOD_VERSION_1;
  od.ObjectType = VKOT_Q;
  memset(od.ObjectName, ' ', sizeof od.ObjectName);
  memcpy(od.ObjectName, kCommandQueue, sizeof kCommandQueue - 1);
  VKHOBJ queue = VKHO_UNUSABLE_HOBJ;
  VKOPEN(hconn, &od, VKOO_INPUT_SHARED | VKOO_FAIL_IF_QUIESCING, &queue, &cc, &rc);
  const bool queueOpen = cc != VKCC_FAILED;
  Next next = rc == VKRC_CONNECTION_BROKEN || rc == VKRC_Q_MGR_STOPPING ? Next::End : Next::Wait;
  while (next == Next::Wait) {
    next = lookAtEvent(s, event, queueOpen ? 0 : kLookMs);
    if (next == Next::Wait && queueOpen) next = lookAtQueue(hconn, queue);
  }
  if (queueOpen) VKCLOSE(hconn, &queue, VKCO_NONE, &cc, &rc);
  VKDISC(&hconn, &cc, &rc);
  return next == Next::Failed ? 1 : 0;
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
    exitCode = serve(name, s, s->RepositoryEvent);
    labpSessionAnchor = nullptr;
  }
  if (setConnected) xcsDisconnectSharedMem(set);
  if (ipccJoined) xcsTerminate(ipcc, xcsTERM_DETACH);
  if (poolJoined) xcsTerminate(subpool, xcsTERM_DETACH);
  return exitCode;
}
