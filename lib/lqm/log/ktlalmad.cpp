// The log manager's lifecycle and log administration: start and end with
// the queue manager (the shutdown record last), each thread's attachment,
// the creation of a new queue manager's log and the deletion of a deleted
// one's, and the report of the oldest log files still needed.
//
// A thread's attachment (ALML) holds this process's addresses, so the
// thread's ATAB, which is shared memory, only says that it is attached;
// the attachment is kept in this process's table of attachments, one per
// ATAB.  The table's lock guards the table alone and is taken with no
// other lock held by this unit.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "adh.h"
#include "almint.h"
#include "vklpcb.h"

namespace {

using alm::kPathLength;
using alm::report;
using alm::unexpected;

inline constexpr u32 kMsgRestartFile = 0x7467;
inline constexpr u32 kMsgMediaFile = 0x7468;
inline constexpr u32 kCreatedRecordMinimum = 100;
inline constexpr u32 kCreatedRecordLimit = 10000;

// ---------------------------------------------------------------------------
// This process's attachments
// ---------------------------------------------------------------------------

struct Attachment {
  const ATAB* Anchor;
  ALML* Thread;
};
std::mutex attachLock;                 // guards attachments
std::vector<Attachment> attachments;   // one per attached ATAB of this process
std::atomic<uint64_t> attachEpoch{1};       // advanced whenever an attachment goes

// The calling thread's last look-up, good while no attachment has gone.
struct LastLookUp {
  const ATAB* Anchor = nullptr;
  ALML* Thread = nullptr;
  uint64_t Epoch = 0;
};
thread_local LastLookUp lastLookUp;

// An ATAB whose word was cleared behind the table's back (a new ATAB at
// the address of an old one) replaces the old attachment.
void keep(ATAB* anchor, ALML* thread) {
  std::lock_guard<std::mutex> hold(attachLock);
  std::erase_if(attachments, [&](const Attachment& a) { return a.Anchor == anchor; });
  attachEpoch.fetch_add(1, std::memory_order_acq_rel);
  attachments.push_back({anchor, thread});
  anchor->LogManagerStarted = 1;
}

// Takes the attachment of anchor out of the table (null: none).
ALML* release(ATAB* anchor) {
  std::lock_guard<std::mutex> hold(attachLock);
  ALML* t = nullptr;
  for (auto it = attachments.begin(); it != attachments.end(); ++it) {
    if (it->Anchor == anchor) {
      t = it->Thread;
      attachments.erase(it);
      attachEpoch.fetch_add(1, std::memory_order_acq_rel);
      break;
    }
  }
  anchor->LogManagerStarted = 0;
  return t;
}

// Every attachment of a log manager that has ended.  Their blocks stay
// allocated: a thread of this process that is still at work must not find
// its attachment freed under it.
void forgetAll(const ALMG* ended) {
  std::lock_guard<std::mutex> hold(attachLock);
  std::erase_if(attachments, [&](const Attachment& a) { return a.Thread->Global == ended; });
  attachEpoch.fetch_add(1, std::memory_order_acq_rel);
}

// An attachment whose ALMG has gone: the cell and logger handle it names
// went with the log manager, so only this process's block is given back.
void forgetStale(ATAB* anchor) {
  ALML* t = release(anchor);
  if (t != nullptr) xcsFreeMem(fn02::component, t);
}

// ---------------------------------------------------------------------------
// Shared state
// ---------------------------------------------------------------------------

ASAB* session() {
  return labpSessionAnchor != nullptr ? &labpSessionAnchor->DataLayerArea : nullptr;
}

// ALMG from the session area's handle, also noted in alipGData; null while
// the log manager is not started.
ALMG* currentGlobal() {
  alipGData = alm::sessionGlobal();
  return alipGData;
}

std::string withoutSlash(const char* path) {
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// The log's path as creation and deletion build it: the default place,
// then LogDefaults, then Log.
xcsRC logPath(const alm::Instance& own, char (&path)[kPathLength], bool creating, HCFG* config) {
  const std::string initial = alm::defaultLogPath(own);
  if (initial.empty()) return lrcE_S_LOG_LOCATION_INVALID;
  memcpy(path, initial.c_str(), initial.size() + 1);
  for (u32 which : {alnLOG_DEFAULTS, alnLOG}) {
    const xcsRC rc = creating ? GetIniParmsForLogCreation(path, config, which)
                              : GetIniParmsForLogDeletion(path, which);
    if (rc != 0) return rc;
  }
  return 0;
}

// The log directory of a new log: every directory above it must exist;
// the directory itself is made, or taken when it exists and is empty.
// made: the directory did not exist before.
xcsRC makeLogDirectory(const char* path, bool* made) {
  *made = false;
  const std::string dir = withoutSlash(path);
  if (dir.empty()) return lrcE_S_LOG_LOCATION_INVALID;
  u32 count = 0;
  u32 prefixLength = 0;
  xcsRC rc = aduCountPathDirectories(dir.c_str(), &count, &prefixLength);
  std::string above(dir.size() + 1, '\0');
  for (u32 i = 1; rc == 0 && count > 1 && i < count; ++i) {
    rc = aduSlicePath(dir.c_str(), i, prefixLength, above.data());
    if (rc == 0) rc = adiCheckLocation(above.c_str());
  }
  if (rc == 0) rc = adiCheckPath(dir.c_str());
  if (rc == 0) {
    const bool existed = adiCheckLocation(dir.c_str()) == 0;
    // An existing directory with files in it is no place for a new log.
    if (existed && adiCheckForEmptyDirectory(dir.c_str()) != 0) return lrcE_S_LOG_LOCATION_INVALID;
    rc = adiCreateDir(dir.c_str());
    *made = rc == 0 && !existed;
  }
  if (rc != 0 && !zutIsStop(rc)) rc = lrcE_S_LOG_LOCATION_INVALID;
  return rc;
}

xcsRC mapCreate(xcsRC rc) {
  switch (rc) {
    case 0:
    case xecSTOP:
    case xecSTOP_ALL:
      return rc;
    case hrcE_LOCATION_INVALID:
      return lrcE_S_LOG_LOCATION_INVALID;
    case hrcE_DISK_FULL:
      return lrcE_S_DISK_FULL;
    default:
      return arcE_LOGGING_ERROR;
  }
}

// The calling thread's logger handle on a log just started: opened in its
// attachment, or the thread is attached now.
xcsRC openThreadLogger(KernelCallerContext* context, ALMG* g, const alm::Instance& own) {
  ALML* t = almThread(context);
  if (t == nullptr || t->Global != g) return almInitialise(context);
  if (t->Cell->Flags & almlLOGGER_OPEN) return 0;
  const xcsRC rc = hlgInitialise(own.Name.c_str(), own.Prefix.c_str(), &t->Logger);
  if (rc != 0) return unexpected(fn02::almCreateLog, 5, rc);
  t->Cell->Flags |= almlLOGGER_OPEN;
  return 0;
}

// Creates and starts the log in an existing directory.  A failure after the
// files were made stops the logger again and removes the files.
xcsRC createAndStart(KernelCallerContext* context, ALMG* g, const alm::Instance& own,
                     const char* path, HCFG* config) {
  const char* name = own.Name.c_str();
  const char* prefix = own.Prefix.c_str();
  xcsRC rc = mapCreate(hlgCreateLog(name, prefix, path, config));
  if (rc != 0) return rc;
  std::string bin;
  rc = alm::binDirectory(context->Subpool, &bin);
  if (rc != 0) rc = unexpected(fn02::almCreateLog, 2, rc);
  if (rc == 0) {
    const xcsRC src = hlgStartLog(name, prefix, path, bin.c_str(), config);
    // A log just made has nothing to recover: any other answer fails.
    const xcsRC failed = src == hrcI_CRASH_REC_REQUIRED ? hrcE_UNEXPECTED_ERROR : src;
    rc = src == 0 ? 0 : unexpected(fn02::almCreateLog, 3, failed);
  }
  if (rc == 0) {
    g->Flags |= almgLOGGER_STARTED;
    rc = openThreadLogger(context, g, own);
  }
  if (rc == 0) return 0;
  if (g->Flags & almgLOGGER_STARTED) {
    g->Flags &= ~almgLOGGER_STARTED;
    rc = zutWorse(rc, unexpected(fn02::almCreateLog, 6, hlgStopLog(name, prefix)));
  }
  const xcsRC drc = hlgDeleteLog(name, prefix, path);
  return zutWorse(rc, unexpected(fn02::almCreateLog, 7, drc));
}

// Both texts of the report: the queue manager's name, NUL, the log file's
// name, NUL, NUL.
size_t putReport(char* at, const std::string& qmName, const char* file) {
  const size_t n = qmName.size() + 1 + strlen(file) + 2;
  memcpy(at, qmName.c_str(), qmName.size() + 1);
  memcpy(at + qmName.size() + 1, file, strlen(file) + 1);
  at[n - 1] = '\0';
  return n;
}

}  // namespace

ALML* almThread(const KernelCallerContext* context) {
  const ATAB* a = context != nullptr ? apiThreadAnchor(context) : nullptr;
  if (a == nullptr || a->LogManagerStarted != 1) return nullptr;
  LastLookUp& last = lastLookUp;
  if (last.Anchor == a && last.Epoch == attachEpoch.load(std::memory_order_acquire)) {
    return last.Thread;
  }
  std::lock_guard<std::mutex> hold(attachLock);
  for (const Attachment& x : attachments) {
    if (x.Anchor == a) {
      last = {a, x.Thread, attachEpoch.load(std::memory_order_acquire)};
      return x.Thread;
    }
  }
  return nullptr;
}

XCS_API xcsRC almInitialise(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::almInitialise);
  ATAB* a = context != nullptr ? apiThreadAnchor(context) : nullptr;
  if (a == nullptr) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  ALMG* g = currentGlobal();
  ALML* t = almThread(context);
  if (g == nullptr) {
    report(fn02::almInitialise, 1, arcE_NOT_STARTED);
    if (t != nullptr) forgetStale(a);
    XTR_RETURN(arcE_NOT_STARTED);
  }
  if (t != nullptr && t->Global == g) XTR_RETURN(0);
  if (t != nullptr) forgetStale(a);  // attached to a log manager that ended since
  const xcsRC rc = alsInitThread(context, g, &t);
  if (rc != 0) XTR_RETURN(rc);
  keep(a, t);
  XTR_RETURN(0);
}

XCS_API xcsRC almTerminate(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::almTerminate);
  ATAB* a = context != nullptr ? apiThreadAnchor(context) : nullptr;
  if (a == nullptr) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  ALMG* g = currentGlobal();
  if (g == nullptr) {
    forgetStale(a);
    XTR_RETURN(arcE_NOT_STARTED);
  }
  ALML* t = almThread(context) != nullptr ? release(a) : nullptr;
  if (t == nullptr) XTR_RETURN(0);
  if (t->Global != g) {
    xcsFreeMem(fn02::component, t);
    XTR_RETURN(0);
  }
  XTR_RETURN(alsTermThread(context, t));
}

XCS_API xcsRC almStartup(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::almStartup);
  if (currentGlobal() != nullptr) {
    report(fn02::almStartup, 1, arcE_ALREADY_STARTED);
    XTR_RETURN(arcE_ALREADY_STARTED);
  }
  XTR_RETURN(alsInitGlobal(context));
}

XCS_API xcsRC almShutdown(KernelCallerContext* context, u32 kind) {
  XTR_FUNCTION(fn02::almShutdown);
  ALMG* g = currentGlobal();
  if (g == nullptr) {
    report(fn02::almShutdown, 1, arcE_NOT_STARTED);
    XTR_RETURN(arcE_NOT_STARTED);
  }
  // The shutdown record only on a log that restart has made whole: before
  // that the log may not be written.
  if ((g->Flags & almgLOGGER_STARTED) && (session()->StateFlags & asabSTATE_REDO_COMPLETE) &&
      almInitialise(context) == 0) {
    LSN lsn{};
    (void)almWriteShutdownRecord(context, kind, &lsn);
  }
  // The caller's logger handle is closed before its logger stops.
  if (almThread(context) != nullptr) (void)almTerminate(context);
  const xcsRC rc = alsTermGlobal(context);
  forgetAll(g);
  XTR_RETURN(rc);
}

XCS_API xcsRC GetIniParmsForLogCreation(char* path, HCFG* config, u32 which) {
  XTR_FUNCTION(fn02::GetIniParmsForLogCreation);
  const auto* v = zslSessionBlock<LogStanzaValuesBlock>(&LSAB::LogStanzaValues);
  if (v == nullptr) XTR_RETURN(0);
  if (which == alnLOG_DEFAULTS && v->DefaultsPresent[alnFLAG_PATH] == 1) {
    const LSAB* sa = labpSessionAnchor;
    const size_t n = strnlen(v->LogDefaultPath, alnPATH_LEN);
    const size_t d = strnlen(sa->DirectoryName, sizeof sa->DirectoryName - 1);
    if (n + d + 1 > almLOG_DEFAULT_PATH_ROOM) XTR_RETURN(lrcE_S_LOG_LOCATION_INVALID);
  }
  XTR_RETURN(OverrideWithIniParms(path, config, which));
}

XCS_API xcsRC GetIniParmsForLogDeletion(char* path, u32 which) {
  XTR_FUNCTION(fn02::GetIniParmsForLogDeletion);
  HCFG unused = alnDEFAULT_HCFG;
  OverrideWithIniParms(path, &unused, which);
  XTR_RETURN(0);
}

XCS_API xcsRC almCreateLog(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::almCreateLog);
  HCFG config = alnDEFAULT_HCFG;
  ALMG* g = currentGlobal();
  if (g == nullptr) {
    report(fn02::almCreateLog, 1, arcE_NOT_STARTED);
    XTR_RETURN(arcE_NOT_STARTED);
  }
  alm::Instance own;
  if ((g->Flags & almgLOGGER_STARTED) || !alm::anchorIsOurs(context->Subpool, &own)) {
    report(fn02::almCreateLog, 4, krcE_UNEXPECTED_ERROR, g->Flags);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  char path[kPathLength];
  xcsRC rc = logPath(own, path, true, &config);
  if (rc != 0) XTR_RETURN(rc);
  alm::cutFileCount(&config);

  bool made = false;
  rc = makeLogDirectory(path, &made);
  if (rc == 0) rc = createAndStart(context, g, own, path, &config);
  if (rc == 0) {
    alm::noteStartedLog(g, session(), config, kCreatedRecordMinimum, kCreatedRecordLimit);
  } else if (made) {
    rc = zutWorse(rc, adiDeleteDir(withoutSlash(path).c_str()));
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC almDeleteLog(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::almDeleteLog);
  alm::Instance own;
  if (context == nullptr || !alm::anchorIsOurs(context->Subpool, &own)) {
    report(fn02::almDeleteLog, 1, krcE_UNEXPECTED_ERROR);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  const char* name = own.Name.c_str();
  const char* prefix = own.Prefix.c_str();
  char path[kPathLength];
  xcsRC rc = logPath(own, path, false, nullptr);
  if (rc != 0) XTR_RETURN(rc);

  xcsRC checkpointRc = 0;
  if (ALMG* g = currentGlobal(); g != nullptr) {
    if (g->Flags & almgLOGGER_STARTED) {
      ALML* t = almThread(context);
      if (t != nullptr && t->Global == g && (t->Cell->Flags & almlLOGGER_OPEN)) {
        t->Cell->Flags &= ~almlLOGGER_OPEN;
        rc = unexpected(fn02::almDeleteLog, 2, hlgTerminate(t->Logger));
        t->Logger = nullptr;
      }
      g->Flags &= ~almgLOGGER_STARTED;
      rc = zutWorse(rc, unexpected(fn02::almDeleteLog, 3, hlgStopLog(name, prefix)));
      if (rc != 0) XTR_RETURN(rc);
    }
    checkpointRc = alsDeleteCheckPoint(context);
  }

  rc = hlgDeleteLog(name, prefix, path);
  if (rc == hrcE_ALREADY_STARTED) {
    // The logger still runs from an earlier start.
    hlgStopLog(name, prefix);
    rc = hlgDeleteLog(name, prefix, path);
  }
  rc = rc == hrcE_LOG_DAMAGED ? arcE_LOG_NOT_AVAILABLE : unexpected(fn02::almDeleteLog, 4, rc);
  if (rc == 0) {
    const xcsRC drc = adiDeleteDir(withoutSlash(path).c_str());
    if (drc != 0 && !zutAlreadyReported(drc)) report(fn02::almDeleteLog, 5, drc);
  }
  XTR_RETURN(zutWorse(rc, checkpointRc));
}

XCS_API xcsRC almReportLogInfo(KernelCallerContext* context, char* text, u32 unused,
                               u32* firstMessage, u32* secondMessage, u32* length) {
  XTR_FUNCTION(fn02::almReportLogInfo);
  (void)unused;
  ALMG* g = currentGlobal();
  ALML* t = almThread(context);
  if (g == nullptr || t == nullptr || t->Global != g || !(t->Cell->Flags & almlLOGGER_OPEN)) {
    report(fn02::almReportLogInfo, 1, arcE_NOT_STARTED);
    XTR_RETURN(arcE_NOT_STARTED);
  }
  xcsLockRankCheck(krank::LogInformation, 0);
  xcsRC rc = xcsRequestMutexSemFn(&g->LogInfoMutex, -1);
  if (rc == xecL_W_SEM_OWNER_DIED) rc = 0;
  if (rc != 0) XTR_RETURN(unexpected(fn02::almReportLogInfo, 2, rc));
  xcsLockRankTaken(krank::LogInformation, &g->LogInfoMutex);

  LSN media{};
  rc = unexpected(fn02::almReportLogInfo, 3, aomQueryOldestMediaLSN(context, &media));
  char restartFile[16] = {};
  char mediaFile[16] = {};
  if (rc == 0) {
    if (hlgCompareLSNs(&media, &g->HighestMediaLsn) > 0) g->HighestMediaLsn = media;
    rc = hlgLSNToExtentName(t->Logger, g->RestartReported, restartFile);
    if (rc == 0) rc = hlgLSNToExtentName(t->Logger, g->HighestMediaLsn, mediaFile);
    rc = unexpected(fn02::almReportLogInfo, 4, rc);
  }
  if (rc == 0) {
    const LSAB* sa = labpSessionAnchor;
    const std::string qm(sa->QMgrNameString,
                         strnlen(sa->QMgrNameString, sizeof sa->QMgrNameString - 1));
    size_t used = putReport(text, qm, restartFile);
    used += putReport(text + used, qm, mediaFile);
    *firstMessage = almMSG_RESTART_FILE;
    *secondMessage = almMSG_MEDIA_FILE;
    *length = static_cast<u32>(used);
    xcsDisplayMessageForSubpool(context->Subpool, kMsgRestartFile,
                                xcsMakeInserts(0, 0, qm.c_str(), restartFile), xcsDEST_LOG_2);
    xcsDisplayMessageForSubpool(context->Subpool, kMsgMediaFile,
                                xcsMakeInserts(0, 0, qm.c_str(), mediaFile), xcsDEST_LOG_2);
  }
  xcsLockRankGiven(&g->LogInfoMutex);
  const xcsRC urc = xcsReleaseMutexSemFn(&g->LogInfoMutex);
  XTR_RETURN(zutWorse(rc, unexpected(fn02::almReportLogInfo, 5, urc)));
}
