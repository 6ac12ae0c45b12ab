// The queue operations layer: the queue layer's entry points.
//
// Pending: these entry points do not drive the queue file and shared-memory
// layers yet.  Accessing a queue or a scratchpad does nothing (the entry
// stays unaccessed), an attribute update only copies the record into the
// entry, and creating, reusing or destroying a queue or scratchpad file is
// refused with a first-failure record rather than reported as done.  For
// the local-transaction layer: no queue operation is interrupted yet, so
// recovering one has nothing to do, and a unit of work is active while its
// soft log has entries in use.
#include <algorithm>
#include <cstring>

#include "aocint.h"
#include "aqm.h"
#include "atm.h"

namespace {

constexpr u16 kComponent = 4;

xcsRC refuse(u16 fn) {
  xcsPDCR(kComponent, fn, 0, lrcE_UNEXPECTED_ERROR, xcsMakeInserts(), nullptr, 0);
  return lrcE_UNEXPECTED_ERROR;
}

}  // namespace

XCS_API xcsRC aqmCreateQueue(ThreadData*, LQH*, const void*, const ADHA*, u32) {
  XTR_FUNCTION(fn04::aqmCreateQueue);
  XTR_RETURN(refuse(fn04::aqmCreateQueue));
}

XCS_API xcsRC aqmReuseQueue(ThreadData*, LQH*) {
  XTR_FUNCTION(fn04::aqmReuseQueue);
  XTR_RETURN(refuse(fn04::aqmReuseQueue));
}

XCS_API xcsRC aqmDestroyQueue(ThreadData*, LQH*, u32) {
  XTR_FUNCTION(fn04::aqmDestroyQueue);
  XTR_RETURN(refuse(fn04::aqmDestroyQueue));
}

XCS_API xcsRC aqmDoAccessQueue(ThreadData*, LQH*) {
  XTR_FUNCTION(fn04::aqmDoAccessQueue);
  XTR_RETURN(0);
}

XCS_API xcsRC aqmUpdateQAttrs(ThreadData*, LQH* entry, const void* attributes) {
  XTR_FUNCTION(fn04::aqmUpdateQAttrs);
  memcpy(entry->Attributes, attributes, std::min<u32>(entry->AttrLength, aocATTR_MAX));
  XTR_RETURN(0);
}

XCS_API xcsRC aqmCreateScratchPad(ThreadData*, LQH*, const void*, const ADHA*, u32) {
  XTR_FUNCTION(fn04::aqmCreateScratchPad);
  XTR_RETURN(refuse(fn04::aqmCreateScratchPad));
}

XCS_API xcsRC aqmDestroyScratchPad(ThreadData*, LQH*) {
  XTR_FUNCTION(fn04::aqmDestroyScratchPad);
  XTR_RETURN(refuse(fn04::aqmDestroyScratchPad));
}

XCS_API xcsRC aqmDoAccessScratchPad(ThreadData*, LQH*) {
  XTR_FUNCTION(fn04::aqmDoAccessScratchPad);
  XTR_RETURN(0);
}

XCS_API xcsRC aqmDoRecoverQueue(ThreadData*, LQH*) { return 0; }

XCS_API xcsRC aqmQueryActive(ThreadData*, HSHMEMB transaction) {
  const ATXN* r = zslBlock<ATXN>(transaction);
  return r != nullptr && r->EntriesUsed != 0 ? lrcE_S_STILL_ACTIVE : 0;
}
