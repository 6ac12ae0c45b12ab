// The built-in converter and character conversion: vwaConvert and its
// dispatch over the formats, the exported VKXDX and VKXCNVC, the character
// conversion vxtConvertCharsFn (the common services' xcsConvertString with
// UCS-2 byte order and public reason codes), the single-integer helpers,
// the string converter, the steps every converter shares and the
// converters' first-failure records.  No state survives a call.
#include <cstring>

#include "lpi.h"
#include "vkdc.h"
#include "zst.h"

namespace {

// Used by vxtConvertCharsFn when mapServiceCode asks for an error-log message, which covers
// unknown CCSIDs and unsupported conversions.
constexpr u32 kMessageDestination = xcsDEST_LOG_16;
constexpr u16 kSwapComponent = 23;

// vdcOrder can yield other values too, 0 among them. Code that would have to swap bytes asks here
// first and refuses what it can't place.
bool knownOrder(i32 order) { return order == vdcORDER_BIG || order == vdcORDER_LITTLE; }

u32 bswap32(u32 v) { return __builtin_bswap32(v); }
u16 bswap16(u16 v) { return __builtin_bswap16(v); }

// The conversion service's code as a completion code and reason; true when
// the code also puts a message into the error log.
void mapServiceCode(xcsRC rc, VKLONG* cc, VKLONG* reason, bool* message) {
  *message = false;
  // The warnings matter to the caller: vxtConvertCharsFn reports a data length and swaps UCS-2
  // output for them, while a VKCC_FAILED result leaves the length untouched. A code without a case
  // of its own ends as VKRC_NOT_CONVERTED and writes no message.
  switch (rc) {
    case 0:
      *cc = VKCC_OK;
      *reason = VKRC_NONE;
      return;
    case xecX_E_DBCS_ERR:
      *cc = VKCC_WARNING;
      *reason = VKRC_DBCS_ERROR;
      return;
    case xecX_W_TRUNCATION_FAILED:
      *cc = VKCC_WARNING;
      *reason = VKRC_CONVERTED_STRING_TOO_BIG;
      return;
    case xecX_W_INVALID_LEN:
      *cc = VKCC_WARNING;
      *reason = VKRC_CONVERTED_MSG_TOO_BIG;
      return;
    case xecX_E_TARGET_LEN_ERR:
      *cc = VKCC_WARNING;
      *reason = VKRC_TARGET_LENGTH_ERROR;
      return;
    case xecX_E_FROM_CCSID:
      *cc = VKCC_FAILED;
      *reason = VKRC_SOURCE_CCSID_ERROR;
      *message = true;
      return;
    case xecX_E_TO_CCSID:
      *cc = VKCC_FAILED;
      *reason = VKRC_TARGET_CCSID_ERROR;
      *message = true;
      return;
    case xecX_E_CONV_NOT_SUP:
    case xecX_E_DEFAULT_CONV_NOT_SUP:
      *cc = VKCC_FAILED;
      *reason = VKRC_NOT_CONVERTED;
      *message = true;
      return;
    case xecS_E_NONE:
      *cc = VKCC_FAILED;
      *reason = VKRC_STORAGE_NOT_AVAILABLE;
      return;
    default:
      *cc = VKCC_FAILED;
      *reason = VKRC_NOT_CONVERTED;
      return;
  }
}

// Fills the block for a converter that leaves it to vwaConvert.
i32 fillBlock(VKDXP* p, const vwbContext& c, i32 result) {
  // An accepted truncation counts as converted with a warning. With 300 bytes of input and 200
  // written, the block gets VKXR_CONV, VKCC_WARNING and DataLength 200. For other reasons
  // DataLength keeps the value it had on entry.
  if (result != 0 && result != VKRC_TRUNCATED_MSG_ACCEPTED) {
    p->ExitResponse = VKXR_FAILED;
    p->CompCode = VKCC_WARNING;
  } else {
    p->ExitResponse = VKXR_CONV;
    p->CompCode = result == 0 ? VKCC_OK : VKCC_WARNING;
    // The length is how far the converter moved Out, so a converter that writes without advancing
    // Out would lose that data here.
    p->DataLength = static_cast<VKLONG>(c.Out - c.OutStart);
  }
  p->Reason = result;
  return result;
}

// This list has to match the branches of vwaConvert. A format with a branch but no entry here
// would never reach its converter through VKXDX; an entry without a branch would come back as
// VKRC_FORMAT_ERROR and go on to the exit search.
bool isBuiltIn(const char* f) {
  static const char* const kBuiltIn[] = {
      VKFMT_STRING,           VKFMT_ADMIN,         VKFMT_EVENT,          VKFMT_PCF,
      VKFMT_DEAD_LETTER_HEADER, VKFMT_TRIGGER,     VKFMT_REF_MSG_HEADER, VKFMT_RZT_HEADER,
      VKFMT_RZT_VAR_STRING,   VKFMT_COMMAND_1,     VKFMT_COMMAND_2,      VKFMT_SAP_HEADER,
      VKFMT_RF_HEADER,        VKFMT_RF_HEADER_2};
  for (const char* b : kBuiltIn) {
    if (vdc::isFormat(f, b)) return true;
  }
  return false;
}

bool isStringFormat(const char* f) {
  return vdc::isFormat(f, VKFMT_STRING) || vdc::isFormat(f, VKFMT_COMMAND_1) ||
         vdc::isFormat(f, VKFMT_COMMAND_2);
}

// The formats VKXDX may copy unchanged when both the CCSID and the byte order agree. Header
// formats are left out, so they go through vwaConvert even when nothing differs.
bool isPlainBinaryFormat(const char* f) {
  return vdc::isFormat(f, VKFMT_ADMIN) || vdc::isFormat(f, VKFMT_EVENT) ||
         vdc::isFormat(f, VKFMT_PCF) || vdc::isFormat(f, VKFMT_RZT_VAR_STRING) ||
         vdc::isFormat(f, VKFMT_TRIGGER);
}

}  // namespace

// ---------------------------------------------------------------------------
// Steps shared by the converters.
// ---------------------------------------------------------------------------
namespace vdc {

// Reads through memcpy because message fields need not be aligned. The host order is
// little-endian: the bytes 00 00 01 00 load as 0x00010000, and big-endian reversal gives 0x100,
// which is 256. Order 0 is taken as native, and there is no refusal as in singleInteger.
i32 readInt(const void* p, i32 encoding) {
  u32 v;
  memcpy(&v, p, 4);
  const i32 order = vdcOrder(encoding);
  if (order != vdcORDER_LITTLE && order != 0) v = bswap32(v);
  return static_cast<i32>(v);
}

// Mirror of readInt with the same rule for the order, so a value written and read back with one
// encoding is unchanged.
void writeInt(void* p, i32 value, i32 encoding) {
  u32 v = static_cast<u32>(value);
  const i32 order = vdcOrder(encoding);
  if (order != vdcORDER_LITTLE && order != 0) v = bswap32(v);
  memcpy(p, &v, 4);
}

// Converts up to n four-byte integers, limited by whole integers in the input and then by room in
// the output. With n 10, 32 bytes in and 20 bytes of room, the count goes to 8, then 5; both
// cursors move 20 bytes, done is 5 and the truncation result comes back. Short input alone returns
// 0, so the caller must compare done with n to notice it.
i32 integerRun(vwbContext& c, u32 n, u32* done) {
  *done = 0;
  u64 count = n;
  const u64 wholeIn = c.inLeft() / 4;
  if (wholeIn < count) count = wholeIn;
  i32 result = 0;
  const u64 wholeOut = c.outLeft() / 4;
  if (wholeOut < count) {
    count = wholeOut;
    result = c.truncation();
  }
  // Equal orders need no swap, so this test comes before the check that the orders are known. A
  // refusal below returns with done still 0 and neither cursor moved.
  if (vdcOrder(c.SourceEncoding) == vdcOrder(c.TargetEncoding)) {
    memmove(c.Out, c.In, count * 4);
  } else {
    if (!knownOrder(vdcOrder(c.TargetEncoding))) return VKRC_TARGET_INTEGER_ENC_ERROR;
    if (!knownOrder(vdcOrder(c.SourceEncoding))) return VKRC_SOURCE_INTEGER_ENC_ERROR;
    for (u64 i = 0; i < count; ++i) {
      u32 v;
      memcpy(&v, c.In + i * 4, 4);
      v = bswap32(v);
      memcpy(c.Out + i * 4, &v, 4);
    }
  }
  c.In += count * 4;
  c.Out += count * 4;
  *done = static_cast<u32>(count);
  return result;
}

// Converts one fixed-width field in place of its source: the target length equals the source
// length and the fill option is set, so both cursors advance by the same n and later fields keep
// their offsets. If input ends inside the field, the part present is converted, the result is 0
// and done stays false. With width 48 and 20 bytes left, n is 20.
i32 characterField(vwbContext& c, u32 width, bool* done) {
  *done = false;
  u64 n = width;
  if (c.inLeft() < n) n = c.inLeft();
  // Checked after n was cut to the input, so a partial field needs room for just that part.
  // Without the room nothing is written and the cursors stay put.
  if (c.outLeft() < n) return c.truncation();
  VKLONG length = 0;
  VKLONG cc = 0;
  VKLONG reason = 0;
  vxtConvertCharsFn(c.Hconn, VKDCC_DEFAULT_CONVERSION | VKDCC_FILL_TARGET_BUFFER, c.SourceCCSID,
                    c.SourceEncoding, static_cast<VKLONG>(n), c.In, c.TargetCCSID,
                    c.TargetEncoding, static_cast<VKLONG>(n), c.Out, &length, &cc, &reason);
  // Warnings stop here as well: a nonzero reason leaves the cursors at the start of the field.
  if (reason != 0) return reason;
  c.In += n;
  c.Out += n;
  *done = n == width;
  return 0;
}

// Follows the contract of characterField for bytes that need no conversion: a result of 0 with
// done false means the input ended first.
i32 copyBytes(vwbContext& c, u32 n, bool* done) {
  *done = false;
  u64 count = n;
  if (c.inLeft() < count) count = c.inLeft();
  if (c.outLeft() < count) return c.truncation();
  memmove(c.Out, c.In, count);
  c.In += count;
  c.Out += count;
  *done = count == n;
  return 0;
}

// The pool starts as the mini subpool, so a zero handle gives a usable answer without a query. The
// completion code and reason of the query are not looked at.
HSUBPOOL subpoolOf(VKHCONN hconn) {
  HSUBPOOL pool = xcsIC_MINI_SUBPOOL;
  VKLONG cc = 0;
  VKLONG reason = 0;
  if (hconn != 0) lpiQueryHpool(hconn, &pool, &cc, &reason);
  // A descriptor that connect has not given a subpool yet has none.
  return xcsSameSubpool(pool, xcsIC_NULL_SUBPOOL) ? xcsIC_MINI_SUBPOOL : pool;
}

// Falls back to 850 both when the query fails and when it reports 0, so callers never get 0.
i32 processCCSID() {
  i32 ccsid = 0;
  if (xcsGetQMCCSID(&ccsid) != 0 || ccsid == 0) ccsid = 850;
  return ccsid;
}

// Converts n bytes of text into whatever output is left. The caller must keep n within inLeft, as
// it is not checked here.
VKLONG convertText(vwbContext& c, u64 n) {
  VKLONG length = 0;
  VKLONG cc = 0;
  VKLONG reason = 0;
  vxtConvertCharsFn(c.Hconn, VKDCC_DEFAULT_CONVERSION, c.SourceCCSID, c.SourceEncoding,
                    static_cast<VKLONG>(n), c.In, c.TargetCCSID, c.TargetEncoding,
                    static_cast<VKLONG>(c.outLeft()), c.Out, &length, &cc, &reason);
  // When truncation is accepted, the input counts as consumed even after a failed conversion, so
  // the caller can go on behind the text. Otherwise a nonzero reason leaves both cursors unmoved.
  // Out moves just for a length that fits; a negative one becomes huge as u64 and is rejected by
  // the same test.
  if (reason == 0 || c.acceptsTruncation()) {
    c.In += n;
    if (cc != VKCC_FAILED && static_cast<u64>(length) <= c.outLeft()) c.Out += length;
  }
  return reason;
}

}  // namespace vdc

// ---------------------------------------------------------------------------
// Single integers.
// ---------------------------------------------------------------------------

namespace {
// One integer of type T from one byte order to another: the native order
// copies, the big-endian order reverses, any other is refused.
template <typename T>
i32 singleInteger(const void* from, void* to, VKLONG encoding, i32 refusal) {
  // T must be two or four bytes wide, as the swap is chosen by size. The big-endian bytes 01 02
  // load as 0x0201 and become 0x0102, which is 258. A refused order returns before the target is
  // touched.
  T v;
  memcpy(&v, from, sizeof v);
  switch (vdcOrder(encoding)) {
    case vdcORDER_LITTLE:
      break;
    case vdcORDER_BIG:
      if constexpr (sizeof(T) == 4) {
        v = bswap32(v);
      } else {
        v = bswap16(v);
      }
      break;
    default:
      return refusal;
  }
  memcpy(to, &v, sizeof v);
  return 0;
}
}  // namespace

XCS_API i32 vwb_admin_extract(const void* stored, VKLONG* value, VKLONG sourceEncoding) {
  XTR_FUNCTION(fn22::vwb_admin_extract);
  XTR_RETURN(singleInteger<u32>(stored, value, sourceEncoding, VKRC_SOURCE_INTEGER_ENC_ERROR));
}

XCS_API i32 vwb_admin_insert(VKLONG value, void* out, VKLONG targetEncoding) {
  XTR_FUNCTION(fn22::vwb_admin_insert);
  // Reversal is its own inverse, so the helper that extracts also inserts; the refusal code is
  // what tells the two directions apart.
  XTR_RETURN(singleInteger<u32>(&value, out, targetEncoding, VKRC_TARGET_INTEGER_ENC_ERROR));
}

XCS_API i32 vwb_admin_extract_short(const void* stored, i16* value, VKLONG sourceEncoding) {
  XTR_FUNCTION(fn22::vwb_admin_extract_short);
  XTR_RETURN(singleInteger<u16>(stored, value, sourceEncoding, VKRC_SOURCE_INTEGER_ENC_ERROR));
}

XCS_API i32 vwb_admin_insert_short(i16 value, void* out, VKLONG targetEncoding) {
  XTR_FUNCTION(fn22::vwb_admin_insert_short);
  XTR_RETURN(singleInteger<u16>(&value, out, targetEncoding, VKRC_TARGET_INTEGER_ENC_ERROR));
}

// ---------------------------------------------------------------------------
// Character conversion.
// ---------------------------------------------------------------------------

XCS_API i32 vxtIsUCS2(VKLONG ccsid) {
  // A failed query counts as "not UCS-2". An unknown CCSID thus skips the byte-order checks, and
  // when the two CCSIDs differ it is left to xcsConvertString to refuse it.
  u32 pair[2] = {0, 0};
  return xcsQueryCCSIDType(ccsid, pair) == 0 && pair[0] == xcsKIND_UCS2 ? 1 : 0;
}

XCS_API void vxtByteSwap(void* buffer, VKLONG length) {
  if (length <= 1) return;
  u8* p = static_cast<u8*>(buffer);
  // The odd last byte of a buffer stays as it is: 5 bytes give 2 pairs and byte 4 is untouched.
  const u64 pairs = static_cast<u64>(length) / 2;
  for (u64 i = 0; i < pairs; ++i) {
    const u8 t = p[2 * i];
    p[2 * i] = p[2 * i + 1];
    p[2 * i + 1] = t;
  }
}

// Checks byte orders and lengths, then takes one of two paths: equal CCSIDs are copied, different
// ones go through xcsConvertString. UCS-2 is swapped around either path as the encodings demand.
// On failure dataLength is not written, so callers set it beforehand, as convertText does with 0.
XCS_API void vxtConvertCharsFn(VKHCONN hconn, VKLONG options, VKLONG sourceCCSID,
                               VKLONG sourceEncoding, VKLONG sourceLength, const void* source,
                               VKLONG targetCCSID, VKLONG targetEncoding, VKLONG targetLength,
                               void* target, VKLONG* dataLength, VKLONG* compCode,
                               VKLONG* reason) {
  XTR_FUNCTION(fn22::vxtConvertCharsFn);
  XTR_PARMS("from %d/%d len %d to %d/%d len %d options %X", sourceCCSID, sourceEncoding,
            sourceLength, targetCCSID, targetEncoding, targetLength, options);
  const bool sourceUCS2 = vxtIsUCS2(sourceCCSID) != 0;
  const bool targetUCS2 = vxtIsUCS2(targetCCSID) != 0;
  i32 sourceOrder = vdcOrder(sourceEncoding);
  const i32 targetOrder = vdcOrder(targetEncoding);
  VKLONG cc = VKCC_OK;
  VKLONG rs = VKRC_NONE;
  if (targetUCS2 && !knownOrder(targetOrder)) {
    cc = VKCC_FAILED;
    rs = VKRC_TARGET_INTEGER_ENC_ERROR;
  }
  // Comes after the target check and overwrites its reason, so the source encoding is reported
  // when both are unusable.
  if (sourceUCS2 && !knownOrder(sourceOrder)) {
    cc = VKCC_FAILED;
    rs = VKRC_SOURCE_INTEGER_ENC_ERROR;
  }
  // Lengths the conversion service could not take at all.
  if (cc == VKCC_OK && sourceLength < 0) {
    cc = VKCC_FAILED;
    rs = VKRC_SOURCE_LENGTH_ERROR;
  }
  if (cc == VKCC_OK && targetLength < 0) {
    cc = VKCC_FAILED;
    rs = VKRC_TARGET_LENGTH_ERROR;
  }
  if (cc == VKCC_FAILED) {
    *compCode = cc;
    *reason = rs;
    return;
  }
  // These casts depend on the negative lengths having been refused above; -1 would otherwise turn
  // into an enormous size.
  u64 inLength = static_cast<u64>(sourceLength);
  const u64 outCapacity = static_cast<u64>(targetLength);
  bool oddByte = false;
  // UCS-2 comes in two-byte units, so a trailing odd byte is set aside and later replaced by a
  // zero byte if there is room. For 7 bytes of source with equal CCSIDs and 10 bytes of target, 6
  // are copied, byte 6 is set to zero and the reported length is 6.
  if (sourceUCS2 && (inLength & 1) != 0) {
    --inLength;
    oddByte = true;
  }
  const u8* in = static_cast<const u8*>(source);
  u8* out = static_cast<u8*>(target);
  bool mark = false;
  // A byte-order mark in the text overrides the order stated by the encoding. It doesn't excuse an
  // unknown encoding, which was refused earlier.
  if (sourceUCS2 && inLength >= 2) {
    if (in[0] == 0xFE && in[1] == 0xFF) {
      sourceOrder = vdcORDER_BIG;
      mark = true;
    } else if (in[0] == 0xFF && in[1] == 0xFE) {
      sourceOrder = vdcORDER_LITTLE;
      mark = true;
    }
  }

  u64 produced = 0;
  // The service isn't called for equal CCSIDs, so the conversion options have no effect here. A
  // mark stays in the text and is swapped with it: FE FF 00 41 for a little-endian target becomes
  // FF FE 41 00, still a correct mark.
  if (sourceCCSID == targetCCSID) {
    const bool cut = outCapacity < inLength;
    produced = cut ? outCapacity : inLength;
    // Source and target may be the same buffer or overlap, hence the test and memmove.
    if (in != out) memmove(out, in, produced);
    if (cut) {
      cc = VKCC_WARNING;
      rs = VKRC_CONVERTED_MSG_TOO_BIG;
    }
    if (oddByte && inLength < outCapacity) out[inLength] = 0;
    if (sourceUCS2 && !cut && targetOrder != sourceOrder) {
      vxtByteSwap(out, static_cast<VKLONG>(produced));
    }
  } else {
    const u8* from = in;
    u64 fromLength = inLength;
    // The mark has no use in a target that isn't UCS-2, so it is stepped over. Between two UCS-2
    // CCSIDs it is kept.
    if (sourceUCS2 && mark && !targetUCS2) {
      from += 2;
      fromLength -= 2;
    }
    // The conversion service takes UCS-2 in little-endian order.
    void* swapped = nullptr;
    xcsRC rc = 0;
    // The source is const and belongs to the caller, so the swap is done in a copy. Its size is
    // rounded up to a multiple of 16: 10 bytes ask for 16. Empty text needs no copy.
    if (sourceUCS2 && sourceOrder != vdcORDER_LITTLE && fromLength > 0) {
      rc = xcsGetMem(kSwapComponent, fn22::vxtConvertCharsFn.Index,
                     static_cast<u32>((fromLength + 15) & ~u64{15}), 0, &swapped);
      if (rc == 0) {
        memcpy(swapped, from, fromLength);
        vxtByteSwap(swapped, static_cast<VKLONG>(fromLength));
        from = static_cast<const u8*>(swapped);
      }
    }
    // Passed in as the room in the target and read back as the number of bytes produced.
    u32 converted = static_cast<u32>(outCapacity);
    if (rc == 0) {
      rc = xcsConvertString(sourceCCSID, targetCCSID, from, static_cast<u32>(fromLength), out,
                            &converted, static_cast<u32>(options));
    }
    if (swapped != nullptr) {
      const xcsRC freed = xcsFreeMem(kSwapComponent, swapped);
      // A failed release is reported only if the conversion itself succeeded, so it can't hide the
      // first error.
      if (rc == 0) rc = freed;
    }
    produced = converted;
    // The set-aside odd byte goes right after the converted text.
    if (oddByte && rc == 0 && produced < outCapacity) out[produced] = 0;
    bool message = false;
    mapServiceCode(rc, &cc, &rs, &message);
    if (message) {
      xcsDisplayMessageForSubpool(vdc::subpoolOf(hconn), rc,
                                  xcsMakeInserts(static_cast<u32>(sourceCCSID),
                                                 static_cast<u32>(targetCCSID)),
                                  kMessageDestination);
    }
    // Output arrives in little-endian order, so a big-endian target is swapped here. Text
    // delivered with a warning is swapped too, since the caller may still use it.
    if (cc != VKCC_FAILED && targetUCS2 && targetOrder != vdcORDER_LITTLE) {
      vxtByteSwap(out, static_cast<VKLONG>(produced));
    }
  }
  *reason = rs;
  *compCode = cc;
  if (cc != VKCC_FAILED) *dataLength = static_cast<VKLONG>(produced);
}

XCS_API void VKXCNVC(VKHCONN Hconn, VKLONG Options, VKLONG SourceCCSID, VKLONG SourceLength,
                     const VKCHAR* SourceBuffer, VKLONG TargetCCSID, VKLONG TargetLength,
                     VKCHAR* TargetBuffer, VKLONG* DataLength, VKLONG* CompCode,
                     VKLONG* Reason) {
  XTR_FUNCTION(fn22::VKXCNVC);
  // The handle is checked before anything else; on refusal DataLength is left alone.
  if (zstVerifyPCD(Hconn) != 0) {
    *CompCode = VKCC_FAILED;
    *Reason = VKRC_HCONN_ERROR;
    return;
  }
  const u32 word = static_cast<u32>(Options);
  // The option word carries both encodings: the source field is shifted down 4 bits and the target
  // field 8 bits, giving values vdcOrder can judge. Both fields are then masked out, so the
  // service sees just the conversion options.
  const VKLONG sourceEncoding = static_cast<VKLONG>((word & VKDCC_SOURCE_ENC_MASK) >> 4);
  const VKLONG targetEncoding = static_cast<VKLONG>((word & VKDCC_TARGET_ENC_MASK) >> 8);
  const VKLONG conversion =
      static_cast<VKLONG>(word & ~static_cast<u32>(VKDCC_SOURCE_ENC_MASK | VKDCC_TARGET_ENC_MASK));
  vxtConvertCharsFn(Hconn, conversion, SourceCCSID, sourceEncoding, SourceLength, SourceBuffer,
                    TargetCCSID, targetEncoding, TargetLength, TargetBuffer, DataLength, CompCode,
                    Reason);
}

// ---------------------------------------------------------------------------
// The string converter.
// ---------------------------------------------------------------------------

XCS_API i32 vwb_string(vwbContext* c) {
  XTR_FUNCTION(fn22::vwb_string);
  const VKLONG reason = vdc::convertText(*c, c->inLeft());
  // A message already truncated on entry may end in the middle of a double-byte character. The
  // resulting DBCS error is therefore reported as the truncation the caller knows about.
  if (reason == VKRC_DBCS_ERROR && c->EntryReason == VKRC_TRUNCATED_MSG_ACCEPTED) {
    XTR_RETURN(VKRC_TRUNCATED_MSG_ACCEPTED);
  }
  // The service has two codes for output that doesn't fit; both are folded into one answer that
  // depends on whether the application accepts truncation.
  if (reason == VKRC_CONVERTED_MSG_TOO_BIG || reason == VKRC_CONVERTED_STRING_TOO_BIG) {
    XTR_RETURN(c->acceptsTruncation() ? VKRC_TRUNCATED_MSG_ACCEPTED
                                      : VKRC_CONVERTED_STRING_TOO_BIG);
  }
  XTR_RETURN(reason);
}

// ---------------------------------------------------------------------------
// vwaConvert and VKXDX.
// ---------------------------------------------------------------------------

XCS_API i32 vwaConvert(VKDXP* parms, VKMD* md, VKLONG inLength, void* in, VKLONG outLength,
                       void* out) {
  XTR_FUNCTION(fn22::vwaConvert);
  // Checked before any other field is used. On a mismatch the block is dumped into a first-failure
  // record and is not filled in, so the return value is the only answer.
  if (memcmp(parms->StrucId, VKDXP_STRUC_ID, 4) != 0) {
    DumpChain* chain = nullptr;
    xcsBuildDumpPtr(&chain, xcsDUMP_START, "Data conversion exit parameter block", parms,
                    sizeof(VKDXP));
    xcsPDCR(fn22::vwaConvert, 1, vrcE_BAD_EYECATCHER, xcsMakeInserts(), chain, 0);
    XTR_RETURN(VKRC_NOT_CONVERTED);
  }
  vwbContext c{};
  c.Md = md;
  c.In = static_cast<const u8*>(in);
  // A negative length gives an empty range, so the converters' arithmetic on the remaining bytes
  // starts from 0.
  c.InEnd = c.In + (inLength > 0 ? inLength : 0);
  c.Out = static_cast<u8*>(out);
  c.OutStart = c.Out;
  c.OutEnd = c.Out + (outLength > 0 ? outLength : 0);
  c.Hconn = parms->Hconn;
  c.AppOptions = parms->AppOptions;
  c.SourceEncoding = md->Encoding;
  c.SourceCCSID = md->CodedCharSetId;
  c.TargetEncoding = parms->Encoding;
  c.TargetCCSID = parms->CodedCharSetId;
  // Kept apart because the converters and fillBlock overwrite the block; vwb_string needs the
  // reason as it was on entry.
  c.EntryCompCode = parms->CompCode;
  c.EntryReason = parms->Reason;

  // Converters come in two kinds. Those that assign result report through the context, and
  // fillBlock completes the parameter block. Those given parms return directly, bypassing
  // fillBlock, so they have to set the block's fields themselves. A new branch must follow one of
  // the two.
  const char* f = md->Format;
  i32 result;
  if (vdc::isFormat(f, VKFMT_ADMIN) || vdc::isFormat(f, VKFMT_EVENT) ||
      vdc::isFormat(f, VKFMT_PCF)) {
    result = vwb_admin(&c);
  } else if (isStringFormat(f)) {
    result = vwb_string(&c);
  } else if (vdc::isFormat(f, VKFMT_TRIGGER)) {
    result = vwb_trigger(&c);
  } else if (vdc::isFormat(f, VKFMT_REF_MSG_HEADER)) {
    XTR_RETURN(vwb_reference(&c, parms));
  } else if (vdc::isFormat(f, VKFMT_DEAD_LETTER_HEADER)) {
    XTR_RETURN(vwb_dead_letter(&c, parms));
  } else if (vdc::isFormat(f, VKFMT_RZT_HEADER)) {
    XTR_RETURN(vwb_rzt_header(&c, parms));
  } else if (vdc::isFormat(f, VKFMT_RZT_VAR_STRING)) {
    result = vwb_rzt_var_string(&c);
  } else if (vdc::isFormat(f, VKFMT_SAP_HEADER)) {
    XTR_RETURN(vwb_sap_header(&c, parms));
  } else if (vdc::isFormat(f, VKFMT_RF_HEADER)) {
    XTR_RETURN(vwb_rf_header(&c, parms));
  } else if (vdc::isFormat(f, VKFMT_RF_HEADER_2)) {
    XTR_RETURN(vwb_rf_header_2(&c, parms));
  } else {
    result = VKRC_FORMAT_ERROR;
  }
  XTR_RETURN(fillBlock(parms, c, result));
}

// Tries the cheapest way first: nothing to convert, no room for output, a plain copy, the built-in
// converter, and last an exit loaded under the format's name. The outcome is reported through the
// parameter block, as there is no return value.
XCS_API void VKXDX(VKDXP* DataConvExitParms, VKMD* MsgDesc, VKLONG InBufferLength,
                   VKPTR InBuffer, VKLONG OutBufferLength, VKPTR OutBuffer) {
  XTR_FUNCTION(fn22::VKXDX);
  VKDXP* p = DataConvExitParms;
  const HSUBPOOL pool = vdc::subpoolOf(p->Hconn);
  const VKLONG n = InBufferLength < OutBufferLength ? InBufferLength : OutBufferLength;
  // With nothing to convert, CompCode and Reason keep their entry values.
  if (p->DataLength == 0 || InBufferLength <= 0) {
    p->ExitResponse = VKXR_CONV;
    return;
  }
  const bool accepts = (p->AppOptions & VKGMO_ACCEPT_TRUNCATED_MSG) != 0;
  if (OutBufferLength <= 0) {
    p->CompCode = VKCC_WARNING;
    if (accepts) {
      p->Reason = VKRC_TRUNCATED_MSG_ACCEPTED;
      p->ExitResponse = VKXR_CONV;
    } else {
      p->Reason = VKRC_CONVERTED_MSG_TOO_BIG;
      p->ExitResponse = VKXR_FAILED;
    }
    return;
  }
  const char* f = MsgDesc->Format;
  const bool sameCCSID = MsgDesc->CodedCharSetId == p->CodedCharSetId;
  // Text of a string format can be copied when the CCSIDs agree. VKFMT_NONE says nothing about the
  // content, so it is copied whatever the CCSIDs are.
  const bool stringCopy = (isStringFormat(f) && sameCCSID) || vdc::isFormat(f, VKFMT_NONE);
  const bool binaryCopy = isPlainBinaryFormat(f) && sameCCSID &&
                          vdcOrder(MsgDesc->Encoding) == vdcOrder(p->Encoding);
  if (stringCopy || binaryCopy) {
    if (InBuffer != OutBuffer) memmove(OutBuffer, InBuffer, static_cast<size_t>(n));
    // n is the smaller of the two lengths, so this asks whether the whole message fitted. With 100
    // bytes in and room for 60, n is 60 and the outcome depends on accepts.
    if (n >= InBufferLength) {
      p->ExitResponse = VKXR_CONV;
      p->CompCode = VKCC_OK;
      p->Reason = VKRC_NONE;
    } else if (accepts) {
      p->ExitResponse = VKXR_CONV;
      p->Reason = VKRC_TRUNCATED_MSG_ACCEPTED;
      if (binaryCopy) p->CompCode = VKCC_WARNING;
    } else {
      p->ExitResponse = VKXR_FAILED;
      p->CompCode = VKCC_WARNING;
      p->Reason = VKRC_CONVERTED_MSG_TOO_BIG;
    }
    return;
  }
  bool builtInTried = false;
  i32 builtIn = 0;
  if (isBuiltIn(f)) {
    builtInTried = true;
    builtIn = vwaConvert(p, MsgDesc, InBufferLength, InBuffer, OutBufferLength, OutBuffer);
    // A nonzero result doesn't end the call: an exit named after the format gets its turn, and
    // builtIn is kept in case none can be loaded.
    if (builtIn == 0) return;
  }
  // Formats are blank-padded to 8 characters without a terminator, so the ninth place is for the
  // NUL. "MYFMT   " becomes "MYFMT", while a full 8-character name is stopped by the length test.
  char name[9];
  u32 length = 0;
  while (length < 8 && f[length] != ' ') {
    name[length] = f[length];
    ++length;
  }
  name[length] = '\0';
  void* entry = nullptr;
  const xcsRC rc = vqiLoadFunction(name, MsgDesc, pool, &entry);
  if (rc != 0) {
    p->ExitResponse = VKXR_FAILED;
    // A format error means that no built-in converter knew the format and no exit exists for it.
    // After a built-in attempt, its own reason is the more useful one and stands.
    p->Reason = rc == vrcE_EXIT_NOT_FOUND_6002 && !builtInTried ? VKRC_FORMAT_ERROR : builtIn;
    return;
  }
  // After a successful call the block stays as the exit left it; a failed call overrides the
  // response and reason here.
  if (vqiInvokeExit(entry, p, MsgDesc, InBufferLength, InBuffer, OutBufferLength, OutBuffer) !=
      0) {
    p->ExitResponse = VKXR_FAILED;
    p->Reason = VKRC_NOT_CONVERTED;
  }
}

// ---------------------------------------------------------------------------
// First-failure records of the converters.
// ---------------------------------------------------------------------------
namespace {
// The dumps read this many bytes from the pointers given, so callers must pass null for a
// descriptor or header that isn't fully there.
constexpr u16 kMdLength = VKMD_LENGTH_2;
constexpr u16 kPcfHeaderLength = 36;

// Absent areas are skipped, and the first one present starts the chain, whichever it is. The
// length field is 16 bits wide, so long areas are clipped to 65535; a plain cast would turn 65536
// into 0.
void addArea(DumpChain** chain, const char* name, const void* area, u32 length) {
  if (area == nullptr) return;
  xcsBuildDumpPtr(chain, *chain == nullptr ? xcsDUMP_START : xcsDUMP_APPEND, name, area,
                  static_cast<u16>(length > 0xFFFF ? 0xFFFF : length));
}

// Common last step of the vwb_PDCR functions. The function number comes from the caller, so the
// record names the converter that found the error.
void record(u16 function, u32 probe, u32 code, DumpChain* chain, u32 v1, u32 v2) {
  xcsPDCR(fn22::component, function, probe, code, xcsMakeInserts(v1, v2), chain, 0);
}
}  // namespace

XCS_API void vwb_PDCR_1(u16 function, u32 probe, u32 code, const VKMD* md, u32 value) {
  DumpChain* chain = nullptr;
  addArea(&chain, "Message Descriptor", md, kMdLength);
  record(function, probe, code, chain, value, 0);
}

XCS_API void vwb_PDCR_2(u16 function, u32 probe, u32 code, const VKMD* md, const void* pcfHeader,
                        u32 value) {
  DumpChain* chain = nullptr;
  addArea(&chain, "Message Descriptor", md, kMdLength);
  addArea(&chain, "PCF Header", pcfHeader, kPcfHeaderLength);
  record(function, probe, code, chain, value, 0);
}

// Used where both the whole input and the structure being worked on are of interest. Areas appear
// in the order they are added, from the descriptor down to the structure.
XCS_API void vwb_PDCR_3(u16 function, u32 probe, u32 code, const VKMD* md, const void* input,
                        u32 inputLength, const void* pcfHeader, const void* structure,
                        u32 structureLength, u32 value1, u32 value2) {
  DumpChain* chain = nullptr;
  addArea(&chain, "Message Descriptor", md, kMdLength);
  addArea(&chain, "Input Data", input, inputLength);
  addArea(&chain, "PCF Header", pcfHeader, kPcfHeaderLength);
  addArea(&chain, "PCF structure", structure, structureLength);
  record(function, probe, code, chain, value1, value2);
}

XCS_API void vwb_PDCR_4(u16 function, u32 probe, u32 code, const VKMD* md, const void* header,
                        u32 headerLength, u32 value) {
  DumpChain* chain = nullptr;
  addArea(&chain, "Message Descriptor", md, kMdLength);
  addArea(&chain, "Trigger message", header, headerLength);
  record(function, probe, code, chain, value, 0);
}

XCS_API void vwb_PDCR_5(u16 function, u32 probe, u32 code, const VKMD* md, const void* input,
                        u32 inputLength, const void* pcfHeader, const void* structure,
                        u32 structureLength, const void* ccsid, u32 value1, u32 value2) {
  DumpChain* chain = nullptr;
  addArea(&chain, "Message Descriptor", md, kMdLength);
  addArea(&chain, "Input Data", input, inputLength);
  addArea(&chain, "PCF Header", pcfHeader, kPcfHeaderLength);
  addArea(&chain, "PCF structure", structure, structureLength);
  // The CCSID is dumped as its four raw bytes, in the byte order it had where ccsid points.
  addArea(&chain, "PCF CCSID", ccsid, 4);
  record(function, probe, code, chain, value1, value2);
}
