// Test support for the kernel utilities: a session anchor in a real
// session set of a shared subpool, as the control commands and the
// controller make one, with labpSessionAnchor pointing at it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "vkmtest.h"
#include "zsl.h"
#include "zut.h"

namespace zuttest {

// Lines of a stanza built as the ini layer delivers them: a header line,
// then one attribute line a key (a null value is a key without "=").
struct Stanza {
  std::vector<StanzaLine> lines;
  std::vector<std::string> text;
  Stanza(const char* name, std::vector<std::pair<const char*, const char*>> attrs) {
    lines.reserve(attrs.size() + 1);
    text.reserve(2 * attrs.size() + 1);
    text.emplace_back(name);
    lines.push_back({text.back().data(), nullptr, nullptr, xcsLINE_STANZA, 1, nullptr});
    u32 n = 2;
    for (auto [k, v] : attrs) {
      text.emplace_back(k);
      char* key = text.back().data();
      char* value = nullptr;
      if (v != nullptr) {
        text.emplace_back(v);
        value = text.back().data();
      }
      lines.push_back({key, value, nullptr, xcsLINE_ATTRIBUTE, n++, nullptr});
    }
    for (size_t i = 0; i + 1 < lines.size(); ++i) lines[i].Next = &lines[i + 1];
  }
  StanzaLine* header() { return &lines[0]; }
};

// A shared subpool with its session anchor, made as the control commands
// make it (status 1 here), and labpSessionAnchor pointing at it.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE, xcsATTR_NONPERSISTENT, "ZUTCFG", nullptr,
                            &subpool_),
              0u);
    ASSERT_EQ(zslCreateSessionAnchor(subpool_, vkmtest::dataRoot().c_str(), "QMR", "QMR", 1,
                                     &anchor_),
              0u);
    ASSERT_EQ(labpSessionAnchor, anchor_);
    set_ = anchor_->SessionSet;
    ctx_ = new IniCallbackContext;
    zutInitIniContext(ctx_, subpool_, file_, zutINI_READ, 0, zutINI_QM, "QMR");
  }
  void TearDown() override {
    delete ctx_;
    labpSessionAnchor = anchor_;
    EXPECT_EQ(zslDestroySessionAnchor(&anchor_), 0u);
    labpSessionAnchor = nullptr;
    xcsTerminate(subpool_, xcsTERM_DESTROY);
  }
  i32* slots() { return labpSessionAnchor->Tuning.Value; }

  using Stanza = zuttest::Stanza;
  u32 read(u32 (*cb)(void*, StanzaLine*, StanzaLine*, StanzaLine*), Stanza& s) {
    return cb(ctx_, s.header(), s.header(), &s.lines.back());
  }

  HSUBPOOL subpool_{};
  HSHMEMS set_ = NULL_HSHMEMS;
  LSAB* anchor_ = nullptr;
  IniCallbackContext* ctx_ = nullptr;
  char file_[16] = "qm.ini";
};

}  // namespace zuttest
