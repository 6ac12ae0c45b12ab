// Private control blocks of the common-services library: the process
// control block xihProcess and the Common Services Control Block CSCtrl,
// plus the library-internal calls between its units.
//
// Nothing here is visible outside the library; other components reach these
// blocks only through the interface functions.
#pragma once

#include <unistd.h>

#include <initializer_list>

#include "xcs.h"
#include "unix/xehstate.h"

#if VKM_THREADED
#include <pthread.h>
#endif

inline constexpr u32 xcsPATH_LEN = 4096;

// A recursive in-process mutex handle ("xgtm" block), NULL before creation.
struct xgtThreadMutex;
using HTMTX = xgtThreadMutex*;

// ---------------------------------------------------------------------------
// Process control block: one static block per process, eyecatcher "XIHP".
// It holds pointers and is never shared, so it takes native sizes and
// Length holds sizeof(xihProcessBlock) of the build.
//
// xihPID is the id of the process that owns the block: stamped at process
// start-up and again in a forked child (fork handler and xcsClearCS), so
// that a child never takes locks or writes records under its parent's id.
// ---------------------------------------------------------------------------
struct xihProcessBlock {
  char EyeCatcher[4];  // "XIHP"
  u32 Length;
  i32 xihPID;
  // Thread registry: the list of every thread block of the process.
  // RegistryLock guards the links, ThreadCounter and the thread counts; it
  // is a leaf of the lock order (lib/cs/README.md: only trace is taken while
  // it is held) and never held across a wait or a first-failure record.
  u32 ThreadCounter;
  XIHT* FirstThread;
  XIHT* LastThread;
  XIHT* DefunctList;
  XIHT* CorruptedList;
#if VKM_THREADED
  pthread_mutex_t RegistryLock;
#endif
  u32 Threaded;
  // Trace state.
  u32 TraceActive;
  i32 xihTraceLockMutex;    // semaphore id of the machine-wide trace lock, -1
  i32 TraceControlShmid;    // -1 until attached
  void* TraceControlArea;
  char TraceFileName[xcsPATH_LEN];
  i32 TraceFd;              // -1 while no file is open
  u32 TraceOptions;
  u32 TraceSizeLimit;
  u32 TraceFileState;
  u32 TraceControlIndex;
  // Signals.
  u32 ProactiveSignalMonitor;
  u32 NoSignalTakeover;
  xehSignalState Signals;
  // Service module.
  u32 ServiceInitTermPresent;
  u32 ServiceTracePresent;
  u32 ServicePDCRPresent;
  xcsServiceInitTermFn* ServiceInitTerm;
  xcsServiceTraceFn* ServiceTrace;         // called by trace
  xcsServicePDCRFn* ServicePDCR;           // called by first-failure records
  void* ServiceModule;                     // loader's handle, NULL when none
  u32 ProcessNotified;
#if VKM_THREADED
  HTMTX ProcessMutex;  // serialises first-failure records
#endif
};

XCS_DATA xihProcessBlock xihProcess;

// The caller's process id as locks and owner fields record it: the process
// block's, which is stamped again in a forked child; getpid() before the
// block is set up.
inline i32 xihSelfPid() {
  return xihProcess.xihPID > 0 ? xihProcess.xihPID : static_cast<i32>(getpid());
}
// A thread block's thread number; 0 without a block.
inline u32 xihThreadNumber(const XIHT* t) { return t != nullptr ? t->xihTid : 0; }
XCS_DATA u32 xihProcessBlockIsInitialized;

// ---------------------------------------------------------------------------
// Common Services Control Block: private heap memory while the process holds
// a connection, eyecatcher "XIH ".  Native sizes; Length holds
// sizeof(xcsControlBlock) of the build.  Changed only under htmtxCSCtrl
// (threaded build), except the lists that carry their own locks.
// ---------------------------------------------------------------------------
struct xcsListHeader {
  u32 Count;
  u32 Capacity;
  void* Entries;
};

// Process conversion state (lib/cs/ktlxcnvx.cpp builds it, the conversion
// units read it).  Written only by xxxInitialize and xxxTerminate, apart from
// the newline setting, which is written once under the exclusive conversion
// lock.
struct xcsConvLock;
struct xcsConversionState {
  i32 DefaultCCSID;        // the process CCSID: 819 until the locale's is found
  i32 DefaultAsciiCCSID;   // defaults of ccsid.tbl, 0 = none
  i32 DefaultEbcdicCCSID;
  void* PData;             // lead-byte ranges, entries 0..PCount-1
  u32 PCount;
  void* EData;             // EUC code-set widths, entries 1..ECount
  u32 ECount;
  u32 NodeCount;           // CCSID records in CSCtrl->CodeSetTree
  xcsConvLock* Lock;       // threaded build: the table cache lock
  u32 NewlineRead;         // ConvEBCDICNewline read (or defaulted)
  char Newline[20];
  u32 BadLineCount;        // bad ccsid.tbl lines seen by the last initialisation
  u32 BadLineMessages;     // messages written for them
};

struct xcsControlBlock {
  char EyeCatcher[4];  // "XIH "
  u32 Length;
  u32 Initialised;
  i32 xihAllInitsCount;
  u32 xihTimerSet;
  u32 AlarmFlag;
  char UserName[8];    // blank-padded, or "UNKNOWN\0"
  u32 RealUid;
  xcsConversionState Conversion;
  xcsListHeader* SetConnections;
#if VKM_THREADED
  HTMTX SetConnectionLock;
#endif
  void* SystemSubpool;
  i32 SubpoolsLockId;  // 0 while not opened
  char DataPathPrefix[xcsPATH_LEN];
  u32 RestrictedRead;        // 1 once qm.ini was opened and read
  u32 RestrictedMode;        // 1 when an application group is set
  char ApplicationGroup[12]; // the group's name, NUL-terminated
  u32 RestrictedIniState;    // xgrINI_*: what the last look at qm.ini found
  u32 RestrictedGid;
  u32 ExitPathRead;
  u32 ExitPathFound;
  char ExitPath[xcsPATH_LEN];
  u8 Options;          // bit 0: scan memory blocks
  u32 NewlineConversionPresent;
  u8 NewlineConversion[20];
  void* CodeSetTree;
  xcsListHeader SubpoolConnections;
};
inline constexpr u8 xcsOPT_SCAN_MEMORY_BLOCKS = 0x01;
// RestrictedIniState: not looked at yet, read, missing, present but unreadable.
inline constexpr u32 xgrINI_NOT_LOOKED = 0;
inline constexpr u32 xgrINI_READ = 1;
inline constexpr u32 xgrINI_MISSING = 2;
inline constexpr u32 xgrINI_UNREADABLE = 3;

XCS_DATA xcsControlBlock* CSCtrl;

#if VKM_THREADED
XCS_DATA HTMTX htmtxProcess;
XCS_DATA HTMTX htmtxCSCtrl;
XCS_DATA pthread_once_t xihProcessOnceBlock;  // the process block's one-time set-up
#endif

// ---------------------------------------------------------------------------
// Internal calls between units.
// ---------------------------------------------------------------------------

// Data root of this installation: the build setting, or VKM_DATA_ROOT from
// the environment of a process whose ids are not raised (tests use that).
const char* xcsDataRoot();

// Machine-wide objects (trace lock and area, debug-log segment, shared
// files) are trusted only when made and owned by root or the installation's
// user "vkm"; xcsInstallationGroup is the group "vkm", (gid_t)-1 without one.
bool xcsIsTrustedOwner(uid_t uid);
gid_t xcsInstallationGroup();

// Inside the synchronous-signal handler (Flags bit of the calling thread's
// block): only pre-allocated buffers, write(2) and try-locks from there on.
bool xcsInSyncHandler();
// What a record written inside the handler left out because a lock was
// busy: bits set by the units that tried the lock, read by the record.
inline constexpr u32 xcsSKIPPED_LOG = 0x1;    // error-log mutex or file lock
inline constexpr u32 xcsSKIPPED_TRACE = 0x2;  // the trace file's lock
extern thread_local u32 xcsHandlerSkipped;
// The record of the synchronous-signal handler: its chain lives on the
// handler's stack and is neither checked against the thread nor freed.
void xcsPDCRFromHandler(u16 comp, u16 fn, u32 probe, u32 rc, XMSA inserts, DumpChain* chain);
// Date "YYYY-MM-DD" and time "HH:MM:SS UTC" without the time-zone lock or
// the locale (safe inside a signal handler).
void xcsSignalSafeDateTime(char* date, size_t dateSize, char* time, size_t timeSize);

// A trace text formatted like printf (cut at 512 bytes), written only while
// trace is on for the calling thread.
void xtrTextf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// First-failure record for a failed system call: Arith1 errno, Comment1
// "'<strerror>' from <call>.".
// A dump area of a first-failure record (the length is cut to 0xFFFF).
struct xcsDumpArea {
  const char* Name;
  const void* Address;
  size_t Length;
};
// The chain of the areas, in order; null for none.
DumpChain* xcsDumpChainOf(std::initializer_list<xcsDumpArea> areas);
// The record of a failed system call: code xecF_E_UNEXPECTED_SYSTEM_RC,
// errno as first number, "'<error text>' from <call>." as first comment,
// then the dump areas in order and, with dumpText, the error text as the
// area "strerror"; options go to xcsPDCR.
void xcsRecordSystemError(u16 component, u16 function, u32 probe, int err, const char* call,
                          std::initializer_list<xcsDumpArea> areas = {}, u16 options = 0,
                          bool dumpText = false);
// The comment of that record, for callers that build the record themselves.
void xcsSystemErrorComment(int err, const char* call, char* comment, size_t size);
// First-failure record for an unexpected code from another service.
void xcsRecordUnexpectedRC(u16 component, u16 function, u32 probe, xcsRC received);

// The stop codes, which every caller passes on as they are.
inline constexpr bool xcsIsStopCode(xcsRC rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }
// The common end of a call that failed: a stop code is returned as it is;
// any other code is recorded as unexpected (xcsRecordUnexpectedRC) and
// becomes xecSTOP.
xcsRC xcsStopUnlessStopped(u16 component, u16 function, u32 probe, xcsRC received);

// Calls into units whose interfaces are declared here until their own
// headers exist.
XCS_API xcsRC xtrReleaseCtlMem(void);
XCS_API xcsRC xtmStopTimerThread(void);

// Subpools (the machine-wide subpools lock and the connection registry).
struct xihSubpoolCtl;  // shared "XIHQ" block
// One entry of the process's subpool connection list (CSCtrl's
// SubpoolConnections: Count, Capacity, Entries), kept sorted by Handle.Shmid.
// What the process itself knows of a shared subpool it attached: the name
// and data path prefix its caller gave (checked against the control block
// at attach), the creator's process id as seen then, and the exit path it
// read from the queue manager's qm.ini.  Private memory: other processes
// can rewrite the control block's copies, so paths, exit paths and the
// creator are taken from here only.
struct xihSubpoolOwn {
  char Name[64];
  char Prefix[xcsPATH_LEN];
  i32 Creator;
  u32 ExitPathRead;
  u32 ExitPathFound;
  char ExitPath[xcsPATH_LEN];
};
struct xihSubpoolConn {
  xihSubpoolCtl* Subpool;  // control block as attached in this process
  HSUBPOOL Handle;
  xihSubpoolOwn* Own;  // allocated with the entry, freed with it
};
// Fills the process's own record of an attached subpool (after
// xihAddSPConnToList); xecSTOP when the subpool is not in the list.
xcsRC xihRecordSubpoolOwn(const xihSubpoolCtl* subpool, const char* name, const char* prefix,
                          i32 creator);
// The own record of an attached subpool; nullptr when the process has not
// attached it.  Valid while the process stays attached.
const xihSubpoolOwn* xihSubpoolOwnOf(const xihSubpoolCtl* subpool);
// "<own prefix>/qmgrs/<own name>", with "/<leaf>" when leaf is given;
// false (out empty) when the subpool is not attached or the path is cut.
bool xihSubpoolDirectory(const xihSubpoolCtl* subpool, const char* leaf, char* out, size_t size);
// Opens <prefix>/qmgrs/<name>[/<leaf>] as a directory descriptor, trusting
// the prefix and following no link below it; -1 with errno on failure.
int xihOpenSubpoolDirAt(const char* prefix, const char* name, const char* leaf);
// The same from the process's own record of an attached subpool.
int xihOpenSubpoolDir(const xihSubpoolCtl* subpool, const char* leaf);
// Opens dir when it is, exactly, the shmem directory of a subpool the
// process attached (from its own records); -1 otherwise.
int xihOpenOwnShmemDirectory(const char* dir);
xcsRC GetSubpoolsLock();
xcsRC ReleaseSubpoolsLock();
// Opens (creating on first use) the machine-wide subpools-lock set and
// keeps its id in CSCtrl->SubpoolsLockId.
xcsRC AccessSubpoolsLock();
xcsRC RegisterConnection(xihSubpoolCtl* subpool);
xcsRC UnRegisterConnection(xihSubpoolCtl* subpool, u32* stillConnected);
xcsRC InitPersistentSharedSubpool(u16 scope, u16 attributes, const char* name,
                                  const char* prefix, xihSubpoolCtl** out);
xcsRC InitNonPersistentSharedSubpool(u16 scope, u16 attributes, const char* name,
                                     const char* prefix, xihSubpoolCtl** out);
xcsRC InitPrivateSubpool(u16 scope, u16 attributes, const char* name, const char* prefix,
                         xihSubpoolCtl** out);
xcsRC InitClientSubpool(u16 scope, u16 attributes, const char* name, const char* prefix,
                        xihSubpoolCtl** out);
xcsRC InitExistingSubpool(xihSubpoolCtl* subpool);
xcsRC DisconnectFromSharedSubpool(xihSubpoolCtl** subpool);
xcsRC DestroySharedSubpool(xihSubpoolCtl** subpool);
// Handle of a subpool control block, and its name as the process knows it
// ("" when not attached).
HSUBPOOL xihSubpoolHandle(const xihSubpoolCtl* subpool);
const char* xihSubpoolName(const xihSubpoolCtl* subpool);
// Exit path of a queue-manager subpool (qm.ini "EXITPATH:" key
// "EXITSDEFAULTPATH"): read 1 once the file was read, found 1 when the key
// was there, path (xcsPATH_LEN bytes) the ":"-separated directories.
void xihSubpoolExitPath(const xihSubpoolCtl* subpool, u32* read, u32* found, char* path);
XCS_API xcsRC xihHANDLEtoSUBPOOLFn(HSUBPOOL handle, xihSubpoolCtl** subpool);
// 0 when the process is connected to a subpool of that name, else
// xecI_E_NO_SUCH_SUBPOOL.
XCS_API xcsRC xihIsSubpoolConn(const char* name);
// Quick cells and cell handles.
XCS_API xcsRC xcsHQCtoPTRFn(const HQC* cell, void** address);
XCS_API xcsRC xcsAllocateQuickCell(HQCB block, HQC* cell);
XCS_API xcsRC xcsFreeQuickCell(HQCB block, HQC cell);
// Reaps ended child processes without waiting.
XCS_API xcsRC xcsTidyZombieChildren(void);
// In a forked child: detach the extents of every inherited set connection
// and drop the connections (shared memory is not changed).
void xstDropInheritedSetConnections();
// Thread destructors registered for the calling thread (run when its last
// connection ends).
void xihRunThreadDestructors(XIHT* thread);
