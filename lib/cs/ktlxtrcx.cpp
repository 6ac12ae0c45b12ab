// Trace writers and the entry and exit hooks of the function-stack contract.
//
// The inline contract (xcstrace.h) keeps every thread's function stack and
// history; the code here runs only when a thread's trace flag is on, or when
// a component writes text, data, parameters, communication buffers or
// message events.  Records are offered to the service module first when it
// has a trace entry, then handed to the trace-file writers, which test each
// record against the option mask again.
//
// None of these functions carries the contract itself: the hooks would call
// themselves for ever.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "xcsint.h"
#include "xtrwriters.h"

// Opens the trace file; part of the trace-file unit, which may not be
// linked into every build of this unit yet.
extern "C" __attribute__((weak, visibility("default"))) xcsRC xtrOpenTraceFile(void);

namespace {

constexpr u32 kHookEntry = 0x30D30200;
constexpr u32 kHookExit = 0x30D50500;
constexpr u32 kHookVersion = 0x30D31500;
constexpr u32 kHookMessage = 0x30E50000;
constexpr u32 kHookData = 0x30E70000;

constexpr u32 kEventEntry = 2;
constexpr u32 kEventExit = 5;
constexpr u32 kEventText = 6;

constexpr u32 kAnswerHandled = 0x1;
constexpr u32 kAnswerHookOff = 0x2;
constexpr u32 kAnswerReread = 0x4;
constexpr u32 kAnswerRecord = 0x8;

constexpr u32 kPiece = 4000;        // largest data piece of one record
constexpr u32 kParmBuffer = 4000;   // per-thread parameter text buffer
constexpr u32 kCommSummary = 200;   // communication summary text

constexpr u32 kTypeText = 0x06;
constexpr u32 kTypeData = 0x07;
constexpr u32 kTypeCommSent = 0x13;
constexpr u32 kTypeCommReceived = 0x14;
constexpr u32 kTypeTextApi = 0x16;
constexpr u32 kTypeDataApi = 0x17;
constexpr u32 kTypeResource = 0x19;
constexpr u32 kTypeParms = 0x1A;
constexpr u32 kTypeParmsDetail = 0x1B;
constexpr u32 kTypeParmsDefault = 0x1C;
constexpr u32 kTypeCommSummary = 0x1D;

constexpr u32 kDirReceived = 300;
constexpr u32 kDirSent = 301;

xtrRecordWriters gWriters = {trchkgt, trcgent};

void fixedRecord(u32 hook, u32 word, u32 d1, u32 d2, u32 d3, u32 d4) {
  gWriters.Fixed(hook, word, d1, d2, d3, d4);
}
void variableRecord(u32 hook, u32 typeWord, u32 length, const void* data) {
  gWriters.Variable(hook, typeWord, length, data);
}

bool hookActive() {
  return xihProcess.ServiceTracePresent != 0 && xihProcess.ServiceTrace != nullptr;
}
bool fileOpen() { return xihProcess.TraceFd >= 0; }
// State in which the process writes records at all.
bool processWrites() { return xihProcess.TraceActive && (fileOpen() || hookActive()); }

u32 typeWord(u32 type, u32 component, u32 function) {
  return (type << 24) | ((component & 0xFF) << 16) | (function & 0xFFFF);
}

// Flow and data bits of the component groups, by component.
struct Group {
  u32 Flow;
  u32 Data;
};
constexpr Group kCommon{0x10, 0x200};
constexpr Group kQueueManager{0x20, 0x400};
constexpr Group kChannels{0x40, 0x800};
constexpr Group kFourth{0x80, 0x1000};
constexpr Group kService{0x100000, 0x200000};
constexpr Group kOther{0x100, 0x2000};

Group groupOf(u16 component) {
  switch (component) {
    case 23: case 24:
      return kCommon;
    case 1: case 2: case 3: case 4: case 5: case 11: case 13: case 14: case 21: case 22:
    case 25: case 26: case 27: case 28: case 29: case 30: case 32: case 34: case 35:
      return kQueueManager;
    case 8: case 17: case 20:
      return kChannels;
    case 15: case 18: case 19:
      return kFourth;
    case 36:
      return kService;
    default:
      return kOther;
  }
}

// Newest history word of the thread: the event that called the hook.
u32 newestWord(const XIHT* t) {
  u32 h = t->HistoryIndex;
  return t->History[(h == 0 || h > xihHISTORY_SLOTS ? xihHISTORY_SLOTS : h) - 1];
}

// Common part of the entry and exit hooks.
void functionRecord(XIHT* t, bool entry, u32 rc) {
  u32 word = newestWord(t);
  u16 component = static_cast<u16>(xtrIdComponent(word));
  u16 function = static_cast<u16>(xtrIdIndex(word));
  // The epilogue has already stepped the depth back, so an entry and its
  // exit carry the same level.
  const i32 base = entry ? 21 : 20;
  i32 level = static_cast<i32>(t->StackDepth) - base;

  if (hookActive() && !t->ServiceHookBusy) {
    u32 answer = xtrCallServiceTrace(entry ? kEventEntry : kEventExit, t, component, function, 0,
                                     entry ? 0 : rc, 0, 0);
    if (answer & kAnswerHandled) return;
  }
  if (!processWrites()) return;
  if (t->FunctionStack[xihSTACK_UNDERFLOW - 1] != 0) {
    xtrAdjustTraceStack();
    level = static_cast<i32>(t->StackDepth) - base;
  }
  if (level < 0) level = 0;
  u32 pid = static_cast<u32>(xihProcess.xihPID);
  if (entry) {
    fixedRecord(kHookEntry, (u32{component} << 16) | function, t->ReservedHook, pid, t->xihTid,
                static_cast<u32>(level));
  } else {
    fixedRecord(kHookExit, (u32{component} << 16) | function, rc, pid, t->xihTid,
                static_cast<u32>(level));
  }
}

// Writes an area as records of at most kPiece bytes each.
void dataPieces(u32 tw, const void* address, u32 length) {
  const char* p = static_cast<const char*>(address);
  while (length > 0) {
    u32 n = length < kPiece ? length : kPiece;
    variableRecord(kHookData, tw, n, p);
    p += n;
    length -= n;
  }
}

}  // namespace

XCS_API void xtrSetRecordWriters(const xtrRecordWriters* writers) {
  gWriters = writers != nullptr ? *writers : xtrRecordWriters{trchkgt, trcgent};
}

XCS_API void xtr_FNC_entry(XIHT* thread) {
  if (thread != nullptr) functionRecord(thread, true, 0);
}

XCS_API void xtr_FNC_retcode(XIHT* thread, u32 rc) {
  if (thread != nullptr) functionRecord(thread, false, rc);
}

XCS_API void xtrHistoryWrap(XIHT* t) {
  u32 trigger = t->History[xihHISTORY_SLOTS - 1];
  t->HistoryIndex = 0;
  // A busy thread notices a change of the trace settings here, within 250
  // events.
  xtrEstablishTraceStatus();
  // If the status check recorded events of its own, the event that wrapped
  // the ring is no longer the newest; put it back on top so the hook that
  // follows names the right function.
  if (t->HistoryIndex != 0 && t->HistoryIndex < xihHISTORY_SLOTS) {
    t->History[t->HistoryIndex++] = trigger;
  }
  if (!t->TraceFlag && t->FunctionStack[xihSTACK_UNDERFLOW - 1] != 0) xtrAdjustTraceStack();
}

XCS_API void xtrAdjustTraceStack(void) {
  XIHT* t = xihThreadBlock();
  if (t == nullptr || t->FunctionStack[xihSTACK_UNDERFLOW - 1] == 0) return;
  // k: the run of non-zero underflow slots that ends at slot 19.
  u32 k = 1;
  for (i32 s = static_cast<i32>(xihSTACK_UNDERFLOW) - 2; s >= 0 && t->FunctionStack[s] != 0; --s) {
    ++k;
  }
  // Move the live entries up by k; nothing goes beyond the last slot.
  u32 depth = t->StackDepth;
  u32 top = depth < xihSTACK_SLOTS ? depth : xihSTACK_SLOTS;
  for (u32 i = top; i-- > xihSTACK_UNDERFLOW - k;) {
    if (i + k < xihSTACK_SLOTS) t->FunctionStack[i + k] = t->FunctionStack[i];
  }
  t->StackDepth = depth + k;
  memset(t->FunctionStack, 0, sizeof(u32) * xihSTACK_UNDERFLOW);
  // The depths that recovery points will restore move with the stack.
  for (i32 r = 0; r <= t->RecoveryIndex && r < static_cast<i32>(xihRECOVERY_POINTS); ++r) {
    t->RecoveryDepth[r] += k;
  }
}

XCS_API void xtr_text(const char* text) {
  XIHT* t = xihThreadBlock();
  if (t == nullptr || !t->TraceFlag || text == nullptr) return;
  if (hookActive() && !t->ServiceHookBusy) {
    if (xtrCallServiceTrace(kEventText, t, 0, 0, 0, 0, 0, 0) & kAnswerHandled) return;
  }
  if (xihProcess.TraceActive && fileOpen()) {
    variableRecord(kHookData, typeWord(kTypeText, 0, 0), static_cast<u32>(strlen(text)), text);
  }
}

XCS_API void xtr_text_api(const char* text) {
  if (text == nullptr || !xihProcess.TraceActive || !fileOpen()) return;
  variableRecord(kHookData, typeWord(kTypeTextApi, 0, 0), static_cast<u32>(strlen(text)), text);
}

XCS_API void xtr_resource(const char* text) {
  if (text == nullptr || !xihProcess.TraceActive || !fileOpen()) return;
  variableRecord(kHookData, typeWord(kTypeResource, 0, 0), static_cast<u32>(strlen(text)), text);
}

XCS_API void xtr_data(u16 component, u16 function, const void* address, u16 length) {
  if (address == nullptr || length == 0 || !xihProcess.TraceActive || !fileOpen()) return;
  if (!xtrTestKTLTrace(kTypeData, component)) return;
  dataPieces(typeWord(kTypeData, component, function), address, length);
}

XCS_API void xtr_data_detail(u16 component, u16 function, u16 level, const void* address,
                             u16 length) {
  u16 type = level == 1 ? kTypeParmsDefault : level == 2 ? kTypeParmsDetail : kTypeParms;
  if (xtrTestKTLTrace(type, component)) xtr_data(component, function, address, length);
}

XCS_API void xtr_data_api(u16 component, u16 function, const void* address, u16 length) {
  if (address == nullptr || length == 0 || !xihProcess.TraceActive || !fileOpen()) return;
  if (!xtrTestKTLTrace(kTypeDataApi, component)) return;
  dataPieces(typeWord(kTypeDataApi, component, function), address, length);
}

XCS_API void xtr_comm(u32 direction, const void* buffer, u32 length, const char* channel) {
  if (!processWrites()) return;
  if (direction != kDirReceived && direction != kDirSent) return;
  const unsigned char* b = static_cast<const unsigned char*>(buffer);
  if (b == nullptr) length = 0;

  char text[kCommSummary];
  if (xtrTestKTLTrace(kTypeCommSummary, 0) && length > 9 && b[9] == 4 && length >= 40) {
    u32 total;
    memcpy(&total, b + 36, sizeof total);
    int n = snprintf(text, sizeof text, "MESSAGE_DATA-\nMessageTotalLength:%lu\n",
                     static_cast<unsigned long>(total));
    if (length >= 52 && memcmp(b + 48, "XQH ", 4) == 0 && n > 0 &&
        static_cast<size_t>(n) < sizeof text) {
      // The names need not be terminated: never read past the buffer.
      int q = length > 56 ? static_cast<int>(length - 56 < 48 ? length - 56 : 48) : 0;
      int m = length > 104 ? static_cast<int>(length - 104 < 48 ? length - 104 : 48) : 0;
      snprintf(text + n, sizeof text - n,
               "XMIT_Q_DATA-\nRemoteQueueName:%-.*s\nRemoteQMgrName:%-.*s\n", q,
               reinterpret_cast<const char*>(b + 56), m,
               reinterpret_cast<const char*>(b + 104));
    }
    variableRecord(kHookData, typeWord(kTypeCommSummary, 0, 0), static_cast<u32>(strlen(text)),
                   text);
  }
  if (fileOpen()) {
    snprintf(text, sizeof text, "Channel Name:%-.20s\n", channel != nullptr ? channel : "");
    variableRecord(kHookData, typeWord(kTypeCommSummary, 0, 0), static_cast<u32>(strlen(text)),
                   text);
  }
  u32 type = direction == kDirReceived ? kTypeCommReceived : kTypeCommSent;
  if (length > 0 && xtrTestKTLTrace(static_cast<u16>(type), 0)) {
    dataPieces(typeWord(type, 0, 0), b, length);
  }
}

XCS_API void xtr_message(u32 component, u16 function, u16 probe, u32 rc, XMSA inserts) {
  if (!processWrites()) return;
  u32 cf = ((component & 0xFF) << 16) + function;
  fixedRecord(kHookMessage, 0x0E000000u + cf, probe, rc, inserts.Arith1, inserts.Arith2);
  const char* comments[3] = {inserts.Comment1, inserts.Comment2, inserts.Comment3};
  for (u32 i = 0; i < 3; ++i) {
    if (comments[i] == nullptr) continue;
    variableRecord(kHookMessage, ((0x10u + i) << 24) + cf, static_cast<u32>(strlen(comments[i])),
                   comments[i]);
  }
}

XCS_API void xtr_parms(const char* format, ...) {
  XIHT* t = xihThreadBlock();
  if (t == nullptr || format == nullptr) return;
  u32 type = t->ParmLevel == 1 ? kTypeParmsDefault
             : t->ParmLevel == 2 ? kTypeParmsDetail
                                 : kTypeParms;
  u32 answer = 0;
  if (hookActive() && !t->ServiceHookBusy) {
    // The module's words are 32 bits wide and cannot carry the format and
    // argument-list addresses of this build; it is told the event only.
    answer = xtrCallServiceTrace(type, t, t->ParmComponent, t->ParmFunction, 0, 0, 0, 0);
  }
  if (!xihProcess.TraceActive || !fileOpen() || (answer & kAnswerHandled)) return;
  if (!xtrTestKTLTrace(static_cast<u16>(type), t->ParmComponent)) return;
  if (t->ParmBuffer == nullptr) {
    // Plain malloc: the tagged allocator traces its own parameters and
    // would come straight back here.
    t->ParmBuffer = static_cast<char*>(malloc(kParmBuffer));
    if (t->ParmBuffer == nullptr) return;
  }
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(t->ParmBuffer, kParmBuffer, format, ap);
  va_end(ap);
  if (n < 0) return;
  // The length counts the NUL; a longer text is cut to the buffer.
  u32 length = static_cast<u32>(n) + 1 < kParmBuffer ? static_cast<u32>(n) + 1 : kParmBuffer;
  variableRecord(kHookData, typeWord(type, t->ParmComponent, t->ParmFunction), length,
                 t->ParmBuffer);
}

XCS_API void xtr_do_performance(void) {}

XCS_API u32 xtrCallServiceTrace(u32 event, XIHT* thread, u16 component, u16 function, u16 value,
                                u32 word1, u32 word2, u32 word3) {
  auto trace = xihProcess.ServiceTrace;
  if (trace == nullptr) return 0;
  if (thread != nullptr) {
    thread->ServiceHookBusy = 1;
    if (!thread->ServiceNotified && xihProcess.ServiceInitTermPresent &&
        xihProcess.ServiceInitTerm != nullptr) {
      thread->ServiceNotified = 1;
      xihProcess.ServiceInitTerm(nullptr, thread, 4);
    }
  }
  u32 answer = trace(component, function, value, event, word1, word2, word3, thread);
  if (thread != nullptr) thread->ServiceHookBusy = 0;

  if (answer & kAnswerHookOff) xihProcess.ServiceTracePresent = 0;
  if (answer & kAnswerReread) xtrEstablishTraceStatus();
  if (answer & kAnswerRecord) {
    char name[24];
    char c1[80];
    char c2[64];
    snprintf(c1, sizeof c1, "function = (%u.%u) = %s", unsigned{component}, unsigned{function},
             xtr_fname(component, function, name));
    snprintf(c2, sizeof c2, "what = %u, flags = 0x%lx", event, static_cast<unsigned long>(answer));
    xcsPDCR(fn23::xtrCallServiceTrace, 0, xecF_E_UNEXPECTED_RC, xcsMakeInserts(answer, 0, c1, c2), nullptr, 0);
  }
  return answer;
}

XCS_API u32 xtrTestEntry(u16 component) { return groupOf(component).Flow | xtrOPT_ALL_ENTRIES; }
XCS_API u32 xtrTestRet(u16 component) { return groupOf(component).Flow | xtrOPT_ALL_EXITS; }
XCS_API u32 xtrTestDATA(u16 component) { return groupOf(component).Data; }

XCS_API u32 xtrTestKTLTrace(u16 type, u16 sub) {
  const u32 options = xihProcess.TraceOptions;
  u32 mask = 0;
  switch (type) {
    case 0: case 3: case 0x16: case 0x17:
      mask = xtrOPT_API;
      break;
    case 1: case 2: case 0x1C:
      mask = xtrTestEntry(sub);
      break;
    case 4: case 5:
      mask = xtrTestRet(sub);
      break;
    case 6:
      mask = xtrOPT_COMMENTARY;
      break;
    case 7:
      mask = xtrTestDATA(sub);
      break;
    case 14: case 15: case 0x10: case 0x11: case 0x12:
      mask = xtrOPT_ALL;
      break;
    case 0x13: case 0x14: case 0x1D:
      mask = xtrOPT_COMMS;
      break;
    case 0x15:
      mask = xtrOPT_VERSIONDATA;
      break;
    case 0x18:
      mask = 0x10000;
      break;
    case 0x19:
      mask = 0x20000;
      break;
    case 0x1A:
      if (options & (xtrOPT_PARMS | xtrOPT_DETAIL)) mask = xtrTestEntry(sub);
      break;
    case 0x1B:
      if (options & xtrOPT_DETAIL) mask = xtrTestEntry(sub);
      break;
    default:  // 8 to 13 and everything above 0x1D
      break;
  }
  return (mask & options) != 0 ? 1 : 0;
}

XCS_API u32 xtrParmsWanted(void) {
  if (hookActive()) return 1;
  return xihProcess.TraceActive && fileOpen() &&
         (xihProcess.TraceOptions & (xtrOPT_PARMS | xtrOPT_DETAIL)) != 0;
}

XCS_API xcsRC xtrInitialize(void) {
  xihProcess.TraceActive = 1;
  xihProcess.xihTraceLockMutex = -1;
  xihProcess.TraceControlShmid = -1;
  xihProcess.TraceControlArea = nullptr;
  xihProcess.TraceFileName[0] = '\0';
  // A file left open by an earlier start is closed, not forgotten.
  if (xihProcess.TraceFd >= 0) close(xihProcess.TraceFd);
  xihProcess.TraceFd = -1;
  // The mask that start-up took from the environment is discarded: the
  // control area decides.
  xihProcess.TraceOptions = 0;
  xihProcess.TraceSizeLimit = 0;
  xihProcess.TraceControlIndex = 0;

  xtrEstablishTraceStatus();
  if (xihProcess.TraceOptions != 0 && xihProcess.TraceFd < 0 && xtrOpenTraceFile != nullptr) {
    xtrOpenTraceFile();
  }

  XIHT* t = xihThreadBlock();
  fixedRecord(kHookVersion, 0x52000, 0, static_cast<u32>(xihProcess.xihPID),
              xihThreadNumber(t), 0);

  char text[80];
  snprintf(text, sizeof text, "BuildDate %s RunDate %ld", __DATE__,
           static_cast<long>(time(nullptr)));
  xtr_text(text);

  char program[32];
  if (xihQueryProgramName(program, sizeof program) != -1) {
    program[sizeof program - 1] = '\0';
    snprintf(text, sizeof text, "Program Name: %s", program);
    xtr_text(text);
  }
  return 0;
}

XCS_API xcsRC xtrTerminate(void) {
  // Ended first, so that the release's own return opens nothing again.
  xihProcess.TraceActive = 0;
  xtrReleaseCtlMem();
  if (xihProcess.TraceFd >= 0) {
    close(xihProcess.TraceFd);
    xihProcess.TraceFd = -1;
  }
  return 0;
}

void xtrTextf(const char* format, ...) {
  XIHT* t = xihThreadBlock();
  if (t == nullptr || !t->TraceFlag) return;
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  xtr_text(text);
}
