// The command processor frame: the checked unpacking of a command
// message's parameters against a processor's tables, the selector-list
// unpacker, the name checks, the requester identity of service-provider
// calls and the error identifier of an internal check.
//
// A command message is outside input: the command server reads it from a
// queue.  Every length, count and offset is taken from it in 64-bit
// arithmetic and checked against the bytes that are left before a byte is
// read: a parameter's StrucLength is at least its type's fixed part and
// within the message, or the walk stops with 3016; a walk never reads more
// parameters than ParameterCount or than fit in the message.  Every error
// found is answered at once with an error response; the walk stops only
// where it can no longer tell where the next parameter starts.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "pcm.h"

namespace pcm {

namespace {

bool contains(const i32* values, i64 count, i32 value) {
  for (i64 i = 0; i < count; ++i) {
    if (values[i] == value) return true;
  }
  return false;
}

i64 indexOf(const i32* values, i64 count, i32 value) {
  for (i64 i = 0; i < count; ++i) {
    if (values[i] == value) return i;
  }
  return -1;
}

// The reason for an id the command does not accept.
i32 refusal(const i32* idReasons, i32 id, i32 otherwise) {
  if (idReasons == nullptr) return otherwise;
  for (const i32* p = idReasons; p[0] >= 1; p += 2) {
    if (p[0] == id) return p[1];
  }
  return otherwise;
}

}  // namespace

bool isExitId(i32 id) {
  return id == VKP_MSGEXIT || id == VKP_SENDEXIT || id == VKP_RCVEXIT || id == VKP_MSGDATA ||
         id == VKP_SENDDATA || id == VKP_RCVDATA;
}

void putNameParm(u8* at, i32 id, const char* name) {
  putStringHead(at, kNameParmLength, id, 48);
  memset(at + 20, ' ', 48);
  memcpy(at + 20, name, strnlen(name, 48));
}

u8* replyParmsRoom(PcmContext* ctx, i64 bytes, i32 count) {
  u8* const base = static_cast<u8*>(ctx->pReplyBuffer);
  PcfHeader h;
  memcpy(&h, base, sizeof h);
  const i64 at = h.StrucLength;
  if (at < VKCFH_LENGTH || at + bytes > ctx->BufferLength) return nullptr;
  h.ParameterCount = count;
  memcpy(base, &h, sizeof h);
  return base + at;
}

bool readParm(const u8* at, i64 left, Parm* out) {
  if (left < 16) return false;
  out->Type = get32(at);
  out->StrucLength = get32(at + 4);
  out->Id = get32(at + 8);
  const i64 fixed = out->Type == VKCFT_STRING ? 20 : out->Type == VKCFT_STRING_LIST ? 24 : 16;
  if (out->StrucLength < fixed || out->StrucLength > left) return false;
  if (out->Type == VKCFT_STRING) {
    out->Value = 0;
    out->StringLength = get32(at + 16);
    out->Data = at + 20;
  } else if (out->Type == VKCFT_STRING_LIST) {
    out->Value = get32(at + 16);  // Count
    out->StringLength = get32(at + 20);
    out->Data = at + 24;
  } else {
    out->Value = get32(at + 12);
    out->StringLength = 0;
    out->Data = at + 16;
  }
  return true;
}

void errorResponse(PcmContext* ctx, i32 reason, i32 parmId, i32 value) {
  i32 putReason = 0, second = 0;
  pcmSendNonDataReplyMsg(ctx, VKCC_FAILED, reason, parmId, value, VKCFC_NOT_LAST, &putReason,
                         &second);
}

bool parameterCountWithin(PcmContext* ctx, const PcfHeader* msg, i32 least, i32 most) {
  if (msg->ParameterCount < least) {
    errorResponse(ctx, VKRCCF_PARM_COUNT_TOO_SMALL);
    return false;
  }
  if (msg->ParameterCount > most) {
    errorResponse(ctx, VKRCCF_PARM_COUNT_TOO_BIG);
    return false;
  }
  return true;
}

bool readToTheEnd(PcmContext* ctx, i32 remaining) {
  if (remaining <= 0) return true;
  errorResponse(ctx, VKRCCF_MSG_LENGTH_ERROR);
  return false;
}

void errorIdentifierResponse(PcmContext* ctx, u16 function, u32 probe) {
  errorResponse(ctx, VKRC_UNEXPECTED_ERROR, kErrorIdentifier,
                static_cast<i32>(u32{function} * 65536u + probe));
}

void unexpected(PcmContext* ctx, u16 function, u32 probe, u32 value) {
  xcsPDCR(fn19::component, function, probe, 0, xcsMakeInserts(value), nullptr, 0);
  errorIdentifierResponse(ctx, function, probe);
}

void securityFromToken(const u8 token[32], u8 out[40]) {
  memset(out, 0, 40);
  const u32 n = token[0];
  if (token[31] != 11 || n < 3 || n > 30) return;
  out[0] = static_cast<u8>(n + 7);
  out[1] = 1;
  out[2] = token[1];
  out[3] = token[2];
  out[9] = 5;
  // Bytes 10 to n + 7 are the token's bytes 3 to n.
  memcpy(out + 10, token + 3, n - 2);
}

bool setRequester(PcmContext* ctx, LOS* los) {
  memset(los->UserIdentifier, ' ', sizeof los->UserIdentifier);
  memset(los->SecurityId, 0, sizeof los->SecurityId);
  if (ctx->pRequestMsgDesc != nullptr) {
    memcpy(los->UserIdentifier, ctx->pRequestMsgDesc->UserIdentifier, sizeof los->UserIdentifier);
    securityFromToken(ctx->pRequestMsgDesc->AccountingToken, los->SecurityId);
  }
  if ((ctx->Flags & PCMF_SCRIPT) == 0) {
    bool blank = true;
    for (char c : los->UserIdentifier) blank = blank && (c == ' ' || c == '\0');
    if (blank) {
      errorResponse(ctx, VKRC_NOT_AUTHORIZED);
      return false;
    }
  }
  return true;
}

}  // namespace pcm

using namespace pcm;

// Classes: 1 letters, digits, . / _ %; 2 blank; 3 "*"; 0 all else.
extern "C" VKSC_ENTRY const unsigned char valid_table[256] = {
    // 0x00-0x1F
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 0x20 blank ! " # $ % & ' ( ) * + , - . /
    2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0, 0, 0, 1, 1,
    // 0x30 0-9 : ; < = > ?
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0,
    // 0x40 @ A-O
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0x50 P-Z [ \ ] ^ _
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 1,
    // 0x60 ` a-o
    0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    // 0x70 p-z { | } ~ DEL
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0,
    // 0x80-0xFF: 0
};

extern "C" VKSC_ENTRY void pcmUnpackMsgParms(
    PcmContext* ctx, int32_t ParmCount, int32_t* pRemainingLength, void** ppParm,
    int32_t AllowedCount, const int32_t* AllowedIds, const int32_t* IdReasons,
    const int32_t* MaxLengths, int32_t* pForce, int32_t* pReplace, int32_t* pFoundCount,
    int32_t* FoundIds, int32_t* pIntCount, int32_t* IntValues, int32_t* pStringAreaLength,
    void* StringArea, int32_t* pCompCode, int32_t* pReason) {
  XTR_FUNCTION(fn19::pcmUnpackMsgParms);
  *pCompCode = VKCC_OK;
  *pReason = VKRC_NONE;
  const bool forceAccepted = pForce != nullptr && *pForce != 0;
  const bool replaceAccepted = pReplace != nullptr && *pReplace != 0;
  if (pForce != nullptr) *pForce = 0;
  if (pReplace != nullptr) *pReplace = 0;
  bool forceSeen = false, replaceSeen = false;
  const i64 capacity = std::max<i64>(AllowedCount, 0);
  const i64 areaCapacity = pStringAreaLength != nullptr ? *pStringAreaLength : 0;
  u8* area = static_cast<u8*>(StringArea);
  i64 found = 0, ints = 0, used = 0;
  bool failed = false;
  u32 overflowProbe = 0;
  auto overflow = [&](u32 probe, i64 have, i64 limit) {
    xcsPDCR(fn19::pcmUnpackMsgParms, probe, 0,
            xcsMakeInserts(static_cast<u32>(have), static_cast<u32>(limit)), nullptr, 0);
    if (overflowProbe == 0) overflowProbe = probe;
  };
  auto refuse = [&](i32 reason, i32 id) {
    errorResponse(ctx, reason, kParmInError, id);
    failed = true;
  };
  // FORCE and REPLACE: once each, 0 or 1.
  auto flag = [&](i32 id, i32 value, i32 valueError, bool* seen, int32_t* out) {
    if (*seen) {
      refuse(VKRCCF_CFIN_DUPLICATE_PARM, id);
    } else if (value != 0 && value != 1) {
      refuse(valueError, id);
    } else {
      *out = value;
      *seen = true;
    }
  };
  auto recordId = [&](i32 id) {
    if (found >= capacity) {
      overflow(2, found + 1, capacity);
      return false;
    }
    FoundIds[found++] = id;
    return true;
  };

  u8* p = static_cast<u8*>(*ppParm);
  i64 remaining = *pRemainingLength;
  for (i32 left = ParmCount; left > 0; --left) {
    if (remaining < 16) {
      errorResponse(ctx, VKRCCF_MSG_LENGTH_ERROR);
      failed = true;
      break;
    }
    const i32 type = get32(p);
    const i64 strucLength = get32(p + 4);
    const i32 id = get32(p + 8);
    const i64 fixed = type == VKCFT_STRING ? 20 : type == VKCFT_STRING_LIST ? 24 : 16;
    if (strucLength < fixed || strucLength > remaining) {
      errorResponse(ctx, VKRCCF_MSG_LENGTH_ERROR);
      failed = true;
      break;
    }
    bool stop = false;
    switch (type) {
      case VKCFT_INTEGER: {
        if (strucLength != 16) {
          refuse(VKRCCF_CFIN_LENGTH_ERROR, id);
          stop = true;
          break;
        }
        const i32 value = get32(p + 12);
        if (forceAccepted && id == VKP_FORCE) {
          flag(id, value, VKRCCF_FORCE_VALUE_ERROR, &forceSeen, pForce);
        } else if (replaceAccepted && id == VKP_REPLACE) {
          flag(id, value, VKRCCF_REPLACE_VALUE_ERROR, &replaceSeen, pReplace);
        } else if (contains(FoundIds, found, id)) {
          refuse(VKRCCF_CFIN_DUPLICATE_PARM, id);
        } else if (!contains(AllowedIds, capacity, id)) {
          refuse(refusal(IdReasons, id, VKRCCF_CFIN_PARM_ID_ERROR), id);
        } else if (ints >= capacity) {
          overflow(1, ints + 1, capacity);
        } else if (recordId(id)) {
          IntValues[ints++] = value;
        }
        break;
      }
      case VKCFT_STRING: {
        const i64 length = get32(p + 16);
        if (strucLength % 4 != 0 || strucLength < roundUp4(20 + length)) {
          refuse(VKRCCF_CFST_LENGTH_ERROR, id);
          stop = true;
          break;
        }
        const i64 k = indexOf(AllowedIds, capacity, id);
        if (k < 0) {
          refuse(refusal(IdReasons, id, VKRCCF_CFST_PARM_ID_ERROR), id);
        } else if (contains(FoundIds, found, id)) {
          refuse(VKRCCF_CFST_DUPLICATE_PARM, id);
        } else if (length < 1 || length > MaxLengths[k]) {
          refuse(VKRCCF_CFST_STRING_LENGTH_ERR, id);
        } else if (isExitId(id) || area == nullptr) {
          recordId(id);
        } else {
          const i64 slot = MaxLengths[k] + (id == VKP_NAMES ? 8 : 0);
          if (used + slot > areaCapacity) {
            overflow(3, used + slot, areaCapacity);
          } else if (recordId(id)) {
            if (id == VKP_NAMES) {
              put32(area + used, 1);
              put32(area + used + 4, static_cast<i32>(length));
              memcpy(area + used + 8, p + 20, static_cast<size_t>(length));
              used += 8 + length;
            } else {
              memset(area + used, ' ', static_cast<size_t>(slot));
              memcpy(area + used, p + 20, static_cast<size_t>(length));
              used += slot;
            }
          }
        }
        break;
      }
      case VKCFT_STRING_LIST: {
        const i64 count = get32(p + 16);
        const i64 length = get32(p + 20);
        if (count < 0 || strucLength % 4 != 0 || strucLength < roundUp4(24 + count * length)) {
          refuse(VKRCCF_CFST_LENGTH_ERROR, id);
          stop = true;
          break;
        }
        const i64 k = indexOf(AllowedIds, capacity, id);
        if (k < 0 || (id != VKP_NAMES && !isExitId(id))) {
          refuse(refusal(IdReasons, id, VKRCCF_CFST_PARM_ID_ERROR), id);
        } else if (contains(FoundIds, found, id)) {
          refuse(VKRCCF_CFST_DUPLICATE_PARM, id);
        } else if (length < 0 || length > MaxLengths[k] || (length == 0 && id != VKP_NAMES)) {
          refuse(VKRCCF_CFST_STRING_LENGTH_ERR, id);
        } else if (id != VKP_NAMES || area == nullptr) {
          recordId(id);
        } else {
          const i64 need = 8 + count * length;
          if (used + need > areaCapacity) {
            overflow(3, used + need, areaCapacity);
          } else if (recordId(id)) {
            put32(area + used, static_cast<i32>(count));
            put32(area + used + 4, static_cast<i32>(length));
            memcpy(area + used + 8, p + 24, static_cast<size_t>(count * length));
            used += need;
          }
        }
        break;
      }
      default:
        // The walk goes on past a parameter of another type; it must then
        // end where the next one can start.
        if (strucLength % 4 != 0) {
          errorResponse(ctx, VKRCCF_MSG_LENGTH_ERROR);
          failed = true;
          stop = true;
          break;
        }
        refuse(VKRCCF_STRUCTURE_TYPE_ERROR, id);
        break;
    }
    if (stop) break;
    p += strucLength;
    remaining -= strucLength;
  }

  *ppParm = p;
  *pRemainingLength = static_cast<i32>(remaining);
  if (pFoundCount != nullptr) *pFoundCount = static_cast<i32>(found);
  if (pIntCount != nullptr) *pIntCount = static_cast<i32>(ints);
  if (pStringAreaLength != nullptr) *pStringAreaLength = static_cast<i32>(used);
  if (overflowProbe != 0) {
    errorIdentifierResponse(ctx, fn19::pcmUnpackMsgParms, overflowProbe);
    failed = true;
  }
  if (failed) commandFailed(pCompCode, pReason);
}

extern "C" VKSC_ENTRY void pcmUnpackIntList(PcmContext* ctx, int32_t* pRemainingLength,
                                            void** ppParm, int32_t AllValue, int32_t ExpectedId,
                                            int32_t AllowedCount, const int32_t* AllowedValues,
                                            int32_t* pOutCount, const int32_t** pOutValues,
                                            int32_t* pCompCode, int32_t* pReason) {
  XTR_FUNCTION(fn19::pcmUnpackIntList);
  *pCompCode = VKCC_OK;
  *pReason = VKRC_NONE;
  *pOutCount = 0;
  *pOutValues = nullptr;
  auto fail = [&](i32 reason, i32 parmId, i32 value) {
    errorResponse(ctx, reason, parmId, value);
    commandFailed(pCompCode, pReason);
  };
  u8* p = static_cast<u8*>(*ppParm);
  const i64 remaining = *pRemainingLength;
  if (remaining < 16) return fail(VKRCCF_MSG_LENGTH_ERROR, 0, 0);
  const i32 type = get32(p);
  const i64 strucLength = get32(p + 4);
  const i32 id = get32(p + 8);
  const i64 count = get32(p + 12);
  // The values are handed out in place: the list must lie within the
  // message and end on a 4-byte boundary.
  if (strucLength < 16 || strucLength > remaining || strucLength % 4 != 0) {
    return fail(VKRCCF_MSG_LENGTH_ERROR, 0, 0);
  }
  if (type != VKCFT_INTEGER_LIST) return fail(VKRCCF_STRUCTURE_TYPE_ERROR, kParmInError, id);
  if (id != ExpectedId) return fail(VKRCCF_CFIL_PARM_ID_ERROR, kParmInError, id);
  if (count < 0) return fail(VKRCCF_CFIL_COUNT_ERROR, kParmInError, id);
  if (strucLength < 16 + 4 * count) return fail(VKRCCF_CFIL_LENGTH_ERROR, kParmInError, id);

  const i32* values = reinterpret_cast<const i32*>(p + 16);
  if (AllValue != 0 && count == 1 && get32(p + 16) == AllValue) {
    *pOutCount = AllowedCount;
    *pOutValues = AllowedValues;
  } else {
    // A value is a duplicate when the same value comes again later: sort
    // (value, position) pairs once rather than compare every pair.
    std::vector<std::pair<i32, i64>> sorted(static_cast<size_t>(count));
    for (i64 i = 0; i < count; ++i) sorted[static_cast<size_t>(i)] = {get32(p + 16 + 4 * i), i};
    std::sort(sorted.begin(), sorted.end());
    std::vector<bool> again(static_cast<size_t>(count), false);
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
      if (sorted[i].first == sorted[i + 1].first) again[static_cast<size_t>(sorted[i].second)] = true;
    }
    bool error = false;
    for (i64 i = 0; i < count; ++i) {
      const i32 v = get32(p + 16 + 4 * i);
      if (again[static_cast<size_t>(i)]) {
        errorResponse(ctx, VKRCCF_CFIL_DUPLICATE_VALUE, kSelectorInError, v);
        error = true;
      } else if (!error && (v == 0 || !contains(AllowedValues, AllowedCount, v))) {
        errorResponse(ctx, VKRC_SELECTOR_ERROR, kSelectorInError, v);
        error = true;
      }
    }
    if (error) {
      commandFailed(pCompCode, pReason);
      return;
    }
    *pOutCount = static_cast<i32>(count);
    *pOutValues = values;
  }
  *ppParm = p + strucLength;
  *pRemainingLength = static_cast<i32>(remaining - strucLength);
}

extern "C" VKSC_ENTRY int32_t pcmCheckValidNameVKM(const char* name, int32_t length,
                                                   int32_t AllowBlank, int32_t AllowGeneric,
                                                   int32_t* pGenericLength) {
  if (length < 0 || length > 48) return 0;
  auto cls = [&](i32 i) { return valid_table[static_cast<u8>(name[i])]; };
  i32 i = 0;
  while (i < length && cls(i) == 1) ++i;
  bool generic = false;
  if (i < length) {
    const u8 first = cls(i);
    if (first == 0) return 0;
    for (i32 j = i + 1; j < length; ++j) {
      if (cls(j) != 2 && cls(j) != 0) return 0;
    }
    if (first == 2) {
      if (i == 0 && AllowBlank == 0) return 0;
    } else {
      if (AllowGeneric == 0) return 0;
      generic = true;
      if (pGenericLength != nullptr) *pGenericLength = i;
    }
  }
  if (AllowGeneric != 0 && !generic && pGenericLength != nullptr) *pGenericLength = -1;
  return 1;
}

extern "C" VKSC_ENTRY int32_t pcmCheckValidNameCClusSdr(const char* name, int32_t length,
                                                        int32_t /*AllowBlank*/,
                                                        int32_t /*AllowGeneric*/,
                                                        int32_t* /*pGenericLength*/) {
  static constexpr char kQMgrNameToken[] = "+QMNAME+";
  constexpr i32 kQMgrNameTokenLength = sizeof kQMgrNameToken - 1;
  if (length < 0 || length >= 21) return 0;
  const char* at = nullptr;
  for (i32 i = 0; i + kQMgrNameTokenLength <= length && at == nullptr; ++i) {
    if (memcmp(name + i, kQMgrNameToken, kQMgrNameTokenLength) == 0) at = name + i;
  }
  if (at == nullptr) return 0;
  auto passes = [](const char* part, i32 partLength) {
    char padded[20];
    memset(padded, ' ', sizeof padded);
    memcpy(padded, part, static_cast<size_t>(partLength));
    return pcmCheckValidNameVKM(padded, 20, 0, 0, nullptr) == 1;
  };
  const i32 before = static_cast<i32>(at - name);
  if (before > 0 && !passes(name, before)) return 0;
  const char* suffix = at + kQMgrNameTokenLength;
  i32 suffixLength = 0;
  while (suffix + suffixLength < name + length && suffix[suffixLength] != '\0') ++suffixLength;
  bool blank = true;
  for (i32 i = 0; i < suffixLength; ++i) blank = blank && suffix[i] == ' ';
  return blank || passes(suffix, suffixLength) ? 1 : 0;
}

extern "C" VKSC_ENTRY int32_t pcmCheckQualifiedName(const char* /*value*/, int32_t /*length*/,
                                                    int32_t /*options*/) {
  return 1;
}
