// Supervising the controller's children and agents: the pass that the
// request loop and the health thread run, the tidying of one connection
// whose application has finished, the removal of a dead agent, and the stop
// of all agents at the end of the run.
//
// The pass tests every process the controller's anchors record: the
// agents of the three classes, the helper programs of the session anchor,
// the fast-path applications, the repository manager and the authority
// process.  An agent found gone gets one record (none when it ended by
// itself or while all agents are stopped) and is marked gone for good; its
// blocks are marked ended and deleted as their applications let go, and
// the agent is removed in the pass that finds its chain empty.  A helper
// found gone ends the queue manager (xecSTOP_ALL).
//
// Signals: only agents this controller started (their pids kept in its
// own memory) and that are still its unreaped children are killed; a
// fast-path application only while /proc shows it attached to the session
// set's segment.
//
// Locks: the agent-table mutex, then one agent anchor's mutex.  The connect
// that has made a new agent asks for the agent-table mutex while it holds
// the new anchor's mutex, so the health thread's pass only tries an
// agent's mutex and looks at a busy agent in its next pass (the agent then
// counts as live).  The fast-path list mutex is taken alone.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "ktlxlfs.h"
#include "xcsint.h"
#include "zxc.h"

namespace {

void traceAgent(const char* format, i32 pid) {
  char line[96];
  snprintf(line, sizeof line, format, static_cast<int>(pid));
  xtr_text(line);
}

bool gone(u32 pid) { return xcsCheckProcess(static_cast<i32>(pid)) != 0; }

// A cross-process mutex: a dead previous owner counts as obtained.
xcsRC take(HMTX* mutex, i32 timeout) {
  const xcsRC rc = xcsRequestMutexSemFn(mutex, timeout);
  return rc == xecL_W_SEM_OWNER_DIED ? 0 : rc;
}

// Two block handles are the same when both are null, or both are present
// with the same first two words.
bool same(const HSHMEMB& a, const HSHMEMB& b) {
  const bool na = xcsIsNullHSHMEMB(a), nb = xcsIsNullHSHMEMB(b);
  if (na || nb) return na && nb;
  return a.Offset == b.Offset && a.Shmid == b.Shmid;
}
bool sameSet(const HSHMEMS& a, const HSHMEMS& b) {
  return a.Valid == b.Valid && a.Offset == b.Offset && a.Shmid == b.Shmid;
}

DumpChain* anchors(const ZXEA* ea, const void* second = nullptr, u32 secondLength = 0,
                   const char* secondName = "AgentAnchor") {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "ControllerAnchor", ea, sizeof *ea);
  if (second != nullptr) {
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, secondName, second, static_cast<u16>(secondLength));
  }
  return chain;
}

// A record of the code itself (zrcX_..., lrcW_...) with inserts and the
// anchors: these are findings, not failures of a call.
void finding(fn34::Row function, u32 probe, xcsRC code, XMSA inserts, DumpChain* chain) {
  xcsPDCR(function, probe, code, inserts, chain, 0);
}

// KTL5008 for a process that has gone: a record, then the message on
// standard error and in the error log.
void reportMissing(const ZXEA* ea, u32 probe, u32 pid) {
  finding(fn34::zxcProcessChildren, probe, zrcX_PROCESS_MISSING, xcsMakeInserts(pid),
          anchors(ea));
  xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, zrcX_PROCESS_MISSING, xcsMakeInserts(pid),
                              xcsDEST_STDERR);
  xcsDisplayMessageForSubpool(zxcProcess.SubpoolStarted ? zxcProcess.Subpool : xcsIC_MINI_SUBPOOL,
                              zrcX_PROCESS_MISSING, xcsMakeInserts(pid), xcsDEST_LOG_16);
}

// Whether a recovery token names a thread lock block of that process and
// thread: only then may the dead thread's lock state be recovered with it.
bool tokenOfThread(const HQC& token, u32 pid, u32 thread) {
  void* p = nullptr;
  if (xcsHQCtoPTRFn(&token, &p) != 0 || p == nullptr) return false;
  const auto* s = static_cast<const xlsSRA*>(p);
  return memcmp(s->Eyecatcher, "xlsT", 4) == 0 && s->ProcessId == pid &&
         s->ThreadNumber == thread && s->Self.QCNumber == token.QCNumber &&
         s->Self.Offset == token.Offset;
}

// A pid this controller started as an agent and has not reaped: the only
// agents it signals.  Reaped pids leave the list.
bool ownAgent(u32 pid) {
  auto& pids = zxcProcess.AgentPids;
  const auto at = std::find(pids.begin(), pids.end(), pid);
  if (pid <= 1 || at == pids.end()) return false;
  if (waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) == 0) return true;
  pids.erase(at);
  return false;
}

// Whether the process still has the session set's segment attached (its
// /proc maps name the segment's id).
bool attachedToSession(u32 pid) {
  const LSAB* s = labpSessionAnchor;
  if (s == nullptr || pid <= 1) return false;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const std::string mark = "/SYSV";
  for (std::string line; std::getline(maps, line);) {
    // "... 00000000 00:01 <shmid>   /SYSV<key> (deleted)": the inode column
    // of a System V segment is its id.
    if (line.find(mark) == std::string::npos) continue;
    char perms[8] = {}, dev[16] = {};
    unsigned long from = 0, to = 0, offset = 0, inode = 0;
    if (sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu", &from, &to, perms, &offset, dev,
               &inode) == 6 &&
        static_cast<long>(inode) == s->SessionSet.Shmid)
      return true;
  }
  return false;
}

// Checks every block of an agent's chain (the agent's mutex is held).
void checkBlocks(ZXEA* ea, ZXAB* a) {
  for (ZXAC* b = zslBlock<ZXAC>(a->ConnectionChain); b != nullptr;) {
    ZXAC* next = zslBlock<ZXAC>(b->NextInAgent);
    if ((a->State & zslAGENT_GONE) != 0) {
      std::atomic_ref<u32>(b->State).fetch_or(zslCONN_ENDED, std::memory_order_acq_rel);
    }
    zxcCheckVKDISC(ea, a, b);
    b = next;
  }
}

// Walks the agents of one class: the live agents counted, or a code that
// ends the pass (*stop true when the walking of agents ends).
xcsRC walkClass(ZXEA* ea, u32 cls, u32 mode, u32* live, bool* stop) {
  *live = 0;
  for (ZXAB* a = zslBlock<ZXAB>(ea->AgentChain[cls]); a != nullptr;) {
    ZXAB* next = zslBlock<ZXAB>(a->NextInClass);
    xcsRC rc = take(&a->Mutex, mode == 1 ? 0 : -1);
    if (rc == xecL_W_TIMEOUT && mode == 1) {
      *live += 1;  // busy: looked at in the next pass
      a = next;
      continue;
    }
    if (rc != 0) {
      if (!zutAlreadyReported(rc)) {
        xcsPDCR(fn34::zxcProcessChildren, 2, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc),
                anchors(ea, a, sizeof *a), 0);
      }
      return rc;
    }
    checkBlocks(ea, a);
    rc = xcsReleaseMutexSemFn(&a->Mutex);
    if (rc != 0) {
      if (!zutAlreadyReported(rc)) {
        xcsPDCR(fn34::zxcProcessChildren, 3, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc),
                anchors(ea, a, sizeof *a), 0);
      }
      return rc;
    }
    const u32 pid = std::atomic_ref<u32>(a->AgentPid).load(std::memory_order_acquire);
    bool foundGone = false;
    if (pid != 0 || (a->State & zslAGENT_GONE) != 0) {
      if (gone(pid)) {
        foundGone = true;
        if ((a->State & (zslAGENT_GONE | zslAGENT_ABNORMAL)) == 0) {
          finding(fn34::zxcProcessChildren, 4, zrcX_AGENT_DEAD, xcsMakeInserts(pid),
                  anchors(ea, a, sizeof *a));
        }
        a->State |= zslAGENT_GONE;
      } else {
        *live += 1;
      }
    } else {
      *live += 1;
    }
    if (foundGone && xcsIsNullHSHMEMB(a->ConnectionChain) && (a->State & zslAGENT_GONE) != 0) {
      rc = zxcCleanUpAgent(ea, a);
      if (zutIsStop(rc)) {
        *stop = true;
        return rc;
      }
    }
    a = next;
  }
  return 0;
}

// The helper programs of the session anchor: xecSTOP_ALL when one has gone.
xcsRC checkHelpers(const ZXEA* ea, bool* found) {
  xcsRC result = 0;
  LSAB* s = labpSessionAnchor;
  for (u32 i = 0; s != nullptr && i < zslHELPER_SLOTS; ++i) {
    HelperProcessSlot& h = s->Helpers[i];
    if (h.State != 1 || !gone(h.ProcessId)) continue;
    reportMissing(ea, 10, h.ProcessId);
    h.State = 0;
    *found = true;
    result = xecSTOP_ALL;
  }
  return result;
}

// The fast-path applications that have gone leave the list.
xcsRC checkFastPath(ZXEA* ea) {
  xcsRC result = 0;
  xcsRC rc = take(&ea->FastPathMutex, -1);
  if (rc != 0) {
    zxcReport(rc, fn34::zxcProcessChildren, 20);
    return xecSTOP;
  }
  HSHMEMB* link = &ea->FastPathFirst;
  for (ZXFP* e = zslBlock<ZXFP>(*link); e != nullptr; e = zslBlock<ZXFP>(*link)) {
    if (!gone(e->ProcessId)) {
      link = &e->Next;
      continue;
    }
    finding(fn34::zxcProcessChildren, 21, lrcW_S_FAST_PATH_APP_DEAD,
            xcsMakeInserts(e->ProcessId, e->ThreadId), anchors(ea, e, sizeof *e, "FastPathApp"));
    const HSHMEMB self = *link;
    *link = e->Next;
    if (ea->FastPathCount == 0) {
      xcsPDCR(fn34::zxcProcessChildren, 22, xecF_E_UNEXPECTED_RC, xcsMakeInserts(xecSTOP),
              anchors(ea), 0);
      result = xecSTOP;
      break;
    }
    std::atomic_ref<u32>(ea->FastPathCount).fetch_sub(1, std::memory_order_acq_rel);
    xcsFreeMemBlock(labpSessionAnchor->SessionSet, self);
  }
  rc = xcsReleaseMutexSemFn(&ea->FastPathMutex);
  if (rc != 0) {
    zxcReport(rc, fn34::zxcProcessChildren, 23);
    result = xecSTOP;
  }
  return result;
}

// The authority process: gone while the queue manager runs is fatal.
xcsRC checkAuthority(ZXEA* ea) {
  if (!zxcHasState(ea, zxcAUTHORITY_PROCESS) || zxcHasState(ea, zxcAUTHORITY_ENDED)) return 0;
  if (!gone(ea->AuthorityPid)) return 0;
  zxcSetState(ea, zxcAUTHORITY_ENDED);
  u32 status = 0;
  const xcsRC rc = zapInquireStatus(&status);
  if (rc != 0) {
    zxcReport(rc, fn34::zxcProcessChildren, 30);
    return xecSTOP;
  }
  if (status == zslSTATUS_QUIESCING || status == zslSTATUS_ENDING_IMMEDIATE ||
      status == zslSTATUS_ENDING_PREEMPTIVE)
    return 0;
  zxcSetState(ea, zxcFATAL_STOP);
  reportMissing(ea, 31, ea->AuthorityPid);
  return xecSTOP;
}

}  // namespace

XCS_API xcsRC zxcProcessChildren(ZXEA* ea, u32 mode) {
  XTR_FUNCTION(fn34::zxcProcessChildren);
  XTR_PARMS("Mode(%u)", mode);
  xcsTidyZombieChildren();
  xcsRC rc = take(&ea->AgentTableMutex, -1);
  if (rc != 0) XTR_RETURN(zxcReport(rc, fn34::zxcProcessChildren, 1));
  xcsRC result = 0;
  bool stop = false;
  for (u32 c = 0; c < 3 && result == 0; ++c) {
    u32 live = 0;
    result = walkClass(ea, c, mode, &live, &stop);
    if (result == 0 || stop) ea->LiveAgents[c] = live;
  }
  rc = xcsReleaseMutexSemFn(&ea->AgentTableMutex);
  if (rc != 0) XTR_RETURN(zxcReport(rc, fn34::zxcProcessChildren, 5));
  if (result != 0 && !stop) XTR_RETURN(result);

  bool helperGone = false;
  if (!zutIsStop(result)) result = checkHelpers(ea, &helperGone);
  if (!zutIsStop(result)) {
    const xcsRC fp = checkFastPath(ea);
    if (fp != 0) result = fp;
  }
  if (!helperGone && zxcHasState(ea, zxcREPOSITORY_STARTED) &&
      !zxcHasState(ea, zxcREPOSITORY_STOPPING) && gone(ea->RepositoryPid)) {
    zxcSetState(ea, zxcREPOSITORY_STOPPING);
    reportMissing(ea, 40, ea->RepositoryPid);
  }
  // The command server is a supervised server: started again once it died.
  if (!zutIsStop(result)) zxcCheckCommandServer(ea);
  if (!zutIsStop(result)) {
    const xcsRC au = checkAuthority(ea);
    if (au != 0) result = au;
  }
  // The health thread wakes a request loop whose receive waits without a
  // limit when a requester left the request pipe out of step.
  if (mode == 1 && !zutIsStop(result) && zxcProcess.RequestPipe != nullptr &&
      zcpCheckPipeInSync(zxcProcess.RequestPipe) == 0) {
    result = zcpCancelReceive(zxcProcess.RequestPipe, zcpRESPONDER, 0);
  }
  xcsCheckExtendMemory(ea->IpccSubpool);
  XTR_RETURN(result);
}

XCS_API xcsRC zxcCheckVKDISC(ZXEA* ea, ZXAB* agent, ZXAC* block) {
  XTR_FUNCTION(fn34::zxcCheckVKDISC);
  const u32 state = std::atomic_ref<u32>(block->State).load(std::memory_order_acquire);
  if ((state & (zslCONN_ENDED | zslCONN_WAITING)) == 0) XTR_RETURN(xcsOK);
  xcsRC result = 0;
  if ((block->ControllerFlags & zslCONNCTL_FINISHED) == 0) {
    if (zcpIsPipeActive(block->ConnectionPipe, zcpRESPONDER) == 0) {
      block->RecoveryToken = NULL_HQC;
      block->IdHandles[2] = NULL_IDHDL;
      block->ControllerFlags |= zslCONNCTL_FINISHED;
    } else if (gone(block->ApplPid)) {
      if (zcpIsPipeActive(block->ConnectionPipe, zcpRESPONDER) != 0) {
        block->ControllerFlags |= zslCONNCTL_PIPE_IN_USE;
      } else {
        block->RecoveryToken = NULL_HQC;
      }
      result = zcpResetBaton(block->ConnectionPipe, 1);
      block->IdHandles[2] = NULL_IDHDL;
      block->ControllerFlags |= zslCONNCTL_FINISHED;
    }
  }
  if ((block->ControllerFlags & zslCONNCTL_FINISHED) != 0 && (state & zslCONN_ENDED) != 0) {
    const xcsRC rc = zxcDeleteAgentConnData(ea, agent, block);
    if (result == 0) result = rc;
  }
  XTR_RETURN(result);
}

XCS_API xcsRC zxcDeleteAgentConnData(ZXEA* ea, ZXAB* agent, ZXAC* block) {
  XTR_FUNCTION(fn34::zxcDeleteAgentConnData);
  // Unlinked first: whatever fails below, no pass finds the block again.
  HSHMEMB* link = &agent->ConnectionChain;
  for (ZXAC* b = zslBlock<ZXAC>(*link); b != nullptr; b = zslBlock<ZXAC>(*link)) {
    if (same(*link, block->OwnHandle)) {
      *link = block->NextInAgent;
      break;
    }
    link = &b->NextInAgent;
  }
  if (!xcsIsNullHQC(block->SuspendEvent)) {
    xcsCloseEventSem(block->SuspendEvent);
    block->SuspendEvent = NULL_HEV;
  }
  if (!xcsIsNullHQC(block->RecoveryToken) &&
      (block->ControllerFlags & zslCONNCTL_PIPE_IN_USE) != 0) {
    if (tokenOfThread(block->RecoveryToken, block->ApplPid, block->ApplThread)) {
      xlsRecoverThread(ea->IpccSubpool, block->RecoveryToken, static_cast<i32>(block->ApplPid),
                       block->ApplThread);
    } else {
      // Not a lock block of that thread: nothing is recovered with it.
      xcsPDCR(fn34::zxcDeleteAgentConnData, 1, xecF_E_INVALID_PARAMETER_VALUE,
              xcsMakeInserts(block->ApplPid, block->ApplThread),
              anchors(ea, block, sizeof *block, "ConnectionBlock"), 0);
    }
    block->RecoveryToken = NULL_HQC;
  }
  if (agent->MultiThreaded != 0) {
    xcsRC rc = zcpShutdownPipe(block->ConnectionPipe, nullptr);
    if (zutIsStop(rc)) XTR_RETURN(rc);
    if (!zxcProcess.InhibitTidyUp) {
      rc = zcpDeletePipe(ea->IpccSubpool, block->ConnectionPipe, 0);
      if (zutIsStop(rc)) XTR_RETURN(rc);
    }
  }
  const u32 cls = agent->AgentClass < 3 ? agent->AgentClass : 0;
  if (ea->Connections[cls] > 0) ea->Connections[cls] -= 1;
  const HSHMEMB self = block->OwnHandle;
  XTR_RETURN(xcsFreeMemBlock(agent->ConnectionSet, self));
}

XCS_API xcsRC zxcCleanUpAgent(ZXEA* ea, ZXAB* agent) {
  XTR_FUNCTION(fn34::zxcCleanUpAgent);
  const u32 cls = agent->AgentClass < 3 ? agent->AgentClass : 0;
  HSHMEMB* link = &ea->AgentChain[cls];
  HSHMEMS* linkSet = &ea->AgentConnSets[cls];
  ZXAB* a = zslBlock<ZXAB>(*link);
  for (; a != nullptr && a != agent; a = zslBlock<ZXAB>(*link)) {
    link = &a->NextInClass;
    linkSet = &a->PreviousClassSet;
  }
  if (a == nullptr || !xcsIsNullHSHMEMB(a->ConnectionChain) || (a->State & zslAGENT_GONE) == 0 ||
      !gone(a->AgentPid))
    XTR_RETURN(xcsOK);
  *link = a->NextInClass;
  *linkSet = a->PreviousClassSet;
  xcsRC rc = take(&a->Mutex, 0);
  if (rc != 0) {
    xcsPDCR(fn34::zxcCleanUpAgent, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc),
            anchors(ea, a, sizeof *a), 0);
    XTR_RETURN(rc);
  }
  a->State |= zslAGENT_CLEANED_UP;
  zcpShutdownPipe(a->AgentPipe, nullptr);
  if (!zxcProcess.InhibitTidyUp) zcpDeletePipe(ea->IpccSubpool, a->AgentPipe, 0);
  const HSHMEMS session = labpSessionAnchor->SessionSet;
  if ((a->ResourceFlags & zslAGRES_PROCESS_ANCHOR) != 0) {
    // Freed only from the session set, where every process anchor lies.
    if (sameSet(a->ProcessAnchorSet, session)) xcsFreeMemBlock(session, a->ProcessAnchorBlock);
    a->ResourceFlags &= ~zslAGRES_PROCESS_ANCHOR;
  }
  xcsReleaseMutexSemFn(&a->Mutex);
  const HSHMEMB self = a->OwnHandle;
  rc = xcsFreeMemBlock(session, self);
  if (ea->LiveAgents[cls] > 0) ea->LiveAgents[cls] -= 1;
  XTR_RETURN(rc == 0 || zutIsStop(rc) ? rc : zxcReport(rc, fn34::zxcCleanUpAgent, 2));
}

XCS_API xcsRC zxcStopAgents(ZXEA* ea) {
  XTR_FUNCTION(fn34::zxcStopAgents);
  zxcProcess.InhibitTidyUp = true;
  {
    zxcMutex table(&ea->AgentTableMutex);
    for (u32 c = 0; c < 3; ++c) {
      for (ZXAB* a = zslBlock<ZXAB>(ea->AgentChain[c]); a != nullptr;
           a = zslBlock<ZXAB>(a->NextInClass)) {
        a->State |= zslAGENT_ABNORMAL;
        a->ConnectionChain = NULL_HSHMEMB;
      }
    }
  }
  const i32 pauses = zxcTuning(zxcTUNE_EC_END_AGENT_WAIT) + 1;
  for (i32 i = 0; i < pauses; ++i) {
    xcsUSleep(static_cast<u32>(zxcTuning(zxcTUNE_EC_END_PAUSE)));
    zxcProcessChildren(ea, 0);
    if (ea->LiveAgents[0] == 0 && ea->LiveAgents[1] == 0 && ea->LiveAgents[2] == 0 &&
        std::atomic_ref<u32>(ea->FastPathCount).load(std::memory_order_acquire) == 0)
      break;
  }
  xcsRC result = 0;
  {
    zxcMutex table(&ea->AgentTableMutex);
    for (u32 c = 0; c < 3; ++c) {
      for (ZXAB* a = zslBlock<ZXAB>(ea->AgentChain[c]); a != nullptr;
           a = zslBlock<ZXAB>(a->NextInClass)) {
        i32 pid = static_cast<i32>(a->AgentPid);
        if (ownAgent(static_cast<u32>(pid))) {
          traceAgent("Killing agent(%d)", pid);
          xcsKillProgram(&pid);
        } else if (pid > 0 && !gone(static_cast<u32>(pid))) {
          traceAgent("Agent(%d) is not this controller's child: not signalled", pid);
        }
      }
    }
  }
  {
    zxcMutex list(&ea->FastPathMutex);
    if (list.rc() != 0) {
      zxcReport(list.rc(), fn34::zxcStopAgents, 1);
      result = xecSTOP;
    } else {
      for (ZXFP* e = zslBlock<ZXFP>(ea->FastPathFirst); e != nullptr; e = zslBlock<ZXFP>(e->Next)) {
        i32 pid = static_cast<i32>(e->ProcessId);
        if (attachedToSession(e->ProcessId)) xcsKillProgram(&pid);
      }
    }
  }
  zxcKillWLMServer(ea);
  zxcKillRepository(ea);
  XTR_RETURN(result);
}
