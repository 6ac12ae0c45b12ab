// Installable-service configuration.  Until the services framework reads
// them, Service and ServiceComponent stanzas are kept unread.
#include "xcs.h"
#include "zfp.h"

namespace {
}  // namespace

XCS_API u32 zfpServiceCB(void*, StanzaLine*, StanzaLine*, StanzaLine*) {
  XTR_FUNCTION(fn28::zfpServiceCB);
  XTR_RETURN(0u);
}

XCS_API u32 zfpComponentCB(void*, StanzaLine*, StanzaLine*, StanzaLine*) {
  XTR_FUNCTION(fn28::zfpComponentCB);
  XTR_RETURN(0u);
}
