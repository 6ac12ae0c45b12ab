// What the queue operations layer's units share: the started check, the
// connection area's initialisation, the idle-release rule, the bracket as
// one call, and the get and checkpoint steps of the image that the layer
// drives (ktlaqhb, ktlaqhc).
#pragma once

#include <csetjmp>
#include <optional>

#include "aqh.h"
#include "aql.h"

struct LSN;

// The descriptor words the get reads besides those of the search.
namespace vkmd {
inline constexpr u32 Version = 4, Report = 8, Encoding = 24, CodedCharSetId = 28,
                     Priority = 40, BackoutCount = 96;
}  // namespace vkmd

// The started check of every per-object entry point: the global heap and
// the thread's connection area started, else a record (function fn) and
// arcE_NOT_STARTED.
xcsRC aqmStarted(aqipThread* ctx, fn04::Row fn);
// The context of an entry point on entry (null for none) and its started
// check.
inline xcsRC aqmBegin(aqipThread* ctx, KernelCallerContext* td, LQH* entry, fn04::Row fn) {
  aqsInitContext(ctx, td, entry);
  return aqmStarted(ctx, fn);
}
// Small readers of the entry points.
namespace aqmop {
inline bool has(const aqipThread& ctx, u32 flags) { return (ctx.Block->Flags & flags) != 0; }
inline u32 attr(LQH* e, u32 offset) { return aqWord(aqEntryAttrs(e), offset); }
}  // namespace aqmop
// The connection area as a start leaves it: both LSNs null, no connected
// entry, state 1.
void aqmInitConnArea(aqipThread* ctx);
// The session anchor's no-transaction LSN as two words.
void aqmNullLSN(u32 lsn[2]);
// The recovery log is started (the data layer's state word).
bool aqmLogStarted();
// The idle-release rule: an image nobody uses is left for the checkpoint
// (or, for a dynamic queue that cannot go back to a pool, unloaded now).
xcsRC aqmIdleRelease(aqipThread* ctx, LQH* entry);

// The close that follows an operation's bracket, its code joined into rc.
xcsRC aqmClosed(KernelCallerContext* td, LQH* entry, xcsRC rc);

// Entry i of the transaction's soft-log chain in slot (0 or 1), as the
// queue layer fills it (aql.h's aqhSLE, dumped "SLE").
aqhSLE* aqmSoftLogAt(const ATXN* transaction, u32 slot, u32 i);

// Runs work() inside the queue-operation bracket and returns the joined
// code.  The recovery point is this function's own frame, which stays
// live while work runs; work must have no non-trivial destructors between
// the two halves.
template <class Work>
xcsRC aqmBracket(aqipThread* ctx, LQH* entry, Work&& work) {
  xcsRC rc;
  sigjmp_buf jump;
  AQS_START_QOP(rc, ctx, entry, jump);
  if (rc == 0) {
    rc = work();
    rc = aqsCompleteQOp(ctx, entry, rc);
  }
  return rc;
}

// What an entry point's own check between its started check and its
// bracket answers: no code (the operation goes on into the bracket), or the
// code the entry returns at once, with neither bracket nor close.
using aqmAnswer = std::optional<xcsRC>;
inline constexpr std::nullopt_t aqmGoOn = std::nullopt;

// How an entry point's operation ends: the bracket's code joined with the
// object's close (aqmClosed), or the bracket's code alone, with no close
// (the put, the get, the browse cursors, scratchpad data).
enum class aqmEnd : u8 { Close, Open };

// The frame of an entry point on one object: ctx begun for entry with the
// started check (aqmBegin, whose refusal is returned as it is), then
// ready(), then work() inside the queue-operation bracket (aqmBracket),
// then the end.  ctx is the caller's, so that ready and work reach it and
// the caller may read it afterwards.
template <class Ready, class Work>
xcsRC aqmOperation(aqipThread* ctx, KernelCallerContext* td, LQH* entry, fn04::Row fn, aqmEnd end,
                   Ready&& ready, Work&& work) {
  xcsRC rc = aqmBegin(ctx, td, entry, fn);
  if (rc != 0) return rc;
  if (const aqmAnswer now = ready()) return *now;
  rc = aqmBracket(ctx, entry, work);
  return end == aqmEnd::Close ? aqmClosed(td, entry, rc) : rc;
}
// The same for an entry with no check of its own.
template <class Work>
xcsRC aqmOperation(aqipThread* ctx, KernelCallerContext* td, LQH* entry, fn04::Row fn, aqmEnd end,
                   Work&& work) {
  const auto noCheck = [] { return aqmAnswer{aqmGoOn}; };
  return aqmOperation(ctx, td, entry, fn, end, noCheck, work);
}

// The get, checkpoint and image steps of the image are declared in aqh.h.
XCS_API xcsRC aqhShutdownQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqhTruncateQueue(aqipThread* ctx, LQH* entry);
XCS_API xcsRC aqhCreateSLImage(aqipThread* ctx, HSHMEMB transaction, LSN* first, LSN* last);
XCS_API xcsRC aqhUpdateSLImage(aqipThread* ctx, HSHMEMB transaction, u32 first, u32 last,
                               const u32 previous[2]);
