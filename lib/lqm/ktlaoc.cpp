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
#include <cstring>

#include "aocg.h"
#include "aocint.h"
#include "aqm.h"

using namespace aoc;

namespace {

// The class word of the damage message; null for a class outside it.
const char* classWord(u32 type) {
  switch (aocClass(type)) {
    case aocTYPE_ANY_QUEUE: return "queue";
    case aocTYPE_PROCESS: return "process";
    case aocTYPE_QMGR: return "qmgr";
    case aocTYPE_SCRATCHPAD: return "scratchpad";
    case aocTYPE_NAMELIST: return "namelist";
    default: return nullptr;
  }
}

}  // namespace

XCS_API xcsRC aocLockQHandle(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aocLockQHandle);
  const xcsRC rc = xcsRequestMutexSemFn(&entry->EntryMutex, -1);
  // Any warning but a time-out means the mutex is held.
  if (rc == 0 || ((rc >> 24) == 0x10 && rc != xecL_W_TIMEOUT)) {
    countLock(td);
    XTR_RETURN(0);
  }
  XTR_RETURN(unexpected(fn03::aocLockQHandle, 1, rc, entry));
}

XCS_API xcsRC aocUnlockQHandle(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aocUnlockQHandle);
  const xcsRC rc = xcsReleaseMutexSemFn(&entry->EntryMutex);
  countUnlock(td);
  XTR_RETURN(unexpected(fn03::aocUnlockQHandle, 1, rc, entry));
}

XCS_API xcsRC aocMarkDamagedObject(ThreadData* td, LQH* entry) {
  XTR_FUNCTION(fn03::aocMarkDamagedObject);
  if ((entry->Detail.Flags & aocFLAG_DAMAGED) != 0) XTR_RETURN(0);
  const char* word = classWord(entry->ObjType);
  if (word == nullptr) {
    xcsPDCR(aocCOMPONENT, fn03::aocMarkDamagedObject, 1, xecF_E_UNEXPECTED_SWITCH,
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
  xcsDisplayMessageForSubpool(td->Subpool, arcW_OBJECT_WOUNDED,
                              xcsMakeInserts(0, 0, name, word), xcsDEST_LOG_16);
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
