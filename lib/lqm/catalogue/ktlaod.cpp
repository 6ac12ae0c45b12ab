// Object files (aod): the file of every catalogued object, by its entry.
//
// A queue's or scratchpad's file is made and destroyed by the queue layer;
// a process definition, namelist or queue manager object has a file that
// holds its attribute record (a namelist's names follow it), read and
// written here.  Each operation builds the object's data-file address from
// its entry (RealName under this process's own data location, the object's
// QID as the file's key), opens and closes the file within the call, and
// maps the data-file layer's codes as the callers expect them.  The entry
// is shared memory: its RealName is only ever a name relative to the data
// location, which the data-file layer checks before it becomes a path (a
// name that climbs or is absolute is a file error), and the base directory
// is never taken from the session area's copy.
#include <cstring>

#include "adh.h"
#include "aocint.h"
#include "aqm.h"

using namespace aoc;

namespace {

// Shorter files of older levels that are read all the same.
constexpr u32 kOldQMgr300 = 300;
constexpr u32 kOldQMgr328 = 328;
constexpr u32 kOldQMgr468 = 468;
constexpr u32 kOldProcess = 636;
constexpr u32 kQMgrNewField = 328;  // the word that follows the first 328 bytes

bool knownClass(u32 type) {
  switch (aocClass(type)) {
    case aocTYPE_ANY_QUEUE: case aocTYPE_PROCESS: case aocTYPE_QMGR: case aocTYPE_SCRATCHPAD:
    case aocTYPE_NAMELIST:
      return true;
    default:
      return false;
  }
}

// An invalid location stops the queue manager.
xcsRC locationInvalid(fn03::Row fn, const LQH* e) {
  record(fn, 7, arcE_LOCATION_INVALID, e);
  return xecSTOP_ALL;
}

// Opens the object's file for a read or write; an entry that is not sound
// is damaged instead (its attributes are neither read into nor written from).
xcsRC openFile(ThreadData* td, fn03::Row fn, LQH* e, const ADHA* a) {
  if (!entrySound(e)) return refuseUnsound(td, fn, e);
  const xcsRC rc = adhOpen(td, a);
  if (rc == 0 || rc == arcE_OBJECT_MISSING || rc == arcE_FILE_ERROR || passes(rc)) return rc;
  if (rc == arcE_LOCATION_INVALID) return locationInvalid(fn, e);
  return unexpected(fn, 1, rc, e);
}

// A namelist's names: the length its record gives, refused above the
// names block.
xcsRC namesOf(fn03::Row fn, LQH* e, void** names, u32* length) {
  *length = namesLength(e->Attributes);
  *names = zslBlock<void>(namesHandle(e->Attributes));
  if (*length > aocNAMES_BLOCK || (*length > 0 && *names == nullptr)) {
    record(fn, 8, lrcE_OBJECT_DAMAGED, e);
    return lrcE_OBJECT_DAMAGED;
  }
  return 0;
}

// Whether a short read of n bytes is an older level of the object, which
// the entry then completes.
bool acceptShort(LQH* e, u32 n) {
  if (e->ObjType == aocTYPE_QMGR && n == kOldQMgr300) {
    memset(e->Attributes + kOldQMgr300, 0, aocATTR_QMGR - kOldQMgr300);
    aocSetAttrWord(e->Attributes, kQMgrNewField, 1);
    return true;
  }
  if (e->ObjType == aocTYPE_QMGR && (n == kOldQMgr328 || n == kOldQMgr468)) {
    aocSetAttrWord(e->Attributes, kQMgrNewField, 1);
    return true;
  }
  return e->ObjType == aocTYPE_PROCESS && n == kOldProcess;
}

enum class Way { Read, Write };

// Moves the object's record between its entry and its file within one open
// of the file: the attributes, then a namelist's names after them.  A short
// read of an older level is completed by the entry; names the entry cannot
// hold mark the object damaged when they were to be read.  *opened is false
// when the file did not open: the open's code is then answered as it is.
xcsRC moveRecord(ThreadData* td, fn03::Row fn, LQH* e, Way way, bool* opened) {
  const ADHA a = objectFileAddress(e);
  xcsRC rc = openFile(td, fn, e, &a);
  *opened = rc == 0;
  if (rc != 0) return rc;
  const bool read = way == Way::Read;
  if (read) {
    u32 got = 0;
    rc = adhRead(td, &a, adhSHORT_READ_OK, e->Attributes, 0, e->AttrLength, &got);
    if (rc == arcW_EOF_REACHED) rc = acceptShort(e, got) ? 0 : arcE_FILE_ERROR;
  } else {
    rc = adhWrite(td, &a, 0, e->Attributes, 0, e->AttrLength);
  }
  if (rc == 0 && e->ObjType == aocTYPE_NAMELIST) {
    void* names = nullptr;
    u32 length = 0;
    rc = namesOf(fn, e, &names, &length);
    if (rc == lrcE_OBJECT_DAMAGED && read) aocMarkDamagedObject(td, e);
    if (rc == 0 && length > 0) {
      rc = read ? adhRead(td, &a, 0, names, e->AttrLength, length, nullptr)
                : adhWrite(td, &a, 0, names, e->AttrLength, length);
    }
  }
  adhClose(td, &a, 0);
  return rc;
}

}  // namespace

ADHA aoc::objectFileAddress(const LQH* e) {
  ADHA a{};
  memcpy(a.EyeCatcher, "ADHA", 4);
  a.Version = 1;
  snprintf(a.FileName, sizeof a.FileName, "%.128s", e->Detail.RealName);
  a.FileId[0] = e->Detail.Qid.Hash;
  a.FileId[1] = e->Detail.Qid.Uid;
  a.QCell = NULL_HQC;
  return a;
}

XCS_API xcsRC aodCreate(ThreadData* td, LQH* entry, u32 options) {
  XTR_FUNCTION(fn03::aodCreate);
  const bool reuse = (entry->Detail.Flags & aocFLAG_REUSABLE) != 0;
  if (!knownClass(entry->ObjType)) {
    record(fn03::aodCreate, 1, arcE_BAD_PARAMETER, entry);
    xtr_text("Invalid object type in QHandle");
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  const ADHA a = objectFileAddress(entry);
  xcsRC rc = 0;
  if (!reuse) {
    const bool replace = (options & aodREPLACE) != 0;
    rc = adhCreate(td, &a, replace ? adhCREATE_REPLACE : 0, 0);
    if (rc == arcE_OBJECT_EXISTS && !replace) {
      // A file left over from an earlier object: it is used when it is a
      // file of the queue manager's (the open checks), else the name gets
      // a new file and what stood there is left alone.
      record(fn03::aodCreate, 2, rc, entry);
      rc = adhOpen(td, &a);
      if (rc == arcE_FILE_ERROR) rc = adhCreate(td, &a, adhCREATE_REPLACE, 0);
    }
    if (rc == arcE_LOCATION_INVALID) {
      XTR_RETURN(locationInvalid(fn03::aodCreate, entry));
    } else if (rc == arcE_FILE_ERROR || rc == lrcE_Q_SPACE_NOT_AVAILABLE || passes(rc)) {
      XTR_RETURN(rc);
    } else if (rc != 0) {
      XTR_RETURN(unexpected(fn03::aodCreate, 3, rc, entry));
    }
  }
  if (aocClass(entry->ObjType) == aocTYPE_ANY_QUEUE) {
    rc = reuse ? aqmReuseQueue(td, entry)
               : aqmCreateQueue(td, entry, entry->Attributes, &a, options & aocMODE_LOG);
  } else if (entry->ObjType == aocTYPE_SCRATCHPAD) {
    rc = aqmCreateScratchPad(td, entry, entry->Attributes, &a, options & aocMODE_LOG);
  }
  if (!reuse) adhClose(td, &a, 0);
  if (rc == 0 || rc == lrcE_OBJECT_DAMAGED || rc == lrcE_Q_SPACE_NOT_AVAILABLE) XTR_RETURN(rc);
  XTR_RETURN(unexpected(fn03::aodCreate, 4, rc, entry));
}

XCS_API xcsRC aodDelete(ThreadData* td, LQH* entry, u32 options) {
  XTR_FUNCTION(fn03::aodDelete);
  xcsRC rc = 0;
  if (aocClass(entry->ObjType) == aocTYPE_ANY_QUEUE) {
    rc = aqmDestroyQueue(td, entry, (options & aocDEL_RELEASE) != 0 ? 1 : 0);
  } else if (entry->ObjType == aocTYPE_SCRATCHPAD) {
    rc = aqmDestroyScratchPad(td, entry);
  }
  if (rc != 0 && rc != lrcE_OBJECT_DAMAGED) XTR_RETURN(unexpected(fn03::aodDelete, 1, rc, entry));
  const ADHA a = objectFileAddress(entry);
  rc = adhDelete(td, &a);
  if (rc == 0 || rc == arcE_OBJECT_MISSING) XTR_RETURN(0);
  if (rc == arcE_LOCATION_INVALID) XTR_RETURN(locationInvalid(fn03::aodDelete, entry));
  if (rc == arcE_FILE_ERROR) XTR_RETURN(rc);
  XTR_RETURN(unexpected(fn03::aodDelete, 2, rc, entry));
}

XCS_API xcsRC aodRead(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aodRead);
  bool opened = false;
  xcsRC rc = moveRecord(td, fn03::aodRead, entry, Way::Read, &opened);
  if (!opened) XTR_RETURN(rc);
  if (rc == arcE_PAST_EOF) rc = arcE_FILE_ERROR;
  if (rc == 0 || rc == arcE_FILE_ERROR || rc == lrcE_OBJECT_DAMAGED) XTR_RETURN(rc);
  XTR_RETURN(unexpected(fn03::aodRead, 2, rc, entry));
}

XCS_API xcsRC aodWrite(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aodWrite);
  bool opened = false;
  xcsRC rc = moveRecord(td, fn03::aodWrite, entry, Way::Write, &opened);
  if (!opened) XTR_RETURN(rc);
  switch (rc) {
    case 0: case arcE_FILE_ERROR: case lrcE_Q_SPACE_NOT_AVAILABLE: case lrcE_OBJECT_DAMAGED:
    case lrcE_STORAGE_NOT_AVAILABLE: case lrcE_UNEXPECTED_ERROR: case xecSTOP: case xecSTOP_ALL:
      XTR_RETURN(rc);
    default:
      record(fn03::aodWrite, 2, rc, entry);
      XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
}

XCS_API xcsRC aodCheckFile(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aodCheckFile);
  const ADHA a = objectFileAddress(entry);
  const xcsRC rc = adhCheckFile(td, &a);
  if (rc == 0 || rc == arcE_OBJECT_MISSING) XTR_RETURN(rc);
  XTR_RETURN(unexpected(fn03::aodCheckFile, 1, rc, entry));
}
