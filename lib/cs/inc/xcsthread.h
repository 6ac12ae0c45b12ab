// Threads, the thread pool, child processes, per-thread destructors and the
// registration of asynchronous signal handlers.
//
// Threads started by the system's own code go through xcsCreateThread and
// are identified by a thread number (one per work item); child programs are
// started with xcsExecProgram.  Asynchronous signals of a queue-manager
// process are received by one monitor thread, which calls the handlers
// registered here.  The build without threads has no thread creation,
// cancelling or monitor thread.
#pragma once

#include <csignal>
#include "xcsxiht.h"

// ---------------------------------------------------------------------------
// Threads and the pool.
// ---------------------------------------------------------------------------

// Attribute word of xcsCreateThread: the low byte is the thread kind, 0x100
// asks for the small stack.
inline constexpr u16 xppKIND_MASK = 0x00FF;
inline constexpr u16 xppKIND_SERVICE = 4;      // no common-services connection
inline constexpr u16 xppSMALL_STACK = 0x0100;

#if VKM_THREADED
XCS_API xcsRC xcsCreateThread(u32* threadNumber, u16 attributes, void* (*startRoutine)(void*),
                              void* argument);
XCS_API xcsRC xcsKillThread(u32 threadNumber);
XCS_API xcsRC xppTestAndSetupInitCondition(void);
XCS_API xcsRC xppWaitForAsySigMonThread(void);
XCS_API xcsRC xppPostAsySigMonThread(void);
#endif
XCS_API xcsRC xcsWaitThread(u32 threadNumber);
XCS_API xcsRC xcsThreadRaise(int signal, u32 threadNumber);
XCS_API void xcsThreadSelf(u32* threadNumber);
XCS_API void xcsExitThread(void* exitValue);

// Per-thread wait sockets (made by the socket-wait layer).
struct xihSubpoolCtl;
XCS_API void initSocketsForThread(XIHT* thread);
XCS_API void closeSubpoolSocketForThread(int slot, XIHT* thread);
XCS_API void closeSocketsForThread(XIHT* thread);
XCS_API xcsRC xllTidyUpSockets(xihSubpoolCtl* subpool, i32 processId, u32 threadNumber);

// ---------------------------------------------------------------------------
// Processes.
// ---------------------------------------------------------------------------

// Priority classes and exec flags of xcsExecProgram.
inline constexpr u16 xprPRIORITY_NORMAL = 1;
inline constexpr u16 xprPRIORITY_LOWER = 2;
inline constexpr u16 xprPRIORITY_NORMAL_ALT = 3;
inline constexpr u16 xprEXEC_DETACHED = 1;  // own session, the library reaps it
inline constexpr u16 xprEXEC_ATTACHED = 2;  // caller's session, the caller reaps it
inline constexpr u32 xprMAX_ARGUMENTS = 127;

XCS_API i32 xcsGetPPid(void);
// arguments: consecutive NUL-terminated strings ended by an empty string.
XCS_API xcsRC xcsExecProgram(const char* program, u16 priorityClass, const char* arguments,
                             char* const* environment, u16 execFlag, u32 unused,
                             i32* processId);
XCS_API xcsRC xcsKillProgram(i32* processId);
XCS_API void xprChildTermHandler(int signal);
XCS_API xcsRC xcsTidyZombieChildren(void);

// ---------------------------------------------------------------------------
// Destructors: clean-up routines run at the end of a thread's last subpool
// connection, after each pool work item and at thread end.
// ---------------------------------------------------------------------------
using xppDestructorRoutine = void (*)(u32 rmId, void* argument);

struct xppDestructorEntry {
  xppDestructorEntry* Next;       // next (older) entry
  xppDestructorRoutine Routine;
  u32 RmId;                       // 16-bit resource-manager id
  void* Argument;                 // also the key for unregistering
  u32 AllocatedHere;              // 1: freed after use
};

XCS_API xcsRC xcsRegisterDestructor(xppDestructorRoutine routine, u16 rmId, void* argument,
                                    xppDestructorEntry* callerEntry);
XCS_API xcsRC xcsUnregisterDestructor(xppDestructorRoutine routine, u16 rmId, void* argument,
                                      int runIt);
XCS_API void xppInitialiseDestructorRegistrations(XIHT* thread, int traceIt);
XCS_API void xppRunDestructors(XIHT* thread);
XCS_API void xppCleanupDestructorRegistrations(XIHT* thread);

// ---------------------------------------------------------------------------
// Asynchronous signals.
// ---------------------------------------------------------------------------
using xehAsyHandler = void (*)(int signal);
// The handler value 1 registers "ignore this signal".
#define xehASY_IGNORE (reinterpret_cast<xehAsyHandler>(1))

// Entry of registerAsyHandler / unregisterAsyHandler; unregistering passes
// over entries of kind 1.
struct xehAsyEntry {
  xehAsyHandler Handler;
  int Signal;
  int Kind;
};

XCS_API xcsRC xcsRegisterAsySigHandler(int signal, xehAsyHandler handler);
XCS_API xcsRC xcsUnregisterAsySigHandler(int signal, xehAsyHandler handler);
XCS_API xcsRC registerAsyHandler(const xehAsyEntry* entries, int count, u16 function);
XCS_API xcsRC unregisterAsyHandler(const xehAsyEntry* entries, int count, u16 function);
XCS_API int xehPrepareAsySignalMask(sigset_t* set);
XCS_API int xehBlockSignalsOnThread(const sigset_t* mask, sigset_t* previous);
XCS_API int xehUnBlockSignalsOnThread(const sigset_t* mask, sigset_t* previous);
#if VKM_THREADED
XCS_API xcsRC xehInitSignalMonitor(void);
XCS_API void xehAsySignalMonitor(void);
#endif
XCS_API int xehHandleAsySignal(int signal);
XCS_API void xehTrapAsyncSignals(void);
XCS_API void xehUnTrapAsyncSignals(void);
XCS_API void xehAsySignalHandler(int signal);
XCS_API void xehProduceDebugInfo(int force);
XCS_DATA int DebugSignal;
XCS_DATA int DebugSignalForce;
