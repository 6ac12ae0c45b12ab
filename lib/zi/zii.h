// The agent binding: the standard binding's function table, its transport
// to the agent (lib/zi/ktlziini.cpp) and the interface verbs over it
// (lib/zi/ktlzivrb.cpp).  Every operation returns a 32-bit result; where
// CompCode and Reason are out-parameters, the result is the failing
// transport or pipe code and CompCode/Reason what the caller reports.
#pragma once

#include "tms.h"
#include "xtranid.h"
#include "zimsg.h"
#include "zst.h"

// Fills the standard binding's table (IPCCFunctionArray): slots 0-29 and
// the service-provider slots 30-55 and 57-59; 0.  Slot 56 stays null.
XCS_API xcsRC ziiInitialise(BindingFunctionTable* table);

// Connection and transport.
XCS_API xcsRC ziiConnectToAgent(const char* qmName, const char* prefix, const char* directory,
                                CLIAS* anchor, PCD* pcd, VKLONG agentClass, VKLONG* compCode,
                                VKLONG* reason);
XCS_API xcsRC ziiStartAgent(CLIAS* anchor, PCD* pcd, VKLONG agentClass, VKLONG* compCode,
                            VKLONG* reason);
XCS_API xcsRC ziiSendReceiveAgent(PCD* pcd, void** reply, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiVSendReceiveAgent(PCD* pcd, u32 parts, const void* const* addresses,
                                   const u64* lengths, const VKLONG* reasons, void** reply,
                                   VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSendReceiveEC(PCD* pcd, void** reply, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiCreateIPCCMessage(PCD* pcd, ZCP2* pipe, u32 size, void** message,
                                   VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiAgentCreateMessage(PCD* pcd, u32 size, void** message, VKLONG* compCode,
                                    VKLONG* reason);
// 0 while the controller and the agent live.
XCS_API xcsRC ziiHealthCheck(PCD* pcd, u32 flag);
XCS_API xcsRC ziiFinishedWithAgent(PCD* pcd, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiThreadCleanup(PCD* pcd, CLIAS* anchor);
XCS_API xcsRC ziiBreakConnection(PCD* pcd);
XCS_API xcsRC ziiClearUpAgent(PCD** pcd, CLIAS* anchor);

// Per-process installable services (qmName: the 48-character field):
// connects the queue manager's "PLUGSET" (its set and header handles in *plugSet and *header, null on
// failure) and starts the user identifier service in this process.  The
// stop ends that service when one was started and disconnects the set when
// a handle is given; the worse of the two results.
XCS_API xcsRC ziiStartAllPlugServices(HSUBPOOL subpool, const char* qmName, HSHMEMS* plugSet,
                                      HSHMEMB* header);
XCS_API xcsRC ziiStopAllPlugServices(const char* qmName, HSHMEMS plugSet);

// The interface verbs (slots 4-16).
XCS_API xcsRC ziiVKCONN(const char* qmName, u32* localLockHeld, int* underWay, CLIAS* anchor,
                        PCD* pcd, const char* directory, const char* prefix, VKLONG* qmgrCCSID,
                        VKHCONN* agentHconn, VKLONG* maxMsgLength, VKLONG connectFlags,
                        VKLONG agentClass, VKLONG* connectResult, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiVKDISC(PCD* pcd, VKLONG commit, VKLONG keepUnitOfWork, VKLONG* uowLeft,
                        VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiVKOPEN(PCD* pcd, VKOD* od, VKOR* objectRecords, VKRR* responseRecords,
                        VKLONG options, VKHOBJ* hobj, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiVKCLOSE(PCD* pcd, VKHOBJ* hobj, VKLONG options, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiVKPUT(PCD* pcd, VKHOBJ hobj, VKMD* md, VKPMO* pmo, void* putMsgRecords,
                       VKRR* responseRecords, VKLONG bufferLength, const void* buffer,
                       VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiVKPUT1(PCD* pcd, VKOD* od, VKMD* md, VKPMO* pmo, VKOR* objectRecords,
                        void* putMsgRecords, VKRR* responseRecords, VKLONG bufferLength,
                        const void* buffer, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiVKGET(PCD* pcd, VKHOBJ hobj, VKMD* md, VKGMO* gmo, VKLONG bufferLength,
                       void* buffer, VKLONG* dataLength, VKLONG* resultWord, VKLONG* compCode,
                       VKLONG* reason);
XCS_API xcsRC ziiVKSET(PCD* pcd, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                       VKLONG intAttrCount, const VKLONG* intAttrs, VKLONG charAttrLength,
                       const VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiVKINQ(PCD* pcd, VKHOBJ hobj, VKLONG selectorCount, const VKLONG* selectors,
                       VKLONG intAttrCount, VKLONG* intAttrs, VKLONG charAttrLength,
                       VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiVKCMIT(PCD* pcd, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiVKBACK(PCD* pcd, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiVKBEGIN(PCD* pcd, VKBO* bo, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiBrowseUnlock(PCD* pcd, VKHOBJ hobj, VKGMO* gmo, VKLONG* compCode, VKLONG* reason);

// The service-provider calls (slots 30-55, 57-59, lib/zi/ktlzispi.cpp):
// the argument lists of their slots; each returns the call's Reason.
XCS_API xcsRC ziiSPIDefine(PCD* pcd, VKLONG options, LOS* selector, const char* likeName,
                           VKLONG selectorCount, const VKLONG* selectors, VKLONG intAttrCount,
                           const VKLONG* intAttrs, VKLONG charAttrLength, const VKCHAR* charAttrs,
                           VKLONG* attrErrors, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIDelete(PCD* pcd, LOS* selector, VKLONG options, VKLONG* compCode,
                           VKLONG* reason);
XCS_API xcsRC ziiSPIPerf1(PCD* pcd, LOS* selector, void* statistics, VKLONG* compCode,
                          VKLONG* reason);
XCS_API xcsRC ziiSPIPurge(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIInq1(PCD* pcd, LOS* selector, VKLONG selectorCount, const VKLONG* selectors,
                         VKLONG intAttrCount, VKLONG* intAttrs, VKLONG charAttrLength,
                         VKCHAR* charAttrs, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPISet1(PCD* pcd, LOS* selector, VKLONG options, VKLONG selectorCount,
                         const VKLONG* selectors, VKLONG intAttrCount, const VKLONG* intAttrs,
                         VKLONG charAttrLength, const VKCHAR* charAttrs, VKLONG* attrErrors,
                         VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIInqRealName(PCD* pcd, LOS* selector, char* buffer1, VKLONG* length1,
                                char* buffer2, VKLONG* length2, char* buffer3, VKLONG* length3,
                                VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIInqVKName(PCD* pcd, const char* name1, VKLONG length1, const char* name2,
                              VKLONG length2, char* objectName, VKLONG* word, VKLONG* compCode,
                              VKLONG* reason);
XCS_API xcsRC ziiSPIRebuildObject(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIRecordImage(PCD* pcd, LOS* selector, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIEnquireTransactions(PCD* pcd, VKLONG bufferLength, VKLONG selection,
                                        void* buffer, VKLONG* count, VKLONG* compCode,
                                        VKLONG* reason);
XCS_API xcsRC ziiSPIResolveTransaction(PCD* pcd, const void* transactionId, VKLONG action,
                                       VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIInquireResourceMgrs(PCD* pcd, VKLONG bufferLength, void* buffer,
                                        VKLONG* count, VKLONG* requiredLength, VKLONG* compCode,
                                        VKLONG* reason);
XCS_API xcsRC ziiSPIInquireXATransactions(PCD* pcd, VKLONG bufferLength, void* buffer,
                                          VKLONG selection, VKLONG* count, VKLONG* resultB,
                                          VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIDeliverOutcome(PCD* pcd, VKLONG word1, VKLONG word2, VKLONG word3,
                                   VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIResolveXATransactions(PCD* pcd, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIAdoptUser(PCD* pcd, VKLONG options, const void* identity, const char* applName,
                              VKLONG applType, const void* accounting, VKLONG extra,
                              VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPISetObjectAuthority(PCD* pcd, const char* objectName, ZED* entity,
                                       VKLONG entityType, const char* name2, VKLONG objectType,
                                       VKLONG authorities, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIGetObjectAuthority(PCD* pcd, const char* objectName, ZED* entity,
                                       VKLONG entityType, const char* name2, VKLONG objectType,
                                       VKLONG options, VKLONG* authorities, VKLONG* compCode,
                                       VKLONG* reason);
XCS_API xcsRC ziiSPICreateScratchPad(PCD* pcd, const char* name, VKLONG dataLength,
                                     VKLONG numRecords, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIDeleteScratchPad(PCD* pcd, const char* name, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIOpenScratchPad(PCD* pcd, const char* name, VKHOBJ* hobj, VKLONG* compCode,
                                   VKLONG* reason);
XCS_API xcsRC ziiSPICloseScratchPad(PCD* pcd, VKHOBJ* hobj, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIQueryScratchPad(PCD* pcd, VKHOBJ hobj, VKLONG flags, VKLONG* bufferLength,
                                    void* buffer, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIUpdateScratchPad(PCD* pcd, VKHOBJ hobj, VKLONG flags, VKLONG bufferLength,
                                     const void* buffer, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIPrepare(PCD* pcd, VKLONG* compCode, VKLONG* reason);
XCS_API xcsRC ziiSPIRefreshCache(PCD* pcd, LOS* selector, const char* name, VKLONG* compCode,
                                 VKLONG* reason);
XCS_API xcsRC ziiSPIReportLogInfo(PCD* pcd, char* buffer, VKLONG bufferLength, VKLONG* resultA,
                                  VKLONG* resultB, VKLONG* dataLength, VKLONG* compCode,
                                  VKLONG* reason);
XCS_API xcsRC ziiSPICancelWaiter(PCD* pcd, VKLONG processId, VKLONG threadId, VKLONG options,
                                 VKLONG* compCode, VKLONG* reason);

// The XA calls (slots 17-29, lib/zi/ktlzixa.cpp), in the argument lists
// the XA entries call their slots with.  An XID is the caller's published
// one (tms.h, C longs); it is converted to the queue manager's 140-byte XID
// inside a 148-byte XTranid (xtranid.h) here, and back from the reply.
// Each returns the queue manager's return code of the call, the Reason of
// a failed exchange or the creation's code of a request that could not be
// made (arcE_XAER_INVAL for an XID whose lengths are outside 0-64, nothing
// sent); the participant-failure senders 0 or the reported Reason.
using ziiRegistrationFn = int (*)(int rmid, tmsXAXid* xid, long flags);
XCS_API xcsRC ziiXAOpen(const char* xaInfo, i32 rmid, i32 flags, i32 connectionFlags,
                        ziiRegistrationFn registrationCallback, i32 traceFlags,
                        const char* qmName, const char* prefix, const char* directory,
                        CLIAS* anchor, PCD* pcd, int* signalsConnected);
XCS_API xcsRC ziiXAClose(PCD* pcd, const char* xaInfo, i32 rmid, i32 flags, CLIAS* anchor);
XCS_API xcsRC ziiXAStart(PCD* pcd, tmsXAXid* xid, i32 rmid, i32 flags, i32 traceFlags);
XCS_API xcsRC ziiXAEnd(PCD* pcd, tmsXAXid* xid, i32 rmid, i32 flags);
XCS_API xcsRC ziiXAPrepare(PCD* pcd, tmsXAXid* xid, i32 rmid, i32 flags);
XCS_API xcsRC ziiXACommit(PCD* pcd, XTranid* tranid, i32 rmid, i32 flags);
XCS_API xcsRC ziiXARollback(PCD* pcd, XTranid* tranid, i32 rmid, i32 flags);
XCS_API xcsRC ziiXARecover(PCD* pcd, tmsXAXid* xids, i32 count, i32 rmid, i32 flags,
                           i32* returned);
XCS_API xcsRC ziiAXReg(PCD* pcd, i32 rmid, i32 flags, tmsXAXid* xid);
XCS_API xcsRC ziiAXUnreg(PCD* pcd, i32 rmid, i32 flags);
XCS_API xcsRC ziiRemoveParticipant(PCD* pcd, i32 rmid);
XCS_API xcsRC ziiBeginTidyUp(PCD* pcd, u32 failed);
// CompCode and Reason: 1/2003 when the agent backed the unit of work out,
// the exchange's failure, or 2/2195 when no request could be made.
XCS_API xcsRC ziiRollbackInstead(PCD* pcd, VKLONG* compCode, VKLONG* reason);

// A slot of the table as the function it holds (slots 17-29 are stored
// as the table's plain type).
// (the detour through void (*)() is the one cast between function types
// the compiler takes as meant).
template <auto Function>
inline auto ziiSlot(zstSlot slot) {
  return reinterpret_cast<decltype(Function)>(reinterpret_cast<void (*)()>(slot));
}
template <typename F>
inline zstSlot ziiAsSlot(F* function) {
  return reinterpret_cast<zstSlot>(reinterpret_cast<void (*)()>(function));
}
