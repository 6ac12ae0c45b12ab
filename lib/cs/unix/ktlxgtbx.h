// The "xgtm" block behind an in-process recursive mutex handle (HTMTX).
//
// Private to the process and never shared, so it takes native sizes.  Kept
// in its own internal header so that the unit and its tests agree on the
// layout; callers outside the library see only the opaque handle.
#pragma once

#include <pthread.h>

#include "xcsbase.h"

struct xgtThreadMutex {
  char EyeCatcher[4];     // "xgtm"; the first character becomes '?' on destroy
  pthread_mutex_t Mutex;  // default kind: the recursion is ours, not the mutex's
  pthread_t Owner;        // holder, or the null thread value 0 when free
  u32 Count;              // requests of the owner not yet released; 0 when free
};

inline constexpr char xgtEYE[4] = {'x', 'g', 't', 'm'};
