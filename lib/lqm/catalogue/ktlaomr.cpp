// Rebuilding an object from its media image, and the replay of the media
// records.  A rebuild opens the log at the object's media-recovery LSN,
// deletes what is left of the object's data and replays every later
// record of the object (almRebuildObject): the definition image makes the
// object again, the image pieces refill its file, and its later records
// redo what happened to it since.  The catalogue's rebuild makes its index
// file again from the catalogue image.  Message KTL7081 tells the
// operator of every rebuilt object.
//
// A rebuild of an object after the redo pass is bracketed by two forced
// status records (519): a crash between them leaves the object damaged
// with its rebuild pending (0x21) after the next restart, so that it is
// rebuilt again.
//
// Replay reads a record only within the length its header gives.  It runs
// in the single restarting thread, or in the rebuilding thread under the
// object's mutex.
#include <cstdio>
#include <cstring>

#include "adh.h"
#include "aomint.h"
#include "aq.h"
#include "aqm.h"
#include "xcsfault.h"

using namespace aoc;
using namespace aom;

namespace {

constexpr u32 kMsgRebuilt = 0x7081;
constexpr char kCreatorUser[] = "QVKM        ";

// Catalogue image records the running catalogue rebuild has replayed: a
// scan that met none had no image to rebuild from.  Only the rebuilding
// thread counts, under the rebuild.
u32 gCatalogueRecords = 0;

bool redoDone() { return (session()->StateFlags & asabSTATE_REDO_COMPLETE) != 0; }

const ALRH* headerOf(const void* record) { return static_cast<const ALRH*>(record); }
const u8* bodyOf(const void* record) { return static_cast<const u8*>(record) + kHeader; }
u32 bodyLength(const ALRH* h) { return h->Length > kHeader ? h->Length - kHeader : 0; }

// The two words that open a list record's body (its version or its count
// first, the number of entries second); false when the body is shorter.
bool listHead(const ALRH* h, u32 (&head)[2]) {
  if (bodyLength(h) < sizeof head) return false;
  memcpy(head, bodyOf(h), sizeof head);
  return true;
}

xcsRC badRecord(fn03::Row fn, u32 probe, const ALRH* h) {
  const u32 n = h->Length < almMAX_RECORD ? h->Length : almMAX_RECORD;
  record(fn, probe, lrcE_UNEXPECTED_ERROR, nullptr, "Log Record", h, n < kHeader ? kHeader : n);
  return lrcE_UNEXPECTED_ERROR;
}

// Opening the scan at a media-recovery LSN: no record there means no image.
xcsRC openLog(ThreadData* td, const LSN& start) {
  const xcsRC rc = almVerifyLog(td, start);
  return rc == arcE_LOG_RECD_NOT_FOUND ? lrcE_S_IMAGE_NOT_AVAILABLE : rc;
}

// The name KTL7081 shows: the object's up to its first blank, the queue
// manager's for the queue manager and the catalogue.
void rebuiltMessage(ThreadData* td, const LQH* entry, u32 type, const char* word) {
  const char* from = (type == aocTYPE_QMGR || type == aocTYPE_CATALOGUE || entry == nullptr)
                         ? labpSessionAnchor->QMgrName
                         : entry->ObjName;
  char name[aocNAME_LEN + 1] = {};
  u32 n = 0;
  while (n < aocNAME_LEN && from[n] != ' ' && from[n] != 0) ++n;
  memcpy(name, from, n);
  xcsDisplayMessageForSubpool(td->Subpool, kMsgRebuilt, xcsMakeInserts(0, 0, name, word),
                              xcsDEST_LOG_16);
}

// Writes one image piece at its place in the file given.
xcsRC writePiece(ThreadData* td, const ADHA& file, const ALRH* h) {
  PieceBody b;
  if (bodyLength(h) < sizeof b) return badRecord(fn03::aomReplayMediaImage, 1, h);
  memcpy(&b, bodyOf(h), sizeof b);
  if (b.Length == 0 || b.Length > kMaxPiece || b.Length > bodyLength(h) - sizeof b)
    return badRecord(fn03::aomReplayMediaImage, 2, h);
  xcsRC rc = adhOpen(td, &file);
  // The file may be gone altogether: the pieces make it again.
  if (rc == arcE_OBJECT_MISSING) rc = adhCreate(td, &file, 0, 0);
  if (rc == 0) rc = adhWrite(td, &file, 0, bodyOf(h) + sizeof b, b.Position, b.Length);
  return zutWorse(rc, adhClose(td, &file, 0));
}

// The in-memory catalogue emptied before its index is made again from the
// image: every entry unlinked and freed, live queues shut down first.
xcsRC emptyCatalogue(ThreadData* td) {
  AOCBucket* buckets = bucketsOf(aocORIGINAL_QID);
  if (buckets == nullptr) return 0;
  return drainTable(fn03::aomRebuildCatalogue, 1, buckets, [&](LQH* e, const FNCLink&, FNCLinkHeader*) {
    if (isQueue(e->ObjType) && (e->QueueBlock.Flags & aqf::ControlBlock) != 0)
      aqmShutdownQueue(td, e, 1);
    e->Detail.Flags |= aocFLAG_FINAL;
    xcsRC rc = aotRemoveEntries(td, e, 0);
    if (rc == 0 && e->ObjType == aocTYPE_NAMELIST) rc = aotDeallocateNames(td, e->Attributes);
    if (rc == 0) rc = aotDeallocateEntry(td, e);
    return rc;
  });
}

// The entries a running queue manager holds go back into the rebuilt
// index, so that objects made since the image are not lost from it.
xcsRC indexLiveEntries(ThreadData* td) {
  xcsRC rc = 0;
  const xcsRC walked =
      walkTable(fn03::aomRebuildCatalogue, aocORIGINAL_QID, [&](LQH* e, const AOCS*, Position*) {
        if ((e->Detail.Flags & (aocFLAG_ZOMBIE | aocFLAG_CREATING | aocFLAG_TEMPORARY)) != 0)
          return true;
        rc = aoiAddEntry(td, e);
        return rc == 0;
      });
  return zutWorse(walked, rc);
}

}  // namespace

XCS_API xcsRC aomRebuildCatalogue(ThreadData* td) {
  XTR_FUNCTION(fn03::aomRebuildCatalogue);
  ASAB* sa = session();
  const bool loaded = (sa->StateFlags & asabSTATE_CATALOGUE_LOADED) != 0;
  // The scan is opened first: without an image nothing is emptied.
  u32 probe = 3;
  xcsRC rc = openLog(td, lsnOf(sa->CatalogMediaLSN));
  const bool opened = rc == 0;
  if (rc == 0 && !loaded) {
    probe = 1;
    rc = emptyCatalogue(td);
  }
  if (rc == 0) {
    probe = 2;
    if (adhCheckFile(td, indexFileAddress()) != arcE_OBJECT_MISSING)
      rc = aoiDeleteIndex(td);
    AOCCreator creator{};
    memcpy(creator.UserId, kCreatorUser, sizeof creator.UserId);
    if (rc == 0) rc = aoiCreateIndex(td, &creator);
  }
  if (rc == 0) {
    probe = 3;
    gCatalogueRecords = 0;
    rc = almRebuildObject(td, kCatalogQid, aocTYPE_CATALOGUE, lsnOf(sa->CatalogMediaLSN), 0);
  }
  if (rc == 0 && loaded) {
    probe = 4;
    rc = indexLiveEntries(td);
  }
  if (rc == 0 && gCatalogueRecords == 0) rc = lrcE_S_IMAGE_NOT_AVAILABLE;
  if (opened) rc = zutWorse(rc, almReleaseLog(td));
  if (rc == 0 || rc == lrcE_S_IMAGE_NOT_AVAILABLE || passes(rc)) XTR_RETURN(rc);
  record(fn03::aomRebuildCatalogue, probe, rc);
  XTR_RETURN(lrcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC aomRebuildObject(ThreadData* td, LQH* entry, u32 objType) {
  XTR_FUNCTION(fn03::aomRebuildObject);
  XTR_PARMS("type(%x)", objType);
  const char* word = classWord(objType);
  if (word == nullptr ||
      (entry == nullptr && objType != aocTYPE_AUTH_FILE && objType != aocTYPE_CATALOGUE)) {
    xcsPDCR(fn03::aomRebuildObject, 7, xecF_E_UNEXPECTED_SWITCH,
            xcsMakeInserts(objType), nullptr, 0);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  ASAB* sa = session();
  u32 step = 1;
  xcsRC rc = 0;
  bool opened = false, status = false;
  if (objType == aocTYPE_CATALOGUE) {
    rc = aomRebuildCatalogue(td);
  } else if (objType == aocTYPE_AUTH_FILE) {
    step = 2;
    const LSN start = lsnOf(sa->AdminMediaLSN);
    const ADHA file = authFileAddress(td, &rc);
    if (rc == 0) rc = openLog(td, start);
    opened = rc == 0;
    if (rc == 0) rc = adhCreate(td, &file, 1, 0);
    if (rc == 0) rc = adhClose(td, &file, 0);
    if (rc == 0) {
      step = 4;
      rc = almRebuildObject(td, kAdminQid, objType, start, 0);
    }
  } else {
    step = 3;
    if (objType == aocTYPE_LOCAL_QUEUE) {
      aocSetAttrWord(entry->Attributes, aocATTR_Q_UNCOMMITTED, 0);
      entry->QueueBlock.Flags &= ~aqf::InUse;
    }
    const LSN start = lsnOf(entry->MediaLSN);
    // Before the redo pass a null LSN means the restart point, where the
    // last checkpoint's images begin; after it every object that has an
    // image has its LSN, so a null one has none, and nothing is touched.
    rc = nullLsn(start) && redoDone() ? lrcE_S_IMAGE_NOT_AVAILABLE : openLog(td, start);
    opened = rc == 0;
    if (rc == 0 && redoDone()) {
      rc = aomRecordMediaStatus(td, entry, kStatusRebuilding);
      status = rc == 0;
    }
    const bool deleting = rc == 0;
    if (rc == 0) rc = aocDeleteObject(td, entry, aocDEL_RELEASE);
    if (rc == 0) {
      step = 4;
      rc = almRebuildObject(td, entry->Detail.Qid, objType, start, 0);
    }
    XCS_FAULT("aomRebuildObject.replayed");
    if (rc == 0) {
      step = 5;
      if (!isQueue(objType) && objType != aocTYPE_SCRATCHPAD) rc = aocObjectDoctor(td, entry, 1);
      if (rc == 0) rc = aocCompleteCreation(td, entry, aocMODE_ACCEPT);
      // The rebuilt queue's file is read in again at once, so that the
      // work that asked for the rebuild (a restart pass, an outcome) goes
      // on with it.
      if (rc == 0 && objType == aocTYPE_SCRATCHPAD) rc = aqmDoAccessScratchPad(td, entry);
      if (rc == 0 && objType == aocTYPE_LOCAL_QUEUE) rc = aqmDoAccessQueue(td, entry);
      if (rc == 0 && status) rc = aomRecordMediaStatus(td, entry, 0);
    }
    // An object whose data went and did not come back whole stays damaged.
    if (rc != 0 && deleting) entry->Detail.Flags |= aocFLAG_DAMAGED;
  }
  if (opened) {
    const xcsRC released = almReleaseLog(td);
    if (rc == 0 && released != 0) step = 6;
    rc = zutWorse(rc, released);
  }
  if (rc == 0) {
    if (objType != aocTYPE_AUTH_FILE) rebuiltMessage(td, entry, objType, word);
    XTR_RETURN(0);
  }
  if (rc == lrcE_S_IMAGE_NOT_AVAILABLE || passes(rc)) XTR_RETURN(rc);
  record(fn03::aomRebuildObject, step, rc, entry);
  XTR_RETURN(lrcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC aomReplayMediaImage(ThreadData* td, LQH* entry, const void* logRecord) {
  XTR_FUNCTION(fn03::aomReplayMediaImage);
  const xcsRC rc = writePiece(td, objectFileAddress(entry), headerOf(logRecord));
  if (rc == 0)
    entry->Detail.Flags = (entry->Detail.Flags & ~aocFLAG_DEF_STATE) | aocFLAG_DEF_TO_READ;
  XTR_RETURN(rc);
}

XCS_API xcsRC aomReplayCatalogue(ThreadData* td, const void* logRecord) {
  XTR_FUNCTION(fn03::aomReplayCatalogue);
  const ALRH* h = headerOf(logRecord);
  u32 head[2] = {};
  if (!listHead(h, head)) XTR_RETURN(badRecord(fn03::aomReplayCatalogue, 1, h));
  const u32 n = head[1];
  if (n == 0 || n > kCatalogueEntries || n * aoiENTRY_SIZE > bodyLength(h) - sizeof head)
    XTR_RETURN(badRecord(fn03::aomReplayCatalogue, 2, h));
  for (u32 i = 0; i < n; ++i) {
    AOIE e;
    memcpy(&e, bodyOf(h) + sizeof head + i * aoiENTRY_SIZE, sizeof e);
    const xcsRC rc = aoiEnsureEntry(td, &e);
    if (rc != 0) XTR_RETURN(unexpected(fn03::aomReplayCatalogue, 3, rc));
  }
  ++gCatalogueRecords;
  XTR_RETURN(0);
}

XCS_API xcsRC aomReplayLogRecord(ThreadData* td, const void* logRecord) {
  XTR_FUNCTION(fn03::aomReplayLogRecord);
  const ALRH* h = headerOf(logRecord);
  if (h->Length < kHeader || h->Length > almMAX_RECORD)
    XTR_RETURN(badRecord(fn03::aomReplayLogRecord, 2, h));
  XTR_PARMS("Type(%u)", h->Type);
  switch (h->Type) {
    case kTypePiece: {
      if (sameQid(h->Object, kAdminQid)) {
        // The authority data file has no entry: its pieces go to its file.
        xcsRC rc = 0;
        const ADHA file = authFileAddress(td, &rc);
        if (rc == 0) rc = writePiece(td, file, h);
        XTR_RETURN(unexpected(fn03::aomReplayLogRecord, 3, rc));
      }
      LQH* e = nullptr;
      const xcsRC rc = aotLocateEntryByQid(td, h->Object.Hash, h->Object.Uid, &e, 0);
      if (rc == arcE_OBJECT_NOT_FOUND) XTR_RETURN(0);
      if ((rc == 0 || rc == arcW_OBJECT_WOUNDED) && e != nullptr)
        XTR_RETURN(aomReplayMediaImage(td, e, logRecord));
      XTR_RETURN(unexpected(fn03::aomReplayLogRecord, 1, rc == 0 ? lrcE_UNEXPECTED_ERROR : rc));
    }
    case kTypeCatalogue:
      XTR_RETURN(aomReplayCatalogue(td, logRecord));
    case kTypeDefinition: {
      // The create record inside, with the outer record's LSN and its own
      // length, goes to the catalogue's replay.
      if (h->Length < kHeader + sizeof(DefinitionBody))
        XTR_RETURN(badRecord(fn03::aomReplayLogRecord, 4, h));
      DefinitionBody d;
      memcpy(&d, bodyOf(h), sizeof d);
      d.Create.RecordLsn = h->RecordLsn;
      d.Create.Length = h->Length - kHeader - offsetof(DefinitionBody, Create);
      if (d.Create.Length != kHeader + sizeof d.Body)
        XTR_RETURN(badRecord(fn03::aomReplayLogRecord, 5, h));
      XTR_RETURN(aocReplayLogRecord(td, &d.Create));
    }
    default:
      XTR_RETURN(badRecord(fn03::aomReplayLogRecord, 6, h));
  }
}

XCS_API xcsRC aomReplayMediaLSNs(ThreadData* td, const void* logRecord) {
  XTR_FUNCTION(fn03::aomReplayMediaLSNs);
  const ALRH* h = headerOf(logRecord);
  u32 head[2] = {};
  if (!listHead(h, head)) XTR_RETURN(badRecord(fn03::aomReplayMediaLSNs, 1, h));
  const u32 version = head[0], n = head[1];
  const u32 size = version == 1 ? kListEntryV1 : static_cast<u32>(sizeof(ListEntry));
  if ((version != 1 && version != 2) || n > kListEntries || n * size > bodyLength(h) - sizeof head)
    XTR_RETURN(badRecord(fn03::aomReplayMediaLSNs, 2, h));
  ASAB* sa = session();
  xcsRC rc = 0;
  for (u32 i = 0; i < n; ++i) {
    ListEntry le{};
    memcpy(&le, bodyOf(h) + sizeof head + i * size, size);
    rc = 0;
    if (sameQid(le.Object, kCatalogQid)) {
      memcpy(sa->CatalogMediaLSN, le.Media.Byte, sizeof sa->CatalogMediaLSN);
      continue;
    }
    if (sameQid(le.Object, kAdminQid)) {
      memcpy(sa->AdminMediaLSN, le.Media.Byte, sizeof sa->AdminMediaLSN);
      continue;
    }
    LQH* e = nullptr;
    rc = aotLocateEntryByQid(td, le.Object.Hash, le.Object.Uid, &e, 0);
    if (rc == arcE_OBJECT_NOT_FOUND) {
      rc = 0;
      continue;
    }
    if ((rc != 0 && rc != arcW_OBJECT_WOUNDED) || e == nullptr) {
      record(fn03::aomReplayMediaLSNs, 3, rc);
      rc = lrcE_UNEXPECTED_ERROR;
      continue;
    }
    rc = 0;
    memcpy(e->MediaLSN, le.Media.Byte, sizeof e->MediaLSN);
    if (version == 2 && (le.Flags & kListRebuildPending) != 0)
      e->Detail.Flags |= aocFLAG_DAMAGED | aocFLAG_MEDIA;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aomReplayMediaStatus(ThreadData* td, const void* logRecord) {
  XTR_FUNCTION(fn03::aomReplayMediaStatus);
  const ALRH* h = headerOf(logRecord);
  StatusBody b;
  if (bodyLength(h) < sizeof b) XTR_RETURN(badRecord(fn03::aomReplayMediaStatus, 1, h));
  memcpy(&b, bodyOf(h), sizeof b);
  LQH* e = nullptr;
  const xcsRC rc = aotLocateEntryByQid(td, h->Object.Hash, h->Object.Uid, &e, 0);
  if (rc == arcE_OBJECT_NOT_FOUND) XTR_RETURN(0);
  if ((rc != 0 && rc != arcW_OBJECT_WOUNDED) || e == nullptr) {
    record(fn03::aomReplayMediaStatus, 2, rc);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  if ((b.Status & kStatusRebuilding) != 0) {
    e->Detail.Flags |= aocFLAG_DAMAGED | aocFLAG_MEDIA;
  } else {
    e->Detail.Flags &= ~(aocFLAG_DAMAGED | aocFLAG_MEDIA);
  }
  XTR_RETURN(0);
}
