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

// A shared subpool with a session set whose first block is the session
// anchor, as the control commands and the controller make it.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(xcsInitialize(xcsSCOPE_CREATE, xcsATTR_NONPERSISTENT, "ZUTCFG", nullptr,
                            &subpool_),
              0u);
    HSHMEMB first = NULL_HSHMEMB;
    HMTX mutex = NULL_HMTX;
    ASSERT_EQ(xcsCreateSharedMemSet2(subpool_, zslSESSION_SET_NAME, nullptr, 0,
                                     zslSESSION_SET_SIZE, zslSESSION_ANCHOR_SIZE, 0, &set_, &first,
                                     &mutex),
              0u);
    xcsReleaseMutexSemFn(&mutex);
    void* p = nullptr;
    ASSERT_EQ(xcsHSHMEMBtoPTRFn(&first, &p), 0u);
    auto* a = static_cast<LSAB*>(p);
    memset(a, 0, sizeof *a);
    memset(&a->Tuning, 0xFF, sizeof a->Tuning);
    a->SessionSet = set_;
    a->RestrictedMode = NULL_HSHMEMB;
    strcpy(a->DirectoryName, "QMR");
    memcpy(a->EyeCatcher, "LSAB", 4);
    labpSessionAnchor = a;
    ctx_ = new IniCallbackContext;
    zutInitIniContext(ctx_, subpool_, file_, zutINI_READ, 0, zutINI_QM, "QMR");
  }
  void TearDown() override {
    delete ctx_;
    labpSessionAnchor = nullptr;
    EXPECT_EQ(xcsDestroySharedMemSet(set_, 0), 0u);
    xcsTerminate(subpool_, xcsTERM_DESTROY);
  }
  i32* slots() { return labpSessionAnchor->Tuning.Value; }

  // Lines of a stanza built as the ini layer delivers them.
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
  u32 read(u32 (*cb)(void*, StanzaLine*, StanzaLine*, StanzaLine*), Stanza& s) {
    return cb(ctx_, s.header(), s.header(), &s.lines.back());
  }

  HSUBPOOL subpool_{};
  HSHMEMS set_ = NULL_HSHMEMS;
  IniCallbackContext* ctx_ = nullptr;
  char file_[16] = "qm.ini";
};

}  // namespace zuttest
