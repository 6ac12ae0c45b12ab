// Support of the bag tests: a bag made for a test and deleted after it, and
// the results of a bag call as one value that gtest prints.
#pragma once

#include <string>
#include <vector>

#include "api_support.h"
#include "zai.h"

namespace bagtest {

// A call's outcome: CompCode and Reason.
struct Result {
  VKLONG CompCode = -1;
  VKLONG Reason = -1;
  bool operator==(const Result&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << r.CompCode << "/" << r.Reason;
}
inline constexpr Result kOk{VKCC_OK, VKRC_NONE};
inline Result failed(VKLONG reason) { return {VKCC_FAILED, reason}; }
inline Result warned(VKLONG reason) { return {VKCC_WARNING, reason}; }

// A bag of the application's, deleted when the object goes unless the
// test deleted it.
class Bag {
 public:
  explicit Bag(VKLONG options = 0) {
    VKLONG cc = -1, rc = -1;
    vkCreateBag(options, &handle_, &cc, &rc);
    ok_ = cc == VKCC_OK;
  }
  ~Bag() {
    if (handle_ > 0) {
      VKLONG cc, rc;
      vkDeleteBag(&handle_, &cc, &rc);
    }
  }
  Bag(const Bag&) = delete;
  Bag& operator=(const Bag&) = delete;
  bool ok() const { return ok_; }
  VKHBAG handle() const { return handle_; }
  VKHBAG* address() { return &handle_; }
  // The record, for the core operations.
  zaiBAG* record() const {
    zaiBAG* b = nullptr;
    zaiBagFromHandle(handle_, &b);
    return b;
  }

  Result addInteger(VKLONG selector, VKLONG value) const {
    Result r;
    vkAddInteger(handle_, selector, value, &r.CompCode, &r.Reason);
    return r;
  }
  Result addString(VKLONG selector, const std::string& s) const {
    Result r;
    vkAddString(handle_, selector, static_cast<VKLONG>(s.size()), s.data(), &r.CompCode, &r.Reason);
    return r;
  }
  VKLONG count(VKLONG selector = SEL_ANY) const {
    VKLONG n = -1;
    Result r;
    vkCountItems(handle_, selector, &n, &r.CompCode, &r.Reason);
    return r == kOk ? n : -1;
  }
  // The integer under a selector and index; -99999 when it cannot be read.
  VKLONG integer(VKLONG selector, VKLONG index = INDEX_NONE) const {
    VKLONG v = -99999;
    Result r;
    vkInquireInteger(handle_, selector, index, &v, &r.CompCode, &r.Reason);
    return r == kOk ? v : -99999;
  }
  std::string string(VKLONG selector, VKLONG index = INDEX_NONE) const {
    char buffer[256];
    VKLONG length = 0;
    Result r;
    vkInquireString(handle_, selector, index, sizeof buffer, buffer, &length, nullptr, &r.CompCode,
                    &r.Reason);
    return r == kOk ? std::string(buffer, static_cast<size_t>(length))
                    : "<" + std::to_string(r.Reason) + ">";
  }
  // Every item's selector in bag order.
  std::vector<VKLONG> selectors() const {
    std::vector<VKLONG> all;
    const VKLONG n = count();
    for (VKLONG i = 0; i < n; ++i) {
      VKLONG selector = 0, type = 0;
      Result r;
      vkInquireItemInfo(handle_, SEL_ANY, i, &selector, &type, &r.CompCode, &r.Reason);
      all.push_back(r == kOk ? selector : -99999);
    }
    return all;
  }
  // The user items' selectors in bag order.
  std::vector<VKLONG> userSelectors() const {
    std::vector<VKLONG> all;
    for (VKLONG s : selectors()) {
      if (s >= 0) all.push_back(s);
    }
    return all;
  }

 private:
  VKHBAG handle_ = BAG_HANDLE_NONE;
  bool ok_ = false;
};

// The selectors of a new bag's system items, in their order.
inline const std::vector<VKLONG> kSystemOrder = {SYS_BAG_OPTIONS, SYS_TYPE,           SYS_CCSID,
                                                 SYS_COMMAND,     SYS_MSG_SEQ_NUMBER, SYS_CONTROL,
                                                 SYS_COMP_CODE,   SYS_REASON};

}  // namespace bagtest
