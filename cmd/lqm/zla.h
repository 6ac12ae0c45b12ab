// The agent qmagent: what its units share.  The agent anchor "ZXAB", the
// connection block "ZXAC" and the parameter file "ZXAP" are laid out in
// lib/zs/zsl.h; the pipe messages in lib/zi/zimsg.h.  README.md in this
// folder has the units, the states and the locks.
#pragma once

#include <atomic>

#include "kpi.h"
#include "xcs.h"
#include "xcsmutexlock.h"
#include "zcp.h"
#include "zimsg.h"
#include "zsl.h"
#include "zut.h"
#include "zutrc.h"

// ---------------------------------------------------------------------------
// Process-wide state.  Written by the main thread before the first
// connection thread starts, except ulThreadsNotCreated (main thread only,
// moved into the anchor under its mutex) and AppDeadCount (main thread).
// ---------------------------------------------------------------------------
extern HSUBPOOL hPool;           // the queue manager's subpool
extern HSUBPOOL hPoolIpcc;       // the IPC subpool "@ipcc"
extern HSHMEMB hsmbAgentAnchor;  // this agent's anchor
extern ZXAB* pAgentAnchor;
extern u32 AppDeadCount;
extern u32 ulThreadsNotCreated;
// The agent pipe's attached end (the responder's), and the receive
// time-out of the agent loop in seconds.
extern ZCP2* zlaAgentPipe;
extern i32 zlaReceiveTimeout;

// The anchor's state word, read and changed by the agent's threads and the
// controller alike; changes outside the anchor's mutex are single atomic
// or/and operations.
inline u32 zlaAgentState() {
  return std::atomic_ref<u32>(pAgentAnchor->State).load(std::memory_order_acquire);
}
inline void zlaSetAgentState(u32 bits) {
  std::atomic_ref<u32>(pAgentAnchor->State).fetch_or(bits, std::memory_order_acq_rel);
}
inline u32 zlaBlockState(const ZXAC* b) {
  return std::atomic_ref<const u32>(b->State).load(std::memory_order_acquire);
}
inline void zlaSetBlockState(ZXAC* b, u32 bits) {
  std::atomic_ref<u32>(b->State).fetch_or(bits, std::memory_order_acq_rel);
}
inline void zlaClearBlockState(ZXAC* b, u32 bits) {
  std::atomic_ref<u32>(b->State).fetch_and(~bits, std::memory_order_acq_rel);
}

// A record of component 29 for an unexpected code, none for the stop
// class; the code is returned.  The chain is freed either way.
xcsRC zlaReport(xcsRC rc, fn29::Row function, u32 probe, DumpChain* chain = nullptr);

// The agent anchor's mutex held for a scope, a dead previous owner
// counting as obtained: xcsGuard's rc() and release().
struct zlaAnchorMutex : xcsMutexLock {
  zlaAnchorMutex() : xcsMutexLock(&pAgentAnchor->Mutex) {}
};
using zlaAnchorLock = xcsGuard<zlaAnchorMutex>;

// Main program (ktlzlaa0).
XCS_API xcsRC zlaGetCommandLineParms(int argc, char** argv, char* qmName, u32 qmNameSize,
                                     char* dataPath, char* dirName, char* fileName,
                                     u32 fileNameSize);
XCS_API xcsRC zlaReadAGParameters(const char* dirName, const char* dataPath, const char* fileName,
                                  void* buffer);
XCS_API xcsRC zlaInitAGResources(HSUBPOOL subpool, HSUBPOOL ipccSubpool, const void* parameters,
                                 HSHMEMB* anchor);
XCS_API xcsRC zlaCleanup(HSHMEMS sessionSet, HSHMEMB anchor);

// Per-process services (ktlzluax).
XCS_API xcsRC zlaStartAllPlugServices(HSUBPOOL ipccSubpool, const char* dataPath,
                                      const char* qmName);
XCS_API xcsRC zlaStopAllPlugServices(HSUBPOOL ipccSubpool);
XCS_API xcsRC zluSetMaxFileHandles(u32 handles);

// Connection threads (ktlzlab0).
XCS_API xcsRC zlaConnectAppl(ZXAB* anchor, HSHMEMB block);
XCS_API void* zlaCallMainThread(void* block);
XCS_API xcsRC zlaMainThread(ZXAC* block, void* firstRequest);
XCS_API xcsRC zlaProcessMessage(ZXAB* anchor, ZXAC* block, void* request, u32* compCode,
                                u32* reason);
XCS_API xcsRC zlaPerformHealthCheck(ZXAB* anchor, ZXAC* block, u32 extend);
XCS_API xcsRC zlaCheckStatus(ZXAB* anchor, ZXAC* block, u32* compCode, u32* reason);
XCS_API xcsRC zlaReuseConnection(ZXAB* anchor, ZXAC* block, void** request, u32* gotNew);
XCS_API xcsRC zlaReInitConnection(ZXAC* block);
XCS_API xcsRC zlaThreadDestructor(u32 rmId, void* block);
// The block that a "ZMST" names, when it is one of this agent's blocks
// that no thread has taken up yet; null otherwise.
ZXAC* zlaFindStartableBlock(const HSHMEMB& handle);

// Request dispatch by family (ktlzlac0, ktlzlasp, ktlzlaxa).
XCS_API xcsRC zlaProcessVKIRequest(ZXAB* anchor, ZXAC* block, void* request, u32* compCode,
                                   u32* reason);
XCS_API xcsRC zlaProcessSPIRequest(ZXAB* anchor, ZXAC* block, void* request, u32, u32);
XCS_API xcsRC zlaProcessXARequest(ZXAB* anchor, ZXAC* block, void* request, u32, u32);
// The end of a service-provider or XA request (ktlzlasp): the request
// released and the handler's reply sent, or "ZZ01" 2/2071 when the handler
// found no room for one (result NO_RESOURCE); 0, or the stop that ends the
// connection (records of function for unexpected codes).
xcsRC zlaAnswer(ZXAC* block, u8* reply, xcsRC result, fn29::Row function);
// The 20-byte reply with the block's reply eyecatcher and code, CompCode
// and Reason, on the block's connection pipe; the reply-owed bit cleared
// once it went.  The request in hand is released first.
xcsRC zlaSendErrorReply(ZXAC* block, u32 compCode, u32 reason);
// A malformed request: a first-failure record of the function (the
// request's first bytes, its length and the length it declares), and a
// stop for its connection only.
xcsRC zlaMalformed(fn29::Row function, const void* data, u64 length, u32 probe, u64 declared);
// A reply on the block's connection pipe with the eyecatcher and code the
// dispatcher recorded in the block, its first `zeroed` bytes (at most its
// size) zero: 0, the pipe's answer (NO_RESOURCE when it has no room), or
// NO_RESOURCE for a size no message can have.
xcsRC zlaCreateReply(ZXAC* block, u64 size, u64 zeroed, u8** reply);
// The length of a received message, from its "ZCP3" header.
u32 zlaLengthOf(const void* message);
// The agent heartbeat in seconds (the session anchor's tuning value).
i32 zlaHeartbeat();
// The block's end of its connection pipe.
ZCP2* zlaPipeOf(ZXAC* block);
// The kernel context of the thread that serves the block (null from any
// other thread), and the queue manager's maximum message length as the
// block's connect learnt it (0 before).
KernelCallerContext* zlaContextOf(ZXAC* block);
i32* zlaMaxMsgLengthOf(ZXAC* block);
