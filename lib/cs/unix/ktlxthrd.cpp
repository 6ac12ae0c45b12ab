// Threads started by the library, the per-process thread pool, operations
// on started threads by thread number, the thread-end routine, the start
// handshake with the signal monitor and the life cycle of wait sockets.
//
// A thread started by xcsCreateThread runs ThreadMain: it works one item,
// then waits idle on its wake-up condition until the next xcsCreateThread
// with the same attribute word hands it another item, or until its idle
// time-out ends it.  The thread number names one work item, not the
// operating-system thread.  The build without threads has no pool.
//
// Locks: the thread registry lock (xihProcess.RegistryLock) guards the
// thread list, the thread counter, the pool counts, xppThreadEvent,
// xppWaitingThreadEvent, every block's threadDeathEvent and the monitor
// handshake.  It is taken before a member's pool mutex, and pool mutexes are
// only ever tried (never waited for) while it is held.
//
// A member's pool flags change only under its pool mutex (which the member
// holds except while it waits idle), but the registry's scans read them
// without it, as a hint before trying the mutex: every access goes through
// poolFlags(), a relaxed atomic byte.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "xcsint.h"
#include "ktlxthcb.h"
#include "ktlxthrd.h"
#include "xihsubpool.h"

#if VKM_THREADED
namespace {
std::atomic_ref<u8> poolFlags(XIHTPOOL* p) { return std::atomic_ref<u8>(p->PoolFlags); }
bool poolFlag(XIHTPOOL* p, u8 flag) {
  return (poolFlags(p).load(std::memory_order_relaxed) & flag) != 0;
}
void setPoolFlag(XIHTPOOL* p, u8 flag) { poolFlags(p).fetch_or(flag, std::memory_order_relaxed); }
void clearPoolFlag(XIHTPOOL* p, u8 flag) {
  poolFlags(p).fetch_and(static_cast<u8>(~flag), std::memory_order_relaxed);
}

}  // namespace
#endif

void xppRecordSystemError(fn23::Row function, u32 probe, int err, const char* call, u16 options) {
  xcsRecordSystemError(function, probe, err, call, {}, options);
}

// ---------------------------------------------------------------------------
// Wait sockets.  Not traced: they run while a thread block is being set up
// or torn down, when the function stack may not be in use.
// ---------------------------------------------------------------------------
XCS_API void initSocketsForThread(XIHT* t) {
  if (t == nullptr) return;
  for (u32 i = 0; i < xihWAIT_SOCKET_SLOTS; ++i) {
    t->WaitSocket[i] = -1;
    t->WaitSocketPath[i] = nullptr;
  }
}

XCS_API void closeSubpoolSocketForThread(int slot, XIHT* t) {
  if (t == nullptr || slot < 0 || slot >= static_cast<int>(xihWAIT_SOCKET_SLOTS)) return;
  if (t->WaitSocket[slot] == -1) return;
  close(t->WaitSocket[slot]);
  t->WaitSocket[slot] = -1;
  if (t->WaitSocketPath[slot] != nullptr) {
    unlink(t->WaitSocketPath[slot]);
    xcsFreeMem(fn24::component, t->WaitSocketPath[slot]);
    t->WaitSocketPath[slot] = nullptr;
  }
}

XCS_API void closeSocketsForThread(XIHT* t) {
  for (u32 i = 0; i < xihWAIT_SOCKET_SLOTS; ++i) closeSubpoolSocketForThread(static_cast<int>(i), t);
}

// Closes the wait socket of the subpool's slot on every thread of the
// process.  A socket whose path was never recorded gets it rebuilt from the
// ids given, so that its file goes too; after a failed rebuild no further
// socket is closed, and the failure is the result, until a later rebuild
// succeeds.
XCS_API xcsRC xllTidyUpSockets(xihSubpoolCtl* subpool, i32 processId, u32 threadNumber) {
  XTR_FUNCTION(fn23::xllTidyUpSockets);
  if (subpool == nullptr || subpool->Slot >= xihWAIT_SOCKET_SLOTS) XTR_RETURN(0);
  const int slot = static_cast<int>(subpool->Slot);
  xcsRC rc = 0;
#if VKM_THREADED
  pthread_mutex_lock(&xihProcess.RegistryLock);  // the thread list
#endif
  for (XIHT* t = xihProcess.FirstThread; t != nullptr; t = t->Next) {
    if (t->WaitSocket[slot] >= 0 && t->WaitSocketPath[slot] == nullptr) {
      rc = xllFitSocketPathname(subpool, t, processId, threadNumber);
    }
    if (rc == 0) closeSubpoolSocketForThread(slot, t);
  }
#if VKM_THREADED
  pthread_mutex_unlock(&xihProcess.RegistryLock);
#endif
  XTR_RETURN(rc);
}

#if VKM_THREADED

XCS_DATA_DEF u32 xppPoolIdleMilliseconds = 90000;
namespace {
// A test may change the idle time while members wait: read atomically.
u32 idleMilliseconds() {
  return std::atomic_ref<u32>(xppPoolIdleMilliseconds).load(std::memory_order_relaxed);
}
}  // namespace
i32 numberOfPoolThreads = 0;

namespace {

// The process's thread event: signalled when a new pool thread has started
// and when a member ends while someone waits (xppWaitingThreadEvent).
// Waited on with the registry lock.
pthread_cond_t xppThreadEvent;
pthread_once_t threadEventOnce = PTHREAD_ONCE_INIT;
u32 xppWaitingThreadEvent = 0;
u32 numberOfDefunctThreads = 0;
u32 numberOfCorruptedThreads = 0;
u32 DestRecurCount = 0;

// The 64 KB and 256 KB of the original sizing were for 32-bit frames; on
// x86-64 the same call depths need about four times as much.
constexpr size_t kStackNormal = 1024 * 1024;
constexpr size_t kStackSmall = 256 * 1024;

constexpr u32 kReasonEnd = 1;
constexpr u32 kReasonWork = 2;
constexpr u32 kReasonNone = 3;
constexpr u32 kStarting = 0xFFFFFFFFu;

void initThreadEvent() {
  int rc = xppInitMonotonicCond(&xppThreadEvent);
  if (rc != 0) xppRecordSystemError(fn23::xcsCreateThread, 46, rc, "pthread_cond_init");
}

int lockRegistry() { return pthread_mutex_lock(&xihProcess.RegistryLock); }
int unlockRegistry() { return pthread_mutex_unlock(&xihProcess.RegistryLock); }
// The same, a failure recorded at the function's probe.
int lockRegistry(fn23::Row function, u32 probe) {
  const int rc = lockRegistry();
  if (rc != 0) xppRecordSystemError(function, probe, rc, "pthread_mutex_lock");
  return rc;
}
int unlockRegistry(fn23::Row function, u32 probe) {
  const int rc = unlockRegistry();
  if (rc != 0) xppRecordSystemError(function, probe, rc, "pthread_mutex_unlock");
  return rc;
}

// A thread block that cannot be freed kept on one of the registry's lists
// (defunct or corrupted): counted, flagged and pushed, under the lock.
void keepBlock(XIHT* t, u32* count, u32 flag, XIHT* XIHT::*link, XIHT** list) {
  lockRegistry();
  ++*count;
  xihSetThreadFlags(t, flag);
  t->*link = *list;
  *list = t;
  unlockRegistry();
}

XIHTPOOL* asPool(XIHT* t) {
  return t != nullptr && t->LibraryThread ? reinterpret_cast<XIHTPOOL*>(t) : nullptr;
}

// Registry lock held.  Number 0 names no work item.
XIHT* findByNumber(u32 number) {
  if (number == 0) return nullptr;
  for (XIHT* t = xihProcess.FirstThread; t != nullptr; t = t->Next) {
    if (t->xihTid == number) return t;
  }
  return nullptr;
}

// Registry lock held.  Returns false when the block is not on the list.
bool unlinkLocked(XIHT* t) {
  bool listed = false;
  for (XIHT* p = xihProcess.FirstThread; p != nullptr; p = p->Next) {
    if (p == t) {
      listed = true;
      break;
    }
  }
  if (!listed) return false;
  xihUnlinkThreadBlockLocked(t);
  return true;
}

void record(fn23::Row fn, u32 probe, xcsRC rc, XMSA inserts = xcsMakeInserts()) {
  xcsPDCR(fn, probe, rc, inserts, nullptr, 0);
}

void* ThreadMain(void* block);

}  // namespace

void xppDeadlineAfter(u32 ms, struct timespec* d) {
  clock_gettime(CLOCK_MONOTONIC, d);
  d->tv_sec += static_cast<time_t>(ms / 1000);
  d->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (d->tv_nsec >= 1000000000L) {
    d->tv_nsec -= 1000000000L;
    d->tv_sec += 1;
  }
}

int xppInitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t a;
  int rc = pthread_condattr_init(&a);
  if (rc != 0) return rc;
  rc = pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(cond, &a);
  pthread_condattr_destroy(&a);
  return rc;
}

// Registry lock held.  Only one idle member is told to end per call; each
// member that ends calls this again, so the pool empties one at a time.
void maybeCloseThreadPool() {
  XTR_FUNCTION(fn23::maybeCloseThreadPool);
  xtr_text("Running maybeCloseThreadPool");
  if (numberOfNonPoolThreads >= 1) {
    xtr_text("maybeCloseThreadPool found numberOfNonPoolThreads");
    return;
  }
  if (numberOfPoolThreads <= 0) {
    xtr_text("maybeCloseThreadPool found !numberOfPoolThreads");
    return;
  }
  if (CSCtrl == nullptr) {
    xtr_text("maybeCloseThreadPool found !CSCtrl");
    return;
  }
  for (XIHT* t = xihProcess.FirstThread; t != nullptr; t = t->Next) {
    XIHTPOOL* p = asPool(t);
    if (p == nullptr || !t->PoolMember || !poolFlag(p, xihPF_MAY_BE_SLEEPING)) continue;
    // A member that has just been given work but not yet woken still looks
    // idle; telling it to end would lose that work.
    if (poolFlag(p, xihPF_SCHEDULED_NOT_RUNNING)) continue;
    if (pthread_mutex_trylock(&p->PoolMutex) != 0) continue;
    p->reasonForWakeUp = kReasonEnd;
    pthread_cond_signal(&p->poolThreadWakeUp);
    pthread_mutex_unlock(&p->PoolMutex);
    return;
  }
}

void xppTerminatePool() {
  XTR_FUNCTION(fn23::xppTerminatePool);
  pthread_once(&threadEventOnce, initThreadEvent);
  if (lockRegistry() != 0) return;
  maybeCloseThreadPool();
  for (int i = 0; i < 10 && numberOfPoolThreads >= 1; ++i) {
    struct timespec d;
    xppDeadlineAfter(1, &d);
    xppWaitingThreadEvent = 1;
    int rc = pthread_cond_timedwait(&xppThreadEvent, &xihProcess.RegistryLock, &d);
    xppWaitingThreadEvent = 0;
    if (rc != 0 && rc != ETIMEDOUT && rc != EINTR) break;
  }
  unlockRegistry();
}

namespace {
void poolAfterForkChild() {
  // Only the forking thread exists in the child.  The registry itself is
  // handled by the thread-block unit's fork handlers, which hold its lock
  // across the fork and leave the forking thread's block as the only one;
  // here only the pool's own state starts afresh.
  xppInitMonotonicCond(&xppThreadEvent);
  xppWaitingThreadEvent = 0;
  XIHT* self = xihThreadBlock();
  numberOfPoolThreads = self != nullptr && self->PoolMember ? 1 : 0;
}
// The pool registers its own child side of fork, as every unit with
// per-process state does.
[[maybe_unused]] const int gPoolAtFork = pthread_atfork(nullptr, nullptr, poolAfterForkChild);
}  // namespace

// ---------------------------------------------------------------------------
// Starting a thread.
// ---------------------------------------------------------------------------
XCS_API xcsRC xcsCreateThread(u32* threadNumber, u16 attributes, void* (*startRoutine)(void*),
                              void* argument) {
  XTR_FUNCTION(fn23::xcsCreateThread);
  *threadNumber = 0;
  if (!xihProcess.Threaded) XTR_RETURN(xecP_E_NOT_SUPPORTED);
  if (startRoutine == nullptr) XTR_RETURN(xecP_E_INVALID_ROUTINE);
  XTR_PARMS("Attr(%d) pThread(%p) pArg(%x)", attributes, reinterpret_cast<void*>(startRoutine),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(argument)));
  pthread_once(&threadEventOnce, initThreadEvent);

  int rc = lockRegistry(fn23::xcsCreateThread, 27);
  if (rc != 0) XTR_RETURN(xecSTOP);
  const u32 tid = ++xihProcess.ThreadCounter;
  if (tid == 0) {
    record(fn23::xcsCreateThread, 48, xecSTOP, xcsMakeInserts(0, 0, "Tid overflow!"));
    unlockRegistry();
    XTR_RETURN(xecSTOP);
  }

  // Reuse an idle member with the same attribute word.
  XIHTPOOL* chosen = nullptr;
  if (numberOfPoolThreads >= 1 && CSCtrl != nullptr) {
    for (XIHT* t = xihProcess.FirstThread; t != nullptr; t = t->Next) {
      XIHTPOOL* p = asPool(t);
      if (p == nullptr || !t->PoolMember) {
        xtrTextf("rejected non-pool thread (%p)", static_cast<void*>(t));
        continue;
      }
      if (!poolFlag(p, xihPF_MAY_BE_SLEEPING)) {
        xtrTextf("rejected poolThreadP(%p) - !mayBeSleeping", static_cast<void*>(p));
        continue;
      }
      if (p->poolThreadAttr != attributes) {
        xtrTextf("rejected poolThreadP(%p) - poolThreadAttr(%d)", static_cast<void*>(p),
                  p->poolThreadAttr);
        continue;
      }
      if (poolFlag(p, xihPF_SCHEDULED_NOT_RUNNING)) {
        xtrTextf("rejected poolThreadP(%p) - scheduledButNotRunning", static_cast<void*>(p));
        continue;
      }
      int trc = pthread_mutex_trylock(&p->PoolMutex);
      if (trc == EBUSY) {
        xtrTextf("rejected poolThreadP(%p) - trylock rejected", static_cast<void*>(p));
        continue;
      }
      if (trc != 0) {
        xtrTextf("rejected poolThreadP(%p) - trylock failed", static_cast<void*>(p));
        continue;
      }
      chosen = p;
      break;
    }
  }
  if (chosen != nullptr) {
    setPoolFlag(chosen, xihPF_SCHEDULED_NOT_RUNNING);
    chosen->StartRoutine = startRoutine;
    chosen->StartArgument = argument;
    chosen->Base.xihTid = tid;
    chosen->reasonForWakeUp = kReasonWork;
    pthread_mutex_unlock(&chosen->PoolMutex);
    rc = pthread_cond_signal(&chosen->poolThreadWakeUp);
    if (rc != 0) {
      XMSA inserts = xcsMakeInserts(static_cast<u32>(rc));
      xcsPDCRS(29, xecSTOP, &inserts, chosen, chosen->Base.Length, nullptr);
      unlockRegistry();
      XTR_RETURN(xecSTOP);
    }
    *threadNumber = tid;
    xtrTextf("reusing pool thread(%p) for tid(%d)", static_cast<void*>(chosen), tid);
  }
  rc = unlockRegistry(fn23::xcsCreateThread, 28);
  if (chosen != nullptr) XTR_RETURN(0);

  // A new operating-system thread.
  xtr_text("OK, let's create a new thread");
  pthread_attr_t attr;
  rc = pthread_attr_init(&attr);
  if (rc != 0) {
    xppRecordSystemError(fn23::xcsCreateThread, 33, rc, "pthread_attr_init");
    XTR_RETURN(xecSTOP);
  }
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() {
      int drc = pthread_attr_destroy(a);
      if (drc != 0) xppRecordSystemError(fn23::xcsCreateThread, 35, drc, "pthread_attr_destroy");
    }
  } attrGuard{&attr};
  struct sched_param sp {};
  sp.sched_priority = 0;
  size_t stack = (attributes & xppSMALL_STACK) ? kStackSmall : kStackNormal;
  long minStack = sysconf(_SC_THREAD_STACK_MIN);
  if (minStack > 0 && stack < static_cast<size_t>(minStack)) stack = static_cast<size_t>(minStack);
  rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  if (rc == 0) rc = pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
  if (rc == 0) rc = pthread_attr_setschedparam(&attr, &sp);
  if (rc == 0) rc = pthread_attr_setstacksize(&attr, stack);
  if (rc != 0) {
    xppRecordSystemError(fn23::xcsCreateThread, 34, rc, "pthread_attr_setstacksize");
    XTR_RETURN(xecSTOP);
  }
  rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) {
    xppRecordSystemError(fn23::xcsCreateThread, 36, rc, "pthread_attr_setdetachstate");
    XTR_RETURN(xecSTOP);
  }

  auto* p = static_cast<XIHTPOOL*>(malloc(sizeof(XIHTPOOL)));
  if (p == nullptr) {
    xppRecordSystemError(fn23::xcsCreateThread, 21, errno, "malloc");
    XTR_RETURN(xecS_E_NONE);
  }
  xihInitThreadBlock(&p->Base, sizeof(XIHTPOOL));
  p->StartRoutine = startRoutine;
  p->StartArgument = argument;
  p->poolThreadAttr = attributes;
  p->reasonForWakeUp = kReasonNone;
  p->Base.LibraryThread = 1;
  poolFlags(p).store(xihPF_SCHEDULED_NOT_RUNNING, std::memory_order_relaxed);

  rc = lockRegistry(fn23::xcsCreateThread, 15);
  if (rc != 0) {
    free(p);
    XTR_RETURN(xecSTOP);
  }
  xihAppendThreadBlock(&p->Base);
  p->Base.xihTid = tid;
  bool started = false;
  p->StartedNote = &started;

  // The new thread inherits this thread's signal mask.  In a process whose
  // asynchronous signals belong to the monitor it is born with them blocked,
  // so a monitor started later never finds a library thread that a
  // process-directed SIGTERM could kill the process through.
  sigset_t asy;
  sigset_t creatorMask;
  bool maskChanged = false;
  if (!xehIsApplicationProcess() && xehPrepareAsySignalMask(&asy) == 0 &&
      pthread_sigmask(SIG_BLOCK, &asy, &creatorMask) == 0) {
    maskChanged = true;
  }
  rc = pthread_create(&p->Base.ThreadId, &attr, ThreadMain, p);
  if (maskChanged) pthread_sigmask(SIG_SETMASK, &creatorMask, nullptr);
  xcsRC result = 0;
  if (rc != 0) {
    unlinkLocked(&p->Base);
    free(p);
    if (rc == EAGAIN) {
      record(fn23::xcsCreateThread, 40, xecP_E_PROC_LIMIT, xcsMakeInserts(static_cast<u32>(rc)));
      result = xecP_E_PROC_LIMIT;
    } else if (rc == ENOMEM) {
      record(fn23::xcsCreateThread, 39, xecP_E_NO_RESOURCE, xcsMakeInserts(static_cast<u32>(rc)));
      result = xecP_E_NO_RESOURCE;
    } else {
      xppRecordSystemError(fn23::xcsCreateThread, 11, rc, "pthread_create");
      result = xecF_E_UNEXPECTED_SYSTEM_RC;
    }
  } else {
    // Wait, in 10 ms slices for at most 10 seconds, until the thread runs.
    u32 spinCount = 0;
    while (!started && spinCount < 1000) {
      struct timespec d;
      xppDeadlineAfter(10, &d);
      xppWaitingThreadEvent = 1;
      int wrc;
      do {
        wrc = pthread_cond_timedwait(&xppThreadEvent, &xihProcess.RegistryLock, &d);
      } while (wrc == EINTR);
      xppWaitingThreadEvent = 0;
      if (wrc == ETIMEDOUT) {
        ++spinCount;
      } else if (wrc != 0) {
        xppRecordSystemError(fn23::xcsCreateThread, 20, wrc, "pthread_cond_timedwait");
        result = xecSTOP;
        break;
      }
    }
    if (result == 0 && started) {
      // The thread may have run its work and ended already: p is not ours.
      *threadNumber = tid;
      xtrTextf("returning new tid(%d) spinCount(%d)", tid, spinCount);
    } else {
      // Give up on the work; the thread, when it runs, finds no number and
      // joins the pool idle.
      // Not started, so the block is still there (starting needs the
      // registry lock, which is held here).
      p->StartedNote = nullptr;
      p->reasonForWakeUp = kReasonNone;
      p->Base.xihTid = 0;
      xtrTextf("failed to create tid(%d)", tid);
      if (result == 0) result = xecP_E_NO_RESOURCE;
    }
  }
  rc = unlockRegistry(fn23::xcsCreateThread, 16);
  XTR_RETURN(result);
}

// ---------------------------------------------------------------------------
// The pool thread routine.
// ---------------------------------------------------------------------------
namespace {

void poolThreadRoutine(XIHTPOOL* p, int keyRc) {
  XTR_FUNCTION(fn23::poolThreadRoutine);
  XIHT* t = &p->Base;
  bool madeMutex = false;
  bool heldMutex = false;
  bool madeCond = false;
  int rc = 0;

  if (keyRc != 0) {
    xppRecordSystemError(fn23::xcsCreateThread, 14, keyRc, "pthread_setspecific");
    goto end;
  }
  clearPoolFlag(p, xihPF_MAY_BE_SLEEPING);
  rc = pthread_mutex_init(&p->PoolMutex, nullptr);
  if (rc != 0) {
    xppRecordSystemError(fn23::xcsCreateThread, 23, rc, "pthread_mutex_init");
    goto end;
  }
  madeMutex = true;
  rc = pthread_mutex_lock(&p->PoolMutex);
  if (rc != 0) {
    xppRecordSystemError(fn23::xcsCreateThread, 25, rc, "pthread_mutex_lock");
    goto end;
  }
  heldMutex = true;
  rc = xppInitMonotonicCond(&p->poolThreadWakeUp);
  if (rc != 0) {
    xppRecordSystemError(fn23::xcsCreateThread, 24, rc, "pthread_cond_init");
    goto end;
  }
  madeCond = true;

  // Membership and the count change together under the registry lock, so
  // the count stays right even for a thread whose creator gave up waiting.
  lockRegistry();
  t->PoolMember = 1;
  ++numberOfPoolThreads;
  xtrTextf("New pool thread registered for pCtl(%p) pCtl->TL.xihTid(%d)",
            static_cast<void*>(t), t->xihTid);
  clearPoolFlag(p, xihPF_SCHEDULED_NOT_RUNNING);
  if (p->StartedNote != nullptr) {
    *p->StartedNote = true;
    p->StartedNote = nullptr;
  }
  if (xppWaitingThreadEvent) {
    rc = pthread_cond_signal(&xppThreadEvent);
    if (rc != 0) xppRecordSystemError(fn23::xcsCreateThread, 45, rc, "pthread_cond_signal");
  }
  unlockRegistry();

  for (;;) {
    // A new work item.  The stack keeps this routine's own entry above the
    // underflow area, so that the work starts at the depth a fresh thread
    // has and this routine's exit still balances.
    memset(t->FunctionStack, 0, sizeof(u32) * xihSTACK_UNDERFLOW);
    t->FunctionStack[xihSTACK_UNDERFLOW] = fn23::xcsCreateThread.id();
    t->StackDepth = xihSTACK_UNDERFLOW + 1;
    xtrEstablishTraceStatus();
    clearPoolFlag(p, xihPF_SCHEDULED_NOT_RUNNING);

    if (t->xihTid == 0) {
      xtrTextf("Dispatch cancelled for pCtl(%p)", static_cast<void*>(t));
      setPoolFlag(p, xihPF_MAY_BE_SLEEPING);
    } else {
      t->State = t->RecoveryIndex >= 0 ? xihTS_RECOVERY : xihTS_NORMAL;
      xppInitialiseDestructorRegistrations(t, 0);
      struct sched_param sp {};
      rc = pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
      if (rc != 0) xppRecordSystemError(fn23::xcsCreateThread, 8, rc, "pthread_setschedparam");

      const bool service = (p->poolThreadAttr & xppKIND_MASK) == xppKIND_SERVICE;
      HSUBPOOL subpool = xcsIC_NULL_SUBPOOL;
      bool connected = false;
      if (service) {
        // Read without the registration lock: the monitor's start stores
        // it atomically.
        const u32 monitor =
            __atomic_load_n(&xihProcess.Signals.xihAsySignalMonitorTid, __ATOMIC_ACQUIRE);
        if (!xehIsApplicationProcess() && monitor != 0 && monitor != kStarting &&
            !t->AsySignalsBlocked) {
          xcsRC brc = xehBlockAsySignalsOnThread(&t->SavedSignalMask);
          if (brc == 0) {
            t->AsySignalsBlocked = 1;
          } else {
            record(fn23::xcsCreateThread, 49, xecF_E_UNEXPECTED_RC, xcsMakeInserts(brc));
          }
        }
      } else {
        xtr_text("Initializing Thread with Common Services");
        xcsRC irc = xcsInitialize(xcsSCOPE_CREATE_OR_CONNECT, xcsATTR_PRIVATE, nullptr, nullptr,
                                  &subpool);
        connected = irc == 0 || irc == xecI_I_ALREADY_INIT;
        if (irc != 0 && irc != xecI_I_ALREADY_INIT) {
          record(fn23::xcsCreateThread, 48, irc, xcsMakeInserts(irc, 0, "Unable to Mini initialise"));
        }
      }

      xtrTextf("Calling thread function (%p) with args(%p)",
                reinterpret_cast<void*>(p->StartRoutine), p->StartArgument);
      p->StartRoutine(p->StartArgument);
      xtrTextf("Returned from thread function (%p) for poolThreadP(%p)",
                reinterpret_cast<void*>(p->StartRoutine), static_cast<void*>(p));

      if (!service) {
        xtr_text("Terminate Thread from Common Services");
        // Only a connection this routine made is ended here: ending one it
        // did not make would take away a connection of the work itself.
        if (connected) xcsTerminate(subpool, xcsTERM_DETACH);
      }
      xppCleanupDestructorRegistrations(t);
      closeSocketsForThread(t);
      t->State = xihTS_NO_SIGNALS;

      rc = lockRegistry(fn23::xcsCreateThread, 17);
      t->xihTid = 0;
      setPoolFlag(p, xihPF_MAY_BE_SLEEPING);
      if (xihThreadFlags(t) & xihTF_DEATH_EVENT_INIT) {
        int brc = pthread_cond_broadcast(&t->threadDeathEvent);
        if (brc != 0) xppRecordSystemError(fn23::xcsCreateThread, 18, brc, "pthread_cond_broadcast");
      }
      if (rc == 0) {
        rc = unlockRegistry(fn23::xcsCreateThread, 30);
      }
    }

    if (xihProcessBlockIsInitialized != 1) {
      xtrTextf("pool thread with poolThreadP(%p) detected !xihProcessInitialized",
                static_cast<void*>(p));
      break;
    }
    if (t->ConnectionCount != 0) break;

    // Idle.
    xtrTextf("pool thread with poolThreadP(%p) waiting on event %p for poolThreadWakeUp",
              static_cast<void*>(p), static_cast<void*>(&p->poolThreadWakeUp));
    p->reasonForWakeUp = kReasonNone;
    struct timespec deadline;
    xppDeadlineAfter(idleMilliseconds(), &deadline);
    while (p->reasonForWakeUp == kReasonNone) {
      int wrc = pthread_cond_timedwait(&p->poolThreadWakeUp, &p->PoolMutex, &deadline);
      if (p->reasonForWakeUp != kReasonNone) break;
      if (wrc == ETIMEDOUT) {
        xtrTextf("pthread_cond_timedwait timed out poolThreadP(%p)", static_cast<void*>(p));
        p->reasonForWakeUp = kReasonEnd;
      } else if (wrc == 0) {
        // A wake-up without a reason: wait a full idle period again.
        xppDeadlineAfter(idleMilliseconds(), &deadline);
      } else if (wrc != EINTR) {
        xppRecordSystemError(fn23::xcsCreateThread, 32, wrc, "pthread_cond_timedwait");
        p->reasonForWakeUp = kReasonEnd;
      }
    }
    clearPoolFlag(p, xihPF_MAY_BE_SLEEPING);
    if (p->reasonForWakeUp == kReasonWork) {
      xtrTextf("pool thread with poolThreadP(%p) redispatched for tid(%d)",
                static_cast<void*>(p), t->xihTid);
      continue;
    }
    xtrTextf("pool thread with poolThreadP(%p) woken to die reasonForWakeUp(%d)",
              static_cast<void*>(p), p->reasonForWakeUp);
    break;
  }

end:
  rc = lockRegistry(fn23::xcsCreateThread, 33);
  if (t->PoolMember) {
    t->PoolMember = 0;
    --numberOfPoolThreads;
  }
  maybeCloseThreadPool();
  if (xppWaitingThreadEvent) {
    int src = pthread_cond_signal(&xppThreadEvent);
    if (src != 0) xppRecordSystemError(fn23::xcsCreateThread, 40, src, "pthread_cond_signal");
  }
  if (rc == 0) {
    rc = unlockRegistry(fn23::xcsCreateThread, 34);
  }
  if (madeCond && pthread_cond_destroy(&p->poolThreadWakeUp) != 0) {
    xcsPDCRS(26, xecSTOP, nullptr, p, p->Base.Length, nullptr);
  }
  if (heldMutex && pthread_mutex_unlock(&p->PoolMutex) != 0) {
    xcsPDCRS(27, xecSTOP, nullptr, p, p->Base.Length, nullptr);
  }
  if (madeMutex && pthread_mutex_destroy(&p->PoolMutex) != 0) {
    xcsPDCRS(28, xecSTOP, nullptr, p, p->Base.Length, nullptr);
  }
}

// Start routine of every library thread.  The block goes under the key
// before anything traced runs, so the traced routine below finds it.
void* ThreadMain(void* block) {
  auto* p = static_cast<XIHTPOOL*>(block);
  initSocketsForThread(&p->Base);
  p->Base.DumpListOpen = 0;
  int rc = xihSetThreadBlock(&p->Base);
  poolThreadRoutine(p, rc);
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Thread end: destructor of xihThreadKey, for every thread with a block.
// ---------------------------------------------------------------------------
void xppThreadEnd(void* block) {
  XTR_FUNCTION(fn23::xppThreadEnd);
  auto* t = static_cast<XIHT*>(block);
  if (t == nullptr) {
    xtr_text("Destroy Thread passed a NULL thread storage pointer\n");
    return;
  }
  if (xihThreadFlags(t) & xihTF_END_IN_PROGRESS) {
    xtr_text("Recursion detected in destroy_thread\n");
    ++DestRecurCount;
    xihSetThreadFlags(t, xihTF_END_REENTERED);
    return;
  }
  xihSetThreadFlags(t, xihTF_END_IN_PROGRESS);
  // The key no longer holds the block while its destructor runs; put it
  // back so that the destructors below still find their thread's state.
  if (xihSetThreadBlock(t) != 0) {
    xtr_text("Destroy Thread failed to reset pCtl in Thread Key\n");
    keepBlock(t, &numberOfDefunctThreads, xihTF_DEFUNCT, &XIHT::DefunctLink,
              &xihProcess.DefunctList);
    return;
  }
  if (t->DestructorList != nullptr) xppRunDestructors(t);
  xihSetThreadBlock(nullptr);

  XIHTPOOL* p = asPool(t);
  const bool wasMember = t->PoolMember != 0;
  bool found = false;
  lockRegistry();
  if (t->EyeCatcher[0] == 'X') {
    t->EyeCatcher[0] = '?';
    found = unlinkLocked(t);
    if (found) closeSocketsForThread(t);
    if (xihThreadFlags(t) & xihTF_DEATH_EVENT_INIT) pthread_cond_broadcast(&t->threadDeathEvent);
    // A member that ends inside its work (cancelled) still holds its mutex.
    if (wasMember && p != nullptr) pthread_mutex_unlock(&p->PoolMutex);
  }
  if (wasMember) {
    t->PoolMember = 0;
    --numberOfPoolThreads;
  } else if (!t->LibraryThread && numberOfNonPoolThreads > 0) {
    --numberOfNonPoolThreads;
  }
  maybeCloseThreadPool();
  unlockRegistry();

  if (xihThreadFlags(t) & xihTF_DEATH_EVENT_INIT) {
    int rc = pthread_cond_destroy(&t->threadDeathEvent);
    for (int retry = 0; rc == EBUSY && retry < 5; ++retry) {
      xtr_text("pthread_cond_destroy threadDeathEvent returned EBUSY, sleeping before retry...");
      struct timespec ten = {0, 10 * 1000000L};
      nanosleep(&ten, nullptr);
      rc = pthread_cond_destroy(&t->threadDeathEvent);
    }
    xtr_text(rc == 0 ? "pthread_cond_destroy threadDeathEvent ok"
             : rc == EBUSY ? "pthread_cond_destroy threadDeathEvent failed with EBUSY"
                           : "pthread_cond_destroy threadDeathEvent failed");
  }
  if (wasMember && p != nullptr) {
    pthread_cond_destroy(&p->poolThreadWakeUp);
    pthread_mutex_destroy(&p->PoolMutex);
  }
  if (!found) {
    xtr_text("Destroy Thread detected corrupted thread control block");
    keepBlock(t, &numberOfCorruptedThreads, xihTF_CORRUPTED, &XIHT::CorruptedLink,
              &xihProcess.CorruptedList);
    abort();
  }
  free(t->ParmBuffer);
  free(t);
}

// ---------------------------------------------------------------------------
// Operations on started threads.
// ---------------------------------------------------------------------------
XCS_API xcsRC xcsWaitThread(u32 threadNumber) {
  XTR_FUNCTION(fn23::xcsWaitThread);
  if (CSCtrl == nullptr) XTR_RETURN(xecI_S_NOT_INIT);
  XTR_PARMS("tid(%d)", threadNumber);
  int rc = lockRegistry(fn23::xcsWaitThread, 1);
  if (rc != 0) XTR_RETURN(xecSTOP);
  xcsRC result = 0;
  for (;;) {
    xtr_text("top of loop");
    if (CSCtrl == nullptr) {
      xtr_text("CSCtrl == NULL_POINTER");
      result = xecI_S_NOT_INIT;
      break;
    }
    XIHT* t = findByNumber(threadNumber);
    if (t == nullptr) {
      xtr_text("pCtl == NULL_POINTER");
      result = 0;
      break;
    }
    XIHTPOOL* p = asPool(t);
    if (p != nullptr && t->PoolMember && poolFlag(p, xihPF_MAY_BE_SLEEPING)) {
      int trc = pthread_mutex_trylock(&p->PoolMutex);
      if (trc == 0) {
        const bool waitingDispatch = poolFlag(p, xihPF_SCHEDULED_NOT_RUNNING);
        int urc = pthread_mutex_unlock(&p->PoolMutex);
        if (urc != 0) xppRecordSystemError(fn23::xcsWaitThread, 5, urc, "pthread_mutex_unlock");
        if (!waitingDispatch) {
          xtr_text("pthread_mutex_trylock ok i.e. poolThread is asleep");
          result = 0;
          break;
        }
        xtr_text("pthread_mutex_trylock ok i.e. poolThread is waiting dispatch");
      } else if (trc == EBUSY) {
        xtr_text("pthread_mutex_trylock got EBUSY");
      } else {
        xppRecordSystemError(fn23::xcsWaitThread, 4, trc, "pthread_mutex_trylock");
        result = xecSTOP;
        break;
      }
    }
    if (!(xihThreadFlags(t) & xihTF_DEATH_EVENT_INIT)) {
      int crc = xppInitMonotonicCond(&t->threadDeathEvent);
      if (crc != 0) {
        xppRecordSystemError(fn23::xcsWaitThread, 10, crc, "pthread_cond_init");
        result = xecSTOP;
        break;
      }
      xihSetThreadFlags(t, xihTF_DEATH_EVENT_INIT);
    }
    struct timespec deadline;
    xppDeadlineAfter(300 * 1000, &deadline);
    xtrTextf("calling pthread_cond_timedwait for pCtl(%p)->threadDeathEvent",
              static_cast<void*>(t));
    const bool pool = p != nullptr;
    int wrc;
    do {
      wrc = pthread_cond_timedwait(&t->threadDeathEvent, &xihProcess.RegistryLock, &deadline);
    } while (wrc == EINTR);
    if (wrc == ETIMEDOUT) {
      result = xecL_W_TIMEOUT;
      break;
    }
    if (wrc != 0) {
      xppRecordSystemError(fn23::xcsWaitThread, 2, wrc, "pthread_cond_timedwait");
      result = xecSTOP;
      break;
    }
    // t may be gone now: only the list is looked at again.
    xtr_text(pool ? "pthread)cond_timedwait (pool thread) ok"
                  : "pthread)cond_timedwait (non-pool thread) ok");
  }
  rc = unlockRegistry(fn23::xcsWaitThread, 3);
  if (rc != 0) result = xecSTOP;
  XTR_RETURN(result);
}

XCS_API xcsRC xcsKillThread(u32 threadNumber) {
  XTR_FUNCTION(fn23::xcsKillThread);
  XTR_PARMS("tid(%d)", threadNumber);
  int rc = lockRegistry();
  if (rc != 0) {
    xtr_text("pthread_mutex_lock failed");
    xppRecordSystemError(fn23::xcsKillThread, 1, rc, "pthread_mutex_lock");
    XTR_RETURN(xecSTOP);
  }
  xcsRC result = 0;
  XIHT* t = findByNumber(threadNumber);
  if (t == nullptr || pthread_cancel(t->ThreadId) != 0) result = xecP_E_INVALID_TID;
  rc = unlockRegistry();
  if (rc != 0) {
    xtr_text("pthread_mutex_unlock failed");
    xppRecordSystemError(fn23::xcsKillThread, 2, rc, "pthread_mutex_unlock");
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(result);
}

XCS_API xcsRC xcsThreadRaise(int signal, u32 threadNumber) {
  XTR_FUNCTION(fn23::xcsThreadRaise);
  XTR_PARMS("tid(%d) sig(%d)", threadNumber, signal);
  int rc = lockRegistry(fn23::xcsThreadRaise, 1);
  if (rc != 0) XTR_RETURN(xecSTOP);
  xcsRC result = 0;
  XIHT* t = nullptr;
  if (CSCtrl == nullptr) {
    xtr_text("CSCtrl == NULL_POINTER");
    result = xecI_S_NOT_INIT;
  } else if ((t = findByNumber(threadNumber)) == nullptr) {
    xtr_text("pCtl == NULL_POINTER");
    result = xecP_E_INVALID_TID;
  } else {
    xtrTextf("calling pthread_kill for pCtl(%p)", static_cast<void*>(t));
    int krc = pthread_kill(t->ThreadId, signal);
    if (krc == 0) {
      xtr_text("pthread_kill ok");
    } else if (krc == ESRCH) {
      xtr_text("pthread_kill got ESRCH");
      result = xecP_E_INVALID_TID;
    } else {
      xppRecordSystemError(fn23::xcsThreadRaise, 2, krc, "pthread_kill");
      result = xecSTOP;
    }
  }
  rc = unlockRegistry(fn23::xcsThreadRaise, 3);
  if (rc != 0) result = xecSTOP;
  XTR_RETURN(result);
}

XCS_API void xcsThreadSelf(u32* threadNumber) {
  XTR_FUNCTION(fn23::xcsThreadSelf);
  XIHT* t = xihThreadBlock();
  *threadNumber = t != nullptr ? t->xihTid : 1;
}

XCS_API void xcsExitThread(void*) {
  XTR_FUNCTION(fn23::xcsExitThread);
  // A started thread ends by returning from its start routine; this call
  // only marks the place.
  if (!xihProcess.Threaded) record(fn23::xcsExitThread, 13, xecSTOP);
}

// ---------------------------------------------------------------------------
// Start handshake with the signal monitor.
// ---------------------------------------------------------------------------
XCS_API xcsRC xppTestAndSetupInitCondition(void) {
  XTR_FUNCTION(fn23::xppTestAndSetupInitCondition);
  int rc = xppInitMonotonicCond(&xihProcess.Signals.MonitorStarted);
  if (rc != 0) {
    xppRecordSystemError(fn23::xppTestAndSetupInitCondition, 36, rc, "pthread_cond_init");
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xppWaitForAsySigMonThread(void) {
  XTR_FUNCTION(fn23::xppWaitForAsySigMonThread);
  int rc = lockRegistry(fn23::xppWaitForAsySigMonThread, 47);
  if (rc != 0) XTR_RETURN(xecSTOP);
  xcsRC result = 0;
  struct timespec deadline;
  xppDeadlineAfter(300 * 1000, &deadline);
  while (!xihProcess.Signals.MonitorPosted) {
    int wrc = pthread_cond_timedwait(&xihProcess.Signals.MonitorStarted,
                                     &xihProcess.RegistryLock, &deadline);
    if (wrc == 0 || wrc == EINTR) continue;
    if (wrc == ETIMEDOUT) {
      xtr_text("Warning, waited 5 mins in pthread cond timed wait");
      record(fn23::xppWaitForAsySigMonThread, 45, xecSTOP, xcsMakeInserts(110));
    } else {
      xppRecordSystemError(fn23::xppWaitForAsySigMonThread, 38, wrc, "pthread_cond_timedwait");
    }
    result = xecSTOP;
    break;
  }
  rc = unlockRegistry(fn23::xppWaitForAsySigMonThread, 40);
  if (rc != 0) result = xecSTOP;
  XTR_RETURN(result);
}

XCS_API xcsRC xppPostAsySigMonThread(void) {
  XTR_FUNCTION(fn23::xppPostAsySigMonThread);
  int rc = lockRegistry(fn23::xppPostAsySigMonThread, 41);
  if (rc != 0) XTR_RETURN(xecSTOP);
  xcsRC result = 0;
  xihProcess.Signals.MonitorPosted = 1;
  rc = pthread_cond_signal(&xihProcess.Signals.MonitorStarted);
  if (rc != 0) {
    xppRecordSystemError(fn23::xppPostAsySigMonThread, 42, rc, "pthread_cond_signal");
    result = xecSTOP;
  }
  rc = unlockRegistry(fn23::xppPostAsySigMonThread, 43);
  if (rc != 0) result = xecSTOP;
  XTR_RETURN(result);
}

#else  // the build without threads: no pool, no thread operations

XCS_API xcsRC xcsWaitThread(u32) {
  XTR_FUNCTION(fn23::xcsWaitThread);
  if (CSCtrl == nullptr) XTR_RETURN(xecI_S_NOT_INIT);
  XTR_RETURN(xecP_E_NOT_SUPPORTED);
}

XCS_API xcsRC xcsThreadRaise(int, u32) {
  XTR_FUNCTION(fn23::xcsThreadRaise);
  XTR_RETURN(xecP_E_NOT_SUPPORTED);
}

XCS_API void xcsThreadSelf(u32* threadNumber) {
  XTR_FUNCTION(fn23::xcsThreadSelf);
  *threadNumber = static_cast<u32>(pthread_self());
}

XCS_API void xcsExitThread(void* exitValue) {
  XTR_FUNCTION(fn23::xcsExitThread);
  XIHT* t = xihThreadBlock();
  if (t != nullptr && t->PoolMember) {
    xtr_text("It's a pool thread - xcsExitThread exiting");
    return;
  }
  pthread_exit(exitValue);
}

#endif
