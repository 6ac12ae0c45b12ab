// Recursive in-process thread mutexes ("xgtm" blocks).
//
// A POSIX default mutex plus an owner and a count makes the mutex recursive
// for its owner.  The owner field is read without the mutex: only the owner
// can find its own identity there, so the test is safe for every caller.
// Creates are serialised by one latch so that concurrent creates through the
// same NULL handle variable make exactly one mutex.
#include "xcsint.h"

#if VKM_THREADED
#include <cerrno>
#include <cstdlib>
#include <cstring>

struct xgtThreadMutex {
  char EyeCatcher[4];  // "xgtm"; '?' once destroyed
  pthread_mutex_t Mutex;
  pthread_t Owner;     // 0 when free
  u32 Count;
};

namespace {

constexpr char kEye[4] = {'x', 'g', 't', 'm'};
pthread_once_t latchOnce = PTHREAD_ONCE_INIT;
pthread_mutex_t xgtThreadMutexLatch;

void init_routine() {
  int rc = pthread_mutex_init(&xgtThreadMutexLatch, nullptr);
  if (rc != 0 && rc != EBUSY) {
    XMSA inserts = xcsMakeInserts(static_cast<u32>(rc));
    xcsPDCRS(90, xecF_E_UNEXPECTED_SYSTEM_RC, &inserts, nullptr);
  }
}

// Short-form record: component and function come from the caller's entry on
// the function stack.
xcsRC record(u32 probe, xcsRC rc, u32 code, const xgtThreadMutex* block) {
  XMSA inserts = xcsMakeInserts(code);
  if (block != nullptr) {
    xcsPDCRS(probe, rc, &inserts, block, static_cast<u32>(sizeof(*block)), nullptr);
  } else {
    xcsPDCRS(probe, rc, &inserts, nullptr);
  }
  return rc;
}

}  // namespace

XCS_API xcsRC xcsCreateThreadMutexSem(xgtThreadMutex** handle, i32 initialOwner) {
  XTR_FUNCTION(24, 0xb1);
  int rc = pthread_once(&latchOnce, init_routine);
  if (rc == 0) rc = pthread_mutex_lock(&xgtThreadMutexLatch);
  if (rc != 0) XTR_RETURN(record(10, xecSTOP, static_cast<u32>(rc), nullptr));
  xcsRC result = 0;
  xgtThreadMutex* m = *handle;
  if (m == nullptr) {
    m = static_cast<xgtThreadMutex*>(malloc(sizeof(xgtThreadMutex)));
    if (m == nullptr) {
      result = record(30, xecSTOP, 0, nullptr);
    } else {
      memcpy(m->EyeCatcher, kEye, 4);
      m->Owner = 0;
      m->Count = 0;
      rc = pthread_mutex_init(&m->Mutex, nullptr);
      if (rc != 0 && rc != EBUSY) {
        result = record(40, xecSTOP, static_cast<u32>(rc), m);
        free(m);
        m = nullptr;
      } else {
        *handle = m;
      }
    }
  } else if (memcmp(m->EyeCatcher, kEye, 4) != 0) {
    result = record(20, xecSTOP, 0, m);
    m = nullptr;
  }
  if (result == 0 && initialOwner == 1) {
    rc = pthread_mutex_lock(&m->Mutex);
    if (rc != 0) {
      result = record(50, xecSTOP, static_cast<u32>(rc), m);
    } else {
      m->Owner = pthread_self();
      m->Count = 1;
    }
  }
  pthread_mutex_unlock(&xgtThreadMutexLatch);
  XTR_RETURN(result);
}

XCS_API xcsRC xcsDestroyThreadMutexSem(xgtThreadMutex** handle) {
  XTR_FUNCTION(24, 0xb2);
  xgtThreadMutex* m = *handle;
  if (m == nullptr || memcmp(m->EyeCatcher, kEye, 4) != 0) {
    XTR_RETURN(record(10, xecL_E_INVALID_HANDLE, 0, m));
  }
  *handle = nullptr;
  m->EyeCatcher[0] = '?';
  pthread_mutex_destroy(&m->Mutex);
  free(m);
  XTR_RETURN(0);
}

XCS_API xcsRC xcsRequestThreadMutexSem(xgtThreadMutex* m, i32 timeout) {
  XTR_FUNCTION(24, 0xb3);
  pthread_t self = pthread_self();
  if (m->Count != 0 && pthread_equal(m->Owner, self)) {
    m->Count++;
    XTR_RETURN(0);
  }
  int rc = timeout == -1 ? pthread_mutex_lock(&m->Mutex) : pthread_mutex_trylock(&m->Mutex);
  if (rc == EBUSY && timeout != -1) XTR_RETURN(xecL_W_TIMEOUT);
  if (rc != 0) XTR_RETURN(record(10, xecSTOP, static_cast<u32>(rc), m));
  m->Owner = self;
  m->Count = 1;
  XTR_RETURN(0);
}

XCS_API xcsRC xcsReleaseThreadMutexSem(xgtThreadMutex* m) {
  XTR_FUNCTION(24, 0xb4);
  if (m->Count == 0 || !pthread_equal(m->Owner, pthread_self())) {
    XTR_RETURN(record(10, xecL_E_NOT_OWNER, 0, m));
  }
  if (--m->Count == 0) {
    m->Owner = 0;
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
  XTR_FUNCTION(24, 0xb5);
  xcsPDCR(24, 181, 1, xecSTOP, xcsMakeInserts(), nullptr, 0);
  XTR_RETURN(xecSTOP);
}
#endif
