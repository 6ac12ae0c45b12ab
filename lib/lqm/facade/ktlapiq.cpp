// The facade's queue, message, browse-cursor and scratchpad operations: one
// queue-layer operation each on the entry the handle names.  The caller
// holds the entry's mutex.  A code the operation does not expect is
// recorded with the code itself and becomes lrcE_UNEXPECTED_ERROR; the
// queue layer's lrcE_OBJECT_DAMAGED marks the object damaged first, except
// at the close, where it is as unexpected as any other code.
#include <initializer_list>

#include "apiint.h"
#include "aqm.h"

using namespace aoc;

namespace {

// The scratchpad query, load and unload use this set as well as the put, so a code added here
// stops being recorded for all four operations.
constexpr std::initializer_list<xcsRC> kPutSet = {
    lrcW_PRIORITY_EXCEEDS_MAXIMUM, lrcE_BACKED_OUT, lrcE_SYNCPOINT_LIMIT_REACHED,
    lrcE_MSG_TOO_BIG_FOR_Q,        lrcE_Q_FULL,     lrcE_Q_SPACE_NOT_AVAILABLE,
    lrcE_SYNCPOINT_NOT_AVAILABLE};

// Answers a get may give in ordinary running. A code taken out of this set would reach the caller
// as lrcE_UNEXPECTED_ERROR, with a record written, unless passes() accepts it.
constexpr std::initializer_list<xcsRC> kGetSet = {
    arcI_MSG_EXPIRED,          lrcW_TRUNCATED_MSG_ACCEPTED, lrcW_TRUNCATED_MSG_FAILED,
    lrcW_INCONSISTENT_CCSIDS,  lrcW_INCONSISTENT_ENCODINGS, lrcE_BACKED_OUT,
    lrcE_SYNCPOINT_LIMIT_REACHED, lrcE_NO_MSG_AVAILABLE,    lrcE_NO_MSG_UNDER_CURSOR,
    lrcE_Q_SPACE_NOT_AVAILABLE, lrcE_SYNCPOINT_NOT_AVAILABLE, lrcE_INCONSISTENT_UOW,
    lrcE_INVALID_MSG_UNDER_CURSOR, lrcE_MATCH_OPTIONS_ERROR, lrcE_UOW_NOT_AVAILABLE,
    lrcE_INCONSISTENT_BROWSE};

// Repeats the seven codes of kPutSet and adds lrcE_OBJECT_IN_USE. The list is written out in full,
// so a change to kPutSet does not reach it.
constexpr std::initializer_list<xcsRC> kUpdateSet = {
    lrcW_PRIORITY_EXCEEDS_MAXIMUM, lrcE_BACKED_OUT, lrcE_SYNCPOINT_LIMIT_REACHED,
    lrcE_MSG_TOO_BIG_FOR_Q,        lrcE_Q_FULL,     lrcE_Q_SPACE_NOT_AVAILABLE,
    lrcE_SYNCPOINT_NOT_AVAILABLE,  lrcE_OBJECT_IN_USE};

// The queue functions' policy: damage marks (when marking is asked for),
// 0, the pass set and the expected codes pass, anything else is recorded
// with its own code.
xcsRC queueCode(ThreadData* td, fn03::Row fn, LQH* e, xcsRC rc,
                std::initializer_list<xcsRC> expected, bool marks = true) {
  // Damage is tested ahead of the expected codes, so the object is marked even if a list or the
  // pass set were to hold lrcE_OBJECT_DAMAGED.
  if (rc == lrcE_OBJECT_DAMAGED && marks) {
    const xcsRC m = aocMarkDamagedObject(td, e);
    // A nonzero code from the marking replaces the damage code.
    return m != 0 ? m : rc;
  }
  // Example: lrcE_Q_FULL from a put is in kPutSet and goes back unchanged. The same code from a
  // purge is not in that call's list and, unless passes() takes it, is recorded and replaced.
  if (rc == 0 || passes(rc) || api::among(rc, expected)) return rc;
  // The record keeps the real code, which the caller no longer sees once the general one is
  // returned.
  xcsPDCR(fn, 0, rc, xcsMakeInserts(), nullptr, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// One queue-layer operation on the handle's entry.
template <typename Op>
xcsRC onEntry(ThreadData* td, fn03::Row fn, const QHandle& h, std::initializer_list<xcsRC> expected,
              Op op, bool marks = true) {
  LQH* e = nullptr;
  const xcsRC rc = api::entryOf(fn, h, &e);
  // Without an entry there is nothing to operate on or to mark, so op is not run and the code goes
  // back as entryOf gave it, past queueCode.
  if (rc != 0) return rc;
  return queueCode(td, fn, e, op(e), expected, marks);
}

}  // namespace

// apiPutMessage and apiGetMessage call through these two pointers without a null test, so both
// must hold a function at all times. Storing another function of the same type reroutes those two
// entry points, but not direct calls of the Fn functions.
XCS_DATA_DEF apiPutMessageFnType apiPutMessageAddr = apiPutMessageFn;
XCS_DATA_DEF apiGetMessageFnType apiGetMessageAddr = apiGetMessageFn;

XCS_API xcsRC apiPutMessageFn(ThreadData* td, QHandle handle, u32 options, const void* header,
                              u32 headerLength, u32 parts, const void* const* addresses,
                              const u32* lengths, u32 finalWord) {
  XTR_FUNCTION(fn03::apiPutMessageFn);
  // The lambda holds the parameters by reference, which works because onEntry calls it before
  // returning and does not keep it.
  XTR_RETURN(onEntry(td, fn03::apiPutMessageFn, handle, kPutSet, [&](LQH* e) {
    return aqmPutMessage(td, e, options, header, headerLength, parts, addresses, lengths,
                         finalWord);
  }));
}

XCS_API xcsRC apiGetMessageFn(ThreadData* td, QHandle handle, HQC cursor, uintptr_t w1,
                              uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5,
                              uintptr_t w6, uintptr_t w7, uintptr_t w8, uintptr_t w9,
                              uintptr_t w10) {
  XTR_FUNCTION(fn03::apiGetMessageFn);
  XTR_RETURN(onEntry(td, fn03::apiGetMessageFn, handle, kGetSet, [&](LQH* e) {
    // The ten words go on in the same order and are not looked at here, so their meaning is a
    // matter between the caller and aqmGetMessage.
    return aqmGetMessage(td, e, cursor, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10);
  }));
}

XCS_API xcsRC apiPutMessage(ThreadData* td, QHandle handle, u32 options, const void* header,
                            u32 headerLength, u32 parts, const void* const* addresses,
                            const u32* lengths, u32 finalWord) {
  return apiPutMessageAddr(td, handle, options, header, headerLength, parts, addresses, lengths,
                           finalWord);
}

XCS_API xcsRC apiGetMessage(ThreadData* td, QHandle handle, HQC cursor, uintptr_t w1,
                            uintptr_t w2, uintptr_t w3, uintptr_t w4, uintptr_t w5, uintptr_t w6,
                            uintptr_t w7, uintptr_t w8, uintptr_t w9, uintptr_t w10) {
  return apiGetMessageAddr(td, handle, cursor, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10);
}

XCS_API xcsRC apiLoadQueue(ThreadData* td, QHandle handle) {
  XTR_FUNCTION(fn03::apiLoadQueue);
  // A test build can refuse the load as a queue without room for its
  // image would.
  XTR_RETURN(onEntry(td, fn03::apiLoadQueue, handle, {lrcE_Q_SPACE_NOT_AVAILABLE}, [&](LQH* e) {
    // The refusal is returned from inside the operation, so it takes the same path through
    // queueCode as a real answer: the handle has been resolved by then, and the code is in the
    // expected list.
    if (XCS_FAULT("apiLoadQueue.noSpace") == XCS_FAULT_FAIL) return lrcE_Q_SPACE_NOT_AVAILABLE;
    return aqmLoadQueue(td, e);
  }));
}

XCS_API xcsRC apiUnloadQueue(ThreadData* td, QHandle handle) {
  XTR_FUNCTION(fn03::apiUnloadQueue);
  XTR_RETURN(onEntry(td, fn03::apiUnloadQueue, handle, {lrcE_Q_SPACE_NOT_AVAILABLE},
                     [&](LQH* e) { return aqmUnloadQueue(td, e); }));
}

XCS_API xcsRC apiPurgeQueue(ThreadData* td, QHandle handle) {
  XTR_FUNCTION(fn03::apiPurgeQueue);
  XTR_RETURN(onEntry(td, fn03::apiPurgeQueue, handle,
                     {lrcE_Q_NOT_EMPTY, lrcE_Q_SPACE_NOT_AVAILABLE},
                     [&](LQH* e) { return aqmPurgeQueue(td, e); }));
}

XCS_API xcsRC apiBrowseCreate(ThreadData* td, QHandle handle, HQC* cursor) {
  XTR_FUNCTION(fn03::apiBrowseCreate);
  // With an empty list, a code other than 0, damage or the pass set is recorded.
  XTR_RETURN(onEntry(td, fn03::apiBrowseCreate, handle, {},
                     [&](LQH* e) { return aqmBrowseCreate(td, e, cursor); }));
}

XCS_API xcsRC apiBrowseDelete(ThreadData* td, QHandle handle, HQC cursor) {
  XTR_FUNCTION(fn03::apiBrowseDelete);
  XTR_RETURN(onEntry(td, fn03::apiBrowseDelete, handle, {},
                     [&](LQH* e) { return aqmBrowseDestroy(td, e, cursor); }));
}

XCS_API xcsRC apiBrowseUnlock(ThreadData* td, QHandle handle, HQC cursor) {
  XTR_FUNCTION(fn03::apiBrowseUnlock);
  // A cursor with no message locked is an ordinary answer here, so the warning goes back without a
  // record.
  XTR_RETURN(onEntry(td, fn03::apiBrowseUnlock, handle, {lrcW_NO_MSG_LOCKED},
                     [&](LQH* e) { return aqmBrowseUnlock(td, e, cursor); }));
}

XCS_API xcsRC apiQueryScratchPad(ThreadData* td, QHandle handle, u32 options, u32* length,
                                 void* buffer) {
  XTR_FUNCTION(fn03::apiQueryScratchPad);
  XTR_RETURN(onEntry(td, fn03::apiQueryScratchPad, handle, kPutSet, [&](LQH* e) {
    return aqmQueryScratchPad(td, e, options, length, buffer);
  }));
}

XCS_API xcsRC apiUpdateScratchPad(ThreadData* td, QHandle handle, u32 options, u32 length,
                                  const void* data) {
  XTR_FUNCTION(fn03::apiUpdateScratchPad);
  // The update is the one scratchpad call that hands lrcE_OBJECT_IN_USE back through its list; the
  // other three use kPutSet, which lacks it.
  XTR_RETURN(onEntry(td, fn03::apiUpdateScratchPad, handle, kUpdateSet, [&](LQH* e) {
    return aqmSetScratchPad(td, e, options, length, data);
  }));
}

XCS_API xcsRC apiLoadScratchPad(ThreadData* td, QHandle handle) {
  XTR_FUNCTION(fn03::apiLoadScratchPad);
  XTR_RETURN(onEntry(td, fn03::apiLoadScratchPad, handle, kPutSet,
                     [&](LQH* e) { return aqmLoadScratchPad(td, e); }));
}

XCS_API xcsRC apiUnloadScratchPad(ThreadData* td, QHandle handle) {
  XTR_FUNCTION(fn03::apiUnloadScratchPad);
  XTR_RETURN(onEntry(td, fn03::apiUnloadScratchPad, handle, kPutSet,
                     [&](LQH* e) { return aqmUnloadScratchPad(td, e); }));
}

XCS_API xcsRC apiCloseQueue(ThreadData* td, QHandle handle) {
  XTR_FUNCTION(fn03::apiCloseQueue);
  LQH* e = nullptr;
  // The close bypasses onEntry, whose default is to mark the object on lrcE_OBJECT_DAMAGED.
  xcsRC rc = api::entryOf(fn03::apiCloseQueue, handle, &e);
  if (rc != 0) XTR_RETURN(rc);
  XTR_RETURN(api::mapped(fn03::apiCloseQueue, 0, aqmCloseQueue(td, e)));
}
