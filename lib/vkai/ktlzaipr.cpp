// Reading a command message into a bag (zaiPCFMsgToBag) and its readers.
//
// A message is outside input: anything that can put a message on a queue
// shapes it.  So every length, count and offset is checked in 64 bits
// against what is left of the message before anything is read or
// allocated from it, and a read that fails leaves the bag with its system
// items only (set from the header when the header was read): a bag holds
// a whole message or none of its parameters.  One more bound stops a small
// message from making a huge bag: a read makes at most one item per byte
// of the message, which only a list of zero-width strings could pass.
#include <cstring>

#include "zai.h"

namespace {

i32 wordAt(const void* base, std::uint64_t offset) {
  i32 v;
  memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
  return v;
}

// The fixed part of each parameter type; 0 for a type that is none.
std::uint64_t fixedPart(i32 type) {
  switch (type) {
    case VKCFT_INTEGER:
      return sizeof(PcfIntegerParm);
    case VKCFT_STRING:
      return sizeof(PcfStringParm);
    case VKCFT_INTEGER_LIST:
      return sizeof(PcfIntegerListParm);
    case VKCFT_STRING_LIST:
      return sizeof(PcfStringListParm);
    default:
      return 0;
  }
}

// A parameter's selector: never negative, and in the range of its type
// when the bag checks selectors.
bool selectorTaken(zaiBAG* bag, i32 parameter, VKLONG type, VKLONG* compCode, VKLONG* reason) {
  if (parameter < 0) {
    zai::fail(compCode, reason, VKRC_SELECTOR_OUT_OF_RANGE);
    return false;
  }
  zaiCheckSelector(bag, parameter, type, compCode, reason);
  return *reason == VKRC_NONE;
}

bool malformed(VKLONG* compCode, VKLONG* reason) {
  zai::fail(compCode, reason, VKRC_BAG_CONVERSION_ERROR);
  return false;
}

// The readers' work, with the number of items the read may still make.
void readInteger(const void* p, zaiBAG* bag, std::uint64_t* budget, VKLONG* compCode,
                 VKLONG* reason) {
  PcfIntegerParm parm;
  memcpy(&parm, p, sizeof parm);
  if (parm.Type != VKCFT_INTEGER || parm.StrucLength != 16 || *budget < 1) {
    malformed(compCode, reason);
    return;
  }
  if (!selectorTaken(bag, parm.Parameter, ITEM_INTEGER, compCode, reason)) return;
  *budget -= 1;
  zaiAddInteger(bag, parm.Parameter, parm.Value, compCode, reason);
}

void readString(const void* p, zaiBAG* bag, std::uint64_t* budget, VKLONG* compCode,
                VKLONG* reason) {
  PcfStringParm parm;
  memcpy(&parm, p, sizeof parm);
  if (parm.Type != VKCFT_STRING || parm.StrucLength % 4 != 0 || parm.StringLength < 0 ||
      std::int64_t{parm.StrucLength} < 20 + std::int64_t{parm.StringLength} || *budget < 1) {
    malformed(compCode, reason);
    return;
  }
  if (!selectorTaken(bag, parm.Parameter, ITEM_STRING, compCode, reason)) return;
  *budget -= 1;
  zaiAddString(bag, parm.Parameter, parm.StringLength,
               static_cast<const char*>(p) + sizeof(PcfStringParm), parm.CodedCharSetId, compCode,
               reason);
}

void readIntegerList(const void* p, zaiBAG* bag, std::uint64_t* budget, VKLONG* compCode,
                     VKLONG* reason) {
  PcfIntegerListParm parm;
  memcpy(&parm, p, sizeof parm);
  if (parm.Type != VKCFT_INTEGER_LIST || parm.StrucLength % 4 != 0 || parm.Count < 0 ||
      std::int64_t{parm.StrucLength} < 16 + 4 * std::int64_t{parm.Count} ||
      static_cast<std::uint64_t>(parm.Count) > *budget) {
    malformed(compCode, reason);
    return;
  }
  if (!selectorTaken(bag, parm.Parameter, ITEM_INTEGER, compCode, reason)) return;
  *budget -= static_cast<std::uint64_t>(parm.Count);
  for (i32 i = 0; i < parm.Count && *reason == VKRC_NONE; ++i) {
    zaiAddInteger(bag, parm.Parameter, wordAt(p, sizeof parm + 4 * std::uint64_t(i)), compCode,
                  reason);
  }
}

void readStringList(const void* p, zaiBAG* bag, std::uint64_t* budget, VKLONG* compCode,
                    VKLONG* reason) {
  PcfStringListParm parm;
  memcpy(&parm, p, sizeof parm);
  if (parm.Type != VKCFT_STRING_LIST || parm.StrucLength % 4 != 0 || parm.Count < 0 ||
      parm.StringLength < 0 ||
      std::int64_t{parm.StrucLength} <
          24 + std::int64_t{parm.Count} * std::int64_t{parm.StringLength} ||
      static_cast<std::uint64_t>(parm.Count) > *budget) {
    malformed(compCode, reason);
    return;
  }
  if (!selectorTaken(bag, parm.Parameter, ITEM_STRING, compCode, reason)) return;
  *budget -= static_cast<std::uint64_t>(parm.Count);
  const char* element = static_cast<const char*>(p) + sizeof parm;
  for (i32 i = 0; i < parm.Count && *reason == VKRC_NONE; ++i) {
    zaiAddString(bag, parm.Parameter, parm.StringLength,
                 element + std::uint64_t(i) * static_cast<std::uint64_t>(parm.StringLength),
                 parm.CodedCharSetId, compCode, reason);
  }
}

// The parameters after the header, each checked against what is left of
// the message before it is read.
void readParameters(std::uint64_t length, const unsigned char* message, i32 count, zaiBAG* bag,
                    VKLONG* compCode, VKLONG* reason) {
  std::uint64_t offset = sizeof(PcfHeader);
  std::uint64_t budget = length;
  for (i32 n = 0; n < count && *reason == VKRC_NONE; ++n) {
    if (length - offset < 8) {
      malformed(compCode, reason);
      return;
    }
    const i32 type = wordAt(message, offset);
    const i32 strucLength = wordAt(message, offset + 4);
    const std::uint64_t fixed = fixedPart(type);
    if (fixed == 0 || strucLength < 0 || static_cast<std::uint64_t>(strucLength) < fixed ||
        static_cast<std::uint64_t>(strucLength) > length - offset) {
      malformed(compCode, reason);
      return;
    }
    const unsigned char* parm = message + offset;
    switch (type) {
      case VKCFT_INTEGER:
        readInteger(parm, bag, &budget, compCode, reason);
        break;
      case VKCFT_STRING:
        readString(parm, bag, &budget, compCode, reason);
        break;
      case VKCFT_INTEGER_LIST:
        readIntegerList(parm, bag, &budget, compCode, reason);
        break;
      default:
        readStringList(parm, bag, &budget, compCode, reason);
        break;
    }
    offset += static_cast<std::uint64_t>(strucLength);
  }
}

// A reader called on its own may make as many items as its structure has
// bytes.
std::uint64_t ownBudget(const void* parm) {
  const i32 strucLength = wordAt(parm, 4);
  return strucLength > 0 ? static_cast<std::uint64_t>(strucLength) : 0;
}

}  // namespace

XCS_API void zaiReadPCFHeader(const void* header, zaiBAG* bag, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiReadPCFHeader);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  PcfHeader h;
  memcpy(&h, header, sizeof h);
  if (h.StrucLength != sizeof(PcfHeader) || h.Version != 1 || h.ParameterCount < 0) {
    malformed(compCode, reason);
    return;
  }
  const struct {
    VKLONG Selector;
    i32 Value;
  } fields[] = {
      {SYS_TYPE, h.Type},       {SYS_COMMAND, h.Command},    {SYS_MSG_SEQ_NUMBER, h.MsgSeqNumber},
      {SYS_CONTROL, h.Control}, {SYS_COMP_CODE, h.CompCode}, {SYS_REASON, h.Reason}};
  for (const auto& f : fields) {
    zaiSetInteger(bag, f.Selector, INDEX_NONE, f.Value, compCode, reason);
    if (*reason != VKRC_NONE) return;
  }
}

XCS_API void zaiReadPCFIntParm(const void* parm, zaiBAG* bag, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiReadPCFIntParm);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  std::uint64_t budget = ownBudget(parm);
  readInteger(parm, bag, &budget, compCode, reason);
}

XCS_API void zaiReadPCFStringParm(const void* parm, zaiBAG* bag, VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiReadPCFStringParm);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  std::uint64_t budget = ownBudget(parm);
  readString(parm, bag, &budget, compCode, reason);
}

XCS_API void zaiReadPCFIntListParm(const void* parm, zaiBAG* bag, VKLONG* compCode,
                                   VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiReadPCFIntListParm);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  std::uint64_t budget = ownBudget(parm);
  readIntegerList(parm, bag, &budget, compCode, reason);
}

XCS_API void zaiReadPCFStringListParm(const void* parm, zaiBAG* bag, VKLONG* compCode,
                                      VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiReadPCFStringListParm);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  std::uint64_t budget = ownBudget(parm);
  readStringList(parm, bag, &budget, compCode, reason);
}

XCS_API void zaiPCFMsgToBag(VKLONG messageLength, const void* message, zaiBAG* bag,
                            VKLONG* compCode, VKLONG* reason) {
  XTR_FUNCTION(fn25::zaiPCFMsgToBag);
  *compCode = VKCC_OK;
  *reason = VKRC_NONE;
  // The bag's character set outlives the read; everything else goes.
  const VKLONG ccsid = zai::systemValue(bag, SYS_CCSID);
  zaiClearBag(bag, compCode, reason);
  if (*reason != VKRC_NONE) return;
  if (ccsid != 0) {
    zaiSetInteger(bag, SYS_CCSID, INDEX_NONE, ccsid, compCode, reason);
    if (*reason != VKRC_NONE) return;
  }
  if (message == nullptr || messageLength < static_cast<VKLONG>(sizeof(PcfHeader))) {
    malformed(compCode, reason);
  } else {
    zaiReadPCFHeader(message, bag, compCode, reason);
    if (*reason == VKRC_NONE) {
      readParameters(static_cast<std::uint64_t>(messageLength),
                     static_cast<const unsigned char*>(message), wordAt(message, 32), bag, compCode,
                     reason);
    }
  }
  if (*reason != VKRC_NONE) {
    VKLONG cc = VKCC_OK;
    VKLONG rc = VKRC_NONE;
    zaiTruncateBag(bag, 0, &cc, &rc);
  }
  if (zai::detailTraceOn()) zaiTraceBagContents(fn25::component, fn25::zaiPCFMsgToBag, bag);
  XTR_SET_RC(static_cast<u32>(*reason));
}
