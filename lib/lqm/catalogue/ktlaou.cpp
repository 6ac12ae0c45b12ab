// Catalogue utilities (aou): the name hash and QIDs, look-ups by name with
// their code rule, object file names, the catalogue lock and the entry-lock
// steps, and the code rules the catalogue's units share (aocint.h).
//
// The catalogue lock is two cross-process mutexes of the "ObjectCatalogue"
// set whose handles every process keeps in its APAB: mode 1 takes the
// catalogue mutex, 65 both, 2 ends holding only the second (the
// checkpoint's long phase, which holds back changes but not enquiries).
// Whoever takes the catalogue mutex first repairs what a dead holder left:
// the reaper when an operation is marked pending, else the undo of any
// chain change recorded in the two tables' anchors.
#include <cstring>

#include "adh.h"
#include "aocint.h"

namespace aoc {

void record(fn03::Row fn, u32 probe, xcsRC rc, const LQH* entry, const char* dumpName,
            const void* dump, u32 dumpLength) {
  DumpChain* chain = nullptr;
  if (entry != nullptr) {
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "QHandle", entry, sizeof(LQH));
  }
  if (dumpName != nullptr) {
    xcsBuildDumpPtr(&chain, chain == nullptr ? xcsDUMP_START : xcsDUMP_APPEND, dumpName, dump,
                    static_cast<u16>(dumpLength));
  }
  xcsPDCR(fn, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), chain,
          chain != nullptr ? 0x2000 : 0);
}

xcsRC unexpected(fn03::Row fn, u32 probe, xcsRC rc, const LQH* entry) {
  if (rc == 0 || passes(rc)) return rc;
  record(fn, probe, rc, entry);
  return lrcE_UNEXPECTED_ERROR;
}

xcsRC storage(fn03::Row fn, u32 probe, xcsRC rc) {
  if (rc == 0 || zutIsStop(rc)) return rc;
  record(fn, probe, rc);
  switch (rc) {
    case xecS_E_NO_SEG: case xecS_E_NO_MEM: case xecS_E_NONE: return lrcE_STORAGE_NOT_AVAILABLE;
    case xecS_E_UNABLE_TO_EXTEND: return lrcE_RESOURCE_PROBLEM;
    case lrcE_STORAGE_NOT_AVAILABLE: case lrcE_RESOURCE_PROBLEM: return rc;
    default: return lrcE_UNEXPECTED_ERROR;
  }
}

const char* classWord(u32 type) {
  if (type == aocTYPE_CATALOGUE) return "catalogue";
  switch (aocClass(type)) {
    case aocTYPE_ANY_QUEUE: return "queue";
    case aocTYPE_PROCESS: return "process";
    case aocTYPE_QMGR: return "qmgr";
    case aocTYPE_SCRATCHPAD: return "scratchpad";
    case aocTYPE_NAMELIST: return "namelist";
    default: return nullptr;
  }
}

void damageMessage(ThreadData* td, const char* name, const char* word) {
  xcsDisplayMessageForSubpool(td->Subpool, arcW_OBJECT_WOUNDED, xcsMakeInserts(0, 0, name, word),
                              xcsDEST_LOG_16);
}

void countLock(ThreadData* td, const LQH* entry) {
  xcsLockRankTaken(krank::Entry, entry);
  ATAB* t = apiThreadAnchor(td);
  t->QLockCount++;
  t->LockFlags |= atabLOCK_ENTRY;
}

void countUnlock(ThreadData* td, const LQH* entry) {
  xcsLockRankGiven(entry);
  ATAB* t = apiThreadAnchor(td);
  if (t->QLockCount > 0) t->QLockCount--;
  if (t->QLockCount == 0) t->LockFlags &= ~atabLOCK_ENTRY;
}

HSHMEMB namesHandle(const u8* attributes) {
  HSHMEMB h;
  memcpy(&h, attributes + aocATTR_NAMES_HANDLE, sizeof h);
  return h;
}

void setNamesHandle(u8* attributes, const HSHMEMB& h) {
  memcpy(attributes + aocATTR_NAMES_HANDLE, &h, sizeof h);
}

}  // namespace aoc

using namespace aoc;

namespace {

// The lock-order record of a thread that already holds locks.
void lockOrderRecord(ThreadData* td, fn03::Row fn) {
  const ATAB* t = apiThreadAnchor(td);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "LockFlags", &t->LockFlags, 4);
  xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "QLockCount", &t->QLockCount, 4);
  xcsPDCR(fn, 1, lrcE_UNEXPECTED_ERROR, xcsMakeInserts(), chain, 0x2000);
}

bool taken(xcsRC rc) { return rc == 0 || rc == xecL_W_SEM_OWNER_DIED; }

// The directory, fixed name and suffix of each file type.
struct FileKind {
  u16 Type;
  const char* Directory;
  const char* FixedName;  // null: the translated object name
  const char* Suffix;
};
constexpr FileKind kFileKinds[] = {
    {aocTYPE_ANY_QUEUE, "queues", nullptr, "q"},
    {aocTYPE_PROCESS, "procdef", nullptr, nullptr},
    {aocTYPE_QMGR, "qmanager", "QMANAGER", nullptr},
    {aocTYPE_AUTH_FILE, "auth", "QAADMIN", nullptr},
    {aocTYPE_CATALOGUE, "qmanager", "QVKMOBJCAT", nullptr},
    {aocTYPE_SCRATCHPAD, "scratch", nullptr, nullptr},
    {aocTYPE_NAMELIST, "namelist", nullptr, nullptr},
};

bool nameCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         c == '%' || c == '.' || c == '/' || c == '_';
}

// The catalogue's own ghost names: "!!GHOST!" then hex digits, '!', '-'.
bool ghostName(const char* name, u32 length) {
  const u32 mark = sizeof aocGHOST_MARK - 1;
  if (length <= mark || memcmp(name, aocGHOST_MARK, mark) != 0) return false;
  for (u32 i = mark; i < length; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '!' || c == '-')) return false;
  }
  return true;
}

// The significant part of a name: up to its first blank or NUL.
u32 namePart(const char* name, u32 length) {
  u32 n = 0;
  while (n < length && name[n] != ' ' && name[n] != '\0') ++n;
  return n;
}

}  // namespace

XCS_API xcsRC aouHash(ThreadData*, const char* name, u32 length, u32* hash) {
  XTR_FUNCTION(fn03::aouHash);
  u8 buffer[aocNAME_LEN] = {};
  const u32 n = length < aocNAME_LEN ? length : aocNAME_LEN;
  memcpy(buffer, name, n);
  u32 h = 0;
  for (u32 i = 0; i + 4 <= n; i += 4) h ^= aocAttrWord(buffer, i);
  *hash = h * 0x7FFFFFC3u;
  XTR_RETURN(0);
}

XCS_API xcsRC aouAssignQid(ThreadData*, u32, u32 hash, QID* qid) {
  XTR_FUNCTION(fn03::aouAssignQid);
  APAB* p = apiProcessArea();
  if (p->CurrentTable == nullptr) p->CurrentTable = zslBlock<AOCBucket>(p->BaseBlock->Buckets[0]);
  if (p->CurrentTable == nullptr) {
    record(fn03::aouAssignQid, 1, lrcE_UNEXPECTED_ERROR);
    XTR_RETURN(lrcE_UNEXPECTED_ERROR);
  }
  AOCBucket& b = p->CurrentTable[aocBucketOf(hash)];
  if (b.NextUid == aocNO_UID) {
    xtr_text("Out of object identifiers");
    XTR_RETURN(arcE_OUT_OF_QIDS);
  }
  qid->Hash = hash;
  qid->Uid = b.NextUid++;
  XTR_RETURN(0);
}

XCS_API xcsRC aouLocateEntry(ThreadData* td, const char* name, u32 nameLength, u32 objType,
                             LQH** entry) {
  XTR_FUNCTION(fn03::aouLocateEntry);
  const xcsRC rc = aotLocateEntryByName(td, name, nameLength, objType, entry);
  if (rc == 0 || rc == arcE_OBJECT_NOT_FOUND || rc == arcW_OBJECT_WOUNDED) XTR_RETURN(rc);
  XTR_RETURN(unexpected(fn03::aouLocateEntry, 1, rc));
}

XCS_API xcsRC aouLocateMultipleEntryNames(ThreadData* td, const char* name, u32 length,
                                          u32 objType, char** names, u32* count) {
  XTR_FUNCTION(fn03::aouLocateMultipleEntryNames);
  *names = nullptr;
  *count = 0;
  void* array = nullptr;
  u32 found = 0;
  u32 capacity = 0;
  LQH* e = nullptr;
  const u32 prefix = length > 0 ? length - 1 : 0;
  xcsRC rc = 0;
  for (;;) {
    rc = aotLocateNextEntry(td, name, prefix, objType, &e);
    if (rc == arcE_OBJECT_NOT_FOUND) {
      rc = 0;
      break;
    }
    if (rc != 0 && rc != arcW_OBJECT_WOUNDED) {
      rc = unexpected(fn03::aouLocateMultipleEntryNames, 1, rc);
      break;
    }
    rc = 0;
    if (found == capacity) {
      capacity += 20;
      rc = xcsReallocMem(fn03::component, fn03::aouLocateMultipleEntryNames,
                         capacity * aocNAME_LEN, 0, &array);
      if (rc != 0) {
        rc = storage(fn03::aouLocateMultipleEntryNames, 2, rc);
        break;
      }
    }
    memcpy(static_cast<char*>(array) + found * aocNAME_LEN, e->ObjName, aocNAME_LEN);
    ++found;
  }
  if (rc != 0 || found == 0) {
    if (array != nullptr) xcsFreeMem(fn03::component, array);
    XTR_RETURN(rc);
  }
  *names = static_cast<char*>(array);
  *count = found;
  XTR_RETURN(0);
}

XCS_API xcsRC aouObtainRealName(ThreadData* td, const char* name, u32 nameLength, u16 objType,
                                u32 hash, u32 uid, char* buffer, u32 bufferLength) {
  XTR_FUNCTION(fn03::aouObtainRealName);
  if (bufferLength <= 128) XTR_RETURN(arcE_BAD_PARAMETER);
  const FileKind* kind = nullptr;
  for (const FileKind& k : kFileKinds) {
    if (k.Type == objType) kind = &k;
  }
  if (kind == nullptr) XTR_RETURN(arcE_BAD_PARAMETER);
  const char* part = kind->FixedName;
  u32 partLength = part != nullptr ? static_cast<u32>(strlen(part)) : 0;
  if (part == nullptr) {
    // The name becomes a path: only the characters of object names, or the
    // catalogue's own ghost names, may reach the file system.
    part = name;
    partLength = namePart(name, nameLength);
    if (partLength == 0) XTR_RETURN(arcE_BAD_PARAMETER);
    if (!ghostName(name, partLength)) {
      for (u32 i = 0; i < partLength; ++i) {
        if (!nameCharacter(name[i])) XTR_RETURN(arcE_BAD_PARAMETER);
      }
    }
  }
  memset(buffer, 0, bufferLength);
  XTR_RETURN(adhTranslateName(td, kind->Directory, part, partLength, kind->Suffix, hash, uid,
                              buffer));
}

XCS_API xcsRC aouLockObjectCatalogue(ThreadData* td, u32 mode) {
  XTR_FUNCTION(fn03::aouLockObjectCatalogue);
  if (mode != aocLOCK_ENQUIRE && mode != aocLOCK_CHANGE && mode != aocLOCK_CHECKPOINT) {
    record(fn03::aouLockObjectCatalogue, 4, arcE_BAD_PARAMETER);
    XTR_RETURN(arcE_BAD_PARAMETER);
  }
  ATAB* t = apiThreadAnchor(td);
  APAB* p = apiProcessArea();
  ASAB* sa = session();
  if (t->LockFlags != 0) lockOrderRecord(td, fn03::aouLockObjectCatalogue);
  xcsLockRankCheck(krank::Catalogue, 0);
  xcsRC rc = xcsRequestMutexSemFn(&p->CatalogueMutex, -1);
  if (!taken(rc)) XTR_RETURN(unexpected(fn03::aouLockObjectCatalogue, 2, rc));
  xcsLockRankTaken(krank::Catalogue, &p->CatalogueMutex);
  t->LockFlags |= atabLOCK_CATALOGUE;
  if (sa->PendingOperation != 0) {
    rc = aocReaper(td);
    if (rc != 0) XTR_RETURN(zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_FIRST_ONLY)));
  } else {
    // Nothing is pending, so a change still recorded in either anchor was
    // never committed: a dead holder stopped inside a link or unlink.  Both
    // tables are undone, so that an entry is in both or in neither.
    lcsFNCLinkRecover(&sa->CurrentLink);
    lcsFNCLinkRecover(&sa->OriginalLink);
  }
  if (mode == aocLOCK_CHANGE || mode == aocLOCK_CHECKPOINT) {
    xcsLockRankCheck(krank::CatalogueSecond, 0);
    rc = xcsRequestMutexSemFn(&p->SecondMutex, -1);
    if (taken(rc)) xcsLockRankTaken(krank::CatalogueSecond, &p->SecondMutex);
    if (!taken(rc)) {
      rc = unexpected(fn03::aouLockObjectCatalogue, 3, rc);
      XTR_RETURN(zutWorse(rc, aouUnlockObjectCatalogue(td, aocLOCK_FIRST_ONLY)));
    }
  }
  if (mode == aocLOCK_CHECKPOINT) XTR_RETURN(aouUnlockObjectCatalogue(td, aocLOCK_FIRST_ONLY));
  XTR_RETURN(0);
}

XCS_API xcsRC aouUnlockObjectCatalogue(ThreadData* td, u32 mode) {
  XTR_FUNCTION(fn03::aouUnlockObjectCatalogue);
  APAB* p = apiProcessArea();
  xcsRC rc = 0;
  if (mode == aocLOCK_ENQUIRE || mode == aocLOCK_FIRST_ONLY || mode == aocLOCK_CHANGE) {
    xcsLockRankGiven(&p->CatalogueMutex);
    rc = unexpected(fn03::aouUnlockObjectCatalogue, 1, xcsReleaseMutexSemFn(&p->CatalogueMutex));
    apiThreadAnchor(td)->LockFlags &= ~atabLOCK_CATALOGUE;
  }
  if (mode == aocLOCK_CHECKPOINT || mode == aocLOCK_CHANGE) {
    xcsLockRankGiven(&p->SecondMutex);
    rc = zutWorse(rc,
               unexpected(fn03::aouUnlockObjectCatalogue, 2, xcsReleaseMutexSemFn(&p->SecondMutex)));
  }
  XTR_RETURN(rc);
}

XCS_API xcsRC aouLockQHandle(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aouLockQHandle);
  const u32 f = apiThreadAnchor(td)->LockFlags;
  if (f != 0 && ((f & atabLOCK_TRAN_TABLE) != 0 ||
                 (f & (atabLOCK_CATALOGUE | atabLOCK_TRAN_DATA)) == 0)) {
    lockOrderRecord(td, fn03::aouLockQHandle);
  }
  xcsLockRankCheck(krank::Entry, 0);
  const xcsRC rc = xcsRequestMutexSemFn(&entry->EntryMutex, -1);
  if (!taken(rc)) XTR_RETURN(unexpected(fn03::aouLockQHandle, 2, rc, entry));
  countLock(td, entry);
  XTR_RETURN(0);
}

XCS_API xcsRC aouUnlockQHandle(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aouUnlockQHandle);
  const xcsRC rc = xcsReleaseMutexSemFn(&entry->EntryMutex);
  countUnlock(td, entry);
  XTR_RETURN(unexpected(fn03::aouUnlockQHandle, 1, rc, entry));
}
