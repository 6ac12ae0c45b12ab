// Signal state of the process, kept in the process control block.  Owned by
// the signal handling units (synchronous faults and the asynchronous signal
// monitor); other units read only the flags they are told about.
#pragma once

#include <csignal>
#include "xcsbase.h"
#if VKM_THREADED
#include <pthread.h>
#endif

// Order of the five action records: SIGSEGV, SIGFPE, SIGALRM, SIGBUS, SIGILL.
inline constexpr int xehACTION_SLOTS = 5;

struct xehSignalState {
  u32 NoSignalTakeover;                     // 1 in an application process
  u8 ActionFlags;                           // VKS_ACTION_ON_EXCEPTION bits, 0x10 SIGCHLD
  struct sigaction LibraryActions[xehACTION_SLOTS];
  u32 SigchldHandlerInstalled;
  u32 SyncActionsSaved;
  i32 ProcessVerbNesting;                   // build without threads only
  struct sigaction SavedActions[xehACTION_SLOTS];
  // Asynchronous signal monitor (owned by the monitor unit).
  u32 xihAsySignalMonitorTid;               // thread number; 0 none, ~0 starting
#if VKM_THREADED
  pthread_mutex_t AsyHandlerLock;
  pthread_cond_t MonitorStarted;
#endif
  void* AsyHandlers;                        // registered handler lists
  u32 MonitorStartedAtSetUp;
};
