// The logger's operating-system layer: files, processes, signals and
// System V message queues.
//
// Every operation returns 0 or a code of the hrcE_VKLO family (hlgint.h);
// an errno that has no code of its own is recorded once with a first-
// failure record and reported as hrcE_VKLO_UNEXPECTED_OS_ERROR.  Missing
// arguments give hrcE_VKLO_INVALIDPARM.  The operations are internal to
// the logger (VKL_INTERNAL): other components never call them.
#pragma once

#include <cstddef>
#include <dirent.h>

#include "hlgint.h"

// ---------------------------------------------------------------------------
// Files (ktlvklf.cpp).
// ---------------------------------------------------------------------------

// Open modes of vkloopenp.
inline constexpr u32 vkloOPEN_EXISTING = 0;
inline constexpr u32 vkloOPEN_EXCLUSIVE = 1;     // create; fail when it exists
inline constexpr u32 vkloOPEN_TRUNCATE = 2;      // create or truncate
inline constexpr u32 vkloOPEN_CREATE = 3;        // create when missing
inline constexpr u32 vkloOPEN_READ = 0;          // or 4
inline constexpr u32 vkloOPEN_WRITE = 8;
inline constexpr u32 vkloOPEN_READ_WRITE = 12;
inline constexpr u32 vkloOPEN_SYNC = 64;         // O_DSYNC: written data is on disk
// Modes the logger uses.
inline constexpr u32 vkloMODE_READ_EXISTING = 0x34;
inline constexpr u32 vkloMODE_UPDATE_EXISTING = 0x5c;
inline constexpr u32 vkloMODE_NEW_EXTENT = 0x5e;
inline constexpr u32 vkloMODE_NEW_CONTROL_FILE = 0x4d;
inline constexpr u32 vkloMODE_CHECK_EXISTING = 0x4c;
inline constexpr u32 vkloMODE_CREATE_WHEN_MISSING = 0x4f;
inline constexpr u32 vkloMODE_MARKER = 0x0a;

// One entry of a directory search (280 bytes).
//   offset  0 u8[12]  Reserved
//          12 u32     Size           bytes
//          16 u32     Allocated      block size x blocks
//          20 u8[2]   Reserved
//          22 u8      NameLength
//          23 char[256] Name         NUL-terminated
//         279 u8      Pad
struct vkloFindEntry {
  u8 Reserved1[12];
  u32 Size;
  u32 Allocated;
  u8 Reserved2[2];
  u8 NameLength;
  char Name[256];
  u8 Pad;
};
static_assert(sizeof(vkloFindEntry) == 280);
static_assert(offsetof(vkloFindEntry, Size) == 12 && offsetof(vkloFindEntry, NameLength) == 22 &&
              offsetof(vkloFindEntry, Name) == 23);

// A directory search in progress.  It holds a directory stream, which only
// the opening process can use, so it lives in that process's private
// memory (never in the logger's shared set).
struct vkloFindHandle {
  DIR* Stream;
  char Directory[1024];
  char Pattern[256];
  u32 Reserved;
};

VKL_INTERNAL u32 vkloopenp(const char* path, u32 mode, u32 permissions, int* descriptor);
VKL_INTERNAL u32 vkloclose(int descriptor);
VKL_INTERNAL u32 vklobufreset(int descriptor);
VKL_INTERNAL u32 vkloread(int descriptor, void* buffer, u32 length, u32* got);
VKL_INTERNAL u32 vklowrite(int descriptor, const void* buffer, u32 length, u32* written);
VKL_INTERNAL u32 vkloseek(int descriptor, i32 offset, u32 whence, u32* position);
VKL_INTERNAL u32 vklochgfileptr(int descriptor, i32 offset, u32 whence, u32* position);
VKL_INTERNAL u32 vklonewsize(int descriptor, u32 size);
// operation 1 write lock, 2 read lock, 3 unlock; flag must be 1.
VKL_INTERNAL u32 vkloflock(int descriptor, u32 operation, u8 flag);
VKL_INTERNAL u32 vklodelete(const char* path);
VKL_INTERNAL u32 vklodeletedir(const char* directory);
// 0 moved; 1 the target existed and nothing was moved.
VKL_INTERNAL u32 vklomove(const char* source, const char* target);
VKL_INTERNAL u32 vklomkdirp(const char* path, u32 permissions);
VKL_INTERNAL u32 vklormdir(const char* path);
VKL_INTERNAL u32 vklochdir(const char* path);
VKL_INTERNAL u32 vkloqcurdrvdir(u32 drive, char* buffer, u32* length);
VKL_INTERNAL u32 vkloqcurdrvname(char* letter, u32* number);
VKL_INTERNAL u32 vkloqualifydir(const char* directory, char* buffer, u32* length);
VKL_INTERNAL u32 vklosearchpath(u32 currentFirst, const char* searchPath, const char* name,
                                char* buffer, u32 length);
VKL_INTERNAL u32 vklofindf(const char* path, vkloFindHandle** handle, vkloFindEntry* entries,
                           u32* count);
VKL_INTERNAL u32 vklofindn(vkloFindHandle* handle, vkloFindEntry* entries, u32* count);
VKL_INTERNAL u32 vklofindclose(vkloFindHandle* handle);
// 1 when name matches the pattern; a "*.*" in the pattern is cut to "*".
VKL_INTERNAL u32 vklopmatch(char* pattern, const char* name, u32 caseSensitive);
VKL_INTERNAL u32 vkloumask(void);
VKL_INTERNAL u32 vklogdev(void);
VKL_INTERNAL u32 vklopathsyntax(const char* path);
VKL_INTERNAL u32 vkloderr(fn11::Row function, int error);

// ---------------------------------------------------------------------------
// Processes, signals and message queues (ktlvklo.cpp).
// ---------------------------------------------------------------------------

// Modes of vkloexec and vkloexec2.
inline constexpr u32 vkloEXEC_DETACHED = 4;  // no controlling files, reparented
inline constexpr u32 vkloEXEC_RUN = 6;       // vkloexec2: run to its end

// Termination kinds of vklowchd.
inline constexpr u32 vkloCHILD_ENDED = 0;
inline constexpr u32 vkloCHILD_BUS_OR_POWER = 0x100;  // signals 7 and 30
inline constexpr u32 vkloCHILD_SIGNALLED = 0x101;     // any other signal; stopped
inline constexpr u32 vkloCHILD_KILLED = 0x102;        // signals 9, 18 and 19

struct vkloChildStatus {
  u32 Kind;
  i32 Code;  // exit status; -1 for a stopped child
};

struct vkloProcessIds {
  i32 Parent;  // -1 when the parent is process 1
  i32 Self;
  i32 Zero;
};

using vkloHandler = void (*)(int);

// Signal groups of vkloGroupSignals.
inline constexpr u32 vkloSIG_TERMINATION = 1;
inline constexpr u32 vkloSIG_FAULTS = 2;
inline constexpr u32 vkloSIG_ALL = 3;
inline constexpr u32 vkloSIG_JOB_CONTROL = 4;

// A queue: key 0 for a private queue or one opened by number.
struct vkloQueueHandle {
  i32 Key;
  i32 Id;
};
static_assert(sizeof(vkloQueueHandle) == 8);

// A message: a u32 word, then the text.  To a send the word gives the text
// size; to a receive, the text's capacity, and it receives the size.
struct vkloMessage {
  u32 Size;
  char Text[1];
};

// Receive flags of vklorque2.
inline constexpr u32 vkloRQ_NO_WAIT = 0x2;
inline constexpr u32 vkloRQ_TRUNCATE = 0x4;
inline constexpr u32 vkloRQ_ANY_TYPE = 0x10;
inline constexpr u32 vkloRQ_BY_PRIORITY = 0x20;  // overrides vkloRQ_ANY_TYPE
inline constexpr u32 vkloRQ_REPORT_SIGNAL = 0x40;
// Highest message priority of vklowque.
inline constexpr u32 vkloMAX_PRIORITY = 15;

VKL_INTERNAL u32 vkloexec(const char* program, const char* arguments, const char* environment,
                          u32 mode, u32 reserved1, u32 reserved2, i32* pid);
VKL_INTERNAL u32 vkloexec2(const char* program, const char* arguments, const char* environment,
                           u32 mode, u32 reserved1, u32 reserved2, i32* pid,
                           vkloChildStatus* status);
VKL_INTERNAL u32 vkloexecs(const char* program, const char* arguments, const char* environment,
                           i32 queueId, i32* pid);
VKL_INTERNAL void vkloexit(i32 how, i32 code);
VKL_INTERNAL u32 vklogpid(vkloProcessIds* ids);
VKL_INTERNAL i32 vklogetmypid(void);
VKL_INTERNAL u32 vklohsig(int signal, vkloHandler handler, vkloHandler* previous);
VKL_INTERNAL u32 vkloGroupSignals(u32 group, vkloHandler handler);
VKL_INTERNAL u32 vklorest(u32 seconds);
VKL_INTERNAL u32 vklossig(int signal, i32 pid);
VKL_INTERNAL u32 vklowchd(i32 pid, vkloChildStatus* status);
VKL_INTERNAL u32 vklogmt(u32* seconds);

// name: at least 17 bytes.
VKL_INTERNAL u32 vkloique(vkloQueueHandle* handle, char* name);
VKL_INTERNAL u32 vklooque(vkloQueueHandle* handle, const char* name, u32 mode);
VKL_INTERNAL u32 vklocque(vkloQueueHandle* handle);
VKL_INTERNAL u32 vklodque(vkloQueueHandle* handle);
VKL_INTERNAL u32 vklowque(vkloQueueHandle* handle, vkloMessage* message, u32 priority);
// timeout: -1 for ever, else seconds (at least 1); ignored with vkloRQ_NO_WAIT.
VKL_INTERNAL u32 vklorque2(vkloQueueHandle* handle, vkloMessage* message, u32 flags,
                           i32 timeout);
VKL_INTERNAL u32 vkloqque(vkloQueueHandle* handle, u32* count);
VKL_INTERNAL i32 vklogkey(const char* name);
VKL_INTERNAL u32 vklogname(const char* prefix, u32 maximum, char* name);

VKL_INTERNAL u32 vklocvterr(int error);
VKL_INTERNAL u32 vkloerr(void);
VKL_INTERNAL u32 vklouerr(fn11::Row function, u32 probe, i32 systemResult);
