// Installable-service configuration.  Until the services framework reads
// them, Service and ServiceComponent stanzas are kept unread.
#include "xcs.h"
#include "zfp.h"

namespace {
constexpr u16 kComp = 28;
constexpr u16 kFnServiceCB = 100;
constexpr u16 kFnComponentCB = 101;
}  // namespace

XCS_API u32 zfpServiceCB(void*, StanzaLine*, StanzaLine*, StanzaLine*) {
  XTR_FUNCTION(kComp, kFnServiceCB);
  XTR_RETURN(0u);
}

XCS_API u32 zfpComponentCB(void*, StanzaLine*, StanzaLine*, StanzaLine*) {
  XTR_FUNCTION(kComp, kFnComponentCB);
  XTR_RETURN(0u);
}
