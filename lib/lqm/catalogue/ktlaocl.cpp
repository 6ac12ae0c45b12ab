// The catalogue's log records (resource manager 512): the create (513),
// completion (514), delete (515) and update (516) records that creation,
// deletion and the object doctor write, and their replay in the restart's
// redo pass or in the rebuild of one object from its media image.
//
// Every record carries the session's no-transaction identity and the
// object's QID in its header (ALRH, alm.h).  Replay reads a record only
// within the length its header gives, and finds the effect of a record that
// the loaded catalogue already shows instead of repeating it, so that a
// record can be replayed any number of times.  Replay runs single-threaded
// (the redo pass, or the rebuild under the object's lock).
#include <cstdio>
#include <cstring>

#include "aocg.h"
#include "aocint.h"

using namespace aoc;

namespace {

constexpr u32 kHeader = sizeof(ALRH);

void header(ALRH* h, u32 type, const LQH* e) {
  almSessionHeader(h, almOWNER_CATALOGUE, type);
  h->Object = e->Detail.Qid;
}

void objectBody(AOCObjectBody* b, const LQH* e) {
  b->Version = 1;
  memcpy(b->ObjName, e->ObjName, aocNAME_LEN);
  b->NameLength = e->NameLength;
  b->ObjType = e->ObjType;
}

bool rebuilding(ThreadData* td) {
  return (apiThreadAnchor(td)->MediaRebuildFlags & atabREBUILDING) != 0;
}
bool rebuildStarted(ThreadData* td) {
  return (apiThreadAnchor(td)->MediaRebuildFlags & atabREBUILD_STARTED) != 0;
}

// A record that cannot be replayed as it stands.
xcsRC badRecord(u32 probe, const ALRH* h) {
  record(fn03::aocReplayLogRecord, probe, lrcE_UNEXPECTED_ERROR, nullptr, "Log record", h,
         h->Length < kHeader + 64 ? h->Length : kHeader + 64);
  return lrcE_UNEXPECTED_ERROR;
}

// A look-up's code: found (damaged or not) or not found pass, the rest is
// unexpected.
bool located(xcsRC rc) { return rc == 0 || rc == arcW_OBJECT_WOUNDED; }

xcsRC byQid(ThreadData* td, const ALRH* h, LQH** e) {
  const xcsRC rc = aotLocateEntryByQid(td, h->Object.Hash, h->Object.Uid, e, 0);
  if (located(rc) || rc == arcE_OBJECT_NOT_FOUND) return rc;
  return unexpected(fn03::aocReplayLogRecord, 1, rc);
}

void buildScratchpad(LQH* e) {
  u8* r = e->Attributes;
  memcpy(r, "LSPA", 4);
  aocSetAttrWord(r, aocATTR_VERSION, 1);
  memcpy(r + aocATTR_NAME, e->ObjName, aocNAME_LEN);
  aocSetAttrWord(r, 56, 436);
  aocSetAttrWord(r, 60, 2);
}

xcsRC replayCreate(ThreadData* td, const ALRH* h) {
  AOCCreateBody b{};
  const u32 bodyLength = h->Length - kHeader;
  const u8* raw = reinterpret_cast<const u8*>(h) + kHeader;
  u32 version = 0;
  if (bodyLength >= 4) memcpy(&version, raw, 4);
  const u32 need = version == 1 ? aocCREATE_BODY_V1 : sizeof b;
  if (bodyLength < need || (version != 1 && version != 2)) return badRecord(2, h);
  memcpy(&b, raw, need);  // a version-1 body has no security identifier: zero
  if (b.AttrLength > aocATTR_MAX || b.NameLength != aocNAME_LEN) return badRecord(3, h);
  const bool rebuild = rebuilding(td);
  const LSN lsn = h->RecordLsn;

  LQH* e = nullptr;
  xcsRC rc = (b.Flags & aocFLAG_GHOST_NAMED) != 0
                 ? byQid(td, h, &e)
                 : aouLocateEntry(td, b.ObjName, b.NameLength, aocClass(b.ObjType), &e);
  if (!located(rc) && rc != arcE_OBJECT_NOT_FOUND) return unexpected(fn03::aocReplayLogRecord, 4, rc);
  // An entry this replay made earlier is still a zombie, which look-ups by
  // name skip: its QID finds it, so that no second entry is made.
  if (rc == arcE_OBJECT_NOT_FOUND && (b.Flags & aocFLAG_GHOST_NAMED) == 0) rc = byQid(td, h, &e);
  if (!located(rc) && rc != arcE_OBJECT_NOT_FOUND) return rc;
  const bool damaged = rc == arcW_OBJECT_WOUNDED;
  if (!rebuild && located(rc)) {
    if ((e->Detail.Qid.Hash == h->Object.Hash && e->Detail.Qid.Uid == h->Object.Uid) ||
        (b.Flags & aocFLAG_GHOST_NAMED) != 0) {
      ASAB* sa = session();
      sa->PendingEntry = e->OwnHandle;
      sa->PendingOperation |= asabPENDING_CREATE;
      e->Detail.Flags |= aocFLAG_CREATING;
      memcpy(e->MediaLSN, lsn.Byte, sizeof e->MediaLSN);
    }
    return damaged ? lrcE_OBJECT_DAMAGED : 0;
  }
  if (rebuild && rc == 0) return 0;
  if (rebuild && (b.Flags & aocFLAG_TEMPORARY) != 0) {
    if (e != nullptr) e->Detail.Flags |= aocFLAG_FINAL;
    return 0;
  }
  if (rebuild && e == nullptr) return 0;
  if (!rebuild) {
    rc = aotAllocateEntry(td, &e);
    if (rc == 0 && aocClass(b.ObjType) == aocTYPE_NAMELIST) {
      rc = aotAllocateNames(td, e->Attributes);
      if (rc != 0) aotDeallocateEntry(td, e);
    }
    if (rc != 0) return unexpected(fn03::aocReplayLogRecord, 5, rc);
  }
  memcpy(e->ObjName, b.ObjName, aocNAME_LEN);
  e->NameLength = b.NameLength;
  e->ObjType = b.ObjType;
  memset(e->Attributes, 0, b.AttrLength);
  e->AttrLength = b.AttrLength;
  if (b.ObjType == aocTYPE_SCRATCHPAD && b.AttrLength >= aocATTR_SCRATCHPAD) buildScratchpad(e);
  kpiInitLiveQ(e->OwnHandle);
  memcpy(e->Detail.EyeCatcher, "LOCD", 4);
  e->Detail.Qid = h->Object;
  AOCS* original = zslCell<AOCS>(e->Detail.OriginalCell);
  AOCS* current = zslCell<AOCS>(e->Detail.CurrentCell);
  original->Hash = h->Object.Hash;
  original->Uid = h->Object.Uid;
  current->Hash = h->Object.Hash;
  current->Uid = h->Object.Uid;
  if ((b.Flags & aocFLAG_GHOST_NAMED) != 0) aouHash(td, b.ObjName, aocNAME_LEN, &current->Hash);
  e->Detail.IndexSlot = b.IndexSlot;
  const u32 flags = b.Flags & (aocFLAG_GHOST_NAMED | aocFLAG_TEMPORARY);
  if (rebuild) {
    e->Detail.Flags |= flags;
  } else {
    e->Detail.Flags = flags | aocFLAG_CREATING | aocFLAG_ZOMBIE;
  }
  if ((flags & aocFLAG_TEMPORARY) != 0) e->Detail.Flags |= aocFLAG_FINAL;
  memset(e->Detail.RealName, 0, sizeof e->Detail.RealName);
  memcpy(e->Detail.RealName, b.RealName, strnlen(b.RealName, sizeof b.RealName - 1));
  const u32 mark = sizeof aocGHOST_MARK - 1;
  if (strncmp(e->Detail.RealName, "queues", 6) == 0 &&
      strncmp(e->Detail.RealName + 7, aocGHOST_MARK, mark) == 0) {
    unsigned mh = 0, oh = 0;
    int mu = 0, ou = 0;
    if (sscanf(e->Detail.RealName + 7 + mark, "%X!%d!%X!%d", &mh, &mu, &oh, &ou) >= 2) {
      e->Detail.ModelQid = QID{mh, static_cast<u32>(mu)};
    }
    e->Detail.Flags |= aocFLAG_GHOST_NAMED;
  }
  e->QueueBlock.Flags = 0;
  e->OpenChange = 0;
  if (!rebuild) {
    rc = aotAddEntries(td, e, 0);
    if (rc != 0) {
      if (aocClass(b.ObjType) == aocTYPE_NAMELIST) aotDeallocateNames(td, e->Attributes);
      e->Detail.Flags |= aocFLAG_FINAL;
      aotDeallocateEntry(td, e);
      return unexpected(fn03::aocReplayLogRecord, 6, rc);
    }
  }
  AOCCreator creator{};
  memcpy(creator.UserId, b.UserId, sizeof creator.UserId);
  memcpy(creator.SecurityId, b.SecurityId, sizeof creator.SecurityId);
  rc = aocPerformCreation(td, e, &creator, rebuildStarted(td) ? 0 : aocMODE_ACCEPT);
  if (rc == lrcE_Q_SPACE_NOT_AVAILABLE) rc = lrcE_RESOURCE_PROBLEM;
  if (!rebuild) memcpy(e->MediaLSN, lsn.Byte, sizeof e->MediaLSN);
  return unexpected(fn03::aocReplayLogRecord, 7, rc, e);
}

xcsRC replayComplete(ThreadData* td, const ALRH* h) {
  LQH* e = nullptr;
  const xcsRC rc = byQid(td, h, &e);
  if (rc == arcE_OBJECT_NOT_FOUND) return 0;
  if (!located(rc)) return rc;
  const u32 mode = rebuilding(td) ? 0 : aocMODE_ACCEPT;
  if (rc == arcW_OBJECT_WOUNDED) {
    aocCompleteCreation(td, e, mode);
    return rebuilding(td) ? 0 : lrcE_OBJECT_DAMAGED;
  }
  if ((e->Detail.Flags & aocFLAG_CREATING) == 0) return 0;
  return unexpected(fn03::aocReplayLogRecord, 8, aocCompleteCreation(td, e, mode), e);
}

xcsRC replayDelete(ThreadData* td, const ALRH* h) {
  LQH* e = nullptr;
  const xcsRC rc = byQid(td, h, &e);
  if (rc == arcE_OBJECT_NOT_FOUND) return 0;
  if (!located(rc)) return rc;
  if ((e->Detail.Flags & aocFLAG_REUSABLE) != 0) return 0;
  return unexpected(fn03::aocReplayLogRecord, 9, aocDeleteObject(td, e, aocDEL_UNLOGGED), e);
}

xcsRC replayUpdate(ThreadData* td, const ALRH* h) {
  if (h->Length < kHeader + sizeof(AOCUpdateBody)) return badRecord(10, h);
  const u8* body = reinterpret_cast<const u8*>(h) + kHeader;
  AOCUpdateBody b;
  memcpy(&b, body, sizeof b);
  LQH* e = nullptr;
  const xcsRC rc = byQid(td, h, &e);
  if (rc == arcE_OBJECT_NOT_FOUND) return 0;
  if (!located(rc)) return rc;
  const u32 available = h->Length - kHeader - static_cast<u32>(sizeof b);
  if (b.AttrLength > e->AttrLength || b.AttrLength > available) return badRecord(11, h);
  const u8* attrs = body + sizeof b;
  if (e->ObjType == aocTYPE_NAMELIST) {
    // The names follow the record; their length comes from the record
    // itself and must fit both the names block and what was logged.
    const u32 names = b.AttrLength >= aocATTR_NAMES_LENGTH + 4
                          ? aocAttrWord(attrs, aocATTR_NAMES_LENGTH)
                          : 0;
    void* block = zslBlock<void>(namesHandle(e->Attributes));
    if (names > aocNAMES_BLOCK || names > available - b.AttrLength ||
        (names > 0 && block == nullptr))
      return badRecord(12, h);
    memcpy(e->Attributes, attrs, b.AttrLength);
    if (names > 0) memcpy(block, attrs + b.AttrLength, names);
  } else {
    memcpy(e->Attributes, attrs, b.AttrLength);
  }
  e->Detail.Flags = (e->Detail.Flags & ~aocFLAG_DEF_STATE) | aocFLAG_DEF_TO_WRITE;
  const xcsRC d = aocObjectDoctor(td, e, 0);
  if (d == lrcE_OBJECT_DAMAGED) return d;
  return unexpected(fn03::aocReplayLogRecord, 13, d, e);
}

}  // namespace

xcsRC aocLogCreateRecord(ThreadData* td, LQH* entry, const void* creatorContext, u32 reserve,
                         LSN* lsn) {
  XTR_FUNCTION(fn03::aocLogCreateRecord);
  ALRH h;
  header(&h, aocREC_CREATE, entry);
  AOCCreateBody b{};
  b.Version = 2;
  memcpy(b.ObjName, entry->ObjName, aocNAME_LEN);
  b.NameLength = entry->NameLength;
  b.ObjType = entry->ObjType;
  b.AttrLength = entry->AttrLength;
  b.Flags = entry->Detail.Flags & (aocFLAG_GHOST_NAMED | aocFLAG_TEMPORARY);
  if (const auto* c = static_cast<const AOCCreator*>(creatorContext); c != nullptr) {
    memcpy(b.UserId, c->UserId, sizeof b.UserId);
    memcpy(b.SecurityId, c->SecurityId, sizeof b.SecurityId);
  }
  memcpy(b.RealName, entry->Detail.RealName, strnlen(entry->Detail.RealName, sizeof b.RealName - 1));
  b.IndexSlot = entry->Detail.IndexSlot;
  const void* parts[] = {&b};
  const u32 lengths[] = {sizeof b};
  XTR_RETURN(almLogIt(td, &h, almLOG_FORCE, 1, parts, lengths, reserve,
                      session()->LogSpaceHandle, lsn));
}

xcsRC aocLogObjectRecord(ThreadData* td, LQH* entry, u32 type, u32 flags) {
  XTR_FUNCTION(fn03::aocLogObjectRecord);
  ALRH h;
  header(&h, type, entry);
  AOCObjectBody b{};
  objectBody(&b, entry);
  const void* parts[] = {&b};
  const u32 lengths[] = {sizeof b};
  LSN lsn{};
  XTR_RETURN(almLogIt(td, &h, flags, 1, parts, lengths, 0, session()->LogSpaceHandle, &lsn));
}

xcsRC aocLogUpdateRecord(ThreadData* td, LQH* entry, u32 flags) {
  XTR_FUNCTION(fn03::aocLogUpdateRecord);
  ALRH h;
  header(&h, aocREC_UPDATE, entry);
  AOCUpdateBody b{};
  objectBody(&b.Object, entry);
  b.AttrLength = entry->AttrLength;
  const void* parts[3] = {&b, entry->Attributes, nullptr};
  u32 lengths[3] = {sizeof b, entry->AttrLength, 0};
  u32 count = 2;
  if (entry->ObjType == aocTYPE_NAMELIST) {
    const u32 names = namesLength(entry->Attributes);
    const void* block = zslBlock<void>(namesHandle(entry->Attributes));
    if (names > aocNAMES_BLOCK || (names > 0 && block == nullptr)) {
      record(fn03::aocLogUpdateRecord, 1, lrcE_OBJECT_DAMAGED, entry);
      XTR_RETURN(lrcE_UNEXPECTED_ERROR);
    }
    parts[2] = block;
    lengths[2] = names;
    count = 3;
  }
  LSN lsn{};
  XTR_RETURN(almLogIt(td, &h, flags, count, parts, lengths, 0, NULL_HQC, &lsn));
}

XCS_API xcsRC aocReplayLogRecord(ThreadData* td, const void* logRecord) {
  XTR_FUNCTION(fn03::aocReplayLogRecord);
  const auto* h = static_cast<const ALRH*>(logRecord);
  if (h->Length < kHeader || h->Length > almMAX_RECORD) XTR_RETURN(badRecord(14, h));
  XTR_PARMS("Type(%u)", h->Type);
  switch (h->Type) {
    case aocREC_CREATE: XTR_RETURN(replayCreate(td, h));
    case aocREC_COMPLETE: XTR_RETURN(replayComplete(td, h));
    case aocREC_DELETE: XTR_RETURN(replayDelete(td, h));
    case aocREC_UPDATE: XTR_RETURN(replayUpdate(td, h));
    case aocREC_MEDIA_LSNS: XTR_RETURN(aomReplayMediaLSNs(td, logRecord));
    case aocREC_MEDIA_STATUS: XTR_RETURN(aomReplayMediaStatus(td, logRecord));
    default: XTR_RETURN(badRecord(15, h));
  }
}
