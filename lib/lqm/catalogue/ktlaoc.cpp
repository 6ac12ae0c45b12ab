// Catalogue operations on one object (aoc): enquiry, file location,
// definition update, the object doctor, entry locks, damage and the hash of
// the transaction table.
//
// The object doctor keeps a process definition, namelist or queue manager
// entry in step with its object file by the entry's definition state (one
// of 0x100 current, 0x200 to be read, 0x400 to be logged and written):
//
//   0x200 --aodRead ok--> 0x100          (an older level: upgrade, 0x400)
//   0x400 --log, aodWrite--> 0x100       (log refused: 0x200, read again)
//
// Queue definitions are the queue layer's.  Damage is marked once: the
// first mark writes KTL7472, later look-ups return the entry wounded.
#include <cstdio>
#include <cstring>
#include <utility>

#include "adh.h"
#include "aocg.h"
#include "aocint.h"
#include "aqm.h"

using namespace aoc;

namespace {

constexpr u32 kProcessVersion = 2;
constexpr u32 kQMgrVersion = 4;

bool definitionKept(u32 type) {
  return type == aocTYPE_PROCESS || type == aocTYPE_NAMELIST || type == aocTYPE_QMGR;
}

bool redoDone() { return (session()->StateFlags & asabSTATE_REDO_COMPLETE) != 0; }
bool logRunning() { return (session()->StateFlags & asabSTATE_LOG_STARTED) != 0; }

void setState(LQH* e, u32 state) {
  e->Detail.Flags = (e->Detail.Flags & ~aocFLAG_DEF_STATE) | state;
}

// A doctor's record with the thread data, the entry and the log flag.
void doctorRecord(ThreadData* td, u32 probe, xcsRC rc, const LQH* e, u32 logIt,
                  const char* entryName = "Q Handle") {
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Thread Data", td, sizeof *td);
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, entryName, e, sizeof *e);
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Log It ?", &logIt, sizeof logIt);
  xcsPDCR(fn03::aocObjectDoctor, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc),
          chain, 0x2000);
}

// The current local date ("%Y-%m-%d  ") and time ("%H.%M.%S").
struct Now {
  char Date[12];
  char Time[8];
  Now() { xcsQueryDateTime(1, Date, Time); }
};

void blanks(u8* record, u32 offset, u32 length) { memset(record + offset, ' ', length); }

// Brings a process or queue manager record of an older level up to the
// current one; false when it is current already.
bool upgrade(LQH* e) {
  u8* r = e->Attributes;
  const u32 version = aocAttrWord(r, aocATTR_VERSION);
  const Now now;
  if (e->ObjType == aocTYPE_PROCESS) {
    if (version == kProcessVersion) return false;
    memcpy(r + 636, now.Date, 12);
    memcpy(r + 648, now.Time, 8);
    aocSetAttrWord(r, aocATTR_VERSION, kProcessVersion);
    e->AttrLength = aocATTR_PROCESS;
    return true;
  }
  if (e->ObjType != aocTYPE_QMGR || version == kQMgrVersion) return false;
  if (version == 1 || version == 2) {
    aocSetAttrWord(r, 328, 1);
    aocSetAttrWord(r, 332, 0);
    aocSetAttrWord(r, 336, 0);
    blanks(r, 340, 128);
  }
  blanks(r, 468, 128);
  blanks(r, 596, 32);
  blanks(r, 628, 48);
  blanks(r, 676, 48);
  memcpy(r + 724, now.Date, 12);
  memcpy(r + 744, now.Date, 12);
  memcpy(r + 736, now.Time, 8);
  memcpy(r + 756, now.Time, 8);
  // A new identifier: the name (to its first blank, at most 26 characters),
  // the date and the time.
  char id[aocNAME_LEN + 1];
  u32 n = 0;
  while (n < 26 && r[aocATTR_NAME + n] != ' ' && r[aocATTR_NAME + n] != 0) ++n;
  snprintf(id, sizeof id, "%.*s_%.10s_%.8s", static_cast<int>(n),
           reinterpret_cast<const char*>(r + aocATTR_NAME), now.Date, now.Time);
  blanks(r, 764, aocNAME_LEN);
  memcpy(r + 764, id, strlen(id));
  aocSetAttrWord(r, 812, 100);
  aocSetAttrWord(r, aocATTR_VERSION, kQMgrVersion);
  e->AttrLength = aocATTR_QMGR;
  return true;
}

const char* eyecatcherOf(u32 type) {
  switch (type) {
    case aocTYPE_PROCESS: return "LPRA";
    case aocTYPE_NAMELIST: return "LNRA";
    case aocTYPE_QMGR: return "LQMA";
    default: return nullptr;
  }
}

// A file that cannot be used: the queue manager's object, once the redo
// pass is done, stops the queue manager; any other object is damaged.
xcsRC fileUnusable(ThreadData* td, LQH* e, u32 logIt, xcsRC rc) {
  if (e->ObjType == aocTYPE_QMGR && redoDone()) {
    doctorRecord(td, 1, rc, e, logIt);
    return xecSTOP_ALL;
  }
  aocMarkDamagedObject(td, e);
  return lrcE_OBJECT_DAMAGED;
}

bool blankName(const u8* name) { return name[0] == ' ' || name[0] == 0; }

// Copies a namelist's names from a caller's record into the entry's block.
xcsRC copyNamesIn(LQH* e, const u8* record) {
  const u32 length = namesLength(record);
  void* from = nullptr;
  memcpy(&from, record + aocATTR_NAMES_ADDRESS, sizeof from);
  void* to = zslBlock<void>(namesHandle(e->Attributes));
  if (length > aocNAMES_BLOCK || (length > 0 && (from == nullptr || to == nullptr)))
    return arcE_BAD_PARAMETER;
  if (length > 0) memcpy(to, from, length);
  return 0;
}

// Copies the entry's names to the address a caller's record holds at 188.
void copyNamesOut(const LQH* e, u8* record) {
  const u32 length = namesLength(e->Attributes);
  void* to = nullptr;
  memcpy(&to, record + aocATTR_NAMES_ADDRESS, sizeof to);
  const void* from = zslBlock<void>(namesHandle(e->Attributes));
  if (to != nullptr && from != nullptr && length <= aocNAMES_BLOCK) memcpy(to, from, length);
}

}  // namespace

XCS_API xcsRC aocObjectDoctor(ThreadData* td, LQH* entry, u32 logIt) {
  XTR_FUNCTION(fn03::aocObjectDoctor);
  switch (entry->Detail.Flags & aocFLAG_DEF_STATE) {
    case aocFLAG_DEF_CURRENT:
      XTR_RETURN(0);
    case aocFLAG_DEF_TO_READ: {
      xcsRC rc = aodRead(td, entry);
      if (rc == arcE_FILE_ERROR || rc == arcE_OBJECT_MISSING)
        XTR_RETURN(fileUnusable(td, entry, logIt, rc));
      if (rc != 0) XTR_RETURN(rc);
      const char* eye = eyecatcherOf(entry->ObjType);
      if (eye == nullptr) {
        doctorRecord(td, 2, lrcE_UNEXPECTED_ERROR, entry, logIt);
        XTR_RETURN(lrcE_UNEXPECTED_ERROR);
      }
      if (memcmp(entry->Attributes, eye, 4) != 0) {
        rc = entry->ObjType == aocTYPE_QMGR && redoDone() ? xecSTOP_ALL : lrcE_OBJECT_DAMAGED;
        doctorRecord(td, 3, rc, entry, logIt, "This is the QHandle we got back");
        aocMarkDamagedObject(td, entry);
        XTR_RETURN(rc);
      }
      if (upgrade(entry)) {
        setState(entry, aocFLAG_DEF_TO_WRITE);
        XTR_RETURN(aocObjectDoctor(td, entry, 0));
      }
      setState(entry, aocFLAG_DEF_CURRENT);
      XTR_RETURN(0);
    }
    case aocFLAG_DEF_TO_WRITE: {
      xcsRC rc = 0;
      if (logIt == 1 && logRunning()) {
        rc = aocLogUpdateRecord(td, entry, (entry->Detail.Flags & aocFLAG_CREATING) != 0 ? 0 : 1);
        if (rc == arcE_LOGGING_ERROR) {
          doctorRecord(td, 4, rc, entry, logIt);
          XTR_RETURN(xecSTOP_ALL);
        }
        if (rc != 0) {
          rc = unexpected(fn03::aocObjectDoctor, 5, rc, entry);
          if (zutIsStop(rc)) XTR_RETURN(rc);
          // The change cannot be logged: it is discarded by reading the
          // file again.
          setState(entry, aocFLAG_DEF_TO_READ);
          XTR_RETURN(zutWorse(rc, aocObjectDoctor(td, entry, logIt)));
        }
      }
      rc = aodWrite(td, entry);
      if (rc == lrcE_Q_SPACE_NOT_AVAILABLE || rc == arcE_FILE_ERROR || rc == arcE_OBJECT_MISSING)
        XTR_RETURN(fileUnusable(td, entry, logIt, rc));
      if (rc != 0) XTR_RETURN(rc);
      setState(entry, aocFLAG_DEF_CURRENT);
      XTR_RETURN(0);
    }
    default:
      doctorRecord(td, 6, lrcE_UNEXPECTED_ERROR, entry, logIt);
      XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
}

bool aoc::entrySound(const LQH* e) {
  const u32 length = aocAttrLengthOf(e->ObjType) != 0 ? aocAttrLengthOf(e->ObjType)
                     : aocClass(e->ObjType) == aocTYPE_ANY_QUEUE ? aocATTR_QUEUE
                                                                  : 0;
  // An older level's record may be shorter until the doctor upgrades it.
  return memcmp(e->StrucId, "LQH ", 4) == 0 && length != 0 && e->AttrLength <= length &&
         e->NameLength == aocNAME_LEN;
}

xcsRC aoc::refuseUnsound(ThreadData* td, fn03::Row fn, LQH* e) {
  record(fn, 20, lrcE_OBJECT_DAMAGED, e);
  // The message takes its class word from the type: one it does not know
  // is damage all the same.
  if (classWord(e->ObjType) != nullptr) aocMarkDamagedObject(td, e);
  else e->Detail.Flags |= aocFLAG_DAMAGED;
  return lrcE_OBJECT_DAMAGED;
}

XCS_API xcsRC aocEnquireObject(ThreadData* td, const char* name, u32 nameLength, u32 objType,
                               void* attributes, LQH** entry, u32 lockMode) {
  XTR_FUNCTION(fn03::aocEnquireObject);
  LQH* e = nullptr;
  xcsRC rc = aouLocateEntry(td, name, nameLength, objType, &e);
  if (rc != 0 && rc != arcW_OBJECT_WOUNDED) XTR_RETURN(rc);
  bool locked = false;
  if (rc == 0) {
    xcsRC lrc = aouLockQHandle(td, e);
    if (lrc != 0) XTR_RETURN(lrc);
    locked = true;
    const u32 cls = aocClass(e->ObjType);
    xcsRC d = 0;
    if (definitionKept(e->ObjType) &&
        (e->Detail.Flags & aocFLAG_DEF_STATE) != aocFLAG_DEF_CURRENT) {
      d = aocObjectDoctor(td, e, 1);
    } else if ((cls == aocTYPE_ANY_QUEUE || cls == aocTYPE_SCRATCHPAD) &&
               (e->QueueBlock.Flags & aqsFLAG_ACCESSED) == 0) {
      d = cls == aocTYPE_SCRATCHPAD ? aqmDoAccessScratchPad(td, e) : aqmDoAccessQueue(td, e);
      if (d == lrcE_OBJECT_DAMAGED) aocMarkDamagedObject(td, e);
    }
    if (d == lrcE_OBJECT_DAMAGED) {
      rc = arcW_OBJECT_WOUNDED;
    } else if (d != 0) {
      rc = unexpected(fn03::aocEnquireObject, 2, d, e);
    }
  } else if ((lockMode & aocLOCK_KEEP_ENTRY) != 0) {
    const xcsRC lrc = aouLockQHandle(td, e);
    if (lrc != 0) XTR_RETURN(lrc);
    locked = true;
  }
  if ((rc == 0 || rc == arcW_OBJECT_WOUNDED) && !entrySound(e))
    rc = refuseUnsound(td, fn03::aocEnquireObject, e);
  const bool good = rc == 0 || rc == arcW_OBJECT_WOUNDED;
  if (good) {
    *entry = e;
    if (attributes != nullptr) {
      memcpy(attributes, e->Attributes, e->AttrLength);
      if (e->ObjType == aocTYPE_NAMELIST) copyNamesOut(e, static_cast<u8*>(attributes));
    }
  }
  if (locked && !((lockMode & aocLOCK_KEEP_ENTRY) != 0 && good))
    rc = zutWorse(rc, aouUnlockQHandle(td, e));
  XTR_RETURN(rc);
}

XCS_API xcsRC aocEnquireRealName(ThreadData* td, const char* name, u32 nameLength, u32 objType,
                                 char* location, u32* locationLength, char* fileName,
                                 u32* fileNameLength, char* kind, u32* kindLength) {
  XTR_FUNCTION(fn03::aocEnquireRealName);
  char file[adhNAME_LEN] = {};
  xcsRC rc = 0;
  const bool queue = aocClass(objType) == aocTYPE_ANY_QUEUE;
  switch (objType) {
    case aocTYPE_ANY_QUEUE: case aocTYPE_LOCAL_QUEUE: case aocTYPE_REMOTE_QUEUE:
    case aocTYPE_ALIAS_QUEUE: case aocTYPE_MODEL_QUEUE: case aocTYPE_PROCESS:
    case aocTYPE_NAMELIST: {
      LQH* e = nullptr;
      rc = aouLocateEntry(td, name, nameLength, objType, &e);
      if (rc != 0 && rc != arcW_OBJECT_WOUNDED) XTR_RETURN(rc);
      snprintf(file, sizeof file, "%s", e->Detail.RealName);
      break;
    }
    case aocTYPE_QMGR: case aocTYPE_AUTH_FILE: case aocTYPE_CATALOGUE:
      rc = aouObtainRealName(td, name, nameLength, static_cast<u16>(objType), aocNO_UID,
                             aocNO_UID, file, sizeof file);
      if (rc != 0) XTR_RETURN(rc);
      break;
    default:
      record(fn03::aocEnquireRealName, 1, arcE_BAD_PARAMETER, nullptr, "Object Type", &objType, 4);
      XTR_RETURN(arcE_BAD_PARAMETER);
  }
  // A queue's file is "<directory>/q": its directory is what is asked for.
  size_t fileUsed = strlen(file);
  if (queue && fileUsed >= 2) file[fileUsed -= 2] = '\0';
  char here[130] = {};
  snprintf(here, sizeof here, "%.129s", adhOwnLocation().c_str());
  const u32 needFile = static_cast<u32>(fileUsed) + 1;
  const u32 needLocation = static_cast<u32>(strlen(here)) + 1;
  const char* k = objType == aocTYPE_CATALOGUE ? "*USRIDX" : "*USRSPC";
  if (*fileNameLength >= needFile) {
    memcpy(fileName, file, needFile);
  } else {
    rc = arcW_OUT_OF_SPACE;
  }
  if (*locationLength >= needLocation) {
    memcpy(location, here, needLocation);
  } else {
    rc = arcW_OUT_OF_SPACE;
  }
  if (*kindLength >= 7) {
    memcpy(kind, k, 7);
  } else {
    rc = arcW_OUT_OF_SPACE;
  }
  *fileNameLength = needFile;
  *locationLength = needLocation;
  *kindLength = 7;
  XTR_RETURN(rc);
}

XCS_API xcsRC aocUpdateObject(ThreadData* td, LQH* entry, const void* attributes) {
  XTR_FUNCTION(fn03::aocUpdateObject);
  if (!entrySound(entry)) XTR_RETURN(refuseUnsound(td, fn03::aocUpdateObject, entry));
  const u8* na = static_cast<const u8*>(attributes);
  if (aocClass(entry->ObjType) != aocTYPE_ANY_QUEUE) {
    const u32 keep = entry->Detail.Flags;
    setState(entry, aocFLAG_DEF_TO_READ);
    if (entry->ObjType == aocTYPE_NAMELIST) {
      // Only the record's 152 bytes: the names handle after them is the entry's.
      const xcsRC rc = namesLength(na) > aocNAMES_BLOCK ? arcE_BAD_PARAMETER : 0;
      if (rc != 0) {
        entry->Detail.Flags = keep;
        XTR_RETURN(rc);
      }
    }
    memcpy(entry->Attributes, na, entry->AttrLength);
    if (entry->ObjType == aocTYPE_NAMELIST) {
      const xcsRC rc = copyNamesIn(entry, na);
      if (rc != 0) XTR_RETURN(rc);
    }
    setState(entry, aocFLAG_DEF_TO_WRITE);
    const xcsRC rc = aocObjectDoctor(td, entry, 1);
    if (rc == 0 || rc == lrcE_OBJECT_DAMAGED) XTR_RETURN(rc);
    XTR_RETURN(unexpected(fn03::aocUpdateObject, 1, rc, entry));
  }
  const u8* oldName = entry->Attributes + aocATTR_Q_INITQ_NAME;
  const u8* newName = na + aocATTR_Q_INITQ_NAME;
  const bool changed =
      entry->ObjType == aocTYPE_LOCAL_QUEUE && memcmp(oldName, newName, aocNAME_LEN) != 0;
  LQH* oldQ = nullptr;
  LQH* newQ = nullptr;
  if (changed) {
    // The trigger counts of other queues change under the catalogue mutex.
    u32 owned = 0;
    const xcsRC q = xcsQueryMutexSem(apiProcessArea()->CatalogueMutex, &owned);
    if (q != 0) {
      record(fn03::aocUpdateObject, 2, q, entry);
      XTR_RETURN(q);
    }
    if (owned == 0) {
      record(fn03::aocUpdateObject, 3, lrcE_UNEXPECTED_ERROR, entry);
      XTR_RETURN(lrcE_UNEXPECTED_ERROR);
    }
    for (auto [name, found] : {std::pair{oldName, &oldQ}, std::pair{newName, &newQ}}) {
      if (blankName(name)) continue;
      const xcsRC r = aouLocateEntry(td, reinterpret_cast<const char*>(name), aocNAME_LEN,
                                     aocTYPE_LOCAL_QUEUE, found);
      if (zutIsStop(r) || r == lrcE_UNEXPECTED_ERROR) XTR_RETURN(r);
      if (r != 0 && r != arcW_OBJECT_WOUNDED) *found = nullptr;
      if (found == &newQ && r != 0) newQ = nullptr;
    }
  }
  // The entry's own initiation queue name is about to change: take it now.
  u8 before[aocNAME_LEN];
  memcpy(before, oldName, aocNAME_LEN);
  if (newQ != nullptr) newQ->Detail.TriggererCount++;
  xcsRC rc = aqmUpdateQAttrs(td, entry, attributes);
  if (rc != 0) {
    if (newQ != nullptr) newQ->Detail.TriggererCount--;
    if (rc == lrcE_OBJECT_DAMAGED) {
      aocMarkDamagedObject(td, entry);
      XTR_RETURN(rc);
    }
    XTR_RETURN(unexpected(fn03::aocUpdateObject, 4, rc, entry));
  }
  if (oldQ != nullptr) {
    if (oldQ->Detail.TriggererCount == 0) {
      record(fn03::aocUpdateObject, 5, xecSTOP_ALL, oldQ, "Initiation queue", before,
             aocNAME_LEN);
      XTR_RETURN(xecSTOP_ALL);
    }
    oldQ->Detail.TriggererCount--;
  }
  XTR_RETURN(0);
}

XCS_API xcsRC aocLockQHandle(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aocLockQHandle);
  xcsLockRankCheck(krank::Entry, 0);
  const xcsRC rc = xcsRequestMutexSemFn(&entry->EntryMutex, -1);
  // Any warning but a time-out means the mutex is held.
  if (rc == 0 || ((rc >> 24) == 0x10 && rc != xecL_W_TIMEOUT)) {
    countLock(td, entry);
    XTR_RETURN(0);
  }
  XTR_RETURN(unexpected(fn03::aocLockQHandle, 1, rc, entry));
}

XCS_API xcsRC aocUnlockQHandle(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aocUnlockQHandle);
  const xcsRC rc = xcsReleaseMutexSemFn(&entry->EntryMutex);
  countUnlock(td, entry);
  XTR_RETURN(unexpected(fn03::aocUnlockQHandle, 1, rc, entry));
}

XCS_API xcsRC aocMarkDamagedObject(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aocMarkDamagedObject);
  if ((entry->Detail.Flags & aocFLAG_DAMAGED) != 0) XTR_RETURN(0);
  const char* word = classWord(entry->ObjType);
  if (word == nullptr) {
    xcsPDCR(fn03::aocMarkDamagedObject, 1, xecF_E_UNEXPECTED_SWITCH,
            xcsMakeInserts(entry->ObjType), nullptr, 0);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  // The name up to its first blank; the queue manager's when it has none.
  char name[aocNAME_LEN + 1] = {};
  u32 n = 0;
  while (n < aocNAME_LEN && entry->ObjName[n] != ' ' && entry->ObjName[n] != '\0') {
    name[n] = entry->ObjName[n];
    ++n;
  }
  if (n == 0 && labpSessionAnchor != nullptr) {
    snprintf(name, sizeof name, "%s", labpSessionAnchor->QMgrNameString);
  }
  damageMessage(td, name, word);
  entry->Detail.Flags |= aocFLAG_DAMAGED;
  if (entry->ObjType == aocTYPE_LOCAL_QUEUE) kpiTickleOnDamage(td, entry->OwnHandle);
  XTR_RETURN(0);
}

XCS_API xcsRC aocHash(ThreadData*, const void* key, u32 keyLength, u32* hash) {
  XTR_FUNCTION(fn03::aocHash);
  const u8* k = static_cast<const u8*>(key);
  u32 h = 0;
  u32 i = 0;
  for (; i + 4 <= keyLength; i += 4) h ^= aocAttrWord(k, i);
  u32 rest = 0;
  for (u32 j = 0; i + j < keyLength; ++j) rest |= static_cast<u32>(k[i + j]) << (8 * j);
  h ^= rest;
  *hash = h * 0x7FFFFFC3u;
  XTR_RETURN(0);
}

XCS_API xcsRC aocSetTriggerers(ThreadData* td) {
  XTR_FUNCTION(fn03::aocSetTriggerers);
  xcsRC rc = aotZeroTriggerers(td);
  if (rc == 0) rc = aotCountTriggerers(td);
  XTR_RETURN(rc);
}

XCS_API xcsRC aocEnquireVKName(ThreadData*, void*, void*, void*, void*) {
  XTR_FUNCTION(fn03::aocEnquireVKName);
  XTR_RETURN(xecSTOP_ALL);
}
