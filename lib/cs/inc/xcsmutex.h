// Cross-process mutexes and events of a subpool, and the thread-level lock
// layer under them: each thread's wait block, mutexes whose waiters sleep on
// their own semaphore, and events that wake every queued waiter.
// Every cell these calls touch lives in the subpool's shared memory and is
// named by a handle; a mutex whose owner process died is obtained next with
// xecL_W_SEM_OWNER_DIED, once.
#pragma once

#include "xcshandles.h"

struct xihSubpoolCtl;
struct XIHT;
struct xlsMutexCell;
struct xlsEventCell;
struct xlsSRA;

// Mutex attributes (fifth argument of xclCSCreateMutex).
inline constexpr u32 xclATTR_OWNER_DEATH_FATAL = 0x01;
inline constexpr u32 xclATTR_OWNER_DEATH_SILENT = 0x02;
inline constexpr u32 xclATTR_HAND_OFF = 0x08;
inline constexpr u32 xclATTR_SOCKET_WAIT = 0x20;

// Event types (second argument of xcsCreateTypedEventSem).
inline constexpr u32 xcsEVENT_SEMSET = 4;
inline constexpr u32 xcsEVENT_PRIVATE_WAIT_BLOCK = 0x20000;

// Mutex semaphores.
XCS_API xcsRC xclCSCreateMutex(xihSubpoolCtl* subpool, i32 initialOwner, HMTX* mutex, u32 type,
                               u32 attributes);
XCS_API xcsRC xclDeleteMutexMem(HMTX mutex);
XCS_API xcsRC xcsRequestMutexSemFn(HMTX* mutex, i32 timeout);
XCS_API xcsRC xcsReleaseMutexSemFn(HMTX* mutex);
XCS_API xcsRC xcsQueryMutexSem(HMTX mutex, u32* owned);
XCS_API xcsRC xcsRelinquishMutexSems(HSUBPOOL subpool, u16 options);

// Event semaphores.
XCS_API xcsRC xcsCreateTypedEventSem(HSUBPOOL subpool, u32 type, u32 initialState, HEV* event);
XCS_API xcsRC xcsCloseEventSem(HEV event);
XCS_API xcsRC xcsPostEventSem(HEV event);
XCS_API xcsRC xcsResetEventSem(HEV event);
XCS_API xcsRC xcsWaitEventSem(HEV event, i32 timeout);

// Thread-level lock layer.
XCS_API xcsRC xlsGlobalInitialization(xihSubpoolCtl* subpool);
XCS_API xcsRC xlsGlobalTermination(xihSubpoolCtl* subpool);
XCS_API xcsRC xlsThreadInitialization(xihSubpoolCtl* subpool);
XCS_API xcsRC xlsThreadTermination(u32 slot);
XCS_API xcsRC xlsGetRecoveryToken(u32 slot, HQC* token);
XCS_API xcsRC xlsRecoverThread(HSUBPOOL subpool, HQC token, i32 processId, u32 threadNumber);
XCS_API xcsRC xlsLateEventAllocation(xlsSRA* sra);
XCS_API xcsRC xlsSetSuspendEvent(HSUBPOOL subpool, HEV event);
XCS_API xcsRC xlsCreateMutex(xihSubpoolCtl* subpool, i32 initialOwner, u32 attributes,
                             HMTX* mutex);
XCS_API xcsRC xlsDestroyMutex(HMTX mutex);
XCS_API xcsRC xlsRequestMutex(XIHT* thread, xlsMutexCell* mutex, i32 timeout);
XCS_API xcsRC xlsReleaseMutex(XIHT* thread, xlsMutexCell* mutex);
XCS_API xcsRC xlsQueryMutex(xlsMutexCell* mutex, u32* owned);
XCS_API xcsRC xlsCreateEvent(xihSubpoolCtl* subpool, u32 attributes, u32 initialState,
                             HEV* event);
XCS_API xcsRC xlsDestroyEvent(HEV event);
XCS_API xcsRC xlsWaitEvent(xlsEventCell* event, i32 timeout);
XCS_API xcsRC xlsPostEvent(xlsEventCell* event);
XCS_API xcsRC xlsResetEvent(xlsEventCell* event);
// Timer callbacks of timed waits; the argument is the waiting thread's own
// record of its wait.
XCS_API void xlsMutexTimeout(void* argument);
XCS_API void xlsEventTimeout(void* argument);
