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

// Per-process installable services (qmName: the 48-character field):
// connects the queue manager's "PLUGSET" (its set and header handles in *plugSet and *header, null on
// failure) and starts the user identifier service in this process.  The
// stop ends that service when one was started and disconnects the set when
// a handle is given; the worse of the two results.
XCS_API xcsRC ziiStartAllPlugServices(HSUBPOOL subpool, const char* qmName, HSHMEMS* plugSet,
                                      HSHMEMB* header);
XCS_API xcsRC ziiStopAllPlugServices(const char* qmName, HSHMEMS plugSet);

// The slots with an argument list, one zii<slot> for every ZST_SLOT row of
// zstslots.def: connection and transport 0-3 (lib/zi/ktlziini.cpp), the
// interface verbs 4-16 (lib/zi/ktlzivrb.cpp) and the service-provider
// calls 30-55 and 57-59 (lib/zi/ktlzispi.cpp), each of these returning the
// call's Reason.
#define ZST_SLOT(index, name, arguments) XCS_API xcsRC zii##name arguments;
#define ZST_XA(index, name)
#define ZST_EMPTY(index, name)
#include "zstslots.def"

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
// The slot of a connection's table as the function it holds; null when
// the connection has no table or the table lacks the slot.
template <auto Function>
inline auto ziiSlotOf(const PCD* pcd, zstSlot BindingFunctionTable::*slot) {
  using F = decltype(Function);
  return pcd->FunctionTable != nullptr ? ziiSlot<Function>(pcd->FunctionTable->*slot) : F{};
}
template <typename F>
inline zstSlot ziiAsSlot(F* function) {
  return reinterpret_cast<zstSlot>(reinterpret_cast<void (*)()>(function));
}
