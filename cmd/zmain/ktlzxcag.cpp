// Connecting applications to agents: the controller's answer to "ZMSA".
//
// A request is first identified (the kernel's record of the requester's
// socket, ktlzxmc0) and admitted (create mode, the status, the repository
// manager's connection, the agent-class index).  An agent of the class is
// then chosen: a waiting block of a finished connection is reused, or the
// connection is added to an agent with room, or a new agent is started
// (anchor, agent pipe, parameter file startprm/ip<n>, qmagent -m<QM>
// -fip<n>).  Unless a waiting block was reused, a connection block "ZXAC"
// with its own pipe is made; the "ZRSA" reply tells the application where
// to go.
//
//   choice, per class (A agents, C connections, soft/hard/threshold):
//     pass 1  C > A*soft ? pass 2 : scan with L = soft
//     pass 2  A < threshold, soft >= hard or C > A*hard ? new agent
//             : scan with L = ceil(C / A)          ((A + C - 1) / A)
//     pass 3  scan with L = hard; none ? new agent
//
// Locks: the agent-table mutex, then one agent anchor's mutex at a time.
// The chosen agent's mutex is held until the reply is built, after the
// agent-table mutex has been released; a new anchor is created held, and
// chained while nobody else can see it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tmx.h"
#include "zxc.h"

namespace {

// Connect options the controller reads.
constexpr u32 kWhileQuiescing = 0x20;
constexpr u32 kRepositoryManager = 0x8000;
constexpr u32 kWhileCreating = 0x20000;
// Pipe creation flags: several applications take turns on a multi-threaded
// agent's pipe; a connection pipe and a single-threaded agent's pipe are
// one application's.
constexpr u32 kSharedPipe = 1;
constexpr u32 kOwnPipe = 2;
constexpr u32 kSuspendEventType = 4;
constexpr char kAgentProgram[] = "qmagent";

// A trace line made from a format.
template <typename... Args>
void traceLine(const char* format, Args... args) {
  char line[160];
  snprintf(line, sizeof line, format, args...);
  xtr_text(line);
}

// The admission of a request: 0 when it passes (and still has to find an
// agent), or the Reason that refuses it; *rc the function's own code (the
// status read's failure).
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
  // Compared unsigned: -1 is refused as 3 is.
  if (request.AgentClass > 2) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Request", &request, sizeof request);
    xcsPDCR(fn34::zxcConnectAgent, 1, xecF_E_INVALID_PARAMETER_VALUE,
            xcsMakeInserts(request.AgentClass), chain, 0);
    return VKRC_UNEXPECTED_ERROR;
  }
  return 0;
}

// A record with the anchors for a failure the Part maps to 2195, and the
// code returned.
xcsRC reportWithAnchors(xcsRC rc, u32 probe, const ZXEA* ea, const ZXAB* agent) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "ControllerAnchor", ea, sizeof *ea);
  if (agent != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "AgentAnchor", agent, sizeof *agent);
  return zxcReport(rc, fn34::zxcConnectAgent, probe, chain);
}

bool usable(const ZXAB* a) { return (a->State & zslAGENT_NOT_USABLE) == 0; }

// What one connect has found or made so far.
struct Connection {
  ZXAB* Agent = nullptr;
  bool AgentHeld = false;   // the agent's mutex is this thread's
  bool Counted = false;     // the connection is counted against the agent
  bool NewAgent = false;
  ZXAC* Block = nullptr;
  bool Reused = false;
  bool NewBlock = false;
  u32 Reason = 0;
  xcsRC Rc = 0;
};

void releaseAgent(Connection& c, u32 probe) {
  if (!c.AgentHeld) return;
  c.AgentHeld = false;
  const xcsRC rc = xcsReleaseMutexSemFn(&c.Agent->Mutex);
  if (rc != 0) zxcReport(rc, fn34::zxcConnectAgent, probe);
}

// Takes a waiting block of the agent's free chain for the request, under
// the agent's mutex.
ZXAC* takeWaitingBlock(ZXEA* ea, ZXAB* a, const ZMSA& r) {
  HSHMEMB* link = &a->FreeChain;
  for (ZXAC* b = zslBlock<ZXAC>(*link); b != nullptr; link = &b->FreeChainLink,
           b = zslBlock<ZXAC>(*link)) {
    if ((b->State & zslCONN_WAITING) == 0) continue;
    if (((b->ApplFlags & zslCONNAPP_THREADED) != 0) != (r.Threaded != 0)) continue;
    if ((b->ControllerFlags & zslCONNCTL_FINISHED) == 0) zxcCheckVKDISC(ea, a, b);
    if ((b->ControllerFlags & zslCONNCTL_FINISHED) == 0) continue;
    *link = b->FreeChainLink;
    b->FreeChainLink = NULL_HSHMEMB;
    b->ApplPid = r.ProcessId;
    b->ApplThread = r.ThreadId;
    b->RequestWord = r.Zero;
    b->ControllerFlags = 0;
    b->State = (b->State & ~zslCONN_WAITING) | zslCONN_TAKEN;
    b->ReuseCount += 1;
    b->VerifiedUid = zxcProcess.Requester.Uid;
    b->VerifiedGid = zxcProcess.Requester.Gid;
    memcpy(&b->RecoveryToken, r.RecoveryToken, sizeof b->RecoveryToken);
    traceLine("Reusing agent thread(%d.%d) for application(%d.%d)", static_cast<int>(a->AgentPid),
             static_cast<int>(b->ThreadId), static_cast<int>(r.ProcessId),
             static_cast<int>(r.ThreadId));
    return b;
  }
  return nullptr;
}

// One scan of the class's agents with the per-agent limit: true when an
// agent was chosen (its mutex held), false when none was; c.Rc set on a
// failure.
bool scan(ZXEA* ea, u32 cls, u32 limit, const ZMSA& r, Connection& c) {
  for (ZXAB* a = zslBlock<ZXAB>(ea->AgentChain[cls]); a != nullptr;
       a = zslBlock<ZXAB>(a->NextInClass)) {
    xcsRC rc = xcsRequestMutexSemFn(&a->Mutex, -1);
    if (rc == xecL_W_SEM_OWNER_DIED) {
      if (a->AgentPid == 0 || xcsCheckProcess(static_cast<i32>(a->AgentPid)) != 0) {
        a->State |= zslAGENT_UNUSABLE;
      } else {
        DumpChain* chain = nullptr;
        xcsBuildDumpPtr(&chain, xcsDUMP_START, "AgentAnchor", a, sizeof *a);
        xcsPDCR(fn34::zxcConnectAgent, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), chain, 0);
        xcsReleaseMutexSemFn(&a->Mutex);
        c.Reason = VKRC_UNEXPECTED_ERROR;
        c.Rc = xecSTOP;
        return false;
      }
      rc = 0;
    }
    if (rc != 0) {
      zxcReport(rc, fn34::zxcConnectAgent, 3);
      c.Reason = VKRC_UNEXPECTED_ERROR;
      c.Rc = rc;
      return false;
    }
    if (!xcsIsNullHSHMEMB(a->FreeChain) && usable(a)) {
      if (ZXAC* b = takeWaitingBlock(ea, a, r); b != nullptr) {
        c.Agent = a;
        c.AgentHeld = true;
        c.Block = b;
        c.Reused = true;
        return true;
      }
    }
    const bool room = a->MultiThreaded != 0 ? a->ConnectionCount < limit : a->ConnectionCount == 0;
    const bool kind = a->MultiThreaded != 0 || (a->ApplicationThreaded != 0) == (r.Threaded != 0);
    if (room && usable(a) && kind) {
      a->ConnectionCount += 1;
      a->ConnectionsAssigned += 1;
      c.Agent = a;
      c.AgentHeld = true;
      c.Counted = true;
      traceLine("Add to existing Agent(%ld) Application(%ld.%ld)", static_cast<long>(a->AgentPid),
               static_cast<long>(r.ProcessId), static_cast<long>(r.ThreadId));
      return true;
    }
    rc = xcsReleaseMutexSemFn(&a->Mutex);
    if (rc != 0) {
      zxcReport(rc, fn34::zxcConnectAgent, 4);
      c.Reason = VKRC_UNEXPECTED_ERROR;
      c.Rc = rc;
      return false;
    }
  }
  return false;
}

// Chooses an agent of the request's class; false with c.Agent null when a
// new one must be started.
void choose(ZXEA* ea, u32 cls, const ZMSA& r, Connection& c) {
  const u64 soft = static_cast<u64>(zxcTuning(zxcTUNE_CLASS_SOFT + cls));
  const u64 hard = static_cast<u64>(zxcTuning(zxcTUNE_CLASS_HARD + cls));
  const u64 threshold = static_cast<u64>(zxcTuning(zxcTUNE_CLASS_THRESHOLD + cls));
  zxcMutex table(&ea->AgentTableMutex);
  if (table.rc() != 0) {
    zxcReport(table.rc(), fn34::zxcConnectAgent, 5);
    c.Reason = VKRC_UNEXPECTED_ERROR;
    c.Rc = table.rc();
    return;
  }
  const u64 agents = ea->LiveAgents[cls];
  const u64 connections = ea->Connections[cls];
  for (int pass = 1; pass <= 3 && c.Agent == nullptr && c.Rc == 0; ++pass) {
    u64 limit = 0;
    if (pass == 1) {
      if (connections > agents * soft) continue;
      limit = soft;
    } else if (pass == 2) {
      if (agents < threshold || soft >= hard || connections > agents * hard) break;
      limit = (agents + connections - 1) / agents;
    } else {
      limit = hard;
    }
    scan(ea, cls, static_cast<u32>(limit < 0xFFFFFFFFu ? limit : 0xFFFFFFFFu), r, c);
  }
  const xcsRC rc = table.release();
  if (rc != 0) {
    zxcReport(rc, fn34::zxcConnectAgent, 6);
    if (c.Rc == 0) {
      c.Reason = VKRC_UNEXPECTED_ERROR;
      c.Rc = rc;
    }
  }
}

// The mapping of a pipe's creation failure.
void pipeFailure(xcsRC rc, u32 probe, const ZXEA* ea, const ZXAB* agent, Connection& c) {
  if (rc == zrcC_E_NO_RESOURCE) {
    c.Reason = VKRC_STORAGE_NOT_AVAILABLE;
  } else {
    if (!zutIsStop(rc)) reportWithAnchors(rc, probe, ea, agent);
    c.Reason = VKRC_UNEXPECTED_ERROR;
  }
  c.Rc = rc;
}

void startNewAgent(ZXEA* ea, const ZMSA& r, Connection& c) {
  ZXAB* a = nullptr;
  xcsRC rc = zxcCreateAGAnchorIPCC(ea, &r, &a);
  if (a != nullptr) {
    c.Agent = a;
    c.AgentHeld = true;
    c.NewAgent = true;
  }
  if (rc != 0) {
    c.Reason = rc == VKRC_STORAGE_NOT_AVAILABLE ? rc : VKRC_UNEXPECTED_ERROR;
    c.Rc = rc;
    return;
  }
  {
    const zxcIpccGroup group;
    HSHMEMS msgSet = ea->RequestMsgSet;
    rc = zcpCreatePipe(ea->IpccSubpool, nullptr, ea->RequestPipe.PipeSet,
                       a->MultiThreaded != 0 ? 0 : r.Threaded, &a->AgentPipe,
                       a->MultiThreaded != 0 ? kSharedPipe : kOwnPipe, &msgSet,
                       zxcTuning(zxcTUNE_AGENT_HEARTBEAT));
  }
  if (rc != 0) {
    pipeFailure(rc, 7, ea, a, c);
    return;
  }
  a->ConnectionCount = 1;
  a->ConnectionsAssigned = 1;
  c.Counted = true;
  rc = zxcStartAgent(ea, a);
  if (rc == 0) return;
  c.Rc = rc;
  c.Reason = rc == xecP_E_PROC_LIMIT    ? VKRC_RESOURCE_PROBLEM
             : rc == xecP_E_NO_RESOURCE ? VKRC_STORAGE_NOT_AVAILABLE
                                        : VKRC_UNEXPECTED_ERROR;
}

void makeBlock(ZXEA* ea, const ZMSA& r, Connection& c) {
  ZXAB* a = c.Agent;
  HSHMEMB handle{};
  xcsRC rc = xcsAllocateMemBlock(a->ConnectionSet, sizeof(ZXAC), xcsSHM_CLEAR, &handle, nullptr);
  if (rc != 0) {
    if (rc == xecS_E_NO_MEM) {
      c.Reason = VKRC_STORAGE_NOT_AVAILABLE;
    } else {
      reportWithAnchors(rc, 8, ea, a);
      c.Reason = VKRC_UNEXPECTED_ERROR;
    }
    c.Rc = rc;
    return;
  }
  ZXAC* b = zslBlock<ZXAC>(handle);
  if (b == nullptr) {
    c.Reason = VKRC_UNEXPECTED_ERROR;
    c.Rc = xecSTOP;
    return;
  }
  memcpy(b->EyeCatcher, "ZXAC", 4);
  b->OwnHandle = handle;
  b->NextInAgent = NULL_HSHMEMB;
  b->FreeChainLink = NULL_HSHMEMB;
  b->ApplPid = r.ProcessId;
  b->ApplThread = r.ThreadId;
  b->RequestWord = r.Zero;
  b->IdHandles[1] = NULL_IDHDL;
  b->ApplFlags = r.Threaded != 0 ? zslCONNAPP_THREADED : 0;
  memcpy(&b->RecoveryToken, r.RecoveryToken, sizeof b->RecoveryToken);
  b->VerifiedUid = zxcProcess.Requester.Uid;
  b->VerifiedGid = zxcProcess.Requester.Gid;
  b->ConnectionPipe = ZCP1{};
  b->SuspendEvent = NULL_HEV;
  {
    const zxcIpccGroup group;
    rc = xcsCreateTypedEventSem(ea->IpccSubpool, kSuspendEventType, 1, &b->SuspendEvent);
  }
  if (rc != 0 && rc != xecS_E_NONE && rc != xecSTOP) zxcReport(rc, fn34::zxcConnectAgent, 9);
  b->NextInAgent = a->ConnectionChain;
  a->ConnectionChain = handle;
  c.Block = b;
  c.NewBlock = true;
  if (a->MultiThreaded != 0) {
    HSHMEMS msgSet = ea->RequestMsgSet;
    const zxcIpccGroup group;
    rc = zcpCreatePipe(ea->IpccSubpool, nullptr, ea->RequestPipe.PipeSet, r.Threaded,
                       &b->ConnectionPipe, kOwnPipe, &msgSet, zxcTuning(zxcTUNE_AGENT_HEARTBEAT));
    if (rc != 0) pipeFailure(rc, 10, ea, a, c);
  } else {
    b->ConnectionPipe = a->AgentPipe;
  }
}

xcsRC obtainRMConfig(ZXEA* ea) {
  if (ea->RMConfigObtained == 0) {
    void* table = nullptr;
    u32 length = 0;
    if (tmxSetRMConfiguration(&table, &length) == 0) {
      zxcProcess.RMConfig = table;
      ea->RMConfigLength = table != nullptr ? length : 0;
      ea->RMConfigObtained = 1;
    }
  }
  return 0;
}

// The "ZRSA" reply in the request pipe, or xecSTOP.
xcsRC makeReply(ZXEA* ea, const Connection& c, void** reply) {
  obtainRMConfig(ea);
  const u32 configLength = ea->RMConfigObtained != 0 ? ea->RMConfigLength : 0;
  void* out = nullptr;
  const u32 total = static_cast<u32>(zimZRSALength(configLength));
  const xcsRC crc = zcpCreateMessage(zxcProcess.RequestPipe, zcpRESPONDER, total, &out);
  if (crc != 0) {
    zxcReport(crc, fn34::zxcConnectAgent, 11);
    return xecSTOP;
  }
  ZRSA z;
  memset(&z, 0, sizeof z);
  memcpy(z.Reply.Header.EyeCatcher, "ZRSA", 4);
  z.Reply.Header.Code = zimReplyCode(zimSTART_AGENT);
  z.Reply.CompCode = c.Reason == 0 ? 0 : 2;
  z.Reply.Reason = static_cast<VKLONG>(c.Reason);
  z.ControllerPid = ea->ProcessId;
  memcpy(z.QMgrName, labpSessionAnchor->QMgrName, sizeof z.QMgrName);
  z.ConnectionBlock = NULL_HSHMEMB;
  z.IdHandle = NULL_IDHDL;
  z.SuspendEvent = NULL_HEV;
  if (c.Reason == 0 && c.Block != nullptr) {
    z.AgentPipe = c.Agent->AgentPipe;
    z.ConnectionPipe = c.Block->ConnectionPipe;
    z.AgentPid = c.Agent->AgentPid;
    z.UseCount = c.Block->ReuseCount;
    z.IdHandle = c.Block->IdHandles[1];
    z.ConnectionBlock = c.Block->OwnHandle;
    z.SuspendEvent = c.Block->SuspendEvent;
    z.StartConnection = c.Reused ? 0 : c.Agent->MultiThreaded;
  }
  z.XAConfigLength = configLength;
  memset(out, 0, total);
  memcpy(out, &z, sizeof z);
  if (configLength != 0) {
    memcpy(static_cast<u8*>(out) + offsetof(ZRSA, XAConfig), zxcProcess.RMConfig, configLength);
  }
  *reply = out;
  return 0;
}

// The repository manager's first connection makes the queue manager run.
void repositoryConnected(ZXEA* ea) {
  xtr_text("The Repository has connected successfully");
  zxcSetState(ea, zxcREPOSITORY_CONNECTED);
  u32 status = 0;
  i32 c1 = 0, c2 = 0;
  zxcInquireAndUpdateStatus(zslSTATUS_ANY, zslSTATUS_RUNNING, 0, 0, &status, &c1, &c2);
  zxcSetECStatus("QMgrStatus", zslSTATUS_RUNNING);
  zxcUpdateStatusIniFile(zxcProcess.DataPath, zxcProcess.DirectoryName, 0);
  zxcStartCommandServer(ea);
}

}  // namespace

XCS_API xcsRC zxcConnectAgent(ZXEA* ea, const ZMSA* request, void** reply) {
  XTR_FUNCTION(fn34::zxcConnectAgent);
  *reply = nullptr;
  ZMSA r;
  memcpy(&r, request, sizeof r);
  Connection c;
  // The requester must be the process the request names (the kernel's
  // word for it); its claims are not looked at before that.
  if (!zxcProcess.RequesterVerified) {
    c.Reason = VKRC_NOT_AUTHORIZED;
  } else {
    c.Reason = admission(ea, r, &c.Rc);
  }
  u32 cls = 0;
  if (c.Reason == 0) {
    const i32 mapped = zxcTuning(zxcTUNE_CLASS_MAP + r.AgentClass);
    cls = mapped >= 0 && mapped <= 2 ? static_cast<u32>(mapped) : 0;
    choose(ea, cls, r, c);
    if (c.Reason == 0 && c.Agent == nullptr) startNewAgent(ea, r, c);
    if (c.Reason == 0 && !c.Reused) makeBlock(ea, r, c);
  }

  // Completing the request.  The reply is built from the block while the
  // agent's mutex is still held: once it is released the supervision pass
  // may delete a block whose application has gone.
  xcsRC result = c.Rc;
  xcsRC rrc = 0;
  if (!zutIsStop(result)) rrc = makeReply(ea, c, reply);
  if (c.Agent != nullptr) releaseAgent(c, 12);
  if (c.NewBlock) {
    zxcMutex table(&ea->AgentTableMutex);
    if (table.rc() != 0) {
      zxcReport(table.rc(), fn34::zxcConnectAgent, 13);
    } else {
      ea->Connections[cls] += 1;
    }
  }
  if (zutIsStop(result)) XTR_RETURN(result);
  if (rrc != 0) result = rrc;
  if (c.Reason == 0 && (r.ConnectOptions & kRepositoryManager) != 0) repositoryConnected(ea);
  if (c.Reason != 0 && c.Agent != nullptr) {
    if (c.Agent->AgentPid == 0) c.Agent->State |= zslAGENT_GONE;
    if (c.Counted) {
      zxcMutex lock(&c.Agent->Mutex);
      if (lock.rc() == 0) {
        c.Agent->ConnectionCount -= 1;
        c.Agent->ConnectionsFailed += 1;
      }
    }
  }
  XTR_RETURN(result);
}

XCS_API xcsRC zxcCreateAGAnchorIPCC(ZXEA* ea, const ZMSA* request, ZXAB** agent) {
  XTR_FUNCTION(fn34::zxcCreateAGAnchorIPCC);
  *agent = nullptr;
  const i32 mapped = zxcTuning(zxcTUNE_CLASS_MAP + (request->AgentClass <= 2 ? request->AgentClass : 0));
  const u32 cls = mapped >= 0 && mapped <= 2 ? static_cast<u32>(mapped) : 0;
  LSAB* s = labpSessionAnchor;
  HSHMEMB handle{};
  HMTX mutex{};
  xcsRC rc = xcsAllocateMemBlock(s->SessionSet, sizeof(ZXAB), xcsSHM_CLEAR | xcsSHM_MUTEX_OWNED,
                                 &handle, &mutex);
  if (rc == xecS_E_TOO_BIG || rc == xecS_E_NO_SEG) XTR_RETURN(VKRC_STORAGE_NOT_AVAILABLE);
  if (zutIsStop(rc)) XTR_RETURN(rc);
  if (rc != 0) XTR_RETURN(zxcReport(rc, fn34::zxcCreateAGAnchorIPCC, 1));
  ZXAB* a = zslBlock<ZXAB>(handle);
  if (a == nullptr) XTR_RETURN(xecSTOP);
  memset(a, 0, sizeof *a);
  memcpy(a->EyeCatcher, "ZXAB", 4);
  a->AgentClass = cls;
  a->ControllerPid = ea->ProcessId;
  a->Mutex = mutex;
  a->ControllerSet = ea->SessionSet;
  a->SessionBlock = NULL_HSHMEMB;  // the agent's own word for it
  a->ConnectionSet = s->SessionSet;
  a->OwnHandle = handle;
  a->ConnectionChain = NULL_HSHMEMB;
  a->FreeChain = NULL_HSHMEMB;
  a->NextInClass = NULL_HSHMEMB;
  a->AgentSubpool = xcsIC_NULL_SUBPOOL;
  a->ProcessAnchorSet = NULL_HSHMEMS;
  a->ProcessAnchorBlock = NULL_HSHMEMB;
  a->PreviousClassSet = NULL_HSHMEMS;
  a->MultiThreaded = zxcTuning(zxcTUNE_CLASS_HARD + cls) > 1 ? 1 : 0;
  if (a->MultiThreaded == 0) a->ApplicationThreaded = request->Threaded != 0 ? 1 : 0;
  *agent = a;
  // Nobody sees the anchor before it is chained: its own mutex may stay
  // held while the agent-table mutex is taken.
  zxcMutex table(&ea->AgentTableMutex);
  if (table.rc() != 0) XTR_RETURN(zxcReport(table.rc(), fn34::zxcCreateAGAnchorIPCC, 2));
  a->NextInClass = ea->AgentChain[cls];
  ea->AgentChain[cls] = handle;
  a->PreviousClassSet = ea->AgentConnSets[cls];
  ea->AgentConnSets[cls] = a->ConnectionSet;
  XTR_RETURN(table.release());
}

XCS_API xcsRC zxcCreateParmFile(const char* fileName, ZXEA* ea, ZXAB* agent) {
  XTR_FUNCTION(fn34::zxcCreateParmFile);
  std::string path = ea->DataPath;
  if (path.empty() || path.back() != '/') path += '/';
  path += std::string("qmgrs/") + labpSessionAnchor->DirectoryName + "/startprm";
  auto failure = [&](u32 probe, const char* call) {
    const int err = errno;
    xcsPDCR(fn34::zxcCreateParmFile, probe, xecF_E_UNEXPECTED_SYSTEM_RC,
            xcsMakeInserts(static_cast<u32>(err), 0, call, (path + "/" + fileName).c_str()), nullptr,
            0);
    return xecSTOP;
  };
  // Made anew, never through a link, in a directory opened here.
  const int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) XTR_RETURN(failure(20, "fopen"));
  unlinkat(dir, fileName, 0);
  const int fd = openat(dir, fileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dir);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    if (fd >= 0) close(fd);
    XTR_RETURN(failure(20, "fopen"));
  }
  ZXAP p;
  memset(&p, 0, sizeof p);
  memcpy(p.EyeCatcher, "ZXAP", 4);
  p.ConnectionSet = agent->ConnectionSet;
  p.AgentAnchor = agent->OwnHandle;
  p.SessionSet = labpSessionAnchor->SessionSet;
  const size_t written = fwrite(&p, 1, sizeof p, f);
  if (written != sizeof p) {
    fclose(f);
    XTR_RETURN(failure(21, "fwrite"));
  }
  if (fclose(f) != 0) XTR_RETURN(failure(22, "fclose"));
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcStartAgent(ZXEA* ea, ZXAB* agent) {
  XTR_FUNCTION(fn34::zxcStartAgent);
  char fileName[32];
  snprintf(fileName, sizeof fileName, "ip%ld", static_cast<long>(ea->AgentSequence));
  if (zxcCreateParmFile(fileName, ea, agent) != 0) XTR_RETURN(xecP_E_NO_RESOURCE);
  const std::string program = zxcProgramPath(kAgentProgram);
  if (program.empty()) XTR_RETURN(zxcReport(VKRC_UNEXPECTED_ERROR, fn34::zxcStartAgent, 1));
  const std::vector<std::string> args = {kAgentProgram,
                                         std::string("-m") + labpSessionAnchor->QMgrNameString,
                                         std::string("-f") + fileName};
  const std::string block = zxcArgumentBlock(args);
  const char* debug = secure_getenv("KTL_DEBUG");
  xcsRC rc = 0;
  i32 pid = 0;
  if (debug != nullptr || zxcDebugFileTrusted("debug.zla")) {
    const std::string d = debug != nullptr ? debug : "";
    constexpr char kForm[] = "StartAgent(";
    if (d.size() > sizeof kForm && d.compare(0, sizeof kForm - 1, kForm) == 0 && d.back() == ')') {
      const std::string wrapper = d.substr(sizeof kForm - 1, d.size() - sizeof kForm);
      printf("%s %s\n", wrapper.c_str(), zxcCommandLine(args).c_str());
      fflush(stdout);
      // Started directly, never through a shell.
      rc = xcsExecProgram(wrapper.c_str(), 1, block.c_str(), nullptr, 2, 0, &pid);
      if (rc == 0) zxcProcess.AgentPids.push_back(static_cast<u32>(pid));
    } else {
      printf("Start Agent under debugger ( %s )\n", zxcCommandLine(args).c_str());
      printf("Waiting\n");
      fflush(stdout);
    }
    // The agent says who it is in its anchor; a wrapper that ended without
    // starting one is not waited for.
    while (rc == 0 && std::atomic_ref<u32>(agent->AgentPid).load(std::memory_order_acquire) == 0) {
      if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
        rc = xecP_E_NO_RESOURCE;
        break;
      }
      xcsUSleep(1000000);
    }
    if (rc == 0) {
      printf("Running\n");
      fflush(stdout);
    }
  } else {
    rc = xcsExecProgram(program.c_str(), 1, block.c_str(), nullptr, 2, 0, &pid);
    if (rc == 0) {
      std::atomic_ref<u32>(agent->AgentPid).store(static_cast<u32>(pid), std::memory_order_release);
      zxcProcess.AgentPids.push_back(static_cast<u32>(pid));
    }
  }
  if (rc != 0) {
    if (rc == xecP_E_NO_RESOURCE || rc == xecP_E_PROC_LIMIT || zutIsStop(rc)) XTR_RETURN(rc);
    zxcReport(rc, fn34::zxcStartAgent, 2);
    XTR_RETURN(xecSTOP_ALL);
  }
  {
    zxcMutex table(&ea->AgentTableMutex);
    ea->LiveAgents[agent->AgentClass] += 1;
  }
  ea->AgentSequence += 1;
  traceLine("Agent(%ld)", static_cast<long>(agent->AgentPid));
  XTR_RETURN(xcsOK);
}

u32 zxcAgentConnections(const HSHMEMB& agentAnchor) {
  const ZXAB* a = zslBlock<ZXAB>(agentAnchor);
  return a != nullptr && memcmp(a->EyeCatcher, "ZXAB", 4) == 0 ? a->ConnectionCount : 0;
}
