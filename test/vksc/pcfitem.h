// A command message as its reader sees it: the header's fields and every
// parameter as items, a list giving one item per value or entry in list
// order.  Declared apart from both message headers (vksc.h and the
// interface library's zai.h each declare the message structures), so that
// each side's reader can produce it and the tests compare the two.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vkscpcf {

inline constexpr int32_t kItemInteger = 1;
inline constexpr int32_t kItemString = 2;

struct Item {
  int32_t selector = 0;
  int32_t type = 0;  // kItemInteger or kItemString
  int32_t value = 0;  // an integer's
  std::string text;   // a string's bytes, a list entry's whole width
  int32_t ccsid = 0;  // a string's
  bool operator==(const Item&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Item& i) {
  if (i.type == kItemInteger) return os << "[" << i.selector << " = " << i.value << "]";
  if (i.type != kItemString) return os << "[" << i.selector << " of type " << i.type << "]";
  return os << "[" << i.selector << " = '" << i.text << "' ccsid " << i.ccsid << "]";
}

struct Read {
  int32_t compCode = -1;
  int32_t reason = -1;
  // The header: Type, Command, MsgSeqNumber, Control, CompCode, Reason.
  int32_t header[6] = {-1, -1, -1, -1, -1, -1};
  std::vector<Item> items;
};

}  // namespace vkscpcf
