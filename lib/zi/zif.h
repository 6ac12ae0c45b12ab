// The fast-path binding, the module apibind_r: the same 60-slot table as the
// agent binding (zst.h), filled with entries that call the kernel's verb
// entry layer in the application's own thread.  lib/zi/README.md describes
// the module: its process-wide state, the lock order and how each slot's
// arguments map onto the table.
//
// Units: ktlzifa0 (VKPlugInit, zifInitialise, the five process-wide
// variables), ktlzifc0 (slots 0-3, the per-process services, the
// forced-stop check), ktlzifv0 (slots 4-16), ktlzifx0 (slots 17-59).
#pragma once

#include <cstdint>

#include "zsq.h"
#include "zst.h"

using u64 = std::uint64_t;

// The connection block's state bits that this module owns (0x100000 and
// above; the interface library's bits lie below).
inline constexpr u32 zifSTATE_COUNTED = 0x100000;        // counted in ThreadCount_global
inline constexpr u32 zifSTATE_KERNEL = 0x200000;         // the kernel's thread state is initialised
inline constexpr u32 zifSTATE_SESSION = 0x400000;        // the session set is attached
inline constexpr u32 zifSTATE_PROCESS_ANCHOR = 0x800000; // the process anchor is obtained
inline constexpr u32 zifSTATE_REGISTERED = 0x1000000;    // in the controller's fast-path list
inline constexpr u32 zifSTATE_WLM = 0x2000000;           // "WLMset" is attached
inline constexpr u32 zifSTATE_SERVICES = 0x4000000;      // the per-process services were started
// A global unit of work begun with outside participants.
inline constexpr u32 zifSTATE_GLOBAL_UOW = zstPCD_GLOBAL_UOW | zstPCD_UOW_ACTIVE;

// The connect option bits the fast path reads.
inline constexpr u32 zifCNO_TRUSTED = 0x1;
inline constexpr u32 zifCNO_REPOSITORY = 0x8000;
inline constexpr u32 zifCNO_WORK_THROUGH_END = 0x100000;

// The connection kind of a fast-path connection in the kernel data area.
inline constexpr u32 zifCONNECTION_KIND = 7;

// Connect refused to a caller that is neither trusted nor vkm:vkm.
inline constexpr xcsRC zifRC_USER_NOT_AUTHORISED = 0x7077;

// ---------------------------------------------------------------------------
// Process-wide state (one copy per application process), changed under the
// process's local-thread lock.
// ---------------------------------------------------------------------------
XCS_DATA u32 ThreadCount_global;
XCS_DATA u32 CreatedProcessAnchor_global;
XCS_DATA HSHMEMS hsmsProcessAnchor_global;
XCS_DATA u32 CreatedPCDMutex_global;
XCS_DATA CLIAS* pCLIASAnchor;

// The module's entry, found by name: returns zifInitialise.
XCS_API void* VKPlugInit(void);
// Fills every slot of the table but 56; 0.
XCS_API xcsRC zifInitialise(BindingFunctionTable* table);

// ---------------------------------------------------------------------------
// The slots with an argument list, one zif<slot> for every ZST_SLOT row of
// zstslots.def: 0-3 (ktlzifc0; the connect's agentClass is reserved here),
// the verbs 4-16 (ktlzifv0) and the service-provider calls 30-55 and 57-59
// (ktlzifx0), each of these returning the call's Reason.
// ---------------------------------------------------------------------------
#define ZST_SLOT(index, name, arguments) XCS_API xcsRC zif##name arguments;
#define ZST_XA(index, name)
#define ZST_EMPTY(index, name)
#include "zstslots.def"

// ---------------------------------------------------------------------------
// The per-process services (ktlzifc0).
// ---------------------------------------------------------------------------
XCS_API xcsRC zifStartAllPlugServices(HSUBPOOL subpool, const char* qmName, void* connectData);
XCS_API xcsRC zifStopAllPlugServices(const char* qmName, HSUBPOOL subpool);
// 0 to go on, else the reason the verb fails with (2009, 2162, ...).
XCS_API xcsRC zifShutdownOnForce(PCD* pcd);

// The status zifShutdownOnForce read last on this thread: the entry layer
// takes it as its status argument.
u32 zifLastStatus();

// ---------------------------------------------------------------------------
// Slots 17-29 (ktlzifx0): the XA calls, with the arguments the interface
// library's switch entries pass either binding's slots (zstxa.h): the
// published XID (C longs) to start, end, prepare and the recovery scan, the
// kernel's transaction identifier block to commit and rollback.
// ---------------------------------------------------------------------------
XCS_API xcsRC zifXAOpen(const char* xaInfo, VKLONG rmid, VKLONG flags, VKLONG connectionKind,
                        VKLONG unused1, VKLONG unused2, const char* qmName, const char* prefix,
                        const char* directory, CLIAS* anchor, PCD* pcd);
XCS_API xcsRC zifXAClose(PCD* pcd, const char* xaInfo, VKLONG rmid, VKLONG flags);
XCS_API xcsRC zifXAStart(PCD* pcd, const tmsXAXid* xid, VKLONG rmid, VKLONG flags);
XCS_API xcsRC zifXAEnd(PCD* pcd, const tmsXAXid* xid, VKLONG rmid, VKLONG flags);
XCS_API xcsRC zifXACommit(PCD* pcd, const XTranid* tranid, VKLONG rmid, VKLONG flags);
XCS_API xcsRC zifXAPrepare(PCD* pcd, const tmsXAXid* xid, VKLONG rmid, VKLONG flags);
XCS_API xcsRC zifXARollback(PCD* pcd, const XTranid* tranid, VKLONG rmid, VKLONG flags);
XCS_API xcsRC zifXARecover(PCD* pcd, tmsXAXid* xids, VKLONG count, VKLONG rmid, VKLONG flags,
                           VKLONG* returned);
XCS_API xcsRC zifAXReg(PCD* pcd, i32 rmid, i32 flags, tmsXAXid* xid);
XCS_API xcsRC zifAXUnreg(PCD* pcd, VKLONG rmid, VKLONG flags);
XCS_API xcsRC zifRemoveParticipant(PCD* pcd, VKLONG rmid);
XCS_API xcsRC zifBeginTidyUp(PCD* pcd, VKLONG mode);
XCS_API xcsRC zifRollbackInstead(PCD* pcd, VKLONG* compCode, VKLONG* reason);

// The XA flags the recovery scan turns into the kernel's scan flags.
inline constexpr u32 zifTMSTARTRSCAN = 0x01000000;
inline constexpr u32 zifTMENDRSCAN = 0x00800000;
inline constexpr u32 zifSCAN_BASE = 0x4008A;
inline constexpr u32 zifSCAN_START = 0x10000;
inline constexpr u32 zifSCAN_END = 0x20000;
// The kernel's scan flags for the caller's XA flags.
constexpr u32 zifScanFlags(u32 xaFlags) {
  return zifSCAN_BASE | ((xaFlags & zifTMSTARTRSCAN) != 0 ? zifSCAN_START : 0) |
         ((xaFlags & zifTMENDRSCAN) != 0 ? zifSCAN_END : 0);
}
// An XID whose lengths fit the 128 data bytes, each 0-64.
constexpr bool zifXidLengthsValid(i32 gtrid, i32 bqual) {
  return gtrid >= 0 && gtrid <= 64 && bqual >= 0 && bqual <= 64;
}
