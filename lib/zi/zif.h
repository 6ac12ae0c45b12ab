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
// Slots 0-3 and the per-process services (ktlzifc0).
// ---------------------------------------------------------------------------
XCS_API xcsRC zifConnectToAgent(const char* qmName, const char* prefix, const char* directory,
                                CLIAS* anchor, PCD* pcd, VKLONG reserved, VKLONG* compCode,
                                VKLONG* reason);
XCS_API xcsRC zifThreadCleanup(PCD* pcd, CLIAS* anchor);
XCS_API xcsRC zifBreakConnection(PCD* pcd);
XCS_API xcsRC zifClearUpAgent(PCD** pcd, CLIAS* anchor);
XCS_API xcsRC zifStartAllPlugServices(HSUBPOOL subpool, const char* qmName, void* connectData);
XCS_API xcsRC zifStopAllPlugServices(const char* qmName, HSUBPOOL subpool);
// 0 to go on, else the reason the verb fails with (2009, 2162, ...).
XCS_API xcsRC zifShutdownOnForce(PCD* pcd);

// The status zifShutdownOnForce read last on this thread: the entry layer
// takes it as its status argument.
u32 zifLastStatus();

// ---------------------------------------------------------------------------
// Slots 4-16 (ktlzifv0): the table's argument lists.
// ---------------------------------------------------------------------------
XCS_API xcsRC zifVKCONN(const char* qmName, u32* localLockHeld, int* signalsSaved, CLIAS* anchor,
                        PCD* pcd, const char* directory, const char* prefix, VKLONG* qmgrCCSID,
                        VKHCONN* kernelHconn, VKLONG* maxMsgLength, VKLONG connectionKind,
                        VKLONG agentClass, VKLONG* connectResult, VKLONG* compCode,
                        VKLONG* reason);
XCS_API xcsRC zifVKDISC(PCD* pcd, VKLONG commit, VKLONG keepUnitOfWork, VKLONG* uowLeft,
                        VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifVKOPEN(PCD* pcd, VKOD* od, VKOR* objectRecords, VKRR* responseRecords,
                        VKLONG options, VKHOBJ* hobj, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifVKCLOSE(PCD* pcd, VKHOBJ* hobj, VKLONG options, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifVKPUT(PCD* pcd, VKHOBJ hobj, VKMD* md, VKPMO* pmo, void* putMsgRecords,
                       VKRR* responseRecords, VKLONG bufferLength, const void* buffer,
                       VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifVKPUT1(PCD* pcd, VKOD* od, VKMD* md, VKPMO* pmo, VKOR* objectRecords,
                        void* putMsgRecords, VKRR* responseRecords, VKLONG bufferLength,
                        const void* buffer, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifVKGET(PCD* pcd, VKHOBJ hobj, VKMD* md, VKGMO* gmo, VKLONG bufferLength,
                       void* buffer, VKLONG* dataLength, VKLONG* resultWord, VKLONG* compCode,
                       VKLONG* reason);
XCS_API xcsRC zifVKSET(PCD* pcd, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                       VKLONG intAttrCount, const VKLONG* intAttrs, VKLONG charAttrLength,
                       const VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifVKINQ(PCD* pcd, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                       VKLONG intAttrCount, VKLONG* intAttrs, VKLONG charAttrLength,
                       VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifVKCMIT(PCD* pcd, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifVKBACK(PCD* pcd, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifVKBEGIN(PCD* pcd, VKBO* bo, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifBrowseUnlock(PCD* pcd, VKHOBJ hobj, VKGMO* gmo, VKLONG* compCode, VKLONG* reason);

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

// ---------------------------------------------------------------------------
// Slots 30-59 (ktlzifx0): the service-provider calls, the table's argument
// lists; each returns the call's Reason.
// ---------------------------------------------------------------------------
XCS_API xcsRC zifSPIDefine(PCD* pcd, VKLONG options, LOS* selector, const char* likeName,
                           VKLONG selectorCount, const VKLONG* selectors, VKLONG intAttrCount,
                           const VKLONG* intAttrs, VKLONG charAttrLength, const VKCHAR* charAttrs,
                           VKLONG* attrErrors, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIDelete(PCD* pcd, LOS* selector, VKLONG options, VKLONG* compCode,
                           VKLONG* reason);
XCS_API xcsRC zifSPIPerf1(PCD* pcd, LOS* selector, void* statistics, VKLONG* compCode,
                          VKLONG* reason);
XCS_API xcsRC zifSPIPurge(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIInq1(PCD* pcd, LOS* selector, VKLONG selectorCount, const VKLONG* selectors,
                         VKLONG intAttrCount, VKLONG* intAttrs, VKLONG charAttrLength,
                         VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPISet1(PCD* pcd, LOS* selector, VKLONG options, VKLONG selectorCount,
                         const VKLONG* selectors, VKLONG intAttrCount, const VKLONG* intAttrs,
                         VKLONG charAttrLength, const VKCHAR* charAttrs, VKLONG* attrErrors,
                         VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIInqRealName(PCD* pcd, LOS* selector, char* buffer1, VKLONG* length1,
                                char* buffer2, VKLONG* length2, char* buffer3, VKLONG* length3,
                                VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIInqVKName(PCD* pcd, const char* name1, VKLONG length1, const char* name2,
                              VKLONG length2, char* objectName, VKLONG* word, VKLONG* compCode,
                              VKLONG* reason);
XCS_API xcsRC zifSPIRebuildObject(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIRecordImage(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIEnquireTransactions(PCD* pcd, VKLONG bufferLength, VKLONG selection,
                                        void* buffer, VKLONG* count, VKLONG* compCode,
                                        VKLONG* reason);
XCS_API xcsRC zifSPIResolveTransaction(PCD* pcd, const void* transactionId, VKLONG action,
                                       VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIInquireResourceMgrs(PCD* pcd, VKLONG bufferLength, void* buffer,
                                        VKLONG* count, VKLONG* requiredLength, VKLONG* compCode,
                                        VKLONG* reason);
XCS_API xcsRC zifSPIInquireXATransactions(PCD* pcd, VKLONG bufferLength, void* buffer,
                                          VKLONG selection, VKLONG* count, VKLONG* resultB,
                                          VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIDeliverOutcome(PCD* pcd, VKLONG word1, VKLONG word2, VKLONG word3,
                                   VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIResolveXATransactions(PCD* pcd, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIAdoptUser(PCD* pcd, VKLONG options, const void* identity, const char* applName,
                              VKLONG applType, const void* accounting, VKLONG extra,
                              VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPISetObjectAuthority(PCD* pcd, const char* objectName, ZED* entity,
                                       VKLONG entityType, const char* name2, VKLONG objectType,
                                       VKLONG authorities, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIGetObjectAuthority(PCD* pcd, const char* objectName, ZED* entity,
                                       VKLONG entityType, const char* name2, VKLONG objectType,
                                       VKLONG options, VKLONG* authorities, VKLONG* compCode,
                                       VKLONG* reason);
XCS_API xcsRC zifSPICreateScratchPad(PCD* pcd, const char* name, VKLONG dataLength,
                                     VKLONG numRecords, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIDeleteScratchPad(PCD* pcd, const char* name, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIOpenScratchPad(PCD* pcd, const char* name, VKHOBJ* hobj, VKLONG* compCode,
                                   VKLONG* reason);
XCS_API xcsRC zifSPICloseScratchPad(PCD* pcd, VKHOBJ* hobj, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIQueryScratchPad(PCD* pcd, VKHOBJ hobj, VKLONG flags, VKLONG* bufferLength,
                                    void* buffer, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIUpdateScratchPad(PCD* pcd, VKHOBJ hobj, VKLONG flags, VKLONG bufferLength,
                                     const void* buffer, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIPrepare(PCD* pcd, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC zifSPIRefreshCache(PCD* pcd, LOS* selector, const char* name, VKLONG* compCode,
                                 VKLONG* reason);
XCS_API xcsRC zifSPIReportLogInfo(PCD* pcd, char* buffer, VKLONG bufferLength, VKLONG* resultA,
                                  VKLONG* resultB, VKLONG* dataLength, VKLONG* compCode,
                                  VKLONG* reason);
XCS_API xcsRC zifSPICancelWaiter(PCD* pcd, VKLONG processId, VKLONG threadId, VKLONG options,
                                 VKLONG* compCode, VKLONG* reason);
