// Timer thread: calls a routine once after a delay, on one thread per
// process that is started by the first request finding none and ends by
// itself when nothing is pending.  Pending requests form one list in expiry
// order; the thread waits for the first, on the monotonic clock.  Process
// termination stops it.  Threaded build only.
//
// xtmMutex guards the list, the cache marks and xtmTimerThreadId; the timer
// thread holds it except while waiting on xtmWakeUp, and runs the routines
// with it held, so a routine must not request or cancel a callback.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "xcsint.h"
#include "xcslockguard.h"
#include "xcssem.h"

#if VKM_THREADED

namespace {

constexpr u32 kArmed = 0x2;
constexpr int kCacheEntries = 10;
constexpr u16 kTimerThreadAttributes = 260;  // service kind, small stack
constexpr char kTag[4] = {'x', 't', 'm', 'E'};
// The argument of a routine that has run.
const uintptr_t kSpentArgument = 0xDEADBEEF;

// Timer entry "xtmE": private memory, native sizes.  A handle is its
// address.
struct xtmEntry {
  char Eyecatcher[4];
  u32 TimerFlags;        // kArmed until cancelled
  xtmEntry* NextEntry;   // expiry order
  u32 ExpirySec;
  u32 ExpiryNsec;
  xtmCallbackFn Callback;
  void* CallbackArg;     // kSpentArgument after the call
  i32 CacheIndex;        // 0..9, or -1 for private memory
};

// Guarded by xtmMutex, except the cache entries' tags and indexes, which
// are written once by xtmInitialise.
xtmEntry EventCache[kCacheEntries];
u32 EventCacheInUse[kCacheEntries];  // 0 free, else the requester's thread number
xtmEntry* xtmHead = nullptr;
u32 xtmTimerThreadId = 0;            // 0: none, or told to stop
pthread_mutex_t xtmMutex;
pthread_cond_t xtmWakeUp;
pthread_once_t xtmOnce = PTHREAD_ONCE_INIT;
int initialiseError = 0;             // first failure of xtmInitialise
std::atomic<bool> xtmReady{false};   // xtmInitialise succeeded: the fork handlers take part

// A short record: the failing call's result is the record's code.
void recordCall(fn24::Row fn, u32 probe, int result, const char* call) {
  xcsPDCR(fn, probe, static_cast<u32>(result),
          xcsMakeInserts(static_cast<u32>(result), 0, call), nullptr, 0);
}

u32 threadNumber() {
  XIHT* t = xihThreadBlock();
  return t != nullptr && t->xihTid != 0 ? t->xihTid : 0xFFFFFFFFu;
}

// Expiries are points on the monotonic clock: a step of the time of day
// must neither hold back nor hasten a callback.
int initWakeUp() {
  pthread_condattr_t attr;
  int rc = pthread_condattr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(&xtmWakeUp, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}

void xtmInitialise() {
  XTR_FUNCTION(fn24::xtmInitialise);
  for (int i = 0; i < kCacheEntries; i++) {
    memcpy(EventCache[i].Eyecatcher, kTag, 4);
    EventCache[i].CacheIndex = i;
  }
  int rc = pthread_mutex_init(&xtmMutex, nullptr);
  if (rc != 0) {
    recordCall(fn24::xtmInitialise, 10, rc, "pthread_mutex_init");
    initialiseError = rc;
    return;
  }
  rc = initWakeUp();
  if (rc != 0) {
    recordCall(fn24::xtmInitialise, 20, rc, "pthread_cond_init");
    initialiseError = rc;
    return;
  }
  xtmReady.store(true, std::memory_order_release);
}

// A forked child has none of the parent's threads: the timer thread and the
// threads whose requests are pending stay in the parent.  The child starts
// with an empty list, no thread and a fresh mutex (the parent's may have
// been held at the fork by a thread the child does not have), and its first
// request starts a timer thread of its own.  Nothing of the inherited list
// is read, so a list caught half changed by the fork does no harm; entries
// in private memory are the parent's to free.  (Without this a child of a
// process whose timer thread ran never saw a callback: its requests only
// woke a thread it did not have.)  No lock is
// taken around the fork: a request holds xtmMutex while it starts the
// thread, which waits for the thread registry that the fork holds.
void forkChild() {
  if (!xtmReady.load(std::memory_order_acquire)) return;
  xtmHead = nullptr;
  xtmTimerThreadId = 0;
  for (int i = 0; i < kCacheEntries; i++) {
    EventCacheInUse[i] = 0;
    EventCache[i].TimerFlags = 0;
    EventCache[i].NextEntry = nullptr;
  }
  pthread_mutex_init(&xtmMutex, nullptr);
  initWakeUp();
}
[[maybe_unused]] const int gTimerAtFork = pthread_atfork(nullptr, nullptr, forkChild);

// Runs the once-initialisation; 0 when the service can be used.
int initialised() {
  int rc = pthread_once(&xtmOnce, xtmInitialise);
  return rc != 0 ? rc : initialiseError;
}

// Gives an entry back: a cache entry by its mark, private memory with its
// tag spoiled first.  Under xtmMutex.
void freeEntry(xtmEntry* e) {
  e->TimerFlags &= ~kArmed;
  if (e->CacheIndex >= 0) {
    EventCacheInUse[e->CacheIndex] = 0;
  } else {
    e->Eyecatcher[0] = '?';
    xcsFreeMem(fn24::component, e);
  }
}

bool unlink(xtmEntry* e) {
  for (xtmEntry** p = &xtmHead; *p != nullptr; p = &(*p)->NextEntry) {
    if (*p == e) {
      *p = e->NextEntry;
      e->NextEntry = nullptr;
      return true;
    }
  }
  return false;
}

bool expired(const xtmEntry* e) {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const u32 s = static_cast<u32>(now.tv_sec);
  const u32 ns = static_cast<u32>(now.tv_nsec);
  return s > e->ExpirySec || (s == e->ExpirySec && ns >= e->ExpiryNsec);
}

// Now plus delta on the monotonic clock; 0 or the errno of the clock.
int monotonicAfter(const struct timespec& delta, struct timespec* at) {
  if (clock_gettime(CLOCK_MONOTONIC, at) != 0) return errno;
  at->tv_sec += delta.tv_sec;
  at->tv_nsec += delta.tv_nsec;
  if (at->tv_nsec > 999999999) {
    at->tv_nsec -= 1000000000;
    at->tv_sec += 1;
  }
  return 0;
}

void* xtmTimerThread(void*) {
  XTR_FUNCTION(fn24::xtmTimerThread);
  int rc = pthread_mutex_lock(&xtmMutex);
  if (rc != 0) {
    recordCall(fn24::xtmTimerThread, 20, rc, "pthread_mutex_lock");
    return nullptr;
  }
  const u32 self = threadNumber();
  bool stopped = false;
  while (xtmHead != nullptr) {
    // A stop is seen whatever woke the thread: a signal that met a wait
    // ending by its time-out would otherwise be lost, and the stop would
    // wait for the last pending expiry.
    if (xtmTimerThreadId != self) {
      stopped = true;
      break;
    }
    struct timespec until {static_cast<time_t>(xtmHead->ExpirySec),
                           static_cast<long>(xtmHead->ExpiryNsec)};
    rc = pthread_cond_timedwait(&xtmWakeUp, &xtmMutex, &until);
    if (rc == ETIMEDOUT || rc == ETIME) {
      xtmEntry* e = xtmHead;
      if (!expired(e)) continue;
      xtmHead = e->NextEntry;
      e->NextEntry = nullptr;
      if (!(e->TimerFlags & kArmed)) {
        freeEntry(e);
        continue;
      }
      // Stays allocated, and its mark set, until the requester cancels it.
      e->Callback(e->CallbackArg);
      e->CallbackArg = reinterpret_cast<void*>(kSpentArgument);
      continue;
    }
    if (rc != 0) {
      recordCall(fn24::xtmTimerThread, 30, rc, "pthread_cond_timedwait");
      if (xtmTimerThreadId == self) xtmTimerThreadId = 0;
      pthread_mutex_unlock(&xtmMutex);
      return nullptr;
    }
  }
  // After a stop the pending entries go without their routines, unless a
  // request made since has started a new thread that now owns the list.
  if (stopped && xtmTimerThreadId == 0) {
    while (xtmHead != nullptr) {
      xtmEntry* e = xtmHead;
      xtmHead = e->NextEntry;
      freeEntry(e);
    }
  }
  if (xtmTimerThreadId == self) xtmTimerThreadId = 0;
  pthread_mutex_unlock(&xtmMutex);
  return nullptr;
}

xcsRC xtmStartTimerThread() {
  XTR_FUNCTION(fn24::xtmStartTimerThread);
  u32 tid = 0;
  xcsRC rc = xcsCreateThread(&tid, kTimerThreadAttributes, xtmTimerThread, nullptr);
  if (rc != 0) {
    xcsPDCR(fn24::xtmStartTimerThread, 10, rc, xcsMakeInserts(rc, 0, "xcsCreateThread"), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  xtmTimerThreadId = tid;
  XTR_RETURN(0);
}

xcsRC xtmAdjustTimer() {
  XTR_FUNCTION(fn24::xtmAdjustTimer);
  int rc = pthread_cond_signal(&xtmWakeUp);
  if (rc != 0) {
    recordCall(fn24::xtmAdjustTimer, 10, rc, "pthread_cond_signal");
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

// The timer list's mutex, once the timer state is made; a failure is
// recorded (probe 10 for the state, lockProbe for the mutex).
bool lockTimers(fn24::Row fn, u32 lockProbe) {
  int rc = initialised();
  if (rc != 0) {
    recordCall(fn, 10, rc, "pthread_once");
    return false;
  }
  rc = pthread_mutex_lock(&xtmMutex);
  if (rc != 0) {
    recordCall(fn, lockProbe, rc, "pthread_mutex_lock");
    return false;
  }
  return true;
}

// The timer list's mutex as a kind of xcsGuard (xcslockguard.h): its take
// answers xecSTOP when lockTimers failed.
struct TimerLock {
  TimerLock(fn24::Row fn, u32 lockProbe) : fn_(fn), lockProbe_(lockProbe) {}
  xcsRC take() { return lockTimers(fn_, lockProbe_) ? 0 : xecSTOP; }
  xcsRC give() {
    pthread_mutex_unlock(&xtmMutex);
    return 0;
  }

 private:
  fn24::Row fn_;
  u32 lockProbe_;
};

}  // namespace

XCS_API xcsRC xtmRequestCallback(i32 delay, xtmCallbackFn routine, void* argument,
                                 xtmHANDLE* handle) {
  XTR_FUNCTION(fn24::xtmRequestCallback);
  XTR_PARMS("Delay: %d, Routine: %p, Arg: %p", delay, reinterpret_cast<void*>(routine), argument);
  xcsGuard<TimerLock> timers(fn24::xtmRequestCallback, 20);
  if (timers.rc() != 0) XTR_RETURN(xecSTOP);
  int rc = 0;

  xtmEntry* e = nullptr;
  for (int i = 0; i < kCacheEntries && e == nullptr; i++) {
    if (EventCacheInUse[i] == 0) {
      EventCacheInUse[i] = threadNumber();
      e = &EventCache[i];
    }
  }
  if (e == nullptr) {
    void* p = nullptr;
    xcsRC mrc = xcsGetMem(fn24::xtmRequestCallback, sizeof(xtmEntry), 0, &p);
    if (mrc != 0) XTR_RETURN(mrc);
    e = static_cast<xtmEntry*>(p);
    memset(e, 0, sizeof *e);
    memcpy(e->Eyecatcher, kTag, 4);
    e->CacheIndex = -1;
  }
  e->TimerFlags = 0;
  e->NextEntry = nullptr;
  e->Callback = routine;
  e->CallbackArg = argument;

  const i32 d = delay < 0 ? 0 : delay;
  struct timespec delta {static_cast<time_t>(d / 1000), static_cast<long>(d % 1000) * 1000000L};
  struct timespec expiry {};
  rc = monotonicAfter(delta, &expiry);
  if (rc != 0) {
    xcsPDCR(fn24::xtmRequestCallback, 30, static_cast<u32>(rc),
            xcsMakeInserts(static_cast<u32>(rc), static_cast<u32>(delay), "clock_gettime"),
            nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  e->ExpirySec = static_cast<u32>(expiry.tv_sec);
  e->ExpiryNsec = static_cast<u32>(expiry.tv_nsec);
  e->TimerFlags |= kArmed;

  // Before the first entry that expires later: equal expiries keep the
  // order in which they were requested.
  xtmEntry** p = &xtmHead;
  while (*p != nullptr && ((*p)->ExpirySec < e->ExpirySec ||
                           ((*p)->ExpirySec == e->ExpirySec && (*p)->ExpiryNsec <= e->ExpiryNsec))) {
    p = &(*p)->NextEntry;
  }
  e->NextEntry = *p;
  *p = e;

  xcsRC result = 0;
  if (xtmTimerThreadId != 0) {
    // Only a new first entry changes what the thread waits for.
    if (xtmHead == e) result = xtmAdjustTimer();
  } else {
    result = xtmStartTimerThread();
  }
  if (result == 0) *handle = e;
  XTR_RETURN(result);
}

XCS_API xcsRC xtmCancelCallback(xtmHANDLE handle) {
  XTR_FUNCTION(fn24::xtmCancelCallback);
  XTR_PARMS("Handle: %p", handle);
  auto* e = static_cast<xtmEntry*>(handle);
  xcsGuard<TimerLock> timers(fn24::xtmCancelCallback, 10);
  if (timers.rc() != 0) XTR_RETURN(xecSTOP);
  if (e == nullptr || memcmp(e->Eyecatcher, kTag, 4) != 0) {
    xcsPDCR(fn24::xtmCancelCallback, 20, xecSTOP, xcsMakeInserts(0, 0, "Not a timer handle"), nullptr,
            0);
    XTR_RETURN(xecSTOP);
  }
  // A cache entry cancelled again has nothing left to give back.
  if (e->CacheIndex >= 0 && EventCacheInUse[e->CacheIndex] == 0) XTR_RETURN(0);

  if (e == xtmHead && xtmTimerThreadId != 0) {
    // The thread is waiting for this entry: it frees it at its expiry.
    e->TimerFlags &= ~kArmed;
    if (e->CacheIndex >= 0) EventCacheInUse[e->CacheIndex] = xtmTimerThreadId;
    XTR_RETURN(0);
  }
  unlink(e);  // not found: its routine has run
  freeEntry(e);
  XTR_RETURN(0);
}

XCS_API xcsRC xtmStopTimerThread(void) {
  XTR_FUNCTION(fn24::xtmStopTimerThread);
  xcsGuard<TimerLock> timers(fn24::xtmStopTimerThread, 20);
  if (timers.rc() != 0) XTR_RETURN(xecSTOP);
  int rc = 0;
  const u32 tid = xtmTimerThreadId;
  if (tid != 0) {
    xtmTimerThreadId = 0;
    rc = pthread_cond_signal(&xtmWakeUp);
    if (rc != 0) {
      recordCall(fn24::xtmStopTimerThread, 30, rc, "pthread_cond_signal");
      timers.release();
      XTR_RETURN(xecSTOP);
    }
  }
  timers.release();
  if (tid != 0) {
    xcsRC wrc = xcsWaitThread(tid);
    if (wrc != 0) {
      xcsPDCR(fn24::xtmStopTimerThread, 40, wrc, xcsMakeInserts(wrc, tid, "xcsWaitThread"), nullptr, 0);
      XTR_RETURN(xecSTOP);
    }
  }
  XTR_RETURN(0);
}

#endif  // VKM_THREADED
