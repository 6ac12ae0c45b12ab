// The shared list of the list tests: one control block in a set of the
// test's subpool, holding the list's recovery anchor, header, mutex and the
// quick cells of its elements.  The test and its crash program (progs/
// lcscrash.cpp) both use it.
#pragma once

#include <cstddef>

#include "lcs.h"
#include "xcs.h"

namespace listtest {

inline constexpr char kSetName[] = "LCSSET";
inline constexpr u32 kElements = 8;

// An element: an id and its list field.
struct Element {
  u32 Id;
  u32 Spare;
  FNCLinkField Field;
};
inline constexpr u32 kFieldOffset = offsetof(Element, Field);

struct Control {
  FNCLinkAnchor Anchor;  // guarded by Mutex, with the list
  FNCLinkHeader Header;
  HMTX Mutex;
  HSHMEMB MutexBlock;
  HQCB Cells;
  HQC Master;
  HQC Cell[kElements];
};

inline Element* elementAt(const HQC& cell) {
  void* p = nullptr;
  xcsHQCtoPTRFn(&cell, &p);
  return static_cast<Element*>(p);
}

}  // namespace listtest
