// Media recovery's bookkeeping: the media lock, the media-recovery LSNs of
// the objects, the catalogue and the authority data file, the media-LSN
// lists that carry them through the log (written at every checkpoint's end
// and after every image), the oldest of them for the log manager's report
// of the extents media recovery needs, and the status record a rebuild
// writes around its work.  The images are in ktlaomi.cpp, the rebuilds and
// the replay in ktlaomr.cpp; the record layouts in aomint.h.
//
// The media lock is the process's transaction-set mutex, taken inside a
// recovery point.  It guards CatalogMediaLSN, AdminMediaLSN, every entry's
// MediaLSN and the media-LSN list below, which is process-static: one list
// is assembled at a time in a process, by one thread.  It is taken after
// the catalogue lock and the entry mutex, and nothing is locked under it.
#include <csetjmp>
#include <cstring>

#include "aomint.h"

using namespace aoc;
using namespace aom;

namespace {

// The list being assembled: the record's body (its header is built when
// it is written), the entries in it and the oldest LSN seen since the
// list began.
struct MediaList {
  u8* Buffer = nullptr;  // almMAX_RECORD bytes while a list is open
  u32 RecordCount = 0;
  LSN OldestLSN{};
};
MediaList gList;

constexpr u32 kListVersion = 2;
constexpr u32 kListHead = 8;  // version, count

xcsRC writeList(ThreadData* td) {
  ALRH h;
  almSessionHeader(&h, almOWNER_CATALOGUE, aocREC_MEDIA_LSNS);
  u32 head[2] = {kListVersion, gList.RecordCount};
  const void* parts[] = {head, gList.Buffer};
  const u32 lengths[] = {kListHead, gList.RecordCount * static_cast<u32>(sizeof(ListEntry))};
  LSN lsn{};
  const xcsRC rc = almLogIt(td, &h, 0, 2, parts, lengths, 0, NULL_HQC, &lsn);
  gList.RecordCount = 0;
  return unexpected(fn03::aomAddMediaLSN, 3, rc);
}

void fold(const LSN& lsn, bool force) {
  if (nullLsn(lsn)) return;
  if (force || hlgCompareLSNs(&gList.OldestLSN, &lsn) > 0) gList.OldestLSN = lsn;
}

// The catalogue's locks and tables exist in this process.
bool catalogueAttached() {
  const APAB* p = apiProcessArea();
  return p != nullptr && p->BaseBlock != nullptr && bucketsOf(aocORIGINAL_QID) != nullptr;
}

}  // namespace

namespace aom {
xcsRC mediaLockFailed(ThreadData*) {
  APAB* p = apiProcessArea();
  u32 owned = 0;
  if (p != nullptr && xcsQueryMutexSem(p->TranSetMutex, &owned) == 0 && owned != 0) {
    xcsLockRankGiven(&p->TranSetMutex);
    xcsReleaseMutexSemFn(&p->TranSetMutex);
  }
  xcsUnsetErrorRecovery();
  record(fn03::aomLockMedia, 3, xecSTOP_ALL);
  return xecSTOP_ALL;
}
}  // namespace aom

XCS_API xcsRC aomDoLockMedia(ThreadData*, sigjmp_buf recovery) {
  XTR_FUNCTION(fn03::aomDoLockMedia);
  xcsRC rc = xcsErrorRecovery(recovery);
  if (rc != 0) {
    if (passes(rc)) XTR_RETURN(rc);
    record(fn03::aomLockMedia, 2, rc);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  APAB* p = apiProcessArea();
  xcsLockRankCheck(krank::Media, 0);
  rc = p != nullptr ? xcsRequestMutexSemFn(&p->TranSetMutex, -1) : arcE_NOT_STARTED;
  if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
    xcsLockRankTaken(krank::Media, &p->TranSetMutex);
    XTR_RETURN(0);
  }
  xcsUnsetErrorRecovery();
  if (!passes(rc)) record(fn03::aomLockMedia, 1, rc);
  XTR_RETURN(lrcE_UNEXPECTED_ERROR);
}

XCS_API xcsRC aomUnlockMedia(ThreadData*) {
  XTR_FUNCTION(fn03::aomUnlockMedia);
  APAB* p = apiProcessArea();
  xcsRC rc = 0;
  if (p != nullptr) xcsLockRankGiven(&p->TranSetMutex);
  const xcsRC released = p != nullptr ? xcsReleaseMutexSemFn(&p->TranSetMutex) : arcE_NOT_STARTED;
  if (released != 0) {
    record(fn03::aomUnlockMedia, 0, released);
    rc = lrcE_UNEXPECTED_ERROR;
  }
  const xcsRC unset = xcsUnsetErrorRecovery();
  if (unset != 0) {
    record(fn03::aomUnlockMedia, 1, unset);
    rc = zutWorse(rc, lrcE_UNEXPECTED_ERROR);
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aomCalculateReserveSpace(ThreadData*, u32 size, u32* bytes) {
  XTR_FUNCTION(fn03::aomCalculateReserveSpace);
  const u32 pieces = (size + kMaxPiece - 1) / kMaxPiece;
  *bytes = size + pieces * kPieceOverhead;
  XTR_RETURN(0);
}

XCS_API xcsRC localUpdateOldestMediaLSN(ThreadData*, LSN lsn, u32 force) {
  XTR_FUNCTION(fn03::localUpdateOldestMediaLSN);
  fold(lsn, force != 0);
  XTR_RETURN(0);
}

XCS_API xcsRC aomAddMediaLSN(ThreadData* td, LQH* entry, u32 options) {
  XTR_FUNCTION(fn03::aomAddMediaLSN);
  XTR_PARMS("options(%x)", options);
  ASAB* sa = session();
  if ((options & kStartList) != 0) {
    gList.RecordCount = 0;
    if (gList.Buffer == nullptr) {
      void* at = nullptr;
      const xcsRC rc = xcsGetMem(fn03::aomAddMediaLSN, almMAX_RECORD, 0, &at);
      if (rc != 0) XTR_RETURN(storage(fn03::aomAddMediaLSN, 1, rc));
      gList.Buffer = static_cast<u8*>(at);
    }
  }
  if (gList.Buffer == nullptr) {
    record(fn03::aomAddMediaLSN, 2, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  ListEntry add{};
  bool adding = true;
  if ((options & kAddEntry) != 0 && entry != nullptr) {
    add.Object = entry->Detail.Qid;
    add.Media = lsnOf(entry->MediaLSN);
    if ((entry->Detail.Flags & aocFLAG_MEDIA) != 0) add.Flags = kListRebuildPending;
  } else if ((options & kAddCatalogue) != 0) {
    add.Object = kCatalogQid;
    add.Media = lsnOf(sa->CatalogMediaLSN);
  } else if ((options & kAddAdmin) != 0) {
    add.Object = kAdminQid;
    add.Media = lsnOf(sa->AdminMediaLSN);
  } else {
    adding = false;
  }
  xcsRC rc = 0;
  if (adding && !nullLsn(add.Media)) {
    memcpy(gList.Buffer + gList.RecordCount * sizeof(ListEntry), &add, sizeof add);
    ++gList.RecordCount;
    fold(add.Media, (options & kStartList) != 0);
    if (gList.RecordCount == kListEntries) rc = writeList(td);
  }
  if ((options & kEndList) != 0) {
    if (rc == 0 && gList.RecordCount > 0) rc = writeList(td);
    xcsFreeMem(fn03::component, gList.Buffer);
    gList.Buffer = nullptr;
    gList.RecordCount = 0;
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aomRecordMediaLSNs(ThreadData* td, LSN* oldest) {
  XTR_FUNCTION(fn03::aomRecordMediaLSNs);
  memset(oldest, 0, sizeof *oldest);
  // Without the catalogue's tables (a queue manager's log being made) the
  // list holds the session's two LSNs, and nothing else can change them.
  const bool attached = catalogueAttached();
  const auto list = [&] {
    gList.RecordCount = 0;
    gList.OldestLSN = LSN{};
    xcsRC r = aomAddMediaLSN(td, nullptr, kStartList | kAddCatalogue);
    if (r == 0) r = aomAddMediaLSN(td, nullptr, kAddAdmin);
    if (r == 0 && attached) {
      r = walkTable(fn03::aomRecordMediaLSNs, aocORIGINAL_QID, [&](LQH* e, const AOCS*, Position*) {
        if (counted(e)) r = aomAddMediaLSN(td, e, kAddEntry);
        return r == 0;
      });
    }
    r = zutWorse(r, aomAddMediaLSN(td, nullptr, kEndList));
    return r;
  };
  if (!attached) {
    const xcsRC rc = list();
    if (rc == 0) *oldest = gList.OldestLSN;
    XTR_RETURN(rc);
  }
  xcsRC rc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
  if (rc != 0) XTR_RETURN(rc);
  LSN found{};
  rc = underMediaLock(td, [&] {
    const xcsRC r = list();
    found = gList.OldestLSN;
    return r;
  });
  // Zombies nobody uses go after the list is written, outside the media
  // lock: their deletion takes entry mutexes, which come before it.
  if (rc == 0) {
    xcsRC z = 0;
    rc = walkTable(fn03::aomRecordMediaLSNs, aocORIGINAL_QID,
                   [&](LQH* e, const AOCS*, Position* at) {
                     if (unusedZombie(e)) z = aocDeleteZombie(td, e, at->Chain, &at->At);
                     return z == 0;
                   });
    rc = zutWorse(rc, z);
  }
  rc = zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE));
  if (rc == 0) *oldest = found;
  XTR_RETURN(rc);
}

XCS_API xcsRC aomQueryOldestMediaLSN(ThreadData* td, LSN* oldest) {
  XTR_FUNCTION(fn03::aomQueryOldestMediaLSN);
  memset(oldest, 0, sizeof *oldest);
  const ASAB* sa = session();
  if (!catalogueAttached()) {
    // A log manager started without the catalogue's tables (a queue
    // manager's log being made) has no object: the session's two LSNs
    // are all.
    if (sa != nullptr && !nullLsn(lsnOf(sa->CatalogMediaLSN))) {
      *oldest = lsnOf(sa->CatalogMediaLSN);
      const LSN admin = lsnOf(sa->AdminMediaLSN);
      if (!nullLsn(admin) && hlgCompareLSNs(oldest, &admin) > 0) *oldest = admin;
    }
    XTR_RETURN(0);
  }
  xcsRC rc = aouLockObjectCatalogue(td, aocLOCK_CHANGE);
  if (rc != 0) XTR_RETURN(rc);
  LSN found{};
  rc = underMediaLock(td, [&] {
    gList.OldestLSN = LSN{};
    localUpdateOldestMediaLSN(td, lsnOf(sa->CatalogMediaLSN), 1);
    localUpdateOldestMediaLSN(td, lsnOf(sa->AdminMediaLSN), 0);
    const xcsRC r = walkTable(fn03::aomQueryOldestMediaLSN, aocORIGINAL_QID,
                              [&](LQH* e, const AOCS*, Position*) {
                                if (counted(e))
                                  localUpdateOldestMediaLSN(td, lsnOf(e->MediaLSN), 0);
                                return true;
                              });
    found = gList.OldestLSN;
    return r;
  });
  rc = zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_CHANGE));
  if (rc == 0) *oldest = found;
  XTR_RETURN(rc);
}

XCS_API xcsRC aomRecordMediaStatus(ThreadData* td, LQH* entry, u32 status) {
  XTR_FUNCTION(fn03::aomRecordMediaStatus);
  XTR_PARMS("status(%u)", status);
  ALRH h;
  almSessionHeader(&h, almOWNER_CATALOGUE, aocREC_MEDIA_STATUS);
  h.Object = entry->Detail.Qid;
  const StatusBody body{1, status};
  const void* parts[] = {&body};
  const u32 lengths[] = {sizeof body};
  LSN lsn{};
  const xcsRC rc = almLogIt(td, &h, almLOG_FORCE, 1, parts, lengths, 0, NULL_HQC, &lsn);
  if (rc != 0) XTR_RETURN(unexpected(fn03::aomRecordMediaStatus, 1, rc, entry));
  if ((status & kStatusRebuilding) != 0) {
    entry->Detail.Flags |= aocFLAG_MEDIA;
  } else {
    entry->Detail.Flags &= ~aocFLAG_MEDIA;
  }
  XTR_RETURN(0);
}
