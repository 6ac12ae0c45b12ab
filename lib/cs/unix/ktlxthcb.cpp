// Thread control blocks and the process's thread registry.
//
// Each thread that uses the common services owns one XIHT block, found
// through xihThreadKey.  The registry in xihProcess lists every block of the
// process; it is guarded by the registry lock, which is always released
// before a set-up routine returns.  In the build without threads the single
// block lives in xihThreadAddress and there is no registry lock.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "xcsint.h"
#include "ktlxthcb.h"
#include "ktlxthrd.h"

#if VKM_THREADED
XCS_DATA_DEF pthread_key_t xihThreadKey = static_cast<pthread_key_t>(-1);
#else
XCS_DATA_DEF XIHT* xihThreadAddress = nullptr;
#endif

u32 numberOfNonPoolThreads = 0;

namespace {

#if VKM_THREADED
pthread_once_t setupOnce = PTHREAD_ONCE_INIT;

void lockRegistry() { pthread_mutex_lock(&xihProcess.RegistryLock); }
void unlockRegistry() { pthread_mutex_unlock(&xihProcess.RegistryLock); }

void oneTimeSetup() {
  int rc = pthread_key_create(&xihThreadKey, xihThreadEnd);
  if (rc != 0) xcsRecordSystemError(23, 161, 14, rc, "pthread_key_create");
  rc = pthread_mutex_init(&xihProcess.RegistryLock, nullptr);
  if (rc != 0) xcsRecordSystemError(23, 161, 15, rc, "pthread_mutex_init");
}

int storeBlock(XIHT* t) { return pthread_setspecific(xihThreadKey, t); }
#else
void lockRegistry() {}
void unlockRegistry() {}
int storeBlock(XIHT* t) {
  xihThreadAddress = t;
  return 0;
}
#endif

XIHT* currentBlock() {
#if VKM_THREADED
  if (xihThreadKey == static_cast<pthread_key_t>(-1)) return nullptr;
#endif
  return xihThreadBlock();
}

void appendToRegistry(XIHT* t) {
  t->Prev = xihProcess.LastThread;
  t->Next = nullptr;
  if (xihProcess.LastThread != nullptr) xihProcess.LastThread->Next = t;
  xihProcess.LastThread = t;
  if (xihProcess.FirstThread == nullptr) xihProcess.FirstThread = t;
}

}  // namespace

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

void xihUnlinkThreadBlock(XIHT* t) {
  lockRegistry();
  if (t->Prev != nullptr) t->Prev->Next = t->Next;
  if (t->Next != nullptr) t->Next->Prev = t->Prev;
  if (xihProcess.FirstThread == t) xihProcess.FirstThread = t->Next;
  if (xihProcess.LastThread == t) xihProcess.LastThread = t->Prev;
  t->Next = t->Prev = nullptr;
  unlockRegistry();
}

#if VKM_THREADED
// Destructor of xihThreadKey: the thread is ending.
void xihThreadEnd(void* p) { xppThreadEnd(p); }
#endif

XCS_API xcsRC xppInitialize(void) {
  XTR_FUNCTION(23, 161);
#if VKM_THREADED
  if (pthread_once(&setupOnce, oneTimeSetup) != 0) {
    xcsPDCR(23, 161, 1, xecSTOP, xcsMakeInserts(), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
#endif
  XIHT* t = currentBlock();
  if (t == nullptr) t = static_cast<XIHT*>(malloc(sizeof(XIHT)));
  if (t == nullptr) {
    xcsPDCR(23, 161, 2, xecSTOP, xcsMakeInserts(), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  lockRegistry();
  xihInitThreadBlock(t, sizeof(XIHT));
  t->xihTid = ++xihProcess.ThreadCounter;
  if (t->xihTid == 0) {
    unlockRegistry();
    xcsPDCR(23, 161, 5, 0, xcsMakeInserts(0, 0, "Tid overflow!"), nullptr, 0);
    XTR_RETURN(xecSTOP);
  }
  int rc = storeBlock(t);
  if (rc != 0) {
    unlockRegistry();
    free(t);
    xcsRecordSystemError(23, 161, 3, rc, "pthread_setspecific");
    XTR_RETURN(xecSTOP);
  }
  xihProcess.FirstThread = xihProcess.LastThread = t;
  numberOfNonPoolThreads++;
  unlockRegistry();
  XTR_RETURN(0);
}

XCS_API XIHT* xihQueryThreadEntry(void) {
#if VKM_THREADED
  if (xihThreadKey == static_cast<pthread_key_t>(-1)) return nullptr;
#endif
  XIHT* t = currentBlock();
  if (t != nullptr) {
    if (t->EyeCatcher[0] == 'X') return t;
    if (t->EyeCatcher[0] == '?') return nullptr;
    xihUnlinkThreadBlock(t);  // damaged: re-initialised in place below
  } else {
    t = static_cast<XIHT*>(malloc(sizeof(XIHT)));
    if (t == nullptr) return nullptr;
  }
  xihInitThreadBlock(t, sizeof(XIHT));
  lockRegistry();
  u32 tid = ++xihProcess.ThreadCounter;
  if (tid == 0) {
    xihProcess.ThreadCounter--;
    unlockRegistry();
    return nullptr;
  }
  t->xihTid = tid;
  storeBlock(t);
  appendToRegistry(t);
  numberOfNonPoolThreads++;
  unlockRegistry();
  return t;
}

XCS_API xcsRC xppTerminate(void) {
  XTR_FUNCTION(23, 162);
#if VKM_THREADED
  xppTerminatePool();
#endif
  XTR_RETURN(0);
}
