// The built-in data conversion: the converter of the fourteen built-in
// formats (vwaConvert), the exported exit entry VKXDX and character
// conversion VKXCNVC, the character conversion with UCS-2 byte order under
// all of them (vxtConvertCharsFn), the single-integer helpers, and the
// converters of the product's own headers.  lib/dc/README.md describes
// the converter context and the rules every converter keeps.
#pragma once

#include <cstdint>
#include <cstring>

#include "vkapi.h"
#include "xcs.h"

using u64 = std::uint64_t;
using i64 = std::int64_t;
using i16 = std::int16_t;

#define XRC(name, value) inline constexpr xcsRC name = value;
#include "../cs/names/rc_vrc.def"
#undef XRC

// Integer byte order of an encoding word: its low four bits.
inline constexpr i32 vdcORDER_BIG = 1;
inline constexpr i32 vdcORDER_LITTLE = 2;
inline constexpr i32 vdcORDER_MASK = 0xF;
constexpr i32 vdcOrder(i32 encoding) { return encoding & vdcORDER_MASK; }
constexpr bool vdcOrderKnown(i32 encoding) {
  return vdcOrder(encoding) == vdcORDER_BIG || vdcOrder(encoding) == vdcORDER_LITTLE;
}

// Converter context: what vwaConvert hands every converter.  The input
// runs from In to InEnd and the output from Out to OutEnd (one past the
// last byte of each); a converter moves In and Out as it consumes and
// produces, and never reads at or past InEnd nor writes at or past OutEnd.
struct vwbContext {
  VKMD* Md;  // the descriptor copy
  const u8* In;
  const u8* InEnd;
  u8* Out;
  u8* OutEnd;
  u8* OutStart;
  VKHCONN Hconn;
  i32 AppOptions;
  i32 SourceEncoding;
  i32 SourceCCSID;
  i32 TargetEncoding;
  i32 TargetCCSID;
  i32 EntryCompCode;
  i32 EntryReason;

  u64 inLeft() const { return static_cast<u64>(InEnd - In); }
  u64 outLeft() const { return static_cast<u64>(OutEnd - Out); }
  // The code of output that has run out: 2079 when truncated messages are
  // accepted, else 2120.
  i32 truncation() const {
    return (AppOptions & VKGMO_ACCEPT_TRUNCATED_MSG) != 0 ? VKRC_TRUNCATED_MSG_ACCEPTED
                                                          : VKRC_CONVERTED_MSG_TOO_BIG;
  }
  bool acceptsTruncation() const { return (AppOptions & VKGMO_ACCEPT_TRUNCATED_MSG) != 0; }
};

extern "C" {
// The built-in converter: 0, 2079 or a reason; fills the block.
XCS_API i32 vwaConvert(VKDXP* parms, VKMD* md, VKLONG inLength, void* in, VKLONG outLength,
                       void* out);
// Character conversion; dataLength is written unless *compCode is 2.
XCS_API void vxtConvertCharsFn(VKHCONN hconn, VKLONG options, VKLONG sourceCCSID,
                               VKLONG sourceEncoding, VKLONG sourceLength, const void* source,
                               VKLONG targetCCSID, VKLONG targetEncoding, VKLONG targetLength,
                               void* target, VKLONG* dataLength, VKLONG* compCode,
                               VKLONG* reason);
XCS_API i32 vxtIsUCS2(VKLONG ccsid);
XCS_API void vxtByteSwap(void* buffer, VKLONG length);
XCS_API i32 vwb_admin_extract(const void* stored, VKLONG* value, VKLONG sourceEncoding);
XCS_API i32 vwb_admin_insert(VKLONG value, void* out, VKLONG targetEncoding);
XCS_API i32 vwb_admin_extract_short(const void* stored, i16* value, VKLONG sourceEncoding);
XCS_API i32 vwb_admin_insert_short(i16 value, void* out, VKLONG targetEncoding);

// Converters of the formats.  The six header converters that fill the
// block themselves take it as well.
XCS_API i32 vwb_string(vwbContext* c);
// The converter of command messages and its parts (ktlvwbpc): the header
// and each parameter type take the parameter alone as their input.
XCS_API i32 vwb_admin(vwbContext* c);
XCS_API i32 vwb_admin_head(vwbContext* c);
XCS_API i32 vwb_admin_integer(vwbContext* c);
XCS_API i32 vwb_admin_string(vwbContext* c);
XCS_API i32 vwb_admin_integer_list(vwbContext* c);
XCS_API i32 vwb_admin_string_list(vwbContext* c);
// The effective CCSID of a string parameter from its first byte to its
// last: its own, else the message's (0 when the parameter is too short to
// hold one); 0 or 2111.
XCS_API i32 vwb_admin_extract_ccsid(const u8* parm, const u8* last, i32 sourceEncoding,
                                    i32 messageCCSID, i32 index, i32 targetCCSID, i32* ccsid);
// Fills from *position through last with the blank of a CCSID of the kind
// given and moves *position past it; 0 or a code.
XCS_API i32 vwb_space_pad(u8** position, u8* last, u32 kind, i32 targetEncoding);
XCS_API i32 vwb_trigger(vwbContext* c);
XCS_API i32 vwb_rzt_var_string(vwbContext* c);
XCS_API i32 vwb_dead_letter(vwbContext* c, VKDXP* parms);
XCS_API i32 vwb_reference(vwbContext* c, VKDXP* parms);
XCS_API i32 vwb_rzt_header(vwbContext* c, VKDXP* parms);
XCS_API i32 vwb_sap_header(vwbContext* c, VKDXP* parms);
XCS_API i32 vwb_rf_header(vwbContext* c, VKDXP* parms);
XCS_API i32 vwb_rf_header_2(vwbContext* c, VKDXP* parms);

// First-failure records of the converters (component 22; the caller's
// function and probe).  Areas not given are passed as null.
XCS_API void vwb_PDCR_1(u16 function, u32 probe, u32 code, const VKMD* md, u32 value);
XCS_API void vwb_PDCR_2(u16 function, u32 probe, u32 code, const VKMD* md, const void* pcfHeader,
                        u32 value);
XCS_API void vwb_PDCR_3(u16 function, u32 probe, u32 code, const VKMD* md, const void* input,
                        u32 inputLength, const void* pcfHeader, const void* structure,
                        u32 structureLength, u32 value1, u32 value2);
XCS_API void vwb_PDCR_4(u16 function, u32 probe, u32 code, const VKMD* md, const void* header,
                        u32 headerLength, u32 value);
XCS_API void vwb_PDCR_5(u16 function, u32 probe, u32 code, const VKMD* md, const void* input,
                        u32 inputLength, const void* pcfHeader, const void* structure,
                        u32 structureLength, const void* ccsid, u32 value1, u32 value2);
}

// The steps the converters share (lib/dc/ktlvwacv.cpp).  Each returns 0
// or the result that ends the converter's walk.
namespace vdc {
// Up to n 4-byte integers; *done receives the words converted.
i32 integerRun(vwbContext& c, u32 n, u32* done);
// One fixed character field of width bytes; *done is true when the whole
// field was there and was converted.
i32 characterField(vwbContext& c, u32 width, bool* done);
// n bytes copied unchanged; *done as above.
i32 copyBytes(vwbContext& c, u32 n, bool* done);
// n bytes of text converted from the source CCSID to the target's: the
// input moves past them unless the conversion gave a reason that a cut
// message does not excuse, the output past what was written when it fits
// the room; the conversion's reason.
VKLONG convertText(vwbContext& c, u64 n);
// The subpool of a connection handle, the mini subpool for 0 and for a
// handle that is not the thread's connection.
HSUBPOOL subpoolOf(VKHCONN hconn);
// The process's own CCSID: the queue manager's, 850 when none is known.
i32 processCCSID();
// Whether the 8 bytes at p are the format name literal f.
inline bool isFormat(const void* p, const char* f) { return memcmp(p, f, 8) == 0; }
// A 4-byte integer stored in the byte order of encoding (reversed unless
// its integer part is 2 or 0).
i32 readInt(const void* p, i32 encoding);
void writeInt(void* p, i32 value, i32 encoding);
}  // namespace vdc
