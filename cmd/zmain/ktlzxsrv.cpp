// The server processes the controller runs beside its agents: the
// repository manager clusrepd (set up, started, asked to stop, watched,
// killed, cleaned up), and the cluster workload server and the channel
// initiator.
//
// Pending: the workload server and the channel initiator.  Setting up,
// starting, stopping, killing and cleaning up the workload server, and
// starting the channel initiator, succeed with nothing started.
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

#include "zxc.h"

namespace {

constexpr char kRepositoryProgram[] = "clusrepd";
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
// The workload server and the channel initiator: pending.
// ---------------------------------------------------------------------------

XCS_API xcsRC zxcSetupWLMServer(ZXEA*, u32) {
  XTR_FUNCTION(fn34::zxcSetupWLMServer);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcStartWLMServer(ZXEA*) {
  XTR_FUNCTION(fn34::zxcStartWLMServer);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcStopWLMServer(ZXEA*) {
  XTR_FUNCTION(fn34::zxcStopWLMServer);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcKillWLMServer(ZXEA*) {
  XTR_FUNCTION(fn34::zxcKillWLMServer);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcCleanupWLMServer(void) {
  XTR_FUNCTION(fn34::zxcCleanupWLMServer);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zxcStartChannelInitiator(ZXEA*) {
  XTR_FUNCTION(fn34::zxcStartChannelInitiator);
  XTR_RETURN(xcsOK);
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
  (void)cacheHandle;  // no cluster cache is made yet (ktlzxcst)
  LSAB* s = labpSessionAnchor;
  if (xcsIsNullHQC(s->RepositoryEvent)) XTR_RETURN(xcsOK);
  const HEV event = s->RepositoryEvent;
  s->RepositoryEvent = NULL_HEV;
  XTR_RETURN(xcsCloseEventSem(event));
}
