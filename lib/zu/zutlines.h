// What the stanza readers and builders of every layer share: the chain of
// private stanza lines a builder fills (the lines are the kernel
// utilities' own, zutAllocateStanzaLine, freed as one unless the chain is
// handed over), and the record of a call with the wrong file, mode or
// stanza.
#pragma once

#include <cstring>

#include "xcs.h"
#include "zutini.h"

// The record of a stanza reader or builder handed the wrong file kind, mode
// or stanza: the callback context and, when there is one, the stanza's name.
inline void zutRecordWrongCall(const IniCallbackContext* ctx, const StanzaLine* header,
                               u16 component, u16 function, u32 probe) {
  static_assert(sizeof *ctx <= 0xFFFF);
  DumpChain* chain = nullptr;
  xcsBuildDumpPtr(&chain, xcsDUMP_START, "Callback Context", ctx, static_cast<u16>(sizeof *ctx));
  if (header != nullptr && header->Key != nullptr) {
    xcsBuildDumpPtr(&chain, xcsDUMP_APPEND, "Stanza Name", header->Key,
                    static_cast<u16>(strnlen(header->Key, 0xFFFE) + 1));
  }
  xcsPDCR(component, function, probe, xecF_E_INVALID_PARAMETER_VALUE, xcsMakeInserts(), chain, 0);
}
template <u16 Component>
void zutRecordWrongCall(const IniCallbackContext* ctx, const StanzaLine* header,
                        xtrFnRow<Component> function, u32 probe) {
  zutRecordWrongCall(ctx, header, Component, function.Index, probe);
}

// The chain of private stanza lines a builder fills.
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
