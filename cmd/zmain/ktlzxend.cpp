// Ending the queue manager: the controller's answer to "ZMSH" and the
// three stop routines.  A controlled end sets status 4 and lets the request
// loop wait for the last agent and fast-path application; an immediate end
// sets 8 and shuts the agents' pipes; a preemptive end sets 64 and leaves
// the agents to the loop's stop path.  While the repository manager runs an
// immediate or preemptive end is first recorded as pending and carried out
// by the loop once it has finished.
//
//   status  2 --type 0--> 4 --type 1--> 8 --type 2--> 64
//           2 --type 1--> 8;  2, 4, 8 --type 2--> 64
//   4 refuses type 0, 8 refuses types 0 and 1, 64 refuses 0 and 1 (2162);
//   type 2 on 64 counts as done, so that every preemptive end is answered.
#include <cstring>

#include "zfu.h"
#include "zxc.h"

namespace {

// The stop-class result of a failed status read or update, with its record.
xcsRC statusFailure(xcsRC rc, fn34::Row function, u32 probe) {
  zxcReport(rc, function, probe);
  return xecSTOP_ALL;
}

xcsRC setStatus(u32 status) {
  u32 now = 0;
  i32 c1 = 0, c2 = 0;
  return zxcInquireAndUpdateStatus(zslSTATUS_ANY, status, 0, 0, &now, &c1, &c2);
}

// The kernel's stop: its own code, or the Reason it reported.
xcsRC stopKernel(u32 mode) {
  u32 cc = 0, reason = 0;
  const xcsRC rc = kpiStop(&zxcProcess.Context, mode, &cc, &reason);
  return rc != 0 ? rc : reason;
}

// Shuts one pipe and wakes its responder's wait.
xcsRC shutAndWake(const ZCP1& handle) {
  xcsRC rc = zcpShutdownPipe(handle, nullptr);
  if (rc != 0) return rc;
  ZCP2* p = zslBlock<ZCP2>(handle.ControlBlock);
  if (p == nullptr) return 0;
  return zcpCancelReceive(p, zcpRESPONDER, zcpCANCEL_SHUT_OK);
}

}  // namespace

XCS_API xcsRC zxcShutdownEC(ZXEA* ea, const ZMSH* request, void** reply) {
  XTR_FUNCTION(fn34::zxcShutdownEC);
  *reply = nullptr;
  u32 type = 0;
  memcpy(&type, &request->EndType, sizeof type);
  XTR_PARMS("EndType(%u)", type);
  const bool repository = zxcHasState(ea, zxcREPOSITORY_STARTED);
  xcsRC rc = 0;
  // Only a requester the kernel vouches for, and only root, the
  // installation's user or the controller's own, may end the queue
  // manager: "@ipcc"'s group may be a restricted-mode application group.
  if (!zxcProcess.RequesterVerified || !zxcTrustedUser(zxcProcess.Requester.Uid)) {
    rc = VKRC_NOT_AUTHORIZED;
    type = zxcEND_NONE;
  } else if ((type == zxcEND_IMMEDIATE || type == zxcEND_PREEMPTIVE) && repository) {
    zxcSetState(ea, zxcREPOSITORY_STOPPING);
    rc = zxcStopRepository(ea);
  }
  if (!zutIsStop(rc) && rc != VKRC_NOT_AUTHORIZED) {
    switch (type) {
      case zxcEND_CONTROLLED:
        rc = zxcQuiesceStopLQM(ea);
        break;
      case zxcEND_IMMEDIATE:
      case zxcEND_PREEMPTIVE:
        if (repository) {
          // Carried out by the request loop once the repository manager
          // has finished: the reply says only that the end was accepted.
          ea->PendingStopType = type;
          rc = 0;
        } else {
          rc = type == zxcEND_IMMEDIATE ? zxcForceStopLQM(ea) : zxcPanicStopLQM(ea);
        }
        break;
      default:
        zutPDCROnZError(fn34::zxcShutdownEC, 25, nullptr);
        rc = VKRC_UNEXPECTED_ERROR;
        break;
    }
  }
  if (zutIsStop(rc)) XTR_RETURN(rc);
  void* out = nullptr;
  const xcsRC crc = zcpCreateMessage(zxcProcess.RequestPipe, zcpRESPONDER, sizeof(ZRSH), &out);
  if (crc != 0) {
    // No reply of its own: the dispatcher answers with "ZREN".
    zxcReport(crc, fn34::zxcShutdownEC, 26);
    XTR_RETURN(rc);
  }
  ZRSH z;
  memset(&z, 0, sizeof z);
  memcpy(z.Reply.Header.EyeCatcher, "ZRSH", 4);
  z.Reply.Header.Code = zimReplyCode(zimSHUTDOWN);
  z.Reply.CompCode = rc == 0 ? 0 : 2;
  z.Reply.Reason = static_cast<VKLONG>(rc);
  z.ControllerPid = ea->ProcessId;
  memcpy(out, &z, sizeof z);
  *reply = out;
  XTR_RETURN(rc);
}

XCS_API xcsRC zxcQuiesceStopLQM(ZXEA* ea) {
  XTR_FUNCTION(fn34::zxcQuiesceStopLQM);
  u32 status = 0;
  xcsRC rc = zapInquireStatus(&status);
  if (rc != 0) XTR_RETURN(statusFailure(rc, fn34::zxcQuiesceStopLQM, 27));
  if (status == zslSTATUS_QUIESCING || status == zslSTATUS_ENDING_IMMEDIATE ||
      status == zslSTATUS_ENDING_PREEMPTIVE) {
    XTR_RETURN(VKRC_Q_MGR_STOPPING);
  }
  rc = setStatus(zslSTATUS_QUIESCING);
  if (rc != 0) XTR_RETURN(statusFailure(rc, fn34::zxcQuiesceStopLQM, 28));
  kpiStartStopEvent(&zxcProcess.Context, 5);
  rc = stopKernel(0);
  zfuShutdownOAM(ea, zxcProcess.Subpool, 0);
  XTR_RETURN(rc);
}

XCS_API xcsRC zxcForceStopLQM(ZXEA* ea) {
  XTR_FUNCTION(fn34::zxcForceStopLQM);
  u32 status = 0;
  xcsRC rc = zapInquireStatus(&status);
  if (rc != 0) XTR_RETURN(statusFailure(rc, fn34::zxcForceStopLQM, 29));
  if (status == zslSTATUS_ENDING_IMMEDIATE || status == zslSTATUS_ENDING_PREEMPTIVE) {
    XTR_RETURN(VKRC_Q_MGR_STOPPING);
  }
  rc = setStatus(zslSTATUS_ENDING_IMMEDIATE);
  if (rc != 0) XTR_RETURN(statusFailure(rc, fn34::zxcForceStopLQM, 30));
  kpiStartStopEvent(&zxcProcess.Context, 6);
  rc = stopKernel(1);
  zfuShutdownOAM(ea, zxcProcess.Subpool, 0);
  XTR_RETURN(zutWorse(rc, zxcShutdownPipes(ea)));
}

XCS_API xcsRC zxcPanicStopLQM(ZXEA* ea) {
  XTR_FUNCTION(fn34::zxcPanicStopLQM);
  const xcsRC rc = setStatus(zslSTATUS_ENDING_PREEMPTIVE);
  if (rc != 0) {
    // 64 is final: a second preemptive end finds it set and is done.
    u32 status = 0;
    if (rc != zapW_FAIL || zapInquireStatus(&status) != 0 || status != zslSTATUS_ENDING_PREEMPTIVE) {
      XTR_RETURN(xecSTOP_ALL);
    }
  }
  stopKernel(1);
  zfuShutdownOAM(ea, zxcProcess.Subpool, 1);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcShutdownPipes(ZXEA* ea) {
  XTR_FUNCTION(fn34::zxcShutdownPipes);
  xcsRC result = 0;
  for (u32 c = 0; c < 3 && result == 0; ++c) {
    for (ZXAB* a = zslBlock<ZXAB>(ea->AgentChain[c]); a != nullptr && result == 0;
         a = zslBlock<ZXAB>(a->NextInClass)) {
      zxcMutex lock(&a->Mutex);
      if (lock.rc() != 0) {
        DumpChain* chain = nullptr;
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "AgentAnchor", a, sizeof *a);
        zxcReport(lock.rc(), fn34::zxcShutdownPipes, 1, chain);
        result = lock.rc();
        break;
      }
      result = zutWorse(result, shutAndWake(a->AgentPipe));
      // Threads waiting for reuse wake to a shut pipe and end.
      for (ZXAC* b = zslBlock<ZXAC>(a->FreeChain); b != nullptr && result == 0;
           b = zslBlock<ZXAC>(b->FreeChainLink)) {
        result = zutWorse(result, shutAndWake(b->ConnectionPipe));
      }
      const xcsRC rrc = lock.release();
      if (rrc != 0) {
        zxcReport(rrc, fn34::zxcShutdownPipes, 2);
        result = zutWorse(result, rrc);
      }
    }
  }
  XTR_RETURN(result);
}
