// The log manager's start-up: its global block ALMG in the data layer's
// set with the checkpoint and group-commit tuning settled, the logger
// started on the queue manager's log, and each thread's attachment with a
// logger handle of its own.
//
// Everything the start makes is given back when a later step fails, in the
// reverse order, so a failed start leaves the data layer as it found it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "adh.h"
#include "almint.h"
#include "vklpcb.h"

// Brings up and takes down the state the log manager shares between processes, and attaches
// threads to the logger. alsInitGlobal builds the ALMG block, settles the tuning in the session
// anchor, works out the log's path and configuration, and calls hlgStartLog; alsTermGlobal undoes
// this. alsInitThread needs an ALMG whose ThreadCells exist and opens a logger handle only once
// almgLOGGER_STARTED is set in it, so that flag ties the two halves together.
// alsCrashRecoverLogger borrows such an attachment to read the log to its end. alipGData is this
// process's pointer to the block, while the data layer's area keeps its handle.
XCS_DATA_DEF ALMG* alipGData = nullptr;

namespace {

using alm::kPathLength;
constexpr u32 kMaxLogFiles = 63;

using alm::report;

// Tuning slots of the session anchor (vks.ini and qm.ini "TuningParameters").
constexpr u32 kRecordMax = 22;
constexpr u32 kRecordMin = 23;
constexpr u32 kWaitLen = 24;
constexpr u32 kThreshold = 54;
constexpr u32 kGroupCommitThreshold = 55;
constexpr u32 kGroupCommitRetries = 56;
constexpr u32 kGroupCommitIOTimeout = 57;
constexpr u32 kGroupCommitUnderTimeout = 58;
constexpr u32 kGroupCommitAdjust = 59;

// One tuning value: its default (for -1, not given), the multiple it is cut
// down to (toward zero) before the bounds, a value at or below lowAt that
// becomes low, and the highest value.
struct TuningRule {
  u32 Slot;
  i32 Default;
  i32 Multiple;
  i32 LowAt;
  i32 Low;
  i32 High;
};
// The five group-commit values and kThreshold are later cast to u16 for the logger's
// configuration, so their High must stay below 65536. The two record values are passed on as u32,
// which is why 100000 is possible there. Multiple must not be 0, as it is a divisor; 1 leaves the
// value uncut.
constexpr TuningRule kTuning[] = {
    {kRecordMax, 10000, 100, 999, 1000, 100000},
    {kRecordMin, 100, 10, -1, 0, 2000},
    {kWaitLen, 30, 5, 4, 5, 60},  // minutes
    {kThreshold, 90, 1, 74, 75, 100},
    {kGroupCommitThreshold, 0, 1, -1, 0, 25},
    {kGroupCommitAdjust, 3, 1, -1, 0, 100},
    {kGroupCommitRetries, 3, 1, 0, 1, 10},
    {kGroupCommitIOTimeout, 1000, 1, 9, 10, 10000},
    {kGroupCommitUnderTimeout, 10000, 1, 9, 10, 20000},
};

// Settles the values in place, so whoever reads the anchor afterwards sees the bounded ones. With
// the kWaitLen rule, -1 becomes 30, 33 is cut to 30, 4 is cut to 0 and then raised to 5, and 63 is
// cut to 60.
void settleTuning(TuningValues& t) {
  for (const TuningRule& r : kTuning) {
    i32 v = t.Value[r.Slot];
    // This has to come before the lower bound: for a rule with LowAt -1, a value not given would
    // otherwise end as Low (0) instead of the default.
    if (v == -1) v = r.Default;
    v -= v % r.Multiple;
    if (v <= r.LowAt) v = r.Low;
    if (v > r.High) v = r.High;
    t.Value[r.Slot] = v;
  }
  // Each value is within its own bounds by now, but the pair may still cross: a minimum of 2000
  // with a maximum of 1000 becomes 1000 and 1000.
  if (t.Value[kRecordMin] > t.Value[kRecordMax]) t.Value[kRecordMin] = t.Value[kRecordMax];
}

LSAB* anchor() { return labpSessionAnchor; }
// The area lies inside the anchor, so this is null exactly when anchor() is; callers that have
// tested the anchor need no second test.
ASAB* session() { return labpSessionAnchor != nullptr ? &labpSessionAnchor->DataLayerArea : nullptr; }

// Everything the start allocates besides ALMG, freed in reverse.
xcsRC freeParts(HSHMEMS set, ALMG* g, fn02::Row function) {
  xcsRC rc = 0;
  // Collects a failure without stopping, so one part that can't be freed doesn't keep the later
  // ones from being freed. A code that was already reported further down is not reported twice,
  // but still counts in the result.
  auto fail = [&](u32 probe, xcsRC r) {
    if (r == 0) return;
    if (!zutAlreadyReported(r)) report(function, probe, r);
    rc = zutWorse(rc, r);
  };
  // The null tests let this run after a start that stopped halfway, when only some of the parts
  // exist. That depends on alsInitGlobal setting all these handles to null before it makes the
  // first part.
  if (!xcsIsNullHSHMEMB(g->SpaceCells)) fail(20, xcsFreeQuickCellBlock(set, g->SpaceCells));
  if (!xcsIsNullHSHMEMB(g->ThreadCells)) fail(21, xcsFreeQuickCellBlock(set, g->ThreadCells));
  if (!xcsIsNullHQC(g->CheckpointEvent)) fail(22, xcsCloseEventSem(g->CheckpointEvent));
  for (HSHMEMB* b : {&g->LogInfoBlock, &g->CheckpointBlock, &g->FurtherBlock}) {
    if (!xcsIsNullHSHMEMB(*b)) fail(23, xcsFreeMemBlock(set, *b));
    *b = NULL_HSHMEMB;
  }
  g->SpaceCells = g->ThreadCells = NULL_HSHMEMB;
  g->CheckpointEvent = NULL_HQC;
  // The mutexes were obtained together with their blocks in mutexBlock, so there is no separate
  // release; only the handles are cleared.
  g->LogInfoMutex = g->CheckpointMutex = g->FurtherMutex = NULL_HMTX;
  return rc;
}

// A 2-byte block with a mutex of its own.
xcsRC mutexBlock(HSHMEMS set, HSHMEMB* block, HMTX* mutex) {
  return xcsAllocateMemBlock(set, 2, xcsSHM_MUTEX, block, mutex);
}

// The logger's results for a start, as the data layer reports them.
xcsRC mapStart(xcsRC rc) {
  switch (rc) {
    case 0:
    case hrcI_CRASH_REC_REQUIRED:
      return 0;
    case hrcE_LOG_DAMAGED:
    case hrcE_ALREADY_STARTED:
      return lrcE_S_LOG_NOT_AVAILABLE;
    case hrcE_LOCATION_INVALID:
      return lrcE_S_LOG_LOCATION_INVALID;
    case xecSTOP:
    case xecSTOP_ALL:
      return rc;
    case hrcE_STORAGE_NOT_AVAILABLE:
      return lrcE_STORAGE_NOT_AVAILABLE;
    default:
      report(fn02::alsInitGlobal, 12, rc);
      return lrcE_UNEXPECTED_ERROR;
  }
}

// An empty path stays empty, so a missing directory never turns into the root.
void appendSlash(std::string& path) {
  if (!path.empty() && path.back() != '/') path += '/';
}

}  // namespace

namespace alm {

// Splits the subpool's directory into prefix and name: with prefix "/data" and directory
// "/data/qmgrs/QM1", Prefix is "/data" and Name is "QM1". It fails when the directory isn't under
// the prefix or nothing follows "/qmgrs/". The result is to be used only when true is returned, as
// the empty-name case has already written to it.
bool ownInstance(HSUBPOOL subpool, Instance* out) {
  char prefix[kPathLength];
  char dir[kPathLength];
  u16 n = sizeof prefix;
  if (xcsQueryValueForSubpool(subpool, 10, prefix, &n) != 0) return false;
  // The first query was given the address of n, so the buffer size is set again for the second.
  n = sizeof dir;
  if (xcsQueryValueForSubpool(subpool, 6, dir, &n) != 0) return false;
  const std::string lead = std::string(prefix) + "/qmgrs/";
  if (strncmp(dir, lead.c_str(), lead.size()) != 0) return false;
  out->Prefix = prefix;
  out->Name = dir + lead.size();
  return !out->Name.empty();
}

bool anchorIsOurs(HSUBPOOL subpool, Instance* out) {
  const LSAB* sa = labpSessionAnchor;
  // The anchor's names are fixed-size arrays; strnlen keeps the comparison inside them even when a
  // name fills its array with no terminator.
  return sa != nullptr && ownInstance(subpool, out) &&
         out->Name == std::string(sa->DirectoryName, strnlen(sa->DirectoryName, sizeof sa->DirectoryName)) &&
         out->Prefix == std::string(sa->Prefix, strnlen(sa->Prefix, sizeof sa->Prefix));
}

// Gives "/data/log/QM1/" for prefix "/data" and name "QM1". An empty result means that the path
// and its terminator don't fit in kPathLength bytes; the caller must test for it before copying.
std::string defaultLogPath(const Instance& own) {
  std::string path = own.Prefix + "/log/" + own.Name + "/";
  if (path.size() >= kPathLength) path.clear();
  return path;
}

// Only the secondary files give way: 50 primary and 20 secondary files become 50 and 13. With 63
// or more primary files the secondary count becomes 0 and the primary count stays as it was.
void cutFileCount(HCFG* config) {
  if (u32{config->PrimaryFiles} + config->SecondaryFiles > kMaxLogFiles) {
    config->SecondaryFiles = config->PrimaryFiles >= kMaxLogFiles
                                 ? 0
                                 : static_cast<u16>(kMaxLogFiles - config->PrimaryFiles);
  }
}

xcsRC binDirectory(HSUBPOOL subpool, std::string* out) {
  char bin[kPathLength];
  u16 length = sizeof bin;
  const xcsRC rc = xcsQueryValueForSubpool(subpool, 3, bin, &length);
  if (rc != 0) return rc;
  // The longest directory let through has 4092 characters, which leaves room for the slash added
  // below.
  if (strnlen(bin, sizeof bin) >= 4093) return xecU_W_TRUNCATED;
  out->assign(bin);
  appendSlash(*out);
  return 0;
}

void noteStartedLog(ALMG* g, ASAB* as, const HCFG& config, u32 recordMinimum, u32 recordLimit) {
  const uint64_t files = uint64_t{config.PrimaryFiles} + config.SecondaryFiles;
  // The limit is 45 percent of all files together, cut to whole pages by dividing before the
  // multiplication by 4096. Five files of 4096 pages are 20480 pages, 45 percent is 9216 pages,
  // and the limit is 37748736 bytes. The sum is done in 64 bits because the result can pass the
  // range of u32.
  const uint64_t limit = files * config.FilePages * 45 / 100 * 4096;
  // A log of more than 4 GiB asks for checkpoints at the counter's end.
  g->ByteLimit = limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(limit);
  g->RecordMinimum = recordMinimum;
  g->RecordLimit = recordLimit;
  as->LogFileSize = u32{config.FilePages} * 4096;
  if (config.LogType & alnLOGTYPE_KEEPS_FILES) as->StateFlags |= asabSTATE_LINEAR_LOG;
}

}  // namespace alm

// Lays one stanza's values over what path and config already hold: the defaults when which is 0,
// otherwise the queue manager's own log stanza. Only fields marked present are copied, so calling
// it with 0 and then 1 lets the second stanza win field by field. The path buffer must hold
// kPathLength bytes.
XCS_API xcsRC GetIniParmsForLogStartup(char* path, HCFG* config, u32 which) {
  XTR_FUNCTION(fn02::GetIniParmsForLogStartup);
  LSAB* sa = anchor();
  const auto* v = zslSessionBlock<LogStanzaValuesBlock>(&LSAB::LogStanzaValues);
  if (v == nullptr) XTR_RETURN(0);
  const u32* present = which == 0 ? v->DefaultsPresent : v->LogPresent;
  const HCFG& from = which == 0 ? v->Defaults : v->Log;
  if (present[alnFLAG_PRIMARY] == 1) config->PrimaryFiles = from.PrimaryFiles;
  if (present[alnFLAG_SECONDARY] == 1) config->SecondaryFiles = from.SecondaryFiles;
  if (present[alnFLAG_BUFFER_PAGES] == 1) config->BufferPages = from.BufferPages;
  if (present[alnFLAG_WRITE_INTEGRITY] == 1) config->WriteIntegrity = from.WriteIntegrity;
  if (present[alnFLAG_PATH] == 1) {
    std::string p(which == 0 ? v->LogDefaultPath : v->LogPath,
                  strnlen(which == 0 ? v->LogDefaultPath : v->LogPath, alnPATH_LEN));
    appendSlash(p);
    // The default path is a parent shared by queue managers, so the directory name is added:
    // "/logs" becomes "/logs/QM1/". The path of the log's own stanza is taken as complete and only
    // gets its slash.
    if (which == 0) p += std::string(sa->DirectoryName, strnlen(sa->DirectoryName, 49)) + "/";
    // Bounded by the stanza reader's limits; a longer text is never cut
    // into another path, the start refuses it instead.
    if (p.size() < kPathLength) {
      memcpy(path, p.c_str(), p.size() + 1);
    } else {
      // An empty path is the sign of refusal, as the return code is 0 either way. A later call
      // with a path that fits replaces it, so the test belongs after the last call.
      path[0] = '\0';
    }
  }
  XTR_RETURN(0);
}

// Makes two pieces: the ALML in this process's memory, and a cell from the shared ThreadCells that
// it points to. If the logger isn't started the attachment still succeeds, but with Logger null,
// which callers must check before using it. On failure both pieces are freed and *thread stays
// null; on success alsTermThread has to give them back.
XCS_API xcsRC alsInitThread(KernelCallerContext* context, ALMG* global, ALML** thread) {
  XTR_FUNCTION(fn02::alsInitThread);
  *thread = nullptr;
  if (global == nullptr || anchor() == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  void* mem = nullptr;
  xcsRC rc = xcsGetMem(fn02::alsInitThread, sizeof(ALML), 0, &mem);
  if (rc != 0) XTR_RETURN(zutMapStorageCode(rc, fn02::alsInitThread, 1));
  auto* t = static_cast<ALML*>(mem);
  *t = ALML{nullptr, global, nullptr};
  HQC h = NULL_HQC;
  rc = xcsAllocateQuickCell(global->ThreadCells, &h);
  void* p = nullptr;
  if (rc == 0) rc = xcsHQCtoPTRFn(&h, &p);
  if (rc != 0) {
    // The cell may have been allocated and only its conversion to an address have failed, so the
    // handle decides whether there is a cell to free.
    if (!xcsIsNullHQC(h)) xcsFreeQuickCell(global->ThreadCells, h);
    xcsFreeMem(fn02::component, mem);
    XTR_RETURN(zutMapStorageCode(rc, fn02::alsInitThread, 2));
  }
  auto* cell = static_cast<ALMLCell*>(p);
  memcpy(cell->EyeCatcher, "ALML", 4);
  cell->Version = 1;
  // The cell carries its own handle because alsTermThread has only the address, and freeing needs
  // the handle.
  cell->Self = h;
  cell->Flags = 0;
  t->Cell = cell;
  alm::Instance own;
  if ((global->Flags & almgLOGGER_STARTED) && !alm::ownInstance(context->Subpool, &own)) {
    rc = lrcE_UNEXPECTED_ERROR;
    report(fn02::alsInitThread, 4, rc);
    xcsFreeQuickCell(global->ThreadCells, h);
    xcsFreeMem(fn02::component, mem);
    XTR_RETURN(rc);
  }
  if (global->Flags & almgLOGGER_STARTED) {
    rc = hlgInitialise(own.Name.c_str(), own.Prefix.c_str(), &t->Logger);
    if (rc != 0) {
      xcsFreeQuickCell(global->ThreadCells, h);
      xcsFreeMem(fn02::component, mem);
      if (!zutIsStop(rc)) {
        report(fn02::alsInitThread, 3, rc);
        rc = lrcE_UNEXPECTED_ERROR;
      }
      XTR_RETURN(rc);
    }
    // Set only after the logger handle was opened, so that alsTermThread closes just what was
    // really opened.
    cell->Flags |= almlLOGGER_OPEN;
  }
  *thread = t;
  XTR_RETURN(0);
}

// Detaches as far as it can: a failure to close the logger doesn't stop the cell and the ALML from
// being freed. The pointer is gone after this call unless the opening check refused it, so the
// caller must not use it again, even when an error comes back.
XCS_API xcsRC alsTermThread(KernelCallerContext* context, ALML* thread) {
  XTR_FUNCTION(fn02::alsTermThread);
  (void)context;
  if (thread == nullptr || thread->Cell == nullptr || thread->Global == nullptr)
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  xcsRC rc = 0;
  ALMLCell* cell = thread->Cell;
  // Both flags are needed: once the logger has been stopped for the whole queue manager, this
  // thread's handle is no longer passed to it.
  if ((thread->Global->Flags & almgLOGGER_STARTED) && (cell->Flags & almlLOGGER_OPEN)) {
    cell->Flags &= ~almlLOGGER_OPEN;
    rc = hlgTerminate(thread->Logger);
    if (rc != 0 && !zutIsStop(rc)) {
      report(fn02::alsTermThread, 1, rc);
      rc = lrcE_UNEXPECTED_ERROR;
    }
  }
  // Copied out first, because the cell is not to be read once it is being freed.
  const HQC self = cell->Self;
  memset(cell->EyeCatcher, 0, 4);
  const xcsRC frc = xcsFreeQuickCell(thread->Global->ThreadCells, self);
  if (frc != 0 && !zutAlreadyReported(frc)) report(fn02::alsTermThread, 2, frc);
  xcsFreeMem(fn02::component, thread);
  XTR_RETURN(zutWorse(rc, frc != 0 && !zutAlreadyReported(frc) ? lrcE_UNEXPECTED_ERROR : frc));
}

// Attaches the calling thread for the length of the call, scans from the checkpoint's restart
// position to the end of the log, and detaches again. It needs almgLOGGER_STARTED to be set
// already; otherwise the attachment has no logger handle and the log is given as not available.
XCS_API xcsRC alsCrashRecoverLogger(KernelCallerContext* context, ALMG* global) {
  XTR_FUNCTION(fn02::alsCrashRecoverLogger);
  ALML* t = nullptr;
  xcsRC rc = alsInitThread(context, global, &t);
  if (rc != 0) XTR_RETURN(rc);
  if (t->Logger == nullptr) {
    alsTermThread(context, t);
    XTR_RETURN(lrcE_S_LOG_NOT_AVAILABLE);
  }
  LSN restart{};
  rc = hlgQueryLogRestartLSN(t->Logger, hlgRESTART_CHECKPOINT, &restart);
  // Only a warning about space; left as it is, it would skip the scan and be returned as an error.
  if (rc == hrcW_LOG_GETTING_FULL) rc = 0;
  if (rc == 0) {
    rc = hlgScanLogBegin(t->Logger, restart, 0);
    if (rc == 0) {
      // Headers are enough: reading to the end is what makes the logger
      // find and repair the end of its log.
      u8 header[192];
      for (;;) {
        LSN at{};
        const xcsRC r = hlgScanLogRecord(t->Logger, header, sizeof header, hlgSCAN_STEP_PAST, &at);
        // The buffer takes 192 bytes, so a longer record comes back as truncated; that is expected
        // and the scan goes on.
        if (r == 0 || r == hrcW_LOG_RECD_TRUNCATED) continue;
        rc = r == hrcI_END_OF_LOG ? 0 : r;
        break;
      }
      // The scan is closed whatever ended the loop. Its own error counts only if the reading went
      // well, so the first cause isn't covered up.
      const xcsRC erc = hlgScanLogEnd(t->Logger);
      if (rc == 0 && erc != 0) rc = erc;
    }
  }
  if (rc == hrcE_LOG_DAMAGED) {
    rc = lrcE_S_LOG_NOT_AVAILABLE;
  } else if (rc != 0 && !zutIsStop(rc)) {
    report(fn02::alsCrashRecoverLogger, 1, rc);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  // The detach runs as part of this expression, so it happens after failures of the query or scan
  // as well.
  XTR_RETURN(zutWorse(rc, alsTermThread(context, t)));
}

XCS_API xcsRC alsInitGlobal(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::alsInitGlobal);
  LSAB* sa = anchor();
  ASAB* as = session();
  if (context == nullptr || sa == nullptr) XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  // The anchor's names must be the ones this process attached with: the
  // log's path and the stanza path are built from them.
  alm::Instance own;
  if (!alm::anchorIsOurs(context->Subpool, &own)) {
    report(fn02::alsInitGlobal, 3, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  HCFG config = alnDEFAULT_HCFG;
  const HSHMEMS set = as->CatalogueSet;

  HSHMEMB gb = NULL_HSHMEMB;
  HMTX gm = NULL_HMTX;
  xcsRC rc = xcsAllocateMemBlock(set, almgSIZE,
                                 xcsSHM_CLEAR | xcsSHM_MUTEX | xcsSHM_MUTEX_TYPE3, &gb, &gm);
  if (rc != 0) XTR_RETURN(zutMapStorageCode(rc, fn02::alsInitGlobal, 1));
  auto* g = zslBlock<ALMG>(gb);
  if (g == nullptr) XTR_RETURN(zutMapStorageCode(xecS_E_INVALID_HSMB, fn02::alsInitGlobal, 2));
  memset(g, 0, sizeof *g);
  memcpy(g->EyeCatcher, "ALMG", 4);
  g->Version = 1;
  g->Mutex = gm;
  // From here on freeParts can tell which parts exist by these null values.
  g->FurtherMutex = g->CheckpointMutex = g->LogInfoMutex = NULL_HMTX;
  g->FurtherBlock = g->CheckpointBlock = g->LogInfoBlock = NULL_HSHMEMB;
  g->CheckpointEvent = NULL_HQC;
  g->ThreadCells = g->SpaceCells = NULL_HSHMEMB;

  // Done before the early return for a queue manager being created, so its anchor holds settled
  // values too.
  settleTuning(sa->Tuning);

  bool started = false;
  // Every failure from here on must return through this. It stops the logger first, then frees the
  // parts, and the ALMG block last, since the handles of the parts are stored in it. The first
  // error is combined with those of the clean-up by zutWorse.
  auto undo = [&](xcsRC first) {
    as->StateFlags &= ~asabSTATE_LOG_STARTED;
    xcsRC r = first;
    if (started) {
      g->Flags &= ~almgLOGGER_STARTED;
      const xcsRC src = hlgStopLog(own.Name.c_str(), own.Prefix.c_str());
      if (src != 0 && !zutIsStop(src)) report(fn02::alsInitGlobal, 15, src);
      r = zutWorse(r, src != 0 && !zutIsStop(src) ? lrcE_UNEXPECTED_ERROR : src);
    }
    r = zutWorse(r, freeParts(set, g, fn02::alsInitGlobal));
    const xcsRC frc = xcsFreeMemBlock(set, gb);
    if (frc != 0 && !zutAlreadyReported(frc)) report(fn02::alsInitGlobal, 16, frc);
    as->LogManagerBlock = NULL_HSHMEMB;
    alipGData = nullptr;
    return zutWorse(r, frc != 0 && !zutAlreadyReported(frc) ? lrcE_UNEXPECTED_ERROR : frc);
  };

  // Each step runs only if the one before it succeeded, and freeParts releases in the opposite
  // order; a part added here needs its place there too.
  rc = mutexBlock(set, &g->FurtherBlock, &g->FurtherMutex);
  if (rc == 0) rc = mutexBlock(set, &g->CheckpointBlock, &g->CheckpointMutex);
  if (rc == 0) rc = mutexBlock(set, &g->LogInfoBlock, &g->LogInfoMutex);
  if (rc == 0) rc = xcsCreateTypedEventSem(context->Subpool, 3, 0, &g->CheckpointEvent);
  if (rc == 0)
    rc = xcsAllocateQuickCellBlock(set, sizeof(ALMLCell), almCELLS_PER_EXTENT, &g->ThreadCells);
  if (rc == 0)
    rc = xcsAllocateQuickCellBlock(set, almSPACE_CELL_SIZE, almCELLS_PER_EXTENT, &g->SpaceCells);
  if (rc != 0) XTR_RETURN(undo(zutMapStorageCode(rc, fn02::alsInitGlobal, 4)));

  memset(as->NoTranLSN, 0, sizeof as->NoTranLSN);
  as->LogManagerBlock = gb;
  as->StateFlags |= asabSTATE_LOG_STARTED;
  alipGData = g;
  // A new queue manager's log is made afterwards, by the log's creation.
  if (as->StateFlags & asabSTATE_CREATING) XTR_RETURN(0);

  // The log's place: under the data root (the subpool's prefix), unless
  // LogDefaults or Log give another.
  char path[kPathLength];
  const std::string initial = alm::defaultLogPath(own);
  if (initial.empty()) XTR_RETURN(undo(lrcE_S_LOG_LOCATION_INVALID));
  memcpy(path, initial.c_str(), initial.size() + 1);
  GetIniParmsForLogStartup(path, &config, 0);
  // The order matters: the queue manager's own stanza is applied second and so overrides the
  // defaults.
  GetIniParmsForLogStartup(path, &config, 1);
  if (path[0] == '\0') XTR_RETURN(undo(lrcE_S_LOG_LOCATION_INVALID));

  alm::cutFileCount(&config);
  const TuningValues& tv = sa->Tuning;
  config.UsableSpacePercent = static_cast<u16>(tv.Value[kThreshold]);
  config.GroupCommitWaiters = static_cast<u16>(tv.Value[kGroupCommitThreshold]);
  config.DiscountedUsers = static_cast<u16>(tv.Value[kGroupCommitAdjust]);
  config.GroupCommitRounds = static_cast<u16>(tv.Value[kGroupCommitRetries]);
  config.ShortTimeout = static_cast<u16>(tv.Value[kGroupCommitIOTimeout]);
  config.LongTimeout = static_cast<u16>(tv.Value[kGroupCommitUnderTimeout]);

  std::string binDir;
  rc = alm::binDirectory(context->Subpool, &binDir);
  if (rc != 0) {
    report(fn02::alsInitGlobal, 10, rc);
    XTR_RETURN(undo(lrcE_UNEXPECTED_ERROR));
  }

  // The checks get the path without trailing slashes, though a lone "/" is kept; the logger itself
  // is still given the path with its slash.
  std::string checked(path);
  while (checked.size() > 1 && checked.back() == '/') checked.pop_back();
  rc = adiCheckLocation(checked.c_str());
  if (rc == 0) rc = adiCheckPath(checked.c_str());
  if (rc != 0) XTR_RETURN(undo(zutIsStop(rc) ? rc : lrcE_S_LOG_LOCATION_INVALID));

  // The logger's own code is kept beside the mapped one, because mapStart turns the need for crash
  // recovery into 0 and the test at the end still has to see it.
  const xcsRC src = hlgStartLog(own.Name.c_str(), own.Prefix.c_str(), path, binDir.c_str(), &config);
  rc = mapStart(src);
  if (rc != 0) XTR_RETURN(undo(rc));
  // Set only after a successful start. If the logger answers that it was already started, undo
  // must not stop a log which this call didn't start.
  started = true;
  // Must come before the recovery below: alsInitThread opens a logger handle only when it finds
  // this flag.
  g->Flags |= almgLOGGER_STARTED;
  alm::noteStartedLog(g, as, config, static_cast<u32>(tv.Value[kRecordMin]),
                      static_cast<u32>(tv.Value[kRecordMax]));

  // Here the log is read to its end only for a queue manager being deleted; in other states the
  // start returns 0 without that scan.
  if (src == hrcI_CRASH_REC_REQUIRED && (as->StateFlags & asabSTATE_DELETING)) {
    rc = alsCrashRecoverLogger(context, g);
    if (rc != 0) XTR_RETURN(undo(rc));
  }
  XTR_RETURN(0);
}

// Mirrors undo in alsInitGlobal: logger, parts, then the block. Without a valid ALMG there is
// nothing to end and the result is 0. Later steps run even if the logger fails to stop, and the
// errors are combined at the end.
XCS_API xcsRC alsTermGlobal(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::alsTermGlobal);
  LSAB* sa = anchor();
  ASAB* as = session();
  alm::Instance own;
  if (sa == nullptr || context == nullptr || !alm::ownInstance(context->Subpool, &own))
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  const HSHMEMB gb = as->LogManagerBlock;
  auto* g = zslBlock<ALMG>(gb);
  if (g == nullptr || memcmp(g->EyeCatcher, "ALMG", 4) != 0) XTR_RETURN(0);
  xcsRC rc = 0;
  // The log manager has ended, whether or not it started the logger (a
  // queue manager being configured never does).
  as->StateFlags &= ~asabSTATE_LOG_STARTED;
  if (g->Flags & almgLOGGER_STARTED) {
    g->Flags &= ~almgLOGGER_STARTED;
    const xcsRC src = hlgStopLog(own.Name.c_str(), own.Prefix.c_str());
    if (src != 0 && !zutIsStop(src)) report(fn02::alsTermGlobal, 1, src);
    rc = zutWorse(rc, src != 0 && !zutIsStop(src) ? lrcE_UNEXPECTED_ERROR : src);
  }
  // The handle is withdrawn before anything behind it is freed, so the data layer's area doesn't
  // lead to a block that is half taken down.
  as->LogManagerBlock = NULL_HSHMEMB;
  const HSHMEMS set = as->CatalogueSet;
  rc = zutWorse(rc, freeParts(set, g, fn02::alsTermGlobal));
  memset(g->EyeCatcher, 0, 4);
  const xcsRC frc = xcsFreeMemBlock(set, gb);
  if (frc != 0 && !zutAlreadyReported(frc)) report(fn02::alsTermGlobal, 2, frc);
  alipGData = nullptr;
  XTR_RETURN(zutWorse(rc, frc != 0 && !zutAlreadyReported(frc) ? lrcE_UNEXPECTED_ERROR : frc));
}

