// The server processes the controller runs beside its agents: the
// repository manager clusrepd (set up, started, asked to stop, watched,
// killed, cleaned up), and the cluster workload server and the channel
// initiator.
//
// The workload server records its pid in "ZLWL" (in "@ipcc"), but the
// controller judges its life, and kills it, by the child it started
// itself; a pid in the block that is not that child is reported, never
// signalled.  A server found gone is started again after the next
// supervision pass, with KTL5010 at most once in 600 seconds.
//
// At the stop an exit that was initialised is terminated once in the
// controller: its name is taken from the queue manager object's record,
// never from the block, and its module loaded as exits are.
//
// Programs are found in the installation's program directory only (the
// "@ipcc" subpool's value 3).  A debugging variable or file may replace the
// start of a server with one the operator runs; such a file is obeyed only
// when root or the installation's user owns it and nobody else may write the
// working directory, and a process id the operator types in is never killed
// unless it is this controller's own child.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cctype>

#include "aoc.h"
#include "rfi.h"
#include "zlwl.h"
#include "zxc.h"


namespace {

constexpr char kRepositoryProgram[] = "clusrepd";
constexpr char kWorkloadProgram[] = "ktlzlwa0";
constexpr char kChannelProgram[] = "runvkchi";
// The queue manager object's record: the cluster workload exit (128
// characters) and the cluster workload length.
constexpr u32 kQMA_CLWLEXIT = 468;
constexpr u32 kQMA_CLWLDATA = 596;  // 32 bytes
constexpr u32 kQMA_CLWLLEN = 812;
// Bytes of one workload call in "WLMset" besides the message data.
constexpr u64 kCallOverhead = 1084;
constexpr u32 kWorkloadSetClass = 0;
// The restart warning is given at most once in this many tenths of a second.
constexpr u64 kWarningTenths = 6000;
constexpr char kRepositoryQueue[] = "SYSTEM.CLUSTER.COMMAND.QUEUE";
constexpr u32 kEventType = 3;

// The stop command of the repository manager: a programmable command
// header with no parameters (36 bytes).
struct StopCommand {
  i32 Type = 1;
  i32 StrucLength = 36;
  i32 Version = 1;
  i32 Command = 1022;
  i32 MsgSeqNumber = 1;
  i32 Control = 1;
  i32 CompCode = 0;
  i32 Reason = 0;
  i32 ParameterCount = 0;
};
static_assert(sizeof(StopCommand) == 36);

// A live child of this process (a pid that is not one never is).
bool ownChild(i32 pid) { return pid > 1 && waitpid(pid, nullptr, WNOHANG) == 0; }

bool exists(i32 pid) { return pid > 0 && xcsCheckProcess(pid) == 0; }

// The repository manager's process id as the operator types it.
i32 readPid() {
  printf("Enter PID of the Repository process:\n");
  fflush(stdout);
  char line[64] = {};
  i32 pid = 0;
  if (fgets(line, sizeof line, stdin) != nullptr) pid = static_cast<i32>(strtol(line, nullptr, 10));
  printf("Repository PID is %d\n", pid);
  fflush(stdout);
  return pid;
}

}  // namespace

// The full path of a program in the installation's program directory; empty
// when the directory cannot be had or is not absolute.
std::string zxcProgramPath(const char* program) {
  char directory[4096];
  u16 length = sizeof directory - 1;
  const ZXEA* ea = pECAnchor;
  if (xcsQueryValueForSubpool(ea->IpccSubpool, 3, directory, &length) != 0 ||
      length >= sizeof directory) {
    return {};
  }
  directory[length] = '\0';
  std::string path(directory);
  if (path.empty() || path[0] != '/') return {};
  path += '/';
  return path + program;
}

// The argument list as xcsExecProgram takes it: NUL-separated, an empty
// string last.
std::string zxcArgumentBlock(const std::vector<std::string>& args) {
  std::string block;
  for (const std::string& a : args) {
    block += a;
    block += '\0';
  }
  block += '\0';
  return block;
}

std::string zxcCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
  return line;
}


bool zxcDebugFileTrusted(const char* name) {
  struct stat st;
  if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  const struct passwd* installation = getpwnam("vkm");
  const bool trustedOwner =
      st.st_uid == 0 || (installation != nullptr && st.st_uid == installation->pw_uid);
  struct stat dir;
  if (!trustedOwner || stat(".", &dir) != 0) return false;
  if ((dir.st_mode & S_IWOTH) != 0) {
    xtr_text("debugging file passed over: the working directory is open to others");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The workload server and the channel initiator.
// ---------------------------------------------------------------------------

XCS_API u32 myBlankCheck(const char* text, i32 length) {
  for (i32 i = 0; i < length && text[i] != '\0'; ++i)
    if (isspace(static_cast<unsigned char>(text[i])) == 0) return 0;
  return 1;
}

XCS_API xcsRC zxcSetupWLMServer(ZXEA* ea, u32 fast) {
  XTR_FUNCTION(fn34::zxcSetupWLMServer);
  const LQH* qm = zslBlock<LQH>(labpSessionAnchor->DataLayerArea.QMgrEntry);
  if (qm == nullptr) XTR_RETURN(xecSTOP);
  const u64 length = aocAttrWord(qm->Attributes, kQMA_CLWLLEN);
  const u64 calls = static_cast<u64>(zxcTuning(zxcTUNE_CLWL_MAX_CALLS));
  const u64 size = (length + kCallOverhead) * calls + sizeof(ZLWL);
  if (size > 0x7FFFFFFFu) XTR_RETURN(zxcReport(xecF_E_INVALID_PARAMETER_VALUE, fn34::zxcSetupWLMServer, 1));
  WorkloadServer& w = zxcProcess.Workload;
  HMTX setMutex{}, requestMutex{};
  HSHMEMB first{}, request{};
  const zxcIpccGroup group;
  xcsRC rc = xcsCreateSharedMemSet2(ea->IpccSubpool, zlwSET_NAME, nullptr, kWorkloadSetClass,
                                    static_cast<u32>(size), sizeof(ZLWL),
                                    xcsSHM_CLEAR | xcsSHM_MUTEX, &w.Set, &first, &setMutex);
  if (rc != 0) XTR_RETURN(rc);
  w.SetMade = true;
  labpSessionAnchor->WorkloadSet = w.Set;
  rc = xcsAllocateMemBlock(w.Set, 2, xcsSHM_MUTEX, &request, &requestMutex);
  if (rc != 0) XTR_RETURN(rc);
  ZLWL* b = zslBlock<ZLWL>(first);
  if (b == nullptr) XTR_RETURN(xecSTOP);
  memset(b, 0, sizeof *b);
  memcpy(b->EyeCatcher, "ZLWL", 4);
  b->SetMutex = setMutex;
  b->RequestMutex = requestMutex;
  b->RequestMutexBlock = request;
  b->Event = NULL_HEV;
  b->ServerIdentity = NULL_IDHDL;
  b->Subpool = ea->IpccSubpool;
  b->Set = w.Set;
  b->Flags = fast != 0 ? zlwFAST | zlwFAST_CALLS : 0;
  memcpy(b->ExitName, qm->Attributes + kQMA_CLWLEXIT, zlwEXIT_NAME_LEN);
  if (myBlankCheck(b->ExitName, zlwEXIT_NAME_LEN) != 0) b->Flags |= zlwSTOP;
  w.Block = b;
  rc = xcsCreateTypedEventSem(ea->IpccSubpool, kEventType, 0, &b->Event);
  XTR_RETURN(rc);
}

namespace {

// The server's warning when it is found gone: at most once in 600 seconds.
void restartWarning(ZLWL* b, u32 oldPid) {
  xcsTIMEVALUE now{};
  if (xcsQueryTime(&now) != 0) return;
  const u64 then = (static_cast<u64>(b->LastWarning[0]) << 32) | b->LastWarning[1];
  const u64 ms = xcsTimeValueMillis(now);
  const u64 tenths = ms > then ? (ms - then) / 100 : 0;
  if (then != 0 && tenths <= kWarningTenths) return;
  const XMSA inserts = xcsMakeInserts(oldPid);
  xcsDisplayMessageForSubpool(pECAnchor->IpccSubpool, zrcX_RESTARTING_WLMSERVER, inserts,
                              xcsDEST_STDERR);
  xcsDisplayMessageForSubpool(zxcProcess.Subpool, zrcX_RESTARTING_WLMSERVER, inserts,
                              xcsDEST_LOG_16);
  b->LastWarning[0] = now.High;
  b->LastWarning[1] = now.Low;
}

// The pid the block records, if it is not the server this controller
// started: reported, never signalled.
void reportStrangePid(const ZLWL* b, i32 own) {
  const u32 recorded = std::atomic_ref<const u32>(b->ServerPid).load(std::memory_order_acquire);
  if (recorded == 0 || static_cast<i32>(recorded) == own) return;
  char line[96];
  snprintf(line, sizeof line, "WLM server pid(%u) is not the server started (%d): not signalled",
           recorded, static_cast<int>(own));
  xtr_text(line);
}

// The exit named by the queue manager object's record (never by the
// block, which others can write): module and function.
struct ExitName {
  std::string Module, Function;
};
ExitName exitOfQueueManager() {
  ExitName n;
  const LQH* qm = zslBlock<LQH>(labpSessionAnchor->DataLayerArea.QMgrEntry);
  if (qm == nullptr) return n;
  std::string name(reinterpret_cast<const char*>(qm->Attributes) + kQMA_CLWLEXIT, zlwEXIT_NAME_LEN);
  name = name.substr(0, name.find('\0'));
  const size_t first = name.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return n;
  name = name.substr(first);
  const size_t open = name.find('(');
  n.Module = name.substr(0, open);
  if (open != std::string::npos) {
    const size_t close = name.find(')', open + 1);
    n.Function = name.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  return n;
}

// Terminates the exit once in the controller (exit reason 12).
void terminateExit(ZLWL* b) {
  const ExitName n = exitOfQueueManager();
  void* entry = nullptr;
  void* module = nullptr;
  // The loader of exits: a name with "/" only where the trusted users
  // alone can change it.
  xcsRC rc = xcsLoadFunction(n.Module.c_str(), pECAnchor->IpccSubpool, &entry, &module, 2);
  char rcName[64] = {};
  if (rc != 0) {
    xcsDisplayMessageForSubpool(zxcProcess.Subpool, lrcW_ERROR_LOADING_WLM_EXIT_MSG,
                                xcsMakeInserts(rc, 0, n.Module.c_str(), xtrFormatRC(rcName, rc)),
                                xcsDEST_LOG_2);
    return;
  }
  void* function = nullptr;
  rc = xcsQueryProcAddr(module, n.Function.c_str(), &function);
  if (rc != 0) {
    xcsDisplayMessageForSubpool(
        zxcProcess.Subpool, lrcW_BAD_WLM_FUNCTION,
        xcsMakeInserts(rc, 0, n.Module.c_str(), n.Function.c_str(), xtrFormatRC(rcName, rc)),
        xcsDEST_LOG_2);
  } else {
    const LQH* qm = zslBlock<LQH>(labpSessionAnchor->DataLayerArea.QMgrEntry);
    WXP p;
    memset(&p, 0, sizeof p);
    memcpy(p.StrucId, "WXP ", 4);
    p.Version = rfxWXP_VERSION;
    p.ExitId = rfxEXIT_ID_WORKLOAD;
    p.ExitReason = rfxEXIT_TERMINATE;
    if (qm != nullptr) memcpy(p.ExitData, qm->Attributes + kQMA_CLWLDATA, sizeof p.ExitData);
    p.CacheType = zxcTuning(zxcTUNE_CLUSTER_CACHE_TYPE);
    u8 userArea[16] = {};
    ZLWH h{};
    memcpy(h.EyeCatcher, "ZLWH", 4);
    h.ExitFunction = function;
    h.Control = b;
    h.UserArea = userArea;
    rc = rfxCallWLM(&h, &p, nullptr, nullptr, nullptr);
    if (rc == 0 || rc == rrcW_SUPPRESS_FUNCTION) {
      std::atomic_ref<u32>(b->Flags).fetch_and(~zlwINITIALISED, std::memory_order_acq_rel);
    } else {
      zxcReport(rc, fn34::zxcStopWLMServer, 4);
    }
  }
  rc = xcsUnloadFunction(module);
  if (rc != 0) zxcReport(rc, fn34::zxcStopWLMServer, 5);
}

}  // namespace

XCS_API xcsRC zxcStartWLMServer(ZXEA*) {
  XTR_FUNCTION(fn34::zxcStartWLMServer);
  WorkloadServer& w = zxcProcess.Workload;
  ZLWL* b = w.Block;
  if (b == nullptr || (std::atomic_ref<u32>(b->Flags).load(std::memory_order_acquire) & zlwSTOP) != 0)
    XTR_RETURN(xcsOK);
  const u32 recorded = std::atomic_ref<u32>(b->ServerPid).load(std::memory_order_acquire);
  if (w.Pid != 0 || recorded != 0) {
    // The server's life is that of the child started, when there is one;
    // only the operator's server under a debugger is known by its pid alone.
    const bool alive = w.Pid != 0 ? ownChild(w.Pid) : exists(static_cast<i32>(recorded));
    if (alive) {
      reportStrangePid(b, w.Pid);
      XTR_RETURN(xcsOK);
    }
    restartWarning(b, w.Pid != 0 ? static_cast<u32>(w.Pid) : recorded);
    std::atomic_ref<u32>(b->ServerPid).store(0, std::memory_order_release);
    b->ServerIdentity = NULL_IDHDL;
    w.Pid = 0;
  }
  const std::vector<std::string> args = {kWorkloadProgram, "-m", labpSessionAnchor->QMgrNameString};
  const std::string block = zxcArgumentBlock(args);
  const char* debugger = secure_getenv("KTL_DEBUG_WLMSERVER");
  if (debugger != nullptr || zxcDebugFileTrusted("debug.wlm")) {
    if (debugger != nullptr) {
      printf("%s %s\n", debugger, zxcCommandLine(args).c_str());
      i32 pid = 0;
      if (xcsExecProgram(debugger, 1, block.c_str(), nullptr, 2, 0, &pid) == 0) w.Pid = pid;
    } else {
      printf("Start WLM Server under debugger ( %s %s )\n",
             zxcProgramPath(kWorkloadProgram).c_str(), zxcCommandLine(args).c_str());
    }
    printf("Waiting\n");
    fflush(stdout);
    while (std::atomic_ref<u32>(b->ServerPid).load(std::memory_order_acquire) == 0) {
      if (w.Pid != 0 && !ownChild(w.Pid)) XTR_RETURN(xecP_E_NO_RESOURCE);
      xcsUSleep(1000000);
    }
    printf("Running\n");
    fflush(stdout);
    XTR_RETURN(xcsOK);
  }
  const std::string program = zxcProgramPath(kWorkloadProgram);
  if (program.empty()) XTR_RETURN(zxcReport(VKRC_UNEXPECTED_ERROR, fn34::zxcStartWLMServer, 1));
  i32 pid = 0;
  const xcsRC rc = xcsExecProgram(program.c_str(), 1, block.c_str(), nullptr, 2, 0, &pid);
  if (rc != 0) XTR_RETURN(rc);
  w.Pid = pid;
  std::atomic_ref<u32>(b->ServerPid).store(static_cast<u32>(pid), std::memory_order_release);
  XTR_PARMS("WLMServer(%d)", static_cast<int>(pid));
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcStopWLMServer(ZXEA*) {
  XTR_FUNCTION(fn34::zxcStopWLMServer);
  ZLWL* b = zxcProcess.Workload.Block;
  if (labpSessionAnchor == nullptr || b == nullptr) XTR_RETURN(xcsOK);
  const u32 flags = std::atomic_ref<u32>(b->Flags).load(std::memory_order_acquire);
  if ((flags & (zlwINITIALISED | zlwSTOP | zlwDISABLED)) == zlwINITIALISED) terminateExit(b);
  xcsRC result = 0;
  zxcMutex lock(&b->SetMutex);
  if (lock.rc() != 0) {
    zxcReport(lock.rc(), fn34::zxcStopWLMServer, 1);
    XTR_RETURN(xecSTOP);
  }
  std::atomic_ref<u32>(b->Flags).fetch_or(zlwSTOP, std::memory_order_acq_rel);
  xcsRC rc = xcsPostEventSem(b->Event);
  if (rc != 0 && rc != xecL_I_ALREADY_POSTED) {
    zxcReport(rc, fn34::zxcStopWLMServer, 2);
    result = xecSTOP;
  }
  rc = lock.release();
  if (rc != 0) {
    zxcReport(rc, fn34::zxcStopWLMServer, 3);
    result = xecSTOP;
  }
  XTR_RETURN(result);
}

XCS_API xcsRC zxcKillWLMServer(ZXEA*) {
  XTR_FUNCTION(fn34::zxcKillWLMServer);
  WorkloadServer& w = zxcProcess.Workload;
  if (w.Block != nullptr) reportStrangePid(w.Block, w.Pid);
  if (ownChild(w.Pid)) xcsKillProgram(&w.Pid);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcCleanupWLMServer(void) {
  XTR_FUNCTION(fn34::zxcCleanupWLMServer);
  WorkloadServer& w = zxcProcess.Workload;
  if (w.Block != nullptr && !xcsIsNullHQC(w.Block->Event)) {
    xcsCloseEventSem(w.Block->Event);
    w.Block->Event = NULL_HEV;
  }
  w.Block = nullptr;
  if (!w.SetMade) XTR_RETURN(xcsOK);
  w.SetMade = false;
  if (labpSessionAnchor != nullptr) labpSessionAnchor->WorkloadSet = NULL_HSHMEMS;
  xcsRC rc = xcsDisconnectSharedMem(w.Set);
  if (rc == xecS_I_NO_OTHER_CONNS) {
    rc = xcsDestroySharedMemSet(w.Set, 0);
    if (rc != 0) zxcReport(rc, fn34::zxcCleanupWLMServer, 1);
  } else if (rc != 0) {
    zxcReport(rc, fn34::zxcCleanupWLMServer, 2);
  }
  w.Set = NULL_HSHMEMS;
  XTR_RETURN(rc);
}

XCS_API xcsRC zxcStartChannelInitiator(ZXEA*) {
  XTR_FUNCTION(fn34::zxcStartChannelInitiator);
  const std::vector<std::string> args = {kChannelProgram, "-m", labpSessionAnchor->QMgrNameString};
  const std::string block = zxcArgumentBlock(args);
  const std::string program = zxcProgramPath(kChannelProgram);
  // Its pid is not kept: the controller neither watches nor stops it.
  i32 pid = 0;
  const char* debugger = secure_getenv("KTL_DEBUG_CHI");
  if (debugger != nullptr) {
    XTR_RETURN(xcsExecProgram(debugger, 1, block.c_str(), nullptr, 2, 0, &pid));
  }
  if (zxcDebugFileTrusted("debug.chi")) {
    printf("Start Channel Initiator manually then press <return>\n%s %s\n", program.c_str(),
           zxcCommandLine(args).c_str());
    fflush(stdout);
    getchar();
    XTR_RETURN(xcsOK);
  }
  if (program.empty()) XTR_RETURN(zxcReport(VKRC_UNEXPECTED_ERROR, fn34::zxcStartChannelInitiator, 1));
  XTR_RETURN(xcsExecProgram(program.c_str(), 1, block.c_str(), nullptr, 2, 0, &pid));
}

// ---------------------------------------------------------------------------
// The repository manager.
// ---------------------------------------------------------------------------

XCS_API xcsRC zxcSetupRepository(ZXEA* ea) {
  XTR_FUNCTION(fn34::zxcSetupRepository);
  HEV event = NULL_HEV;
  const zxcIpccGroup group;
  const xcsRC rc = xcsCreateTypedEventSem(ea->IpccSubpool, kEventType, 0, &event);
  if (rc != 0) XTR_RETURN(zxcReport(rc, fn34::zxcSetupRepository, 1));
  labpSessionAnchor->RepositoryEvent = event;
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcStartRepository(ZXEA* ea) {
  XTR_FUNCTION(fn34::zxcStartRepository);
  const std::string program = zxcProgramPath(kRepositoryProgram);
  if (program.empty()) XTR_RETURN(zxcReport(VKRC_UNEXPECTED_ERROR, fn34::zxcStartRepository, 1));
  auto joined = [](char letter, u32 slot) {
    return std::string("-") + letter + std::to_string(zxcTuning(slot));
  };
  const std::vector<std::string> args = {kRepositoryProgram,
                                         joined('t', zxcTUNE_REFRESH_TIME),
                                         joined('s', zxcTUNE_SUB_LIFETIME),
                                         joined('p', zxcTUNE_PUB_LIFETIME),
                                         joined('g', zxcTUNE_GRACE_TIME),
                                         joined('c', zxcTUNE_MAINTAIN_TIME),
                                         "-m",
                                         labpSessionAnchor->QMgrNameString};
  // The debugging variants: the operator starts the manager and says which
  // process it is.
  const char* debugger = secure_getenv("KTL_DEBUG_REPOS");
  if (debugger != nullptr || zxcDebugFileTrusted("debug.rep")) {
    if (debugger != nullptr) {
      printf("%s %s\n", debugger, zxcCommandLine(args).c_str());
      i32 started = 0;
      const std::string block = zxcArgumentBlock(args);
      xcsExecProgram(debugger, 1, block.c_str(), nullptr, 2, 0, &started);
    } else {
      printf("Start Repository under debugger ( %s %s )\n", program.c_str(),
             zxcCommandLine(args).c_str());
    }
    ea->RepositoryPid = static_cast<u32>(readPid());
    XTR_RETURN(xcsOK);
  }
  i32 pid = 0;
  const std::string block = zxcArgumentBlock(args);
  const xcsRC rc = xcsExecProgram(program.c_str(), 1, block.c_str(), nullptr, 2, 0, &pid);
  if (rc != 0) XTR_RETURN(rc);
  ea->RepositoryPid = static_cast<u32>(pid);
  XTR_PARMS("Repository(%d)", static_cast<int>(pid));
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcStopRepository(ZXEA* ea) {
  XTR_FUNCTION(fn34::zxcStopRepository);
  if (!exists(static_cast<i32>(ea->RepositoryPid))) XTR_RETURN(xcsOK);
  char queue[zslNAME_LEN];
  zutCvtVKNameFromStr(kRepositoryQueue, queue, zslNAME_LEN);
  const StopCommand command;
  kpiPutQmgrMessage(&zxcProcess.Context, queue, "VKADMIN ", &command, sizeof command, 0, 9);
  const xcsRC rc = xcsPostEventSem(labpSessionAnchor->RepositoryEvent);
  if (rc != 0 && rc != xecL_I_ALREADY_POSTED) {
    zxcReport(rc, fn34::zxcStopRepository, 1);
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(xcsOK);
}

XCS_API u32 zxcRepositoryFinished(ZXEA* ea) {
  XTR_FUNCTION(fn34::zxcRepositoryFinished);
  if (!zxcHasState(ea, zxcREPOSITORY_STARTED)) XTR_RETURN(1u);
  const i32 pid = static_cast<i32>(ea->RepositoryPid);
  if (pid > 1) waitpid(pid, nullptr, WNOHANG);
  XTR_RETURN(exists(pid) ? 0u : 1u);
}

XCS_API xcsRC zxcKillRepository(ZXEA* ea) {
  XTR_FUNCTION(fn34::zxcKillRepository);
  i32 pid = static_cast<i32>(ea->RepositoryPid);
  if (ownChild(pid)) xcsKillProgram(&pid);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcCleanupRepository(ZXEA*, void* cacheHandle) {
  XTR_FUNCTION(fn34::zxcCleanupRepository);
  // The cluster cache shell made at start-up (ktlzxcst): disconnected, its
  // handle freed; the set stays for the next run to reuse.
  if (auto* cache = static_cast<rfiCacheShell*>(cacheHandle); cache != nullptr) {
    if (!xcsIsNullHSHMEMS(cache->Set)) xcsDisconnectSharedMem(cache->Set);
    xcsFreeMem(rfxCOMPONENT, cache);
  }
  LSAB* s = labpSessionAnchor;
  if (xcsIsNullHQC(s->RepositoryEvent)) XTR_RETURN(xcsOK);
  const HEV event = s->RepositoryEvent;
  s->RepositoryEvent = NULL_HEV;
  XTR_RETURN(xcsCloseEventSem(event));
}
