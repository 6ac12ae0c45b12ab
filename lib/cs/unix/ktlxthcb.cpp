// Thread control blocks and the process's thread registry.
//
// Each thread that uses the common services owns one XIHT block, found
// through xihThreadKey.  The registry in xihProcess lists every block of the
// process; it is guarded by the registry lock, a leaf of the lock order
// (lib/cs/README.md), which is never
// held while a first-failure record is written (the writer looks up thread
// blocks itself) and is always released before a set-up routine returns.
// In the build without threads the single block lives in xihThreadAddress
// and there is no registry lock.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xcsint.h"
#include "ktlxthcb.h"
#include "ktlxthrd.h"

#if VKM_THREADED
XCS_DATA_DEF pthread_key_t xihThreadKey = static_cast<pthread_key_t>(-1);
XCS_DATA_DEF __thread XIHT* xihThreadCurrent = nullptr;
#else
XCS_DATA_DEF XIHT* xihThreadAddress = nullptr;
#endif

// Threads registered here: the first thread and threads found without a
// block.  Guarded by the registry lock.
u32 numberOfNonPoolThreads = 0;

namespace {

#if VKM_THREADED
pthread_once_t setupOnce = PTHREAD_ONCE_INIT;

void lockRegistry() { pthread_mutex_lock(&xihProcess.RegistryLock); }
void unlockRegistry() { pthread_mutex_unlock(&xihProcess.RegistryLock); }

// The registry lock comes first: once the key exists, other threads make
// and list their blocks under it.
void oneTimeSetup() {
  int rc = pthread_mutex_init(&xihProcess.RegistryLock, nullptr);
  if (rc != 0) xcsRecordSystemError(fn23::xppInitialize, 15, rc, "pthread_mutex_init");
  rc = pthread_key_create(&xihThreadKey, xihThreadEnd);
  if (rc != 0) {
    // Leave the key at its "none" value so that every look-up finds no block.
    xihThreadKey = static_cast<pthread_key_t>(-1);
    xcsRecordSystemError(fn23::xppInitialize, 14, rc, "pthread_key_create");
  }
}

bool keyExists() { return xihThreadKey != static_cast<pthread_key_t>(-1); }
int storeBlock(XIHT* t) { return xihSetThreadBlock(t); }
#else
void lockRegistry() {}
void unlockRegistry() {}
bool keyExists() { return true; }
int storeBlock(XIHT* t) {
  xihThreadAddress = t;
  return 0;
}
#endif

XIHT* currentBlock() { return keyExists() ? xihThreadBlock() : nullptr; }

// Unlinks a block whose own links cannot be trusted (its eyecatcher was
// overwritten, or it is about to be made afresh): its neighbours are found
// from the other, intact blocks; a block not listed is left alone.  Caller
// holds the registry lock.
void unlinkDamaged(XIHT* t) {
  XIHT* pred = nullptr;
  XIHT* succ = nullptr;
  bool listed = xihProcess.FirstThread == t;
  for (XIHT* x = xihProcess.FirstThread; x != nullptr; x = x->Next) {
    if (x == t) break;  // only t's own links are suspect; stop before them
    if (x->Next == t) {
      pred = x;
      listed = true;
    }
  }
  if (!listed) return;
  for (XIHT* x = xihProcess.LastThread; x != nullptr && x != t; x = x->Prev) {
    if (x->Prev == t) succ = x;
  }
  if (pred != nullptr) pred->Next = succ; else xihProcess.FirstThread = succ;
  if (succ != nullptr) succ->Prev = pred; else xihProcess.LastThread = pred;
}

void traceRegistered(char how, const XIHT* t) {
  char text[96];
  snprintf(text, sizeof text, "New thread registered (%c) for pCtl(%p) pCtl->TL.xihTid(%d)", how,
           static_cast<const void*>(t), static_cast<int>(t->xihTid));
  xtr_text(text);
}

}  // namespace

void xihAppendThreadBlock(XIHT* t) {
  t->Prev = xihProcess.LastThread;
  t->Next = nullptr;
  if (xihProcess.LastThread != nullptr) xihProcess.LastThread->Next = t;
  xihProcess.LastThread = t;
  if (xihProcess.FirstThread == nullptr) xihProcess.FirstThread = t;
}

void xihInitThreadBlock(XIHT* t, u32 length) {
  memset(t, 0, length);
  memcpy(t->EyeCatcher, xihXIHT_EYE, 4);
  t->Length = length;
  for (auto& e : t->AddressCache) e.Shmid = -2;
  t->StackDepth = xihSTACK_UNDERFLOW;
  t->RecoveryIndex = -1;
  t->State = xihTS_NO_SIGNALS;
  for (int& s : t->WaitSocket) s = -1;
#if VKM_THREADED
  t->ThreadId = pthread_self();
#endif
}

void xihUnlinkThreadBlockLocked(XIHT* t) {
  if (t->Prev != nullptr) t->Prev->Next = t->Next;
  if (t->Next != nullptr) t->Next->Prev = t->Prev;
  if (xihProcess.FirstThread == t) xihProcess.FirstThread = t->Next;
  if (xihProcess.LastThread == t) xihProcess.LastThread = t->Prev;
  t->Next = t->Prev = nullptr;
}

void xihUnlinkThreadBlock(XIHT* t) {
  lockRegistry();
  xihUnlinkThreadBlockLocked(t);
  unlockRegistry();
}

#if VKM_THREADED
// Destructor of xihThreadKey: the thread is ending.
void xihThreadEnd(void* p) { xppThreadEnd(p); }

void xihRegistryForkPrepare() {
  if (keyExists()) lockRegistry();
}
void xihRegistryForkParent() {
  if (keyExists()) unlockRegistry();
}
void xihRegistryForkChild() {
  if (keyExists()) unlockRegistry();
  xihForkChildRegistry();
}
#endif

void xihForkChildRegistry() {
  XIHT* t = currentBlock();
  xihProcess.FirstThread = xihProcess.LastThread = nullptr;
  xihProcess.DefunctList = xihProcess.CorruptedList = nullptr;
  numberOfNonPoolThreads = 0;
  if (t != nullptr && t->EyeCatcher[0] == 'X') {
    t->Next = t->Prev = nullptr;
    xihProcess.FirstThread = xihProcess.LastThread = t;
    numberOfNonPoolThreads = 1;
  }
}

void xihKeepOnlyCallingThread() {
  lockRegistry();
  xihForkChildRegistry();
  unlockRegistry();
}

void xihDropInheritedThreadState(XIHT* t) {
  t->ConnectionCount = 0;
  for (u32& c : t->SlotConnections) c = 0;
  for (xihThreadSubpool& e : t->Subpools) e = {};
  for (void*& b : t->ThreadLockBlocks) b = nullptr;
  for (auto& e : t->AddressCache) {
    e.Address = nullptr;
    e.Shmid = -2;
  }
  // The sockets and their files are the parent thread's: the child only
  // forgets them (closing its copies of the descriptors touches nothing of
  // the parent's, and the parent removes the files).
  for (u32 i = 0; i < xihWAIT_SOCKET_SLOTS; i++) {
    if (t->WaitSocket[i] >= 0) close(t->WaitSocket[i]);
    t->WaitSocket[i] = -1;
    t->WaitSocketPath[i] = nullptr;
  }
  t->HeldSetLock = t->HeldExtentListLock = t->HeldExtentLock = nullptr;
}

XCS_API xcsRC xppInitialize(void) {
  XTR_FUNCTION(fn23::xppInitialize);
#if VKM_THREADED
  if (pthread_once(&setupOnce, oneTimeSetup) != 0) {
    xcsPDCR(fn23::xppInitialize, 1, xecSTOP, xcsMakeInserts(), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
#endif
  XIHT* t = currentBlock();
  const bool fresh = t == nullptr;
  if (fresh) t = static_cast<XIHT*>(malloc(sizeof(XIHT)));
  if (t == nullptr) {
    lockRegistry();
    unlockRegistry();
    xcsPDCR(fn23::xppInitialize, 2, xecSTOP, xcsMakeInserts(), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  lockRegistry();
  // Other threads may have made and listed their blocks since the key came
  // to exist: they stay listed (a thread whose block is missing from the
  // list finds it so at its end and stops the process).  This thread's own
  // block, when it had one, leaves the list before it is made afresh.
  if (!fresh) unlinkDamaged(t);
  xihInitThreadBlock(t, sizeof(XIHT));
  t->xihTid = ++xihProcess.ThreadCounter;
  if (t->xihTid == 0) {
    unlockRegistry();
    if (fresh) free(t);
    xcsPDCR(fn23::xppInitialize, 5, 0, xcsMakeInserts(0, 0, "Tid overflow!"), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  int rc = storeBlock(t);
  if (rc != 0) {
    unlockRegistry();
    // A block already under the key cannot fail to be stored again, so
    // only a fresh block is freed here.
    if (fresh) free(t);
    xcsRecordSystemError(fn23::xppInitialize, 3, rc, "pthread_setspecific");
    XTR_RETURN(xecSTOP);
  }
  xihAppendThreadBlock(t);
  if (fresh) numberOfNonPoolThreads++;
  unlockRegistry();
  traceRegistered('i', t);
  XTR_RETURN(0);
}

// Not on the function stack itself: its exit would be counted against a
// block that did not exist at its entry and leave a new block below its
// starting depth of 20.  Its trace text belongs to xcsCreateThread (23.35).
XCS_API XIHT* xihQueryThreadEntry(void) {
  if (!keyExists()) return nullptr;
  XIHT* t = currentBlock();
  const bool damaged = t != nullptr && t->EyeCatcher[0] != 'X' && t->EyeCatcher[0] != '?';
  if (t != nullptr && !damaged) {
    return t->EyeCatcher[0] == 'X' ? t : nullptr;  // '?': the thread is ending
  }
  if (t == nullptr) {
    t = static_cast<XIHT*>(malloc(sizeof(XIHT)));
    if (t == nullptr) return nullptr;
  }
  lockRegistry();
  if (damaged) unlinkDamaged(t);
  xihInitThreadBlock(t, sizeof(XIHT));
  u32 tid = ++xihProcess.ThreadCounter;
  if (tid == 0) {
    xihProcess.ThreadCounter--;
    unlockRegistry();
    if (!damaged) free(t);
    return nullptr;
  }
  t->xihTid = tid;
  if (!damaged && storeBlock(t) != 0) {
    xihProcess.ThreadCounter--;
    unlockRegistry();
    free(t);
    return nullptr;
  }
  xihAppendThreadBlock(t);
  numberOfNonPoolThreads++;
  unlockRegistry();
  traceRegistered('q', t);
  return t;
}

XCS_API xcsRC xppTerminate(void) {
  XTR_FUNCTION(fn23::xppTerminate);
#if VKM_THREADED
  xppTerminatePool();
#endif
  XTR_RETURN(0);
}
