// Application-side coordination of outside XA resource managers: the
// calls that connect, the verbs and disconnect make.  lib/ztm/README.md
// says what they do today.
#pragma once

#include "zst.h"

// The head of a connection's thread association list ("ZTAL").
struct ThreadAssocListHead {
  char EyeCatcher[4];
  u32 Size;
  u32 Flags;
};
inline constexpr u32 ztmTAL_HAS_XID = 0x01;
inline constexpr u32 ztmTAL_ROLLBACK_ONLY = 0x02;

inline bool ztmRollbackOnly(const void* list) {
  return (static_cast<const ThreadAssocListHead*>(list)->Flags & ztmTAL_ROLLBACK_ONLY) != 0;
}

// 0, or the failure of the process's set-up (connect answers 2195).
XCS_API xcsRC ztmInitialise(void);
// Each answers zrcM_W_NO_RESOURCE_MGRS when the connection has no outside
// resource managers.
XCS_API xcsRC ztmDissociateParticipants(PCD* pcd);
XCS_API xcsRC ztmTidyUpXASessions(PCD* pcd);
XCS_API xcsRC ztmMarkTranForLocalRollback(PCD* pcd);
XCS_API xcsRC ztmRollbackInstead(PCD* pcd, VKLONG* compCode, VKLONG* reason);
