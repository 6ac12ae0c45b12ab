// Function rows as code names them.
//
// Each component's traced functions are the rows of names/fnNN.def; this
// header turns every row into an identifier, fnNN::<name>, so that a unit
// names its row instead of writing its number again:
//
//   XTR_FUNCTION(fn23::xcsGetMem);                  // trace and stack
//   xcsPDCR(fn23::xcsGetMem, 1, rc, inserts, ...);  // a record names it
//   xcsFreeMem(fn23::component, p);                 // a call that takes a component
//
// A row carries its component, so a call that names a function by its row
// takes no component beside it (xcsPDCR, xcsGetMem, xtr_data and the
// record helpers have forms that take the row alone); fnNN::component is
// the component's number where a call wants the component only, and
// fnNN::Row the type of its rows, for a helper that passes one on.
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
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn01.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 2
namespace fn02 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn02.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 3
namespace fn03 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn03.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 4
namespace fn04 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn04.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 5
namespace fn05 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn05.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 6
namespace fn06 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn06.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 7
namespace fn07 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn07.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 8
namespace fn08 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn08.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 9
namespace fn09 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn09.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 10
namespace fn10 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn10.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 11
namespace fn11 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn11.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 13
namespace fn13 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn13.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 15
namespace fn15 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn15.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 16
namespace fn16 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn16.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 18
namespace fn18 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn18.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 19
namespace fn19 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn19.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 20
namespace fn20 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn20.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 21
namespace fn21 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn21.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 22
namespace fn22 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn22.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 23
namespace fn23 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn23.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 24
namespace fn24 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn24.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 25
namespace fn25 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn25.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 26
namespace fn26 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn26.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 27
namespace fn27 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn27.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 28
namespace fn28 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn28.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 29
namespace fn29 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn29.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 30
namespace fn30 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn30.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 31
namespace fn31 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn31.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 32
namespace fn32 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn32.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 33
namespace fn33 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn33.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 34
namespace fn34 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn34.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 35
namespace fn35 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn35.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 36
namespace fn36 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn36.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 37
namespace fn37 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn37.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 38
namespace fn38 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn38.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 39
namespace fn39 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn39.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 40
namespace fn40 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn40.def"
}
#undef XFN_COMPONENT
#define XFN_COMPONENT 41
namespace fn41 {
inline constexpr u16 component = XFN_COMPONENT;
using Row = xtrFnRow<XFN_COMPONENT>;  // the type of this component's rows
#include "../names/fn41.def"
}
#undef XFN_COMPONENT
// clang-format on
#undef XFN
#undef XFN_ALSO
#undef XFN_TEXT
