// XA resource-manager configuration.  Until the transaction manager reads
// them, XAResourceManager stanzas are kept unread.
#include "tmx.h"
#include "xcs.h"

namespace {
constexpr u16 kComp = 21;
}  // namespace

XCS_API u32 tmxXAResourceManagerCB(void*, StanzaLine*, StanzaLine*, StanzaLine*) {
  XTR_FUNCTION(fn21::tmxXAResourceManagerCB);
  XTR_RETURN(0u);
}
