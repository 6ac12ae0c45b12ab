// The dispatch walk of the name-service and user-identifier requests: the
// components of the service are asked in chain order, each with a fresh
// private copy of the queue manager name, until one gives a final answer;
// the dispatcher's reason table (zfpint.h) tells final answers from those
// that let the walk go on.  A named component is asked alone and its
// answer is final whatever its continuation says.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "xcs.h"
#include "zutrc.h"
#include "zfpint.h"

namespace {

const zfpReasonRow* rowOf(const zfpDispatch& d, i32 reason) {
  for (u32 i = 0; i < d.RowCount; ++i) {
    if (d.Rows[i].Reason == reason) return &d.Rows[i];
  }
  return nullptr;
}

void badReason(const zfpDispatch& d, const ZFEP* v, i32 cc, i32 reason) {
  char name[zfpNAME_LEN + 1] = {};
  memcpy(name, v->Name, zfpNAME_LEN);
  char text[64];
  snprintf(text, sizeof text, "CompCode = %ld, Reason = %ld", static_cast<long>(cc),
           static_cast<long>(reason));
  char queue[zfpNAME_LEN + 1] = {};
  if (d.QueueName != nullptr) memcpy(queue, d.QueueName, strnlen(d.QueueName, zfpNAME_LEN));
  xcsPDCR(d.Function, 10, d.BadReasonMajor,
          xcsMakeInserts(0, 0, name, text, d.QueueName != nullptr ? queue : nullptr), nullptr, 0);
}

// The walk proper, inside the caller's recovery point.  Done is set when a
// final answer was given (its code is the result).
xcsRC walk(const zfpDispatch& d, ZFSA* anchor, const char* qmName, const char* component) {
  ZFEP* v = nullptr;
  xcsRC rc = zfp_ss_getfirst_component(anchor, &v);
  if (rc == zrcF_NOT_FOUND) return d.EmptyResult;
  if (rc != 0) {
    xcsPDCR(d.Function, 2, zrcE_UNEXPECTED_ERROR, xcsMakeInserts(rc), nullptr, 0);
    return zrcE_UNEXPECTED_ERROR;
  }
  const bool all = component == nullptr || component[0] == '\0';
  char wanted[zfpNAME_LEN] = {};
  if (!all) memcpy(wanted, component, strnlen(component, sizeof wanted));
  xcsRC remembered = 0;
  while (v != nullptr) {
    const zfpFunction fn = d.Slot < anchor->EntryPoints ? v->Slot[d.Slot] : nullptr;
    const bool asked = all ? fn != nullptr : memcmp(v->Name, wanted, sizeof wanted) == 0;
    if (asked) {
      if (fn == nullptr) return zrcF_NOT_FOUND;  // the named one lacks the function
      char qm[zfpNAME_LEN];
      memcpy(qm, qmName, sizeof qm);
      i32 continuation = 0;
      i32 cc = 0;
      i32 reason = 0;
      d.Call(fn, qm, d.Args, v->Data, &continuation, &cc, &reason);
      if (cc == 0) return 0;
      const zfpReasonRow* row = rowOf(d, reason);
      if (row == nullptr) {
        badReason(d, v, cc, reason);
        return zrcF_UNEXPECTED;
      }
      if (!all || row->Kind == zfpReasonKind::Final || continuation == 1) return row->Code;
      if (row->Kind == zfpReasonKind::NextRemember) remembered = row->Code;
    }
    rc = zfp_ss_getnext_component(anchor, &v);
    if (rc == zrcF_NOT_FOUND) break;
    if (rc != 0) {
      xcsPDCR(d.Function, 3, zrcE_UNEXPECTED_ERROR, xcsMakeInserts(rc), nullptr, 0);
      return zrcE_UNEXPECTED_ERROR;
    }
  }
  return remembered != 0 ? remembered : d.EndResult;
}

}  // namespace

xcsRC zfpRunDispatch(const zfpDispatch& d, ZFSA* anchor, const char* qmName,
                     const char* component) {
  sigjmp_buf jb;
  if (sigsetjmp(jb, 1) != 0) {
    // A component trapped; the handler has taken the recovery point off.
    return zrcE_UNEXPECTED_ERROR;
  }
  if (xcsErrorRecovery(jb) != 0) {
    xcsPDCR(d.Function, 1, zrcE_UNEXPECTED_ERROR, xcsMakeInserts(), nullptr, 0);
    return zrcE_UNEXPECTED_ERROR;
  }
  xcsRC rc = 0;
  if (anchor == nullptr || memcmp(anchor->EyeCatcher, "ZFSA", 4) != 0) {
    rc = zrcF_BAD_SERVICE_HANDLE;
  } else {
    rc = zfp_ss_lock_service(anchor);
    if (rc == 0) {
      rc = walk(d, anchor, qmName, component);
      rc = zutWorse(rc, zfp_ss_unlock_service(anchor));
    }
  }
  if (xcsUnsetErrorRecovery() != 0) {
    xcsPDCR(d.Function, 4, zrcE_UNEXPECTED_ERROR, xcsMakeInserts(), nullptr, 0);
    rc = zutWorse(rc, zrcE_UNEXPECTED_ERROR);
  }
  return rc;
}
