// Connecting applications to agents: the controller's answer to "ZMSA".
//
// Pending: no agent is chosen or started yet.  A request passes the
// admission checks (create mode, the status, the repository manager's
// connection) and is then refused with 2195; the "ZRSA" reply carries the
// controller's pid, the queue manager's name and the XA resource-manager
// configuration as a connect reply does, and no pipes.  The agent anchors'
// chains stay empty, so the request loop and the supervision pass meet no
// agent.
#include <cstring>

#include "tmx.h"
#include "zxc.h"

namespace {

// Connect options the controller reads.
constexpr u32 kWhileQuiescing = 0x20;
constexpr u32 kRepositoryManager = 0x8000;
constexpr u32 kWhileCreating = 0x20000;

// The admission of a request: 0 with CompCode and Reason when it passes
// (and still has to find an agent), or the Reason that refuses it; *rc the
// function's own code (the status read's failure).
u32 admission(const ZXEA* ea, const ZMSA& request, xcsRC* rc) {
  *rc = 0;
  const u32 options = request.ConnectOptions;
  if (ea->Mode == zxcMODE_CREATE && (options & kWhileCreating) == 0) {
    return VKRC_CONNECTION_NOT_AUTHORIZED;
  }
  u32 status = 0;
  *rc = zapInquireStatus(&status);
  if (*rc != 0) return VKRC_UNEXPECTED_ERROR;
  if (status == zslSTATUS_QUIESCING && (options & kWhileQuiescing) == 0) return VKRC_Q_MGR_QUIESCING;
  if (status == zslSTATUS_ENDING_IMMEDIATE || status == zslSTATUS_ENDING_PREEMPTIVE) {
    return VKRC_Q_MGR_STOPPING;
  }
  if (ea->Mode != zxcMODE_CREATE && !zxcHasState(ea, zxcREPOSITORY_CONNECTED) &&
      (options & kRepositoryManager) == 0) {
    xtr_text("Bouncing VKCONN from non-repository application because the repository has not yet "
             "connected");
    return VKRC_Q_MGR_NOT_AVAILABLE;
  }
  return 0;
}

}  // namespace

XCS_API xcsRC zxcConnectAgent(ZXEA* ea, const ZMSA* request, void** reply) {
  XTR_FUNCTION(fn34::zxcConnectAgent);
  *reply = nullptr;
  ZMSA r;
  memcpy(&r, request, sizeof r);
  xcsRC rc = 0;
  u32 reason = admission(ea, r, &rc);
  // Admitted: choosing or starting an agent is not there yet.
  if (reason == 0) reason = VKRC_UNEXPECTED_ERROR;

  if (ea->RMConfigObtained == 0) {
    void* table = nullptr;
    u32 length = 0;
    if (tmxSetRMConfiguration(&table, &length) == 0) {
      zxcProcess.RMConfig = table;
      ea->RMConfigLength = table != nullptr ? length : 0;
      ea->RMConfigObtained = 1;
    }
  }
  const u32 configLength = ea->RMConfigObtained != 0 ? ea->RMConfigLength : 0;
  void* out = nullptr;
  const u32 total = static_cast<u32>(zimZRSALength(configLength));
  const xcsRC crc = zcpCreateMessage(zxcProcess.RequestPipe, zcpRESPONDER, total, &out);
  if (crc != 0) {
    zxcReport(crc, fn34::zxcConnectAgent, 1);
    XTR_RETURN(xecSTOP);
  }
  ZRSA z;
  memset(&z, 0, sizeof z);
  memcpy(z.Reply.Header.EyeCatcher, "ZRSA", 4);
  z.Reply.Header.Code = zimReplyCode(zimSTART_AGENT);
  z.Reply.CompCode = 2;
  z.Reply.Reason = static_cast<VKLONG>(reason);
  z.ControllerPid = ea->ProcessId;
  memcpy(z.QMgrName, labpSessionAnchor->QMgrName, sizeof z.QMgrName);
  z.ConnectionBlock = NULL_HSHMEMB;
  z.IdHandle = NULL_IDHDL;
  z.SuspendEvent = NULL_HEV;
  z.XAConfigLength = configLength;
  memset(out, 0, total);
  memcpy(out, &z, sizeof z);
  if (configLength != 0) {
    memcpy(static_cast<u8*>(out) + offsetof(ZRSA, XAConfig), zxcProcess.RMConfig, configLength);
  }
  *reply = out;
  XTR_RETURN(rc);
}

u32 zxcAgentConnections(const HSHMEMB& agentAnchor) {
  const ZXAB* a = zslBlock<ZXAB>(agentAnchor);
  return a != nullptr && memcmp(a->EyeCatcher, "ZXAB", 4) == 0 ? a->ConnectionCount : 0;
}
