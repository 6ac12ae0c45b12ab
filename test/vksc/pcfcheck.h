// What every result of uscParse must satisfy, checked independently of the
// parser: a message whose header and parameter lengths a reader of command
// messages accepts and that fills exactly its length, or a parse reason
// with a sane error record; and a well-formed message's header and items,
// to hold against what the interface library's reader makes of it.  Shared
// by the parser's tests, the mutation driver and the libFuzzer target, so
// it depends on vksc.h alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "pcfitem.h"
#include "vksc.h"
#include "vkscrc.h"

namespace vkscpcf {

inline int32_t at32(const unsigned char* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Empty when the message of `length` bytes is well formed, else why not.
inline std::string malformed(const unsigned char* m, int64_t length) {
  if (length < VKCFH_LENGTH || length > USC_PARSE_BUFFER_LENGTH) return "length out of range";
  if (at32(m) != VKCFT_COMMAND || at32(m + 4) != VKCFH_LENGTH || at32(m + 8) != 1 ||
      at32(m + 16) != 1 || at32(m + 20) != 1 || at32(m + 24) != 0 || at32(m + 28) != 0) {
    return "header fields";
  }
  const int32_t count = at32(m + 32);
  if (count < 0) return "negative ParameterCount";
  int64_t offset = VKCFH_LENGTH;
  for (int32_t i = 0; i < count; ++i) {
    if (offset + 8 > length) return "parameter " + std::to_string(i) + " past the end";
    const unsigned char* p = m + offset;
    const int32_t type = at32(p);
    const int64_t struc = at32(p + 4);
    if (struc < 16 || struc % 4 != 0 || offset + struc > length) {
      return "parameter " + std::to_string(i) + " StrucLength " + std::to_string(struc);
    }
    switch (type) {
      case VKCFT_INTEGER:
        if (struc != 16) return "integer StrucLength";
        break;
      case VKCFT_STRING: {
        const int64_t n = struc >= 20 ? at32(p + 16) : -1;
        if (struc < 20 || at32(p + 12) != 0 || n <= 0 || 20 + n > struc || (20 + n + 3) / 4 * 4 != struc) {
          return "string lengths";
        }
        for (int64_t k = 20 + n; k < struc; ++k) {
          if (p[k] != 0) return "string fill not zero";
        }
        break;
      }
      case VKCFT_INTEGER_LIST: {
        const int64_t n = at32(p + 12);
        if (n < 1 || 16 + 4 * n != struc) return "integer list lengths";
        break;
      }
      case VKCFT_STRING_LIST: {
        if (struc < 28) return "string list StrucLength";
        const int64_t n = at32(p + 16);
        const int64_t w = at32(p + 20);
        if (at32(p + 12) != 0 || n < 0 || w < 0 || (n > 0 && w == 0) ||
            (28 + n * w + 3) / 4 * 4 != struc) {
          return "string list lengths";
        }
        for (int64_t k = 24 + n * w; k < struc; ++k) {
          if (p[k] != 0) return "string list fill not zero";
        }
        break;
      }
      default:
        return "parameter type " + std::to_string(type);
    }
    offset += struc;
  }
  if (offset != length) return "parameters end at " + std::to_string(offset);
  return {};
}

// The header and the items of a message that malformed() accepts: lists
// give one item per value or entry, each entry its whole width.
inline Read items(const unsigned char* m) {
  Read r;
  r.compCode = r.reason = 0;
  constexpr int kHeaderAt[6] = {0, 12, 16, 20, 24, 28};
  for (int i = 0; i < 6; ++i) r.header[i] = at32(m + kHeaderAt[i]);
  const int32_t count = at32(m + 32);
  const unsigned char* p = m + VKCFH_LENGTH;
  for (int32_t n = 0; n < count; p += at32(p + 4), ++n) {
    const int32_t id = at32(p + 8);
    switch (at32(p)) {
      case VKCFT_INTEGER:
        r.items.push_back({id, kItemInteger, at32(p + 12), {}, 0});
        break;
      case VKCFT_STRING:
        r.items.push_back({id, kItemString, 0,
                           std::string(reinterpret_cast<const char*>(p) + 20, at32(p + 16)),
                           at32(p + 12)});
        break;
      case VKCFT_INTEGER_LIST:
        for (int32_t k = 0; k < at32(p + 12); ++k) {
          r.items.push_back({id, kItemInteger, at32(p + 16 + 4 * k), {}, 0});
        }
        break;
      default: {  // VKCFT_STRING_LIST
        const int32_t width = at32(p + 20);
        for (int32_t k = 0; k < at32(p + 16); ++k) {
          r.items.push_back({id, kItemString, 0,
                             std::string(reinterpret_cast<const char*>(p) + 24 + k * width,
                                         static_cast<size_t>(width)),
                             at32(p + 12)});
        }
        break;
      }
    }
  }
  return r;
}

// Empty when a failed parse's reason and error record are sane.
inline std::string badFailure(uint32_t reason, const int32_t* error, size_t textLength) {
  switch (reason) {
    case 0x8405: case 0x8410: case 0x8411: case 0x8412: case 0x8413:
    case 0x8421:
    case 0x8428:
    case 0x8554:
    case 0x8555:
    case ocmRC_STORAGE_NOT_AVAILABLE:
    case ocmRC_UNEXPECTED_ERROR:
      break;
    default:
      return "reason " + std::to_string(reason);
  }
  if (error[USC_ERR_LENGTH] < 0 || static_cast<size_t>(error[USC_ERR_LENGTH]) > textLength) {
    return "err_length " + std::to_string(error[USC_ERR_LENGTH]);
  }
  if (error[USC_ERR_CMD_NAME] < 0 || error[USC_ERR_CMD_NAME] > USC_ERRCMD_END) return "verb code";
  if (error[USC_ERR_TYPE_NAME] < 0 || error[USC_ERR_TYPE_NAME] > USC_ERROBJ_SECURITY) return "object code";
  if (error[USC_ERR_TYPE_CHANNEL] < 0 || error[USC_ERR_TYPE_CHANNEL] > USC_ERRCHL_CLUSRCVR) {
    return "channel code";
  }
  return {};
}

}  // namespace vkscpcf
