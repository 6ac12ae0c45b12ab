// Internal interface between the conversion units: the side tables of the
// CCSID records, the table cache and its lock, and the table layouts a cache
// entry may be used with.
//
//   ktlxcnvx  CCSID table, locale and queries (component 24)
//   ktlxcvcs  xcsConvertString, the choice of a conversion, the table-driven
//             converters (component 23)
//   ktlxcvtb  table cache, table loading and checking, conversion lock
//   ktlxcvpl  pipeline converters (UCS-2, UTF-8, EUC)
#pragma once

#include "xcsint.h"

// One lead-byte range entry (P section of ccsid.tbl).
struct xcsPEntry {
  u32 Count;         // 1 to 3 ranges; 0 = not defined
  u32 Range[3][2];   // first and last byte of each range
};
// One EUC entry: code-set count and the byte width of code sets 0 to 3.
struct xcsEEntry {
  u32 Count;
  u32 Width[4];
};
// Both tables are also kept in the subpool's shared cache, so their bytes
// are the same in every process.
static_assert(sizeof(xcsPEntry) == 28, "xcsPEntry is a shared layout");
static_assert(sizeof(xcsEEntry) == 20, "xcsEEntry is a shared layout");

// One CCSID mapping pair of the MSC section, as held in the shared cache.
//   0 From   4 To
struct xcsCcsidPair {
  u32 From;
  u32 To;
};
static_assert(sizeof(xcsCcsidPair) == 8, "xcsCcsidPair is a shared layout");

// Side tables of the process (null when not initialised).
const xcsPEntry* xcsPEntryFor(u32 index);  // null when index names no entry
const xcsEEntry* xcsEEntryFor(u32 index);

// How a cache entry's bytes are addressed; a table is checked for each
// layout before it is first used with it.
enum class xcsLayout : u32 {
  Single = 1,      // T[byte]
  Double = 2,      // two-byte to two-byte, 512-byte blocks
  OneToTwo = 4,    // 256 two-byte results
  TwoToOne = 8,    // 256-byte blocks
  TwoToFourA = 16, // from UCS-2 or UTF-8, 1024-byte blocks after 1024
  TwoToFourB = 32, // from EBCDIC or ASCII, 1024-byte blocks after 256
  FourToTwo = 64,  // three levels of 512-byte blocks
};

// Table indexes with a meaning of their own.
inline constexpr u32 xcsTABLE_NONE = 0;
inline constexpr u32 xcsTABLE_SUBSTITUTE = 3998;
inline constexpr u32 xcsTABLE_IDENTITY = 3999;

// The table cache.  xxxGetTable loads (from, to) if needed and checks it for
// layout; *index is its cache position + 1.
xcsRC xxxGetTable(u32 toPage, u32 fromPage, u32* index, u32 sourceKind, xcsLayout layout);
xcsRC xxxOpenConv(u32 toSingle, u32 toDouble, u32 fromSingle, u32 fromDouble, u32* sbIndex,
                  u32* dbIndex, xcsLayout sbLayout, xcsLayout dbLayout, u32 sourceKind);
// Data of a loaded table (stable once loaded); null for the special indexes.
// The caller holds the conversion lock (shared is enough); the shared lock is
// never taken twice by one thread, since a waiting writer would block the
// second request.
const u8* xcsTableData(u32 index);

// Conversion lock: shared over the use of the cache, exclusive for changes.
// A no-op in the build without threads.
xcsRC xxxCreateConvLock();
xcsRC xxxDestroyConvLock();
xcsRC xxxGetConvLockShr();
xcsRC xxxReleaseConvLockShr();
xcsRC xxxGetConvLockEx();
xcsRC xxxReleaseConvLockEx();

// The pipeline dispatch.  The converters advance *in and *out; on return
// *outLength is the number of bytes written.
struct xcsPipeSide {
  u32 Kind;
  u32 Class;
  u32 Range;
};
xcsRC xxxNewCodeConv(const xcsPipeSide& from, const xcsPipeSide& to, u32 tableIndex,
                     const u8** in, u32* inLength, u8** out, u32* outLength);
// The layout of the pipeline table between two kinds, or 0 when none.
u32 xcsPipelineLayout(const xcsPipeSide& from, const xcsPipeSide& to);

// Environment override of the conversion table directory (tests).
const char* xcsConvTableDir();

