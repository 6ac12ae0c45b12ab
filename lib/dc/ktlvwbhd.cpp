// Converters of the product's own headers: trigger messages, dead-letter
// headers, reference message headers, RZT headers and variable-length
// strings, SAP headers and rules-and-formatting headers of versions 1 and
// 2.  Each converter checks the encodings and CCSIDs, walks the header's
// fields (integers by encoding, characters by CCSID, bytes copied) and,
// when the header is whole and data follows, hands that data to VKXDX
// under the format the header names.  Every length a header gives is
// checked against the data and the buffer, in 64 bits, before anything is
// read or written by it; lib/dc/README.md has the layouts.
#include <cstdio>
#include <cstring>

#include "vkdc.h"
#include "zst.h"

namespace {

enum class Kind { Int, Char, Bytes };
// A Char field has its W bytes converted as one text, a Bytes field is copied, and an Int field
// stands for W integers of 4 bytes. The widths of a table add up to the header's fixed length,
// which has its own constant below; change both together.
struct Field {
  Kind K;
  u32 W;  // bytes of a Char or Bytes field; integers of an Int run
};

// 4 + 4 + 48 + 48 + 64 + 4 + 256 + 128 + 128 = 684, the value of kTriggerLength.
constexpr Field kTrigger[] = {{Kind::Char, 4},  {Kind::Int, 1},    {Kind::Char, 48},
                              {Kind::Char, 48}, {Kind::Char, 64},  {Kind::Int, 1},
                              {Kind::Char, 256}, {Kind::Char, 128}, {Kind::Char, 128}};
// The first four entries take 4 + 8 + 48 + 48 = 108 bytes, so the next two integers sit at 108 and
// 112 and the 8 characters after them at 116. kChainDeadLetter relies on these offsets.
constexpr Field kDeadLetter[] = {{Kind::Char, 4},  {Kind::Int, 2},  {Kind::Char, 48},
                                 {Kind::Char, 48}, {Kind::Int, 2},  {Kind::Char, 8},
                                 {Kind::Int, 1},   {Kind::Char, 28}, {Kind::Char, 8},
                                 {Kind::Char, 8}};
// The last run of 11 integers starts at 4 + 16 + 8 + 4 + 8 + 24 = 64. vwb_reference finds four
// length and offset pairs there, from 64 to 95, and the length of the bulk data at 96.
constexpr Field kReference[] = {{Kind::Char, 4}, {Kind::Int, 4},    {Kind::Char, 8},
                                {Kind::Int, 1},  {Kind::Char, 8},   {Kind::Bytes, 24},
                                {Kind::Int, 11}};
constexpr Field kRzt[] = {{Kind::Char, 4}, {Kind::Int, 4},    {Kind::Char, 8},  {Kind::Int, 1},
                          {Kind::Char, 8}, {Kind::Char, 8},   {Kind::Char, 8},  {Kind::Char, 8},
                          {Kind::Bytes, 16}, {Kind::Char, 1}, {Kind::Char, 1},  {Kind::Char, 1},
                          {Kind::Char, 1}};
constexpr Field kSap[] = {{Kind::Char, 4}, {Kind::Int, 4},   {Kind::Char, 8},  {Kind::Int, 1},
                          {Kind::Char, 3}, {Kind::Char, 1},  {Kind::Char, 48}, {Kind::Char, 12},
                          {Kind::Char, 8}, {Kind::Char, 2},  {Kind::Bytes, 2}};
constexpr Field kRfh[] = {{Kind::Char, 4}, {Kind::Int, 4}, {Kind::Char, 8}, {Kind::Int, 1}};
// Same as kRfh with one more integer at offset 32, the CCSID of the name-value text, which is why
// the fixed part is 36 bytes and not 32.
constexpr Field kRfh2[] = {{Kind::Char, 4}, {Kind::Int, 4}, {Kind::Char, 8}, {Kind::Int, 2}};

constexpr u32 kTriggerLength = 684;
// Not the sum of a table: vwb_trigger converts the character version as one text of this length,
// with no integers in it.
constexpr u32 kCharTriggerLength = 732;
constexpr u32 kDeadLetterLength = 172;
constexpr u32 kReferenceFixed = 108;
constexpr u32 kRztLength = 84;
constexpr u32 kSapLength = 108;
constexpr u32 kRfhFixed = 32;
constexpr u32 kRfh2Fixed = 36;
constexpr u32 kMessageDestination = xcsDEST_LOG_16;

// Walks the fields; *complete is false when the input ended inside them.
i32 walk(vwbContext& c, const Field* fields, size_t count, bool* complete) {
  *complete = false;
  // Fields are converted strictly in table order, because each call moves c.In and c.Out on to
  // where the next field begins.
  for (size_t i = 0; i < count; ++i) {
    const Field& f = fields[i];
    i32 rc = 0;
    bool done = false;
    if (f.K == Kind::Int) {
      u32 words = 0;
      rc = vdc::integerRun(c, f.W, &words);
      // A run cut short gives fewer words than asked for without an error code, so the count has
      // to be compared.
      done = words == f.W;
    } else if (f.K == Kind::Char) {
      rc = vdc::characterField(c, f.W, &done);
    } else {
      rc = vdc::copyBytes(c, f.W, &done);
    }
    if (rc != 0) return rc;
    // Input that ends inside the header is no error: the result is 0 with *complete still false,
    // and the caller decides what that means.
    if (!done) return 0;
  }
  *complete = true;
  return 0;
}

// Takes the count from the table itself, so it can't drift from the entries. The call inside has
// four arguments and so reaches the function above, not this template again.
template <size_t N>
i32 walk(vwbContext& c, const Field (&fields)[N], bool* complete) {
  return walk(c, fields, N, complete);
}

// *kind and *width are written only on success; on false they keep what the caller put there.
bool typeOf(i32 ccsid, u32* kind, u32* width) {
  u32 pair[2] = {0, 0};
  if (xcsQueryCCSIDType(ccsid, pair) != 0) return false;
  *kind = pair[0];
  *width = pair[1];
  return true;
}

// The opening checks; version 0 asks for no version check.
i32 opening(vwbContext& c, u16 function, i32 version, u32 dumpLength) {
  const bool differ = c.SourceCCSID != c.TargetCCSID;
  u32 kind = 0;
  u32 width = 0;
  // Equal CCSIDs skip both CCSID checks. The order of the checks decides which error is reported
  // when several apply: target CCSID, then source encoding, then source CCSID.
  if (differ && (!typeOf(c.TargetCCSID, &kind, &width) || width == xcsCLASS_DBCS)) {
    return VKRC_TARGET_CCSID_ERROR;
  }
  if (!vdcOrderKnown(c.SourceEncoding)) {
    vwb_PDCR_1(function, 1, vrcE_BAD_MSG_INT_ENCODING, c.Md, 0);
    return VKRC_SOURCE_INTEGER_ENC_ERROR;
  }
  if (differ && (!typeOf(c.SourceCCSID, &kind, &width) || width == xcsCLASS_DBCS)) {
    vwb_PDCR_1(function, 2, vrcE_BAD_CCSID_0, c.Md, static_cast<u32>(c.SourceCCSID));
    return VKRC_SOURCE_CCSID_ERROR;
  }
  // The version is the integer at bytes 4 to 7, so 8 bytes are needed to read it. Shorter input
  // passes here and then ends as an incomplete header in walk.
  if (version != 0 && c.inLeft() >= 8) {
    VKLONG found = 0;
    const i32 rc = vwb_admin_extract(c.In + 4, &found, c.SourceEncoding);
    if (rc != 0) return rc;
    if (found != version) {
      // The dump is limited to what is really there: with 40 bytes of input and a dumpLength of
      // 172, 40 bytes are shown.
      const u64 shown = c.inLeft() < dumpLength ? c.inLeft() : dumpLength;
      vwb_PDCR_4(function, 3, vrcE_BAD_VERSION, c.Md, c.In, static_cast<u32>(shown),
                 static_cast<u32>(found));
      return VKRC_NOT_CONVERTED;
    }
  }
  return 0;
}

// The closing rule of the block-filling converters (the SAP converter
// excepted).
i32 closing(VKDXP* p, i32 result) {
  // Acts only on a block that still says VKXR_CONV and a nonzero result; a response set to
  // something else earlier stays as it is. An accepted truncation becomes a warning that still
  // counts as converted, while other reasons turn the response into VKXR_FAILED. The result is
  // passed through so that callers can return it directly.
  if (p->ExitResponse == VKXR_CONV && result != 0) {
    p->CompCode = VKCC_WARNING;
    p->Reason = result;
    p->ExitResponse = result == VKRC_TRUNCATED_MSG_ACCEPTED ? VKXR_CONV : VKXR_FAILED;
  }
  return result;
}

// The block of a header with nothing (or nothing more) to hand on.
i32 converted(vwbContext& c, VKDXP* p) {
  p->ExitResponse = VKXR_CONV;
  p->CompCode = VKCC_OK;
  p->Reason = VKRC_NONE;
  // Counted from OutStart, so the length covers whatever was written up to c.Out. Callers must
  // have set c.Out to the end of the valid output first.
  p->DataLength = static_cast<VKLONG>(c.Out - c.OutStart);
  return 0;
}

// Where a header keeps the description of the data behind it.
struct Chain {
  u32 EncodingAt;
  u32 CCSIDAt;
  u32 FormatAt;
};
// Offsets from the start of the header, which follow from the field tables: 12, 16 and 20 hold for
// the tables that begin with 4 characters, four integers and an 8-character name.
constexpr Chain kChainDeadLetter{108, 112, 116};
constexpr Chain kChainCommon{12, 16, 20};

// Converted means only that VKXDX was called; whether the data was converted is told by *result
// and the response in the block.
enum class HandOn { Converted, NameFailed };

// Hands the data behind a whole header to VKXDX.  headerOut is the
// header's converted start, headerLength what it counts in the block.
// *result is the converter's result; NameFailed when the header's format
// name could not be read (*code: the conversion service's code).
HandOn handOn(vwbContext& c, VKDXP* p, u8* headerOut, i64 headerLength, const Chain& at,
              bool keepDescription, i32* result, xcsRC* code, VKLONG* handedLength) {
  *result = 0;
  *handedLength = 0;
  char name[8];
  // In and out parameter: the room in name going in, the length produced coming out. The name is
  // read from the output header, already in the target CCSID, and so is brought back to the
  // process's own.
  u32 length = sizeof name;
  *code = xcsConvertString(c.TargetCCSID, vdc::processCCSID(), headerOut + at.FormatAt, 8, name,
                           &length, xcsCONV_USE_DEFAULTS | xcsCONV_BUILTIN_DEFAULTS);
  // This return comes before p is touched, so after NameFailed the block still holds what the
  // caller had in it. name has no terminator, hence the comparison and copy by 8 bytes.
  if (*code != 0 || length != 8) return HandOn::NameFailed;
  // VKXDX works on copies, so the caller's block and message descriptor don't change while the
  // inner data is converted. With 500 bytes of data and a 172-byte header, the copy says 328.
  VKDXP copy = *p;
  copy.DataLength = static_cast<VKLONG>(p->DataLength - headerLength);
  VKMD md = *c.Md;
  memcpy(md.Format, name, 8);
  // The walk has already turned these integers into the target encoding, so they must be read with
  // that one. They describe the data behind the header, not the header itself.
  md.Encoding = vdc::readInt(headerOut + at.EncodingAt, c.TargetEncoding);
  md.CodedCharSetId = vdc::readInt(headerOut + at.CCSIDAt, c.TargetEncoding);
  // c.In and c.Out don't move with this call, so the lengths that callers need afterwards come
  // from the block and *handedLength.
  VKXDX(&copy, &md, static_cast<VKLONG>(c.inLeft()), const_cast<u8*>(c.In),
        static_cast<VKLONG>(c.outLeft()), c.Out);
  // The header is told of the new encoding and CCSID only after success; otherwise it goes on
  // describing the data as it arrived. It also stays unchanged for the format VKFMT_NONE and when
  // keepDescription is set, as for RZT headers.
  if (copy.ExitResponse == VKXR_CONV) {
    if (!vdc::isFormat(name, VKFMT_NONE) && !keepDescription) {
      vdc::writeInt(headerOut + at.EncodingAt, c.TargetEncoding, c.TargetEncoding);
      vdc::writeInt(headerOut + at.CCSIDAt, c.TargetCCSID, c.TargetEncoding);
    }
    // The header and the converted data together: 172 + 328 = 500 if the data kept its size. When
    // the data was not converted, DataLength keeps its old value and *handedLength stays 0.
    p->DataLength = static_cast<VKLONG>(headerLength + copy.DataLength);
    *handedLength = copy.DataLength;
  }
  p->ExitResponse = copy.ExitResponse;
  p->CompCode = copy.CompCode;
  p->Reason = copy.Reason;
  *result = copy.Reason;
  return HandOn::Converted;
}

// Shows a message only for codes that concern the CCSID pair. A name that converted to a length
// other than 8 comes here with code 0 and shows nothing.
void nameMessage(vwbContext& c, xcsRC code) {
  if (code == xecX_E_TO_CCSID || code == xecX_E_FROM_CCSID || code == xecX_E_CONV_NOT_SUP) {
    xcsDisplayMessageForSubpool(vdc::subpoolOf(c.Hconn), code,
                                xcsMakeInserts(static_cast<u32>(c.TargetCCSID),
                                               static_cast<u32>(vdc::processCCSID())),
                                kMessageDestination);
  }
}

// Dead-letter, RZT and SAP headers: fixed fields, then the data behind.
i32 fixedHeader(vwbContext& c, VKDXP* p, u16 function, const Field* fields, size_t count,
                u32 headerLength, const Chain& at, bool rzt, bool closeRule) {
  // Kept before the walk moves c.Out, since handOn reads and rewrites fields from the header's
  // start.
  u8* const headerOut = c.Out;
  i32 rc = opening(c, function, 1, headerLength);
  if (rc != 0) return closeRule ? closing(p, rc) : rc;
  bool complete = false;
  rc = walk(c, fields, count, &complete);
  if (rc != 0) return closeRule ? closing(p, rc) : rc;
  // Either the input ended inside the header or nothing follows it. Both count as converted, with
  // the length of what was written.
  if (!complete || c.inLeft() == 0) return converted(c, p);
  i32 result = 0;
  xcsRC code = 0;
  VKLONG handed = 0;
  if (handOn(c, p, headerOut, headerLength, at, rzt, &result, &code, &handed) ==
      HandOn::NameFailed) {
    if (function == fn22::vwb_dead_letter || rzt) nameMessage(c, code);
    // An unreadable format name fails the conversion for RZT headers only; the other two return 0.
    result = rzt ? VKRC_NOT_CONVERTED : 0;
  }
  return closeRule ? closing(p, result) : result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Trigger messages.
// ---------------------------------------------------------------------------

XCS_API i32 vwb_trigger(vwbContext* c) {
  XTR_FUNCTION(fn22::vwb_trigger);
  // Version 0 switches the version check off here, because the eyecatcher has to be known before
  // the version can be judged.
  i32 rc = opening(*c, fn22::vwb_trigger, 0, kTriggerLength);
  if (rc != 0) XTR_RETURN(rc);
  bool done = false;
  // Too short for an eyecatcher, so whatever is there is converted as characters.
  if (c->inLeft() < 4) {
    XTR_RETURN(vdc::characterField(*c, static_cast<u32>(c->inLeft()), &done));
  }
  const i32 own = vdc::processCCSID();
  // The eyecatcher (and a character version) in the process's own CCSID.
  auto readChars = [&](const u8* from, char* to) {
    if (c->SourceCCSID == own) {
      memcpy(to, from, 4);
      return true;
    }
    u32 length = 4;
    return xcsConvertString(c->SourceCCSID, own, from, 4, to, &length, xcsCONV_USE_DEFAULTS) ==
               0 &&
           length == 4;
  };
  char eye[4];
  // If the eyecatcher can't be converted, known is false and the message is refused further down
  // like one with an unknown eyecatcher.
  const bool known = readChars(c->In, eye);
  if (known && memcmp(eye, "TM  ", 4) == 0) {
    bool complete = false;
    // complete is not looked at: a message that ends inside the fields gives 0 like a whole one.
    XTR_RETURN(walk(*c, kTrigger, &complete));
  }
  if (known && memcmp(eye, "TMC ", 4) == 0) {
    char version[4];
    // With no room for a version, the bytes are still converted as the character form, as far as
    // they go.
    if (c->inLeft() < 8) XTR_RETURN(vdc::characterField(*c, kCharTriggerLength, &done));
    // The version of this form is text, right-aligned in 4 characters, so it is compared as
    // characters and not read as an integer.
    if (readChars(c->In + 4, version) && memcmp(version, "   2", 4) == 0) {
      XTR_RETURN(vdc::characterField(*c, kCharTriggerLength, &done));
    }
    char text[24];
    // eye has no terminator, and %.4s keeps the read to its 4 bytes. The text needs 14 + 4 + 1 =
    // 19 of the 24 bytes.
    snprintf(text, sizeof text, "TM Eyecatcher %.4s", eye);
    xtr_text(text);
    XTR_RETURN(VKRC_NOT_CONVERTED);
  }
  if (c->inLeft() < 8) XTR_RETURN(0);
  VKLONG version = 0;
  rc = vwb_admin_extract(c->In + 4, &version, c->SourceEncoding);
  if (rc != 0) XTR_RETURN(rc);
  const u64 shown = c->inLeft() < kTriggerLength ? c->inLeft() : kTriggerLength;
  // Reached only with an unknown eyecatcher. The version is read just to be shown, and the message
  // is refused whatever its value.
  vwb_PDCR_4(fn22::vwb_trigger, 3, vrcE_BAD_VERSION, c->Md, c->In, static_cast<u32>(shown),
             static_cast<u32>(version));
  XTR_RETURN(VKRC_NOT_CONVERTED);
}

// ---------------------------------------------------------------------------
// Dead-letter, RZT and SAP headers.
// ---------------------------------------------------------------------------

XCS_API i32 vwb_dead_letter(vwbContext* c, VKDXP* parms) {
  XTR_FUNCTION(fn22::vwb_dead_letter);
  XTR_RETURN(fixedHeader(*c, parms, fn22::vwb_dead_letter, kDeadLetter,
                         sizeof kDeadLetter / sizeof kDeadLetter[0], kDeadLetterLength,
                         kChainDeadLetter, false, true));
}

// The true for rzt makes handOn leave the encoding and CCSID in the header alone, and makes an
// unreadable format name an error.
XCS_API i32 vwb_rzt_header(vwbContext* c, VKDXP* parms) {
  XTR_FUNCTION(fn22::vwb_rzt_header);
  XTR_RETURN(fixedHeader(*c, parms, fn22::vwb_rzt_header, kRzt, sizeof kRzt / sizeof kRzt[0],
                         kRztLength, kChainCommon, true, true));
}

// The last argument switches closing off: errors from the checks and the walk are returned without
// being put into the block.
XCS_API i32 vwb_sap_header(vwbContext* c, VKDXP* parms) {
  XTR_FUNCTION(fn22::vwb_sap_header);
  XTR_RETURN(fixedHeader(*c, parms, fn22::vwb_sap_header, kSap, sizeof kSap / sizeof kSap[0],
                         kSapLength, kChainCommon, false, false));
}

// ---------------------------------------------------------------------------
// RZT variable-length strings.
// ---------------------------------------------------------------------------

XCS_API i32 vwb_rzt_var_string(vwbContext* c) {
  XTR_FUNCTION(fn22::vwb_rzt_var_string);
  i32 result = 0;
  // Each record is a 2-byte length, 2 bytes that are copied, and text. The length counts all
  // three, so 10 means 6 bytes of text. A single byte left at the end is not looked at.
  while (c->inLeft() >= 2 && result == 0) {
    u8* const record = c->Out;
    i16 ll = 0;
    // 4 is the smallest valid length, which keeps the subtraction below from wrapping. ll is
    // signed, so stored values from 32768 up read as negative and are refused here too. The
    // message shows them unsigned, through the u16 cast.
    if (vwb_admin_extract_short(c->In, &ll, c->SourceEncoding) != 0 || ll <= 3) {
      xcsDisplayMessageForSubpool(vdc::subpoolOf(c->Hconn), vrcE_RZT_STR_BAD_LENGTH,
                                  xcsMakeInserts(static_cast<u32>(static_cast<u16>(ll))),
                                  kMessageDestination);
      XTR_RETURN(VKRC_NOT_CONVERTED);
    }
    // The length is stepped over by hand, not by a vdc call, so its room in the output must be
    // checked here.
    if (c->outLeft() < 2) XTR_RETURN(c->truncation());
    // The length in the output can be written only when the size of the converted text is known,
    // at the end of the round.
    c->In += 2;
    c->Out += 2;
    bool done = false;
    i32 rc = vdc::copyBytes(*c, 2, &done);
    if (rc != 0) XTR_RETURN(rc);
    if (!done) break;
    u64 text = static_cast<u64>(ll) - 4;
    // A last record that is cut short is converted as far as its text reaches.
    if (text > c->inLeft()) text = c->inLeft();
    // A nonzero result does not return at once: the length of the text produced so far is still
    // written, and then the loop condition ends the loop.
    result = vdc::convertText(*c, text);
    // Measured from the start of the record, so it includes the 4 bytes in front of the text: 6
    // bytes that grow to 9 give 13.
    const u64 newLength = static_cast<u64>(c->Out - record);
    // The length field is a signed 16-bit integer, so 32767 is the largest record it can describe.
    if (newLength < 32768) {
      rc = vwb_admin_insert_short(static_cast<i16>(newLength), record, c->TargetEncoding);
      if (rc != 0) XTR_RETURN(rc);
    } else {
      xcsDisplayMessageForSubpool(vdc::subpoolOf(c->Hconn), vrcE_RZT_STR_BAD_LENGTH,
                                  xcsMakeInserts(static_cast<u32>(newLength)),
                                  kMessageDestination);
      XTR_RETURN(VKRC_CONVERTED_STRING_TOO_BIG);
    }
  }
  XTR_RETURN(result);
}

// ---------------------------------------------------------------------------
// Reference message headers.
// ---------------------------------------------------------------------------

XCS_API i32 vwb_reference(vwbContext* c, VKDXP* parms) {
  XTR_FUNCTION(fn22::vwb_reference);
  // Offsets in the header count from its start, and the walk moves c->In and c->Out, so both
  // starts and the full input length are kept first.
  const u8* const headerIn = c->In;
  u8* const headerOut = c->Out;
  const u64 inputLength = c->inLeft();
  i32 rc = opening(*c, fn22::vwb_reference, 1, kTriggerLength);
  if (rc != 0) XTR_RETURN(closing(parms, rc));
  bool complete = false;
  rc = walk(*c, kReference, &complete);
  if (rc != 0) XTR_RETURN(closing(parms, rc));
  if (!complete) XTR_RETURN(converted(*c, parms));
  VKLONG oldLength = 0;
  // Read from the input, in the source encoding. It is the old length; the one in the output is
  // replaced once the new strings are in place.
  rc = vwb_admin_extract(headerIn + 8, &oldLength, c->SourceEncoding);
  if (rc != 0) XTR_RETURN(closing(parms, rc));
  // The header with its strings lies inside the data and the input.
  if (oldLength < static_cast<VKLONG>(kReferenceFixed) ||
      static_cast<i64>(oldLength) > static_cast<i64>(parms->DataLength) ||
      static_cast<u64>(oldLength) > inputLength) {
    XTR_RETURN(closing(parms, VKRC_NOT_CONVERTED));
  }
  const bool convertStrings = c->SourceCCSID != c->TargetCCSID ||
                              vdcOrder(c->SourceEncoding) != vdcOrder(c->TargetEncoding);
  // The pairs lie at 64, 72, 80 and 88. Strings are written in the order of the pairs, wherever
  // they lay in the input.
  for (u32 i = 0; i < 4; ++i) {
    u8* const lengthAt = headerOut + 64 + 8 * i;
    u8* const offsetAt = headerOut + 68 + 8 * i;
    // The walk has converted the pairs, so they are read from the output. As 64-bit values, offset
    // + length can't overflow in the check below.
    const i64 length = vdc::readInt(lengthAt, c->TargetEncoding);
    const i64 offset = vdc::readInt(offsetAt, c->TargetEncoding);
    // An empty string takes no space in the output, and its offset stays as it was.
    if (length <= 0) continue;
    // A string outside the header is a format error: nothing is read
    // from outside it.
    if (offset < kReferenceFixed || offset + length > oldLength) {
      XTR_RETURN(closing(parms, VKRC_NOT_CONVERTED));
    }
    c->In = headerIn + offset;
    // The string's new place, noted before it is written. The first one goes to 108; if it takes
    // 10 bytes, the next gets offset 118.
    vdc::writeInt(offsetAt, static_cast<i32>(c->Out - headerOut), c->TargetEncoding);
    if (convertStrings) {
      VKLONG produced = 0;
      VKLONG cc = 0;
      VKLONG reason = 0;
      vxtConvertCharsFn(c->Hconn, VKDCC_DEFAULT_CONVERSION, c->SourceCCSID, c->SourceEncoding,
                        static_cast<VKLONG>(length), c->In, c->TargetCCSID, c->TargetEncoding,
                        static_cast<VKLONG>(c->outLeft()), c->Out, &produced, &cc, &reason);
      if (reason == VKRC_CONVERTED_MSG_TOO_BIG && c->acceptsTruncation()) {
        // A produced length beyond the room left counts as 0, so end stays inside the buffer.
        // c->Out is set to the end of the text, so converted leaves the zeros out of DataLength.
        u8* end = c->Out + (static_cast<u64>(produced) <= c->outLeft() ? produced : 0);
        memset(end, 0, static_cast<size_t>(c->OutEnd - end));
        c->Out = end;
        XTR_RETURN(converted(*c, parms));
      }
      if (reason != 0) XTR_RETURN(closing(parms, reason));
      c->In += length;
      c->Out += produced;
      // Conversion can change the size of a string, so its length is written anew; a copied string
      // keeps the length it has.
      vdc::writeInt(lengthAt, static_cast<i32>(produced), c->TargetEncoding);
    } else {
      bool done = false;
      rc = vdc::copyBytes(*c, static_cast<u32>(length), &done);
      if (rc != 0) XTR_RETURN(closing(parms, rc));
    }
  }
  // The header padded to a multiple of 4 with zeros, as far as the output
  // reaches.
  i64 newLength = c->Out - headerOut;
  // A header of 118 bytes becomes 120. With the output full, it ends unpadded, and the length
  // written below is the one reached.
  while ((newLength & 3) != 0 && c->Out < c->OutEnd) {
    *c->Out++ = 0;
    ++newLength;
  }
  vdc::writeInt(headerOut + 8, static_cast<i32>(newLength), c->TargetEncoding);
  // handOn subtracts the new header length, so the change is added first. With 600 bytes of data
  // and a header growing from 120 to 124, this gives 604, and 604 - 124 leaves the 480 bytes
  // behind the old header.
  parms->DataLength = static_cast<VKLONG>(parms->DataLength + (newLength - oldLength));
  // The strings may have been read in any order, so the start of the data comes from the old
  // length and not from where c->In stands.
  c->In = headerIn + oldLength;
  if (c->inLeft() == 0) XTR_RETURN(closing(parms, converted(*c, parms)));

  const i32 bulkLength = vdc::readInt(headerOut + 96, c->TargetEncoding);
  i32 result = 0;
  xcsRC code = 0;
  VKLONG handed = 0;
  if (handOn(*c, parms, headerOut, newLength, kChainCommon, false, &result, &code, &handed) ==
      HandOn::NameFailed) {
    // The bulk data is copied as it is.
    bool done = false;
    // Limited to the smaller side, so the copy neither reads past the input nor overruns the
    // output; data that doesn't fit is left out.
    const u64 n = c->inLeft() < c->outLeft() ? c->inLeft() : c->outLeft();
    vdc::copyBytes(*c, static_cast<u32>(n), &done);
    XTR_RETURN(closing(parms, converted(*c, parms)));
  }
  // The bulk length follows the converted size of the data. A field that was 0 stays 0.
  if (parms->ExitResponse == VKXR_CONV && bulkLength != 0) {
    vdc::writeInt(headerOut + 96, static_cast<i32>(handed), c->TargetEncoding);
  }
  XTR_RETURN(closing(parms, result));
}

// ---------------------------------------------------------------------------
// Rules-and-formatting headers.
// ---------------------------------------------------------------------------

namespace {
// StrucLength of a rules-and-formatting header, read from the input in the
// source encoding: at least the fixed part and no longer than the data.
i32 rfLength(vwbContext& c, VKDXP* p, const u8* headerIn, u16 function, u32 fixed,
             VKLONG* length) {
  // Reads bytes 8 to 11, so callers must have seen a complete walk first.
  const i32 rc = vwb_admin_extract(headerIn + 8, length, c.SourceEncoding);
  if (rc != 0) return rc;
  if (*length < static_cast<VKLONG>(fixed)) {
    vwb_PDCR_4(function, 4, vrcE_BAD_LENGTH_3, c.Md, headerIn, fixed, static_cast<u32>(*length));
    return VKRC_NOT_CONVERTED;
  }
  // Checks against the length of the data, not against the input at hand, which may be shorter;
  // callers limit their reads themselves.
  if (static_cast<i64>(*length) > static_cast<i64>(p->DataLength)) return VKRC_NOT_CONVERTED;
  return 0;
}

// The output after a text cut short while truncated messages are
// accepted: zeros to its end.
void zeroRest(vwbContext& c, VKLONG produced) {
  // A produced length that is negative or beyond the room left counts as 0. c.Out stops at the end
  // of the text, so a following converted doesn't count the zeros.
  u8* end = c.Out + (produced >= 0 && static_cast<u64>(produced) <= c.outLeft() ? produced : 0);
  memset(end, 0, static_cast<size_t>(c.OutEnd - end));
  c.Out = end;
}
// The end of both rules-and-formatting converters: the data behind the
// header, which counts as its StrucLength.
i32 rfTail(vwbContext& c, VKDXP* p, u8* headerOut, VKLONG length) {
  if (c.inLeft() == 0) return converted(c, p);
  i32 result = 0;
  xcsRC code = 0;
  VKLONG handed = 0;
  if (handOn(c, p, headerOut, length, kChainCommon, false, &result, &code, &handed) ==
      HandOn::NameFailed) {
    result = 0;
  }
  return closing(p, result);
}
}  // namespace

XCS_API i32 vwb_rf_header(vwbContext* c, VKDXP* parms) {
  XTR_FUNCTION(fn22::vwb_rf_header);
  const u8* const headerIn = c->In;
  u8* const headerOut = c->Out;
  i32 rc = opening(*c, fn22::vwb_rf_header, 1, kRfhFixed);
  if (rc != 0) XTR_RETURN(closing(parms, rc));
  bool complete = false;
  rc = walk(*c, kRfh, &complete);
  if (rc != 0) XTR_RETURN(closing(parms, rc));
  if (!complete) XTR_RETURN(converted(*c, parms));
  VKLONG length = 0;
  rc = rfLength(*c, parms, headerIn, fn22::vwb_rf_header, kRfhFixed, &length);
  if (rc != 0) XTR_RETURN(closing(parms, rc));
  // rfLength guarantees at least 32, so this can't wrap: a length of 100 leaves 68 bytes of text.
  u64 text = static_cast<u64>(length) - kRfhFixed;
  if (text > c->inLeft()) text = c->inLeft();
  VKLONG produced = 0;
  VKLONG cc = 0;
  VKLONG reason = 0;
  // Runs even when both CCSIDs and encodings are the same; there is no plain copy as in
  // vwb_reference.
  vxtConvertCharsFn(c->Hconn, VKDCC_DEFAULT_CONVERSION, c->SourceCCSID, c->SourceEncoding,
                    static_cast<VKLONG>(text), c->In, c->TargetCCSID, c->TargetEncoding,
                    static_cast<VKLONG>(c->outLeft()), c->Out, &produced, &cc, &reason);
  if (reason == VKRC_CONVERTED_MSG_TOO_BIG && c->acceptsTruncation()) {
    zeroRest(*c, produced);
    XTR_RETURN(converted(*c, parms));
  }
  if (reason != 0) XTR_RETURN(closing(parms, reason));
  c->In += text;
  c->Out += produced;
  XTR_RETURN(rfTail(*c, parms, headerOut, length));
}

XCS_API i32 vwb_rf_header_2(vwbContext* c, VKDXP* parms) {
  XTR_FUNCTION(fn22::vwb_rf_header_2);
  const u8* const headerIn = c->In;
  u8* const headerOut = c->Out;
  const u64 inputLength = c->inLeft();
  i32 rc = opening(*c, fn22::vwb_rf_header_2, 2, kRfh2Fixed);
  if (rc != 0) XTR_RETURN(closing(parms, rc));
  VKLONG nameValueCCSID = 0;
  // The CCSID takes bytes 32 to 35. It is checked before the walk, so a bad one is refused before
  // any output is written. Shorter input leaves it 0, which is never used, because the walk then
  // ends incomplete and the converter returns.
  if (inputLength >= kRfh2Fixed) {
    rc = vwb_admin_extract(headerIn + 32, &nameValueCCSID, c->SourceEncoding);
    if (rc != 0) XTR_RETURN(closing(parms, rc));
    u32 kind = 0;
    u32 width = 0;
    if (!typeOf(nameValueCCSID, &kind, &width) ||
        (kind != xcsKIND_UCS2 && kind != xcsKIND_UTF8)) {
      vwb_PDCR_1(fn22::vwb_rf_header_2, 5, vrcE_BAD_CCSID_0, c->Md,
                 static_cast<u32>(nameValueCCSID));
      XTR_RETURN(closing(parms, VKRC_SOURCE_CCSID_ERROR));
    }
  }
  bool complete = false;
  rc = walk(*c, kRfh2, &complete);
  if (rc != 0) XTR_RETURN(closing(parms, rc));
  if (!complete) XTR_RETURN(converted(*c, parms));
  VKLONG length = 0;
  rc = rfLength(*c, parms, headerIn, fn22::vwb_rf_header_2, kRfh2Fixed, &length);
  if (rc != 0) XTR_RETURN(closing(parms, rc));
  const u64 whole = static_cast<u64>(length) < inputLength ? static_cast<u64>(length) : inputLength;
  // Pairs are counted in whole groups of 4 bytes and the odd ones set aside: a length of 103
  // leaves 67, split into an area of 64 and a remainder of 3.
  i64 area = static_cast<i64>(whole) - kRfh2Fixed;
  i64 remainder = area % 4;
  area -= remainder;
  while (area > 0) {
    if (c->inLeft() < 4) break;
    VKLONG pair = 0;
    // Only looks at the length; integerRun below converts it and moves c->In and c->Out to the
    // text.
    rc = vwb_admin_extract(c->In, &pair, c->SourceEncoding);
    if (rc != 0) XTR_RETURN(closing(parms, rc));
    i64 pairLength = pair;
    if (pairLength < 0) XTR_RETURN(closing(parms, VKRC_NOT_CONVERTED));
    // A pair that claims more than is left gets all of the rest, the remainder included. With an
    // area of 20, a remainder of 3 and a claim of 50, it becomes 16 + 3 = 19. The area then drops
    // to -3, which ends the loop, and no zeros are added later.
    if (pairLength > area - 4) {
      pairLength = area - 4 + remainder;
      remainder = 0;
    }
    u32 words = 0;
    rc = vdc::integerRun(*c, 1, &words);
    if (rc != 0) XTR_RETURN(closing(parms, rc));
    if (static_cast<u64>(pairLength) > c->inLeft()) pairLength = static_cast<i64>(c->inLeft());
    VKLONG produced = 0;
    VKLONG cc = 0;
    VKLONG reason = 0;
    // The same CCSID on both sides: name-value text keeps its own CCSID, and only the encoding may
    // change.
    vxtConvertCharsFn(c->Hconn, VKDCC_DEFAULT_CONVERSION, nameValueCCSID, c->SourceEncoding,
                      static_cast<VKLONG>(pairLength), c->In, nameValueCCSID, c->TargetEncoding,
                      static_cast<VKLONG>(c->outLeft()), c->Out, &produced, &cc, &reason);
    if (reason == VKRC_CONVERTED_MSG_TOO_BIG && c->acceptsTruncation()) {
      zeroRest(*c, produced);
      c->In += pairLength;
      // Here the zeros do count as output, unlike in vwb_rf_header: zeroRest leaves c->Out at the
      // end of the text, and this moves it to the end of the buffer.
      c->Out = c->OutEnd;
    } else if (reason != 0) {
      XTR_RETURN(closing(parms, reason));
    } else {
      c->In += pairLength;
      c->Out += produced;
    }
    area -= 4 + pairLength;
  }
  // The remainder set aside comes out as zeros.
  if (remainder > 0) {
    const u64 zeros = static_cast<u64>(remainder) < c->outLeft() ? static_cast<u64>(remainder)
                                                                 : c->outLeft();
    memset(c->Out, 0, zeros);
    c->Out += zeros;
    c->In += static_cast<u64>(remainder) < c->inLeft() ? static_cast<u64>(remainder) : c->inLeft();
  }
  // The data behind starts where the header ends.
  if (static_cast<u64>(length) <= inputLength) c->In = headerIn + length;
  XTR_RETURN(rfTail(*c, parms, headerOut, length));
}
