// XA resource-manager configuration.  Until the transaction manager reads
// them, XAResourceManager stanzas are kept unread.
#include "tmx.h"
#include "xcs.h"

namespace {
}  // namespace

XCS_API u32 tmxXAResourceManagerCB(void*, StanzaLine*, StanzaLine*, StanzaLine*) {
  XTR_FUNCTION(fn21::tmxXAResourceManagerCB);
  XTR_RETURN(0u);
}
