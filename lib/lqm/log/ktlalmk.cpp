// The log manager's part of a checkpoint: the begin records (1027 while
// the queue manager starts, 1025, then the table checkpoint), the end
// record 1026 with what follows from it (the checkpoint file, the
// logger's restart point, the extent report of a linear log), the end of
// start-up that starts the checkpoint program, and its stop.
//
// A checkpoint counts only once its 1026 is on disk: the checkpoint file
// and the restart point are moved after the forced write, never before.
//
// Only the checkpoint program (and, before it exists or after it has
// ended, the process that starts or ends the queue manager) runs
// checkpoints, so begin and end never overlap another checkpoint.
//
// Locks: the log-information mutex around the extent report (as
// almReportLogInfo takes it); ALMG's mutex around the stop flag; the
// checkpoint program's mutex only to see whether the program runs and
// when it has let go.  Each is taken alone.
#include <cstring>

#include "almint.h"
#include "atm.h"
#include "vklpcb.h"
#include "zll.h"

using namespace alm;

namespace {

constexpr u32 kStopWaitSeconds = 10;

ASAB* session() {
  return labpSessionAnchor != nullptr ? &labpSessionAnchor->DataLayerArea : nullptr;
}


// The caller's logger handle, or null (with a record) while it has none.
LoggerLocalAnchor* loggerOf(KernelCallerContext* context, fn02::Row function) {
  ALML* t = almThread(context);
  if (t == nullptr || t->Logger == nullptr || !(t->Cell->Flags & almlLOGGER_OPEN)) {
    report(function, 1, arcE_NOT_STARTED);
    return nullptr;
  }
  return t->Logger;
}

// The logger's warning that the log is getting full is not a failure of
// a call that only moves or reads a restart point.
xcsRC restartCode(u32 rc) { return rc == hrcW_LOG_GETTING_FULL ? 0 : rc; }

// Linear log: the oldest extents that restart and media recovery need,
// stored in ALMG and shown as KTL7467 and (with a media LSN) KTL7468.
xcsRC reportExtents(KernelCallerContext* context, ALMG* g, LoggerLocalAnchor* logger,
                    const LSN& media) {
  xcsLockRankCheck(krank::LogInformation, 0);
  xcsRC rc = xcsRequestMutexSemFn(&g->LogInfoMutex, -1);
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  if (rc != 0) return unexpected(fn02::almEndCheckPoint, 10, rc);
  xcsLockRankTaken(krank::LogInformation, &g->LogInfoMutex);
  const LSAB* sa = labpSessionAnchor;
  const std::string qm(sa->QMgrNameString,
                       strnlen(sa->QMgrNameString, sizeof sa->QMgrNameString - 1));
  LSN restart{};
  char name[16] = {};
  rc = restartCode(hlgQueryLogRestartLSN(logger, hlgRESTART_BASE, &restart));
  if (rc == 0) {
    g->RestartReported = restart;
    rc = hlgLSNToExtentName(logger, restart, name);
  }
  if (rc == 0) {
    xcsDisplayMessageForSubpool(context->Subpool, almMSG_RESTART_FILE,
                                xcsMakeInserts(0, 0, qm.c_str(), name), xcsDEST_LOG_2);
  }
  const LSN zero{};
  if (rc == 0 && hlgCompareLSNs(&media, &zero) != 0) {
    // The stored media LSN only moves forward.
    if (hlgCompareLSNs(&media, &g->HighestMediaLsn) > 0) g->HighestMediaLsn = media;
    rc = hlgLSNToExtentName(logger, g->HighestMediaLsn, name);
    if (rc == 0) {
      xcsDisplayMessageForSubpool(context->Subpool, almMSG_MEDIA_FILE,
                                  xcsMakeInserts(0, 0, qm.c_str(), name), xcsDEST_LOG_2);
    }
  }
  rc = unexpected(fn02::almEndCheckPoint, 11, rc);
  xcsLockRankGiven(&g->LogInfoMutex);
  return zutWorse(rc, unexpected(fn02::almEndCheckPoint, 12,
                                 xcsReleaseMutexSemFn(&g->LogInfoMutex)));
}

}  // namespace

XCS_API xcsRC almBeginCheckPoint(KernelCallerContext* context, LSN* begin, LSN* oldest) {
  XTR_FUNCTION(fn02::almBeginCheckPoint);
  const ASAB* as = session();
  if (as == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  LSN lsn{};
  xcsRC rc = 0;
  if (as->StateFlags & asabSTATE_RESTARTING) {
    rc = almWriteStartupRecord(context, &lsn);
    if (rc != 0) XTR_RETURN(unexpected(fn02::almBeginCheckPoint, 1, rc));
  }
  ALRH header;
  almSessionHeader(&header, almOWNER_LOG_MANAGER, almTYPE_BEGIN_CHECKPOINT);
  rc = almLogIt(context, &header, 0, 0, nullptr, nullptr, 0, NULL_HQC, &lsn);
  if (rc != 0) XTR_RETURN(rc);
  LSN found{};
  memcpy(&found, as->NoTranLSN, sizeof found);
  rc = atmCheckpoint(context, &found, lsn);
  if (rc == 0) {
    *begin = lsn;
    *oldest = found;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC almEndCheckPoint(KernelCallerContext* context, LSN begin, LSN oldest) {
  XTR_FUNCTION(fn02::almEndCheckPoint);
  const ASAB* as = session();
  ALMG* g = sessionGlobal();
  if (as == nullptr || g == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  LoggerLocalAnchor* logger = loggerOf(context, fn02::almEndCheckPoint);
  if (logger == nullptr) XTR_RETURN(arcE_NOT_STARTED);
  const bool linear = (as->StateFlags & asabSTATE_LINEAR_LOG) != 0;
  ALMCheckpointBody body{begin, oldest, LSN{}};
  xcsRC rc = 0;
  if (linear) {
    rc = unexpected(fn02::almEndCheckPoint, 2, aomRecordMediaLSNs(context, &body.Media));
    if (rc != 0) XTR_RETURN(rc);
  }
  ALRH header;
  almSessionHeader(&header, almOWNER_LOG_MANAGER, almTYPE_END_CHECKPOINT);
  const void* parts[] = {&body};
  const u32 lengths[] = {sizeof body};
  LSN lsn{};
  rc = almLogIt(context, &header, almLOG_FORCE, 1, parts, lengths, 0, NULL_HQC, &lsn);
  if (rc != 0) XTR_RETURN(rc);
  rc = unexpected(fn02::almEndCheckPoint, 3, alsRecordCheckPoint(context, &body));
  if (rc != 0) XTR_RETURN(rc);
  rc = unexpected(fn02::almEndCheckPoint, 4,
                  restartCode(hlgSetLogRestartLSN(logger, hlgRESTART_CHECKPOINT, begin)));
  if (rc != 0 || !linear) XTR_RETURN(rc);
  XTR_RETURN(reportExtents(context, g, logger, body.Media));
}

XCS_API xcsRC almCompleteStartup(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::almCompleteStartup);
  XTR_RETURN(alsInstallCheckPoint(context));
}

// The stop flag is set before the program's mutex is looked at: a program
// started a moment ago may not hold its mutex yet, and must still find the
// flag when it does; a free mutex then only means the wait is short.
XCS_API xcsRC almStopCheckPoint(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::almStopCheckPoint);
  (void)context;
  ALMG* g = sessionGlobal();
  if (g == nullptr) XTR_RETURN(0);  // no log manager, so no checkpoint program
  {
    xcsGuard<GlobalMutex> lock(g, fn02::almStopCheckPoint, 1);
    if (lock.rc() != 0) XTR_RETURN(lock.rc());
    g->Flags |= almgCHECKPOINT_STOPPING;
    if (!(g->Flags & almgCHECKPOINT_REQUESTED)) {
      const xcsRC rc = xcsPostEventSem(g->CheckpointEvent);
      if (rc != 0) XTR_RETURN(unexpected(fn02::almStopCheckPoint, 3, rc));
    }
    const xcsRC rc = lock.release();
    if (rc != 0) XTR_RETURN(rc);
  }
  // Obtained (or taken over from a dead program): the program has let go.
  xcsRC rc = 0;
  do {
    xcsLockRankCheck(krank::CheckpointProgram, 0);
    rc = xcsRequestMutexSemFn(&g->CheckpointMutex, -1);
  } while (rc == xecL_E_INTERRUPT);
  if (rc != 0 && rc != xecL_W_SEM_OWNER_DIED) {
    report(fn02::almStopCheckPoint, 4, rc);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  xcsReleaseMutexSemFn(&g->CheckpointMutex);
  zllWaitForAsyncProcess(zllSLOT_CHECKPOINT, kStopWaitSeconds);
  XTR_RETURN(0);
}
