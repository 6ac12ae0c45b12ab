// Reading the recovery log back.  At restart the redo pass replays every
// record from the restart point to the end of the log through the owners'
// replay functions and then moves the logger's restart points; media
// recovery opens a scan at an object's media LSN and replays the records
// of that object (or of all objects); rollback and the in-doubt pass fetch
// single records by LSN.
//
// Every record is read whole into one 16000-byte buffer, and the LSN it
// was read at is stored in its header before any replay function sees it.
// A record is checked before it is dispatched: a length that does not
// cover its header or lies beyond the buffer, an owner nobody replays, or
// an XA identity whose lengths lie outside 0..64 is a bad record, which
// stops the queue manager (xecSTOP_ALL) with the buffer dumped.
//
// The thread's one scan belongs to the caller from almVerifyLog to
// almReleaseLog; the redo pass opens and closes its own.  No lock is taken
// here: the logger serialises its scans.
#include <cstring>

#include "almint.h"
#include "atm.h"
#include "tmx.h"
#include "vklpcb.h"

namespace {

constexpr u32 kOwnerMask = 0xf00;
constexpr u32 kXidLengthMax = 64;

LoggerLocalAnchor* loggerOf(const KernelCallerContext* context) {
  const ALML* t = almThread(context);
  return t != nullptr ? t->Logger : nullptr;
}

ATAB* areaOf(const KernelCallerContext* context) { return apiThreadAnchor(context); }

// The 16000-byte record buffer; storage codes as the log manager maps
// them.
struct RecordBuffer {
  u8* Bytes = nullptr;
  xcsRC allocate(fn02::Row function) {
    void* mem = nullptr;
    const xcsRC rc = xcsGetMem(function, almMAX_RECORD, 0, &mem);
    if (rc != 0) return zutMapStorageCode(rc, function, 90);
    Bytes = static_cast<u8*>(mem);
    return 0;
  }
  // The free's code (a damaged tag answers xecSTOP with its own record).
  xcsRC release() {
    if (Bytes == nullptr) return 0;
    const xcsRC rc = xcsFreeMem(fn02::component, Bytes);
    Bytes = nullptr;
    return rc;
  }
  ~RecordBuffer() { release(); }
  ALRH* header() const { return reinterpret_cast<ALRH*>(Bytes); }
};

// "Bad log record": the owner (or the offending length) as insert and the
// whole buffer dumped; the queue manager cannot go on.
xcsRC badRecord(fn02::Row function, u32 probe, u32 insert, const u8* buffer) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Bad log record", buffer,
                  static_cast<u16>(almMAX_RECORD));
  xcsPDCR(function, probe, xecF_E_UNEXPECTED_SWITCH, xcsMakeInserts(insert), chain, 0);
  return xecSTOP_ALL;
}

// A record's length covers its header and fits the buffer.
bool lengthSound(const ALRH* h) { return h->Length >= sizeof(ALRH) && h->Length <= almMAX_RECORD; }

// The XA identity of a transaction-manager record: present when the
// identity's kind word is 2; false when its lengths lie outside what an
// XID may carry (nothing is copied then).
bool xidOf(const ALRH* h, XID* out, bool* present) {
  *present = h->Tranid.Kind == atmKIND_XA;
  if (!*present) return true;
  i32 words[3];
  memcpy(words, h->Tranid.Key, sizeof words);
  const i32 gtrid = words[1], bqual = words[2];
  if (gtrid < 0 || bqual < 0 || gtrid > static_cast<i32>(kXidLengthMax) ||
      bqual > static_cast<i32>(kXidLengthMax))
    return false;
  memset(out, 0, sizeof *out);
  out->formatID = words[0];
  out->gtrid_length = gtrid;
  out->bqual_length = bqual;
  memcpy(out->data, h->Tranid.Key + sizeof words, static_cast<size_t>(gtrid + bqual));
  return true;
}

// The logger's reading codes as a pass reports them: the end of the log is
// success, an unreadable log the pass's own code, anything else outside
// the pass-through set unexpected.
xcsRC readingEnd(xcsRC rc, xcsRC unreadable, fn02::Row function, u32 probe) {
  if (rc == hrcI_END_OF_LOG) return 0;
  if (rc == hrcE_LOG_DAMAGED || rc == hrcE_LOG_RECD_NOT_FOUND) return unreadable;
  return alm::unexpected(function, probe, rc);
}

// Where redo starts: the logger's restart point, or the begin LSN of the
// checkpoint file's record when that is lower.  A null begin LSN records
// no checkpoint: starting at it would ask for log that may long be gone.
struct RedoStart {
  LSN RestartPoint{};
  LSN Start{};
};

xcsRC redoStart(KernelCallerContext* context, LoggerLocalAnchor* logger, RedoStart* at) {
  xcsRC rc = hlgQueryLogRestartLSN(logger, hlgRESTART_CHECKPOINT, &at->RestartPoint);
  if (rc == hrcW_LOG_GETTING_FULL) rc = 0;
  if (rc != 0) return alm::unexpected(fn02::almPerformReDoPass, 1, rc);
  at->Start = at->RestartPoint;
  ALMCheckpointBody slot{};
  rc = alsReadCheckPoint(context, &slot);
  if (rc == arcW_NO_CHECKPT_DATA || rc == arcE_OBJECT_MISSING) return 0;
  if (rc != 0) return alm::unexpected(fn02::almPerformReDoPass, 2, rc);
  if (vklpLsnValue(slot.Begin) != 0 && hlgCompareLSNs(&slot.Begin, &at->Start) < 0)
    at->Start = slot.Begin;
  return 0;
}

// Opens the redo pass's scan.  A checkpoint file that names a checkpoint
// the log no longer holds (its head has moved past it) is no reason to
// refuse the restart: the logger's restart point is the begin of a
// complete checkpoint as well, and the scan begins there instead.
xcsRC openRedoScan(LoggerLocalAnchor* logger, const RedoStart& at) {
  xcsRC rc = hlgScanLogBegin(logger, at.Start, 0);
  const bool unreadable = rc == hrcE_LOG_DAMAGED || rc == hrcE_LOG_RECD_NOT_FOUND;
  if (unreadable && hlgCompareLSNs(&at.Start, &at.RestartPoint) != 0)
    rc = hlgScanLogBegin(logger, at.RestartPoint, 0);
  return rc == 0 ? 0 : readingEnd(rc, arcE_LOG_NOT_AVAILABLE, fn02::almPerformReDoPass, 3);
}

// The checkpoint records the redo pass has met.
struct Checkpoints {
  bool BeginSeen = false;
  bool EndSeen = false;
  LSN CurrentBegin{};
  LSN LastComplete{};
};

// Hands one record of the redo pass to its owner.
xcsRC replayOne(KernelCallerContext* context, const RecordBuffer& buffer) {
  ALRH* h = buffer.header();
  switch (h->Owner & kOwnerMask) {
    case almOWNER_QUEUE:
    case almOWNER_CATALOGUE:
    case almOWNER_TRANSACTION:
    case almOWNER_LOG_MANAGER:
    case almOWNER_MEDIA:
      return apiReplayLogRecord(context, h);
    case almOWNER_XA: {
      XID xid;
      bool present = false;
      if (!xidOf(h, &xid, &present)) {
        return badRecord(fn02::almPerformReDoPass, 4, h->Owner, buffer.Bytes);
      }
      return tmxReplayLogRecord(context, h->Owner & kOwnerMask, h->Type,
                                present ? &xid : nullptr, buffer.Bytes + sizeof(ALRH),
                                h->Length - static_cast<u32>(sizeof(ALRH)));
    }
    default:
      return badRecord(fn02::almPerformReDoPass, 5, h->Owner, buffer.Bytes);
  }
}

// The checkpoint bookkeeping after a record was replayed.
xcsRC noteCheckpoint(KernelCallerContext* context, const ALRH* h, const LSN& at,
                     Checkpoints* seen) {
  if (h->Type == almTYPE_BEGIN_CHECKPOINT) {
    seen->BeginSeen = true;
    seen->CurrentBegin = at;
    return atmReplayBegin();
  }
  if (h->Type == almTYPE_END_CHECKPOINT) {
    seen->EndSeen = true;
    seen->LastComplete = seen->CurrentBegin;
    return atmReplayComplete(context);
  }
  return 0;
}

// Reads and replays from the open scan to the end of the log.
xcsRC replayToEnd(KernelCallerContext* context, LoggerLocalAnchor* logger,
                  const RecordBuffer& buffer, Checkpoints* seen) {
  for (;;) {
    LSN at{};
    const xcsRC rc = hlgScanLogRecord(logger, buffer.Bytes, static_cast<u16>(almMAX_RECORD),
                                      0, &at);
    if (rc != 0) return readingEnd(rc, arcE_LOG_NOT_AVAILABLE, fn02::almPerformReDoPass, 6);
    ALRH* h = buffer.header();
    if (!lengthSound(h)) return badRecord(fn02::almPerformReDoPass, 7, h->Length, buffer.Bytes);
    h->RecordLsn = at;
    xcsRC r = replayOne(context, buffer);
    if (r == 0) r = noteCheckpoint(context, h, at, seen);
    if (r != 0) return alm::unexpected(fn02::almPerformReDoPass, 11, r);
  }
}

// The restart points after a successful replay: the oldest unit of work
// left, then the last complete checkpoint.
xcsRC moveRestartPoints(KernelCallerContext* context, LoggerLocalAnchor* logger,
                        const Checkpoints& seen) {
  xcsRC rc = atmReplayComplete(context);
  LSN oldest{};
  if (rc == 0) rc = atmQueryOldestTranLSN(context, &oldest);
  if (rc != 0) return rc;
  rc = hlgSetLogRestartLSN(logger, hlgRESTART_OLDEST_TRANSACTION, oldest);
  if (rc == 0 || rc == hrcW_LOG_GETTING_FULL)
    rc = hlgSetLogRestartLSN(logger, hlgRESTART_CHECKPOINT, seen.LastComplete);
  if (rc == hrcW_LOG_GETTING_FULL) rc = 0;
  return alm::unexpected(fn02::almPerformReDoPass, 10, rc);
}

}  // namespace

XCS_API xcsRC almPerformReDoPass(KernelCallerContext* context, LSN) {
  XTR_FUNCTION(fn02::almPerformReDoPass);
  LoggerLocalAnchor* logger = loggerOf(context);
  if (logger == nullptr || labpSessionAnchor == nullptr) {
    alm::report(fn02::almPerformReDoPass, 0, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  RedoStart start;
  xcsRC rc = redoStart(context, logger, &start);
  if (rc != 0) XTR_RETURN(rc);
  RecordBuffer buffer;
  rc = buffer.allocate(fn02::almPerformReDoPass);
  if (rc != 0) XTR_RETURN(rc);
  rc = openRedoScan(logger, start);
  if (rc != 0) XTR_RETURN(rc);

  Checkpoints seen;
  rc = replayToEnd(context, logger, buffer, &seen);
  if (rc == 0 && (!seen.BeginSeen || !seen.EndSeen)) {
    // A usable log holds at least one complete checkpoint after its
    // restart point.
    const u32 begin = seen.BeginSeen, end = seen.EndSeen;
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Flag for start chkpt seen", &begin, sizeof begin);
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Flag for end chkpt seen", &end, sizeof end);
    xcsPDCR(fn02::almPerformReDoPass, 8, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(begin, end), chain, 0);
    rc = krcE_UNEXPECTED_ERROR;
  }
  xcsRC erc = hlgScanLogEnd(logger);
  rc = zutWorse(rc, alm::unexpected(fn02::almPerformReDoPass, 9, erc));
  rc = zutWorse(rc, buffer.release());
  if (rc == 0) rc = moveRestartPoints(context, logger, seen);
  if (rc == 0) labpSessionAnchor->DataLayerArea.StateFlags |= asabSTATE_REDO_COMPLETE;
  XTR_RETURN(rc);
}

XCS_API xcsRC almRebuildObject(KernelCallerContext* context, QID object, u32, LSN, u32 flags) {
  XTR_FUNCTION(fn02::almRebuildObject);
  LoggerLocalAnchor* logger = loggerOf(context);
  ATAB* area = areaOf(context);
  if (logger == nullptr || area == nullptr) {
    alm::report(fn02::almRebuildObject, 0, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  LSN end{};
  xcsRC rc = hlgQueryNextLSN(logger, &end);
  bool bounded = rc == 0;
  if (rc == hrcE_LOG_RECD_NOT_FOUND) rc = 0;  // an empty log: no end bound
  if (rc != 0) XTR_RETURN(alm::unexpected(fn02::almRebuildObject, 1, rc));
  RecordBuffer buffer;
  rc = buffer.allocate(fn02::almRebuildObject);
  if (rc != 0) XTR_RETURN(rc);
  area->MediaRebuildFlags |= atabREBUILDING;
  for (;;) {
    LSN at{};
    rc = hlgScanLogRecord(logger, buffer.Bytes, static_cast<u16>(almMAX_RECORD), 0, &at);
    if (rc == 0 && bounded && hlgCompareLSNs(&at, &end) >= 0) rc = hrcI_END_OF_LOG;
    if (rc != 0) break;
    ALRH* h = buffer.header();
    if (!lengthSound(h)) {
      rc = badRecord(fn02::almRebuildObject, 2, h->Length, buffer.Bytes);
      break;
    }
    if ((flags & almREBUILD_ALL) == 0 &&
        (h->Object.Hash != object.Hash || h->Object.Uid != object.Uid))
      continue;
    h->RecordLsn = at;
    const u32 owner = h->Owner & kOwnerMask;
    if (owner == almOWNER_TRANSACTION || owner == almOWNER_LOG_MANAGER) continue;
    if (owner != almOWNER_QUEUE && owner != almOWNER_CATALOGUE && owner != almOWNER_MEDIA) {
      rc = badRecord(fn02::almRebuildObject, 3, h->Owner, buffer.Bytes);
      break;
    }
    rc = apiReplayLogRecord(context, h);
    if (rc != 0) break;
    area->MediaRebuildFlags |= atabREBUILD_STARTED;
  }
  if (rc == hrcI_END_OF_LOG) {
    rc = 0;
  } else if (rc == hrcE_LOG_RECD_NOT_FOUND || rc == hrcE_SCAN_NOT_ACTIVE ||
             rc == hrcE_LOG_DAMAGED) {
    rc = lrcE_S_IMAGE_NOT_AVAILABLE;
  } else {
    rc = alm::unexpected(fn02::almRebuildObject, 4, rc);
  }
  rc = zutWorse(rc, buffer.release());
  area->MediaRebuildFlags &= ~(atabREBUILDING | atabREBUILD_STARTED);
  XTR_RETURN(rc);
}

XCS_API xcsRC almVerifyLog(KernelCallerContext* context, LSN start) {
  XTR_FUNCTION(fn02::almVerifyLog);
  if (labpSessionAnchor == nullptr ||
      (labpSessionAnchor->DataLayerArea.StateFlags & asabSTATE_LINEAR_LOG) == 0)
    XTR_RETURN(arcE_LOG_RECD_NOT_FOUND);
  LoggerLocalAnchor* logger = loggerOf(context);
  if (logger == nullptr) {
    alm::report(fn02::almVerifyLog, 0, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  xcsRC rc = 0;
  if (vklpLsnValue(start) == 0) {
    rc = hlgQueryLogRestartLSN(logger, hlgRESTART_CHECKPOINT, &start);
    if (rc == hrcW_LOG_GETTING_FULL) rc = 0;
    if (rc != 0) XTR_RETURN(alm::unexpected(fn02::almVerifyLog, 1, rc));
  }
  rc = hlgScanLogBegin(logger, start, 0);
  if (rc == hrcE_SCAN_ALREADY_ACTIVE) XTR_RETURN(lrcE_S_MEDIA_REC_IN_PROGRESS);
  if (rc == hrcE_LOG_DAMAGED || rc == hrcE_LOG_RECD_NOT_FOUND) XTR_RETURN(arcE_LOG_RECD_NOT_FOUND);
  XTR_RETURN(alm::unexpected(fn02::almVerifyLog, 2, rc));
}

XCS_API xcsRC almReleaseLog(KernelCallerContext* context) {
  XTR_FUNCTION(fn02::almReleaseLog);
  LoggerLocalAnchor* logger = loggerOf(context);
  if (logger == nullptr) {
    alm::report(fn02::almReleaseLog, 0, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  const xcsRC rc = hlgScanLogEnd(logger);
  XTR_RETURN(rc == hrcE_SCAN_NOT_ACTIVE ? 0 : alm::unexpected(fn02::almReleaseLog, 1, rc));
}

XCS_API xcsRC almRetrieveLog(KernelCallerContext* context, LSN lsn, void* buffer, u16 length) {
  XTR_FUNCTION(fn02::almRetrieveLog);
  LoggerLocalAnchor* logger = loggerOf(context);
  if (logger == nullptr || buffer == nullptr) {
    alm::report(fn02::almRetrieveLog, 0, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  const xcsRC rc = hlgReadLogRecord(logger, buffer, length, 0, lsn);
  if (rc == hrcE_LOG_RECD_NOT_FOUND) XTR_RETURN(arcE_LOG_RECD_NOT_FOUND);
  if (rc != 0) {
    // A truncated record is as unexpected as any other failure here:
    // callers size the buffer for the largest record.
    if (zutAlreadyReported(rc)) XTR_RETURN(rc);
    alm::report(fn02::almRetrieveLog, 1, rc);
    XTR_RETURN(krcE_UNEXPECTED_ERROR);
  }
  if (length >= offsetof(ALRH, RecordLsn) + sizeof(LSN))
    memcpy(static_cast<u8*>(buffer) + offsetof(ALRH, RecordLsn), &lsn, sizeof lsn);
  XTR_RETURN(0);
}
