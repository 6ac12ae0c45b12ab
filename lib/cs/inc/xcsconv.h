// Coded character sets: the CCSID table of the process, its queries and
// locale, and the one conversion primitive xcsConvertString.
//
// The CCSID records are read from ccsid.tbl at start-up (xxxInitialize);
// conversions use mapping tables that are loaded on first use and kept for
// the life of the process.  The file formats are described in
// lib/cs/conv/README.md.
#pragma once

#include "xcsbase.h"

// One CCSID record.  The records of a process are carved from one block and
// linked by byte offsets from the start of that block (the root is at offset
// 0), so the block can be copied to another address and used there.
//
//   offset  0  i32   CCSID (key)
//           4  u32   base code page (names the pipeline tables)
//           8  u32   single-byte code page
//          12  u32   double-byte code page
//          16  u32   encoding kind: 1 EBCDIC, 2 PC ASCII, 3 ISO ASCII,
//                    4 UCS-2, 5 UTF-8, 6 EUC
//          20  u32   width class: 1 single-byte, 2 double-byte, 3 mixed
//          24  u32   range index (lead-byte ranges or EUC widths entry)
//          28  char[32] codeset name, NUL-terminated
//          60  u32   left child offset, 0 none
//          64  u32   right child offset, 0 none
struct CcsidNode {
  i32 CCSID;
  u32 BaseCodePage;
  u32 SingleBytePage;
  u32 DoubleBytePage;
  u32 EncodingKind;
  u32 WidthClass;
  u32 RangeIndex;
  char CodesetName[32];
  u32 Left;
  u32 Right;
};
static_assert(sizeof(CcsidNode) == 68, "CcsidNode is a stored layout");

// Encoding kinds and width classes.
inline constexpr u32 xcsKIND_EBCDIC = 1;
inline constexpr u32 xcsKIND_PC = 2;
inline constexpr u32 xcsKIND_ISO = 3;
inline constexpr u32 xcsKIND_UCS2 = 4;
inline constexpr u32 xcsKIND_UTF8 = 5;
inline constexpr u32 xcsKIND_EUC = 6;
inline constexpr u32 xcsCLASS_SBCS = 1;
inline constexpr u32 xcsCLASS_DBCS = 2;
inline constexpr u32 xcsCLASS_MIXED = 3;

// xcsConvertString options.
inline constexpr u32 xcsCONV_USE_DEFAULTS = 0x1;      // defaults of ccsid.tbl
inline constexpr u32 xcsCONV_PAD = 0x2;               // pad, accept blank loss
inline constexpr u32 xcsCONV_BUILTIN_DEFAULTS = 0x4;  // 819 and 500

// Start and end of the process conversion state (common-services start-up).
XCS_API xcsRC xxxInitialize(void* subpoolControlBlock);
XCS_API xcsRC xxxTerminate(void);

// The CCSID tree.  cursor is the byte offset of the next free record in the
// block that root starts.
XCS_API CcsidNode* xxxCreateNode(CcsidNode* block, u32* cursor);
XCS_API xcsRC xxxInsertNode(CcsidNode* root, const CcsidNode* record, u32* cursor);
XCS_API const CcsidNode* xxxFindNode(const CcsidNode* root, i32 ccsid);
XCS_API const CcsidNode* xxxFindCodeset(const CcsidNode* root, const char* codeset);
XCS_API xcsRC xxxFreeNode(CcsidNode* node);

// Queries.  pair receives {encoding kind, width class}.
XCS_API xcsRC xcsQueryCCSIDType(i32 ccsid, u32* pair);
XCS_API xcsRC xcsGetQMCCSID(i32* ccsid);
XCS_API xcsRC xcsCCSIDCompatible(i32 a, i32 b);

// Locale.  name receives at most 31 characters and a NUL.
XCS_API xcsRC xxxGetCodeset(char* name);
XCS_API xcsRC xcsSetlocale(int category, const char* locale, char* buffer, u32 length);

// Converts inLength bytes at in from fromCCSID to toCCSID (0: the same) into
// out; *outLength is the capacity on entry and the bytes written on return.
// Never writes beyond the capacity.  in and out may be the same buffer.
XCS_API xcsRC xcsConvertString(i32 fromCCSID, i32 toCCSID, const void* in, u32 inLength,
                               void* out, u32* outLength, u32 options);
