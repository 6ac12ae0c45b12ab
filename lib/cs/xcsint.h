// Private control blocks of the common-services library: the process
// control block xihProcess and the Common Services Control Block CSCtrl.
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
  i32 SubpoolsLockId;  // xcsIPC_NONE while not opened (0 is a valid set id)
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
// A cached System V id that names nothing yet.  The kernel hands out 0 as
// the first id of an IPC namespace, so 0 never stands for "none".
inline constexpr i32 xcsIPC_NONE = -1;
// RestrictedIniState: not looked at yet, read, missing, present but unreadable.
inline constexpr u32 xgrINI_NOT_LOOKED = 0;
inline constexpr u32 xgrINI_READ = 1;
inline constexpr u32 xgrINI_MISSING = 2;
inline constexpr u32 xgrINI_UNREADABLE = 3;

XCS_DATA xcsControlBlock* CSCtrl;
// The block is made and dropped while the signal monitor, started first,
// may already look at it: both sides go through these.
inline xcsControlBlock* xcsControl() { return __atomic_load_n(&CSCtrl, __ATOMIC_ACQUIRE); }
inline void xcsSetControl(xcsControlBlock* block) { __atomic_store_n(&CSCtrl, block, __ATOMIC_RELEASE); }

#if VKM_THREADED
XCS_DATA HTMTX htmtxProcess;
XCS_DATA HTMTX htmtxCSCtrl;
XCS_DATA pthread_once_t xihProcessOnceBlock;  // the process block's one-time set-up
#endif

// The calls between the library's units live in the headers of the units
// that own them: records (ktlxffst.h) and trace text (ktlxtrcx.h), used by
// every unit, are included here; the installation (ktlxinit.h), subpools
// (xihsubpool.h), sets and quick cells (ktlxshm.h, ktlxshqc.h) and threads
// (unix/ktlxthrd.h) are included by the units that use them.
#include "ktlxffst.h"
#include "ktlxtrcx.h"
#include "xcslockrank.h"

// The ranks of the library's lock order (README.md "Lock order") as the
// lock-order watch of test builds numbers them: after every rank of the
// kernel's table (lib/lqm/README.md), whose locks all come first.
namespace csrank {
inline constexpr u32 kAfterKernel = 32;
inline constexpr u32 SetConnections = kAfterKernel + 4;  // the set-connection lock
inline constexpr u32 Set = kAfterKernel + 7;             // a set lock
inline constexpr u32 ExtentList = kAfterKernel + 7;      // a set's extent-list lock
inline constexpr u32 Extent = kAfterKernel + 8;          // an extent's lock
inline constexpr u32 SemList = kAfterKernel + 8;         // EventListLock, MutexListLock
inline constexpr u32 Cells = kAfterKernel + 9;           // a quick-cell block's lock
}  // namespace csrank

