// Signal state of the process, kept in the process control block.  Owned by
// the signal handling units (synchronous faults and the asynchronous signal
// monitor); other units read only the flags they are told about.
#pragma once

#include <csignal>
#include "xcsbase.h"
#if VKM_THREADED
#include <pthread.h>
#endif

struct xgtThreadMutex;

// Order of the five action records: SIGSEGV, SIGFPE, SIGALRM, SIGBUS, SIGILL.
inline constexpr int xehACTION_SLOTS = 5;
inline constexpr int xehSLOT_SEGV = 0;
inline constexpr int xehSLOT_FPE = 1;
inline constexpr int xehSLOT_ALRM = 2;
inline constexpr int xehSLOT_BUS = 3;
inline constexpr int xehSLOT_ILL = 4;

// Action flags: what to do with a fault nobody recovers from
// ("VKS_ACTION_ON_EXCEPTION"), and how SIGCHLD is caught.
inline constexpr u8 xehACT_ABORT = 0x01;
inline constexpr u8 xehACT_ABORT_ALL = 0x02;
inline constexpr u8 xehACT_HANG = 0x04;
inline constexpr u8 xehACT_HANG_ALL = 0x08;
inline constexpr u8 xehACT_SIGCHLD_SIGACTION = 0x10;

struct xehSignalState {
  u32 NoSignalTakeover;                     // 1 in an application process
  u8 ActionFlags;                           // xehACT_*
  struct sigaction LibraryActions[xehACTION_SLOTS];
  u32 SigchldHandlerInstalled;
  u32 SyncActionsSaved;                     // 1 while the fault actions are ours
  i32 ProcessVerbNesting;                   // build without threads only
  struct sigaction SavedActions[xehACTION_SLOTS];
  // Asynchronous signal monitor (owned by the monitor unit).
  u32 xihAsySignalMonitorTid;               // thread number; 0 none, ~0 starting;
                                            // stored atomically (new pool threads
                                            // read it without the lock)
  void* AsyHandlers;                        // registrations, newest first
  void* ReplacedHandlers;                   // SIGCHLD actions replaced via sigaction
  u32 MonitorStartedAtSetUp;                // 1: xehInitialize started the monitor
  // Registration lock: recursive in-process mutex guarding AsyHandlers and
  // the monitor's start and stop.  Taken before the thread registry lock.
  xgtThreadMutex* AsyHandlerLock;
  // Guards ReplacedHandlers; created once per process before first use.
  xgtThreadMutex* ReplacedHandlerLock;
#if VKM_THREADED
  // Start handshake with the monitor thread: MonitorStarted is waited on
  // with the thread registry lock, which also guards MonitorPosted.
  pthread_cond_t MonitorStarted;
#endif
  u32 MonitorPosted;
};

// Library-wide switches of the synchronous handling.  Changed only by
// xehInitialize / xehTerminate (under htmtxCSCtrl) and, in the build without
// threads, at the first verb entry; read by the fault handler.
extern u32 xehHandleSync;  // 0: synchronous handling switched off
extern u32 xihVKContext;   // 1: every thread of this process counts as ours
