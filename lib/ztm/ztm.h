// Application-side coordination of outside XA resource managers: the calls
// that connect, the verbs, disconnect and the agent binding make.
// lib/ztm/README.md says what they do today.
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

// The resource-manager list of a connection, from the configuration the
// controller sent with its answer.
XCS_API xcsRC ztmProcessRMConfig(PCD* pcd, const u8* config, u32 length);
// Prepares the application's resource managers for a global unit of work;
// *count is the number of resource managers the begin names.
XCS_API xcsRC ztmBeginInitialise(PCD* pcd, u32* count, u32* rmids, u32 room);
// Hands the participants of the begun unit of work to the list.
XCS_API xcsRC ztmAssociateParticipants(PCD* pcd, const void* xid, u32 count, const u32* rmids);
