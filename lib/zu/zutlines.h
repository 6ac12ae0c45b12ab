// The chain of private stanza lines a stanza builder fills: the lines are
// the kernel utilities' own (zutAllocateStanzaLine) and are freed as one
// unless the chain is handed over.
#pragma once

#include "zutini.h"

class zutLineChain {
 public:
  zutLineChain() = default;
  zutLineChain(const zutLineChain&) = delete;
  zutLineChain& operator=(const zutLineChain&) = delete;
  ~zutLineChain() { zutwFreeStanzaLines(first_); }
  xcsRC add(u32 type, const char* key, const char* value = nullptr) {
    StanzaLine* line = nullptr;
    xcsRC rc = zutAllocateStanzaLine(&line, type, key, value);
    if (rc == 0) append(line);
    return rc;
  }
  // Appends a chain made elsewhere; it is freed with this one.
  void append(StanzaLine* chain) {
    if (chain == nullptr) return;
    if (last_ == nullptr) {
      first_ = chain;
    } else {
      last_->Next = chain;
    }
    last_ = chain;
    while (last_->Next != nullptr) last_ = last_->Next;
  }
  StanzaLine* first() const { return first_; }
  // Hands the chain over: the caller frees it.
  StanzaLine* release() {
    StanzaLine* chain = first_;
    first_ = last_ = nullptr;
    return chain;
  }

 private:
  StanzaLine* first_ = nullptr;
  StanzaLine* last_ = nullptr;
};
