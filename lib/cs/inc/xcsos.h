// Operating-system services used across components: module loading,
// process ids, signals and recovery points, users and error texts.
#pragma once

#include <csetjmp>
#include <csignal>
#include "xcshandles.h"

// Module loading.
XCS_API xcsRC xcsLoadFunction(const char* objectName, HSUBPOOL subpool, void** entry,
                              void** module, int loadType);
XCS_API xcsRC xcsQueryProcAddr(void* module, const char* name, void** address);
XCS_API xcsRC xcsUnloadFunction(void* module);

// Processes.
XCS_API i32 xcsGetPid(void);

// Recovery points and signal handling.
XCS_API xcsRC xcsErrorRecovery(sigjmp_buf buffer);
XCS_API xcsRC xcsUnsetErrorRecovery(void);
XCS_API xcsRC xehInitialize(int proactive);
XCS_API xcsRC xehTerminate(void);
XCS_API xcsRC xehBlockAsySignalsOnThread(sigset_t* previous);
XCS_API xcsRC xehUnBlockAsySignalsOnThread(sigset_t* saved);

// Error texts.
XCS_API char* xcsStrerror(int error, char* buffer, size_t length);

// Asynchronous signal handling (the monitor thread).
XCS_DATA u32 xehInitialiseAsySignalHandlingCount;
XCS_DATA u32 xehInitialiseAsySignalHandlingOpen;
XCS_API xcsRC xehInitialiseAsySignalHandling(void);
XCS_API xcsRC xehTerminateAsySignalHandling(void);
XCS_API xcsRC xehStartAsySignalMonitor(void);
XCS_API xcsRC xehStopAsySignalMonitor(void);

// Time and value queries.
XCS_API xcsRC xcsQueryTime(u32* milliseconds);
XCS_API xcsRC xcsQueryValueForSubpool(HSUBPOOL subpool, u16 selector, void* buffer,
                                      u16* length);
// Values of the build: 1 product level, 2 build level, 3 build type.
XCS_API xcsRC xcsQueryValue(u16 selector, void* buffer, u16* length);
