// The facade's side of the recovery log: the replay of one log record,
// handed over by the log manager's restart redo pass or by its rebuild of
// one object from a media image, dispatched to the layer that owns it; and
// the administrator's media-recovery calls (rebuild a damaged object,
// record an object's media image, report the log extents still needed).
//
// Replay also keeps the transaction table's per-transaction LSNs current
// while the redo pass runs: every record replayed with a unit of work's
// identity becomes that unit of work's replay LSN and last LSN, so that the
// in-doubt and undo passes find the newest record of each one.
//
// Replay runs in the single restarting thread before any other is
// attached, or in the administrator's thread under the object's lock; the
// catalogue and queue layers take their own locks inside what is called.
#include <cstring>

#include "alm.h"
#include "apiint.h"
#include "aql.h"
#include "aqm.h"
#include "atm.h"
#include "xtranid.h"

using namespace aoc;
using api::mapped;

namespace {

bool rebuilding(ThreadData* td) {
  const ATAB* t = apiThreadAnchor(td);
  return t != nullptr && (t->MediaRebuildFlags & atabREBUILDING) != 0;
}

bool linearLog() { return (api::stateFlags() & asabSTATE_LINEAR_LOG) != 0; }

// A record's length for a dump: what its header says, held to the header
// and the largest record any reader buffers.
u16 dumpLength(const ALRH* h) {
  u32 n = h->Length;
  if (n < sizeof(ALRH)) n = sizeof(ALRH);
  if (n > almMAX_RECORD) n = almMAX_RECORD;
  return static_cast<u16>(n);
}

// Whether a record's identity names a unit of work: it differs from the
// session's no-transaction identity.  Kinds 1 and 2 compare their keys;
// any other kind has no key, so equal kinds other than 0 still differ.
bool namesUnitOfWork(const XTranid& id) {
  XTranid none;
  memcpy(&none, aoc::session()->NoTranIdentity, sizeof none);
  if (id.Kind != none.Kind) return true;
  switch (id.Kind) {
    case 0: return false;
    case atmKIND_LOCAL: return memcmp(id.Key, none.Key, 8) != 0;
    case atmKIND_XA: return memcmp(id.Key, none.Key, sizeof id.Key) != 0;
    default: return true;
  }
}

// A queue record (owner 256): replayed into its queue when the queue still
// exists; a damaged queue's record is replayed only by a rebuild.  A
// soft-log image (the copy of a prepared unit of work's soft log that
// moves its chain forward) names no queue, carrying the no-object QID,
// and has nothing to redo: the in-doubt pass reads it.  Looked up, that
// QID would stop the whole redo pass, and with it any restart after a
// unit of work was copied forward and before the next checkpoint ended.
xcsRC replayQueueRecord(ThreadData* td, const ALRH* h, bool rebuild) {
  if (h->Type == aqlt::SoftLogImage) return 0;
  LQH* e = nullptr;
  xcsRC rc = aotLocateEntryByQid(td, h->Object.Hash, h->Object.Uid, &e, 0);
  if (rc == arcE_OBJECT_NOT_FOUND) return 0;
  if (rc == arcW_OBJECT_WOUNDED) {
    if (!rebuild) return lrcE_OBJECT_DAMAGED;
    rc = 0;
  }
  if (rc == 0 && e == nullptr) rc = lrcE_UNEXPECTED_ERROR;
  if (rc == 0) rc = aqmReplayLog(td, e, h);
  return mapped(fn03::apiReplayLogRecord, 1, rc, {lrcE_OBJECT_DAMAGED});
}

// While the redo pass runs: the record's LSN becomes its unit of work's
// replay LSN and last LSN.  A unit of work the table does not hold has
// nothing to track.
xcsRC trackLSN(ThreadData* td, const ALRH* h) {
  if (!namesUnitOfWork(h->Tranid)) return 0;
  HSHMEMB record{};
  xcsRC rc = atmLocateTransaction(td, &h->Tranid, &record);
  if (rc == arcE_XAER_NOTA) return 0;
  if (rc == 0) rc = atmUpdateTranReplayLSN(td, record, &h->RecordLsn);
  if (rc == 0) rc = atmUpdateTranLastLSN(td, record, &h->RecordLsn);
  return mapped(fn03::apiReplayLogRecord, 3, rc);
}

// The object entry of a handle, and whether it is a temporary dynamic queue.
xcsRC entryOfHandle(fn03::Row fn, const QHandle& handle, LQH** entry) {
  if (xcsIsNullHSHMEMB(handle)) {
    *entry = nullptr;
    return 0;
  }
  return api::entryOf(fn, handle, entry);
}
bool temporary(const LQH* e) { return e != nullptr && (e->Detail.Flags & aocFLAG_TEMPORARY) != 0; }

bool isQueueType(u32 type) {
  switch (type) {
    case aocTYPE_ANY_QUEUE: case aocTYPE_LOCAL_QUEUE: case aocTYPE_REMOTE_QUEUE:
    case aocTYPE_ALIAS_QUEUE: case aocTYPE_MODEL_QUEUE:
      return true;
    default:
      return false;
  }
}

// The types whose media image belongs to an object entry.
bool hasEntry(u32 type) {
  return isQueueType(type) || type == aocTYPE_PROCESS || type == aocTYPE_QMGR ||
         type == aocTYPE_SCRATCHPAD || type == aocTYPE_NAMELIST;
}

xcsRC badType(fn03::Row fn, u32 probe, u32 type) {
  xcsPDCR(fn, probe, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(type), nullptr,
          0);
  return arcE_BAD_PARAMETER;
}

// Fixed media-image sizes of the objects whose image is their definition.
constexpr u32 kProcessImage = 656, kQMgrImage = 816, kNamelistImage = 152, kAuthImage = 8;

}  // namespace

XCS_API xcsRC apiReplayLogRecord(ThreadData* td, const void* logRecord) {
  XTR_FUNCTION(fn03::apiReplayLogRecord);
  const ALRH* h = static_cast<const ALRH*>(logRecord);
  XTR_PARMS("Owner(%u) Type(%u %s)", h->Owner, h->Type, almRecordTypeName(h->Type));
  const bool rebuild = rebuilding(td);
  xcsRC rc = 0;
  switch (h->Owner) {
    case almOWNER_QUEUE:
      rc = replayQueueRecord(td, h, rebuild);
      break;
    case almOWNER_CATALOGUE:
      if (!(rebuild && h->Type == aocREC_MEDIA_STATUS)) rc = aocReplayLogRecord(td, h);
      break;
    case almOWNER_TRANSACTION:
      rc = atmReplayLogRecord(td, h);
      break;
    case almOWNER_LOG_MANAGER:
      break;
    case almOWNER_MEDIA:
      if (rebuild) rc = aomReplayLogRecord(td, h);
      break;
    default:
      rc = lrcE_UNEXPECTED_ERROR;
      break;
  }
  if (rc == lrcE_OBJECT_DAMAGED) {
    // Only this object is lost: mark it and let the replay of the others go on.
    LQH* e = nullptr;
    const xcsRC found = aotLocateEntryByQid(td, h->Object.Hash, h->Object.Uid, &e, 0);
    if ((found == 0 || found == arcW_OBJECT_WOUNDED) && e != nullptr) aocMarkDamagedObject(td, e);
    rc = 0;
  }
  if (rc != 0) {
    record(fn03::apiReplayLogRecord, 2, rc, nullptr, "Log Record", h, dumpLength(h));
    XTR_RETURN(rc);
  }
  if ((api::stateFlags() & asabSTATE_REDO_COMPLETE) == 0 && h->Type != atxLOG_ROLLBACK_END &&
      h->Type != atxLOG_TABLE_IMAGE) {
    rc = trackLSN(td, h);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC apiRebuildObject(ThreadData* td, QHandle handle, u32 objType) {
  XTR_FUNCTION(fn03::apiRebuildObject);
  LQH* e = nullptr;
  bool needed = true;  // authority data and the catalogue have no entry to ask
  xcsRC rc = 0;
  if (hasEntry(objType)) {
    rc = api::entryOf(fn03::apiRebuildObject, handle, &e);
    needed = rc == 0 && (e->Detail.Flags & aocFLAG_DAMAGED) != 0;
  } else if (objType != aocTYPE_AUTH_FILE && objType != aocTYPE_CATALOGUE) {
    rc = badType(fn03::apiRebuildObject, 1, objType);
  }
  // A circular log holds no media images: that answer comes before any other.
  if (!linearLog()) XTR_RETURN(lrcE_S_MEDIA_REC_DISALLOWED);
  if (rc != 0) XTR_RETURN(rc);
  if (temporary(e)) XTR_RETURN(lrcE_S_TEMPORARY_OBJECT);
  if (!needed) XTR_RETURN(lrcW_S_NEVER_BEEN_BETTER);
  XTR_RETURN(aomRebuildObject(td, e, objType));
}

XCS_API xcsRC apiRecordMediaImage(ThreadData* td, QHandle handle, u32 objType) {
  XTR_FUNCTION(fn03::apiRecordMediaImage);
  LQH* e = nullptr;
  xcsRC rc = entryOfHandle(fn03::apiRecordMediaImage, handle, &e);
  if (rc != 0) XTR_RETURN(rc);
  if (!linearLog()) XTR_RETURN(lrcE_S_MEDIA_REC_DISALLOWED);
  if (temporary(e)) XTR_RETURN(lrcE_S_TEMPORARY_OBJECT);
  u32 size = 0;
  if (isQueueType(objType) || objType == aocTYPE_SCRATCHPAD) {
    if (e == nullptr) XTR_RETURN(badType(fn03::apiRecordMediaImage, 2, objType));
    rc = aqmImageSize(td, e, &size);
    if (rc != 0) XTR_RETURN(rc);
  } else if (objType == aocTYPE_PROCESS) {
    size = kProcessImage;
  } else if (objType == aocTYPE_QMGR) {
    size = kQMgrImage;
  } else if (objType == aocTYPE_NAMELIST) {
    if (e == nullptr) XTR_RETURN(badType(fn03::apiRecordMediaImage, 2, objType));
    size = kNamelistImage + namesLength(e->Attributes);
  } else if (objType == aocTYPE_AUTH_FILE) {
    size = kAuthImage;
  } else if (objType == aocTYPE_CATALOGUE) {
    size = 0;
  } else {
    XTR_RETURN(badType(fn03::apiRecordMediaImage, 1, objType));
  }
  XTR_RETURN(aomRecordMediaImage(td, e, objType, size));
}

XCS_API xcsRC apiReportLogInfo(ThreadData* td, char* text, u32 unused, u32* firstMessage,
                               u32* secondMessage, u32* length) {
  XTR_FUNCTION(fn03::apiReportLogInfo);
  if (!linearLog()) XTR_RETURN(lrcE_S_MEDIA_REC_DISALLOWED);
  XTR_RETURN(almReportLogInfo(td, text, unused, firstMessage, secondMessage, length));
}
