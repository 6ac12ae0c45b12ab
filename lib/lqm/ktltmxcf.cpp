// XA resource-manager configuration.  Until the transaction manager reads
// them, XAResourceManager stanzas are kept unread.
#include "tmx.h"
#include "xcs.h"

namespace {
constexpr u16 kComp = 21;
constexpr u16 kFnXAResourceManagerCB = 95;
}  // namespace

XCS_API u32 tmxXAResourceManagerCB(void*, StanzaLine*, StanzaLine*, StanzaLine*) {
  XTR_FUNCTION(kComp, kFnXAResourceManagerCB);
  XTR_RETURN(0u);
}
