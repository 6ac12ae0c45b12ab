// What the facade's units share: the one code policy, the way from a
// QHandle to this process's address of the entry, and the session area.
#pragma once

#include <initializer_list>

#include "aocint.h"

namespace api {

inline bool among(xcsRC rc, std::initializer_list<xcsRC> codes) {
  for (xcsRC c : codes) {
    if (rc == c) return true;
  }
  return false;
}

// The policy of the object, list, unit-of-work and lifecycle functions: 0,
// the pass set and the expected codes pass; anything else is recorded
// (xecF_E_UNEXPECTED_RC, the code as insert) and becomes
// lrcE_UNEXPECTED_ERROR.
inline xcsRC mapped(fn03::Row fn, u32 probe, xcsRC rc, std::initializer_list<xcsRC> expected = {}) {
  if (rc == 0 || aoc::passes(rc) || among(rc, expected)) return rc;
  xcsPDCR(fn, probe, xecF_E_UNEXPECTED_RC, xcsMakeInserts(rc), nullptr, 0);
  return lrcE_UNEXPECTED_ERROR;
}

// The entry a handle names, in this process; a handle that does not convert
// is recorded and unexpected.
inline xcsRC entryOf(fn03::Row fn, const QHandle& h, LQH** entry) {
  void* p = nullptr;
  const xcsRC rc = xcsHSHMEMBtoPTRFn(&h, &p);
  *entry = static_cast<LQH*>(p);
  if (rc == 0 && p != nullptr) return 0;
  *entry = nullptr;
  return mapped(fn, 9, rc != 0 ? rc : lrcE_UNEXPECTED_ERROR);
}

inline u32 stateFlags() { return aoc::session() != nullptr ? aoc::session()->StateFlags : 0; }

}  // namespace api
