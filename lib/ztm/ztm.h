// Application-side coordination of outside XA resource managers: the
// resource-manager list of a connection ("ZTAL"), the calls that connect,
// the verbs, disconnect and the agent binding make, and the guarded calls
// into the resource managers' switches.  lib/ztm/README.md says what each
// does and how a resource manager's entry moves between its states.
#pragma once

#include "tms.h"
#include "tmx.h"
#include "zimsg.h"
#include "zst.h"

// ---------------------------------------------------------------------------
// The process's anchor ("ZTMA", exported data): the switch files this
// process loaded (shared by its connections, use-counted by the loader)
// and whether the dynamic-registration module is loaded.  The recursive
// thread mutex guards those two fields; it is taken inside the loader and
// by ztmLoadAXSupport, alone (no other lock is held with it).
// ---------------------------------------------------------------------------
struct ZTMA {
  char EyeCatcher[4];  // "ZTMA"
  TSLE* Switches;
  xgtThreadMutex* Mutex;  // null before ztmInitialise, and always without threads
  u32 AXSupportLoaded;    // 1 once the dynamic-registration module is in
};
XCS_DATA ZTMA ztmAnchor;

// ---------------------------------------------------------------------------
// The thread association list ("ZTAL"): one per connection, in the
// connection's private memory, owned by its descriptor (freed with it) and
// used only on the connection's own thread.  Native layout, never stored
// or sent.
// ---------------------------------------------------------------------------
struct ThreadAssocEntry {
  char Name[32];
  i32 RmId;
  char SwitchFile[256];  // NUL-terminated within the field
  char OpenString[256];
  char CloseString[256];
  u32 State;             // ztmRM_*
  tmsXASwitch* Switch;   // null when not loaded
};
struct ThreadAssocList {
  char EyeCatcher[4];  // "ZTAL"
  u32 Size;            // bytes, header and entries
  u32 Flags;           // ztmTAL_*
  XID Xid;             // the current global unit of work's
  u32 Count;
  ThreadAssocEntry Entries[1];  // Count of them
};
static_assert(offsetof(ThreadAssocList, Flags) == 8);
inline constexpr u64 ztmListSize(u32 count) {
  return offsetof(ThreadAssocList, Entries) + u64{count} * sizeof(ThreadAssocEntry);
}

// List flags.
inline constexpr u32 ztmTAL_HAS_XID = 0x01;
inline constexpr u32 ztmTAL_ROLLBACK_ONLY = 0x02;

// Entry states:
//   0x01 switch file loaded      begin initialisation / connection tidy-up
//   0x02 resource manager open   xa_open at begin / xa_close, XAER_RMFAIL
//   0x04 branch associated       xa_start or ax_reg / xa_end, next begin
//   0x08 failed at xa_start      association / begin tidy-up, next begin
//   0x10 branch to roll back     rollback code, rollback pass, stopping
//                                queue manager / rollback pass, next begin
//   0x20 registers dynamically   configuration / never
//   0x40 branch ended well       xa_end / next begin
inline constexpr u32 ztmRM_LOADED = 0x01;
inline constexpr u32 ztmRM_OPEN = 0x02;
inline constexpr u32 ztmRM_ASSOCIATED = 0x04;
inline constexpr u32 ztmRM_FAILED = 0x08;
inline constexpr u32 ztmRM_ROLLBACK = 0x10;
inline constexpr u32 ztmRM_DYNAMIC = 0x20;
inline constexpr u32 ztmRM_ENDED = 0x40;

// The configuration entries the controller sends (the transaction
// manager's TRME, 824 bytes each): what the list takes from each.
inline constexpr u32 ztmCONFIG_ENTRY = 824;
inline constexpr u64 ztmCFG_NAME = 4, ztmCFG_RMID = 36, ztmCFG_SWITCH = 40, ztmCFG_OPEN = 296,
                     ztmCFG_CLOSE = 552, ztmCFG_FLAGS = 812;
inline constexpr u32 ztmCFG_DYNAMIC = 0x20;

inline bool ztmRollbackOnly(const void* list) {
  return (static_cast<const ThreadAssocList*>(list)->Flags & ztmTAL_ROLLBACK_ONLY) != 0;
}

// ---------------------------------------------------------------------------
// The calls.  Each returns an internal code; zrcM_W_NO_RESOURCE_MGRS says
// the connection has no list, which the callers take as success.
// ---------------------------------------------------------------------------
// Before a connection is made: the anchor's mutex; 0 or the mutex's
// failure (connect answers 2195).
XCS_API xcsRC ztmInitialise(void);
// A new list from the controller's configuration into *list (unchanged
// on failure): 0, zrcM_E_UNEXPECTED_ERROR for a length not a multiple of
// 824, zrcM_E_STORAGE_NOT_AVAILABLE.
XCS_API xcsRC ztmProcessRMConfig(const u8* config, u32 length, void** list);
// Loads and opens the resource managers; *count the number open.
XCS_API xcsRC ztmBeginInitialise(PCD* pcd, u32* count);
// Starts a branch of the begun unit of work in each participant named.
XCS_API xcsRC ztmAssociateParticipants(PCD* pcd, const XID* xid, u32 count, const u32* rmids,
                                       VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ztmBeginTidyUp(PCD* pcd, u32 failed);
XCS_API xcsRC ztmDissociateParticipants(PCD* pcd);
XCS_API xcsRC ztmRollbackAssociations(PCD* pcd);
XCS_API xcsRC ztmRollbackInstead(PCD* pcd, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ztmMarkTranForLocalRollback(PCD* pcd);
XCS_API xcsRC ztmTidyUpXASessions(PCD* pcd);
// 0 when an entry with the rmid is open, else trcE_TMER_PROTO.
XCS_API xcsRC ztmCheckRMidIsOpen(PCD* pcd, VKLONG rmid);
// After ax_reg: xid is the caller's published XID the queue manager gave.
XCS_API xcsRC ztmSetAssociated(PCD* pcd, VKLONG rmid, const tmsXAXid* xid);
XCS_API xcsRC ztmRemoveParticipant(PCD* pcd, VKLONG rmid);
XCS_API xcsRC ztmLoadAXSupport(PCD* pcd);
// The resource manager's own answer, or XAER_RMERR when a signal ended
// the call.
XCS_API int ztmXAOpen(HSUBPOOL subpool, ThreadAssocEntry* entry, const char* info, VKLONG rmid,
                      long flags);
XCS_API int ztmXAClose(HSUBPOOL subpool, ThreadAssocEntry* entry, const char* info, VKLONG rmid,
                       long flags);
XCS_API int ztmXAStart(HSUBPOOL subpool, ThreadAssocEntry* entry, const XID* xid, VKLONG rmid,
                       long flags);
XCS_API int ztmXAEnd(HSUBPOOL subpool, ThreadAssocEntry* entry, const XID* xid, VKLONG rmid,
                     long flags);
XCS_API int ztmXARollback(HSUBPOOL subpool, ThreadAssocEntry* entry, const XID* xid, VKLONG rmid,
                          long flags);
