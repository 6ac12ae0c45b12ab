// Support of the command-message tests: a message laid out by hand, field
// by field, independently of the library's writers, to compare the
// library's output with and to feed its reader.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bag_support.h"

namespace pcftest {

// Each builder method appends to the same byte vector and returns the object, so a message is one
// chain of calls in wire order. Nothing checks that the header's count matches the parameters
// appended after it, which lets a caller build malformed messages on purpose.
class Msg {
 public:
  Msg& word(std::int32_t w) {
    const auto* p = reinterpret_cast<const unsigned char*>(&w);
    bytes_.insert(bytes_.end(), p, p + 4);
    return *this;
  }
  Msg& words(std::initializer_list<std::int32_t> ws) {
    for (std::int32_t w : ws) word(w);
    return *this;
  }
  Msg& raw(const std::string& s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Msg& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  // The 36-byte header.
  Msg& header(std::int32_t type, std::int32_t command, std::int32_t count, std::int32_t seq = 1,
              std::int32_t control = 1, std::int32_t compCode = 0, std::int32_t reason = 0) {
    // The count is the third argument but the last word, at byte 32; the fixed 36 and 1 sit at
    // bytes 4 and 8, where a patch can spoil them.
    return words({type, 36, 1, command, seq, control, compCode, reason, count});
  }
  Msg& integer(std::int32_t parameter, std::int32_t value) {
    return words({3, 16, parameter, value});
  }
  Msg& string(std::int32_t parameter, std::int32_t ccsid, const std::string& s) {
    const std::int32_t length = static_cast<std::int32_t>(s.size());
    // Rounds up to a multiple of four while the length word keeps the true size: five characters
    // give (20 + 5 + 3) / 4 * 4 = 28, so three zero bytes follow the text.
    const std::int32_t struc = (20 + length + 3) / 4 * 4;
    words({4, struc, parameter, ccsid, length}).raw(s);
    return zeros(static_cast<size_t>(struc - 20 - length));
  }
  Msg& integers(std::int32_t parameter, std::initializer_list<std::int32_t> values) {
    words({5, 16 + 4 * static_cast<std::int32_t>(values.size()), parameter,
           static_cast<std::int32_t>(values.size())});
    for (std::int32_t v : values) word(v);
    return *this;
  }
  Msg& strings(std::int32_t parameter, std::int32_t ccsid, std::int32_t width,
               std::initializer_list<std::string> values) {
    const std::int32_t count = static_cast<std::int32_t>(values.size());
    const std::int32_t struc = (24 + count * width + 3) / 4 * 4;
    words({6, struc, parameter, ccsid, count, width});
    // No value may be longer than the width, because the subtraction is unsigned and would wrap to
    // a huge count of zeros.
    for (const std::string& v : values) raw(v).zeros(static_cast<size_t>(width) - v.size());
    return zeros(static_cast<size_t>(struc - 24 - count * width));
  }
  // Overwrites the word at a byte offset.
  Msg& patch(size_t offset, std::int32_t w) {
    // The word must already lie within the message, since nothing grows here. After a 36-byte
    // header, offset 40 is the first parameter's StrucLength.
    memcpy(bytes_.data() + offset, &w, 4);
    return *this;
  }
  Msg& truncate(size_t n) {
    bytes_.resize(n);
    return *this;
  }

  const std::vector<unsigned char>& bytes() const { return bytes_; }
  VKLONG length() const { return static_cast<VKLONG>(bytes_.size()); }
  const void* data() const { return bytes_.data(); }

 private:
  std::vector<unsigned char> bytes_;
};

// What the library writes for a bag: the bytes, DataLength, the message
// type and format, and the result.
struct Written {
  std::vector<unsigned char> Bytes;
  VKLONG DataLength = -1;
  VKLONG MessageType = -1;
  std::string Format;
  bagtest::Result Result;
};

inline Written write(const bagtest::Bag& bag, VKLONG command, VKLONG bufferLength = 4096) {
  Written w;
  // At least one byte is allocated, so a length of 0 still passes a real pointer; the 0xEE filler
  // shows which bytes were left untouched.
  std::vector<unsigned char> buffer(static_cast<size_t>(bufferLength > 0 ? bufferLength : 1), 0xEE);
  char format[8];
  memset(format, '?', sizeof format);
  zaiBagToPCFMsg(bag.record(), command, bufferLength, buffer.data(), &w.DataLength, &w.MessageType,
                 format, &w.Result.CompCode, &w.Result.Reason);
  w.Format.assign(format, 8);
  // Only a successful write is cut to its length; after a failure Bytes holds the whole buffer,
  // filler included.
  if (w.Result.CompCode == VKCC_OK) buffer.resize(static_cast<size_t>(w.DataLength));
  w.Bytes = buffer;
  return w;
}

// A readable picture of a message's words for failure output.
inline std::string hex(const std::vector<unsigned char>& b) {
  std::string s;
  char piece[4];
  for (size_t i = 0; i < b.size(); ++i) {
    snprintf(piece, sizeof piece, "%02x", b[i]);
    s += piece;
    if (i % 4 == 3) s += ' ';
  }
  return s;
}

}  // namespace pcftest
