// qmexecctl, the execution controller of one queue manager: the program's
// entry, the order of its start-up, and the end of its run.  It creates the
// queue manager's shared resources, starts the kernel (which replays the
// recovery log), marks the queue manager running, starts the server
// processes, serves its request pipe until the queue manager has ended
// (ktlzxmc0), records how it ended and releases everything.
//
//   qmexecctl -m <queue manager> [-c]
//
// Callers learn the outcome from the result file "ECRC" (4 bytes, native
// order) in the queue manager's startprm directory, the status word and
// qmstatus.ini; the exit status is the low 8 bits of the program's result.
// The controller installs no signal handlers: a synchronous signal of the
// main thread returns to the recovery point of the start, and ended
// children are found by the supervision pass (ktlzxsup).
#include <fcntl.h>
#include <setjmp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tms.h"
#include "zxc.h"

zxcProcessState zxcProcess;
ZXEA* pECAnchor = nullptr;

namespace {

constexpr u16 kQMgrAttributes = 0x2202;

// What the run has reached: kept in static storage, so that a jump back to
// the recovery point finds it as the run left it.
struct RunState {
  xcsRC Result = 0;
  bool RecoverySet = false;
  bool AlorsMark = false;  // start-up has not yet attached to the kernel
  u32 CreateFlag = 0;
  void* CacheHandle = nullptr;
  char DefaultQMName[zslNAME_LEN + 1] = {};
};
RunState run;
sigjmp_buf recoveryPoint;

bool alreadyReported(xcsRC rc) { return zutAlreadyReported(rc); }

// The queue manager's directory: <data path>/qmgrs/<directory name>.
std::string qmPath() {
  std::string p = zxcProcess.DataPath;
  if (p.empty() || p.back() != '/') p += '/';
  return p + "qmgrs/" + zxcProcess.DirectoryName;
}

// The result file, replaced whole.  startprm is writable by the queue
// manager's group: the file is made anew (O_EXCL, no link followed) under
// a descriptor of the directory reached component by component.
void writeResultFile(xcsRC result) {
  if (zxcProcess.DataPath[0] == '\0' || zxcProcess.DirectoryName[0] == '\0') return;
  int dir = open(zxcProcess.DataPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const char* part : {"qmgrs", static_cast<const char*>(zxcProcess.DirectoryName), "startprm"}) {
    if (dir < 0) return;
    const int next = openat(dir, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  if (dir < 0) return;
  unlinkat(dir, "ECRC", 0);
  const int fd = openat(dir, "ECRC", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  close(dir);
  if (fd < 0) return;
  const u32 word = result;
  if (write(fd, &word, sizeof word) != static_cast<ssize_t>(sizeof word)) {
    xtr_text("result file not written whole");
  }
  close(fd);
}

// The start-up, steps 2 to 18, and the request loop; run.Result is its
// outcome.  A jump back to the recovery point leaves it anywhere.
void startAndServe(int argc, char** argv) {
  zutUserInit();
  xcsRC rc = zxcGetECParms(argc, argv, zxcProcess.QMName, run.DefaultQMName, zxcProcess.DataPath,
                           zxcProcess.DirectoryName, &run.CreateFlag);
  if (rc == 0) rc = zutCheckIfInstalled(zxcProcess.DirectoryName, zxcProcess.DataPath);
  if (rc != 0) {
    run.Result = rc;
    return;
  }
  zutMarkAsRunning();
  zutOSInit();
  rc = xcsInitialize(xcsSCOPE_CREATE, kQMgrAttributes, zxcProcess.DirectoryName,
                     zxcProcess.DataPath, &zxcProcess.Subpool);
  if (rc != 0) {
    run.Result = rc;
    return;
  }
  zxcProcess.SubpoolStarted = true;
  rc = xcsRestoreSubpoolManagedSetList(zxcProcess.Subpool, zxcProcess.DataPath,
                                       zxcProcess.DirectoryName);
  if (rc != 0) {
    run.Result = rc;
    return;
  }
  // Without a working directory or a recovery point the start goes on: a
  // trap then ends the process as it would without one.
  if (xcsSetWorkingDirectory(nullptr, nullptr) == 0) {
    rc = xcsErrorRecovery(recoveryPoint);
    if (rc == 0) {
      run.RecoverySet = true;
    } else {
      zxcReport(rc, fn34::main, 1);
    }
  }

  ZXEA* ea = nullptr;
  rc = zxcCreateECResources(zxcProcess.Subpool, zxcProcess.QMName, zxcProcess.DataPath,
                            zxcProcess.DirectoryName, run.DefaultQMName, run.CreateFlag, &ea);
  if (ea != nullptr) pECAnchor = ea;
  if (rc != 0) {
    run.Result = rc;
    return;
  }
  ea->CreateMode = run.CreateFlag;
  run.AlorsMark = true;
  rc = zxcStartHealthThread(zxcProcess.Subpool);
  if (rc != 0) {
    run.Result = rc;
    return;
  }

  char padded[zslNAME_LEN];
  zutCvtVKNameFromStr(zxcProcess.QMName, padded, zslNAME_LEN);
  const std::string path = qmPath();
  u32 cc = 0, reason = 0;
  rc = kpiStartup(&zxcProcess.Context, padded, path.c_str(), &cc, &reason);
  if (rc != 0 || cc != 0) {
    run.Result = reason != 0 ? reason : rc;
    const bool quiet = (cc == 2 && (reason == VKRC_NOT_AUTHORIZED || reason == trcE_XA_RM_INIT_FAILURE));
    if (run.Result != 0 && !alreadyReported(run.Result) && !quiet) {
      zxcReport(run.Result, fn34::main, 2);
    }
    return;
  }
  zxcSetState(ea, zxcKERNEL_STARTED);
  kpiInitialise(&zxcProcess.Context, &cc, &reason);
  if (cc != 0) {
    run.Result = reason;
    return;
  }
  run.AlorsMark = false;

  // Running at once only in create mode; otherwise when the repository
  // manager connects.
  if (run.CreateFlag != 0) {
    u32 status = 0;
    i32 c1 = 0, c2 = 0;
    zxcInquireAndUpdateStatus(zslSTATUS_ANY, zslSTATUS_RUNNING, 0, 0, &status, &c1, &c2);
    zxcSetECStatus("QMgrStatus", zslSTATUS_RUNNING);
    rc = zxcUpdateStatusIniFile(zxcProcess.DataPath, zxcProcess.DirectoryName, 0);
    if (rc != 0) {
      run.Result = rc;
      return;
    }
  } else {
    u32 status = 0;
    rc = zapInquireStatus(&status);
    if (rc != 0) {
      zxcReport(rc, fn34::main, 3);
      run.Result = xecSTOP_ALL;
      return;
    }
  }
  xcsDisplayMessageForSubpool(zxcProcess.Subpool, zrc_CSPRC_Q_MGR_STARTED,
                              xcsMakeInserts(0, 0, zxcProcess.QMName), xcsDEST_LOG_16);

  u32 mode = 0;
  rc = zutObtainWLMExitMode(1, zxcProcess.Subpool, &mode);
  if (rc == 0) rc = zxcSetupWLMServer(ea, mode);
  if (rc != 0) {
    run.Result = rc;
    return;
  }
  zxcSetState(ea, zxcWLM_SET_UP);
  zxcPostInitialiseSetup(ea, &run.CacheHandle);
  if (run.CreateFlag == 0) {
    rc = zxcSetupRepository(ea);
    if (rc == 0) rc = zxcStartRepository(ea);
    if (rc != 0) {
      run.Result = rc;
      return;
    }
    zxcSetState(ea, zxcREPOSITORY_STARTED);
    zxcClearState(ea, zxcREPOSITORY_STOPPING);
    if (ea->ChinitWanted != 0) {
      rc = zxcStartChannelInitiator(ea);
      if (rc != 0) {
        run.Result = rc;
        return;
      }
    }
  }
  rc = zxcStartWLMServer(ea);
  if (rc != 0) {
    run.Result = rc;
    return;
  }

  run.Result = zxcRequestLoop(ea);
  xcsDisplayMessageForSubpool(zxcProcess.Subpool, zrc_CSPRC_Q_MGR_ENDED,
                              xcsMakeInserts(0, 0, zxcProcess.QMName), xcsDEST_LOG_16);
}

// How the run ended: the index of qmstatus.ini and the final status word.
struct Ending {
  u32 Index;
  u32 Status;
};
Ending ending(xcsRC result, bool statusKnown, u32 lastStatus) {
  if (result == xecSTOP || result == xecSTOP_ALL || !statusKnown) return {4, zslSTATUS_ENDED_UNEXPECTEDLY};
  switch (lastStatus) {
    case zslSTATUS_QUIESCING:
      return {1, zslSTATUS_ENDED};
    case zslSTATUS_ENDING_IMMEDIATE:
      return {2, zslSTATUS_ENDED_IMMEDIATELY};
    case zslSTATUS_ENDING_PREEMPTIVE:
      return {3, zslSTATUS_ENDED_PREEMPTIVE};
    default:
      return {4, zslSTATUS_ENDED_UNEXPECTEDLY};
  }
}

// The end of the run; its result is the program's.
xcsRC endOfRun() {
  xcsRC final = run.Result;
  zxcSetECStatus("Result", run.Result);
  writeResultFile(run.Result);
  ZXEA* ea = pECAnchor;
  if (run.AlorsMark) {
    u32 cc = 0, reason = 0;
    zutAlors(run.Result, &cc, &reason);
  }
  u32 index = 4;
  if (ea != nullptr) {
    zxcStopHealthThread(zxcProcess.Subpool);
    zxcEndCommandServer(ea, true);
    u32 status = 0;
    const bool known = zapInquireStatus(&status) == 0;
    const Ending e = ending(run.Result, known, status);
    index = e.Index;
    i32 c1 = 0, c2 = 0;
    final = zxcInquireAndUpdateStatus(zslSTATUS_ANY, e.Status, 0, 0, &status, &c1, &c2);
  }
  zxcUpdateStatusIniFile(zxcProcess.DataPath, zxcProcess.DirectoryName, index);
  xcsTidyZombieChildren();
  zxcCleanUp(ea, zxcProcess.DataPath, zxcProcess.DirectoryName, run.CacheHandle);
  pECAnchor = nullptr;
  xcsTidyZombieChildren();
  if (zxcProcess.SubpoolStarted) {
    if (run.RecoverySet) xcsUnsetErrorRecovery();
    run.RecoverySet = false;
    xcsSaveSubpoolManagedSetList(zxcProcess.Subpool, zxcProcess.DataPath,
                                 zxcProcess.DirectoryName);
    xcsTerminate(zxcProcess.Subpool, xcsTERM_DESTROY);
    zxcProcess.SubpoolStarted = false;
  }
  return final;
}

}  // namespace

XCS_API xcsRC zxcSetECStatus(const char*, u32) { return 0; }

int main(int argc, char** argv) {
  XTR_FUNCTION(fn34::main);
  if (sigsetjmp(recoveryPoint, 1) == 0) {
    startAndServe(argc, argv);
  } else {
    // A synchronous signal of this thread: the common services have
    // written its record, and the recovery point is gone.
    run.Result = xecSTOP;
    run.RecoverySet = false;
  }
  const xcsRC result = endOfRun();
  return static_cast<int>(result & 0xFF);
}
