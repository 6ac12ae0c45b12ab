// Function-name and return-code name tables.
//
// Trace records, function stacks and first-failure records carry numbers;
// these tables turn them into names for people.  The rows themselves live in
// names/fnNN.def (one file per component) and names/rc_*.def (one file per
// return-code family), so that adding a name never touches code.  The
// function tables are built at compile time into fixed-width, NUL-padded
// rows; the lookups allocate nothing and take no lock, because first-failure
// records and signal handlers call them.
#include <cstdio>
#include <cstring>

#include "xcsint.h"

namespace {

struct FnRow {
  u32 Index;
  const char* Name;
};

template <u32 Rows, u32 Width>
struct FnTable {
  char Text[Rows * Width];
};

// A row index beyond the table or a name that leaves no room for its NUL
// is a build error: the throw is not a constant expression.
template <u32 Rows, u32 Width, size_t N>
constexpr FnTable<Rows, Width> makeTable(const FnRow (&rows)[N]) {
  FnTable<Rows, Width> t{};
  // Row 0 is an empty sentinel, so that a component without rows still
  // has an array; the real rows follow it.
  for (size_t r = 1; r < N; ++r) {
    if (rows[r].Index >= Rows) throw "function index beyond its table";
    const char* s = rows[r].Name;
    u32 len = 0;
    while (s[len] != '\0') ++len;
    if (len >= Width) throw "function name too long for its table";
    for (u32 i = 0; i < len; ++i) t.Text[rows[r].Index * Width + i] = s[i];
  }
  return t;
}

}  // namespace

// The preprocessor cannot put an #include inside a macro, so each table
// is spelt out.
namespace {
#define XFN(index, name) {index, #name},
#define XFN_ALSO(index, name)
#define XFN_TEXT(index, text) {index, text},
#define TABLE_BEGIN(var) constexpr FnRow var##_rows[] = {{0, nullptr},
#define TABLE_END(var, rows, width) \
  };                                \
  constexpr FnTable<rows, width> var = makeTable<rows, width>(var##_rows);

TABLE_BEGIN(adzt_funcs)
#include "names/fn01.def"
TABLE_END(adzt_funcs, 61, 40)
TABLE_BEGIN(alzt_funcs)
#include "names/fn02.def"
TABLE_END(alzt_funcs, 1024, 40)
TABLE_BEGIN(aozt_funcs)
#include "names/fn03.def"
TABLE_END(aozt_funcs, 1024, 40)
TABLE_BEGIN(aqzt_funcs)
#include "names/fn04.def"
TABLE_END(aqzt_funcs, 1024, 40)
TABLE_BEGIN(atzt_funcs)
#include "names/fn05.def"
TABLE_END(atzt_funcs, 1024, 40)
TABLE_BEGIN(mfiT_funcs)
#include "names/fn06.def"
TABLE_END(mfiT_funcs, 247, 40)
TABLE_BEGIN(mxfiT_funcs)
#include "names/fn07.def"
TABLE_END(mxfiT_funcs, 57, 40)
TABLE_BEGIN(cfiT_funcs)
#include "names/fn08.def"
TABLE_END(cfiT_funcs, 216, 40)
TABLE_BEGIN(exe_funcs)
#include "names/fn09.def"
TABLE_END(exe_funcs, 30, 40)
TABLE_BEGIN(gazt_funcs)
#include "names/fn10.def"
TABLE_END(gazt_funcs, 26, 40)
TABLE_BEGIN(hhzt_funcs)
#include "names/fn11.def"
TABLE_END(hhzt_funcs, 202, 40)
TABLE_BEGIN(kkzt_funcs)
#include "names/fn13.def"
TABLE_END(kkzt_funcs, 200, 40)
TABLE_BEGIN(mext_funcs)
#include "names/fn15.def"
TABLE_END(mext_funcs, 400, 40)
TABLE_BEGIN(mxext_funcs)
#include "names/fn16.def"
TABLE_END(mxext_funcs, 251, 40)
TABLE_BEGIN(oext_funcs)
#include "names/fn18.def"
TABLE_END(oext_funcs, 4, 40)
TABLE_BEGIN(pcmt_funcs)
#include "names/fn19.def"
TABLE_END(pcmt_funcs, 136, 40)
TABLE_BEGIN(rfiT_funcs)
#include "names/fn20.def"
TABLE_END(rfiT_funcs, 433, 40)
TABLE_BEGIN(tmzt_funcs)
#include "names/fn21.def"
TABLE_END(tmzt_funcs, 1024, 40)
TABLE_BEGIN(vzzt_funcs)
#include "names/fn22.def"
TABLE_END(vzzt_funcs, 33, 40)
TABLE_BEGIN(xext_funcs)
#include "names/fn23.def"
TABLE_END(xext_funcs, 356, 40)
TABLE_BEGIN(yext_funcs)
#include "names/fn24.def"
TABLE_END(yext_funcs, 375, 40)
TABLE_BEGIN(zuzt_funcs)
#include "names/fn25.def"
TABLE_END(zuzt_funcs, 196, 40)
TABLE_BEGIN(zczt_funcs)
#include "names/fn26.def"
TABLE_END(zczt_funcs, 20, 40)
TABLE_BEGIN(zdzt_funcs)
#include "names/fn27.def"
TABLE_END(zdzt_funcs, 1, 40)
TABLE_BEGIN(zfzt_funcs)
#include "names/fn28.def"
TABLE_END(zfzt_funcs, 136, 40)
TABLE_BEGIN(zlzt_funcs)
#include "names/fn29.def"
TABLE_END(zlzt_funcs, 84, 40)
TABLE_BEGIN(zmzt_funcs)
#include "names/fn30.def"
TABLE_END(zmzt_funcs, 20, 40)
TABLE_BEGIN(zpzt_funcs)
#include "names/fn31.def"
TABLE_END(zpzt_funcs, 53, 40)
TABLE_BEGIN(zszt_funcs)
#include "names/fn32.def"
TABLE_END(zszt_funcs, 464, 40)
TABLE_BEGIN(ztzt_funcs)
#include "names/fn33.def"
TABLE_END(ztzt_funcs, 92, 40)
TABLE_BEGIN(zxzt_funcs)
#include "names/fn34.def"
TABLE_END(zxzt_funcs, 90, 40)
TABLE_BEGIN(zi0t_funcs)
#include "names/fn35.def"
TABLE_END(zi0t_funcs, 148, 40)
TABLE_BEGIN(serv_funcs)
#include "names/fn36.def"
TABLE_END(serv_funcs, 20, 40)
TABLE_BEGIN(ftr_funcs)
#include "names/fn37.def"
TABLE_END(ftr_funcs, 603, 40)
TABLE_BEGIN(msnt_funcs)
#include "names/fn38.def"
TABLE_END(msnt_funcs, 324, 40)
TABLE_BEGIN(wad_funcs)
#include "names/fn39.def"
TABLE_END(wad_funcs, 593, 80)
TABLE_BEGIN(mknt_funcs)
#include "names/fn40.def"
TABLE_END(mknt_funcs, 94, 42)
TABLE_BEGIN(trmzst_funcs)
#include "names/fn41.def"
TABLE_END(trmzst_funcs, 179, 40)
#undef XFN
#undef XFN_ALSO
#undef XFN_TEXT

struct FnTableRef {
  const char* Text;  // null: the component has no table
  u32 Width;
  i32 LastValid;     // highest index a lookup accepts; -1 none
};

template <u32 Rows, u32 Width>
constexpr FnTableRef ref(const FnTable<Rows, Width>& t, i32 lastValid) {
  return FnTableRef{t.Text, Width, lastValid};
}

// Indexed by component.  The last valid index is below the row count where
// a table carries rows that no lookup may reach (the end marker of 11, the
// tails of 37 and 40); component 27 has one blank row and no valid index.
const FnTableRef kTables[42] = {
    {nullptr, 0, -1},           // 0
    ref(adzt_funcs, 60),        // 1
    ref(alzt_funcs, 1023),      // 2
    ref(aozt_funcs, 1023),      // 3
    ref(aqzt_funcs, 1023),      // 4
    ref(atzt_funcs, 1023),      // 5
    ref(mfiT_funcs, 246),       // 6
    ref(mxfiT_funcs, 56),       // 7
    ref(cfiT_funcs, 215),       // 8
    ref(exe_funcs, 29),         // 9
    ref(gazt_funcs, 25),        // 10
    ref(hhzt_funcs, 200),       // 11
    {nullptr, 0, -1},           // 12
    ref(kkzt_funcs, 199),       // 13
    {nullptr, 0, -1},           // 14
    ref(mext_funcs, 399),       // 15
    ref(mxext_funcs, 250),      // 16
    {nullptr, 0, -1},           // 17
    ref(oext_funcs, 3),         // 18
    ref(pcmt_funcs, 94),        // 19
    ref(rfiT_funcs, 432),       // 20
    ref(tmzt_funcs, 1023),      // 21
    ref(vzzt_funcs, 32),        // 22
    ref(xext_funcs, 355),       // 23
    ref(yext_funcs, 374),       // 24
    ref(zuzt_funcs, 195),       // 25
    ref(zczt_funcs, 19),        // 26
    ref(zdzt_funcs, -1),        // 27
    ref(zfzt_funcs, 135),       // 28
    ref(zlzt_funcs, 83),        // 29
    ref(zmzt_funcs, 18),        // 30
    ref(zpzt_funcs, 52),        // 31
    ref(zszt_funcs, 316),       // 32
    ref(ztzt_funcs, 91),        // 33
    ref(zxzt_funcs, 89),        // 34
    ref(zi0t_funcs, 147),       // 35
    ref(serv_funcs, 19),        // 36
    ref(ftr_funcs, 601),        // 37
    ref(msnt_funcs, 323),       // 38
    ref(wad_funcs, 592),        // 39
    ref(mknt_funcs, 91),        // 40
    ref(trmzst_funcs, 178),     // 41
};

const char* rowOf(u32 component, u32 index, bool forDisplay) {
  if (component >= sizeof kTables / sizeof kTables[0]) return nullptr;
  const FnTableRef& t = kTables[component];
  if (t.Text == nullptr) return nullptr;
  i32 last = t.LastValid;
  if (forDisplay) {
    // Display knows no names for component 9 and shows 27's blank row.
    if (component == 9) return nullptr;
    if (component == 27) last = 0;
  }
  if (static_cast<i32>(index) > last) return nullptr;
  return t.Text + index * t.Width;
}

}  // namespace

// Families in the order people look for them; a code with several names is
// shown by the first.
XCS_DATA_DEF const xtrRetPair xtrRetList[] = {
    {0, "OK"},
#define XRC(name, value) {value, #name},
#include "names/rc_vkrccf.def"
#include "names/rc_vkrc.def"
#include "names/rc_stop.def"
#include "names/rc_arc.def"
#include "names/rc_grc.def"
#include "names/rc_hrc.def"
#include "names/rc_krc.def"
#include "names/rc_lpi.def"
#include "names/rc_lrc.def"
#include "names/rc_ocm.def"
#include "names/rc_pcm.def"
#include "names/rc_usc.def"
#include "names/rc_rrc.def"
#include "names/rc_trc.def"
#include "names/rc_urc.def"
#include "names/rc_vrc.def"
#include "names/rc_xec.def"
#include "names/rc_zap.def"
#include "names/rc_zrc.def"
#include "names/rc_odq.def"
#include "names/rc_frc.def"
#undef XRC
    {0xFFFFFFFFu, "Unknown"},
};

XCS_API xcsRC xtrGetFunction(u32 component, u16 index, const char** name) {
  const char* row = rowOf(component, index, false);
  if (row == nullptr) return xecT_E_INVALID_FUNCTION;
  *name = row;
  return 0;
}

XCS_API const char* xtr_fname(u16 component, u16 index, char* buffer) {
  const char* row = rowOf(component, index, true);
  if (row != nullptr) return row;
  // "Unknown(65535,65535)" is the longest text: 21 bytes with its NUL.
  snprintf(buffer, 21, "Unknown(%d,%d)", component, index);
  return buffer;
}

XCS_API char* xtrFormatRC(char* buffer, u32 rc) {
  // Callers give at least 41 bytes: the longest name has 40 characters.
  constexpr size_t kRoom = 41;
  const xtrRetPair* p = xtrRetList;
  for (; p->Code != 0xFFFFFFFFu; ++p) {
    if (p->Code == rc) {
      snprintf(buffer, kRoom, "%s", p->Name);
      return buffer;
    }
  }
  snprintf(buffer, kRoom, "%s(%lX)", p->Name, static_cast<unsigned long>(rc));
  return buffer;
}
