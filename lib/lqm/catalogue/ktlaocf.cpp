// The catalogue at restart and a queue manager's data made and removed:
// aocLoadCatalogue loads the index into the hash tables and finds the queue
// manager object, repairing either once from its media image on a linear
// log; aocConfigure makes a new queue manager's log, index, authority data
// file and queue manager object; aocDeconfigure deletes them all again.
//
// These run in the one process that starts, creates or deletes the queue
// manager, while no other process works on its catalogue, so they take no
// catalogue lock.  aocConfigure does not undo what it made when a later
// step fails: the deletion removes an unfinished queue manager.
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "alm.h"
#include "aocint.h"

using namespace aoc;

namespace {

bool linearLog() { return (session()->StateFlags & asabSTATE_LINEAR_LOG) != 0; }

template <class... Codes>
bool oneOf(xcsRC rc, Codes... codes) {
  return ((rc == codes) || ...);
}

// A failure with the thread data (and more) dumped; the unexpected error.
xcsRC reportWith(ThreadData* td, fn03::Row fn, u32 probe, xcsRC rc,
                 std::initializer_list<std::pair<const char*, std::pair<const void*, u32>>> more = {}) {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Thread Data", td, sizeof *td);
  for (const auto& [name, area] : more) {
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, name, area.first, static_cast<u16>(area.second));
  }
  xcsPDCR(fn, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), chain, 0x2000);
  return lrcE_UNEXPECTED_ERROR;
}

// The index phase: one rebuild from the media image on a linear log.
xcsRC loadIndex(ThreadData* td) {
  bool repaired = false;
  for (;;) {
    xcsRC rc = aoiLoadIndex(td);
    if (rc != 0 && !passes(rc) &&
        !oneOf(rc, arcE_CATALOGUE_NOT_FOUND, arcE_FILE_ERROR, lrcE_NOT_AUTHORIZED,
               lrcE_OBJECT_DAMAGED)) {
      rc = reportWith(td, fn03::aocLoadCatalogue, 1, rc);
    }
    if (!oneOf(rc, arcE_FILE_ERROR, arcE_CATALOGUE_NOT_FOUND, lrcE_OBJECT_DAMAGED) || repaired ||
        !linearLog())
      return rc;
    repaired = true;
    rc = aomRebuildObject(td, nullptr, aocTYPE_CATALOGUE);
    if (rc == lrcE_S_IMAGE_NOT_AVAILABLE) return arcE_CATALOGUE_NOT_FOUND;
    if (rc != 0) return unexpected(fn03::aocLoadCatalogue, 2, rc);
    rc = aotDeleteHashTables(td);
    if (rc == 0) rc = aotCreateHashTables(td);
    if (rc != 0) return unexpected(fn03::aocLoadCatalogue, 3, rc);
  }
}

// The object phase: the queue manager object, rebuilt once on a linear log.
xcsRC findQMgr(ThreadData* td, LQH** out) {
  bool repaired = false;
  for (;;) {
    LQH* e = nullptr;
    xcsRC rc = aocEnquireObject(td, nullptr, 0, aocTYPE_QMGR, nullptr, &e, 0);
    if (rc == arcE_OBJECT_NOT_FOUND || rc == arcW_OBJECT_WOUNDED) {
      char text[96];
      if (rc == arcW_OBJECT_WOUNDED && e != nullptr) {
        snprintf(text, sizeof text, "Queue Manager object missing or damaged, %.48s", e->ObjName);
      } else {
        snprintf(text, sizeof text, "Queue Manager object missing or damaged");
      }
      xtr_text(text);
      rc = arcE_FILE_ERROR;
    } else if (rc != 0 && !passes(rc)) {
      rc = reportWith(td, fn03::aocLoadCatalogue, 4, rc,
                      {{"Q Handle", {e, e != nullptr ? static_cast<u32>(sizeof(LQH)) : 0}}});
    }
    if (rc == 0) {
      *out = e;
      return 0;
    }
    if (rc != arcE_FILE_ERROR || repaired || !linearLog()) return rc;
    repaired = true;
    LQH* q = nullptr;
    const xcsRC found = aouLocateEntry(td, nullptr, 0, aocTYPE_QMGR, &q);
    if (found != 0 && found != arcW_OBJECT_WOUNDED) return rc;
    xcsRC r = aocLockQHandle(td, q);
    if (r != 0) return r;
    r = aomRebuildObject(td, q, aocTYPE_QMGR);
    if (r == lrcE_S_IMAGE_NOT_AVAILABLE) r = arcE_FILE_ERROR;
    if (aocUnlockQHandle(td, q) != 0) return xecSTOP_ALL;
    if (r != 0) return r;
  }
}

}  // namespace

XCS_API xcsRC aocLoadCatalogue(ThreadData* td) {
  XTR_FUNCTION(fn03::aocLoadCatalogue);
  xcsRC rc = loadIndex(td);
  LQH* e = nullptr;
  if (rc == 0) rc = findQMgr(td, &e);
  if (rc != 0) XTR_RETURN(rc);
  ASAB* sa = session();
  memcpy(e->ObjName, e->Attributes + aocATTR_NAME, aocNAME_LEN);
  sa->QMgrEntry = e->OwnHandle;
  xcsTIMEVALUE now{};
  xcsQueryTime(&now);
  sa->CatalogueLoadTime[0] = now.High;
  sa->CatalogueLoadTime[1] = now.Low;
  XTR_RETURN(0);
}

XCS_API xcsRC aocConfigure(ThreadData* td, const void* qmAttributes, const char* location,
                           const void* creatorContext) {
  XTR_FUNCTION(fn03::aocConfigure);
  const u8* attrs = static_cast<const u8*>(qmAttributes);
  xcsRC rc = almCreateLog(td);
  if (rc != 0) {
    if (oneOf(rc, lrcE_S_LOG_LOCATION_INVALID, lrcE_S_DISK_FULL)) XTR_RETURN(rc);
    XTR_RETURN(reportWith(td, fn03::aocConfigure, 1, rc,
                          {{"New QM Attributes", {attrs, aocATTR_QMGR}},
                           {"New QM Location", {location, 1}},
                           {"Creator User Context", {creatorContext, sizeof(AOCCreator)}}}));
  }
  rc = aoiCreateIndex(td, creatorContext);
  if (rc != 0) {
    if (passes(rc) || oneOf(rc, lrcE_Q_SPACE_NOT_AVAILABLE, arcE_FILE_ERROR, arcE_OBJECT_EXISTS))
      XTR_RETURN(rc);
    XTR_RETURN(unexpected(fn03::aocConfigure, 2, rc));
  }
  rc = aocCreateSpecialObject(td, aocTYPE_AUTH_FILE, creatorContext);
  if (rc != 0) {
    if (oneOf(rc, lrcE_RESOURCE_PROBLEM, lrcE_Q_SPACE_NOT_AVAILABLE, arcE_FILE_ERROR,
              lrcE_STORAGE_NOT_AVAILABLE, arcE_NAME_CLASH)) {
      char user[13] = {};
      char qmName[aocNAME_LEN + 1] = {};
      memcpy(user, creatorContext, 12);
      memcpy(qmName, attrs + aocATTR_NAME, aocNAME_LEN);
      xcsDisplayMessageForSubpool(td->Subpool, rc, xcsMakeInserts(0, 0, user, location, qmName),
                                  xcsDEST_LOG_2);
    }
    XTR_RETURN(rc);
  }
  LQH* e = nullptr;
  rc = aocCreateObject(td, attrs, aocTYPE_QMGR, creatorContext, &e, 1);
  if (rc == arcE_OBJECT_EXISTS) {
    xtr_text("Name clash - QM object already exists");
    XTR_RETURN(rc);
  }
  if (rc != 0) {
    if (passes(rc) || oneOf(rc, lrcE_Q_SPACE_NOT_AVAILABLE, lrcE_SECURITY_ERROR, arcE_FILE_ERROR,
                            arcE_NAME_CLASH))
      XTR_RETURN(rc);
    XTR_RETURN(unexpected(fn03::aocConfigure, 3, rc));
  }
  session()->QMgrEntry = e->OwnHandle;
  rc = aouUnlockQHandle(td, e);
  if (rc != 0) XTR_RETURN(reportWith(td, fn03::aocConfigure, 4, rc));
  XTR_RETURN(0);
}

XCS_API xcsRC aocDeconfigure(ThreadData* td, const char* qmName, const char*) {
  XTR_FUNCTION(fn03::aocDeconfigure);
  xcsRC rc = aocLoadCatalogue(td);
  if (rc != 0) XTR_RETURN(rc);
  LQH* qm = zslBlock<LQH>(session()->QMgrEntry);
  if (qm == nullptr || memcmp(qm->ObjName, qmName, aocNAME_LEN) != 0) {
    DumpChain* chain = nullptr;
    if (qm != nullptr) xcsBuildDumpPtr(&chain, xcsDUMP_START, "QMgr QHandle", qm, sizeof *qm);
    xcsBuildDumpPtr(&chain, qm != nullptr ? xcsDUMP_APPEND : xcsDUMP_START, "Caller QM Name",
                    qmName, aocNAME_LEN);
    xcsPDCR(fn03::aocDeconfigure, 1, xecF_E_UNEXPECTED_RC,
            xcsMakeInserts(arcE_INCORRECT_Q_MGR_NAME), chain, 0x2000);
    XTR_RETURN(arcE_INCORRECT_Q_MGR_NAME);
  }
  bool partial = false;
  rc = aocDeleteSpecialObject(td, aocTYPE_AUTH_FILE);
  if (rc == arcE_FILE_ERROR) {
    partial = true;
  } else if (rc != 0) {
    XTR_RETURN(rc);
  }
  rc = drainTable(fn03::aocDeconfigure, 2, apiProcessArea()->OriginalTable,
                  [&](LQH* e, const FNCLink& link, FNCLinkHeader* chain) {
    e->Detail.Flags |= aocFLAG_FINAL;
    // The deletion goes on past an object file that is gone already;
    // the caller learns of it as a partial deletion.
    if (aodCheckFile(td, e) == arcE_OBJECT_MISSING) partial = true;
    xcsRC r = aocDeleteObject(td, e, aocDEL_ALL);
    if (r == arcE_FILE_ERROR) partial = true;
    if (r != 0 && r != arcE_FILE_ERROR) return r;
    // An entry the deletion kept (its file could not go, or it is still
    // in use) leaves the tables here, so that the drain moves on.
    u32 atEnd = 0;
    FNCLink now{};
    lcsFNCLinkFind(chain, lcsFIND_FIRST, &atEnd, &now);
    return atEnd == 0 && xcsSameHQC(now, link) ? aotRemoveEntries(td, e, 0) : xcsRC{0};
  });
  if (rc != 0) XTR_RETURN(rc);
  rc = aoiDeleteIndex(td);
  if (rc == arcE_FILE_ERROR) {
    partial = true;
  } else if (rc != 0) {
    XTR_RETURN(rc);
  }
  rc = almDeleteLog(td);
  if (rc == arcE_LOG_NOT_AVAILABLE) XTR_RETURN(rc);
  if (rc != 0) XTR_RETURN(unexpected(fn03::aocDeconfigure, 3, rc));
  XTR_RETURN(partial ? arcW_PARTIAL_DELETION : 0);
}
