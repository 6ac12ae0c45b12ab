// The end command qmend (zslqm.h): sends the execution controller an end
// request "ZMSH" of the chosen kind on its request pipe, asks the channel
// library to stop the queue manager's channels and, for an immediate,
// preemptive or waited end, waits one second a turn until the controller's
// process has gone.  It takes no command lock: an end can reach a
// controller that a start command still waits for.
//
// A shut request pipe means that an end is already under way: no request
// is sent and the channels are still stopped.  A controlled end then ends
// with 2162 (exit 49) unless the channel stop fails; the other kinds wait
// until the queue manager no longer runs (no controller pid is known
// without a reply) and end as a successful end does.
#include <unistd.h>

#include <cstring>
#include <string>

#include "lpi.h"
#include "xcslrc.h"
#include "zcp.h"
#include "zsl.h"
#include "zslqm.h"
#include "zst.h"
#include "zut.h"
#include "zutini.h"
#include "zutrc.h"

namespace {

constexpr xcsRC kUsage = 0x5605;
constexpr xcsRC kBadArgument = 0x7027;
constexpr xcsRC kNotDefined = lpiRC_Q_MGR_DOES_NOT_EXIST;  // 0x7010
constexpr xcsRC kBadName = lpiRC_CSPRC_Q_MGR_NAME_ERROR;  // 0x7048
constexpr xcsRC kNotAvailable = 2059;
constexpr xcsRC kStopping = 2162;
constexpr xcsRC kBadHconn = 2018;
constexpr xcsRC kAlreadyEnding = 0x10008108;
constexpr u32 kNameMax = 48;
constexpr u32 kEndRequest = 1020;
constexpr i32 kReplyWaitSeconds = 10;
// Option words of the command line, the end type each sends.
constexpr u32 kControlled = 0, kImmediate = 1, kPreemptive = 2, kWaited = 3;

// The process's anchor: the interprocess subpool, the pipe, the
// controller's pid from the reply.
struct EQMAnchor {
  HSUBPOOL Subpool{};
  bool Attached = false;
  ZCP2* Pipe = nullptr;
  i32 ControllerPid = 0;
};
EQMAnchor gAnchor;

u32 replyWord(const void* reply, u32 offset) {
  u32 w = 0;
  memcpy(&w, static_cast<const char*>(reply) + offset, sizeof w);
  return w;
}

void endIpcc() {
  if (gAnchor.Attached) xcsTerminate(gAnchor.Subpool, xcsTERM_DETACH);
  gAnchor.Attached = false;
  gAnchor.Subpool = xcsIC_MINI_SUBPOOL;
}

// Sleeps a second a turn while the queue manager is there: its controller's
// process when the reply named it, else until the running check says it
// no longer runs.  progress is shown on passes 0, 20, 40 ... (before the
// sleep for a waited end, after it for the others).
void awaitGone(zslCommand* c, u32 type, u32 quiet, const char* name, const char* directory,
               const char* prefix) {
  const i32 pid = gAnchor.ControllerPid;
  // The running check needs the services; they ended with the pipe.
  if (pid == 0 && !c->Started) {
    HSUBPOOL subpool{};
    if (xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr, &subpool) == 0) {
      c->Started = 1;
      c->Subpool = subpool;
    }
  }
  auto there = [&] {
    return pid != 0 ? xcsCheckProcess(pid) == 0
                    : zslCheckIfRunning(directory, prefix) != kNotAvailable;
  };
  for (u32 pass = 0; there(); ++pass) {
    const bool show = !quiet && pass % 20 == 0;
    if (type == kWaited && show)
      oooDisplayMessage(0x8078, xcsMakeInserts(0, 0, name));
    xcsSleep(1);
    if (type != kWaited && show) {
      oooEnsureThreadBlock();
      zutDisplayCSPError(c->Subpool, 49, kAlreadyEnding, xcsMakeInserts(0));
    }
  }
}

xcsRC endBody(zslCommand* c, int argc, char** argv) {
  u32 type = kControlled, quiet = 0;
  char* name = nullptr;
  const char* bad = nullptr;
  xcsRC rc = zslGetEQMArgs(argc, argv, &type, &quiet, &name, &bad);
  c->Quiet = quiet;
  if (rc == kUsage) {
    c->UsageOnly = 1;
    return kBadArgument;
  }
  if (rc == kBadArgument) c->BadArgument = bad;
  if (rc != 0) return rc;
  c->QMName = name;
  c->SuccessResult = type == kControlled ? 0x7030 : 0x7052;
  char name48[kNameMax + 1] = {};
  zutCvtVKNameFromStr(name, name48, kNameMax);
  if (zutCheckValidName(name48, 0, 0, nullptr) != 0) return kBadName;

  char prefix[zutPATH_LEN] = {};
  char directory[zutPATH_LEN] = {};
  rc = zutPreReadMachineIniFile(4, name, prefix, directory, nullptr, nullptr);
  if (rc == 0 && prefix[0] == '\0') rc = kNotDefined;
  if (rc == 0) rc = zutCheckIfInstalled(directory, prefix);
  if (rc != 0) return rc;

  // The interprocess subpool of a running queue manager, or nothing.
  zslCommandStop(c);
  const std::string ipcc = std::string(directory) + "/@ipcc";
  rc = xcsInitialize(xcsSCOPE_CONNECT, 0x4001, ipcc.c_str(), prefix, &gAnchor.Subpool);
  if (rc == xecI_I_ALREADY_INIT) rc = 0;
  if (rc != 0) {
    gAnchor.Subpool = xcsIC_MINI_SUBPOOL;
    return kNotAvailable;
  }
  gAnchor.Attached = true;

  void* pipe = nullptr;
  rc = zslContactQM(name, gAnchor.Subpool, &pipe);
  if (rc == 0) {
    gAnchor.Pipe = static_cast<ZCP2*>(pipe);
    // The controller learns who asks from the kernel, through its socket,
    // held until the reply has come.
    i32 peer = -1;
    zcpConnectPeerSocket(prefix, directory, &peer);
    u32 compCode = 0, reason = 0;
    rc = zslRequestShutdown(type == kWaited ? kControlled : type, &gAnchor.ControllerPid,
                            &compCode, &reason);
    if (peer >= 0) zcpClosePeerSocket(peer);
    zcpDetachPipe(gAnchor.Pipe, zcpINITIATOR, 1);
    gAnchor.Pipe = nullptr;
  }
  const bool shut = rc == kStopping && gAnchor.ControllerPid == 0;

  VKHCONN hconn = -1;
  if (rc == 0 && (type == kControlled || type == kWaited)) {
    endIpcc();
    LCNO lcno{};
    memcpy(lcno.EyeCatcher, "LCNO", 4);
    lcno.Version = 1;
    lcno.Options = 0xA0;
    lcno.ConnectResult = -1;
    VKLONG cc = 0, creason = 0;
    lpiSPIVKConnect(name48, &lcno, nullptr, &hconn, &cc, &creason);
    if (cc == VKCC_FAILED) hconn = -1;
  }
  if (rc == 0 || rc == kStopping) {
    const u32 stopType = type == kWaited ? kControlled : type;
    xcsRC stop = rrxStopAllChannels(name, gAnchor.Subpool, hconn, stopType);
    if (stop == kBadHconn && hconn == -1) stop = 0;
    if (rc == 0 || stop != 0) rc = stop;
  }
  if (hconn != -1) {
    VKLONG cc = 0, dreason = 0;
    VKDISC(&hconn, &cc, &dreason);
  }
  endIpcc();

  if (shut && type != kControlled && rc == kStopping) rc = 0;
  if (rc == 0 && type != kControlled)
    awaitGone(c, type, quiet, name, directory, prefix);
  if (rc == kStopping && type == kWaited) {
    awaitGone(c, type, quiet, name, directory, prefix);
    rc = 0;
  }
  return rc;
}

}  // namespace

XCS_API xcsRC zslGetEQMArgs(int argc, char** argv, u32* endType, u32* quiet, char** name,
                            const char** bad) {
  XTR_FUNCTION(fn32::zslGetEQMArgs);
  *endType = kControlled;
  *quiet = 0;
  *name = nullptr;
  *bad = nullptr;
  if (argc == 2 && strcmp(argv[1], "?") == 0) XTR_RETURN(kUsage);
  int counted = 0, kinds = 0;
  const char* lastKind = nullptr;
  for (int c; (c = xugGetOpt(argc, argv, "wcipzz")) != -1;) {
    ++counted;
    const char* word = counted < argc ? argv[counted] : argv[argc - 1];
    switch (c) {
      case 'c': *endType = kControlled; break;
      case 'i': *endType = kImmediate; break;
      case 'p': *endType = kPreemptive; break;
      case 'w': *endType = kWaited; break;
      case 'z': *quiet = 1; continue;
      default:
        *bad = word;
        XTR_RETURN(kBadArgument);
    }
    ++kinds;
    lastKind = word;
  }
  const int at = xugoptind;
  if (at < argc && strlen(argv[at]) == 2 && (argv[at][0] == '-' || argv[at][0] == '/')) {
    *bad = argv[at];
    XTR_RETURN(kBadArgument);
  }
  if (kinds > 1) {
    *bad = lastKind;
    XTR_RETURN(kBadArgument);
  }
  if (at >= argc || strlen(argv[at]) > kNameMax) XTR_RETURN(kBadName);
  *name = argv[at];
  if (at + 1 < argc) {
    *bad = argv[at + 1];
    XTR_RETURN(kBadArgument);
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zslContactQM(const char* name, HSUBPOOL subpool, void** pipe) {
  XTR_FUNCTION(fn32::zslContactQM);
  XTR_PARMS("QMgr(%s)", name);
  ZCP2* p = nullptr;
  const xcsRC rc = zcpAttachPipe(subpool, zcpREQUEST_PIPE, ZCP1{}, zcpINITIATOR, &p,
                                 kReplyWaitSeconds, 1);
  *pipe = rc == 0 ? p : nullptr;
  if (rc == zrcC_E_INVALID_HANDLE) XTR_RETURN(kStopping);
  XTR_RETURN(rc == 0 ? xcsOK : kNotAvailable);
}

XCS_API xcsRC zslRequestShutdown(u32 endType, i32* controllerPid, u32* compCode, u32* reason) {
  XTR_FUNCTION(fn32::zslRequestShutdown);
  XTR_PARMS("EndType(%u)", endType);
  *controllerPid = 0;
  ZCP2* pipe = gAnchor.Pipe;
  void* message = nullptr;
  xcsRC rc = zcpCreateMessage(pipe, zcpINITIATOR, 16, &message);
  if (rc == 0) {
    const u32 words[4] = {0, kEndRequest, 0, endType};
    memcpy(message, words, sizeof words);
    memcpy(message, "ZMSH", 4);
    rc = zcpSendOnPipe(pipe, zcpINITIATOR);
  }
  if (rc != 0) XTR_RETURN(kNotAvailable);
  for (;;) {
    void* reply = nullptr;
    rc = zcpReceiveOnPipe(pipe, zcpINITIATOR, &reply, zcpWAIT_DEFAULT);
    if (rc == 0 && reply != nullptr) {
      *compCode = replyWord(reply, 12);
      *reason = replyWord(reply, 16);
      *controllerPid = static_cast<i32>(replyWord(reply, 20));
      zcpDeleteMessage(pipe, zcpINITIATOR);
      XTR_RETURN(static_cast<xcsRC>(*reason));
    }
    if (rc != zrcC_E_INVALID_HANDLE && rc != zrcC_E_TIMEOUT && rc != zrcC_E_SHUTDOWN)
      XTR_RETURN(kNotAvailable);
    if (xcsCheckProcess(static_cast<i32>(pipe->Terminus[zcpRESPONDER].OwnerPid)) != 0)
      XTR_RETURN(kNotAvailable);
  }
}

XCS_API int zslEndMain(int argc, char** argv) {
  XTR_FUNCTION(fn32::zslEndMain);
  zslCommand c = zslCommandOf(argc > 0 ? argv[0] : "qmend", {kUsage}, 0x7030);
  const u32 exitCode = zslCommandMain(&c, argc, argv, endBody);
  endIpcc();
  XTR_RETURN(static_cast<int>(exitCode));
}
