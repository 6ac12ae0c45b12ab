// The agent binding's connection and transport: the standard binding's
// function table, obtaining an agent from the execution controller,
// attaching the pipes, one request and its reply on the connection pipe
// (in "ZMSX" segments when it is long, or in a buffer the agent makes when
// this end may not), the health check while a reply is awaited, and the
// connection's three endings (clear-up, thread clean-up, break).
//
// Every wait is a receive with the pipe's own time-out, the application
// heartbeat the controller gave the pipe; a time-out is followed by a check
// that the controller and the agent still live, and a dead one gives
// 2/2009.  Nothing else is added to a round trip.
#include <csetjmp>
#include <cstring>

#include "xcsmutex.h"
#include "xcsos.h"
#include "xcsshm.h"
#include "zfp.h"
#include "zii.h"
#include "ztm.h"
#include "zutrc.h"

namespace {

constexpr u32 kMultiThreadedProcess = VKM_THREADED ? 1 : 0;

// Where the connect of this thread runs: the data path and the queue
// manager's directory name, which the controller's peer socket needs.
thread_local const char* tDataPath = nullptr;
thread_local const char* tDirName = nullptr;

void fail(VKLONG* compCode, VKLONG* reason, VKLONG r) {
  *compCode = 2;
  *reason = r;
}

// The result of attaching a pipe, as CompCode and Reason.
void mapAttach(xcsRC rc, VKLONG* compCode, VKLONG* reason) {
  if (rc == 0) return;
  if (rc == zrcC_E_NO_RESOURCE) return fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
  if (rc == lrcE_RESOURCE_PROBLEM) return fail(compCode, reason, VKRC_RESOURCE_PROBLEM);
  if (rc == zrcC_E_INVALID_HANDLE || rc == zrcC_E_IPCC_NOT_AVAILABLE || zutIsStop(rc)) {
    return fail(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
  }
  if (!zutAlreadyReported(rc)) zutDoPDCROnCSError(rc, fn32::ziiConnectToAgent, 1, nullptr);
  fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
}

VKLONG replyWord(const void* reply, u64 offset) { return zimGet<VKLONG>(reply, offset); }

// A receive on terminus 0 with the pipe's own time-out, health-checking
// the controller and the agent at every expiry: 0 with the message, else
// the failure.
xcsRC awaitReply(PCD* pcd, ZCP2* pipe, void** reply) {
  for (;;) {
    *reply = nullptr;
    const xcsRC rc = zcpReceiveOnPipe(pipe, zcpINITIATOR, reply, zcpWAIT_DEFAULT);
    if (rc == 0 && *reply != nullptr) return 0;
    if (rc != zrcC_E_TIMEOUT) return rc == 0 ? zrcC_E_INVALID_HANDLE : rc;
    const xcsRC health = ziiHealthCheck(pcd, 0);
    if (health != 0) return health;
  }
}


// The first 20 bytes of an answer the agent gave to a request or to one of
// its segments, under the label that says which, while the thread traces.
void traceAnswer(const char* label, const void* answer) {
  const XIHT* t = xihThreadBlock();
  if (t == nullptr || !t->TraceFlag || answer == nullptr) return;
  xtr_text(label);
  const u32 n = zcpMessageLength(answer);
  xtr_data(fn32::ziiVSendReceiveAgent, answer,
           static_cast<u16>(n < sizeof(VKIReply) ? n : sizeof(VKIReply)));
}

// Sends the prepared message: a shut pipe is a broken connection, any
// other failure a stop.
xcsRC send(ZCP2* pipe, VKLONG* compCode, VKLONG* reason) {
  const xcsRC rc = zcpSendOnPipe(pipe, zcpINITIATOR);
  if (rc == 0) return 0;
  if (rc == zrcC_E_INVALID_HANDLE) {
    fail(compCode, reason, VKRC_CONNECTION_BROKEN);
    return rc;
  }
  fail(compCode, reason, static_cast<VKLONG>(xecSTOP));
  return xecSTOP;
}

// Copies the next bytes of a request's parts in order, moving the cursor
// (part, offset within it) on.
__attribute__((noinline)) void copyParts(u8* to, u64 bytes, u32 parts, const void* const* addresses,
                                         const u64* lengths, volatile u32* part, volatile u64* within) {
  while (bytes > 0 && *part < parts) {
    const u64 left = lengths[*part] - *within;
    const u64 n = left < bytes ? left : bytes;
    if (n > 0) memcpy(to, static_cast<const u8*>(addresses[*part]) + *within, n);
    to += n;
    bytes -= n;
    *within = *within + n;
    if (*within == lengths[*part]) {
      *part = *part + 1;
      *within = 0;
    }
  }
}

bool hasSubpool(const HSUBPOOL& s) { return memcmp(&s, &xcsIC_NULL_SUBPOOL, sizeof s) != 0; }

}  // namespace

// ---------------------------------------------------------------------------
// The table.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiInitialise(BindingFunctionTable* t) {
  XTR_FUNCTION(fn32::ziiInitialise);
  // Every slot but 0 and the empty 56; the XA calls as the table's plain
  // slot type.
#define ZST_SLOT(index, name, arguments) \
  if constexpr ((index) != 0) t->name = zii##name;
#define ZST_XA(index, name) t->name = ziiAsSlot(&zii##name);
#define ZST_EMPTY(index, name)
#include "zstslots.def"
  // Slot 0 last: a table counts as filled once it is set.
  t->ConnectToAgent = ziiConnectToAgent;
  XTR_RETURN(xcsOK);
}

// ---------------------------------------------------------------------------
// Obtaining an agent.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiConnectToAgent(const char* qmName, const char* prefix, const char* directory,
                                CLIAS* anchor, PCD* pcd, VKLONG agentClass, VKLONG* compCode,
                                VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiConnectToAgent);
  (void)qmName;
  *compCode = 0;
  *reason = 0;
  xcsRC rc = zcpAttachPipe(pcd->Subpool, zcpREQUEST_PIPE, ZCP1{}, zcpINITIATOR, &pcd->ControllerPipe,
                           zcpWAIT_DEFAULT, 1);
  mapAttach(rc, compCode, reason);
  if (*compCode != 0) {
    pcd->ControllerPipe = nullptr;
    XTR_RETURN(rc);
  }
  pcd->State |= zstPCD_CONTROLLER_PIPE;
  tDataPath = prefix;
  tDirName = directory;
  rc = ziiStartAgent(anchor, pcd, agentClass, compCode, reason);
  tDataPath = tDirName = nullptr;
  if (rc != 0 && *compCode == 0) fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
  if (*compCode == 0) pcd->State |= zstPCD_AGENT_OBTAINED;
  zcpDetachPipe(pcd->ControllerPipe, zcpINITIATOR, 1);
  pcd->ControllerPipe = nullptr;
  pcd->State &= ~zstPCD_CONTROLLER_PIPE;
  if (*compCode != 0) XTR_RETURN(rc);

  if (pcd->StartConnection != 0) {
    rc = zcpAttachPipe(pcd->Subpool, nullptr, pcd->AgentPipeHandle, zcpINITIATOR, &pcd->AgentPipe,
                       zcpWAIT_DEFAULT, 1);
    mapAttach(rc, compCode, reason);
    if (*compCode != 0) {
      pcd->AgentPipe = nullptr;
      XTR_RETURN(rc);
    }
    pcd->State |= zstPCD_AGENT_PIPE;
    void* m = nullptr;
    rc = zcpCreateMessage(pcd->AgentPipe, zcpINITIATOR, sizeof(ZMST), &m);
    if (rc == 0) {
      ZMST st{};
      memcpy(st.Header.EyeCatcher, "ZMST", 4);
      st.Header.Code = zimSTART_CONNECTION;
      st.ConnectionBlock = pcd->ConnectionBlock;
      memcpy(m, &st, sizeof st);
      rc = zcpSendOnPipe(pcd->AgentPipe, zcpINITIATOR);
    }
    if (rc != 0) {
      fail(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
      XTR_RETURN(rc);
    }
    void* reply = nullptr;
    rc = awaitReply(pcd, pcd->AgentPipe, &reply);
    if (rc != 0) {
      fail(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
      XTR_RETURN(rc);
    }
    *compCode = replyWord(reply, 12);
    *reason = replyWord(reply, 16);
    if (zcpDeleteMessage(pcd->AgentPipe, zcpINITIATOR) != 0) fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    if (*compCode != 0) XTR_RETURN(xcsOK);
    zcpDetachPipe(pcd->AgentPipe, zcpINITIATOR, 1);
    pcd->AgentPipe = nullptr;
    pcd->State &= ~zstPCD_AGENT_PIPE;
  }
  rc = zcpAttachPipe(pcd->Subpool, nullptr, pcd->ConnectionPipeHandle, zcpINITIATOR,
                     &pcd->ConnectionPipe, zcpWAIT_DEFAULT, 1);
  mapAttach(rc, compCode, reason);
  if (*compCode != 0) {
    pcd->ConnectionPipe = nullptr;
    XTR_RETURN(rc);
  }
  pcd->State |= zstPCD_CONNECTION_PIPE;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC ziiStartAgent(CLIAS*, PCD* pcd, VKLONG agentClass, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiStartAgent);
  *compCode = 0;
  *reason = 0;
  ZCP2* pipe = pcd->ControllerPipe;
  // The controller knows who asks from the kernel, through its socket; the
  // connection is held until the answer has come.
  i32 peer = -1;
  if (tDataPath != nullptr && tDirName != nullptr) zcpConnectPeerSocket(tDataPath, tDirName, &peer);
  ZMSA m{};
  memcpy(m.Header.EyeCatcher, "ZMSA", 4);
  m.Header.Code = zimSTART_AGENT;
  m.ProcessId = pcd->Identity.OwnerProcess;
  m.ThreadId = pcd->Identity.OwnerThread;
  m.Threaded = kMultiThreadedProcess;
  m.ConnectOptions = pcd->ConnectOptions;
  m.AgentClass = static_cast<u32>(agentClass);
  HQC token = NULL_HQC;
  xlsGetRecoveryToken(1, &token);
  static_assert(sizeof token <= sizeof m.RecoveryToken);
  memcpy(m.RecoveryToken, &token, sizeof token);
  void* out = nullptr;
  xcsRC rc = zcpCreateMessage(pipe, zcpINITIATOR, sizeof m, &out);
  if (rc == 0) {
    memcpy(out, &m, sizeof m);
    rc = zcpSendOnPipe(pipe, zcpINITIATOR);
  }
  void* reply = nullptr;
  if (rc == 0) {
    for (;;) {
      rc = zcpReceiveOnPipe(pipe, zcpINITIATOR, &reply, zcpWAIT_DEFAULT);
      if (rc == 0 && reply != nullptr) break;
      if (rc != zrcC_E_TIMEOUT || xcsCheckProcess(static_cast<i32>(pipe->Terminus[zcpRESPONDER].OwnerPid)) != 0) {
        if (rc == 0) rc = zrcC_E_INVALID_HANDLE;
        break;
      }
    }
  }
  if (peer >= 0) zcpClosePeerSocket(peer);
  if (rc != 0) {
    fail(compCode, reason, VKRC_Q_MGR_NOT_AVAILABLE);
    XTR_RETURN(xcsOK);
  }
  const u32 got = zcpMessageLength(reply);
  if (got >= sizeof(ZRSA) && zimIs(reply, {{'Z', 'R', 'S', 'A'}, zimReplyCode(zimSTART_AGENT)})) {
    ZRSA z;
    memcpy(&z, reply, sizeof z);
    pcd->AgentPipeHandle = z.AgentPipe;
    pcd->ConnectionPipeHandle = z.ConnectionPipe;
    pcd->ControllerPid = static_cast<i32>(z.ControllerPid);
    pcd->AgentPid = static_cast<i32>(z.AgentPid);
    pcd->ConnectionBlock = z.ConnectionBlock;
    pcd->StartConnection = z.StartConnection;
    pcd->AgentGeneration = z.UseCount;
    if (z.Reply.CompCode == 0) {
      xlsSetSuspendEvent(pcd->Subpool, z.SuspendEvent);
      const u64 config = z.XAConfigLength;
      // A descriptor keeps the list of its first agent.
      if (config != 0 && zimZRSALength(z.XAConfigLength) <= got &&
          pcd->ThreadAssociations == nullptr) {
        ztmProcessRMConfig(static_cast<const u8*>(reply) + offsetof(ZRSA, XAConfig),
                           z.XAConfigLength, &pcd->ThreadAssociations);
      }
    }
  }
  if (got >= sizeof(VKIReply)) {
    *compCode = replyWord(reply, 12);
    *reason = replyWord(reply, 16);
  } else {
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
  }
  if (zcpDeleteMessage(pipe, zcpINITIATOR) != 0) fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
  XTR_RETURN(xcsOK);
}

// ---------------------------------------------------------------------------
// The transport.
// ---------------------------------------------------------------------------
XCS_API xcsRC ziiHealthCheck(PCD* pcd, u32) {
  XTR_FUNCTION(fn32::ziiHealthCheck);
  xcsRC rc = xcsCheckProcess(pcd->ControllerPid);
  if (rc == 0) {
    rc = xcsCheckProcess(pcd->AgentPid);
    if (rc != 0) {
      VKLONG cc = 0, rs = 0;
      ziiFinishedWithAgent(pcd, &cc, &rs);
    }
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC ziiFinishedWithAgent(PCD* pcd, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiFinishedWithAgent);
  *compCode = 0;
  *reason = 0;
  pcd->IdHandles[0] = NULL_IDHDL;
  pcd->IdHandles[1] = NULL_IDHDL;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC ziiSendReceiveAgent(PCD* pcd, void** reply, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSendReceiveAgent);
  *reply = nullptr;
  ZCP2* pipe = pcd->ConnectionPipe;
  xcsRC rc = send(pipe, compCode, reason);
  if (rc != 0) XTR_RETURN(rc);
  rc = awaitReply(pcd, pipe, reply);
  if (rc != 0) {
    fail(compCode, reason, VKRC_CONNECTION_BROKEN);
    XTR_RETURN(rc);
  }
  if (zcpMessageLength(*reply) < sizeof(VKIReply)) {
    zcpDeleteMessage(pipe, zcpINITIATOR);
    *reply = nullptr;
    fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    XTR_RETURN(xecSTOP);
  }
  *compCode = replyWord(*reply, 12);
  *reason = replyWord(*reply, 16);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC ziiSendReceiveEC(PCD* pcd, void** reply, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiSendReceiveEC);
  *reply = nullptr;
  if ((pcd->State & zstPCD_BROKEN) != 0 || xcsCheckProcess(pcd->ControllerPid) != 0) {
    fail(compCode, reason, VKRC_CONNECTION_BROKEN);
    XTR_RETURN(xcsOK);
  }
  ZCP2* pipe = pcd->ControllerPipe;
  xcsRC rc = send(pipe, compCode, reason);
  if (rc != 0) XTR_RETURN(rc);
  for (;;) {
    rc = zcpReceiveOnPipe(pipe, zcpINITIATOR, reply, zcpWAIT_DEFAULT);
    if (rc == 0 && *reply != nullptr) break;
    if (rc != zrcC_E_TIMEOUT || xcsCheckProcess(pcd->ControllerPid) != 0) {
      fail(compCode, reason, VKRC_CONNECTION_BROKEN);
      XTR_RETURN(rc);
    }
  }
  *compCode = replyWord(*reply, 12);
  *reason = replyWord(*reply, 16);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC ziiCreateIPCCMessage(PCD* pcd, ZCP2* pipe, u32 size, void** message, VKLONG* compCode,
                                   VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiCreateIPCCMessage);
  *message = nullptr;
  // A descriptor whose connect never got its pipe (or whose pipe went with
  // a break) has nothing to send on.
  if (pipe == nullptr) {
    fail(compCode, reason, VKRC_CONNECTION_BROKEN);
    XTR_RETURN(zrcC_E_INVALID_HANDLE);
  }
  const xcsRC rc = zcpCreateMessage(pipe, zcpINITIATOR, size, message);
  if (rc == 0) XTR_RETURN(xcsOK);
  const bool connection = pipe == pcd->ConnectionPipe;
  if ((rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC || rc == xecS_E_NEED_TO_BE_OWNER) && connection) {
    XTR_RETURN(ziiAgentCreateMessage(pcd, size, message, compCode, reason));
  }
  if (rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC || rc == xecS_E_NEED_TO_BE_OWNER ||
      rc == zrcC_E_NO_RESOURCE) {
    fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    XTR_RETURN(rc);
  }
  if (rc == zrcC_E_INVALID_HANDLE) {
    fail(compCode, reason, VKRC_CONNECTION_BROKEN);
    XTR_RETURN(rc);
  }
  if (!zutAlreadyReported(rc)) zutDoPDCROnCSError(rc, fn32::ziiCreateIPCCMessage, 1, nullptr);
  fail(compCode, reason, static_cast<VKLONG>(xecSTOP));
  XTR_RETURN(xecSTOP);
}

XCS_API xcsRC ziiAgentCreateMessage(PCD* pcd, u32 size, void** message, VKLONG* compCode,
                                    VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiAgentCreateMessage);
  *message = nullptr;
  ZCP2* pipe = pcd->ConnectionPipe;
  void* m = nullptr;
  xcsRC rc = zcpCreateMessage(pipe, zcpINITIATOR, sizeof(ZMCP), &m);
  if (rc != 0) {
    if (!zutIsStop(rc)) zutDoPDCROnCSError(rc, fn32::ziiAgentCreateMessage, 1, nullptr);
    fail(compCode, reason, static_cast<VKLONG>(xecSTOP));
    XTR_RETURN(xecSTOP);
  }
  ZMCP c{};
  memcpy(c.Header.EyeCatcher, "ZMCP", 4);
  c.Header.Code = zimCREATE_BUFFER;
  c.Size = size;
  memcpy(m, &c, sizeof c);
  void* reply = nullptr;
  rc = ziiSendReceiveAgent(pcd, &reply, compCode, reason);
  if (reply == nullptr) XTR_RETURN(rc);
  if (*compCode != 0 || zcpMessageLength(reply) < size) {
    zcpDeleteMessage(pipe, zcpINITIATOR);
    if (*compCode == 0) fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
    XTR_RETURN(xcsOK);
  }
  // The agent's buffer becomes this end's outgoing message.
  PipeTerminus& in = pipe->Terminus[zcpINITIATOR];
  PipeTerminus& outEnd = pipe->Terminus[zcpRESPONDER];
  outEnd.Message = in.Message;
  outEnd.MessageState = in.MessageState;
  in.Message = NULL_HSHMEMB;
  in.MessageState = zcpMSG_NONE;
  static_cast<ZCP3*>(reply)[-1].Length = size;
  *message = reply;
  XTR_RETURN(xcsOK);
}

// A request made of parts, whole or in segments of the connection's
// largest pipe message; the answer to its last segment is the reply.
XCS_API xcsRC ziiVSendReceiveAgent(PCD* pcd, u32 parts, const void* const* addresses,
                                   const u64* lengths, const VKLONG* reasons, void** reply,
                                   VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn32::ziiVSendReceiveAgent);
  *reply = nullptr;
  u64 total = 0;
  for (u32 i = 0; i < parts; ++i) total += lengths[i];
  const u64 limit = pcd->MaxSegmentLength > 0 ? u64(pcd->MaxSegmentLength) : 0;
  const zimSegmentPlan plan = zimRequestSegments(total, limit);
  if (plan.MessageSize > 0xFFFFFFFFull || total > 0xFFFFFFFFull) {
    fail(compCode, reason, VKRC_STORAGE_NOT_AVAILABLE);
    XTR_RETURN(zrcC_E_NO_RESOURCE);
  }
  ZCP2* pipe = pcd->ConnectionPipe;
  void* m = nullptr;
  xcsRC rc = ziiCreateIPCCMessage(pcd, pipe, static_cast<u32>(plan.MessageSize), &m, compCode, reason);
  if (m == nullptr) XTR_RETURN(rc);
  u8* out = static_cast<u8*>(m);
  // Where the copy stands, read again after a fault.
  volatile u32 part = 0;
  volatile u64 within = 0;
  // Copies the next bytes of the parts in order, under a recovery point: a
  // fault while reading a caller's part ends the call with that part's
  // reason, and the unsent message is released.
  auto copy = [&](u8* to, u64 bytes) -> bool {
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
      zcpDeleteMessage(pipe, zcpRESPONDER);
      fail(compCode, reason, part < parts ? reasons[part] : VKRC_UNEXPECTED_ERROR);
      return false;
    }
    const bool guarded = xcsErrorRecovery(jump) == 0;
    copyParts(to, bytes, parts, addresses, lengths, &part, &within);
    if (guarded) xcsUnsetErrorRecovery();
    return true;
  };
  if (!plan.segmented()) {
    if (!copy(out, total)) XTR_RETURN(xcsOK);
    rc = ziiSendReceiveAgent(pcd, reply, compCode, reason);
    traceAnswer("IPCC Reply Message ", *reply);
    XTR_RETURN(rc);
  }
  for (u64 k = 0; k < plan.Count; ++k) {
    const u64 bytes = zimSegmentBytes(plan, total, k);
    ZMSX s{};
    memcpy(s.Reply.Header.EyeCatcher, "ZMSX", 4);
    s.Reply.Header.Code = zimSEGMENT;
    s.SegmentFlag = zimSegmentFlag(k, plan.Count);
    s.DataLength = static_cast<u32>(bytes);
    s.TotalLength = static_cast<u32>(total);
    memcpy(out, &s, sizeof s);
    if (!copy(out + sizeof s, bytes)) XTR_RETURN(xcsOK);
    rc = ziiSendReceiveAgent(pcd, reply, compCode, reason);
    traceAnswer(k + 1 == plan.Count ? "IPCC Reply Message " : "IPCC Segment Reply", *reply);
    if (*reply == nullptr || k + 1 == plan.Count) XTR_RETURN(rc);
    const u32 code = zimGet<u32>(*reply, 4);
    if (code != zimReplyCode(zimSEGMENT) && code != zimNO_ROOM && code != zimNOT_RECOGNISED) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Bad Message", *reply, sizeof(VKIReply));
      xcsPDCR(fn32::ziiVSendReceiveAgent, 1, xecF_E_UNEXPECTED_RC,
              xcsMakeInserts(static_cast<u32>(k), static_cast<u32>(plan.Count)), chain, 0);
      zcpDeleteMessage(pipe, zcpINITIATOR);
      *reply = nullptr;
      fail(compCode, reason, VKRC_UNEXPECTED_ERROR);
      XTR_RETURN(xecSTOP);
    }
    if (*compCode != 0) XTR_RETURN(xcsOK);  // the caller releases the answer
    zcpDeleteMessage(pipe, zcpINITIATOR);
    *reply = nullptr;
  }
  XTR_RETURN(xcsOK);
}

// ---------------------------------------------------------------------------
// The endings.
// ---------------------------------------------------------------------------
namespace {

void detachAll(PCD* p, u32 disconnect) {
  if (p->ConnectionPipe != nullptr) zcpDetachPipe(p->ConnectionPipe, zcpINITIATOR, disconnect);
  if (p->AgentPipe != nullptr) zcpDetachPipe(p->AgentPipe, zcpINITIATOR, disconnect);
  if (p->ControllerPipe != nullptr) zcpDetachPipe(p->ControllerPipe, zcpINITIATOR, disconnect);
  p->ConnectionPipe = p->AgentPipe = p->ControllerPipe = nullptr;
  p->State &= ~(zstPCD_CONNECTION_PIPE | zstPCD_AGENT_PIPE | zstPCD_CONTROLLER_PIPE);
}

void endSubpool(PCD* p) {
  if (p->OwnSubpool != 0 && hasSubpool(p->Subpool)) {
    xcsTerminate(p->Subpool, xcsTERM_DETACH);
    p->Subpool = xcsIC_NULL_SUBPOOL;
    p->OwnSubpool = 0;
  }
}

}  // namespace

XCS_API xcsRC ziiClearUpAgent(PCD** pcdp, CLIAS*) {
  XTR_FUNCTION(fn32::ziiClearUpAgent);
  PCD* p = *pcdp;
  bool shut = false;
  ZCP2* pipe = p->ConnectionPipe;
  // A connection the agent may keep is left for it; otherwise the agent
  // is told the connection ends, without waiting for an answer.
  if (pipe != nullptr && (p->State & zstPCD_REUSABLE) == 0 &&
      pipe->Terminus[zcpINITIATOR].MessageState == zcpMSG_NONE) {
    void* m = nullptr;
    const xcsRC rc = zcpCreateMessage(pipe, zcpINITIATOR, static_cast<u32>(zimZMET_LENGTH), &m);
    if (rc == zrcC_E_INVALID_HANDLE) {
      shut = true;
    } else if (rc == 0) {
      zimSetHeader(m, {{'Z', 'M', 'E', 'T'}, zimEND_CONNECTION});
      const xcsRC s = zcpSendOnPipe(pipe, zcpINITIATOR);
      if (s != 0 && s != zrcC_E_INVALID_HANDLE && !zutAlreadyReported(s)) {
        zutDoPDCROnCSError(s, fn32::ziiClearUpAgent, 1, nullptr);
      }
    }
  }
  if (hasSubpool(p->Subpool)) xlsSetSuspendEvent(p->Subpool, NULL_HEV);
  if (pipe != nullptr) zcpDetachPipe(pipe, zcpINITIATOR, 0);
  p->ConnectionPipe = nullptr;
  p->State &= ~zstPCD_CONNECTION_PIPE;
  p->IdHandles[2] = NULL_IDHDL;
  if (!shut) {
    detachAll(p, 1);
    if ((p->State & zstPCD_AGENT_OBTAINED) != 0) {
      VKLONG cc = 0, rs = 0;
      ziiFinishedWithAgent(p, &cc, &rs);
      p->State &= ~zstPCD_AGENT_OBTAINED;
    }
  }
  endSubpool(p);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC ziiThreadCleanup(PCD* pcd, CLIAS* anchor) {
  XTR_FUNCTION(fn32::ziiThreadCleanup);
  if ((pcd->State & zstPCD_BROKEN) != 0) XTR_RETURN(zstDeletePCD(pcd, anchor));
  if ((pcd->State & zstPCD_CONNECTED) != 0 && pcd->ConnectionPipe != nullptr) {
    VKLONG cc = 0, rs = 0;
    void* m = nullptr;
    ziiCreateIPCCMessage(pcd, pcd->ConnectionPipe, sizeof(ZMDI), &m, &cc, &rs);
    if (m != nullptr) {
      ZMDI d{};
      memcpy(d.Request.Header.EyeCatcher, "ZMDI", 4);
      d.Request.Header.Code = zimDISCONNECT;
      d.Request.Hconn = pcd->AgentHconn;
      memcpy(m, &d, sizeof d);
      void* reply = nullptr;
      ziiSendReceiveAgent(pcd, &reply, &cc, &rs);
      if (reply != nullptr) {
        if (cc == 0) {
          pcd->AgentHconn = VKHC_UNUSABLE_HCONN;
          pcd->State &= ~zstPCD_CONNECTED;
        }
        zcpDeleteMessage(pcd->ConnectionPipe, zcpINITIATOR);
      }
    }
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC ziiBreakConnection(PCD* pcd) {
  XTR_FUNCTION(fn32::ziiBreakConnection);
  if (pcd == nullptr || memcmp(pcd->EyeCatcher, "ZSTP", 4) != 0) XTR_RETURN(xcsOK);
  pcd->State |= zstPCD_BROKEN;
  if (hasSubpool(pcd->Subpool)) xlsSetSuspendEvent(pcd->Subpool, NULL_HEV);
  detachAll(pcd, 1);
  for (IDHDL& id : pcd->IdHandles) id = NULL_IDHDL;
  // The application's outside resource managers are rolled back, closed
  // and released here, in its thread, while the subpool is still there.
  if (pcd->ThreadAssociations != nullptr) ztmTidyUpXASessions(pcd);
  endSubpool(pcd);
  XTR_RETURN(xcsOK);
}

// ---------------------------------------------------------------------------
// Per-process installable services: the user identifier service of the
// calling process, over the queue manager's "PLUGSET".  The connect starts
// none of them.

namespace {

constexpr char kPlugSet[] = "PLUGSET";
constexpr u32 kPlugSetClass = 3;

}  // namespace

XCS_API xcsRC ziiStartAllPlugServices(HSUBPOOL subpool, const char* qmName, HSHMEMS* plugSet,
                                      HSHMEMB* header) {
  XTR_FUNCTION(fn32::ziiStartAllPlugServices);
  *plugSet = NULL_HSHMEMS;
  *header = NULL_HSHMEMB;
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  xcsRC rc = xcsConnectSharedMem(subpool, kPlugSet, kPlugSetClass, &set, &block, &mutex);
  if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) XTR_RETURN(rc);
  // The set is found by its name: it must be the set the controller built,
  // the one the session anchor names when this process has one.
  const ZFPS* h = zslBlock<ZFPS>(block);
  const LSAB* s = labpSessionAnchor;
  if (h == nullptr || memcmp(h->EyeCatcher, "ZFPS", 4) != 0 ||
      (s != nullptr && !xcsIsNullHSHMEMS(s->PlugSet) &&
       (set.Shmid != s->PlugSet.Shmid || block.Offset != s->PlugSetHeader.Offset))) {
    xcsDisconnectSharedMem(set);
    zutDoPDCROnCSError(xecF_E_INVALID_PARAMETER_VALUE, fn32::ziiStartAllPlugServices, 1, nullptr);
    XTR_RETURN(xecF_E_INVALID_PARAMETER_VALUE);
  }
  *plugSet = set;
  *header = block;
  rc = zfp_ss_start_service_process(subpool, qmName, block, zfpUSERID_SERVICE,
                                    zfpUSERID_SERVICE_VERSION, &zfpPlugProcess.UserIdService,
                                    h->Data[zfpDATA_USERID]);
  XTR_RETURN(rc);
}

XCS_API xcsRC ziiStopAllPlugServices(const char* qmName, HSHMEMS plugSet) {
  XTR_FUNCTION(fn32::ziiStopAllPlugServices);
  xcsRC result = 0;
  if (zfpPlugProcess.UserIdService != nullptr) {
    result = zfp_ss_delete_service_process(qmName, &zfpPlugProcess.UserIdService);
    zfpPlugProcess.UserIdService = nullptr;
  }
  if (!xcsIsNullHSHMEMS(plugSet)) {
    const xcsRC rc = xcsDisconnectSharedMem(plugSet);
    if (xcsRCSeverity(rc) != 0) result = zutWorse(result, rc);
  }
  XTR_RETURN(result);
}
