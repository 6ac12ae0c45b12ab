// The converter of programmable command messages ("VKADMIN ", "VKEVENT ",
// "VKPCF   "): the header and every parameter after it, integers by
// encoding and strings by character set, with the length fields of the
// strings and string lists rebuilt when their strings change length.  A
// segment of a message is converted by itself: a middle segment has no
// header and is converted until its data ends.
//
// The message is outside input.  Every parameter's StrucLength is checked
// against the data that is left and against its type's fixed part, every
// StringLength and Count x StringLength against the parameter, before
// anything is read or written by it, in 64 bits; a string list whose width
// grows is checked against the output that is left first.  Any of these
// is 2119, and vpiConvertData then restores the message as it came.
#include <cstdio>
#include <cstring>

#include "vkdc.h"
#include "xcscfrc.h"

namespace {

constexpr u64 kHeaderLength = 36;
constexpr u64 kIntegerFixed = 16;
constexpr u64 kStringFixed = 20;
constexpr u64 kIntegerListFixed = 16;
constexpr u64 kStringListFixed = 24;
constexpr u32 kTraceShown = 16;

// What the walk hands each parameter converter: the parameter's input
// (c.In to c.InEnd, the parameter alone), its index, the header (null in
// a middle segment) and the whole input for the records.
struct Parm {
  const u8* Start;
  const u8* InStart;
  u64 InLength;
  const u8* Header;
  i32 Index;
};

u32 dumpLength(u64 n) { return n > 0xFFFF ? 0xFFFF : static_cast<u32>(n); }

// One integer in the source encoding: 2112 for a byte order that is
// neither of the two (the walk has it checked once, so the common case
// does not go through the traced single-integer call).
i32 read(const u8* p, i32 encoding, i32* value) {
  if (!vdcOrderKnown(encoding)) return VKRC_SOURCE_INTEGER_ENC_ERROR;
  *value = vdc::readInt(p, encoding);
  return 0;
}

u64 roundUp4(u64 n) { return (n + 3) & ~u64{3}; }

// The bad-length record of a parameter.
void badParameter(vwbContext& c, const Parm& p, u16 function, u32 probe, u32 code, u32 value) {
  vwb_PDCR_5(function, probe, code, c.Md, p.InStart, dumpLength(p.InLength), p.Header, p.Start,
             kTraceShown, &c.TargetCCSID, static_cast<u32>(p.Index), value);
}

// The trace line of a parameter whose length is wrong.
void traceParameter(const char* text, u64 length, i32 index) {
  char line[96];
  snprintf(line, sizeof line, text, static_cast<long>(length), static_cast<long>(index));
  xtr_text(line);
}

// One string of n input bytes converted into the output that is left,
// with the target length given: the converted length and the reason.
VKLONG convertChars(vwbContext& c, VKLONG options, i32 sourceCCSID, const u8* from, u64 n, u8* to,
                    u64 room, VKLONG* length) {
  VKLONG cc = VKCC_OK, reason = VKRC_NONE;
  *length = 0;
  vxtConvertCharsFn(c.Hconn, options, sourceCCSID, c.SourceEncoding, static_cast<VKLONG>(n), from,
                    c.TargetCCSID, c.TargetEncoding, static_cast<VKLONG>(room), to, length, &cc,
                    &reason);
  if (cc == VKCC_FAILED || *length < 0 || static_cast<u64>(*length) > room) *length = 0;
  return reason;
}

bool tooBig(VKLONG reason) {
  return reason == VKRC_CONVERTED_MSG_TOO_BIG || reason == VKRC_CONVERTED_STRING_TOO_BIG;
}

// Zero bytes from the output position to the next multiple of 4 counted
// from start, never past the output's end.
void zeroTo4(vwbContext& c, const u8* start) {
  u8* to = const_cast<u8*>(start) + roundUp4(static_cast<u64>(c.Out - start));
  if (to > c.OutEnd) to = c.OutEnd;
  if (to > c.Out) memset(c.Out, 0, static_cast<size_t>(to - c.Out));
  c.Out = to;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared steps.
// ---------------------------------------------------------------------------

XCS_API i32 vwb_admin_extract_ccsid(const u8* parm, const u8* last, i32 sourceEncoding,
                                    i32 messageCCSID, i32 index, i32 targetCCSID, i32* ccsid) {
  XTR_FUNCTION(fn22::vwb_admin_extract_ccsid);
  (void)targetCCSID;
  *ccsid = 0;
  if (static_cast<u64>(last - parm) + 1 < 16) XTR_RETURN(0);
  i32 own = 0;
  const i32 rc = read(parm + 12, sourceEncoding, &own);
  if (rc != 0) {
    xcsPDCR(fn22::vwb_admin_extract_ccsid, 1, static_cast<u32>(rc), xcsMakeInserts(), nullptr, 0);
    XTR_RETURN(VKRC_SOURCE_CCSID_ERROR);
  }
  if (messageCCSID != -1) {
    *ccsid = own != 0 ? own : messageCCSID;
    XTR_RETURN(0);
  }
  if (own == 0) {
    xcsPDCR(fn22::vwb_admin_extract_ccsid, 2, vrcE_BAD_CCSID_2,
            xcsMakeInserts(static_cast<u32>(index)), nullptr, 0);
    XTR_RETURN(VKRC_SOURCE_CCSID_ERROR);
  }
  *ccsid = own;
  XTR_RETURN(0);
}

XCS_API i32 vwb_space_pad(u8** position, u8* last, u32 kind, i32 targetEncoding) {
  XTR_FUNCTION(fn22::vwb_space_pad);
  u8* p = *position;
  if (p > last) XTR_RETURN(0);
  const u64 n = static_cast<u64>(last - p) + 1;
  switch (kind) {
    case xcsKIND_EBCDIC:
      memset(p, 0x40, n);
      break;
    case xcsKIND_PC:
    case xcsKIND_ISO:
    case xcsKIND_UTF8:
    case xcsKIND_EUC:
      memset(p, 0x20, n);
      break;
    case xcsKIND_UCS2: {
      u8 blank[2];
      if (vdcOrder(targetEncoding) == vdcORDER_BIG) {
        blank[0] = 0x00;
        blank[1] = 0x20;
      } else if (vdcOrder(targetEncoding) == vdcORDER_LITTLE) {
        blank[0] = 0x20;
        blank[1] = 0x00;
      } else {
        XTR_RETURN(VKRC_TARGET_INTEGER_ENC_ERROR);
      }
      for (u64 i = 0; i + 1 < n; i += 2) memcpy(p + i, blank, 2);
      // Half a blank fits no character: the odd byte stays as it was.
      *position = last + 1;
      XTR_RETURN((n & 1) != 0 ? static_cast<i32>(xecX_E_TARGET_LEN_ERR) : 0);
    }
    default: {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Bad encoding", &kind, sizeof kind);
      xcsPDCR(fn22::vwb_space_pad, 1, xecX_S_REQUEST_FAILED, xcsMakeInserts(), chain, 0);
      XTR_RETURN(static_cast<i32>(xecX_S_REQUEST_FAILED));
    }
  }
  *position = last + 1;
  XTR_RETURN(0);
}

// ---------------------------------------------------------------------------
// The header and the four parameter converters.  Each gets the parameter
// alone as its input, whole and at least its fixed part long (the walk
// checked), and leaves the output position after what it wrote.
// ---------------------------------------------------------------------------

XCS_API i32 vwb_admin_head(vwbContext* c) {
  XTR_FUNCTION(fn22::vwb_admin_head);
  u32 done = 0;
  XTR_RETURN(vdc::integerRun(*c, 9, &done));
}

XCS_API i32 vwb_admin_integer(vwbContext* c) {
  XTR_FUNCTION(fn22::vwb_admin_integer);
  u32 done = 0;
  i32 rc = vdc::integerRun(*c, 4, &done);
  // A parameter longer than its four words keeps its layout: the rest is
  // copied as it is.
  bool whole = false;
  if (rc == 0 && c->inLeft() > 0) rc = vdc::copyBytes(*c, static_cast<u32>(c->inLeft()), &whole);
  XTR_RETURN(rc);
}

XCS_API i32 vwb_admin_integer_list(vwbContext* c) {
  XTR_FUNCTION(fn22::vwb_admin_integer_list);
  u32 done = 0;
  i32 rc = vdc::integerRun(*c, 4, &done);
  if (rc != 0) XTR_RETURN(rc);
  // Every whole word to the parameter's end (Count is not used for this);
  // bytes short of a word stay as they are, so that the layout holds.
  rc = vdc::integerRun(*c, static_cast<u32>(c->inLeft() / 4), &done);
  bool whole = false;
  if (rc == 0 && c->inLeft() > 0) rc = vdc::copyBytes(*c, static_cast<u32>(c->inLeft()), &whole);
  XTR_RETURN(rc);
}

namespace {

i32 stringParm(vwbContext& c, const Parm& p) {
  const u8* start = c.In;
  u8* outStart = c.Out;
  const u64 strucLength = c.inLeft();
  i32 stringLength = 0;
  i32 rc = read(start + 16, c.SourceEncoding, &stringLength);
  if (rc != 0) return rc;
  i32 ccsid = 0;
  rc = vwb_admin_extract_ccsid(start, c.InEnd - 1, c.SourceEncoding, c.SourceCCSID, p.Index,
                               c.TargetCCSID, &ccsid);
  if (rc != 0) return rc;
  if (stringLength < 0 || static_cast<u64>(stringLength) > strucLength - kStringFixed) {
    badParameter(c, p, fn22::vwb_admin_string.Index, 4, vrcE_BAD_LENGTH_3,
                 static_cast<u32>(stringLength));
    return VKRC_NOT_CONVERTED;
  }
  u32 done = 0;
  rc = vdc::integerRun(c, 5, &done);
  if (rc != 0) return rc;
  const i32 source = ccsid != 0 ? ccsid : c.SourceCCSID;
  VKLONG length = 0;
  const VKLONG reason = convertChars(c, VKDCC_DEFAULT_CONVERSION, source, c.In,
                                     static_cast<u64>(stringLength), c.Out, c.outLeft(), &length);
  if (reason != 0 && !c.acceptsTruncation()) return tooBig(reason) ? c.truncation() : reason;
  c.In += stringLength;
  c.Out += length;
  zeroTo4(c, outStart);
  vdc::writeInt(outStart + 16, static_cast<i32>(length), c.TargetEncoding);
  vdc::writeInt(outStart + 4, static_cast<i32>(c.Out - outStart), c.TargetEncoding);
  if (ccsid != 0) vdc::writeInt(outStart + 12, c.TargetCCSID, c.TargetEncoding);
  return tooBig(reason) ? c.truncation() : static_cast<i32>(reason);
}

// The list's strings one by one, when a character set is not single-byte:
// each element may change length and all must come out as wide as the
// widest.
i32 elementsOneByOne(vwbContext& c, const Parm& p, i32 source, u64 count, u64 stringLength,
                     u32 targetKind, u8* area, u64* width) {
  *width = 0;
  // Zero-width strings need no conversion, whatever their count says.
  if (count == 0 || stringLength == 0) return 0;
  // Never element by element without both arrays whole.
  const u64 arrays = count * 2 * sizeof(u64);
  void* block = nullptr;
  if (arrays > 0xFFFFFFF0u ||
      xcsGetMem(fn22::vwb_admin_string_list, static_cast<u32>(arrays), 0, &block) != 0) {
    return VKRC_STORAGE_NOT_AVAILABLE;
  }
  u64* lengths = static_cast<u64*>(block);
  u64* places = lengths + count;
  const u64 room = static_cast<u64>(c.OutEnd - area);
  const u8* in = c.In;
  u64 w = 0, grewAt = 0, made = 0;
  bool stopped = false;
  i32 result = 0;
  for (u64 i = 0; i < count && !stopped; ++i) {
    const u64 at = i * w;
    const u64 n = stringLength;
    VKLONG length = 0;
    const VKLONG reason = convertChars(c, VKDCC_DEFAULT_CONVERSION, source, in + i * stringLength,
                                       n, area + at, room - at, &length);
    u64 l = static_cast<u64>(length);
    if (reason != 0) {
      stopped = true;
      result = static_cast<i32>(reason);
      if (l > w && i > 0) {
        // Cut to the slot it has.
        convertChars(c, VKDCC_DEFAULT_CONVERSION, source, in + i * stringLength, n, area + at, w,
                     &length);
        l = static_cast<u64>(length);
      }
      if (i == 0) w = l;
    } else if (l > w) {
      // The new width must hold every element of the list.
      if (count * l > room) {
        convertChars(c, VKDCC_DEFAULT_CONVERSION, source, in + i * stringLength, n, area + at, w,
                     &length);
        l = static_cast<u64>(length);
        stopped = true;
      } else {
        w = l;
        grewAt = i;
      }
    } else if (l < w) {
      u8* fill = area + at + l;
      const i32 rc = vwb_space_pad(&fill, area + at + w - 1, targetKind, c.TargetEncoding);
      if (rc != 0) result = rc;
      l = w;
    }
    lengths[i] = l;
    places[i] = at;
    made = i + 1;
  }
  // The elements before the last growth to their slots at the final width,
  // the highest first, each filled to the width.
  for (u64 i = grewAt; i >= 1 && i < made; --i) {
    if (places[i] != i * w) memmove(area + i * w, area + places[i], lengths[i]);
    if (lengths[i] < w) {
      u8* fill = area + i * w + lengths[i];
      const i32 rc = vwb_space_pad(&fill, area + i * w + w - 1, targetKind, c.TargetEncoding);
      if (rc != 0 && result == 0) result = rc;
    }
  }
  if (made > 0 && lengths[0] < w) {
    u8* fill = area + lengths[0];
    const i32 rc = vwb_space_pad(&fill, area + w - 1, targetKind, c.TargetEncoding);
    if (rc != 0 && result == 0) result = rc;
  }
  xcsFreeMem(fn22::component, block);
  *width = w;
  if (stopped && (result == 0 || tooBig(result))) return c.truncation();
  (void)p;
  return result;
}

i32 stringListParm(vwbContext& c, const Parm& p) {
  const u8* start = c.In;
  u8* outStart = c.Out;
  const u64 strucLength = c.inLeft();
  i32 count = 0, stringLength = 0;
  i32 rc = read(start + 16, c.SourceEncoding, &count);
  if (rc == 0) rc = read(start + 20, c.SourceEncoding, &stringLength);
  if (rc != 0) return rc;
  i32 ccsid = 0;
  rc = vwb_admin_extract_ccsid(start, c.InEnd - 1, c.SourceEncoding, c.SourceCCSID, p.Index,
                               c.TargetCCSID, &ccsid);
  if (rc != 0) return rc;
  if (count < 0) {
    badParameter(c, p, fn22::vwb_admin_string_list.Index, 4, vrcE_BAD_COUNT,
                 static_cast<u32>(count));
    return VKRC_NOT_CONVERTED;
  }
  if (stringLength < 0 || static_cast<u64>(stringLength) > p.InLength) {
    badParameter(c, p, fn22::vwb_admin_string_list.Index, stringLength < 0 ? 5 : 6,
                 vrcE_BAD_STRLENGTH, static_cast<u32>(stringLength));
    return VKRC_NOT_CONVERTED;
  }
  // Every element within the parameter.
  const u64 data = static_cast<u64>(count) * static_cast<u64>(stringLength);
  if (data > strucLength - kStringListFixed) {
    badParameter(c, p, fn22::vwb_admin_string_list.Index, 6, vrcE_BAD_STRLENGTH,
                 static_cast<u32>(stringLength));
    return VKRC_NOT_CONVERTED;
  }
  const i32 source = ccsid != 0 ? ccsid : c.SourceCCSID;
  u32 sourceType[2] = {0, 0}, targetType[2] = {0, 0};
  if (xcsQueryCCSIDType(source, sourceType) != 0) return VKRC_SOURCE_CCSID_ERROR;
  if (xcsQueryCCSIDType(c.TargetCCSID, targetType) != 0) return VKRC_TARGET_CCSID_ERROR;
  u32 done = 0;
  rc = vdc::integerRun(c, 6, &done);
  if (rc != 0) return rc;
  if (sourceType[1] == 1 && targetType[1] == 1) {
    // Single-byte to single-byte: every string keeps its length, all in
    // one conversion.
    if (c.outLeft() < data) return c.truncation();
    VKLONG length = 0;
    const VKLONG reason =
        convertChars(c, VKDCC_DEFAULT_CONVERSION | VKDCC_FILL_TARGET_BUFFER, source, c.In, data,
                     c.Out, data, &length);
    if (reason != 0) return static_cast<i32>(reason);
    c.In += data;
    c.Out += data;
    u8* to = outStart + roundUp4(static_cast<u64>(c.Out - outStart));
    c.Out = to < c.OutEnd ? to : c.OutEnd;
  } else {
    u64 width = 0;
    const i32 result = elementsOneByOne(c, p, source, static_cast<u64>(count),
                                        static_cast<u64>(stringLength), targetType[0], c.Out,
                                        &width);
    if (result != 0 && result != VKRC_TRUNCATED_MSG_ACCEPTED) return result;
    c.In += data;
    const u64 area = static_cast<u64>(count) * width;
    c.Out += area < c.outLeft() ? area : c.outLeft();
    zeroTo4(c, outStart);
    vdc::writeInt(outStart + 20, static_cast<i32>(width), c.TargetEncoding);
    vdc::writeInt(outStart + 4, static_cast<i32>(c.Out - outStart), c.TargetEncoding);
    if (ccsid != 0) vdc::writeInt(outStart + 12, c.TargetCCSID, c.TargetEncoding);
    return result;
  }
  if (ccsid != 0) vdc::writeInt(outStart + 12, c.TargetCCSID, c.TargetEncoding);
  return 0;
}

}  // namespace

XCS_API i32 vwb_admin_string(vwbContext* c) {
  XTR_FUNCTION(fn22::vwb_admin_string);
  XTR_RETURN(stringParm(*c, Parm{c->In, c->In, c->inLeft(), nullptr, 0}));
}

XCS_API i32 vwb_admin_string_list(vwbContext* c) {
  XTR_FUNCTION(fn22::vwb_admin_string_list);
  XTR_RETURN(stringListParm(*c, Parm{c->In, c->In, c->inLeft(), nullptr, 0}));
}

// ---------------------------------------------------------------------------
// The walk.
// ---------------------------------------------------------------------------

XCS_API i32 vwb_admin(vwbContext* c) {
  XTR_FUNCTION(fn22::vwb_admin);
  const VKMD* md = c->Md;
  const bool v2 = md->Version >= VKMD_VERSION_2;
  const bool segment = v2 && (md->MsgFlags & VKMF_SEGMENT) != 0;
  const bool lastSegment = v2 && (md->MsgFlags & VKMF_LAST_SEGMENT) != 0;
  const bool middle = segment && md->Offset != 0;
  const bool hasHeader = !middle;
  const bool testTypes = segment && (middle || !lastSegment);

  const u8* inStart = c->In;
  const u8* inEnd = c->InEnd;
  const u64 total = c->inLeft();
  const u8* header = hasHeader ? inStart : nullptr;
  i32 result = 0;
  i32 count = 0;
  if (hasHeader) {
    if (total <= kHeaderLength - 1) {
      char line[80];
      snprintf(line, sizeof line, "Buffer too small for complete PCF header. Len=%ld",
               static_cast<long>(total));
      xtr_text(line);
    }
    i32 value = 0;
    if (!vdcOrderKnown(c->SourceEncoding)) {
      vwb_PDCR_1(fn22::vwb_admin.Index, 2, vrcE_BAD_MSG_INT_ENCODING, md,
                 static_cast<u32>(vdcOrder(c->SourceEncoding)));
      result = VKRC_SOURCE_INTEGER_ENC_ERROR;
    }
    if (result == 0) {
      value = static_cast<i32>(total);
      if (total >= 8) result = read(inStart + 4, c->SourceEncoding, &value);
      if (result == 0 && static_cast<u64>(value) != kHeaderLength) {
        vwb_PDCR_2(fn22::vwb_admin.Index, 5, vrcE_BAD_LENGTH_1, md, header, static_cast<u32>(value));
        result = VKRCCF_CFH_LENGTH_ERROR;
      }
    }
    if (result == 0 && total >= 12) {
      result = read(inStart + 8, c->SourceEncoding, &value);
      if (result == 0 && value != 1) {
        vwb_PDCR_2(fn22::vwb_admin.Index, 6, vrcE_BAD_VERSION, md, header, static_cast<u32>(value));
        result = VKRCCF_CFH_VERSION_ERROR;
      }
    }
    if (result == 0 && total >= kHeaderLength) {
      result = read(inStart + 32, c->SourceEncoding, &count);
      if (result == 0 && count < 0) {
        vwb_PDCR_2(fn22::vwb_admin.Index, 7, vrcE_BAD_PARM_COUNT, md, header,
                   static_cast<u32>(count));
        result = VKRCCF_CFH_PARM_COUNT_ERROR;
      }
    }
    if (result == 0) {
      c->InEnd = inStart + (total < kHeaderLength ? total : kHeaderLength);
      result = vwb_admin_head(c);
      c->InEnd = inEnd;
    }
  }
  // The output is used in whole words from here.
  const u64 spare = c->outLeft() % 4;
  c->OutEnd -= spare;
  memset(c->OutEnd, 0, spare);
  if (result != 0) XTR_RETURN(result);

  for (i32 index = 1;; ++index) {
    if (hasHeader && index > count) break;
    if (c->inLeft() < 4) break;
    const u8* start = c->In;
    const u64 left = c->inLeft();
    i32 type = 0;
    result = read(start, c->SourceEncoding, &type);
    if (result != 0) break;
    const bool known = type >= VKCFT_INTEGER && type <= VKCFT_STRING_LIST;
    if (!known) {
      vwb_PDCR_3(fn22::vwb_admin.Index, testTypes ? 3 : 10, vrcE_BAD_TYPE_2, md, inStart,
                 dumpLength(total), header, start, dumpLength(left < kTraceShown ? left : kTraceShown),
                 static_cast<u32>(index), static_cast<u32>(type));
      result = VKRC_NOT_CONVERTED;
      break;
    }
    i32 strucLength = 0;
    if (left < 8 || (result = read(start + 4, c->SourceEncoding, &strucLength)) != 0 ||
        strucLength == 0) {
      if (result == 0) {
        traceParameter("Bad length in PCF header @1. Len=%ld Index=%ld",
                       left < 8 ? left : static_cast<u64>(strucLength), index);
      }
      if (result == 0) result = VKRC_NOT_CONVERTED;
      break;
    }
    const u64 fixed = type == VKCFT_INTEGER        ? kIntegerFixed
                      : type == VKCFT_STRING       ? kStringFixed
                      : type == VKCFT_INTEGER_LIST ? kIntegerListFixed
                                                   : kStringListFixed;
    if (strucLength < 0 || static_cast<u64>(strucLength) < fixed ||
        static_cast<u64>(strucLength) > left) {
      // Past the data, backwards or shorter than its own fields.
      traceParameter("Incomplete PCF header @2. Len=%ld Index=%ld",
                     static_cast<u64>(static_cast<std::uint32_t>(strucLength)), index);
      result = VKRC_NOT_CONVERTED;
      break;
    }
    const u8* end = start + strucLength;
    const Parm p{start, inStart, total, header, index};
    c->InEnd = end;
    switch (type) {
      case VKCFT_INTEGER:
        result = vwb_admin_integer(c);
        break;
      case VKCFT_STRING:
        result = stringParm(*c, p);
        break;
      case VKCFT_INTEGER_LIST:
        result = vwb_admin_integer_list(c);
        break;
      default:
        result = stringListParm(*c, p);
        break;
    }
    c->InEnd = inEnd;
    if (result != 0) break;
    c->In = end;
  }
  // What follows the parameters the header counts stays as it came, so
  // that the message keeps its length.
  if (result == 0 && c->inLeft() > 0) {
    bool whole = false;
    result = vdc::copyBytes(*c, static_cast<u32>(c->inLeft()), &whole);
  }
  XTR_RETURN(result);
}
