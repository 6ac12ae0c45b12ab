// The start command qmlaunch (zslqm.h): checks that the queue manager
// exists and does not run, starts its execution controller qmexecctl as a
// child, waits one second a turn until the queue manager runs or the
// controller has gone, and proves the start with a connection.  In create
// mode (-c, run by the create command) it then builds the default and
// system objects through that connection and runs "qmend -i -z" to stop the
// new queue manager again.
//
// The command lock: the global lock only around the look-up of the queue
// manager, the queue manager's own lock from then until the controller
// runs or has failed.  A failure while a lock is held leaves it to the
// lock's undo at the command's end.
#include <fcntl.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lpi.h"
#include "xcslrc.h"
#include "xcsxiht.h"
#include "zsl.h"
#include "zslqm.h"
#include "zslsteps.h"
#include "zst.h"
#include "zut.h"
#include "zutini.h"
#include "zutrc.h"

namespace {

constexpr xcsRC kUsage = 0x5607;
constexpr xcsRC kBadArgument = 0x7027;
constexpr xcsRC kNotDefined = lpiRC_Q_MGR_DOES_NOT_EXIST;   // 0x7010
constexpr xcsRC kBadName = lpiRC_CSPRC_Q_MGR_NAME_ERROR;   // 0x7048
constexpr xcsRC kCannotStart = lpiRC_CSPRC_UNEXPECTED_ERROR;  // 0x7047
constexpr xcsRC kConnectFailed = 0x20005615;
constexpr xcsRC kStartSucceeded = 0x7051;
constexpr xcsRC kNotAvailable = 2059;
constexpr u32 kNameMax = 48;
constexpr u16 kDataPrefix = 10;

void record(xcsRC rc, u32 probe) {
  if (!zutAlreadyReported(rc))
    xcsPDCR(fn32::zslStartMain, probe, rc, xcsMakeInserts(rc), nullptr, 0);
}

// What the run keeps from one step to the next.
struct Start {
  u32 Quiet = 0;
  u32 Create = 0;
  char Name[kNameMax + 2] = {};
  char Name48[kNameMax + 1] = {};
  char Prefix[zutPATH_LEN] = {};
  char Directory[zutPATH_LEN] = {};
  HSUBPOOL QMSubpool{};
  bool QMServices = false;
  HSUBPOOL ConnSubpool{};
  bool ConnServices = false;
  i32 ControllerPid = 0;
  bool CheckFailed = false;
  VKLONG CheckCompCode = 0, CheckReason = 0;
};
Start gStart;
int gExitOverride = -1;
sigjmp_buf gRecovery;

// The path of a program beside the command (recorded when the query fails).
xcsRC programPath(HSUBPOOL subpool, const char* program, std::string* path) {
  const xcsRC rc = zslProgramPath(subpool, program, path);
  if (rc != 0) record(rc, 1);
  return rc;
}

std::string ecrcPath(const char* directory, const char* prefix) {
  return std::string(prefix) + "/qmgrs/" + directory + "/startprm/ECRC";
}

// Until the process has gone: reaped when it is this process's child
// (also when the services' child handler reaped it first).
void awaitEnd(pid_t pid) {
  if (pid <= 0) return;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  while (xcsCheckProcess(pid) == 0) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    xcsUSleep(100000);
  }
}

// The connection check (and in create mode the objects): 0, or the
// result the check gives.
xcsRC connectionCheck(Start& s) {
  LCNO lcno{};
  memcpy(lcno.EyeCatcher, "LCNO", 4);
  lcno.Version = 1;
  lcno.Options = 0x20081;
  lcno.ConnectResult = -1;
  VKCNO cno{};
  memcpy(cno.StrucId, "CNO ", 4);
  cno.Version = VKCNO_VERSION_1;
  VKHCONN hconn = -1;
  VKLONG cc = 0, reason = 0;
  lpiSPIVKConnect(s.Name48, &lcno, &cno, &hconn, &cc, &reason);
  xcsRC result = 0;
  if (reason != 0 || cc == VKCC_FAILED) {
    switch (reason) {
      case 2161: case 2162: case 2071: case 2267: case 2035: case 2063: case 2059:
        result = kConnectFailed;
        break;
      default:
        record(static_cast<xcsRC>(reason), 2);
        result = kCannotStart;
    }
  } else {
    VKLONG qcc = 0, qreason = 0;
    lpiQueryHpool(hconn, &s.ConnSubpool, &qcc, &qreason);
    xcsRC rc = qcc == 0 ? xcsInitialize(xcsSCOPE_BY_HANDLE, xcsATTR_PRIVATE, nullptr, nullptr,
                                        &s.ConnSubpool)
                        : static_cast<xcsRC>(qreason);
    if (rc == xecI_I_ALREADY_INIT) rc = 0;
    if (rc != 0) {
      record(rc, 3);
      result = kCannotStart;
    } else {
      s.ConnServices = true;
      if (s.Create) zslCreateDefaultObjects(hconn, s.ConnSubpool, s.Name, s.Quiet, 1);
    }
    VKLONG dcc = 0, dreason = 0;
    VKDISC(&hconn, &dcc, &dreason);
    if (dcc == VKCC_FAILED) {
      result = static_cast<xcsRC>(dreason);
      cc = dcc;
      reason = dreason;
    }
  }
  if (result != 0) {
    s.CheckFailed = true;
    s.CheckCompCode = cc;
    s.CheckReason = reason;
  }
  return result;
}

// Create mode: "qmend -i -z <name>" as a child, then the controller's end
// and the child's.
xcsRC endNewQueueManager(Start& s) {
  std::string path;
  xcsRC rc = programPath(s.QMSubpool, "qmend", &path);
  if (rc != 0) return rc;
  fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    char* args[] = {path.data(), const_cast<char*>("-i"), const_cast<char*>("-z"), s.Name, nullptr};
    execv(path.c_str(), args);
    record(kCannotStart, 4);
    xcsRC code = kCannotStart;
    zutMapRCTo8bit(&code);
    _exit(static_cast<int>(code));
  }
  if (child < 0) {
    rc = errno == EAGAIN ? 0x20006026 : errno == ENOMEM ? 0x20806024 : 0x20006119;
    record(rc, 5);
    return kCannotStart;
  }
  awaitEnd(s.ControllerPid);
  awaitEnd(child);
  return 0;
}

// Steps 9 to 15, under the recovery point of the queue manager's
// services.
xcsRC afterServices(zslCommand* c, Start& s) {
  // Running, ending or held: no second controller.
  xcsRC rc = zslCheckIfRunning(s.Directory, s.Prefix);
  if (rc == kNotAvailable) {
    const std::string ipcc = std::string(s.Directory) + "/@ipcc";
    rc = zslCheckIPCCSubpool(ipcc.c_str(), s.Prefix, s.QMSubpool);
  }
  if (rc != 0) return rc;
  rc = zslStartEC(s.Name, s.QMSubpool, s.Directory, s.Prefix, &s.ControllerPid, s.Create);
  if (rc != 0) return rc;
  rc = zslWaitEC(s.Name, s.Directory, s.Prefix, &s.ControllerPid);
  zslDequeue(s.Name);
  if (rc != 0) return rc;
  rc = connectionCheck(s);
  if (s.Create) {
    const xcsRC ended = endNewQueueManager(s);
    if (!s.CheckFailed && ended != 0) rc = ended;
    if (!s.Quiet) oooDisplayMessage(0x8068, xcsMakeInserts());
    // A passed check closes without a message.
    if (!s.CheckFailed) c->Quiet = 1;
  }
  return rc;
}

xcsRC startBody(zslCommand* c, int argc, char** argv) {
  Start& s = gStart;
  const char* bad = nullptr;
  xcsRC rc = zslGetSQMArgs(argc, argv, &s.Quiet, &s.Create, s.Name, &bad);
  c->Quiet = s.Quiet;
  if (rc == kUsage) {
    c->UsageOnly = 1;
    return kBadArgument;
  }
  if (rc == kBadArgument) c->BadArgument = bad;
  if (rc == kNotDefined) c->QMName = "*DFT";
  if (rc != 0) return rc;
  c->QMName = s.Name;
  zutCvtVKNameFromStr(s.Name, s.Name48, kNameMax);
  s.Name48[kNameMax] = '\0';
  if (zutCheckValidName(s.Name48, 0, 0, nullptr) != 0) return kBadName;

  rc = zslEnqueue(nullptr);
  if (rc != 0) return rc;
  char defaultPrefix[zutPATH_LEN] = {};
  rc = zutPreReadMachineIniFile(1, s.Name, s.Prefix, s.Directory, defaultPrefix, nullptr);
  if (rc == 0 && s.Prefix[0] == '\0') rc = kNotDefined;
  // A machine that names no default prefix has the installation's data
  // root as its own.
  if (rc == 0 && defaultPrefix[0] == '\0') {
    u16 length = sizeof defaultPrefix - 1;
    rc = xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, kDataPrefix, defaultPrefix, &length);
    defaultPrefix[std::min<size_t>(length, sizeof defaultPrefix - 1)] = '\0';
  }
  if (rc == 0) rc = zutEnsureQMDirTree(defaultPrefix);
  if (rc == 0) rc = zutAddMangledQMDirs(s.Directory, s.Prefix);
  if (rc == 0) rc = zutCheckIfInstalled(s.Directory, s.Prefix);
  if (rc != 0) return rc;
  rc = zslEnqueue(s.Name);
  zslDequeue(nullptr);
  if (rc != 0) return rc;

  // The services again, for the queue manager.
  zslCommandStop(c);
  rc = xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, s.Prefix, &s.QMSubpool);
  if (rc == xecI_I_ALREADY_INIT) rc = 0;
  if (rc == 0x20006037) return 2071;
  if (rc != 0) return 2195;
  s.QMServices = true;
  if (XIHT* t = xihThreadBlock()) snprintf(t->RecordQMName, sizeof t->RecordQMName, "%.48s", s.Name);
  volatile xcsRC result = 0;
  if (sigsetjmp(gRecovery, 1) != 0) {
    result = xecSTOP;
  } else {
    const xcsRC set = xcsErrorRecovery(gRecovery);
    if (set != 0) record(set, 6);
    result = afterServices(c, s);
  }
  if (!s.Create && !s.Quiet &&
      (result == 0x6174 || result == 0x20006175 || result == 0x20006188)) {
    oooDisplayMessage(0x8003, xcsMakeInserts(0, 0, nullptr, nullptr, s.Name));
    c->Quiet = 1;
  }
  if (s.CheckFailed) {
    c->Number1 = static_cast<u32>(s.CheckCompCode);
    c->Number2 = static_cast<u32>(s.CheckReason);
    if (s.Create) gExitOverride = s.CheckReason == 2035 ? 158 : 21;
  }
  return result;
}

// The services of the connection and of the queue manager, once the
// closing message is out.
void endServices(Start& s) {
  if (s.ConnServices) xcsTerminate(s.ConnSubpool, xcsTERM_DETACH);
  s.ConnServices = false;
  if (s.QMServices) {
    xcsUnsetErrorRecovery();
    xcsTerminate(s.QMSubpool, xcsTERM_PRIVATE);
  }
  s.QMServices = false;
}

}  // namespace

XCS_API xcsRC zslGetSQMArgs(int argc, char** argv, u32* quiet, u32* create, char* name,
                            const char** bad) {
  XTR_FUNCTION(fn32::zslGetSQMArgs);
  *quiet = *create = 0;
  name[0] = '\0';
  *bad = nullptr;
  if (argc == 2 && strcmp(argv[1], "?") == 0) XTR_RETURN(kUsage);
  int at = 0;
  const xcsRC scanned = zslScanOptions(
      argc, argv, "czz",
      [&](int c) {
        if (c == 'c') *create = 1;
        if (c == 'z') *quiet = 1;
        return c == 'c' || c == 'z';
      },
      &at, bad);
  if (scanned != 0) XTR_RETURN(scanned);
  if (at < argc) {
    if (strlen(argv[at]) > kNameMax) XTR_RETURN(kBadName);
    strcpy(name, argv[at]);
    if (at + 1 < argc) {
      *bad = argv[at + 1];
      XTR_RETURN(kBadArgument);
    }
    XTR_RETURN(xcsOK);
  }
  char name48[kNameMax + 1] = {};
  char buffer[zutPATH_LEN] = {};
  if (zutObtainDefaultQMName(name48, buffer) != 0) XTR_RETURN(kNotDefined);
  zutCvtVKName2Str(name48, name, kNameMax + 1);
  if (name[0] == '\0') XTR_RETURN(kNotDefined);
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zslStartEC(const char* name, HSUBPOOL subpool, const char* directory,
                         const char* prefix, i32* controllerPid, u32 create) {
  XTR_FUNCTION(fn32::zslStartEC);
  XTR_PARMS("QMgr(%s) Create(%u)", name, create);
  std::string path;
  xcsRC rc = programPath(subpool, "qmexecctl", &path);
  if (rc != 0) XTR_RETURN(rc);
  // The argument words one after the other, closed by an empty word.
  std::string args;
  for (const char* w : {"qmexecctl", "-m", name}) args.append(w).push_back('\0');
  if (create) args.append("-c").push_back('\0');
  args.push_back('\0');
  unlink(ecrcPath(directory, prefix).c_str());
  *controllerPid = 0;
  rc = xcsExecProgram(path.c_str(), xprPRIORITY_NORMAL, args.data(), nullptr, xprEXEC_DETACHED, 0,
                      controllerPid);
  if (rc != 0) {
    xcsDisplayMessageForSubpool(xcsIC_MINI_SUBPOOL, rc, xcsMakeInserts(rc, 0, path.c_str()),
                                xcsDEST_LOG_16);
    record(rc, 7);
    XTR_RETURN(kCannotStart);
  }
  XTR_RETURN(xcsOK);
}

XCS_API xcsRC zslWaitEC(const char* name, const char* directory, const char* prefix,
                        i32* controllerPid) {
  XTR_FUNCTION(fn32::zslWaitEC);
  XTR_PARMS("QMgr(%s) Pid(%d)", name, *controllerPid);
  xcsRC rc = 0;
  for (;;) {
    xcsSleep(1);
    rc = zslCheckIfRunning(directory, prefix);
    if (rc == lpiRC_Q_MGR_RUNNING) XTR_RETURN(xcsOK);
    if (rc != kNotAvailable) break;
    int status = 0;
    waitpid(*controllerPid, &status, WNOHANG);
    if (xcsCheckProcess(*controllerPid) != 0) break;
  }
  // The controller's own reason, when it left one: a regular file of
  // exactly four bytes, never a link.
  const int fd = open(ecrcPath(directory, prefix).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    u32 word = 0;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4 &&
        read(fd, &word, sizeof word) == static_cast<ssize_t>(sizeof word)) {
      rc = static_cast<xcsRC>(word);
    }
    close(fd);
  }
  XTR_RETURN(rc);
}

XCS_API int zslStartMain(int argc, char** argv) {
  XTR_FUNCTION(fn32::zslStartMain);
  zslCommand c = zslCommandOf(argc > 0 ? argv[0] : "qmlaunch", {kUsage}, kStartSucceeded);
  const u32 exitCode = zslCommandMain(&c, argc, argv, startBody);
  endServices(gStart);
  XTR_RETURN(gExitOverride >= 0 ? gExitOverride : static_cast<int>(exitCode));
}
