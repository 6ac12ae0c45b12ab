// Function rows as code names them.
//
// Each component's traced functions are the rows of names/fnNN.def; this
// header turns every row into an identifier, fnNN::<name>, so that a unit
// names its row instead of writing its number again:
//
//   XTR_FUNCTION(fn23::xcsGetMem);                      // trace and stack
//   xcsPDCR(23, fn23::xcsGetMem, 1, rc, inserts, ...);  // a record names it
//
// A row file has three kinds of line:
//   XFN(index, name)        the row of the function `name`;
//   XFN_ALSO(index, name)   `name` traces under the row `index` of another
//                           function on purpose (the pair is part of the
//                           design, such as xllCloseAllMutex and
//                           xllReleaseAllMutex); the table shows the row's name;
//   XFN_TEXT(index, "text") a row with text and no function (end markers).
//
// What the build refuses: two rows with one index (a redefinition of
// fnNN::row_<index>), XFN_ALSO of an index that has no row, one name twice
// in a component, and a function that traces under a row of another name
// (XTR_FUNCTION checks the row's name against the function it stands in).
#pragma once

#include "xcsbase.h"

// 0xF0000000 | component << 10 | index.
using TraceFunctionId = u32;
constexpr TraceFunctionId xtrFunctionId(u32 component, u32 index) {
  return 0xF0000000u | (component << 10) | (index & 0x3FF);
}

template <u16 Component>
struct xtrFnRow {
  u16 Index;
  const char* Name;
  static constexpr u16 component = Component;
  constexpr TraceFunctionId id() const { return xtrFunctionId(Component, Index); }
  // Calls that take a function number (records, data trace) take the row.
  constexpr operator u16() const { return Index; }
};

#define XFN(index, name)                                        \
  struct row_##index {};                                        \
  inline constexpr xtrFnRow<XFN_COMPONENT> name{index, #name};
#define XFN_ALSO(index, name)                                            \
  static_assert(sizeof(row_##index) == 1, "shared row without its own"); \
  inline constexpr xtrFnRow<XFN_COMPONENT> name{index, #name};
#define XFN_TEXT(index, text) struct row_##index {};

// clang-format off
#define XFN_COMPONENT 1
namespace fn01 {
#include "../names/fn01.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 2
namespace fn02 {
#include "../names/fn02.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 3
namespace fn03 {
#include "../names/fn03.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 4
namespace fn04 {
#include "../names/fn04.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 5
namespace fn05 {
#include "../names/fn05.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 6
namespace fn06 {
#include "../names/fn06.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 7
namespace fn07 {
#include "../names/fn07.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 8
namespace fn08 {
#include "../names/fn08.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 9
namespace fn09 {
#include "../names/fn09.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 10
namespace fn10 {
#include "../names/fn10.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 11
namespace fn11 {
#include "../names/fn11.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 13
namespace fn13 {
#include "../names/fn13.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 15
namespace fn15 {
#include "../names/fn15.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 16
namespace fn16 {
#include "../names/fn16.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 18
namespace fn18 {
#include "../names/fn18.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 19
namespace fn19 {
#include "../names/fn19.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 20
namespace fn20 {
#include "../names/fn20.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 21
namespace fn21 {
#include "../names/fn21.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 22
namespace fn22 {
#include "../names/fn22.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 23
namespace fn23 {
#include "../names/fn23.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 24
namespace fn24 {
#include "../names/fn24.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 25
namespace fn25 {
#include "../names/fn25.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 26
namespace fn26 {
#include "../names/fn26.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 27
namespace fn27 {
#include "../names/fn27.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 28
namespace fn28 {
#include "../names/fn28.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 29
namespace fn29 {
#include "../names/fn29.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 30
namespace fn30 {
#include "../names/fn30.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 31
namespace fn31 {
#include "../names/fn31.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 32
namespace fn32 {
#include "../names/fn32.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 33
namespace fn33 {
#include "../names/fn33.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 34
namespace fn34 {
#include "../names/fn34.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 35
namespace fn35 {
#include "../names/fn35.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 36
namespace fn36 {
#include "../names/fn36.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 37
namespace fn37 {
#include "../names/fn37.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 38
namespace fn38 {
#include "../names/fn38.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 39
namespace fn39 {
#include "../names/fn39.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 40
namespace fn40 {
#include "../names/fn40.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 41
namespace fn41 {
#include "../names/fn41.def"
}
#undef XFN_COMPONENT
// clang-format on
#undef XFN
#undef XFN_ALSO
#undef XFN_TEXT
