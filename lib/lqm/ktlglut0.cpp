// The object authority interface: the catalogue's calls into the
// installable authorisation service.
//
// Pending: no authorisation service is called yet.  Setting the initial
// authorities of an object and deleting an object's authorities succeed
// without doing anything (for the catalogue index, object type 32, the
// service grants nothing anyway).
#include "gpi.h"

XCS_API xcsRC gpiSetInitAuthority(ThreadData*, const char*, const ZED*, u32, const char*, u32) {
  XTR_FUNCTION(fn10::gpiSetInitAuthority);
  XTR_RETURN(0);
}

XCS_API xcsRC gpiDeleteObjectAuthority(ThreadData*, const char*, const char*, u32) {
  XTR_FUNCTION(fn10::gpiDeleteObjectAuthority);
  XTR_RETURN(0);
}
