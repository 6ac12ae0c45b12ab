// Operating-system services used across components: module loading,
// process ids, signals and recovery points, users and error texts.
#pragma once

#include <csetjmp>
#include <csignal>
#include "xcshandles.h"

// Module loading.  xcsLoadFunction resolves ObjectName by the load type,
// opens each resolved path once (counted per path) and returns the module's
// entry function: its export "VKStart", or else what its "VKPlugInit"
// returns.  A name starting with "/" is used as it is; otherwise
//   0  name + "_r" (threaded build) in the subpool's exit path
//   1  the install library directory
//   2  the subpool's exit path
//   3  <data path prefix>/exits/
//   4  the install library directory; with entry NULL no entry point is needed
//   5  the install library directory, or the object already loaded under that
//      name; not counted, no entry point, stays for the life of the process
XCS_API xcsRC xcsLoadFunction(const char* objectName, HSUBPOOL subpool, void** entry,
                              void** module, int loadType);
XCS_API xcsRC xcsQueryProcAddr(void* module, const char* name, void** address);
XCS_API xcsRC xcsUnloadFunction(void* module);
// The loader for callers without subpools: path of the object, an unused
// word, and directories (":"-separated, may be NULL) searched before the
// dynamic loader's own search for a path without "/".  Returns the entry
// function, or NULL with errno ENOENT (cannot be loaded), ENOEXEC (no entry
// point) or ENOMEM.
XCS_API void* load(const char* path, int unused, const char* libraryPath);
XCS_API int unload(void* entry);
// First-failure record of a failed dlopen of `path`, with the loader's text.
XCS_API xcsRC xcsDisplayDlopenError(const char* path);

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
