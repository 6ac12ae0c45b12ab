// What the coordination units share (lib/ztm only): the list of a
// connection, its entry for an rmid, the report of an unexpected outside
// answer and the names of the XA calls it uses.
#pragma once

#include "xcs.h"
#include "zii.h"
#include "ztm.h"
#include "zutrc.h"

namespace ztmint {

inline ThreadAssocList* listOf(PCD* pcd) {
  return static_cast<ThreadAssocList*>(pcd->ThreadAssociations);
}

inline ThreadAssocEntry* entryOf(ThreadAssocList* list, VKLONG rmid) {
  for (u32 i = 0; i < list->Count; ++i)
    if (list->Entries[i].RmId == rmid) return &list->Entries[i];
  return nullptr;
}

// The XA calls as the messages name them (tdtxa_calls).
enum Call : u32 {
  kNoCall, kOpen, kClose, kStart, kEnd, kRollback, kPrepare, kCommit, kRecover, kForget,
  kComplete, kAxReg, kAxUnreg
};
const char* callName(u32 call);

inline bool rollbackCode(int rc) { return rc >= tmsXA_RBBASE && rc <= tmsXA_RBEND; }

// An unexpected answer of an outside resource manager: message KTL7605 in
// the queue manager's error log and a record with the list (the function's
// component 30 row and probe).  Never the open or close strings.
void reportRMError(PCD* pcd, fn30::Row function, u32 probe, const ThreadAssocEntry& entry,
                   int xaRc, u32 call);

}  // namespace ztmint
