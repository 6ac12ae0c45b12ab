// Where a forced write's time goes: counters of calls and nanoseconds at
// the points of the write path, per process, built only with
// -DVKM_LOG_TIMING=ON.  A process started with VKM_LOG_TIMING=<prefix> in
// its environment writes its counters to <prefix>.<pid> when it ends.
// Without the switch every macro is empty.
#pragma once

#include <cstdint>

#include "hlgint.h"

enum vkltPoint : u32 {
  vkltAPPEND,        // vklpgwlg, the whole append
  vkltAPPEND_LOCK,   // waiting for the record-append lock
  vkltHANDOFF,       // vklpgild, a forced record's wait for its write
  vkltIO_LOCK,       // waiting for the I/O request lock
  vkltREQUEST,       // vklpgpst: post and wait for the answer
  vkltCOVERED,       // vklpgild found its LSN written by another's write
  vkltWAIT_AREA,     // a group-commit wait for another's write
  vkltIDLE,          // the log I/O program waiting for a request
  vkltWRITER,        // the page writer, one call
  vkltWRITE_IO,      // one synchronous write of pages
  vkltPAGES,         // pages written (count only)
  vkltANSWER,        // posting the answer of a request
  vkltTIMED_WRITE,   // writes the program started on a time-out for waiters
  vkltCONTROL_FILE,  // vklpgsck, a write of the control file
  vkltEARLY,         // vklpgild found its LSN written without a lock (count)
  vkltFOLLOW,        // a committer's wait for a write another promised
  vkltFOLLOW_TIMEOUT,  // such a wait that timed out (count)
  vkltRESERVE,       // a record's space reservation
  vkltAPPEND_HELD,   // the record-append lock held
  vkltAPPEND_PAGE,   // the append's wait for a buffer page's lock
  vkltAPPEND_STATE,  // the append's waits for the control-state lock
  vkltAPPEND_RELEASE,  // giving the record-append lock back
  vkltWAIT_AREA_TIMEOUT,  // a group-commit wait that ended without a write (count)
  vkltASKED,         // vklpgild left an unforced write to a promised one (count)
  vkltCHAINED,       // writes the program began at once for a promise (count)
  vkltTAKEN,         // a promiser whose promise such a write took (count)
  vkltSETTLE,        // the program's wait for appends to settle before such a write
  vkltWRITE_UNSYNCED,  // one write of pages left without a sync
  vkltSYNC,          // a sync of pages written without one (fdatasync)
  vkltAPPEND_FULL,   // an append's wait in mid-record for the ring's pages
  vkltAPPEND_AFTER,  // an unforced append's work after the locks: whether to ask for a write
  vkltPOINTS
};

#if VKM_LOG_TIMING
#include <time.h>

VKL_INTERNAL void vkltAdd(u32 point, std::uint64_t count, std::uint64_t ns);

inline std::uint64_t vkltNow() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
}

class vkltScope {
 public:
  explicit vkltScope(u32 point) : point_(point), start_(vkltNow()) {}
  ~vkltScope() { vkltAdd(point_, 1, vkltNow() - start_); }
  vkltScope(const vkltScope&) = delete;
  vkltScope& operator=(const vkltScope&) = delete;

 private:
  u32 point_;
  std::uint64_t start_;
};

#define VKLT_JOIN2(a, b) a##b
#define VKLT_JOIN(a, b) VKLT_JOIN2(a, b)
#define VKLT_SCOPE(point) vkltScope VKLT_JOIN(vkltScope_, __LINE__)(point)
#define VKLT_COUNT(point, n) vkltAdd(point, n, 0)
// A span that is not a scope: start, then stop at a point.
inline std::uint64_t vkltStart() { return vkltNow(); }
inline void vkltStop(u32 point, std::uint64_t start) { vkltAdd(point, 1, vkltNow() - start); }
#else
inline std::uint64_t vkltStart() { return 0; }
inline void vkltStop(u32, std::uint64_t) {}
#define VKLT_SCOPE(point) ((void)0)
#define VKLT_COUNT(point, n) ((void)0)
#endif
