// Kernel verbs: event messages, and the execution controller's message of
// its own.
//
// A failed verb records its reason and details in its connection
// (EventReason, EventData) and raises at most one queue manager event on
// its way out (kqiErrorEvent); the connection never raises an event while
// it is raising one (EventInProgress).  Performance events are decided
// under the queue's entry lock (kqiSetPerformanceEvent, with the switches
// and statistics stored) and put after it is released
// (kqiPerformanceEvent).  Each kind is enabled by an attribute of the
// queue manager; an event that cannot be put is lost.
//
// The messages are programmable command messages of type event ("VKEVENT "
// in the descriptor): the 36-byte header, then integer parameters (16
// bytes) and string parameters (20 bytes and the blank-padded string).
#include <cstring>

#include "aoc.h"
#include "api.h"
#include "kpiint.h"
#include "vkapi.h"
#include "xcsos.h"

namespace {

constexpr u32 kQmAuthorEv = 300, kQmInhibtEv = 304, kQmLocalEv = 308, kQmRemoteEv = 312,
              kQmStrStpEv = 320, kQmPerfmEv = 324;
constexpr u32 kQaDepthHigh = 516, kQaDepthLow = 520, kQaMaxEv = kqiQA_QDPMAXEV,
              kQaHighEv = kqiQA_QDPHIEV, kQaLowEv = 532, kQaSvcInt = 536,
              kQaSvcEv = kqiQA_QSVCIEV, kQaEnqueued = 556, kQaDequeued = 560,
              kQaHighDepth = 564, kQaResetHigh = 568, kQaResetLow = 572;
// The service switch names the event awaited next: with 1 a slow queue raises 2226 and moves it to
// 2, with 2 a kind 3 call within the interval raises 2227 and moves it back.
constexpr u32 kSvcHigh = 1, kSvcOk = 2;
constexpr u32 kKindError = 5, kKindPerformance = 6, kKindQMgr = 8;
constexpr u32 kCommandQMgrEvent = 44, kCommandPerfEvent = 45;
constexpr u32 kCnoEvent = 0x1000;
constexpr char kQMgrEventQueue[] = "SYSTEM.ADMIN.QMGR.EVENT";
constexpr char kPerfEventQueue[] = "SYSTEM.ADMIN.PERFM.EVENT";
// The limit for a whole message. A parameter that would pass it is left out, and the caller of
// kqiErrorEventFields must supply a buffer this large.
constexpr u32 kMessageMax = 1024;

u32 word(const u8* record, u32 at) { return aocAttrWord(record, at); }

const LQH* qmgrEntry() { return kqiProcess.QMgrEntry.load(); }
// Without a queue manager entry each attribute reads as 0, so the events it would enable count as
// off.
u32 qmgrAttr(u32 at) {
  const LQH* qm = qmgrEntry();
  return qm != nullptr ? word(qm->Attributes, at) : 0;
}
const char* localQMgr() { return labpSessionAnchor->QMgrName; }

// An event message being built: the header, then its parameters.
class EventMessage {
 public:
  EventMessage(u32 command, u32 compCode, u32 reason) {
    PcfHeader h = DefPCFHdr;
    h.Type = VKCFT_EVENT;
    h.Command = static_cast<VKLONG>(command);
    h.CompCode = static_cast<VKLONG>(compCode);
    h.Reason = static_cast<VKLONG>(reason);
    memcpy(bytes_, &h, sizeof h);
    length_ = sizeof h;
  }
  void integer(u32 parameter, i32 value) {
    const i32 p[4] = {VKCFT_INTEGER, 16, static_cast<i32>(parameter), value};
    add(p, sizeof p);
  }
  void string(u32 parameter, const char* text, u32 n) {
    // The length field covers the fixed part and the text: 20 + 48 = 68 for a 48-byte name. The
    // text must have n readable bytes, as n are copied before zutBlankPad pads them.
    const i32 p[5] = {VKCFT_STRING, static_cast<i32>(20 + n), static_cast<i32>(parameter), 0,
                      static_cast<i32>(n)};
    // Both parts are measured before either is written, so a fixed part is never left, or counted,
    // without its text.
    if (length_ + sizeof p + n > kMessageMax) return;
    add(p, sizeof p);
    memcpy(bytes_ + length_, text, n);
    zutBlankPad(reinterpret_cast<char*>(bytes_ + length_), n);
    length_ += n;
  }
  const u8* data() const { return bytes_; }
  u32 length() const { return length_; }

 private:
  void add(const void* p, u32 n) {
    if (length_ + n > kMessageMax) return;
    memcpy(bytes_ + length_, p, n);
    length_ += n;
    PcfHeader* h = reinterpret_cast<PcfHeader*>(bytes_);
    ++h->ParameterCount;
  }
  alignas(4) u8 bytes_[kMessageMax];
  u32 length_;
};

// The message put to an event queue of this queue manager as one of the
// queue manager's own.
xcsRC putEvent(KernelCallerContext* context, KCON* connection, const char* queue, u32 kind,
               const u8* data, u32 length, u32 otherQmgr) {
  char name[kqiNAME_LEN], qmgr[kqiNAME_LEN];
  memset(name, ' ', sizeof name);
  memcpy(name, queue, strlen(queue));
  memcpy(qmgr, localQMgr(), sizeof qmgr);
  alignas(8) u8 header[kqiMESSAGE_HEADER] = {};
  VKMD* md = kqiHeaderDesc(header);
  *md = DefMsgDesc;
  memcpy(md->Format, "VKEVENT ", 8);
  memset(md->ReplyToQ, ' ', sizeof md->ReplyToQ);
  memset(md->ReplyToQMgr, ' ', sizeof md->ReplyToQMgr);
  kqiSetContext(connection, md, kqiCONTEXT_QMGR, NULL_HQC);
  // The put is outside syncpoint, so the event stands even if the application's unit of work is
  // backed out.
  return kqiPut1Report(context, connection, nullptr, name, qmgr, header, kqiPUT_NO_SYNCPOINT,
                       kind, length, data, otherQmgr);
}

// The attribute that enables the queue manager event of a reason (0 when
// the reason raises none).
u32 enablingAttribute(u32 reason, const char* objectQMgr) {
  switch (reason) {
    case 2035: return kQmAuthorEv;
    case 2016: case 2051: return kQmInhibtEv;
    case 2001: case 2082: case 2085: return kQmLocalEv;
    case 2057:
      // A blank manager name or this queue manager's own makes 2057 a local event; any other name
      // makes it a remote one.
      return kqiBlankName(objectQMgr) || kqiSameName(objectQMgr, localQMgr()) ? kQmLocalEv
                                                                              : kQmRemoteEv;
    case 2087: case 2091: case 2092: case 2184: case 2196: case 2197: case 2198: case 2199:
      return kQmRemoteEv;
    default: return 0;
  }
}

}  // namespace

XCS_API xcsRC kqiErrorEventFields(const KCON* connection, u8* message, u32* length) {
  XTR_FUNCTION(fn13::kqiErrorEventFields);
  const KEVD& d = connection->EventData;
  const u32 reason = connection->EventReason;
  EventMessage m(kCommandQMgrEvent, 1, reason);
  // Parameters stand in the message in the order of these calls, and the comma expressions below
  // keep that order too, since they run left to right.
  m.string(2015, d.QMgrName, 48);
  const auto object = [&] { m.string(d.ObjectType == 3 ? 2012 : 2002, d.ObjectName, 48); };
  const auto appl = [&] {
    m.integer(1, static_cast<i32>(d.ApplType));
    m.string(3024, d.ApplName, 28);
  };
  // Left out when the name is blank or the local one. The test reads d.QMgrName, so kqiErrorEvent
  // must fill that in before it calls here.
  const auto objQM = [&] {
    if (!kqiBlankName(d.ObjectQMgrName) && !kqiSameName(d.ObjectQMgrName, d.QMgrName)) {
      m.string(3023, d.ObjectQMgrName, 48);
    }
  };
  switch (reason) {
    case 2001:
      object(), m.string(2002, d.BaseName, 48), m.integer(20, static_cast<i32>(d.QueueType));
      appl(), objQM();
      break;
    case 2082: object(), m.string(2002, d.BaseName, 48), appl(), objQM(); break;
    case 2085: appl(), object(), objQM(); break;
    case 2091: case 2198:
      object(), m.string(2024, d.XmitQName, 48), m.integer(20, static_cast<i32>(d.QueueType));
      appl(), objQM();
      break;
    case 2092: case 2196: case 2197: case 2199:
      object(), m.string(2024, d.XmitQName, 48), appl(), objQM();
      break;
    case 2035:
      // The qualifier picks the layout: 1, set by kqiConAuthorityEvent, has just the user and the
      // application, 2 adds the object and its open options, 3 has the object without the options,
      // and any other value gives the command and the user.
      m.integer(1020, static_cast<i32>(d.Qualifier));
      if (d.Qualifier == 1) {
        m.string(3025, d.UserId, 12), appl();
      } else if (d.Qualifier == 2) {
        object(), m.integer(1022, static_cast<i32>(d.OpenOptions)), m.string(3025, d.UserId, 12);
        appl(), objQM();
      } else if (d.Qualifier == 3) {
        object(), m.string(3025, d.UserId, 12), appl();
      } else {
        m.integer(1021, static_cast<i32>(d.Command)), m.string(3025, d.UserId, 12);
      }
      break;
    // Of the reasons with an enabling attribute, 2016, 2051, 2057, 2087 and 2184 arrive here.
    default: object(), appl(), objQM(); break;
  }
  memcpy(message, m.data(), m.length());
  *length = m.length();
  XTR_RETURN(0);
}

XCS_API xcsRC kqiErrorEvent(KernelCallerContext* context, KCON* connection, KHOB* handle) {
  XTR_FUNCTION(fn13::kqiErrorEvent);
  KCON* c = connection;
  // A recorded reason is required, and the flag stops a failure inside putEvent, which uses the
  // same connection, from starting an event about the event.
  if (c == nullptr || c->EventInProgress != 0 || c->EventReason == 0) XTR_RETURN(0);
  c->EventInProgress = 1;
  KEVD& d = c->EventData;
  // Must come before enablingAttribute, which decides 2057 by this name.
  if (handle != nullptr) memcpy(d.ObjectQMgrName, handle->ObjectQMgrName, kqiNAME_LEN);
  const u32 attribute = enablingAttribute(c->EventReason, d.ObjectQMgrName);
  xcsRC rc = krcI_EVENT_OFF;
  if (attribute != 0 && qmgrAttr(attribute) != 0) {
    memcpy(d.QMgrName, localQMgr(), kqiNAME_LEN);
    d.ApplType = 6;
    memcpy(d.ApplName, c->ApplName, sizeof d.ApplName);
    alignas(4) u8 message[kMessageMax];
    u32 length = 0;
    kqiErrorEventFields(c, message, &length);
    rc = putEvent(context, c, kQMgrEventQueue, kKindError, message, length, 1);
  }
  // Cleared whether the event was sent, switched off or lost, so the next call on this connection
  // does not raise it again.
  c->EventReason = 0;
  c->EventInProgress = 0;
  XTR_RETURN(rc);
}

XCS_API xcsRC kqiConAuthorityEvent(KernelCallerContext* context, const u8* identity,
                                   const char* applName, const u8*, u32, const char*) {
  XTR_FUNCTION(fn13::kqiConAuthorityEvent);
  if (qmgrAttr(kQmAuthorEv) == 0) XTR_RETURN(0);
  // The event's own connection is the kernel's, under its own identity: a
  // connect under the refused one would be refused again.
  HQC hc = NULL_HQC;
  u32 number = 0, cc = 0, reason = 0;
  kqiKernelConnect(context, applName, &hc, &number, &cc, &reason);
  // A connect that ends with a warning (1) is good enough; with no connection the event is lost.
  KCON* k = cc < 2 ? kqiConnection(hc) : nullptr;
  if (k == nullptr) XTR_RETURN(0);
  // The refusal is recorded on the kernel's connection as if it had happened there, with the
  // refused user and the application's name, and then takes the normal path through kqiErrorEvent.
  k->EventReason = 2035;
  k->EventData.Qualifier = 1;
  memcpy(k->EventData.UserId, identity, kqiUSER_ID_LEN);
  memcpy(k->ApplName, applName, sizeof k->ApplName);
  kqiErrorEvent(context, k, nullptr);
  u32 left = 0;
  kpiVKDISC(context, &hc, 1, &left, &cc, &reason);
  XTR_RETURN(0);
}

// The controller's start and stop events and its own message.
XCS_API xcsRC kpiStartStopEvent(KernelCallerContext* context, u32 kind) {
  XTR_FUNCTION(fn13::kpiStartStopEvent);
  XTR_PARMS("Kind(%u)", kind);
  if (qmgrAttr(kQmStrStpEv) == 0) XTR_RETURN(krcI_EVENT_OFF);
  HQC hc = NULL_HQC;
  u32 number = 0, cc = 0, reason = 0;
  char appl[28];
  memcpy(appl, localQMgr(), sizeof appl);
  kqiKernelConnect(context, appl, &hc, &number, &cc, &reason);
  if (cc == 2) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  kpiStartStopEvent_internal(context, hc, kind);
  u32 left = 0;
  kpiVKDISC(context, &hc, 1, &left, &cc, &reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kpiStartStopEvent_internal(KernelCallerContext* context, HQC connection,
                                         u32 kind) {
  XTR_FUNCTION(fn13::kpiStartStopEvent_internal);
  XTR_PARMS("Kind(%u)", kind);
  KCON* c = kqiConnection(connection);
  if (c == nullptr) XTR_RETURN(0);
  // Kind 4 gives reason 2222 with no qualifier. Other kinds give 2223 with one: 6 for kind 5,
  // otherwise 5.
  EventMessage m(kCommandQMgrEvent, 1, kind == 4 ? 2222 : 2223);
  m.string(2015, localQMgr(), 48);
  if (kind != 4) m.integer(1020, kind == 5 ? 6 : 5);
  c->EventInProgress = 1;
  // The options are saved and put back because the connection is the caller's and may be used for
  // other work afterwards.
  const u32 options = c->ConnectOptions;
  c->ConnectOptions |= kCnoEvent;
  putEvent(context, c, kQMgrEventQueue, kKindQMgr, m.data(), m.length(), 0);
  c->ConnectOptions = options;
  c->EventInProgress = 0;
  XTR_RETURN(0);
}

XCS_API xcsRC kpiPutQmgrMessage(KernelCallerContext* context, const char* queue,
                                const char* format, const void* data, u32 length,
                                u32 persistence, u32 priority) {
  XTR_FUNCTION(fn13::kpiPutQmgrMessage);
  XTR_PARMS("Queue(%.48s) Length(%u)", queue, length);
  HQC hc = NULL_HQC;
  u32 number = 0, cc = 0, reason = 0;
  char appl[28];
  memcpy(appl, localQMgr(), sizeof appl);
  kqiKernelConnect(context, appl, &hc, &number, &cc, &reason);
  KCON* c = cc < 2 ? kqiConnection(hc) : nullptr;
  if (c == nullptr) XTR_RETURN(krcE_UNEXPECTED_ERROR);
  c->ConnectOptions |= kCnoEvent;
  alignas(8) u8 header[kqiMESSAGE_HEADER] = {};
  VKMD* md = kqiHeaderDesc(header);
  *md = DefMsgDesc;
  memcpy(md->Format, format, 8);
  md->Priority = static_cast<VKLONG>(priority);
  md->Persistence = static_cast<VKLONG>(persistence);
  memset(md->ReplyToQ, ' ', sizeof md->ReplyToQ);
  memset(md->ReplyToQMgr, ' ', sizeof md->ReplyToQMgr);
  kqiSetContext(c, md, kqiCONTEXT_QMGR, NULL_HQC);
  char name[kqiNAME_LEN], qmgr[kqiNAME_LEN];
  // The queue argument must have kqiNAME_LEN readable bytes, since that many are copied before the
  // padding.
  memcpy(name, queue, sizeof name);
  zutBlankPad(name, sizeof name);
  memcpy(qmgr, localQMgr(), sizeof qmgr);
  // The put's result is not passed on: a return of 0 says only that the connection was made.
  kqiPut1Report(context, c, nullptr, name, qmgr, header, kqiPUT_NO_SYNCPOINT, kKindQMgr, length,
                data, 1);
  u32 left = 0;
  kpiVKDISC(context, &hc, 1, &left, &cc, &reason);
  XTR_RETURN(0);
}

XCS_API xcsRC kqiSetPerformanceEvent(KernelCallerContext* context, KCON* connection,
                                     KHOB* target, LQH* entry, u32 kind, xcsRC result) {
  XTR_FUNCTION(fn13::kqiSetPerformanceEvent);
  // Keeps a plain reason such as 2053 (0x805) and turns any result with one of bits 12 to 15 set
  // into 0xFFFF, which matches none of the reasons below.
  const u32 r = (result & 0xF000) == 0 ? result & 0xFFFF : 0xFFFF;
  const bool counted = result == 0 || r == 2053 || r == 2079 || r == 2243 || r == 2244 ||
                       r == 2049;
  if (qmgrAttr(kQmPerfmEv) != 1 || !counted || connection->EventInProgress != 0) {
    XTR_RETURN(krcI_EVENT_OFF);
  }
  KHOB* h = target;
  h->DepthEventSlot = KPEV{};
  h->ServiceEventSlot = KPEV{};
  const std::uint64_t now = kqiNowMillis();
  // All changes are made in this copy, so the switches and the statistics reach the entry together
  // in one apiUpdateObject call.
  u8 a[aocATTR_MAX + 16];
  memcpy(a, entry->Attributes, aocATTR_MAX);
  const u32 depth = word(a, kqiQA_CURDEPTH), max = word(a, kqiQA_MAXDEPTH);
  const auto set = [&](u32 at, u32 v) { aocSetAttrWord(a, at, v); };
  // The three depth switches take turns: an event turns itself off and turns on those that can
  // follow it, so a depth that hovers at a limit does not raise the same event again and again.
  if (kind == 2) {
    if (r == 2053 && word(a, kQaMaxEv) != 0) {
      h->DepthEventSlot.Reason = 2053;
      set(kQaMaxEv, 0), set(kQaHighEv, 0), set(kQaLowEv, 1);
    } else if (word(a, kQaHighEv) != 0 &&
               static_cast<std::uint64_t>(depth) >=
                   (static_cast<std::uint64_t>(word(a, kQaDepthHigh)) * max + 99) / 100) {
      // The high limit is rounded up: 80 percent of a maximum of 7 is (560 + 99) / 100 = 6. The
      // product is formed in 64 bits because a percentage of a large maximum can pass 32.
      h->DepthEventSlot.Reason = 2224;
      set(kQaMaxEv, 1), set(kQaHighEv, 0), set(kQaLowEv, 1);
    }
  } else if (kind == 3 && word(a, kQaLowEv) != 0 &&
             static_cast<std::uint64_t>(depth) <=
                 static_cast<std::uint64_t>(word(a, kQaDepthLow)) * max / 100) {
    // The low limit is rounded down: 20 percent of 7 is 140 / 100 = 1.
    h->DepthEventSlot.Reason = 2225;
    set(kQaMaxEv, 1), set(kQaHighEv, 1), set(kQaLowEv, 0);
  }
  const u32 svc = word(a, kQaSvcEv);
  if (svc == kSvcHigh || svc == kSvcOk) {
    const KLQ& q = entry->LiveQ;
    const std::uint64_t start =
        (static_cast<std::uint64_t>(q.ServiceTimerStart[0]) << 32) | q.ServiceTimerStart[1];
    const std::uint64_t elapsed = now >= start ? now - start : 0;
    const std::uint64_t interval = word(a, kQaSvcInt);
    // With an interval of 1000 milliseconds, 1001 elapsed raises 2226 whatever the kind; 1000 or
    // less raises 2227, but only for kind 3.
    if (svc == kSvcHigh && (elapsed > interval || elapsed >= (1ull << 32))) {
      h->ServiceEventSlot.Reason = 2226;
      set(kQaSvcEv, kSvcOk);
    } else if (svc == kSvcOk && kind == 3 && elapsed <= interval) {
      h->ServiceEventSlot.Reason = 2227;
      set(kQaSvcEv, kSvcHigh);
    }
  }
  // With no event nothing is stored: the switches and statistics change only along with an event.
  if (h->DepthEventSlot.Reason == 0 && h->ServiceEventSlot.Reason == 0) XTR_RETURN(0);
  const std::uint64_t reset =
      (static_cast<std::uint64_t>(word(a, kQaResetHigh)) << 32) | word(a, kQaResetLow);
  const std::uint64_t since = now >= reset ? now - reset : 0;
  const u32 hi = static_cast<u32>(since >> 32), lo = static_cast<u32>(since);
  // The first value is the time since the last reset in whole seconds: 90000 milliseconds give 90,
  // and each 2^32 milliseconds count as 4294967 seconds. The values are taken before the
  // statistics are reset below, and go out as parameters 35 to 38 in this order.
  const KPEV values{0, {(hi % 1000) * 4294967u + lo / 1000, word(a, kQaHighDepth),
                        word(a, kQaEnqueued), word(a, kQaDequeued)}};
  for (KPEV* slot : {&h->DepthEventSlot, &h->ServiceEventSlot}) {
    if (slot->Reason != 0) memcpy(slot->Values, values.Values, sizeof slot->Values);
  }
  set(kQaResetHigh, static_cast<u32>(now >> 32)), set(kQaResetLow, static_cast<u32>(now));
  set(kQaEnqueued, 0), set(kQaDequeued, 0), set(kQaHighDepth, depth);
  // A new interval starts here, with the counters at 0 and the highest depth at the current depth.
  // A failed store is reported, but the events stay in their slots and can still be sent.
  const xcsRC rc = apiUpdateObject(context, entry->OwnHandle, a);
  if (rc != 0 && !zutAlreadyReported(rc)) {
    xcsPDCR(fn13::kqiSetPerformanceEvent, 1, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr,
            0);
  }
  XTR_RETURN(0);
}

XCS_API xcsRC kqiPerformanceEvent(KernelCallerContext* context, KCON* connection, KHOB* target,
                                  u32) {
  XTR_FUNCTION(fn13::kqiPerformanceEvent);
  KCON* c = connection;
  KHOB* h = target;
  if (c == nullptr || h == nullptr || c->EventInProgress != 0) XTR_RETURN(0);
  if (h->DepthEventSlot.Reason == 0 && h->ServiceEventSlot.Reason == 0) XTR_RETURN(0);
  c->EventInProgress = 1;
  const LQH* e =
      xcsIsNullHSHMEMB(h->ResolvedQueueEntry) ? nullptr : zslBlock<LQH>(h->ResolvedQueueEntry);
  // The resolved queue's name is used where there is one, since the name in the handle may be a
  // different one.
  const char* queue = e != nullptr ? e->ObjName : h->ObjectName;
  for (KPEV* slot : {&h->DepthEventSlot, &h->ServiceEventSlot}) {
    if (slot->Reason == 0) continue;
    const u32 reason = slot->Reason;
    // 2225 and 2227, the returns to normal, go with completion code 0 and the others with 1.
    EventMessage m(kCommandPerfEvent, reason == 2225 || reason == 2227 ? 0 : 1, reason);
    m.string(2015, localQMgr(), 48);
    m.string(2016, queue, 48);
    for (u32 i = 0; i < 4; ++i) m.integer(35 + i, static_cast<i32>(slot->Values[i]));
    putEvent(context, c, kPerfEventQueue, kKindPerformance, m.data(), m.length(), 1);
    *slot = KPEV{};
  }
  c->EventInProgress = 0;
  XTR_RETURN(0);
}
