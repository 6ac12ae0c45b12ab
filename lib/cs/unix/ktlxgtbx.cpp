// Recursive in-process thread mutexes ("xgtm" blocks, see ktlxgtbx.h).
//
// A POSIX default mutex plus an owner and a count makes the mutex recursive
// for its owner.  The owner field is read without the mutex: only the owner
// can find its own identity there, so the test is safe for every caller.  It
// is accessed as a relaxed atomic, which costs nothing over a plain load on
// this platform and keeps the unlocked read well defined.
// Creates are serialised by one latch so that concurrent creates through the
// same NULL handle variable make exactly one mutex.  The latch is a leaf: no
// other lock is taken and no failure recorded while it is held.
#include "xcsint.h"

#if VKM_THREADED
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "unix/ktlxgtbx.h"

namespace {

// Template every new block is copied from; the mutex is initialised again
// with pthread_mutex_init after the copy.
const xgtThreadMutex xgtThreadMutex_Init = {
    {'x', 'g', 't', 'm'}, PTHREAD_MUTEX_INITIALIZER, 0, 0};

pthread_once_t latchOnce = PTHREAD_ONCE_INIT;
// Serialises creates, so that creates through one NULL variable make one
// block.  Held only for the check-and-store of the variable, never while
// waiting for an "xgtm" mutex: a create that waited for a busy mutex under
// the latch would stall every other create of the process, and deadlock
// when the holder itself creates a mutex.
pthread_mutex_t xgtThreadMutexLatch;

std::atomic_ref<pthread_t> owner(xgtThreadMutex* m) { return std::atomic_ref<pthread_t>(m->Owner); }

bool ownedBySelf(xgtThreadMutex* m) {
  return pthread_equal(owner(m).load(std::memory_order_relaxed), pthread_self()) != 0;
}

// The latch's initialisation result, recorded by the create that meets it:
// a record from inside the once routine would create the error-log mutex,
// that is create again under the same once.
int latchInitRc = 0;

void init_routine() {
  int rc = pthread_mutex_init(&xgtThreadMutexLatch, nullptr);
  if (rc != 0 && rc != EBUSY) latchInitRc = rc;
}

// Short-form record; component and function come from the interface
// function on top of the caller's function stack.
xcsRC record(u32 probe, u32 code, const xgtThreadMutex* block) {
  if (block != nullptr) {
    xcsPDCRS(probe, code, nullptr, block, static_cast<u32>(sizeof(*block)), nullptr);
  } else {
    xcsPDCRS(probe, code, nullptr, nullptr);
  }
  return code;
}

// Takes the mutex for the calling thread (wait: block until obtained, else
// one attempt).  Returns the POSIX result; EBUSY only without wait.
int obtain(xgtThreadMutex* m, bool wait) {
  if (ownedBySelf(m)) {
    m->Count++;
    return 0;
  }
  int rc = wait ? pthread_mutex_lock(&m->Mutex) : pthread_mutex_trylock(&m->Mutex);
  if (rc == 0) {
    owner(m).store(pthread_self(), std::memory_order_relaxed);
    m->Count = 1;
  }
  return rc;
}

}  // namespace

XCS_API xcsRC xcsCreateThreadMutexSem(xgtThreadMutex** handle, i32 initialOwner) {
  XTR_FUNCTION(fn24::xcsCreateThreadMutexSem);
  int rc = pthread_once(&latchOnce, init_routine);
  if (rc == 0 && latchInitRc != 0) {
    record(90, static_cast<u32>(latchInitRc), nullptr);
    XTR_RETURN(xecSTOP);
  }
  if (rc == 0) rc = pthread_mutex_lock(&xgtThreadMutexLatch);
  if (rc != 0) {
    record(10, static_cast<u32>(rc), nullptr);
    XTR_RETURN(xecSTOP);
  }
  // A failure is recorded once the latch is given back: a record takes the
  // process mutex and the error-log mutex, and the first record of the
  // process creates the error-log mutex, so a record under the latch would
  // order the latch both before and after those mutexes.
  u32 probe = 0;
  u32 code = 0;
  xgtThreadMutex foreign;  // a copy of a refused block, for its record
  xgtThreadMutex* m = *handle;
  if (m == nullptr) {
    m = static_cast<xgtThreadMutex*>(malloc(sizeof(xgtThreadMutex)));
    if (m == nullptr) {
      probe = 30;
      code = xecSTOP;
    } else {
      memcpy(static_cast<void*>(m), &xgtThreadMutex_Init, sizeof(*m));
      rc = pthread_mutex_init(&m->Mutex, nullptr);
      if (rc != 0 && rc != EBUSY) {
        probe = 40;
        code = static_cast<u32>(rc);
        memcpy(static_cast<void*>(&foreign), m, sizeof foreign);
        free(m);  // never published, so nobody else can hold it
        m = nullptr;
      } else {
        *handle = m;
      }
    }
  } else if (memcmp(m->EyeCatcher, xgtEYE, 4) != 0) {
    probe = 20;
    code = xecSTOP;
    memcpy(static_cast<void*>(&foreign), m, sizeof foreign);
    m = nullptr;
  }
  pthread_mutex_unlock(&xgtThreadMutexLatch);
  if (probe != 0) {
    record(probe, code, probe == 30 ? nullptr : &foreign);
    XTR_RETURN(xecSTOP);
  }

  // Taken outside the latch (see there).  The owner asking again counts as
  // one more request, as with xcsRequestThreadMutexSem.
  xcsRC result = 0;
  if (initialOwner == 1) {
    rc = obtain(m, true);
    if (rc != 0) {
      record(50, static_cast<u32>(rc), m);
      result = xecSTOP;
    }
  }
  XTR_RETURN(result);
}

XCS_API xcsRC xcsDestroyThreadMutexSem(xgtThreadMutex** handle) {
  XTR_FUNCTION(fn24::xcsDestroyThreadMutexSem);
  xgtThreadMutex* m = handle != nullptr ? *handle : nullptr;
  if (m == nullptr || memcmp(m->EyeCatcher, xgtEYE, 4) != 0) {
    XTR_RETURN(record(10, xecL_E_INVALID_HANDLE, m));
  }
  *handle = nullptr;
  m->EyeCatcher[0] = '?';
  pthread_mutex_destroy(&m->Mutex);
  free(m);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsRequestThreadMutexSem(xgtThreadMutex* m, i32 timeout) {
  XTR_FUNCTION(fn24::xcsRequestThreadMutexSem);
  // -1 waits; every other value, including other negative ones, tries once.
  int rc = obtain(m, timeout == -1);
  if (rc == 0) XTR_RETURN(0);
  if (rc == EBUSY && timeout != -1) XTR_RETURN(xecL_W_TIMEOUT);
  record(10, static_cast<u32>(rc), m);
  XTR_RETURN(xecSTOP);
}

XCS_API xcsRC xcsReleaseThreadMutexSem(xgtThreadMutex* m) {
  XTR_FUNCTION(fn24::xcsReleaseThreadMutexSem);
  // Owner first: the count belongs to the owner and is not ours to read
  // otherwise.
  if (!ownedBySelf(m) || m->Count == 0) XTR_RETURN(record(10, xecL_E_NOT_OWNER, m));
  if (--m->Count == 0) {
    owner(m).store(0, std::memory_order_relaxed);
    int rc = pthread_mutex_unlock(&m->Mutex);
    if (rc != 0) {
      xcsPDCRS(10, xecSTOP, nullptr, m, static_cast<u32>(sizeof(*m)), &rc,
               static_cast<u32>(sizeof(rc)), nullptr);
      XTR_RETURN(xecSTOP);
    }
  }
  XTR_RETURN(0);
}

XCS_API xcsRC xcsRelinquishThreadMutexSems(void) {
  XTR_FUNCTION(fn24::xcsRelinquishThreadMutexSems);
  xcsPDCR(fn24::xcsRelinquishThreadMutexSems, 1, xecSTOP, xcsMakeInserts(), nullptr, 0);
  XTR_RETURN(xecSTOP);
}
#endif
