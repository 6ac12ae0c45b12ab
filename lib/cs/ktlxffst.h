// The library's own first-failure helpers (ktlxffst.cpp): the record of a
// failed system call, of an unexpected code from another service, the stop
// rule, dump-area chains, and what a record may do inside the
// synchronous-signal handler.
#pragma once

#include <initializer_list>

#include "xcs.h"

// Inside the synchronous-signal handler (Flags bit of the calling thread's
// block): only pre-allocated buffers, write(2) and try-locks from there on.
bool xcsInSyncHandler();
// What a record written inside the handler left out because a lock was
// busy: bits set by the units that tried the lock, read by the record.
inline constexpr u32 xcsSKIPPED_LOG = 0x1;    // error-log mutex or file lock
inline constexpr u32 xcsSKIPPED_TRACE = 0x2;  // the trace file's lock
extern thread_local u32 xcsHandlerSkipped;
// The record of the synchronous-signal handler: its chain lives on the
// handler's stack and is neither checked against the thread nor freed.
void xcsPDCRFromHandler(u16 comp, u16 fn, u32 probe, u32 rc, XMSA inserts, DumpChain* chain);
// Date "YYYY-MM-DD" and time "HH:MM:SS UTC" without the time-zone lock or
// the locale (safe inside a signal handler).
void xcsSignalSafeDateTime(char* date, size_t dateSize, char* time, size_t timeSize);

// A dump area of a first-failure record (the length is cut to 0xFFFF).
struct xcsDumpArea {
  const char* Name;
  const void* Address;
  size_t Length;
};
// The chain of the areas, in order; null for none.
DumpChain* xcsDumpChainOf(std::initializer_list<xcsDumpArea> areas);
// The record of a failed system call: code xecF_E_UNEXPECTED_SYSTEM_RC,
// errno as first number, "'<error text>' from <call>." as first comment,
// then the dump areas in order and, with dumpText, the error text as the
// area "strerror"; options go to xcsPDCR.
void xcsRecordSystemError(u16 component, u16 function, u32 probe, int err, const char* call,
                          std::initializer_list<xcsDumpArea> areas = {}, u16 options = 0,
                          bool dumpText = false);
template <u16 Component>
void xcsRecordSystemError(xtrFnRow<Component> function, u32 probe, int err, const char* call,
                          std::initializer_list<xcsDumpArea> areas = {}, u16 options = 0,
                          bool dumpText = false) {
  xcsRecordSystemError(Component, function.Index, probe, err, call, areas, options, dumpText);
}
// The comment of that record, for callers that build the record themselves.
void xcsSystemErrorComment(int err, const char* call, char* comment, size_t size);
// First-failure record for an unexpected code from another service.
void xcsRecordUnexpectedRC(u16 component, u16 function, u32 probe, xcsRC received);
template <u16 Component>
void xcsRecordUnexpectedRC(xtrFnRow<Component> function, u32 probe, xcsRC received) {
  xcsRecordUnexpectedRC(Component, function.Index, probe, received);
}

// The stop codes, which every caller passes on as they are.
inline constexpr bool xcsIsStopCode(xcsRC rc) { return rc == xecSTOP || rc == xecSTOP_ALL; }
// The common end of a call that failed: a stop code is returned as it is;
// any other code is recorded as unexpected (xcsRecordUnexpectedRC) and
// becomes xecSTOP.
xcsRC xcsStopUnlessStopped(u16 component, u16 function, u32 probe, xcsRC received);
template <u16 Component>
xcsRC xcsStopUnlessStopped(xtrFnRow<Component> function, u32 probe, xcsRC received) {
  return xcsStopUnlessStopped(Component, function.Index, probe, received);
}
