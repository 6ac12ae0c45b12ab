// Helper processes (zll.h): starting the checkpoint program, keeping the
// three helper slots of the session anchor, and a helper program's watch
// of its own end (its owner gone, or a termination signal).
//
// A wait never gives up: a helper that outlives its time limit is reported
// once and then polled every 5 seconds until it ends, because the queue
// manager must not go on while its helper still works on the log.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zll.h"
#include "zsl.h"
#include "zutrc.h"

namespace {

constexpr u16 kDirectoryBuffer = 4087;
constexpr char kProgram[] = "ktlzllp0";
constexpr u32 kPollMs = 10;
constexpr u32 kLatePollSeconds = 5;

// The watch of a helper program's own end: its owner's pid (0: not armed)
// and whether a termination signal came.
std::atomic<pid_t> gOwner{0};
volatile std::sig_atomic_t gSignalled = 0;
void onTermination(int) { gSignalled = 1; }

void record(fn29::Row fn, u32 probe, u32 insert1, u32 insert2) {
  xcsPDCR(fn, probe, zrcE_UNEXPECTED_ERROR, xcsMakeInserts(insert1, insert2), nullptr,
          0);
}

// The slot, or null (with a record) when the slot number or the anchor is
// not there.
HelperProcessSlot* slotOf(fn29::Row fn, u32 slot) {
  if (slot >= zslHELPER_SLOTS || labpSessionAnchor == nullptr) {
    record(fn, 1, slot, labpSessionAnchor == nullptr);
    return nullptr;
  }
  return &labpSessionAnchor->Helpers[slot];
}

void reap(u32 pid) {
  if (pid > 0) waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
}

}  // namespace

XCS_API xcsRC zllStartAsyncProcess(HSUBPOOL subpool, u32 slot, i32* pid) {
  XTR_FUNCTION(fn29::zllStartAsyncProcess);
  if (slot != zllSLOT_CHECKPOINT || pid == nullptr) {
    record(fn29::zllStartAsyncProcess, 1, 1, slot);
    XTR_RETURN(zrcE_UNEXPECTED_ERROR);
  }
  HelperProcessSlot* s = slotOf(fn29::zllStartAsyncProcess, slot);
  if (s == nullptr) XTR_RETURN(zrcE_UNEXPECTED_ERROR);
  char directory[kDirectoryBuffer];
  u16 length = sizeof directory;
  xcsRC rc = xcsQueryValueForSubpool(subpool, 3, directory, &length);
  if (rc == 0 && length >= sizeof directory) rc = xecU_W_TRUNCATED;
  if (rc != 0) {
    if (zutIsStop(rc) || rc == xecS_E_NO_MEM || rc == xecS_E_NONE) XTR_RETURN(rc);
    record(fn29::zllStartAsyncProcess, 2, rc, 0);
    XTR_RETURN(zrcE_UNEXPECTED_ERROR);
  }
  directory[length] = '\0';
  std::string program(directory);
  if (!program.empty()) program += '/';
  program += kProgram;
  // Only a full path is started: with an empty directory the bare name
  // would run whatever "ktlzllp0" the working directory or PATH offers.
  if (program[0] != '/') {
    xcsPDCR(fn29::zllStartAsyncProcess, 3, zrcE_UNEXPECTED_ERROR, xcsMakeInserts(0, 0, program.c_str()),
            nullptr, 0);
    XTR_RETURN(zrcE_UNEXPECTED_ERROR);
  }
  // "ktlzllp0", "-m<queue manager>", "?": NUL-separated, ended by an empty
  // string.
  std::string arguments(kProgram);
  arguments += '\0';
  arguments += "-m";
  arguments += labpSessionAnchor->QMgrNameString;
  arguments += '\0';
  arguments += "?";
  arguments += '\0';
  arguments += '\0';
  if (secure_getenv("VKSCHKPTDEBUG") != nullptr) {
    printf("User program invocation requested. Command line:\n");
    const char* sep = "";
    for (const char* p = arguments.data(); *p != '\0'; p += strlen(p) + 1) {
      printf("%s%s", sep, p);
      sep = " ";
    }
    printf("\n");
    fflush(stdout);
    XTR_RETURN(0);
  }
  i32 started = 0;
  rc = xcsExecProgram(program.c_str(), xprPRIORITY_NORMAL, arguments.data(), nullptr,
                      xprEXEC_ATTACHED, 0, &started);
  if (rc != 0) XTR_RETURN(rc);
  *s = HelperProcessSlot{static_cast<u32>(started), 1};
  *pid = started;
  XTR_RETURN(0);
}

XCS_API xcsRC zllRegisterAsyncProcess(u32 slot, i32 pid) {
  XTR_FUNCTION(fn29::zllRegisterAsyncProcess);
  HelperProcessSlot* s = slotOf(fn29::zllRegisterAsyncProcess, slot);
  if (s == nullptr) XTR_RETURN(zrcE_UNEXPECTED_ERROR);
  *s = HelperProcessSlot{static_cast<u32>(pid), 1};
  XTR_RETURN(0);
}

XCS_API xcsRC zllLookupAsyncProcess(u32 slot, i32* pid, u32* state) {
  XTR_FUNCTION(fn29::zllLookupAsyncProcess);
  HelperProcessSlot* s = slotOf(fn29::zllLookupAsyncProcess, slot);
  if (s == nullptr) XTR_RETURN(zrcE_UNEXPECTED_ERROR);
  if (pid != nullptr) *pid = static_cast<i32>(s->ProcessId);
  if (state != nullptr) *state = s->State;
  XTR_RETURN(0);
}

XCS_API xcsRC zllWaitForAsyncProcess(u32 slot, u32 limit) {
  XTR_FUNCTION(fn29::zllWaitForAsyncProcess);
  HelperProcessSlot* s = slotOf(fn29::zllWaitForAsyncProcess, slot);
  if (s == nullptr || s->State != 1) XTR_RETURN(0);
  const u32 pid = s->ProcessId;
  // The limit is time on the clock, not a count of polls: on a loaded
  // machine each short sleep overruns, and counted sleeps would stretch the
  // limit by as much.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  bool late = limit == 0;
  reap(pid);
  while (xcsCheckProcess(static_cast<i32>(pid)) == 0) {
    if (!late) {
      xcsUSleep(kPollMs * 1000);
      if (std::chrono::steady_clock::now() >= end) {
        late = true;
        xcsPDCR(fn29::zllWaitForAsyncProcess, 0, zrcE_UNEXPECTED_ERROR, xcsMakeInserts(pid, slot),
                nullptr, 0);
      }
    } else {
      xcsSleep(kLatePollSeconds);
    }
    reap(pid);
  }
  s->State = 0;
  XTR_RETURN(0);
}

XCS_API xcsRC zllWatchOwner(void) {
  gOwner.store(getppid());
  // A queue manager process takes its signals on the common services'
  // monitor thread, which calls the handlers registered with it; a
  // process that keeps its own signals gets a plain handler.
  xcsRC result = 0;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) {
    if (xcsRegisterAsySigHandler(s, onTermination) == 0) continue;
    struct sigaction sa {};
    sa.sa_handler = onTermination;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(s, &sa, nullptr) != 0) result = zrcE_UNEXPECTED_ERROR;
  }
  return result;
}

XCS_API int zllEndRequested(void) {
  if (gSignalled != 0) return 1;
  const pid_t owner = gOwner.load(std::memory_order_relaxed);
  return owner != 0 && getppid() != owner ? 1 : 0;
}
