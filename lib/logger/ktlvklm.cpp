// The write path's timing counters (vkltime.h): kept per process and
// written out when the process ends, only in builds with VKM_LOG_TIMING.
#include "vkltime.h"

#if VKM_LOG_TIMING
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

struct Counter {
  std::atomic<std::uint64_t> Count{0};
  std::atomic<std::uint64_t> Ns{0};
};
Counter gCounters[vkltPOINTS];

constexpr const char* kNames[vkltPOINTS] = {
    "append",  "append-lock", "handoff", "io-lock", "request", "covered",   "wait-area",
    "idle",    "writer",      "write-io", "pages",  "answer",  "timed-write", "control-file",
    "early",   "follow",      "follow-timeout", "reserve", "append-held", "append-page", "append-state", "append-release",
    "wait-timeout", "asked", "chained", "taken", "settle", "write-unsynced", "sync",
    "append-full", "append-after",
};

// Written at the end of the process, to <prefix>.<pid>.
struct Dump {
  ~Dump() {
    const char* prefix = secure_getenv("VKM_LOG_TIMING");
    if (prefix == nullptr || *prefix == '\0') return;
    char path[512];
    snprintf(path, sizeof path, "%s.%d", prefix, static_cast<int>(getpid()));
    // A new file of its own: never through a link, never over a file that
    // someone placed under the name.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (f == nullptr) {
      if (fd >= 0) close(fd);
      return;
    }
    for (u32 i = 0; i < vkltPOINTS; ++i) {
      const std::uint64_t n = gCounters[i].Count.load();
      if (n == 0) continue;
      const std::uint64_t ns = gCounters[i].Ns.load();
      fprintf(f, "%-12s %10llu calls %14llu ns %10.1f us/call\n", kNames[i],
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(ns),
              static_cast<double>(ns) / 1000.0 / static_cast<double>(n));
    }
    fclose(f);
  }
} gDump;

}  // namespace

VKL_INTERNAL void vkltAdd(u32 point, std::uint64_t count, std::uint64_t ns) {
  if (point >= vkltPOINTS) return;
  gCounters[point].Count.fetch_add(count, std::memory_order_relaxed);
  gCounters[point].Ns.fetch_add(ns, std::memory_order_relaxed);
}
#endif
