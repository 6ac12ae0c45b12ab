// Function-name and return-code name tables: row selection and widths,
// the refused indexes, and the first-name-wins return-code lookup.
#include <cstring>
#include <vector>

#include "vkmtest.h"

namespace {

TEST(FunctionNames, KnownRowsAndRefusedIndexes) {
  const char* name = nullptr;
  ASSERT_EQ(xtrGetFunction(23, 0, &name), 0u);
  EXPECT_STREQ(name, "xcsTerminate");
  ASSERT_EQ(xtrGetFunction(23, 1, &name), 0u);
  EXPECT_STREQ(name, "xcsInitialize");
  ASSERT_EQ(xtrGetFunction(24, 0xb1, &name), 0u);
  EXPECT_STREQ(name, "xcsCreateThreadMutexSem");
  ASSERT_EQ(xtrGetFunction(36, 0x13, &name), 0u);
  EXPECT_STREQ(name, "servFunction13");
  ASSERT_EQ(xtrGetFunction(23, 355, &name), 0u);  // last valid row, blank
  EXPECT_STREQ(name, "");

  struct Refused {
    u32 Component;
    u16 Index;
  };
  const Refused refused[] = {{23, 356}, {24, 375}, {11, 201}, {0, 0},  {12, 0}, {14, 0},
                             {17, 0},   {27, 0},   {42, 0},   {63, 1}, {36, 20}, {37, 602},
                             {40, 92},  {39, 593}, {18, 4}};
  for (const Refused& r : refused) {
    const char* untouched = "sentinel";
    EXPECT_EQ(xtrGetFunction(r.Component, r.Index, &untouched), xecT_E_INVALID_FUNCTION)
        << r.Component << "." << r.Index;
    EXPECT_STREQ(untouched, "sentinel");
  }
  EXPECT_EQ(xtrGetFunction(37, 601, &name), 0u);
  EXPECT_EQ(xtrGetFunction(40, 91, &name), 0u);
  EXPECT_EQ(xtrGetFunction(11, 200, &name), 0u);
  // Rows after the old end of component 11 are reached; its end marker is not.
  ASSERT_EQ(xtrGetFunction(11, 186, &name), 0u);
  EXPECT_STREQ(name, "vklpgart");
  EXPECT_EQ(xtrGetFunction(11, 201, &name), xecT_E_INVALID_FUNCTION);
}

// Every identifier of inc/xcsfn.h names its own row: the table shows the
// identifier's name at its index, or, for a row shared on purpose, the name
// of the row's own function.
TEST(FunctionNames, EveryIdentifierIsItsRow) {
  struct Row {
    u32 Component;
    u16 Index;
    const char* Name;
    bool Shared;
  };
  std::vector<Row> rows;
#define XFN(index, name) rows.push_back({component, index, #name, false});
#define XFN_ALSO(index, name) rows.push_back({component, index, #name, true});
#define XFN_TEXT(index, text)
  u32 component = 23;
#include "names/fn23.def"
  component = 24;
#include "names/fn24.def"
  component = 36;
#include "names/fn36.def"
#undef XFN
#undef XFN_ALSO
#undef XFN_TEXT
  ASSERT_GT(rows.size(), 400u);
  for (const Row& r : rows) {
    const char* name = nullptr;
    ASSERT_EQ(xtrGetFunction(r.Component, r.Index, &name), 0u) << r.Name;
    if (!r.Shared) EXPECT_STREQ(name, r.Name) << r.Component << "." << r.Index;
    else EXPECT_STRNE(name, "") << r.Name << " shares a blank row";
  }
  // The generated identifiers carry the same numbers.
  EXPECT_EQ(fn23::xcsGetMem.id(), xtrFunctionId(23, 3));
  EXPECT_EQ(fn24::xllRequestSocketMutex.id(), xtrFunctionId(24, 32));
  EXPECT_EQ(fn23::xllReleaseAllMutex.Index, fn23::xllCloseAllMutex.Index);
  EXPECT_EQ(fn23::InitProcessInitialisation.Index, fn23::xlsEventTimeout.Index);
}

TEST(FunctionNames, RowWidths) {
  struct Width {
    u32 Component;
    u16 Index;
    ptrdiff_t Bytes;
  };
  const Width widths[] = {{39, 592, 80}, {40, 91, 42}, {23, 355, 40}, {1, 60, 40}};
  for (const Width& w : widths) {
    const char* first = nullptr;
    const char* row = nullptr;
    ASSERT_EQ(xtrGetFunction(w.Component, 0, &first), 0u);
    ASSERT_EQ(xtrGetFunction(w.Component, w.Index, &row), 0u);
    EXPECT_EQ(row - first, w.Index * w.Bytes) << w.Component;
  }
  // The end marker of component 11 sits just past its last valid row.
  const char* row = nullptr;
  ASSERT_EQ(xtrGetFunction(11, 200, &row), 0u);
  EXPECT_STREQ(row + 40, "PAST END OF HLG TABLE");
}

TEST(FunctionNames, DisplayNamesAlwaysGiveText) {
  char buffer[32];
  EXPECT_STREQ(xtr_fname(12, 5, buffer), "Unknown(12,5)");
  EXPECT_STREQ(xtr_fname(9, 0, buffer), "Unknown(9,0)");  // no display names for 9
  EXPECT_STREQ(xtr_fname(23, 356, buffer), "Unknown(23,356)");
  EXPECT_STREQ(xtr_fname(65535, 65535, buffer), "Unknown(65535,65535)");
  EXPECT_STREQ(xtr_fname(23, 275, buffer), "xtrCallServiceTrace");
  const char* blank = xtr_fname(27, 0, buffer);
  EXPECT_NE(blank, buffer);
  EXPECT_STREQ(blank, "");
  EXPECT_STREQ(xtr_fname(27, 1, buffer), "Unknown(27,1)");
}

TEST(ReturnCodeNames, EdgeCases) {
  char buffer[41];
  EXPECT_STREQ(xtrFormatRC(buffer, 0), "OK");
  EXPECT_STREQ(xtrFormatRC(buffer, 0x40406109), "STOP");
  EXPECT_STREQ(xtrFormatRC(buffer, 0x40406110), "STOP_ALL");
  EXPECT_STREQ(xtrFormatRC(buffer, 0x20806074), "xecT_E_INVALID_FUNCTION");
  EXPECT_STREQ(xtrFormatRC(buffer, 0xFFFFFFFF), "Unknown(FFFFFFFF)");
  EXPECT_STREQ(xtrFormatRC(buffer, 0x0ABCDEF1), "Unknown(ABCDEF1)");
  EXPECT_STREQ(xtrFormatRC(buffer, 0x10806020), "xecL_W_TIMEOUT");
}

TEST(ReturnCodeNames, ListStartsWithOkEndsWithUnknownAndHasEveryCommonCode) {
  EXPECT_EQ(xtrRetList[0].Code, 0u);
  EXPECT_STREQ(xtrRetList[0].Name, "OK");
  size_t n = 0;
  while (xtrRetList[n].Code != 0xFFFFFFFFu) ++n;
  EXPECT_STREQ(xtrRetList[n].Name, "Unknown");
  EXPECT_GT(n, 500u);
  // Every common-services code formats to a name of the same value (its
  // own, or an earlier name for the value).
  struct Code {
    const char* Name;
    u32 Value;
  };
  const Code codes[] = {
#define XRC(name, value) {#name, value},
#include "names/rc_xec.def"
#undef XRC
  };
  for (const Code& c : codes) {
    char buffer[41];
    xtrFormatRC(buffer, c.Value);
    const xtrRetPair* hit = nullptr;
    for (size_t i = 0; i < n && hit == nullptr; ++i) {
      if (strcmp(xtrRetList[i].Name, buffer) == 0) hit = &xtrRetList[i];
    }
    ASSERT_NE(hit, nullptr) << c.Name;
    EXPECT_EQ(hit->Code, c.Value) << c.Name;
  }
  // Every name fits the 41-byte buffer of its callers.
  for (size_t i = 0; i <= n; ++i) EXPECT_LE(strlen(xtrRetList[i].Name), 40u) << i;
}

}  // namespace
