// Thread-level locks: every thread that works in a subpool has a wait block
// (SRA) with a semaphore of its own; mutexes queue the blocks of their
// waiters and wake exactly the threads they mean to.  Each lock has a
// control lock, a System V semaphore taken with undo, so the kernel gives it
// back when its holder dies; the next holder repairs what was left.  Events
// need neither: their waiters sleep on a word of the event's cell (a futex)
// and a post wakes them all, with nothing to repair when a process dies.
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/sem.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <ctime>

#include "ktlxlfs.h"
#include "xcsfault.h"
#include "xcsmutex.h"
#include "xcs.h"

__thread u32 xlsSelfIdCache __attribute__((tls_model("initial-exec"))) = 0;

u32 xlsSelfIdSlow() {
#if VKM_THREADED
  xlsSelfIdCache = static_cast<u32>(gettid());
#else
  xlsSelfIdCache = static_cast<u32>(getpid());
#endif
  return xlsSelfIdCache;
}

namespace {

constexpr u32 kSlots = xihSUBPOOL_SLOTS;
constexpr u32 kSetSize = 452192;
constexpr u32 kCells = 1000;
constexpr u32 kSlice = 10000;

// What a thread knows about its wait block in one subpool.  Only the owning
// thread and the timer callbacks it asks for use it; the callback's
// argument is this block, which lives as long as the thread.
struct SlotState {
  xlsSRA* Sra;
  void* WaitCell;  // the mutex or event cell being waited for
};
thread_local SlotState tSlots[kSlots];

// The subpool of each slot as this process maps it, so that a thread that
// meets a lock before it registered can be given its wait block.
std::atomic<xihSubpoolCtl*> gSubpoolOf[kSlots];
xihSubpoolCtl* subpoolOf(u32 slot) { return gSubpoolOf[slot].load(std::memory_order_acquire); }

// Threads of this process spinning for a lock now.
std::atomic<u32> gSpinners{0};

// A forked child starts with a copy of the forking thread's state; its
// blocks are the parent's, so the child makes its own on first need, and
// its id in owner words is its own.  The parent's spinning threads are not
// the child's.
void forgetInChild() {
  gSpinners.store(0, std::memory_order_relaxed);
  for (SlotState& ss : tSlots) ss = SlotState{};
  if (XIHT* t = xihThreadBlock()) {
    for (void*& b : t->ThreadLockBlocks) b = nullptr;
  }
  xlsSelfIdCache = 0;
}
[[maybe_unused]] const int gAtFork = pthread_atfork(nullptr, nullptr, forgetInChild);


xcsRC shortRecord(u32 probe, xcsRC rc, const void* a1, u32 l1, const void* a2 = nullptr,
                  u32 l2 = 0) {
  XMSA ins = xcsMakeInserts(rc);
  if (a2 != nullptr) return xcsPDCRS(probe, rc, &ins, a1, l1, a2, l2, nullptr);
  return xcsPDCRS(probe, rc, &ins, a1, l1, nullptr);
}

void syncAcquire(const void* a) { xlfSyncAcquire(a); }
void syncRelease(const void* a) { xlfSyncRelease(a); }

// Semaphore ids come from cells that any process of the subpool can write:
// one is used only after this process has matched it to a set of its own,
// whose key it computed from the subpool's "esem" files itself.  Matches
// are kept as (id + 1, number of semaphores).
constexpr int kKnownSets = 128;
using u64 = std::uint64_t;
std::atomic<u64> gKnownSets[kKnownSets];
union semun_arg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};
pthread_mutex_t gKnownLock = PTHREAD_MUTEX_INITIALIZER;

bool matchOwnSet(u32 id, u32* nsems) {
  const xihSubpoolCtl* sp = nullptr;
  for (const auto& p : gSubpoolOf)
    if (p.load(std::memory_order_acquire) != nullptr) sp = p;
  semid_ds ds{};
  semun_arg arg{};
  arg.buf = &ds;
  if (sp == nullptr || semctl(static_cast<int>(id), 0, IPC_STAT, arg) != 0) return false;
  for (const auto& a : gSubpoolOf) {
    const xihSubpoolCtl* p = a.load(std::memory_order_acquire);
    if (p == nullptr) continue;
    for (u32 index = 1; index <= kKnownSets; index++) {
      char path[xcsPATH_LEN + 160];
      snprintf(path, sizeof path, "%s/qmgrs/%s/esem/%u", p->DataPathPrefix, p->Name, index);
      const key_t key = xcsFtok(path, xcsFTOK_SEMAPHORE);
      if (key == static_cast<key_t>(-1)) break;
      if (key == ds.sem_perm.__key && semget(key, 0, 0) == static_cast<int>(id)) {
        *nsems = static_cast<u32>(ds.sem_nsems);
        return true;
      }
    }
  }
  return false;
}

bool ownSemaphore(u32 id, u32 num) {
  for (const auto& k : gKnownSets) {
    const u64 v = k.load(std::memory_order_acquire);
    if (v == 0) break;
    if (static_cast<u32>(v) == id + 1) return num < static_cast<u32>(v >> 32);
  }
  u32 nsems = 0;
  if (!matchOwnSet(id, &nsems)) return false;
  pthread_mutex_lock(&gKnownLock);
  for (auto& k : gKnownSets) {
    const u64 v = k.load(std::memory_order_relaxed);
    if (static_cast<u32>(v) == id + 1) break;
    if (v == 0) {
      k.store((static_cast<u64>(nsems) << 32) | (id + 1), std::memory_order_release);
      break;
    }
  }
  pthread_mutex_unlock(&gKnownLock);
  return num < nsems;
}

int semOp(u32 id, u32 num, short op, short flags) {
  if (!ownSemaphore(id, num)) {
    errno = EPERM;
    return -1;
  }
  sembuf b{static_cast<unsigned short>(num), op, flags};
  return semop(static_cast<int>(id), &b, 1);
}

// Spinning.  A lock held for a few microseconds is cheaper to wait for on
// the processor than asleep; half the processors' worth of a process's
// threads spin at a time, the others wait at once, and on one processor
// nobody spins.  Nor do more spin than there are processors with nothing
// to run: a spinner on a processor that another thread wants keeps that
// thread off it, often the very holder it waits for (64 committers on 15
// processors spent a fifth of their time spinning).  The count of threads
// that can run is read from /proc/loadavg at most every few milliseconds,
// less this process's own spinners, which it counts too.
constexpr long kMutexSpinNs = 30000;
constexpr long kControlSpinNs = 20000;
constexpr long kEventSpinNs = 20000;
constexpr long kSpinReviewMs = 4;

u32 processors() {
  static const u32 n = [] {
    const long v = sysconf(_SC_NPROCESSORS_ONLN);
    return v > 0 ? static_cast<u32>(v) : 1u;
  }();
  return n;
}

// Threads that can run now, system-wide, or 0 when that cannot be read.
// The caller's errno is kept.
u32 runnableThreads() {
  const int saved = errno;
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  char text[128];
  ssize_t n = -1;
  if (fd >= 0) {
    n = read(fd, text, sizeof text - 1);
    close(fd);
  }
  errno = saved;
  if (n <= 0) return 0;
  text[n] = '\0';
  // "0.50 0.40 0.30 3/456 7890": the fourth field, before its slash.
  const char* p = text;
  for (int field = 0; field < 3 && p != nullptr; ++field) {
    p = strchr(p, ' ');
    if (p != nullptr) ++p;
  }
  if (p == nullptr) return 0;
  unsigned long running = strtoul(p, nullptr, 10);
  return running > 0xFFFF ? 0xFFFF : static_cast<u32>(running);
}

std::atomic<u32> gSpinBudget{0};
std::atomic<long> gSpinReviewedMs{-kSpinReviewMs};

u32 spinnersAllowed() {
  const u32 half = processors() / 2;
  if (half == 0) return 0;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const long ms = now.tv_sec * 1000L + now.tv_nsec / 1000000L;
  long at = gSpinReviewedMs.load(std::memory_order_relaxed);
  if (ms - at >= kSpinReviewMs &&
      gSpinReviewedMs.compare_exchange_strong(at, ms, std::memory_order_relaxed)) {
    const u32 own = gSpinners.load(std::memory_order_relaxed);
    u32 runnable = runnableThreads();
    runnable = runnable > own ? runnable - own : 0;
    const u32 idle = runnable < processors() ? processors() - runnable : 0;
    gSpinBudget.store(idle < half ? idle : half, std::memory_order_relaxed);
  }
  return gSpinBudget.load(std::memory_order_relaxed);
}

class SpinPlace {
 public:
  SpinPlace() {
    held_ = gSpinners.fetch_add(1, std::memory_order_relaxed) < spinnersAllowed();
    if (!held_) gSpinners.fetch_sub(1, std::memory_order_relaxed);
  }
  ~SpinPlace() {
    if (held_) gSpinners.fetch_sub(1, std::memory_order_relaxed);
  }
  SpinPlace(const SpinPlace&) = delete;
  SpinPlace& operator=(const SpinPlace&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

long nsSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
}

// Spins until done() says so (true) or ns have passed (false).  Most spins
// end within a few looks, as a holder of a short lock gives it back: the
// clock is first read after kQuickLooks of them, so that such a spin costs
// no clock read (the limit counts from there; the looks before it take a
// microsecond at most).
constexpr u32 kQuickLooks = 16;
template <typename Done>
bool spinUntil(long ns, Done done) {
  for (u32 i = 0; i < kQuickLooks; ++i) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (u32 i = 1;; ++i) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (i % 64 == 0 && nsSince(start) > ns) return false;
  }
}

// Takes the control lock of a cell: a System V semaphore taken with undo,
// so that the kernel gives it back when its holder dies.  A taker never
// sleeps on it in the kernel: a release hands the semaphore to the first
// sleeper, which must be woken before it can run, and on a busy lock every
// taker would wait for a wake-up in turn.  So a taker tries without
// waiting; between tries it spins while the cell names a holder (when a
// spinning place is free), then yields, then sleeps a little longer each
// time, at most a millisecond.
int takeControl(u32 id, u32 num, u32& holderPid) {
  auto holder = xlsAtomic(holderPid);
  for (u32 round = 0;; ++round) {
    if (semOp(id, num, -1, SEM_UNDO | IPC_NOWAIT) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errno;
    if (round < 8) {
      SpinPlace place;
      if (place.held()) {
        spinUntil(kControlSpinNs / 8, [&] { return holder.load(std::memory_order_relaxed) == 0; });
        continue;
      }
    }
    if (round < 16) {
      sched_yield();
      continue;
    }
    const long us = round < 22 ? 10L << (round - 16) : 1000L;
    timespec pause{0, us * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Gives a control lock back.
int giveControl(u32 id, u32 num) {
  while (semOp(id, num, 1, SEM_UNDO) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// One post to a waiter's semaphore.
int postSra(xlsSRA* x) {
  syncRelease(x);
  return semOp(x->SemId, x->SemNum, 1, 0);
}

// Takes one post of a wait semaphore, repeated while interrupted, waiting
// at most ms milliseconds; ETIMEDOUT when none came.
int waitSemTimed(u32 id, u32 num, u32 ms) {
  timespec end{};
  clock_gettime(CLOCK_MONOTONIC, &end);
  end.tv_sec += ms / 1000;
  end.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (end.tv_nsec >= 1000000000L) {
    end.tv_sec++;
    end.tv_nsec -= 1000000000L;
  }
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long left = (end.tv_sec - now.tv_sec) * 1000000000L + (end.tv_nsec - now.tv_nsec);
    if (left <= 0) return ETIMEDOUT;
    timespec rel{left / 1000000000L, left % 1000000000L};
    sembuf b{static_cast<unsigned short>(num), -1, 0};
    if (!ownSemaphore(id, num)) return EPERM;
    if (semtimedop(static_cast<int>(id), &b, 1, &rel) == 0) return 0;
    if (errno == EAGAIN) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// Takes away every post a wait semaphore still holds.
void drainSem(u32 id, u32 num) {
  for (;;) {
    if (semOp(id, num, -1, IPC_NOWAIT) == 0) continue;
    if (errno != EINTR) return;
  }
}

xlsControl* controlOf(xihSubpoolCtl* sp) {
  if (sp == nullptr || xcsIsNullHSHMEMB(sp->LockLayer)) return nullptr;
  void* p = nullptr;
  if (xcsHSHMEMBtoPTRFn(&sp->LockLayer, &p) != 0) return nullptr;
  return static_cast<xlsControl*>(p);
}

xlsControl* controlOf(const HSHMEMB& h) {
  void* p = nullptr;
  if (xcsIsNullHSHMEMB(h) || xcsHSHMEMBtoPTRFn(&h, &p) != 0) return nullptr;
  return static_cast<xlsControl*>(p);
}

bool isNoMemory(xcsRC rc) {
  return rc == xecS_E_NO_MEM || rc == xecS_E_MEM_NOT_ALLOC || rc == xecS_E_UNABLE_TO_EXTEND;
}

// A cell of one of the layer's blocks.  Its failure as the layer answers
// it: no memory gives xecS_E_NONE, a stop code passes where passStops says
// so, anything else is recorded (probe 10) and gives xecSTOP.
xcsRC allocateCell(xlsControl* g, HQCB block, bool passStops, HQC* cell) {
  const xcsRC rc = xcsAllocateQuickCell(block, cell);
  if (rc == 0) return 0;
  if (isNoMemory(rc)) return xecS_E_NONE;
  if (passStops && xcsIsStopCode(rc)) return rc;
  shortRecord(10, rc, g, sizeof *g);
  return xecSTOP;
}

// A type-4 event of the subpool and its semaphore.
xcsRC makeSemEvent(xihSubpoolCtl* sp, u32 initialState, HEV* event, u32* semId, u32* semNum) {
  xcsRC rc = xcsCreateTypedEventSem(sp->Handle, xcsEVENT_SEMSET, initialState, event);
  if (rc != 0) return rc;
  return xlfEventSemaphore(*event, semId, semNum);
}

// Gives up a wait block: its event, its mark, its cell.
void freeSra(xlsSRA* s, xlsControl* ctl, char mark) {
  if (!xcsIsNullHQC(s->WaitEvent)) xcsCloseEventSem(s->WaitEvent);
  s->WaitEvent = NULL_HEV;
  s->Eyecatcher[0] = mark;
  if (ctl != nullptr) xcsFreeQuickCell(ctl->WaitBlocks, s->Self);
}

// A dead thread's block: freed by whoever unqueues it, when its flags say
// nobody else will reclaim it.  The cell block is found through this
// process's own mapping of the subpool.
void freeDeadWaiter(xlsSRA* s, const HSHMEMB& ctlHandle, char mark) {
  if ((s->Flags & (xlsSRA_RECLAIMED | xlsSRA_NO_TOKEN)) == 0) return;
  freeSra(s, controlOf(ctlHandle), mark);
}

// ---------------------------------------------------------------------------
// Mutex queue.
// ---------------------------------------------------------------------------
void unqueueMutex(xlsMutexCell* m, xlsSRA* x) {
  xlsSRA* next = xlfCellOf<xlsSRA>(x->Next);
  xlsSRA* prev = xlfCellOf<xlsSRA>(x->Previous);
  if (next != nullptr) next->Previous = x->Previous; else m->Tail = x->Previous;
  if (prev != nullptr) prev->Next = x->Next; else m->Head = x->Next;
  x->Next = NULL_HQC;
  x->Previous = NULL_HQC;
  x->Flags &= ~xlsSRA_QUEUED;
}

void appendMutex(xlsMutexCell* m, xlsSRA* s) {
  s->Flags |= xlsSRA_QUEUED;
  s->Next = NULL_HQC;
  xlsSRA* tail = xlfCellOf<xlsSRA>(m->Tail);
  if (tail == nullptr) {
    s->Previous = NULL_HQC;
    m->Head = s->Self;
  } else {
    s->Previous = m->Tail;
    tail->Next = s->Self;
  }
  (void)XCS_FAULT("mtx.queue.half-linked");
  m->Tail = s->Self;
}

xcsRC xlsRecoverMutex(xlsMutexCell* m);

// What every holder of the control lock leaves behind: a non-empty queue
// has the waiter bit in the owner word, or the word is 0 and the first
// waiter has a post outstanding, so that it comes for the mutex.
void keepWaitersVisible(xlsMutexCell* m) {
  xlsSRA* f = xlfCellOf<xlsSRA>(m->Head);
  if (f == nullptr) return;
  auto word = xlsAtomic(m->OwnerWord);
  u32 w = word.load(std::memory_order_acquire);
  for (;;) {
    if (w == 0) {
      if (f->PostCount == 0) {
        f->PostCount++;
        postSra(f);
      }
      return;
    }
    if (w & xlsOW_WAITERS) return;
    if (word.compare_exchange_weak(w, w | xlsOW_WAITERS, std::memory_order_acq_rel)) return;
  }
}

xcsRC xlsLockMutexFn(XIHT* t, xlsMutexCell* m) {
  XTR_FUNCTION(fn23::xlsLockMutexFn);
  if (const int err = takeControl(m->CtlSemId, m->CtlSemNum, m->HolderPid)) {
    shortRecord(5, static_cast<u32>(err), m, sizeof *m);
    XTR_RETURN(xecSTOP);
  }
  syncAcquire(m);
  if (m->HolderPid != 0 || m->HolderTid != 0) {
    // The last holder died holding it: its queue changes may be half done.
    xcsRC rc = xlsRecoverMutex(m);
    if (rc != 0) XTR_RETURN(rc);
    keepWaitersVisible(m);
  }
  xlsAtomic(m->HolderPid).store(static_cast<u32>(xihSelfPid()), std::memory_order_relaxed);
  m->HolderTid = xihThreadNumber(t);
  XTR_RETURN(0);
}

xcsRC xlsUnlockMutexFn(xlsMutexCell* m) {
  XTR_FUNCTION(fn23::xlsUnlockMutexFn);
  keepWaitersVisible(m);
  m->HolderTid = 0;
  xlsAtomic(m->HolderPid).store(0, std::memory_order_relaxed);
  syncRelease(m);
  if (const int err = giveControl(m->CtlSemId, m->CtlSemNum)) {
    shortRecord(5, static_cast<u32>(err), m, sizeof *m);
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

// Rebuilds a queue that a dead control-lock holder may have left half
// linked, and drops the entries of that holder and of the caller.
xcsRC xlsRecoverMutex(xlsMutexCell* m) {
  XTR_FUNCTION(fn23::xlsRecoverMutex);
  xlsSRA* self = m->Slot < kSlots ? tSlots[m->Slot].Sra : nullptr;
  if (xcsIsNullHQC(m->Head)) {
    m->Tail = NULL_HQC;
    XTR_RETURN(0);
  }
  xlsSRA* dropOwner = nullptr;
  xlsSRA* dropSelf = nullptr;
  auto test = [&](xlsSRA* x) {
    if (x->ProcessId == m->HolderPid && x->ThreadNumber == m->HolderTid) dropOwner = x;
    else if (x == self) dropSelf = x;
  };
  bool broken = false;
  xlsSRA* prev = nullptr;
  HQC prevHandle = NULL_HQC;
  for (HQC h = m->Head; !xcsIsNullHQC(h);) {
    xlsSRA* x = xlfCellOf<xlsSRA>(h);
    if (x == nullptr) {
      broken = true;
      break;
    }
    test(x);
    x->Previous = prev != nullptr ? prevHandle : NULL_HQC;
    prev = x;
    prevHandle = h;
    h = x->Next;
  }
  if (!broken) {
    m->Tail = prevHandle;
  } else {
    shortRecord(10, 0, m, sizeof *m);
    dropOwner = dropSelf = nullptr;
    HQC after = NULL_HQC;
    HQC last = NULL_HQC;
    for (HQC h = m->Tail; !xcsIsNullHQC(h);) {
      xlsSRA* x = xlfCellOf<xlsSRA>(h);
      if (x == nullptr) {
        shortRecord(20, xecS_E_INVALID_HSMB, m, sizeof *m);
        XTR_RETURN(xecSTOP);
      }
      test(x);
      x->Next = after;
      after = h;
      last = h;
      h = x->Previous;
    }
    m->Head = last;
    if (xlsSRA* first = xlfCellOf<xlsSRA>(m->Head)) first->Previous = NULL_HQC;
  }
  if (dropSelf != nullptr) unqueueMutex(m, dropSelf);
  if (dropOwner != nullptr) unqueueMutex(m, dropOwner);
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Event queue (singly linked, most recent first).
// ---------------------------------------------------------------------------
void unqueueEvent(xlsEventCell* e, xlsSRA* s) {
  if (xcsSameHQC(e->Head, s->Self)) {
    e->Head = s->Next;
  } else {
    for (HQC h = e->Head; !xcsIsNullHQC(h);) {
      xlsSRA* x = xlfCellOf<xlsSRA>(h);
      if (x == nullptr) break;
      if (xcsSameHQC(x->Next, s->Self)) {
        x->Next = s->Next;
        break;
      }
      h = x->Next;
    }
  }
  s->Next = NULL_HQC;
  s->Flags &= ~xlsSRA_QUEUED;
}

// 1 when the event is posted, else 0.
u32 postsOf(xlsEventCell* e) {
  return xlsAtomic(e->PostWord).load(std::memory_order_acquire) & xlsEV_POSTED;
}

xcsRC xlsLockEventFn(XIHT* t, xlsEventCell* e) {
  XTR_FUNCTION(fn23::xlsLockEventFn);
  if (const int err = takeControl(e->CtlSemId, e->CtlSemNum, e->HolderPid)) {
    shortRecord(5, static_cast<u32>(err), e, sizeof *e);
    XTR_RETURN(xecSTOP);
  }
  syncAcquire(e);
  xlsAtomic(e->HolderPid).store(static_cast<u32>(xihSelfPid()), std::memory_order_relaxed);
  e->HolderTid = xihThreadNumber(t);
  XTR_RETURN(0);
}

xcsRC xlsUnlockEventFn(xlsEventCell* e) {
  XTR_FUNCTION(fn23::xlsUnlockEventFn);
  e->HolderTid = 0;
  xlsAtomic(e->HolderPid).store(0, std::memory_order_relaxed);
  syncRelease(e);
  if (const int err = giveControl(e->CtlSemId, e->CtlSemNum)) {
    shortRecord(5, static_cast<u32>(err), e, sizeof *e);
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

// The calling thread's wait block for a slot, made on first need when the
// process knows the slot's subpool.
xcsRC sraFor(u32 slot, xlsSRA** out) {
  if (slot >= kSlots) return xecSTOP;
  if (tSlots[slot].Sra == nullptr) {
    if (subpoolOf(slot) == nullptr) return xecSTOP;
    xcsRC rc = xlsThreadInitialization(subpoolOf(slot));
    if (rc != 0) return rc;
  }
  *out = tSlots[slot].Sra;
  return 0;
}

}  // namespace

// The timer callbacks take the waiting thread's slot state.
XCS_API void xlsMutexTimeout(void* argument) {
  XTR_FUNCTION(fn23::xlsMutexTimeout);
  auto* ss = static_cast<SlotState*>(argument);
  auto* m = static_cast<xlsMutexCell*>(ss->WaitCell);
  xlsSRA* s = ss->Sra;
  XTR_PARMS("Mutex(%p) SRA(%p)", static_cast<void*>(m), static_cast<void*>(s));
  if (xlsLockMutexFn(xihThreadBlock(), m) != 0) return;
  if (s->PostCount == 0) {
    s->TimeoutCount++;
    s->PostCount = 1;
    if (postSra(s) != 0) shortRecord(20, static_cast<u32>(errno), m, sizeof *m, s, sizeof *s);
  }
  xlsUnlockMutexFn(m);
}

XCS_API void xlsEventTimeout(void* argument) {
  XTR_FUNCTION(fn23::xlsEventTimeout);
  auto* ss = static_cast<SlotState*>(argument);
  auto* e = static_cast<xlsEventCell*>(ss->WaitCell);
  xlsSRA* s = ss->Sra;
  XTR_PARMS("Event(%p) SRA(%p)", static_cast<void*>(e), static_cast<void*>(s));
  if (xlsLockEventFn(xihThreadBlock(), e) != 0) return;
  unqueueEvent(e, s);
  s->TimeoutCount++;
  s->PostCount++;
  if (postSra(s) != 0) shortRecord(20, static_cast<u32>(errno), e, sizeof *e, s, sizeof *s);
  xlsUnlockEventFn(e);
}


// ---------------------------------------------------------------------------
// The layer of a subpool.
// ---------------------------------------------------------------------------
XCS_API xcsRC xlsGlobalInitialization(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xlsGlobalInitialization);
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  xcsRC rc = xcsCreateSharedMemSet2(subpool->Handle, "xls", "xls", 0, kSetSize,
                                    sizeof(xlsControl), xcsSHM_GROWABLE, &set, &control, nullptr);
  if (rc != 0) {
    xcsPDCR(fn23::xlsGlobalInitialization, 10, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    XTR_RETURN(xecSTOP_ALL);
  }
  xlsControl* g = controlOf(control);
  if (g == nullptr) XTR_RETURN(xecSTOP_ALL);
  memset(g, 0, sizeof *g);
  g->WaitBlocks = g->MutexCells = g->EventCells = NULL_HQCB;
  memcpy(g->Eyecatcher, "xlsG", 4);
  g->Set = set;
  struct {
    HQCB* Block;
    u32 Size;
    u32 Probe;
  } blocks[] = {{&g->WaitBlocks, sizeof(xlsSRA), 20},
                {&g->MutexCells, sizeof(xlsMutexCell), 30},
                {&g->EventCells, sizeof(xlsEventCell), 30}};
  for (auto& b : blocks) {
    rc = xcsAllocateQuickCellBlock(set, b.Size, kCells, b.Block);
    if (rc != 0) {
      xcsDestroySharedMemSet(set, 0);
      if (isNoMemory(rc)) XTR_RETURN(xecS_E_NONE);
      if (xcsIsStopCode(rc)) XTR_RETURN(rc);
      xcsPDCR(fn23::xlsGlobalInitialization, b.Probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
      XTR_RETURN(xecSTOP);
    }
  }
  subpool->LockLayer = control;
  XTR_RETURN(xlsThreadInitialization(subpool));
}

XCS_API xcsRC xlsGlobalTermination(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xlsGlobalTermination);
  xlsThreadTermination(subpool->Slot);
  if (xlsControl* g = controlOf(subpool)) xcsDestroySharedMemSet(g->Set, 0);
  subpool->LockLayer = NULL_HSHMEMB;
  if (subpool->Slot < kSlots) {
    xihSubpoolCtl* expected = subpool;
    gSubpoolOf[subpool->Slot].compare_exchange_strong(expected, nullptr);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xlsThreadInitialization(xihSubpoolCtl* subpool) {
  XTR_FUNCTION(fn23::xlsThreadInitialization);
  const u32 slot = subpool->Slot;
  if (slot >= kSlots) XTR_RETURN(xecSTOP);
  if (tSlots[slot].Sra != nullptr) XTR_RETURN(0);
  XIHT* t = xihQueryThreadEntry();
  HSHMEMS set = NULL_HSHMEMS;
  HSHMEMB control = NULL_HSHMEMB;
  HMTX cm = NULL_HMTX;
  xcsRC rc = xcsConnectSharedMem(subpool->Handle, "xls", 0, &set, &control, &cm);
  if (rc != 0 && rc != xecS_W_ALREADY_CONNECTED) {
    xcsPDCR(fn23::xlsThreadInitialization, 5, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
    XTR_RETURN(xecSTOP_ALL);
  }
  gSubpoolOf[slot].store(subpool, std::memory_order_release);
  xlsControl* g = controlOf(subpool);
  if (g == nullptr) XTR_RETURN(xecSTOP_ALL);
  HQC h = NULL_HQC;
  rc = allocateCell(g, g->WaitBlocks, true, &h);
  if (rc != 0) XTR_RETURN(rc);
  xlsSRA* s = xlfCellOf<xlsSRA>(h);
  if (s == nullptr) XTR_RETURN(xecSTOP);
  memset(s, 0, sizeof *s);
  memcpy(s->Eyecatcher, "xlsT", 4);
  s->Flags = xlsSRA_NO_TOKEN;
  s->SemId = xlsNO_SEM;
  s->ProcessId = static_cast<u32>(xihSelfPid());
  s->ThreadNumber = xihThreadNumber(t);
  s->WaitEvent = NULL_HEV;
  s->Self = h;
  s->Next = s->Previous = NULL_HQC;
  tSlots[slot].Sra = s;
  if (t != nullptr) t->ThreadLockBlocks[slot] = s;
  const bool noEvent = (slot == 1 && t != nullptr && t->SlotConnections[2] == 0) ||
                       xcsIsNullHSHMEMB(subpool->SemAnchor);
  if (!noEvent) {
    rc = makeSemEvent(subpool, 1, &s->WaitEvent, &s->SemId, &s->SemNum);
    if (rc != 0) {
      xlsThreadTermination(slot);
      if (rc == xecS_E_NONE || rc == xecSTOP) XTR_RETURN(rc);
      shortRecord(30, rc, s, sizeof *s);
      XTR_RETURN(xecSTOP);
    }
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xlsThreadTermination(u32 slot) {
  XTR_FUNCTION(fn23::xlsThreadTermination);
  if (slot >= kSlots) XTR_RETURN(0);
  SlotState& ss = tSlots[slot];
  xlsSRA* s = ss.Sra;
  if (s == nullptr) XTR_RETURN(0);
  ss.Sra = nullptr;
  if (XIHT* t = xihThreadBlock()) t->ThreadLockBlocks[slot] = nullptr;
  if ((s->Flags & xlsSRA_QUEUED) == 0) {
    xlsControl* g = controlOf(subpoolOf(slot));
    freeSra(s, g, '0');
  } else {
    s->Eyecatcher[0] = '0';
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xlsGetRecoveryToken(u32 slot, HQC* token) {
  XTR_FUNCTION(fn23::xlsGetRecoveryToken);
  *token = NULL_HQC;
  if (slot < kSlots && tSlots[slot].Sra != nullptr) {
    *token = tSlots[slot].Sra->Self;
    tSlots[slot].Sra->Flags &= ~xlsSRA_NO_TOKEN;
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xlsRecoverThread(HSUBPOOL subpool, HQC token, i32 processId, u32 threadNumber) {
  XTR_FUNCTION(fn23::xlsRecoverThread);
  xihSubpoolCtl* sp = nullptr;
  xihHANDLEtoSUBPOOLFn(subpool, &sp);
  xlsSRA* s = xlfCellOf<xlsSRA>(token);
  if (s == nullptr || memcmp(s->Eyecatcher, "xlsT", 4) != 0 ||
      s->ProcessId != static_cast<u32>(processId) || s->ThreadNumber != threadNumber)
    XTR_RETURN(0);
  if (s->Flags & xlsSRA_QUEUED) {
    s->Flags |= xlsSRA_RECLAIMED;
  } else {
    freeSra(s, controlOf(sp), '1');
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xlsLateEventAllocation(xlsSRA* sra) {
  XTR_FUNCTION(fn23::xlsLateEventAllocation);
  char buf[4096];
  passwd pw{};
  group gr{};
  passwd* pr = nullptr;
  group* gp = nullptr;
  xcsRC rc = 0;
  xihSubpoolCtl* sp = nullptr;
  for (u32 i = 0; i < kSlots; ++i)
    if (tSlots[i].Sra == sra) sp = subpoolOf(i);
  if (sp != nullptr && xcsGetpwuid(geteuid(), &pw, buf, sizeof buf, &pr) == 0 && pr != nullptr &&
      strcmp(pr->pw_name, "vkm") == 0) {
    char buf2[4096];
    if (xcsGetgrgid(getegid(), &gr, buf2, sizeof buf2, &gp) == 0 && gp != nullptr &&
        strcmp(gp->gr_name, "vkm") == 0) {
      rc = makeSemEvent(sp, 1, &sra->WaitEvent, &sra->SemId, &sra->SemNum);
    }
  }
  if (sra->SemId == xlsNO_SEM) {
    shortRecord(90, xecSTOP, sra, sizeof *sra, &rc, sizeof rc);
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xlsSetSuspendEvent(HSUBPOOL subpool, HEV event) {
  XTR_FUNCTION(fn23::xlsSetSuspendEvent);
  xihSubpoolCtl* sp = nullptr;
  if (xihHANDLEtoSUBPOOLFn(subpool, &sp) != 0 || sp == nullptr || sp->Slot >= kSlots) XTR_RETURN(0);
  xlsSRA* s = tSlots[sp->Slot].Sra;
  if (s == nullptr || !xcsIsNullHQC(s->WaitEvent)) XTR_RETURN(0);
  if (xcsIsNullHQC(event)) {
    s->SemId = xlsNO_SEM;
    s->SemNum = 0;
  } else {
    xlfEventSemaphore(event, &s->SemId, &s->SemNum);
  }
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Mutexes.
// ---------------------------------------------------------------------------
XCS_API xcsRC xlsCreateMutex(xihSubpoolCtl* subpool, i32 initialOwner, u32 attributes,
                             HMTX* mutex) {
  XTR_FUNCTION(fn23::xlsCreateMutex);
  xlsControl* g = controlOf(subpool);
  if (g == nullptr) XTR_RETURN(xecSTOP);
  HQC h = NULL_HQC;
  xcsRC rc = allocateCell(g, g->MutexCells, false, &h);
  if (rc != 0) XTR_RETURN(rc);
  auto* m = xlfCellOf<xlsMutexCell>(h);
  if (m == nullptr) XTR_RETURN(xecSTOP);
  memset(m, 0, sizeof *m);
  memcpy(m->Eyecatcher, "xlsM", 4);
  m->Kind = xlsKIND_MUTEX;
  m->Head = m->Tail = NULL_HQC;
  m->ControlEvent = NULL_HEV;
  m->ControlBlock = subpool->LockLayer;
  m->Attributes = attributes;
  m->Slot = subpool->Slot;
  rc = makeSemEvent(subpool, 0, &m->ControlEvent, &m->CtlSemId, &m->CtlSemNum);
  if (rc != 0) {
    if (!xcsIsNullHQC(m->ControlEvent)) xcsCloseEventSem(m->ControlEvent);
    xcsFreeQuickCell(g->MutexCells, h);
    if (rc == xecS_E_NONE || rc == xecSTOP) XTR_RETURN(rc);
    shortRecord(30, rc, g, sizeof *g);
    XTR_RETURN(xecSTOP);
  }
  if (initialOwner != 0) {
    xlsAtomic(m->OwnerWord).store(xlsSelfId(), std::memory_order_relaxed);
    m->OwnerPid = static_cast<u32>(xihSelfPid());
    m->OwnerTid = xihThreadNumber(xihQueryThreadEntry());
  }
  *mutex = h;
  XTR_RETURN(0);
}

XCS_API xcsRC xlsDestroyMutex(HMTX mutex) {
  XTR_FUNCTION(fn23::xlsDestroyMutex);
  auto* m = xlfCellOf<xlsMutexCell>(mutex);
  if (m == nullptr) XTR_RETURN(0);
  m->Eyecatcher[0] = '<';
  if (!xcsIsNullHQC(m->ControlEvent)) xcsCloseEventSem(m->ControlEvent);
  m->ControlEvent = NULL_HEV;
  if (xlsControl* g = controlOf(m->ControlBlock)) xcsFreeQuickCell(g->MutexCells, mutex);
  XTR_RETURN(0);
}

namespace {

// Is the thread the owner word names gone?  A hand-off names its heir in
// the owner fields only, so there the heir's process is tested.  Otherwise
// the thread itself: within the process in the owner fields when they are
// set (an owner thread that ended while its process lives counts as dead),
// or by its id alone while the fields are empty (the owner has not filled
// them in, or has cleared them on its way out).  A poisoned mutex is never taken over.
bool ownerGone(const xlsMutexCell* m, u32 w, u32* seenPid) {
  const u32 id = w & xlsOW_ID;
  if (id == xlsOW_POISONED) return false;
  const i32 pid = static_cast<i32>(xlsAtomic(const_cast<xlsMutexCell*>(m)->OwnerPid).load(std::memory_order_relaxed));
  *seenPid = static_cast<u32>(pid);
  if (w & xlsOW_HANDOFF) return pid > 0 && xcsCheckProcess(pid) != 0;
  if (id == 0) return false;
#if VKM_THREADED
  if (pid > 0) {
    if (syscall(SYS_tgkill, pid, static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) return true;
  } else if (kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) {
    return true;
  }
#else
  (void)pid;
  if (kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH) return true;
#endif
  // A killed process that nobody has reaped yet still answers signals.
  char path[48];
  snprintf(path, sizeof path, "/proc/%u/stat", id);
  FILE* f = fopen(path, "re");
  if (f == nullptr) return errno == ENOENT;
  char state = 0;
  const int n = fscanf(f, "%*d (%*[^)]) %c", &state);
  fclose(f);
  return n == 1 && (state == 'Z' || state == 'X');
}

// Is any waiter other than s queued?
bool othersQueued(const xlsMutexCell* m, const xlsSRA* s, bool queued) {
  if (xcsIsNullHQC(m->Head)) return false;
  return !(queued && xcsSameHQC(m->Head, s->Self) && xcsIsNullHQC(s->Next));
}

void setOwnerFields(xlsMutexCell* m, u32 pid, u32 tid) {
  xlsAtomic(m->OwnerPid).store(pid, std::memory_order_relaxed);
  xlsAtomic(m->OwnerTid).store(tid, std::memory_order_relaxed);
}

// Takes a waiter off its mutex's queue; the waiter bit goes with the last.
void unqueueWaiter(xlsMutexCell* m, xlsSRA* s) {
  unqueueMutex(m, s);
  if (xcsIsNullHQC(m->Head)) {
    auto word = xlsAtomic(m->OwnerWord);
    u32 w = word.load(std::memory_order_relaxed);
    while ((w & xlsOW_WAITERS) &&
           !word.compare_exchange_weak(w, w & ~xlsOW_WAITERS, std::memory_order_relaxed)) {
    }
  }
}

// A contended mutex is mostly held for a few microseconds, less than it
// takes to queue, sleep and be woken: a requester first watches the word
// for a while (when a spinning place is free) and takes the mutex as it
// comes free.  Nobody spins for a hand-off mutex, which is never free while
// others wait.
bool spinForMutex(xlsMutexCell* m, u32 self) {
  if (m->Attributes & xclATTR_HAND_OFF) return false;
  SpinPlace place;
  if (!place.held()) return false;
  auto word = xlsAtomic(m->OwnerWord);
  return spinUntil(kMutexSpinNs, [&] {
    u32 w = word.load(std::memory_order_relaxed);
    return w == 0 && word.compare_exchange_weak(w, self, std::memory_order_acquire,
                                                std::memory_order_relaxed);
  });
}

// The release of a contended mutex that is not handed off.  The word is
// given back first, so that the next owner, a thread spinning or one just
// arriving, need not wait while the queue is looked at; then the first
// waiter is woken, unless somebody has taken the mutex meanwhile: its
// release, told by the waiter bit that the control lock's holder leaves,
// wakes the waiter instead.  A releaser killed between the two leaves the
// mutex free and its waiters asleep until their wait slice ends.
xcsRC releaseThenWake(XIHT* thread, xlsMutexCell* m, u32 w) {
  auto flags = xlsAtomic(m->Flags);
  const bool longWait = (flags.load(std::memory_order_relaxed) & xlsMTX_LONG_WAIT) != 0;
  flags.store((w & xlsOW_WAITERS) ? xlsMTX_HAD_WAITERS : 0, std::memory_order_relaxed);
  setOwnerFields(m, 0, 0);
  auto word = xlsAtomic(m->OwnerWord);
  word.store(0, std::memory_order_release);
  (void)XCS_FAULT("mtx.release.given");
  xcsRC rc = xlsLockMutexFn(thread, m);
  if (rc != 0) return rc;
  if (longWait) shortRecord(10, xecL_W_LONG_LOCK_WAIT, m, sizeof *m);
  while (xlsSRA* f = xlfCellOf<xlsSRA>(m->Head)) {
    if (word.load(std::memory_order_acquire) != 0) break;
    if (f->PostCount == 0) {
      m->PostCount++;
      f->PostCount++;
      if (postSra(f) != 0) shortRecord(35, static_cast<u32>(errno), m, sizeof *m, f, sizeof *f);
      break;
    }
    // Already posted: it comes by itself, unless its process has gone.
    if (xcsCheckProcess(static_cast<i32>(f->ProcessId)) == 0) break;
    unqueueMutex(m, f);
    freeDeadWaiter(f, m->ControlBlock, '3');
  }
  (void)XCS_FAULT("mtx.release.posted");
  return xlsUnlockMutexFn(m);
}

}  // namespace

XCS_API xcsRC xlsRequestMutex(XIHT* thread, xlsMutexCell* m, i32 timeout) {
  XTR_FUNCTION(fn23::xlsRequestMutex);
  XTR_PARMS("Mutex(%p) Timeout(%d)", static_cast<void*>(m), timeout);
  xlsSRA* s = nullptr;
  xcsRC rc = sraFor(m->Slot, &s);
  if (rc != 0) XTR_RETURN(rc);
  const u32 me = static_cast<u32>(xihSelfPid());
  const u32 tid = xihThreadNumber(thread);
  const u32 self = xlsSelfId();
  auto word = xlsAtomic(m->OwnerWord);
  u32 w = 0;
  if (word.compare_exchange_strong(w, self, std::memory_order_acquire, std::memory_order_relaxed)) {
    (void)XCS_FAULT("mtx.request.taken");
    setOwnerFields(m, me, tid);
    XTR_RETURN(0);
  }
  if ((w & (xlsOW_ID | xlsOW_HANDOFF)) == self) {
    shortRecord(5, xecSTOP, m, sizeof *m, s, sizeof *s);
    XTR_RETURN(xecSTOP);
  }
  if (timeout != 0 && spinForMutex(m, self)) {
    (void)XCS_FAULT("mtx.request.taken");
    setOwnerFields(m, me, tid);
    XTR_RETURN(0);
  }
  // Only a thread that must wait needs its wait event: a free mutex is
  // taken by one that has none yet (an application before its partner
  // gave it one), and a try (no time to wait) never sleeps on it.
  if (s->SemId == xlsNO_SEM && timeout != 0) {
    rc = xlsLateEventAllocation(s);
    if (rc != 0) XTR_RETURN(rc);
  }
  rc = xlsLockMutexFn(thread, m);
  if (rc != 0) XTR_RETURN(rc);
  SlotState& ss = tSlots[m->Slot];
  s->TimeoutCount = 0;
  ss.WaitCell = m;
  const u32 ut = static_cast<u32>(timeout);
  const u32 periods = ut / kSlice;
  u32 slice = (ut == 0 || ut > kSlice) ? kSlice : ut;
  const bool handOff = (m->Attributes & xclATTR_HAND_OFF) != 0;
  for (u32 pass = 0;; pass++) {
    // The control lock is held here.  Only this thread queues or unqueues
    // its own block here; a hand-off release unqueues it for us.
    bool queued = (s->Flags & xlsSRA_QUEUED) != 0;
    for (;;) {
      w = word.load(std::memory_order_acquire);
      const bool mine = (w & xlsOW_HANDOFF) && (w & xlsOW_ID) == 0 &&
                        xlsAtomic(m->OwnerPid).load(std::memory_order_relaxed) == me &&
                        xlsAtomic(m->OwnerTid).load(std::memory_order_relaxed) == tid;
      if (w == 0 || mine) {
        // Free, or handed to us: only this thread turns a hand-off into
        // its own id.
        const u32 next = self | (othersQueued(m, s, queued) ? xlsOW_WAITERS : 0);
        if (!word.compare_exchange_strong(w, next, std::memory_order_acquire)) continue;
        (void)XCS_FAULT("mtx.request.taken");
        if (queued) unqueueMutex(m, s);
        setOwnerFields(m, me, tid);
        XTR_RETURN(xlsUnlockMutexFn(m));
      }
      u32 seenPid = 0;
      if ((pass > 0 || timeout == 0) && ownerGone(m, w, &seenPid)) {
        // The word and the owner fields change apart, and the uncontended
        // request and release touch them without the control lock: a word
        // read before one owner's release and a pid read after the next
        // taker's request name a thread of one process in another, which
        // looks dead.  Only a word and pid that still name the dead owner
        // are judged.
        if (word.load(std::memory_order_acquire) != w ||
            xlsAtomic(m->OwnerPid).load(std::memory_order_relaxed) != seenPid) {
          continue;
        }
        if (m->Attributes & xclATTR_OWNER_DEATH_FATAL) {
          if (queued) unqueueWaiter(m, s);
          shortRecord(30, xecSTOP_ALL, m, sizeof *m);
          xlsUnlockMutexFn(m);
          XTR_RETURN(xecSTOP_ALL);
        }
        // Exactly once: from the very word found dead.
        const u32 next = self | (othersQueued(m, s, queued) ? xlsOW_WAITERS : 0);
        if (!word.compare_exchange_strong(w, next, std::memory_order_acquire)) continue;
        if (queued) unqueueMutex(m, s);
        setOwnerFields(m, me, tid);
        xlsAtomic(m->Flags).fetch_or(xlsMTX_TAKEN_OVER, std::memory_order_relaxed);
        xlsUnlockMutexFn(m);
        XTR_RETURN((m->Attributes & xclATTR_OWNER_DEATH_SILENT) ? 0 : xecL_W_SEM_OWNER_DIED);
      }
      break;
    }
    bool timedOut = timeout == 0;
    if (pass > 0) {
      if (timeout == -1 || s->TimeoutCount <= periods) {
        // An owner that was our own child stays a zombie, and so looks
        // alive, until it is reaped.
        xcsTidyZombieChildren();
        if (s->TimeoutCount == 6 && (xlsAtomic(m->Flags).load(std::memory_order_relaxed) & xlsMTX_LONG_WAIT) == 0) {
          shortRecord(handOff ? 40 : 70, xecL_W_LONG_LOCK_WAIT, m, sizeof *m);
          xlsAtomic(m->Flags).fetch_or(xlsMTX_LONG_WAIT, std::memory_order_relaxed);
        }
        if (timeout != -1 && s->TimeoutCount == periods) slice = ut % kSlice;
        timedOut = slice == 0;
      } else {
        timedOut = true;
      }
    }
    if (timedOut) {
      if (queued) unqueueWaiter(m, s);
      xlsUnlockMutexFn(m);
      XTR_RETURN(xecL_W_TIMEOUT);
    }
    // Waiters stay visible: the bit first, then the block on the queue.
    if ((w & xlsOW_WAITERS) == 0 &&
        !word.compare_exchange_strong(w, w | xlsOW_WAITERS, std::memory_order_acq_rel))
      continue;  // the word moved: look again
    if (!queued) appendMutex(m, s);
    rc = xlsUnlockMutexFn(m);
    if (rc != 0) XTR_RETURN(rc);
    // The slice is timed by the wait itself: no timer request, whose list
    // and lock every waiting thread of the process would share.
    int err = waitSemTimed(s->SemId, s->SemNum, slice);
    if (err == ETIMEDOUT) {
      // The expiry counts as the time-out callback would; a post that came
      // first is taken now, so the count and the semaphore agree.
      err = 0;
      if (xlsLockMutexFn(thread, m) != 0) XTR_RETURN(xecSTOP);
      if (s->PostCount == 0) {
        s->TimeoutCount++;
        s->PostCount = 1;
      } else {
        semOp(s->SemId, s->SemNum, -1, IPC_NOWAIT);
      }
      xlsUnlockMutexFn(m);
    }
    if (err != 0) {
      shortRecord(35, static_cast<u32>(err), m, sizeof *m, s, sizeof *s);
      XTR_RETURN(xecSTOP);
    }
    xtrEstablishTraceStatus();
    rc = xlsLockMutexFn(thread, m);
    if (rc != 0) XTR_RETURN(rc);
    if (handOff && s->PostCount == 0) {
      shortRecord(50, xecSTOP, m, sizeof *m, s, sizeof *s);
      if (s->Flags & xlsSRA_QUEUED) unqueueWaiter(m, s);
      xlsUnlockMutexFn(m);
      XTR_RETURN(xecSTOP);
    }
    // A release and a time-out may both have posted.
    if (s->PostCount != 1) drainSem(s->SemId, s->SemNum);
    s->PostCount = 0;
  }
}

XCS_API xcsRC xlsReleaseMutex(XIHT* thread, xlsMutexCell* m) {
  XTR_FUNCTION(fn23::xlsReleaseMutex);
  XTR_PARMS("Mutex(%p)", static_cast<void*>(m));
  auto word = xlsAtomic(m->OwnerWord);
  u32 w = word.load(std::memory_order_acquire);
  if ((w & (xlsOW_ID | xlsOW_HANDOFF)) != xlsSelfId()) {
    // Poisoned: no living thread has these values, so nobody is granted a
    // mutex whose state a stranger may have broken.
    xlsMutexCell copy = *m;
    while (!word.compare_exchange_weak(w, xlsOW_POISONED | (w & xlsOW_WAITERS),
                                       std::memory_order_relaxed)) {
    }
    setOwnerFields(m, static_cast<u32>(-1), static_cast<u32>(-1));
    shortRecord(90, xecSTOP, &copy, sizeof copy, m, sizeof *m);
    XTR_RETURN(xecSTOP);
  }
  if (xlsFastRelease(m)) XTR_RETURN(0);
  if ((m->Attributes & xclATTR_HAND_OFF) == 0) XTR_RETURN(releaseThenWake(thread, m, w));
  xcsRC rc = xlsLockMutexFn(thread, m);
  if (rc != 0) XTR_RETURN(rc);
  auto flags = xlsAtomic(m->Flags);
  if (flags.load(std::memory_order_relaxed) & xlsMTX_LONG_WAIT) shortRecord(10, xecL_W_LONG_LOCK_WAIT, m, sizeof *m);
  flags.store(xcsIsNullHQC(m->Head) ? 0 : xlsMTX_HAD_WAITERS, std::memory_order_relaxed);
  setOwnerFields(m, 0, 0);
  // Handed off to the first living waiter.  The word changes last, after
  // the post: a releaser killed in between leaves a word that names a dead
  // owner, which the woken heir takes over.
  u32 next = 0;
  while (xlsSRA* f = xlfCellOf<xlsSRA>(m->Head)) {
    unqueueMutex(m, f);
    if (xcsCheckProcess(static_cast<i32>(f->ProcessId)) != 0) {
      freeDeadWaiter(f, m->ControlBlock, '3');
      continue;
    }
    if (f->Flags & xlsSRA_RECLAIMED) {
      freeSra(f, controlOf(m->ControlBlock), '2');
      continue;
    }
    setOwnerFields(m, f->ProcessId, f->ThreadNumber);
    m->PostCount++;
    f->PostCount++;
    if (postSra(f) != 0) shortRecord(30, static_cast<u32>(errno), m, sizeof *m, f, sizeof *f);
    next = xlsOW_HANDOFF;
    break;
  }
  if (!xcsIsNullHQC(m->Head) && next != 0) next |= xlsOW_WAITERS;
  (void)XCS_FAULT("mtx.release.posted");
  word.store(next, std::memory_order_release);
  XTR_RETURN(xlsUnlockMutexFn(m));
}

XCS_API xcsRC xlsQueryMutex(xlsMutexCell* m, u32* owned) {
  XTR_FUNCTION(fn23::xlsQueryMutex);
  // The word alone answers: only the owner itself puts its id there.
  const u32 w = xlsAtomic(m->OwnerWord).load(std::memory_order_acquire);
  *owned = (w & (xlsOW_ID | xlsOW_HANDOFF)) == xlsSelfId() ? 1 : 0;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// Events.
// ---------------------------------------------------------------------------
XCS_API xcsRC xlsCreateEvent(xihSubpoolCtl* subpool, u32 attributes, u32 initialState,
                             HEV* event) {
  XTR_FUNCTION(fn23::xlsCreateEvent);
  xlsControl* g = controlOf(subpool);
  if (g == nullptr) XTR_RETURN(xecSTOP);
  HQC h = NULL_HQC;
  xcsRC rc = allocateCell(g, g->EventCells, true, &h);
  if (rc != 0) XTR_RETURN(rc);
  auto* e = xlfCellOf<xlsEventCell>(h);
  if (e == nullptr) XTR_RETURN(xecSTOP);
  // A cell that held a destroyed event keeps the incarnation, the post
  // generation and the sleepers that event left, so that a thread still in
  // a wait on it never sees its word come back to what it saw, and counts
  // itself out of the number it counted itself into (see ktlxlfs.h); the
  // words it reads are never cleared in between.  A cell never used for an
  // event starts at incarnation 1.
  const bool destroyed = memcmp(e->Eyecatcher, "<lsE", 4) == 0 && e->Kind == xlsKIND_EVENT;
  u32 incarnation =
      destroyed ? xlsAtomic(e->Attributes).load(std::memory_order_relaxed) & xlsEV_INCARNATION : 0;
  if (incarnation == 0) incarnation = 1;
  const u32 generation =
      destroyed ? xlsAtomic(e->PostWord).load(std::memory_order_relaxed) & ~xlsEV_POSTED : 0;
  if (!destroyed) xlsAtomic(e->Sleepers).store(0, std::memory_order_relaxed);
  xlsAtomic(e->Attributes).store((attributes << 16) | incarnation, std::memory_order_relaxed);
  xlsAtomic(e->PostWord).store(generation, std::memory_order_relaxed);
  memset(reinterpret_cast<char*>(e) + offsetof(xlsEventCell, HolderPid), 0,
         offsetof(xlsEventCell, Sleepers) - offsetof(xlsEventCell, HolderPid));
  memcpy(e->Eyecatcher, "xlsE", 4);
  e->Kind = xlsKIND_EVENT;
  e->Slot = subpool->Slot;
  e->Head = NULL_HQC;
  e->ControlEvent = NULL_HEV;
  e->PrivateWaitBlock = NULL_HQC;
  e->ControlBlock = subpool->LockLayer;
  auto fail = [&](xcsRC code, u32 probe) {
    if (!xcsIsNullHQC(e->ControlEvent)) xcsCloseEventSem(e->ControlEvent);
    xcsFreeQuickCell(g->EventCells, h);
    if (code == xecS_E_NONE || code == xecSTOP) return code;
    shortRecord(probe, code, g, sizeof *g);
    return xecSTOP;
  };
  rc = makeSemEvent(subpool, 0, &e->ControlEvent, &e->CtlSemId, &e->CtlSemNum);
  if (rc != 0) XTR_RETURN(fail(rc, 20));
  if (e->Attributes & xcsEVENT_PRIVATE_WAIT_BLOCK) {
    HQC ph = NULL_HQC;
    rc = xcsAllocateQuickCell(g->WaitBlocks, &ph);
    if (rc != 0) XTR_RETURN(fail(isNoMemory(rc) ? xecS_E_NONE : rc, 30));
    auto* p = xlfCellOf<xlsSRA>(ph);
    memset(p, 0, sizeof *p);
    memcpy(p->Eyecatcher, "xlsT", 4);
    p->Flags = xlsSRA_NO_TOKEN;
    p->SemId = xlsNO_SEM;
    p->Self = ph;
    p->Next = p->Previous = NULL_HQC;
    rc = makeSemEvent(subpool, 1, &p->WaitEvent, &p->SemId, &p->SemNum);
    if (rc != 0) {
      xcsFreeQuickCell(g->WaitBlocks, ph);
      XTR_RETURN(fail(rc, 40));
    }
    e->PrivateWaitBlock = ph;
  }
  if (initialState != 0) xlsAtomic(e->PostWord).fetch_or(xlsEV_POSTED, std::memory_order_release);
  *event = h;
  XTR_RETURN(0);
}

XCS_API xcsRC xlsDestroyEvent(HEV event) {
  XTR_FUNCTION(fn23::xlsDestroyEvent);
  auto* e = xlfCellOf<xlsEventCell>(event);
  if (e == nullptr) XTR_RETURN(0);
  e->Eyecatcher[0] = '<';
  // A waiter still asleep on the event finds it gone (see ktlxlfs.h).
  auto attributes = xlsAtomic(e->Attributes);
  const u32 a = attributes.load(std::memory_order_relaxed);
  const u32 next = (a & xlsEV_INCARNATION) % xlsEV_INCARNATION + 1;
  attributes.store((a & ~xlsEV_INCARNATION) | next, std::memory_order_seq_cst);
  xlsAtomic(e->PostWord).fetch_add(xlsEV_GENERATION_STEP, std::memory_order_seq_cst);
  if (xlsAtomic(e->Sleepers).load(std::memory_order_seq_cst) != 0) {
    syscall(SYS_futex, &e->PostWord, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  }
  if (!xcsIsNullHQC(e->ControlEvent)) xcsCloseEventSem(e->ControlEvent);
  e->ControlEvent = NULL_HEV;
  xlsControl* g = controlOf(e->ControlBlock);
  // The private block goes with its event: nobody else can reach it.
  if (xlsSRA* p = xlfCellOf<xlsSRA>(e->PrivateWaitBlock)) freeSra(p, g, '<');
  if (g != nullptr) xcsFreeQuickCell(g->EventCells, event);
  XTR_RETURN(0);
}

namespace {
// A waiter sleeps on the cell's post generation (a futex in the shared
// cell, so one word serves the threads of every process that maps it),
// for at most a slice at a time: a poster killed between its change of the
// generation and its wake-up leaves no waiter asleep for longer.
constexpr long kEventSliceNs = 2000000000L;

// A post wakes a few sleepers itself; each sleeper it woke wakes as many
// more before it goes on, and so on, so that the wake-ups of many waiters
// run on many processors at once instead of one after another on the
// poster's (the log I/O program's answer to some sixty committers, for
// one).  A relay that never comes (its thread killed or not yet run) is
// made up by the next woken thread's relay or, at worst, by the end of a
// slice.
constexpr u32 kWakeFanOut = 4;

long futexCall(u32* word, int op, u32 value, const timespec* limit) {
  return syscall(SYS_futex, word, op, value, limit, nullptr, 0);
}

long long monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}
}  // namespace

// A post is seen by every wait that began before it: by its posted bit,
// or, when a reset came between, by the generation, which only posts
// change.  Both are one word, changed by one atomic operation: a wait that
// took a post has seen all of it, so that no part of that post can answer
// the next wait (with the generation raised apart from the count, a waiter
// could take a post by its count and begin its next wait before the
// poster had raised the generation, and that wait then took the raise for
// a new post: a hand-off's next request answered before it was served).
// No control lock and no wait block: a waiter or poster killed at any
// moment leaves at most a sleeper counted that is no longer there, which
// costs later posts a system call each.
XCS_API xcsRC xlsWaitEvent(xlsEventCell* e, i32 timeout) {
  XTR_FUNCTION(fn23::xlsWaitEvent);
  XTR_PARMS("Event(%p) Timeout(%d) Posted(%d)", static_cast<void*>(e), timeout,
            static_cast<int>(postsOf(e)));
  auto incarnation = xlsAtomic(e->Attributes);
  const u32 own = incarnation.load(std::memory_order_seq_cst) & xlsEV_INCARNATION;
  auto word = xlsAtomic(e->PostWord);
  const u32 seen = word.load(std::memory_order_seq_cst);
  if (seen & xlsEV_POSTED) XTR_RETURN(0);
  if (timeout == 0) XTR_RETURN(xecL_W_TIMEOUT);
  // The posted bit is clear in what was seen, so a reset leaves the word
  // as it is: only a post, or the destroy of the event, changes it.
  const auto posted = [&] { return word.load(std::memory_order_seq_cst) != seen; };
  // Whether the change seen was the event's destroy (the cell's
  // incarnation is no longer the one the wait began in).
  const auto gone = [&] {
    return (incarnation.load(std::memory_order_seq_cst) & xlsEV_INCARNATION) != own;
  };
  {
    // A post due in a moment is cheaper to watch for than to sleep for.
    SpinPlace place;
    if (place.held() && spinUntil(kEventSpinNs, posted)) {
      XTR_RETURN(gone() ? xecL_E_INVALID_HANDLE : 0);
    }
  }
  const long long end = timeout > 0 ? monotonicNs() + timeout * 1000000LL : 0;
  auto sleepers = xlsAtomic(e->Sleepers);
  xcsRC rc = 0;
  for (;;) {
    long ns = kEventSliceNs;
    if (timeout > 0) {
      const long long left = end - monotonicNs();
      if (left <= 0) {
        rc = posted() ? 0 : xecL_W_TIMEOUT;
        break;
      }
      if (left < ns) ns = static_cast<long>(left);
    }
    // Counted before the last look: a post either is seen here or sees
    // the sleeper and wakes it (both orders are sequentially consistent).
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (posted()) {
      sleepers.fetch_sub(1, std::memory_order_seq_cst);
      break;
    }
    const timespec slice{ns / 1000000000L, ns % 1000000000L};
    const long r = futexCall(&e->PostWord, FUTEX_WAIT, seen, &slice);
    const int err = r == 0 ? 0 : errno;
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
    if (posted()) {
      if (r == 0 && sleepers.load(std::memory_order_seq_cst) != 0)
        futexCall(&e->PostWord, FUTEX_WAKE, kWakeFanOut, nullptr);
      break;
    }
    // Woken by no post (a stray wake-up, a signal, the slice's end): on.
    // A thread cancelled while it waits ends here, as in any blocking call.
    if (err == EINTR) pthread_testcancel();
    if (err != 0 && err != EINTR && err != EAGAIN && err != ETIMEDOUT) {
      shortRecord(70, xecSTOP, e, sizeof *e);
      rc = xecSTOP;
      break;
    }
  }
  if (rc == 0 && gone()) rc = xecL_E_INVALID_HANDLE;
  xtrEstablishTraceStatus();
  XTR_RETURN(rc);
}

XCS_API xcsRC xlsPostEvent(xlsEventCell* e) {
  XTR_FUNCTION(fn23::xlsPostEvent);
  XTR_PARMS("Event(%p)", static_cast<void*>(e));
  // Posted bit and generation in one step (the generation wraps; the bit,
  // once set, stays set through the addition).
  auto word = xlsAtomic(e->PostWord);
  for (u32 v = word.load(std::memory_order_relaxed);
       !word.compare_exchange_weak(v, (v | xlsEV_POSTED) + xlsEV_GENERATION_STEP,
                                   std::memory_order_seq_cst, std::memory_order_relaxed);) {
  }
  (void)XCS_FAULT("evt.post.counted");
  // Nobody sleeps: no system call.
  if (xlsAtomic(e->Sleepers).load(std::memory_order_seq_cst) == 0) XTR_RETURN(0);
  if (futexCall(&e->PostWord, FUTEX_WAKE, kWakeFanOut, nullptr) < 0) {
    shortRecord(25, static_cast<u32>(errno), e, sizeof *e);
    XTR_RETURN(xecSTOP);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xlsResetEvent(xlsEventCell* e) {
  XTR_FUNCTION(fn23::xlsResetEvent);
  XTR_PARMS("Event(%p) Posted(%d)", static_cast<void*>(e), static_cast<int>(postsOf(e)));
  xlsAtomic(e->PostWord).fetch_and(~xlsEV_POSTED, std::memory_order_acq_rel);
  XTR_RETURN(0);
}
