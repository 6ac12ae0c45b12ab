// The log archive program's side of the logger: its loop (vklpgart), which
// formats extents ahead of need for a linear log and runs the archive step
// for the ARCHIVE and RETRIEVE requests of an archived log, and its stop
// (vklp_term_gart).
//
// The program serves a private System V queue of its own, whose number it
// leaves in the logger anchor's format or archive queue name, and holds the
// control block's archive-program lock while it runs, so its stopper can
// wait for the loop's end without polling.  Requests are answered on the
// reply queue they name; a request whose archive step asks for a retry goes
// back into the own queue and is run again 300 seconds after the failed
// attempt.  While such a retry waits alone in the queue the program waits
// for the next message with a timed receive, so a stop ends it at once.
// Every receive waits a second at most before it looks whether the
// program is to end by itself (its starter gone, or a termination signal;
// zll.h).
//
// This build has no archive: the archive step fails every request (12), so
// no extent is ever marked archived without a copy.  The first ARCHIVE
// therefore ends archiving for the run (control-file flag 0x1000) and a
// RETRIEVE is answered with 12.  Test builds take the step's codes from
// VKM_TEST_ARCHIVE_RC ("c1,c2,...": one code per call, the last repeating).
//
// The archive queue holds few requests: at the default kernel.msgmnb of
// 16384 bytes only three 4972-byte archive messages fit, and a full queue
// means "not sent", which the sender accepts (vklpgmar).  Format requests
// (296 bytes) are not affected.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "hlg.h"
#include "vklpcb.h"
#include "zll.h"

namespace {

constexpr u32 kRetryDelay = 300;          // seconds from a failed attempt to the next
constexpr i32 kStopWaitMs = 300 * 1000;   // longest wait for the program's loop to end
constexpr u32 kEndWaitSeconds = 5;        // then for its process, before a record
constexpr u32 kCommonText = 28;           // text bytes of the common part
constexpr u32 kStopText = 28;
constexpr u32 kNoArchive = 12;            // the step's code: failed
// The program's first-failure records carry one function row, the
// formatter's (0x31).
constexpr fn11::Row kRecordFunction = fn11::format_extent;
constexpr u8 kModeArchive = 0x1;          // auxiliary mode bits of the anchor
constexpr u8 kModeFormat = 0x2;

// One message of the program's queue, whatever its type.
union ArchiveBuffer {
  vklpArchiveMessage Archive;
  vklpFormatMessage Format;
  vkloMessage Raw;
};

vkloMessage* asMessage(vklpArchiveMessage* m) { return reinterpret_cast<vkloMessage*>(m); }

const char* typeName(u16 type) {
  switch (type) {
    case vklpMSG_ARCHIVE: return "ARCHIVE";
    case vklpMSG_RETRIEVE: return "RETRIEVE";
    case vklpMSG_FORMAT: return "FORMAT";
    case vklpMSG_STOP: return "STOP";
    default: return "unknown";
  }
}

// The priority a message of this type is sent with: retrievals and stops
// overtake queued work.
u32 priorityOf(u16 type) {
  return type == vklpMSG_RETRIEVE || type == vklpMSG_STOP ? vkloMAX_PRIORITY : 0;
}

// A text field of a message, which may arrive without its NUL.
template <size_t N>
std::string field(const char (&f)[N]) {
  return std::string(f, strnlen(f, N));
}

u32 now() {
  u32 t = 0;
  vklogmt(&t);
  return t;
}

// Archiving ends for the rest of the run: the log I/O program sends no
// more requests once the control file's image carries the flag.
void noRetry(VKLPDBCB* cb, vklpArchiveMessage* m) {
  {
    xcsGuard<vklpDamagingLock> guard(cb, cb->ControlStateLock);
    cb->Lfh.Flags |= vklpLFH_EXIT_FAILED;
  }
  m->Result = hrcE_VKLP_NO_RETRY;
}

u32 putBack(vkloQueueHandle* own, vklpArchiveMessage* m, u32 priority) {
  return vklowque(own, asMessage(m), priority);
}

// receive's answer when the program is to end by itself (zll.h).
constexpr u32 kEnding = 0xFFFFFFFFu;

// The next message of the own queue, waiting at most seconds (-1: as long
// as it takes) in slices of one second at most, so that the program
// notices its own end (its owner gone, or a termination signal): then
// kEnding.  hrcE_VKLO_QUE_TIMEOUT when none came.
u32 receive(vkloQueueHandle* own, ArchiveBuffer* m, i32 seconds) {
  constexpr i32 kSlice = zllWATCH_MS / 1000;
  for (i32 left = seconds;;) {
    if (zllEndRequested()) return kEnding;
    const i32 slice = left < 0 || left > kSlice ? kSlice : left;
    m->Raw.Size = vklpARCHIVE_TEXT;
    const u32 rc = vklorque2(own, &m->Raw, vkloRQ_BY_PRIORITY, slice);
    if (rc != hrcE_VKLO_QUE_TIMEOUT) return rc;
    if (left >= 0 && (left -= slice) <= 0) return rc;
  }
}

// Waits up to seconds for another message of the own queue while the held
// one is out of it.  A stop ends the wait and is reported through handled;
// any other message goes back for the loop, ahead of the held one.
u32 awaitOther(vkloQueueHandle* own, u32 seconds, u32* handled) {
  ArchiveBuffer other;
  memset(&other, 0, sizeof other);
  other.Raw.Size = vklpARCHIVE_TEXT;
  u32 rc = receive(own, &other, static_cast<i32>(seconds));
  if (rc == hrcE_VKLO_QUE_TIMEOUT) return 0;
  if (rc == kEnding) {
    *handled = vklpEXIT_STOP;
    return 0;
  }
  if (rc != 0) return rc;
  if (other.Raw.Size >= kCommonText && other.Archive.Type == vklpMSG_STOP) {
    *handled = vklpEXIT_STOP;
    return 0;
  }
  return putBack(own, &other.Archive, priorityOf(other.Archive.Type));
}

// The archive step's code in test builds.
#if VKM_FAULT_INJECTION
bool testCode(u32* code) {
  const char* codes = secure_getenv("VKM_TEST_ARCHIVE_RC");
  if (codes == nullptr || *codes == '\0') return false;
  static std::string seen;
  static u32 calls = 0;
  if (seen != codes) {
    seen = codes;
    calls = 0;
  }
  const char* p = codes;
  for (u32 i = 0; i < calls; ++i) {
    const char* comma = strchr(p, ',');
    if (comma == nullptr) break;
    p = comma + 1;
  }
  ++calls;
  *code = static_cast<u32>(strtoul(p, nullptr, 10));
  return true;
}
#endif

// Answers a message on the reply queue it names.
u32 answer(ArchiveBuffer* m) {
  char name[sizeof m->Archive.ReplyQueue + 1];
  memcpy(name, m->Archive.ReplyQueue, sizeof m->Archive.ReplyQueue);
  name[sizeof m->Archive.ReplyQueue] = '\0';
  vkloQueueHandle reply{};
  u32 rc = vklooque(&reply, name, 1);
  if (rc == 0) {
    rc = vklowque(&reply, &m->Raw, 0);
    vklocque(&reply);
  }
  return rc;
}

}  // namespace

XCS_API u32 vklpgart(void) {
  XTR_FUNCTION(fn11::vklpgart);
  LoggerGlobalAnchor* a = vklz_krcbp;
  VKLPDBCB* cb = vklpControlBlockOf(a, 0);
  if (cb == nullptr) XTR_RETURN(xecSTOP_ALL);
  // The program formats in the log its start arguments named: a control
  // block of another log is refused.
  const std::string logPath = vklpOwn().LogPath;
  if (logPath.empty() || strncmp(cb->LogPath, logPath.c_str(), sizeof cb->LogPath) != 0) {
    const u32 refused = vklpDamaged(cb, fn11::vklpgart, "LogPath", logPath.size());
    hosPostWaitPostArea(a, &a->StartHandshake, refused);
    XTR_RETURN(refused);
  }
  char* slot = nullptr;
  if (a->AuxiliaryMode & kModeFormat) {
    a->AuxiliaryMode &= static_cast<u8>(~kModeFormat);
    slot = a->FormatQueueName;
  } else {
    a->AuxiliaryMode &= static_cast<u8>(~kModeArchive);
    slot = a->ArchiveQueueName;
  }
  slot[0] = '\0';
  vkloQueueHandle own{};
  u32 rc = vkloique(&own, slot);
  if (rc != 0) {
    // The starter is told, and there is no queue to take down.
    hosPostWaitPostArea(a, &a->StartHandshake, rc);
    XTR_RETURN(rc);
  }
  {
    xcsGuard<vklpPlainLock> program(cb, cb->ArchiveProgramLock);
    rc = program.rc();
    const u32 posted = hosPostWaitPostArea(a, &a->StartHandshake, rc);
    if (rc == 0) rc = posted;
    // The loop: until a stop message or a receive failure.
    while (rc == 0) {
      ArchiveBuffer m;
      memset(&m, 0, sizeof m);
      rc = receive(&own, &m, -1);
      if (rc == kEnding) {
        // Ended by itself: as at a stop, nothing of the log is the
        // program's to put right; the exit code tells it was no stop.
        XTR_PARMS("owner gone or termination signal: the program ends");
        rc = xecSTOP;
        break;
      }
      if (rc != 0) {
        XTR_PARMS("receive failed: %x", rc);
        break;
      }
      if (m.Raw.Size < kCommonText) {
        // No type and no reply queue to answer on.
        XTR_PARMS("message of %u bytes dropped", m.Raw.Size);
        continue;
      }
      const u16 type = m.Archive.Type;
      if (type == vklpMSG_STOP) break;
      if (type == vklpMSG_ARCHIVE || type == vklpMSG_RETRIEVE) {
        u32 handled = vklpEXIT_ANSWER;
        call_user_exit(cb, &m.Archive, &own, &handled);
        if (handled == vklpEXIT_STOP) break;
        if (handled == vklpEXIT_HELD) continue;
      } else if (type == vklpMSG_FORMAT) {
        format_extent(cb, &m.Format);
      }
      const u32 sent = answer(&m);
      if (sent != 0) XTR_PARMS("reply of %s not sent: %x", typeName(type), sent);
    }
  }
  vklodque(&own);
  XTR_RETURN(rc);
}

VKL_INTERNAL void call_user_exit(VKLPDBCB* cb, vklpArchiveMessage* m, vkloQueueHandle* own,
                                 u32* handled) {
  XTR_FUNCTION(fn11::call_user_exit);
  *handled = vklpEXIT_ANSWER;
  const u32 started = now();
  if (m->LastFailure != 0 && static_cast<std::uint64_t>(m->LastFailure) + kRetryDelay > started) {
    // Not due yet.  Alone in the queue it waits for the rest of the delay,
    // or until something else arrives.
    std::uint64_t left = static_cast<std::uint64_t>(m->LastFailure) + kRetryDelay - started;
    if (left > kRetryDelay) left = kRetryDelay;
    u32 count = 0;
    u32 rc = vkloqque(own, &count);
    if (rc == 0 && count == 0) rc = awaitOther(own, static_cast<u32>(left), handled);
    if (rc == 0 && *handled == vklpEXIT_STOP) return;
    if (rc == 0) rc = putBack(own, m, 0);
    if (rc == 0) {
      *handled = vklpEXIT_HELD;
      return;
    }
    XTR_PARMS("held %s of extent %u lost: %x", typeName(m->Type), m->Number, rc);
    noRetry(cb, m);
    return;
  }
  const u32 code = vklpgiue(m);
  u32 probe = 0;
  bool retry = false;
  switch (code) {
    case 0: m->Result = 0; return;
    case 4: retry = true; break;
    case 8: probe = 0x12; retry = true; break;
    case 12: probe = 0x13; break;
    case 16: probe = 0x14; break;
    case 20: probe = 0x15; break;
    case 28: probe = 0x17; break;
    case 32: probe = 0x16; break;
    default: probe = 0x18; break;
  }
  if (probe != 0) Alert(m, probe);
  XTR_PARMS("%s of extent %u: archive step code %u", typeName(m->Type), m->Number, code);
  if (retry) {
    m->LastFailure = now();
    const u32 rc = putBack(own, m, 0);
    if (rc == 0) {
      *handled = vklpEXIT_HELD;
      return;
    }
    noRetry(cb, m);
    return;
  }
  if (m->Type == vklpMSG_RETRIEVE) {
    m->Result = code;
    return;
  }
  noRetry(cb, m);
}

VKL_INTERNAL void Alert(const vklpArchiveMessage* m, u32 probe) {
  XTR_FUNCTION(fn11::Alert);
  char result[16];
  snprintf(result, sizeof result, "%10d", static_cast<int>(m->Result));
  const std::string text = std::string("User Exit returned error on ") +
                           (m->Type == vklpMSG_ARCHIVE ? "ARCHIVE  " : "RETRIEVE ") +
                           field(m->PathPrefix) + " " + field(m->ActiveDirectory) + " " +
                           field(m->ExtentName) + " " + field(m->QueueManager) + " " + result;
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "vklt_alert_errlog_data", text.c_str(),
                  static_cast<u16>(text.size() + 1));
  vklperrDump(kRecordFunction, probe, xecSTOP_ALL, chain);
}

VKL_INTERNAL u32 vklpgiue(vklpArchiveMessage* m) {
  XTR_FUNCTION(fn11::vklpgiue);
  u32 code = kNoArchive;
#if VKM_FAULT_INJECTION
  testCode(&code);
#endif
  m->Result = code;
  XTR_RETURN(code);
}

VKL_INTERNAL void vklp_term_gart(VKLPDBCB* cb, u32 mode) {
  XTR_FUNCTION(fn11::vklp_term_gart);
  i32 pid = 0;
  u32 state = 0;
  zllLookupAsyncProcess(zllSLOT_LOG_ARCHIVE, &pid, &state);
  XTR_PARMS("Process Id of ktlharmx is %ld, status is %lu", static_cast<long>(pid),
            static_cast<unsigned long>(state));
  LoggerGlobalAnchor* a = vklz_krcbp;
  if (state == 1 && a != nullptr) {
    // The process that started the program sends to the queue it read at
    // the handshake; another one has only the anchor's name.
    vklpQueueSet& own = vklpOwnQueues();
    const char* archive = own.StartedArchive[0] != '\0' ? own.StartedArchive : a->ArchiveQueueName;
    const char* format = own.StartedFormat[0] != '\0' ? own.StartedFormat : a->FormatQueueName;
    for (auto [bit, name] : {std::pair<u32, const char*>{vklpAUX_ARCHIVE, archive},
                             {vklpAUX_FORMAT, format}}) {
      if (!(mode & bit)) continue;
      char queue[sizeof a->ArchiveQueueName + 1];
      memcpy(queue, name, sizeof a->ArchiveQueueName);
      queue[sizeof a->ArchiveQueueName] = '\0';
      (bit == vklpAUX_ARCHIVE ? own.StartedArchive : own.StartedFormat)[0] = '\0';
      vkloQueueHandle q{};
      if (vklooque(&q, queue, 1) != 0) continue;
      vklpFormatMessage stop;
      memset(&stop, 0, sizeof stop);
      stop.Size = kStopText;
      stop.Type = vklpMSG_STOP;
      vklowque(&q, reinterpret_cast<vkloMessage*>(&stop), vkloMAX_PRIORITY);
      vklocque(&q);
    }
  }
  if (cb != nullptr) {
    // The program holds the lock until its loop has ended.
    xcsRC rc;
    do {
      rc = xcsRequestMutexSemFn(&cb->ArchiveProgramLock.Mutex, kStopWaitMs);
    } while (rc == xecL_E_INTERRUPT);
    if (rc == 0 || rc == xecL_W_SEM_OWNER_DIED) {
      xcsReleaseMutexSemFn(&cb->ArchiveProgramLock.Mutex);
    } else if (state == 1) {
      vklperr(fn11::vklp_term_gart, 1, rc);
    }
  }
  zllWaitForAsyncProcess(zllSLOT_LOG_ARCHIVE, kEndWaitSeconds);
}
