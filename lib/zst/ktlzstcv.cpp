// Conversion of a message on get: vpiConvertData walks the transmission,
// distribution and extension headers to where conversion starts, takes
// the short cuts that need no conversion, and hands the rest to the
// built-in converter (lib/dc) or to the data-conversion exit named after
// the format, reading a saved copy and writing the caller's buffer, so
// that the caller gets either converted data or its bytes as they were.
// vqiLoadFunction finds an exit and vqiInvokeExit runs it inside a
// recovery point.  lib/zst/README.md "Conversion on get" has the rules.
#include <csetjmp>
#include <cstring>

#include "lpi.h"
#include "vkdc.h"
#include "zst.h"

namespace {

// The transmission header is 428 bytes and carries a message descriptor at offset 104. Since a
// descriptor's Format lies at offset 32, the carried Format is at byte 136 of the buffer.
constexpr u32 kXqhLength = 428;
constexpr u32 kXqhMdOffset = 104;
constexpr u32 kDlhLength = 172;
constexpr u32 kMdeLength = VKMDE_LENGTH_2;
// A distribution header's fields up to its Format.
constexpr u32 kChainedFixed = 28;
// These are the bytes that must be present before the fields are read: the integers at offsets 8,
// 12 and 16 end at 20, and the second version's extra integer at 32 ends at 36.
constexpr u32 kRfhFixed = 20;
constexpr u32 kRfh2Fixed = 36;

// Copied bytewise because headers start wherever the previous one ended, so an integer in the
// buffer need not be aligned.
i32 rdNative(const u8* p) {
  i32 v;
  memcpy(&v, p, 4);
  return v;
}
void wrNative(u8* p, i32 v) { memcpy(p, &v, 4); }

bool isPlain(const u8* f) {
  static const char* const kPlain[] = {VKFMT_ADMIN,      VKFMT_EVENT,          VKFMT_PCF,
                                       VKFMT_REF_MSG_HEADER, VKFMT_RZT_VAR_STRING, VKFMT_RZT_HEADER,
                                       VKFMT_TRIGGER,    VKFMT_STRING,         VKFMT_COMMAND_1,
                                       VKFMT_COMMAND_2};
  for (const char* p : kPlain) {
    if (vdc::isFormat(f, p)) return true;
  }
  return false;
}

// The header formats are kept out of isPlain because they describe further data of their own, so a
// matching CCSID and byte order alone must not end their conversion.
bool isBuiltIn(const u8* f) {
  return isPlain(f) || vdc::isFormat(f, VKFMT_DEAD_LETTER_HEADER) ||
         vdc::isFormat(f, VKFMT_SAP_HEADER) || vdc::isFormat(f, VKFMT_RF_HEADER) ||
         vdc::isFormat(f, VKFMT_RF_HEADER_2);
}

// The characters of an object name; an exit's name is one of them, never
// a path.
bool validExitName(const char* name) {
  const size_t n = strlen(name);
  // A format that begins with a blank gives an empty name and is refused here. A dot is an allowed
  // character, but two in a row are not.
  if (n == 0 || n > 8 || strstr(name, "..") != nullptr) return false;
  for (size_t i = 0; i < n; ++i) {
    const char ch = name[i];
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '%';
    if (!ok) return false;
  }
  return true;
}

VKDXP templateBlock(VKLONG options, VKLONG encoding, VKLONG ccsid, VKLONG dataLength,
                    VKLONG reason, VKHCONN hconn) {
  VKDXP b{};
  memcpy(b.StrucId, VKDXP_STRUC_ID, 4);
  b.Version = VKDXP_VERSION_1;
  b.ExitOptions = 0;
  b.AppOptions = options;
  b.Encoding = encoding;
  b.CodedCharSetId = ccsid;
  b.DataLength = dataLength;
  b.CompCode = VKCC_WARNING;
  // The exit sees the reason the get already had; with reason 0 it sees VKRC_NOT_CONVERTED.
  b.Reason = reason != 0 ? reason : VKRC_NOT_CONVERTED;
  // Preset to failure, so an exit that returns without setting a response is treated by convert as
  // failed.
  b.ExitResponse = VKXR_FAILED;
  b.Hconn = hconn;
  return b;
}

// One call's running state.
struct Conversion {
  VKLONG cc;
  VKLONG rs;
  // Kept apart from rs, which changes on the way: applyResult has to know whether the get itself
  // was truncated.
  VKLONG callerReason;
  // Moves together with the counts: pos is always the caller's buffer plus skipped, while bufLeft
  // and dataLeft shrink by what skipped grows.
  u8* pos;
  i64 bufLeft;
  i64 dataLeft;
  i64 skipped = 0;
  // These three point at the Format, Encoding and CCSID that describe the data at pos, in the
  // caller's descriptor or in the last header skipped. Writing through them changes what the
  // caller receives.
  u8* fmtP;
  u8* encP;
  u8* ccsidP;
  // Owned by the call, as is mdCopy; finish in vpiConvertData frees both, so convert may return at
  // any point.
  void* saved = nullptr;
  VKMD* mdCopy = nullptr;
  i64 inLen = 0;

  void fail2119() {
    // A warning or failure the caller already had, such as truncation, is not overwritten.
    if (cc == VKCC_OK) {
      cc = VKCC_WARNING;
      rs = VKRC_NOT_CONVERTED;
    }
  }
  void refill() {
    // Relies on pos and inLen being unchanged since the copy was made; without a copy it does
    // nothing.
    if (saved != nullptr) memcpy(pos, saved, static_cast<size_t>(inLen));
  }
  bool inTarget(VKLONG encoding, VKLONG ccsid) const {
    return rdNative(encP) == encoding && rdNative(ccsidP) == ccsid;
  }
};

bool segmentNotLast(const VKMD* md) {
  // A message with both flags set counts as the last segment. For the others convert accepts only
  // a result of unchanged length.
  return (md->MsgFlags & VKMF_SEGMENT) != 0 && (md->MsgFlags & VKMF_LAST_SEGMENT) == 0;
}

// The result rule after a successful conversion.
void applyResult(Conversion& v, const VKDXP& b, VKLONG* returnedLength) {
  // The get was already truncated, so its codes and the full data length stay, and only the
  // returned length reports the conversion. With 428 bytes skipped and 100 converted it becomes
  // 528.
  if (v.callerReason == VKRC_TRUNCATED_MSG_ACCEPTED) {
    *returnedLength = static_cast<VKLONG>(v.skipped + b.DataLength);
    return;
  }
  // If the converted data did not fit, DataLength is not taken as the message length, and the
  // length before conversion is kept.
  if (b.Reason != VKRC_TRUNCATED_MSG_ACCEPTED) v.dataLeft = b.DataLength;
  if (b.CompCode == VKCC_OK || b.CompCode == VKCC_WARNING) v.cc = b.CompCode;
  v.rs = b.Reason;
  *returnedLength = static_cast<VKLONG>(v.skipped + b.DataLength);
}

void zeroTail(Conversion& v, VKLONG converted) {
  // Clears original bytes left behind a shorter result: with 100 bytes in and 80 out, the 20 bytes
  // from pos + 80 are zeroed. A result that grew leaves nothing to clear.
  if (converted >= 0 && converted < v.inLen) {
    memset(v.pos + converted, 0, static_cast<size_t>(v.inLen - converted));
  }
}

// Steps 6 to 11 of the conversion; returns when the call is finished.
void convert(Conversion& v, VKHCONN hconn, HSUBPOOL pool, VKLONG targetEncoding,
             VKLONG targetCCSID, VKLONG options, const u8* mdBytes, bool mdVersion2,
             const u8* mde, VKLONG* returnedLength) {
  // Short cuts that need no conversion.
  int noted = 0;
  const u8* notedAt = nullptr;
  i64 expected = 0;
  i32 notedEncoding = 0;
  const bool inTarget = v.inTarget(targetEncoding, targetCCSID);
  if (vdc::isFormat(v.fmtP, VKFMT_DEAD_LETTER_HEADER) && inTarget) {
    const i32 enc = rdNative(v.encP);
    // With less than a whole header in the buffer or the data, noted stays 0 and the message goes
    // on to normal conversion.
    if (v.bufLeft >= kDlhLength && v.dataLeft >= kDlhLength) {
      // Offsets 108, 112 and 116 hold the Encoding, CCSID and Format of the data behind the
      // dead-letter header, so a header in the target form may still be followed by data that is
      // not.
      const i32 hEnc = vdc::readInt(v.pos + 108, enc);
      const i32 hCcsid = vdc::readInt(v.pos + 112, enc);
      if (hEnc == targetEncoding && hCcsid == targetCCSID) {
        char name[8];
        u32 length = sizeof name;
        // The name is in the message's character set and must be brought into the process's own
        // before it can be compared with the format constants.
        const xcsRC rc = xcsConvertString(rdNative(v.ccsidP), vdc::processCCSID(), v.pos + 116,
                                          8, name, &length, xcsCONV_USE_DEFAULTS);
        if (rc != 0 || length != 8) {
          v.cc = VKCC_WARNING;
          v.rs = VKRC_NOT_CONVERTED;
          return;
        }
        if (!vdc::isFormat(name, VKFMT_RF_HEADER) && !vdc::isFormat(name, VKFMT_RF_HEADER_2)) {
          return;
        }
        noted = vdc::isFormat(name, VKFMT_RF_HEADER) ? 1 : 2;
        notedAt = v.pos + kDlhLength;
        // The length the noted header has if nothing follows it: with 500 bytes left, 500 - 172 =
        // 328.
        expected = v.dataLeft - kDlhLength;
        notedEncoding = hEnc;
      }
    }
  } else if ((vdc::isFormat(v.fmtP, VKFMT_RF_HEADER) || vdc::isFormat(v.fmtP, VKFMT_RF_HEADER_2)) &&
             inTarget) {
    noted = vdc::isFormat(v.fmtP, VKFMT_RF_HEADER) ? 1 : 2;
    notedAt = v.pos;
    expected = v.dataLeft;
    notedEncoding = rdNative(v.encP);
  } else if (inTarget && !vdc::isFormat(v.fmtP, VKFMT_DEAD_LETTER_HEADER) &&
             !vdc::isFormat(v.fmtP, VKFMT_RF_HEADER) && !vdc::isFormat(v.fmtP, VKFMT_RF_HEADER_2)) {
    // Any other format already in the target encoding and CCSID needs no work, and the codes stay
    // as they came.
    return;
  }
  if (noted != 0) {
    // Only what the buffer holds of the noted header is read.
    const i64 room = v.bufLeft - (notedAt - v.pos);
    const i64 need = noted == 1 ? kRfhFixed : kRfh2Fixed;
    if (room >= need) {
      const i32 length = vdc::readInt(notedAt + 8, notedEncoding);
      const bool rest = vdc::readInt(notedAt + 12, notedEncoding) == targetEncoding &&
                        vdc::readInt(notedAt + 16, notedEncoding) == targetCCSID;
      // Nothing is left to convert if the header fills all the remaining data, or if the data
      // behind it is described as being in the target form too.
      if (noted == 1 && (length == expected || rest)) return;
      // The second version has one more CCSID, at offset 32, which must match as well.
      if (noted == 2 && vdc::readInt(notedAt + 32, notedEncoding) == targetCCSID &&
          (length == expected || rest)) {
        return;
      }
    }
  }
  // No data left.
  if (v.dataLeft <= 0 || v.bufLeft <= 0) {
    // With no bytes to convert, the descriptor can take the target values at once.
    wrNative(v.encP, targetEncoding);
    wrNative(v.ccsidP, targetCCSID);
    return;
  }
  if (vdc::isFormat(v.fmtP, VKFMT_NONE)) {
    if (v.cc == VKCC_OK) {
      v.cc = VKCC_WARNING;
      v.rs = VKRC_FORMAT_ERROR;
    }
    return;
  }
  // For these formats the same CCSID and byte order mean the bytes would not change, so only the
  // Encoding value is rewritten.
  if (isPlain(v.fmtP) && rdNative(v.ccsidP) == targetCCSID &&
      vdcOrder(rdNative(v.encP)) == vdcOrder(targetEncoding)) {
    wrNative(v.encP, targetEncoding);
    return;
  }

  // Prepare: the saved copy and the descriptor copy.
  v.inLen = v.bufLeft < v.dataLeft ? v.bufLeft : v.dataLeft;
  // The size is rounded up to a multiple of 16: 100 bytes ask for 112.
  if (xcsGetMem(fn22::vpiConvertData, static_cast<u32>((v.inLen + 15) & ~i64{15}), 0, &v.saved) !=
      0) {
    v.saved = nullptr;
    if (v.cc == VKCC_OK) {
      v.fail2119();
      return;
    }
  } else {
    memcpy(v.saved, v.pos, static_cast<size_t>(v.inLen));
  }
  void* copy = nullptr;
  if (xcsGetMem(fn22::vpiConvertData, VKMD_LENGTH_2, 0, &copy) != 0) {
    v.fail2119();
    return;
  }
  v.mdCopy = static_cast<VKMD*>(copy);
  // A version 1 descriptor has no group and segment fields. They come from the first extension
  // header, or else get the defaults of an unsegmented message, so that the converter and the exit
  // always see version 2.
  if (mdVersion2) {
    memcpy(v.mdCopy, mdBytes, VKMD_LENGTH_2);
  } else {
    memcpy(v.mdCopy, mdBytes, VKMD_LENGTH_1);
    if (mde != nullptr) {
      memcpy(v.mdCopy->GroupId, mde + 32, 24);
      v.mdCopy->MsgSeqNumber = rdNative(mde + 56);
      v.mdCopy->Offset = rdNative(mde + 60);
      v.mdCopy->MsgFlags = rdNative(mde + 64);
      v.mdCopy->OriginalLength = rdNative(mde + 68);
    } else {
      memset(v.mdCopy->GroupId, 0, 24);
      v.mdCopy->MsgSeqNumber = 1;
      v.mdCopy->Offset = 0;
      v.mdCopy->MsgFlags = VKMF_NONE;
      v.mdCopy->OriginalLength = VKOL_UNDEFINED;
    }
    v.mdCopy->Version = VKMD_VERSION_2;
  }
  // The copy must describe the data at pos, which after skipped headers is not what the descriptor
  // itself says.
  v.mdCopy->CodedCharSetId = rdNative(v.ccsidP);
  v.mdCopy->Encoding = rdNative(v.encP);
  memcpy(v.mdCopy->Format, v.fmtP, 8);
  void* input = v.saved != nullptr ? v.saved : static_cast<void*>(v.pos);
  const VKLONG bufLeft = static_cast<VKLONG>(v.bufLeft);
  const VKLONG inLen = static_cast<VKLONG>(v.inLen);
  const VKLONG dataLeft = static_cast<VKLONG>(v.dataLeft);

  // Built-in formats first.
  bool builtInFailed = false;
  i32 builtIn = 0;
  if (isBuiltIn(v.fmtP)) {
    VKDXP b = templateBlock(options, targetEncoding, targetCCSID, dataLeft, v.callerReason, hconn);
    const i32 r = vwaConvert(&b, v.mdCopy, inLen, input, bufLeft, v.pos);
    if (r == 0 || r == VKRC_TRUNCATED_MSG_ACCEPTED) {
      // A segment that is not the last must keep its length: if 1000 bytes become 1010, the result
      // is dropped and the original bytes are put back.
      if (r == 0 && segmentNotLast(v.mdCopy) && b.DataLength != dataLeft) {
        xcsPDCR(fn22::vpiConvertData, 2, vrcE_BAD_LENGTH_1,
                xcsMakeInserts(static_cast<u32>(b.DataLength), static_cast<u32>(dataLeft)),
                nullptr, 0);
        v.refill();
        v.fail2119();
        return;
      }
      wrNative(v.encP, targetEncoding);
      wrNative(v.ccsidP, targetCCSID);
      zeroTail(v, b.DataLength);
      applyResult(v, b, returnedLength);
      return;
    }
    // The converter may have written part of its output. The original bytes are restored before an
    // exit is tried or the call ends.
    v.refill();
    if (v.cc == VKCC_OK) {
      v.cc = VKCC_WARNING;
      v.rs = r;
    }
    // Remembered so that, if there is no exit either, the caller gets the converter's reason and
    // not a format error.
    builtInFailed = true;
    builtIn = r;
  }

  // The exit named after the format.
  char name[9];
  u32 n = 0;
  // The name ends at the first blank or after 8 characters, which is why the array has 9.
  while (n < 8 && v.fmtP[n] != ' ') {
    name[n] = static_cast<char>(v.fmtP[n]);
    ++n;
  }
  name[n] = '\0';
  void* entry = nullptr;
  const xcsRC rc = vqiLoadFunction(name, v.mdCopy, pool, &entry);
  if (rc != 0) {
    if (rc == vrcE_EXIT_NOT_FOUND_400 || rc == vrcE_EXIT_NOT_FOUND_6002) {
      v.cc = VKCC_WARNING;
      v.rs = builtInFailed ? builtIn : VKRC_FORMAT_ERROR;
    }
    return;
  }
  VKDXP b = templateBlock(options, targetEncoding, targetCCSID, dataLeft, v.callerReason, hconn);
  // Taken before the call to tell afterwards whether the exit set its own values in the descriptor
  // copy.
  const i32 encBefore = v.mdCopy->Encoding;
  const i32 ccsidBefore = v.mdCopy->CodedCharSetId;
  const xcsRC invoked = vqiInvokeExit(entry, &b, v.mdCopy, inLen, input, bufLeft, v.pos);
  // An exit that claims more than the buffer holds has failed as well.
  const bool failed = invoked != 0 || b.ExitResponse != VKXR_CONV || b.DataLength < 0 ||
                      b.DataLength > bufLeft ||
                      (segmentNotLast(v.mdCopy) && b.DataLength != dataLeft);
  if (failed) {
    v.refill();
    // An earlier warning of the get wins over the exit's codes.
    if (v.cc == VKCC_OK) {
      if (invoked != 0) {
        v.cc = VKCC_WARNING;
        v.rs = VKRC_NOT_CONVERTED;
      } else {
        v.cc = b.CompCode;
        v.rs = b.Reason;
      }
    }
    return;
  }
  // The exit claims success, but its codes do not fit that: a completion code other than OK or
  // warning, or OK with a reason. The data is restored and the codes are passed on as given.
  if ((b.CompCode != VKCC_OK && b.CompCode != VKCC_WARNING) ||
      (b.CompCode == VKCC_OK && b.Reason != 0)) {
    v.refill();
    v.cc = b.CompCode;
    v.rs = b.Reason;
    return;
  }
  // An exit that left both values alone is taken to have produced the target form; otherwise its
  // own values are what the caller sees.
  if (v.mdCopy->Encoding == encBefore && v.mdCopy->CodedCharSetId == ccsidBefore) {
    wrNative(v.encP, targetEncoding);
    wrNative(v.ccsidP, targetCCSID);
  } else {
    wrNative(v.encP, v.mdCopy->Encoding);
    wrNative(v.ccsidP, v.mdCopy->CodedCharSetId);
  }
  zeroTail(v, b.DataLength);
  applyResult(v, b, returnedLength);
}

}  // namespace

XCS_API xcsRC vpiConvertData(VKHCONN hconn, VKLONG targetEncoding, VKLONG targetCCSID,
                             VKLONG getOptions, VKMD* md, void* buffer, VKLONG* dataLength,
                             VKLONG bufferLength, VKLONG* compCode, VKLONG* reason,
                             VKLONG* returnedLength) {
  XTR_FUNCTION(fn22::vpiConvertData);
  HSUBPOOL pool = xcsIC_MINI_SUBPOOL;
  VKLONG ignoredCC = 0;
  VKLONG ignoredReason = 0;
  // Its codes are ignored: pool starts as the mini subpool, so there is a value to go on with.
  lpiQueryHpool(hconn, &pool, &ignoredCC, &ignoredReason);
  Conversion v{};
  v.cc = *compCode;
  v.rs = *reason;
  v.callerReason = *reason;
  v.pos = static_cast<u8*>(buffer);
  v.bufLeft = bufferLength;
  v.dataLeft = *dataLength;
  const u8* mdBytes = reinterpret_cast<const u8*>(md);
  bool mdVersion2 = md->Version == VKMD_VERSION_2;
  const u8* mde = nullptr;

  // Every way out must run this, since the caller's codes and length are set only here. Skipped
  // headers are added back to the length.
  auto finish = [&]() {
    if (v.saved != nullptr) xcsFreeMem(fn22::component, v.saved);
    if (v.mdCopy != nullptr) xcsFreeMem(fn22::component, v.mdCopy);
    *compCode = v.cc;
    *reason = v.rs;
    *dataLength = static_cast<VKLONG>(v.dataLeft + v.skipped);
  };

  if (targetCCSID == -1) {
    if (v.cc == VKCC_OK) {
      v.cc = VKCC_WARNING;
      v.rs = VKRC_TARGET_CCSID_ERROR;
    }
    finish();
    XTR_RETURN(0);
  }
  if (vdc::isFormat(md->Format, VKFMT_XMIT_Q_HEADER)) {
    // The version occupies bytes 4 to 7, so 8 bytes are needed to read it.
    if (static_cast<u32>(bufferLength) <= 7) {
      v.fail2119();
      finish();
      XTR_RETURN(0);
    }
    const i32 version = rdNative(v.pos + 4);
    if (version != 1) {
      DumpChain* chain = nullptr;
      xcsBuildDumpPtr(&chain, xcsDUMP_START, "Message Descriptor", md, VKMD_LENGTH_2);
      const u32 shown = bufferLength < static_cast<VKLONG>(kXqhLength)
                            ? static_cast<u32>(bufferLength)
                            : kXqhLength;
      xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "VKXQH Header", v.pos, static_cast<u16>(shown));
      xcsPDCR(fn22::vpiConvertData, 1, vrcE_BAD_VERSION,
              xcsMakeInserts(static_cast<u32>(version)), chain, 0);
      v.fail2119();
      finish();
      XTR_RETURN(0);
    }
    // The carried descriptor is read only once the whole header is there.
    if (v.bufLeft < kXqhLength || v.dataLeft < kXqhLength) {
      v.fail2119();
      finish();
      XTR_RETURN(0);
    }
    mdBytes = v.pos + kXqhMdOffset;
    // The carried descriptor is handled as version 1, so its group and segment fields come from an
    // extension header or the defaults.
    mdVersion2 = false;
    v.skipped += kXqhLength;
    v.bufLeft -= kXqhLength;
    v.dataLeft -= kXqhLength;
    v.pos += kXqhLength;
  }
  // The pointers always lie inside the caller's descriptor or the buffer.
  v.fmtP = const_cast<u8*>(mdBytes) + 32;
  v.encP = const_cast<u8*>(mdBytes) + 24;
  v.ccsidP = const_cast<u8*>(mdBytes) + 28;

  // Distribution and extension headers: skipped, never converted.  A
  // header shorter than its fixed part, or longer than what is left, ends
  // the call: the walk only ever moves forward.
  while (v.bufLeft > 27 && (vdc::isFormat(v.fmtP, VKFMT_DIST_HEADER) ||
                            vdc::isFormat(v.fmtP, VKFMT_MD_EXTENSION))) {
    const bool extension = vdc::isFormat(v.fmtP, VKFMT_MD_EXTENSION);
    const i64 length = rdNative(v.pos + 8);
    const i64 fixed = extension ? kMdeLength : kChainedFixed;
    // The lower bound guarantees progress: each round moves at least 28 bytes, so a length of 0
    // cannot keep the loop going.
    if (length > v.dataLeft || length > v.bufLeft || length < fixed) {
      v.fail2119();
      finish();
      XTR_RETURN(0);
    }
    // Only the first extension header supplies the group and segment fields.
    if (extension && mde == nullptr) mde = v.pos;
    // The skipped header describes what follows it, so the pointers are set from it before pos
    // moves on.
    v.fmtP = v.pos + 20;
    v.encP = v.pos + 12;
    v.ccsidP = v.pos + 16;
    v.skipped += length;
    v.bufLeft -= length;
    v.dataLeft -= length;
    v.pos += length;
  }

  convert(v, hconn, pool, targetEncoding, targetCCSID, getOptions, mdBytes, mdVersion2, mde,
          returnedLength);
  finish();
  XTR_RETURN(0);
}

XCS_API xcsRC vqiLoadFunction(const char* name, VKMD* /*md*/, HSUBPOOL subpool, void** entry) {
  XTR_FUNCTION(fn22::vqiLoadFunction);
  XTR_PARMS("exit %s", name);
  // The name comes from the message: only an object name is looked for.
  if (!validExitName(name)) XTR_RETURN(vrcE_EXIT_NOT_FOUND_6002);
  void* module = nullptr;
  const xcsRC rc = xcsLoadFunction(name, subpool, entry, &module, 0);
  // Both outcomes become one code, which convert treats as there being no exit for the format.
  if (rc == xecU_I_FUNCTION_NOT_FOUND || rc == xecU_S_LOAD_FAILED) {
    XTR_RETURN(vrcE_EXIT_NOT_FOUND_6002);
  }
  XTR_RETURN(rc);
}

namespace {
using ExitFn = VKDATACONVEXIT*;

// The exit call itself, apart from the recovery point's frame.
__attribute__((noinline)) void callExit(ExitFn fn, VKDXP* parms, VKMD* md, VKLONG inLength,
                                        void* in, VKLONG outLength, void* out) {
  fn(parms, md, inLength, in, outLength, out);
}
}  // namespace

XCS_API xcsRC vqiInvokeExit(void* entry, VKDXP* parms, VKMD* md, VKLONG inLength, void* in,
                            VKLONG outLength, void* out) {
  XTR_FUNCTION(fn22::vqiInvokeExit);
  const ExitFn fn = reinterpret_cast<ExitFn>(entry);
  // Counts as inside a call of the library, so that the fault handler
  // takes a fault in the exit as its own.
  int saved = 0;
  // Must be undone on each of the three ways out below.
  xehSaveSigActionsF(&saved);
  sigjmp_buf jump;
  // Returns 0 when the point is set and nonzero when a fault in the exit jumps back here. The
  // fault becomes a return code, and convert then restores the data.
  if (sigsetjmp(jump, 0) != 0) {
    char format[9];
    // Format is 8 characters without a terminator, so one is added for the report.
    memcpy(format, md->Format, 8);
    format[8] = '\0';
    xcsPDCR(fn22::vqiInvokeExit, 1, vrcE_EXCEPTION_IN_EXIT_6002,
            xcsMakeInserts(0, 0, format), nullptr, 0);
    xehRestoreSigActionsF();
    XTR_RETURN(vrcE_EXCEPTION_IN_EXIT_6002);
  }
  if (xcsErrorRecovery(jump) != 0) {
    // A thread without a thread control block runs the exit unprotected.
    callExit(fn, parms, md, inLength, in, outLength, out);
    xehRestoreSigActionsF();
    XTR_RETURN(0);
  }
  callExit(fn, parms, md, inLength, in, outLength, out);
  // The jump buffer lives in this frame, so the recovery point must be withdrawn before returning.
  xcsUnsetErrorRecovery();
  xehRestoreSigActionsF();
  XTR_RETURN(0);
}
