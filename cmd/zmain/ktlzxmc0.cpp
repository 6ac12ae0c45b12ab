// The controller's request loop and request dispatch.  Requests arrive on
// "IPCCPSet", the controller being its responder (terminus 1), and are
// served one at a time: connect an application to an agent ("ZMSA",
// ktlzxcag) and end the queue manager ("ZMSH", ktlzxend).  Between
// requests the loop runs the supervision pass, watches the status, carries
// out a pending immediate or preemptive end once the repository manager has
// finished, and ends the kernel when the last agent and fast-path
// application of an ending queue manager have gone.  A malformed request
// gets no reply and ends the queue manager through the stop path: only the
// group trusted with all of "@ipcc" can send one.
//
// The requester of "ZMSA" and "ZMSH" is identified by the kernel: it
// connected to the controller's socket before it sent (lib/zc ktlzcppr),
// and the connection whose pid is the requester's gives its user and
// group.  For "ZMSA" the pid is the request's own; for "ZMSH", which has
// none, it is the one the requester's end of the pipe records.  A request
// whose pid no connection bears is refused with 2035.
#include <pwd.h>
#include <unistd.h>

#include <cstring>

#include "zxc.h"

namespace {

// Turns of the loop between two supervision passes while requests keep
// coming, and turns allowed for the repository manager to finish before a
// pending end is carried out anyway.
constexpr i32 kRequestsPerPass = 10;
constexpr i32 kRepositoryTurns = 60;

// The data length of a received message (its "ZCP3" header lies in front).

// A malformed request, with a record that shows it.
xcsRC malformed(fn34::Row function, const void* request, u32 probe) {
  DumpChain* chain = nullptr;
  const u32 length = zcpMessageLength(request);
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Bad Message", request,
                  static_cast<u16>(length < 256 ? length : 256));
  xcsPDCR(function, probe, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(length), chain, 0);
  return xecSTOP;
}

bool isZM(const void* request) {
  return zcpMessageLength(request) >= sizeof(IPCCMessage) && memcmp(request, "ZM", 2) == 0;
}

u32 fastPathCount(const ZXEA* ea) {
  return std::atomic_ref<const u32>(ea->FastPathCount).load(std::memory_order_acquire);
}

// How long the loop waits for a request, in seconds (-1 without a limit).
i32 waitFor(const ZXEA* ea, u32 status) {
  const i32 beat = zxcTuning(zxcTUNE_EC_HEARTBEAT);
  if (zxcHasState(ea, zxcREPOSITORY_STOPPING)) return 1;
  if (status == zslSTATUS_QUIESCING) return (beat + 1) / 2;
  if (status == zslSTATUS_RUNNING) return zxcHasState(ea, zxcHEALTH_THREAD) ? zcpWAIT_FOREVER : beat;
  return 1;
}

}  // namespace

xcsRC zxcRequestLoop(ZXEA* ea) {
  XTR_FUNCTION(fn34::zxcRequestLoop);
  xcsRC result = 0;
  u32 status = 0;
  if (zapInquireStatus(&status) != 0) status = 0;
  i32 repositoryWait = kRepositoryTurns;
  bool quiesceSeen = false;
  for (bool done = false; !done;) {
    // 1, 2: a fatal condition, and the supervision pass.
    if (zxcHasState(ea, zxcFATAL_STOP)) {
      result = xecSTOP;
    } else if (static_cast<i32>(ea->RequestCountdown) <= 0) {
      result = zxcProcessChildren(ea, 0);
      ea->RequestCountdown = kRequestsPerPass;
      if (result == 0) result = zxcStartWLMServer(ea);
    }
    if (!zutIsStop(result)) {
      // 3, 4: one request, or the wait for it.
      void* request = nullptr;
      const xcsRC rc =
          zcpReceiveOnPipe(zxcProcess.RequestPipe, zcpRESPONDER, &request, waitFor(ea, status));
      if (rc == zrcC_E_TIMEOUT || rc == zrcC_E_SHUTDOWN) {
        ea->RequestCountdown = 0;
      } else if (rc == 0) {
        result = zxcProcessMessage(ea, request);
        ea->RequestCountdown = static_cast<u32>(static_cast<i32>(ea->RequestCountdown) - 1);
      } else {
        result = rc;
      }
      // 5: the status; the quiesce message once per run.
      const xcsRC src = zapInquireStatus(&status);
      if (src != 0) {
        zxcReport(src, fn34::zxcRequestLoop, 1);
        result = xecSTOP_ALL;
      } else if (status == zslSTATUS_QUIESCING && !quiesceSeen) {
        quiesceSeen = true;
        xcsDisplayMessageForSubpool(zxcProcess.Subpool, lpiRC_QUIESCE_STARTED_OK, xcsMakeInserts(),
                                    xcsDEST_LOG_16);
      }
    }
    // 6, 8: the stop path.
    if (zutIsStop(result) || status == zslSTATUS_ENDING_PREEMPTIVE) {
      zxcStopHealthThread(zxcProcess.Subpool);
      // A stop the health thread found is the run's result.
      if (result == 0) result = zxcProcess.HealthStop.load(std::memory_order_acquire);
      zxcPanicStopLQM(ea);
      zxcStopAgents(ea);
      break;
    }
    // 7: a pending end, and the end of an ending queue manager.
    if (ea->PendingStopType == zxcEND_IMMEDIATE || ea->PendingStopType == zxcEND_PREEMPTIVE) {
      const bool finished = zxcRepositoryFinished(ea) != 0;
      if (!finished && repositoryWait > 0) {
        --repositoryWait;
      } else {
        result = ea->PendingStopType == zxcEND_IMMEDIATE ? zxcForceStopLQM(ea) : zxcPanicStopLQM(ea);
        ea->PendingStopType = zxcEND_NONE;
        repositoryWait = 0;
        if (zapInquireStatus(&status) != 0) status = 0;
      }
    }
    if (status == zslSTATUS_QUIESCING || status == zslSTATUS_ENDING_IMMEDIATE) {
      ea->RequestCountdown = 0;
      u32 agents = 0;
      HSHMEMB last = NULL_HSHMEMB;
      for (u32 c = 0; c < 3; ++c) {
        agents += ea->LiveAgents[c];
        if (ea->LiveAgents[c] != 0) last = ea->AgentChain[c];
      }
      const u32 fastPath = fastPathCount(ea);
      if (zxcHasState(ea, zxcREPOSITORY_STARTED) && !zxcHasState(ea, zxcREPOSITORY_STOPPING) &&
          agents == 1 && fastPath == 0 && zxcAgentConnections(last) == 1) {
        // The last connection is the repository manager's.
        zxcSetState(ea, zxcREPOSITORY_STOPPING);
        zxcStopRepository(ea);
      } else if (agents == 0 && fastPath == 0 && zxcRepositoryFinished(ea) == 0 &&
                 repositoryWait > 0) {
        // Nothing is left but a repository manager that holds no
        // connection: it is asked to end before the kernel does, and waited
        // for as a pending end waits for it.
        if (!zxcHasState(ea, zxcREPOSITORY_STOPPING)) {
          zxcSetState(ea, zxcREPOSITORY_STOPPING);
          zxcStopRepository(ea);
        }
        --repositoryWait;
      } else if (agents == 0 && fastPath == 0) {
        done = true;
        zxcStopHealthThread(zxcProcess.Subpool);
        zxcStopWLMServer(ea);
        HQC none = NULL_HQC;
        u32 cc = 0, reason = 0;
        kpiTerminate(&zxcProcess.Context, &none, &cc, &reason);
        kpiShutdown(&zxcProcess.Context, status == zslSTATUS_QUIESCING ? 0 : 1);
      } else {
        XTR_PARMS("ulAgentCount(%d) ulFastPathCount(%d)", static_cast<int>(agents),
                  static_cast<int>(fastPath));
      }
    }
  }
  XTR_RETURN(result);
}

XCS_API xcsRC zxcProcessMessage(ZXEA* ea, void* request) {
  XTR_FUNCTION(fn34::zxcProcessMessage);
  if (!isZM(request)) XTR_RETURN(malformed(fn34::zxcProcessMessage, request, 1));
  XTR_RETURN(zxcVKIRequest(ea, request));
}

xcsRC zxcVerifyRequester(u32 pid) {
  XTR_FUNCTION(fn34::zxcVerifyRequester);
  constexpr i32 kPeerWaitMs = 1000;
  zxcProcess.RequesterVerified = false;
  zxcProcess.Requester = zcpPeer{};
  const xcsRC rc = zcpAcceptPeer(zxcProcess.PeerSocket, pid, kPeerWaitMs, &zxcProcess.Requester);
  XTR_PARMS("pid(%u) rc(%08x) uid(%u)", pid, rc, zxcProcess.Requester.Uid);
  zxcProcess.RequesterVerified = rc == 0;
  XTR_RETURN(rc);
}

bool zxcTrustedUser(u32 uid) {
  if (uid == 0 || uid == geteuid()) return true;
  const struct passwd* installation = getpwnam("vkm");
  return installation != nullptr && installation->pw_uid == uid;
}

XCS_API xcsRC zxcVKIRequest(ZXEA* ea, void* request) {
  XTR_FUNCTION(fn34::zxcVKIRequest);
  if (!isZM(request)) XTR_RETURN(malformed(fn34::zxcVKIRequest, request, 2));
  IPCCMessage head;
  memcpy(&head, request, sizeof head);
  const u32 length = zcpMessageLength(request);
  void* reply = nullptr;
  xcsRC rc = 0;
  if (head.Code == zimSTART_AGENT && length >= sizeof(ZMSA)) {
    u32 pid = 0;
    memcpy(&pid, static_cast<const u8*>(request) + offsetof(ZMSA, ProcessId), sizeof pid);
    zxcVerifyRequester(pid);
    rc = zxcConnectAgent(ea, static_cast<const ZMSA*>(request), &reply);
  } else if (head.Code == zimSHUTDOWN && length >= sizeof(ZMSH)) {
    const u32 pid = std::atomic_ref<u32>(zxcProcess.RequestPipe->Terminus[zcpINITIATOR].OwnerPid)
                        .load(std::memory_order_acquire);
    zxcVerifyRequester(pid);
    rc = zxcShutdownEC(ea, static_cast<const ZMSH*>(request), &reply);
  } else {
    // Another code, or a request shorter than its layout.
    XTR_RETURN(malformed(fn34::zxcVKIRequest, request, 3));
  }
  if (zutIsStop(rc)) XTR_RETURN(rc);
  ZCP2* pipe = zxcProcess.RequestPipe;
  if (zcpDeleteMessage(pipe, zcpRESPONDER) != 0) XTR_RETURN(xecSTOP);
  if (reply == nullptr) {
    // The handler could not build its reply: a bare one says so.
    xcsRC crc = zcpCreateMessage(pipe, zcpRESPONDER, sizeof(ZREN), &reply);
    if (crc != 0) {
      zxcReport(crc, fn34::zxcVKIRequest, 10);
      XTR_RETURN(xecSTOP);
    }
    ZREN r{};
    memcpy(r.Header.EyeCatcher, "ZREN", 4);
    r.Header.Code = zimNO_REPLY_OF_ITS_OWN;
    r.CompCode = 2;
    r.Reason = VKRC_UNEXPECTED_ERROR;
    memcpy(reply, &r, sizeof r);
  }
  const xcsRC src = zcpSendOnPipe(pipe, zcpRESPONDER);
  // A requester that has gone does not concern the loop.
  if (src != 0 && src != zrcC_E_INVALID_HANDLE) {
    zxcReport(src, fn34::zxcVKIRequest, 1);
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(xcsOK);
}
