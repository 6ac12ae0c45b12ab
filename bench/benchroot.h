// The data root every benchmark runs on, and the main that runs them.
//
// A benchmark program gets a fresh directory under $TMPDIR laid out as an
// installation's data root (the build tree's ccsid.tbl; the build tree's
// conversion tables and catalogue through VKM_CONV_DIR and VKM_LOCALE_ROOT),
// with the private subpool started on it from the main thread.  When the
// program ends the subpool is ended and the directory and the machine-wide
// objects keyed on it (trace lock and segment, subpools lock) are removed.
// A set-up that fails, and a benchmark that reports an error, make the
// program exit non-zero, so that CI notices a broken benchmark.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "xcs.h"

namespace vkmbench {

// The data root; empty until the set-up has run.
const std::string& dataRoot();
// The build tree the program runs from (<build>/bench/<program>).
std::string buildDir();
// The private subpool started on it.
HSUBPOOL privateSubpool();

// The minimum time, in seconds, of a benchmark that sets its own (MinTime
// overrides --benchmark_min_time): seconds, or the shortest there is when
// VKM_BENCH_QUICK is set, as for CI's single pass, which only shows that
// every benchmark runs.
double minTime(double seconds);

// Clocks for benchmarks that time rounds themselves: the calling thread's
// processor time and the monotonic wall clock, in nanoseconds.
double threadCpuNs();
double wallNs();

// A thread's time on a processor and its time runnable but waiting for
// one, in nanoseconds, as the scheduler counts them
// (/proc/<pid>/task/<tid>/schedstat); zeros when they cannot be read.  On
// a machine whose processors are all busy, the waits show how much of a
// wall-clock figure is queueing rather than work.
struct SchedTimes {
  double run = 0, wait = 0;
};
SchedTimes schedTimes(int pid, int tid);

// The text of a set-up step that failed: what it tried and the return
// code it got, in hex and by name ("xcsInitialize create QM1 on /tmp/x:
// rc 0x20806106 (xecSTOP)").  When a set-up fails, the program prints it
// with the first-failure records written meanwhile (which name, say, an IPC
// object that stood in the way), before its data root is removed.
// (Inline: the worker programs use it without this main.)
inline std::string failed(const std::string& tried, u32 rc) {
  char name[64];
  char code[16];
  snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(rc));
  return tried + ": rc " + code + " (" + xtrFormatRC(name, rc) + ")";
}

// Work the program needs before its benchmarks and after them (a test
// subpool, say).  The set-up returns an error text, empty on success.
void atSetUp(std::function<std::string()> setUp, std::function<void()> tearDown = {});

}  // namespace vkmbench
