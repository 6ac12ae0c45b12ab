// Operating-system services used across components: module loading,
// process ids, signals and recovery points, users and groups, wrappers of
// system calls, time and value queries.
#pragma once

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <csetjmp>
#include <csignal>
#include <ctime>
#include "xcshandles.h"

// Module loading.  xcsLoadFunction resolves ObjectName by the load type,
// opens each resolved path once (counted per path) and returns the module's
// entry function: its export "VKStart", or else what its "VKPlugInit"
// returns.  A name starting with "/" is used as it is; otherwise
//   0  name + "_r" (threaded build) in the subpool's exit path; with no exit
//      path configured, in the install library directory
//   1  the install library directory
//   2  the subpool's exit path
//   3  <data path prefix>/exits/
//   4  the install library directory; with entry NULL no entry point is needed
//   5  the install library directory, or the object already loaded under that
//      name; not counted, no entry point, stays for the life of the process
XCS_API xcsRC xcsLoadFunction(const char* objectName, HSUBPOOL subpool, void** entry,
                              void** module, int loadType);
// Whether nobody but the trusted users can change what an absolute path
// leads to: walked from "/" one component at a time without following a
// link, every directory and the file itself (a regular file) belong to
// root, to the installation's user or to the calling process's user, and
// none is writable by anybody else (a sticky directory excepted; the
// installation's group may write).  Checked before an exit or a service
// component is loaded.
XCS_API bool xcsPathIsSafe(const char* path);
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
XCS_API void xehExceptionHandler(int signal, siginfo_t* info, void* context);
XCS_API void xehSaveSyncSignals(void);
XCS_API void xehRestoreSyncSignals(void);
// First call of every application-interface verb (the verb's flag starts
// at 0 and is set to 1); xehRestoreSigActionsF is its last call.
XCS_API int* xehSaveSigActionsF(int* flag);
XCS_API void xehRestoreSigActionsF(void);
// Mask operations; the function number is the caller's, for the trace.
XCS_API void xehBlockSignalF(u16 function, int signal, sigset_t* previous);
XCS_API void xehBlockSignalsF(u16 function, sigset_t* previous);
XCS_API void xehUnblockSignalsF(u16 function, sigset_t* mask);
XCS_API void xehUnblockSignalF(u16 function, int signal);
XCS_API void ktlAbnormalTerminationCleanup(void);

// Error texts: the text of error (or "unknown value of errno"), cut to
// length including its NUL; returns 0 (a null or empty buffer is left
// alone).
XCS_API xcsRC xcsStrerror(int error, char* buffer, size_t length);

// Restricted mode of a queue manager and the membership checks.
XCS_API xcsRC xgrGetQMIniRestrictedMode(const char* subpoolName);
XCS_API xcsRC xgrValidateGroupId(void);
XCS_API xcsRC xgrValidateUser(const char* prefix, const char* subpoolName);

// Traced wrappers of the user, group, directory, time and log calls.  In the
// build without threads the lookups return the C library's static record
// through the result pointer and leave the caller's record untouched.
XCS_API struct dirent* xcsReaddir(DIR* stream, struct dirent* entry, struct dirent** result);
XCS_API int xcsSetgrent(void* groupFile);
XCS_API struct group* xcsGetgrent(struct group* record, char* buffer, size_t length,
                                  void* groupFile, int* error);
XCS_API void xcsEndgrent(void* groupFile);
XCS_API int xcsGetgrgid(gid_t gid, struct group* record, char* buffer, size_t length,
                        struct group** result);
XCS_API int xcsGetgrnam(const char* name, struct group* record, char* buffer, size_t length,
                        struct group** result);
XCS_API int xcsSetpwent(void* userFile);
XCS_API void xcsEndpwent(void* userFile);
XCS_API int xcsGetpwuid(uid_t uid, struct passwd* record, char* buffer, size_t length,
                        struct passwd** result);
XCS_API int xcsGetpwnam(const char* name, struct passwd* record, char* buffer, size_t length,
                        struct passwd** result);
XCS_API char* xcsCtime(const time_t* time, char* buffer);
XCS_API struct tm* xcsGmtime(const time_t* time, struct tm* result);
XCS_API struct tm* xcsLocaltime(const time_t* time, struct tm* result);
XCS_API int xcsOpenlog(const char* ident, int options, int facility, void* syslogData);
XCS_API void xcsSyslog(int priority, void* syslogData, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Socket calls of the socket waits, passed on unchanged.
XCS_API int cma_accept(int socket, struct sockaddr* address, socklen_t* length);
XCS_API int cma_close(int descriptor);
XCS_API int cma_connect(int socket, const struct sockaddr* address, socklen_t length);
XCS_API int cma_select(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
                       struct timeval* timeout);
XCS_API int cma_socket(int domain, int type, int protocol);

// Access of the real user and group to a path: the result of access().
XCS_API int xufCheckEffectiveRights(const char* path, int mode);
// select that stays responsive to cancellation and trace changes on long
// waits (20-second slices).
XCS_API int xcsSelect(int count, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet,
                      struct timeval* timeout);
XCS_API xcsRC xcsSleep(u32 seconds);
XCS_API int xcsUSleep(u32 microseconds);
XCS_API int xcsYield(void);
// Writes length zero bytes in 1024-byte pieces: -1 on a write error, else
// the result of the last write.
XCS_API int fclear(int descriptor, u32 length);

// Asynchronous signal handling (the monitor thread).
XCS_DATA u32 xehInitialiseAsySignalHandlingCount;
XCS_DATA u32 xehInitialiseAsySignalHandlingOpen;
XCS_API xcsRC xehInitialiseAsySignalHandling(void);
XCS_API xcsRC xehTerminateAsySignalHandling(void);
XCS_API xcsRC xehStartAsySignalMonitor(void);
XCS_API xcsRC xehStopAsySignalMonitor(void);

// Time and value queries.
//
// A time value is a 64-bit count of milliseconds since 1 January 1970, kept
// as two words with the high word first (8 bytes, as stored and sent).
struct xcsTIMEVALUE {
  u32 High;
  u32 Low;
};
static_assert(sizeof(xcsTIMEVALUE) == 8);
inline std::uint64_t xcsTimeValueMillis(const xcsTIMEVALUE& v) {
  return (static_cast<std::uint64_t>(v.High) << 32) | v.Low;
}

// A unique tag: {seconds, counter}, unique within a subpool.
struct xcsUNIQUETAG {
  u32 Seconds;
  u32 Counter;
};
static_assert(sizeof(xcsUNIQUETAG) == 8);

// Options of xcsQueryDateTime and xcsQueryDateTime2.
inline constexpr u16 xcsDATETIME_LOCAL = 1;
inline constexpr u16 xcsDATETIME_UTC = 2;

XCS_API void xpaGetTime(u32* seconds, u32* microseconds);
XCS_API xcsRC xcsQueryTime(xcsTIMEVALUE* time);
XCS_API xcsRC xcsEstablishTime(void);
XCS_API xcsRC xcsInqEstablishedTime(xcsTIMEVALUE* time);
// 12 bytes "YYYY-MM-DD  " and 8 bytes "HH.MM.SS", without NUL.
XCS_API xcsRC xcsQueryDateTime(u16 option, char* date, char* time);
// The locale's date and time, each followed by a blank, NUL-terminated, at
// most size - 2 characters.
XCS_API xcsRC xcsQueryDateTime2(u16 option, char* date, char* time, u16 dateSize,
                                u16 timeSize);
// Message-descriptor date "YYYYMMDD" and time "HHMMSShh" (UTC, no NUL).
XCS_API xcsRC xcsQueryPutDateTime(char* date, char* time);
XCS_API xcsRC xcsInqEstablishedPutDateTime(char* date, char* time);
// *length: buffer size in, the value's full length out.
XCS_API xcsRC xcsQueryValueForSubpool(HSUBPOOL subpool, u16 selector, void* buffer,
                                      u16* length);
XCS_API xcsRC xcsQueryValue(u16 selector, void* buffer, u16* length);
// 0 when the process exists; xecP_E_INVALID_PID when it does not, and for
// ids of 0 or less (those name process groups, not a process).
XCS_API xcsRC xcsCheckProcess(i32 pid);
// 1 when the process may be alive, 0 when it is gone or the id is 0 or less.
XCS_API int xcsIsProcessAlive(i32 pid);
// First word of the process's command line, in one static area of the
// library ("unknown" when it cannot be read).
XCS_API const char* GetPidName(i32 pid);
XCS_API xcsRC xcsGetUniqueTag(xcsUNIQUETAG* tag, HSUBPOOL subpool);
